// Formats one record (a message and five attributes of mixed types) through
// our text and JSON handlers and through spdlog with fmt, each to a sink
// that formats the line and drops it, and prints how we compare. Heap
// allocations per record are counted by replacing the global allocator.
// The replaced allocator pairs malloc with free on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <benchmark/benchmark.h>
#include <fmt/chrono.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "slog/slog.h"

namespace {

std::atomic<uint64_t> g_allocs{0};

}  // namespace

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace std::chrono_literals;
namespace slog = klev::slog;

// Formats every record with the logger's pattern, then drops the line, so
// that spdlog does the same work as our handlers (a plain null sink would
// skip the pattern formatting).
class FormatOnlySink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    benchmark::DoNotOptimize(buf.data());
  }
  void flush_() override {}
};

void Report(benchmark::State& state, uint64_t allocs_before) {
  state.counters["allocs/record"] =
      benchmark::Counter(static_cast<double>(g_allocs.load() - allocs_before) /
                         static_cast<double>(state.iterations()));
}

template <class MakeHandler>
void RunOurs(benchmark::State& state, MakeHandler make) {
  slog::Logger log(make(std::make_shared<slog::NullWriter>()));
  uint64_t before = g_allocs.load();
  for (auto _ : state) {
    log.Info("request handled", slog::String("endpoint.id", "ep-0042"), slog::Int("attempt", 3),
             slog::Duration("elapsed", 1250ms), slog::Bool("ok", true),
             slog::Float64("ratio", 0.75));
  }
  Report(state, before);
}

void BM_OursText(benchmark::State& state) {
  RunOurs(state, [](slog::WriterPtr w) { return slog::NewTextHandler(w, {.no_color = true}); });
}

void BM_OursJSON(benchmark::State& state) {
  RunOurs(state, [](slog::WriterPtr w) { return slog::NewJSONHandler(w); });
}

void BM_Spdlog(benchmark::State& state) {
  auto sink = std::make_shared<FormatOnlySink>();
  spdlog::logger log("bench", sink);
  log.set_pattern("%Y-%m-%dT%H:%M:%S%z %L %v");
  uint64_t before = g_allocs.load();
  for (auto _ : state) {
    log.info("request handled endpoint.id={} attempt={} elapsed={} ok={} ratio={}", "ep-0042", 3,
             std::chrono::milliseconds(1250), true, 0.75);
  }
  Report(state, before);
}

// The parts of one record's cost: building it, and formatting it.
class AcceptAll final : public slog::Handler {
 public:
  bool Enabled(const klev::base::Context&, slog::Level) const override { return true; }
  klev::base::Error Handle(const klev::base::Context&, const slog::Record& r) const override {
    benchmark::DoNotOptimize(r.NumAttrs());
    return {};
  }
  slog::HandlerPtr WithAttrs(std::span<const slog::Attr>) const override { return Self(); }
  slog::HandlerPtr WithGroup(std::string_view) const override { return Self(); }
};

void BM_BuildOnly(benchmark::State& state) {
  RunOurs(state, [](slog::WriterPtr) { return std::make_shared<AcceptAll>(); });
}

void BM_TextFormatOnly(benchmark::State& state) {
  auto h = slog::NewTextHandler(std::make_shared<slog::NullWriter>(), {.no_color = true});
  slog::Record r(std::chrono::system_clock::now(), slog::LevelInfo, "request handled");
  r.AddAttr(slog::String("endpoint.id", "ep-0042"));
  r.AddAttr(slog::Int("attempt", 3));
  r.AddAttr(slog::Duration("elapsed", 1250ms));
  r.AddAttr(slog::Bool("ok", true));
  r.AddAttr(slog::Float64("ratio", 0.75));
  auto ctx = klev::base::Background();
  for (auto _ : state) benchmark::DoNotOptimize(h->Handle(ctx, r));
}

BENCHMARK(BM_BuildOnly);
BENCHMARK(BM_TextFormatOnly);
BENCHMARK(BM_OursText);
BENCHMARK(BM_OursJSON);
BENCHMARK(BM_Spdlog);

// Keeps the time per iteration of every run for the closing comparison.
class Collector final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration) ns[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ns;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  auto& ns = collector.ns;
  if (ns.count("BM_Spdlog") && ns["BM_Spdlog"] > 0) {
    for (const char* name : {"BM_OursText", "BM_OursJSON"}) {
      if (!ns.count(name)) continue;
      std::printf("%s / spdlog: %.2f (below 1 means faster than spdlog)\n", name,
                  ns[name] / ns["BM_Spdlog"]);
    }
  }
  return 0;
}

// Appending to the log store from 8 threads while 4 log-stream followers
// read live, and the resident memory of a full store of typical records.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "memslog/memslog.h"
#include "slog/logger.h"

namespace klev::memslog {
namespace {

// The memory run logs exactly this many records, so the store just reaches its limit.
constexpr uint64_t kLimit = 100000;

size_t ResidentBytes() {
  std::ifstream f("/proc/self/statm");
  size_t pages = 0, resident = 0;
  f >> pages >> resident;
  // The second number in statm counts resident pages, not bytes.
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

void LogTypical(const slog::Logger& log, int64_t i) {
  log.Info("endpoint certificate renewed", slog::String("endpoint.id", "wifi-corp-eap"),
           slog::Int64("attempt", i), slog::Duration("took", std::chrono::milliseconds(42)),
           slog::String("logger", "agent"));
}

struct Followers {
  DBPtr db;
  base::Context ctx;
  base::CancelFunc cancel;
  std::vector<std::thread> threads;
  std::atomic<uint64_t> seen{0};
  explicit Followers(DBPtr d, int n) : db(std::move(d)) {
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    // The threads use this object through its address, so it must stay in place until they are
    // joined.
    for (int i = 0; i < n; i++)
      threads.emplace_back([this] {
        // The followers of the log stream: the wire form, converted once.
        db->RPCStream(ctx)([this](const RPCRecord&) {
          // Relaxed order is enough for a plain count that guards no other data.
          seen.fetch_add(1, std::memory_order_relaxed);
          return true;
        });
      });
  }
  ~Followers() {
    // The followers must be told to end before the joins, which would otherwise wait for ever.
    cancel();
    db->Close();
    for (auto& t : threads) t.join();
  }
};

void BM_FullStoreMemory(benchmark::State& state) {
  for (auto _ : state) {
    size_t before = ResidentBytes();
    auto db = New({WithMaxRecords(kLimit)});
    slog::Logger log(db);
    for (uint64_t i = 0; i < kLimit; i++) LogTypical(log, static_cast<int64_t>(i));
    size_t after = ResidentBytes();
    state.counters["store_MiB"] = static_cast<double>(after - before) / (1024.0 * 1024.0);
    state.counters["records"] = static_cast<double>(db->chain()->Count());
  }
}
// A second iteration could reuse memory freed by the first and show too small a growth.
BENCHMARK(BM_FullStoreMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

DBPtr g_db;
std::unique_ptr<Followers> g_followers;

void BM_Append(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_db = New({WithMaxRecords(kLimit)});
    g_followers = std::make_unique<Followers>(g_db, static_cast<int>(state.range(0)));
  }
  slog::Logger log;
  int64_t i = 0;
  for (auto _ : state) {
    // The logger is made inside the loop because the library starts all threads' loops together,
    // after thread 0 has set g_db; before the loop it might still be null.
    if (!log) log = slog::Logger(g_db);
    LogTypical(log, i++);
  }
  state.SetItemsProcessed(state.iterations());
  // All threads have left the loop by now, so none is logging while the followers are stopped.
  if (state.thread_index() == 0) {
    state.counters["followers_delivered"] = static_cast<double>(g_followers->seen.load());
    g_followers.reset();
    g_db.reset();
  }
}
// Argument: the number of live followers.
BENCHMARK(BM_Append)->Arg(4)->Threads(8)->UseRealTime();
// Without followers, the runs with 8 threads and 1 thread show what appending costs with and
// without other writers.
BENCHMARK(BM_Append)->Arg(0)->Threads(8)->UseRealTime();
BENCHMARK(BM_Append)->Arg(0)->Threads(1)->UseRealTime();

}  // namespace
}  // namespace klev::memslog

BENCHMARK_MAIN();

// The support bundle of 20 log files of 10 MiB: its time and how much the
// resident memory grows while it is written (the entries stream from their
// files, so the growth stays far below the logs' 200 MiB).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "internal/cli/internal/command/diag/bundle.h"

namespace {

namespace fs = std::filesystem;

// The peak resident set in KiB since the last reset.
long PeakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_BundleOfTwentyLogs(benchmark::State& state) {
  char tmpl[] = "/tmp/klev-bundle-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    state.SkipWithError("mkdtemp");
    return;
  }
  fs::path dir = tmpl;
  fs::create_directories(dir / "logs");
  // Log-like text that deflate cannot shrink to nothing.
  std::mt19937 rng(1);
  std::string chunk(1 << 20, ' ');
  for (auto& c : chunk) c = static_cast<char>('a' + rng() % 26);
  for (int i = 0; i < 20; ++i) {
    std::ofstream out(dir / "logs" / ("klev-agent-" + std::to_string(i) + ".log"));
    for (int m = 0; m < 10; ++m) out << chunk;
  }
  long growth = 0;
  int run = 0;
  for (auto _ : state) {
    std::string out = (dir / ("b" + std::to_string(run++) + ".zip")).string();
    ResetPeak();
    long before = PeakKiB();
    auto notes = klev::diag::CreateBundle(
        out, [](std::ostream& w) { w << "report\n"; }, {(dir / "logs").string()}, {}, {}, "{}");
    long after = PeakKiB();
    if (!notes.ok()) {
      state.SkipWithError(notes.error().Message().c_str());
      break;
    }
    growth = std::max(growth, after - before);
    fs::remove(out);
  }
  state.counters["rss_growth_MiB"] = static_cast<double>(growth) / 1024.0;
  fs::remove_all(dir);
}
BENCHMARK(BM_BundleOfTwentyLogs)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

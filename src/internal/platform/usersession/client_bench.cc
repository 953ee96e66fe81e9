// Reload through the client: warm (a running helper) and cold (fork, drop,
// exec, gRPC set-up, the call, and the helper's close). Runs as root: the
// helper is started as root's own session so that the drop path runs.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "internal/platform/usersession/client.h"
#include "internal/testenv/paths.h"

namespace klev::usersession {
namespace {

struct Fixture {
  std::string dir;
  LaunchOptions options;
  std::string sid;
  Fixture() {
    char templ[] = "/tmp/usersession-bench-XXXXXX";
    dir = mkdtemp(templ);
    chmod(dir.c_str(), 0755);
    std::string exe = dir + "/helper";
    std::filesystem::copy_file(USERSESSION_TEST_HELPER, exe);
    options.Executable = exe;
    options.Sessions = std::make_shared<StaticSessions>(
        std::vector<SessionRecord>{{"b1", getuid(), "user", "active", true}}, dir);
    sid = getuid() == 0 ? "S-1-5-18" : "S-1-22-1-" + std::to_string(getuid());
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

void BM_ReloadWarm(benchmark::State& state) {
  Fixture f;
  auto c = Client::New(f.sid, NewLauncher(f.sid, f.options));
  ::corvane::RequestByEndpointID req;
  ::corvane::ReloadResponse resp;
  if (!c->Reload(base::Background(), req, &resp).ok()) {
    state.SkipWithError("the helper did not start (run as root)");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(c->Reload(base::Background(), req, &resp));
  (void)c->Close();
}
BENCHMARK(BM_ReloadWarm)->Unit(benchmark::kMicrosecond);

void BM_ReloadCold(benchmark::State& state) {
  Fixture f;
  ::corvane::RequestByEndpointID req;
  ::corvane::ReloadResponse resp;
  for (auto _ : state) {
    auto c = Client::New(f.sid, NewLauncher(f.sid, f.options));
    if (!c->Reload(base::Background(), req, &resp).ok()) {
      state.SkipWithError("the helper did not start (run as root)");
      return;
    }
    state.PauseTiming();
    (void)c->Close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ReloadCold)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace klev::usersession

BENCHMARK_MAIN();

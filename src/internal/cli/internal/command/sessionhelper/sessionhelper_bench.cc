// The managed-settings read that every start of the program pays while the
// command tree is built (the session helper presets its flags from it), on
// its own, as part of building the helper, and in a whole in-process
// `klev-agent version`. The settings are a registry in a temporary folder,
// once holding the user's key and once without it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>

#include "internal/cli/cli.h"
#include "internal/cli/internal/command/sessionhelper/sessionhelper.h"
#include "internal/platform/registry/registry.h"
#include "pkg/config/managed.h"

namespace klev::sessionhelper {
namespace {

namespace fs = std::filesystem;

// Points the managed settings at a registry of its own folder, with the
// user's key written when asked.
struct Settings {
  fs::path dir;
  config::RegistryOpener oldOpener, oldCreator;

  explicit Settings(bool withKey) {
    char tmpl[] = "/tmp/klev-session-helper-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    auto reg = registry::Registry::New(
        {.machine = dir / "machine", .user = dir / "user", .machine_owner = ::geteuid()});
    oldOpener = config::SetRegistryOpener(config::RegistryOpenerFor(reg));
    oldCreator = config::SetRegistryCreator(config::RegistryCreatorFor(reg));
    if (withKey &&
        config::SetManagedConfig({.Team = "blue",
                                  .APIURL = "https://api.example",
                                  .AttestationCAURL = "https://attestation.example",
                                  .CAURL = "https://ca.example",
                                  .CAFingerprint = std::string(64, 'a'),
                                  .LogLevel = "Warn"}))
      std::abort();
  }
  ~Settings() {
    config::SetRegistryOpener(oldOpener);
    config::SetRegistryCreator(oldCreator);
    fs::remove_all(dir);
  }
};

void BM_GetManagedConfig(benchmark::State& state) {
  Settings settings(state.range(0) != 0);
  for (auto _ : state) {
    config::ManagedConfig mc;
    base::Error err = config::GetManagedConfig(&mc);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(mc);
  }
}
BENCHMARK(BM_GetManagedConfig)->ArgName("key")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_NewSessionHelper(benchmark::State& state) {
  Settings settings(state.range(0) != 0);
  for (auto _ : state) {
    auto cmd = New();
    benchmark::DoNotOptimize(cmd);
  }
}
BENCHMARK(BM_NewSessionHelper)->ArgName("key")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// The whole tree built and the version printed, as `klev-agent version`
// does it, without the process start.
void BM_VersionCommand(benchmark::State& state) {
  Settings settings(state.range(0) != 0);
  for (auto _ : state) {
    std::istringstream in;
    std::ostringstream out, err;
    int code = cli::Run(base::Background(), in, out, err, {"version"});
    if (code != 0) state.SkipWithError("version failed");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_VersionCommand)->ArgName("key")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace klev::sessionhelper

BENCHMARK_MAIN();

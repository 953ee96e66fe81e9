// start managed: the agent as a system service. systemd runs it as a
// Type=notify unit; its settings come from the managed settings of the
// registry, which it waits for when they are missing. The service handler
// reports the service running at once, waits for the settings, registers
// the device first when they carry a bootstrap certificate, boots the agent
// and serves the dispatcher's change requests until the agent ends.
//
//   start->AddCommand(managed::New());
//
// An end that nobody asked for is the service-specific exit code
// 0x20000001, so the process exits non-zero and Restart=on-failure restarts
// the unit.
//
// The handler record is here for the tests, which drive Execute with a
// scripted dispatcher and a boot of their own. Execute, and the loop it
// serves, run on one thread; the boot runs on a task group's thread and
// reads the start flags only after Execute has written them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "internal/cli/internal/command/toolkit.h"
#include "internal/platform/osevent/osevent.h"
#include "internal/platform/servicedispatch/servicedispatch.h"
#include "memslog/memslog.h"
#include "pkg/config/managed.h"
#include "slog/logger.h"
// The boot's header includes the flags' header after the schema's.
#include "internal/cli/internal/boot/boot.h"

namespace klev::managed {

// The name the service is dispatched under.
inline constexpr const char* kServiceName = "KestrilonAgent";
// The exit code of an end without a stop request.
inline constexpr uint32_t kExitUnrequested = 0x20000001;
// The stop-pending report's wait hint, in milliseconds.
inline constexpr uint32_t kStopWaitHint = 90000;
inline constexpr uint32_t kAcceptedControls = 0x87;

using BootFunc = std::function<base::Error(const base::Context&, std::ostream*,
                                           std::vector<boot::Option>, flags::Start)>;
using Notification = std::monostate;
// What the boot's task group ended with, as the result channel carries it.
struct RunnerResult {
  base::Error err;
};

struct anchor final : servicedispatch::Handler {
  flags::Start startFlags;
  bool debug = false;
  // Last applied with success; an empty team means none has been.
  config::ManagedConfig managedCfg;
  std::shared_ptr<osevent::Writer> elog;
  std::ostream* out = nullptr;
  base::Context ctx;
  std::chrono::nanoseconds settleTimeout = std::chrono::seconds(60);
  std::chrono::nanoseconds configPollInterval = std::chrono::seconds(10);
  std::shared_ptr<base::Channel<Notification>> sessionEvents =
      std::make_shared<base::Channel<Notification>>(1);
  std::function<base::Error(const base::Context&)> registerFn;
  BootFunc bootFn;
  // A stop whose agent did not settle: the agent's threads still run, so
  // the process ends at once, logs flushed (the default), without waiting.
  std::function<void()> abandon;
  struct {
    slog::Logger logger;
    memslog::DBPtr logsDB;
    std::function<void()> closeLogger;
  } deps;

  anchor();

  servicedispatch::ExitStatus Execute(const std::vector<std::string>& args,
                                      servicedispatch::Requests& requests,
                                      servicedispatch::Statuses& statuses) override;

  // Serves change requests until the agent's result arrives or a stop is
  // carried out; the agent's error and whether the end counts as requested.
  std::pair<base::Error, bool> serveControlLoop(const base::Context& groupCtx,
                                                const std::function<void()>& cancel,
                                                servicedispatch::Requests& requests,
                                                servicedispatch::Statuses& statuses,
                                                base::Channel<RunnerResult>& result);
  base::Error awaitRunner(base::Channel<RunnerResult>& result);
  void notifySessionChange();

  // False: give up (a stop, a closed request channel, the root context).
  bool waitForManagedConfig(servicedispatch::Requests& requests,
                            servicedispatch::Statuses& statuses);
  base::Error setFlags();
  base::Error applyManagedConfig(const config::ManagedConfig& mc);
  void registerBeforeBoot(const base::Context& c);
  base::Error registerDevice(const base::Context& c);
  base::Result<boot::SessionHelperConfig> sessionHelperConfig() const;

  // The command's steps.
  command::Runner parseFlags(command::Runner next);
  command::Runner setupDeps(command::Runner next);
  command::Runner migrateTPMDir(command::Runner next);
  base::Error run(command::Command& cmd);
};

// The legacy TPM key folder, "tpm" in the "Kestrilon" folder of the local
// application data, moved into the state folder once. Only the system user
// has one to move.
base::Error MigrateTPMDir(const slog::Logger& logger, const std::string& legacy,
                          const std::string& target);

std::unique_ptr<command::Command> New();

}  // namespace klev::managed

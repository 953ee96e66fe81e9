/*
 * Builds the start command and its hidden child, user. The work is a runner wrapped in steps that
 * share one object: the flags are read first, a log store and a logger are made from them, the
 * single-instance lock is taken, and run hands the results to the boot through mainthread::RunE.
 * The child has a plain runner with none of these steps.
 */
#include "internal/cli/internal/command/start/start.h"

#include <unistd.h>

#include <iostream>
#include <vector>

#include "internal/cli/internal/boot/boot.h"
#include "internal/cli/internal/command/config_file.h"
#include "internal/cli/internal/command/start/managed/managed.h"
#include "internal/cli/internal/command/toolkit.h"
#include "internal/flags/flags.h"
#include "internal/logger/logger.h"
#include "internal/platform/mainthread/mainthread.h"
#include "memslog/memslog.h"
#include "slog/handler.h"
#include "slog/text_handler.h"
#include "slog/writer.h"
#include "slog/logger.h"
#include "vistrolix/logware/logware.h"

namespace klev::startcmd {
namespace {

using command::Command;
using command::Runner;

struct anchor {
  flags::Start startFlags;
  struct {
    slog::Logger logger;
    memslog::DBPtr logsDB;
  } deps;

  Runner parseFlags(Runner next) {
    return [this, next](Command& cmd, const std::vector<std::string>& args) -> base::Error {
      startFlags.Read(cmd);
      // Warns through logware because deps.logger is still unset here: setupDeps fills it later,
      // from the flags just read.
      if (cmd.Flags().Changed("token")) {
        logware::Logger(logware::WithName("start"))
            .Warn("a token on the command line can be read by other local users; use "
                  "--token-file");
      }
      return next(cmd, args);
    };
  }

  Runner setupDeps(Runner next) {
    return [this, next](Command& cmd, const std::vector<std::string>& args) -> base::Error {
      // The store is both a handler of the logger and an argument of the boot, so both work on the
      // same records. Two limits bound it, one on records and one on bytes.
      memslog::DBPtr db = memslog::New({memslog::WithMaxRecords(100000),
                                       memslog::WithMaxBytes(memslog::kAgentMaxBytes)});
      auto [log, closeLog] =
          logger::New(cmd.Context(), {logger::WithUnit(logger::Unit::System),
                                      logger::WithLogDir(startFlags.LogDir),
                                      logger::WithLogLevel(startFlags.LogLevel),
                                      logger::WithHandlers({db})});
      deps.logger = log;
      deps.logsDB = db;
      base::Error err = next(cmd, args);
      // The logger has db as a handler, so it is closed first. The error is kept until both are
      // closed, so a run that returns one releases them too.
      closeLog();
      db->Close();
      return err;
    };
  }

  base::Error run(Command& cmd, const std::vector<std::string>&) {
    const base::Context ctx = cmd.Context();
    flags::Start settings = startFlags;
    // The closure borrows ctx and settings from this frame, so RunE must be done with it before
    // run returns.
    return mainthread::RunE([&]() -> base::Error {
      return boot::FromStartFlags(
          ctx, &std::cout, {boot::WithLogger(deps.logger), boot::WithLogsDB(deps.logsDB)},
          settings);
    });
  }
};

}  // namespace

std::unique_ptr<Command> New() {
  // Each lambda below holds a share of the anchor, which keeps the this pointers inside its
  // runners valid as long as the command lives.
  auto a = std::make_shared<anchor>();
  auto cmd = command::New(
      "start", "Start the agent", "Starts the agent.",
      command::WrapRunner(
          [a](Command& c, const std::vector<std::string>& args) { return a->run(c, args); },
          {[a](Runner next) { return a->parseFlags(std::move(next)); },
           [a](Runner next) { return a->setupDeps(std::move(next)); },
           command::AcquireSingleInstanceLock("klev-agent.lock"), command::Trace}));
  flags::AddConfig(*cmd);
  if (base::Error err = a->startFlags.RegisterTo(*cmd)) throw std::logic_error(err.Message());
  cmd->preRun = command::BindConfig;
  // Extra words after start name no subcommand; they are ignored.
  cmd->args = [](const Command&, const std::vector<std::string>&) -> base::Error { return {}; };

  cmd->AddCommand(managed::New());
  auto user = command::New(
      "user", "Exits: the per-user agent has been retired",
      "Exits successfully. The system service starts a helper in the user's session when it "
      "needs one, so no per-user agent runs.",
      [](Command&, const std::vector<std::string>&) -> base::Error {
        // Colour only on a terminal and never with NO_COLOR set.
        slog::Logger(slog::NewTextHandler(
                         slog::Stderr(), {.no_color = !logware::TerminalColor(STDERR_FILENO)}))
            .Info(
            "the per-user agent has been retired; exiting");
        return {};
      });
  user->hidden = true;
  // Arguments such as --anything x must not fail as unknown flags; the runner ignores them.
  user->disable_flag_parsing = true;
  cmd->AddCommand(std::move(user));
  return cmd;
}

}  // namespace klev::startcmd

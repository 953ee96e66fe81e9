// The command runner and the exit watchdog of the process entry.
//
//   int code = cli::Run(ctx, std::cin, std::cout, std::cerr, {"version"});
//
// Run builds a fresh command tree per call, so it runs in tests; commands
// write only to the streams given. The watchdog runs on its own thread;
// everything else on the caller's.
#pragma once

#include <atomic>
#include <chrono>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/cli/internal/command/command.h"
#include "slog/logger.h"

namespace klev::cli {

// How long the watchdog lets a cancelled command run before exit code 17.
inline constexpr std::chrono::seconds kExitTimeout{30};
inline constexpr int kExitWatchdog = 17;

// Runs the command the arguments (without the program name) select: 0
// when it succeeds, else 2 after "Error: <message>" on the command's error
// stream.
int Run(const base::Context& ctx, std::istream& in, std::ostream& out, std::ostream& err,
        const std::vector<std::string>& args);
// The same over the process's own argument memory (argv[0] is the
// program); values of secret flags are overwritten there once parsed.
int RunArgv(const base::Context& ctx, std::istream& in, std::ostream& out, std::ostream& err,
            int argc, char** argv);

// "Error: <message>" and a line end on the command's error stream.
void printError(command::Command& cmd, const base::Error& err);

// Waits for ctx to end. Returns at once when done is set by then;
// otherwise logs "root context canceled", sleeps timeout, logs the forced
// exit and ends the process with exit code 17 (done is not read again).
void Watchdog(const base::Context& ctx, const slog::Logger& logger, const std::atomic<bool>& done,
              std::chrono::nanoseconds timeout = kExitTimeout);

// Flushes the standard streams and ends the process at once: other
// threads (the watchdog, the signal thread) may still run, and static
// destruction under them is unsafe.
[[noreturn]] void Exit(int code);

// The root context's cause as text; empty while it runs.
std::string CauseText(const base::Context& ctx);

}  // namespace klev::cli

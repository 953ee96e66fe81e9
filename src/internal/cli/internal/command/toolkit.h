// The toolkit every command of the agent is built with: a command with the
// shared settings (New), a body composed of middlewares (WrapRunner), the
// span around a command's body (Trace), the configuration file bound to
// a command's flags (BindConfig, ReadConfig in config_file.h), PEM output
// (PrintPEM), output in one write (WriteOut), and the root's help and
// completion commands (AddHelpAndCompletion).
//
//   auto cmd = command::New("wait", "Waits for ...", "Waits for ...",
//                           command::WrapRunner(run, {parseFlags, command::Trace}));
//
// The parser never prints an error or a usage text of a failing command:
// the process entry reports errors. Subcommands are listed in the order
// they were added and flags in the order they were declared.
//
// Commands run on the thread that executes the tree; nothing here locks.
// Trace uses the process's tracer provider, which is safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crypto/pemutil/pem.h"
#include "internal/cli/internal/command/command.h"

namespace klev::command {

// A middleware takes the next runner and returns one that wraps it.
using Middleware = std::function<Runner(Runner)>;

// The name the command spans' tracer is registered under.
inline constexpr const char* kTracerName = "klev-agent/internal/cli/internal/command";

// A command with its texts and body; no body makes a group command.
std::unique_ptr<Command> New(std::string use, std::string short_desc, std::string long_desc,
                             Runner run = {});

// The body wrapped in the middlewares, the first listed outermost: with
// (A, B) a run goes A, B, body. No middleware gives the body itself.
Runner WrapRunner(Runner body, std::vector<Middleware> middlewares);

// Holds the lock file of that name in the run directory (created, mode
// 0755, when missing; the file 0600 and left in place) for the inner
// runner's length. flock, never fcntl: any close in the process would drop
// an fcntl lock. A holder elsewhere fails at once with "another instance is
// already running".
Middleware AcquireSingleInstanceLock(std::string name);

// Runs the inner runner inside a new root span of kind client named by the
// command path ("klev-agent config"), with the span's context as the
// command's context. A result that is the cancellation error, from a
// context cancelled with a cause, adds "context.cancel_cause". An
// exception is recorded on the span as an "exception" event, the span
// ends with the error "panicked", and the exception goes on.
Runner Trace(Runner inner);

// The blocks PEM-encoded into one text and written to the command's
// output; a block that cannot be encoded gives "failed encoding PEM: %w"
// and nothing is written.
base::Error PrintPEM(Command& cmd, const std::vector<pemutil::Block>& blocks);

// Writes the text to the command's output; on the process's standard
// output in one write (report commands build their output first).
base::Error WriteOut(Command& cmd, std::string_view text);

// Adds the "completion" command (with "bash", which prints a completion
// script of the tree) and the "help [command]" command to a root.
void AddHelpAndCompletion(Command& root);

// The bash completion script of the tree below root.
std::string BashCompletion(const Command& root);

}  // namespace klev::command

// The hook runner: the shell commands that the configuration attaches to an
// endpoint or a workload, run before, after and when the work around them
// failed.
//
//   agent::HookRunner hooks(logger);
//   hooks.RunHook(ep.name(), ep.hooks().has_renew() ? &ep.hooks().renew() : nullptr,
//                 agent::HookType::Before);              // on this task
//   hooks.RunAsyncHook(ep.name(), hook, agent::HookType::After);  // returns at once
//   hooks.RunOnErrorHook(ep.name(), hook, err);
//
// Each command is run as `<shell> -c <command>` with the agent's environment
// and working directory, its standard streams on /dev/null and no other
// descriptor; a command that cannot be started, or that ends with a status
// other than 0, is a failure. The first failure stops the list, is logged as
// "hook failed" and starts the on-error list with that failure; a failing
// on-error command is logged and starts nothing more. A hook never fails its
// caller, has no time limit and is not cancelled when the agent stops.
//
// The on-error commands get the failure's text in the environment variable
// KLEV_HOOK_ERROR, and each "<error>" in them is replaced by a quoted
// reference to it, never by the text itself: the text comes from outside
// (the CA, the management service, a reloader) and would otherwise be read
// by the shell as commands.
//
// A runner is a small value, safe from any thread. Runs on tasks of their own
// hold copies of the hook, the service name, the error text and the logger,
// so they may outlive the caller and the runner; every child is reaped by the
// task that started it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "corvane/config.pb.h"
#include "slog/logger.h"

namespace klev::agent {

// The list of a hook that a run takes; other values select no list.
enum class HookType : int { Before = 0, After = 1, OnError = 2 };

// The variable that carries the failure's text to on-error commands, and
// what "<error>" becomes in them.
inline constexpr std::string_view kHookErrorVariable = "KLEV_HOOK_ERROR";
inline constexpr std::string_view kHookErrorReference = "\"${KLEV_HOOK_ERROR}\"";

// The on-error command as it is run: every "<error>" replaced by a reference
// to KLEV_HOOK_ERROR that stays one word where it stands: "${KLEV_HOOK_ERROR}"
// in double quotes where it is bare, without them inside double quotes, and
// with the single quotes closed around it inside single quotes.
std::string OnErrorCommand(std::string_view command);

// Runs `shell -c command` and waits for it. extraEnv ("NAME=value" entries)
// replaces same-named variables of the agent's environment. "exit status
// N", "signal: killed" (" (core dumped)" appended when it did), or the
// reason it could not start.
base::Error RunShellCommand(std::string_view shell, std::string_view command,
                            const std::vector<std::string>& extraEnv = {});

class HookRunner {
 public:
  HookRunner() = default;
  explicit HookRunner(slog::Logger logger) : logger_(std::move(logger)) {}

  // Runs the list of that kind on the caller's task; a null hook does
  // nothing.
  void RunHook(std::string_view service, const ::corvane::Hook* hook, HookType kind) const;
  // RunHook on a task of its own; returns at once.
  void RunAsyncHook(std::string_view service, const ::corvane::Hook* hook, HookType kind) const;
  // Starts the on-error list for err on a task of its own; a null hook does
  // nothing.
  void RunOnErrorHook(std::string_view service, const ::corvane::Hook* hook,
                      const base::Error& err) const;

 private:
  slog::Logger logger_;
};

}  // namespace klev::agent

/*
 * Keeps one process-wide command list behind a mutex, created on first use.
 */
#include "cli-utils/command/command.h"

#include <cstdlib>
#include <mutex>

#include "cli-utils/usage/usage.h"

namespace klev::cliutils::command {

namespace {

struct List {
  std::mutex mu;
  std::vector<cli::Command> commands;
};

List& Commands() {
  static List list;
  return list;
}

}  // namespace

void Init() {
  unsetenv("KLEV_IGNORE_ENV_VAR");
  auto& l = Commands();
  std::lock_guard lock(l.mu);
  // Replaces the whole list, so commands registered before Init are lost.
  l.commands = {usage::HelpCommand()};
}

void Register(cli::Command c) {
  auto& l = Commands();
  std::lock_guard lock(l.mu);
  l.commands.push_back(std::move(c));
}

std::vector<cli::Command> Retrieve() {
  auto& l = Commands();
  std::lock_guard lock(l.mu);
  // Returns a copy, which callers can read after the lock is released.
  return l.commands;
}

}  // namespace klev::cliutils::command

// The command framework of the CLI library: applications with nested
// commands, flags, and the context an action runs with. It is distinct
// from the agent's own command line; the library's help renderer
// (cli-utils/usage) works on these trees.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace klev::cliutils::cli {

struct Flag {
  std::string name;
  std::string usage;
  bool is_switch = false;  // takes no value
  bool required = false;
  bool multiple = false;  // may be given more than once
  bool hidden = false;
};

class Context;
using FlagValues = std::map<std::string, std::vector<std::string>, std::less<>>;
using ActionFunc = std::function<base::Error(Context&)>;

struct Command {
  std::string name;
  std::string short_name;
  std::vector<std::string> aliases;
  std::string usage;
  std::string usage_text;
  std::string description;
  std::string args_usage;
  std::string category;
  // The full name shown in help ("klev ca certificate"); filled in by Run
  // and by the help renderer when empty.
  std::string help_name;
  bool hidden = false;
  std::vector<Flag> flags;
  std::vector<Command> subcommands;
  ActionFunc action;

  // The name, then the short name and the aliases that are set.
  std::vector<std::string> Names() const;
  bool HasName(std::string_view name) const;
  std::vector<const Flag*> VisibleFlags() const;
  std::vector<const Command*> VisibleCommands() const;
};

struct Author {
  std::string name;
  std::string email;
  // "name <email>", or the name alone.
  std::string String() const;
};

// Visible commands grouped by category, in the order the categories first
// appear; the commands without a category form the group named "".
struct Category {
  std::string name;
  std::vector<const Command*> commands;
};
std::vector<Category> VisibleCategories(const std::vector<Command>& commands);

const Command* FindCommand(const std::vector<Command>& commands, std::string_view name);

struct App {
  std::string name;
  std::string help_name;  // the name when empty
  std::string usage;
  std::string usage_text;
  std::string args_usage;
  std::string description;
  std::string version;
  bool hide_version = false;
  std::vector<Author> authors;
  std::string copyright;
  std::vector<Command> commands;
  std::vector<Flag> flags;
  ActionFunc action;
  std::ostream* writer = nullptr;      // standard output when empty
  std::ostream* err_writer = nullptr;  // standard error when empty

  std::string HelpName() const { return help_name.empty() ? name : help_name; }
  std::ostream& Writer() const;
  std::ostream& ErrWriter() const;
  std::vector<const Flag*> VisibleFlags() const;
  std::vector<const Command*> VisibleCommands() const;

  // Runs the command that the arguments (program name first) select:
  // commands and subcommands by any of their names, then their flags
  // ("--name value", "--name=value", "--switch"; "--" ends the flags) and
  // positional arguments. The action of the deepest command found runs,
  // else the application's own.
  base::Error Run(const std::vector<std::string>& argv);
};

class Context {
 public:
  Context(App* app, const Command* command, std::vector<std::string> args, FlagValues values = {})
      : app_(app), command_(command), args_(std::move(args)), values_(std::move(values)) {}

  App& app() const { return *app_; }
  // The command being run; none for the application's own action.
  const Command* command() const { return command_; }
  const std::vector<std::string>& Args() const { return args_; }

  bool IsSet(std::string_view flag) const;
  // The last value given, "" when unset; switches read "true".
  std::string String(std::string_view flag) const;
  bool Bool(std::string_view flag) const;
  std::vector<std::string> StringSlice(std::string_view flag) const;
  void Set(std::string_view flag, std::string value);

 private:
  App* app_;
  const Command* command_;
  std::vector<std::string> args_;
  FlagValues values_;
};

// An error that ends the program with its own exit code.
class ExitError final : public base::ErrorValue {
 public:
  ExitError(std::string message, int code) : message_(std::move(message)), code_(code) {}
  std::string Message() const override { return message_; }
  int ExitCode() const { return code_; }

 private:
  std::string message_;
  int code_;
};

base::Error Exit(std::string message, int code);

}  // namespace klev::cliutils::cli

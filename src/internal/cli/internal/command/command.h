// The agent's command tree: commands with nested and hidden subcommands,
// per-command flag sets kept in declaration order, typed flag values, a
// changed mark per flag, mutually exclusive flag groups refused before the
// command runs, a pre-run hook, and help text. The command toolkit of the
// agent (New, WrapRunner, Trace, BindConfig) builds on these types.
//
//   auto root = std::make_unique<command::Command>("klev-agent");
//   auto& start = root->AddCommand(std::make_unique<command::Command>(
//       "start", "Start the agent", "", [](command::Command& c, const auto& args) {
//         return Run(c.Flags().GetString("kms"));
//       }));
//   start.Flags().String("kms", "", "The KMS `uri` to use");
//   return root->Execute(ctx, argc, argv);
//
// Parsing follows the usual long-flag rules: "--name value" and
// "--name=value", bool flags as "--name" or "--name=false", "--" ends the
// flags, positional arguments may come between flags, "-h" and "--help"
// print help. Flags marked secret have their values overwritten in the
// process's argument memory once parsed, so they no longer show in
// /proc/<pid>/cmdline.
//
// A command tree is built and run on one thread; nothing here locks.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"

namespace klev::command {

// A flag's value: set from text, shown as text, and named by its type
// ("string", "bool", "stringSlice", "duration", "stringToString").
class Value {
 public:
  virtual ~Value() = default;
  virtual base::Error Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  virtual std::string Type() const = 0;
};

struct Flag {
  std::string name;
  std::string usage;
  std::string defValue;  // the value's text when it was defined
  std::unique_ptr<Value> value;
  bool changed = false;  // set on the command line (or by Set)
  bool hidden = false;
  bool dirname = false;  // shell completion offers directory names
  bool secret = false;   // scrubbed from the argument memory
  // Non-empty: the flag is hidden and its use prints
  // "Flag --<name> has been deprecated, <deprecated>" to the error stream.
  std::string deprecated;
};

// The value name that help shows for a flag and its usage without the
// backquotes: "The `file` to use" gives "file" and "The file to use".
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag);

class FlagSet {
 public:
  // Defines a flag; a second definition of a name is a programming error.
  Flag& Var(std::unique_ptr<Value> value, std::string name, std::string usage);
  Flag& String(std::string name, std::string def, std::string usage);
  Flag& Bool(std::string name, bool def, std::string usage);
  // Comma-separated and repeatable; the first use replaces the default.
  Flag& StringSlice(std::string name, std::vector<std::string> def, std::string usage);
  Flag& Duration(std::string name, base::Duration def, std::string usage);
  // "k=v" pairs, comma-separated and repeatable.
  Flag& StringToString(std::string name, std::map<std::string, std::string> def,
                       std::string usage);
  // One of the allowed texts (compared exactly); another fails with
  // "must be one of "a", "b"". Typed "string": GetString reads it.
  Flag& Enum(std::string name, std::string def, std::vector<std::string> allowed,
             std::string usage);

  Flag* Lookup(std::string_view name) const;
  bool Has(std::string_view name) const { return Lookup(name) != nullptr; }
  // Sets the flag from text and marks it changed.
  base::Error Set(std::string_view name, std::string_view text);
  bool Changed(std::string_view name) const;
  // Every flag in declaration order; Visit only the changed ones.
  void VisitAll(const std::function<void(Flag&)>& fn) const;
  void Visit(const std::function<void(Flag&)>& fn) const;
  const std::vector<std::unique_ptr<Flag>>& flags() const { return flags_; }

  // Typed readers. A flag that is not defined, or has another type, is a
  // programming error: the program aborts.
  std::string GetString(std::string_view name) const;
  bool GetBool(std::string_view name) const;
  std::vector<std::string> GetStringSlice(std::string_view name) const;
  base::Duration GetDuration(std::string_view name) const;
  std::map<std::string, std::string> GetStringToString(std::string_view name) const;
  // The value object, for flag types of other packages.
  Value& GetValue(std::string_view name, std::string_view type) const;

  void MarkHidden(std::string_view name);
  void MarkDirname(std::string_view name);
  void MarkSecret(std::string_view name);
  void MarkDeprecated(std::string_view name, std::string message);

 private:
  Flag& MustFind(std::string_view name) const;
  std::vector<std::unique_ptr<Flag>> flags_;
};

class Command;
using Runner = std::function<base::Error(Command&, const std::vector<std::string>& args)>;
// Checks a command's positional arguments before it runs.
using PositionalArgs = std::function<base::Error(const Command&, const std::vector<std::string>&)>;

// "accepts %d arg(s), received %d".
PositionalArgs ExactArgs(size_t n);
// "accepts at most %d arg(s), received %d".
PositionalArgs MaximumNArgs(size_t n);
// "requires at least %d arg(s), only received %d".
PositionalArgs MinimumNArgs(size_t n);
// Any arguments.
PositionalArgs ArbitraryArgs();

class Command {
 public:
  // use: the name, then what the arguments look like ("config [endpoint]").
  explicit Command(std::string use, std::string short_desc = {}, std::string long_desc = {},
                   Runner run = {});

  std::string use;
  std::string short_desc;
  std::string long_desc;
  std::vector<std::string> aliases;
  // Shown under "Examples:" in the help, as written (indent it).
  std::string example;
  bool hidden = false;
  Runner run;     // none: a group command that prints its help
  Runner preRun;  // runs after parsing, before run
  // None: any arguments, except that the root of a tree with subcommands
  // refuses them as unknown commands.
  PositionalArgs args;
  // Every argument after the command's name is positional, flags and
  // "--help" included.
  bool disable_flag_parsing = false;

  // Subcommands keep the order in which they were added.
  Command& AddCommand(std::unique_ptr<Command> sub);
  const std::vector<std::unique_ptr<Command>>& Commands() const { return subs_; }
  Command* Parent() const { return parent_; }
  const Command& Root() const;

  // The first word of use.
  std::string Name() const;
  // The names from the root down, joined by blanks.
  std::string CommandPath() const;

  FlagSet& Flags() { return flags_; }
  const FlagSet& Flags() const { return flags_; }
  // At most one flag of the group may be set on a command line.
  void MarkFlagsMutuallyExclusive(std::vector<std::string> names);
  const std::vector<std::vector<std::string>>& ExclusiveGroups() const { return exclusive_; }

  const base::Context& Context() const { return ctx_; }
  void SetContext(base::Context ctx) { ctx_ = std::move(ctx); }
  std::istream& InOrStdin() const;
  std::ostream& OutOrStdout() const;
  std::ostream& ErrOrStderr() const;
  void SetIn(std::istream* in) { in_ = in; }
  void SetOut(std::ostream* out) { out_ = out; }
  void SetErr(std::ostream* err) { err_ = err; }

  // Finds the command the arguments (without the program name) select,
  // parses its flags, checks the exclusive groups and runs it. Errors are
  // returned, not printed.
  base::Error Execute(const base::Context& ctx, const std::vector<std::string>& args);
  // The same over the process's own argument memory (argv[0] is the
  // program); the values of secret flags are overwritten there once parsed.
  base::Error Execute(const base::Context& ctx, int argc, char** argv);
  // Like Execute; *selected is the command the arguments chose (this one
  // when the parser failed before finding one).
  base::Error ExecuteC(const base::Context& ctx, const std::vector<std::string>& args,
                       Command** selected);
  base::Error ExecuteC(const base::Context& ctx, int argc, char** argv, Command** selected);

  // Finds the command a list of names selects below this one; nullptr for
  // an unknown name.
  Command* Find(const std::vector<std::string>& names);

  std::string UsageString() const;

 private:
  base::Error Run(const base::Context& ctx, const std::vector<std::string>& args,
                  const std::function<void(size_t arg, size_t offset)>& secret,
                  Command** selected);
  Command* FindSub(std::string_view name) const;

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> subs_;
  FlagSet flags_;
  std::vector<std::vector<std::string>> exclusive_;
  base::Context ctx_;
  std::istream* in_ = nullptr;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
};

}  // namespace klev::command

/*
 * Turns an argument list into the run of one command's action. Run first walks down the command
 * tree as long as arguments match a name, then sorts the rest into flag values and positional
 * arguments, checks the required flags, and hands the outcome to the action in a Context. The
 * Context accessors read the value lists that Run collected. The visibility and category helpers
 * return pointers into the caller's trees.
 */
#include "cli-utils/cli/cli.h"

#include <iostream>

#include "base/format.h"

namespace klev::cliutils::cli {

std::vector<std::string> Command::Names() const {
  std::vector<std::string> names{name};
  if (!short_name.empty()) names.push_back(short_name);
  for (const auto& a : aliases)
    if (!a.empty()) names.push_back(a);
  return names;
}

bool Command::HasName(std::string_view n) const {
  // Names() lists the name even when it is empty, so without this check an empty argument could
  // select an unnamed command.
  if (n.empty()) return false;
  for (const auto& x : Names())
    if (x == n) return true;
  return false;
}

namespace {

// The pointers refer to the elements of items, which must outlive the result and not be resized
// meanwhile.
template <class T>
std::vector<const T*> Visible(const std::vector<T>& items) {
  std::vector<const T*> out;
  for (const auto& i : items)
    if (!i.hidden) out.push_back(&i);
  return out;
}

const Flag* FindFlag(const std::vector<Flag>& flags, std::string_view name) {
  for (const auto& f : flags)
    if (f.name == name) return &f;
  return nullptr;
}

}  // namespace

std::vector<const Flag*> Command::VisibleFlags() const { return Visible(flags); }
std::vector<const Command*> Command::VisibleCommands() const { return Visible(subcommands); }
std::vector<const Flag*> App::VisibleFlags() const { return Visible(flags); }
std::vector<const Command*> App::VisibleCommands() const { return Visible(commands); }

std::string Author::String() const { return email.empty() ? name : name + " <" + email + ">"; }

std::vector<Category> VisibleCategories(const std::vector<Command>& commands) {
  std::vector<Category> out;
  for (const auto& c : commands) {
    if (c.hidden) continue;
    Category* cat = nullptr;
    // The group is looked up afresh for each command: emplace_back may move the groups, which
    // would leave a pointer kept from an earlier round dangling.
    for (auto& x : out)
      if (x.name == c.category) cat = &x;
    if (!cat) cat = &out.emplace_back(Category{c.category, {}});
    cat->commands.push_back(&c);
  }
  return out;
}

const Command* FindCommand(const std::vector<Command>& commands, std::string_view name) {
  for (const auto& c : commands)
    if (c.HasName(name)) return &c;
  return nullptr;
}

std::ostream& App::Writer() const { return writer ? *writer : std::cout; }
std::ostream& App::ErrWriter() const { return err_writer ? *err_writer : std::cerr; }

base::Error App::Run(const std::vector<std::string>& argv) {
  std::vector<std::string> rest(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  const Command* command = nullptr;
  const std::vector<Command>* level = &commands;
  std::string help = HelpName();
  size_t i = 0;
  while (i < rest.size()) {
    // The first argument that names no command at this level ends the descent, a flag included;
    // later command names are then positional.
    const Command* next = FindCommand(*level, rest[i]);
    if (!next) break;
    help += " " + next->name;
    command = next;
    level = &next->subcommands;
    ++i;
  }
  // Once a command is selected, the application's own flags are no longer recognized.
  const std::vector<Flag>& flags = command ? command->flags : this->flags;

  FlagValues values;
  std::vector<std::string> args;
  bool flags_done = false;
  for (; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    // A lone "-" is too short for a flag and counts as positional.
    if (flags_done || a.size() < 2 || a[0] != '-') {
      args.push_back(a);
      continue;
    }
    if (a == "--") {
      flags_done = true;
      continue;
    }
    // One dash or two mean the same: "-out=x" and "--out=x" both give the name "out" and the value
    // "x".
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const Flag* flag = FindFlag(flags, name);
    if (!flag) return base::Errorf("flag provided but not defined: -%s", name);
    if (flag->is_switch) {
      values[name].push_back(value.value_or("true"));
      continue;
    }
    if (!value) {
      if (i + 1 >= rest.size()) return base::Errorf("flag needs an argument: -%s", name);
      // The next argument is taken whatever it looks like: "--out --force" sets out to "--force".
      value = rest[++i];
    }
    if (!flag->multiple) values[name].clear();
    values[name].push_back(*value);
  }
  for (const auto& f : flags) {
    if (f.required && !values.count(f.name))
      return base::Errorf("Required flag %q not set", f.name);
  }

  // Works on a copy, so the filled-in help name doesn't stay in the application's tree. The
  // Context points to this local, so the action must not keep that pointer.
  Command resolved;
  if (command) {
    resolved = *command;
    if (resolved.help_name.empty()) resolved.help_name = help;
  }
  Context ctx(this, command ? &resolved : nullptr, std::move(args), std::move(values));
  const ActionFunc& action = command ? command->action : this->action;
  if (!action) return {};
  return action(ctx);
}

bool Context::IsSet(std::string_view flag) const { return values_.find(flag) != values_.end(); }

std::string Context::String(std::string_view flag) const {
  auto it = values_.find(flag);
  if (it == values_.end() || it->second.empty()) return "";
  return it->second.back();
}

bool Context::Bool(std::string_view flag) const {
  std::string v = String(flag);
  return v == "true" || v == "1";
}

std::vector<std::string> Context::StringSlice(std::string_view flag) const {
  auto it = values_.find(flag);
  return it == values_.end() ? std::vector<std::string>{} : it->second;
}

void Context::Set(std::string_view flag, std::string value) {
  // Appends: String and Bool see the new value, while StringSlice still returns the earlier ones
  // too.
  values_[std::string(flag)].push_back(std::move(value));
}

base::Error Exit(std::string message, int code) {
  return base::MakeError<ExitError>(std::move(message), code);
}

}  // namespace klev::cliutils::cli

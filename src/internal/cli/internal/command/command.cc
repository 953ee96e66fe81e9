/*
 * Selects a command from an argument list, parses that command's flags into typed values and calls
 * its run function, or renders its help. Run does the work behind the Execute and ExecuteC forms:
 * it walks down the subcommands, sets flags through the Value interface, then checks arguments and
 * exclusive groups before the hooks. User mistakes come back as base::Error, while mistakes in the
 * program's own flag setup abort. Flag values and changed marks live in the tree and are not reset
 * between runs, so a second run starts from what the first one left.
 */
#include "internal/cli/internal/command/command.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>

#include "base/format.h"
#include "base/strings.h"

namespace klev::command {
namespace {

// Ends the program for mistakes in code that defines or reads flags; bad user input is returned as
// base::Error instead. Since it never returns, MustFind can dereference its pointer right after
// the null check.
[[noreturn]] void ProgrammingError(const std::string& what) {
  std::fprintf(stderr, "command: %s\n", what.c_str());
  std::abort();
}

// Splits at each comma and keeps empty pieces: "a,,b" gives "a", "", "b". An empty text gives no
// items rather than one empty item, so "--contact=" sets an empty list.
std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t c = s.find(',', start);
    // The last piece has no comma after it and runs to the end: "x,yz" is cut at 0 with length 1,
    // then from 2 onwards.
    out.emplace_back(s.substr(start, c == std::string_view::npos ? s.npos : c - start));
    if (c == std::string_view::npos) break;
    start = c + 1;
  }
  return out;
}

class StringValue final : public Value {
 public:
  explicit StringValue(std::string v) : v_(std::move(v)) {}
  base::Error Set(std::string_view t) override {
    v_ = std::string(t);
    return {};
  }
  std::string String() const override { return v_; }
  std::string Type() const override { return "string"; }
  const std::string& get() const { return v_; }

 private:
  std::string v_;
};

class BoolValue final : public Value {
 public:
  explicit BoolValue(bool v) : v_(v) {}
  base::Error Set(std::string_view t) override {
    // Only these exact spellings count, so "tRUE" or "yes" is refused, and a refusal leaves v_ as
    // it was.
    if (t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") {
      v_ = true;
    } else if (t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False") {
      v_ = false;
    } else {
      return base::Errorf("%q is not a boolean (use true or false)", t);
    }
    return {};
  }
  std::string String() const override { return v_ ? "true" : "false"; }
  std::string Type() const override { return "bool"; }
  bool get() const { return v_; }

 private:
  bool v_;
};

class StringSliceValue final : public Value {
 public:
  explicit StringSliceValue(std::vector<std::string> v) : v_(std::move(v)) {}
  base::Error Set(std::string_view t) override {
    auto items = SplitComma(t);
    // With the default {a}, setting "b,c" and then "d" leaves b, c, d.
    if (!changed_) v_.clear();
    changed_ = true;
    v_.insert(v_.end(), items.begin(), items.end());
    return {};
  }
  std::string String() const override {
    std::string s = "[";
    for (size_t i = 0; i < v_.size(); ++i) s += (i ? "," : "") + v_[i];
    return s + "]";
  }
  std::string Type() const override { return "stringSlice"; }
  const std::vector<std::string>& get() const { return v_; }

 private:
  std::vector<std::string> v_;
  // Tells the first Set, which must drop the default, from later ones, which append. Kept here
  // because a Value has no access to its Flag's own changed mark.
  bool changed_ = false;
};

class DurationValue final : public Value {
 public:
  explicit DurationValue(base::Duration v) : v_(v) {}
  base::Error Set(std::string_view t) override {
    KLEV_ASSIGN_OR_RETURN(v_, base::ParseDuration(t));
    return {};
  }
  std::string String() const override { return base::FormatDuration(v_); }
  std::string Type() const override { return "duration"; }
  base::Duration get() const { return v_; }

 private:
  base::Duration v_;
};

class StringToStringValue final : public Value {
 public:
  explicit StringToStringValue(std::map<std::string, std::string> v) : v_(std::move(v)) {}
  base::Error Set(std::string_view t) override {
    // Pairs are gathered here first, so a malformed one returns before v_ or changed_ is touched:
    // "a=1,b" changes nothing.
    std::map<std::string, std::string> add;
    for (const auto& kv : SplitComma(t)) {
      size_t eq = kv.find('=');
      if (eq == std::string::npos) return base::Errorf("%s must be formatted as key=value", kv);
      // Cuts at the first '=', so "a=b=c" maps a to "b=c". A key repeated within one text keeps
      // its last value.
      add[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    if (!changed_) v_.clear();
    changed_ = true;
    for (auto& [k, v] : add) v_[k] = v;
    return {};
  }
  std::string String() const override {
    std::string s = "[";
    bool first = true;
    // The map iterates in key order, so the text does not depend on the order in which pairs were
    // given.
    for (const auto& [k, v] : v_) {
      s += (first ? "" : ",") + k + "=" + v;
      first = false;
    }
    return s + "]";
  }
  std::string Type() const override { return "stringToString"; }
  const std::map<std::string, std::string>& get() const { return v_; }

 private:
  std::map<std::string, std::string> v_;
  bool changed_ = false;
};

// Reports the type "string", so GetString can read it and help puts its default in quotes. The
// default is stored without a comparison to allowed_, so it may be a text, such as an empty one,
// that Set would refuse.
class EnumValue final : public Value {
 public:
  EnumValue(std::string v, std::vector<std::string> allowed)
      : v_(std::move(v)), allowed_(std::move(allowed)) {}
  base::Error Set(std::string_view t) override {
    for (const auto& a : allowed_) {
      if (a == t) {
        v_ = a;
        return {};
      }
    }
    std::string list;
    for (size_t i = 0; i < allowed_.size(); ++i)
      list += (i ? ", " : "") + base::Sprintf("%q", allowed_[i]);
    return base::Errorf("must be one of %s", list);
  }
  std::string String() const override { return v_; }
  std::string Type() const override { return "string"; }

 private:
  std::string v_;
  std::vector<std::string> allowed_;
};

// Checks the class as well as the type name, because a Value subclass from elsewhere may report
// the same name without being a V. The reference points into the flag, so the getters copy from
// it.
template <class V>
const V& Typed(const Flag& f, std::string_view type) {
  auto* v = dynamic_cast<const V*>(f.value.get());
  if (!v || f.value->Type() != type)
    ProgrammingError(base::Sprintf("flag %s has type %s, not %s", f.name, f.value->Type(), type));
  return *v;
}

// Matches whole arguments only; "--help=false" is not a help request and goes through normal flag
// parsing.
bool IsHelp(std::string_view a) { return a == "-h" || a == "--help" || a == "--help=true"; }

}  // namespace

// For "The `file` to use" the quotes are at 4 and 9, so the name is the 4 characters from 5. With
// a single backquote there is no pair: the usage stays unchanged and the name comes from the
// value's type.
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag) {
  const std::string& u = flag.usage;
  size_t a = u.find('`');
  if (a != std::string::npos) {
    size_t b = u.find('`', a + 1);
    if (b != std::string::npos) {
      std::string name = u.substr(a + 1, b - a - 1);
      return {name, u.substr(0, a) + name + u.substr(b + 1)};
    }
  }
  std::string type = flag.value->Type();
  // A bool flag can stand alone, as in "--json", so help shows no value name after it.
  if (type == "bool") return {"", u};
  if (type == "stringSlice") return {"strings", u};
  return {type, u};
}

// The definers below all end here, so the duplicate check and the default's text are handled in
// one place. The returned reference stays valid as more flags are added, since flags_ holds
// pointers and growing it does not move the Flag objects.
Flag& FlagSet::Var(std::unique_ptr<Value> value, std::string name, std::string usage) {
  if (Lookup(name)) ProgrammingError("flag redefined: " + name);
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->usage = std::move(usage);
  // Must be read before the next line, which moves the value away and leaves the pointer null.
  f->defValue = value->String();
  f->value = std::move(value);
  flags_.push_back(std::move(f));
  return *flags_.back();
}

Flag& FlagSet::String(std::string name, std::string def, std::string usage) {
  return Var(std::make_unique<StringValue>(std::move(def)), std::move(name), std::move(usage));
}
Flag& FlagSet::Bool(std::string name, bool def, std::string usage) {
  return Var(std::make_unique<BoolValue>(def), std::move(name), std::move(usage));
}
Flag& FlagSet::StringSlice(std::string name, std::vector<std::string> def, std::string usage) {
  return Var(std::make_unique<StringSliceValue>(std::move(def)), std::move(name),
             std::move(usage));
}
Flag& FlagSet::Duration(std::string name, base::Duration def, std::string usage) {
  return Var(std::make_unique<DurationValue>(def), std::move(name), std::move(usage));
}
Flag& FlagSet::StringToString(std::string name, std::map<std::string, std::string> def,
                              std::string usage) {
  return Var(std::make_unique<StringToStringValue>(std::move(def)), std::move(name),
             std::move(usage));
}

Flag& FlagSet::Enum(std::string name, std::string def, std::vector<std::string> allowed,
                    std::string usage) {
  return Var(std::make_unique<EnumValue>(std::move(def), std::move(allowed)), std::move(name),
             std::move(usage));
}

// A linear, exact comparison; names are stored without the leading "--".
Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_)
    if (f->name == name) return f.get();
  return nullptr;
}

// For names that come from the program itself, where a miss is a coding error. Names from the
// command line go through Lookup, so that a miss can be reported to the user.
Flag& FlagSet::MustFind(std::string_view name) const {
  Flag* f = Lookup(name);
  if (!f) ProgrammingError("flag accessed but not defined: " + std::string(name));
  return *f;
}

// Sets a flag from code. Run does not use it: it calls the value's Set itself to word errors for
// the command line, and also prints deprecation notices and overwrites secrets.
base::Error FlagSet::Set(std::string_view name, std::string_view text) {
  Flag* f = Lookup(name);
  if (!f) return base::Errorf("no such flag -%s", name);
  KLEV_TRY(f->value->Set(text));
  f->changed = true;
  return {};
}

// An undefined name simply reads as not changed, so a misspelt one goes unnoticed here.
bool FlagSet::Changed(std::string_view name) const {
  Flag* f = Lookup(name);
  return f && f->changed;
}

void FlagSet::VisitAll(const std::function<void(Flag&)>& fn) const {
  for (const auto& f : flags_) fn(*f);
}

// The order is that of declaration, not the order in which flags were given.
void FlagSet::Visit(const std::function<void(Flag&)>& fn) const {
  for (const auto& f : flags_)
    if (f->changed) fn(*f);
}

// Goes by the type name alone, unlike the getters that use Typed, so an EnumValue is accepted as
// well as a StringValue.
std::string FlagSet::GetString(std::string_view name) const {
  const Flag& f = MustFind(name);
  if (f.value->Type() != "string")
    ProgrammingError(base::Sprintf("flag %s has type %s, not string", f.name, f.value->Type()));
  return f.value->String();  // other packages' values of type "string" read as their text
}
bool FlagSet::GetBool(std::string_view name) const {
  return Typed<BoolValue>(MustFind(name), "bool").get();
}
std::vector<std::string> FlagSet::GetStringSlice(std::string_view name) const {
  return Typed<StringSliceValue>(MustFind(name), "stringSlice").get();
}
base::Duration FlagSet::GetDuration(std::string_view name) const {
  return Typed<DurationValue>(MustFind(name), "duration").get();
}
std::map<std::string, std::string> FlagSet::GetStringToString(std::string_view name) const {
  return Typed<StringToStringValue>(MustFind(name), "stringToString").get();
}
// Only the type name is compared; a caller that casts the result relies on that name belonging to
// one class.
Value& FlagSet::GetValue(std::string_view name, std::string_view type) const {
  Flag& f = MustFind(name);
  if (f.value->Type() != type)
    ProgrammingError(base::Sprintf("flag %s has type %s, not %s", f.name, f.value->Type(), type));
  return *f.value;
}

void FlagSet::MarkHidden(std::string_view name) { MustFind(name).hidden = true; }
void FlagSet::MarkDirname(std::string_view name) { MustFind(name).dirname = true; }
void FlagSet::MarkSecret(std::string_view name) { MustFind(name).secret = true; }
void FlagSet::MarkDeprecated(std::string_view name, std::string message) {
  // An empty message is how Flag marks "not deprecated", so accepting one would hide the flag yet
  // never print a notice.
  if (message.empty()) ProgrammingError("deprecated flag without a message: " + std::string(name));
  Flag& f = MustFind(name);
  f.deprecated = std::move(message);
  f.hidden = true;
}

// The count is captured by value, so the returned checker can outlive this call.
PositionalArgs ExactArgs(size_t n) {
  return [n](const Command&, const std::vector<std::string>& args) -> base::Error {
    if (args.size() != n)
      return base::Errorf("accepts %d arg(s), received %d", n, args.size());
    return {};
  };
}
PositionalArgs MaximumNArgs(size_t n) {
  return [n](const Command&, const std::vector<std::string>& args) -> base::Error {
    if (args.size() > n)
      return base::Errorf("accepts at most %d arg(s), received %d", n, args.size());
    return {};
  };
}
PositionalArgs MinimumNArgs(size_t n) {
  return [n](const Command&, const std::vector<std::string>& args) -> base::Error {
    if (args.size() < n)
      return base::Errorf("requires at least %d arg(s), only received %d", n, args.size());
    return {};
  };
}
// Differs from leaving args unset: with a checker present, Run skips its unknown-command test for
// the root, so a root that has a run function can take free arguments next to its subcommands.
PositionalArgs ArbitraryArgs() {
  return [](const Command&, const std::vector<std::string>&) { return base::Error(); };
}

Command::Command(std::string use_, std::string short_, std::string long_, Runner run_)
    : use(std::move(use_)), short_desc(std::move(short_)), long_desc(std::move(long_)),
      run(std::move(run_)) {}

// The child keeps a plain pointer to this command, so a command must stay at its address once it
// has children. Children are owned through pointers, and the returned reference survives later
// additions.
Command& Command::AddCommand(std::unique_ptr<Command> sub) {
  sub->parent_ = this;
  subs_.push_back(std::move(sub));
  return *subs_.back();
}

const Command& Command::Root() const { return parent_ ? parent_->Root() : *this; }

// Without a blank, find gives npos and the whole text is the name; "start [flags]" gives "start".
std::string Command::Name() const { return use.substr(0, use.find(' ')); }

std::string Command::CommandPath() const {
  return parent_ ? parent_->CommandPath() + " " + Name() : Name();
}

void Command::MarkFlagsMutuallyExclusive(std::vector<std::string> names) {
  // Checked here because Run asks Changed, which would silently treat an undefined name as unset
  // and leave the group without effect. Flags therefore have to be defined before their group.
  for (const auto& n : names)
    if (!flags_.Has(n)) ProgrammingError("exclusive group names an undefined flag: " + n);
  exclusive_.push_back(std::move(names));
}

// The nearest command up the tree with its own stream wins, so setting one on the root serves
// every subcommand that has none. The streams are not owned and must outlive their use.
std::istream& Command::InOrStdin() const {
  if (in_) return *in_;
  return parent_ ? parent_->InOrStdin() : std::cin;
}
std::ostream& Command::OutOrStdout() const {
  if (out_) return *out_;
  return parent_ ? parent_->OutOrStdout() : std::cout;
}
std::ostream& Command::ErrOrStderr() const {
  if (err_) return *err_;
  return parent_ ? parent_->ErrOrStderr() : std::cerr;
}

// Each subcommand's name and aliases are tried before the next subcommand, so an earlier alias
// wins over a later name. Hidden commands are found too.
Command* Command::FindSub(std::string_view name) const {
  for (const auto& s : subs_) {
    if (s->Name() == name) return s.get();
    for (const auto& a : s->aliases)
      if (a == name) return s.get();
  }
  return nullptr;
}

base::Error Command::Execute(const base::Context& ctx, const std::vector<std::string>& args) {
  Command* selected = nullptr;
  return ExecuteC(ctx, args, &selected);
}

base::Error Command::Execute(const base::Context& ctx, int argc, char** argv) {
  Command* selected = nullptr;
  return ExecuteC(ctx, argc, argv, &selected);
}

base::Error Command::ExecuteC(const base::Context& ctx, const std::vector<std::string>& args,
                              Command** selected) {
  // These arguments are not the process's own memory, so the overwrite callback does nothing.
  return Run(ctx, args, [](size_t, size_t) {}, selected);
}

base::Error Command::ExecuteC(const base::Context& ctx, int argc, char** argv,
                              Command** selected) {
  std::vector<std::string> args;
  // Copies each argument, so overwriting argv later does not disturb the texts being parsed or the
  // stored values.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return Run(
      ctx, args,
      [&](size_t i, size_t offset) {
        // args leaves out the program name, so args[i] is argv[i + 1]. The length stays the same:
        // from offset 8, "--token=other" becomes "--token=xxxxx".
        char* a = argv[i + 1];
        size_t n = std::strlen(a);
        if (offset < n) std::memset(a + offset, 'x', n - offset);
      },
      selected);
}

// Names and aliases only, with no flags skipped; an empty list gives this command itself.
Command* Command::Find(const std::vector<std::string>& names) {
  Command* cmd = this;
  for (const auto& n : names) {
    cmd = cmd->FindSub(n);
    if (!cmd) return nullptr;
  }
  return cmd;
}

base::Error Command::Run(const base::Context& ctx, const std::vector<std::string>& args,
                         const std::function<void(size_t arg, size_t offset)>& secret,
                         Command** selected) {
  *selected = this;
  // Find the command: each first positional that names a subcommand.
  Command* cmd = this;
  // Indexes rather than texts, because names are erased below and the secret callback still needs
  // each argument's original position.
  std::vector<size_t> rest;  // indexes of the arguments left for cmd
  for (size_t i = 0; i < args.size(); ++i) rest.push_back(i);
  // Each round goes one level down. For "start --kms softkms: a", the first round takes "start";
  // the second skips "--kms" with its value, finds no subcommand "a" and stops. A command that
  // disables flag parsing ends the search at once.
  while (!cmd->disable_flag_parsing) {
    Command* next = nullptr;
    size_t at = 0;
    for (size_t k = 0; k < rest.size(); ++k) {
      const std::string& a = args[rest[k]];
      if (a == "--") break;
      if (a.size() > 1 && a[0] == '-') {
        // A value flag given as "--name value" takes the next argument.
        if (a.rfind("--", 0) == 0 && a.find('=') == std::string::npos) {
          Flag* f = cmd->flags_.Lookup(std::string_view(a).substr(2));
          // The loop's own increment passes the flag and this one passes its value, so a value
          // that equals a subcommand's name does not select it.
          if (f && f->value->Type() != "bool") ++k;
        }
        continue;
      }
      next = cmd->FindSub(a);
      at = k;
      break;
    }
    if (!next) break;
    // Removes just the name. Flags written before it stay in rest and are later parsed against the
    // selected command's own set.
    rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(at));
    cmd = next;
  }
  *selected = cmd;

  // Parse its flags.
  std::vector<std::string> positional;
  bool help = false;
  for (size_t k = 0; k < rest.size(); ++k) {
    size_t idx = rest[k];
    const std::string& a = args[idx];
    // Comes before all other tests, so "--" and "--help" are also handed over as they are.
    if (cmd->disable_flag_parsing) {
      positional.push_back(a);
      continue;
    }
    if (a == "--") {
      // The "--" itself is dropped and everything after it is positional, even texts that look
      // like flags.
      for (++k; k < rest.size(); ++k) positional.push_back(args[rest[k]]);
      break;
    }
    // A lone "-" is positional. The length test also makes reading a[1] below valid.
    if (a.size() < 2 || a[0] != '-') {
      positional.push_back(a);
      continue;
    }
    if (IsHelp(a) && !cmd->flags_.Has("help")) {
      // Parsing goes on, so an unknown flag or bad value later in the line is still reported
      // instead of the help.
      help = true;
      continue;
    }
    if (a[1] != '-') return base::Errorf("unknown shorthand flag: '%c' in %s", a[1], a);
    std::string_view body = std::string_view(a).substr(2);
    size_t eq = body.find('=');
    std::string name(body.substr(0, eq));
    Flag* f = cmd->flags_.Lookup(name);
    if (!f) return base::Errorf("unknown flag: --%s", name);
    std::string value;
    // Where the value sits, for the secret callback: at offset 2 + 5 + 1 = 8 within
    // "--token=other", or at offset 0 of the next argument for "--token other".
    size_t value_arg = idx, value_offset = 0;
    if (eq != std::string_view::npos) {
      value = std::string(body.substr(eq + 1));
      value_offset = 2 + eq + 1;
    } else if (f->value->Type() == "bool") {
      value = "true";
    } else if (k + 1 < rest.size()) {
      // The next argument is taken whatever it looks like, so "--kms --json" sets kms to "--json".
      value_arg = rest[++k];
      value = args[value_arg];
    } else {
      return base::Errorf("flag needs an argument: --%s", name);
    }
    if (base::Error err = f->value->Set(value))
      return base::Errorf("invalid argument %q for \"--%s\" flag: %w", f->secret ? "***" : value,
                          name, err);
    f->changed = true;
    // Done as soon as the flag is accepted, so an error from a later argument returns after this
    // overwrite.
    if (f->secret && !value.empty()) secret(value_arg, value_offset);
    if (!f->deprecated.empty())
      cmd->ErrOrStderr() << base::Sprintf("Flag --%s has been deprecated, %s\n", f->name,
                                          f->deprecated);
  }

  cmd->ctx_ = ctx;
  // Help comes before the argument and group checks, so it prints even when those would refuse the
  // line.
  if (help) {
    cmd->OutOrStdout() << cmd->UsageString();
    return {};
  }
  if (cmd->args) {
    KLEV_TRY(cmd->args(*cmd, positional));
  } else if (!cmd->parent_ && !cmd->subs_.empty() && !positional.empty()) {
    return base::Errorf("unknown command %q for %q", positional[0], cmd->CommandPath());
  }
  for (const auto& group : cmd->exclusive_) {
    std::vector<std::string> set;
    for (const auto& n : group)
      if (cmd->flags_.Changed(n)) set.push_back(n);
    if (set.size() > 1) {
      return base::Errorf(
          "if any flags in the group [%s] are set none of the others can be; [%s] were all set",
          base::JoinStrings(group, " "), base::JoinStrings(set, " "));
    }
  }
  if (!cmd->run) {
    if (!positional.empty())
      return base::Errorf("unknown command %q for %q", positional[0], cmd->CommandPath());
    cmd->OutOrStdout() << cmd->UsageString();
    return {};
  }
  // A command without a run function has returned above, so its preRun is not called.
  if (cmd->preRun) KLEV_TRY(cmd->preRun(*cmd, positional));
  return cmd->run(*cmd, positional);
}

std::string Command::UsageString() const {
  std::ostringstream o;
  if (!long_desc.empty())
    o << long_desc << "\n\n";
  else if (!short_desc.empty())
    o << short_desc << "\n\n";
  o << "Usage:\n";
  std::string path = parent_ ? parent_->CommandPath() + " " + use : use;
  // The use line gets " [flags]" unless it already names them (as cobra's UseLine).
  bool names_flags = use.find("[flags]") != std::string::npos;
  // Hidden flags count here too, since the whole set is tested rather than the lines shown below.
  if (run) o << "  " << path << (flags_.flags().empty() || names_flags ? "" : " [flags]") << "\n";
  if (!subs_.empty()) o << "  " << CommandPath() << " [command]\n";
  if (!example.empty()) {
    // One line break ends the examples, however many the text brings.
    std::string_view ex = example;
    while (!ex.empty() && ex.back() == '\n') ex.remove_suffix(1);
    o << "\nExamples:\n" << ex << "\n";
  }
  std::vector<const Command*> visible;
  for (const auto& s : subs_)
    if (!s->hidden) visible.push_back(s.get());
  if (!visible.empty()) {
    size_t w = 0;
    // With "start" and "svc" the width is 5, so "svc" is followed by 5 - 3 + 3 = 5 blanks and both
    // descriptions line up.
    for (auto* s : visible) w = std::max(w, s->Name().size());
    o << "\nAvailable Commands:\n";
    for (auto* s : visible)
      o << "  " << s->Name() << std::string(w - s->Name().size() + 3, ' ') << s->short_desc << "\n";
  }
  std::vector<std::pair<std::string, std::string>> lines;
  size_t w = 0;
  for (const auto& f : flags_.flags()) {
    if (f->hidden) continue;
    auto [vname, usage] = UnquoteUsage(*f);
    // Six blanks put the "--" of each flag under that of "  -h, --help".
    std::string left = "      --" + f->name + (vname.empty() ? "" : " " + vname);
    std::string type = f->value->Type();
    // Defaults that read as empty, false or zero are left out; others are shown, quoted when the
    // type is "string", as in (default 30s).
    bool zero = f->defValue.empty() || f->defValue == "false" || f->defValue == "[]" ||
                f->defValue == "0s";
    if (!zero) usage += type == "string" ? " (default \"" + f->defValue + "\")"
                                         : " (default " + f->defValue + ")";
    w = std::max(w, left.size());
    lines.emplace_back(left, usage);
  }
  // Run handles help outside the flag set, so its line is added by hand, after the declared flags.
  lines.emplace_back("  -h, --help", "help for " + Name());
  w = std::max<size_t>(w, 11);
  o << "\nFlags:\n";
  for (auto& [l, u] : lines) o << l << std::string(w - l.size() + 3, ' ') << u << "\n";
  if (!visible.empty())
    o << "\nUse \"" << CommandPath() << " [command] --help\" for more information about a command.\n";
  return o.str();
}

}  // namespace klev::command

/*
 * Assembles the function tables that templates are parsed with and layers caller-registered
 * functions on top. GeneralFuncs builds the base table once; GetFuncMap copies it, drops two
 * entries and adds the error and time functions. Registry keeps extra functions under a
 * reader-writer lock, apart from a set of reserved names that is filled on first use. WithRegistry
 * joins a table and a registry into a new map, so the shared tables stay unchanged.
 */
#include "text/templatefuncs/internal.h"

namespace klev::templatefuncs {

// An error with no FailError inside and a FailError with empty text both give an empty string, so
// the result cannot tell them apart.
std::string FailMessage(const base::Error& err) {
  const auto* f = base::As<FailError>(err);
  return f ? f->message() : std::string();
}

const FuncMap& GeneralFuncs() {
  static const FuncMap m = [] {
    FuncMap m;
    internal::AddGeneral(m);
    internal::AddDates(m);
    internal::AddSemver(m);
    return m;
  }();
  return m;
}

std::shared_ptr<const FuncMap> GetFuncMap() {
  static const std::shared_ptr<const FuncMap> shared = [] {
    using internal::Args;
    using internal::CallContext;
    using internal::R;
    // A copy, so the erasures below do not reach GeneralFuncs.
    auto m = std::make_shared<FuncMap>(GeneralFuncs());
    // Never offered: they read the process environment.
    m->erase("env");
    m->erase("expandenv");
    (*m)["fail"] = {[](CallContext&, Args a) -> R {
                      KLEV_ASSIGN_OR_RETURN(auto msg, internal::Str(a[0]));
                      return base::MakeError<FailError>(msg);
                    },
                    1, 1};
    (*m)["toTime"] = {[](CallContext&, Args a) -> R { return Value(ToTime(a[0])); }, 1, 1};
    (*m)["formatTime"] = {
        [](CallContext&, Args a) -> R {
          return Value(texttemplate::FormatLayout(ToTime(a[0]), texttemplate::kRFC3339));
        },
        1, 1};
    (*m)["toTimeLayout"] = {[](CallContext&, Args a) -> R {
                              KLEV_ASSIGN_OR_RETURN(auto s, internal::Str(a[0]));
                              return Value(ToTimeLayout(s));
                            },
                            1, 1};
    (*m)["mustParseTime"] = {[](CallContext&, Args a) -> R {
                               KLEV_ASSIGN_OR_RETURN(auto t, MustParseTime(a));
                               return Value(t);
                             },
                             0, -1};
    (*m)["parseTime"] = {[](CallContext&, Args a) -> R {
                           auto t = MustParseTime(a);
                           return Value(t.ok() ? *t : texttemplate::Time{});
                         },
                         0, -1};
    return std::shared_ptr<const FuncMap>(std::move(m));
  }();
  return shared;
}

const std::set<std::string>& Registry::Names() const {
  // names_ is written once and then only read, which is why the returned reference needs no lock.
  std::call_once(once_, [this] { names_ = reserved_ ? reserved_() : std::set<std::string>{}; });
  return names_;
}

void Registry::Apply(FuncMap& funcs) const {
  std::shared_lock lock(mu_);
  // An entry of the same name in funcs is replaced.
  for (const auto& [name, fn] : funcs_) funcs[name] = fn;
}

bool Registry::Empty() const {
  std::shared_lock lock(mu_);
  return funcs_.empty();
}

base::Error Registry::Set(std::string name, texttemplate::Function fn) {
  if (Names().count(name)) return base::Errorf("function %q is reserved", name);
  std::unique_lock lock(mu_);
  funcs_[std::move(name)] = std::move(fn);
  return nullptr;
}

void Registry::Remove(std::string_view name) {
  std::unique_lock lock(mu_);
  funcs_.erase(std::string(name));
}

std::shared_ptr<const FuncMap> WithRegistry(std::shared_ptr<const FuncMap> base,
                                            const Registry& registry) {
  // Nothing to add means no copy: the caller gets the same pointer back.
  if (registry.Empty()) return base;
  auto m = std::make_shared<FuncMap>(*base);
  registry.Apply(*m);
  return m;
}

}  // namespace klev::templatefuncs

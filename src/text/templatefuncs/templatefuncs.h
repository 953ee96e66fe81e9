// The template-function library of certificate templates.
//
// GeneralFuncs is the general library of pure functions: strings, lists,
// dictionaries, arithmetic, dates, encodings, hashes, regular expressions,
// URLs, versions, type tests, defaults and JSON, under their usual names
// and argument orders (the value a pipeline passes comes last). It has no
// function that reads files, the environment or the network: "env",
// "expandenv" and "getHostByName" do not exist, so a template that names
// them fails to parse; neither do the functions that generate keys and
// certificates.
//
// GetFuncMap is the shared map of certificate templates: the general
// library plus this system's "fail" and time functions ("toTime",
// "formatTime", "parseTime", "mustParseTime", "toTimeLayout"). Both maps
// are built once and are read-only; "fail" reports its message through the
// error it returns (FailError), so one map serves every rendering.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "base/result.h"
#include "text/texttemplate/template.h"
#include "text/texttemplate/timelayout.h"

namespace klev::templatefuncs {

using texttemplate::FuncMap;
using texttemplate::Value;

// The error of "fail": its text is the message alone.
class FailError final : public base::ErrorValue {
 public:
  explicit FailError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// The message that "fail" was called with during a failed execution, or
// the empty text when the error did not come from "fail".
std::string FailMessage(const base::Error& err);

const FuncMap& GeneralFuncs();
std::shared_ptr<const FuncMap> GetFuncMap();

// The layout that a layout keyword names ("RFC3339", "time.Kitchen", ...),
// or the argument unchanged.
std::string ToTimeLayout(std::string_view name);
// toTime: a time in UTC from a time, a number of seconds since the Unix
// epoch, or anything else (the current time).
texttemplate::Time ToTime(const Value& v);
// mustParseTime with zero to three arguments.
base::Result<texttemplate::Time> MustParseTime(std::span<const Value> args);

// Extra template functions added to a map by Apply. Names that the base
// map defines are reserved and cannot be registered.
class Registry {
 public:
  explicit Registry(std::function<std::set<std::string>()> reserved)
      : reserved_(std::move(reserved)) {}

  // Copies every registered function into funcs, replacing entries of the
  // same name.
  void Apply(FuncMap& funcs) const;
  bool Empty() const;
  base::Error Set(std::string name, texttemplate::Function fn);
  void Remove(std::string_view name);

 private:
  const std::set<std::string>& Names() const;

  std::function<std::set<std::string>()> reserved_;
  mutable std::once_flag once_;
  mutable std::set<std::string> names_;
  mutable std::shared_mutex mu_;
  FuncMap funcs_;
};

// A function map with the registry's functions applied: the base map itself
// when the registry is empty, else a copy.
std::shared_ptr<const FuncMap> WithRegistry(std::shared_ptr<const FuncMap> base,
                                            const Registry& registry);

// DER encoding with the default mapping of a generic ASN.1 encoder
// (booleans, integers, strings, bytes, lists, times), adjusted by
// parameter words such as "explicit", "tag:1", "set", "utf8", "ia5",
// "printable", "numeric", "utc", "generalized", "optional", "omitempty".
base::Result<std::string> ASN1Marshal(const Value& v, std::string_view params);
// A DER SEQUENCE (tag 0x30) or SET (0x31) around the given contents.
std::string DERWrap(uint8_t tag, std::string_view contents);

// Standard Base64 with padding.
std::string Base64Encode(std::string_view data);
base::Result<std::string> Base64Decode(std::string_view text);

}  // namespace klev::templatefuncs

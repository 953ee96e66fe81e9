// Helpers shared by the files of the function library.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/format.h"
#include "text/templatefuncs/templatefuncs.h"

namespace klev::templatefuncs::internal {

using texttemplate::CallContext;
using texttemplate::Kind;
using texttemplate::List;
using Args = std::span<const Value>;
using R = base::Result<Value>;

inline base::Error WrongType(const Value& v, const char* want) {
  if (v.IsNull()) return base::Errorf("invalid value; expected %s", want);
  return base::Errorf("wrong type for value; expected %s; got %s", want, v.TypeName());
}

// A string operand (no conversion, as for a parameter of string type).
inline base::Result<std::string> Str(const Value& v) {
  if (v.IsString()) return v.AsString();
  return WrongType(v, "string");
}

// An integer operand (as for a parameter of int type).
inline base::Result<int64_t> Int(const Value& v) {
  if (v.kind() == Kind::kInt) return v.AsInt();
  if (v.kind() == Kind::kUint && v.AsUint() <= static_cast<uint64_t>(INT64_MAX))
    return static_cast<int64_t>(v.AsUint());
  return WrongType(v, "int");
}

// The text form of any value: strings as they are, bytes as text, anything
// else as printed with %v.
inline std::string StrVal(const Value& v) {
  if (v.IsString()) return v.AsString();
  if (v.kind() == Kind::kBytes) return std::string(v.AsBytes().begin(), v.AsBytes().end());
  std::string out;
  texttemplate::FormatValue(out, base::FormatSpec{}, v);
  return out;
}

// Lenient conversions: numbers, numeric strings and booleans convert,
// anything else is 0.
int64_t CastInt64(const Value& v);
double CastFloat64(const Value& v);

// A list of texts: a list's non-nil elements as text; a nil value is the
// empty list; any other value a list of its text.
std::vector<std::string> StrSlice(const Value& v);

Value StringList(std::vector<std::string> items);

// Go's reflect.DeepEqual over template values.
bool DeepEqual(const Value& a, const Value& b);

void AddGeneral(FuncMap& m);
void AddDates(FuncMap& m);
void AddSemver(FuncMap& m);

}  // namespace klev::templatefuncs::internal

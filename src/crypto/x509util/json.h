// JSON plumbing of the models: the JSON type (objects keep their key
// order), field lookup that ignores letter case, typed readers that return
// errors instead of throwing, and the nlohmann adapters.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "crypto/x509/timestamp.h"

namespace klev::x509util {

using JSON = nlohmann::ordered_json;
using Bytes = std::vector<uint8_t>;

// Thrown only by the nlohmann adapters (to_json/from_json), which cannot
// return errors; the model's own functions return base::Error.
class JSONError : public std::runtime_error {
 public:
  explicit JSONError(base::Error err) : std::runtime_error(err.Message()), err_(std::move(err)) {}
  const base::Error& error() const { return err_; }

 private:
  base::Error err_;
};

namespace jsonutil {

// The member of an object for a key: an exact match first, else the first
// key equal to it ignoring letter case; null when there is none.
const JSON* Field(const JSON& obj, std::string_view key);
// "string", "number", "bool", "array", "object" or "null".
std::string_view Kind(const JSON& v);
// "cannot decode JSON <kind> into a value of type <type>".
base::Error TypeError(const JSON& v, std::string_view type);
// "cannot decode JSON <kind> into field <record>.<key> of type <type>".
base::Error FieldTypeError(const JSON& v, std::string_view record, std::string_view key,
                           std::string_view type);
base::Error ExpectObject(const JSON& v, std::string_view type);

// Readers: JSON null leaves the value unchanged.
base::Error ReadString(const JSON& v, std::string& out, std::string_view record,
                       std::string_view key);
base::Error ReadBool(const JSON& v, bool& out, std::string_view record, std::string_view key);
base::Error ReadInt(const JSON& v, int64_t& out, std::string_view record, std::string_view key);
base::Error ReadInt(const JSON& v, int& out, std::string_view record, std::string_view key);
// Base64 text; null gives no bytes.
base::Error ReadBytes(const JSON& v, Bytes& out, std::string_view record, std::string_view key);
// RFC 3339 text; null leaves the time unchanged.
base::Error ReadTime(const JSON& v, x509::Time& out);

JSON WriteBytes(const Bytes& b);  // null when empty
JSON WriteTime(const x509::Time& t);

// Parses the first JSON value of a text; anything after it is ignored.
base::Result<JSON> ParseFirst(std::string_view text);
// Parses a whole text as one JSON value.
base::Result<JSON> Parse(std::string_view text);

}  // namespace jsonutil

// The nlohmann adapters of a model type T that has
//   base::Error UnmarshalJSON(const JSON&, T&) and
//   base::Result<JSON> MarshalJSON(const T&).
#define KLEV_X509UTIL_JSON_ADAPTERS(T)                        \
  inline void to_json(JSON& j, const T& v) {                  \
    auto r = MarshalJSON(v);                                  \
    if (!r.ok()) throw JSONError(r.error());                  \
    j = std::move(*r);                                        \
  }                                                           \
  inline void from_json(const JSON& j, T& v) {                \
    if (auto err = UnmarshalJSON(j, v)) throw JSONError(err); \
  }

}  // namespace klev::x509util

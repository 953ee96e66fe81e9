/*
 * Reads model fields from parsed JSON with strict types and turns a mismatch into an error that
 * names the JSON kind and the target. A model checks its value with ExpectObject, finds members
 * with Field and passes each to a typed reader, which writes its output once the value has been
 * accepted. The functions keep no state, and parsing goes through the base library.
 */
#include "crypto/x509util/json.h"

#include <cmath>

#include "base/fold.h"
#include "base/format.h"
#include "base/json.h"
#include "crypto/x509/base64.h"

namespace klev::x509util::jsonutil {

namespace {

std::string NumberText(const JSON& v) { return v.dump(); }

}  // namespace

// The pointer refers into obj, so it is valid only while obj lives and is not changed.
const JSON* Field(const JSON& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  // The exact pass must finish before the loose one starts: with the keys ISCA and isCA, a single
  // loose pass for isCA would stop at the first.
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (it.key() == key) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (base::EqualFoldASCII(it.key(), key)) return &*it;
  return nullptr;
}

std::string_view Kind(const JSON& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  // Any other type the JSON library knows, such as binary, ends up here too.
  return "null";
}

base::Error TypeError(const JSON& v, std::string_view type) {
  std::string kind(Kind(v));
  if (v.is_number()) kind += " " + NumberText(v);
  return base::Errorf("cannot decode JSON %s into a value of type %s", kind, type);
}

base::Error FieldTypeError(const JSON& v, std::string_view record, std::string_view key,
                           std::string_view type) {
  std::string kind(Kind(v));
  if (v.is_number()) kind += " " + NumberText(v);
  return base::Errorf("cannot decode JSON %s into field %s.%s of type %s", kind, record, key, type);
}

base::Error ExpectObject(const JSON& v, std::string_view type) {
  // Null passes as an object without members, as Field finds nothing in it.
  if (v.is_object() || v.is_null()) return {};
  return TypeError(v, type);
}

base::Error ReadString(const JSON& v, std::string& out, std::string_view record,
                       std::string_view key) {
  if (v.is_null()) return {};
  if (!v.is_string()) return FieldTypeError(v, record, key, "string");
  out = v.get<std::string>();
  return {};
}

base::Error ReadBool(const JSON& v, bool& out, std::string_view record, std::string_view key) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return FieldTypeError(v, record, key, "bool");
  out = v.get<bool>();
  return {};
}

base::Error ReadInt(const JSON& v, int64_t& out, std::string_view record, std::string_view key) {
  if (v.is_null()) return {};
  if (v.is_number_integer()) {
    // The range test comes before the conversion, since get<int64_t> doesn't check:
    // 9223372036854775808 would turn negative.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      return FieldTypeError(v, record, key, "int");
    out = v.get<int64_t>();
    return {};
  }
  // Fractions and exponents (1.5, 1e2) are not integers.
  return FieldTypeError(v, record, key, "int");
}

base::Error ReadInt(const JSON& v, int& out, std::string_view record, std::string_view key) {
  // Starting from the current value keeps it on null, which the inner reader leaves untouched.
  int64_t w = out;
  KLEV_TRY(ReadInt(v, w, record, key));
  if (w < INT32_MIN || w > INT32_MAX) return FieldTypeError(v, record, key, "int");
  out = static_cast<int>(w);
  return {};
}

base::Error ReadBytes(const JSON& v, Bytes& out, std::string_view record, std::string_view key) {
  if (v.is_null()) {
    // Null clears old bytes here, unlike in the other readers, so it mirrors WriteBytes, which
    // writes empty bytes as null.
    out.clear();
    return {};
  }
  if (!v.is_string()) return FieldTypeError(v, record, key, "[]uint8");
  KLEV_ASSIGN_OR_RETURN(out, x509::Base64Decode(v.get<std::string>()));
  return {};
}

base::Error ReadTime(const JSON& v, x509::Time& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return base::New("Time.UnmarshalJSON: input is not a JSON string");
  KLEV_ASSIGN_OR_RETURN(out, x509::Time::ParseRFC3339(v.get<std::string>()));
  return {};
}

JSON WriteBytes(const Bytes& b) {
  if (b.empty()) return nullptr;
  return x509::Base64Encode(b);
}

JSON WriteTime(const x509::Time& t) { return t.FormatRFC3339Nano(); }

base::Result<JSON> ParseFirst(std::string_view text) {
  return base::ParseJSON<JSON>(text, {.first_value_only = true});
}

base::Result<JSON> Parse(std::string_view text) {
  return base::ParseJSON<JSON>(text, {.invalid = "invalid JSON"});
}

}  // namespace klev::x509util::jsonutil

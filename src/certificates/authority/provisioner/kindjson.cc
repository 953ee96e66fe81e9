/*
 * Writes and reads the members of provisioner records as JSON. Each writer adds one member to the
 * caller's object, so the order of the calls sets the order in which members are added. Reading
 * goes through a Reader, whose methods look up a key and fill the caller's variable. They share
 * one error: once it is set, later reads do nothing, and Done returns it. Check belongs at the
 * start of a chain, before members are looked up in a value that may be no object.
 */
#include "certificates/authority/provisioner/kindjson.h"

#include "base/base64.h"
#include "base/format.h"
#include "crypto/x509util/json.h"

namespace klev::provisioner::kindjson {

namespace jsonutil = x509util::jsonutil;

void PutString(JSON& j, const char* key, const std::string& v, Empty e) {
  if (e == Empty::kOmit && v.empty()) return;
  j[key] = v;
}

void PutBool(JSON& j, const char* key, bool v, Empty e) {
  if (e == Empty::kOmit && !v) return;
  j[key] = v;
}

// A present false is written, so false and absent stay distinct when the record is read back.
void PutOptBool(JSON& j, const char* key, const std::optional<bool>& v) {
  if (v) j[key] = *v;
}

void PutInt(JSON& j, const char* key, int64_t v, Empty e) {
  if (e == Empty::kOmit && v == 0) return;
  j[key] = v;
}

void PutStrings(JSON& j, const char* key, const std::vector<std::string>& v, Empty e) {
  if (v.empty()) {
    if (e == Empty::kWrite) j[key] = nullptr;
    return;
  }
  JSON list = JSON::array();
  for (const auto& s : v) list.push_back(s);
  j[key] = std::move(list);
}

void PutBytes(JSON& j, const char* key, const Bytes& v, Empty e) {
  if (v.empty()) {
    if (e == Empty::kWrite) j[key] = nullptr;
    return;
  }
  j[key] = base::Base64Encode(v);
}

void PutDuration(JSON& j, const char* key, const Duration& d) { j[key] = MarshalJSON(d); }

void PutClaims(JSON& j, const std::optional<provisioner::Claims>& c) {
  if (c) j["claims"] = MarshalJSON(*c);
}

base::Error PutOptions(JSON& j, const std::optional<provisioner::Options>& o) {
  // An absent value is a success that adds no member; an error can come only from marshaling
  // options that are present.
  if (!o) return {};
  KLEV_ASSIGN_OR_RETURN(j["options"], MarshalJSON(*o));
  return {};
}

const JSON* Reader::Find(const char* key) const { return jsonutil::Field(j_, key); }

Reader& Reader::Check() {
  // An error already held is kept, so the first failure in call order is the one reported.
  if (!err_ && !j_.is_object()) err_ = jsonutil::TypeError(j_, "provisioner." + record_);
  return *this;
}

Reader& Reader::String(const char* key, std::string& out) {
  if (err_) return *this;
  if (const JSON* v = Find(key)) err_ = jsonutil::ReadString(*v, out, record_, key);
  return *this;
}

Reader& Reader::Bool(const char* key, bool& out) {
  if (err_) return *this;
  if (const JSON* v = Find(key)) err_ = jsonutil::ReadBool(*v, out, record_, key);
  return *this;
}

Reader& Reader::OptBool(const char* key, std::optional<bool>& out) {
  if (err_) return *this;
  const JSON* v = Find(key);
  if (!v || v->is_null()) return *this;
  // Read into a local first, so a value of the wrong type leaves the caller's optional as it was.
  bool b = false;
  err_ = jsonutil::ReadBool(*v, b, record_, key);
  if (!err_) out = b;
  return *this;
}

Reader& Reader::Int(const char* key, int64_t& out) {
  if (err_) return *this;
  if (const JSON* v = Find(key)) err_ = jsonutil::ReadInt(*v, out, record_, key);
  return *this;
}

Reader& Reader::Strings(const char* key, std::vector<std::string>& out) {
  if (err_) return *this;
  const JSON* v = Find(key);
  if (!v) return *this;
  // Null empties the list, which matches PutStrings writing an empty list as null. The readers of
  // optional values leave their target alone instead.
  if (v->is_null()) {
    out.clear();
    return *this;
  }
  if (!v->is_array()) {
    err_ = jsonutil::FieldTypeError(*v, record_, key, "[]string");
    return *this;
  }
  // Collected aside, so a bad element leaves the caller's list unchanged. A null element becomes
  // an empty string: ["a", null] gives "a" and "".
  std::vector<std::string> list;
  for (const JSON& e : *v) {
    if (!e.is_string() && !e.is_null()) {
      err_ = jsonutil::FieldTypeError(e, record_, key, "string");
      return *this;
    }
    list.push_back(e.is_string() ? e.get<std::string>() : std::string());
  }
  out = std::move(list);
  return *this;
}

Reader& Reader::Bytes(const char* key, kindjson::Bytes& out) {
  if (err_) return *this;
  if (const JSON* v = Find(key)) {
    // Handled here because null stands for empty bytes, as PutBytes writes them, and so must not
    // reach the base64 reader.
    if (v->is_null()) {
      out.clear();
      return *this;
    }
    err_ = jsonutil::ReadBytes(*v, out, record_, key);
  }
  return *this;
}

Reader& Reader::Duration(const char* key, provisioner::Duration& out) {
  if (err_) return *this;
  const JSON* v = Find(key);
  if (!v || v->is_null()) return *this;
  provisioner::Duration d;
  err_ = UnmarshalJSON(*v, &d);
  if (!err_) out = d;
  return *this;
}

Reader& Reader::Claims(std::optional<provisioner::Claims>& out) {
  if (err_) return *this;
  const JSON* v = Find("claims");
  if (!v || v->is_null()) return *this;
  // Decoding starts from a fresh value, so claims the caller already held are replaced as a whole
  // and not merged.
  provisioner::Claims c;
  err_ = UnmarshalJSON(*v, c);
  if (!err_) out = std::move(c);
  return *this;
}

Reader& Reader::Options(std::optional<provisioner::Options>& out) {
  if (err_) return *this;
  const JSON* v = Find("options");
  if (!v || v->is_null()) return *this;
  provisioner::Options o;
  err_ = UnmarshalJSON(*v, o);
  if (!err_) out = std::move(o);
  return *this;
}

Reader& Reader::Raw(const char* key, std::optional<JSON>& out) {
  if (err_) return *this;
  const JSON* v = Find(key);
  // Copied without a type check, so any mismatch is left for the caller to find.
  if (v && !v->is_null()) out = *v;
  return *this;
}

base::Error NotImplemented(std::string_view kind, std::string_view operation) {
  return base::Errorf("%s.%s not implemented", kind, operation);
}

}  // namespace klev::provisioner::kindjson

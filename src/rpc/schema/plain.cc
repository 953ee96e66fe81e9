/*
 * Turns protobuf messages into ordered JSON trees and back by reflection, and those trees into
 * JSON or YAML text and back. Writing runs through Encode, which recurses by way of EncodeValue;
 * the tree is then dumped as JSON or walked by Emit for YAML. Reading builds a tree first
 * (FromYAML for YAML) and hands it to Decoder, where Record matches keys, Field deals with null
 * and lists, and Value stores one value. Both directions take their keys from FieldKey, OneofKey
 * and MemberKey, so a change there reaches writer and reader together.
 */
#include "rpc/schema/plain.h"

#include <google/protobuf/descriptor.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "base/fold.h"
#include "base/format.h"
#include "base/json.h"
#include "base/result.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace klev::schema {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::OneofDescriptor;
using google::protobuf::Reflection;
using Json = nlohmann::ordered_json;

constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into 24 bits and writes them as four 6-bit digits. A short tail is filled with
// zero bits and padded: the bytes 00 ff give v = 0x00ff00, digits 0, 15 and 60, hence "AP8=".
std::string Base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The uint8_t casts matter where char is signed: a byte of 0x80 or more would otherwise
    // sign-extend over the other bytes of v.
    uint32_t v =
        uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    out += kBase64[v >> 18 & 63];
    out += kBase64[v >> 12 & 63];
    out += kBase64[v >> 6 & 63];
    out += kBase64[v & 63];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += kBase64[v >> 18 & 63];
    out += kBase64[v >> 12 & 63];
    out += rest == 2 ? kBase64[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

// Standard base64 with padding, as general-purpose encoders write bytes.
std::optional<std::string> Base64Decode(std::string_view in) {
  // Unpadded text is refused here. Empty text passes and decodes to no bytes.
  if (in.size() % 4 != 0) return std::nullopt;
  std::array<int, 256> table;
  table.fill(-1);
  for (size_t i = 0; i < kBase64.size(); ++i) table[uint8_t(kBase64[i])] = int(i);
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    int pad = 0;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = in[i + k];
      int d;
      // Padding counts only as the third or fourth character of the last group. Anywhere else '='
      // falls to the table, where it has no digit, and the text is refused.
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        d = 0;
        ++pad;
      } else {
        if (pad) return std::nullopt;  // data after padding
        d = table[uint8_t(c)];
        if (d < 0) return std::nullopt;
      }
      v = v << 6 | uint32_t(d);
    }
    out += char(v >> 16 & 0xff);
    // One pad character means the group held two bytes, two mean it held one, so "AP8=" yields 00
    // ff and no third byte.
    if (pad < 2) out += char(v >> 8 & 0xff);
    if (pad < 1) out += char(v & 0xff);
  }
  return out;
}

// Key of a field outside a real oneof. Encode and Record both ask here, which is what makes a
// written key readable again.
std::string FieldKey(const FieldDescriptor* f, PlainFormat format) {
  return format == PlainFormat::kJSON ? f->name() : f->json_name();
}

std::string OneofKey(const OneofDescriptor* o, PlainFormat format) {
  // Camel-cased before lower-casing, so the underscore is gone in both formats: "certificate_data"
  // gives "CertificateData" and "certificatedata".
  std::string name = GoCamelCase(o->name());
  return format == PlainFormat::kJSON ? name : base::ToLowerASCII(name);
}

std::string MemberKey(const FieldDescriptor* f, PlainFormat format) {
  return format == PlainFormat::kJSON ? GoCamelCase(f->name()) : f->json_name();
}

Json Encode(const Message& message, PlainFormat format);

// Converts one value. An index of 0 or more picks an element of a repeated field; -1 means a
// singular field. The two need different reflection getters, and calling the wrong kind is a fatal
// error in protobuf.
Json EncodeValue(const Message& m, const FieldDescriptor* f, int index, PlainFormat format) {
  const Reflection* r = m.GetReflection();
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f);
    case FieldDescriptor::CPPTYPE_INT64:
      return rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f);
    case FieldDescriptor::CPPTYPE_UINT32:
      return rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f);
    case FieldDescriptor::CPPTYPE_UINT64:
      return rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f);
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f);
    case FieldDescriptor::CPPTYPE_FLOAT:
      return rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f);
    case FieldDescriptor::CPPTYPE_BOOL:
      return rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f);
    // Read as a number, not through the enum's descriptor, so a value the enum does not declare is
    // written like any other.
    case FieldDescriptor::CPPTYPE_ENUM:
      return rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string s = rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
      // Raw bytes need not be UTF-8, which a JSON string must be, so they go into the tree already
      // encoded.
      if (f->type() == FieldDescriptor::TYPE_BYTES) return Base64Encode(s);
      return s;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return Encode(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f), format);
  }
  return nullptr;
}

// Whether a field without presence holds its zero value.
bool IsZero(const Message& m, const FieldDescriptor* f) {
  const Reflection* r = m.GetReflection();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return r->GetInt32(m, f) == 0;
    case FieldDescriptor::CPPTYPE_INT64:
      return r->GetInt64(m, f) == 0;
    case FieldDescriptor::CPPTYPE_UINT32:
      return r->GetUInt32(m, f) == 0;
    case FieldDescriptor::CPPTYPE_UINT64:
      return r->GetUInt64(m, f) == 0;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return r->GetDouble(m, f) == 0;
    case FieldDescriptor::CPPTYPE_FLOAT:
      return r->GetFloat(m, f) == 0;
    case FieldDescriptor::CPPTYPE_BOOL:
      return !r->GetBool(m, f);
    case FieldDescriptor::CPPTYPE_ENUM:
      return r->GetEnumValue(m, f) == 0;
    case FieldDescriptor::CPPTYPE_STRING:
      return r->GetString(m, f).empty();
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return !r->HasField(m, f);
  }
  return true;
}

// Visits fields in declaration order, and the ordered tree type keeps that order in the output.
// The result is an object even for a message with nothing set.
Json Encode(const Message& m, PlainFormat format) {
  const Descriptor* d = m.GetDescriptor();
  const Reflection* r = m.GetReflection();
  const bool yaml = format == PlainFormat::kYAML;
  Json out = Json::object();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // The "real" variant leaves out the one-member oneofs that protobuf makes up for proto3
    // optional fields. Those fields go on to the has_presence branch below.
    if (const OneofDescriptor* o = f->real_containing_oneof()) {
      // The oneof takes the place of its first member.
      if (o->field(0) != f) continue;
      const FieldDescriptor* set = r->GetOneofFieldDescriptor(m, o);
      // Creates the entry before looking at what is set, so an unset oneof appears as null in JSON
      // as well as in YAML.
      Json& slot = out[OneofKey(o, format)];
      if (set == nullptr) {
        slot = nullptr;
      } else {
        slot = Json::object();
        // No zero check here: being the chosen member is information in itself, so a member
        // holding 0 or "" is still written.
        slot[MemberKey(set, format)] = EncodeValue(m, set, -1, format);
      }
      continue;
    }
    const std::string key = FieldKey(f, format);
    if (f->is_repeated()) {
      const int n = r->FieldSize(m, f);
      // JSON drops an empty list; YAML goes on and writes it as an empty one.
      if (n == 0 && !yaml) continue;
      Json list = Json::array();
      for (int k = 0; k < n; ++k) list.push_back(EncodeValue(m, f, k, format));
      out[key] = std::move(list);
    } else if (f->has_presence()) {
      // Presence decides, not the value: an optional field set to 0 is written as 0, while an
      // unset one is null in YAML and absent in JSON.
      if (r->HasField(m, f))
        out[key] = EncodeValue(m, f, -1, format);
      else if (yaml)
        out[key] = nullptr;
    } else if (yaml || !IsZero(m, f)) {
      out[key] = EncodeValue(m, f, -1, format);
    }
  }
  return out;
}

// Reading.

class Decoder {
 public:
  // The format is the decoder's whole state. It selects the key spelling, whether letter case may
  // be ignored, and whether text may stand for numbers and booleans.
  explicit Decoder(PlainFormat format) : format_(format) {}

  // path is the position reached so far, such as "endpoints[0].certificate_info", and is used only
  // in error messages. It is empty at the top.
  base::Error Record(const Json& j, google::protobuf::Message* m, const std::string& path);

 private:
  base::Error Field(const Json& j, google::protobuf::Message* m, const FieldDescriptor* f,
                    const std::string& path);
  // Stores one value: add appends it to a repeated field, otherwise it replaces the singular one.
  base::Error Value(const Json& j, google::protobuf::Message* m, const FieldDescriptor* f, bool add,
                    const std::string& path);

  template <class T>
  base::Error Integer(const Json& j, const std::string& path, T* out);
  base::Error Double(const Json& j, const std::string& path, double* out);
  base::Error Bool(const Json& j, const std::string& path, bool* out);

  base::Error Bad(const std::string& path, std::string_view want, const Json& got) const {
    // Replaced rather than thrown: a value read from outside may hold bytes
    // that are not UTF-8.
    std::string text = got.dump(-1, ' ', false, Json::error_handler_t::replace);
    // Keeps the quoted value to 64 bytes, 61 of its own and three dots, so a large subtree does
    // not flood the message.
    if (text.size() > 64) text = text.substr(0, 61) + "...";
    return base::Errorf("invalid plain record: %s: expected %s, got %s", path, want, text);
  }

  PlainFormat format_;
};

std::string Join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

template <class T>
base::Error Decoder::Integer(const Json& j, const std::string& path, T* out) {
  // Has to come before the is_number_integer test, which is true for unsigned numbers too. Read as
  // int64_t, a value above that type's maximum would come out negative.
  if (j.is_number_unsigned()) {
    uint64_t v = j.get<uint64_t>();
    // For a uint32_t field 4294967296 is refused here, one more than the maximum of 4294967295.
    if (v > uint64_t(std::numeric_limits<T>::max())) return Bad(path, "a number in range", j);
    *out = T(v);
    return nullptr;
  }
  if (j.is_number_integer()) {
    int64_t v = j.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      // The sign is tested before the cast below. Cast first, -1 would become the largest uint64_t
      // and pass the range check of a 64-bit field.
      if (v < 0) return Bad(path, "an unsigned number", j);
      if (uint64_t(v) > uint64_t(std::numeric_limits<T>::max()))
        return Bad(path, "a number in range", j);
    } else {
      if (v < int64_t(std::numeric_limits<T>::min()) || v > int64_t(std::numeric_limits<T>::max()))
        return Bad(path, "a number in range", j);
    }
    *out = T(v);
    return nullptr;
  }
  // FromYAML leaves every scalar as text, so this is the usual way for integers from YAML text. In
  // JSON a quoted number stays an error.
  if (format_ == PlainFormat::kYAML && j.is_string()) {
    std::string_view s = j.get_ref<const std::string&>();
    // from_chars takes no leading plus sign, so "+5" has to lose it first.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    T v{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be used up: "12x" stops early and is refused. A number too large for T
    // sets ec, and a minus sign does not parse for unsigned types; both end in the "an integer"
    // error below.
    if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) {
      *out = v;
      return nullptr;
    }
  }
  return Bad(path, "an integer", j);
}

base::Error Decoder::Double(const Json& j, const std::string& path, double* out) {
  // Whole numbers count as well, so 3 is accepted for a double or float field.
  if (j.is_number()) {
    *out = j.get<double>();
    return nullptr;
  }
  if (format_ == PlainFormat::kYAML && j.is_string()) {
    const std::string& s = j.get_ref<const std::string&>();
    // YAML spells infinity and not-a-number with a leading dot, which from_chars does not read.
    // These are also the spellings Emit writes.
    if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf") {
      *out = std::numeric_limits<double>::infinity();
      return nullptr;
    }
    if (s == "-.inf" || s == "-.Inf" || s == "-.INF") {
      *out = -std::numeric_limits<double>::infinity();
      return nullptr;
    }
    if (s == ".nan" || s == ".NaN" || s == ".NAN") {
      *out = std::numeric_limits<double>::quiet_NaN();
      return nullptr;
    }
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) {
      *out = v;
      return nullptr;
    }
  }
  return Bad(path, "a number", j);
}

base::Error Decoder::Bool(const Json& j, const std::string& path, bool* out) {
  if (j.is_boolean()) {
    *out = j.get<bool>();
    return nullptr;
  }
  if (format_ == PlainFormat::kYAML && j.is_string()) {
    const std::string& s = j.get_ref<const std::string&>();
    // Only the true and false words are taken. "yes" or "on" for a boolean field is an error,
    // though either is fine as text.
    if (s == "true" || s == "True" || s == "TRUE") {
      *out = true;
      return nullptr;
    }
    if (s == "false" || s == "False" || s == "FALSE") {
      *out = false;
      return nullptr;
    }
  }
  return Bad(path, "a boolean", j);
}

// Scalars are parsed into a local first and stored only on success, so a bad value neither changes
// a singular field nor adds a list element.
base::Error Decoder::Value(const Json& j, google::protobuf::Message* m, const FieldDescriptor* f,
                           bool add, const std::string& path) {
  const Reflection* r = m->GetReflection();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: {
      int32_t v = 0;
      KLEV_TRY(Integer(j, path, &v));
      add ? r->AddInt32(m, f, v) : r->SetInt32(m, f, v);
      return nullptr;
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      int64_t v = 0;
      KLEV_TRY(Integer(j, path, &v));
      add ? r->AddInt64(m, f, v) : r->SetInt64(m, f, v);
      return nullptr;
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      uint32_t v = 0;
      KLEV_TRY(Integer(j, path, &v));
      add ? r->AddUInt32(m, f, v) : r->SetUInt32(m, f, v);
      return nullptr;
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      uint64_t v = 0;
      KLEV_TRY(Integer(j, path, &v));
      add ? r->AddUInt64(m, f, v) : r->SetUInt64(m, f, v);
      return nullptr;
    }
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      double v = 0;
      KLEV_TRY(Double(j, path, &v));
      add ? r->AddDouble(m, f, v) : r->SetDouble(m, f, v);
      return nullptr;
    }
    case FieldDescriptor::CPPTYPE_FLOAT: {
      double v = 0;
      KLEV_TRY(Double(j, path, &v));
      add ? r->AddFloat(m, f, float(v)) : r->SetFloat(m, f, float(v));
      return nullptr;
    }
    case FieldDescriptor::CPPTYPE_BOOL: {
      bool v = false;
      KLEV_TRY(Bool(j, path, &v));
      add ? r->AddBool(m, f, v) : r->SetBool(m, f, v);
      return nullptr;
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
      int32_t v = 0;
      // Enums are read by number alone; an enum name is an error in both formats. Numbers the enum
      // does not declare are handed on as they are.
      KLEV_TRY(Integer(j, path, &v));
      add ? r->AddEnumValue(m, f, v) : r->SetEnumValue(m, f, v);
      return nullptr;
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      if (!j.is_string()) {
        // Trees made by FromYAML hold no numbers or booleans, so this serves trees passed straight
        // to FromPlain. The number 12 becomes the text "12".
        if (format_ == PlainFormat::kYAML && f->type() != FieldDescriptor::TYPE_BYTES &&
            (j.is_number() || j.is_boolean())) {
          // A plain YAML scalar read as text.
          std::string v = j.dump();
          add ? r->AddString(m, f, v) : r->SetString(m, f, v);
          return nullptr;
        }
        return Bad(path, f->type() == FieldDescriptor::TYPE_BYTES ? "base64 text" : "text", j);
      }
      std::string v = j.get<std::string>();
      if (f->type() == FieldDescriptor::TYPE_BYTES) {
        auto raw = Base64Decode(v);
        if (!raw) return Bad(path, "base64 text", j);
        v = std::move(*raw);
      } else if (!base::utf8::Valid(v)) {
        // As on the wire: a text field holds UTF-8 only.
        return Bad(path, "UTF-8 text", j);
      }
      add ? r->AddString(m, f, std::move(v)) : r->SetString(m, f, std::move(v));
      return nullptr;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      // The submessage exists before its record is read. An empty record therefore still makes the
      // field present, and a null list element still adds an empty message, which keeps the list's
      // length.
      google::protobuf::Message* sub = add ? r->AddMessage(m, f) : r->MutableMessage(m, f);
      return Record(j, sub, path);
    }
  }
  return nullptr;
}

base::Error Decoder::Field(const Json& j, google::protobuf::Message* m, const FieldDescriptor* f,
                           const std::string& path) {
  if (j.is_null()) return nullptr;  // null leaves the field as it is
  if (!f->is_repeated()) return Value(j, m, f, false, path);
  if (!j.is_array()) return Bad(path, "a list", j);
  // Elements are appended to what the field already holds; nothing clears it first. The index goes
  // into the path, as in "endpoints[0]".
  for (size_t i = 0; i < j.size(); ++i)
    KLEV_TRY(Value(j[i], m, f, true, path + "[" + std::to_string(i) + "]"));
  return nullptr;
}

base::Error Decoder::Record(const Json& j, google::protobuf::Message* m, const std::string& path) {
  // A null record counts as one without keys, so the text "null" reads as an empty message rather
  // than an error.
  if (j.is_null()) return nullptr;
  // At the top there is no path to name, so the error names the message type instead.
  if (!j.is_object()) return Bad(path.empty() ? m->GetTypeName() : path, "a record", j);
  const Descriptor* d = m->GetDescriptor();
  const bool json = format_ == PlainFormat::kJSON;

  // Finds the field or oneof named by key: exactly first, then (JSON only)
  // without regard to letter case.
  auto find = [&](const std::string& key, bool fold, const FieldDescriptor** field,
                  const OneofDescriptor** oneof) {
    auto same = [&](const std::string& name) { return fold ? base::EqualFoldASCII(name, key) : name == key; };
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      // Members are reachable only inside their oneof's entry. A member's own name used as a key
      // at this level is ignored as unknown.
      if (f->real_containing_oneof()) continue;
      if (same(FieldKey(f, format_))) {
        *field = f;
        return true;
      }
    }
    // Protobuf puts the made-up oneofs of optional fields after the real ones, so stopping at the
    // real count skips them.
    for (int i = 0; i < d->real_oneof_decl_count(); ++i) {
      const OneofDescriptor* o = d->oneof_decl(i);
      if (same(OneofKey(o, format_))) {
        *oneof = o;
        return true;
      }
    }
    return false;
  };

  for (const auto& [key, value] : j.items()) {
    const FieldDescriptor* field = nullptr;
    const OneofDescriptor* oneof = nullptr;
    // The exact search covers all fields and oneofs before letter case is ignored, so an exact
    // name wins over one that differs in case. "HOST_ID" finds host_id only in the second search.
    if (!find(key, false, &field, &oneof) && !(json && find(key, true, &field, &oneof)))
      continue;  // not a key of this message
    const std::string at = Join(path, key);
    if (field) {
      KLEV_TRY(Field(value, m, field, at));
      continue;
    }
    // Encode writes null for a oneof with nothing set; reading it back leaves the oneof alone.
    if (value.is_null()) continue;
    if (!value.is_object()) return Bad(at, "a record", value);
    // Setting a member clears the others, so if the record names several, the last one that is not
    // null stays.
    for (const auto& [mkey, mvalue] : value.items()) {
      const FieldDescriptor* member = nullptr;
      // Pass 0 compares exactly; pass 1, JSON only, ignores letter case. A second loop, not a
      // looser test in the first, keeps an exact name ahead of an earlier member that differs only
      // in case.
      for (int pass = 0; pass < (json ? 2 : 1) && !member; ++pass) {
        for (int i = 0; i < oneof->field_count(); ++i) {
          const std::string name = MemberKey(oneof->field(i), format_);
          if (pass == 0 ? name == mkey : base::EqualFoldASCII(name, mkey)) {
            member = oneof->field(i);
            break;
          }
        }
      }
      if (!member) continue;
      KLEV_TRY(Field(mvalue, m, member, Join(at, mkey)));
    }
  }
  return nullptr;
}

// YAML text forms.

// Whether a YAML reader would take the text, written plain, for something
// other than text.
bool NeedsQuotes(const std::string& s) {
  // Written plain, empty text would be read back as null.
  if (s.empty()) return true;
  static const char* const kWords[] = {
      "~",     "null", "Null",  "NULL",  "true",  "True",  "TRUE", "false", "False",
      "FALSE", "yes",  "Yes",   "YES",   "no",    "No",    "NO",   "on",    "On",
      "ON",    "off",  "Off",   "OFF",   "y",     "Y",     "n",    "N",     ".inf",
      ".Inf",  ".INF", "-.inf", "-.Inf", "-.INF", "+.inf", ".nan", ".NaN",  ".NAN"};
  // Of these words FromYAML gives a meaning only to the null ones; the rest are quoted for other
  // YAML readers, which may take "yes" or "true" for a boolean.
  for (const char* w : kWords)
    if (s == w) return true;
  // Anything that starts like a number.
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  // A sign alone is not enough: "-5" and "+.5" are quoted, "-dash" is not. The length test covers
  // text that is just a sign.
  if (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) return true;
  return false;
}

void Emit(YAML::Emitter& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      out << YAML::Null;
      break;
    case Json::value_t::boolean:
      out << v.get<bool>();
      break;
    case Json::value_t::number_integer:
      out << v.get<int64_t>();
      break;
    case Json::value_t::number_unsigned:
      out << v.get<uint64_t>();
      break;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // Spelled out so that the text matches what Decoder::Double accepts.
      if (std::isnan(d))
        out << ".nan";
      else if (std::isinf(d))
        out << (d > 0 ? ".inf" : "-.inf");
      else
        out << d;
      break;
    }
    case Json::value_t::string: {
      const std::string& s = v.get_ref<const std::string&>();
      // Text that passes the check is still quoted by yaml-cpp itself when it cannot stand plain,
      // for example when it holds ": " or " #".
      if (NeedsQuotes(s))
        out << YAML::DoubleQuoted << s;
      else
        out << s;
      break;
    }
    case Json::value_t::array:
      // Block style has no form for an empty list, so it is written in flow style as []. Empty
      // maps below are treated the same way.
      if (v.empty()) out << YAML::Flow;
      out << YAML::BeginSeq;
      for (const auto& e : v) Emit(out, e);
      out << YAML::EndSeq;
      break;
    case Json::value_t::object:
      if (v.empty()) out << YAML::Flow;
      out << YAML::BeginMap;
      for (const auto& [k, e] : v.items()) {
        out << YAML::Key << k << YAML::Value;
        Emit(out, e);
      }
      out << YAML::EndMap;
      break;
    default:
      out << YAML::Null;
  }
}

// budget counts the nodes still to be read: an alias stands for its whole
// anchored node again, so a few lines of aliases of aliases can stand for
// more nodes than memory holds.
base::Error FromYAML(const YAML::Node& n, Json* out, size_t& budget) {
  // Tested before the decrement, since the unsigned counter would wrap at zero. It is passed by
  // reference, so the whole tree draws on one budget, not each branch on its own.
  if (budget == 0) return base::New("invalid plain record: aliases expand past the size of the text");
  --budget;
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      *out = nullptr;
      return nullptr;
    // The text is kept as it stands, because only the field's type can tell whether 12 is a number
    // or a name. Decoder decides that later.
    case YAML::NodeType::Scalar:
      // Quoted scalars carry the tag "!"; only plain ones can stand for null.
      if (n.Tag() != "!" && (n.Scalar() == "~" || n.Scalar() == "null" || n.Scalar() == "Null" ||
                             n.Scalar() == "NULL"))
        *out = nullptr;
      else if (!base::utf8::Valid(n.Scalar()))
        return base::New("invalid plain record: text is not valid UTF-8");
      else
        *out = n.Scalar();
      return nullptr;
    case YAML::NodeType::Sequence:
      *out = Json::array();
      for (const auto& e : n) {
        Json item;
        KLEV_TRY(FromYAML(e, &item, budget));
        out->push_back(std::move(item));
      }
      return nullptr;
    case YAML::NodeType::Map:
      *out = Json::object();
      for (const auto& kv : n) {
        // YAML allows lists and maps as keys; the tree has text keys only.
        if (!kv.first.IsScalar()) return base::Errorf("invalid plain record: a key is not text");
        if (!base::utf8::Valid(kv.first.Scalar()))
          return base::New("invalid plain record: a key is not valid UTF-8");
        Json item;
        // The value is assigned by key below, so a repeated key replaces the earlier value.
        KLEV_TRY(FromYAML(kv.second, &item, budget));
        (*out)[kv.first.Scalar()] = std::move(item);
      }
      return nullptr;
  }
  return nullptr;
}

}  // namespace

// Works word by word. For "x509_certificate": x becomes X, the digits are copied, the underscore
// before c is dropped, and c becomes C with "ertificate" copied after it.
std::string GoCamelCase(std::string_view s) {
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // "a.b" becomes "AB", while "a.B" keeps a separator and becomes "A_B".
    if (c == '.' && i + 1 < s.size() && lower(s[i + 1])) {
      // dropped; the next letter is upper-cased below
    } else if (c == '.') {
      out += '_';
    } else if (c == '_' && (i == 0 || s[i - 1] == '.')) {
      // A leading underscore cannot simply be dropped or kept, as the result has to begin with an
      // upper-case letter: "_uid" becomes "XUid".
      out += 'X';
    } else if (c == '_' && i + 1 < s.size() && lower(s[i + 1])) {
      // dropped
    } else if (digit(c)) {
      out += c;
    } else {
      // An underscore that no lower-case letter follows also ends up here and is kept: "a_1"
      // becomes "A_1".
      if (lower(c)) c = char(c - 'a' + 'A');
      out += c;
      // Copies the rest of the word and moves i past it, so only the first letter is raised. A
      // digit ends the run, which is why "a1b" becomes "A1B".
      for (; i + 1 < s.size() && lower(s[i + 1]); ++i) out += s[i + 1];
    }
  }
  return out;
}

nlohmann::ordered_json ToPlain(const google::protobuf::Message& message, PlainFormat format) {
  return Encode(message, format);
}

base::Error FromPlain(const nlohmann::ordered_json& record, PlainFormat format,
                      google::protobuf::Message* message) {
  return Decoder(format).Record(record, message, "");
}

std::string MarshalPlainJSON(const google::protobuf::Message& message) {
  // A text field set in memory may hold bytes that are not UTF-8; they are
  // written as U+FFFD instead of throwing.
  return ToPlain(message, PlainFormat::kJSON).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string MarshalPlainYAML(const google::protobuf::Message& message) {
  YAML::Emitter out;
  Emit(out, ToPlain(message, PlainFormat::kYAML));
  std::string text = out.c_str();
  // The emitter does not end its output with a newline.
  text += '\n';
  return text;
}

base::Error UnmarshalPlainJSON(std::string_view text, google::protobuf::Message* message) {
  // Cleared before parsing, so text that fails to parse leaves an empty message, not the old
  // content.
  message->Clear();
  auto tree = base::ParseJSON<Json>(text, {.invalid = "not JSON"});
  if (!tree.ok()) return base::Errorf("invalid plain record: %w", tree.error());
  return FromPlain(*tree, PlainFormat::kJSON, message);
}

base::Error UnmarshalPlainYAML(std::string_view text, google::protobuf::Message* message) {
  message->Clear();
  YAML::Node node;
  // yaml-cpp reports syntax errors by throwing; they are turned into an ordinary error here so
  // that callers see one kind of failure.
  try {
    node = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return base::Errorf("invalid plain record: %s", e.what());
  }
  Json tree;
  // Without aliases a node takes at least a byte of text.
  size_t budget = 4 * text.size() + 16;
  // The allowance of four nodes a byte plus 16 leaves room for modest use of aliases: the 11 bytes
  // of "hostId: 12" and its newline may expand to 60 nodes.
  KLEV_TRY(FromYAML(node, &tree, budget));
  return FromPlain(tree, PlainFormat::kYAML, message);
}

}  // namespace klev::schema

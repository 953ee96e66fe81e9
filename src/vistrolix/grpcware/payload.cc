/*
 * Converts a protobuf message to a log value by walking its descriptor, so it needs no code for
 * particular message types. PayloadValue visits the fields and hands single values, list elements
 * and map entries to Scalar, which calls PayloadValue again for nested messages. The secrecy check
 * runs on the fields at every level of that recursion, before a value is read.
 */
#include "vistrolix/grpcware/payload.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/strings.h"

namespace klev::grpcware {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

bool HasWord(const std::string& name, std::string_view word) {
  return name.find(word) != std::string::npos;
}

// Reads one value of f. An index of 0 or more picks an element of a repeated field, while -1 reads
// a singular one; the two need different reflection getters, and protobuf treats a mismatch as a
// fatal error.
slog::Value Scalar(const Message& m, const Reflection* r, const FieldDescriptor* f, int index) {
  bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return slog::Int64Value(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
    case FieldDescriptor::CPPTYPE_INT64:
      return slog::Int64Value(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
    case FieldDescriptor::CPPTYPE_UINT32:
      return slog::Uint64Value(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
    case FieldDescriptor::CPPTYPE_UINT64:
      return slog::Uint64Value(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return slog::Float64Value(rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f));
    case FieldDescriptor::CPPTYPE_FLOAT:
      return slog::Float64Value(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f));
    case FieldDescriptor::CPPTYPE_BOOL:
      return slog::BoolValue(rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f));
    case FieldDescriptor::CPPTYPE_ENUM: {
      int v = rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
      // A number the schema does not name has no descriptor, so it is shown as the number itself.
      const auto* ev = f->enum_type()->FindValueByNumber(v);
      return ev ? slog::StringValue(ev->name()) : slog::Int64Value(v);
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string s = rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
      if (f->type() == FieldDescriptor::TYPE_BYTES)
        return slog::Value::OfObject(std::make_shared<const slog::ObjectOf<std::vector<uint8_t>>>(
            std::vector<uint8_t>(s.begin(), s.end())));
      return slog::StringValue(s);
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return PayloadValue(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
  }
  return slog::Value();
}

std::string MapKeyText(const Message& entry) {
  // In a protobuf map entry the key is always field 1 and the value field 2.
  const auto* kf = entry.GetDescriptor()->FindFieldByNumber(1);
  slog::Value v = Scalar(entry, entry.GetReflection(), kf, -1);
  return v.String();
}

}  // namespace

// Judges by the lowered name alone. The listed words match anywhere, so "session_token_id" is
// secret, while "key" and "pin" must be the whole name.
bool IsSecretField(const FieldDescriptor& f) {
  std::string n = f.name();
  n = base::ToLowerASCII(n);
  if (HasWord(n, "token") || HasWord(n, "password") || HasWord(n, "passphrase") ||
      HasWord(n, "secret") || HasWord(n, "private_key") || HasWord(n, "credential"))
    return true;
  // "api_key" has 7 characters, so the last 4 are compared from position 3. The size test comes
  // first to keep the subtraction from wrapping on short names.
  return n == "key" || n == "pin" || (n.size() > 4 && n.compare(n.size() - 4, 4, "_key") == 0);
}

slog::Value PayloadValue(const Message& m) {
  const auto* d = m.GetDescriptor();
  const auto* r = m.GetReflection();
  std::vector<slog::Attr> fields;
  for (int i = 0; i < d->field_count(); i++) {
    // real_containing_oneof ignores the synthetic oneof behind a proto3 optional field, so an
    // unset optional still shows, with its default.
    const FieldDescriptor* f = d->field(i);
    // Unset members of a oneof are left out; every other field shows.
    if (f->real_containing_oneof() && !r->HasField(m, f)) continue;
    // Comes before the map and list branches so that the marker replaces a whole collection,
    // hiding even its size.
    if (IsSecretField(*f)) {
      fields.emplace_back(f->name(), slog::StringValue(kRedacted));
      continue;
    }
    // Map fields also count as repeated, so this test must precede is_repeated.
    if (f->is_map()) {
      std::vector<std::pair<std::string, slog::Value>> entries;
      const auto* vf = f->message_type()->FindFieldByNumber(2);
      for (int j = 0; j < r->FieldSize(m, f); j++) {
        const Message& e = r->GetRepeatedMessage(m, f, j);
        entries.emplace_back(MapKeyText(e), Scalar(e, e.GetReflection(), vf, -1));
      }
      bool numeric =
          f->message_type()->FindFieldByNumber(1)->cpp_type() != FieldDescriptor::CPPTYPE_STRING;
      // Protobuf gives map entries no fixed order, so sorting keeps the output stable. Integer
      // keys compare as numbers: 9 comes before 10, which text order would reverse.
      std::sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
        if (numeric)
          return std::strtold(a.first.c_str(), nullptr) < std::strtold(b.first.c_str(), nullptr);
        return a.first < b.first;
      });
      std::vector<slog::Attr> g;
      for (auto& [k, v] : entries) g.emplace_back(k, std::move(v));
      fields.emplace_back(f->name(), g.empty() ? slog::Value() : slog::GroupValue(std::move(g)));
    } else if (f->is_repeated()) {
      // List elements are keyed by position, "0", "1" and so on; an empty list becomes an empty
      // value instead of an empty group.
      std::vector<slog::Attr> g;
      for (int j = 0; j < r->FieldSize(m, f); j++)
        g.emplace_back(std::to_string(j), Scalar(m, r, f, j));
      fields.emplace_back(f->name(), g.empty() ? slog::Value() : slog::GroupValue(std::move(g)));
    } else {
      fields.emplace_back(f->name(), Scalar(m, r, f, -1));
    }
  }
  return slog::GroupValue(std::move(fields));
}

}  // namespace klev::grpcware

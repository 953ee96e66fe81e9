/*
 * Converts log records and their attribute values between the slog types and the protobuf wire
 * messages. On the way out, Record fills the message while FromSlogAttrs and ValueFromSlogValue
 * call each other to descend into groups; SlogAttrs and SlogValueFromValue do the same on the way
 * back. The trip loses detail: levels fold into four, arrays and bytes return as strings, and maps
 * return as groups. Strings and keys pass through Text before they are set, because a message with
 * invalid UTF-8 in a string field would not parse back.
 */
#include "memslog/internal/convert/convert.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/utf8.h"

namespace klev::convert {
namespace {

// Text of the wire form: protobuf's string fields must be UTF-8, and a
// record whose text is not (a folder or file name, a peer's message) would
// not parse back, so each bad byte becomes U+FFFD and the record is kept.
std::string Text(std::string_view s) { return base::utf8::ToValid(s); }

// Timestamp wants nanos from 0 to 999999999 even before 1970, while C++ division rounds toward
// zero. For -1.5 s the division gives -1 and -500000000, and the correction turns that into -2 s
// plus 500000000 ns.
void SetTime(google::protobuf::Timestamp* ts, base::Time t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000, rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    secs--;
  }
  ts->set_seconds(secs);
  ts->set_nanos(static_cast<int32_t>(rem));
}

// The count is taken as nanoseconds. Unlike a timestamp it needs no correction: -1.5 s is stored
// as -1 and -500000000.
void SetDuration(google::protobuf::Duration* d, base::Duration v) {
  // Both parts carry the sign of the duration.
  d->set_seconds(v.count() / 1000000000);
  d->set_nanos(static_cast<int32_t>(v.count() % 1000000000));
}

// Fills out only if the object holds a vector of T. On false, out is untouched, so the caller can
// try the next type.
template <class T, class F>
bool List(const slog::Object& obj, ::memslog::AnyValue* out, F&& set) {
  const auto* v = obj.As<std::vector<T>>();
  if (!v) return false;
  // Selecting the array before the loop keeps an empty vector an empty array instead of an unset
  // value.
  auto* arr = out->mutable_array();
  for (const auto& item : *v) set(arr->add_values(), item);
  return true;
}

// Writes a map as a group with one attribute per entry, under the same contract as List: false
// means out was not touched.
template <class K, class V, class F>
bool Map(const slog::Object& obj, ::memslog::AnyValue* out, F&& set) {
  const auto* m = obj.As<std::map<K, V>>();
  if (!m) return false;
  // The values are pointed to, not copied, so the map must stay unchanged until the last loop is
  // done.
  std::vector<std::pair<std::string, const V*>> entries;
  for (const auto& [k, v] : *m) {
    if constexpr (std::is_same_v<K, std::string>)
      entries.emplace_back(k, &v);
    else
      entries.emplace_back(std::to_string(k), &v);
  }
  // Sorted by the printed key in byte order, so 10 comes before 9.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // An empty map still selects the group, so it is told apart from a null value.
  auto* g = out->mutable_group_value();
  for (const auto& [k, v] : entries) {
    auto* a = g->add_attributes();
    a->set_key(Text(k));
    set(a->mutable_value(), *v);
  }
  return true;
}

// Values of other types, by the types this system logs.
void FromObject(const slog::Object& obj, ::memslog::AnyValue* out) {
  auto str = [](::memslog::AnyValue* v, const std::string& s) { v->set_string_value(Text(s)); };
  auto i64 = [](::memslog::AnyValue* v, int64_t x) { v->set_int64_value(x); };
  auto dbl = [](::memslog::AnyValue* v, double x) { v->set_double_value(x); };
  // A byte vector goes out as one bytes field, unlike the 32-byte array further down.
  if (const auto* b = obj.As<std::vector<uint8_t>>()) {
    out->set_bytes_value(std::string(b->begin(), b->end()));
    return;
  }
  // The chain of || stops at the first type that matches, so at most one call writes to out.
  if (List<std::string>(obj, out, str) || List<int64_t>(obj, out, i64) ||
      List<int>(obj, out, [](::memslog::AnyValue* v, int x) { v->set_int64_value(x); }) ||
      List<double>(obj, out, dbl) ||
      List<bool>(obj, out, [](::memslog::AnyValue* v, bool x) { v->set_bool_value(x); }))
    return;
  if (Map<std::string, std::string>(obj, out, str) || Map<std::string, int64_t>(obj, out, i64) ||
      Map<int64_t, std::string>(obj, out, str) || Map<int, std::string>(obj, out, str))
    return;
  if (const auto* arr = obj.As<std::array<uint8_t, 32>>()) {
    // A fixed-size array of bytes is a list of numbers, not a byte string.
    auto* a = out->mutable_array();
    for (uint8_t x : *arr) a->add_values()->set_uint64_value(x);
    return;
  }
  // A type not listed above is kept only as its text. To give a new type structure on the wire,
  // add a case before this line.
  out->set_string_value(Text(obj.Text()));
}

}  // namespace

::memslog::Level Level(int64_t level) {
  // The bands are below 0, 0 to 3, 4 to 7, and 8 up. A level in between falls to the lower name,
  // so 5 becomes WARN.
  if (level < 0) return ::memslog::DEBUG;
  if (level < 4) return ::memslog::INFO;
  if (level < 8) return ::memslog::WARN;
  return ::memslog::ERROR;
}

// Negative numbers give -4, 0 and 1 give 0, 2 gives 4 and anything higher gives 8. Passed to
// Level, these four results yield DEBUG, INFO, WARN and ERROR. The exact level a record was logged
// with cannot be recovered here.
int64_t ToSlogLevel(int64_t wire) {
  if (wire < 0) return -4;
  if (wire < 2) return 0;
  if (wire == 2) return 4;
  return 8;
}

// An empty result stands for null, and the caller then leaves the value field unset.
std::optional<::memslog::AnyValue> ValueFromSlogValue(const slog::Value& in) {
  // Resolving comes before the empty test because a LogValuer may resolve to an empty value.
  slog::Value v = in.kind() == slog::Kind::LogValuer ? in.Resolve() : in;
  if (v.IsEmpty()) return std::nullopt;
  ::memslog::AnyValue out;
  switch (v.kind()) {
    case slog::Kind::Bool:
      out.set_bool_value(v.Bool());
      break;
    case slog::Kind::Duration:
      SetDuration(out.mutable_duration_value(), v.Duration());
      break;
    case slog::Kind::Float64:
      out.set_double_value(v.Float64());
      break;
    case slog::Kind::Int64:
      out.set_int64_value(v.Int64());
      break;
    case slog::Kind::String:
      out.set_string_value(Text(v.Str()));
      break;
    case slog::Kind::Time:
      SetTime(out.mutable_time_value(), v.Time());
      break;
    case slog::Kind::Uint64:
      out.set_uint64_value(v.Uint64());
      break;
    case slog::Kind::Group:
      // Recurses once per nesting level. The group is selected even if it has no attributes, so an
      // empty group stays a group.
      FromSlogAttrs(v.Group(), out.mutable_group_value()->mutable_attributes());
      break;
    case slog::Kind::Any:
      if (const base::Error* e = v.Err()) {
        if (!*e) return std::nullopt;  // a missing error is a null value
        out.set_string_value(Text(e->Message()));
      } else if (const slog::Object* o = v.Obj()) {
        FromObject(*o, &out);
      } else {
        out.set_string_value(Text(v.String()));
      }
      break;
    // Reached only if resolving still left a LogValuer; its text is logged instead of resolving
    // again.
    case slog::Kind::LogValuer:
      out.set_string_value(Text(v.String()));
      break;
  }
  return out;
}

// Appends to out without clearing it, and keeps the order of the attributes.
void FromSlogAttrs(std::span<const slog::Attr> attrs,
                   google::protobuf::RepeatedPtrField<::memslog::Attribute>* out) {
  for (const auto& a : attrs) {
    if (a.IsEmpty()) continue;
    auto* m = out->Add();
    m->set_key(Text(a.key.str()));
    // A null value leaves the key in place with no value set, whereas an empty attribute is
    // skipped altogether.
    if (auto v = ValueFromSlogValue(a.value)) *m->mutable_value() = std::move(*v);
  }
}

::memslog::Record Record(base::Time time, int64_t level, std::string_view message,
                         std::span<const slog::Attr> attrs) {
  ::memslog::Record r;
  SetTime(r.mutable_timestamp(), time);
  // Only the folded level goes on the wire, so a caller that needs the exact number must keep it
  // separately.
  r.set_level(Level(level));
  r.set_message(Text(message));
  FromSlogAttrs(attrs, r.mutable_attributes());
  return r;
}

// Adding the parts undoes SetTime: -2 s plus 500000000 ns is -1.5 s again. If the clock's tick is
// coarser than a nanosecond, the cast drops the remainder.
base::Time FromTimestamp(const google::protobuf::Timestamp& ts) {
  return base::Time(std::chrono::duration_cast<base::Time::duration>(
      std::chrono::seconds(ts.seconds()) + std::chrono::nanoseconds(ts.nanos())));
}

namespace {

// Integers 1 and 2 become "[1 2]", and an empty array "[]". A nested array comes back from
// SlogValueFromValue as bracketed text, so the brackets nest too.
std::string ArrayText(const ::memslog::Array& arr) {
  std::string out = "[";
  for (int i = 0; i < arr.values_size(); i++) {
    if (i) out += ' ';
    out += SlogValueFromValue(arr.values(i)).String();
  }
  return out + "]";
}

}  // namespace

slog::Value SlogValueFromValue(const ::memslog::AnyValue& v) {
  switch (v.value_case()) {
    case ::memslog::AnyValue::kBoolValue:
      return slog::Value::OfBool(v.bool_value());
    case ::memslog::AnyValue::kDurationValue:
      // Both parts share a sign, so a plain sum restores the count of nanoseconds.
      return slog::Value::OfDuration(base::Duration(v.duration_value().seconds() * 1000000000 +
                                                    v.duration_value().nanos()));
    case ::memslog::AnyValue::kDoubleValue:
      return slog::Value::OfFloat64(v.double_value());
    case ::memslog::AnyValue::kInt64Value:
      return slog::Value::OfInt64(v.int64_value());
    case ::memslog::AnyValue::kStringValue:
      return slog::StringValue(v.string_value());
    case ::memslog::AnyValue::kTimeValue:
      return slog::Value::OfTime(FromTimestamp(v.time_value()));
    case ::memslog::AnyValue::kUint64Value:
      return slog::Value::OfUint64(v.uint64_value());
    case ::memslog::AnyValue::kBytesValue:
      // Bytes come back as a string holding the same bytes, with no UTF-8 replacement.
      return slog::StringValue(v.bytes_value());
    case ::memslog::AnyValue::kGroupValue:
      return slog::GroupValue(SlogAttrs(v.group_value().attributes()));
    case ::memslog::AnyValue::kArray:
      return slog::StringValue(ArrayText(v.array()));
    case ::memslog::AnyValue::VALUE_NOT_SET:
      break;
  }
  // An unset value becomes the empty slog value, the counterpart of the null case in
  // ValueFromSlogValue.
  return slog::Value();
}

// Gives one attribute per wire attribute, in order. One without a value keeps its key and gets an
// empty value, so the sizes match.
std::vector<slog::Attr> SlogAttrs(const google::protobuf::RepeatedPtrField<::memslog::Attribute>& in) {
  std::vector<slog::Attr> out;
  out.reserve(in.size());
  for (const auto& a : in)
    out.emplace_back(slog::Text(a.key()), a.has_value() ? SlogValueFromValue(a.value()) : slog::Value());
  return out;
}

::memslog::Record Record(const slog::Record& record) {
  // The record hands out its attributes through a callback, so they are gathered here for the
  // overload that takes a span. The vector must live until that call returns.
  std::vector<slog::Attr> attrs;
  attrs.reserve(record.NumAttrs());
  record.Attrs([&](const slog::Attr& a) {
    attrs.push_back(a);
    return true;
  });
  return Record(record.time(), record.level().value(), record.message(), attrs);
}

}  // namespace klev::convert

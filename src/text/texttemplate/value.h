// The values that templates see.
//
// A Value is one of: no value (a missing key), nil, a boolean, a signed or
// unsigned integer, a double, a string, bytes, a list, a map, a point in
// time, or a record. Lists and maps are shared by reference, like the maps
// and slices of the data a template is executed with; records are
// immutable objects that expose their fields by name and have a JSON form
// of their own (the certificate and request models implement Record).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/format.h"
#include "base/result.h"
#include "base/time.h"

namespace klev::texttemplate {

class Value;

using List = std::vector<Value>;

// Tells map kinds apart that hold the same entries: a certificate's
// template data is a map of its own kind, distinct from a plain map decoded
// from JSON. One static instance per kind; plain maps have none.
struct MapKind {
  std::string_view type_name;  // as typeOf reports it
};

// A string-keyed map; iteration is in key order.
struct Map {
  std::map<std::string, Value, std::less<>> entries;
  const MapKind* kind = nullptr;
};

using Bytes = std::vector<uint8_t>;

// A point in time with the zone it is shown in. Seconds count from the Unix
// epoch in UTC and cover every year templates may name; the default value
// is the zero time, January 1 of year 1, 00:00:00 UTC.
struct Time {
  static constexpr int64_t kZeroSeconds = -62135596800;
  int64_t sec = kZeroSeconds;
  int32_t nsec = 0;          // 0 to 999999999
  int offset = 0;            // seconds east of UTC
  std::string zone = "UTC";  // abbreviation; empty prints the numeric offset

  static Time FromInstant(base::Time t, int offset = 0, std::string zone = "UTC");
  // The instant, clamped to the range of base::Time (years 1678 to 2262).
  base::Time Instant() const;
  bool IsZero() const { return sec == kZeroSeconds && nsec == 0; }
  friend bool operator==(const Time& a, const Time& b) {
    return a.sec == b.sec && a.nsec == b.nsec;
  }
  friend bool operator<(const Time& a, const Time& b) {
    return a.sec != b.sec ? a.sec < b.sec : a.nsec < b.nsec;
  }
};

// Civil date and time of a Time in its own zone.
struct Civil {
  int64_t year;
  int month, day, hour, minute, second, nanosecond, weekday, yearday;
};
Civil ToCivil(const Time& t);
// Seconds since the epoch of a civil time at an offset; fields outside their
// ranges carry over.
int64_t CivilSeconds(int64_t year, int month, int day, int hour, int minute, int second,
                     int offset = 0);

// An object with named fields. Implementations are immutable once shared.
class Record {
 public:
  virtual ~Record() = default;
  // Stores the named field's value in out; false when there is no such
  // field.
  virtual bool Field(std::string_view name, Value& out) const = 0;
  // The type name as typeOf reports it ("*x509util.CertificateRequest").
  virtual std::string TypeName() const = 0;
  // The JSON text of the record (compact).
  virtual base::Result<std::string> MarshalJSON() const = 0;
  // The text form used when the record is printed; the JSON text unless
  // overridden.
  virtual std::string String() const;
};

enum class Kind {
  kMissing,  // no value: a map key that is absent
  kNil,
  kBool,
  kInt,
  kUint,
  kFloat,
  kString,
  kBytes,
  kList,
  kMap,
  kTime,
  kRecord,
};

struct Missing {
  friend bool operator==(Missing, Missing) { return true; }
};
struct Nil {
  friend bool operator==(Nil, Nil) { return true; }
};

class Value {
 public:
  Value() = default;                                            // no value
  Value(Nil) : v_(Nil{}) {}                                     // NOLINT
  Value(std::nullptr_t) : v_(Nil{}) {}                          // NOLINT
  Value(bool b) : v_(b) {}                                      // NOLINT
  Value(int v) : v_(int64_t{v}) {}                              // NOLINT
  Value(long v) : v_(int64_t{v}) {}                             // NOLINT
  Value(long long v) : v_(int64_t{v}) {}                        // NOLINT
  Value(unsigned v) : v_(uint64_t{v}) {}                        // NOLINT
  Value(unsigned long v) : v_(uint64_t{v}) {}                   // NOLINT
  Value(unsigned long long v) : v_(uint64_t{v}) {}              // NOLINT
  Value(double v) : v_(v) {}                                    // NOLINT
  Value(std::string s) : v_(std::move(s)) {}                    // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}             // NOLINT
  Value(const char* s) : v_(std::string(s)) {}                  // NOLINT
  Value(Bytes b) : v_(std::move(b)) {}                          // NOLINT
  Value(List l) : v_(std::make_shared<List>(std::move(l))) {}   // NOLINT
  Value(std::shared_ptr<List> l) : v_(std::move(l)) {}          // NOLINT
  Value(std::shared_ptr<Map> m) : v_(std::move(m)) {}           // NOLINT
  Value(Time t) : v_(std::move(t)) {}                           // NOLINT
  Value(std::shared_ptr<const Record> r) : v_(std::move(r)) {}  // NOLINT

  static Value MakeMap(const MapKind* kind = nullptr);
  static Value FromTime(base::Time t);  // in UTC

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsMissing() const { return kind() == Kind::kMissing; }
  bool IsNil() const { return kind() == Kind::kNil; }
  // Missing or nil.
  bool IsNull() const { return kind() <= Kind::kNil; }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsList() const { return kind() == Kind::kList; }
  bool IsMap() const { return kind() == Kind::kMap; }
  bool IsRecord() const { return kind() == Kind::kRecord; }
  bool IsNumber() const { return kind() >= Kind::kInt && kind() <= Kind::kFloat; }

  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  uint64_t AsUint() const { return std::get<uint64_t>(v_); }
  double AsFloat() const { return std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const Bytes& AsBytes() const { return std::get<Bytes>(v_); }
  const List& AsList() const { return *std::get<std::shared_ptr<List>>(v_); }
  List& MutableList() { return *std::get<std::shared_ptr<List>>(v_); }
  const std::shared_ptr<List>& ListPtr() const { return std::get<std::shared_ptr<List>>(v_); }
  const Map& AsMap() const { return *std::get<std::shared_ptr<Map>>(v_); }
  Map& MutableMap() const { return *std::get<std::shared_ptr<Map>>(v_); }
  const std::shared_ptr<Map>& MapPtr() const { return std::get<std::shared_ptr<Map>>(v_); }
  const Time& AsTime() const { return std::get<Time>(v_); }
  const Record& AsRecord() const { return *std::get<std::shared_ptr<const Record>>(v_); }
  const std::shared_ptr<const Record>& RecordPtr() const {
    return std::get<std::shared_ptr<const Record>>(v_);
  }

  // The entry of a map value; no value when absent or not a map.
  Value Get(std::string_view key) const;
  // Sets an entry of a map value (the map is shared, so every copy sees it).
  void Set(std::string key, Value v) const;

  // Go's type name ("string", "int", "float64", "map[string]interface {}",
  // "[]interface {}", "time.Time", "<nil>", or the record's own name).
  std::string TypeName() const;
  // Go's reflection kind name ("string", "int", "map", "slice", "ptr",
  // "struct", "invalid").
  std::string KindName() const;

  // Template truthiness: false, 0, nil, no value and empty strings, lists
  // and maps are false; everything else is true.
  bool Truth() const;

  // The text form that an action prints: "<no value>" for no value, "<nil>"
  // for nil, Go's %v form otherwise.
  std::string String() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<Missing, Nil, bool, int64_t, uint64_t, double, std::string, Bytes,
               std::shared_ptr<List>, std::shared_ptr<Map>, Time, std::shared_ptr<const Record>>
      v_;
};

// The nesting depth of lists and maps in v (1 for a flat list) and its size
// as a tree (every element of every list and map, shared parts counted each
// time they occur), each counted no further than just past its limit. Shared
// parts are measured once, so the cost is that of the distinct parts.
struct Measure {
  int depth = 0;
  size_t size = 0;
};
Measure MeasureValue(const Value& v, int depth_limit, size_t size_limit);

// printf support: a Value formats as the Go value it stands for.
void FormatValue(std::string& out, const base::FormatSpec& spec, const Value& v);

// JSON as Go's encoder writes it: compact, map keys sorted, <, > and &
// escaped as \u003c, \u003e and \u0026, bytes as standard Base64, times as
// RFC 3339 with fraction; no value and nil as null. NaN and infinities fail.
base::Result<std::string> ToJSON(const Value& v);
// The same with the given indent per level (toPrettyJson); no HTML escaping
// when escape_html is false (toRawJson).
base::Result<std::string> ToJSON(const Value& v, std::string_view indent, bool escape_html);

// A value decoded from JSON the way Go decodes into interface{}: objects as
// maps, arrays as lists, numbers as doubles. Nesting deeper than
// kMaxJSONDepth fails in ParseJSON; FromJSON cuts it off with nil.
inline constexpr int kMaxJSONDepth = 1000;
Value FromJSON(const nlohmann::json& j);
base::Result<Value> ParseJSON(std::string_view text);

}  // namespace klev::texttemplate

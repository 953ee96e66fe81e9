/*
 * Turns template values into printed text, JSON and civil dates, and builds them from decoded
 * JSON. Printing and encoding walk a Value recursively, switching on its kind, and append to one
 * output string passed down by reference. Each of those walks carries its depth, because lists and
 * maps are held by shared pointer and may be shared or even contain themselves. Pretty JSON is
 * made in two passes, first compact and then re-indented. Times keep UTC seconds plus an offset,
 * and go through ToCivil when the encoder has to check their year.
 */
#include "text/texttemplate/value.h"

#include <cmath>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/jsonescape.h"
#include "base/utf8.h"
#include "text/texttemplate/timelayout.h"

namespace klev::texttemplate {

// Division truncates toward zero, so an instant before the epoch can leave a negative remainder.
// Borrowing one second keeps nsec within 0 to 999999999: -1 ns becomes sec -1 and nsec 999999999.
Time Time::FromInstant(base::Time t, int offset, std::string zone) {
  auto ns = t.time_since_epoch().count();
  int64_t sec = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    --sec;
  }
  return Time{sec, static_cast<int32_t>(rem), offset, std::move(zone)};
}

base::Time Time::Instant() const {
  // One second less than the largest whole second that fits leaves room for nsec: 9223372036 s
  // plus 999999999 ns would overflow int64_t. Clamping changes only the seconds; nsec is still
  // added.
  constexpr int64_t kMax = INT64_MAX / 1000000000 - 1;
  int64_t s = sec < -kMax ? -kMax : sec > kMax ? kMax : sec;
  return base::Time(std::chrono::nanoseconds(s * 1000000000 + nsec));
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day comes last. Eras are blocks of 400 years, or 146097 days. For 1970-01-01, y is 1969, era
  // 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, with the same years starting in March. The z - 146096 adjustment
// makes the era division round down for negative days.
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // Takes the leap days out of doe before dividing by 365; without this the last days of a long
  // era would land in a later year.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February were counted in the preceding March-based year, so the civil year is one
  // higher.
  y += m <= 2;
}

// Rounds toward negative infinity where plain division rounds toward zero: FloorDiv(-1, 86400) is
// -1, not 0. Times before the epoch and months below 1 depend on it.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

Civil ToCivil(const Time& t) {
  // Adding the offset first makes all the fields local. Flooring the days then keeps secs within 0
  // to 86399: a local value of -1 gives day -1 and 86399 seconds, which is 23:59:59.
  int64_t local = t.sec + t.offset;
  int64_t days = FloorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  Civil c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.nanosecond = t.nsec;
  // Sunday is 0. The inner remainder can be as low as -6, and adding 11 (4 for Thursday plus 7)
  // keeps the sum positive; day -1 gives 10 % 7 = 3, a Wednesday.
  c.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  c.yearday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1) + 1);
  return c;
}

int64_t CivilSeconds(int64_t year, int month, int day, int hour, int minute, int second,
                     int offset) {
  // Normalise the month first so that DaysFromCivil sees 1 to 12.
  int64_t m0 = month - 1;
  // Month 14 has m0 = 13, which adds a year and leaves 1, February; month 0 has m0 = -1, which
  // takes a year off and leaves 11, December.
  year += FloorDiv(m0, 12);
  m0 -= FloorDiv(m0, 12) * 12;
  // Counting days on from the first of the month lets any day number carry over: day 0 is the last
  // day of the previous month, and February 31 falls in March.
  int64_t days = DaysFromCivil(year, static_cast<int>(m0) + 1, 1) + (day - 1);
  // The fields are local time, so the offset is subtracted to reach UTC. Hours and minutes are
  // widened before multiplying so that large values do not overflow int.
  return days * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second - offset;
}

// Printing has no way to report an error, so a record that fails to encode prints as an empty
// object.
std::string Record::String() const {
  auto j = MarshalJSON();
  return j.ok() ? *j : std::string("{}");
}

// The map stores only the pointer to its kind, so the MapKind must outlive every map made with it.
Value Value::MakeMap(const MapKind* kind) {
  auto m = std::make_shared<Map>();
  m->kind = kind;
  return Value(std::move(m));
}

Value Value::FromTime(base::Time t) { return Value(Time::FromInstant(t)); }

// An absent key gives no value, while a key stored with nil gives nil, so callers can tell the two
// apart. The result is a copy, but a list or map in it still shares its contents with the entry.
Value Value::Get(std::string_view key) const {
  if (!IsMap()) return Value();
  const auto& e = AsMap().entries;
  auto it = e.find(key);
  return it == e.end() ? Value() : it->second;
}

// Can be const because it changes the shared Map and not the pointer held here. An existing entry
// is replaced, and a call on anything but a map does nothing.
void Value::Set(std::string key, Value v) const {
  if (IsMap()) MutableMap().entries[std::move(key)] = std::move(v);
}

std::string Value::TypeName() const {
  switch (kind()) {
    case Kind::kMissing:
    case Kind::kNil:
      return "<nil>";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kUint:
      return "uint64";
    case Kind::kFloat:
      return "float64";
    case Kind::kString:
      return "string";
    case Kind::kBytes:
      return "[]uint8";
    case Kind::kList:
      return "[]interface {}";
    case Kind::kMap:
      if (AsMap().kind) return std::string(AsMap().kind->type_name);
      return "map[string]interface {}";
    case Kind::kTime:
      return "time.Time";
    case Kind::kRecord:
      return AsRecord().TypeName();
  }
  return "<nil>";
}

std::string Value::KindName() const {
  switch (kind()) {
    case Kind::kMissing:
    case Kind::kNil:
      return "invalid";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kUint:
      return "uint64";
    case Kind::kFloat:
      return "float64";
    case Kind::kString:
      return "string";
    case Kind::kBytes:
    case Kind::kList:
      return "slice";
    case Kind::kMap:
      return "map";
    case Kind::kTime:
      return "struct";
    case Kind::kRecord: {
      std::string t = AsRecord().TypeName();
      // Records have no separate pointer flag; a type name that starts with an asterisk marks one
      // as a pointer.
      return !t.empty() && t[0] == '*' ? "ptr" : "struct";
    }
  }
  return "invalid";
}

bool Value::Truth() const {
  switch (kind()) {
    case Kind::kMissing:
    case Kind::kNil:
      return false;
    case Kind::kBool:
      return AsBool();
    case Kind::kInt:
      return AsInt() != 0;
    case Kind::kUint:
      return AsUint() != 0;
    case Kind::kFloat:
      // NaN compares unequal to zero, so it counts as true.
      return AsFloat() != 0;
    case Kind::kString:
      return !AsString().empty();
    case Kind::kBytes:
      return !AsBytes().empty();
    case Kind::kList:
      return !AsList().empty();
    case Kind::kMap:
      return !AsMap().entries.empty();
    // Even the zero time is true.
    case Kind::kTime:
    case Kind::kRecord:
      return true;
  }
  return false;
}

std::string Value::String() const {
  // Only a missing value at the top prints this way; one inside a list or map goes through
  // FormatValue and prints as "<nil>".
  if (IsMissing()) return "<no value>";
  std::string out;
  FormatValue(out, base::FormatSpec{}, *this);
  return out;
}

// Kinds must match first, so int 1, uint 1 and float 1.0 are all different. Lists and maps compare
// by contents, ignoring the map's kind; records are equal only if they are the same object. Times
// compare by instant, whatever their zone.
bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kList:
      return a.AsList() == b.AsList();
    case Kind::kMap:
      return a.AsMap().entries == b.AsMap().entries;
    case Kind::kRecord:
      return a.RecordPtr() == b.RecordPtr();
    default:
      return a.v_ == b.v_;
  }
}

namespace {

// Walks lists and maps and remembers each result by the address of the shared container. The
// addresses stay valid as keys because the measured value keeps its containers alive during the
// walk.
struct Measurer {
  int depth_limit;
  size_t size_limit;
  std::unordered_map<const void*, Measure> memo;

  Measure Of(const Value& v, int level) {
    // A scalar adds no depth and counts as one element. So [1, [2]] has depth 2 and size 4: two
    // lists and two numbers.
    if (!v.IsList() && !v.IsMap()) return {0, 1};
    const void* key = v.IsList() ? static_cast<const void*>(v.ListPtr().get())
                                 : static_cast<const void*>(v.MapPtr().get());
    if (auto it = memo.find(key); it != memo.end()) return it->second;
    Measure m{1, 1};
    // This also ends the walk of a container that holds itself: it is not in memo until it has
    // been measured, so only the level stops the recursion.
    if (level > depth_limit) {
      m.depth = depth_limit + 1;  // too deep already: no need to look further
      return m;
    }
    auto add = [&](const Value& e) {
      Measure c = Of(e, level + 1);
      m.depth = std::max(m.depth, c.depth + 1);
      // Capping just past the limit keeps the sum small even when shared parts multiply: 40 nested
      // lists that each hold the next one twice would count about 2^40 elements.
      m.size = std::min(m.size + c.size, size_limit + 1);
      // Returning false ends the caller's loop, since one exceeded limit already settles the
      // answer. The partial result can be memoized because it is over the limit too.
      return m.depth <= depth_limit && m.size <= size_limit;
    };
    if (v.IsList()) {
      for (const auto& e : v.AsList())
        if (!add(e)) break;
    } else {
      for (const auto& [k, e] : v.AsMap().entries)
        if (!add(e)) break;
    }
    memo.emplace(key, m);
    return m;
  }
};

}  // namespace

Measure MeasureValue(const Value& v, int depth_limit, size_t size_limit) {
  Measurer m{depth_limit, size_limit, {}};
  return m.Of(v, 1);
}

namespace {
void FormatValueAt(std::string& out, const base::FormatSpec& spec, const Value& v, int depth);
}

void FormatValue(std::string& out, const base::FormatSpec& spec, const Value& v) {
  FormatValueAt(out, spec, v, 0);
}

namespace {

// Values deeper than this, or past this much text, print as "...".
constexpr int kMaxPrintDepth = 300;
constexpr size_t kMaxRenderedValue = 64 << 20;

void FormatValueAt(std::string& out, const base::FormatSpec& spec, const Value& v, int depth) {
  using namespace base::fmtimpl;  // NOLINT
  // Only lists and maps are cut off, and only on entry, so scalars still print in full and a list
  // already begun runs to its end. The size test counts whatever text out already held before the
  // call.
  if ((depth > kMaxPrintDepth || out.size() > kMaxRenderedValue) && (v.IsList() || v.IsMap())) {
    out += "...";
    return;
  }
  switch (v.kind()) {
    case Kind::kMissing:
    case Kind::kNil:
      // Any verb but v gives the bad-verb form, such as "%!d(<nil>)" for d.
      if (spec.verb == 'v')
        FormatString(out, base::FormatSpec{.width = spec.width}, "<nil>");
      else
        out += base::Sprintf("%%!%c(<nil>)", spec.verb);
      return;
    case Kind::kBool:
      FormatBool(out, spec, v.AsBool());
      return;
    case Kind::kInt:
      FormatSigned(out, spec, v.AsInt(), "int");
      return;
    case Kind::kUint:
      FormatUnsigned(out, spec, v.AsUint(), "uint64");
      return;
    case Kind::kFloat:
      FormatDouble(out, spec, v.AsFloat(), 64);
      return;
    case Kind::kString:
      FormatString(out, spec, v.AsString());
      return;
    case Kind::kBytes:
      // These verbs treat the bytes as one string; the others print them as a list of numbers,
      // such as [1 2 3].
      if (spec.verb == 's' || spec.verb == 'q' || spec.verb == 'x' || spec.verb == 'X') {
        FormatBytes(out, spec, v.AsBytes().data(), v.AsBytes().size());
      } else {
        base::FormatSpec inner = spec;
        inner.width = -1;
        out += '[';
        bool first = true;
        for (uint8_t b : v.AsBytes()) {
          if (!first) out += ' ';
          first = false;
          FormatUnsigned(out, inner, b, "uint8");
        }
        out += ']';
      }
      return;
    case Kind::kList: {
      base::FormatSpec inner = spec;
      inner.width = -1;
      out += '[';
      bool first = true;
      for (const auto& e : v.AsList()) {
        if (!first) out += ' ';
        first = false;
        FormatValueAt(out, inner, e, depth + 1);
      }
      out += ']';
      return;
    }
    case Kind::kMap: {
      base::FormatSpec inner = spec;
      // The width is not passed on to keys and elements, and nothing pads the map as a whole. The
      // verb is passed on, so it applies to keys as well as values.
      inner.width = -1;
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.AsMap().entries) {
        if (!first) out += ' ';
        first = false;
        FormatString(out, inner, k);
        out += ':';
        FormatValueAt(out, inner, e, depth + 1);
      }
      out += ']';
      return;
    }
    case Kind::kTime: {
      base::FormatSpec s = spec;
      // A time has only a text form, so verbs other than q are turned into s and never fail for a
      // time.
      if (s.verb != 'q') s.verb = 's';
      FormatString(out, s, FormatLayout(v.AsTime(), kDefaultLayout));
      return;
    }
    case Kind::kRecord: {
      base::FormatSpec s = spec;
      if (s.verb != 'q' && s.verb != 'x' && s.verb != 'X') s.verb = 's';
      FormatString(out, s, v.AsRecord().String());
      return;
    }
  }
}

}  // namespace

// --- JSON --------------------------------------------------------------------

namespace {

constexpr size_t kMaxJSONText = 64 << 20;

std::string Base64(const Bytes& b) {
  static const char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each group of three bytes, including a partial last one, takes four characters, so 4 bytes
  // reserve 8.
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < b.size(); i += 3) {
    uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    out += kAlpha[v >> 18];
    out += kAlpha[(v >> 12) & 63];
    out += kAlpha[(v >> 6) & 63];
    out += kAlpha[v & 63];
  }
  // One leftover byte gives two characters and "==", two give three characters and "=". The single
  // byte 0x4D splits into 19 and 16, giving "TQ==".
  if (i < b.size()) {
    uint32_t v = b[i] << 16;
    if (i + 1 < b.size()) v |= b[i + 1] << 8;
    out += kAlpha[v >> 18];
    out += kAlpha[(v >> 12) & 63];
    out += i + 1 < b.size() ? kAlpha[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

base::Error AppendJSONFloat(std::string& out, double f) {
  if (std::isnan(f) || std::isinf(f))
    return base::Errorf("json: unsupported value: %s", base::FormatFloat(f));
  double a = std::fabs(f);
  char fmt = 'f';
  // Very small and very large magnitudes use an exponent; zero is excluded so that it stays in
  // plain form.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) fmt = 'e';
  std::string s = base::FormatFloat(f, fmt, -1, 64);
  if (fmt == 'e') {
    size_t n = s.size();
    // Drops the padding zero of a negative exponent, so 1e-07 becomes 1e-7 while 1e-10 is left
    // alone. Positive exponents start at 21 here and need no such step.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  out += s;
  return nullptr;
}

base::Error AppendJSON(std::string& out, const Value& v, bool html, int depth) {
  // A container that holds itself would recurse without end; this limit stops it, and also rejects
  // data that is merely nested too deeply, with the same message. On failure out may hold partial
  // text, which ToJSON does not return.
  if (depth > kMaxJSONDepth) return base::New("json: unsupported value: encountered a cycle");
  if (out.size() > kMaxJSONText) return base::New("json: unsupported value: too large");
  switch (v.kind()) {
    case Kind::kMissing:
    case Kind::kNil:
      out += "null";
      return nullptr;
    case Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      return nullptr;
    case Kind::kInt:
      out += std::to_string(v.AsInt());
      return nullptr;
    case Kind::kUint:
      out += std::to_string(v.AsUint());
      return nullptr;
    case Kind::kFloat:
      return AppendJSONFloat(out, v.AsFloat());
    case Kind::kString:
      base::AppendJSONString(out, v.AsString(), {.escape_html = html});
      return nullptr;
    case Kind::kBytes:
      out += '"';
      out += Base64(v.AsBytes());
      out += '"';
      return nullptr;
    case Kind::kList: {
      out += '[';
      bool first = true;
      for (const auto& e : v.AsList()) {
        if (!first) out += ',';
        first = false;
        KLEV_TRY(AppendJSON(out, e, html, depth + 1));
      }
      out += ']';
      return nullptr;
    }
    case Kind::kMap: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.AsMap().entries) {
        if (!first) out += ',';
        first = false;
        base::AppendJSONString(out, k, {.escape_html = html});
        out += ':';
        KLEV_TRY(AppendJSON(out, e, html, depth + 1));
      }
      out += '}';
      return nullptr;
    }
    case Kind::kTime: {
      const Time& t = v.AsTime();
      auto c = ToCivil(t);
      // The year is checked in the time's own zone, so an instant late in 9999 UTC can fail with a
      // positive offset.
      if (c.year < 0 || c.year > 9999)
        return base::New(
            "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: "
            "year outside of range [0,9999]");
      out += '"';
      out += FormatLayout(t, kRFC3339Nano);
      out += '"';
      return nullptr;
    }
    case Kind::kRecord: {
      auto j = v.AsRecord().MarshalJSON();
      if (!j.ok())
        return base::Errorf("json: error calling MarshalJSON for type %s: %w",
                            v.AsRecord().TypeName(), j.error());
      // The record's text goes in as it is: the html flag and the depth count do not reach inside
      // it.
      out += *j;
      return nullptr;
    }
  }
  return nullptr;
}

// Re-indents compact JSON text the way Go's json.Indent does.
std::string IndentJSON(std::string_view src, std::string_view indent) {
  std::string out;
  int depth = 0;
  // Set after an opening bracket. The line break waits for the next character, so that an empty
  // list or object can stay on one line. With a two-space indent, [1,[]] puts 1 and [] on their
  // own lines, each indented once.
  bool need_indent = false;
  bool in_string = false;
  auto newline = [&] {
    out += '\n';
    for (int i = 0; i < depth; ++i) out += indent;
  };
  for (size_t i = 0; i < src.size(); ++i) {
    char c = src[i];
    if (in_string) {
      out += c;
      // Copies the escaped character along with its backslash, so that \" does not end the string.
      if (c == '\\' && i + 1 < src.size()) {
        out += src[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (need_indent && c != ']' && c != '}') {
      need_indent = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        need_indent = true;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;  // empty object or list stays compact
        } else {
          --depth;
          newline();
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

base::Result<std::string> ToJSON(const Value& v) {
  std::string out;
  KLEV_TRY(AppendJSON(out, v, true, 0));
  return out;
}

base::Result<std::string> ToJSON(const Value& v, std::string_view indent, bool escape_html) {
  std::string out;
  KLEV_TRY(AppendJSON(out, v, escape_html, 0));
  // An empty indent returns the compact text, without even line breaks.
  if (indent.empty()) return out;
  return IndentJSON(out, indent);
}

namespace {

Value FromJSONAt(const nlohmann::json& j, int depth) {
  if (depth > kMaxJSONDepth) return Value(Nil{});
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return Value(Nil{});
    case nlohmann::json::value_t::boolean:
      return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Every number becomes a double, so integers beyond 2^53 may be rounded: 9007199254740993
      // becomes 9007199254740992.
      return Value(j.get<double>());
    case nlohmann::json::value_t::string:
      return Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      List l;
      l.reserve(j.size());
      for (const auto& e : j) l.push_back(FromJSONAt(e, depth + 1));
      return Value(std::move(l));
    }
    case nlohmann::json::value_t::object: {
      Value m = Value::MakeMap();
      for (const auto& [k, e] : j.items())
        m.MutableMap().entries.emplace(k, FromJSONAt(e, depth + 1));
      return m;
    }
    // JSON text cannot produce this type; it occurs in values built in code or read from a binary
    // format.
    case nlohmann::json::value_t::binary:
      return Value(Bytes(j.get_binary().begin(), j.get_binary().end()));
  }
  return Value(Nil{});
}

}  // namespace

Value FromJSON(const nlohmann::json& j) { return FromJSONAt(j, 0); }

base::Result<Value> ParseJSON(std::string_view text) {
  // Passing the depth limit to the parser makes text nested too deeply an error, where FromJSON
  // alone would quietly replace the deep parts with nil.
  auto j = base::ParseJSON(
      text, {.max_depth = kMaxJSONDepth, .invalid = "invalid character in JSON input"});
  if (!j.ok()) {
    if (base::As<base::JSONDepthError>(j.error())) return base::New("json: exceeded max depth");
    return j.error();
  }
  return FromJSON(*j);
}

}  // namespace klev::texttemplate

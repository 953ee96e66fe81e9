// Date functions and the certificate templates' own time functions.
#include <cctype>

#include "base/time.h"
#include "base/wrap.h"
#include "text/templatefuncs/internal.h"

namespace klev::templatefuncs {

using texttemplate::FormatLayout;
using texttemplate::Time;

namespace {

Time Now() { return Time::FromInstant(std::chrono::system_clock::now()); }

// Keeps the instant and drops only the zone, since sec counts from the epoch whatever the offset.
Time InUTC(const Time& t) { return Time{t.sec, t.nsec, 0, "UTC"}; }

Time AddDuration(const Time& t, base::Duration d) {
  // Seconds wrap around at the ends of their range, as the design's times do.
  int64_t ns = d.count();
  Time out = t;
  out.sec = base::WrapAdd(out.sec, ns / 1000000000);
  // Both / and % truncate toward zero, so a negative d leaves a negative remainder that has to be
  // borrowed from the seconds: -1.5 s on nsec 0 takes off 1 s, leaves n at -500000000, and ends as
  // 500000000 with one more second taken off.
  int64_t n = out.nsec + ns % 1000000000;
  if (n < 0) {
    n += 1000000000;
    out.sec = base::WrapSub(out.sec, 1);
  } else if (n >= 1000000000) {
    n -= 1000000000;
    out.sec = base::WrapAdd(out.sec, 1);
  }
  out.nsec = static_cast<int32_t>(n);
  return out;
}

// A date argument of the date functions: a time, or seconds since the
// epoch; anything else is now.
Time DateArg(const Value& v) {
  using texttemplate::Kind;
  switch (v.kind()) {
    case Kind::kTime:
      return v.AsTime();
    case Kind::kInt:
      return Time{v.AsInt(), 0, 0, "UTC"};
    case Kind::kUint:
      return Time{static_cast<int64_t>(v.AsUint()), 0, 0, "UTC"};
    // A float lands here too and gives now, whereas ToTime reads it as seconds.
    default:
      return Now();
  }
}

std::string DateInZone(std::string_view layout, const Value& date, std::string_view zone) {
  auto z = texttemplate::LoadZone(zone);
  // An unknown zone name gives UTC instead of an error; MustParseTime reports it.
  auto loc = z.ok() ? *z : texttemplate::UTCZone();
  return FormatLayout(texttemplate::InZone(DateArg(date), *loc), layout);
}

base::Duration Since(const Time& t) {
  Time now = Now();
  // Worked in floating point because the product can pass int64_t: a time in year 1 is some 6e10 s
  // back, or 6e19 ns. The clamps hold the result to about 291 years either way, just inside the
  // int64_t range, so the cast is defined.
  long double ns = (static_cast<long double>(now.sec) - t.sec) * 1e9L + (now.nsec - t.nsec);
  if (ns > 9.2e18L) ns = 9.2e18L;
  if (ns < -9.2e18L) ns = -9.2e18L;
  return base::Duration(static_cast<int64_t>(ns));
}

}  // namespace

// Maps a layout name to its layout, ignoring case: "time.rfc3339" loses its prefix, becomes
// RFC3339 and is found. Text that is not in the table comes back as given, which lets callers pass
// a layout such as "2006" directly.
std::string ToTimeLayout(std::string_view name) {
  std::string_view rest = name;
  // Only the lower-case prefix is taken off, so "TIME.RFC3339" matches no key.
  if (rest.substr(0, 5) == "time.") rest.remove_prefix(5);
  std::string key(rest);
  for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const std::pair<std::string_view, std::string_view> kLayouts[] = {
      {"ANSIC", "Mon Jan _2 15:04:05 2006"},
      {"UNIXDATE", "Mon Jan _2 15:04:05 MST 2006"},
      {"RUBYDATE", "Mon Jan 02 15:04:05 -0700 2006"},
      {"RFC822", "02 Jan 06 15:04 MST"},
      {"RFC822Z", "02 Jan 06 15:04 -0700"},
      {"RFC850", "Monday, 02-Jan-06 15:04:05 MST"},
      {"RFC1123", "Mon, 02 Jan 2006 15:04:05 MST"},
      {"RFC1123Z", "Mon, 02 Jan 2006 15:04:05 -0700"},
      {"RFC3339", texttemplate::kRFC3339},
      {"RFC3339NANO", texttemplate::kRFC3339Nano},
      {"KITCHEN", "3:04PM"},
      {"STAMP", "Jan _2 15:04:05"},
      {"STAMPMILLI", "Jan _2 15:04:05.000"},
      {"STAMPMICRO", "Jan _2 15:04:05.000000"},
      {"STAMPNANO", "Jan _2 15:04:05.000000000"},
      {"DATETIME", "2006-01-02 15:04:05"},
      {"DATEONLY", "2006-01-02"},
      {"TIMEONLY", "15:04:05"},
      {"LAYOUT", "01/02 03:04:05PM '06 -0700"},
  };
  for (const auto& [k, layout] : kLayouts)
    if (k == key) return std::string(layout);
  // Returns name and not rest, so a prefix on unknown text survives.
  return std::string(name);
}

// Turns a value into a UTC time: numbers are seconds since the epoch, and strings, null and other
// kinds give the current time.
Time ToTime(const Value& v) {
  using texttemplate::Kind;
  switch (v.kind()) {
    case Kind::kTime:
      return InUTC(v.AsTime());
    case Kind::kInt:
      return Time{v.AsInt(), 0, 0, "UTC"};
    case Kind::kUint:
      return Time{static_cast<int64_t>(v.AsUint()), 0, 0, "UTC"};
    case Kind::kFloat: {
      double f = v.AsFloat();
      // Written as a negated range test so that NaN fails it too; casting NaN or an out-of-range
      // double to int64_t is undefined. The cast below drops the fraction, so 1.9 becomes second
      // 1.
      if (!(f > -9.2e18 && f < 9.2e18)) return Now();
      return Time{static_cast<int64_t>(f), 0, 0, "UTC"};
    }
    default:
      return Now();
  }
}

// The argument count picks the form: none is now, one is an RFC 3339 text, two are layout and
// text, three add a zone name. Every argument passes through Str first, so an argument it rejects
// is reported before a wrong count.
base::Result<Time> MustParseTime(std::span<const Value> args) {
  std::vector<std::string> s;
  for (const auto& a : args) {
    KLEV_ASSIGN_OR_RETURN(auto text, internal::Str(a));
    s.push_back(std::move(text));
  }
  switch (s.size()) {
    case 0:
      return Now();
    case 1:
      return texttemplate::ParseLayout(texttemplate::kRFC3339, s[0]);
    case 2:
      return texttemplate::ParseLayout(ToTimeLayout(s[0]), s[1]);
    case 3: {
      KLEV_ASSIGN_OR_RETURN(auto zone, texttemplate::LoadZone(s[2]));
      return texttemplate::ParseLayout(ToTimeLayout(s[0]), s[1], zone.get());
    }
    default:
      return base::New("unsupported number of parameters");
  }
}

namespace internal {

void AddDates(FuncMap& m) {
  auto local_now = [](CallContext&, Args) -> R {
    return Value(texttemplate::InZone(Now(), *texttemplate::LocalZone()));
  };
  // The two numbers are the fewest and most arguments a call may have; the bodies below index
  // their arguments without a check and rely on them.
  m["now"] = {local_now, 0, 0};
  m["date"] = {[](CallContext&, Args a) -> R {
                 KLEV_ASSIGN_OR_RETURN(auto layout, Str(a[0]));
                 return Value(DateInZone(layout, a[1], "Local"));
               },
               2, 2};
  m["dateInZone"] = {[](CallContext&, Args a) -> R {
                       KLEV_ASSIGN_OR_RETURN(auto layout, Str(a[0]));
                       KLEV_ASSIGN_OR_RETURN(auto zone, Str(a[2]));
                       return Value(DateInZone(layout, a[1], zone));
                     },
                     3, 3};
  // Has to follow the statement that sets dateInZone, as it copies the entry.
  m["date_in_zone"] = m["dateInZone"];
  m["htmlDate"] = {
      [](CallContext&, Args a) -> R { return Value(DateInZone("2006-01-02", a[0], "Local")); }, 1,
      1};
  m["htmlDateInZone"] = {[](CallContext&, Args a) -> R {
                           KLEV_ASSIGN_OR_RETURN(auto zone, Str(a[1]));
                           return Value(DateInZone("2006-01-02", a[0], zone));
                         },
                         2, 2};
  m["ago"] = {[](CallContext&, Args a) -> R {
                base::Duration d = Since(DateArg(a[0]));
                // Rounded to whole seconds, halves away from zero.
                int64_t ns = d.count();
                // The remainder has the sign of ns, so each direction needs its own test: 2.5 s
                // gives 3 and -2.5 s gives -3.
                int64_t s = ns / 1000000000, rem = ns % 1000000000;
                if (rem >= 500000000) ++s;
                if (rem <= -500000000) --s;
                return Value(base::FormatDuration(std::chrono::seconds(s)));
              },
              1, 1};
  m["duration"] = {[](CallContext&, Args a) -> R {
                     // Stays 0 for a float, a time or another kind, which prints as zero seconds.
                     int64_t n = 0;
                     if (a[0].IsString()) {
                       n = CastInt64(a[0]);
                     } else if (a[0].kind() == Kind::kInt || a[0].kind() == Kind::kUint) {
                       n = CastInt64(a[0]);
                     }
                     constexpr int64_t kMax = INT64_MAX / 1000000000;
                     if (n > kMax || n < -kMax) n = n > 0 ? kMax : -kMax;
                     return Value(base::FormatDuration(std::chrono::seconds(n)));
                   },
                   1, 1};
  m["durationRound"] = {
      [](CallContext&, Args a) -> R {
        // An integer counts nanoseconds here, while duration takes seconds. Text that does not
        // parse leaves 0.
        int64_t d = 0;
        if (a[0].IsString()) {
          auto p = base::ParseDuration(a[0].AsString());
          if (p.ok()) d = p->count();
        } else if (a[0].kind() == Kind::kInt) {
          d = a[0].AsInt();
        } else if (a[0].kind() == Kind::kTime) {
          d = Since(a[0].AsTime()).count();
        }
        // Negated as unsigned because -INT64_MIN does not fit int64_t. The sign is lost: -2h and
        // 2h print alike.
        uint64_t u = d < 0 ? 0 - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
        const uint64_t second = 1000000000ull, minute = 60 * second, hour = 60 * minute,
                       day = 24 * hour, month = 30 * day, year = 365 * day;
        auto f = [&](uint64_t unit, const char* suffix) {
          return Value(std::to_string(u / unit) + suffix);
        };
        // The largest unit that u exceeds is used, and the division cuts the rest off: 2h10m is
        // 7800 s and gives 2h. The tests are strict, so exactly one hour gives 60m.
        if (u > year) return f(year, "y");
        if (u > month) return f(month, "mo");
        if (u > day) return f(day, "d");
        if (u > hour) return f(hour, "h");
        if (u > minute) return f(minute, "m");
        if (u > second) return f(second, "s");
        return Value("0s");
      },
      1, 1};
  auto to_date = [](bool must) {
    return texttemplate::Function{[must](CallContext&, Args a) -> R {
                                    KLEV_ASSIGN_OR_RETURN(auto layout, Str(a[0]));
                                    KLEV_ASSIGN_OR_RETURN(auto s, Str(a[1]));
                                    auto t = texttemplate::ParseLayout(
                                        layout, s, texttemplate::LocalZone().get());
                                    if (!t.ok()) {
                                      if (must) return t.error();
                                      // The lenient form answers unparsable text with the zero
                                      // time.
                                      return Value(Time{});
                                    }
                                    return Value(*t);
                                  },
                                  2, 2};
  };
  m["toDate"] = to_date(false);
  m["mustToDate"] = to_date(true);
  m["unixEpoch"] = {[](CallContext&, Args a) -> R {
                      if (a[0].kind() != Kind::kTime) return WrongType(a[0], "time.Time");
                      // sec is already an absolute count, so the zone has no effect; nsec is
                      // dropped.
                      return Value(std::to_string(a[0].AsTime().sec));
                    },
                    1, 1};
  auto modify = [](bool must) {
    return texttemplate::Function{[must](CallContext&, Args a) -> R {
                                    KLEV_ASSIGN_OR_RETURN(auto spec, Str(a[0]));
                                    if (a[1].kind() != Kind::kTime)
                                      return WrongType(a[1], "time.Time");
                                    auto d = base::ParseDuration(spec);
                                    if (!d.ok()) {
                                      if (must) return d.error();
                                      // A bad duration leaves the time as it was.
                                      return a[1];
                                    }
                                    return Value(AddDuration(a[1].AsTime(), *d));
                                  },
                                  2, 2};
  };
  m["dateModify"] = modify(false);
  m["date_modify"] = modify(false);
  m["mustDateModify"] = modify(true);
  m["must_date_modify"] = modify(true);
}

}  // namespace internal
}  // namespace klev::templatefuncs

/*
 * Turns a Time into text and text back into a Time by walking a layout written as an example date,
 * and supplies the zones that both directions need. FormatLayout and ParseLayout loop over
 * NextChunk, which cuts the layout into literal text, one element and the remainder, so the two
 * agree on what counts as an element. Parsing first gathers fields and settles defaults,
 * day-of-year and offset after its loop, since elements may come in any order. Zones map an
 * instant to an offset and abbreviation; LoadZone builds them from TZif files and keeps them in a
 * cache guarded by a mutex.
 */
#include "text/texttemplate/timelayout.h"

#include <ctime>
#include <mutex>
#include <unordered_map>

#include "base/file.h"
#include "base/format.h"

namespace klev::texttemplate {

namespace {

// The order matters in one place: kISO8601TZ through kISO8601ColonSecondsTZ must stay contiguous,
// because FormatLayout and ParseLayout use a range comparison on those two ends to find the forms
// that write a zero offset as a bare Z.
enum Std {
  kNone = 0,
  kLongMonth,
  kMonth,
  kNumMonth,
  kZeroMonth,
  kLongWeekDay,
  kWeekDay,
  kDay,
  kUnderDay,
  kZeroDay,
  kUnderYearDay,
  kZeroYearDay,
  kHour,
  kHour12,
  kZeroHour12,
  kMinute,
  kZeroMinute,
  kSecond,
  kZeroSecond,
  kLongYear,
  kYear,
  kPM,
  kpm,
  kTZ,
  kISO8601TZ,
  kISO8601SecondsTZ,
  kISO8601ShortTZ,
  kISO8601ColonTZ,
  kISO8601ColonSecondsTZ,
  kNumTZ,
  kNumSecondsTz,
  kNumShortTZ,
  kNumColonTZ,
  kNumColonSecondsTZ,
  kFracSecond0,
  kFracSecond9,
};

// One step through a layout. The views point into the caller's layout text, so a Chunk must not
// outlive it. When std is kNone, prefix holds all the remaining text and suffix is empty.
struct Chunk {
  std::string_view prefix;
  Std std = kNone;
  // Length of the run of 0s or 9s after the separator. It may exceed nine, so users of it cap the
  // digits at nanosecond precision.
  int frac_digits = 0;
  char frac_sep = '.';
  std::string_view suffix;
};

// Indexed from zero, so a month number needs 1 subtracted. The short form is the first three
// letters of an entry, which works because even "May" has three.
const char* const kLongMonths[] = {"January",   "February", "March",    "April",
                                   "May",       "June",     "July",     "August",
                                   "September", "October",  "November", "December"};
// Sunday comes first, to match the weekday number that FormatLayout uses as a direct index.
const char* const kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};

bool StartsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }
bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Scans from the left and returns at the first position where an element starts. Longer spellings
// are tested before their own prefixes: with "2" tested ahead of "2006", a year in the layout
// would be taken for a day.
Chunk NextChunk(std::string_view l) {
  auto at = [&](size_t i, std::string_view w) { return l.substr(i, w.size()) == w; };
  for (size_t i = 0; i < l.size(); ++i) {
    // Builds the result for an element of len characters at i: the text before it becomes the
    // prefix and the text after it the suffix.
    auto ret = [&](Std s, size_t len) {
      return Chunk{l.substr(0, i), s, 0, '.', l.substr(i + len)};
    };
    switch (l[i]) {
      case 'J':
        if (at(i, "Jan")) {
          if (at(i, "January")) return ret(kLongMonth, 7);
          // A lowercase letter after "Jan" marks an ordinary word such as "Janet", which stays
          // literal text.
          if (!StartsWithLower(l.substr(i + 3))) return ret(kMonth, 3);
        }
        break;
      case 'M':
        if (at(i, "Mon")) {
          if (at(i, "Monday")) return ret(kLongWeekDay, 6);
          if (!StartsWithLower(l.substr(i + 3))) return ret(kWeekDay, 3);
        }
        if (at(i, "MST")) return ret(kTZ, 3);
        break;
      case '0':
        // The digit after the zero selects the table entry: "01" gives index 0, the month, and
        // "06" gives index 5, the two-digit year.
        if (i + 1 < l.size() && l[i + 1] >= '1' && l[i + 1] <= '6') {
          static const Std k0x[] = {kZeroMonth,  kZeroDay,    kZeroHour12,
                                    kZeroMinute, kZeroSecond, kYear};
          return ret(k0x[l[i + 1] - '1'], 2);
        }
        if (at(i, "002")) return ret(kZeroYearDay, 3);
        break;
      case '1':
        if (at(i, "15")) return ret(kHour, 2);
        return ret(kNumMonth, 1);
      case '2':
        if (at(i, "2006")) return ret(kLongYear, 4);
        return ret(kDay, 1);
      case '_':
        if (at(i, "_2")) {
          // In "_2006" the underscore is literal and the year follows, so the underscore joins the
          // prefix and the suffix starts five characters after it. Without this test "_2" would
          // match as a padded day.
          if (at(i + 1, "2006"))
            return Chunk{l.substr(0, i + 1), kLongYear, 0, '.', l.substr(i + 5)};
          return ret(kUnderDay, 2);
        }
        if (at(i, "__2")) return ret(kUnderYearDay, 3);
        break;
      case '3':
        return ret(kHour12, 1);
      case '4':
        return ret(kMinute, 1);
      case '5':
        return ret(kSecond, 1);
      case 'P':
        if (at(i, "PM")) return ret(kPM, 2);
        break;
      case 'p':
        if (at(i, "pm")) return ret(kpm, 2);
        break;
      case '-':
        // Each form is a prefix of a longer one, so the order runs from the form with seconds down
        // to the bare hour.
        if (at(i, "-070000")) return ret(kNumSecondsTz, 7);
        if (at(i, "-07:00:00")) return ret(kNumColonSecondsTZ, 9);
        if (at(i, "-0700")) return ret(kNumTZ, 5);
        if (at(i, "-07:00")) return ret(kNumColonTZ, 6);
        if (at(i, "-07")) return ret(kNumShortTZ, 3);
        break;
      case 'Z':
        if (at(i, "Z070000")) return ret(kISO8601SecondsTZ, 7);
        if (at(i, "Z07:00:00")) return ret(kISO8601ColonSecondsTZ, 9);
        if (at(i, "Z0700")) return ret(kISO8601TZ, 5);
        if (at(i, "Z07:00")) return ret(kISO8601ColonTZ, 6);
        if (at(i, "Z07")) return ret(kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        if (i + 1 < l.size() && (l[i + 1] == '0' || l[i + 1] == '9')) {
          char ch = l[i + 1];
          size_t j = i + 1;
          while (j < l.size() && l[j] == ch) ++j;
          // A fraction is a separator and a run of one repeated digit, 0 or 9, with no other digit
          // behind it. In ".001" the run of zeros ends at a 1, so the dot stays literal.
          if (!IsDigitAt(l, j)) {
            return Chunk{l.substr(0, i), ch == '0' ? kFracSecond0 : kFracSecond9,
                         static_cast<int>(j - (i + 1)), l[i], l.substr(j)};
          }
        }
        break;
      default:
        break;
    }
  }
  return Chunk{l, kNone, 0, '.', {}};
}

// Width is a minimum that is filled with zeros, and the minus sign is not counted: -5 at width 2
// gives "-05", while 2024 at width 2 keeps its four digits.
void AppendInt(std::string& b, int64_t x, int width) {
  if (x < 0) {
    b += '-';
    x = -x;
  }
  std::string d = std::to_string(x);
  for (int i = static_cast<int>(d.size()); i < width; ++i) b += '0';
  b += d;
}

}  // namespace

// --- zones -------------------------------------------------------------------

namespace {

class FixedZone final : public Zone {
 public:
  FixedZone(std::string name, int offset) : name_(std::move(name)), offset_(offset) {}
  std::string Name() const override { return name_; }
  void Lookup(int64_t, int& offset, std::string& abbrev) const override {
    offset = offset_;
    abbrev = name_;
  }

 private:
  std::string name_;
  int offset_;
};

class LocalTimeZone final : public Zone {
 public:
  std::string Name() const override { return "Local"; }
  void Lookup(int64_t unix_seconds, int& offset, std::string& abbrev) const override {
    time_t secs = static_cast<time_t>(unix_seconds);
    struct tm tm {};
    // localtime_r fills the caller's struct, so concurrent lookups do not share a result buffer.
    // An instant it cannot convert is reported as UTC.
    if (localtime_r(&secs, &tm) == nullptr) {
      offset = 0;
      abbrev = "UTC";
      return;
    }
    offset = static_cast<int>(tm.tm_gmtoff);
    abbrev = tm.tm_zone ? tm.tm_zone : "";
  }
};

// A zone read from a TZif file: its transitions and their local-time types.
// Instants after the last transition keep the last type.
class TZifZone final : public Zone {
 public:
  struct Type {
    int offset;
    std::string abbrev;
  };
  std::string name;
  // Runs parallel to indexes: transitions[i] is the instant from which types[indexes[i]] applies.
  // Lookup does a binary search here, so the values must ascend.
  std::vector<int64_t> transitions;
  std::vector<uint8_t> indexes;
  std::vector<Type> types;

  std::string Name() const override { return name; }
  void Lookup(int64_t secs, int& offset, std::string& abbrev) const override {
    const Type* t = nullptr;
    if (transitions.empty() || secs < transitions.front()) {
      // Before the first transition: the first standard-time type.
      t = &types.front();
    } else {
      // upper_bound finds the first transition after secs, so the entry before it is in force, and
      // an instant equal to a transition already uses the new type. The branch above rules out
      // begin(), so subtracting 1 cannot wrap.
      auto it = std::upper_bound(transitions.begin(), transitions.end(), secs);
      size_t i = static_cast<size_t>(it - transitions.begin()) - 1;
      t = &types[indexes[i]];
    }
    offset = t->offset;
    abbrev = t->abbrev;
  }
};

// Reads four bytes, most significant first, whatever the byte order of the host.
uint32_t BE32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Checks the size of the whole data block before reading from it, then walks its sections in file
// order by advancing at. Structural failures share one message, the same one LoadZone gives for a
// file it cannot read.
base::Result<std::shared_ptr<const Zone>> ParseTZif(std::string name, std::string_view data) {
  auto bad = base::New("unknown time zone " + name);
  auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  auto header = [&](size_t at, uint32_t c[6]) {
    // The length test must come first, because substr throws when at lies past the end. The six
    // counts start at byte 20 of the 44-byte header.
    if (at + 44 > n || data.substr(at, 4) != "TZif") return false;
    for (int i = 0; i < 6; ++i) c[i] = BE32(p + at + 20 + 4 * i);
    return true;
  };
  uint32_t c[6];
  if (!header(0, c)) return bad;
  char version = data[4];
  size_t at = 44;
  int tsize = 4;
  // Size in bytes of a data block, given the header counts and the width of a timestamp. A type
  // record takes 6 bytes: a 4-byte offset, a daylight flag and an index into the abbreviation
  // text.
  auto v1len = [&](uint32_t* c, int ts) {
    // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
    return size_t{c[3]} * ts + c[3] + size_t{c[4]} * 6 + c[5] + size_t{c[2]} * (ts + 4) + c[1] +
           c[0];
  };
  // From version 2 on, the file repeats its data with 8-byte timestamps behind a second header.
  // The first block is skipped using its own counts, after which c holds the counts of the second.
  if (version >= '2') {
    at += v1len(c, 4);
    if (!header(at, c)) return bad;
    at += 44;
    tsize = 8;
  }
  // Requiring at least one type lets TZifZone::Lookup call types.front() even when there are no
  // transitions.
  if (at + v1len(c, tsize) > n || c[4] == 0) return bad;
  auto z = std::make_shared<TZifZone>();
  z->name = name;
  for (uint32_t i = 0; i < c[3]; ++i) {
    const unsigned char* q = p + at + size_t{i} * tsize;
    int64_t t = tsize == 8 ? static_cast<int64_t>((uint64_t{BE32(q)} << 32) | BE32(q + 4))
                           : static_cast<int32_t>(BE32(q));
    z->transitions.push_back(t);
  }
  at += size_t{c[3]} * tsize;
  for (uint32_t i = 0; i < c[3]; ++i) {
    // Rejecting an index beyond the type count here is what allows Lookup to index types without a
    // check.
    if (p[at + i] >= c[4]) return bad;
    z->indexes.push_back(p[at + i]);
  }
  at += c[3];
  size_t chars = at + size_t{c[4]} * 6;
  for (uint32_t i = 0; i < c[4]; ++i) {
    const unsigned char* q = p + at + size_t{i} * 6;
    size_t idx = q[5];
    std::string abbrev;
    // Abbreviations are NUL-terminated strings in one shared character area, and several types may
    // point into it. The end of that area also stops the copy, so an index past it yields an empty
    // abbreviation.
    for (size_t k = chars + idx; k < chars + c[5] && data[k] != '\0'; ++k) abbrev += data[k];
    z->types.push_back({static_cast<int32_t>(BE32(q)), abbrev});
  }
  return std::shared_ptr<const Zone>(std::move(z));
}

// Guards both g_zone_root and g_zones.
std::mutex g_zone_mu;
std::string g_zone_root = "/usr/share/zoneinfo";
std::unordered_map<std::string, std::shared_ptr<const Zone>> g_zones;

}  // namespace

std::shared_ptr<const Zone> UTCZone() {
  // The static pointer keeps the zone alive for the rest of the program, so ParseLayout can hold a
  // plain reference to it.
  static const auto utc = std::make_shared<const FixedZone>("UTC", 0);
  return utc;
}

std::shared_ptr<const Zone> LocalZone() {
  static const auto local = std::make_shared<const LocalTimeZone>();
  return local;
}

void SetZoneInfoRoot(std::string root) {
  std::lock_guard lock(g_zone_mu);
  g_zone_root = std::move(root);
  // Cached zones came from the old root, so they are dropped. Callers that already hold one keep
  // it alive through their shared_ptr.
  g_zones.clear();
}

base::Result<std::shared_ptr<const Zone>> LoadZone(std::string_view name) {
  if (name.empty() || name == "UTC") return UTCZone();
  if (name == "Local") return LocalZone();
  // Runs before the name is joined to the root path. "Europe/Berlin" passes, while "a b" fails on
  // the space. Reading name[0] is valid because the empty name has already returned.
  bool ok = name[0] != '/' && name.find("..") == std::string_view::npos && name.size() < 256;
  for (char ch : name) {
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '-' || ch == '_' ||
          ch == '/'))
      ok = false;
  }
  if (!ok) return base::Errorf("invalid time zone name %q", name);
  // Held across the file read and the parse, so the root cannot change in between and two threads
  // do not load the same zone twice. Other callers wait for that long.
  std::lock_guard lock(g_zone_mu);
  if (auto it = g_zones.find(std::string(name)); it != g_zones.end()) return it->second;
  auto data = base::ReadFile(g_zone_root + "/" + std::string(name));
  if (!data.ok()) return base::New("unknown time zone " + std::string(name));
  KLEV_ASSIGN_OR_RETURN(auto zone, ParseTZif(std::string(name), *data));
  // Beyond 512 entries zones are still returned, but they are read again on each call. Failures
  // are not cached either, so a name that was missing is tried again next time.
  if (g_zones.size() < 512) g_zones.emplace(std::string(name), zone);
  return zone;
}

Time InZone(const Time& t, const Zone& zone) {
  // Only offset and zone change; sec and nsec carry over, which is what keeps the instant the
  // same.
  Time out{t.sec, t.nsec, 0, ""};
  zone.Lookup(t.sec, out.offset, out.zone);
  return out;
}

// --- formatting --------------------------------------------------------------

std::string FormatLayout(const Time& t, std::string_view layout) {
  std::string b;
  b.reserve(layout.size() + 10);
  auto c = ToCivil(t);
  const std::string& zone = t.zone;
  while (!layout.empty()) {
    Chunk ch = NextChunk(layout);
    // Appended before the kNone test, because the last chunk carries the layout's trailing literal
    // text in its prefix.
    b.append(ch.prefix);
    if (ch.std == kNone) break;
    layout = ch.suffix;
    switch (ch.std) {
      case kYear:
        // Adding 100 keeps the result within 0 to 99 for negative years: 2024 gives 24 and -1
        // gives 99.
        AppendInt(b, ((c.year % 100) + 100) % 100, 2);
        break;
      case kLongYear:
        AppendInt(b, c.year, 4);
        break;
      case kMonth:
        b.append(kLongMonths[c.month - 1], 3);
        break;
      case kLongMonth:
        b += kLongMonths[c.month - 1];
        break;
      case kNumMonth:
        AppendInt(b, c.month, 0);
        break;
      case kZeroMonth:
        AppendInt(b, c.month, 2);
        break;
      case kWeekDay:
        b.append(kLongDays[c.weekday], 3);
        break;
      case kLongWeekDay:
        b += kLongDays[c.weekday];
        break;
      case kDay:
        AppendInt(b, c.day, 0);
        break;
      case kUnderDay:
        if (c.day < 10) b += ' ';
        AppendInt(b, c.day, 0);
        break;
      case kZeroDay:
        AppendInt(b, c.day, 2);
        break;
      case kUnderYearDay:
        // Pads to three columns with spaces: day 5 gets two of them and day 65 gets one.
        if (c.yearday < 100) {
          b += ' ';
          if (c.yearday < 10) b += ' ';
        }
        AppendInt(b, c.yearday, 0);
        break;
      case kZeroYearDay:
        AppendInt(b, c.yearday, 3);
        break;
      case kHour:
        AppendInt(b, c.hour, 2);
        break;
      case kHour12:
      case kZeroHour12: {
        // Midnight and noon both leave remainder 0 and are shown as 12; hour 13 becomes 1.
        int hr = c.hour % 12;
        if (hr == 0) hr = 12;
        AppendInt(b, hr, ch.std == kZeroHour12 ? 2 : 0);
        break;
      }
      case kMinute:
        AppendInt(b, c.minute, 0);
        break;
      case kZeroMinute:
        AppendInt(b, c.minute, 2);
        break;
      case kSecond:
        AppendInt(b, c.second, 0);
        break;
      case kZeroSecond:
        AppendInt(b, c.second, 2);
        break;
      case kPM:
        b += c.hour >= 12 ? "PM" : "AM";
        break;
      case kpm:
        b += c.hour >= 12 ? "pm" : "am";
        break;
      case kISO8601TZ:
      case kISO8601ColonTZ:
      case kISO8601SecondsTZ:
      case kISO8601ShortTZ:
      case kISO8601ColonSecondsTZ:
      case kNumTZ:
      case kNumColonTZ:
      case kNumSecondsTz:
      case kNumShortTZ:
      case kNumColonSecondsTZ: {
        bool iso = ch.std >= kISO8601TZ && ch.std <= kISO8601ColonSecondsTZ;
        // Only the ISO forms shorten a zero offset to Z. The numeric forms go on and print "+0000"
        // or their own variant of it.
        if (t.offset == 0 && iso) {
          b += 'Z';
          break;
        }
        // For an offset of 9000 seconds this is 150 minutes, printed as "+02" and "30"; -3600
        // gives -60 and prints "-01" and "00".
        int zone_min = t.offset / 60;
        int abs = t.offset;
        if (zone_min < 0) {
          b += '-';
          zone_min = -zone_min;
          abs = -abs;
        } else {
          b += '+';
        }
        AppendInt(b, zone_min / 60, 2);
        bool colon = ch.std == kISO8601ColonTZ || ch.std == kNumColonTZ ||
                     ch.std == kISO8601ColonSecondsTZ || ch.std == kNumColonSecondsTZ;
        if (colon) b += ':';
        if (ch.std != kNumShortTZ && ch.std != kISO8601ShortTZ) AppendInt(b, zone_min % 60, 2);
        if (ch.std == kISO8601SecondsTZ || ch.std == kNumSecondsTz ||
            ch.std == kNumColonSecondsTZ || ch.std == kISO8601ColonSecondsTZ) {
          if (ch.std == kNumColonSecondsTZ || ch.std == kISO8601ColonSecondsTZ) b += ':';
          AppendInt(b, abs % 60, 2);
        }
        break;
      }
      case kTZ:
        // Without an abbreviation the numeric offset stands in for it, so 9000 seconds prints
        // "+0230".
        if (!zone.empty()) {
          b += zone;
        } else {
          int zone_min = t.offset / 60;
          if (zone_min < 0) {
            b += '-';
            zone_min = -zone_min;
          } else {
            b += '+';
          }
          AppendInt(b, zone_min / 60, 2);
          AppendInt(b, zone_min % 60, 2);
        }
        break;
      case kFracSecond0:
      case kFracSecond9: {
        std::string digits = std::to_string(c.nanosecond);
        // Leading zeros restore the place value before the cut: 5000000 ns becomes "005000000",
        // and three digits of that are "005". Digits beyond the requested count are dropped, not
        // rounded.
        digits.insert(0, 9 - digits.size(), '0');
        digits.resize(ch.frac_digits > 9 ? 9 : ch.frac_digits);
        // The 9 form drops trailing zeros, so 500000000 prints as ".5". When nothing is left the
        // separator is omitted too.
        if (ch.std == kFracSecond9) {
          while (!digits.empty() && digits.back() == '0') digits.pop_back();
          if (digits.empty()) break;
        }
        b += ch.frac_sep;
        b += digits;
        break;
      }
      case kNone:
        break;
    }
  }
  return b;
}

// --- parsing -----------------------------------------------------------------

namespace {

std::string_view CutSpace(std::string_view s) {
  while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  return s;
}

// Matches literal layout text and consumes it from value. A run of spaces in the prefix accepts a
// run of any length in value, but needs at least one space unless value is already used up.
bool Skip(std::string_view& value, std::string_view prefix) {
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      if (!value.empty() && value[0] != ' ') return false;
      prefix = CutSpace(prefix);
      value = CutSpace(value);
      continue;
    }
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// One or two digits (exactly two when fixed).
bool GetNum(std::string_view& s, bool fixed, int& out) {
  if (!IsDigitAt(s, 0)) return false;
  if (!IsDigitAt(s, 1)) {
    // A fixed field rejects a single digit: "7:" gives 7 for the layout's "1" but fails for "01".
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// Reads up to three digits and stops at the first character that is not one. A fixed field needs
// all three, so "65" is accepted only when fixed is false. On failure s and out stay unchanged.
bool GetNum3(std::string_view& s, bool fixed, int& out) {
  int n = 0;
  size_t i = 0;
  for (; i < 3 && IsDigitAt(s, i); ++i) n = n * 10 + (s[i] - '0');
  if (i == 0 || (fixed && i != 3)) return false;
  out = n;
  s.remove_prefix(i);
  return true;
}

// Finds the entry that s starts with, ignoring letter case, and consumes it. A nonzero len
// compares only that many leading letters of each name. The index in out starts at zero, so month
// callers add 1.
bool Lookup(std::string_view& s, const char* const* names, int count, size_t len, int& out) {
  for (int i = 0; i < count; ++i) {
    std::string_view name = names[i];
    if (len) name = name.substr(0, len);
    if (s.size() >= name.size()) {
      bool eq = true;
      for (size_t k = 0; k < name.size(); ++k)
        if (std::tolower(static_cast<unsigned char>(s[k])) !=
            std::tolower(static_cast<unsigned char>(name[k])))
          eq = false;
      if (eq) {
        out = i;
        s.remove_prefix(name.size());
        return true;
      }
    }
  }
  return false;
}

// Expects month in 1 to 12. February has 29 days in 2024 and 2000 but 28 in 1900, by the Gregorian
// rule.
int DaysIn(int month, int year) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

}  // namespace

base::Result<Time> ParseLayout(std::string_view layout, std::string_view value, const Zone* zone) {
  // layout and value shrink as the loop consumes them, so the full texts are kept for error
  // messages.
  const std::string_view alayout = layout, avalue = value;
  auto err = [&](std::string_view elem, std::string_view rest) {
    return base::Errorf("parsing time %q as %q: cannot parse %q as %q", avalue, alayout, rest,
                        elem);
  };
  auto range_err = [&](std::string_view what) {
    return base::Errorf("parsing time %q: %s out of range", avalue, what);
  };
  // -1 marks a month, day or day-of-year that the layout did not supply, so a missing field can be
  // told from one that was given as 0.
  int year = 0, month = -1, day = -1, yday = -1, hour = 0, minute = 0, second = 0, nsec = 0;
  bool pm_set = false, pm = false;
  bool z = false;
  int zone_offset = -1;
  bool have_offset = false;
  std::string zone_name;
  while (true) {
    Chunk ch = NextChunk(layout);
    // The element's own spelling, which is what lies between prefix and suffix; err quotes it.
    std::string_view std_str =
        layout.substr(ch.prefix.size(), layout.size() - ch.prefix.size() - ch.suffix.size());
    if (!Skip(value, ch.prefix)) return err(ch.prefix, value);
    if (ch.std == kNone) {
      if (!value.empty()) return base::Errorf("parsing time %q: extra text: %q", avalue, value);
      break;
    }
    layout = ch.suffix;
    // The text as it stood before the element, so an error shows all of it even if the case
    // consumed some first.
    std::string_view hold = value;
    bool ok = true;
    switch (ch.std) {
      case kYear: {
        if (value.size() < 2 || !IsDigitAt(value, 0) || !IsDigitAt(value, 1)) {
          ok = false;
          break;
        }
        year = (value[0] - '0') * 10 + (value[1] - '0');
        // Two-digit years from 69 to 99 fall in the 1900s and the others in the 2000s: 69 gives
        // 1969 and 68 gives 2068.
        year += year >= 69 ? 1900 : 2000;
        value.remove_prefix(2);
        break;
      }
      case kLongYear: {
        if (value.size() < 4) {
          ok = false;
          break;
        }
        for (int i = 0; i < 4; ++i) ok = ok && IsDigitAt(value, i);
        if (!ok) break;
        year = std::stoi(std::string(value.substr(0, 4)));
        value.remove_prefix(4);
        break;
      }
      case kMonth:
        ok = Lookup(value, kLongMonths, 12, 3, month);
        month++;
        break;
      case kLongMonth:
        ok = Lookup(value, kLongMonths, 12, 0, month);
        month++;
        break;
      case kNumMonth:
      case kZeroMonth:
        ok = GetNum(value, ch.std == kZeroMonth, month);
        if (ok && (month <= 0 || month > 12)) return range_err("month");
        break;
      case kWeekDay: {
        // The weekday must be a valid name, but its value is dropped and not compared with the
        // date.
        int wd;
        ok = Lookup(value, kLongDays, 7, 3, wd);
        break;
      }
      case kLongWeekDay: {
        int wd;
        ok = Lookup(value, kLongDays, 7, 0, wd);
        break;
      }
      case kDay:
      case kUnderDay:
      case kZeroDay:
        // Skip may already have taken the padding together with the space before it: for " _2" and
        // "  5" both spaces are gone and value starts at the digit.
        if (ch.std == kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        ok = GetNum(value, ch.std == kZeroDay, day);
        break;
      case kUnderYearDay:
      case kZeroYearDay:
        for (int i = 0; i < 2 && ch.std == kUnderYearDay && !value.empty() && value[0] == ' '; ++i)
          value.remove_prefix(1);
        ok = GetNum3(value, ch.std == kZeroYearDay, yday);
        break;
      case kHour:
        ok = GetNum(value, false, hour);
        if (ok && (hour < 0 || hour >= 24)) return range_err("hour");
        break;
      case kHour12:
      case kZeroHour12:
        ok = GetNum(value, ch.std == kZeroHour12, hour);
        if (ok && (hour < 0 || hour > 12)) return range_err("hour");
        break;
      case kMinute:
      case kZeroMinute:
        ok = GetNum(value, ch.std == kZeroMinute, minute);
        if (ok && (minute < 0 || minute >= 60)) return range_err("minute");
        break;
      case kSecond:
      case kZeroSecond: {
        ok = GetNum(value, ch.std == kZeroSecond, second);
        if (!ok) break;
        if (second < 0 || second >= 60) return range_err("second");
        // A fraction may follow even when the layout has none.
        if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigitAt(value, 1)) {
          Chunk next = NextChunk(layout);
          // When the layout's next element is a fraction, the digits are left for that case to
          // read.
          if (next.std == kFracSecond0 || next.std == kFracSecond9) break;
          size_t n = 1;
          while (IsDigitAt(value, n)) ++n;
          std::string digits(value.substr(1, n - 1));
          // Padding to nine digits scales the fraction to nanoseconds: ".25" becomes "250000000".
          // Longer fractions are cut to nine digits, which fits an int.
          digits.resize(9, '0');
          nsec = std::stoi(digits.substr(0, 9));
          value.remove_prefix(n);
        }
        break;
      }
      case kPM:
      case kpm: {
        // The layout's letter case decides which markers are accepted.
        const bool upper = ch.std == kPM;
        if (value.size() < 2) {
          ok = false;
          break;
        }
        if (value.substr(0, 2) == (upper ? "PM" : "pm")) {
          pm = true;
        } else if (value.substr(0, 2) != (upper ? "AM" : "am")) {
          ok = false;
          break;
        }
        pm_set = true;
        value.remove_prefix(2);
        break;
      }
      case kISO8601TZ:
      case kISO8601ColonTZ:
      case kISO8601SecondsTZ:
      case kISO8601ShortTZ:
      case kISO8601ColonSecondsTZ:
      case kNumTZ:
      case kNumShortTZ:
      case kNumColonTZ:
      case kNumSecondsTz:
      case kNumColonSecondsTZ: {
        bool iso = ch.std >= kISO8601TZ && ch.std <= kISO8601ColonSecondsTZ;
        if (iso && !value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          z = true;
          break;
        }
        bool colon = ch.std == kISO8601ColonTZ || ch.std == kNumColonTZ;
        bool colon_secs = ch.std == kISO8601ColonSecondsTZ || ch.std == kNumColonSecondsTZ;
        bool secs = ch.std == kISO8601SecondsTZ || ch.std == kNumSecondsTz;
        bool short_tz = ch.std == kISO8601ShortTZ || ch.std == kNumShortTZ;
        // Characters the chosen form takes up, sign included: "+02" is 3 and "+02:00" is 6.
        // Checking this length up front keeps the v[at] reads below within bounds.
        size_t need = short_tz ? 3 : colon ? 6 : colon_secs ? 9 : secs ? 7 : 5;
        if (value.size() < need || (value[0] != '+' && value[0] != '-')) {
          ok = false;
          break;
        }
        std::string_view v = value.substr(1);
        auto two = [&](std::string_view s, int& out) {
          if (!IsDigitAt(s, 0) || !IsDigitAt(s, 1)) return false;
          out = (s[0] - '0') * 10 + (s[1] - '0');
          return true;
        };
        int hh = 0, mm = 0, ss = 0;
        ok = two(v, hh);
        if (ok && !short_tz) {
          size_t at = 2;
          if (colon || colon_secs) {
            ok = v[at] == ':';
            ++at;
          }
          ok = ok && two(v.substr(at), mm);
          at += 2;
          if (ok && (secs || colon_secs)) {
            if (colon_secs) {
              ok = v[at] == ':';
              ++at;
            }
            ok = ok && two(v.substr(at), ss);
          }
        }
        if (!ok) break;
        if (hh > 24 || mm > 60 || ss > 60) return range_err("time zone offset");
        // In seconds east of UTC: "+02:00" gives 7200, and a leading minus negates the sum.
        zone_offset = (hh * 60 + mm) * 60 + ss;
        if (value[0] == '-') zone_offset = -zone_offset;
        have_offset = true;
        value.remove_prefix(need);
        break;
      }
      case kTZ: {
        if (value.size() >= 3 && value.substr(0, 3) == "UTC") {
          z = true;
          value.remove_prefix(3);
          break;
        }
        size_t n = 0;
        while (n < value.size() && value[n] >= 'A' && value[n] <= 'Z') ++n;
        // An abbreviation is a run of three to five capital letters. Whether the zone uses it is
        // decided after the loop.
        if (n < 3 || n > 5) {
          ok = false;
          break;
        }
        zone_name = std::string(value.substr(0, n));
        value.remove_prefix(n);
        break;
      }
      case kFracSecond0: {
        size_t ndigit = 1 + ch.frac_digits;
        // The 0 form is strict: it needs the layout's separator and exactly frac_digits digits,
        // unlike the optional 9 form below.
        if (value.size() < ndigit || value[0] != ch.frac_sep) {
          ok = false;
          break;
        }
        std::string digits;
        for (size_t i = 1; i < ndigit; ++i) {
          if (!IsDigitAt(value, i)) ok = false;
          digits += value[i];
        }
        if (!ok) break;
        digits.resize(9, '0');
        nsec = std::stoi(digits.substr(0, 9));
        value.remove_prefix(ndigit);
        break;
      }
      case kFracSecond9: {
        if (value.size() < 2 || (value[0] != '.' && value[0] != ',') || !IsDigitAt(value, 1))
          break;  // optional
        // Takes nine digits at most; a tenth stays in value for whatever follows in the layout.
        size_t n = 1;
        while (n < 10 && IsDigitAt(value, n)) ++n;
        std::string digits(value.substr(1, n - 1));
        digits.resize(9, '0');
        nsec = std::stoi(digits);
        value.remove_prefix(n);
        break;
      }
      case kNone:
        break;
    }
    if (!ok) return err(std_str, hold);
  }
  // Done after the loop because the marker may come before the hour. 9 PM becomes 21, 12 PM stays
  // 12 and 12 AM becomes 0.
  if (pm_set && pm && hour < 12) hour += 12;
  if (pm_set && !pm && hour == 12) hour = 0;
  if (yday >= 0) {
    if (yday < 1 || yday > 366) return range_err("day-of-year");
    // Subtracts whole months until the rest fits: day 65 of 2024 goes to 34 after January and 5
    // after February, which is March 5.
    int m = 1, d = yday;
    bool leap = DaysIn(2, year) == 29;
    if (!leap && yday == 366) return range_err("day-of-year");
    while (m <= 12 && d > DaysIn(m, year)) {
      d -= DaysIn(m, year);
      ++m;
    }
    // A month or day that was also given must agree with the day-of-year.
    if ((month >= 0 && month != m) || (day >= 0 && day != d)) return range_err("day-of-year");
    month = m;
    day = d;
  } else {
    if (month < 0) month = 1;
    if (day < 0) day = 1;
  }
  // Checked only now because the limit depends on month and year, which may come after the day in
  // the layout.
  if (day < 1 || day > DaysIn(month, year)) return range_err("day");

  // Seconds of the wall-clock reading taken as if it were UTC. The real instant is this value
  // minus the zone's offset.
  int64_t civil = CivilSeconds(year, month, day, hour, minute, second, 0);
  auto make = [&](int64_t sec, int off, std::string zone) {
    return Time{sec, static_cast<int32_t>(nsec), off, std::move(zone)};
  };
  if (z) return make(civil, 0, "UTC");
  const Zone& loc = zone ? *zone : *UTCZone();
  int off;
  std::string abbrev;
  if (have_offset) {
    int64_t t = civil - zone_offset;
    loc.Lookup(t, off, abbrev);
    // If the zone has this same offset at that instant, its abbreviation is adopted. Otherwise the
    // offset stays as parsed, with whatever name was read, possibly none.
    if (off == zone_offset && (zone_name.empty() || zone_name == abbrev))
      return make(t, off, abbrev);
    return make(t, zone_offset, zone_name);
  }
  if (!zone_name.empty()) {
    loc.Lookup(civil, off, abbrev);
    if (abbrev == zone_name) return InZone(make(civil - off, 0, ""), loc);
    // An abbreviation the zone does not use: the time is read as UTC and
    // keeps the name.
    return make(civil, 0, zone_name);
  }
  // The offset depends on the instant, which is not known yet, so it is guessed from civil and
  // checked at the result. For 01:30 in Berlin on 31 March 2024 the guess is +2, giving 23:30 UTC
  // the day before; there the offset is +1, so the instant becomes 00:30 UTC.
  loc.Lookup(civil, off, abbrev);
  int64_t t = civil - off;
  int off2;
  loc.Lookup(t, off2, abbrev);
  if (off2 != off) t = civil - off2;
  return InZone(make(t, 0, ""), loc);
}

}  // namespace klev::texttemplate

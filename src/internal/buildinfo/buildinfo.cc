#include "internal/buildinfo/buildinfo.h"

#include <ctime>
#include <mutex>

#include "base/format.h"
#include "internal/buildinfo/testing.h"

namespace klev::buildinfo {

// Generated for every build (cmake/buildstamp.cmake): empty in a
// development build.
namespace stamp {
extern const char kVersion[];
extern const char kReleasedAt[];
}  // namespace stamp

namespace {

std::string_view Trim(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

Info& Stamped() {
  static Info* info =
      new Info(Normalize(stamp::kVersion, stamp::kReleasedAt, std::chrono::system_clock::now()));
  return *info;
}

// Taken while the program loads, before main runs.
[[maybe_unused]] const bool kAtStart = (Stamped(), true);

// The zone offset that an RFC 3339 text names: "Z" or "+hh:mm" at its end.
bool OffsetOf(std::string_view s, int* offset, bool* utc) {
  if (s.empty()) return false;
  if (s.back() == 'Z' || s.back() == 'z') {
    *offset = 0;
    *utc = true;
    return true;
  }
  if (s.size() < 6) return false;
  std::string_view z = s.substr(s.size() - 6);
  if ((z[0] != '+' && z[0] != '-') || z[3] != ':') return false;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!digit(z[1]) || !digit(z[2]) || !digit(z[4]) || !digit(z[5])) return false;
  int h = (z[1] - '0') * 10 + (z[2] - '0');
  int m = (z[4] - '0') * 10 + (z[5] - '0');
  *offset = (z[0] == '-' ? -1 : 1) * (h * 3600 + m * 60);
  *utc = false;
  return true;
}

// The zone's abbreviation: "UTC" for "Z"; the local zone's name when the
// offset is the local one at that instant; else the numeric "+0200" form.
std::string ZoneName(base::Time t, int offset, bool utc) {
  if (utc) return "UTC";
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (localtime_r(&secs, &tm) && tm.tm_gmtoff == offset && tm.tm_zone && *tm.tm_zone)
    return tm.tm_zone;
  int a = offset < 0 ? -offset : offset;
  return base::Sprintf("%c%02d%02d", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
}

}  // namespace

Info Normalize(std::string_view version, std::string_view released_at, base::Time now) {
  Info info;
  info.booted_at = now;
  info.version = std::string(Trim(version));
  if (info.version.empty()) info.version = std::string(kDevVersion);
  info.released_at = std::string(Trim(released_at));
  if (info.released_at.empty()) info.released_at = base::FormatRFC3339(now, 0);
  return info;
}

std::string HumanTime(std::string_view rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  int offset = 0;
  bool utc = false;
  if (!t.ok() || !OffsetOf(rfc3339, &offset, &utc)) return std::string(rfc3339);
  base::CivilTime c = base::ToCivil(*t, offset);
  return base::Sprintf("%04d-%02d-%02d %02d:%02d %s", c.year, c.month, c.day, c.hour, c.minute,
                       ZoneName(*t, offset, utc));
}

const std::string& Version() { return Stamped().version; }
const std::string& ReleasedAt() { return Stamped().released_at; }
base::Time BootedAt() { return Stamped().booted_at; }

std::string HumanReleasedAt() {
  // Parsed once; the stamp never changes.
  static const std::string* human = new std::string(HumanTime(ReleasedAt()));
  return *human;
}

namespace testing {

ScopedVersion::ScopedVersion(std::string_view version) : old_(Stamped().version) {
  Stamped().version = Normalize(version, "", BootedAt()).version;
}

ScopedVersion::~ScopedVersion() { Stamped().version = std::move(old_); }

}  // namespace testing

}  // namespace klev::buildinfo

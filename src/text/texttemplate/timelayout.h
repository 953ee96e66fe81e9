// Time layouts written the way templates write them: by example, with the
// reference time Mon Jan 2 15:04:05 MST 2006 ("2006-01-02T15:04:05Z07:00").
// Also the time zones that a template may name.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "text/texttemplate/value.h"

namespace klev::texttemplate {

inline constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";
inline constexpr std::string_view kDefaultLayout = "2006-01-02 15:04:05.999999999 -0700 MST";

// A time zone: UTC, the machine's local zone or a zone of the IANA database.
class Zone {
 public:
  virtual ~Zone() = default;
  virtual std::string Name() const = 0;
  // The offset (seconds east of UTC) and abbreviation in force at instant.
  virtual void Lookup(int64_t unix_seconds, int& offset, std::string& abbrev) const = 0;
};

std::shared_ptr<const Zone> UTCZone();
std::shared_ptr<const Zone> LocalZone();
// "UTC" or the empty name give UTC, "Local" the local zone; other names are
// looked up in the zone database. Names with "..", a leading slash or
// characters outside letters, digits and "+-_/" are refused.
base::Result<std::shared_ptr<const Zone>> LoadZone(std::string_view name);
// Where LoadZone reads the database ("/usr/share/zoneinfo" by default).
void SetZoneInfoRoot(std::string root);

// The same instant shown in the zone.
Time InZone(const Time& t, const Zone& zone);

std::string FormatLayout(const Time& t, std::string_view layout);

// Parses value by layout. A value without zone information is read in
// zone (UTC when null); a numeric offset is kept as given.
base::Result<Time> ParseLayout(std::string_view layout, std::string_view value,
                               const Zone* zone = nullptr);

}  // namespace klev::texttemplate

// Helpers shared by the checker and its probes.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/time.h"

namespace klev::health {

// The expiry rule: due when at most a third of the lifetime is left, in
// integer nanoseconds saturated at the largest duration.
bool Due(base::Time notBefore, base::Time notAfter, base::Time now);
// RFC 3339 with whole seconds: UTC, or the machine's zone.
std::string FormatReasonTime(base::Time t, bool local);
// Whole seconds since the epoch as a time, clamped to what a time holds
// (certificates may run to the year 9999).
base::Time TimeFromSeconds(int64_t seconds);
// The error the given one wraps, or itself when it wraps none.
base::Error UnwrapOnce(const base::Error& err);

}  // namespace klev::health

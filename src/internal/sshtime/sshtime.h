// The validity fields of SSH certificates as times: seconds since the Unix
// epoch, where the largest value means "forever". Times past the end of the
// year 9999 are read as its last second, so a certificate that never
// expires compares and prints as valid until then.
//
// The times are x509::Time values: a nanosecond clock ends in 2262. Both
// calls are pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <utility>

#include "crypto/x509/timestamp.h"
#include "crypto/sshutil/certificate.h"

namespace klev::sshtime {

// 9999-12-31T23:59:59Z.
inline constexpr uint64_t kMaxUnixSeconds = 253402300799;

// The time that many seconds after the Unix epoch, at most kMaxUnixSeconds.
x509::Time Unix(uint64_t seconds);

// The certificate's valid-after and valid-before fields, in that order.
std::pair<x509::Time, x509::Time> Bounds(const sshutil::SSHCertificate& cert);

}  // namespace klev::sshtime

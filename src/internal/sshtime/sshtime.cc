/*
 * Turns certificate validity seconds into x509::Time values, capped at kMaxUnixSeconds.
 */
#include "internal/sshtime/sshtime.h"

#include <algorithm>

namespace klev::sshtime {

x509::Time Unix(uint64_t seconds) {
  // The cap comes before the cast, so 2^63 cannot turn negative.
  return x509::Time::FromUnix(static_cast<int64_t>(std::min(seconds, kMaxUnixSeconds)));
}

std::pair<x509::Time, x509::Time> Bounds(const sshutil::SSHCertificate& cert) {
  return {Unix(cert.valid_after), Unix(cert.valid_before)};
}

}  // namespace klev::sshtime

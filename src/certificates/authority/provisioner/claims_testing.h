// The global claims the provisioner tests start from, as a CA's
// configuration would set them.
#pragma once

#include <chrono>

#include "certificates/authority/provisioner/claims.h"

namespace klev::provisioner {

// TLS certificates of 5 minutes up to maxTLS (defaultTLS unless asked),
// user SSH certificates of 5 minutes up to a day (16 hours unless asked),
// host SSH certificates of 5 minutes up to 30 days (30 days unless asked);
// the SSH CA on when sshCA; renewal allowed, but not after expiry.
inline Claims TestGlobalClaims(bool sshCA, std::chrono::hours maxTLS = std::chrono::hours(24),
                               std::chrono::hours defaultTLS = std::chrono::hours(24)) {
  using std::chrono::hours;
  using std::chrono::minutes;
  Claims g;
  g.MinTLSDur = Duration(minutes(5));
  g.MaxTLSDur = Duration(maxTLS);
  g.DefaultTLSDur = Duration(defaultTLS);
  g.MinUserSSHDur = Duration(minutes(5));
  g.MaxUserSSHDur = Duration(hours(24));
  g.DefaultUserSSHDur = Duration(hours(16));
  g.MinHostSSHDur = Duration(minutes(5));
  g.MaxHostSSHDur = Duration(hours(720));
  g.DefaultHostSSHDur = Duration(hours(720));
  g.EnableSSHCA = sshCA;
  g.DisableRenewal = false;
  g.AllowRenewalAfterExpiry = false;
  g.DisableKestrilonExtensions = false;
  return g;
}

}  // namespace klev::provisioner

// Claims: certificate lifetimes and renewal flags, set by the CA for all
// provisioners (the global claims) and by a provisioner for itself. A
// Claimer gives a provisioner's effective values: its own claim where set,
// else the global one, with the minimum and maximum stretched to cover a
// provisioner default that lies outside the global bounds.
//
//   KLEV_ASSIGN_OR_RETURN(auto claimer, provisioner::NewClaimer(own, global));
//   KLEV_TRY(claimer.Validate());
//   base::Duration d = claimer.DefaultTLSCertDuration();
//
// Thread-safety: Claims and Claimer are plain values, fixed once built; a
// const Claimer may be read from several threads.
#pragma once

#include <cstdint>
#include <optional>

#include "base/result.h"
#include "certificates/authority/provisioner/duration.h"

namespace klev::provisioner {

// Every member is optional: absent means not set at this level, and absent
// members are left out of JSON.
struct Claims {
  std::optional<Duration> MinTLSDur;          // "minTLSCertDuration"
  std::optional<Duration> MaxTLSDur;          // "maxTLSCertDuration"
  std::optional<Duration> DefaultTLSDur;      // "defaultTLSCertDuration"
  std::optional<Duration> MinUserSSHDur;      // "minUserSSHCertDuration"
  std::optional<Duration> MaxUserSSHDur;      // "maxUserSSHCertDuration"
  std::optional<Duration> DefaultUserSSHDur;  // "defaultUserSSHCertDuration"
  std::optional<Duration> MinHostSSHDur;      // "minHostSSHCertDuration"
  std::optional<Duration> MaxHostSSHDur;      // "maxHostSSHCertDuration"
  std::optional<Duration> DefaultHostSSHDur;  // "defaultHostSSHCertDuration"
  std::optional<bool> EnableSSHCA;                 // "enableSSHCA"
  std::optional<bool> DisableRenewal;              // "disableRenewal"
  std::optional<bool> AllowRenewalAfterExpiry;     // "allowRenewalAfterExpiry"
  std::optional<bool> DisableKestrilonExtensions;  // "disableKestrilonExtensions"

  friend bool operator==(const Claims&, const Claims&) = default;
};

JSON MarshalJSON(const Claims& c);
// Keys match without regard to letter case; null leaves a member absent.
base::Error UnmarshalJSON(const JSON& j, Claims& c);

// SSH certificate types as the SSH certificate format numbers them.
inline constexpr uint32_t kSSHUserCert = 1;
inline constexpr uint32_t kSSHHostCert = 2;

class Claimer {
 public:
  base::Duration DefaultTLSCertDuration() const;
  base::Duration MinTLSCertDuration() const;
  base::Duration MaxTLSCertDuration() const;
  base::Duration DefaultUserSSHCertDuration() const;
  base::Duration MinUserSSHCertDuration() const;
  base::Duration MaxUserSSHCertDuration() const;
  base::Duration DefaultHostSSHCertDuration() const;
  base::Duration MinHostSSHCertDuration() const;
  base::Duration MaxHostSSHCertDuration() const;
  bool IsDisableRenewal() const;
  bool AllowRenewalAfterExpiry() const;
  bool IsDisableKestrilonExtensions() const;
  bool IsSSHCAEnabled() const;
  // The user default for type 1, the host default for type 2; type 0 fails
  // with "ssh certificate type has not been set", any other with "ssh
  // certificate has an unknown type: %d".
  base::Result<base::Duration> DefaultSSHCertDuration(uint32_t certType) const;
  // Every member set to its effective value.
  provisioner::Claims Claims() const;
  // Checks the TLS family: positive bounds and default, min <= default <= max.
  base::Error Validate() const;

 private:
  friend base::Result<Claimer> NewClaimer(const std::optional<provisioner::Claims>& claims,
                                          const provisioner::Claims& global);
  Claimer(std::optional<provisioner::Claims> claims, provisioner::Claims global)
      : claims_(std::move(claims)), global_(std::move(global)) {}

  std::optional<provisioner::Claims> claims_;
  provisioner::Claims global_;
};

// The Claimer of a provisioner's own claims (absent as a whole or member by
// member) over the global claims, which must set every member: a global
// claim that is missing is refused rather than read as zero.
base::Result<Claimer> NewClaimer(const std::optional<Claims>& claims, const Claims& global);

}  // namespace klev::provisioner

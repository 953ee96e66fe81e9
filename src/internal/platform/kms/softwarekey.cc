/*
 * Deletes a software key through the CAPI key manager of its provider, and works out from the
 * process identity what a failed deletion means. The judging functions get the identity from
 * currentIdentity, which shares one mutex-guarded cache across the process. A bad-keyset error
 * alone proves nothing: the key counts as gone only if this identity could have reached its
 * keyset.
 */
#include "internal/platform/kms/softwarekey.h"

#include <mutex>
#include <optional>

#include "base/fold.h"
#include "base/format.h"
#include "crypto/kms/capi/capi.h"
#include "crypto/kms/uri/uri.h"
#include "internal/platform/kms/naming.h"

namespace klev::platformkms {
namespace {

struct identityCache {
  std::mutex mu;
  std::optional<keyscope::Identity> identity;
  std::function<keyscope::Identity()> lookup;
};

identityCache& cache() {
  static identityCache c;
  return c;
}

}  // namespace

keyscope::Identity currentIdentity() {
  auto& c = cache();
  std::lock_guard lock(c.mu);
  if (c.identity) return *c.identity;
  // The look-up runs with the lock held, so a replacement must not call back into currentIdentity
  // or setIdentityLookup: the mutex is not recursive.
  keyscope::Identity id = c.lookup ? c.lookup() : keyscope::CurrentIdentity();
  // An identity without a SID may be a passing failure: look again next time.
  if (!id.SID.empty()) c.identity = id;
  return id;
}

void setIdentityLookup(std::function<keyscope::Identity()> lookup) {
  auto& c = cache();
  std::lock_guard lock(c.mu);
  c.lookup = std::move(lookup);
  c.identity.reset();
}

base::Error DeleteSoftwareKey(const base::Context& ctx, std::string_view provider,
                              std::string_view container, std::string_view location) {
  if (provider.empty() || container.empty()) {
    return base::Errorf("a software key needs a provider and a container, got %q and %q",
                        std::string(provider), std::string(container));
  }
  auto km = capi::New(
      ctx, {.Type = apiv1::kCAPIKMS,
            .URI = uri::New("capi", uri::ValueMap{{"provider", {std::string(provider)}}}).String()});
  if (!km.ok()) return base::Errorf("failed opening %s: %w", std::string(provider), km.error());
  base::Error err = (*km)->DeleteKey(
      {.Name = uri::New("capi", uri::ValueMap{{"key", {std::string(container)}},
                                              {"store-location", {std::string(location)}}})
                   .String()});
  (*km)->Close();
  return err;
}

bool isBadKeyset(const base::Error& err) {
  // Goes by the message text, so wrapping an error must keep the code's name in it.
  return err && err.Message().find("NTE_BAD_KEYSET") != std::string::npos;
}

bool KeyIsGone(const base::Error& err, std::string_view location, std::string_view ownerSID) {
  if (!isBadKeyset(err)) return false;
  keyscope::Identity id = currentIdentity();
  return keysetReachable(location, ownerSID, id.SID, id.IsLocalSystem, id.IsElevated);
}

bool ForeignKeyset(std::string_view location, std::string_view ownerSID) {
  if (location != "user" || ownerSID.empty()) return false;
  keyscope::Identity id = currentIdentity();
  // SIDs are compared without regard to ASCII case. If the process's own SID is unknown, the
  // keyset is not called foreign.
  return !id.SID.empty() && !base::EqualFoldASCII(id.SID, ownerSID);
}

bool RecordedKeysetReachable(bool machineKey) {
  keyscope::Identity id = currentIdentity();
  // Elevation opens only machine keys; a user-scope record needs LocalSystem.
  return id.IsLocalSystem || (machineKey && id.IsElevated);
}

}  // namespace klev::platformkms

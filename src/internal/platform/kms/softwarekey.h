// Deleting a recorded software key and judging a failed deletion: the
// reset deletes the keys of the software-key records and must tell a key
// that is really gone from one in a keyset this process cannot see.
//
//   if (platformkms::ForeignKeyset(rec.StoreLocation, rec.Owner)) keep(rec);
//   auto err = platformkms::DeleteSoftwareKey(ctx, rec.Provider, rec.Container, rec.StoreLocation);
//   if (err && !platformkms::KeyIsGone(err, rec.StoreLocation, rec.Owner)) keep(rec);
//
// The process identity is looked up once a look-up gave a SID and kept for
// the life of the process; every call is safe from any thread.
#pragma once

#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "internal/platform/keyscope/keyscope.h"

namespace klev::platformkms {

// Deletes the container from the provider's keyset of the location (given
// to the key manager unchanged, also when empty).
base::Error DeleteSoftwareKey(const base::Context& ctx, std::string_view provider,
                              std::string_view container, std::string_view location);

// The key storage says the container does not exist.
bool isBadKeyset(const base::Error& err);
// A bad-keyset error for a keyset this process would see: the key is gone.
bool KeyIsGone(const base::Error& err, std::string_view location, std::string_view ownerSID);
// A user key of another account, which only that account can delete.
bool ForeignKeyset(std::string_view location, std::string_view ownerSID);
// Whether a missing TPM key container of the record's scope would be
// visible to this process, so that its record may go.
bool RecordedKeysetReachable(bool machineKey);

// The process identity, cached once it has a SID.
keyscope::Identity currentIdentity();
// Replaces the look-up behind currentIdentity and clears the cache; an
// empty function restores the real one. For tests.
void setIdentityLookup(std::function<keyscope::Identity()> lookup);

}  // namespace klev::platformkms

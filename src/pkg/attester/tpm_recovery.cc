// The TPM attester's repairs of drift between key records and key
// containers, the probe of a found key, and its two deletions.
#include <algorithm>

#include "crypto/kms/uri/uri.h"
#include "crypto/tpm/ak.h"
#include "crypto/tpm/key.h"
#include "crypto/tpm/signer.h"
#include "crypto/tpm/storage/dirstore.h"
#include "internal/platform/kms/naming.h"
#include "pkg/attester/tpm.h"

namespace klev::attester {

namespace {

// Signed and verified within a single probeSigner call and never stored, so the text only has to
// stay the same for the length of that call.
constexpr std::string_view kProbeText = "kestrilon agent resume probe";

// The TPM handle, the record store and the key manager each report a missing object with their own
// error value. Deletions use this to count an object that is already gone as deleted, and record
// reads use it to tell "no record" from a failed read.
bool IsNotFound(const base::Error& err) {
  return base::Is(err, tpm::ErrNotFound) || base::Is(err, storage::ErrNotFound) ||
         base::Is(err, apiv1::ErrNotFound);
}

// Recognises the case by message text, and both fragments must occur: a mint that failed for
// another reason does not count, nor does an existing key reported outside a mint. An empty error
// gives false.
bool IsKeyContainerPresent(const base::Error& err) {
  if (!err) return false;
  std::string text = err.Message();
  return text.find("pcp failed to mint application key:") != std::string::npos &&
         text.find("NCrypt persisted key already exists") != std::string::npos;
}

// Each caller opens a fresh store with a cache of size 0, because a decision to delete or restore
// a record should rest on what the directory holds now.
std::shared_ptr<storage::Dirstore> UncachedStore(const std::string& dir) {
  return storage::NewDirstore(dir, {storage::WithCacheSize(0)});
}

}  // namespace

// A matching public key does not show that the private half can still be used, so this makes one
// real signature and checks it. The hash follows the key: none for Ed25519, the digest matching
// the curve for ECDSA (P-384 takes SHA-384), SHA-256 for RSA. Another curve or key type is an
// error before anything is signed.
base::Error probeSigner(keys::Signer& signer) {
  keys::PublicKey pub = signer.Public();
  keys::SignerOpts opts;
  switch (pub.Type()) {
    case keys::KeyType::kEd25519:
      // Ed25519 signs the message itself, so with kNone the digest step below is skipped and the
      // raw text goes to the signer.
      opts.hash = keys::Hash::kNone;
      break;
    case keys::KeyType::kECDSA: {
      std::string curve = pub.Curve();
      if (curve == "P-256") {
        opts.hash = keys::Hash::kSHA256;
      } else if (curve == "P-384") {
        opts.hash = keys::Hash::kSHA384;
      } else if (curve == "P-521") {
        opts.hash = keys::Hash::kSHA512;
      } else {
        return base::Errorf("elliptic curve %s is not supported",
                            curve.empty() ? std::string("unknown") : curve);
      }
      break;
    }
    case keys::KeyType::kRSA:
      opts.hash = keys::Hash::kSHA256;
      break;
    default:
      return base::Errorf("key type %s is not supported", "unknown");
  }
  std::span<const uint8_t> text(reinterpret_cast<const uint8_t*>(kProbeText.data()),
                                kProbeText.size());
  Bytes message(text.begin(), text.end());
  // The same buffer must go to Sign and Verify. For a P-256 key the 28-byte text becomes a 32-byte
  // SHA-256 digest here, and both calls get that digest.
  if (opts.hash != keys::Hash::kNone) {
    KLEV_ASSIGN_OR_RETURN(message, keys::Digest(opts.hash, text));
  }
  auto sig = signer.Sign(message, opts);
  if (!sig.ok()) return base::Errorf("test signature failed: %w", sig.error());
  base::Error verr = pub.Verify(message, *sig, opts);
  if (!verr) return nullptr;
  if (pub.Type() == keys::KeyType::kRSA)
    return base::Errorf("test signature does not verify: %w", verr);
  return base::New("test signature does not verify");
}

// Deletes the AK's record when the hardware key behind it is gone, so that a new AK can be created
// under the same name. A null return does not mean the AK works: it is also the answer for
// unrelated load errors, for a missing record and for a keyset this process cannot see.
base::Error TPMAttester::recoverOrphanedAgentAK(const base::Context& ctx) {
  auto ak = tpm_->GetAK(ctx, agentAKName_);
  base::Error cause;
  if (!ak.ok()) {
    cause = ak.error();
  } else {
    // Getting the AK is not taken as proof that its key is there; asking for its parameters gives
    // a missing key a second chance to show.
    auto params = (*ak)->AttestationParameters(ctx);
    cause = params.ok() ? base::Error() : params.error();
  }
  // A working AK arrives here with an empty cause, so this relies on HardwareKeyMissing being
  // false for an empty error. Other failures also leave the record untouched.
  if (!platformkms::HardwareKeyMissing(cause)) return nullptr;

  auto store = UncachedStore(storageDir_);
  auto record = store->GetAK(agentAKName_);
  if (!record.ok()) {
    if (IsNotFound(record.error())) return nullptr;
    return base::Errorf("failed reading AK record %q: %w", agentAKName_, record.error());
  }
  // A container hidden from this process looks just like a deleted one, and deleting its record
  // would orphan a live key. For example, a machine-scope record is kept when neither uid nor euid
  // is 0, and a user-scope record is kept when only euid is 0.
  if (!RecordedKeysetReachable(record->MachineKey, identity())) {
    logger_.Info(
        "agent AK container not found from a process that cannot see its keyset; leaving the "
        "blob in place",
        "name", agentAKName_, "machineKey", record->MachineKey, "cause", cause);
    return nullptr;
  }
  logger_.Warn("agent AK blob exists but its backing TPM key is missing; recreating the AK", "name",
               agentAKName_, "machineKey", record->MachineKey, "cause", cause);
  if (base::Error err = store->DeleteAK(agentAKName_); err && !IsNotFound(err))
    return base::Errorf("failed deleting orphaned AK blob %q: %w", agentAKName_, err);
  logger_.Info("removed orphaned AK blob; a new AK will be created", "name", agentAKName_);
  return nullptr;
}

// Has three outcomes: an error when the record could not be read or deleted, an empty optional
// when nothing was removed, and the removed record itself. The caller needs that record to put it
// back if the new key cannot be created.
base::Result<std::optional<storage::Key>> TPMAttester::recoverMissingEndpointKey(
    const base::Context&, const std::string& keyName, const base::Error& loadErr) {
  if (!platformkms::HardwareKeyMissing(loadErr)) return std::optional<storage::Key>();
  auto store = UncachedStore(storageDir_);
  auto record = store->GetKey(keyName);
  if (!record.ok()) {
    if (IsNotFound(record.error())) return std::optional<storage::Key>();
    return base::Errorf("failed reading key record %q: %w", keyName, record.error());
  }
  if (!RecordedKeysetReachable(record->MachineKey, identity())) {
    logger_.Info(
        "key container not found from a process that cannot see its keyset; leaving the record "
        "in place",
        "name", keyName, "machineKey", record->MachineKey, "cause", loadErr);
    return std::optional<storage::Key>();
  }
  logger_.Warn(
      "endpoint key record exists but its container is gone; minting a new key under the same "
      "name, and the endpoint re-orders its certificate under that key (an SSH endpoint's public "
      "key changes with it)",
      "name", keyName, "machineKey", record->MachineKey, "cause", loadErr);
  if (base::Error err = store->DeleteKey(keyName); err && !IsNotFound(err))
    return base::Errorf("failed deleting key record %q: %w", keyName, err);
  return std::optional<storage::Key>(*record);
}

// Tries to create the key at most twice, with the record's removal in between. Whenever the repair
// does not succeed, the error returned is or wraps the first one; the second attempt's error is
// only logged.
base::Error TPMAttester::ensureEndpointKeyExists(const base::Context& ctx,
                                                 const std::string& keyURI,
                                                 const std::string& keyName) {
  // The copy taken under the lock: Close moves the member out.
  auto km = keyManager();
  if (!km) return base::New("failed creating key: attester is closed");
  base::Error first = ensureKeyExists(*km, keyURI);
  if (!first) return nullptr;
  // This is the opposite drift, a container without a record. Removing a record cannot cure it, so
  // it returns before the recovery step.
  if (IsKeyContainerPresent(first)) {
    logger_.Warn(
        "endpoint key container exists but no record names it; every order for this endpoint "
        "fails until the container is removed or the device is reset",
        "name", keyName, "error", first);
    return first;
  }
  auto removed = recoverMissingEndpointKey(ctx, keyName, first);
  if (!removed.ok())
    return base::Errorf("%w (and removing its record failed: %w)", first, removed.error());
  // Nothing was removed, so a second attempt would meet the same state.
  if (!*removed) return first;
  base::Error second = ensureKeyExists(*km, keyURI);
  if (!second) return nullptr;
  logger_.Warn(
      "creating the endpoint key after removing its record failed; restoring the record and "
      "failing the order with the load error (one reason is a container found present after all)",
      "name", keyName, "machineKey", (*removed)->MachineKey, "containerPresent",
      IsKeyContainerPresent(second), "cause", first, "createError", second);
  // Puts the record back so that a failed repair leaves the store as it was found, and a later
  // order can detect the missing container and try again.
  if (base::Error err = UncachedStore(storageDir_)->AddKey(**removed))
    return base::Errorf("%w (and restoring its record failed: %w)", first, err);
  return first;
}

base::Error TPMAttester::renameEndpointKeyRecord(const std::string&, const std::string&) {
  // A record names the key container it was created with; renaming the
  // record alone would leave it pointing at a container of another name.
  return base::New("key records are bound to the name of their key container");
}

// Gathers the attested keys that carry the endpoint's stable name or a per-order name, picks one,
// and proves it with probeSigner. The signer is published in endpointSigners_ only after that, so
// a failed resume leaves the map unchanged.
base::Result<EndpointSigner> TPMAttester::ResumeEndpointCredential(
    const base::Context& ctx, const std::string& endpoint_id, const std::string& endpoint_name,
    const keys::PublicKey& public_key) {
  if (endpoint_name.empty()) return base::New("endpointName must not be empty");
  if (endpoint_id.empty()) return base::New("endpointID must not be empty");
  std::string stable = StableEndpointKeyName(endpoint_name, endpoint_id);
  auto listed = tpm_->ListKeys(ctx);
  if (!listed.ok()) return base::Errorf("error listing keys: %w", listed.error());

  std::vector<std::shared_ptr<tpm::Key>> candidates;
  std::shared_ptr<tpm::Key> exact;
  for (const auto& k : *listed) {
    if (!k->WasAttested()) continue;
    if (k->Name() == stable) {
      exact = k;
      candidates.push_back(k);
    } else if (platformkms::IsLegacyEndpointKeyName(k->Name(), endpoint_name)) {
      candidates.push_back(k);
    }
  }
  // Wrapping ErrNoResumableEndpointKey lets a caller tell "nothing to resume" from a failure.
  if (candidates.empty())
    return base::Errorf("endpoint %q: %w", endpoint_name, ErrNoResumableEndpointKey);

  std::shared_ptr<tpm::Key> chosen;
  if (candidates.size() == 1) {
    chosen = candidates.front();
  } else {
    // With several candidates the stored public key decides. Given a stable key S and a per-order
    // key P, a public key equal to P's selects P; with no public key, S is taken. Without S and
    // without a match, the call fails rather than guess.
    if (public_key) {
      if (exact && exact->Public().Equal(public_key)) {
        chosen = exact;
      } else {
        for (const auto& k : candidates) {
          if (k->Public().Equal(public_key)) {
            chosen = k;
            break;
          }
        }
      }
    }
    if (!chosen) chosen = exact;
    if (!chosen)
      return base::Errorf("endpoint %q has %d candidate keys and no stored credential selects one",
                          endpoint_name, static_cast<int>(candidates.size()));
  }

  std::string keyName = chosen->Name();
  auto signer = tpm_->GetSigner(ctx, keyName);
  if (!signer.ok()) return base::Errorf("failed creating signer for %q: %w", keyName, signer.error());
  if (base::Error err = probeSigner(**signer))
    return base::Errorf("existing key %q is unusable: %w", keyName, err);

  // A rename is tried only when no attested key already holds the stable name. Its failure does
  // not fail the resume: keyName stays as it was, and the endpoint goes on with the per-order
  // name.
  if (keyName != stable && !exact) {
    if (base::Error err = renameEndpointKeyRecord(keyName, stable)) {
      // Matches the wording of the error from renameEndpointKeyRecord, so the two texts must
      // change together; otherwise this expected refusal would be logged as a warning.
      if (err.Message().find("bound to the name of their key container") != std::string::npos)
        logger_.Info("keeping the key's per-order name", "from", keyName, "to", stable, "error", err);
      else
        logger_.Warn("keeping the key's per-order name", "from", keyName, "to", stable, "error", err);
    } else {
      logger_.Info("moved the endpoint's key to its stable name", "from", keyName, "to", stable);
      keyName = stable;
    }
  }
  EndpointSigner out{*signer, keyName};
  {
    // Takes the lock exclusively because this writes the map; an earlier signer for the same
    // endpoint_id is replaced.
    std::unique_lock lock(endpointM_);
    endpointSigners_[endpoint_id] = out;
  }
  return out;
}

// With prefix "web" and keep "web-11223344", an attested "web-0a1b2c3d" is deleted, while
// "web-11223344" and a plain "web" stay. One key's failed deletion is logged and left out of the
// result, and the loop goes on, so callers must compare names to learn what remains.
base::Result<std::vector<std::string>> TPMAttester::CleanupSupersededAttestedKeys(
    const base::Context& ctx, const std::string& prefix, const std::string& keep) {
  if (prefix.empty()) return base::New("prefix must not be empty");
  auto listed = tpm_->ListKeys(ctx);
  if (!listed.ok()) return base::Errorf("error listing keys: %w", listed.error());
  std::vector<std::string> deleted;
  for (const auto& k : *listed) {
    if (!k->WasAttested() || k->Name() == keep ||
        !platformkms::IsLegacyEndpointKeyName(k->Name(), prefix))
      continue;
    logger_.Debug("deleting superseded key", "name", k->Name());
    base::Error err = tpm_->DeleteKey(ctx, k->Name());
    if (err && !base::Is(err, tpm::ErrNotFound)) {
      logger_.Warn("failed deleting superseded key", "name", k->Name(), "error", err);
      continue;
    }
    deleted.push_back(k->Name());
  }
  return deleted;
}

base::Error TPMAttester::Cleanup(const base::Context& ctx) { return CleanupKeeping(ctx, {}); }

// The name prefix covers both the identity and the bootstrap keys. A failed deletion does not stop
// the loop: failures are collected and joined, so as many keys as possible go in one pass.
base::Error TPMAttester::CleanupKeeping(const base::Context& ctx,
                                        const std::vector<std::string>& keep) {
  auto listed = tpm_->ListKeys(ctx);
  if (!listed.ok()) return base::Errorf("error listing keys: %w", listed.error());
  std::vector<base::Error> failures;
  for (const auto& k : *listed) {
    if (!k->Name().starts_with("klev-agent-")) continue;
    if (std::find(keep.begin(), keep.end(), k->Name()) != keep.end()) {
      logger_.Debug("keeping key", "name", k->Name());
      continue;
    }
    logger_.Debug("clearing key", "name", k->Name());
    base::Error err = tpm_->DeleteKey(ctx, k->Name());
    if (err && !base::Is(err, tpm::ErrNotFound)) {
      logger_.Error("failed deleting key", "name", k->Name(), "error", err);
      failures.push_back(base::Errorf("failed deleting key %q: %w", k->Name(), err));
    }
  }
  if (failures.empty()) return nullptr;
  return base::Join(failures);
}

// Checks the name, the public key and a test signature before changing any member, so a failed
// resume leaves the current identity in place.
base::Error TPMAttester::ResumeIdentity(const base::Context& ctx, const std::string& keyName,
                                        const keys::PublicKey& public_key) {
  if (!platformkms::isAgentIdentityKeyName(keyName))
    return base::Errorf("%q does not name an agent identity key", keyName);
  if (!public_key) return base::New("the identity certificate holds no public key");
  if (!keyManager()) return base::New("failed resuming the identity key: attester is closed");
  auto signer = tpm_->GetSigner(ctx, keyName);
  if (!signer.ok())
    return base::Errorf("failed creating signer for %q: %w", keyName, signer.error());
  // The name alone does not prove that this is the certificate's key, since a different key could
  // be stored under it.
  if (!(*signer)->Public().Equal(public_key))
    return base::Errorf("key %q does not hold the identity certificate's public key", keyName);
  if (base::Error err = probeSigner(**signer))
    return base::Errorf("existing key %q is unusable: %w", keyName, err);
  // Taken only now because keyManager() above reads km_, which this mutex guards, and std::mutex
  // must not be locked twice by one thread. The signer and its URI change under one lock, so a
  // reader holding it sees a matching pair.
  std::lock_guard lock(mu_);
  signer_ = *signer;
  keyURI_ = uri::New("kms", uri::ValueMap{{"key-scope", {"machine"}},
                                          {"name", {keyName}},
                                          {"store-location", {"machine"}}})
                .String();
  return nullptr;
}

}  // namespace klev::attester

// The platform backend's key objects: AKs and application keys resting on
// provider keys, reaching the TPM through the provider's command channel.
#include "attest/internal.h"
#include "attest/tpm12.h"
#include "attest/windows_tpm.h"
#include "crypto/tpm/tpm2/commands.h"

namespace klev::attest {

namespace {

// TPM 1.2's well-known authorisation value.
constexpr uint8_t kWellKnownAuth[20] = {};

// The methods that need the provider come through here first, since pcp() belongs to windowsTPM;
// another backend gives an error naming its type. The pointer is tpm itself, borrowed for the
// call.
base::Result<windowsTPM*> Backend(tpmBase& tpm) {
  auto* t = dynamic_cast<windowsTPM*>(&tpm);
  if (!t) return base::Errorf("expected *windowsTPM, got %s", tpm.TypeName());
  return t;
}

// Whether the object still holds its handle: a platform backend that
// closed first freed it already.
bool OwnsHandle(tpmBase& tpm, NCRYPT_KEY_HANDLE h) {
  auto* t = dynamic_cast<windowsTPM*>(&tpm);
  // With another kind of backend there is nothing to ask, so the object counts as the owner and
  // frees the handle.
  return !t || t->release(h);
}

}  // namespace

// --- windowsAK12 ---

base::Result<Bytes> windowsAK12::marshal() const {
  // No private blob is stored, so the provider's key name is what ties this record to the key.
  serializedKey k;
  k.Encoding = keyEncoding::kOSManaged;
  k.TPMVersion = attest::TPMVersion::k12;
  k.Public = public_;
  k.Name = pcpKeyName_;
  return k.Serialize();
}

AttestationParameters windowsAK12::attestationParameters() const {
  return AttestationParameters{public_, false, {}, {}, {}};
}

base::Result<std::pair<Bytes, Bytes>> windowsAK12::blobs() const {
  return base::New("not implemented");
}

base::Result<CertificationParameters> windowsAK12::certify(tpmBase&, const KeyHandle&,
                                                           std::span<const uint8_t>) {
  return base::New("not implemented");
}

base::Error windowsAK12::close(tpmBase& tpm) {
  if (!hnd_) return {};
  // The member is cleared before the release, so a second close returns at once, even after a
  // failed one. A handle the backend has already freed must not be closed again, hence the
  // ownership test.
  NCRYPT_KEY_HANDLE h = hnd_;
  hnd_ = 0;
  if (!OwnsHandle(tpm, h)) return {};
  return closeNCryptObject(h);
}

base::Result<Bytes> windowsAK12::activateCredential(tpmBase& tpm, const EncryptedCredential& in,
                                                    const EK*) {
  KLEV_ASSIGN_OR_RETURN(windowsTPM * t, Backend(tpm));
  // For 1.2 the provider recovers just a key from Credential; the secret is then decrypted with it
  // here.
  KLEV_ASSIGN_OR_RETURN(Bytes key, t->pcp().ActivateCredential(hnd_, in.Credential));
  auto out = decryptCredential(key, in.Secret);
  // Wiped whether or not the decryption succeeded, before the result is returned.
  OPENSSL_cleanse(key.data(), key.size());
  return out;
}

base::Result<Quote> windowsAK12::quote(tpmBase& tpm, std::span<const uint8_t> nonce, HashAlg alg,
                                       const std::vector<int>& pcrs) {
  if (alg != HashAlg::kSHA1)
    return base::Errorf("only SHA1 algorithms supported on TPM 1.2, not %v", alg);
  KLEV_ASSIGN_OR_RETURN(windowsTPM * t, Backend(tpm));
  auto keyHandle = t->pcp().TPMKeyHandle(hnd_);
  if (!keyHandle.ok()) return base::Errorf("TPMKeyHandle() failed: %v", keyHandle.error());
  auto ch = t->pcp().TPMCommandInterface();
  if (!ch.ok()) return base::Errorf("TPMCommandInterface() failed: %v", ch.error());
  auto q = tpm12::Quote(**ch, *keyHandle, nonce, pcrs, kWellKnownAuth);
  if (!q.ok()) return base::Errorf("Quote() failed: %v", q.error());
  // TPM_Quote returns the signature and the composite but not the structure it signed, so that is
  // rebuilt from the same nonce and PCRs. validate12Quote checks the signature over these bytes,
  // so any difference from what the TPM signed fails there.
  auto info = tpm12::NewQuoteInfo(nonce, pcrs, q->pcrComposite);
  if (!info.ok()) return base::Errorf("failed to construct Quote Info: %v", info.error());
  return Quote{attest::TPMVersion::k12, std::move(*info), std::move(q->signature)};
}

// --- windowsAK20 ---

base::Result<Bytes> windowsAK20::marshal() const {
  serializedKey k;
  k.Encoding = keyEncoding::kOSManaged;
  k.TPMVersion = attest::TPMVersion::k20;
  k.Public = public_;
  k.CreateData = createData_;
  k.CreateAttestation = createAttestation_;
  k.CreateSignature = createSignature_;
  k.Name = pcpKeyName_;
  return k.Serialize();
}

AttestationParameters windowsAK20::attestationParameters() const {
  return AttestationParameters{public_, false, createData_, createAttestation_, createSignature_};
}

CertificationParameters windowsAK20::certificationParameters() const {
  return CertificationParameters{public_, {}, createAttestation_, createSignature_};
}

base::Result<std::pair<Bytes, Bytes>> windowsAK20::blobs() const {
  return base::New("not implemented");
}

std::optional<KeyHandle> windowsAK20::handle() const {
  // This is the provider's handle, not a TPM handle; certify accepts this kind and resolves it
  // itself. The AK still owns it and frees it in close.
  return KeyHandle{KeyHandle::Kind::kPlatform, hnd_};
}

base::Error windowsAK20::close(tpmBase& tpm) {
  // A flag marks the close, as hnd_ keeps its value. It is set before the release, so a failed
  // close is not tried again and the handle is not freed twice.
  if (closed_) return {};
  closed_ = true;
  if (!OwnsHandle(tpm, hnd_)) return {};
  return closeNCryptObject(hnd_);
}

base::Result<Bytes> windowsAK20::activateCredential(tpmBase& tpm, const EncryptedCredential& in,
                                                    const EK*) {
  KLEV_ASSIGN_OR_RETURN(windowsTPM * t, Backend(tpm));
  // The provider takes one blob, credential then secret, and its answer is returned as it is,
  // without the separate decryption that 1.2 needs.
  Bytes blob = in.Credential;
  blob.insert(blob.end(), in.Secret.begin(), in.Secret.end());
  return t->pcp().ActivateCredential(hnd_, blob);
}

base::Result<Quote> windowsAK20::quote(tpmBase& tpm, std::span<const uint8_t> nonce, HashAlg alg,
                                       const std::vector<int>& pcrs) {
  KLEV_ASSIGN_OR_RETURN(windowsTPM * t, Backend(tpm));
  // Commands on the raw channel address keys by TPM handle, so the provider's handle is translated
  // first.
  auto akHandle = t->pcp().TPMKeyHandle(hnd_);
  if (!akHandle.ok()) return base::Errorf("TPMKeyHandle() failed: %v", akHandle.error());
  auto ch = t->pcp().TPMCommandInterface();
  if (!ch.ok()) return base::Errorf("TPMCommandInterface() failed: %v", ch.error());
  tpm2::Commands cmds(**ch);
  return quote20(cmds, *akHandle, TPMAlg(alg), nonce, pcrs);
}

base::Result<CertificationParameters> windowsAK20::certify(
    tpmBase& tpm, const KeyHandle& handle, std::span<const uint8_t> qualifyingData) {
  KLEV_ASSIGN_OR_RETURN(windowsTPM * t, Backend(tpm));
  // The value is cast to an NCRYPT_KEY_HANDLE below, so a handle of another kind would be misread
  // as a provider key.
  if (handle.kind != KeyHandle::Kind::kPlatform)
    return base::Errorf("expected uinptr, got %s", handle.TypeName());
  auto keyHandle = t->pcp().TPMKeyHandle(static_cast<NCRYPT_KEY_HANDLE>(handle.value));
  if (!keyHandle.ok()) return base::Errorf("TPMKeyHandle() failed: %v", keyHandle.error());
  auto akHandle = t->pcp().TPMKeyHandle(hnd_);
  if (!akHandle.ok()) return base::Errorf("TPMKeyHandle() failed: %v", akHandle.error());
  auto ch = t->pcp().TPMCommandInterface();
  if (!ch.ok()) return base::Errorf("TPMCommandInterface() failed: %v", ch.error());
  TPMT_SIG_SCHEME scheme{};
  // Fixed to RSASSA with SHA-1, unlike quote, which leaves the scheme to the AK; whoever verifies
  // the result must use the same pair.
  scheme.scheme = TPM2_ALG_RSASSA;
  scheme.details.rsassa.hashAlg = TPM2_ALG_SHA1;
  tpm2::Commands cmds(**ch);
  // Qualified because the member of the same name hides the free function.
  return attest::certify(cmds, *keyHandle, *akHandle, qualifyingData, scheme);
}

base::Result<Bytes> windowsAK20::sign(tpmBase& tpm, std::span<const uint8_t> digest,
                                      const keys::PublicKey& pub, const keys::SignerOpts& opts) {
  KLEV_ASSIGN_OR_RETURN(windowsTPM * t, Backend(tpm));
  auto ch = t->pcp().TPMCommandInterface();
  if (!ch.ok()) return base::Errorf("error getting TPM command interface: %w", ch.error());
  auto keyHandle = t->pcp().TPMKeyHandle(hnd_);
  if (!keyHandle.ok()) return base::Errorf("TPMKeyHandle() failed: %v", keyHandle.error());
  tpm2::Commands cmds(**ch);
  // pub picks the signing routine and must be the public half of this key; for ECDSA it also sets
  // where the digest is cut and the default hash.
  switch (pub.Type()) {
    case keys::KeyType::kECDSA:
      return signECDSA(cmds, *keyHandle, digest, pub, opts);
    case keys::KeyType::kRSA:
      return signRSA(cmds, *keyHandle, digest, opts);
    default:
      return base::Errorf("unsupported signing key type: %s", KeyTypeName(pub));
  }
}

}  // namespace klev::attest

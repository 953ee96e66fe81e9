/*
 * Forwards the public TPM, AK and Key objects to the backend interfaces, adding the few rules that
 * hold for every backend: defaults, kind checks and a minimum log length. A TPM and its Keys share
 * ownership of the backend, while an AK has none and takes the TPM on each call that needs one.
 * Signers made by a Key share its implementation and backend, so they can outlive the Key object.
 * Closing is explicit for AK and Key, and has to happen while the TPM is still open; only TPM
 * closes itself on destruction.
 */
#include "attest/attest.h"

#include "attest/backend.h"

namespace klev::attest {

namespace {

// The shortest event log that holds a log header.
constexpr size_t kMinEventLog = 28;

// Shared ownership keeps the key object and the backend in memory after the Key is gone, but it
// does not keep them open: closing the key or the TPM still affects this signer.
class signer final : public keys::Signer {
 public:
  signer(std::shared_ptr<key> impl, keys::PublicKey pub, std::shared_ptr<tpmBase> backend)
      : impl_(std::move(impl)), pub_(std::move(pub)), backend_(std::move(backend)) {}

  keys::PublicKey Public() const override { return pub_; }

  // The TPM makes the signature; no random source is involved.
  base::Result<Bytes> Sign(std::span<const uint8_t> digest, const keys::SignerOpts& opts) override {
    return impl_->sign(*backend_, digest, pub_, opts);
  }

 private:
  std::shared_ptr<key> impl_;
  keys::PublicKey pub_;
  std::shared_ptr<tpmBase> backend_;
};

}  // namespace

Certificate WrapCertificate(X509* cert) {
  // A null certificate becomes an empty pointer, so callers can test the result directly.
  if (!cert) return nullptr;
  return Certificate(cert, X509_free);
}

std::string String(HashAlg h) {
  switch (h) {
    case HashAlg::kSHA1:
      return "SHA1";
    case HashAlg::kSHA256:
      return "SHA256";
  }
  // Reached for values cast in from outside the enumeration, which is why the switch alone is not
  // enough.
  return base::Sprintf("HashAlg<%d>", static_cast<int>(h));
}

void FormatValue(std::string& out, const base::FormatSpec& spec, HashAlg h) {
  base::fmtimpl::FormatString(out, spec, String(h));
}

keys::Hash CryptoHash(HashAlg h) {
  switch (h) {
    case HashAlg::kSHA1:
      return keys::Hash::kSHA1;
    case HashAlg::kSHA256:
      return keys::Hash::kSHA256;
  }
  // kNone is the only sign of an unknown bank; callers must test for it before hashing.
  return keys::Hash::kNone;
}

uint16_t TPMAlg(HashAlg h) {
  switch (h) {
    case HashAlg::kSHA1:
      return 0x0004;
    case HashAlg::kSHA256:
      return 0x000B;
  }
  // An unknown value is not passed through as a number: 12 gives 0, not 12.
  return 0;
}

std::string String(keyEncoding e) {
  switch (e) {
    case keyEncoding::kInvalid:
      return "invalid";
    case keyEncoding::kOSManaged:
      return "os-managed";
    case keyEncoding::kEncrypted:
      return "encrypted";
    case keyEncoding::kParameterized:
      return "parameterized";
  }
  return base::Sprintf("keyEncoding<%d>", static_cast<int>(e));
}

void FormatValue(std::string& out, const base::FormatSpec& spec, keyEncoding e) {
  base::fmtimpl::FormatString(out, spec, String(e));
}

std::string KeyHandle::TypeName() const {
  return kind == Kind::kTPM ? "tpmutil.Handle" : "uintptr";
}

std::string KeyTypeName(const keys::PublicKey& pub) {
  std::string_view name = keys::TypeName(pub.Type());
  // A key without a type name prints as a placeholder, so messages built from it never have a gap.
  return name.empty() ? "<nil>" : std::string(name);
}

// --- AK ---

AK::AK(std::shared_ptr<ak> impl, std::optional<EK> ek)
    : impl_(std::move(impl)), ek_(std::move(ek)) {}
// Destruction does not call close on the implementation; Close has to be called first.
AK::~AK() = default;

// The TPM passed here, as in the other calls that take one, must be the one that made or loaded
// this AK.
base::Error AK::Close(TPM& tpm) { return impl_->close(*tpm.backend()); }

base::Result<Bytes> AK::Marshal() const { return impl_->marshal(); }

base::Result<Bytes> AK::ActivateCredential(TPM& tpm, const EncryptedCredential& in) {
  // The pointer is null when the AK was built without an EK, and otherwise points into this
  // object, so it must not be kept past the call.
  return impl_->activateCredential(*tpm.backend(), in, ek_ ? &*ek_ : nullptr);
}

base::Result<attest::Quote> AK::Quote(TPM& tpm, std::span<const uint8_t> nonce, HashAlg alg) {
  std::vector<int> all;
  // The implementation wants an explicit list, so the whole bank is spelled out as its 24 indexes.
  for (int i = 0; i < 24; ++i) all.push_back(i);
  return impl_->quote(*tpm.backend(), nonce, alg, all);
}

base::Result<attest::Quote> AK::QuotePCRs(TPM& tpm, std::span<const uint8_t> nonce, HashAlg alg,
                                          const std::vector<int>& pcrs) {
  return impl_->quote(*tpm.backend(), nonce, alg, pcrs);
}

attest::AttestationParameters AK::AttestationParameters() const {
  return impl_->attestationParameters();
}

base::Result<CertificationParameters> AK::Certify(TPM& tpm, const KeyHandle& handle) {
  // No qualifying data goes in; to bind a certification to a nonce, use Recertify with a
  // configuration.
  return impl_->certify(*tpm.backend(), handle, {});
}

base::Result<CertificationParameters> AK::Recertify(
    TPM& tpm, const std::variant<const Key*, KeyHandle>& target, const RecertifyConfig* config) {
  KeyHandle handle;
  if (const Key* const* k = std::get_if<const Key*>(&target)) {
    // A null key and a key whose backend gives no handle end in the same error, before the AK
    // implementation is called.
    std::optional<KeyHandle> h = *k ? (*k)->impl()->handle() : std::nullopt;
    if (!h) return base::New("key does not support re-certification");
    handle = *h;
  } else {
    handle = std::get<KeyHandle>(target);
  }
  // Without a configuration the data is empty, which makes the call equal to Certify.
  Bytes qualifying = config ? config->QualifyingData : Bytes{};
  return impl_->certify(*tpm.backend(), handle, qualifying);
}

base::Result<std::pair<Bytes, Bytes>> AK::Blobs() const { return impl_->blobs(); }

// --- Key ---

Key::Key(std::shared_ptr<key> impl, keys::PublicKey pub, std::shared_ptr<tpmBase> backend)
    : impl_(std::move(impl)), pub_(std::move(pub)), backend_(std::move(backend)) {}
Key::~Key() = default;

// Only the type of the given key counts. An unsupported type is reported before a mismatch, so an
// Ed25519 key gives the first error even though it also differs from this key.
base::Result<std::shared_ptr<keys::Signer>> Key::Private(const keys::PublicKey& pub) const {
  keys::KeyType given = pub.Type();
  if (given != keys::KeyType::kRSA && given != keys::KeyType::kECDSA)
    return base::Errorf("unsupported public key type: %s", KeyTypeName(pub));
  if (given != pub_.Type())
    return base::Errorf("incompatible public key types: %s != %s", KeyTypeName(pub),
                        KeyTypeName(pub_));
  // The signer gets this key's own public half, not the one passed in.
  return std::shared_ptr<keys::Signer>(std::make_shared<signer>(impl_, pub_, backend_));
}

base::Error Key::Close() { return impl_->close(*backend_); }

base::Result<Bytes> Key::Marshal() const { return impl_->marshal(); }

attest::CertificationParameters Key::CertificationParameters() const {
  return impl_->certificationParameters();
}

base::Result<std::pair<Bytes, Bytes>> Key::Blobs() const { return impl_->blobs(); }

// --- TPM ---

TPM::TPM(std::shared_ptr<tpmBase> backend) : backend_(std::move(backend)) {}

TPM::~TPM() {
  // Skipped after an explicit Close, so the backend is not closed a second time. An error is
  // dropped, since a destructor cannot return it.
  if (!closed_) backend_->close();
}

base::Error TPM::Close() {
  // Set before the backend is called, so that a failed close is not repeated by the destructor.
  closed_ = true;
  return backend_->close();
}

base::Result<std::vector<EK>> TPM::EKs() { return backend_->eks(); }
base::Result<std::vector<EK>> TPM::EKCertificates() { return backend_->ekCertificates(); }
base::Result<TPMInfo> TPM::Info() { return backend_->info(); }
attest::TPMVersion TPM::Version() { return backend_->tpmVersion(); }
base::Result<std::unique_ptr<AK>> TPM::NewAK(const AKConfig* config) {
  // A null configuration is passed on as it is; unlike NewKey, no defaults are filled in here.
  return backend_->newAK(config);
}
base::Result<std::unique_ptr<AK>> TPM::LoadAK(std::span<const uint8_t> record) {
  return backend_->loadAK(record);
}
base::Error TPM::DeleteAK(std::span<const uint8_t> record) { return backend_->deleteAK(record); }
base::Error TPM::DeleteKey(std::span<const uint8_t> record) { return backend_->deleteKey(record); }

base::Result<std::unique_ptr<Key>> TPM::NewKey(AK& ak, KeyConfig* config) {
  KeyConfig defaults{.Algorithm = std::string(kAlgorithmECDSA), .Size = 256};
  if (!config) return backend_->newKey(ak, defaults);
  // Defaults apply only when both fields are unset, and they are written into the caller's
  // configuration. RSA with size 0, or size 384 without an algorithm, reaches the backend
  // unchanged.
  if (config->Algorithm.empty() && config->Size == 0) {
    config->Algorithm = defaults.Algorithm;
    config->Size = defaults.Size;
  }
  return backend_->newKey(ak, *config);
}

base::Result<std::unique_ptr<Key>> TPM::LoadKey(std::span<const uint8_t> record) {
  return backend_->loadKey(record);
}

base::Result<std::vector<PCR>> TPM::PCRs(HashAlg alg) { return backend_->pcrs(alg); }

base::Result<Bytes> TPM::MeasurementLog() {
  KLEV_ASSIGN_OR_RETURN(Bytes log, backend_->measurementLog());
  // A backend error has already been returned above, so this concerns only logs that were read: 27
  // bytes fail, 28 pass. The content is not parsed here.
  if (log.size() < kMinEventLog)
    return base::Errorf("event log too short: %d < %d", log.size(), kMinEventLog);
  return log;
}

}  // namespace klev::attest

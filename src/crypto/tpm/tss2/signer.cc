// Signing with a TSS2 key: parent, Load, Sign, and both handles flushed on
// every way out.
#include <openssl/bn.h>

#include "base/format.h"
#include "crypto/internal/utils/convert/convert.h"
#include "crypto/keys/raw.h"
#include "crypto/tpm/tpm2/commands.h"
#include "crypto/tpm/tpm2/marshal.h"
#include "crypto/tpm/tss2/tss2.h"

namespace klev::tss2 {

namespace {

// A transient handle flushed when the scope ends.
class Flush {
 public:
  Flush(tpm2::Commands& tpm, TPM2_HANDLE handle) : tpm_(tpm), handle_(handle) {}
  // The result is ignored, as a destructor has no way to report it. tpm_ is a reference, so the
  // Commands object has to be declared before the guard and outlive it.
  ~Flush() { tpm_.FlushContext(handle_); }
  // A copy would flush the same handle a second time.
  Flush(const Flush&) = delete;
  Flush& operator=(const Flush&) = delete;

 private:
  tpm2::Commands& tpm_;
  TPM2_HANDLE handle_;
};

// A blob is valid when it is its 16-bit big-endian size and that many bytes.
bool ValidBlob(const Bytes& blob) {
  // The size test comes first so that both length bytes exist. 00 03 aa bb cc is valid, since 5 =
  // 3 + 2; one byte more or less is not. 00 00 passes as an empty blob.
  return blob.size() >= 2 && blob.size() == ((size_t{blob[0]} << 8) | blob[1]) + 2;
}

base::Result<uint16_t> TPMHash(keys::Hash h) {
  switch (h) {
    case keys::Hash::kSHA1:
      return uint16_t{TPM2_ALG_SHA1};
    case keys::Hash::kSHA256:
      return uint16_t{TPM2_ALG_SHA256};
    case keys::Hash::kSHA384:
      return uint16_t{TPM2_ALG_SHA384};
    case keys::Hash::kSHA512:
      return uint16_t{TPM2_ALG_SHA512};
    default:
      return base::Errorf("unsupported hash %s", keys::HashName(h));
  }
}

// An ECDSA key signs with the hash that goes with its curve; the hash in the caller's options is
// not consulted. A P-384 key thus signs under SHA-384.
base::Result<uint16_t> curveSigScheme(const keys::PublicKey& pub) {
  const std::string curve = pub.Curve();
  if (curve == "P-256") return uint16_t{TPM2_ALG_SHA256};
  if (curve == "P-384") return uint16_t{TPM2_ALG_SHA384};
  if (curve == "P-521") return uint16_t{TPM2_ALG_SHA512};
  // OpenSSL names the other NIST curves by their SEC names.
  std::string_view name = curve;
  // This only changes the name shown in the error: secp224r1 is refused all the same, as P-224.
  if (name == "secp224r1") name = "P-224";
  if (name == "prime192v1") name = "P-192";
  return base::Errorf("unsupported curve %s", name);
}

std::string TypeName(const keys::PublicKey& pub) {
  std::string_view name = keys::TypeName(pub.Type());
  return name.empty() ? "<nil>" : std::string(name);
}

base::Result<Bytes> ECDSADER(const TPMS_SIGNATURE_ECC& sig) {
  auto der = keys::ECDSASignatureDER({sig.signatureR.buffer, sig.signatureR.size},
                                     {sig.signatureS.buffer, sig.signatureS.size});
  if (!der.ok()) return base::Errorf("encoding ECDSA signature: %v", der.error());
  return der;
}

// The TPM derives a primary from its seed and this template, so the same values give the same
// parent each time. Changing a field gives another parent, under which keys made for the old one
// no longer load.
TPMT_PUBLIC MakeDefaultSRKTemplate() {
  TPMT_PUBLIC t{};
  t.type = TPM2_ALG_RSA;
  t.nameAlg = TPM2_ALG_SHA256;
  t.objectAttributes = 0x00030472;
  t.parameters.rsaDetail.symmetric.algorithm = TPM2_ALG_AES;
  t.parameters.rsaDetail.symmetric.keyBits.aes = 128;
  t.parameters.rsaDetail.symmetric.mode.aes = TPM2_ALG_CFB;
  t.parameters.rsaDetail.scheme.scheme = TPM2_ALG_NULL;
  t.parameters.rsaDetail.keyBits = 2048;
  // Zero stands for the TPM's default exponent, 65537.
  t.parameters.rsaDetail.exponent = 0;
  t.unique.rsa.size = 256;  // of zero bytes
  return t;
}

}  // namespace

TPMT_PUBLIC DefaultSRKTemplate() {
  static const TPMT_PUBLIC kTemplate = MakeDefaultSRKTemplate();
  return kTemplate;
}

base::Result<std::shared_ptr<Signer>> CreateSigner(std::shared_ptr<tpm2::Transport> rw,
                                                   std::shared_ptr<const TPMKey> key) {
  if (!rw) return base::New("invalid TPM channel: rw cannot be nil");
  if (!key) return base::New("invalid TPM key: key cannot be nil");
  if (key->Type != kOIDLoadableKey)
    return base::Errorf("invalid TSS2 key: type %q is not valid", key->Type);
  if (!key->Policy.empty()) return base::New("invalid TSS2 key: policy is not implemented");
  if (!key->AuthPolicy.empty())
    return base::New("invalid TSS2 key: auth policy is not implemented");
  if (!key->Secret.empty()) return base::New("invalid TSS2 key: secret should not be set");
  if (!validParent(key->Parent))
    return base::Errorf("invalid TSS2 key: parent '%d' is not valid", key->Parent);
  // Sign drops the first two bytes of each blob unchecked, so an exact length prefix has to be
  // established here.
  if (!ValidBlob(key->PublicKey)) return base::New("invalid TSS2 key: public key is invalid");
  if (!ValidBlob(key->PrivateKey))
    return base::New("invalid TSS2 key: private key key is invalid");
  auto pub = key->Public();
  if (!pub.ok()) return base::Errorf("error decoding TSS2 public key: %w", pub.error());
  return std::make_shared<Signer>(std::move(rw), std::move(*pub), std::move(key));
}

Signer::Signer(std::shared_ptr<tpm2::Transport> rw, keys::PublicKey pub,
               std::shared_ptr<const TPMKey> key)
    : rw_(std::move(rw)),
      publicKey_(std::move(pub)),
      tpmKey_(std::move(key)),
      srkTemplate_(DefaultSRKTemplate()) {}

// Applies to later calls of Sign; one already past its copy keeps the old template.
void Signer::SetSRKTemplate(const TPMT_PUBLIC& tmpl) {
  std::lock_guard lock(m_);
  srkTemplate_ = tmpl;
}

void Signer::SetCommandChannel(std::shared_ptr<tpm2::Transport> rw) {
  std::lock_guard lock(m_);
  rw_ = std::move(rw);
}

base::Result<Bytes> Signer::Sign(std::span<const uint8_t> digest, const keys::SignerOpts& opts) {
  auto parent = convert::SafeUint32(static_cast<intptr_t>(tpmKey_->Parent));
  if (!parent.ok()) return base::Errorf("failed converting parent handle: %w", parent.error());

  // What can be refused without the TPM is refused before it is used.
  TPMT_SIG_SCHEME scheme{};
  bool rsa = publicKey_.Type() == keys::KeyType::kRSA;
  if (rsa) {
    auto hash = TPMHash(opts.hash);
    if (!hash.ok()) return base::Errorf("error getting algorithm: %w", hash.error());
    scheme.scheme = TPM2_ALG_RSASSA;
    scheme.details.rsassa.hashAlg = *hash;
    if (opts.pss) {
      // The TPM's PSS scheme carries only a hash and no salt length, so a length cannot be passed
      // on. Values that agree with the digest length, or leave the choice open, are accepted; with
      // a 32-byte digest an explicit 32 passes.
      int salt = opts.salt_length;
      if (salt != keys::kPSSSaltLengthAuto && salt != keys::kPSSSaltLengthEqualsHash &&
          salt != static_cast<int>(digest.size()))
        return base::Errorf(
            "invalid PSS salt length %d, expected %d (automatic), %d (equal to the hash) or %d "
            "(the digest length)",
            salt, keys::kPSSSaltLengthAuto, keys::kPSSSaltLengthEqualsHash, digest.size());
      scheme.scheme = TPM2_ALG_RSAPSS;
      scheme.details.rsapss.hashAlg = *hash;
    }
  } else if (publicKey_.Type() != keys::KeyType::kECDSA) {
    return base::Errorf("unsupported signing key type %s", TypeName(publicKey_));
  }

  // A copy taken under the lock, so that a setter running at the same time
  // cannot tear the channel or the template.
  std::shared_ptr<tpm2::Transport> rw;
  TPMT_PUBLIC srkTemplate;
  {
    std::lock_guard lock(m_);
    rw = rw_;
    srkTemplate = srkTemplate_;
  }
  // CreateSigner refuses a null channel, but SetCommandChannel can still set one.
  if (!rw) return base::New("invalid TPM channel: rw cannot be nil");
  tpm2::Commands tpm(*rw);
  TPM2_HANDLE parentHandle = *parent;
  // Declared before flushKey, so it is destroyed after it: the loaded key is flushed first, then
  // its parent. It stays empty for a persistent parent, which this call did not create.
  std::optional<Flush> flushPrimary;
  // The top byte tells the kind of handle. 0x81000001 gives 0x81, a persistent key used as it is;
  // 0x40000001 gives 0x40, a hierarchy under which a primary is created first.
  if ((parentHandle >> 24) != 0x81) {
    auto primary = tpm.CreatePrimary(parentHandle, srkTemplate);
    if (!primary.ok()) return base::Errorf("error creating primary: %w", primary.error());
    parentHandle = primary->handle;
    flushPrimary.emplace(tpm, parentHandle);
  }

  TPM2B_PRIVATE priv{};
  TPM2B_PUBLIC pub{};
  // The stored blob starts with its two-byte size, which is not part of the public area itself and
  // is skipped.
  auto area = tpm2::UnmarshalPublic(std::span(tpmKey_->PublicKey).subspan(2));
  if (!area.ok()) return base::Errorf("error loading key handle: %w", area.error());
  pub.publicArea = *area;
  if (base::Error err =
          tpm2::CopyTo(priv, std::span(tpmKey_->PrivateKey).subspan(2), "private blob"))
    return base::Errorf("error loading key handle: %w", err);
  auto loaded = tpm.Load(parentHandle, priv, pub);
  if (!loaded.ok()) return base::Errorf("error loading key handle: %w", loaded.error());
  Flush flushKey(tpm, *loaded);

  // A ticket of the null hierarchy says that the digest was not hashed by the TPM, which is
  // accepted for keys that are not restricted.
  TPMT_TK_HASHCHECK validation{};
  validation.tag = TPM2_ST_HASHCHECK;
  validation.hierarchy = TPM2_RH_NULL;
  TPM2B_DIGEST tpmDigest{};

  if (!rsa) {
    KLEV_ASSIGN_OR_RETURN(uint16_t hash, curveSigScheme(publicKey_));
    scheme.scheme = TPM2_ALG_ECDSA;
    scheme.details.ecdsa.hashAlg = hash;
    if (base::Error err = tpm2::CopyTo(tpmDigest, digest, "digest"))
      return base::Errorf("error creating ECDSA signature: %w", err);
    auto sig = tpm.Sign(*loaded, tpmDigest, scheme, validation);
    if (!sig.ok()) return base::Errorf("error creating ECDSA signature: %w", sig.error());
    // The signature is a union, so the algorithm is checked before a member is read.
    if (sig->sigAlg != TPM2_ALG_ECDSA)
      return base::Errorf("expected ECDSA signature, got: 0x%04x", sig->sigAlg);
    return ECDSADER(sig->signature.ecdsa);
  }

  if (base::Error err = tpm2::CopyTo(tpmDigest, digest, "digest"))
    return base::Errorf("error creating RSA signature: %w", err);
  auto sig = tpm.Sign(*loaded, tpmDigest, scheme, validation);
  if (!sig.ok()) return base::Errorf("error creating RSA signature: %w", sig.error());
  if (sig->sigAlg != TPM2_ALG_RSASSA && sig->sigAlg != TPM2_ALG_RSAPSS)
    return base::Errorf("unexpected signature scheme 0x%04x", sig->sigAlg);
  // Both RSA schemes use the same structure in the union, so rsassa.sig holds the PSS signature as
  // well.
  return tpm2::BytesOf(sig->signature.rsassa.sig);
}

}  // namespace klev::tss2

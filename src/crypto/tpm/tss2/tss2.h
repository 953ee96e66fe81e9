// "TSS2 PRIVATE KEY" files: a TPM-wrapped key as its TPM public area, its
// TPM-encrypted private area and the handle of the parent that loads it
// (the TPM 2.0 key file format's loadable key, 2.23.133.10.1.3), and a
// signer that loads such a key into a TPM over a command channel for every
// signature.
//
//   KLEV_ASSIGN_OR_RETURN(auto key, tss2::ParsePrivateKey(der));
//   KLEV_ASSIGN_OR_RETURN(auto signer, tss2::CreateSigner(transport, key));
//   KLEV_ASSIGN_OR_RETURN(auto sig, signer->Sign(digest, {.hash = keys::Hash::kSHA256}));
#pragma once

#include <tss2/tss2_tpm2_types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "crypto/keys/keys.h"
#include "crypto/pemutil/pem.h"
#include "crypto/tpm/tpm2/transport.h"

namespace klev::tss2 {

using Bytes = std::vector<uint8_t>;

// The loadable key's object identifier, and the PEM block type.
inline constexpr std::string_view kOIDLoadableKey = "2.23.133.10.1.3";
inline constexpr std::string_view kPEMType = "TSS2 PRIVATE KEY";

struct TPMPolicy {
  int64_t CommandCode = 0;
  Bytes CommandPolicy;
  bool operator==(const TPMPolicy&) const = default;
};

struct TPMAuthPolicy {
  std::string Name;
  std::vector<TPMPolicy> Policy;
  bool operator==(const TPMAuthPolicy&) const = default;
};

struct TPMKey {
  std::string Type;  // the object identifier, dotted
  bool EmptyAuth = false;
  std::vector<TPMPolicy> Policy;
  Bytes Secret;
  std::vector<TPMAuthPolicy> AuthPolicy;
  int64_t Parent = 0;  // a TPM handle
  Bytes PublicKey;     // TPM2B_PUBLIC: the public area after its 16-bit size
  Bytes PrivateKey;    // TPM2B_PRIVATE: the private blob after its 16-bit size

  // The RSA or ECC key of the public area. A blob shorter than its size
  // field says is refused.
  base::Result<keys::PublicKey> Public() const;
  bool operator==(const TPMKey&) const = default;
};

using TPMOption = std::function<void(TPMKey&)>;
TPMOption WithParent(int64_t handle);

// A key for the owner hierarchy (0x40000001) with an empty authorisation
// value, then the options in order. The blobs are taken without their size
// field and must be at most 65535 bytes each.
base::Result<TPMKey> New(std::span<const uint8_t> publicArea, std::span<const uint8_t> privateBlob,
                         const std::vector<TPMOption>& options = {});

// DER; "tpmKey cannot be nil" for no key.
base::Result<Bytes> MarshalPrivateKey(const TPMKey* key);
// The PEM block of type "TSS2 PRIVATE KEY", and its text.
base::Result<pemutil::Block> Encode(const TPMKey* key);
base::Result<Bytes> EncodeToMemory(const TPMKey* key);
// Parses the DER strictly in field order; bytes after the key are ignored.
base::Result<TPMKey> ParsePrivateKey(std::span<const uint8_t> der);

// Parent handles a signer accepts: persistent handles (0x81xxxxxx) and the
// owner, null, endorsement and platform hierarchies.
bool validParent(int64_t handle);

// Signs with a TSS2 key: for every signature it creates the parent (a
// primary from the SRK template, only when the parent is a hierarchy),
// loads the key, signs and flushes what it loaded, on every path. The key
// is always used with an empty authorisation value.
//
// The setters take the signer's lock, and Sign copies the channel and the
// template under it before it starts. Signatures over one channel must be
// serialised by the caller (the TPM handle's lock does that for the agent's
// signers).
class Signer final : public keys::Signer {
 public:
  Signer(std::shared_ptr<tpm2::Transport> rw, keys::PublicKey pub,
         std::shared_ptr<const TPMKey> key);

  keys::PublicKey Public() const override { return publicKey_; }
  // ECDSA keys sign with the scheme of their curve (SHA-256 for P-256,
  // SHA-384 for P-384, SHA-512 for P-521) over the digest as given; RSA
  // keys with RSASSA, or RSA-PSS for PSS options, and the options' hash.
  base::Result<Bytes> Sign(std::span<const uint8_t> digest, const keys::SignerOpts& opts) override;

  void SetSRKTemplate(const TPMT_PUBLIC& tmpl);
  void SetCommandChannel(std::shared_ptr<tpm2::Transport> rw);

 private:
  std::mutex m_;
  std::shared_ptr<tpm2::Transport> rw_;
  keys::PublicKey publicKey_;
  std::shared_ptr<const TPMKey> tpmKey_;
  TPMT_PUBLIC srkTemplate_;
};

// Checks the key (its type, no policies or secret, an accepted parent, blobs
// that match their size fields, a readable public area) and makes its
// signer with the default SRK template.
base::Result<std::shared_ptr<Signer>> CreateSigner(std::shared_ptr<tpm2::Transport> rw,
                                                   std::shared_ptr<const TPMKey> key);

// The storage root key template a primary parent is made with: RSA 2048,
// SHA-256, restricted decryption with AES-128-CFB, no policy, and a unique
// field of 256 zero bytes.
TPMT_PUBLIC DefaultSRKTemplate();

}  // namespace klev::tss2

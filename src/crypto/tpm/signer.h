// Signers over TPM keys, as keys::Signer: the TPM signer signs with a key
// recorded in the handle's key store, the TSS2 signer with a "TSS2 PRIVATE
// KEY". Neither holds the TPM between signatures: every Sign opens it
// through the handle (taking the handle's lock for the whole signature),
// loads the key, signs and closes again. Both may be shared between tasks;
// signatures through one handle run one at a time.
//
//   KLEV_ASSIGN_OR_RETURN(auto s, t->GetSigner(ctx, "web"));
//   KLEV_ASSIGN_OR_RETURN(Bytes sig, s->Sign(digest, {.hash = keys::Hash::kSHA256}));
//
// Sign must not be called from inside an operation that holds the handle
// (it opens with a fresh context and would wait for itself).
#pragma once

#include <memory>
#include <mutex>

#include "crypto/keys/keys.h"
#include "crypto/tpm/storage/storage.h"
#include "crypto/tpm/tpm.h"
#include "crypto/tpm/tss2/tss2.h"

namespace klev::tpm {

class signer final : public keys::Signer {
 public:
  signer(std::shared_ptr<TPM> tpm, storage::Key key, keys::PublicKey pub)
      : tpm_(std::move(tpm)), key_(std::move(key)), public_(std::move(pub)) {}

  // The public key read when the signer was made; no TPM access.
  keys::PublicKey Public() const override { return public_; }
  // A close failure after a signature fails the call: the interface has no
  // room for both.
  base::Result<Bytes> Sign(std::span<const uint8_t> digest, const keys::SignerOpts& opts) override;
  // The signature together with a close error, if any.
  Outcome<Bytes> SignWithCloseError(std::span<const uint8_t> digest, const keys::SignerOpts& opts);

  const std::string& name() const { return key_.Name; }

 private:
  std::shared_ptr<TPM> tpm_;
  storage::Key key_;  // the record without its chain
  keys::PublicKey public_;
};

class tss2Signer final : public keys::Signer {
 public:
  tss2Signer(std::shared_ptr<tss2::Signer> embedded, std::shared_ptr<TPM> tpm)
      : embedded_(std::move(embedded)), tpm_(std::move(tpm)) {}

  keys::PublicKey Public() const override { return embedded_->Public(); }
  base::Result<Bytes> Sign(std::span<const uint8_t> digest, const keys::SignerOpts& opts) override;
  void SetCommandChannel(std::shared_ptr<tpm2::Transport> rw) { embedded_->SetCommandChannel(rw); }
  void SetSRKTemplate(const TPMT_PUBLIC& tmpl) { embedded_->SetSRKTemplate(tmpl); }

 private:
  std::shared_ptr<tss2::Signer> embedded_;
  std::shared_ptr<TPM> tpm_;
};

// A signer for a TSS2 key; the key is checked over the raw stream, which
// is closed again before this returns.
Outcome<std::shared_ptr<tss2Signer>> CreateTSS2Signer(const base::Context& ctx,
                                                      std::shared_ptr<TPM> tpm,
                                                      std::shared_ptr<const tss2::TPMKey> key);

}  // namespace klev::tpm

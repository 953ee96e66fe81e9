// Signers over TPM keys.
#include "crypto/tpm/signer.h"

#include "base/format.h"
#include "crypto/tpm/ak.h"
#include "crypto/tpm/operation.h"

namespace klev::tpm {

namespace {

// The raw stream of one operation, lent to the TSS2 signer: it answers
// "the TPM is closed" once the operation has ended, instead of reaching a
// stream that is gone.
class lentStream final : public tpm2::Transport {
 public:
  explicit lentStream(tpm2::Transport& rw) : rw_(&rw) {}
  base::Result<Bytes> Submit(std::span<const uint8_t> command) override {
    // The lock is held for the whole command, so Return cannot finish while a Submit is still
    // using the stream.
    std::lock_guard<std::mutex> lock(mu_);
    if (!rw_) return base::New("the TPM is closed");
    return rw_->Submit(command);
  }
  // The handle closes the stream itself.
  base::Error Close() override { return {}; }
  void Return() {
    std::lock_guard<std::mutex> lock(mu_);
    rw_ = nullptr;
  }

 private:
  std::mutex mu_;
  // Borrowed from the running operation, not owned; null once it has been returned.
  tpm2::Transport* rw_;
};

// Lends the stream for one operation and takes it back on every way out.
class Lend {
 public:
  explicit Lend(tpm2::Transport& rw) : stream_(std::make_shared<lentStream>(rw)) {}
  // Runs when the callback's scope ends, before RunRaw gets control back. Shared ownership keeps
  // the lentStream object itself alive for a signer that still points at it.
  ~Lend() { stream_->Return(); }
  std::shared_ptr<lentStream> stream() const { return stream_; }

 private:
  std::shared_ptr<lentStream> stream_;
};

}  // namespace

Outcome<std::shared_ptr<signer>> TPM::GetSigner(const base::Context& ctx,
                                                const std::string& name) {
  if (base::Error err = store_->Load())
    return base::Errorf("failed loading from TPM storage: %w", err);
  auto record = store_->GetKey(name);
  if (!record.ok())
    return internal::wrapNotFound(record.error(),
                                  base::Sprintf("failed getting signer for key %q", name));
  // Stays empty until the callback succeeds. finish relies on that to tell a failed operation from
  // one that gave its result and met an error only afterwards.
  std::optional<std::shared_ptr<signer>> out;
  base::Error err = RunAttest(
      ctx, record->MachineKey, [&](const base::Context&, attest::TPM& t) -> base::Error {
        KLEV_ASSIGN_OR_RETURN(auto loaded, t.LoadKey(record->Data));
        // Unloads the key on every return below, the error ones included. The signer made here
        // keeps the record, not the loaded key.
        internal::LoadedKey closer(*loaded);
        keys::PublicKey pub = loaded->Public();
        // The private half is asked for and then discarded: a key that cannot give one is refused
        // here and not at its first signature.
        auto priv = loaded->Private(pub);
        if (!priv.ok())
          return base::Errorf("failed getting TPM private key %q: %w", name, priv.error());
        storage::Key copy = *record;
        // The name asked for is the one that name() and the error texts of later signatures
        // report.
        copy.Name = name;
        copy.Chain.clear();
        // The signer shares ownership of the handle, so the handle lives at least as long as its
        // signers.
        out = std::make_shared<signer>(shared_from_this(), std::move(copy), std::move(pub));
        return {};
      });
  return internal::finish(out, err);
}

Outcome<Bytes> signer::SignWithCloseError(std::span<const uint8_t> digest,
                                          const keys::SignerOpts& opts) {
  std::optional<Bytes> out;
  base::Error err = tpm_->RunAttest(
      base::Background(), key_.MachineKey,
      [&](const base::Context&, attest::TPM& t) -> base::Error {
        KLEV_ASSIGN_OR_RETURN(auto loaded, t.LoadKey(key_.Data));
        internal::LoadedKey closer(*loaded);
        auto priv = loaded->Private(public_);
        if (!priv.ok())
          return base::Errorf("failed getting TPM private key %q: %w", key_.Name, priv.error());
        // The signature is stored before the key is closed, so a failing close still leaves it in
        // out and finish returns both. When signing itself fails, out stays empty and closer's
        // destructor does the close.
        KLEV_ASSIGN_OR_RETURN(out, (*priv)->Sign(digest, opts));
        // A key that does not close fails the signature with it.
        return closer.Close();
      });
  return internal::finish(out, err);
}

base::Result<Bytes> signer::Sign(std::span<const uint8_t> digest, const keys::SignerOpts& opts) {
  auto sig = SignWithCloseError(digest, opts);
  if (!sig.ok()) return sig.error();
  return std::move(sig).value();
}

Outcome<std::shared_ptr<tss2Signer>> CreateTSS2Signer(const base::Context& ctx,
                                                      std::shared_ptr<TPM> tpm,
                                                      std::shared_ptr<const tss2::TPMKey> key) {
  if (!tpm) return base::New("failed opening TPM: no TPM handle");
  std::optional<std::shared_ptr<tss2Signer>> out;
  base::Error err = tpm->RunRaw(ctx, false, [&](const base::Context&, tpm2::Transport& rw) {
    Lend lend(rw);
    auto embedded = tss2::CreateSigner(lend.stream(), key);
    if (!embedded.ok()) return base::Errorf("failed creating TSS2 signer: %w", embedded.error());
    // The signer outlives the lent stream it was created with, which is why its Sign has to supply
    // another.
    out = std::make_shared<tss2Signer>(std::move(*embedded), tpm);
    return base::Error{};
  });
  return internal::finish(out, err);
}

base::Result<Bytes> tss2Signer::Sign(std::span<const uint8_t> digest,
                                     const keys::SignerOpts& opts) {
  std::optional<Bytes> out;
  base::Error err = tpm_->RunRaw(base::Background(), false,
                                 [&](const base::Context&, tpm2::Transport& rw) -> base::Error {
                                   Lend lend(rw);
                                   // The channel from creation or from the previous signature has
                                   // already been returned and would answer with an error.
                                   // Replacing it inside RunRaw keeps the swap under the handle's
                                   // lock, so two signatures cannot exchange each other's
                                   // channels.
                                   embedded_->SetCommandChannel(lend.stream());
                                   KLEV_ASSIGN_OR_RETURN(out, embedded_->Sign(digest, opts));
                                   return {};
                                 });
  // An error reported after signing, such as a failed close, discards the signature held in out.
  if (err) return err;
  return std::move(*out);
}

}  // namespace klev::tpm

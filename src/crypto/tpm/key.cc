// Application keys of the TPM handle.
#include "crypto/tpm/key.h"

#include <chrono>

#include "base/base64.h"
#include "base/format.h"
#include "crypto/tpm/internal/key/key.h"
#include "crypto/tpm/operation.h"

namespace klev::tpm {

namespace {

// The key parameter rules of plain and attested keys.
base::Error validateParameters(const std::string& algorithm, int size) {
  // MachineKey stays at its default because Validate looks at the algorithm and size alone.
  return tpmkey::CreateConfig{.Algorithm = algorithm, .Size = size}.Validate();
}

// Only a found record or missing storage stops a creation. Other lookup errors, not-found among
// them, count as a free name. Both callers run this before they touch the TPM, so a duplicate name
// costs no key.
base::Error existsCheck(storage::TPMStore& store, const std::string& name) {
  auto existing = store.GetKey(name);
  if (existing.ok()) return base::Errorf("failed creating key %q: %w", name, ErrExists);
  if (base::Is(existing.error(), storage::ErrNoStorageConfigured))
    return base::Errorf("failed creating key %q: %w", name, existing.error());
  return {};
}

}  // namespace

// --- Key ---

std::shared_ptr<Key> Key::fromRecord(const storage::Key& record, std::shared_ptr<TPM> tpm) {
  return std::shared_ptr<Key>(new Key(record.Name, record.Data, record.AttestedBy, record.Chain,
                                      record.CreatedAt, record.MachineKey, std::move(tpm)));
}

// The initializers are positional and must follow the field order of storage::Key. The creation
// time is stored in full precision; only CreatedAt cuts it.
storage::Key Key::toRecord() const {
  return storage::Key{name_, data_, attestedBy_, chain_, createdAt_, machineKey_};
}

// Rounds down to whole seconds, so 12:00:00.9 is reported as 12:00:00.
base::Time Key::CreatedAt() const { return std::chrono::floor<std::chrono::seconds>(createdAt_); }

attest::Certificate Key::Certificate() const {
  // The leaf certificate is the first of the chain; a key without a chain gives null, which
  // callers must expect.
  if (chain_.empty()) return nullptr;
  return chain_.front();
}

// Loads the key for each call. There is no way to report an error here, so when the TPM cannot be
// reached or the key does not load, the caller receives a default-constructed public key.
keys::PublicKey Key::Public() {
  keys::PublicKey out;
  (void)tpm_->RunAttest(base::Background(), machineKey_,
                        [&](const base::Context&, attest::TPM& t) -> base::Error {
                          KLEV_ASSIGN_OR_RETURN(auto loaded, t.LoadKey(data_));
                          internal::LoadedKey closer(*loaded);
                          out = loaded->Public();
                          return {};
                        });
  return out;
}

Outcome<attest::CertificationParameters> Key::CertificationParameters(const base::Context& ctx) {
  // Stays unset unless the callback reaches its end, so finish gets a value only from a completed
  // operation. The other operations here use the same pattern.
  std::optional<attest::CertificationParameters> out;
  base::Error err = tpm_->RunAttest(
      ctx, machineKey_, [&](const base::Context&, attest::TPM& t) -> base::Error {
        auto loaded = t.LoadKey(data_);
        if (!loaded.ok()) return base::Errorf("failed loading key %q: %w", name_, loaded.error());
        internal::LoadedKey closer(**loaded);
        out = (*loaded)->CertificationParameters();
        return {};
      });
  return internal::finish(out, err);
}

Outcome<attest::CertificationParameters> Key::Recertify(const base::Context& ctx,
                                                        const RecertifyConfig& config) {
  // Both conditions are checked before RunAttest, so a call that cannot succeed does not start a
  // TPM operation.
  if (attestedBy_.empty()) return base::Errorf("key %q was not attested", name_);
  if (config.QualifyingData.empty()) return base::New("qualifying data required");
  std::optional<attest::CertificationParameters> out;
  base::Error err = tpm_->RunAttest(
      ctx, machineKey_, [&](const base::Context&, attest::TPM& t) -> base::Error {
        auto loaded = t.LoadKey(data_);
        if (!loaded.ok()) return base::Errorf("failed loading key %q: %w", name_, loaded.error());
        internal::LoadedKey keyCloser(**loaded);
        // The key keeps only the name of its AK, so the AK's record is fetched from the store by
        // that name, and recertifying fails once that record is gone.
        auto record = tpm_->store().GetAK(attestedBy_);
        if (!record.ok())
          return internal::wrapNotFound(record.error(),
                                        base::Sprintf("failed getting AK %q", attestedBy_));
        auto ak = t.LoadAK(record->Data);
        if (!ak.ok()) return base::Errorf("failed loading AK %q: %w", attestedBy_, ak.error());
        // Declared after keyCloser and therefore destroyed before it: the AK is released first,
        // then the key, and both stay loaded while Recertify runs.
        internal::LoadedAK akCloser(**ak, t);
        // A borrowed pointer; loaded keeps the ownership and must outlive the Recertify call.
        const attest::Key* target = loaded->get();
        auto params = (*ak)->Recertify(t, target, &config);
        if (!params.ok())
          return base::Errorf("failed recertifying key %q: %w", name_, params.error());
        out = std::move(*params);
        return {};
      });
  return internal::finish(out, err);
}

Outcome<std::shared_ptr<tpm::Blobs>> Key::Blobs(const base::Context& ctx) {
  // Once fetched, the blobs are shared: later calls return the same object without loading the
  // key, and ToTSS2 profits from this as well.
  if (blobs_) return blobs_;
  std::optional<std::shared_ptr<tpm::Blobs>> out;
  base::Error err = tpm_->RunAttest(
      ctx, machineKey_, [&](const base::Context&, attest::TPM& t) -> base::Error {
        auto loaded = t.LoadKey(data_);
        if (!loaded.ok()) return base::Errorf("failed loading key: %w", loaded.error());
        internal::LoadedKey closer(**loaded);
        auto blobs = (*loaded)->Blobs();
        if (!blobs.ok()) return base::Errorf("failed getting key blobs: %w", blobs.error());
        blobs_ = std::make_shared<tpm::Blobs>(std::move(blobs->first), std::move(blobs->second));
        out = blobs_;
        return {};
      });
  return internal::finish(out, err);
}

base::Error Key::SetCertificateChain(const base::Context& ctx,
                                     std::vector<attest::Certificate> chain) {
  return tpm_->RunAttest(
      ctx, machineKey_, [&](const base::Context& inner, attest::TPM&) -> base::Error {
        // Calls made inside the operation take inner, the context that RunAttest passed in, rather
        // than the caller's ctx.
        auto s = tpm_->GetSigner(inner, name_);
        if (!s.ok()) return base::Errorf("failed getting signer for key: %w", s.error());
        // The chain must match the key before anything changes, so a certificate for another key
        // leaves the present chain in place.
        KLEV_TRY(internal::checkLeaf(chain, (*s)->Public(), ""));
        // Assigned before UpdateKey because toRecord reads chain_; in the other order the store
        // would receive the old chain.
        chain_ = std::move(chain);
        if (base::Error err = tpm_->store().UpdateKey(toRecord()))
          return base::Errorf("failed updating key %q: %w", name_, err);
        return {};
      });
}

Outcome<std::shared_ptr<signer>> Key::Signer(const base::Context& ctx) {
  return tpm_->GetSigner(ctx, name_);
}

base::Result<std::string> Key::MarshalJSON() const {
  return internal::objectJSON(name_, data_, attestedBy_, chain_, createdAt_);
}

Outcome<tss2::TPMKey> Key::ToTSS2(const base::Context& ctx) {
  auto blobs = Blobs(ctx);
  if (!blobs.ok()) return blobs.error();
  return internal::toTSS2(**blobs);
}

// --- TPM operations ---

Outcome<std::shared_ptr<Key>> TPM::CreateKey(const base::Context& ctx, const std::string& name,
                                             const CreateKeyConfig& config) {
  std::optional<std::shared_ptr<Key>> out;
  // The checks run from cheap to costly: name, duplicate, parameters, and only then the TPM. From
  // the point where the key exists, each failure to keep its record goes through undo. RunRaw
  // supplies the command stream, which only the encrypted route uses.
  base::Error err = RunRaw(
      ctx, config.MachineKey, [&](const base::Context&, tpm2::Transport& rwc) -> base::Error {
        base::Time now = std::chrono::system_clock::now();
        // From here on n, the processed form, is the name to use; the duplicate check, the TPM
        // name and the record must agree on it.
        KLEV_ASSIGN_OR_RETURN(std::string n, processName(name));
        KLEV_TRY(existsCheck(*store_, n));
        if (base::Error err = validateParameters(config.Algorithm, config.Size))
          return base::Errorf("invalid key creation parameters: %w", err);

        tpmkey::CreateConfig keyConfig{config.Algorithm, config.Size, config.MachineKey};
        // The record must be one the attestation library's backend for this
        // handle loads: the command backend takes blobs under the SRK, the
        // platform backend provider keys by name.
        const bool encrypted = usesCommandBackend();
        // The name "web" becomes "app-web" in the provider. AttestKey uses the same prefix, and
        // removal must pass exactly this name and scope to find the key again.
        const std::string tpmName = "app-" + n;
        auto data = encrypted ? tpmkey::createEncrypted(rwc, keyConfig)
                              : tpmkey::create(&rwc, tpmName, keyConfig);
        if (!data.ok()) return base::Errorf("failed creating key %q: %w", n, data.error());
        // shared_from_this requires that the TPM object is already owned by a shared_ptr. The key
        // then keeps the handle alive for its own later operations.
        std::shared_ptr<Key> key(
            new Key(n, *data, "", {}, now, config.MachineKey, shared_from_this()));

        // A record that cannot be kept takes the provider key with it, so
        // that the name can be used again; a socket TPM keeps nothing.
        auto removeFromTPM = [&]() -> base::Error {
          if (encrypted) return {};
          return tpmkey::remove(tpmName, config.MachineKey);
        };
        // Nothing was added to the store in this case, so only the TPM side is undone.
        if (base::Error addErr = store_->AddKey(key->toRecord()))
          return internal::undo(base::Errorf("failed adding key %q to storage: %w", n, addErr),
                                "key", removeFromTPM);
        if (base::Error persistErr = store_->Persist()) {
          // The record was added but not persisted, so it is taken out of the store first and the
          // TPM key after it. Join keeps the errors of both steps, so that neither hides the
          // other.
          base::Error removed = store_->DeleteKey(n);
          return internal::undo(
              base::Errorf("failed persisting key %q to storage: %w", n, persistErr), "key",
              [&] { return base::Join(removed, removeFromTPM()); });
        }
        out = std::move(key);
        return {};
      });
  return internal::finish(out, err);
}

Outcome<std::shared_ptr<Key>> TPM::AttestKey(const base::Context& ctx, const std::string& akName,
                                             const std::string& name,
                                             const AttestKeyConfig& config) {
  std::optional<std::shared_ptr<Key>> out;
  // Differs from CreateKey in that the attestation library makes the key, with the AK loaded, so
  // that the AK can certify it at creation. The key is therefore created, marshaled and recorded
  // while both closers are alive.
  base::Error err = RunAttest(
      ctx, config.MachineKey, [&](const base::Context&, attest::TPM& t) -> base::Error {
        base::Time now = std::chrono::system_clock::now();
        KLEV_ASSIGN_OR_RETURN(std::string n, processName(name));
        KLEV_TRY(existsCheck(*store_, n));
        auto akRecord = store_->GetAK(akName);
        if (!akRecord.ok())
          return internal::wrapNotFound(akRecord.error(),
                                        base::Sprintf("failed getting AK %q", akName));
        // The operation was started in the scope the caller asked for, before the AK's record
        // could be read. A mismatch is refused here, ahead of loading the AK.
        if (config.MachineKey != akRecord->MachineKey)
          return base::Errorf(
              "AttestKeyConfig.MachineKey=%v does not match AK %q scope (MachineKey=%v); "
              "attested keys inherit their AK's scope",
              config.MachineKey, akName, akRecord->MachineKey);
        auto ak = t.LoadAK(akRecord->Data);
        if (!ak.ok()) return base::Errorf("failed loading AK %q: %w", akName, ak.error());
        internal::LoadedAK akCloser(**ak, t);

        attest::KeyConfig keyConfig{
            .Algorithm = config.Algorithm,
            // Both backends take 0 bits as the default RSA size.
            .Size = config.Algorithm == attest::kAlgorithmRSA && config.Size == 0 ? 2048
                                                                                   : config.Size,
            .QualifyingData = config.QualifyingData,
            .Name = "app-" + n};
        // Checks the caller's size, not the one filled in above: RSA with 0 is valid and has
        // become 2048 in keyConfig. ECDSA with 0 also passes and is left to NewKey.
        if (base::Error err = validateParameters(config.Algorithm, config.Size))
          return base::Errorf("invalid key attestation parameters: %w", err);
        auto created = t.NewKey(**ak, &keyConfig);
        if (!created.ok()) return base::Errorf("failed creating key %q: %w", n, created.error());
        internal::LoadedKey keyCloser(**created);
        auto data = (*created)->Marshal();
        if (!data.ok()) return base::Errorf("failed marshaling key %q: %w", n, data.error());
        // The stored AK name is what Recertify and GetKeysAttestedBy later rely on. The scope
        // comes from the AK's record, which equals the requested one after the check above.
        std::shared_ptr<Key> key(
            new Key(n, *data, akName, {}, now, akRecord->MachineKey, shared_from_this()));

        // The loaded key is closed before it is deleted, so that no open handle to it remains.
        // DeleteKey takes the marshaled data, which stays valid after the close.
        auto removeFromTPM = [&] {
          (void)keyCloser.Close();
          return t.DeleteKey(*data);
        };
        if (base::Error addErr = store_->AddKey(key->toRecord()))
          return internal::undo(base::Errorf("failed adding key %q to storage: %w", n, addErr),
                                "key", removeFromTPM);
        if (base::Error persistErr = store_->Persist()) {
          // Same order as in CreateKey: the store entry goes first, then the key in the TPM, with
          // both errors joined.
          base::Error removed = store_->DeleteKey(n);
          return internal::undo(base::Errorf("failed persisting key %q: %w", n, persistErr), "key",
                                [&] { return base::Join(removed, removeFromTPM()); });
        }
        out = std::move(key);
        return {};
      });
  return internal::finish(out, err);
}

Outcome<std::shared_ptr<Key>> TPM::GetKey(const base::Context& ctx, const std::string& name) {
  std::optional<std::shared_ptr<Key>> out;
  // The key's scope is unknown until its record is read, so the operation runs with false. The
  // record's own scope goes into the Key and governs its later operations.
  base::Error err = RunAttest(ctx, false, [&](const base::Context&, attest::TPM&) -> base::Error {
    auto record = store_->GetKey(name);
    if (!record.ok())
      return internal::wrapNotFound(record.error(), base::Sprintf("failed getting key %q", name));
    out = Key::fromRecord(*record, shared_from_this());
    return {};
  });
  return internal::finish(out, err);
}

namespace {

// Shared by both listings: keep selects the records and make turns each one into a Key bound to
// the TPM handle. The list is handed over only when complete, so an error never comes with a
// partial one.
template <class Keep>
Outcome<std::vector<std::shared_ptr<Key>>> listKeys(TPM& t, const base::Context& ctx,
                                                    const Keep& keep,
                                                    const std::function<std::shared_ptr<Key>(
                                                        const storage::Key&)>& make) {
  std::optional<std::vector<std::shared_ptr<Key>>> out;
  base::Error err = t.RunAttest(ctx, false, [&](const base::Context&, attest::TPM&) -> base::Error {
    auto records = t.store().ListKeys();
    if (!records.ok()) return base::Errorf("failed listing keys: %w", records.error());
    std::vector<std::shared_ptr<Key>> list;
    for (const storage::Key& r : *records)
      if (keep(r)) list.push_back(make(r));
    out = std::move(list);
    return {};
  });
  return internal::finish(out, err);
}

}  // namespace

Outcome<std::vector<std::shared_ptr<Key>>> TPM::ListKeys(const base::Context& ctx) {
  return listKeys(
      *this, ctx, [](const storage::Key&) { return true; },
      [this](const storage::Key& r) { return Key::fromRecord(r, shared_from_this()); });
}

Outcome<std::vector<std::shared_ptr<Key>>> TPM::GetKeysAttestedBy(const base::Context& ctx,
                                                                  const std::string& akName) {
  // The AK itself is not looked up, so a name that attested no key, or that does not exist, gives
  // an empty list rather than an error.
  return listKeys(
      *this, ctx, [&](const storage::Key& r) { return r.AttestedBy == akName; },
      [this](const storage::Key& r) { return Key::fromRecord(r, shared_from_this()); });
}

base::Error TPM::DeleteKey(const base::Context& ctx, const std::string& name) {
  // The record is needed before RunAttest, because it decides the scope the operation runs in. The
  // store is therefore loaded explicitly before it is read.
  if (base::Error err = store_->Load())
    return base::Errorf("failed loading from TPM storage: %w", err);
  auto record = store_->GetKey(name);
  if (!record.ok())
    return internal::wrapNotFound(record.error(), base::Sprintf("failed getting key %q", name));
  return RunAttest(
      ctx, record->MachineKey, [&](const base::Context&, attest::TPM& t) -> base::Error {
        // A failure here does not stop the deletion. The error is held back while the record is
        // removed and persisted, so a key that the TPM no longer has can still be cleared from the
        // store.
        base::Error tpmErr = t.DeleteKey(record->Data);
        if (base::Error err = store_->DeleteKey(name)) {
          // When both sides fail, the message carries both errors, the TPM's first, and both are
          // wrapped.
          if (tpmErr)
            return base::Errorf(
                "failed deleting key %q from storage after TPM delete failed (%w): %w", name,
                tpmErr, err);
          return base::Errorf("failed deleting key %q from storage: %w", name, err);
        }
        if (base::Error err = store_->Persist()) {
          if (tpmErr)
            return base::Errorf("failed persisting storage after TPM delete failed (%w): %w",
                                tpmErr, err);
          return base::Errorf("failed persisting storage: %w", err);
        }
        // The record is gone for good at this point, but the TPM may still hold the key. The
        // distinct error type lets callers tell this from a deletion that left the record in
        // place.
        if (tpmErr) return base::MakeError<PartialDeleteError>(name, tpmErr);
        return {};
      });
}

}  // namespace klev::tpm

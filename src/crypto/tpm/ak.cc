// Attestation keys of the TPM handle.
#include "crypto/tpm/ak.h"

#include <openssl/x509v3.h>

#include <chrono>

#include "attest/x509/san.h"
#include "base/base64.h"
#include "base/format.h"
#include "base/hex.h"
#include "crypto/randutil/randutil.h"
#include "crypto/tpm/key.h"
#include "crypto/tpm/operation.h"

namespace klev::tpm {

namespace {

// The persistent handle of the storage root key that exported keys load
// under.
constexpr int64_t kSRKHandle = 0x81000001;

}  // namespace

std::string PartialDeleteError::Message() const {
  return base::Sprintf("file-store entry %q removed but TPM deletion failed: %v", Name,
                       Underlying);
}

base::Result<Bytes> toTPM2Tools(std::span<const uint8_t> blob) {
  if (blob.size() > 0xFFFF)
    return base::Errorf("blob of %d bytes is longer than a TPM2B holds", blob.size());
  Bytes out;
  out.reserve(blob.size() + 2);
  out.push_back(static_cast<uint8_t>(blob.size() >> 8));
  out.push_back(static_cast<uint8_t>(blob.size()));
  out.insert(out.end(), blob.begin(), blob.end());
  return out;
}

base::Result<Bytes> Blobs::Private() const {
  auto out = toTPM2Tools(private_);
  if (!out.ok()) return base::Errorf("failed transforming private blob bytes: %w", out.error());
  return out;
}

base::Result<Bytes> Blobs::Public() const {
  auto out = toTPM2Tools(public_);
  if (!out.ok()) return base::Errorf("failed transforming public blob bytes: %w", out.error());
  return out;
}

base::Result<std::string> processName(const std::string& name) {
  if (!name.empty()) return name;
  auto random = randutil::Bytes(5);
  if (!random.ok()) return base::Errorf("failed reading from CSPRNG: %w", random.error());
  if (random->size() != 5)
    return base::Errorf("failed reading from CSPRNG: %w",
                        base::New(base::Sprintf("read %d of 5 bytes", random->size())));
  return base::Hex(*random);
}

namespace internal {

base::Error wrapNotFound(const base::Error& err, const std::string& context) {
  if (base::Is(err, storage::ErrNotFound)) return base::Errorf("%s: %w", context, ErrNotFound);
  return base::Errorf("%s: %w", context, err);
}

base::Error checkLeaf(const std::vector<attest::Certificate>& chain, const keys::PublicKey& want,
                      std::string_view what) {
  if (chain.empty()) return {};
  const attest::Certificate& leaf = chain.front();
  EVP_PKEY* key = leaf ? X509_get0_pubkey(leaf.get()) : nullptr;
  if (!key)
    return base::Errorf("unexpected type for %scertificate public key: %s", what, "<nil>");
  keys::PublicKey pub = keys::PublicKey::FromEVP(key);
  if (pub.Type() == keys::KeyType::kUnknown)
    return base::Errorf("certificate public key can't be compared to a %s", kPublicKeyTypeName);
  if (!want || !pub.Equal(want))
    return base::Errorf("%spublic key does not match the leaf certificate public key", what);
  return {};
}

base::Result<std::string> objectJSON(const std::string& name, const std::vector<uint8_t>& data,
                                     const std::string& attestedBy,
                                     const std::vector<attest::Certificate>& chain,
                                     base::Time createdAt) {
  std::string out = "{\"name\":";
  storage::AppendJSONString(out, name);
  out += ",\"data\":";
  storage::AppendJSONBytes(out, data);
  if (!attestedBy.empty()) {
    out += ",\"attestedBy\":";
    storage::AppendJSONString(out, attestedBy);
  }
  if (!chain.empty()) {
    out += ",\"chain\":";
    KLEV_TRY(storage::AppendJSONChain(out, chain));
  }
  out += ",\"createdAt\":";
  storage::AppendJSONString(out, base::FormatRFC3339Nano(createdAt, base::LocalOffsetSeconds(createdAt)));
  out += '}';
  return out;
}

base::Result<tss2::TPMKey> toTSS2(const tpm::Blobs& blobs) {
  return tss2::New(blobs.rawPublic(), blobs.rawPrivate(), {tss2::WithParent(kSRKHandle)});
}

}  // namespace internal

// --- AK ---

std::shared_ptr<AK> AK::fromRecord(const storage::AK& record, std::shared_ptr<TPM> tpm) {
  return std::shared_ptr<AK>(new AK(record.Name, record.Data, record.Chain, record.CreatedAt,
                                    record.MachineKey, std::move(tpm)));
}

storage::AK AK::toRecord() const {
  return storage::AK{name_, data_, chain_, createdAt_, machineKey_};
}

base::Time AK::CreatedAt() const {
  return std::chrono::floor<std::chrono::seconds>(createdAt_);
}

attest::Certificate AK::Certificate() const {
  if (chain_.empty()) return nullptr;
  return chain_.front();
}

keys::PublicKey AK::Public() {
  auto pub = publicKey(base::Background());
  if (!pub.ok()) return {};
  return *pub;
}

base::Result<keys::PublicKey> AK::publicKey(const base::Context& ctx) {
  auto params = AttestationParameters(ctx);
  if (!params.ok())
    return base::Errorf("failed getting AK attestation parameters: %w", params.error());
  auto pub = attest::ParseAKPublic(attest::TPMVersion::k20, params->Public);
  if (!pub.ok()) return base::Errorf("failed parsing AK public data: %w", pub.error());
  return pub->Public;
}

Outcome<attest::AttestationParameters> AK::AttestationParameters(const base::Context& ctx) {
  if (attestParams_) return *attestParams_;
  std::optional<attest::AttestationParameters> out;
  base::Error err = tpm_->RunAttest(
      ctx, machineKey_, [&](const base::Context&, attest::TPM& t) -> base::Error {
        auto loaded = t.LoadAK(data_);
        if (!loaded.ok()) return base::Errorf("failed loading AK %q: %w", name_, loaded.error());
        internal::LoadedAK closer(**loaded, t);
        out = (*loaded)->AttestationParameters();
        attestParams_ = *out;
        return {};
      });
  return internal::finish(out, err);
}

Outcome<Bytes> AK::ActivateCredential(const base::Context& ctx, const EncryptedCredential& in) {
  std::optional<Bytes> out;
  base::Error err = tpm_->RunAttest(
      ctx, machineKey_, [&](const base::Context&, attest::TPM& t) -> base::Error {
        auto loaded = t.LoadAK(data_);
        if (!loaded.ok()) return base::Errorf("failed loading AK %q: %w", name_, loaded.error());
        internal::LoadedAK closer(**loaded, t);
        KLEV_ASSIGN_OR_RETURN(out, (*loaded)->ActivateCredential(t, in));
        return {};
      });
  return internal::finish(out, err);
}

Outcome<std::shared_ptr<tpm::Blobs>> AK::Blobs(const base::Context& ctx) {
  if (blobs_) return blobs_;
  std::optional<std::shared_ptr<tpm::Blobs>> out;
  base::Error err = tpm_->RunAttest(
      ctx, machineKey_, [&](const base::Context&, attest::TPM& t) -> base::Error {
        auto loaded = t.LoadAK(data_);
        if (!loaded.ok()) return base::Errorf("failed loading AK: %w", loaded.error());
        internal::LoadedAK closer(**loaded, t);
        auto blobs = (*loaded)->Blobs();
        if (!blobs.ok()) return base::Errorf("failed getting AK blobs: %w", blobs.error());
        blobs_ = std::make_shared<tpm::Blobs>(std::move(blobs->first), std::move(blobs->second));
        out = blobs_;
        return {};
      });
  return internal::finish(out, err);
}

base::Error AK::SetCertificateChain(const base::Context& ctx,
                                    std::vector<attest::Certificate> chain) {
  return tpm_->RunAttest(
      ctx, machineKey_, [&](const base::Context& inner, attest::TPM&) -> base::Error {
        auto pub = publicKey(inner);
        if (!pub.ok()) return base::Errorf("failed getting AK public key: %w", pub.error());
        KLEV_TRY(internal::checkLeaf(chain, *pub, "AK "));
        chain_ = std::move(chain);
        if (base::Error err = tpm_->store().UpdateAK(toRecord()))
          return base::Errorf("failed updating AK %q: %w", name_, err);
        return {};
      });
}

bool AK::HasValidPermanentIdentifier(std::string_view permanentID) const {
  if (chain_.empty() || !chain_.front()) return false;
  X509* leaf = chain_.front().get();
  int index = X509_get_ext_by_NID(leaf, NID_subject_alt_name, -1);
  if (index < 0) return false;
  X509_EXTENSION* ext = X509_get_ext(leaf, index);
  const ASN1_OCTET_STRING* value = ext ? X509_EXTENSION_get_data(ext) : nullptr;
  if (!value) return false;
  attestx509::Extension e;
  e.Id = "2.5.29.17";
  e.Critical = X509_EXTENSION_get_critical(ext) != 0;
  const unsigned char* data = ASN1_STRING_get0_data(value);
  e.Value.assign(data, data + ASN1_STRING_length(value));
  auto san = attestx509::ParseSubjectAltName(e);
  if (!san.ok()) return false;
  for (const attestx509::PermanentIdentifier& id : san->PermanentIdentifiers)
    if (id.IdentifierValue == permanentID) return true;
  return false;
}

base::Result<std::string> AK::MarshalJSON() const {
  return internal::objectJSON(name_, data_, "", chain_, createdAt_);
}

Outcome<tss2::TPMKey> AK::ToTSS2(const base::Context& ctx) {
  auto blobs = Blobs(ctx);
  if (!blobs.ok()) return blobs.error();
  return internal::toTSS2(**blobs);
}

// --- TPM operations ---

Outcome<std::shared_ptr<AK>> TPM::CreateAK(const base::Context& ctx, const std::string& name) {
  return CreateAKWithConfig(ctx, name, CreateAKConfig{});
}

Outcome<std::shared_ptr<AK>> TPM::CreateAKWithConfig(const base::Context& ctx,
                                                     const std::string& name,
                                                     const CreateAKConfig& config) {
  std::optional<std::shared_ptr<AK>> out;
  base::Error err = RunAttest(
      ctx, config.MachineKey, [&](const base::Context&, attest::TPM& t) -> base::Error {
        base::Time now = std::chrono::system_clock::now();
        KLEV_ASSIGN_OR_RETURN(std::string n, processName(name));
        auto existing = store_->GetAK(n);
        if (existing.ok()) return base::Errorf("failed creating AK %q: %w", n, ErrExists);
        if (base::Is(existing.error(), storage::ErrNoStorageConfigured))
          return base::Errorf("failed creating AK %q: %w", n, existing.error());

        attest::AKConfig akConfig{.Name = "ak-" + n, .EK = std::nullopt};
        auto created = t.NewAK(&akConfig);
        if (!created.ok()) return base::Errorf("failed creating AK %q: %w", n, created.error());
        internal::LoadedAK closer(**created, t);
        auto data = (*created)->Marshal();
        if (!data.ok()) return base::Errorf("failed marshaling AK %q: %w", n, data.error());
        std::shared_ptr<AK> ak(new AK(n, *data, {}, now, config.MachineKey, shared_from_this()));

        // A record that cannot be kept takes its TPM object with it, so
        // that the name can be used again.
        auto removeFromTPM = [&] {
          closer.Close();
          return t.DeleteAK(*data);
        };
        if (base::Error addErr = store_->AddAK(ak->toRecord()))
          return internal::undo(base::Errorf("failed adding AK %q: %w", n, addErr), "AK",
                                removeFromTPM);
        if (base::Error persistErr = store_->Persist()) {
          base::Error removed = store_->DeleteAK(n);
          return internal::undo(base::Errorf("failed persisting AK %q: %w", n, persistErr), "AK",
                                [&] { return base::Join(removed, removeFromTPM()); });
        }
        out = std::move(ak);
        return {};
      });
  return internal::finish(out, err);
}

Outcome<std::shared_ptr<AK>> TPM::GetAK(const base::Context& ctx, const std::string& name) {
  std::optional<std::shared_ptr<AK>> out;
  base::Error err =
      RunAttest(ctx, false, [&](const base::Context&, attest::TPM&) -> base::Error {
        auto record = store_->GetAK(name);
        if (!record.ok())
          return internal::wrapNotFound(record.error(), base::Sprintf("failed getting AK %q", name));
        out = AK::fromRecord(*record, shared_from_this());
        return {};
      });
  return internal::finish(out, err);
}

Outcome<std::vector<std::shared_ptr<AK>>> TPM::ListAKs(const base::Context& ctx) {
  std::optional<std::vector<std::shared_ptr<AK>>> out;
  base::Error err =
      RunAttest(ctx, false, [&](const base::Context&, attest::TPM&) -> base::Error {
        auto records = store_->ListAKs();
        if (!records.ok()) return base::Errorf("failed listing AKs: %w", records.error());
        std::vector<std::shared_ptr<AK>> list;
        list.reserve(records->size());
        for (const storage::AK& r : *records) list.push_back(AK::fromRecord(r, shared_from_this()));
        out = std::move(list);
        return {};
      });
  return internal::finish(out, err);
}

Outcome<std::shared_ptr<AK>> TPM::GetAKByPermanentIdentifier(const base::Context& ctx,
                                                             const std::string& permanentID) {
  std::optional<std::shared_ptr<AK>> out;
  base::Error err =
      RunAttest(ctx, false, [&](const base::Context& inner, attest::TPM&) -> base::Error {
        auto aks = ListAKs(inner);
        if (!aks.ok()) return base::Errorf("failed listing AKs: %w", aks.error());
        for (const std::shared_ptr<AK>& ak : *aks) {
          if (ak->HasValidPermanentIdentifier(permanentID)) {
            out = ak;
            return {};
          }
        }
        return ErrNotFound;
      });
  return internal::finish(out, err);
}

base::Error TPM::DeleteAK(const base::Context& ctx, const std::string& name) {
  if (base::Error err = store_->Load())
    return base::Errorf("failed loading from TPM storage: %w", err);
  auto record = store_->GetAK(name);
  if (!record.ok())
    return internal::wrapNotFound(record.error(), base::Sprintf("failed getting AK %q", name));
  return RunAttest(
      ctx, record->MachineKey, [&](const base::Context& inner, attest::TPM& t) -> base::Error {
        auto attested = GetKeysAttestedBy(inner, name);
        if (!attested.ok())
          return base::Errorf("failed getting keys attested by AK %q: %w", name, attested.error());
        if (!attested->empty())
          return base::Errorf("failed deleting AK %q because %d key(s) exist that were attested by it",
                              name, attested->size());
        base::Error tpmErr = t.DeleteAK(record->Data);
        if (base::Error err = store_->DeleteAK(name)) {
          if (tpmErr)
            return base::Errorf("failed deleting AK %q from storage after TPM delete failed (%w): %w",
                                name, tpmErr, err);
          return base::Errorf("failed deleting AK %q from storage: %w", name, err);
        }
        if (base::Error err = store_->Persist()) {
          if (tpmErr)
            return base::Errorf("failed persisting storage after TPM delete failed (%w): %w",
                                tpmErr, err);
          return base::Errorf("failed persisting storage: %w", err);
        }
        if (tpmErr) return base::MakeError<PartialDeleteError>(name, tpmErr);
        return {};
      });
}

}  // namespace klev::tpm

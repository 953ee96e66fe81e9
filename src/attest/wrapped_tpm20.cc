/*
 * Drives a TPM 2.0 through a command channel: it finds or makes the storage root and endorsement
 * keys, makes and reloads attestation and application keys under the SRK, and uses them to
 * certify, quote, sign and activate credentials. wrappedTPM20 holds the channel and the set of
 * loaded handles; wrappedKey20 holds one key's handle and marshalled blobs, and reaches the TPM
 * through the tpmBase given to each call. A new transient object or session is first tracked, so
 * that close() can flush it, and then, wherever a later step can fail, guarded by FlushOnExit
 * until a key object takes it over. Keys outlive the connection only as records: marshal() writes
 * one, and loadAK() or loadKey() loads it again under the same SRK.
 */
#include "attest/wrapped_tpm20.h"

#include "attest/internal.h"
#include "crypto/tpm/tpm2/marshal.h"
#include "crypto/tpm/tpm2/templates.h"

namespace klev::attest {

namespace {

// The attestation key: restricted RSASSA signing over SHA-256. The storage
// root key, the EK and the application keys are the templates the TPM
// command backend makes too (tpm2/templates.h), so each recognises the
// other's keys.
TPMT_PUBLIC AKTemplate() {
  TPMT_PUBLIC t{};
  // Fields left at zero take the TPM's defaults; a zero RSA exponent means 65537.
  t.type = TPM2_ALG_RSA;
  t.nameAlg = TPM2_ALG_SHA256;
  // RESTRICTED together with SIGN_ENCRYPT limits the key to signing data the TPM itself produced
  // or hashed, which is what gives its quotes and certifications their meaning. FIXEDTPM and
  // FIXEDPARENT keep it from being duplicated to another TPM or parent.
  t.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                       TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH |
                       TPMA_OBJECT_NODA | TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_SIGN_ENCRYPT;
  t.parameters.rsaDetail.symmetric.algorithm = TPM2_ALG_NULL;
  // A restricted signing key must name its scheme in the template. newAK() and certify() pass the
  // same RSASSA with SHA-256 when they sign, so a change here has to be made there too.
  t.parameters.rsaDetail.scheme.scheme = TPM2_ALG_RSASSA;
  t.parameters.rsaDetail.scheme.details.rsassa.hashAlg = TPM2_ALG_SHA256;
  t.parameters.rsaDetail.keyBits = 2048;
  return t;
}

base::Result<TPMT_PUBLIC> TemplateFromConfig(const KeyConfig& config) {
  if (config.Algorithm == kAlgorithmRSA) {
    // The range is checked before the narrowing cast, which would otherwise wrap: 67584 would
    // become 2048 and give a valid key of a size nobody asked for. Whether a size within the range
    // is supported is not decided here.
    if (config.Size < 0 || config.Size > 65535) return base::New("incorrect size parameter");
    return tpm2::RSAKeyTemplate(static_cast<uint16_t>(config.Size));
  }
  if (config.Algorithm == kAlgorithmECDSA) return tpm2::ECDSAKeyTemplate(config.Size);
  return base::Errorf("unsupported algorithm type: %q", config.Algorithm);
}

// Flushes a transient object or session on every way out unless released.
class FlushOnExit {
 public:
  FlushOnExit(wrappedTPM20& tpm, uint32_t handle) : tpm_(tpm), handle_(handle) {}
  // A destructor has no way to return an error, so a failed flush is dropped. flush() also takes
  // the handle out of loaded_, so close() does not flush it a second time.
  ~FlushOnExit() {
    if (armed_) tpm_.flush(handle_);
  }
  // Called once a key object has taken over the handle, after the last step that can return an
  // error. The handle stays in loaded_, so close() still flushes it if the key is not closed
  // first.
  void Release() { armed_ = false; }

 private:
  // Held by reference, so the guard must not outlive the TPM object.
  wrappedTPM20& tpm_;
  uint32_t handle_;
  bool armed_ = true;
};

// Narrows the generic TPM to this backend. The cast is done on a pointer, so a TPM of another kind
// gives null and then an error instead of an exception. The returned pointer is borrowed from the
// caller.
base::Result<wrappedTPM20*> Backend(tpmBase& tpm) {
  auto* t = dynamic_cast<wrappedTPM20*>(&tpm);
  if (!t) return base::Errorf("expected *wrappedTPM20, got %s", tpm.TypeName());
  return t;
}

keys::PublicKey CertificateKey(const Certificate& cert) {
  // X509_get0_pubkey takes no reference: the key it returns still belongs to the certificate.
  return keys::PublicKey::FromEVP(X509_get0_pubkey(cert.get()));
}

}  // namespace

// --- wrappedTPM20 ---

wrappedTPM20::wrappedTPM20(TPMInterface interf, std::shared_ptr<CommandChannelTPM20> rwc)
    : interf_(interf), rwc_(std::move(rwc)) {}

// Relies on close() doing nothing the second time, so an explicit close() beforehand is fine. Any
// error from closing is lost here.
wrappedTPM20::~wrappedTPM20() { close(); }

namespace {

// Stands in for the channel after close(), so that a late command comes back as an ordinary error
// and does not touch the closed channel.
class ClosedTransport final : public tpm2::Transport {
 public:
  base::Result<Bytes> Submit(std::span<const uint8_t>) override {
    return base::New("the TPM is closed");
  }
  base::Error Close() override { return {}; }
};

}  // namespace

// Both command objects are made on first use. close() destroys cmds_, so callers should ask for
// the reference each time and not keep one across a close().
tpm2::Commands& wrappedTPM20::cmds() {
  if (closed_) {
    if (!closedCmds_) {
      // The transport is made first and kept as a member because the Commands object is built on
      // top of it.
      closedTransport_ = std::make_unique<ClosedTransport>();
      closedCmds_ = std::make_unique<tpm2::Commands>(*closedTransport_);
    }
    return *closedCmds_;
  }
  if (!cmds_) cmds_ = std::make_unique<tpm2::Commands>(*rwc_);
  return *cmds_;
}

base::Error wrappedTPM20::flush(uint32_t handle) {
  // The handle is forgotten before the command is sent, so even a failed flush is not tried again
  // by close().
  loaded_.erase(handle);
  return cmds().FlushContext(handle);
}

base::Error wrappedTPM20::close() {
  if (closed_) return {};
  // Whatever is still loaded goes: a TPM without a resource manager keeps
  // transient objects across connections and has only a few slots.
  for (uint32_t h : loaded_) cmds().FlushContext(h);
  // The loop above sends FlushContext directly because flush() erases from loaded_, which would
  // upset the iteration. It also has to run while closed_ is still false, or cmds() would hand out
  // the closed transport and nothing would reach the TPM.
  loaded_.clear();
  cmds_.reset();
  closed_ = true;
  // Flush failures are ignored; the result reports only how closing the channel went. cmds_ is
  // built on the channel, so it is destroyed first.
  return rwc_->Close();
}

base::Result<TPMT_PUBLIC> wrappedTPM20::rsaEkTemplate() {
  // The template is worked out once and reused, so eks() and ekHandle() ask for the same EK.
  if (tpmRSAEkTemplate_) return *tpmRSAEkTemplate_;
  // The nonce is optional: if it cannot be read, the template is built from an empty one and no
  // error is returned.
  auto nonce = cmds().NVReadAll(TPM2_RH_OWNER, kNVRAMEkNonceIndex);
  TPMT_PUBLIC tmpl = tpm2::RSAEKTemplate(nonce.ok() ? std::span<const uint8_t>(*nonce)
                                                    : std::span<const uint8_t>());
  tpmRSAEkTemplate_ = tmpl;
  return tmpl;
}

// Returns the given persistent handle, filling it first if nothing can be read there. tmpl and
// hierarchy matter only in that second case; an object already present is used as it is.
base::Result<uint32_t> wrappedTPM20::persistentKey(uint32_t handle, uint32_t hierarchy,
                                                   const TPMT_PUBLIC& tmpl) {
  auto existing = cmds().ReadPublic(handle);
  if (existing.ok()) return handle;
  auto created = cmds().CreatePrimary(hierarchy, tmpl);
  // Both errors are reported because ReadPublic can fail for reasons other than an empty handle,
  // and the first failure may be the real cause.
  if (!created.ok())
    return base::Errorf("ReadPublic failed (%v), and then CreatePrimary failed: %v",
                        existing.error(), created.error());
  track(created->handle);
  FlushOnExit flushPrimary(*this, created->handle);
  // EvictControl makes a persistent copy and leaves the transient primary loaded, so the guard
  // flushes the primary on success as well as on failure.
  if (base::Error err = cmds().EvictControl(TPM2_RH_OWNER, created->handle, handle))
    return base::Errorf("EvictControl failed: %v", err);
  return handle;
}

base::Result<uint32_t> wrappedTPM20::srkHandle() {
  return persistentKey(kCommonSrkEquivalentHandle, TPM2_RH_OWNER, tpm2::SRKTemplate());
}

// Picks the persistent handle of the RSA EK and makes sure a key is there. A null ek, or one whose
// handle is 0, means the common RSA handle; an RSA ek with its own handle overrides it.
base::Result<uint32_t> wrappedTPM20::ekHandle(const EK* ek) {
  uint32_t handle = kCommonRSAEkEquivalentHandle;
  if (ek) {
    switch (ek->Public.Type()) {
      case keys::KeyType::kRSA:
        if (ek->handle != 0) handle = ek->handle;
        break;
      case keys::KeyType::kECDSA:
        return base::New("ECC EKs are not supported");
      default:
        return base::Errorf("unsupported public key type %s", KeyTypeName(ek->Public));
    }
  }
  KLEV_ASSIGN_OR_RETURN(TPMT_PUBLIC tmpl, rsaEkTemplate());
  return persistentKey(handle, TPM2_RH_ENDORSEMENT, tmpl);
}

base::Result<TPMInfo> wrappedTPM20::info() {
  TPMInfo out;
  out.Version = attest::TPMVersion::k20;
  out.Interface = interf_;
  KLEV_ASSIGN_OR_RETURN(tpm20VendorAttributes attrs, readTPM20VendorAttributes(cmds()));
  out.VendorInfo = attrs.vendorInfo;
  out.Manufacturer = attrs.manufacturer;
  out.FirmwareVersionMajor = attrs.fwMajor;
  out.FirmwareVersionMinor = attrs.fwMinor;
  return out;
}

// A certificate that cannot be read is left out and not reported, so a TPM with neither gives an
// empty list and still succeeds.
base::Result<std::vector<EK>> wrappedTPM20::ekCertificates() {
  std::vector<EK> out;
  if (auto rsa = readEKCertFromNVRAM20(cmds(), kNVRAMCertIndexRSA); rsa.ok())
    out.push_back(EK{CertificateKey(*rsa), *rsa, "", kCommonRSAEkEquivalentHandle});
  if (auto ecc = readEKCertFromNVRAM20(cmds(), kNVRAMCertIndexECC); ecc.ok())
    out.push_back(EK{CertificateKey(*ecc), *ecc, "", kCommonECCEkEquivalentHandle});
  return out;
}

// Prefers the RSA certificate in NVRAM, which needs no key creation. Without one, it derives the
// EK from the template just to read its public half, and returns it with a null certificate.
base::Result<std::vector<EK>> wrappedTPM20::eks() {
  if (auto cert = readEKCertFromNVRAM20(cmds(), kNVRAMCertIndexRSA); cert.ok())
    return std::vector<EK>{EK{CertificateKey(*cert), *cert, "", kCommonRSAEkEquivalentHandle}};

  KLEV_ASSIGN_OR_RETURN(TPMT_PUBLIC tmpl, rsaEkTemplate());
  auto created = cmds().CreatePrimary(TPM2_RH_ENDORSEMENT, tmpl);
  if (!created.ok()) return base::Errorf("EK CreatePrimary failed: %v", created.error());
  track(created->handle);
  // The primary need not stay loaded: the same endorsement seed and template give the same key
  // again. That is why the result can name the common persistent handle, which ekHandle() fills
  // when a credential is activated.
  FlushOnExit flushEK(*this, created->handle);
  auto pub = cmds().ReadPublic(created->handle);
  if (!pub.ok()) return base::Errorf("EK ReadPublic failed: %v", pub.error());
  if (pub->outPublic.publicArea.type != TPM2_ALG_RSA) return base::New("ECC EK not yet supported");
  auto key = tpm2::PublicKeyOf(pub->outPublic.publicArea);
  if (!key.ok()) return base::Errorf("EK ReadPublic failed: %v", key.error());
  return std::vector<EK>{EK{*key, nullptr, "", kCommonRSAEkEquivalentHandle}};
}

// Makes the key under the SRK, loads it and has it sign a statement about its own creation. The
// handle is guarded until the key object has been built, so an error on the way leaves nothing
// loaded.
base::Result<std::unique_ptr<AK>> wrappedTPM20::newAK(const AKConfig* config) {
  auto srk = srkHandle();
  if (!srk.ok()) return base::Errorf("failed to get SRK handle: %v", srk.error());
  auto created = cmds().Create(*srk, AKTemplate());
  if (!created.ok()) return base::Errorf("CreateKeyEx() failed: %v", created.error());
  auto handle = cmds().Load(*srk, created->outPrivate, created->outPublic);
  if (!handle.ok()) return base::Errorf("Load() failed: %v", handle.error());
  track(*handle);
  FlushOnExit flushAK(*this, *handle);

  TPM2B_DATA qualifying{};
  TPMT_SIG_SCHEME scheme{};
  scheme.scheme = TPM2_ALG_RSASSA;
  scheme.details.rsassa.hashAlg = TPM2_ALG_SHA256;
  // The AK is both the signer and the object certified. The creation hash and ticket must come
  // from the same Create call as the key, since the TPM checks that the ticket ties them together.
  auto att = cmds().CertifyCreation(*handle, *handle, qualifying, created->creationHash, scheme,
                                    created->creationTicket);
  if (!att.ok()) return base::Errorf("CertifyCreation failed: %v", att.error());

  KLEV_ASSIGN_OR_RETURN(Bytes pub, tpm2::MarshalPublic(created->outPublic.publicArea));
  KLEV_ASSIGN_OR_RETURN(Bytes createData,
                        tpm2::MarshalCreationData(created->creationData.creationData));
  KLEV_ASSIGN_OR_RETURN(Bytes sig, tpm2::MarshalSignature(att->signature));
  auto key = std::make_shared<wrappedKey20>(*handle, tpm2::BytesOf(created->outPrivate),
                                            std::move(pub), std::move(createData),
                                            tpm2::BytesOf(att->attest), std::move(sig));
  flushAK.Release();
  // With no config, the AK carries no EK, and ekHandle() falls back to the common RSA handle when
  // given a null one.
  std::optional<EK> ek = config ? config->EK : std::nullopt;
  return std::make_unique<AK>(std::move(key), std::move(ek));
}

// Makes an application key under the SRK and has the AK certify it. Both keys must be loaded in
// this TPM at that moment, and the AK must come from this backend.
base::Result<std::unique_ptr<Key>> wrappedTPM20::newKey(AK& ak, const KeyConfig& config) {
  auto* signer = dynamic_cast<wrappedKey20*>(ak.impl());
  if (!signer) return base::Errorf("expected *wrappedKey20, got: %s", ak.impl()->TypeName());

  // Collects the steps that can fail before a key exists, so that they share one error prefix.
  auto create = [&]() -> base::Result<tpm2::CreateResult> {
    auto srk = srkHandle();
    if (!srk.ok()) return base::Errorf("failed to get SRK handle: %v", srk.error());
    auto tmpl = TemplateFromConfig(config);
    if (!tmpl.ok()) return base::Errorf("incorrect key options: %v", tmpl.error());
    auto created = cmds().Create(*srk, *tmpl);
    if (!created.ok()) return base::Errorf("create failed: %v", created.error());
    return created;
  };
  auto created = create();
  if (!created.ok()) return base::Errorf("cannot create key: %v", created.error());
  // The SRK exists now: srkHandle found or made it above.
  auto handle = cmds().Load(kCommonSrkEquivalentHandle, created->outPrivate, created->outPublic);
  if (!handle.ok()) return base::Errorf("Load() failed: %v", handle.error());
  track(*handle);
  FlushOnExit flushKey(*this, *handle);

  auto cp =
      signer->certify(*this, KeyHandle{KeyHandle::Kind::kTPM, *handle}, config.QualifyingData);
  if (!cp.ok()) return base::Errorf("ak.Certify() failed: %v", cp.error());
  KLEV_ASSIGN_OR_RETURN(Bytes pub, tpm2::MarshalPublic(created->outPublic.publicArea));
  // Compares the public area the AK certified with the one Create returned, both in marshalled
  // form, so the attestation stored with the key is known to be about this key.
  if (cp->Public != pub)
    return base::Errorf("certified incorrect key, expected: %v, certified: %v", pub, cp->Public);
  auto decoded = tpm2::UnmarshalPublic(pub);
  if (!decoded.ok()) return base::Errorf("decode public key: %v", decoded.error());
  auto key = tpm2::PublicKeyOf(*decoded);
  if (!key.ok()) return base::Errorf("access public key: %v", key.error());
  KLEV_ASSIGN_OR_RETURN(Bytes createData,
                        tpm2::MarshalCreationData(created->creationData.creationData));

  // The attestation and signature here are the AK's certification of the key, not a creation
  // statement as in newAK(). certificationParameters() later returns them from the same fields.
  auto impl = std::make_shared<wrappedKey20>(
      *handle, tpm2::BytesOf(created->outPrivate), std::move(pub), std::move(createData),
      std::move(cp->CreateAttestation), std::move(cp->CreateSignature));
  flushKey.Release();
  // The key shares ownership of the TPM, so the TPM object stays alive as long as the key does.
  // shared_from_this() requires that this object is itself held by a shared_ptr.
  return std::make_unique<Key>(std::move(impl), std::move(*key), shared_from_this());
}

// Loads a record's key and returns its tracked transient handle; flushing it is then up to the
// caller. A blob can be loaded only under the parent that wrapped it, so this fails if the SRK is
// no longer the one used at creation.
base::Result<uint32_t> wrappedTPM20::loadRecord(const serializedKey& key) {
  if (key.Encoding != keyEncoding::kEncrypted)
    return base::Errorf("unsupported key encoding: %x", String(key.Encoding));
  auto srk = srkHandle();
  if (!srk.ok()) return base::Errorf("failed to get SRK handle: %v", srk.error());
  auto load = [&]() -> base::Result<uint32_t> {
    TPM2B_PUBLIC pub{};
    KLEV_ASSIGN_OR_RETURN(pub.publicArea, tpm2::UnmarshalPublic(key.Public));
    TPM2B_PRIVATE priv{};
    // The blob's length comes from the record, so it goes through a copy that can fail before it
    // reaches the TPM structure.
    KLEV_TRY(tpm2::CopyTo(priv, key.Blob, "key blob"));
    return cmds().Load(*srk, priv, pub);
  };
  auto handle = load();
  if (!handle.ok()) return base::Errorf("Load() failed: %v", handle.error());
  track(*handle);
  return *handle;
}

base::Result<std::unique_ptr<AK>> wrappedTPM20::loadAK(std::span<const uint8_t> record) {
  auto load = [&]() -> base::Result<std::unique_ptr<AK>> {
    auto key = deserializeKey(record, attest::TPMVersion::k20);
    if (!key.ok()) return base::Errorf("deserializeKey() failed: %v", key.error());
    // No guard is needed after this, as no later step here returns an error. loadKey() differs: it
    // still has to decode the public key.
    KLEV_ASSIGN_OR_RETURN(uint32_t handle, loadRecord(*key));
    auto impl = std::make_shared<wrappedKey20>(handle, key->Blob, key->Public, key->CreateData,
                                               key->CreateAttestation, key->CreateSignature);
    // The record is not used to restore an EK, so a reloaded AK has none, even if it was created
    // with one.
    return std::make_unique<AK>(std::move(impl), std::nullopt);
  };
  auto ak = load();
  if (!ak.ok()) return base::Errorf("cannot load attestation key: %v", ak.error());
  return ak;
}

base::Result<std::unique_ptr<Key>> wrappedTPM20::loadKey(std::span<const uint8_t> record) {
  auto key = deserializeKey(record, attest::TPMVersion::k20);
  if (!key.ok())
    return base::Errorf("cannot load signing key: %v",
                        base::Errorf("deserializeKey() failed: %v", key.error()));
  auto handle = loadRecord(*key);
  if (!handle.ok()) return base::Errorf("cannot load signing key: %v", handle.error());
  // Decoding the public key below can still fail, and the loaded key would then have no owner.
  FlushOnExit flushKey(*this, *handle);
  auto decoded = tpm2::UnmarshalPublic(key->Public);
  if (!decoded.ok()) return base::Errorf("decode public blob: %v", decoded.error());
  auto pub = tpm2::PublicKeyOf(*decoded);
  if (!pub.ok()) return base::Errorf("access public key: %v", pub.error());
  auto impl = std::make_shared<wrappedKey20>(*handle, key->Blob, key->Public, key->CreateData,
                                             key->CreateAttestation, key->CreateSignature);
  flushKey.Release();
  return std::make_unique<Key>(std::move(impl), std::move(*pub), shared_from_this());
}

// There is nothing to remove in the TPM: AKs and application keys are only ever loaded as
// transient objects, and their lasting form is the record the caller holds.
base::Error wrappedTPM20::deleteAK(std::span<const uint8_t>) { return {}; }
base::Error wrappedTPM20::deleteKey(std::span<const uint8_t>) { return {}; }

base::Result<std::vector<PCR>> wrappedTPM20::pcrs(HashAlg alg) {
  auto got = readAllPCRs20(cmds(), TPMAlg(alg));
  if (!got.ok()) return base::Errorf("failed to read PCRs: %v", got.error());
  // The result is indexed by PCR number, so the indices read must run from 0 without gaps: 24
  // entries fill out[0] to out[23].
  std::vector<PCR> out(got->size());
  for (auto& [index, digest] : *got) {
    out[index].Index = index;
    out[index].Digest = digest;
    out[index].DigestAlg = CryptoHash(alg);
  }
  return out;
}

// Asks the channel directly and does not go through cmds().
base::Result<Bytes> wrappedTPM20::measurementLog() { return rwc_->MeasurementLog(); }

// --- wrappedKey20 ---

wrappedKey20::wrappedKey20(uint32_t hnd, Bytes blob, Bytes pub, Bytes createData,
                           Bytes createAttestation, Bytes createSignature)
    : hnd_(hnd),
      blob_(std::move(blob)),
      public_(std::move(pub)),
      createData_(std::move(createData)),
      createAttestation_(std::move(createAttestation)),
      createSignature_(std::move(createSignature)) {}

// The public area comes first, then the wrapped private part.
base::Result<std::pair<Bytes, Bytes>> wrappedKey20::blobs() const {
  return std::make_pair(public_, blob_);
}

// Writes what loadRecord() needs to load the key again, plus the creation evidence. The handle is
// left out because it is valid only while the key stays loaded; reloading assigns a new one.
base::Result<Bytes> wrappedKey20::marshal() const {
  serializedKey key;
  key.Encoding = keyEncoding::kEncrypted;
  key.TPMVersion = attest::TPMVersion::k20;
  key.Public = public_;
  key.CreateData = createData_;
  key.CreateAttestation = createAttestation_;
  key.CreateSignature = createSignature_;
  key.Blob = blob_;
  return key.Serialize();
}

base::Error wrappedKey20::close(tpmBase& tpm) {
  KLEV_ASSIGN_OR_RETURN(wrappedTPM20 * t, Backend(tpm));
  if (closed_) return {};
  // Set before the flush, so a second close() sends nothing. The TPM may reuse a freed handle
  // number, and flushing it again could remove someone else's object. A TPM of the wrong kind is
  // rejected earlier and leaves the key open.
  closed_ = true;
  return t->flush(hnd_);
}

AttestationParameters wrappedKey20::attestationParameters() const {
  return AttestationParameters{public_, false, createData_, createAttestation_, createSignature_};
}

CertificationParameters wrappedKey20::certificationParameters() const {
  // For a key from newKey(), these are the AK's attestation and signature over the key.
  return CertificationParameters{public_, {}, createAttestation_, createSignature_};
}

std::optional<KeyHandle> wrappedKey20::handle() const {
  return KeyHandle{KeyHandle::Kind::kTPM, hnd_};
}

// This key signs a statement about the object at the given handle, with qualifyingData bound into
// it. The scheme has to match the one in AKTemplate(), because a restricted key accepts no other.
base::Result<CertificationParameters> wrappedKey20::certify(
    tpmBase& tpm, const KeyHandle& handle, std::span<const uint8_t> qualifyingData) {
  KLEV_ASSIGN_OR_RETURN(wrappedTPM20 * t, Backend(tpm));
  if (handle.kind != KeyHandle::Kind::kTPM)
    return base::Errorf("expected tpmutil.Handle, got %s", handle.TypeName());
  TPMT_SIG_SCHEME scheme{};
  scheme.scheme = TPM2_ALG_RSASSA;
  scheme.details.rsassa.hashAlg = TPM2_ALG_SHA256;
  return attest::certify(t->cmds(), static_cast<uint32_t>(handle.value), hnd_, qualifyingData,
                         scheme);
}

base::Result<Quote> wrappedKey20::quote(tpmBase& tpm, std::span<const uint8_t> nonce, HashAlg alg,
                                        const std::vector<int>& pcrs) {
  KLEV_ASSIGN_OR_RETURN(wrappedTPM20 * t, Backend(tpm));
  // The algorithm's numeric value is passed on as it stands, whereas pcrs() converts it with
  // TPMAlg().
  return quote20(t->cmds(), hnd_, static_cast<uint16_t>(alg), nonce, pcrs);
}

// Has the TPM recover the secret, which works only if it holds both the EK the credential was
// encrypted to and this AK, whose name is bound into it. The input is checked before any command
// is sent.
base::Result<Bytes> wrappedKey20::activateCredential(tpmBase& tpm, const EncryptedCredential& in,
                                                     const EK* ek) {
  KLEV_ASSIGN_OR_RETURN(wrappedTPM20 * t, Backend(tpm));
  if (in.Credential.size() < 2) return base::New("malformed credential blob");
  if (in.Secret.size() < 2) return base::New("malformed encrypted secret");
  TPM2B_ID_OBJECT credential{};
  TPM2B_ENCRYPTED_SECRET secret{};
  // Each input starts with a two-byte length, which is skipped; the size is taken from the bytes
  // that remain. A secret of 258 bytes gives a size of 256, and an input of exactly two bytes
  // gives an empty buffer.
  std::span<const uint8_t> credBytes = std::span(in.Credential).subspan(2);
  std::span<const uint8_t> secretBytes = std::span(in.Secret).subspan(2);
  // Must come before the copy below, which writes into a fixed array and does not check bounds
  // itself.
  if (credBytes.size() > sizeof credential.credential)
    return base::Errorf("malformed credential blob: %d bytes is more than a TPM takes",
                        in.Credential.size());
  if (secretBytes.size() > sizeof secret.secret)
    return base::Errorf("malformed encrypted secret: %d bytes is more than a TPM takes",
                        in.Secret.size());
  credential.size = static_cast<uint16_t>(credBytes.size());
  std::copy(credBytes.begin(), credBytes.end(), credential.credential);
  secret.size = static_cast<uint16_t>(secretBytes.size());
  std::copy(secretBytes.begin(), secretBytes.end(), secret.secret);

  KLEV_ASSIGN_OR_RETURN(uint32_t ekh, t->ekHandle(ek));

  TPM2B_NONCE nonceCaller{};
  // A TPM refuses a caller nonce shorter than 16 bytes.
  nonceCaller.size = 16;
  TPMT_SYM_DEF symmetric{};
  symmetric.algorithm = TPM2_ALG_NULL;
  auto session = t->cmds().StartAuthSession(TPM2_RH_NULL, TPM2_RH_NULL, nonceCaller, TPM2_SE_POLICY,
                                            symmetric, TPM2_ALG_SHA256);
  if (!session.ok()) return base::Errorf("creating session: %v", session.error());
  t->track(*session);
  FlushOnExit flushSession(*t, *session);
  // The EK is used under a policy, not a plain password. This step proves authority over the
  // endorsement hierarchy to the session, so it has to come before ActivateCredential.
  if (base::Error err = t->cmds().PolicySecret(TPM2_RH_ENDORSEMENT, *session))
    return base::Errorf("tpm2.PolicySecret() failed: %v", err);
  return t->cmds().ActivateCredential(hnd_, ekh, *session, credential, secret);
}

base::Result<Bytes> wrappedKey20::sign(tpmBase& tpm, std::span<const uint8_t> digest,
                                       const keys::PublicKey& pub, const keys::SignerOpts& opts) {
  KLEV_ASSIGN_OR_RETURN(wrappedTPM20 * t, Backend(tpm));
  // The type of the caller's public key chooses the signing path, so pub has to be the public half
  // of the key at hnd_. The input is already a digest; no hashing is done here.
  switch (pub.Type()) {
    case keys::KeyType::kECDSA:
      return signECDSA(t->cmds(), hnd_, digest, pub, opts);
    case keys::KeyType::kRSA:
      return signRSA(t->cmds(), hnd_, digest, opts);
    default:
      return base::Errorf("unsupported signing key type: %s", KeyTypeName(pub));
  }
}

}  // namespace klev::attest

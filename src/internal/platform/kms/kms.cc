/*
 * Builds the agent's credential store over a platform key manager and implements its key calls.
 * New completes the URI, opens the platform manager, wraps it and passes both to FromBackend,
 * which decides by back-end type whether the store also gets an attestation client or a TPM handle
 * with RSA defaults. Later calls go to km_, some with defaults filled in or the result adapted.
 * The methods here do not change the store once it is built; the attestation client factory is
 * shared by the whole process and has its own lock.
 */
#include "internal/platform/kms/kms.h"
#include "internal/platform/kms/selfattest.h"

#include <unistd.h>

#include "base/format.h"
#include "crypto/kms/platform/platform.h"
#include "crypto/kms/tpmkms/tpmkms.h"
#include "internal/logctx/logctx.h"
#include "internal/platform/certstore/folders.h"

namespace klev::platformkms {

namespace {

// Adapts the platform key manager to the interface the store works with, so that another
// implementation, such as one that fails on purpose, can take its place. Calls are forwarded
// unchanged except for the certificate search, whose result has another shape.
class platformKMS final : public platformKeyManager {
 public:
  explicit platformKMS(std::shared_ptr<kmsplatform::KMS> km) : km_(std::move(km)) {}
  std::string Type() const override { return km_->Type(); }
  base::Error Close() override { return km_->Close(); }
  base::Result<apiv1::CreateKeyResponse> CreateKey(const apiv1::CreateKeyRequest& req) override {
    return km_->CreateKey(req);
  }
  base::Result<std::shared_ptr<keys::Signer>> CreateSigner(
      const apiv1::CreateSignerRequest& req) override {
    return km_->CreateSigner(req);
  }
  base::Result<apiv1::PublicKey> GetPublicKey(const apiv1::GetPublicKeyRequest& req) override {
    return km_->GetPublicKey(req);
  }
  base::Error DeleteKey(const apiv1::DeleteKeyRequest& req) override { return km_->DeleteKey(req); }
  base::Result<apiv1::SearchKeysResponse> SearchKeys(const apiv1::SearchKeysRequest& req) override {
    return km_->SearchKeys(req);
  }
  base::Result<x509::Certificate> LoadCertificate(const apiv1::LoadCertificateRequest& req) override {
    return km_->LoadCertificate(req);
  }
  base::Error StoreCertificate(const apiv1::StoreCertificateRequest& req) override {
    return km_->StoreCertificate(req);
  }
  base::Result<std::vector<x509::Certificate>> LoadCertificateChain(
      const apiv1::LoadCertificateChainRequest& req) override {
    return km_->LoadCertificateChain(req);
  }
  base::Error StoreCertificateChain(const apiv1::StoreCertificateChainRequest& req) override {
    return km_->StoreCertificateChain(req);
  }
  base::Error DeleteCertificate(const apiv1::DeleteCertificateRequest& req) override {
    return km_->DeleteCertificate(req);
  }
  std::pair<apiv1::SearchCertificatesResponse, base::Error> SearchCertificates(
      const apiv1::SearchCertificatesRequest& req) override {
    auto r = km_->SearchCertificates(req);
    // The platform manager gives either a result or an error, so this adapter never returns
    // entries and an error together, although the interface allows it.
    if (!r.ok()) return {{}, r.error()};
    return {std::move(*r), nullptr};
  }
  base::Result<apiv1::CreateAttestationResponse> CreateAttestation(
      const apiv1::CreateAttestationRequest& req) override {
    return km_->CreateAttestation(req);
  }
  base::Error CleanupCredentials(const apiv1::CleanupCredentialsRequest& req) override {
    return km_->CleanupCredentials(req);
  }

 private:
  std::shared_ptr<kmsplatform::KMS> km_;
};

// Guards the factory below. The accessor returns a bare reference and takes no lock, so its
// callers must hold this one.
std::mutex factoryMu;
AttestationClientFactory& attestationClientFactory() {
  // A local static is built on first use, so the factory can be set even while other globals are
  // still being initialised.
  static AttestationClientFactory factory;
  return factory;
}

constexpr std::string_view kDefaultApplicationTag = "com.kestrilon.agent";

}  // namespace

std::shared_ptr<platformKeyManager> wrapPlatformKMS(std::shared_ptr<kmsplatform::KMS> km) {
  return std::make_shared<platformKMS>(std::move(km));
}

// An empty function brings back the self-attestation client. Stores already built keep the client
// they were given.
void SetAttestationClientFactory(AttestationClientFactory factory) {
  std::lock_guard lock(factoryMu);
  attestationClientFactory() = std::move(factory);
}

// ---------------------------------------------------------------------------
// Construction.

base::Result<std::string> uncachedStorageURI(std::string_view text) {
  auto u = uri::ParseWithScheme("kms", text);
  if (!u.ok()) return base::Errorf("error parsing KMS URI %q: %w", text, u.error());
  // A size the caller named stays, even one other than zero; "kms:" alone gains
  // storage-cache-size=0.
  if (!u->Has("storage-cache-size")) u->values()["storage-cache-size"].push_back("0");
  return u->String();
}

base::Result<uri::URI> tpmHandleURI(std::string_view text) {
  // Goes through the text form so that the rule for the cache size stands in one place; the result
  // is then parsed again to get at its values.
  KLEV_ASSIGN_OR_RETURN(std::string uncached, uncachedStorageURI(text));
  auto u = uri::Parse(uncached);
  if (!u.ok()) return base::Errorf("error parsing KMS URI %q: %w", uncached, u.error());
  // The pairs and the query's values together, so that a value given in
  // the query still reaches the TPM options.
  return uri::New(tpmkms::kScheme, u->Values());
}

base::Result<std::shared_ptr<tpm::TPM>> createTPM(std::string_view text) {
  KLEV_ASSIGN_OR_RETURN(uri::URI u, tpmHandleURI(text));
  // No default folder: without "storage-directory" the handle keeps no
  // key records.
  return tpm::TPM::New(tpmkms::tpmOptionsForURI(&u, ""));
}

// Needs a non-null key manager, whose type is read at once, and uses the URI as given. If any step
// fails, no store is returned.
base::Result<std::shared_ptr<KMS>> KMS::FromBackend(const base::Context& ctx, std::string backendURI,
                                                    std::shared_ptr<platformKeyManager> km) {
  KLEV_ASSIGN_OR_RETURN(uri::URI parsed, uri::ParseWithScheme("kms", backendURI));
  auto k = std::make_shared<KMS>();
  std::string type = km->Type();
  if (type == apiv1::kMacKMS.String()) {
    k->applicationTag_ = parsed.Get("tag");
    if (k->applicationTag_.empty()) k->applicationTag_ = kDefaultApplicationTag;
    AttestationClientFactory factory;
    {
      std::lock_guard lock(factoryMu);
      // Copied under the lock and called after it is released, so a slow factory blocks nobody and
      // one that sets the factory again does not deadlock.
      factory = attestationClientFactory();
    }
    // The lambda turns the self-attestation client into a pointer to the interface, so that both
    // branches have the same type.
    base::Result<std::shared_ptr<apiv1::AttestationClient>> client =
        factory ? factory(ctx, parsed) : [&]() -> base::Result<std::shared_ptr<apiv1::AttestationClient>> {
          KLEV_ASSIGN_OR_RETURN(auto c, newSelfAttestationClient(ctx, parsed));
          return std::shared_ptr<apiv1::AttestationClient>(std::move(c));
        }();
    if (!client.ok()) return base::Errorf("error initializing attestation client: %w", client.error());
    k->attestationClient_ = *client;
  } else if (type == apiv1::kTPMKMS.String()) {
    auto t = createTPM(backendURI);
    if (!t.ok()) return base::Errorf("error initializing TPM: %w", t.error());
    k->tpm_ = *t;
    // Replaces the defaults of the class, which are ECDSA with SHA-256 and a size of 0; other back
    // ends keep those.
    k->defaultBits_ = 2048;
    k->defaultSigAlg_ = apiv1::SignatureAlgorithm::kSHA256WithRSA;
  }
  // Moved only at the end, because the type and the TPM handle above were still taken from the
  // manager and the URI.
  k->km_ = std::move(km);
  k->backendURI_ = std::move(backendURI);
  k->logger_ = logctx::FromContext(ctx, "kms");
  return k;
}

base::Result<std::shared_ptr<KMS>> New(const base::Context& ctx, std::string_view text) {
  if (text.empty()) text = "kms:";
  KLEV_ASSIGN_OR_RETURN(std::string backendURI, uncachedStorageURI(text));
  KLEV_TRY(uri::ParseWithScheme("kms", backendURI));
  // The platform manager and the store get the same completed URI, so both see the same cache
  // size.
  auto km = kmsplatform::New(ctx, {.URI = backendURI});
  if (!km.ok()) return base::Errorf("error initializing kms: %w", km.error());
  return KMS::FromBackend(ctx, std::move(backendURI), wrapPlatformKMS(std::move(*km)));
}

std::string URI(const KMS* k) { return k ? k->URI() : "kms:"; }
std::shared_ptr<tpm::TPM> TPM(const KMS* k) { return k ? k->TPM() : nullptr; }

std::string KMS::Type() const { return km_->Type(); }

// ---------------------------------------------------------------------------
// Keys.

base::Result<apiv1::CreateKeyResponse> KMS::CreateKey(const apiv1::CreateKeyRequest& req) {
  // Reading the public key is the test for existence; a read that fails for whatever reason counts
  // as no such key, and creation goes on.
  if (km_->GetPublicKey({.Name = req.Name}).ok()) return apiv1::AlreadyExists();
  // A fresh request, so the back end sees the name, the algorithm and the size and nothing else
  // the caller may have set.
  apiv1::CreateKeyRequest r;
  r.Name = req.Name;
  // Algorithm and size fall back separately. A request with neither becomes RSA with SHA-256 and
  // 2048 bits on a TPM store, and ECDSA with SHA-256 and size 0 elsewhere.
  r.SignatureAlgorithm = req.SignatureAlgorithm != apiv1::SignatureAlgorithm::kUnspecified
                             ? req.SignatureAlgorithm
                             : defaultSigAlg_;
  r.Bits = req.Bits != 0 ? req.Bits : defaultBits_;
  return km_->CreateKey(r);
}

base::Result<apiv1::CreateAttestationResponse> KMS::CreateAttestation(
    const apiv1::CreateAttestationRequest& req) {
  // A client in the request wins over the store's own, which is null unless FromBackend made one
  // for this type of back end.
  return km_->CreateAttestation(
      {.Name = req.Name,
       .AttestationClient = req.AttestationClient ? req.AttestationClient : attestationClient_,
       .Context = req.Context});
}

base::Error KMS::CleanupCredentials(const apiv1::CleanupCredentialsRequest& req) {
  base::Error err = km_->CleanupCredentials(req);
  if (base::Is(err, apiv1::ErrNotImplemented)) return nullptr;
  return err;
}

base::Error KMS::Cleanup(const base::Context&) { return apiv1::NotImplemented(); }

base::Error KMS::Close() { return km_->Close(); }
base::Result<std::shared_ptr<keys::Signer>> KMS::CreateSigner(const apiv1::CreateSignerRequest& req) {
  return km_->CreateSigner(req);
}
base::Error KMS::DeleteCertificate(const apiv1::DeleteCertificateRequest& req) {
  return km_->DeleteCertificate(req);
}
base::Error KMS::DeleteKey(const apiv1::DeleteKeyRequest& req) { return km_->DeleteKey(req); }
base::Result<apiv1::PublicKey> KMS::GetPublicKey(const apiv1::GetPublicKeyRequest& req) {
  return km_->GetPublicKey(req);
}
base::Result<x509::Certificate> KMS::LoadCertificate(const apiv1::LoadCertificateRequest& req) {
  return km_->LoadCertificate(req);
}
base::Result<std::vector<x509::Certificate>> KMS::LoadCertificateChain(
    const apiv1::LoadCertificateChainRequest& req) {
  return km_->LoadCertificateChain(req);
}
base::Result<apiv1::SearchCertificatesResponse> KMS::SearchCertificates(
    const apiv1::SearchCertificatesRequest& req) {
  auto [resp, err] = km_->SearchCertificates(req);
  // A Result holds a value or an error, not both, so entries found before the error are dropped
  // here. Code that needs both has to ask km_ directly.
  if (err) return err;
  return resp;
}
base::Result<apiv1::SearchKeysResponse> KMS::SearchKeys(const apiv1::SearchKeysRequest& req) {
  return km_->SearchKeys(req);
}
base::Error KMS::StoreCertificate(const apiv1::StoreCertificateRequest& req) {
  return km_->StoreCertificate(req);
}

// Refuses every key; the type only serves the message, with "<nil>" standing in when it has no
// name.
base::Error newECDH(const keys::Signer& signer) {
  std::string type(keys::TypeName(signer.Public().Type()));
  return base::Errorf("unsupported key type %s", type.empty() ? "<nil>" : type);
}

// The well-known Windows identifier of the Local System account, used here for the system user.
std::string localSystemSID() { return "S-1-5-18"; }

// Takes the real user id and not the effective one, so a set-uid program started by an ordinary
// user does not count as the system.
bool isSystemUser() { return certstore::SIDForUID(::getuid()) == localSystemSID(); }

}  // namespace klev::platformkms

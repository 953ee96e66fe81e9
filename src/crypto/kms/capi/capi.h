// The key manager of the key storage providers and the certificate stores
// (type "capi").
//
// Keys live in a key storage provider: the software provider (the
// default), the smart-card provider, or the Platform Crypto Provider (TPM
// keys, machine scope only). Certificates live in the certificate stores,
// linked to their keys by the key-link property. Every name is a capi URI:
//
//   capi:provider=Microsoft Platform Crypto Provider;key=app-k;store-location=machine
//   capi:sha1=0f3c...;store-location=machine;store=Root
//   capi:issuer=Kestrilon Issuing CA;serial=0x1f;store=My
//
// The scope of every key operation comes from store-location ("user" by
// default; key-scope only decides the scope written into a certificate's
// key link). A PIN (pin-value, pin-source, pin-prompt of the request's
// name, else of the manager's) is handed to the smart-card provider as its
// PIN and to the Platform Crypto Provider as the key's usage authorisation;
// the software provider does not use it.
//
// CAPIKMS holds no lock and, after New, no state that changes: its
// operations are safe from several threads until Close. A CAPISigner owns
// its key handle and frees it when it goes; Sign is safe from several
// threads (the key storage serialises the calls on one handle).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "crypto/keys/keys.h"
#include "crypto/kms/apiv1/apiv1.h"
#include "crypto/kms/capi/ncryptcalls.h"
#include "crypto/x509/bigint.h"
#include "crypto/x509/x509.h"
#include "internal/platform/certstore/certstore.h"

namespace klev::capi {

inline constexpr char kScheme[] = "capi";
inline constexpr char kSoftwareProvider[] = "Microsoft Software Key Storage Provider";
inline constexpr char kSmartCardProvider[] = "Microsoft Smart Card Key Storage Provider";
inline constexpr char kPlatformProvider[] = "Microsoft Platform Crypto Provider";

// What a capi name says.
struct uriAttributes {
  std::string keyContainerName;           // key
  std::string providerName;               // provider
  Bytes hash;                             // sha1
  std::string storeLocation;              // store-location, "user"
  std::string storeName;                  // store, "My"
  std::string intermediateStoreLocation;  // intermediate-store-location, "user"
  std::string intermediateStoreName;      // intermediate-store, "CA"
  Bytes keyID;                            // key-id
  std::string subjectCN;                  // cn
  std::optional<x509::BigInt> serialNumber;  // serial
  std::string issuerName;                 // issuer
  std::string friendlyName;               // friendly-name
  std::string description;                // description
  std::string keySpec;                    // key-spec
  bool skipFindCertificateKey = false;    // skip-find-certificate-key
  bool deleteKey = false;                 // delete-key
  std::string keyScope;                   // key-scope
  std::string pin;                        // pin-value, pin-source, pin-prompt

  // key-scope "machine", or no key-scope and store-location "machine".
  bool isMachineKeyset() const;
  bool isUserKeyset() const { return keyScope == "user"; }
};

base::Result<uriAttributes> parseURI(std::string_view text);

// The key flags of a key operation on the provider: from store-location.
base::Result<uint32_t> getKeyFlags(std::string_view provider, const uriAttributes& u);
// The legacy key spec of a key-spec value.
base::Result<uint32_t> setKeySpec(std::string_view value);
// SHA-1 of the PIN's UTF-16 code units, each low byte first, no terminator.
base::Result<Bytes> hashPasswordUTF16(std::string_view pin);

// The public-key blobs of the key storage.
base::Result<keys::PublicKey> unmarshalRSA(std::span<const uint8_t> blob);
// curve: "P-256", "P-384" or "P-521".
base::Result<keys::PublicKey> unmarshalECC(std::span<const uint8_t> blob, std::string_view curve);
// The public key of an open key.
base::Result<keys::PublicKey> getPublicKey(NCRYPT_KEY_HANDLE key);

// r‖s (two halves) as DER SEQUENCE { INTEGER r, INTEGER s }.
base::Result<Bytes> ecdsaDER(std::span<const uint8_t> rs);

// A signer on one key of the key storage.
class CAPISigner final : public keys::Signer {
 public:
  CAPISigner(NCRYPT_KEY_HANDLE key, std::string container, std::string algorithm_group,
             keys::PublicKey pub);
  ~CAPISigner() override;
  CAPISigner(const CAPISigner&) = delete;
  CAPISigner& operator=(const CAPISigner&) = delete;

  keys::PublicKey Public() const override { return PublicKey; }
  // RSA: PKCS #1 v1.5, or PSS with opts.pss (salt -1: the hash's size, 0:
  // the largest the key allows). ECDSA: DER; the options are not read.
  base::Result<Bytes> Sign(std::span<const uint8_t> digest, const keys::SignerOpts& opts) override;

  const std::string& containerName() const { return containerName_; }
  const std::string& algorithmGroup() const { return algorithmGroup_; }
  NCRYPT_KEY_HANDLE keyHandle() const { return keyHandle_; }

  keys::PublicKey PublicKey;

 private:
  std::string algorithmGroup_;
  NCRYPT_KEY_HANDLE keyHandle_;
  std::string containerName_;
};

class CAPIKMS final : public apiv1::KeyManager,
                      public apiv1::KeyDeleter,
                      public apiv1::SearchableCertificateManager,
                      public apiv1::CertificateChainManager,
                      public apiv1::CredentialsCleaner {
 public:
  CAPIKMS(std::string provider, NCRYPT_PROV_HANDLE handle, std::string pin);
  // Frees the provider handle unless Close did.
  ~CAPIKMS() override;
  CAPIKMS(const CAPIKMS&) = delete;
  CAPIKMS& operator=(const CAPIKMS&) = delete;

  // Frees the provider handle; the manager is not used afterwards.
  base::Error Close() override;

  // A persisted key of SignatureAlgorithm (P-256 when unspecified; RSA of
  // Bits bits). The answer names it "capi:provider=<provider>;key=<unique
  // name>". A key that fails after it was made is deleted again.
  base::Result<apiv1::CreateKeyResponse> CreateKey(const apiv1::CreateKeyRequest& req) override;
  // By key container, else through the certificate that the name finds.
  base::Result<std::shared_ptr<keys::Signer>> CreateSigner(
      const apiv1::CreateSignerRequest& req) override;
  base::Result<apiv1::PublicKey> GetPublicKey(const apiv1::GetPublicKeyRequest& req) override;
  base::Error DeleteKey(const apiv1::DeleteKeyRequest& req) override;

  // The certificate stores (certificates.cc).
  base::Result<x509::Certificate> LoadCertificate(const apiv1::LoadCertificateRequest& req) override;
  base::Error StoreCertificate(const apiv1::StoreCertificateRequest& req) override;
  // The certificate, then up to 10 issuers found by authority key
  // identifier in the intermediate store; no self-signed one.
  base::Result<std::vector<x509::Certificate>> LoadCertificateChain(
      const apiv1::LoadCertificateChainRequest& req) override;
  // The leaf like StoreCertificate, the others to the intermediate store;
  // all are checked before anything is stored.
  base::Error StoreCertificateChain(const apiv1::StoreCertificateChainRequest& req) override;
  base::Result<apiv1::SearchCertificatesResponse> SearchCertificates(
      const apiv1::SearchCertificatesRequest& req) override;
  // The certificates whose issuer matches the name's issuer text; with a
  // raw subject, only those whose DER subject is the same.
  base::Result<std::vector<x509::Certificate>> FindCertificatesByIssuer(
      const apiv1::LoadCertificateRequest& req, std::span<const uint8_t> raw_subject);
  base::Error DeleteCertificate(const apiv1::DeleteCertificateRequest& req);
  // Deletes every expired certificate of the issuer (of RawSubject when
  // given), and their keys with delete-key.
  base::Error CleanupCredentials(const apiv1::CleanupCredentialsRequest& req) override;

  const std::string& providerName() const { return providerName_; }
  NCRYPT_PROV_HANDLE providerHandle() const { return providerHandle_; }
  const std::string& pin() const { return pin_; }

  // The clock of CleanupCredentials; for tests, before the manager is used.
  void SetClockForTesting(std::function<base::Time()> now) { now_ = std::move(now); }

 private:
  // The PIN of a request, else the manager's, applied to an open key.
  base::Error applyPin(NCRYPT_KEY_HANDLE key, const std::string& pin, bool creating) const;
  base::Result<keys::PublicKey> publicKeyOf(const uriAttributes& u, std::string_view container);
  base::Result<certstore::PCCERT_CONTEXT> getCertContext(const uriAttributes& u);
  base::Result<certstore::PCCERT_CONTEXT> findByKey(certstore::HCERTSTORE store,
                                                    const uriAttributes& u);

  std::string providerName_;
  NCRYPT_PROV_HANDLE providerHandle_;
  std::string pin_;
  std::function<base::Time()> now_ = [] { return std::chrono::system_clock::now(); };
};

// The registered constructor: the options' URI names the provider
// (default the software provider) and the manager's PIN.
base::Result<std::shared_ptr<CAPIKMS>> New(const base::Context& ctx, const apiv1::Options& opts);

// Registers New under "capi".
void Register();

}  // namespace klev::capi

// The certificate-authority service: the object through which the CA
// creates, renews and revokes certificates, its request and response
// records, its options, and the process-wide registry of service
// constructors by type name.
//
//   casapiv1::Register(casapiv1::kSoftCAS, softcas::NewService);   // at start-up
//   KLEV_TRY(casapiv1::Validate(&opts));
//   auto fn = casapiv1::LoadCertificateAuthorityServiceNewFunc(opts.Type);
//   KLEV_ASSIGN_OR_RETURN(auto cas, (*fn)(ctx, opts));
//
// Named casapiv1 because the key managers' apiv1 is klev::apiv1.
//
// Thread-safety: registration and lookup are safe from any thread (the last
// registration under a name wins). The records are plain values.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "crypto/keys/keys.h"
#include "crypto/kms/apiv1/apiv1.h"
#include "crypto/x509/x509.h"

namespace klev::casapiv1 {

using JSON = nlohmann::ordered_json;

// A service type name. String() is the lower-cased name, "softcas" when
// the name is empty.
class Type {
 public:
  Type() = default;
  Type(std::string name) : name_(std::move(name)) {}  // NOLINT
  Type(const char* name) : name_(name) {}             // NOLINT
  std::string String() const;
  const std::string& Name() const { return name_; }
  friend bool operator==(const Type&, const Type&) = default;

 private:
  std::string name_;
};

inline const Type kDefaultCAS = "";
inline const Type kSoftCAS = "softcas";

// 1.3.6.1.4.1.37476.9000.64.2: the certificate-authority extension's OID.
inline const x509::ObjectIdentifier kKestrilonOIDCertificateAuthority = {
    1, 3, 6, 1, 4, 1, 37476, 9000, 64, 2};

// Credentials of an upstream issuer; all but Type omitted from JSON when
// empty.
struct CertificateIssuer {
  std::string Type;         // "type"
  std::string Provisioner;  // "provisioner"
  std::string Certificate;  // "crt"
  std::string Key;          // "key"
  std::string Password;     // "password"
  friend bool operator==(const CertificateIssuer&, const CertificateIssuer&) = default;
};

// The chain (issuing certificate first) and the signer of the issuing key.
using CertificateSignerFunc = std::function<
    base::Result<std::pair<std::vector<x509::Certificate>, std::shared_ptr<keys::Signer>>>()>;

// The options of a service. Members without a JSON key never reach JSON.
struct Options {
  std::string AuthorityID;
  casapiv1::Type Type;                                    // "type", always written
  std::string CertificateAuthority;                       // "certificateAuthority"
  std::string CertificateAuthorityFingerprint;            // "certificateAuthorityFingerprint"
  std::optional<casapiv1::CertificateIssuer> CertificateIssuer;  // "certificateIssuer"
  std::string CredentialsFile;                            // "credentialsFile"
  std::vector<x509::Certificate> CertificateChain;
  std::shared_ptr<keys::Signer> Signer;
  CertificateSignerFunc CertificateSigner;
  bool IsCreator = false;
  bool IsCAGetter = false;
  std::shared_ptr<apiv1::KeyManager> KeyManager;
  std::string Project, Location, CaPool, CaPoolTier, GCSBucket;
  std::string Config;  // "config": raw JSON text

  // A constructor must be registered for the type: "unsupported cas type %s".
  base::Error Validate() const;
  // The String forms of the types are equal.
  bool Is(const casapiv1::Type& t) const;
};
// Absent options are of type "softcas".
base::Error Validate(const Options* o);
bool Is(const Options* o, const Type& t);

// The JSON object; members other than "type" are left out when empty, and
// "config" is written as the JSON it holds.
base::Result<JSON> MarshalJSON(const Options& o);
// Reads the keyed members; wrong types fail and change nothing.
base::Error UnmarshalJSON(const JSON& j, Options& o);
JSON MarshalJSON(const CertificateIssuer& ci);
base::Error UnmarshalJSON(const JSON& j, CertificateIssuer& ci);

// The provisioner behind a request.
struct ProvisionerInfo {
  std::string ID, Type, Name;
};

struct CreateCertificateRequest {
  std::optional<x509::Certificate> Template;
  std::optional<x509::CertificateRequest> CSR;
  base::Duration Lifetime{0};
  base::Duration Backdate{0};
  std::string RequestID;
  std::optional<ProvisionerInfo> Provisioner;
  bool IsCAServerCert = false;
};
struct CreateCertificateResponse {
  std::optional<x509::Certificate> Certificate;
  std::vector<x509::Certificate> CertificateChain;
};

struct RenewCertificateRequest {
  std::optional<x509::Certificate> Template;
  std::optional<x509::CertificateRequest> CSR;
  base::Duration Lifetime{0};
  base::Duration Backdate{0};
  std::string Token;
  std::string RequestID;
};
struct RenewCertificateResponse {
  std::optional<x509::Certificate> Certificate;
  std::vector<x509::Certificate> CertificateChain;
};

struct RevokeCertificateRequest {
  std::optional<x509::Certificate> Certificate;
  std::string SerialNumber;
  std::string Reason;
  int ReasonCode = 0;
  bool PassiveOnly = false;
  std::string RequestID;
};
struct RevokeCertificateResponse {
  std::optional<x509::Certificate> Certificate;
  std::vector<x509::Certificate> CertificateChain;
};

struct CreateCRLRequest {
  std::optional<x509::RevocationList> RevocationList;
};
struct CreateCRLResponse {
  x509::Bytes CRL;  // DER of the signed list
};

enum class CertificateAuthorityType : int { RootAuthority = 1, IntermediateAuthority = 2 };

struct CreateCertificateAuthorityResponse {
  std::string Name;
  std::optional<x509::Certificate> Certificate;
  std::vector<x509::Certificate> CertificateChain;
  std::string KeyName;
  apiv1::PublicKey PublicKey;
  std::shared_ptr<keys::Signer> PrivateKey;
  std::shared_ptr<keys::Signer> Signer;
};

struct CreateCertificateAuthorityRequest {
  std::string Name;
  CertificateAuthorityType Type = CertificateAuthorityType::RootAuthority;
  std::optional<x509::Certificate> Template;
  base::Duration Lifetime{0};
  base::Duration Backdate{0};
  std::string RequestID;
  std::string Project, Location;
  std::shared_ptr<const CreateCertificateAuthorityResponse> Parent;
  std::optional<apiv1::CreateKeyRequest> CreateKey;
};

// --- interfaces ----------------------------------------------------------

class CertificateAuthorityService {
 public:
  virtual ~CertificateAuthorityService() = default;
  virtual base::Result<CreateCertificateResponse> CreateCertificate(
      const CreateCertificateRequest& req) = 0;
  virtual base::Result<RenewCertificateResponse> RenewCertificate(
      const RenewCertificateRequest& req) = 0;
  virtual base::Result<RevokeCertificateResponse> RevokeCertificate(
      const RevokeCertificateRequest& req) = 0;
};

using CertificateAuthorityServiceNewFunc =
    std::function<base::Result<std::shared_ptr<CertificateAuthorityService>>(
        const base::Context& ctx, const Options& opts)>;

// A signer that chooses the signature algorithm of what it signs.
class SignatureAlgorithmGetter {
 public:
  virtual ~SignatureAlgorithmGetter() = default;
  virtual x509::SignatureAlgorithm SignatureAlgorithm() const = 0;
};

// --- the registry --------------------------------------------------------

// Stores the constructor under the type's String form, replacing any other.
void Register(const Type& t, CertificateAuthorityServiceNewFunc fn);
std::optional<CertificateAuthorityServiceNewFunc> LoadCertificateAuthorityServiceNewFunc(
    const Type& t);

}  // namespace klev::casapiv1

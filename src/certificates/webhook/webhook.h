// The bodies of the CA's webhook calls: the JSON that every call posts
// (RequestBody, filled by RequestBodyOptions) and the answer of a webhook
// (ResponseBody). The certificate records extend the JSON of the template
// models: the model's members come first, then the record's own, and a
// record member of the same name as a model member takes its place.
//
// Thread-safety: plain values; concurrent reads are safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/time.h"
#include "crypto/sshutil/certificate.h"
#include "crypto/x509/x509.h"
#include "crypto/x509util/certificate.h"
#include "crypto/x509util/certificate_request.h"

namespace klev::webhook {

using JSON = nlohmann::ordered_json;
using Bytes = std::vector<uint8_t>;

struct AttestationData {
  std::string PermanentIdentifier;  // "permanentIdentifier"
};

// A certificate request: the request model's members, then "publicKey"
// (PKIX DER), "publicKeyAlgorithm" and "raw" (the request's DER), always.
struct X509CertificateRequest {
  x509util::CertificateRequest Model;
  Bytes PublicKey;
  std::string PublicKeyAlgorithm;  // "RSA", "DSA", "ECDSA", "Ed25519"
  Bytes Raw;

  // The certificate template of the request (no signature algorithm), the
  // parsed request (from Raw), and the template of a leaf.
  x509util::Certificate GetCertificate() const { return Model.GetCertificate(); }
  base::Result<x509::CertificateRequest> GetCertificateRequest() const;
  x509util::Certificate GetLeafCertificate() const { return Model.GetLeafCertificate(); }
};

// A certificate being issued: the certificate model's members, then
// "publicKey", "publicKeyAlgorithm", "notBefore", "notAfter" and "raw";
// the validity times are the record's own.
struct X509Certificate {
  x509util::Certificate Model;
  Bytes PublicKey;
  std::string PublicKeyAlgorithm;
  x509::Time NotBefore, NotAfter;
  Bytes Raw;

  x509::Certificate GetCertificate() const { return Model.GetCertificate(); }
};

struct SSHCertificateRequest {
  Bytes PublicKey;  // "publicKey": SSH wire form
  std::string Type;  // "type"
  std::string KeyID;  // "keyID"
  std::vector<std::string> Principals;  // "principals"
};

// An SSH certificate being issued: the SSH model's members, then
// "publicKey" and "signatureKey" (wire forms) and "validBefore" and
// "validAfter" as unsigned seconds, in place of the model's times.
struct SSHCertificate {
  sshutil::Certificate Model;
  Bytes PublicKey, SignatureKey;
  uint64_t ValidBefore = 0, ValidAfter = 0;

  base::Result<sshutil::SSHCertificate> GetCertificate() const { return Model.GetCertificate(); }
};

// The leaf of an x5c token.
struct X5CCertificate {
  Bytes Raw;        // "raw"
  Bytes PublicKey;  // "publicKey": PKIX DER
  std::string PublicKeyAlgorithm;
  x509::Time NotBefore, NotAfter;
};

// The body of every webhook call; every member but "timestamp" is omitted
// when empty.
struct RequestBody {
  base::Time Timestamp{};  // set by each call, written with the local offset
  std::string ProvisionerName;
  std::optional<webhook::AttestationData> AttestationData;
  std::optional<webhook::X509CertificateRequest> X509CertificateRequest;
  std::optional<webhook::X509Certificate> X509Certificate;
  std::optional<webhook::SSHCertificateRequest> SSHCertificateRequest;
  std::optional<webhook::SSHCertificate> SSHCertificate;
  std::string SCEPChallenge;
  std::string SCEPTransactionID;
  int SCEPErrorCode = 0;
  std::string SCEPErrorDescription;
  std::optional<webhook::X5CCertificate> X5CCertificate;
  std::string AuthorizationPrincipal;

  base::Result<std::string> MarshalJSON() const;
  static base::Result<RequestBody> UnmarshalJSON(std::string_view json);
};

// A webhook's refusal: its text is "message (code)".
struct Error {
  std::string Code;     // "code"
  std::string Message;  // "message"
  base::Error AsError() const;
};

struct ResponseBody {
  JSON Data;  // "data": any JSON value
  bool Allow = false;
  std::optional<webhook::Error> Error;  // omitted when absent

  JSON MarshalJSON() const;
  // Wrong member types fail.
  static base::Result<ResponseBody> UnmarshalJSON(std::string_view json);
};

using RequestBodyOption = std::function<base::Error(RequestBody&)>;

// A new body with the options applied in order; the first error is returned.
base::Result<RequestBody> NewRequestBody(const std::vector<RequestBodyOption>& options);

RequestBodyOption WithProvisionerName(std::string name);
RequestBodyOption WithAttestationData(webhook::AttestationData data);
// The request in the model's form, its key and its DER.
RequestBodyOption WithX509CertificateRequest(const x509::CertificateRequest& cr);
// The certificate model and the template of the certificate being issued.
RequestBodyOption WithX509Certificate(const x509util::Certificate& model,
                                      const x509::Certificate& cert);
RequestBodyOption WithSSHCertificateRequest(webhook::SSHCertificateRequest req);
RequestBodyOption WithSSHCertificate(const sshutil::Certificate& model,
                                     const sshutil::SSHCertificate& cert);
RequestBodyOption WithX5CCertificate(const x509::Certificate& leaf);
RequestBodyOption WithAuthorizationPrincipal(std::string principal);
RequestBodyOption WithSCEPChallenge(std::string challenge, std::string transaction_id);
RequestBodyOption WithSCEPError(int code, std::string description);

}  // namespace klev::webhook

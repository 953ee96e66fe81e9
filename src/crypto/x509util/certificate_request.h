// The JSON model of a PKCS #10 certificate request: rendered from a
// template for a signer, converted from a parsed request, or skipped by the
// short path from a common name and SAN strings.
//
//   auto cr = x509util::NewCertificateRequest(signer, WithTemplate(...));
//   auto req = cr->GetCertificateRequest();   // signed and parsed
//   auto quick = x509util::CreateCertificateRequest("host", {"host", "10.0.0.1"}, signer);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/keys/keys.h"
#include "crypto/x509/x509.h"
#include "crypto/x509util/certificate.h"
#include "crypto/x509util/extensions.h"
#include "crypto/x509util/options.h"
#include "crypto/x509util/types.h"

namespace klev::x509util {

inline const ObjectIdentifier oidChallengePassword = {1, 2, 840, 113549, 1, 9, 7};

struct CertificateRequest {
  int Version = 0;
  x509util::Subject Subject;
  Bytes RawSubject;
  MultiString DNSNames;
  MultiString EmailAddresses;
  MultiIP IPAddresses;
  MultiURL URIs;
  std::vector<SubjectAlternativeName> SANs;
  std::vector<x509util::Extension> Extensions;
  x509util::KeyUsage KeyUsage;
  x509util::ExtKeyUsage ExtKeyUsage;
  x509util::UnknownExtKeyUsage UnknownExtKeyUsage;
  std::optional<x509util::BasicConstraints> BasicConstraints;
  x509util::SignatureAlgorithm SignatureAlgorithm;
  // Not in JSON.
  std::string ChallengePassword;
  keys::PublicKey PublicKey;
  x509::PublicKeyAlgorithm PublicKeyAlgorithm = x509::PublicKeyAlgorithm::kUnknown;
  Bytes Signature;
  std::shared_ptr<keys::Signer> Signer;

  // Signs the model with its signer and returns the parsed request.
  base::Result<x509::CertificateRequest> GetCertificateRequest() const;
  // A certificate model with the request's names, extensions and key.
  Certificate GetCertificate() const;
  // The same, with leaf key usages and server and client authentication.
  Certificate GetLeafCertificate() const;
};

base::Result<CertificateRequest> NewCertificateRequest(std::shared_ptr<keys::Signer> signer,
                                                       const std::vector<Option>& opts = {});
// Marks the alternative-name extensions of a request with an empty subject
// as critical, in the given request too.
CertificateRequest NewCertificateRequestFromX509(x509::CertificateRequest& cr);
base::Result<x509::CertificateRequest> CreateCertificateRequest(
    const std::string& common_name, const std::vector<std::string>& sans, keys::Signer& signer);

// Re-signs a DER request with a challenge-password attribute first among
// its attributes.
base::Result<Bytes> addChallengePassword(const Bytes& der, const std::string& password,
                                         keys::Signer& signer);

base::Error UnmarshalJSON(const JSON& j, CertificateRequest& out);
base::Result<JSON> MarshalJSON(const CertificateRequest& v);
KLEV_X509UTIL_JSON_ADAPTERS(CertificateRequest)

}  // namespace klev::x509util

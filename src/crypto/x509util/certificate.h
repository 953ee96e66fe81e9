// The JSON model of an X.509 certificate, as rendered templates produce it,
// its conversion to a platform certificate template, and signing.
//
//   x509util::Certificate model;
//   if (auto err = x509util::UnmarshalJSON(json, model)) ...
//   model.PublicKey = key_to_certify;
//   x509::Certificate tmpl = model.GetCertificate();
//   auto cert = x509util::CreateCertificate(tmpl, parent, key_to_certify, signer);
#pragma once

#include <string>
#include <vector>

#include "crypto/keys/keys.h"
#include "crypto/x509/x509.h"
#include "crypto/x509util/extensions.h"
#include "crypto/x509util/json.h"
#include "crypto/x509util/types.h"

namespace klev::x509util {

// A signature algorithm in the platform's numbering; JSON: its name
// ("SHA256-RSA", ...; "" for 0), read ignoring letter case.
struct SignatureAlgorithm {
  x509::SignatureAlgorithm value = x509::SignatureAlgorithm::kUnknown;

  void Set(x509::Certificate& c) const { c.SignatureAlgorithm = value; }
};

// One row of the name table: name, value, OID and hash.
struct signatureAlgorithmDetail {
  std::string_view name;
  x509::SignatureAlgorithm value;
  ObjectIdentifier oid;  // empty for the unnamed row
  keys::Hash hash;
};
const std::vector<signatureAlgorithmDetail>& SignatureAlgorithmDetails();

struct Certificate {
  int Version = 0;  // carried only
  x509util::Subject Subject;
  Bytes RawSubject;         // a ready DER subject; wins when not empty
  x509util::Issuer Issuer;  // carried only: the issuer is the parent's subject
  x509util::SerialNumber SerialNumber;
  MultiString DNSNames;
  MultiString EmailAddresses;
  MultiIP IPAddresses;
  MultiURL URIs;
  std::vector<SubjectAlternativeName> SANs;
  x509::Time NotBefore;
  x509::Time NotAfter;
  std::vector<x509util::Extension> Extensions;
  x509util::KeyUsage KeyUsage;
  x509util::ExtKeyUsage ExtKeyUsage;
  x509util::UnknownExtKeyUsage UnknownExtKeyUsage;
  x509util::SubjectKeyID SubjectKeyID;
  x509util::AuthorityKeyID AuthorityKeyID;
  x509util::OCSPServer OCSPServer;
  x509util::IssuingCertificateURL IssuingCertificateURL;
  x509util::CRLDistributionPoints CRLDistributionPoints;
  x509util::PolicyIdentifiers PolicyIdentifiers;
  std::optional<x509util::BasicConstraints> BasicConstraints;
  std::optional<x509util::NameConstraints> NameConstraints;
  x509util::SignatureAlgorithm SignatureAlgorithm;
  // Set by the code that fills the model; not in JSON.
  x509::PublicKeyAlgorithm PublicKeyAlgorithm = x509::PublicKeyAlgorithm::kUnknown;
  keys::PublicKey PublicKey;

  // A new platform certificate template; never fails. An extension with
  // the ID 2.5.29.17 in Extensions carries the alternative names alone.
  x509::Certificate GetCertificate() const;
};

// Fills a missing serial number (random, below 2^128) and subject key
// identifier into the template, signs it with the parent and the signer,
// and returns the parsed certificate.
base::Result<x509::Certificate> CreateCertificate(x509::Certificate& tmpl,
                                                  const x509::Certificate& parent,
                                                  const keys::PublicKey& pub, keys::Signer& signer);

base::Error UnmarshalJSON(const JSON& j, SignatureAlgorithm& out);
base::Result<JSON> MarshalJSON(const SignatureAlgorithm& v);
base::Error UnmarshalJSON(const JSON& j, Certificate& out);
base::Result<JSON> MarshalJSON(const Certificate& v);

KLEV_X509UTIL_JSON_ADAPTERS(SignatureAlgorithm)
KLEV_X509UTIL_JSON_ADAPTERS(Certificate)

}  // namespace klev::x509util

/*
 * Moves certificate data between JSON, the Certificate model and the platform's x509::Certificate,
 * and signs the result. UnmarshalJSON fills a model from JSON, GetCertificate turns the model into
 * a platform template, and CreateCertificate completes that template, signs it and parses the
 * signed bytes. The public key is not part of the JSON, so the caller sets it on the model between
 * the first two steps. The signature algorithm table serves the JSON conversion here and the
 * lookup by OID when a certificate request is signed again. It is the one piece of shared state
 * and is constant once built.
 */
#include "crypto/x509util/certificate.h"

#include "base/fold.h"
#include "base/format.h"
#include "crypto/x509/base64.h"
#include "crypto/x509util/utils.h"

namespace klev::x509util {

namespace {

using SA = x509::SignatureAlgorithm;

// The type of out selects the UnmarshalJSON overload. A missing key is no error and leaves out as
// it was, so the model's default stands; a JSON null is passed on, and the overload decides what
// it means.
template <class T>
base::Error ReadField(const JSON& j, std::string_view key, T& out) {
  if (const JSON* v = jsonutil::Field(j, key)) return UnmarshalJSON(*v, out);
  return {};
}

// Keeps three cases apart: a missing key leaves out alone, null clears it, and any other value
// must parse.
template <class T>
base::Error ReadOptional(const JSON& j, std::string_view key, std::optional<T>& out) {
  const JSON* v = jsonutil::Field(j, key);
  if (!v) return {};
  if (v->is_null()) {
    out.reset();
    return {};
  }
  // Parsing into a local keeps out unchanged when the value is malformed.
  T value;
  KLEV_TRY(UnmarshalJSON(*v, value));
  out = std::move(value);
  return {};
}

}  // namespace

// Searches take the first matching row, so the order of rows matters. SHA1-RSA has two OIDs under
// one name and value. The three RSAPSS rows share one OID, so a search by OID stops at the SHA256
// row, and addChallengePassword relies on that to recognise PSS.
const std::vector<signatureAlgorithmDetail>& SignatureAlgorithmDetails() {
  // Built on the first call and kept until the program ends, so callers may hold references and
  // pointers to its rows.
  static const std::vector<signatureAlgorithmDetail> table = {
      {"", SA::kUnknown, {}, keys::Hash::kNone},
      {"MD2-RSA", SA::kMD2WithRSA, {1, 2, 840, 113549, 1, 1, 2}, keys::Hash::kNone},
      // MD5 has no signer hash here; requests signed with it cannot be
      // re-signed.
      {"MD5-RSA", SA::kMD5WithRSA, {1, 2, 840, 113549, 1, 1, 4}, keys::Hash::kNone},
      {"SHA1-RSA", SA::kSHA1WithRSA, {1, 2, 840, 113549, 1, 1, 5}, keys::Hash::kSHA1},
      {"SHA1-RSA", SA::kSHA1WithRSA, {1, 3, 14, 3, 2, 29}, keys::Hash::kSHA1},
      {"SHA256-RSA", SA::kSHA256WithRSA, {1, 2, 840, 113549, 1, 1, 11}, keys::Hash::kSHA256},
      {"SHA384-RSA", SA::kSHA384WithRSA, {1, 2, 840, 113549, 1, 1, 12}, keys::Hash::kSHA384},
      {"SHA512-RSA", SA::kSHA512WithRSA, {1, 2, 840, 113549, 1, 1, 13}, keys::Hash::kSHA512},
      {"SHA256-RSAPSS", SA::kSHA256WithRSAPSS, {1, 2, 840, 113549, 1, 1, 10}, keys::Hash::kSHA256},
      {"SHA384-RSAPSS", SA::kSHA384WithRSAPSS, {1, 2, 840, 113549, 1, 1, 10}, keys::Hash::kSHA384},
      {"SHA512-RSAPSS", SA::kSHA512WithRSAPSS, {1, 2, 840, 113549, 1, 1, 10}, keys::Hash::kSHA512},
      {"DSA-SHA1", SA::kDSAWithSHA1, {1, 2, 840, 10040, 4, 3}, keys::Hash::kSHA1},
      {"DSA-SHA256", SA::kDSAWithSHA256, {2, 16, 840, 1, 101, 3, 4, 3, 2}, keys::Hash::kSHA256},
      {"ECDSA-SHA1", SA::kECDSAWithSHA1, {1, 2, 840, 10045, 4, 1}, keys::Hash::kSHA1},
      {"ECDSA-SHA256", SA::kECDSAWithSHA256, {1, 2, 840, 10045, 4, 3, 2}, keys::Hash::kSHA256},
      {"ECDSA-SHA384", SA::kECDSAWithSHA384, {1, 2, 840, 10045, 4, 3, 3}, keys::Hash::kSHA384},
      {"ECDSA-SHA512", SA::kECDSAWithSHA512, {1, 2, 840, 10045, 4, 3, 4}, keys::Hash::kSHA512},
      {"Ed25519", SA::kPureEd25519, {1, 3, 101, 112}, keys::Hash::kNone},
  };
  return table;
}

// Reads a name through the table, so "sha256-rsa" gives kSHA256WithRSA. Null and "" both mean
// kUnknown, the latter through the unnamed first row. On an error out keeps its old value.
base::Error UnmarshalJSON(const JSON& j, SignatureAlgorithm& out) {
  if (j.is_null()) {
    out.value = SA::kUnknown;
    return {};
  }
  if (!j.is_string())
    return base::Errorf("error unmarshaling json: %w", jsonutil::TypeError(j, "string"));
  std::string s = j.get<std::string>();
  for (const auto& d : SignatureAlgorithmDetails()) {
    if (base::EqualFoldASCII(d.name, s)) {
      out.value = d.value;
      return {};
    }
  }
  return base::Errorf("unsupported signatureAlgorithm %s", s);
}

base::Result<JSON> MarshalJSON(const SignatureAlgorithm& v) {
  if (v.value == SA::kUnknown) return JSON("");
  for (const auto& d : SignatureAlgorithmDetails())
    if (d.value == v.value) return JSON(std::string(d.name));
  // A value without a row is written as its decimal number in a string, so writing does not fail.
  return JSON(std::to_string(static_cast<int>(v.value)));
}

// Builds the template in layers: the typed fields go in first and the raw Extensions are applied
// after them. Version and Issuer are not copied, because they have no effect on what is signed.
// Absent basic or name constraints leave the template's own defaults in place.
x509::Certificate Certificate::GetCertificate() const {
  x509::Certificate c;
  c.PublicKey = PublicKey;
  c.PublicKeyAlgorithm = PublicKeyAlgorithm;
  c.RawSubject = RawSubject;
  Subject.Set(c);

  bool has_san_extension = false;
  for (const auto& e : Extensions)
    if (e.ID == oidExtensionSubjectAltName) has_san_extension = true;
  if (!has_san_extension) {
    c.DNSNames = DNSNames;
    c.EmailAddresses = EmailAddresses;
    c.IPAddresses = IPAddresses;
    c.URIs = URIs;
    // The typed names come after the plain lists because the assignments above would overwrite
    // anything that Set had already put there.
    for (const auto& san : SANs) san.Set(c);
  }

  KeyUsage.Set(c);
  ExtKeyUsage.Set(c);
  c.UnknownExtKeyUsage.assign(UnknownExtKeyUsage.begin(), UnknownExtKeyUsage.end());
  c.SubjectKeyId = SubjectKeyID;
  c.AuthorityKeyId = AuthorityKeyID;
  c.OCSPServer = OCSPServer;
  c.IssuingCertificateURL = IssuingCertificateURL;
  c.CRLDistributionPoints = CRLDistributionPoints;
  SetPolicyIdentifiers(PolicyIdentifiers, c);
  if (BasicConstraints) BasicConstraints->Set(c);
  if (NameConstraints) NameConstraints->Set(c);
  // Extensions follow the typed fields so that an extension's Set works on a template where those
  // fields are already filled.
  for (const auto& e : Extensions) e.Set(c);
  c.NotBefore = NotBefore;
  c.NotAfter = NotAfter;
  SerialNumber.Set(c);
  SignatureAlgorithm.Set(c);
  return c;
}

// tmpl is changed in place: a generated serial number or key identifier stays in the caller's
// template, even when signing fails afterwards. Using the same template again therefore repeats
// the same serial number.
base::Result<x509::Certificate> CreateCertificate(x509::Certificate& tmpl,
                                                  const x509::Certificate& parent,
                                                  const keys::PublicKey& pub,
                                                  keys::Signer& signer) {
  if (!tmpl.SerialNumber) {
    KLEV_ASSIGN_OR_RETURN(tmpl.SerialNumber, generateSerialNumber());
  }
  // Derived from pub, the key being certified, not from the signer's key. A value that is present
  // is kept, even if it holds no bytes.
  if (!tmpl.SubjectKeyId) {
    KLEV_ASSIGN_OR_RETURN(tmpl.SubjectKeyId, GenerateSubjectKeyID(pub));
  }
  auto der = x509::CreateCertificate(tmpl, parent, pub, signer);
  if (!der.ok()) return base::Errorf("error creating certificate: %w", der.error());
  // The result is read back from the signed bytes, so it shows what the certificate really
  // contains rather than what the template asked for.
  auto cert = x509::ParseCertificate(*der);
  if (!cert.ok()) return base::Errorf("error parsing certificate: %w", cert.error());
  return std::move(*cert);
}

// Fields are read in a fixed order and the first failure ends the call, so a document with several
// bad fields reports the earliest in this order. Missing keys keep the model's defaults.
base::Error UnmarshalJSON(const JSON& j, Certificate& out) {
  if (auto err = jsonutil::ExpectObject(j, "x509util.Certificate")) return err;
  // Everything is collected in a local model and moved out at the end, so a failed call leaves out
  // untouched.
  Certificate c;
  // Null counts as an empty document and resets out to a default model.
  if (j.is_null()) {
    out = std::move(c);
    return {};
  }
  if (const JSON* v = jsonutil::Field(j, "version"))
    KLEV_TRY(jsonutil::ReadInt(*v, c.Version, "Certificate", "version"));
  KLEV_TRY(ReadField(j, "subject", c.Subject));
  if (const JSON* v = jsonutil::Field(j, "rawSubject"))
    KLEV_TRY(jsonutil::ReadBytes(*v, c.RawSubject, "Certificate", "rawSubject"));
  KLEV_TRY(ReadField(j, "issuer", c.Issuer));
  KLEV_TRY(ReadField(j, "serialNumber", c.SerialNumber));
  KLEV_TRY(ReadField(j, "dnsNames", c.DNSNames));
  KLEV_TRY(ReadField(j, "emailAddresses", c.EmailAddresses));
  KLEV_TRY(ReadField(j, "ipAddresses", c.IPAddresses));
  KLEV_TRY(ReadField(j, "uris", c.URIs));
  // Null means the same as a missing key here. Any other value that is not an array is a type
  // error, and one bad element fails the whole document.
  if (const JSON* v = jsonutil::Field(j, "sans"); v && !v->is_null()) {
    if (!v->is_array())
      return jsonutil::FieldTypeError(*v, "Certificate", "sans",
                                      "[]x509util.SubjectAlternativeName");
    for (const auto& e : *v) {
      SubjectAlternativeName san;
      KLEV_TRY(UnmarshalJSON(e, san));
      c.SANs.push_back(std::move(san));
    }
  }
  if (const JSON* v = jsonutil::Field(j, "notBefore"))
    KLEV_TRY(jsonutil::ReadTime(*v, c.NotBefore));
  if (const JSON* v = jsonutil::Field(j, "notAfter")) KLEV_TRY(jsonutil::ReadTime(*v, c.NotAfter));
  if (const JSON* v = jsonutil::Field(j, "extensions"); v && !v->is_null()) {
    if (!v->is_array())
      return jsonutil::FieldTypeError(*v, "Certificate", "extensions", "[]x509util.Extension");
    for (const auto& e : *v) {
      Extension ext;
      KLEV_TRY(UnmarshalJSON(e, ext));
      c.Extensions.push_back(std::move(ext));
    }
  }
  KLEV_TRY(ReadField(j, "keyUsage", c.KeyUsage));
  KLEV_TRY(ReadField(j, "extKeyUsage", c.ExtKeyUsage));
  if (const JSON* v = jsonutil::Field(j, "unknownExtKeyUsage"))
    KLEV_TRY(UnmarshalUnknownExtKeyUsage(*v, c.UnknownExtKeyUsage));
  // Null leaves the identifier unset, which makes CreateCertificate derive one from the public
  // key. A given value is stored as present and switches that off.
  if (const JSON* v = jsonutil::Field(j, "subjectKeyId"); v) {
    if (v->is_null()) {
      c.SubjectKeyID.reset();
    } else {
      Bytes b;
      KLEV_TRY(jsonutil::ReadBytes(*v, b, "Certificate", "subjectKeyId"));
      c.SubjectKeyID = std::move(b);
    }
  }
  if (const JSON* v = jsonutil::Field(j, "authorityKeyId"))
    KLEV_TRY(jsonutil::ReadBytes(*v, c.AuthorityKeyID, "Certificate", "authorityKeyId"));
  KLEV_TRY(ReadField(j, "ocspServer", c.OCSPServer));
  KLEV_TRY(ReadField(j, "issuingCertificateURL", c.IssuingCertificateURL));
  KLEV_TRY(ReadField(j, "crlDistributionPoints", c.CRLDistributionPoints));
  if (const JSON* v = jsonutil::Field(j, "policyIdentifiers"))
    KLEV_TRY(UnmarshalPolicyIdentifiers(*v, c.PolicyIdentifiers));
  KLEV_TRY(ReadOptional(j, "basicConstraints", c.BasicConstraints));
  KLEV_TRY(ReadOptional(j, "nameConstraints", c.NameConstraints));
  KLEV_TRY(ReadField(j, "signatureAlgorithm", c.SignatureAlgorithm));
  out = std::move(c);
  return {};
}

// Writes each key even when its field is empty, so the output has the same shape for every model.
// The public key and its algorithm are left out. An error from a nested value ends the call.
base::Result<JSON> MarshalJSON(const Certificate& c) {
  JSON out = JSON::object();
  out["version"] = c.Version;
  KLEV_ASSIGN_OR_RETURN(out["subject"], MarshalJSON(c.Subject));
  out["rawSubject"] = jsonutil::WriteBytes(c.RawSubject);
  KLEV_ASSIGN_OR_RETURN(out["issuer"], MarshalJSON(c.Issuer));
  KLEV_ASSIGN_OR_RETURN(out["serialNumber"], MarshalJSON(c.SerialNumber));
  KLEV_ASSIGN_OR_RETURN(out["dnsNames"], MarshalJSON(c.DNSNames));
  KLEV_ASSIGN_OR_RETURN(out["emailAddresses"], MarshalJSON(c.EmailAddresses));
  KLEV_ASSIGN_OR_RETURN(out["ipAddresses"], MarshalJSON(c.IPAddresses));
  KLEV_ASSIGN_OR_RETURN(out["uris"], MarshalJSON(c.URIs));
  // An empty list is written as null rather than [], and UnmarshalJSON reads null back as no
  // entries. The extensions below follow the same rule.
  if (c.SANs.empty()) {
    out["sans"] = nullptr;
  } else {
    JSON sans = JSON::array();
    for (const auto& s : c.SANs) {
      KLEV_ASSIGN_OR_RETURN(JSON v, MarshalJSON(s));
      sans.push_back(std::move(v));
    }
    out["sans"] = std::move(sans);
  }
  out["notBefore"] = jsonutil::WriteTime(c.NotBefore);
  out["notAfter"] = jsonutil::WriteTime(c.NotAfter);
  if (c.Extensions.empty()) {
    out["extensions"] = nullptr;
  } else {
    JSON exts = JSON::array();
    for (const auto& e : c.Extensions) {
      KLEV_ASSIGN_OR_RETURN(JSON v, MarshalJSON(e));
      exts.push_back(std::move(v));
    }
    out["extensions"] = std::move(exts);
  }
  KLEV_ASSIGN_OR_RETURN(out["keyUsage"], MarshalJSON(c.KeyUsage));
  KLEV_ASSIGN_OR_RETURN(out["extKeyUsage"], MarshalJSON(c.ExtKeyUsage));
  KLEV_ASSIGN_OR_RETURN(out["unknownExtKeyUsage"], MarshalJSON(c.UnknownExtKeyUsage));
  // Null stands for an identifier that is not set, while a present but empty one is written as "".
  // The two must stay distinct because UnmarshalJSON treats them differently.
  out["subjectKeyId"] = c.SubjectKeyID ? JSON(x509::Base64Encode(*c.SubjectKeyID)) : JSON(nullptr);
  out["authorityKeyId"] = jsonutil::WriteBytes(c.AuthorityKeyID);
  KLEV_ASSIGN_OR_RETURN(out["ocspServer"], MarshalJSON(c.OCSPServer));
  KLEV_ASSIGN_OR_RETURN(out["issuingCertificateURL"], MarshalJSON(c.IssuingCertificateURL));
  KLEV_ASSIGN_OR_RETURN(out["crlDistributionPoints"], MarshalJSON(c.CRLDistributionPoints));
  KLEV_ASSIGN_OR_RETURN(out["policyIdentifiers"], MarshalJSON(c.PolicyIdentifiers));
  // An unset optional is written as null, which ReadOptional turns back into an unset one.
  if (c.BasicConstraints) {
    KLEV_ASSIGN_OR_RETURN(out["basicConstraints"], MarshalJSON(*c.BasicConstraints));
  } else {
    out["basicConstraints"] = nullptr;
  }
  if (c.NameConstraints) {
    KLEV_ASSIGN_OR_RETURN(out["nameConstraints"], MarshalJSON(*c.NameConstraints));
  } else {
    out["nameConstraints"] = nullptr;
  }
  KLEV_ASSIGN_OR_RETURN(out["signatureAlgorithm"], MarshalJSON(c.SignatureAlgorithm));
  return out;
}

}  // namespace klev::x509util

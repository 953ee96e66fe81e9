/*
 * Builds the bodies exchanged with a webhook and converts them to and from JSON. A request starts
 * empty in NewRequestBody, is filled by the With... options in the order given, and is then
 * written by RequestBody::MarshalJSON; UnmarshalJSON reads the same member names back. Certificate
 * records are flat: the members of the underlying model and the record's own, such as "publicKey",
 * share one JSON object, so writing overlays them and reading separates them again. Failures
 * travel as base::Error or base::Result, and an empty base::Error means success.
 */
#include "certificates/webhook/webhook.h"

#include "base/base64.h"
#include "base/format.h"
#include "base/json.h"
#include "crypto/x509util/json.h"

namespace klev::webhook {

namespace {

namespace ju = x509util::jsonutil;

JSON B64(const Bytes& b) { return ju::WriteBytes(b); }

// A missing or null member counts as success and leaves out as it was, so defaults survive; a
// value of another type is an error that names the key.
base::Error ReadString(const JSON& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Errorf("webhook: %s is not a string", key);
  out = it->get<std::string>();
  return {};
}

// A missing member leaves out unchanged. Anything present, null included, is handed to the shared
// reader, with record and key passed along to say where the value belongs.
base::Error ReadBytes(const JSON& obj, const char* key, Bytes& out, const char* record) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  return ju::ReadBytes(*it, out, record, key);
}

base::Error ReadTime(const JSON& obj, const char* key, x509::Time& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  return ju::ReadTime(*it, out);
}

// Meant for 64-bit SSH validity bounds, which a signed read could not hold in full:
// 18446744073709551615 is a legal value. A negative or fractional number is refused rather than
// converted.
base::Error ReadUint64(const JSON& obj, const char* key, uint64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_number_unsigned())
    return base::Errorf("webhook: %s is not an unsigned integer", key);
  out = it->get<uint64_t>();
  return {};
}

// The object without the record's own members, for the model to read.
JSON Without(const JSON& obj, std::initializer_list<const char*> keys) {
  // Works on a copy because the callers still read the removed members from the original object.
  // Erasing a key that is absent does nothing.
  JSON copy = obj;
  for (const char* k : keys) copy.erase(k);
  return copy;
}

// Writes the model first and the record's own members second, so on a name clash the record's
// value wins. The keys added here must match the list that UnmarshalJSON passes to Without, or the
// model's reader would be handed members that are not its own.
base::Result<JSON> RequestJSON(const X509CertificateRequest& r) {
  KLEV_ASSIGN_OR_RETURN(JSON j, x509util::MarshalJSON(r.Model));
  // Assigning by key below needs an object; on an array or a string it would throw.
  if (!j.is_object()) return base::New("webhook: certificate request model is not an object");
  j["publicKey"] = B64(r.PublicKey);
  j["publicKeyAlgorithm"] = r.PublicKeyAlgorithm;
  j["raw"] = B64(r.Raw);
  return j;
}

// Overlays its members as RequestJSON does, with the validity times added. These are written in
// the x509util time form, unlike the plain numbers of the SSH record.
base::Result<JSON> CertificateJSON(const X509Certificate& c) {
  KLEV_ASSIGN_OR_RETURN(JSON j, x509util::MarshalJSON(c.Model));
  if (!j.is_object()) return base::New("webhook: certificate model is not an object");
  j["publicKey"] = B64(c.PublicKey);
  j["publicKeyAlgorithm"] = c.PublicKeyAlgorithm;
  j["notBefore"] = ju::WriteTime(c.NotBefore);
  j["notAfter"] = ju::WriteTime(c.NotAfter);
  j["raw"] = B64(c.Raw);
  return j;
}

base::Result<JSON> SSHJSON(const SSHCertificate& c) {
  KLEV_ASSIGN_OR_RETURN(std::string text, c.Model.MarshalJSON());
  // This model marshals to text, so it is parsed back before members can be added. With exceptions
  // off, a parse failure gives a discarded value, which the object check below turns into an
  // error.
  JSON j = JSON::parse(text, nullptr, false);
  if (!j.is_object()) return base::New("webhook: SSH certificate model is not an object");
  j["publicKey"] = B64(c.PublicKey);
  j["signatureKey"] = B64(c.SignatureKey);
  j["validBefore"] = c.ValidBefore;
  j["validAfter"] = c.ValidAfter;
  return j;
}

std::string PublicKeyAlgorithmText(x509::PublicKeyAlgorithm a) {
  return std::string(x509::PublicKeyAlgorithmName(a));
}

}  // namespace

// Parses Raw anew on each call, so changes made to Model do not show in the result.
base::Result<x509::CertificateRequest> X509CertificateRequest::GetCertificateRequest() const {
  return x509::ParseCertificateRequest(Raw);
}

// Puts the message before the code: "denied" with code "E1" becomes "denied (E1)".
base::Error Error::AsError() const { return base::Errorf("%s (%s)", Message, Code); }

// Empty strings, unset records and a zero SCEP error code are left out, while the timestamp is
// written in any case. The first record that fails to marshal ends the call with its error, and no
// partial text is returned.
base::Result<std::string> RequestBody::MarshalJSON() const {
  JSON j = JSON::object();
  // The UTC offset is the one in force at Timestamp itself, not at the time of the call, so a
  // summer instant written in winter keeps its summer offset.
  j["timestamp"] = base::FormatRFC3339Nano(Timestamp, base::LocalOffsetSeconds(Timestamp));
  if (!ProvisionerName.empty()) j["provisionerName"] = ProvisionerName;
  if (AttestationData) {
    // An attestation record without an identifier is still written, as {}, so the reader can tell
    // it from no attestation at all.
    JSON a = JSON::object();
    if (!AttestationData->PermanentIdentifier.empty())
      a["permanentIdentifier"] = AttestationData->PermanentIdentifier;
    j["attestationData"] = a;
  }
  if (X509CertificateRequest) {
    KLEV_ASSIGN_OR_RETURN(j["x509CertificateRequest"], RequestJSON(*X509CertificateRequest));
  }
  if (X509Certificate) {
    KLEV_ASSIGN_OR_RETURN(j["x509Certificate"], CertificateJSON(*X509Certificate));
  }
  // This record has no model behind it, so it is built member by member and its empty members are
  // dropped.
  if (SSHCertificateRequest) {
    JSON r = JSON::object();
    if (!SSHCertificateRequest->PublicKey.empty())
      r["publicKey"] = B64(SSHCertificateRequest->PublicKey);
    if (!SSHCertificateRequest->Type.empty()) r["type"] = SSHCertificateRequest->Type;
    if (!SSHCertificateRequest->KeyID.empty()) r["keyID"] = SSHCertificateRequest->KeyID;
    if (!SSHCertificateRequest->Principals.empty())
      r["principals"] = SSHCertificateRequest->Principals;
    j["sshCertificateRequest"] = r;
  }
  if (SSHCertificate) {
    KLEV_ASSIGN_OR_RETURN(j["sshCertificate"], SSHJSON(*SSHCertificate));
  }
  if (!SCEPChallenge.empty()) j["scepChallenge"] = SCEPChallenge;
  if (!SCEPTransactionID.empty()) j["scepTransactionID"] = SCEPTransactionID;
  if (SCEPErrorCode != 0) j["scepErrorCode"] = SCEPErrorCode;
  if (!SCEPErrorDescription.empty()) j["scepErrorDescription"] = SCEPErrorDescription;
  if (X5CCertificate) {
    // Unlike the SSH request above, these members are written even when empty.
    JSON x = JSON::object();
    x["raw"] = B64(X5CCertificate->Raw);
    x["publicKey"] = B64(X5CCertificate->PublicKey);
    x["publicKeyAlgorithm"] = X5CCertificate->PublicKeyAlgorithm;
    x["notBefore"] = ju::WriteTime(X5CCertificate->NotBefore);
    x["notAfter"] = ju::WriteTime(X5CCertificate->NotAfter);
    j["x5cCertificate"] = x;
  }
  if (!AuthorizationPrincipal.empty()) j["authorizationPrincipal"] = AuthorizationPrincipal;
  return base::DumpJSON(j);
}

// A nested record is read when its member is a JSON object; null or any other type leaves that
// record unset without an error. Text members are stricter, and a wrong type there fails the whole
// call. Each record but the attestation one is filled in a local and moved into the body after its
// last check.
base::Result<RequestBody> RequestBody::UnmarshalJSON(std::string_view json) {
  KLEV_ASSIGN_OR_RETURN(
      JSON j, base::ParseJSON<JSON>(json, {.invalid = "webhook: request body is not a JSON object"}));
  if (!j.is_object()) return base::New("webhook: request body is not a JSON object");
  RequestBody b;
  std::string ts;
  KLEV_TRY(ReadString(j, "timestamp", ts));
  // A missing, null or empty timestamp leaves Timestamp at its initial value.
  if (!ts.empty()) {
    KLEV_ASSIGN_OR_RETURN(b.Timestamp, base::ParseRFC3339(ts));
  }
  KLEV_TRY(ReadString(j, "provisionerName", b.ProvisionerName));
  if (auto it = j.find("attestationData"); it != j.end() && it->is_object()) {
    // The record is created before its member is read, so {} yields a set record with an empty
    // identifier, which matches what MarshalJSON writes.
    b.AttestationData.emplace();
    KLEV_TRY(ReadString(*it, "permanentIdentifier", b.AttestationData->PermanentIdentifier));
  }
  if (auto it = j.find("x509CertificateRequest"); it != j.end() && it->is_object()) {
    // Inside RequestBody the plain name means the field, so the type has to be named through its
    // namespace. The same holds for the records below.
    webhook::X509CertificateRequest r;
    // The model sees the object without the record's members; those are then read from the
    // untouched original.
    KLEV_TRY(x509util::UnmarshalJSON(Without(*it, {"publicKey", "publicKeyAlgorithm", "raw"}),
                                     r.Model));
    KLEV_TRY(ReadBytes(*it, "publicKey", r.PublicKey, "X509CertificateRequest"));
    KLEV_TRY(ReadString(*it, "publicKeyAlgorithm", r.PublicKeyAlgorithm));
    KLEV_TRY(ReadBytes(*it, "raw", r.Raw, "X509CertificateRequest"));
    b.X509CertificateRequest = std::move(r);
  }
  if (auto it = j.find("x509Certificate"); it != j.end() && it->is_object()) {
    webhook::X509Certificate c;
    KLEV_TRY(x509util::UnmarshalJSON(
        Without(*it, {"publicKey", "publicKeyAlgorithm", "notBefore", "notAfter", "raw"}),
        c.Model));
    KLEV_TRY(ReadBytes(*it, "publicKey", c.PublicKey, "X509Certificate"));
    KLEV_TRY(ReadString(*it, "publicKeyAlgorithm", c.PublicKeyAlgorithm));
    KLEV_TRY(ReadTime(*it, "notBefore", c.NotBefore));
    KLEV_TRY(ReadTime(*it, "notAfter", c.NotAfter));
    KLEV_TRY(ReadBytes(*it, "raw", c.Raw, "X509Certificate"));
    b.X509Certificate = std::move(c);
  }
  if (auto it = j.find("sshCertificateRequest"); it != j.end() && it->is_object()) {
    webhook::SSHCertificateRequest r;
    KLEV_TRY(ReadBytes(*it, "publicKey", r.PublicKey, "SSHCertificateRequest"));
    KLEV_TRY(ReadString(*it, "type", r.Type));
    KLEV_TRY(ReadString(*it, "keyID", r.KeyID));
    // A missing or null list leaves Principals empty, but one entry that is not a string rejects
    // the whole body.
    if (auto p = it->find("principals"); p != it->end() && !p->is_null()) {
      if (!p->is_array()) return base::New("webhook: principals is not a list");
      for (const auto& e : *p) {
        if (!e.is_string()) return base::New("webhook: principals holds a non-text");
        r.Principals.push_back(e.get<std::string>());
      }
    }
    b.SSHCertificateRequest = std::move(r);
  }
  if (auto it = j.find("sshCertificate"); it != j.end() && it->is_object()) {
    webhook::SSHCertificate c;
    // The SSH model reads text, so the stripped object is serialised again for it. Its validity
    // bounds are read below as plain integers.
    KLEV_ASSIGN_OR_RETURN(
        c.Model, sshutil::Certificate::UnmarshalJSON(
                     Without(*it, {"publicKey", "signatureKey", "validBefore", "validAfter"})
                         .dump()));
    KLEV_TRY(ReadBytes(*it, "publicKey", c.PublicKey, "SSHCertificate"));
    KLEV_TRY(ReadBytes(*it, "signatureKey", c.SignatureKey, "SSHCertificate"));
    KLEV_TRY(ReadUint64(*it, "validBefore", c.ValidBefore));
    KLEV_TRY(ReadUint64(*it, "validAfter", c.ValidAfter));
    b.SSHCertificate = std::move(c);
  }
  KLEV_TRY(ReadString(j, "scepChallenge", b.SCEPChallenge));
  KLEV_TRY(ReadString(j, "scepTransactionID", b.SCEPTransactionID));
  if (auto it = j.find("scepErrorCode"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return base::New("webhook: scepErrorCode is not an integer");
    int64_t v = it->get<int64_t>();
    if (v < INT32_MIN || v > INT32_MAX) return base::New("webhook: scepErrorCode out of range");
    b.SCEPErrorCode = static_cast<int>(v);
  }
  KLEV_TRY(ReadString(j, "scepErrorDescription", b.SCEPErrorDescription));
  if (auto it = j.find("x5cCertificate"); it != j.end() && it->is_object()) {
    // No model shares this object, so nothing has to be stripped before reading.
    webhook::X5CCertificate x;
    KLEV_TRY(ReadBytes(*it, "raw", x.Raw, "X5CCertificate"));
    KLEV_TRY(ReadBytes(*it, "publicKey", x.PublicKey, "X5CCertificate"));
    KLEV_TRY(ReadString(*it, "publicKeyAlgorithm", x.PublicKeyAlgorithm));
    KLEV_TRY(ReadTime(*it, "notBefore", x.NotBefore));
    KLEV_TRY(ReadTime(*it, "notAfter", x.NotAfter));
    b.X5CCertificate = std::move(x);
  }
  KLEV_TRY(ReadString(j, "authorizationPrincipal", b.AuthorizationPrincipal));
  return b;
}

// Returns a JSON value rather than text. "data" and "allow" are written in every case, "error"
// just when one is set.
JSON ResponseBody::MarshalJSON() const {
  JSON j = JSON::object();
  j["data"] = Data;
  j["allow"] = Allow;
  if (Error) j["error"] = JSON{{"code", Error->Code}, {"message", Error->Message}};
  return j;
}

// Takes "data" as it comes, whatever its JSON type. A missing or null "allow" or "error" leaves
// the field at its initial value, while a wrong type is refused: "allow": "true" fails because it
// is a string.
base::Result<ResponseBody> ResponseBody::UnmarshalJSON(std::string_view json) {
  KLEV_ASSIGN_OR_RETURN(
      JSON j, base::ParseJSON<JSON>(json, {.invalid = "webhook: response body is not valid JSON"}));
  if (!j.is_object()) return base::New("webhook: response body is not a JSON object");
  ResponseBody r;
  if (auto it = j.find("data"); it != j.end()) r.Data = *it;
  if (auto it = j.find("allow"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return base::New("webhook: allow is not a boolean");
    r.Allow = it->get<bool>();
  }
  if (auto it = j.find("error"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return base::New("webhook: error is not an object");
    // The plain name Error would mean the response's field here, hence the namespace.
    webhook::Error e;
    KLEV_TRY(ReadString(*it, "code", e.Code));
    KLEV_TRY(ReadString(*it, "message", e.Message));
    r.Error = std::move(e);
  }
  return r;
}

// Applies the options in order, so of two that set the same field the later one wins. Empty
// options are skipped, and the first failure is returned in place of a body. None of the options
// defined below sets Timestamp.
base::Result<RequestBody> NewRequestBody(const std::vector<RequestBodyOption>& options) {
  RequestBody b;
  for (const auto& o : options)
    if (o) KLEV_TRY(o(b));
  return b;
}

// The option owns its value and copies it into the body instead of moving it out, so one option
// can be applied to several bodies. The options below follow the same pattern.
RequestBodyOption WithProvisionerName(std::string name) {
  return [name = std::move(name)](RequestBody& b) {
    b.ProvisionerName = name;
    return base::Error();
  };
}

RequestBodyOption WithAttestationData(webhook::AttestationData data) {
  return [data = std::move(data)](RequestBody& b) {
    b.AttestationData = data;
    return base::Error();
  };
}

RequestBodyOption WithX509CertificateRequest(const x509::CertificateRequest& cr) {
  return [cr](RequestBody& b) {
    // The model is built from a separate copy; the key and raw bytes below come from the captured
    // request itself.
    x509::CertificateRequest copy = cr;
    webhook::X509CertificateRequest r;
    r.Model = x509util::NewCertificateRequestFromX509(copy);
    r.PublicKey = cr.RawSubjectPublicKeyInfo;
    r.PublicKeyAlgorithm = PublicKeyAlgorithmText(cr.PublicKeyAlgorithm);
    r.Raw = cr.Raw;
    b.X509CertificateRequest = std::move(r);
    return base::Error();
  };
}

// Takes the template model and the X.509 certificate separately: Model comes from the first, the
// key, validity and raw bytes from the second. Both are captured by value, so the caller's objects
// may go away before the option runs.
RequestBodyOption WithX509Certificate(const x509util::Certificate& model,
                                      const x509::Certificate& cert) {
  return [model, cert](RequestBody& b) -> base::Error {
    webhook::X509Certificate c;
    c.Model = model;
    // The key is encoded from the parsed key, and a failure here surfaces through NewRequestBody.
    // Without a key the bytes stay empty.
    if (cert.PublicKey) {
      KLEV_ASSIGN_OR_RETURN(c.PublicKey, cert.PublicKey.MarshalPKIX());
    }
    // Derived from the key itself, not from the certificate's PublicKeyAlgorithm field as in
    // WithX5CCertificate.
    c.PublicKeyAlgorithm = PublicKeyAlgorithmText(x509::PublicKeyAlgorithmOf(cert.PublicKey));
    c.NotBefore = cert.NotBefore;
    c.NotAfter = cert.NotAfter;
    c.Raw = cert.Raw;
    b.X509Certificate = std::move(c);
    return {};
  };
}

RequestBodyOption WithSSHCertificateRequest(webhook::SSHCertificateRequest req) {
  return [req = std::move(req)](RequestBody& b) {
    b.SSHCertificateRequest = req;
    return base::Error();
  };
}

RequestBodyOption WithSSHCertificate(const sshutil::Certificate& model,
                                     const sshutil::SSHCertificate& cert) {
  return [model, cert](RequestBody& b) {
    webhook::SSHCertificate c;
    c.Model = model;
    // Both keys are passed on in SSH wire form, not as PKIX bytes like the X.509 records.
    c.PublicKey = cert.key.wire;
    c.SignatureKey = cert.signature_key.wire;
    c.ValidBefore = cert.valid_before;
    c.ValidAfter = cert.valid_after;
    b.SSHCertificate = std::move(c);
    return base::Error();
  };
}

RequestBodyOption WithX5CCertificate(const x509::Certificate& leaf) {
  return [leaf](RequestBody& b) -> base::Error {
    webhook::X5CCertificate x;
    x.Raw = leaf.Raw;
    x.PublicKey = leaf.RawSubjectPublicKeyInfo;
    // The certificate's own key bytes are preferred; the parsed key is encoded when those are
    // empty. With neither present, PublicKey stays empty and the option still succeeds.
    if (x.PublicKey.empty() && leaf.PublicKey) {
      KLEV_ASSIGN_OR_RETURN(x.PublicKey, leaf.PublicKey.MarshalPKIX());
    }
    x.PublicKeyAlgorithm = PublicKeyAlgorithmText(leaf.PublicKeyAlgorithm);
    x.NotBefore = leaf.NotBefore;
    x.NotAfter = leaf.NotAfter;
    b.X5CCertificate = std::move(x);
    return {};
  };
}

RequestBodyOption WithAuthorizationPrincipal(std::string principal) {
  return [principal = std::move(principal)](RequestBody& b) {
    b.AuthorizationPrincipal = principal;
    return base::Error();
  };
}

// Sets both fields, empty ones included, so it replaces an earlier challenge and transaction ID
// together.
RequestBodyOption WithSCEPChallenge(std::string challenge, std::string transaction_id) {
  return [challenge = std::move(challenge), transaction_id = std::move(transaction_id)](
             RequestBody& b) {
    b.SCEPChallenge = challenge;
    b.SCEPTransactionID = transaction_id;
    return base::Error();
  };
}

// A code of 0 counts as none when the body is written: WithSCEPError(0, "failed") yields
// "scepErrorDescription" without "scepErrorCode".
RequestBodyOption WithSCEPError(int code, std::string description) {
  return [code, description = std::move(description)](RequestBody& b) {
    b.SCEPErrorCode = code;
    b.SCEPErrorDescription = description;
    return base::Error();
  };
}

}  // namespace klev::webhook

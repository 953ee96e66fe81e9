/*
 * Converts the CA's REST records to and from JSON text. Reading parses the text into an object,
 * pulls its members through small typed readers into a fresh record, and moves that into the
 * target at the end. Writing builds a JSON object and dumps it, with the certificate wrappers
 * supplying PEM text for X.509 and base64 for SSH. Template data takes a side path: it is cut out
 * of the request text by a scan and spliced back in as text, so its spelling does not depend on
 * the JSON library.
 */
#include "certificates/api/api.h"

#include <cctype>

#include "base/base64.h"
#include "base/error.h"
#include "base/json.h"
#include "base/strings.h"
#include "certificates/api/models/scep.h"
#include "certificates/errs/errors.h"
#include "crypto/pemutil/pem.h"

namespace klev::api {

namespace {

// --- raw JSON text -----------------------------------------------------------

// The JSON text without the white space between tokens.
std::string Compact(std::string_view raw) {
  // Copies byte by byte and tracks only whether it is inside a string, since white space there is
  // content. For example { "a b" : 1 } becomes {"a b":1}. The input is not validated here;
  // WithRawMember does that first.
  std::string out;
  out.reserve(raw.size());
  bool in_string = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (in_string) {
      out += c;
      // An escape is copied as a pair, so the quote in \" does not end the string.
      if (c == '\\' && i + 1 < raw.size()) {
        out += raw[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out += c;
  }
  return out;
}

// The end of the JSON string token that starts at i (just past its closing
// quote).
size_t SkipString(std::string_view s, size_t i) {
  // Starts past the opening quote. An unterminated string yields s.size(), which keeps the
  // callers' indexes in range.
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// The raw text of the last top-level member named key of a JSON object
// text that has already been parsed (and so is well formed); empty when
// there is none.
std::string_view RawMember(std::string_view s, std::string_view key) {
  // Walks the text once, counting open braces and brackets. Members of nested objects cannot
  // match, because a top-level member's value is skipped whole and keys are looked for at depth 1
  // alone.
  std::string_view found;
  int depth = 0;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      size_t end = SkipString(s, i);
      if (depth == 1) {
        // A key at the top level is followed by a colon.
        size_t j = end;
        while (j < s.size() && std::isspace(static_cast<unsigned char>(s[j]))) ++j;
        if (j < s.size() && s[j] == ':') {
          bool match = JSON::parse(s.substr(i, end - i), nullptr, false) == key;
          size_t v = j + 1;
          while (v < s.size() && std::isspace(static_cast<unsigned char>(s[v]))) ++v;
          // The value runs to the comma or brace that closes it at depth 1.
          size_t k = v;
          // d counts nesting inside the value, starting from 0. In {"a":[1,2],"b":3} the comma
          // between 1 and 2 is seen at d = 1 and passed over, while the one after the bracket is
          // seen at d = 0 and ends the value.
          int d = 0;
          while (k < s.size()) {
            char ck = s[k];
            // Strings are jumped as a unit, so commas and braces inside them do not count.
            if (ck == '"') {
              k = SkipString(s, k);
              continue;
            }
            if (ck == '{' || ck == '[') ++d;
            if (ck == '}' || ck == ']') {
              // This is the closing brace of the outer object. It is not consumed, so the outer
              // loop sees it and lowers depth.
              if (d == 0) break;
              --d;
            }
            if (ck == ',' && d == 0) break;
            ++k;
          }
          size_t e = k;
          while (e > v && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
          // A later duplicate overwrites an earlier one. The view points into s, so the caller
          // must keep that text alive or copy the result.
          if (match) found = s.substr(v, e - v);
          // Resumes on the comma or brace after the value. The value's own brackets never reach
          // the depth counter, which therefore stays at 1.
          i = k;
          continue;
        }
      }
      i = end;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    ++i;
  }
  return found;
}

// The object's text with a raw member appended; raw text that is no JSON
// value fails rather than corrupt the record.
base::Result<std::string> WithRawMember(const JSON& obj, std::string_view key,
                                        const std::string& raw) {
  // obj must be a JSON object, because the splice below relies on its dump ending in a brace. With
  // {"a":1}, the key k and the raw text [ 1, 2 ], the result is {"a":1,"k":[1,2]}.
  std::string out = base::DumpJSON(obj);
  if (raw.empty()) return out;
  // The check must come before the splice: text such as 1,"ott":"x" would otherwise add members of
  // its own to the record.
  if (!JSON::accept(raw)) return base::Errorf("%s: invalid JSON", key);
  out.pop_back();  // the closing brace
  // An empty object has shrunk to a single brace here and takes no comma.
  if (out.size() > 1) out += ',';
  out += JSON(key).dump();
  out += ':';
  out += Compact(raw);
  out += '}';
  return out;
}

// Arrays, strings, numbers and null are valid JSON but are refused here, so the readers below can
// call find on an object without checking again.
base::Result<JSON> ParseObject(std::string_view data) {
  KLEV_ASSIGN_OR_RETURN(JSON j, base::ParseJSON<JSON>(data, {.invalid = "invalid JSON"}));
  if (!j.is_object()) return base::New("JSON value is not an object");
  return j;
}

// The raw template data of a record's text; the member must be valid JSON
// (it parsed), and null counts as absent.
std::string TemplateDataOf(std::string_view data) {
  // Copies the view into an owned string, so the result outlives the request text. White space
  // inside the value is kept at this point and dropped when the record is written.
  std::string raw(RawMember(data, "templateData"));
  if (raw == "null") raw.clear();
  return raw;
}

// Absent and null both succeed and leave out untouched, so a fresh record keeps its default. Any
// other non-string value is an error that names the key.
base::Error ReadText(const JSON& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Errorf("%s: value is not a string", key);
  out = it->get<std::string>();
  return {};
}

// Goes through ReadText first, so absent, null and "" all leave out as it was and only non-empty
// text is decoded.
base::Error ReadBytes(const JSON& j, const char* key, Bytes& out) {
  std::string text;
  KLEV_TRY(ReadText(j, key, text));
  if (text.empty()) return {};
  auto b = base::Base64Decode(text);
  if (!b.ok()) return base::Errorf("%s: illegal base64 data", key);
  out = std::move(b).value();
  return {};
}

// Collects into a local list, so a bad element midway leaves out unchanged. Unlike the list
// itself, an element may not be null.
base::Error ReadTexts(const JSON& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) return base::Errorf("%s: value is not a list", key);
  std::vector<std::string> list;
  for (const auto& e : *it) {
    if (!e.is_string()) return base::Errorf("%s: value is not a string", key);
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return {};
}

// Null is not filtered here as it is in ReadText; it is passed to the provisioner model's reader,
// which decides what it means.
base::Error ReadTime(const JSON& j, const char* key, provisioner::TimeDuration& out) {
  auto it = j.find(key);
  if (it == j.end()) return {};
  return provisioner::UnmarshalJSON(*it, out);
}

// Works for the wrapper classes that read themselves from a JSON value. A null is handed on as
// well, and they turn it into an absent wrapper.
template <class W>
base::Error ReadWrapper(const JSON& j, const char* key, W& out) {
  auto it = j.find(key);
  if (it == j.end()) return {};
  return out.UnmarshalJSON(*it);
}

// Keeps absent and empty apart: a missing or null member leaves out as it was, while [] sets it to
// an empty list.
base::Error ReadCertificates(const JSON& j, const char* key,
                             std::optional<std::vector<Certificate>>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) return base::Errorf("%s: value is not a list", key);
  // The entries start as absent wrappers, and a null element leaves its entry absent rather than
  // failing. The first element that cannot be read ends the whole call.
  std::vector<Certificate> list(it->size());
  for (size_t i = 0; i < it->size(); ++i) KLEV_TRY(list[i].UnmarshalJSON((*it)[i]));
  out = std::move(list);
  return {};
}

// Keeps one output element per input element, so an absent certificate is written as null and
// positions are preserved.
JSON CertificatesJSON(const std::vector<Certificate>& list) {
  JSON a = JSON::array();
  for (const auto& c : list) a.push_back(c.MarshalJSON());
  return a;
}

// T is any byte container with data() and size(). The bytes are wrapped as they are, without a
// check that they match the label.
template <class T>
std::string PEMText(std::string_view type, const T& der) {
  pemutil::Block b;
  b.type = std::string(type);
  b.bytes = base::SecretBytes(std::span<const uint8_t>(der.data(), der.size()));
  return pemutil::Encode(b);
}

// Steps one and two of reading an X.509 wrapper: the text, or nullopt for
// absent.
base::Result<std::optional<std::string>> WrapperText(const JSON& j) {
  // Separates three outcomes for its callers: an error for a value of the wrong type, nullopt for
  // absent, and otherwise text that is not empty and still has to be PEM-decoded.
  if (j.is_null()) return std::optional<std::string>();
  if (!j.is_string())
    return base::Errorf("error decoding certificate: cannot read %s into a string", j.type_name());
  std::string text = j.get<std::string>();
  if (text.empty() || text == "null") return std::optional<std::string>();
  return std::optional<std::string>(std::move(text));
}

}  // namespace

// --- wrappers ----------------------------------------------------------------

bool Certificate::Equal(const Certificate& other) const {
  // The first line settles each case with an absent side, so the comparison of raw bytes below
  // never dereferences null.
  if (!cert_ || !other.cert_) return !cert_ && !other.cert_;
  return cert_->Raw == other.cert_->Raw;
}

// An absent certificate on either side gives an error instead of a null dereference. The
// forwarding methods below guard themselves in the same way.
base::Error Certificate::CheckSignatureFrom(const Certificate& parent) const {
  if (!cert_ || !parent.cert_) return base::New("certificate is absent");
  return cert_->CheckSignatureFrom(*parent.cert_);
}

JSON Certificate::MarshalJSON() const {
  if (!cert_) return nullptr;
  return PEMText("CERTIFICATE", cert_->Raw);
}

base::Error Certificate::UnmarshalJSON(const JSON& j) {
  KLEV_ASSIGN_OR_RETURN(auto text, WrapperText(j));
  // Absent input clears the wrapper, so reading null into a filled one empties it rather than
  // keeping the old certificate.
  if (!text) {
    cert_.reset();
    return {};
  }
  auto [block, rest] = pemutil::Decode(*text);
  if (!block) return base::New("error decoding certificate");
  auto cert = x509::ParseCertificate(std::span<const uint8_t>(block->bytes.data(), block->bytes.size()));
  if (!cert.ok()) return base::Wrap(cert.error(), "error decoding certificate");
  // Installs a new shared object instead of changing the old one, so earlier copies of this
  // wrapper keep the certificate they had. It comes after the last check, so a failed read leaves
  // the wrapper alone.
  cert_ = std::make_shared<const x509::Certificate>(std::move(cert).value());
  return {};
}

base::Error Certificate::CheckSignature(x509::SignatureAlgorithm alg,
                                        std::span<const uint8_t> signed_data,
                                        std::span<const uint8_t> signature) const {
  if (!cert_) return base::New("certificate is absent");
  return cert_->CheckSignature(alg, signed_data, signature);
}

base::Error Certificate::CheckCRLSignature(const x509::RevocationList& crl) const {
  if (!cert_) return base::New("certificate is absent");
  return cert_->CheckCRLSignature(crl);
}

base::Result<Bytes> Certificate::CreateCRL(const x509::RevocationList& tmpl,
                                           keys::Signer& signer) const {
  if (!cert_) return base::New("certificate is absent");
  return x509::CreateRevocationList(tmpl, *cert_, signer);
}

base::Result<std::vector<std::vector<x509::Certificate>>> Certificate::Verify(
    const x509::VerifyOptions& opts) const {
  if (!cert_) return base::New("certificate is absent");
  return cert_->Verify(opts);
}

base::Error Certificate::VerifyHostname(std::string_view host) const {
  if (!cert_) return base::New("certificate is absent");
  return cert_->VerifyHostname(host);
}

base::Error CertificateRequest::CheckSignature() const {
  if (!csr_) return base::New("certificate request is absent");
  return csr_->CheckSignature();
}

JSON CertificateRequest::MarshalJSON() const {
  if (!csr_) return nullptr;
  return PEMText("CERTIFICATE REQUEST", csr_->Raw);
}

base::Error CertificateRequest::UnmarshalJSON(const JSON& j) {
  // The result is tested by hand, not through the macro, because WrapperText words its error for a
  // certificate and the message here must speak of a csr.
  auto text = WrapperText(j);
  if (!text.ok()) {
    return base::Errorf("error decoding csr: cannot read %s into a string", j.type_name());
  }
  if (!*text) {
    csr_.reset();
    return {};
  }
  auto [block, rest] = pemutil::Decode(**text);
  if (!block) return base::New("error decoding csr");
  auto csr = x509::ParseCertificateRequest(std::span<const uint8_t>(block->bytes.data(), block->bytes.size()));
  if (!csr.ok()) return base::Wrap(csr.error(), "error decoding csr");
  csr_ = std::make_shared<const x509::CertificateRequest>(std::move(csr).value());
  return {};
}

base::Result<Bytes> SSHCertificate::Marshal() const {
  if (!cert_) return base::New("ssh certificate is absent");
  return cert_->Marshal();
}

std::string SSHCertificate::Type() const {
  if (!cert_) return "";
  std::string base = cert_->key.type;
  if (size_t at = base.find("@openssh.com"); at != std::string::npos) base = base.substr(0, at);
  return base + "-cert-v01@openssh.com";
}

base::Error SSHCertificate::SignCert(keys::Signer& signer, std::string_view algorithm) {
  if (!cert_) return base::New("ssh certificate is absent");
  // The shared object is const and may be held by other wrappers, so a copy is signed and swapped
  // in. If signing fails, the wrapper still holds the previous certificate.
  sshutil::SSHCertificate c = *cert_;
  KLEV_TRY(c.SignCert(signer, algorithm));
  cert_ = std::make_shared<const sshutil::SSHCertificate>(std::move(c));
  return {};
}

base::Error SSHCertificate::Verify() const {
  if (!cert_) return base::New("ssh certificate is absent");
  return cert_->Verify();
}

// Returns a Result, unlike the X.509 wrappers, because the wire form is built on demand and that
// step can fail. They reuse the raw bytes they already hold.
base::Result<JSON> SSHCertificate::MarshalJSON() const {
  if (!cert_) return JSON(nullptr);
  KLEV_ASSIGN_OR_RETURN(auto wire, cert_->Marshal());
  return JSON(base::Base64Encode(wire));
}

base::Error SSHCertificate::UnmarshalJSON(const JSON& j) {
  if (j.is_null()) {
    cert_.reset();
    return {};
  }
  if (!j.is_string())
    return base::Errorf("error decoding certificate: cannot read %s into a string", j.type_name());
  std::string text = j.get<std::string>();
  // Empty text counts as absent, as null does.
  if (text.empty()) {
    cert_.reset();
    return {};
  }
  auto wire = base::Base64Decode(text);
  if (!wire.ok()) return base::Wrap(wire.error(), "error decoding ssh certificate");
  auto cert = sshutil::ParseCertificateWire(*wire);
  if (!cert.ok()) {
    // A plain key parses as a key, but is no certificate.
    if (sshutil::PublicKey::ParseWire(*wire).ok())
      return base::New("error decoding ssh certificate: *sshutil.PublicKey is not an "
                       "*ssh.Certificate");
    return base::Wrap(cert.error(), "error parsing ssh certificate");
  }
  cert_ = std::make_shared<const sshutil::SSHCertificate>(std::move(cert).value());
  return {};
}

// --- requests ----------------------------------------------------------------

base::Error SignRequest::Validate() const {
  // Absence is tested first, since CheckSignature on an absent request would fail too and be
  // reported as an invalid csr.
  if (!CsrPEM) return errs::New(400, "missing csr");
  if (auto err = CsrPEM.CheckSignature()) return errs::NewError(400, err, "invalid csr");
  if (OTT.empty()) return errs::New(400, "missing ott");
  return {};
}

// The csr and both times are written even when unset. Template data is appended last as raw text,
// so text that is not JSON makes the whole call fail.
base::Result<std::string> SignRequest::MarshalJSON() const {
  JSON j = JSON::object();
  j["csr"] = CsrPEM.MarshalJSON();
  j["ott"] = OTT;
  j["notAfter"] = provisioner::MarshalJSON(NotAfter);
  j["notBefore"] = provisioner::MarshalJSON(NotBefore);
  return WithRawMember(j, "templateData", TemplateData);
}

base::Error SignRequest::UnmarshalJSON(std::string_view data) {
  KLEV_ASSIGN_OR_RETURN(JSON j, ParseObject(data));
  SignRequest r;
  KLEV_TRY(ReadWrapper(j, "csr", r.CsrPEM));
  KLEV_TRY(ReadText(j, "ott", r.OTT));
  KLEV_TRY(ReadTime(j, "notAfter", r.NotAfter));
  KLEV_TRY(ReadTime(j, "notBefore", r.NotBefore));
  // Taken from data, not from j, so that number spelling and member order inside the template
  // survive. ParseObject has to succeed first, because RawMember expects well-formed text.
  r.TemplateData = TemplateDataOf(data);
  *this = std::move(r);
  return {};
}

base::Error SSHSignRequest::Validate() const {
  // An empty type is accepted here; other values must match exactly, so "User" is refused.
  if (!CertType.empty() && CertType != "user" && CertType != "host")
    return errs::New(400, "invalid certType '%s'", CertType);
  if (PublicKey.empty()) return errs::New(400, "missing or empty publicKey");
  if (OTT.empty()) return errs::New(400, "missing or empty ott");
  // The identity request is optional, and its signature is checked only when it is present.
  if (IdentityCSR) {
    if (auto err = IdentityCSR.CheckSignature())
      return errs::NewError(400, err, "invalid identityCSR");
  }
  return {};
}

base::Result<std::string> SSHSignRequest::MarshalJSON() const {
  JSON j = JSON::object();
  j["publicKey"] = base::Base64Encode(PublicKey);
  j["ott"] = OTT;
  // From here empty fields are left out of the object, whereas publicKey and ott are written even
  // when empty. The two times and identityCSR are also always written, the latter as null when
  // absent.
  if (!CertType.empty()) j["certType"] = CertType;
  if (!KeyID.empty()) j["keyID"] = KeyID;
  if (!Principals.empty()) j["principals"] = Principals;
  j["validAfter"] = provisioner::MarshalJSON(ValidAfter);
  j["validBefore"] = provisioner::MarshalJSON(ValidBefore);
  if (!AddUserPublicKey.empty()) j["addUserPublicKey"] = base::Base64Encode(AddUserPublicKey);
  j["identityCSR"] = IdentityCSR.MarshalJSON();
  return WithRawMember(j, "templateData", TemplateData);
}

base::Error SSHSignRequest::UnmarshalJSON(std::string_view data) {
  KLEV_ASSIGN_OR_RETURN(JSON j, ParseObject(data));
  SSHSignRequest r;
  // An undecodable key stops the read, but a missing one merely leaves PublicKey empty, which
  // Validate reports later.
  KLEV_TRY(ReadBytes(j, "publicKey", r.PublicKey));
  KLEV_TRY(ReadText(j, "ott", r.OTT));
  KLEV_TRY(ReadText(j, "certType", r.CertType));
  KLEV_TRY(ReadText(j, "keyID", r.KeyID));
  KLEV_TRY(ReadTexts(j, "principals", r.Principals));
  KLEV_TRY(ReadTime(j, "validAfter", r.ValidAfter));
  KLEV_TRY(ReadTime(j, "validBefore", r.ValidBefore));
  KLEV_TRY(ReadBytes(j, "addUserPublicKey", r.AddUserPublicKey));
  KLEV_TRY(ReadWrapper(j, "identityCSR", r.IdentityCSR));
  r.TemplateData = TemplateDataOf(data);
  *this = std::move(r);
  return {};
}

// --- responses ---------------------------------------------------------------

base::Result<std::string> SignResponse::MarshalJSON() const {
  JSON j = JSON::object();
  j["crt"] = ServerPEM.MarshalJSON();
  j["ca"] = CaPEM.MarshalJSON();
  // An engaged but empty chain is written as [], which ReadCertificates reads back as an empty
  // list and not as nullopt.
  j["certChain"] = CertChainPEM ? CertificatesJSON(*CertChainPEM) : JSON(nullptr);
  if (TLSOptions) j["tlsOptions"] = TLSOptions->MarshalJSON();
  return j.dump();
}

base::Error SignResponse::UnmarshalJSON(std::string_view data) {
  KLEV_ASSIGN_OR_RETURN(JSON j, ParseObject(data));
  SignResponse r;
  KLEV_TRY(ReadWrapper(j, "crt", r.ServerPEM));
  KLEV_TRY(ReadWrapper(j, "ca", r.CaPEM));
  KLEV_TRY(ReadCertificates(j, "certChain", r.CertChainPEM));
  // TLS options are parsed into a local value and stored only on success; absent and null both
  // leave the optional unset.
  if (auto it = j.find("tlsOptions"); it != j.end() && !it->is_null()) {
    caconfig::TLSOptions o;
    KLEV_TRY(o.UnmarshalJSON(*it));
    r.TLSOptions = std::move(o);
  }
  *this = std::move(r);
  return {};
}

base::Result<std::string> SSHSignResponse::MarshalJSON() const {
  JSON j = JSON::object();
  // Encoding the certificate can fail, and the macro then returns before any text is produced. An
  // absent certificate is no failure and gives null.
  KLEV_ASSIGN_OR_RETURN(j["crt"], Certificate.MarshalJSON());
  if (AddUserCertificate) {
    KLEV_ASSIGN_OR_RETURN(j["addUserCrt"], AddUserCertificate.MarshalJSON());
  }
  if (!IdentityCertificate.empty()) j["identityCrt"] = CertificatesJSON(IdentityCertificate);
  return j.dump();
}

base::Error SSHSignResponse::UnmarshalJSON(std::string_view data) {
  KLEV_ASSIGN_OR_RETURN(JSON j, ParseObject(data));
  SSHSignResponse r;
  KLEV_TRY(ReadWrapper(j, "crt", r.Certificate));
  KLEV_TRY(ReadWrapper(j, "addUserCrt", r.AddUserCertificate));
  // The element type needs its namespace because this struct has a member called Certificate that
  // hides the class. The optional is what ReadCertificates fills; when it stays unset, the
  // record's list stays empty.
  std::optional<std::vector<api::Certificate>> ids;
  KLEV_TRY(ReadCertificates(j, "identityCrt", ids));
  if (ids) r.IdentityCertificate = std::move(*ids);
  *this = std::move(r);
  return {};
}

base::Result<std::string> RootResponse::MarshalJSON() const {
  JSON j = JSON::object();
  j["ca"] = RootPEM.MarshalJSON();
  return j.dump();
}

base::Error RootResponse::UnmarshalJSON(std::string_view data) {
  KLEV_ASSIGN_OR_RETURN(JSON j, ParseObject(data));
  RootResponse r;
  KLEV_TRY(ReadWrapper(j, "ca", r.RootPEM));
  *this = std::move(r);
  return {};
}

base::Result<std::string> ProvisionersResponse::MarshalJSON() const {
  JSON list = JSON::array();
  for (const auto& p : Provisioners) {
    // One null entry fails the whole page instead of being skipped.
    if (!p) return base::New("provisioner list holds an empty entry");
    KLEV_ASSIGN_OR_RETURN(JSON own, p->MarshalJSON());
    // A SCEP entry's own JSON is replaced before it reaches the list: Masked builds a model from
    // that JSON and the provisioner's ID, and the model's JSON overwrites own.
    if (p->GetType() == provisioner::Type::SCEP) {
      KLEV_ASSIGN_OR_RETURN(auto masked, models::SCEP::Masked(own, p->GetID()));
      KLEV_ASSIGN_OR_RETURN(own, masked.MarshalJSON());
    }
    list.push_back(std::move(own));
  }
  JSON j = JSON::object();
  j["provisioners"] = std::move(list);
  j["nextCursor"] = NextCursor;
  return j.dump();
}

base::Error ProvisionersResponse::UnmarshalJSON(std::string_view data) {
  KLEV_ASSIGN_OR_RETURN(JSON j, ParseObject(data));
  // The last member of each name wins, in any letter case.
  const JSON* list = nullptr;
  // Both pointers refer to values inside j, so j must stay alive and unchanged until they have
  // been read.
  const JSON* cursor = nullptr;
  for (auto it = j.begin(); it != j.end(); ++it) {
    std::string k = base::ToLowerASCII(it.key());
    if (k == "provisioners") list = &it.value();
    if (k == "nextcursor") cursor = &it.value();
  }
  ProvisionersResponse r;
  // Null is tested after the loop, so a winning null member counts as absent and does not fall
  // back to an earlier one of the same name.
  if (list && !list->is_null()) KLEV_TRY(provisioner::UnmarshalJSON(*list, r.Provisioners));
  if (cursor && !cursor->is_null()) {
    if (!cursor->is_string()) return base::New("nextCursor: value is not a string");
    r.NextCursor = cursor->get<std::string>();
  }
  *this = std::move(r);
  return {};
}

// The result holds a fixed point in time, not a duration; the offset is in seconds and is passed
// on with it.
provisioner::TimeDuration NewTimeDuration(base::Time t, int offset_seconds) {
  provisioner::TimeDuration td;
  td.SetTime(t, offset_seconds);
  return td;
}

base::Result<provisioner::TimeDuration> ParseTimeDuration(std::string_view s) {
  return provisioner::ParseTimeDuration(s);
}

}  // namespace klev::api

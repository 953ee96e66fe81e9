/*
 * Decodes the payload of a provisioning token into typed claims and turns those into what signing
 * needs: template data, the SSH certificate type and validity modifiers. ParseJWTPayload does no
 * signature check, so its caller passes a payload that has been verified, then calls Validate for
 * times and issuer. The unverified readers take the whole token instead and serve template values
 * and the token id. Functions here keep no state; failures come back as errors, except that
 * unreadable template claims become a nil value and are left out.
 */
#include "certificates/authority/provisioner/jwtpayload.h"

#include <nlohmann/json.hpp>

#include <cctype>

#include "base/json.h"
#include "base/strings.h"
#include "certificates/authority/provisioner/options.h"
#include "certificates/errs/errors.h"
#include "text/texttemplate/value.h"

namespace klev::provisioner {

namespace {

// Null counts as absent. Items are appended as they are read, so a bad one leaves the earlier ones
// in out; ParseJWTPayload drops its whole result in that case.
base::Error ReadSANs(const nlohmann::json& v, std::vector<std::string>& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return base::New("jwt: invalid claims: \"sans\" is not a list of strings");
  for (const auto& s : v) {
    if (!s.is_string()) return base::New("jwt: invalid claims: \"sans\" is not a list of strings");
    out.push_back(s.get<std::string>());
  }
  return {};
}

// An empty object still sets out, with neither "ssh" nor "ra" in it, so callers must test the
// inner members and not just the claim.
base::Error ReadKlev(const nlohmann::json& v, std::optional<klevPayload>& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return base::New("jwt: invalid claims: \"klev\" is not an object");
  klevPayload k;
  if (auto it = v.find("ssh"); it != v.end() && !it->is_null()) {
    SignSSHOptions ssh;
    // The member goes through its text because the decoder takes the package's JSON type.
    KLEV_TRY(UnmarshalJSON(JSON::parse(it->dump()), ssh));
    k.SSH = std::move(ssh);
  }
  if (auto it = v.find("ra"); it != v.end() && !it->is_null()) {
    RAInfo ra;
    KLEV_TRY(UnmarshalJSON(JSON::parse(it->dump()), ra));
    k.RA = std::move(ra);
  }
  out = std::move(k);
  return {};
}

// An object without "x5rt#S256" gives a confirmation with an empty fingerprint, not an absent one.
base::Error ReadCnf(const nlohmann::json& v, std::optional<cnfPayload>& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return base::New("jwt: invalid claims: \"cnf\" is not an object");
  cnfPayload c;
  if (auto it = v.find("x5rt#S256"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return base::New("jwt: invalid claims: \"x5rt#S256\" is not a text");
    c.Fingerprint = it->get<std::string>();
  }
  out = std::move(c);
  return {};
}

}  // namespace

base::Error jwtPayload::Validate(const jose::Expected& e) const {
  return jose::Validate(Claims, e, jose::kDefaultLeeway);
}

base::Error jwtPayload::ValidateWithLeeway(const jose::Expected& e,
                                           std::chrono::seconds leeway) const {
  return jose::Validate(Claims, e, leeway);
}

base::Result<jwtPayload> ParseJWTPayload(std::string_view payload) {
  jwtPayload out;
  KLEV_ASSIGN_OR_RETURN(out.Claims, jose::ParseClaims(payload));
  // The payload is parsed a second time because jose::ParseClaims returns only the registered
  // claims.
  KLEV_ASSIGN_OR_RETURN(nlohmann::json j,
                        base::ParseJSON(payload, {.invalid = "jwt: payload is not a JSON object"}));
  if (!j.is_object()) return base::New("jwt: payload is not a JSON object");
  if (auto it = j.find("sans"); it != j.end()) KLEV_TRY(ReadSANs(*it, out.SANs));
  if (auto it = j.find("klev"); it != j.end()) KLEV_TRY(ReadKlev(*it, out.Klev));
  if (auto it = j.find("cnf"); it != j.end()) KLEV_TRY(ReadCnf(*it, out.Confirmation));
  return out;
}

// Nil stands for a token that cannot be read, and the template builders test for it before setting
// the token.
texttemplate::Value unverifiedTokenValue(std::string_view token) {
  auto claims = unsafeParseSigned(token);
  if (!claims.ok()) return texttemplate::Value();
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : *claims) j[k] = nlohmann::json::parse(v.dump());
  return texttemplate::FromJSON(j);
}

base::Result<std::string> unverifiedTokenID(const std::string& token) {
  auto jws = jose::ParseSigned(token);
  if (!jws.ok()) return base::Errorf("error parsing token: %w", jws.error());
  auto claims = jose::ParseClaims(jws->UnsafePayloadWithoutVerification());
  if (!claims.ok()) return base::Errorf("error verifying claims: %w", claims.error());
  return claims->id;
}

std::string listText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    // A blank goes before each item but the first: {"a", "b"} gives "[a b]" and an empty list
    // "[]".
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}

base::Result<uint32_t> sshCertTypeOf(std::string_view certType) {
  std::string lower = base::ToLowerASCII(certType);
  if (lower.empty() || lower == "user") return kSSHUserCert;
  if (lower == "host") return kSSHHostCert;
  // Quotes the type as it was given, not the lower-case copy.
  return errs::New(400, "unknown certificate type '%s'", std::string(certType));
}

std::map<std::string, std::string> userExtensions() {
  return {{"permit-X11-forwarding", ""},
          {"permit-agent-forwarding", ""},
          {"permit-port-forwarding", ""},
          {"permit-pty", ""},
          {"permit-user-rc", ""}};
}

x509util::TemplateData tokenX509TemplateData(const std::string& subject,
                                             const std::vector<std::string>& sans,
                                             std::string_view token) {
  x509util::TemplateData data;
  data.SetCommonName(subject);
  data.SetSANs(sans);
  if (auto tok = unverifiedTokenValue(token); !tok.IsNil()) data.SetToken(std::move(tok));
  return data;
}

base::Result<sshutil::TemplateData> tokenSSHTemplateData(const SignSSHOptions& opts,
                                                         const std::string& subject,
                                                         std::string_view token,
                                                         uint32_t& certType) {
  // Comes first because the type and the choice of extensions below depend on it, and a bad type
  // ends the call before any data is built.
  KLEV_ASSIGN_OR_RETURN(certType, sshCertTypeOf(opts.CertType));
  sshutil::TemplateData data;
  data.SetType(sshutil::CertType(certType));
  // The key id and the principals fall back separately: a token with only a key id "k-1" keeps it
  // and gets the subject as its one principal.
  data.SetKeyID(opts.KeyID.empty() ? subject : opts.KeyID);
  data.SetPrincipals(opts.Principals.empty() ? std::vector<std::string>{subject}
                                             : opts.Principals);
  if (certType == kSSHUserCert) data.SetExtensions(userExtensions());
  if (auto tok = unverifiedTokenValue(token); !tok.IsNil()) data.SetToken(std::move(tok));
  return data;
}

namespace {

base::Result<uint64_t> unixSeconds(base::Time t) {
  // Must come before the cast: one second before the epoch is -1, which as an unsigned 64-bit
  // number would be 18446744073709551615, a date without end.
  if (t < base::Time{})
    return errs::New(400, "ssh certificate validity cannot be before the Unix epoch");
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

}  // namespace

// Both bounds count from the same now, so relative values keep their distance: "1h" and "3h" end
// up 7200 seconds apart. Valid-after comes first, and with neither set the list is empty.
base::Result<std::vector<SignOptionPtr>> sshValidityModifiers(SignSSHOptions& opts, base::Time now) {
  std::vector<SignOptionPtr> out;
  if (!opts.ValidAfter.IsZero()) {
    KLEV_ASSIGN_OR_RETURN(uint64_t v, unixSeconds(opts.ValidAfter.RelativeTime(now)));
    out.push_back(std::make_shared<sshCertValidAfterModifier>(v));
  }
  if (!opts.ValidBefore.IsZero()) {
    KLEV_ASSIGN_OR_RETURN(uint64_t v, unixSeconds(opts.ValidBefore.RelativeTime(now)));
    out.push_back(std::make_shared<sshCertValidBeforeModifier>(v));
  }
  return out;
}

}  // namespace klev::provisioner

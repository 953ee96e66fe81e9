/*
 * Authorises SSH revoke, renew and rekey requests whose token is signed with the key of the SSH
 * certificate it carries. Init has to succeed first, since it sets the controller and the CA keys
 * that the three operations use. They pass the token and their own audiences to authorizeToken,
 * which extracts the certificate, looks for a CA signature on it, verifies the token with the
 * certificate's key and only then reads the claims. Each operation then adds its own rule: a
 * matching serial for revocation, a host certificate for renewal and rekeying.
 */
#include "certificates/authority/provisioner/sshpop.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json.h"
#include "certificates/authority/provisioner/controller.h"
#include "certificates/authority/provisioner/kindjson.h"
#include "certificates/authority/provisioner/sign_ssh_options.h"
#include "certificates/errs/errors.h"
#include "crypto/sshutil/wire.h"

namespace klev::provisioner {

namespace {

using kindjson::Empty;

constexpr uint64_t kForever = std::numeric_limits<uint64_t>::max();
// The largest value that survives the cast to int64_t. Anything above it would turn negative, so
// the validity checks compare with this limit before they cast.
constexpr uint64_t kMaxSigned = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// The Go spelling of a decoded JSON value's type, as %T prints it.
std::string JSONTypeName(const nlohmann::json& v) {
  if (v.is_null()) return "<nil>";
  if (v.is_boolean()) return "bool";
  // Integers and fractions share one answer, so a header value of 5 is reported as 'float64'.
  if (v.is_number()) return "float64";
  if (v.is_array()) return "[]interface {}";
  if (v.is_object()) return "map[string]interface {}";
  return "string";
}

// The type name at the start of an SSH wire form; empty when unreadable.
std::string WireType(std::span<const uint8_t> wire) { return sshutil::WireType(wire).value_or(""); }

base::Result<sshPOPPayload> ParseSSHPOPPayload(std::string_view payload) {
  // The kind has no confirmation claim: whatever "cnf" holds is ignored.
  KLEV_ASSIGN_OR_RETURN(nlohmann::json j,
                        base::ParseJSON(payload, {.invalid = "jwt: payload is not a JSON object"}));
  // Has to precede the erase: nlohmann's erase by key throws on an array or a scalar, while on an
  // object without the key it does nothing.
  if (!j.is_object()) return base::New("jwt: payload is not a JSON object");
  j.erase("cnf");
  // The claims go back to text for the shared parser; with "cnf" already gone, a malformed one
  // cannot make it fail.
  KLEV_ASSIGN_OR_RETURN(jwtPayload claims, ParseJWTPayload(j.dump()));
  // sshCert stays empty here; authorizeToken fills it in once its checks have passed.
  sshPOPPayload out;
  out.Claims = std::move(claims.Claims);
  out.SANs = std::move(claims.SANs);
  out.Klev = std::move(claims.Klev);
  return out;
}

}  // namespace

base::Error sshPOPPayload::Validate(const jose::Expected& e) const {
  return jose::Validate(Claims, e, jose::kDefaultLeeway);
}

base::Error sshPOPPayload::ValidateWithLeeway(const jose::Expected& e,
                                              std::chrono::seconds leeway) const {
  return jose::Validate(Claims, e, leeway);
}

// Only parses: neither the token's signature nor the CA's signature on the certificate has been
// checked on return. A caller must do both before relying on the result, as authorizeToken does.
base::Result<SSHPOPCert> ExtractSSHPOPCert(const std::string& token) {
  auto jws = jose::ParseSigned(token);
  if (!jws.ok()) return base::Errorf("extractSSHPOPCert; error parsing token: %w", jws.error());
  const nlohmann::json& header = jws->Header();
  auto it = header.is_object() ? header.find("sshpop") : header.end();
  if (!header.is_object() || it == header.end())
    return base::New("extractSSHPOPCert; token missing sshpop header");
  if (!it->is_string())
    return base::Errorf(
        "extractSSHPOPCert; error unexpected type for sshpop header: want 'string', but got '%s'",
        JSONTypeName(*it));
  auto wire = base::Base64Decode(it->get<std::string>());
  if (!wire.ok())
    return base::Errorf("extractSSHPOPCert; error base64 decoding sshpop header: %w",
                        wire.error());
  // Separates two failures: a plain public key parses and is reported as not being a certificate,
  // while bytes that do not parse get the parse error.
  if (!sshutil::IsCertificateType(WireType(*wire))) {
    auto key = sshutil::PublicKey::ParseWire(*wire);
    if (!key.ok())
      return base::Errorf("extractSSHPOPCert; error parsing ssh public key: %w", key.error());
    return base::New("extractSSHPOPCert; error converting ssh public key to ssh certificate");
  }
  auto cert = sshutil::ParseCertificateWire(*wire);
  if (!cert.ok())
    return base::Errorf("extractSSHPOPCert; error parsing ssh public key: %w", cert.error());
  return SSHPOPCert{std::move(*cert), std::move(*jws)};
}

// An explicit ID wins over the derived one. It has no effect on which tokens match, because Init
// builds the audience fragment from Name.
std::string SSHPOP::GetID() const { return ID.empty() ? GetIDForToken() : ID; }
std::string SSHPOP::GetIDForToken() const { return "sshpop/" + Name; }

// The ID is read without a signature check, so it says nothing about whether the token is genuine.
base::Result<std::string> SSHPOP::GetTokenID(const std::string& token) const {
  return unverifiedTokenID(token);
}

base::Error SSHPOP::Init(const Config& config) {
  if (Type.empty()) return base::New("provisioner type cannot be empty");
  if (Name.empty()) return base::New("provisioner name cannot be empty");
  // One non-empty list is enough. Certificates of the type whose list is empty then find no signer
  // and are refused.
  if (!config.SSHKeys || (config.SSHKeys->UserKeys.empty() && config.SSHKeys->HostKeys.empty()))
    return base::New("provisioner public SSH validation keys cannot be empty");
  // The caller's config is const and must keep its plain audiences, so the fragment goes into a
  // copy.
  Config c = config;
  c.Audiences = config.Audiences.WithFragment("sshpop/" + Name);
  // Members are assigned only after this succeeds. If it fails on a new record, ctl stays null and
  // the authorising operations answer with an internal server error.
  KLEV_ASSIGN_OR_RETURN(auto controller, NewController(this, Claims, nullptr, c));
  sshPubKeys = *config.SSHKeys;
  ctl = std::move(controller);
  return {};
}

base::Result<sshPOPPayload> SSHPOP::authorizeToken(const std::string& token,
                                                   const std::vector<std::string>& audiences,
                                                   bool checkValidity) const {
  auto extracted = ExtractSSHPOPCert(token);
  if (!extracted.ok())
    return errs::Wrap(401, extracted.error(),
                      "sshpop.authorizeToken; error extracting sshpop header from token");
  const sshutil::SSHCertificate& cert = extracted->cert;

  if (checkValidity) {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
    // Unsigned seconds: beyond the signed range a start lies in the future
    // and an end (other than forever) in the past.
    if (cert.valid_after > kMaxSigned || static_cast<int64_t>(cert.valid_after) > now)
      return errs::Unauthorized("sshpop.authorizeToken; sshpop certificate validAfter is in the future");
    // kForever exceeds kMaxSigned, so it is excluded first; otherwise a certificate without an end
    // would be refused. The end is exclusive and the start inclusive: at now = 1000, an end of
    // 1000 is refused and 1001 passes, while a start of 1000 passes.
    if (cert.valid_before != kForever &&
        (cert.valid_before > kMaxSigned || static_cast<int64_t>(cert.valid_before) <= now))
      return errs::Unauthorized("sshpop.authorizeToken; sshpop certificate validBefore is in the past");
  }

  auto pub = sshutil::CryptoPublicKey(cert.key);
  if (!pub.ok())
    return errs::InternalServer(
        "sshpop.authorizeToken; sshpop public key could not be cast to ssh CryptoPublicKey");

  // The CA signed the certificate up to its signature key; older CA keys
  // may have signed with ssh-rsa (SHA-1).
  const auto& caKeys = cert.cert_type == kSSHUserCert ? sshPubKeys.UserKeys : sshPubKeys.HostKeys;
  // If marshalling fails, signedByCA stays false and the caller gets the same 401 as for an
  // unknown signer.
  auto tbs = cert.MarshalToSign();
  bool signedByCA = false;
  if (tbs.ok()) {
    for (const auto& k : caKeys) {
      // VerifySignature returns an error, so the negation means the signature verified. A key that
      // fails does not end the search.
      if (!sshutil::VerifySignature(k, *tbs, cert.signature, {.allow_ssh_rsa_sha1 = true})) {
        signedByCA = true;
        break;
      }
    }
  }
  if (!signedByCA)
    return errs::Unauthorized(
        "sshpop.authorizeToken; could not find valid ca signer to verify sshpop certificate");

  // This is the proof of possession: the key comes from the certificate whose CA signature was
  // just verified. The claims below are parsed from the payload returned here, so nothing in them
  // is used before verification.
  auto payload = extracted->token.Verify(*pub);
  if (!payload.ok())
    return errs::Wrap(401, payload.error(), "sshpop.authorizeToken; error parsing sshpop token claims");
  auto claims = ParseSSHPOPPayload(*payload);
  if (!claims.ok())
    return errs::Wrap(401, claims.error(), "sshpop.authorizeToken; error parsing sshpop token claims");
  if (auto err = claims->ValidateWithLeeway({.issuer = Name, .time = Now()}, jose::kDefaultLeeway))
    return errs::Wrap(401, err, "sshpop.authorizeToken; invalid sshpop token");
  if (!matchesAudience(claims->Claims.audience, audiences))
    return errs::Unauthorized(
        "sshpop.authorizeToken; sshpop token has invalid audience claim (aud): expected %s, but "
        "got %s",
        listText(audiences), listText(claims->Claims.audience));
  if (claims->Claims.subject.empty())
    return errs::Unauthorized("sshpop.authorizeToken; sshpop token subject cannot be empty");
  // cert refers into extracted, which ends with this function, so the payload takes a copy.
  claims->sshCert = cert;
  return claims;
}

base::Error SSHPOP::AuthorizeSSHRevoke(const base::Context&, const std::string& token) {
  if (!ctl) return errs::InternalServer("sshpop.AuthorizeSSHRevoke; provisioner is not initialized");
  auto claims = authorizeToken(token, ctl->Audiences->SSHRevoke, true);
  // A 401 from authorizeToken stays the status of the wrapped error despite the 500 given here;
  // the Revoke test depends on that.
  if (!claims.ok()) return errs::Wrap(500, claims.error(), "sshpop.AuthorizeSSHRevoke");
  std::string serial = std::to_string(claims->sshCert.serial);
  // Compared as text, so the subject must be the serial in plain decimal: for serial 42, "42"
  // matches and "042" gives a 403.
  if (claims->Claims.subject != serial)
    return errs::New(403, "token subject %q and sshpop certificate serial number %q do not match",
                     claims->Claims.subject, serial);
  return {};
}

base::Result<sshutil::SSHCertificate> SSHPOP::AuthorizeSSHRenew(const base::Context& ctx,
                                                                const std::string& token) {
  if (!ctl) return errs::InternalServer("sshpop.AuthorizeSSHRenew; provisioner is not initialized");
  // An expired certificate gets this far: the renewal rule judges it.
  auto claims = authorizeToken(token, ctl->Audiences->SSHRenew, false);
  if (!claims.ok()) return errs::Wrap(500, claims.error(), "sshpop.AuthorizeSSHRenew");
  if (claims->sshCert.cert_type != kSSHHostCert)
    return errs::New(400, "sshpop certificate must be a host ssh certificate");
  // authorizeToken was told to skip the validity period, so this call is what decides whether an
  // expired certificate may be renewed.
  KLEV_TRY(ctl->AuthorizeSSHRenew(ctx, claims->sshCert));
  return claims->sshCert;
}

base::Result<SSHRekey> SSHPOP::AuthorizeSSHRekey(const base::Context&, const std::string& token) {
  if (!ctl) return errs::InternalServer("sshpop.AuthorizeSSHRekey; provisioner is not initialized");
  auto claims = authorizeToken(token, ctl->Audiences->SSHRekey, true);
  if (!claims.ok()) return errs::Wrap(500, claims.error(), "sshpop.AuthorizeSSHRekey");
  if (claims->sshCert.cert_type != kSSHHostCert)
    return errs::New(400, "sshpop certificate must be a host ssh certificate");
  SSHRekey out;
  out.certificate = claims->sshCert;
  // The first option is this provisioner itself. The Rekey test fixes the number and order of the
  // entries.
  out.options = {
      selfOption(this),
      std::make_shared<sshDefaultPublicKeyValidator>(),
      std::make_shared<sshCertValidityValidator>(*ctl->Claimer),
      std::make_shared<sshCertDefaultValidator>(),
  };
  return out;
}

base::Result<JSON> SSHPOP::MarshalJSON() const {
  JSON j = JSON::object();
  kindjson::PutString(j, "type", Type, Empty::kWrite);
  kindjson::PutString(j, "name", Name, Empty::kWrite);
  kindjson::PutClaims(j, Claims);
  return j;
}

// Decodes into a fresh record, so a reader error returns before anything in *this has changed.
base::Error SSHPOP::UnmarshalJSON(const JSON& j) {
  SSHPOP out;
  KLEV_TRY(kindjson::Reader(j, "SSHPOP")
               .Check()
               .String("type", out.Type)
               .String("name", out.Name)
               .Claims(out.Claims)
               .Done());
  // ID and ctl are not part of the JSON; without these moves the assignment below would clear
  // them.
  out.ID = std::move(ID);
  out.ctl = std::move(ctl);
  *this = std::move(out);
  return {};
}

}  // namespace klev::provisioner

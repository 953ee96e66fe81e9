/*
 * Implements both ends of authentication by AWS instance identity document: GetIdentityToken
 * builds a token on the instance, and authorizeToken checks it on the CA. The token carries the
 * document and its RSA signature, and the signature bytes also serve as the token's HMAC key.
 * GetTokenID, AuthorizeSign and AuthorizeSSHSign go through authorizeToken and use the parsed
 * document it leaves in the payload. Init must succeed before these, as it sets config and ctl;
 * GetIdentityToken builds config itself if it is absent.
 */
#include "certificates/authority/provisioner/aws.h"

#include "base/format.h"
#include <algorithm>
#include <chrono>

#include "base/base64.h"
#include "base/hex.h"
#include "certificates/authority/provisioner/cloudsign.h"
#include "certificates/authority/provisioner/controller.h"
#include "certificates/authority/provisioner/jwtpayload.h"
#include "certificates/authority/provisioner/kindjson.h"
#include "certificates/authority/provisioner/sign_options.h"
#include "certificates/authority/provisioner/sign_ssh_options.h"
#include "certificates/authority/provisioner/webhook_controller.h"
#include "certificates/errs/errors.h"
#include "crypto/jose/jose.h"
#include "crypto/keys/keys.h"
#include "crypto/sshutil/templates.h"
#include "crypto/x509util/json.h"
#include "crypto/x509util/templates.h"
#include "crypto/x509util/utils.h"

namespace klev::provisioner {

namespace {

using kindjson::Empty;

constexpr char kRecord[] = "AWS";

// Why a metadata read failed, in the words a user on the machine can act on.
constexpr char kRetrieveDocument[] =
    "error retrieving identity document:\n"
    "  Are you in an AWS VM?\n"
    "  Is the metadata service enabled?\n"
    "  Are you using the proper metadata service version?";

// The span is a view without a copy, so the text must outlive it.
std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

// A configured ID wins; otherwise a provisioner named "prod" is known as "aws/prod".
std::string AWS::GetID() const { return ID.empty() ? GetIDForToken() : ID; }
std::string AWS::GetIDForToken() const { return "aws/" + Name; }

base::Result<std::string> AWS::GetTokenID(const std::string& token) const {
  KLEV_ASSIGN_OR_RETURN(awsPayload payload, authorizeToken(token));
  // The hash of the whole token differs from token to token. The other form depends on provisioner
  // and instance alone: for "prod" and instance "i-1" it hashes "aws/prod.i-1", so each token from
  // that instance gets the same ID, and a caller that records used IDs can admit the instance
  // once.
  if (DisableTrustOnFirstUse) return sha256Hex(token);
  return sha256Hex("aws/" + Name + "." + payload.Amazon.document->InstanceID);
}

base::Error AWS::Init(const Config& cfg) {
  if (Type.empty()) return base::New("provisioner type cannot be empty");
  if (Name.empty()) return base::New("provisioner name cannot be empty");
  // Zero is allowed and turns off the age check in authorizeToken.
  if (InstanceAge.Value() < base::Duration::zero())
    return base::New("provisioner instanceAge cannot be negative");
  KLEV_ASSIGN_OR_RETURN(awsConfig built, newAWSConfig(IIDRoots));
  config = std::move(built);
  // The order matters: readURL tries the versions from first to last, so v2 is preferred by
  // default.
  if (IMDSVersions.empty()) IMDSVersions = {"v2", "v1"};
  for (const std::string& v : IMDSVersions)
    if (v != "v1" && v != "v2")
      return base::Errorf("%s: not a supported AWS Instance Metadata Service version", v);
  Config withAudiences = cfg;
  withAudiences.Audiences = cfg.Audiences.WithFragment("aws/" + Name);
  // ctl is set last, so when an earlier step of a first Init fails, it stays empty and the
  // authorize methods keep answering "not initialized".
  KLEV_ASSIGN_OR_RETURN(ctl, NewController(this, Claims, Options ? &*Options : nullptr, withAudiences));
  return {};
}

std::string AWS::privateDNSName(const awsInstanceIdentityDocument& doc) {
  std::string ip = doc.PrivateIP;
  for (char& c : ip)
    if (c == '.') c = '-';
  return "ip-" + ip + "." + doc.Region + "." + GetCloudSettings().AWSPrivateDNSSuffix;
}

// Works from the outside in: the HMAC over the token, the RSA signature over the document, the
// document's fields, and then the claims and this provisioner's own limits. On success the
// returned payload has Amazon.document set.
base::Result<awsPayload> AWS::authorizeToken(const std::string& token) const {
  auto jws = jose::ParseSigned(token);
  if (!jws.ok()) return errs::Wrap(401, jws.error(), "aws.authorizeToken; error parsing aws token");
  if (!jws->Header().is_object() || jws->Header().empty())
    return errs::InternalServer("aws.authorizeToken; error parsing token, header is missing");
  // Both are dereferenced further down, here and in checkSignature, so this test must come before
  // the first use.
  if (!ctl || !config) return errs::InternalServer("aws.authorizeToken; provisioner is not initialized");
  auto unverified = decodeCloudPayload<awsPayload>(jws->UnsafePayloadWithoutVerification());
  if (!unverified.ok())
    return errs::Wrap(401, unverified.error(), "aws.authorizeToken; error unmarshaling claims");
  // The HMAC key is the document's signature, so the key comes from the
  // claims themselves: the RSA signature below is what makes it trusted.
  const Bytes& key = unverified->Amazon.Signature;
  auto verified = jws->Verify(jose::Bytes(key.begin(), key.end()));
  if (!verified.ok())
    return errs::Wrap(401, verified.error(), "aws.authorizeToken; error verifying claims");
  // The claims are decoded a second time from the bytes that Verify returned. The first decoding
  // serves just to find the key, and nothing else from it is used.
  auto payload = decodeCloudPayload<awsPayload>(*verified);
  if (!payload.ok())
    return errs::Wrap(401, payload.error(), "aws.authorizeToken; error verifying claims");
  const Bytes& document = payload->Amazon.Document;
  // The signature covers the document's exact bytes, so the check runs on the text as carried in
  // the token, before parsing. JSON written out again could differ in spacing or key order and
  // would fail.
  std::string_view docText(reinterpret_cast<const char*>(document.data()), document.size());
  if (auto err = checkSignature(docText, payload->Amazon.Signature))
    return errs::Wrap(401, err, "aws.authorizeToken; invalid aws token signature");
  awsInstanceIdentityDocument doc;
  auto parsed = x509util::jsonutil::Parse(docText);
  if (!parsed.ok())
    return errs::Wrap(401, parsed.error(), "aws.authorizeToken; error unmarshaling aws identity document");
  if (auto err = provisioner::UnmarshalJSON(*parsed, doc))
    return errs::Wrap(401, err, "aws.authorizeToken; error unmarshaling aws identity document");
  // Later steps rely on these fields: the instance ID goes into the token ID and key ID, the
  // address and region form the private DNS name, and the account is compared with Accounts.
  if (doc.AccountID.empty())
    return errs::Unauthorized("aws.authorizeToken; aws identity document accountId cannot be empty");
  if (doc.InstanceID.empty())
    return errs::Unauthorized("aws.authorizeToken; aws identity document instanceId cannot be empty");
  if (doc.PrivateIP.empty())
    return errs::Unauthorized("aws.authorizeToken; aws identity document privateIp cannot be empty");
  if (doc.Region.empty())
    return errs::Unauthorized("aws.authorizeToken; aws identity document region cannot be empty");

  // One reading of the clock serves both the claim times and the instance age, so the two checks
  // cannot disagree about the present.
  base::Time now = Now();
  if (auto err = validateCloudClaims(payload->Claims, GetCloudSettings().AWSIssuer, now))
    return errs::Wrap(401, err, "aws.authorizeToken; invalid aws token");
  // The Sign list applies to SSH requests too, as AuthorizeSSHSign also comes through here.
  if (!matchesAudience(payload->Claims.Audience, ctl->Audiences->Sign))
    return errs::Unauthorized("aws.authorizeToken; invalid token - invalid audience claim (aud)");
  // Without custom SANs the subject must be one of the instance's own names: its ID, its private
  // address or its private DNS name.
  if (DisableCustomSANs) {
    const std::string& sub = payload->Claims.Subject;
    if (sub != doc.InstanceID && sub != doc.PrivateIP && sub != privateDNSName(doc))
      return errs::Unauthorized("aws.authorizeToken; invalid token - invalid subject claim (sub)");
  }
  // An empty Accounts list sets no limit on the account.
  if (!Accounts.empty() &&
      std::find(Accounts.begin(), Accounts.end(), doc.AccountID) == Accounts.end())
    return errs::Unauthorized(
        "aws.authorizeToken; invalid aws identity document - accountId is not valid");
  // With a limit of one hour and a pending time of 10:00, a token passes at exactly 11:00 and
  // fails after that. A limit of zero skips the check.
  if (InstanceAge.Value() > base::Duration::zero()) {
    // A document without a pending time counts as launched at the epoch.
    base::Time pending = doc.PendingTime.value_or(base::Time{});
    if (now - pending > InstanceAge.Value())
      return errs::Unauthorized("aws.authorizeToken; aws identity document pendingTime is too old");
  }
  // Callers dereference Amazon.document without a test, which holds because the sole successful
  // return comes after this line.
  payload->Amazon.document = std::move(doc);
  return payload;
}

// Takes no token: the decision rests on the existing certificate and is left to the controller.
base::Error AWS::AuthorizeRenew(const base::Context& ctx, const x509::Certificate& cert) {
  if (!ctl) return errs::InternalServer("aws.AuthorizeRenew; provisioner is not initialized");
  return ctl->AuthorizeRenew(ctx, cert);
}

base::Result<std::vector<SignOptionPtr>> AWS::AuthorizeSign(const base::Context& ctx,
                                                            const std::string& token) {
  // authorizeToken returns an error when ctl is empty, so success here also permits the use of
  // *ctl below.
  auto authorized = authorizeToken(token);
  if (!authorized.ok()) return errs::Wrap(500, authorized.error(), "aws.AuthorizeSign");
  const awsPayload& payload = *authorized;
  const awsInstanceIdentityDocument& doc = *payload.Amazon.document;

  auto data = std::make_shared<x509util::TemplateData>();
  data->SetCommonName(payload.Claims.Subject);
  // The unverified reading is enough here because authorizeToken has already checked this same
  // token. A nil value leaves the template without token data.
  if (auto tok = unverifiedTokenValue(token); !tok.IsNil()) data->SetToken(std::move(tok));

  std::vector<SignOptionPtr> out;
  // The permitted names come from the signed document, not from the request, and the same DNS name
  // and address go to the template as its SANs. When custom SANs are allowed, none of these four
  // validators is added and no SANs are set here.
  if (DisableCustomSANs) {
    std::string dnsName = privateDNSName(doc);
    std::vector<x509::IP> ips;
    // An address that does not parse leaves the list empty instead of failing the request.
    if (auto ip = x509::IP::Parse(doc.PrivateIP)) ips.push_back(*ip);
    out.push_back(std::make_shared<dnsNamesSubsetValidator>(std::vector<std::string>{dnsName}));
    out.push_back(std::make_shared<ipAddressesValidator>(std::move(ips)));
    out.push_back(std::make_shared<emailAddressesValidator>(std::vector<std::string>{}));
    out.push_back(std::make_shared<urisValidator>(ctx, std::vector<x509::URL>{}));
    data->SetSubjectAlternativeNames(x509util::CreateSANs({dnsName, doc.PrivateIP}));
  }
  auto extension = newProvisionerExtensionOption(provisioner::Type::AWS, Name, doc.AccountID,
                                                 {"InstanceID", doc.InstanceID});
  return appendCloudSignOptions(std::move(out), selfOption(this), *ctl,
                                Options ? &*Options : nullptr, data, extension,
                                std::make_shared<commonNameValidator>(payload.Claims.Subject),
                                doc.InstanceID, "aws.AuthorizeSign");
}

base::Result<std::vector<SignOptionPtr>> AWS::AuthorizeSSHSign(const base::Context&,
                                                               const std::string& token) {
  // ctl is tested here as well because the Claimer is read before authorizeToken runs. A disabled
  // SSH CA is thus refused without looking at the token.
  if (!ctl) return errs::InternalServer("aws.AuthorizeSSHSign; provisioner is not initialized");
  if (!ctl->Claimer->IsSSHCAEnabled())
    return errs::Unauthorized("aws.AuthorizeSSHSign; ssh ca is disabled for aws provisioner '%s'",
                              Name);
  auto authorized = authorizeToken(token);
  if (!authorized.ok()) return errs::Wrap(500, authorized.error(), "aws.AuthorizeSSHSign");
  const awsInstanceIdentityDocument& doc = *authorized->Amazon.document;

  std::vector<std::string> principals{doc.PrivateIP, privateDNSName(doc)};
  SignSSHOptions defaults;
  defaults.CertType = "host";
  std::vector<SignOptionPtr> out;
  // Without custom SANs the instance's address and DNS name become the default principals.
  // Otherwise the defaults carry none, and a validator of the request's options is added in their
  // place.
  if (DisableCustomSANs) {
    defaults.Principals = principals;
  } else {
    out.push_back(std::make_shared<sshCertOptionsRequireValidator>(false, false, true));
  }

  sshutil::TemplateData data;
  data.SetType(sshutil::CertType(kSSHHostCert));
  data.SetKeyID(doc.InstanceID);
  // The template receives the instance's principals in both cases, whatever the defaults hold.
  data.SetPrincipals(principals);
  if (auto tok = unverifiedTokenValue(token); !tok.IsNil()) data.SetToken(std::move(tok));
  return appendCloudSSHOptions(std::move(out), selfOption(this), *ctl,
                               Options ? &*Options : nullptr, data, sshutil::DefaultIIDTemplate,
                               std::move(defaults), false, doc.InstanceID, "aws.AuthorizeSSHSign");
}

// Writes the configured settings alone; config and ctl are run-time state that Init rebuilds.
// iidRoots is the one plain field here that is left out when empty.
base::Result<JSON> AWS::MarshalJSON() const {
  JSON j = JSON::object();
  kindjson::PutString(j, "type", Type, Empty::kWrite);
  kindjson::PutString(j, "name", Name, Empty::kWrite);
  kindjson::PutStrings(j, "accounts", Accounts, Empty::kWrite);
  kindjson::PutBool(j, "disableCustomSANs", DisableCustomSANs, Empty::kWrite);
  kindjson::PutBool(j, "disableTrustOnFirstUse", DisableTrustOnFirstUse, Empty::kWrite);
  kindjson::PutStrings(j, "imdsVersions", IMDSVersions, Empty::kWrite);
  kindjson::PutDuration(j, "instanceAge", InstanceAge);
  kindjson::PutString(j, "iidRoots", IIDRoots, Empty::kOmit);
  kindjson::PutClaims(j, Claims);
  KLEV_TRY(kindjson::PutOptions(j, Options));
  return j;
}

base::Error AWS::UnmarshalJSON(const JSON& j) {
  // Reading goes into a fresh object, so an error part way leaves this one untouched. The fields
  // are then moved one by one, which keeps ID, config and ctl as they were; Init must run again
  // for new settings such as iidRoots to reach config.
  AWS out;
  KLEV_TRY(kindjson::Reader(j, kRecord)
               .Check()
               .String("type", out.Type)
               .String("name", out.Name)
               .Strings("accounts", out.Accounts)
               .Bool("disableCustomSANs", out.DisableCustomSANs)
               .Bool("disableTrustOnFirstUse", out.DisableTrustOnFirstUse)
               .Strings("imdsVersions", out.IMDSVersions)
               .Duration("instanceAge", out.InstanceAge)
               .String("iidRoots", out.IIDRoots)
               .Claims(out.Claims)
               .Options(out.Options)
               .Done());
  Type = std::move(out.Type);
  Name = std::move(out.Name);
  Accounts = std::move(out.Accounts);
  DisableCustomSANs = out.DisableCustomSANs;
  DisableTrustOnFirstUse = out.DisableTrustOnFirstUse;
  IMDSVersions = std::move(out.IMDSVersions);
  InstanceAge = out.InstanceAge;
  IIDRoots = std::move(out.IIDRoots);
  Claims = std::move(out.Claims);
  Options = std::move(out.Options);
  return {};
}

// --- the instance-identity token -------------------------------------------

base::Result<std::string> AWS::readResponseBody(httpware::Response&& resp) {
  // The transport has read the whole body already; a failed read is a
  // transport error of the request.
  return std::move(resp.body);
}

// Version 1 is a single GET without a session token. config must already be set, as for the other
// metadata reads.
base::Result<httpware::Response> AWS::readURLv1(const std::string& url) {
  return metadataRequest(config->limits, "GET", url, {});
}

// Version 2 takes two requests: a PUT that obtains a session token, then the GET that presents it
// in a header.
base::Result<httpware::Response> AWS::readURLv2(const std::string& url) {
  httpware::Headers headers;
  headers["X-aws-ec2-metadata-token-ttl-seconds"] = {config->tokenTTL};
  headers["Content-Length"] = {"0"};
  KLEV_ASSIGN_OR_RETURN(httpware::Response token,
                        metadataRequest(config->limits, "PUT", config->tokenURL, headers));
  // An error status must stop here, or the error page's body would be sent on as the token. The
  // status of the GET is left for readURL to judge.
  if (token.status >= 400)
    return base::Errorf("request for API token returned non-successful status code %d",
                        token.status);
  // The token is sent back as it came, without trimming.
  KLEV_ASSIGN_OR_RETURN(std::string apiToken, readResponseBody(std::move(token)));
  httpware::Headers get;
  get["X-aws-ec2-metadata-token"] = {apiToken};
  return metadataRequest(config->limits, "GET", url, get);
}

base::Result<std::string> AWS::readURL(const std::string& url) {
  if (IMDSVersions.empty()) IMDSVersions = {"v2", "v1"};
  // Holds the outcome of the latest attempt, so when all versions fail the caller sees the last
  // one's error. With v2 then v1, that is the failure of v1.
  base::Result<httpware::Response> last = base::New("no metadata service version to try");
  for (const std::string& version : IMDSVersions) {
    if (version == "v1") {
      last = readURLv1(url);
    } else if (version == "v2") {
      last = readURLv2(url);
    } else {
      // Init rejects such names too, but GetIdentityToken can get here without Init. An unknown
      // name ends the loop at once instead of moving on to the next version.
      return base::Errorf("%s: not a supported AWS Instance Metadata Service version", version);
    }
    // A transport error and a status of 400 or above both lead to the next version; the first good
    // answer ends the search.
    if (last.ok() && last->status < 400) return readResponseBody(std::move(*last));
  }
  if (!last.ok()) return last.error();
  return base::Errorf("request for metadata returned non-successful status code %d", last->status);
}

base::Error AWS::checkSignature(std::string_view document,
                                std::span<const uint8_t> signature) const {
  // An unknown algorithm, a failed digest and a signature that matches no certificate all end in
  // the same error below.
  const x509::SignatureAlgorithmInfo* alg = x509::LookupSignatureAlgorithm(config->signatureAlgorithm);
  if (alg) {
    auto digest = keys::Digest(alg->hash, AsBytes(document));
    if (digest.ok()) {
      keys::SignerOpts opts;
      opts.hash = alg->hash;
      opts.pss = alg->pss;
      // One digest is tried against each RSA certificate until one fits, so several signing
      // certificates can be configured side by side. Certificates without a key or with another
      // key type are passed over.
      for (const x509::Certificate& cert : config->certificates) {
        if (!cert.PublicKey || cert.PublicKey.Type() != keys::KeyType::kRSA) continue;
        // Verify returns an error value, so a false result means that the signature matches.
        if (!cert.PublicKey.Verify(*digest, signature, opts)) return {};
      }
    }
  }
  return base::New("error validating identity document signature");
}

base::Result<std::string> AWS::GetIdentityToken(const std::string& subject,
                                                const std::string& caURL) {
  // Init is not needed on the instance: this method uses config but never ctl.
  if (!config) {
    KLEV_ASSIGN_OR_RETURN(awsConfig cfg, newAWSConfig(IIDRoots));
    config = std::move(cfg);
  }

  // The text is kept exactly as received, because these bytes go into the token and the signature
  // covers them. The parsed form below serves just for the instance ID.
  auto document = readURL(config->identityURL);
  if (!document.ok()) return base::Wrap(document.error(), kRetrieveDocument);
  auto parsed = x509util::jsonutil::Parse(*document);
  awsInstanceIdentityDocument doc;
  if (!parsed.ok()) return base::Wrap(parsed.error(), "error unmarshaling identity document");
  if (auto err = provisioner::UnmarshalJSON(*parsed, doc))
    return base::Wrap(err, "error unmarshaling identity document");

  auto signatureText = readURL(config->signatureURL);
  if (!signatureText.ok()) return base::Wrap(signatureText.error(), kRetrieveDocument);
  // The service breaks the base64 text into lines; the decoder skips them.
  auto signature = base::Base64Decode(*signatureText);
  if (!signature.ok()) return base::Wrap(signature.error(), "error decoding identity document signature");

  // The same check that the CA will make runs here first, so a document that does not fit the
  // configured certificates fails on the instance, before a token is built.
  KLEV_TRY(checkSignature(*document, *signature));

  KLEV_ASSIGN_OR_RETURN(std::string audience, generateSignAudience(caURL, "aws/" + Name));

  // The same text that GetTokenID hashes while trust on first use is enabled; keep the two in
  // step.
  std::string idText = "aws/" + Name + "." + doc.InstanceID;
  auto id = keys::Digest(keys::Hash::kSHA256, AsBytes(idText));
  if (!id.ok()) return id.error();

  // HS256 is symmetric, and authorizeToken takes the key from the token's own signature field, so
  // the key must be these exact bytes. They are copied here, before the signature is moved into
  // the payload below.
  auto signer = jose::NewSigner(jose::HS256, jose::Bytes(signature->begin(), signature->end()),
                                jose::SignerOptions().WithType("JWT"));
  if (!signer.ok()) return base::Wrap(signer.error(), "error creating signer");

  // Claim times are whole seconds since the epoch. The token lives 300 seconds: with now at 1000,
  // it is valid from 1000 and expires at 1300.
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    provisioner::Now().time_since_epoch())
                    .count();
  awsPayload payload;
  payload.Claims.Issuer = GetCloudSettings().AWSIssuer;
  payload.Claims.Subject = subject;
  payload.Claims.Audience = {audience};
  payload.Claims.Expiry = now + 300;
  payload.Claims.NotBefore = now;
  payload.Claims.IssuedAt = now;
  payload.Claims.ID = base::Hex(*id);
  payload.Amazon.Document.assign(document->begin(), document->end());
  // The last use of signature, which is empty or unspecified after the move.
  payload.Amazon.Signature = std::move(*signature);

  // Invalid UTF-8 in a caller's text becomes U+FFFD rather than an
  // exception.
  std::string body =
      provisioner::MarshalJSON(payload).dump(-1, ' ', false, JSON::error_handler_t::replace);
  auto jws = (*signer)->Sign(AsBytes(body));
  if (!jws.ok()) return base::Wrap(jws.error(), "error serializing token");
  return jws->CompactSerialize();
}

}  // namespace klev::provisioner

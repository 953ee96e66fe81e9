#include "certificates/authority/provisioner/aws.h"

#include "base/format.h"
#include <chrono>

#include "base/base64.h"
#include "certificates/authority/provisioner/kindjson.h"
#include "crypto/jose/jose.h"
#include "crypto/keys/keys.h"
#include "crypto/x509util/json.h"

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

std::string Hex(std::span<const uint8_t> b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string AWS::GetID() const { return ID.empty() ? GetIDForToken() : ID; }
std::string AWS::GetIDForToken() const { return "aws/" + Name; }

base::Result<std::string> AWS::GetTokenID(const std::string&) const {
  return kindjson::NotImplemented("aws", "GetTokenID");
}
base::Error AWS::Init(const Config&) { return kindjson::NotImplemented("aws", "Init"); }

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

base::Result<httpware::Response> AWS::readURLv1(const std::string& url) {
  return metadataRequest(config->limits, "GET", url, {});
}

base::Result<httpware::Response> AWS::readURLv2(const std::string& url) {
  httpware::Headers headers;
  headers["X-aws-ec2-metadata-token-ttl-seconds"] = {config->tokenTTL};
  headers["Content-Length"] = {"0"};
  KLEV_ASSIGN_OR_RETURN(httpware::Response token,
                        metadataRequest(config->limits, "PUT", config->tokenURL, headers));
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
  base::Result<httpware::Response> last = base::New("no metadata service version to try");
  for (const std::string& version : IMDSVersions) {
    if (version == "v1") {
      last = readURLv1(url);
    } else if (version == "v2") {
      last = readURLv2(url);
    } else {
      return base::Errorf("%s: not a supported AWS Instance Metadata Service version", version);
    }
    if (last.ok() && last->status < 400) return readResponseBody(std::move(*last));
  }
  if (!last.ok()) return last.error();
  return base::Errorf("request for metadata returned non-successful status code %d", last->status);
}

base::Error AWS::checkSignature(std::string_view document,
                                std::span<const uint8_t> signature) const {
  const x509::SignatureAlgorithmInfo* alg = x509::LookupSignatureAlgorithm(config->signatureAlgorithm);
  if (alg) {
    auto digest = keys::Digest(alg->hash, AsBytes(document));
    if (digest.ok()) {
      keys::SignerOpts opts;
      opts.hash = alg->hash;
      opts.pss = alg->pss;
      for (const x509::Certificate& cert : config->certificates) {
        if (!cert.PublicKey || cert.PublicKey.Type() != keys::KeyType::kRSA) continue;
        if (!cert.PublicKey.Verify(*digest, signature, opts)) return {};
      }
    }
  }
  return base::New("error validating identity document signature");
}

base::Result<std::string> AWS::GetIdentityToken(const std::string& subject,
                                                const std::string& caURL) {
  if (!config) {
    KLEV_ASSIGN_OR_RETURN(awsConfig cfg, newAWSConfig(IIDRoots));
    config = std::move(cfg);
  }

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

  KLEV_TRY(checkSignature(*document, *signature));

  KLEV_ASSIGN_OR_RETURN(std::string audience, generateSignAudience(caURL, "aws/" + Name));

  std::string idText = "aws/" + Name + "." + doc.InstanceID;
  auto id = keys::Digest(keys::Hash::kSHA256, AsBytes(idText));
  if (!id.ok()) return id.error();

  auto signer = jose::NewSigner(jose::HS256, jose::Bytes(signature->begin(), signature->end()),
                                jose::SignerOptions().WithType("JWT"));
  if (!signer.ok()) return base::Wrap(signer.error(), "error creating signer");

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
  payload.Claims.ID = Hex(*id);
  payload.Amazon.Document.assign(document->begin(), document->end());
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

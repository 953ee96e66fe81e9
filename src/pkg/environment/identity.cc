/*
 * Obtains a machine's signed identity from its cloud and reduces it to a CloudIdentity once the
 * signature has been checked. GetCloudIdentity picks the provider's path; in each, a one-time
 * preparation loads certificates or a key store, a token is fetched, its signature is verified,
 * and only then is the final record decoded. The GCP and Azure paths go on to check issuer and
 * time claims against the injected clock. Azure also needs the cloud's environment name first,
 * since it selects the resource that the token is requested for and later validated against; that
 * name and resource are shared under a mutex.
 */
#include "pkg/environment/identity.h"

#include <time.h>

#include <chrono>

#include "base/context.h"
#include "base/format.h"
#include "certificates/authority/provisioner/aws.h"
#include "certificates/authority/provisioner/gcp.h"
#include "crypto/keys/keys.h"
#include "crypto/pemutil/pem.h"
#include "crypto/x509/url.h"
#include "crypto/x509util/json.h"

namespace klev::environment {

namespace jsonutil = x509util::jsonutil;
using x509util::JSON;

namespace {

// The placeholders the tokens are asked for with: they never reach a CA.
constexpr char kTokenSubject[] = "klev-agent";
constexpr char kTokenCAURL[] = "ca-url";
// Tolerance given to the claim checks of GCP and Azure tokens, for clocks that differ a little.
constexpr std::chrono::seconds kLeeway{60};

// "2006-01-02 15:04:05.999999999 -0700 MST" in the local zone, the
// fraction only when present.
std::string FormatLocalTime(base::Time t) {
  // floor, not a truncating cast, keeps the fraction non-negative before 1970 too: -0.25 s becomes
  // -1 s and 750000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
  struct tm tm {};
  localtime_r(&tt, &tm);
  char date[64];
  strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = date;
  if (nanos != 0) {
    // Padded to nine digits before the trailing zeros go: 50 ms is "050000000" and prints as
    // ".05". Without the padding it would read as ".5".
    std::string frac = base::Sprintf("%09d", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // The sign is taken first so that the division works on a positive offset: -12600 seconds gives
  // "-0330".
  if (off < 0) off = -off;
  out += base::Sprintf(" %c%02d%02d", sign, static_cast<int>(off / 3600),
                       static_cast<int>((off % 3600) / 60));
  out += " ";
  out += tm.tm_zone ? tm.tm_zone : "";
  return out;
}

// Items are quoted and parted by a space, as in ["a" "b"]; an empty list gives [].
std::string QuotedList(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += " ";
    out += base::Sprintf("%q", list[i]);
  }
  return out + "]";
}

// GETs url and decodes the JSON body. Only a 2xx answer counts: an error
// page is no configuration.
base::Result<JSON> getAndDecode(const httpware::TransportPtr& client, const std::string& url) {
  // An empty address is refused even if the parser accepts it. In that case u holds no error, so
  // one is made here.
  if (auto u = x509::URL::Parse(url); !u.ok() || url.empty())
    return base::Errorf("failed creating request: %w",
                        u.ok() ? base::New("empty address") : u.error());
  httpware::Request req;
  req.ctx = base::Background();
  req.url = url;
  auto res = client->RoundTrip(req);
  if (!res.ok()) return base::Errorf("failed to connect to %q: %w", url, res.error());
  if (res->status < 200 || res->status > 299)
    return base::Errorf("failed reading response from %q: %w", url,
                        base::Errorf("unexpected status %d", res->status));
  auto j = jsonutil::Parse(res->body);
  if (!j.ok()) return base::Errorf("failed reading response from %q: %w", url, j.error());
  return std::move(*j);
}

// The payload of the first key of kid under which the signature verifies.
std::optional<std::string> VerifyWithKeys(const jose::JSONWebSignature& jws, keyStore& store) {
  // Several keys may answer to one kid, so an unusable key or a failed check moves on to the next.
  // Callers decode the returned payload, not the token's unverified text.
  for (const jose::JSONWebKey& key : store.Get(jws.KeyID())) {
    auto pub = key.Public();
    if (!pub.ok()) continue;
    auto payload = jws.Verify(*pub);
    if (payload.ok()) return std::move(*payload);
  }
  return std::nullopt;
}

// Fills the first "%s" only: "a/%s/b" with tenant "t1" gives "a/t1/b". A pattern without the mark
// comes back unchanged.
std::string ReplaceTenant(const std::string& pattern, const std::string& tenant) {
  std::string out = pattern;
  if (size_t pos = out.find("%s"); pos != std::string::npos) out.replace(pos, 2, tenant);
  return out;
}

}  // namespace

std::string GetAzureObjectID(const CloudIdentity* id) { return id ? id->AzureObjectID : std::string(); }

base::Error openIDConfiguration::Validate() const {
  if (Issuer.empty()) return base::New("issuer cannot be empty");
  if (JWKSURI.empty()) return base::New("jwks_uri cannot be empty");
  return {};
}

// No error in gives no error out, and a kind not listed here passes through unchanged.
base::Error contextualizeError(const base::Error& err, const jose::Claims& claims) {
  if (!err) return {};
  if (base::Is(err, jose::ErrInvalidIssuer)) return base::Errorf("%w: %q", err, claims.issuer);
  if (base::Is(err, jose::ErrInvalidSubject)) return base::Errorf("%w: %q", err, claims.subject);
  if (base::Is(err, jose::ErrInvalidID)) return base::Errorf("%w: %q", err, claims.id);
  if (base::Is(err, jose::ErrInvalidAudience))
    return base::Errorf("%w: %s", err, QuotedList(claims.audience));
  // A claim that is absent prints as the epoch, so the message can always be built.
  auto when = [](const std::optional<base::Time>& t) {
    return t ? FormatLocalTime(*t) : FormatLocalTime(base::Time{});
  };
  if (base::Is(err, jose::ErrNotValidYet))
    return base::Errorf("%w: not before %s", err, when(claims.not_before));
  if (base::Is(err, jose::ErrExpired)) return base::Errorf("%w: not after %s", err, when(claims.expiry));
  if (base::Is(err, jose::ErrIssuedInTheFuture))
    return base::Errorf("%w: issued at %s", err, when(claims.issued_at));
  return err;
}

// A null clock is replaced by the default one, so clock_ can be used without a check.
CloudIdentityReader::CloudIdentityReader(Settings settings, std::shared_ptr<const clock::Clock> clk)
    : settings_(std::move(settings)), clock_(clk ? std::move(clk) : clock::New()) {}

// Builds a new transport on each call, with the metadata timeout. The key stores and the OpenID
// configuration request use it as well, so that setting bounds them too.
httpware::TransportPtr CloudIdentityReader::Client() const {
  httpware::TransportOptions options;
  options.timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(settings_.MetadataTimeout);
  return httpware::NewTransport(std::move(options));
}

// What gets filled depends on the provider: AWS gives account, instance and region; GCP gives the
// instance, with its zone placed in Region; Azure gives the object ID alone. Callers must expect
// the other members to be empty.
base::Result<CloudIdentity> CloudIdentityReader::GetCloudIdentity(const CloudProvider& provider) {
  CloudIdentity id;
  if (provider == kAWS) {
    auto doc = getAWSInstanceIdentityDocument();
    if (!doc.ok()) return base::Errorf("failed getting AWS instance identity document: %w", doc.error());
    id.AccountID = doc->AccountID;
    id.InstanceID = doc->InstanceID;
    id.Region = doc->Region;
    return id;
  }
  if (provider == kGCP) {
    auto payload = getGCPInstanceIdentityDocument();
    if (!payload.ok())
      return base::Errorf("failed getting GCP instance identity document: %w", payload.error());
    id.InstanceID = payload->ComputeEngine.InstanceID;
    id.Region = payload->ComputeEngine.Zone;
    return id;
  }
  if (provider == kAzure) {
    auto doc = getAzureInstanceIdentityDocument();
    if (!doc.ok())
      return base::Errorf("failed getting Azure instance identity document: %w", doc.error());
    id.AzureObjectID = doc->ObjectID;
    return id;
  }
  return base::Errorf("cloud provider %q identity document retrieval currently not supported",
                      provider);
}

// --- AWS ---------------------------------------------------------------------

base::Error CloudIdentityReader::readCertificates() {
  // Walks concatenated PEM blocks, with rest moving past the block just read; the loop ends when
  // no further block is found. Text without a certificate is no error here, but checkSignature
  // then has nothing to accept a document with.
  std::string_view rest = settings_.AWSCertificates;
  while (true) {
    auto [block, next] = pemutil::Decode(rest);
    if (!block) break;
    rest = next;
    // Other block types, and blocks that carry PEM headers, are passed over.
    if (block->type != "CERTIFICATE" || !block->headers.empty()) continue;
    // A certificate that does not parse stops the load. Earlier ones stay in the list, yet the
    // kept error stops getAWSInstanceIdentityDocument before it uses them.
    KLEV_ASSIGN_OR_RETURN(x509::Certificate cert, x509::ParseCertificate(block->bytes.span()));
    certificates_.push_back(std::move(cert));
  }
  return {};
}

// One matching certificate is enough. Keys other than RSA are skipped, and no certificates, a
// failed digest or no match all end in the same error.
base::Error CloudIdentityReader::checkSignature(std::span<const uint8_t> document,
                                                std::span<const uint8_t> signature) const {
  auto digest = keys::Digest(keys::Hash::kSHA256, document);
  if (digest.ok()) {
    keys::SignerOpts opts;
    opts.hash = keys::Hash::kSHA256;
    for (const x509::Certificate& cert : certificates_) {
      if (!cert.PublicKey || cert.PublicKey.Type() != keys::KeyType::kRSA) continue;
      // Verify returns an error, so the negation means that the signature matched.
      if (!cert.PublicKey.Verify(*digest, signature, opts)) return {};
    }
  }
  return base::New("error validating identity document signature");
}

base::Result<awsInstanceIdentityDocument> CloudIdentityReader::getAWSInstanceIdentityDocument() {
  // certificates_ is written only inside this call, which is why checkSignature may read it later
  // without a lock. A failure is kept as well: later calls return it and do not load again.
  std::call_once(certificates_once_, [this] { certificates_err_ = readCertificates(); });
  if (certificates_err_) return base::Errorf("failed reading AWS certificates: %w", certificates_err_);

  provisioner::AWS aws;
  auto token = aws.GetIdentityToken(kTokenSubject, kTokenCAURL);
  if (!token.ok()) return base::New("failed getting identity");

  KLEV_ASSIGN_OR_RETURN(jose::JSONWebSignature jws, jose::ParseSigned(*token));
  // The HMAC key is the document signature inside the claims: read them
  // once unverified to learn it, then verify and read them again.
  KLEV_ASSIGN_OR_RETURN(JSON unverified, jsonutil::Parse(jws.UnsafePayloadWithoutVerification()));
  provisioner::awsPayload unsafe;
  KLEV_TRY(provisioner::UnmarshalJSON(unverified, unsafe));
  KLEV_ASSIGN_OR_RETURN(std::string verified, jws.Verify(jose::Bytes(unsafe.Amazon.Signature)));
  KLEV_ASSIGN_OR_RETURN(JSON verifiedJSON, jsonutil::Parse(verified));
  provisioner::awsPayload payload;
  KLEV_TRY(provisioner::UnmarshalJSON(verifiedJSON, payload));

  // The HMAC key is public; the document's own RSA signature is what
  // vouches for it.
  KLEV_TRY(checkSignature(payload.Amazon.Document, payload.Amazon.Signature));

  // A view into payload's bytes, so payload must outlive the parsing below.
  std::string_view text(reinterpret_cast<const char*>(payload.Amazon.Document.data()),
                        payload.Amazon.Document.size());
  KLEV_ASSIGN_OR_RETURN(JSON docJSON, jsonutil::Parse(text));
  awsInstanceIdentityDocument doc;
  KLEV_TRY(provisioner::UnmarshalJSON(docJSON, doc));
  return doc;
}

// --- GCP ---------------------------------------------------------------------

base::Error CloudIdentityReader::prepareGCP() {
  // Leaves gcp_keys_ null when the store cannot be made; the caller tests gcp_err_ before it
  // dereferences the pointer.
  KLEV_ASSIGN_OR_RETURN(gcp_keys_, newKeyStore(settings_.GoogleKeySetURL, Client(), clock_));
  return {};
}

base::Result<gcpGooglePayload> CloudIdentityReader::getGCPInstanceIdentityDocument() {
  std::call_once(gcp_once_, [this] { gcp_err_ = prepareGCP(); });
  if (gcp_err_) return base::Errorf("failed preparing GCP key store: %w", gcp_err_);

  provisioner::GCP gcp;
  auto token = gcp.GetIdentityToken(kTokenSubject, kTokenCAURL);
  if (!token.ok()) return base::Errorf("failed getting GCP identity token: %w", token.error());
  auto jws = jose::ParseSigned(*token);
  if (!jws.ok()) return base::Errorf("failed parsing GCP identity token: %w", jws.error());
  // The kid that selects the keys is looked up next, so a token without a usable header is turned
  // away before that.
  if (!jws->Header().is_object() || jws->Header().empty())
    return base::New("error parsing GCP identity token: header is missing");

  auto verified = VerifyWithKeys(*jws, *gcp_keys_);
  if (!verified)
    return base::Errorf("failed to validate GCP identity token payload: cannot find key for kid %s",
                        jws->KeyID());
  auto j = jsonutil::Parse(*verified);
  if (!j.ok()) return base::Errorf("failed to validate GCP identity token payload: %w", j.error());
  provisioner::gcpPayload payload;
  if (auto err = provisioner::UnmarshalJSON(*j, payload))
    return base::Errorf("failed to validate GCP identity token payload: %w", err);
  // The verified text is decoded twice: above into the Google record, here into the registered
  // claims that Validate checks.
  auto claims = jose::ParseClaims(*verified);
  if (!claims.ok()) return base::Errorf("invalid gcp token payload: %w", claims.error());

  jose::Expected expected;
  expected.issuer = settings_.GoogleIssuer;
  // Time comes from the injected clock, so the token's validity follows that clock and not the
  // system's directly.
  expected.time = clock_->Now();
  if (auto err = jose::Validate(*claims, expected, kLeeway))
    return base::Errorf("invalid gcp token payload: %w", err);

  const provisioner::gcpComputeEnginePayload& ce = payload.Google.ComputeEngine;
  // A valid signature does not mean that the members are present. All four are required, although
  // GetCloudIdentity passes on only the instance ID and the zone.
  if (ce.InstanceID.empty())
    return base::New("GCP identity token google.compute_engine.instance_id cannot be empty");
  if (ce.InstanceName.empty())
    return base::New("GCP identity token google.compute_engine.instance_name cannot be empty");
  if (ce.ProjectID.empty())
    return base::New("GCP identity token google.compute_engine.project_id cannot be empty");
  if (ce.Zone.empty()) return base::New("GCP identity token google.compute_engine.zone cannot be empty");
  return payload.Google;
}

// --- Azure -------------------------------------------------------------------

base::Error CloudIdentityReader::prepareAzure() {
  // Works in two steps: the OpenID configuration is fetched first, because it names the address of
  // the key set. Both must succeed within the one preparation, or its error is kept for the
  // reader's life.
  const std::string& url = settings_.MicrosoftOpenIDConfigurationURL;
  KLEV_ASSIGN_OR_RETURN(JSON j, getAndDecode(Client(), url));
  openIDConfiguration cfg;
  // Checked before the member lookups below, which expect an object.
  if (!j.is_object())
    return base::Errorf("failed reading response from %q: %w", url,
                        jsonutil::TypeError(j, "environment.openIDConfiguration"));
  // An absent member leaves its field empty, and Validate then reports it by name.
  if (const JSON* v = jsonutil::Field(j, "issuer"))
    if (auto err = jsonutil::ReadString(*v, cfg.Issuer, "openIDConfiguration", "issuer"))
      return base::Errorf("failed reading response from %q: %w", url, err);
  if (const JSON* v = jsonutil::Field(j, "jwks_uri"))
    if (auto err = jsonutil::ReadString(*v, cfg.JWKSURI, "openIDConfiguration", "jwks_uri"))
      return base::Errorf("failed reading response from %q: %w", url, err);
  // The issuer must be present but is not kept: validateClaims compares tokens with the patterns
  // from the settings instead.
  if (auto err = cfg.Validate()) return base::Errorf("failed parsing %q: %w", url, err);
  KLEV_ASSIGN_OR_RETURN(azure_keys_, newKeyStore(cfg.JWKSURI, Client(), clock_));
  return {};
}

// Returns a copy made under the lock, so the caller's text does not change when another thread
// stores a new name.
std::string CloudIdentityReader::azureEnvironment() const {
  std::lock_guard lock(azure_mu_);
  return azure_environment_;
}

std::string CloudIdentityReader::azureResource() const {
  std::lock_guard lock(azure_mu_);
  return azure_resource_;
}

// Reads the kept name but does not store a fresh one; getAzureInstanceIdentityDocument does that.
// The lock is released before the request so that a slow answer does not hold up other readers,
// which means that two early callers may both ask.
base::Result<std::string> CloudIdentityReader::getAzureEnvironment(const std::string& url) {
  {
    std::lock_guard lock(azure_mu_);
    if (!azure_environment_.empty()) return azure_environment_;
  }
  if (auto u = x509::URL::Parse(url); !u.ok())
    return base::Errorf("failed creating Aure instance environment request: %w", u.error());
  httpware::Request req;
  req.ctx = base::Background();
  // With format=text the body is the bare name, so it is returned without JSON parsing.
  req.url = url + "?" + provisioner::encodeQuery({{"api-version", "2021-02-01"}, {"format", "text"}});
  // Azure's metadata service refuses requests that lack this header.
  req.headers["Metadata"] = {"True"};
  auto res = Client()->RoundTrip(req);
  if (!res.ok()) return base::Errorf("failed getting Azure instance environment: %w", res.error());
  if (res->status >= 400)
    return base::Errorf("failed getting azure environment: status=%d, response=%s", res->status,
                        res->body);
  return std::move(res->body);
}

// Returns the access token as received, out of the JSON answer. Its signature and claims are
// checked by getAzureInstanceIdentityDocument, so another caller would have to do the same.
base::Result<std::string> CloudIdentityReader::getAzureIdentityToken(const std::string& url,
                                                                     const std::string& resource) {
  if (auto u = x509::URL::Parse(url); !u.ok())
    return base::Errorf("failed creating request: %w", u.error());
  httpware::Request req;
  req.ctx = base::Background();
  req.url = url + "?" +
            provisioner::encodeQuery({{"api-version", "2018-02-01"}, {"resource", resource}});
  req.headers["Metadata"] = {"true"};
  auto res = Client()->RoundTrip(req);
  if (!res.ok())
    return base::Errorf(" failed getting identity token, are you in a Azure VM?: %w", res.error());
  if (res->status >= 400)
    return base::Errorf("failed getting identity token: status=%d, response=%s", res->status,
                        res->body);
  auto j = jsonutil::Parse(res->body);
  if (!j.ok()) return base::Errorf("failed unmarshaling identity token response: %w", j.error());
  azureIdentityToken token;
  if (auto err = provisioner::UnmarshalJSON(*j, token))
    return base::Errorf("failed unmarshaling identity token response: %w", err);
  return token.AccessToken;
}

// Only an issuer mismatch leads to the next pattern; any other failure ends the search at once.
// With two patterns and a token that fits the second, the first gives ErrInvalidIssuer and the
// second accepts. If none fits, the last mismatch is returned with the token's issuer added.
base::Error CloudIdentityReader::validateClaims(const azureInstanceIdentityDocument& doc,
                                                const jose::Claims& claims) {
  std::string resource = azureResource();
  // Before a resource has been chosen, as when this is called on its own, the public cloud's is
  // expected.
  if (resource.empty()) resource = settings_.AzurePublicCloudResource;
  // Without any pattern no issuer is accepted.
  base::Error last = jose::ErrInvalidIssuer;
  for (const std::string& pattern : settings_.AzureIssuerPatterns) {
    jose::Expected expected;
    // The tenant differs between machines, so it is taken from the token's own record; the pattern
    // fixes the rest of the issuer.
    expected.issuer = ReplaceTenant(pattern, doc.TenantID);
    expected.any_audience = {resource};
    expected.time = clock_->Now();
    base::Error err = jose::Validate(claims, expected, kLeeway);
    if (!err) return {};
    if (!base::Is(err, jose::ErrInvalidIssuer)) return contextualizeError(err, claims);
    last = err;
  }
  return contextualizeError(last, claims);
}

// The order of steps matters: the environment decides the resource, the resource goes into the
// token request, and validateClaims later expects that same resource as the audience.
base::Result<azureInstanceIdentityDocument> CloudIdentityReader::getAzureInstanceIdentityDocument() {
  std::call_once(azure_once_, [this] { azure_err_ = prepareAzure(); });
  if (azure_err_) return base::Errorf("failed preparing Azure key store: %w", azure_err_);

  auto environment =
      getAzureEnvironment(settings_.MetadataURL + "/metadata/instance/compute/azEnvironment");
  {
    std::lock_guard lock(azure_mu_);
    // A failure stores empty text, which getAzureEnvironment treats as not yet read, so the next
    // call asks again. Unlike the key store's preparation, this step can therefore recover.
    azure_environment_ = environment.ok() ? *environment : std::string();
  }
  if (!environment.ok()) return base::Errorf("failed getting Azure environment: %w", environment.error());

  // An environment name that matches none below keeps the public cloud's resource.
  std::string resource = settings_.AzurePublicCloudResource;
  const std::string& env = *environment;
  if (env == "AzurePublicCloud" || env == "AzureCloud") {
    resource = settings_.AzurePublicCloudResource;
  } else if (env == "AzureUSGovernmentCloud" || env == "AzureUSGovernment") {
    resource = settings_.AzureUSGovernmentResource;
  } else if (env == "AzureChinaCloud") {
    resource = settings_.AzureChinaResource;
  } else if (env == "AzureGermanCloud") {
    resource = settings_.AzureGermanResource;
  }
  {
    std::lock_guard lock(azure_mu_);
    // Stored before the token is validated, because validateClaims reads it from here and not from
    // a parameter.
    azure_resource_ = resource;
  }

  auto token = getAzureIdentityToken(settings_.MetadataURL + "/metadata/identity/oauth2/token", resource);
  if (!token.ok()) return base::Errorf("failed getting Azure identity token: %w", token.error());
  auto jws = jose::ParseSigned(*token);
  if (!jws.ok()) return base::Errorf("failed parsing azure token: %w", jws.error());
  if (!jws->Header().is_object() || jws->Header().empty()) return base::New("azure token missing header");

  // Both the identity record and the claims below are decoded from this verified text.
  auto verified = VerifyWithKeys(*jws, *azure_keys_);
  if (!verified) return base::New("no key available to validate azure token");
  auto j = jsonutil::Parse(*verified);
  if (!j.ok()) return base::Errorf("failed to validate azure token payload: %w", j.error());
  azureInstanceIdentityDocument doc;
  if (auto err = provisioner::UnmarshalJSON(*j, doc))
    return base::Errorf("failed to validate azure token payload: %w", err);
  auto claims = jose::ParseClaims(*verified);
  if (!claims.ok()) return base::Errorf("failed to validate azure token payload: %w", claims.error());
  if (auto err = validateClaims(doc, *claims))
    return base::Errorf("failed to validate azure token payload: %w", err);
  return doc;
}

// The local static is initialised once even if several threads arrive together, and the settings
// are read only then: a later change to them does not reach this reader.
base::Result<CloudIdentity> GetCloudIdentity(const CloudProvider& provider) {
  // Kept for the process's life, with the key stores' refresh tasks.
  static CloudIdentityReader* reader = new CloudIdentityReader(GetSettings());
  return reader->GetCloudIdentity(provider);
}

}  // namespace klev::environment

/*
 * Builds the AWS, GCP and Azure runtime configurations from one locked, process-wide settings
 * record, and converts the cloud documents and token payloads from and to JSON. Each configuration
 * builder works from its own copy of the settings, so a later SetCloudSettings does not alter a
 * configuration already made. Each UnmarshalJSON accepts null as no change, refuses other
 * non-objects, and fills a copy that replaces the target only once every member has been read, so
 * a failure leaves the caller's value as it was. The token payloads keep the registered claims at
 * their top level, which is why their readers hand the same object to the jwtClaims reader. The
 * last part encodes queries, sends bounded metadata requests and checks those claims against an
 * expected issuer, time and audience.
 */
#include "certificates/authority/provisioner/cloud.h"

#include "crypto/jose/jose.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "base/base64.h"
#include "base/context.h"
#include "base/file.h"
#include "base/format.h"
#include "base/percent.h"
#include "crypto/pemutil/pem.h"
#include "crypto/x509util/json.h"

namespace klev::provisioner {

namespace jsonutil = x509util::jsonutil;

namespace {

// The mutex guards settings; code that reaches the record through Store() must hold mu for as long
// as it reads or writes the fields.
struct SettingsStore {
  std::mutex mu;
  CloudSettings settings;
};

// A function-local static is built on first use, and the language makes that construction
// thread-safe. It also lets other static initializers ask for settings without depending on the
// order in which translation units are initialized.
SettingsStore& Store() {
  static SettingsStore s;
  return s;
}

// The braces fill metadataLimits by position, connect limit first. Both fields have the same type,
// so swapping them here or in the struct would still compile.
metadataLimits Limits(const CloudSettings& s) {
  return {s.MetadataConnectTimeout, s.MetadataTimeout};
}

// The members of an object by key, letter case ignored, as the readers
// below take them.
base::Error ReadStrings(const JSON& v, std::vector<std::string>& out, std::string_view record,
                        std::string_view key) {
  // An explicit null empties the list, whereas an absent key never gets here because callers look
  // the field up first, and so keeps the old list.
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return jsonutil::FieldTypeError(v, record, key, "[]string");
  // Elements gather in a local list so that a bad one leaves out untouched. A null element counts
  // as an empty string: ["a", null] gives two entries, "a" and "".
  std::vector<std::string> list;
  for (const JSON& e : v) {
    if (!e.is_string() && !e.is_null()) return jsonutil::FieldTypeError(e, record, key, "string");
    list.push_back(e.is_string() ? e.get<std::string>() : std::string());
  }
  out = std::move(list);
  return {};
}

base::Error ReadStringField(const JSON& j, const char* key, std::string& out,
                            std::string_view record) {
  // A missing key is not an error and leaves out as it was; callers that need the member must
  // check for an empty value themselves.
  if (const JSON* v = jsonutil::Field(j, key)) return jsonutil::ReadString(*v, out, record, key);
  return {};
}

base::Error ReadOptInt(const JSON& j, const char* key, std::optional<int64_t>& out,
                       std::string_view record) {
  const JSON* v = jsonutil::Field(j, key);
  // Absent and null are treated alike: the optional keeps its previous state and is not reset.
  if (!v || v->is_null()) return {};
  // The number is read into a plain integer first, so the optional is set only after ReadInt has
  // succeeded.
  int64_t n = 0;
  KLEV_TRY(jsonutil::ReadInt(*v, n, record, key));
  out = n;
  return {};
}

// An integer written as a JSON string (",string" members); a bare number is
// refused.
base::Error ReadQuotedInt(const JSON& j, const char* key, int64_t& out, std::string_view record) {
  const JSON* v = jsonutil::Field(j, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string())
    return base::Errorf("json: invalid use of ,string struct tag, trying to unmarshal unquoted "
                        "value into %s.%s",
                        record, key);
  const std::string& s = v->get_ref<const std::string&>();
  int64_t n = 0;
  bool neg = false;
  size_t i = 0;
  // Only a minus sign is taken as a prefix. "+5" fails at the digit check below, while leading
  // zeros pass, so "007" reads as 7.
  if (!s.empty() && s[0] == '-') {
    neg = true;
    i = 1;
  }
  // Catches both the empty string and a lone "-", which have no digits for the loop to reject and
  // would otherwise read as 0.
  if (i == s.size()) return base::Errorf("json: invalid number %q for %s.%s", s, record, key);
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return base::Errorf("json: invalid number %q for %s.%s", s, record, key);
    // The test runs before the multiplication because signed overflow is undefined. With n at
    // -922337203685477580, a next digit of 8 gives the bound -922337203685477580 and passes,
    // landing exactly on INT64_MIN; a 9 gives the bound -922337203685477579, which n is below, so
    // it is refused.
    int d = c - '0';
    // Accumulate towards the negative side, which holds one more value.
    if (n < (INT64_MIN + d) / 10)
      return base::Errorf("json: number %s overflows %s.%s", s, record, key);
    n = n * 10 - d;
  }
  if (!neg) {
    // The digits 9223372036854775808 without a sign accumulate to INT64_MIN, which has no positive
    // counterpart, so this must be checked before negating. One less, 9223372036854775807, negates
    // without trouble.
    if (n == INT64_MIN) return base::Errorf("json: number %s overflows %s.%s", s, record, key);
    n = -n;
  }
  out = n;
  return {};
}

}  // namespace

// Returns a copy that is made while the lock is still held, so the caller can read or edit it
// freely without affecting other threads.
CloudSettings GetCloudSettings() {
  SettingsStore& s = Store();
  std::lock_guard lock(s.mu);
  return s.settings;
}

// Replaces the whole record, not single fields. To change one value, start from GetCloudSettings;
// a freshly built CloudSettings would put every other field back to its default.
void SetCloudSettings(CloudSettings settings) {
  SettingsStore& s = Store();
  std::lock_guard lock(s.mu);
  s.settings = std::move(settings);
}

// --- runtime configurations ------------------------------------------------

base::Result<awsConfig> newAWSConfig(const std::string& path) {
  // One snapshot serves the roots, the addresses and the limits, so they all come from the same
  // settings even if another thread replaces them meanwhile.
  CloudSettings settings = GetCloudSettings();
  std::string pem;
  if (!path.empty()) {
    auto data = base::ReadFile(path);
    if (!data.ok()) return base::Errorf("error reading %s: %w", path, data.error());
    pem = std::move(*data);
  } else {
    pem = settings.AWSIIDRoots;
  }

  awsConfig cfg;
  // rest is a view into pem, so pem must stay alive and unchanged until the loop ends.
  std::string_view rest = pem;
  while (true) {
    auto [block, next] = pemutil::Decode(rest);
    if (!block) break;
    // Advance before the filter below: its continue would otherwise decode the same skipped block
    // forever.
    rest = next;
    if (block->type != "CERTIFICATE" || !block->headers.empty()) continue;
    auto cert = x509::ParseCertificate(block->bytes.span());
    // One certificate that does not parse fails the whole configuration instead of being dropped,
    // unlike blocks of another type, which are passed over silently.
    if (!cert.ok()) return base::Errorf("error parsing AWS IID certificate: %w", cert.error());
    cfg.certificates.push_back(std::move(*cert));
  }
  // Text without a single usable block, such as an empty file or one holding only keys, is an
  // error here, so a successful result has at least one certificate.
  if (cfg.certificates.empty())
    return base::New("error parsing AWS IID certificate: no certificates found");

  const std::string& base = settings.AWSMetadataURL;
  cfg.identityURL = base + "/latest/dynamic/instance-identity/document";
  cfg.signatureURL = base + "/latest/dynamic/instance-identity/signature";
  cfg.tokenURL = base + "/latest/api/token";
  cfg.tokenTTL = "30";
  cfg.signatureAlgorithm = x509::SignatureAlgorithm::kSHA256WithRSA;
  cfg.limits = Limits(settings);
  return cfg;
}

// Cannot fail, unlike newAWSConfig: it only joins strings and reads no file or certificate.
// GCPCertsURL is used whole, while the identity address is a fixed path appended to the metadata
// base.
gcpConfig newGCPConfig() {
  CloudSettings settings = GetCloudSettings();
  gcpConfig cfg;
  cfg.CertsURL = settings.GCPCertsURL;
  cfg.IdentityURL =
      settings.GCPMetadataURL + "/computeMetadata/v1/instance/service-accounts/default/identity";
  cfg.limits = Limits(settings);
  return cfg;
}

// Only the discovery address depends on the tenant, which becomes its first path segment after
// AzureLoginURL: tenant "abc" gives "/abc/.well-known/openid-configuration". The two metadata
// addresses are the same for every tenant.
azureConfig newAzureConfig(std::string_view tenantID) {
  CloudSettings settings = GetCloudSettings();
  azureConfig cfg;
  cfg.oidcDiscoveryURL = settings.AzureLoginURL + "/" + std::string(tenantID) +
                         "/.well-known/openid-configuration";
  cfg.identityTokenURL = settings.AzureMetadataURL + "/metadata/identity/oauth2/token";
  cfg.instanceComputeURL = settings.AzureMetadataURL + "/metadata/instance/compute/azEnvironment";
  cfg.limits = Limits(settings);
  return cfg;
}

// --- documents and payloads ------------------------------------------------

base::Error UnmarshalJSON(const JSON& j, awsInstanceIdentityDocument& doc) {
  static constexpr std::string_view kRecord = "awsInstanceIdentityDocument";
  if (j.is_null()) return {};
  if (!j.is_object()) return jsonutil::TypeError(j, "provisioner.awsInstanceIdentityDocument");
  awsInstanceIdentityDocument out = doc;
  // Pairs each JSON key with a pointer to the string member it fills, so a new text member needs
  // only a new row. Members of other types are read separately below.
  struct Text {
    const char* key;
    std::string awsInstanceIdentityDocument::*field;
  };
  static constexpr Text kTexts[] = {
      {"accountId", &awsInstanceIdentityDocument::AccountID},
      {"architecture", &awsInstanceIdentityDocument::Architecture},
      {"availabilityZone", &awsInstanceIdentityDocument::AvailabilityZone},
      {"imageId", &awsInstanceIdentityDocument::ImageID},
      {"instanceId", &awsInstanceIdentityDocument::InstanceID},
      {"instanceType", &awsInstanceIdentityDocument::InstanceType},
      {"kernelId", &awsInstanceIdentityDocument::KernelID},
      {"privateIp", &awsInstanceIdentityDocument::PrivateIP},
      {"ramdiskId", &awsInstanceIdentityDocument::RamdiskID},
      {"region", &awsInstanceIdentityDocument::Region},
      {"version", &awsInstanceIdentityDocument::Version},
  };
  for (const auto& t : kTexts) KLEV_TRY(ReadStringField(j, t.key, out.*t.field, kRecord));
  if (const JSON* v = jsonutil::Field(j, "billingProducts"))
    KLEV_TRY(ReadStrings(*v, out.BillingProducts, kRecord, "billingProducts"));
  if (const JSON* v = jsonutil::Field(j, "devpayProductCodes"))
    KLEV_TRY(ReadStrings(*v, out.DevpayProductCodes, kRecord, "devpayProductCodes"));
  // The null check matters because the string test after it would reject null; a null or absent
  // time leaves PendingTime as it was.
  if (const JSON* v = jsonutil::Field(j, "pendingTime"); v && !v->is_null()) {
    if (!v->is_string()) return jsonutil::FieldTypeError(*v, kRecord, "pendingTime", "time.Time");
    auto t = base::ParseRFC3339(v->get_ref<const std::string&>());
    if (!t.ok()) return t.error();
    out.PendingTime = *t;
  }
  doc = std::move(out);
  return {};
}

// The time tests ask whether a value is present, not whether it is nonzero, so an Expiry of 0 is
// written as "exp": 0 and only an unset one is left out.
JSON MarshalJSON(const jwtClaims& c) {
  JSON j = JSON::object();
  if (!c.Issuer.empty()) j["iss"] = c.Issuer;
  if (!c.Subject.empty()) j["sub"] = c.Subject;
  // One audience is written as a bare string and several as an array, while none writes no key at
  // all. The reader below accepts both forms, so either comes back as the same list.
  if (c.Audience.size() == 1) {
    j["aud"] = c.Audience.front();
  } else if (!c.Audience.empty()) {
    j["aud"] = c.Audience;
  }
  if (c.Expiry) j["exp"] = *c.Expiry;
  if (c.NotBefore) j["nbf"] = *c.NotBefore;
  if (c.IssuedAt) j["iat"] = *c.IssuedAt;
  if (!c.ID.empty()) j["jti"] = c.ID;
  return j;
}

base::Error UnmarshalJSON(const JSON& j, jwtClaims& c) {
  static constexpr std::string_view kRecord = "Claims";
  if (j.is_null()) return {};
  if (!j.is_object()) return jsonutil::TypeError(j, "jose.Claims");
  jwtClaims out = c;
  KLEV_TRY(ReadStringField(j, "iss", out.Issuer, kRecord));
  KLEV_TRY(ReadStringField(j, "sub", out.Subject, kRecord));
  KLEV_TRY(ReadStringField(j, "jti", out.ID, kRecord));
  // Null is filtered out here, so "aud": null keeps the existing audiences; passed on to
  // ReadStrings it would clear them.
  if (const JSON* v = jsonutil::Field(j, "aud"); v && !v->is_null()) {
    if (v->is_string()) {
      out.Audience = {v->get<std::string>()};
    } else {
      KLEV_TRY(ReadStrings(*v, out.Audience, kRecord, "aud"));
    }
  }
  KLEV_TRY(ReadOptInt(j, "exp", out.Expiry, kRecord));
  KLEV_TRY(ReadOptInt(j, "nbf", out.NotBefore, kRecord));
  KLEV_TRY(ReadOptInt(j, "iat", out.IssuedAt, kRecord));
  c = std::move(out);
  return {};
}

JSON MarshalJSON(const awsPayload& p) {
  // Starts from the claims' own object so that "amazon" and "sans" end up beside "iss" and "aud"
  // rather than around them.
  JSON j = MarshalJSON(p.Claims);
  JSON amazon = JSON::object();
  amazon["document"] = jsonutil::WriteBytes(p.Amazon.Document);
  amazon["signature"] = jsonutil::WriteBytes(p.Amazon.Signature);
  j["amazon"] = std::move(amazon);
  // The "sans" key is present either way; an empty list becomes null, not [].
  if (p.SANs.empty()) {
    j["sans"] = nullptr;
  } else {
    j["sans"] = p.SANs;
  }
  return j;
}

base::Error UnmarshalJSON(const JSON& j, awsPayload& p) {
  if (j.is_null()) return {};
  if (!j.is_object()) return jsonutil::TypeError(j, "provisioner.awsPayload");
  awsPayload out = p;
  KLEV_TRY(UnmarshalJSON(j, out.Claims));
  if (const JSON* a = jsonutil::Field(j, "amazon"); a && !a->is_null()) {
    if (!a->is_object())
      return jsonutil::FieldTypeError(*a, "awsPayload", "amazon", "provisioner.awsAmazonPayload");
    if (const JSON* v = jsonutil::Field(*a, "document"))
      KLEV_TRY(jsonutil::ReadBytes(*v, out.Amazon.Document, "awsPayload", "amazon.document"));
    if (const JSON* v = jsonutil::Field(*a, "signature"))
      KLEV_TRY(jsonutil::ReadBytes(*v, out.Amazon.Signature, "awsPayload", "amazon.signature"));
  }
  // Null is passed on deliberately: ReadStrings turns it into an empty list, which matches what
  // MarshalJSON writes for no SANs.
  if (const JSON* v = jsonutil::Field(j, "sans"))
    KLEV_TRY(ReadStrings(*v, out.SANs, "awsPayload", "sans"));
  p = std::move(out);
  return {};
}

base::Error UnmarshalJSON(const JSON& j, gcpPayload& p) {
  static constexpr std::string_view kRecord = "gcpPayload";
  if (j.is_null()) return {};
  if (!j.is_object()) return jsonutil::TypeError(j, "provisioner.gcpPayload");
  gcpPayload out = p;
  KLEV_TRY(UnmarshalJSON(j, out.Claims));
  KLEV_TRY(ReadStringField(j, "azp", out.AuthorizedParty, kRecord));
  KLEV_TRY(ReadStringField(j, "email", out.Email, kRecord));
  if (const JSON* v = jsonutil::Field(j, "email_verified"))
    KLEV_TRY(jsonutil::ReadBool(*v, out.EmailVerified, kRecord, "email_verified"));
  // Both nesting levels are optional. If "google" or its "compute_engine" is absent or null, the
  // compute engine fields keep their values, so a token without them is not refused here and the
  // fields of a fresh payload stay empty.
  const JSON* g = jsonutil::Field(j, "google");
  if (g && !g->is_null()) {
    if (!g->is_object())
      return jsonutil::FieldTypeError(*g, kRecord, "google", "provisioner.gcpGooglePayload");
    const JSON* ce = jsonutil::Field(*g, "compute_engine");
    if (ce && !ce->is_null()) {
      static constexpr std::string_view kCE = "gcpComputeEnginePayload";
      if (!ce->is_object())
        return jsonutil::FieldTypeError(*ce, kRecord, "google.compute_engine",
                                        "provisioner.gcpComputeEnginePayload");
      // This reference points into the working copy out, so fields already filled are discarded
      // with it if a later one fails.
      gcpComputeEnginePayload& c = out.Google.ComputeEngine;
      KLEV_TRY(ReadStringField(*ce, "instance_id", c.InstanceID, kCE));
      KLEV_TRY(ReadStringField(*ce, "instance_name", c.InstanceName, kCE));
      KLEV_TRY(ReadOptInt(*ce, "instance_creation_timestamp", c.InstanceCreationTimestamp, kCE));
      KLEV_TRY(ReadStringField(*ce, "project_id", c.ProjectID, kCE));
      if (const JSON* v = jsonutil::Field(*ce, "project_number"))
        KLEV_TRY(jsonutil::ReadInt(*v, c.ProjectNumber, kCE, "project_number"));
      KLEV_TRY(ReadStringField(*ce, "zone", c.Zone, kCE));
      if (const JSON* v = jsonutil::Field(*ce, "license_id"))
        KLEV_TRY(ReadStrings(*v, c.LicenseID, kCE, "license_id"));
    }
  }
  p = std::move(out);
  return {};
}

base::Error UnmarshalJSON(const JSON& j, azureIdentityToken& t) {
  static constexpr std::string_view kRecord = "azureIdentityToken";
  if (j.is_null()) return {};
  if (!j.is_object()) return jsonutil::TypeError(j, "provisioner.azureIdentityToken");
  azureIdentityToken out = t;
  KLEV_TRY(ReadStringField(j, "access_token", out.AccessToken, kRecord));
  KLEV_TRY(ReadStringField(j, "refresh_token", out.RefreshToken, kRecord));
  KLEV_TRY(ReadStringField(j, "client_id", out.ClientID, kRecord));
  // These four counters must arrive as quoted numbers: "3599" is read, but a bare 3599 fails the
  // whole token. An absent one keeps its value, which is 0 in a fresh token.
  KLEV_TRY(ReadQuotedInt(j, "expires_in", out.ExpiresIn, kRecord));
  KLEV_TRY(ReadQuotedInt(j, "expires_on", out.ExpiresOn, kRecord));
  KLEV_TRY(ReadQuotedInt(j, "ext_expires_in", out.ExtExpiresIn, kRecord));
  KLEV_TRY(ReadQuotedInt(j, "not_before", out.NotBefore, kRecord));
  KLEV_TRY(ReadStringField(j, "resource", out.Resource, kRecord));
  KLEV_TRY(ReadStringField(j, "token_type", out.Type, kRecord));
  t = std::move(out);
  return {};
}

base::Error UnmarshalJSON(const JSON& j, azurePayload& p) {
  static constexpr std::string_view kRecord = "azurePayload";
  if (j.is_null()) return {};
  if (!j.is_object()) return jsonutil::TypeError(j, "provisioner.azurePayload");
  azurePayload out = p;
  KLEV_TRY(UnmarshalJSON(j, out.Claims));
  KLEV_TRY(ReadStringField(j, "appid", out.AppID, kRecord));
  KLEV_TRY(ReadStringField(j, "appidacr", out.AppIDAcr, kRecord));
  KLEV_TRY(ReadStringField(j, "idp", out.IdentityProvider, kRecord));
  KLEV_TRY(ReadStringField(j, "oid", out.ObjectID, kRecord));
  KLEV_TRY(ReadStringField(j, "tid", out.TenantID, kRecord));
  KLEV_TRY(ReadStringField(j, "ver", out.Version, kRecord));
  KLEV_TRY(ReadStringField(j, "xms_mirid", out.XMSMirID, kRecord));
  p = std::move(out);
  return {};
}

// --- requests --------------------------------------------------------------

std::string encodeQuery(const std::vector<std::pair<std::string, std::string>>& values) {
  std::vector<std::pair<std::string, std::string>> sorted = values;
  // The sort has to be stable so that pairs with equal keys keep the caller's order: (b,1), (a,2),
  // (b,0) becomes "a=2&b=1&b=0".
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    // An empty out reliably marks the first pair, since every pair adds at least its "=", even
    // when key and value are both empty.
    if (!out.empty()) out.push_back('&');
    out += base::QueryEscape(k);
    out.push_back('=');
    out += base::QueryEscape(v);
  }
  return out;
}

base::Result<httpware::Response> metadataRequest(const metadataLimits& limits,
                                                 const std::string& method,
                                                 const std::string& url,
                                                 httpware::Headers headers) {
  httpware::TransportOptions options;
  // The cast drops fractions of a millisecond, so a limit shorter than one millisecond would
  // become 0.
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limits.timeout);
  options.connect_timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(limits.connectTimeout);
  httpware::Request req;
  // The function takes no context from its caller, so a request under way cannot be cancelled from
  // outside; the two limits above are what bound it.
  req.ctx = base::Background();
  req.method = method;
  req.url = url;
  req.headers = std::move(headers);
  return httpware::NewTransport(std::move(options))->RoundTrip(req);
}

namespace {

// Seconds since the epoch; a count whose nanoseconds do not fit is refused
// rather than overflowed.
base::Result<std::optional<std::chrono::system_clock::time_point>> UnixTime(const std::optional<int64_t>& s,
                                                                            const char* claim) {
  // An absent claim is a successful empty result, not an error, so the caller can tell a missing
  // time from one out of range.
  if (!s) return std::optional<std::chrono::system_clock::time_point>();
  // The division gives 9223372036 and the subtraction leaves 9223372035, one second inside the
  // range on either side. Without the bound, converting the seconds to a clock that counts
  // nanoseconds could overflow.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (*s > kMaxSeconds || *s < -kMaxSeconds) return base::Errorf("invalid token: %q claim is out of range", claim);
  return std::optional(std::chrono::system_clock::time_point(std::chrono::seconds(*s)));
}

}  // namespace

// The registered claims of the cloud tokens against the expected ones.
base::Error validateCloudClaims(const jwtClaims& c, const std::string& issuer, base::Time now,
                                const std::string& audience) {
  jose::Claims claims;
  claims.issuer = c.Issuer;
  claims.subject = c.Subject;
  claims.audience = c.Audience;
  claims.id = c.ID;
  // An out-of-range time returns at once, before the issuer or audience is looked at, so the error
  // names the first such claim in the order exp, nbf, iat.
  KLEV_ASSIGN_OR_RETURN(claims.expiry, UnixTime(c.Expiry, "exp"));
  KLEV_ASSIGN_OR_RETURN(claims.not_before, UnixTime(c.NotBefore, "nbf"));
  KLEV_ASSIGN_OR_RETURN(claims.issued_at, UnixTime(c.IssuedAt, "iat"));
  // An empty expected issuer would skip the check: expect one that no
  // token carries instead.
  jose::Expected want{.issuer = issuer.empty() ? std::string(1, '\0') : issuer, .time = now};
  // With no audience given, any_audience stays unset and the token's audience is not compared;
  // callers relying on that check must pass a non-empty value.
  if (!audience.empty()) want.any_audience = {audience};
  return jose::Validate(claims, want, jose::kDefaultLeeway);
}

}  // namespace klev::provisioner

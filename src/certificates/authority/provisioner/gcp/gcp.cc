/*
 * Answers whether a project may be used, by a fixed list or by asking Google's Resource Manager
 * for the project's root ancestor. OrganizationValidator checks the list first, then calls
 * ProjectsService, which takes a bearer token from a TokenSource before it posts its query.
 * CachingSource holds the token and its lock, while its two subclasses supply the fetch, one with
 * a signed assertion and one from the metadata server. The endpoints and the scope sit in one
 * process-wide Settings value behind a mutex, some read when an object is made and some at each
 * fetch.
 */
#include "certificates/authority/provisioner/gcp/gcp.h"

#include <cctype>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/percent.h"
#include "certificates/errs/errors.h"
#include "crypto/jose/jose.h"
#include "crypto/pemutil/pemutil.h"

namespace klev::gcp {

namespace {

using nlohmann::json;

// Guards the value behind SettingsRef. SettingsRef hands out a bare reference and takes no lock
// itself, so its callers must hold this mutex while they use the reference.
std::mutex settingsMu;
Settings& SettingsRef() {
  static Settings s;
  return s;
}

// A token is renewed this long before it expires.
constexpr std::chrono::seconds kExpiryMargin{60};

// The expiry is on the steady clock, so a change of the system's wall time neither prolongs nor
// shortens the cached token's life.
struct AccessToken {
  std::string value;
  std::chrono::steady_clock::time_point expiry;
};

// An OAuth 2 token answer: "access_token" and "expires_in".
base::Result<AccessToken> ReadTokenAnswer(const httpware::Response& resp) {
  if (resp.status < 200 || resp.status > 299)
    return base::Errorf("oauth2: cannot fetch token: status %d", resp.status);
  KLEV_ASSIGN_OR_RETURN(
      json j, base::ParseJSON<json>(resp.body,
                                    {.invalid = "oauth2: server response missing access_token"}));
  if (!j.is_object() || !j.contains("access_token") || !j["access_token"].is_string() ||
      j["access_token"].get<std::string>().empty())
    return base::New("oauth2: server response missing access_token");
  // Used when "expires_in" is absent or not an integer; the string "600", for example, is ignored
  // and the token counts as good for 3600 seconds.
  int64_t expiresIn = 3600;
  if (auto it = j.find("expires_in"); it != j.end() && it->is_number_integer())
    expiresIn = it->get<int64_t>();
  // The lifetime counts from the moment the answer is read. With 3600 seconds and the margin of
  // 60, the token is reused for about 3540 seconds.
  return AccessToken{j["access_token"].get<std::string>(),
                     std::chrono::steady_clock::now() + std::chrono::seconds(expiresIn)};
}

// Caches a fetched token until shortly before it expires.
class CachingSource : public TokenSource {
 public:
  // The lock stays held during Fetch, so threads that arrive meanwhile wait and then find the new
  // token instead of asking for their own. A failed fetch returns before cached_ is assigned, and
  // the next call tries again.
  base::Result<std::string> Token(const base::Context& ctx) final {
    std::lock_guard lock(mu_);
    // An empty value means that nothing has been fetched yet. A token that lives 60 seconds or
    // less never passes this test and is fetched anew on the next call.
    if (!cached_.value.empty() && std::chrono::steady_clock::now() + kExpiryMargin < cached_.expiry)
      return cached_.value;
    KLEV_ASSIGN_OR_RETURN(AccessToken fresh, Fetch(ctx));
    cached_ = std::move(fresh);
    return cached_.value;
  }

 protected:
  // Runs with mu_ held, so an override must not call Token on the same object: the mutex is not
  // recursive.
  virtual base::Result<AccessToken> Fetch(const base::Context& ctx) = 0;
  httpware::TransportPtr transport_ = httpware::DefaultTransport();

 private:
  std::mutex mu_;
  AccessToken cached_;
};

// A service account's key file: a JWT-bearer grant signed with its key.
class ServiceAccountSource final : public CachingSource {
 public:
  ServiceAccountSource(std::string email, std::string keyID, std::shared_ptr<keys::Signer> key,
                       std::string tokenURI)
      : email_(std::move(email)), keyID_(std::move(keyID)), key_(std::move(key)),
        tokenURI_(std::move(tokenURI)) {}

 private:
  base::Result<AccessToken> Fetch(const base::Context& ctx) override {
    jose::SignerOptions opts;
    opts.WithType("JWT");
    if (!keyID_.empty()) opts.WithHeader("kid", keyID_);
    KLEV_ASSIGN_OR_RETURN(auto signer, jose::NewSigner(jose::RS256, key_, opts));
    // Wall time, unlike the cache's expiry, because "iat" and "exp" are Unix seconds that the
    // token endpoint compares with its own clock.
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    // The audience is the token endpoint itself, and the assertion lasts an hour: issued at
    // 1700000000, it ends at 1700003600. The scope is read at each fetch, so a later SetSettings
    // takes effect with the next token.
    json claims = {{"iss", email_}, {"scope", GetSettings().Scope}, {"aud", tokenURI_},
                   {"iat", now},    {"exp", now + 3600}};
    std::string body = claims.dump();
    KLEV_ASSIGN_OR_RETURN(auto jws, signer->Sign({reinterpret_cast<const uint8_t*>(body.data()),
                                                  body.size()}));
    httpware::Request req;
    req.ctx = ctx;
    req.method = "POST";
    req.url = tokenURI_;
    req.headers["Content-Type"] = {"application/x-www-form-urlencoded"};
    // Both values are encoded because a reserved character such as "&" or "+" would otherwise
    // change how the form body is split or read.
    req.body = "grant_type=" + base::PercentEncode("urn:ietf:params:oauth:grant-type:jwt-bearer") +
               "&assertion=" + base::PercentEncode(jws.CompactSerialize());
    auto resp = transport_->RoundTrip(req);
    if (!resp.ok()) return base::Errorf("oauth2: cannot fetch token: %w", resp.error());
    return ReadTokenAnswer(*resp);
  }

  std::string email_, keyID_;
  std::shared_ptr<keys::Signer> key_;
  std::string tokenURI_;
};

// The instance's default service account, from the metadata server.
class MetadataSource final : public CachingSource {
  base::Result<AccessToken> Fetch(const base::Context& ctx) override {
    httpware::Request req;
    req.ctx = ctx;
    req.method = "GET";
    req.url = GetSettings().MetadataURL + "/computeMetadata/v1/instance/service-accounts/default/token";
    // The metadata server refuses requests that lack this header.
    req.headers["Metadata-Flavor"] = {"Google"};
    auto resp = transport_->RoundTrip(req);
    if (!resp.ok()) return base::Errorf("compute: cannot fetch token: %w", resp.error());
    return ReadTokenAnswer(*resp);
  }
};

base::Result<std::shared_ptr<TokenSource>> ServiceAccountFile(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) return base::Errorf("google: error reading credentials file: %w", text.error());
  // Parsing without exceptions turns broken JSON into a discarded value. That is not an object, so
  // the check below refuses it with the same message as a key file of another type.
  json j = json::parse(*text, nullptr, false);
  auto str = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (!j.is_object() || str("type") != "service_account")
    return base::Errorf("google: credentials file %s is not a service account key", path);
  std::string email = str("client_email"), pem = str("private_key"), uri = str("token_uri");
  if (uri.empty()) uri = "https://oauth2.googleapis.com/token";
  if (email.empty() || pem.empty())
    return base::Errorf("google: credentials file %s lacks client_email or private_key", path);
  auto key = pemutil::ParseKey(pem);
  if (!key.ok()) return base::Errorf("google: error parsing the service account key: %w", key.error());
  // ParseKey can yield more than one kind of key; anything but a private key that can sign leaves
  // this pointer null.
  auto* signer = std::get_if<std::shared_ptr<keys::Signer>>(&*key);
  if (!signer || !*signer) return base::New("google: the service account key is not a private key");
  return std::shared_ptr<TokenSource>(
      std::make_shared<ServiceAccountSource>(email, str("private_key_id"), *signer, uri));
}

}  // namespace

// Returns a copy, so the caller can read it without the lock while another thread replaces the
// settings.
Settings GetSettings() {
  std::lock_guard lock(settingsMu);
  return SettingsRef();
}

void SetSettings(Settings s) {
  std::lock_guard lock(settingsMu);
  SettingsRef() = std::move(s);
}

base::Result<std::shared_ptr<TokenSource>> DefaultTokenSource() {
  // An empty variable counts as unset. Once a path is given, a bad file is an error and there is
  // no fallback to the metadata server, whose source sends no request until its first Token call.
  if (const char* path = std::getenv("GOOGLE_APPLICATION_CREDENTIALS"); path && *path)
    return ServiceAccountFile(path);
  return std::shared_ptr<TokenSource>(std::make_shared<MetadataSource>());
}

base::Result<std::vector<Ancestor>> ProjectsService::GetAncestry(const base::Context& ctx,
                                                                 const std::string& projectID) const {
  KLEV_ASSIGN_OR_RETURN(std::string token, tokens_->Token(ctx));
  httpware::Request req;
  req.ctx = ctx;
  req.method = "POST";
  // base_ supplies the slash before "v1". Encoding keeps a "/" or ":" in the project ID from being
  // read as part of the path or of the ":getAncestry" suffix.
  req.url = base_ + "v1/projects/" + base::PercentEncode(projectID) + ":getAncestry";
  req.headers["Authorization"] = {"Bearer " + token};
  req.headers["Content-Type"] = {"application/json"};
  req.body = "{}";
  auto resp = transport_->RoundTrip(req);
  if (!resp.ok()) return resp.error();
  if (resp->status < 200 || resp->status > 299)
    return base::Errorf("googleapi: got HTTP response code %d", resp->status);
  KLEV_ASSIGN_OR_RETURN(
      json j, base::ParseJSON<json>(resp->body, {.invalid = "googleapi: the answer is no JSON object"}));
  if (!j.is_object()) return base::New("googleapi: the answer is no JSON object");
  std::vector<Ancestor> out;
  auto it = j.find("ancestor");
  // A missing or null list is no error here; the caller gets an empty vector, which
  // OrganizationValidator reports as a malformed answer.
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) return base::New("googleapi: \"ancestor\" is not a list");
  for (const json& a : *it) {
    Ancestor anc;
    if (a.is_object() && a.contains("resourceId") && a["resourceId"].is_object()) {
      const json& r = a["resourceId"];
      if (r.contains("type") && r["type"].is_string()) anc.Type = r["type"];
      if (r.contains("id") && r["id"].is_string()) anc.ID = r["id"];
    }
    // An entry without a usable resourceId is still added, with empty fields, so that the last
    // element remains the root. If the root itself is such an entry, it matches no organisation.
    out.push_back(std::move(anc));
  }
  return out;
}

base::Result<std::shared_ptr<ProjectsService>> NewProjectsService() {
  KLEV_ASSIGN_OR_RETURN(auto tokens, DefaultTokenSource());
  // The base URL is copied now, so a later SetSettings does not move an existing client.
  return std::make_shared<ProjectsService>(std::move(tokens), httpware::DefaultTransport(),
                                           GetSettings().ResourceManagerURL);
}

base::Error ProjectValidator::ValidateProject(const base::Context&,
                                              const std::string& projectID) const {
  if (ProjectIDs.empty()) return {};
  for (const std::string& p : ProjectIDs)
    if (p == projectID) return {};
  return errs::Unauthorized("gcp.authorizeToken; invalid gcp token - invalid project id");
}

base::Error OrganizationValidator::ValidateProject(const base::Context& ctx,
                                                   const std::string& projectID) const {
  // The list is judged first, so a project that it refuses costs no network request.
  KLEV_TRY(ProjectValidator::ValidateProject(ctx, projectID));
  if (OrganizationID.empty()) return {};
  // Covers a validator filled in by hand; NewOrganizationValidator sets the service whenever it
  // gets an organisation.
  if (!projectsService) return errs::InternalServer("gcp.authorizeToken; no resource manager client");
  auto ancestry = projectsService->GetAncestry(ctx, projectID);
  if (!ancestry.ok()) return errs::Wrap(500, ancestry.error(), "gcp.authorizeToken");
  if (ancestry->empty()) return errs::InternalServer("gcp.authorizeToken; getAncestry response malformed");
  // The emptiness check above makes back() valid. For project, folder 77, organization 123 the
  // root is organization 123; a chain that ends at folder 77 is refused.
  const Ancestor& root = ancestry->back();
  if (root.Type != "organization" || root.ID != OrganizationID)
    return errs::Unauthorized(
        "gcp.authorizeToken; invalid gcp token - project does not belong to organization");
  return {};
}

base::Result<std::shared_ptr<OrganizationValidator>> NewOrganizationValidator(
    std::vector<std::string> projectIDs, std::string organizationID) {
  auto v = std::make_shared<OrganizationValidator>();
  // Without an organisation no credentials are looked up, so the environment need not offer them.
  // The ID is tested here, before it is moved away below.
  if (!organizationID.empty()) {
    KLEV_ASSIGN_OR_RETURN(v->projectsService, NewProjectsService());
  }
  v->ProjectIDs = std::move(projectIDs);
  v->OrganizationID = std::move(organizationID);
  return v;
}

}  // namespace klev::gcp

// The GCP kind's CA side: Google's key set served by a local identity
// provider, identity tokens minted by PyJWT, and a local OAuth 2 token
// endpoint, metadata server and Resource Manager for the organisation
// check; the JWT-bearer assertion the client sends is verified by PyJWT.
#include "certificates/authority/provisioner/gcp.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "certificates/authority/provisioner/controller.h"
#include "certificates/authority/provisioner/idp_testing.h"
#include "certificates/authority/provisioner/sign_options.h"
#include "certificates/authority/provisioner/sign_ssh_options.h"
#include "certificates/authority/provisioner/webhook_controller.h"
#include "certificates/errs/errors.h"

namespace klev::provisioner {
namespace gcp_test {
namespace {

using idptest::IdentityProvider;
using idptest::As;
using idptest::json;
using idptest::Render;
using idptest::RenderSSH;
using idptest::Status;
using idptest::TestConfig;
using idptest::Mint;
using idptest::UnixNow;
using pemutil::peer::Sh;
using pemutil::peer::Slurp;
using pemutil::peer::Spit;
using pemutil::peer::TempDir;
using std::chrono::hours;
using std::chrono::minutes;

// The value that Init must derive for a provisioner named "my-gcp" under TestConfig; the Init test
// compares the two. Claims uses it as the default "aud".
constexpr char kAudience[] = "https://ca.example.com/1.0/sign#gcp/my-gcp";
constexpr char kEmail[] = "vm-sa@proj-1.iam.gserviceaccount.com";




// Builds the payload of a token that a default provisioner accepts. Entries of patch replace
// top-level claims, and entries of engine are merged into "compute_engine", so a case states just
// what differs from the valid token.
json Claims(const json& patch = json::object(), const json& engine = json::object()) {
  // One reading of the clock serves all three times: the instance is 3600 seconds old, the token
  // is issued now and it runs out in 300 seconds.
  int64_t now = UnixNow();
  json ce = {{"instance_id", "4242"},  {"instance_name", "vm-1"},
             {"instance_creation_timestamp", now - 3600},
             {"project_id", "proj-1"}, {"project_number", 123},
             {"zone", "us-central1-a"}};
  for (auto& [k, v] : engine.items()) {
    // A null in engine removes the claim, which is how the cases ask for a token without a zone or
    // a creation time. In patch, a null would be stored as it is.
    if (v.is_null())
      ce.erase(k);
    else
      ce[k] = v;
  }
  json c = {{"iss", "https://accounts.google.com"}, {"aud", kAudience}, {"azp", "1008"},
            {"sub", "1008"},  {"email", kEmail},  {"email_verified", true},
            {"iat", now},     {"exp", now + 300}, {"google", {{"compute_engine", ce}}}};
  for (auto& [k, v] : patch.items()) c[k] = v;
  return c;
}

// The OAuth 2 token endpoint, the metadata server's token and the Resource
// Manager's getAncestry, on one server.
class GoogleAPIs {
 public:
  // Registers the handlers, takes a free port and returns once the server is running, so a test
  // can use URL() straight away. The handlers run on the server's threads and lock mu_ before they
  // touch the shared fields.
  GoogleAPIs() {
    srv_.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      // Counted before the grant type is checked, so refused requests show up in Requests() as
      // well.
      ++tokenRequests;
      if (req.get_param_value("grant_type") != "urn:ietf:params:oauth:grant-type:jwt-bearer") {
        res.status = 400;
        return;
      }
      assertion = req.get_param_value("assertion");
      // The two token sources get different values, "ya29.sa" here and "ya29.md" from the metadata
      // path; getAncestry accepts either and refuses everything else.
      res.set_content(R"({"access_token":"ya29.sa","expires_in":3600,"token_type":"Bearer"})",
                      "application/json");
    });
    srv_.Get("/computeMetadata/v1/instance/service-accounts/default/token",
             [this](const httplib::Request& req, httplib::Response& res) {
               std::lock_guard lock(mu_);
               ++tokenRequests;
               // Makes the client's header part of the test: without it no token is issued and the
               // organisation check fails.
               if (req.get_header_value("Metadata-Flavor") != "Google") {
                 res.status = 403;
                 return;
               }
               res.set_content(R"({"access_token":"ya29.md","expires_in":3600})", "application/json");
             });
    // The pattern captures what stands between "projects/" and the colon, so the project's name
    // alone selects the answer below.
    srv_.Post(R"(/v1/projects/([^/:]+):getAncestry)",
              [this](const httplib::Request& req, httplib::Response& res) {
                std::lock_guard lock(mu_);
                std::string auth = req.get_header_value("Authorization");
                if (auth != "Bearer ya29.sa" && auth != "Bearer ya29.md") {
                  res.status = 401;
                  return;
                }
                std::string project = req.matches[1];
                auto node = [](const char* type, const char* id) {
                  return json{{"resourceId", {{"type", type}, {"id", id}}}};
                };
                // The chain starts with the project, and the branches append towards the root. A
                // project that no branch names gets a chain of itself alone.
                json anc = json::array({node("project", project.c_str())});
                if (project == "proj-org") {
                  anc.push_back(node("folder", "77"));
                  anc.push_back(node("organization", "123"));
                } else if (project == "proj-folder") {
                  anc.push_back(node("folder", "77"));
                } else if (project == "proj-other") {
                  anc.push_back(node("organization", "999"));
                } else if (project == "proj-empty") {
                  anc = json::array();
                } else if (project == "proj-broken") {
                  // Returns before any content is set, so the client has nothing but the 503
                  // status to report.
                  res.status = 503;
                  return;
                }
                res.set_content(json{{"ancestor", anc}}.dump(), "application/json");
              });
    srv_.set_keep_alive_max_count(1);  // no pooled connections outlive the server
    // The system picks the port, so test processes that run side by side do not collide.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~GoogleAPIs() {
    // Stopping the server ends listen_after_bind and so the thread, which must be joined before
    // its std::thread member is destroyed.
    srv_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Requests() {
    std::lock_guard lock(mu_);
    return tokenRequests;
  }
  std::string Assertion() {
    std::lock_guard lock(mu_);
    return assertion;
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  // Guards tokenRequests and assertion, which the server's threads write and the test's thread
  // reads through Requests() and Assertion().
  std::mutex mu_;
  int tokenRequests = 0;
  std::string assertion;
};

// Points the process-wide cloud and Google settings at local servers for one test and restores
// them afterwards. The servers are members, so they run before SetUp and outlast TearDown.
class GCPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = GetCloudSettings();
    CloudSettings s = saved_;
    s.GCPCertsURL = idp.URL() + "/jwks";
    SetCloudSettings(s);
    savedAPI_ = gcp::GetSettings();
    gcp::Settings g = savedAPI_;
    // The two settings differ in form: the Resource Manager's URL must end in a slash and the
    // metadata server's must not.
    g.ResourceManagerURL = apis.URL() + "/";
    g.MetadataURL = apis.URL();
    gcp::SetSettings(g);
    // Keeps a variable from the developer's shell from choosing a key file. With it unset, the
    // default credentials come from the metadata server.
    unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
  }
  void TearDown() override {
    // The settings and the environment belong to the process, so whatever is left changed here
    // would reach the tests that run next.
    SetCloudSettings(saved_);
    gcp::SetSettings(savedAPI_);
    unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
  }

  // Google publishes a and b under "g1"; x signs with "g1" but is not
  // published.
  json MintTokens(const std::vector<std::pair<std::string, json>>& tokens) {
    // Key a carries kid g1 and b carries g2, while x reuses g1 for a key pair of its own. Tests
    // that mint tokens do so before New, so the key set is in place when Init builds the key
    // store.
    json spec = {{"keys", {{{"name", "a"}, {"kid", "g1"}, {"kty", "RSA"}},
                           {{"name", "b"}, {"kid", "g2"}, {"kty", "RSA"}},
                           {{"name", "x"}, {"kid", "g1"}, {"kty", "RSA"}}}},
                 {"tokens", json::array()}};
    for (const auto& [key, claims] : tokens) {
      // "unknown" signs with the published key a but names g9 in the header, so that the lookup of
      // the key fails and not the signature.
      std::string kid = key == "b" ? "g2" : key == "unknown" ? "g9" : "g1";
      spec["tokens"].push_back({{"key", key == "unknown" ? "a" : key},
                                {"claims", claims},
                                {"headers", {{"kid", kid}}}});
    }
    json out = Mint(spec);
    json keys = out["jwks"]["keys"];
    // Leaves out x, the third key. Its tokens name a listed kid, yet no published key verifies
    // them.
    json published = {{"keys", {keys[0], keys[1]}}};
    idp.Set([&](IdentityProvider& p) { p.jwks = published; });
    return out["tokens"];
  }

  std::shared_ptr<GCP> New(const std::function<void(GCP&)>& edit = nullptr,
                           Config config = TestConfig()) {
    auto p = std::make_shared<GCP>();
    p->Type = "GCP";
    p->Name = "my-gcp";
    // The edit must come before Init, which checks the fields and fills in the SSH switches that
    // are still absent.
    if (edit) edit(*p);
    auto err = p->Init(config);
    // A failed Init is recorded without stopping the test, and the record is returned all the
    // same.
    EXPECT_FALSE(err) << err.Message();
    return p;
  }

  IdentityProvider idp;
  GoogleAPIs apis;
  CloudSettings saved_;
  gcp::Settings savedAPI_;
  base::Context ctx_ = base::Background();
};

TEST_F(GCPTest, Init) {
  struct Case {
    std::function<void(GCP&)> edit;
    std::string want;
  };
  // Each entry spoils a valid record. The first empties both type and name but expects the message
  // about the type, which also fixes the order of the two checks.
  const Case cases[] = {
      {[](GCP& p) { p.Type = ""; p.Name = ""; }, "provisioner type cannot be empty"},
      {[](GCP& p) { p.Name = ""; }, "provisioner name cannot be empty"},
      {[](GCP& p) { p.InstanceAge = Duration(-hours(1)); }, "provisioner instanceAge cannot be negative"},
      {[](GCP& p) {
         p.ProjectIDs = {"a"};
         p.OrganizationID = "123";
       },
       "provisioner cannot have both `projectIDs` and `organizationID` set"},
  };
  for (const Case& c : cases) {
    GCP p;
    p.Type = "GCP";
    p.Name = "my-gcp";
    c.edit(p);
    auto err = p.Init(TestConfig());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
  }
  auto p = New();
  // New leaves both SSH switches absent, so these are the defaults that Init fills in: hosts are
  // served and users are refused.
  EXPECT_EQ(p->DisableSSHCAHost, std::optional<bool>(false));
  EXPECT_EQ(p->DisableSSHCAUser, std::optional<bool>(true));
  EXPECT_EQ(p->ctl->Audiences->Sign, std::vector<std::string>{kAudience});

  // A key file that is no service account fails Init.
  TempDir dir;
  // Well-formed JSON of another type, so the failure comes from the check of "type" and not from
  // reading or parsing the file.
  Spit(dir.Path("creds.json"), R"({"type":"authorized_user"})");
  setenv("GOOGLE_APPLICATION_CREDENTIALS", dir.Path("creds.json").c_str(), 1);
  GCP org;
  org.Type = "GCP";
  org.Name = "my-gcp";
  // Needed for this check: credentials are looked up only when an organisation is set, so without
  // it the key file would not be read.
  org.OrganizationID = "123";
  auto err = org.Init(TestConfig());
  ASSERT_TRUE(err);
  // A search for part of the message, because the full text contains the temporary directory's
  // path.
  EXPECT_NE(err.Message().find("is not a service account key"), std::string::npos) << err.Message();
}

// Runs one table of tokens through authorizeToken. Each case pairs a signing key and claims with
// an edit of the provisioner, and every refusal must carry its exact message and the status 401.
TEST_F(GCPTest, TokenChecks) {
  struct Case {
    const char* name;
    // A key name as MintTokens knows it: "a", "b", "x" or "unknown".
    std::string key;
    json claims;
    std::function<void(GCP&)> edit;
    std::string want;  // empty: accepted
  };
  int64_t now = UnixNow();
  // Some cases fix the order of checks. An empty project is an "invalid project id" when a list is
  // set and "cannot be empty" without one, so the list is judged first. The default instance is
  // 3600 seconds old: a limit of 30 minutes (1800) refuses it and one of two hours (7200) accepts
  // it. An absent creation time counts as too old once a limit is set.
  const std::vector<Case> cases = {
      {"valid", "a", Claims(), nullptr, ""},
      {"other published key", "b", Claims(), nullptr, ""},
      {"kid not in the set", "unknown", Claims(), nullptr,
       "gcp.authorizeToken; failed to validate gcp token payload - cannot find key for kid g9"},
      {"no listed key verifies", "x", Claims(), nullptr,
       "gcp.authorizeToken; failed to validate gcp token payload - cannot find key for kid g1"},
      {"expired", "a", Claims({{"exp", now - 120}}), nullptr,
       "gcp.authorizeToken; invalid gcp token payload: jwt: validation failed, token is expired (exp)"},
      {"other issuer", "a", Claims({{"iss", "accounts.google.com.evil"}}), nullptr,
       "gcp.authorizeToken; invalid gcp token payload: jwt: validation failed, invalid issuer claim (iss)"},
      {"other provisioner's audience", "a",
       Claims({{"aud", "https://ca.example.com/1.0/sign#gcp/other"}}), nullptr,
       "gcp.authorizeToken; invalid gcp token - invalid audience claim (aud)"},
      {"service account by e-mail", "a", Claims(), [](GCP& p) { p.ServiceAccounts = {kEmail}; }, ""},
      {"service account by unique id", "a", Claims(), [](GCP& p) { p.ServiceAccounts = {"1008"}; },
       ""},
      {"other service account", "a", Claims(),
       [](GCP& p) { p.ServiceAccounts = {"other@x.iam.gserviceaccount.com"}; },
       "gcp.authorizeToken; invalid gcp token - invalid subject claim"},
      {"third project", "a", Claims({}, {{"project_id", "proj-3"}}),
       [](GCP& p) { p.ProjectIDs = {"proj-1", "proj-2"}; },
       "gcp.authorizeToken; invalid gcp token - invalid project id"},
      {"empty project with a project list", "a", Claims({}, {{"project_id", ""}}),
       [](GCP& p) { p.ProjectIDs = {"proj-1"}; },
       "gcp.authorizeToken; invalid gcp token - invalid project id"},
      {"empty project", "a", Claims({}, {{"project_id", ""}}), nullptr,
       "gcp.authorizeToken; gcp token google.compute_engine.project_id cannot be empty"},
      {"no creation time with an age limit", "a",
       Claims({}, {{"instance_creation_timestamp", nullptr}}),
       [](GCP& p) { p.InstanceAge = Duration(hours(24)); },
       "gcp.authorizeToken; token google.compute_engine.instance_creation_timestamp is too old"},
      {"created an hour ago, half an hour allowed", "a", Claims(),
       [](GCP& p) { p.InstanceAge = Duration(minutes(30)); },
       "gcp.authorizeToken; token google.compute_engine.instance_creation_timestamp is too old"},
      {"created in the year 9999", "a", Claims({}, {{"instance_creation_timestamp", int64_t{253402214400}}}),
       [](GCP& p) { p.InstanceAge = Duration(hours(24)); },
       "gcp.authorizeToken; token google.compute_engine.instance_creation_timestamp is out of range"},
      {"created an hour ago, two hours allowed", "a", Claims(),
       [](GCP& p) { p.InstanceAge = Duration(hours(2)); }, ""},
      {"empty instance id", "a", Claims({}, {{"instance_id", ""}}), nullptr,
       "gcp.authorizeToken; gcp token google.compute_engine.instance_id cannot be empty"},
      {"empty zone", "a", Claims({}, {{"zone", nullptr}}), nullptr,
       "gcp.authorizeToken; gcp token google.compute_engine.zone cannot be empty"},
  };
  std::vector<std::pair<std::string, json>> specs;
  // Keeps the order of the cases, because tokens[i] is matched with cases[i] below.
  for (const Case& c : cases) specs.emplace_back(c.key, c.claims);
  json tokens = MintTokens(specs);
  for (size_t i = 0; i < cases.size(); ++i) {
    // A fresh provisioner for each case keeps one case's edit from affecting the next.
    auto p = New(cases[i].edit);
    auto got = p->authorizeToken(ctx_, tokens[i]);
    if (cases[i].want.empty()) {
      EXPECT_TRUE(got.ok()) << cases[i].name << ": " << got.error().Message();
      continue;
    }
    // Must be fatal, because the lines below read the error. It ends the whole test, so later
    // cases are not run after such a failure.
    ASSERT_FALSE(got.ok()) << cases[i].name;
    EXPECT_EQ(got.error().Message(), cases[i].want) << cases[i].name;
    EXPECT_EQ(Status(got.error()), 401) << cases[i].name;
  }
}

// Follows the whole route of a key file: Init reads the credentials, the first check trades a
// signed assertion for an access token, and that token then serves the ancestry queries. Both the
// verdicts and the assertion itself are examined.
TEST_F(GCPTest, OrganizationWithServiceAccountKey) {
  TempDir dir;
  // A new RSA pair for each run: the private half goes into the key file, and the public half
  // stays aside for the check by PyJWT.
  auto r = Sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
              dir.Path("sa.key") + " && openssl pkey -in " + dir.Path("sa.key") + " -pubout -out " +
              dir.Path("sa.pub"));
  ASSERT_EQ(r.code, 0) << r.out;
  // "token_uri" sends the grant to the local endpoint and thereby also sets the assertion's
  // audience. "project_id" is not read by the client.
  json creds = {{"type", "service_account"},
                {"project_id", "proj-ca"},
                {"private_key_id", "key-1"},
                {"private_key", Slurp(dir.Path("sa.key"))},
                {"client_email", "ca@proj-ca.iam.gserviceaccount.com"},
                {"token_uri", apis.URL() + "/token"}};
  Spit(dir.Path("creds.json"), creds.dump());
  // Has to be set before New, because Init is what opens the key file; TearDown clears it again.
  setenv("GOOGLE_APPLICATION_CREDENTIALS", dir.Path("creds.json").c_str(), 1);

  struct Case {
    const char* project;
    std::string want;
    int status;
  };
  // The status tells a refusal from a failure. A chain that ends at folder 77 or at organization
  // 999 is a clear no, 401; an empty chain or a 503 from the server leaves the question open and
  // gives 500.
  const Case cases[] = {
      {"proj-org", "", 0},
      {"proj-folder", "gcp.authorizeToken; invalid gcp token - project does not belong to organization",
       401},
      {"proj-other", "gcp.authorizeToken; invalid gcp token - project does not belong to organization",
       401},
      {"proj-empty", "gcp.authorizeToken; getAncestry response malformed", 500},
      {"proj-broken", "gcp.authorizeToken: googleapi: got HTTP response code 503", 500},
  };
  std::vector<std::pair<std::string, json>> specs;
  for (const Case& c : cases) specs.emplace_back("a", Claims({}, {{"project_id", c.project}}));
  json tokens = MintTokens(specs);
  // One provisioner serves all the cases, so they share a token cache; with one for each case the
  // count of token requests below would be five.
  auto p = New([](GCP& g) { g.OrganizationID = "123"; });
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto got = p->authorizeToken(ctx_, tokens[i]);
    if (cases[i].want.empty()) {
      EXPECT_TRUE(got.ok()) << cases[i].project << ": " << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got.ok()) << cases[i].project;
    EXPECT_EQ(got.error().Message(), cases[i].want) << cases[i].project;
    EXPECT_EQ(Status(got.error()), cases[i].status) << cases[i].project;
  }
  // One access token served every call.
  EXPECT_EQ(apis.Requests(), 1);

  // The grant's assertion, checked by PyJWT with the account's public key.
  Spit(dir.Path("assertion.jwt"), apis.Assertion());
  // The script takes the public key, the token and the expected audience as arguments. PyJWT's
  // decode checks the signature, the audience and the expiry; the asserts cover what the client
  // chose itself.
  Spit(dir.Path("check.py"), R"(import sys, jwt
pub = open(sys.argv[1]).read()
tok = open(sys.argv[2]).read()
c = jwt.decode(tok, pub, algorithms=["RS256"], audience=sys.argv[3])
assert c["iss"] == "ca@proj-ca.iam.gserviceaccount.com", c
assert c["scope"] == "https://www.googleapis.com/auth/cloud-platform", c
assert c["exp"] - c["iat"] == 3600, c
assert jwt.get_unverified_header(tok)["kid"] == "key-1"
print("ok")
)");
  // The last argument must equal "token_uri" in the key file character for character, since the
  // client copies that value into "aud".
  r = Sh(std::string(pemutil::peer::kPython) + " " + dir.Path("check.py") + " " + dir.Path("sa.pub") +
         " " + dir.Path("assertion.jwt") + " " + apis.URL() + "/token");
  // A failed assert or an exception makes Python exit with a nonzero code, and its output is shown
  // with the failure.
  EXPECT_EQ(r.code, 0) << r.out;
}

// SetUp has cleared the variable that names a key file, so the same organisation check runs here
// with the metadata server's token.
TEST_F(GCPTest, OrganizationWithMetadataCredentials) {
  json tokens = MintTokens({{"a", Claims({}, {{"project_id", "proj-org"}})},
                            {"a", Claims({}, {{"project_id", "proj-other"}})}});
  auto p = New([](GCP& g) { g.OrganizationID = "123"; });
  EXPECT_TRUE(p->authorizeToken(ctx_, tokens[0]).ok());
  EXPECT_FALSE(p->authorizeToken(ctx_, tokens[1]).ok());
  // The refused project needed an ancestry query too, and both queries used one token: its 3600
  // seconds, less the margin of 60, far outlast the test.
  EXPECT_EQ(apis.Requests(), 1);
}

// By default the ID rests on the provisioner's name and the instance ID, here "gcp/my-gcp.4242".
// The two tokens differ in key and "jti" but share that instance, so their IDs agree.
TEST_F(GCPTest, TokenIDs) {
  json tokens = MintTokens({{"a", Claims()}, {"x", Claims({{"jti", "forged"}})}});
  auto p = New();
  auto a = p->GetTokenID(tokens[0]);
  auto forged = p->GetTokenID(tokens[1]);
  ASSERT_TRUE(a.ok() && forged.ok());
  // Same instance, same id; the forged signature is not looked at here.
  EXPECT_EQ(*a, *forged);
  // In this mode the whole token is hashed, so the same two tokens give different IDs.
  auto whole = New([](GCP& g) { g.DisableTrustOnFirstUse = true; });
  auto wa = whole->GetTokenID(tokens[0]), wb = whole->GetTokenID(tokens[1]);
  ASSERT_TRUE(wa.ok() && wb.ok());
  EXPECT_NE(*wa, *wb);
  auto bad = p->GetTokenID("x");
  ASSERT_FALSE(bad.ok());
  // rfind from position 0 tests for a prefix; the rest of the message is the parser's own wording.
  EXPECT_EQ(bad.error().Message().rfind("error parsing token: ", 0), 0u);
}

// Compares the sign options with and without custom names. Options are looked up by position, so a
// change in their order or number breaks this test even when the rules stay the same.
TEST_F(GCPTest, SignOptionsWithoutCustomNames) {
  json tokens = MintTokens({{"a", Claims()}});
  auto open = New();
  auto o = open->AuthorizeSign(ctx_, tokens[0]);
  ASSERT_TRUE(o.ok()) << o.error().Message();
  ASSERT_EQ(o->size(), 8u);
  auto* ext = As<provisionerExtensionOption>((*o)[2]);
  ASSERT_TRUE(ext);
  // "1008" is both "sub" and "azp" in the default claims, so this does not tell which of the two
  // was used.
  EXPECT_EQ(ext->CredentialID, "1008");
  EXPECT_EQ(ext->KeyValuePairs,
            (std::vector<std::string>{"InstanceID", "4242", "InstanceName", "vm-1"}));

  auto p = New([](GCP& g) { g.DisableCustomSANs = true; });
  auto opts = p->AuthorizeSign(ctx_, tokens[0]);
  ASSERT_TRUE(opts.ok()) << opts.error().Message();
  // Five more options than the eight above; the checks on the requested names come with
  // DisableCustomSANs.
  ASSERT_EQ(opts->size(), 13u);
  auto* cn = As<commonNameSliceValidator>((*opts)[0]);
  ASSERT_TRUE(cn);
  // The instance's name and ID, then the two internal DNS names built from name, zone and project.
  EXPECT_EQ(cn->names, (std::vector<std::string>{"vm-1", "4242", "vm-1.c.proj-1.internal",
                                                 "vm-1.us-central1-a.c.proj-1.internal"}));
  x509::CertificateRequest byID;
  byID.Subject.CommonName = "4242";
  // Valid returns an error, so false means that the name is accepted: the instance ID passes here,
  // and a foreign host name is refused below.
  EXPECT_FALSE(cn->Valid(byID));
  x509::CertificateRequest other;
  other.Subject.CommonName = "www.example.com";
  EXPECT_TRUE(cn->Valid(other));
  auto* ips = As<ipAddressesValidator>((*opts)[2]);
  ASSERT_TRUE(ips);
  x509::CertificateRequest withIP;
  // The instance's own names include no IP address, and a request that carries one is refused.
  withIP.IPAddresses = {*x509::IP::Parse("10.0.0.1")};
  EXPECT_TRUE(ips->Valid(withIP));
}

TEST_F(GCPTest, SSHSwitchesAndOptions) {
  json tokens = MintTokens({{"a", Claims()}});
  // The certificate type travels in the context. Plain ctx_ has none and so asks for a host
  // certificate.
  auto userCtx = base::WithValue(ctx_, certTypeKey, std::string("user"));
  auto badCtx = base::WithValue(ctx_, certTypeKey, std::string("other"));

  // Default switches: users refused before the token is read, hosts served.
  auto p = New();
  auto user = p->AuthorizeSSHSign(userCtx, "not a token");
  ASSERT_FALSE(user.ok());
  EXPECT_EQ(user.error().Message(),
            "gcp.AuthorizeSSHSign; sshCA for Users is disabled for gcp provisioner 'my-gcp'");
  auto host = p->AuthorizeSSHSign(ctx_, tokens[0]);
  ASSERT_TRUE(host.ok()) << host.error().Message();
  // The counts differ by type: ten options for a host here, nine for a user below.
  ASSERT_EQ(host->size(), 10u);
  EXPECT_TRUE(As<sshCertOptionsRequireValidator>((*host)[0]));

  // With this configuration even a host certificate is refused, although the provisioner's own
  // switch allows it; the message names no certificate type.
  auto off = New(nullptr, TestConfig(false));
  auto disabled = off->AuthorizeSSHSign(ctx_, tokens[0]);
  ASSERT_FALSE(disabled.ok());
  EXPECT_EQ(disabled.error().Message(), "gcp.AuthorizeSSHSign; sshCA is disabled for gcp provisioner 'my-gcp'");

  // A switch set before Init is kept; the default replaces only an absent one.
  auto noHosts = New([](GCP& g) { g.DisableSSHCAHost = true; });
  auto h = noHosts->AuthorizeSSHSign(ctx_, tokens[0]);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().Message(),
            "gcp.AuthorizeSSHSign; sshCA for Hosts is disabled for gcp provisioner 'my-gcp'");

  auto users = New([](GCP& g) { g.DisableSSHCAUser = false; });
  auto u = users->AuthorizeSSHSign(userCtx, tokens[0]);
  ASSERT_TRUE(u.ok()) << u.error().Message();
  ASSERT_EQ(u->size(), 9u);
  auto* check = As<sshCertOptionsValidator>((*u)[2]);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->want.CertType, "user");
  // The principals come from the service account: "sa_" with its unique ID 1008, then its e-mail
  // address.
  EXPECT_EQ(check->want.Principals, (std::vector<std::string>{"sa_1008", kEmail}));
  auto* t = As<SSHCertificateOptions>((*u)[0]);
  ASSERT_TRUE(t);
  sshutil::Options out;
  // Runs the option functions as a signer would, so that the rendered certificate lands in
  // out.cert_buffer. Each returns an error, and false means success.
  for (const auto& fn : t->Options(SignSSHOptions{})) ASSERT_FALSE(fn(sshutil::CertificateRequest{}, out));
  json cert = json::parse(out.cert_buffer);
  EXPECT_EQ(cert["keyId"], kEmail);
  EXPECT_EQ(cert["principals"], json::array({"sa_1008", kEmail}));
  // Checks how many extensions the user certificate gets, not which ones.
  EXPECT_EQ(cert["extensions"].size(), 5u);

  // The token is valid and user certificates are switched on, so the type "other" is the one thing
  // left to refuse.
  auto invalid = users->AuthorizeSSHSign(badCtx, tokens[0]);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().Message(), "gcp.AuthorizeSSHSign; invalid requested certType");
  // The type is judged after the token: a bad token fails first.
  auto badToken = users->AuthorizeSSHSign(badCtx, "x");
  ASSERT_FALSE(badToken.ok());
  // Asserts just that another error came first, leaving the parser's wording open.
  EXPECT_NE(badToken.error().Message(), "gcp.AuthorizeSSHSign; invalid requested certType");
}

}  // namespace
}  // namespace gcp_test
}  // namespace klev::provisioner

// Signed cloud identities against local stand-ins of the metadata services,
// Google's key set and Microsoft's OpenID configuration, all on 127.0.0.1.
// GCP and Azure tokens are minted by PyJWT (identity_mint.py); the AWS
// document is signed by a test certificate's key with the openssl CLI.
#include "pkg/environment/identity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/base64.h"
#include "certificates/authority/provisioner/cloud.h"
#include "crypto/pemutil/testing.h"
#include "pkg/environment/testing.h"
#include "internal/testenv/paths.h"

namespace klev::environment {
namespace {

using pemutil::peer::kPython;
using pemutil::peer::Sh;
using pemutil::peer::Slurp;
using pemutil::peer::Spit;
using pemutil::peer::TempDir;
using testing::LocalServer;

// Goes into the "tid" claim and the issuer URL of the Azure tokens alike, and is expected back in
// the error text of the unknown-issuer case.
constexpr char kTenant[] = "72f988bf-86f1-41af-91ab-2d7cd011db47";
// Serves both as the audience in most Azure tokens and as the resource the reader should ask for.
// The trailing slash counts: the query check further down expects it as a final %2F.
constexpr char kPublic[] = "https://management.azure.com/";
constexpr char kUSGov[] = "https://management.usgovcloudapi.net/";
// Mint signs exactly these bytes and the document route serves them, so one constant feeds both.
// accountId, instanceId and region are the values expected back in the AWS identity.
constexpr char kDocument[] =
    R"({"accountId":"123456789012","architecture":"x86_64","availabilityZone":"us-east-1a",)"
    R"("imageId":"ami-0abc","instanceId":"i-1234567890abcdef0","instanceType":"t3.micro",)"
    R"("pendingTime":"2026-12-01T10:00:00Z","privateIp":"10.0.0.12","region":"us-east-1",)"
    R"("version":"2017-09-30"})";

// Everything minted once for the whole binary.
struct Minted {
  // goodCert belongs to the key that signed the document, so signature verifies under it alone;
  // otherCert comes from an unrelated key.
  std::string goodCert, otherCert, signature;  // PEM, PEM, base64
  nlohmann::json gcpKeys, azureKeys;
  std::map<std::string, std::string> tokens;
};

// The function-local static runs the costly key generation once per process, even with several
// callers at a time. The object is never freed, so route handlers may keep references into it for
// as long as they like.
const Minted& Mint() {
  static Minted* m = [] {
    // The lambda returns a pointer, and gtest's ASSERT macros work only in functions returning
    // void. Hence the EXPECTs: a failed command is reported, but the steps after it still run.
    auto* out = new Minted;
    TempDir dir;
    for (const char* name : {"good", "other"}) {
      // -nodes leaves the key unencrypted, so that openssl asks for no passphrase and the signing
      // step can read the key directly.
      auto r = Sh(std::string("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=aws-") + name +
                  " -days 2 -keyout " + dir.Path(std::string(name) + ".key") + " -out " +
                  dir.Path(std::string(name) + ".crt"));
      EXPECT_EQ(r.code, 0) << r.out;
    }
    Spit(dir.Path("doc.json"), kDocument);
    auto r = Sh("openssl dgst -sha256 -sign " + dir.Path("good.key") + " -out " +
                dir.Path("doc.sig") + " " + dir.Path("doc.json"));
    EXPECT_EQ(r.code, 0) << r.out;
    out->goodCert = Slurp(dir.Path("good.crt"));
    out->otherCert = Slurp(dir.Path("other.crt"));
    std::string sig = Slurp(dir.Path("doc.sig"));
    // The signature file is raw binary, while the signature route answers in text, so it is
    // encoded here once.
    out->signature = base::Base64Encode({reinterpret_cast<const uint8_t*>(sig.data()), sig.size()});

    // Builds the claims of a GCP token. iat is derived from exp so that the lifetime stays one
    // hour: 300 gives an iat offset of -3300, and -30 gives -3630, which makes an expired token
    // old rather than malformed.
    auto gcp = [](nlohmann::json ce, int exp_offset = 300, std::string iss = "https://accounts.google.com") {
      return nlohmann::json{{"iss", iss},
                            {"aud", "ca-url/1.0/sign#gcp/"},
                            {"sub", "1234"},
                            {"azp", "1234"},
                            {"email", "sa@proj.iam.gserviceaccount.com"},
                            {"email_verified", true},
                            {"exp_offset", exp_offset},
                            {"iat_offset", exp_offset - 3600},
                            {"google", {{"compute_engine", ce}}}};
    };
    // instance_id and zone come back as the instance and location of the accepted GCP identity;
    // the other fields are not checked there.
    nlohmann::json ce = {{"instance_id", "4520031799277581759"},
                         {"instance_name", "vm-1"},
                         {"instance_creation_timestamp", 1700000000},
                         {"project_id", "proj-1"},
                         {"project_number", 123456},
                         {"zone", "europe-west1-b"}};
    nlohmann::json noZone = ce;
    noZone["zone"] = "";
    // Copied from noZone, so both fields are empty. The expected error names instance_id, which
    // pins the order of the checks: the instance id is looked at before the zone.
    nlohmann::json noIDNoZone = noZone;
    noIDNoZone["instance_id"] = "";
    // aud is a JSON value and not a string, so that a case can pass one audience or a list.
    // "oid-1" is what GetAzureObjectID must later return.
    auto azure = [](std::string iss, nlohmann::json aud, int exp_offset = 3600) {
      return nlohmann::json{{"iss", iss},   {"aud", aud},   {"sub", "oid-1"},
                            {"oid", "oid-1"}, {"tid", kTenant}, {"appid", "app"},
                            {"ver", "2.0"}, {"exp_offset", exp_offset}, {"nbf_offset", -60},
                            {"iat_offset", -60}};
    };
    std::string tid = kTenant;
    // A vector rather than a map, because results are matched to names by position. "key" picks
    // the signing key and "kid" the id written on the token; they differ on purpose in some cases.
    // gcp-second-key is signed by g2 under the id "shared", and azure-foreign-key by g1 while
    // claiming a1.
    std::vector<std::pair<std::string, nlohmann::json>> tokens = {
        {"gcp", {{"key", "g1"}, {"kid", "g1"}, {"claims", gcp(ce)}}},
        {"gcp-second-key", {{"key", "g2"}, {"kid", "shared"}, {"claims", gcp(ce)}}},
        {"gcp-expired-30s", {{"key", "g1"}, {"kid", "g1"}, {"claims", gcp(ce, -30)}}},
        {"gcp-expired-2m", {{"key", "g1"}, {"kid", "g1"}, {"claims", gcp(ce, -120)}}},
        {"gcp-unknown-kid", {{"key", "g1"}, {"kid", "nope"}, {"claims", gcp(ce)}}},
        {"gcp-wrong-issuer", {{"key", "g1"}, {"kid", "g1"}, {"claims", gcp(ce, 300, "https://evil")}}},
        {"gcp-no-zone", {{"key", "g1"}, {"kid", "g1"}, {"claims", gcp(noZone)}}},
        {"gcp-no-id-no-zone", {{"key", "g1"}, {"kid", "g1"}, {"claims", gcp(noIDNoZone)}}},
        {"azure-china-v2",
         {{"key", "a1"}, {"kid", "a1"}, {"claims", azure("https://login.chinacloudapi.cn/" + tid + "/v2.0", kPublic)}}},
        {"azure-sts",
         {{"key", "a1"}, {"kid", "a1"}, {"claims", azure("https://sts.windows.net/" + tid + "/", kPublic)}}},
        {"azure-usgov",
         {{"key", "a1"}, {"kid", "a1"}, {"claims", azure("https://login.microsoftonline.us/" + tid + "/v2.0", kUSGov)}}},
        {"azure-unknown-issuer",
         {{"key", "a1"}, {"kid", "a1"}, {"claims", azure("https://evil.example/" + tid + "/", kPublic)}}},
        {"azure-wrong-resource",
         {{"key", "a1"},
          {"kid", "a1"},
          {"claims", azure("https://sts.windows.net/" + tid + "/",
                           nlohmann::json::array({"https://vault.azure.net", "api://x"}))}}},
        {"azure-expired",
         {{"key", "a1"}, {"kid", "a1"}, {"claims", azure("https://sts.windows.net/" + tid + "/", kPublic, -600)}}},
        {"azure-foreign-key",
         {{"key", "g1"}, {"kid", "a1"}, {"claims", azure("https://sts.windows.net/" + tid + "/", kPublic)}}},
    };
    // The explicit array() calls are needed. A brace list whose elements are all two-element
    // arrays starting with a string becomes a JSON object, so plain braces would turn the
    // published pairs into members. The order of the pairs also fixes the key indices 0 to 3 used
    // below.
    nlohmann::json req = {{"keys", nlohmann::json::array({"g1", "g2", "a1"})},
                          {"published", nlohmann::json::array({nlohmann::json::array({"g1", "g1"}),
                                                               nlohmann::json::array({"g1", "shared"}),
                                                               nlohmann::json::array({"g2", "shared"}),
                                                               nlohmann::json::array({"a1", "a1"})})},
                          {"tokens", nlohmann::json::array()}};
    for (const auto& [name, t] : tokens) req["tokens"].push_back(t);
    Spit(dir.Path("req.json"), req.dump());
    // Standard error is dropped because the output is parsed as one JSON value and any stray
    // warning would spoil it.
    r = Sh(std::string(kPython) + (std::string(" ") + KLEV_SOURCE_DIR + "/src/pkg/environment/identity_mint.py ") +
           dir.Path("req.json") + " 2>/dev/null");
    EXPECT_EQ(r.code, 0) << r.out;
    // Parsing throws on text that is not JSON. A throw leaves the static uninitialised, so the
    // next call of Mint starts over.
    nlohmann::json res = nlohmann::json::parse(r.out);
    // Relies on the script answering in request order: tokens[i] names res["tokens"][i].
    for (size_t i = 0; i < tokens.size(); ++i) out->tokens[tokens[i].first] = res["tokens"][i];
    // Google's set: g1 twice (as "g1" and "shared") and g2 as "shared".
    out->gcpKeys = {{"keys", {res["jwks"]["keys"][0], res["jwks"]["keys"][1], res["jwks"]["keys"][2]}}};
    // Index 3 is a1, the last published pair. As g1 is not in this set, the signature of
    // azure-foreign-key finds no key that verifies it.
    out->azureKeys = {{"keys", {res["jwks"]["keys"][3]}}};
    return out;
  }();
  return *m;
}

// One double for every service the readers reach.
class CloudIdentity : public ::testing::Test {
 protected:
  // AWS
  int awsStatus = 200;
  // GCP
  std::string gcpToken;
  // Azure
  int openIDStatus = 200;
  // The handlers read these fields on each request, so a test can change an answer after SetUp. No
  // lock guards them: set them between calls, not while one is under way.
  std::string environment = "AzurePublicCloud";
  std::string azureTokenBody;

  LocalServer srv;
  Settings settings;
  // Taken when the fixture is constructed, before SetUp replaces the process-wide settings, so
  // TearDown can put back what was there.
  provisioner::CloudSettings saved = provisioner::GetCloudSettings();

  // Registers the routes, starts the server and only then points the provisioner's and the
  // reader's settings at its URL. A test that needs other settings changes them before it builds
  // its reader.
  void SetUp() override {
    const Minted& m = Mint();
    // The three AWS routes share awsStatus but keep sending their normal bodies, so with 500
    // nothing except the status tells the reader that the answer is bad.
    srv.Put("/latest/api/token", [this](const httplib::Request&, httplib::Response& res) {
      res.status = awsStatus;
      res.set_content("api-token", "text/plain");
    });
    srv.Get("/latest/dynamic/instance-identity/document", [this](const httplib::Request&, httplib::Response& res) {
      res.status = awsStatus;
      res.set_content(kDocument, "text/plain");
    });
    srv.Get("/latest/dynamic/instance-identity/signature", [this, &m](const httplib::Request&, httplib::Response& res) {
      res.status = awsStatus;
      res.set_content(m.signature, "text/plain");
    });
    // The newline after the token is deliberate: the accepted GCP cases also show that the reader
    // copes with trailing white space.
    srv.Get("/computeMetadata/v1/instance/service-accounts/default/identity",
            [this](const httplib::Request&, httplib::Response& res) { res.set_content(gcpToken + "\n", "text/plain"); });
    // The max-age keeps background refreshes out of the fetch counts. 19213 s is above an hour, so
    // the jitter is one hour and the first refresh comes no sooner than about 15613 s after the
    // fetch.
    srv.Get("/oauth2/v3/certs", [&m](const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "public, max-age=19213, must-revalidate");
      res.set_content(m.gcpKeys.dump(), "application/json");
    });
    // srv.URL() is evaluated when the request arrives, thus after Start. The body stays a
    // well-formed configuration under any openIDStatus, so a refusal can rest on the status alone.
    srv.Get("/common/v2.0/.well-known/openid-configuration", [this](const httplib::Request&, httplib::Response& res) {
      res.status = openIDStatus;
      res.set_content(nlohmann::json{{"issuer", "https://login.microsoftonline.com/{tenantid}/v2.0"},
                                     {"jwks_uri", srv.URL() + "/common/discovery/v2.0/keys"}}
                          .dump(),
                      "application/json");
    });
    srv.Get("/common/discovery/v2.0/keys", [&m](const httplib::Request&, httplib::Response& res) {
      res.set_content(m.azureKeys.dump(), "application/json");
    });
    // This route insists on "True" with a capital T and the token route below on "true". The
    // comparison is exact, so a reader that sent one spelling to both would get a 400 from one of
    // them.
    srv.Get("/metadata/instance/compute/azEnvironment", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("Metadata") != "True") {
        res.status = 400;
        return;
      }
      res.set_content(environment, "text/plain");
    });
    srv.Get("/metadata/identity/oauth2/token", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("Metadata") != "true") {
        res.status = 400;
        return;
      }
      res.set_content(azureTokenBody, "application/json");
    });
    srv.Start();

    provisioner::CloudSettings p = saved;
    p.AWSMetadataURL = srv.URL();
    p.GCPMetadataURL = srv.URL();
    // The provisioner trusts goodCert in all tests. Only settings.AWSCertificates varies, which
    // lets a test fail the reader's own check while the provisioner's still passes.
    p.AWSIIDRoots = m.goodCert;
    provisioner::SetCloudSettings(p);

    settings.MetadataURL = srv.URL();
    settings.GCPMetadataURL = srv.URL();
    settings.AWSCertificates = m.goodCert;
    settings.GoogleKeySetURL = srv.URL() + "/oauth2/v3/certs";
    settings.MicrosoftOpenIDConfigurationURL = srv.URL() + "/common/v2.0/.well-known/openid-configuration";
  }
  // The provisioner settings outlive the fixture; without this, later tests in the process would
  // talk to a server that is gone.
  void TearDown() override { provisioner::SetCloudSettings(saved); }

  // Wraps a token in the answer of the token route, with the numbers as JSON strings. "resource"
  // is always the public one, even around the azure-usgov token; that token is still accepted, so
  // the decision rests on its own audience claim.
  static std::string TokenAnswer(const std::string& token) {
    return nlohmann::json{{"access_token", token}, {"client_id", "c"},    {"expires_in", "86399"},
                          {"expires_on", "1700000000"}, {"ext_expires_in", "86399"},
                          {"not_before", "1699913600"}, {"resource", kPublic}, {"token_type", "Bearer"}}
        .dump();
  }
};

TEST_F(CloudIdentity, AWSDocumentVerifiedByACarriedCertificate) {
  CloudIdentityReader reader(settings);
  auto id = reader.GetCloudIdentity("AWS");
  ASSERT_TRUE(id.ok()) << id.error().Message();
  // The qualifier is needed: inside a test, plain CloudIdentity names the fixture. The string
  // member called environment does not get in the way, since lookup before :: ignores variables,
  // and the type declared directly in the namespace wins over the fixture in the unnamed one.
  EXPECT_EQ(*id, (environment::CloudIdentity{"123456789012", "i-1234567890abcdef0", "us-east-1", ""}));
}

TEST_F(CloudIdentity, AWSDocumentNoCarriedCertificateVerifies) {
  // The provisioner's own set verifies it and the token's HMAC passes; the
  // carried set does not know the signer.
  settings.AWSCertificates = Mint().otherCert;
  CloudIdentityReader reader(settings);
  auto id = reader.GetCloudIdentity("AWS");
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().Message(),
            "failed getting AWS instance identity document: error validating identity document signature");
}

TEST_F(CloudIdentity, AWSFailures) {
  {
    // The PEM frame is well formed but its body decodes to three zero bytes, which is no
    // certificate. The constructor reports nothing; the error surfaces in GetCloudIdentity, and
    // only its prefix is compared because the rest comes from the parser.
    settings.AWSCertificates = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    CloudIdentityReader reader(settings);
    auto id = reader.GetCloudIdentity("AWS");
    ASSERT_FALSE(id.ok());
    EXPECT_TRUE(id.error().Message().starts_with(
        "failed getting AWS instance identity document: failed reading AWS certificates: "))
        << id.error().Message();
  }
  {
    // Puts the valid certificate back so that the status is the only cause left for the failure. A
    // new reader is built for the changed settings.
    settings.AWSCertificates = Mint().goodCert;
    awsStatus = 500;
    CloudIdentityReader reader(settings);
    auto id = reader.GetCloudIdentity("AWS");
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().Message(), "failed getting AWS instance identity document: failed getting identity");
  }
}

TEST_F(CloudIdentity, GCPTokens) {
  const auto& t = Mint().tokens;
  const std::string prefix = "failed getting GCP instance identity document: ";
  // The two expired cases bracket the tolerance on exp: 30 s past is accepted, 120 s past is
  // refused. The GCP errors are compared whole, so they must not carry the offending claim that
  // the Azure errors append.
  struct Case {
    std::string token;
    std::string wantErr;  // prefix of the error; empty: accepted
  } cases[] = {
      {"gcp", ""},
      {"gcp-second-key", ""},  // the second key of its id verifies
      {"gcp-expired-30s", ""},
      {"gcp-expired-2m", prefix + "invalid gcp token payload: jwt: validation failed, token is expired (exp)"},
      {"gcp-wrong-issuer", prefix + "invalid gcp token payload: jwt: validation failed, invalid issuer claim (iss)"},
      {"gcp-unknown-kid",
       prefix + "failed to validate GCP identity token payload: cannot find key for kid nope"},
      {"gcp-no-zone", prefix + "GCP identity token google.compute_engine.zone cannot be empty"},
      {"gcp-no-id-no-zone", prefix + "GCP identity token google.compute_engine.instance_id cannot be empty"},
  };
  // One reader serves all cases, so a refused token must not disturb the ones after it, and the
  // fetch count at the end covers the whole table.
  CloudIdentityReader reader(settings);
  for (const Case& c : cases) {
    gcpToken = t.at(c.token);
    auto id = reader.GetCloudIdentity("GCP");
    if (c.wantErr.empty()) {
      ASSERT_TRUE(id.ok()) << c.token << ": " << id.error().Message();
      EXPECT_EQ(*id, (environment::CloudIdentity{"", "4520031799277581759", "europe-west1-b", ""}));
    } else {
      ASSERT_FALSE(id.ok()) << c.token;
      EXPECT_EQ(id.error().Message(), c.wantErr) << c.token;
    }
  }
  // One key-set fetch for all of them.
  EXPECT_EQ(srv.Count("/oauth2/v3/certs"), 1);
}

// Six threads race for the first use of one reader. Each must succeed, so a thread that arrives
// during the preparation has to wait for its result, and the single fetch shows that none repeated
// it.
TEST_F(CloudIdentity, ConcurrentCallersShareOnePreparation) {
  gcpToken = Mint().tokens.at("gcp");
  CloudIdentityReader reader(settings);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] { ok += reader.GetCloudIdentity("GCP").ok(); });
  // The threads borrow reader and ok by reference, so they must be joined before the count is read
  // and the reader goes out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 6);
  EXPECT_EQ(srv.Count("/oauth2/v3/certs"), 1);
}

TEST_F(CloudIdentity, GCPKeyStorePreparationIsFinal) {
  settings.GoogleKeySetURL = srv.URL() + "/missing";
  // With srv stopped, no token can be fetched either. That the error still speaks of the key store
  // shows that the key store is prepared before the token is requested.
  srv.Stop();
  LocalServer failing;
  // The body is a valid, empty key set, so only the 404 can make the fetch fail.
  failing.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(R"({"keys":[]})", "application/json");
  });
  failing.Start();
  settings.GoogleKeySetURL = failing.URL() + "/missing";
  CloudIdentityReader reader(settings);
  gcpToken = Mint().tokens.at("gcp");
  for (int i = 0; i < 2; ++i) {
    auto id = reader.GetCloudIdentity("GCP");
    ASSERT_FALSE(id.ok());
    EXPECT_TRUE(id.error().Message().starts_with(
        "failed getting GCP instance identity document: failed preparing GCP key store: error reading "))
        << id.error().Message();
  }
  // Two calls but one request: the reader keeps the failure of its first preparation and returns
  // it again without retrying.
  EXPECT_EQ(failing.Count("/missing"), 1);
}

TEST_F(CloudIdentity, AzureIssuersInOrder) {
  CloudIdentityReader reader(settings);
  azureTokenBody = TokenAnswer(Mint().tokens.at("azure-china-v2"));
  auto id = reader.GetCloudIdentity("Azure");
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_EQ(GetAzureObjectID(&*id), "oid-1");
  EXPECT_EQ(GetAzureObjectID(nullptr), "");

  azureTokenBody = TokenAnswer(Mint().tokens.at("azure-sts"));
  EXPECT_TRUE(reader.GetCloudIdentity("Azure").ok());

  azureTokenBody = TokenAnswer(Mint().tokens.at("azure-unknown-issuer"));
  id = reader.GetCloudIdentity("Azure");
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().Message(),
            "failed getting Azure instance identity document: failed to validate azure token payload: "
            "jwt: validation failed, invalid issuer claim (iss): \"https://evil.example/" +
                std::string(kTenant) + "/\"");

  azureTokenBody = TokenAnswer(Mint().tokens.at("azure-wrong-resource"));
  id = reader.GetCloudIdentity("Azure");
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().Message(),
            "failed getting Azure instance identity document: failed to validate azure token payload: "
            "jwt: validation failed, invalid audience claim (aud): [\"https://vault.azure.net\" \"api://x\"]");

  azureTokenBody = TokenAnswer(Mint().tokens.at("azure-expired"));
  id = reader.GetCloudIdentity("Azure");
  ASSERT_FALSE(id.ok());
  // The time depends on when the token was minted, so only the century digits of the year are
  // matched.
  EXPECT_NE(id.error().Message().find("token is expired (exp): not after 20"), std::string::npos)
      << id.error().Message();

  // The id a1 does find a key, but g1 made the signature, so verification fails and no candidate
  // is left. The message is the one for having no usable key, not one about claims.
  azureTokenBody = TokenAnswer(Mint().tokens.at("azure-foreign-key"));
  id = reader.GetCloudIdentity("Azure");
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().Message(),
            "failed getting Azure instance identity document: no key available to validate azure token");

  // The environment was read once; the configuration and key set once.
  EXPECT_EQ(srv.Count("/metadata/instance/compute/azEnvironment"), 1);
  EXPECT_EQ(srv.Count("/common/v2.0/.well-known/openid-configuration"), 1);
  EXPECT_EQ(srv.Count("/common/discovery/v2.0/keys"), 1);
  auto env = srv.For("/metadata/instance/compute/azEnvironment");
  EXPECT_EQ(env[0].query, "api-version=2021-02-01&format=text");
  auto token = srv.For("/metadata/identity/oauth2/token");
  // The resource must be percent-encoded as a query value, including its colon and slashes.
  EXPECT_EQ(token[0].query, "api-version=2018-02-01&resource=https%3A%2F%2Fmanagement.azure.com%2F");
}

TEST_F(CloudIdentity, AzureEnvironmentChoosesTheResource) {
  {
    // The token's audience is the US government resource, so it passes only if the reader derives
    // the expected audience from the environment and not from a fixed default.
    environment = "AzureUSGovernment";
    azureTokenBody = TokenAnswer(Mint().tokens.at("azure-usgov"));
    CloudIdentityReader reader(settings);
    auto id = reader.GetCloudIdentity("Azure");
    ASSERT_TRUE(id.ok()) << id.error().Message();
    EXPECT_EQ(reader.azureEnvironment(), "AzureUSGovernment");
    EXPECT_EQ(reader.azureResource(), kUSGov);
    EXPECT_EQ(srv.For("/metadata/identity/oauth2/token").back().query,
              "api-version=2018-02-01&resource=https%3A%2F%2Fmanagement.usgovcloudapi.net%2F");
  }
  {
    // The name is matched exactly, without trimming: the newline alone makes it unknown, unlike
    // the newline after a GCP token. A new reader is needed because each one reads the environment
    // once.
    environment = "AzureUSGovernment\n";  // not in the table: the public cloud
    azureTokenBody = TokenAnswer(Mint().tokens.at("azure-sts"));
    CloudIdentityReader reader(settings);
    auto id = reader.GetCloudIdentity("Azure");
    ASSERT_TRUE(id.ok()) << id.error().Message();
    EXPECT_EQ(reader.azureResource(), kPublic);
  }
}

TEST_F(CloudIdentity, AzureFailures) {
  {
    // "expires_in" must be a decimal text inside a JSON string.
    nlohmann::json answer = nlohmann::json::parse(TokenAnswer(Mint().tokens.at("azure-sts")));
    // Replaces the string "86399" by the number 86399; the value is the same and only the JSON
    // type is wrong.
    answer["expires_in"] = 86399;
    azureTokenBody = answer.dump();
    CloudIdentityReader reader(settings);
    auto id = reader.GetCloudIdentity("Azure");
    ASSERT_FALSE(id.ok());
    EXPECT_TRUE(id.error().Message().starts_with(
        "failed getting Azure instance identity document: failed getting Azure identity token: "
        "failed unmarshaling identity token response: "))
        << id.error().Message();
  }
  {
    // An error page is no configuration, and the failure is final.
    openIDStatus = 500;
    // The server lives for the whole test and may already have counted a request from the block
    // above, so the check uses the difference.
    int before = srv.Count("/common/v2.0/.well-known/openid-configuration");
    CloudIdentityReader reader(settings);
    // azureTokenBody still holds the bad answer of the first block, yet the key store error is
    // expected: preparation comes before the token request.
    for (int i = 0; i < 2; ++i) {
      auto id = reader.GetCloudIdentity("Azure");
      ASSERT_FALSE(id.ok());
      EXPECT_EQ(id.error().Message(),
                "failed getting Azure instance identity document: failed preparing Azure key store: "
                "failed reading response from \"" +
                    settings.MicrosoftOpenIDConfigurationURL + "\": unexpected status 500");
    }
    EXPECT_EQ(srv.Count("/common/v2.0/.well-known/openid-configuration"), before + 1);
  }
  {
    openIDStatus = 200;
    // Nothing is expected to listen on port 1, so connecting fails at once. The OpenID address
    // still points at srv, which leaves the environment lookup as the step that fails.
    settings.MetadataURL = "http://127.0.0.1:1";
    CloudIdentityReader reader(settings);
    auto id = reader.GetCloudIdentity("Azure");
    ASSERT_FALSE(id.ok());
    EXPECT_TRUE(id.error().Message().starts_with(
        "failed getting Azure instance identity document: failed getting Azure environment: "
        "failed getting Azure instance environment: "))
        << id.error().Message();
    EXPECT_EQ(reader.azureEnvironment(), "");
  }
}

TEST_F(CloudIdentity, OtherProvidersAreNotSupported) {
  CloudIdentityReader reader(settings);
  for (const char* p : {"DigitalOcean", "Hetzner", ""}) {
    auto id = reader.GetCloudIdentity(p);
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().Message(), base::Sprintf("cloud provider %q identity document retrieval "
                                                  "currently not supported",
                                                  std::string(p)));
  }
  // The refusal comes before any network access, for the empty name as well.
  EXPECT_TRUE(srv.Requests().empty());
}

TEST(ContextualizeError, AddsTheOffendingClaim) {
  // The expected texts end in "+0000 UTC", so the local zone must be UTC; tzset makes the C
  // library take up the new value before a time is printed.
  setenv("TZ", "UTC", 1);
  tzset();
  jose::Claims c;
  c.issuer = "iss";
  c.subject = "sub";
  c.id = "jti";
  c.audience = {"a", "b"};
  // The quarter second checks that fractions print without trailing zeros, as .25. issued_at has
  // none and must print no fraction at all.
  base::Time t = *base::ParseRFC3339("2026-12-15T10:00:00.25Z");
  c.expiry = t;
  c.not_before = t;
  c.issued_at = *base::ParseRFC3339("2026-12-15T10:00:00Z");
  struct Case {
    base::Error err;
    std::string suffix;
  } cases[] = {
      {jose::ErrInvalidIssuer, ": \"iss\""},
      {jose::ErrInvalidSubject, ": \"sub\""},
      {jose::ErrInvalidID, ": \"jti\""},
      {jose::ErrInvalidAudience, ": [\"a\" \"b\"]"},
      {jose::ErrNotValidYet, ": not before 2026-12-15 10:00:00.25 +0000 UTC"},
      {jose::ErrExpired, ": not after 2026-12-15 10:00:00.25 +0000 UTC"},
      {jose::ErrIssuedInTheFuture, ": issued at 2026-12-15 10:00:00 +0000 UTC"},
  };
  for (const Case& k : cases) {
    base::Error got = contextualizeError(k.err, c);
    EXPECT_EQ(got.Message(), k.err.Message() + k.suffix);
    // The added text must not hide the error it wraps: callers can still test for the sentinel.
    EXPECT_TRUE(base::Is(got, k.err));
  }
  base::Error other = base::New("other");
  // An error outside the table comes back unchanged, and on the next line no error stays no error.
  EXPECT_EQ(contextualizeError(other, c), other);
  EXPECT_FALSE(contextualizeError({}, c));
}

}  // namespace
}  // namespace klev::environment

// The cloud instance-identity tokens against local metadata doubles: an
// EC2 metadata service (API tokens, documents signed with the openssl CLI),
// a GCP metadata server and an Azure instance metadata service, all on
// 127.0.0.1. The AWS tokens are verified by PyJWT with the signature bytes
// as the HS256 key.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "base/base64.h"
#include "certificates/authority/provisioner/kinds.h"
#include "crypto/jose/jose.h"
#include "crypto/pemutil/testing.h"
#include "crypto/x509util/json.h"

namespace klev::provisioner {
namespace {

using pemutil::peer::kPython;
using pemutil::peer::Sh;
using pemutil::peer::Slurp;
using pemutil::peer::Spit;
using pemutil::peer::TempDir;

constexpr char kCA[] = "https://ca.example.com:9000/some/path?q=1";
constexpr char kDocument[] =
    "{\n  \"accountId\" : \"123456789012\",\n  \"architecture\" : \"x86_64\",\n"
    "  \"availabilityZone\" : \"us-east-1a\",\n  \"billingProducts\" : null,\n"
    "  \"imageId\" : \"ami-0abcdef1234567890\",\n  \"instanceId\" : \"i-1234567890abcdef0\",\n"
    "  \"instanceType\" : \"t3.micro\",\n  \"pendingTime\" : \"2026-12-01T10:00:00Z\",\n"
    "  \"privateIp\" : \"10.0.0.12\",\n  \"region\" : \"us-east-1\",\n"
    "  \"version\" : \"2017-09-30\"\n}";

struct Seen {
  std::string method, path, query;
  httplib::Headers headers;
};

// One double for the three providers' metadata paths.
class MetadataDouble {
 public:
  // The AWS behaviour.
  int tokenStatus = 200;
  std::string apiToken = "AQAEAFake+token/==";
  int documentStatus = 200;
  std::string document = kDocument;
  std::string signature;  // the base64 text as served
  // The GCP and Azure behaviour.
  int gcpStatus = 200;
  std::string gcpBody = "header.payload.signature\n";
  std::string azureEnvironment = "AzurePublicCloud";
  std::string azureTokenBody =
      R"({"access_token":"azure.jwt.token","client_id":"c","expires_in":"86399",)"
      R"("expires_on":"1700000000","ext_expires_in":"86399","not_before":"1699913600",)"
      R"("resource":"r","token_type":"Bearer"})";
  // Delays every answer (for the time limits).
  std::chrono::milliseconds delay{0};

  MetadataDouble() {
    srv_.Put("/latest/api/token", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      if (tokenStatus >= 400 || req.get_header_value("X-aws-ec2-metadata-token-ttl-seconds") != "30") {
        res.status = tokenStatus >= 400 ? tokenStatus : 400;
        return;
      }
      res.set_content(apiToken, "text/plain");
    });
    auto aws = [this](std::string body) {
      return [this, body = std::move(body)](const httplib::Request& req, httplib::Response& res) {
        Record(req);
        std::string token = req.get_header_value("X-aws-ec2-metadata-token");
        if (!token.empty() && token != apiToken) {
          res.status = 401;
          return;
        }
        res.status = documentStatus;
        if (documentStatus < 400) res.set_content(body == "doc" ? document : signature, "text/plain");
      };
    };
    srv_.Get("/latest/dynamic/instance-identity/document", aws("doc"));
    srv_.Get("/latest/dynamic/instance-identity/signature", aws("sig"));
    srv_.Get("/computeMetadata/v1/instance/service-accounts/default/identity",
             [this](const httplib::Request& req, httplib::Response& res) {
               Record(req);
               if (req.get_header_value("Metadata-Flavor") != "Google") {
                 res.status = 403;
                 return;
               }
               res.status = gcpStatus;
               res.set_content(gcpBody, "text/plain");
             });
    srv_.Get("/metadata/instance/compute/azEnvironment",
             [this](const httplib::Request& req, httplib::Response& res) {
               Record(req);
               if (req.get_header_value("Metadata") != "True") {
                 res.status = 400;
                 return;
               }
               res.set_content(azureEnvironment, "text/plain");
             });
    srv_.Get("/metadata/identity/oauth2/token",
             [this](const httplib::Request& req, httplib::Response& res) {
               Record(req);
               if (req.get_header_value("Metadata") != "true") {
                 res.status = 400;
                 return;
               }
               res.set_content(azureTokenBody, "application/json");
             });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~MetadataDouble() {
    srv_.stop();
    thread_.join();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const auto& s : Requests()) out.push_back(s.method + " " + s.path);
    return out;
  }

 private:
  void Record(const httplib::Request& req) {
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    std::string query;
    auto q = req.target.find('?');
    if (q != std::string::npos) query = req.target.substr(q + 1);
    std::lock_guard lock(mu_);
    seen_.push_back({req.method, req.path, query, req.headers});
  }

  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// A test RSA key and certificate, the document's signature made by
// `openssl dgst`, and the certificate as the "iidRoots" file.
class Keys {
 public:
  Keys() {
    auto r = Sh("cd " + dir.path() +
                " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem"
                " -subj /CN=iid-test -days 2 >/dev/null 2>&1"
                " && openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem"
                " -subj /CN=iid-other -days 2 >/dev/null 2>&1");
    EXPECT_EQ(r.code, 0) << r.out;
    Spit(dir.Path("doc.json"), kDocument);
    r = Sh("cd " + dir.path() +
           " && openssl dgst -sha256 -sign key.pem -out doc.sig doc.json"
           " && openssl base64 -in doc.sig -out doc.sig.b64");
    EXPECT_EQ(r.code, 0) << r.out;
    signatureLines = Slurp(dir.Path("doc.sig.b64"));
    for (char c : signatureLines)
      if (c != '\n') signatureFlat.push_back(c);
    signatureBytes = Slurp(dir.Path("doc.sig"));
    roots = dir.Path("cert.pem");
    otherRoots = dir.Path("other.pem");
  }

  TempDir dir;
  std::string signatureLines;  // 64 characters a line, as openssl writes it
  std::string signatureFlat;
  std::string signatureBytes;
  std::string roots, otherRoots;
};

Keys& TestKeys() {
  static Keys k;
  return k;
}

class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = GetCloudSettings();
    CloudSettings s = saved_;
    s.AWSMetadataURL = s.GCPMetadataURL = s.AzureMetadataURL = md_.URL();
    s.AzureLoginURL = "https://login.invalid";
    s.GCPCertsURL = "https://certs.invalid/oauth2/v3/certs";
    SetCloudSettings(s);
    md_.signature = TestKeys().signatureLines;
  }
  void TearDown() override { SetCloudSettings(saved_); }

  AWS NewAWS(std::string name = "my-aws") {
    AWS a;
    a.Type = "AWS";
    a.Name = std::move(name);
    a.IIDRoots = TestKeys().roots;
    return a;
  }

  MetadataDouble md_;
  CloudSettings saved_;
};

struct Decoded {
  JSON header, payload;
};
Decoded DecodeJWT(const std::string& token) {
  Decoded d;
  auto dot1 = token.find('.');
  auto dot2 = token.find('.', dot1 + 1);
  auto h = jose::Base64URLDecode(token.substr(0, dot1));
  auto p = jose::Base64URLDecode(token.substr(dot1 + 1, dot2 - dot1 - 1));
  EXPECT_TRUE(h.ok() && p.ok());
  if (h.ok()) d.header = JSON::parse(std::string(h->begin(), h->end()));
  if (p.ok()) d.payload = JSON::parse(std::string(p->begin(), p->end()));
  return d;
}

TEST_F(CloudTest, AWSTokenVerifiedByPyJWT) {
  AWS aws = NewAWS();
  auto token = aws.GetIdentityToken("klev-agent", kCA);
  ASSERT_TRUE(token.ok()) << token.error().Message();

  // The default versions: an API token first, then both reads with it.
  EXPECT_EQ(aws.IMDSVersions, (std::vector<std::string>{"v2", "v1"}));
  auto seen = md_.Requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[1].path, "/latest/dynamic/instance-identity/document");
  EXPECT_EQ(seen[1].headers.find("X-aws-ec2-metadata-token")->second, md_.apiToken);
  EXPECT_EQ(seen[3].path, "/latest/dynamic/instance-identity/signature");

  Decoded d = DecodeJWT(*token);
  EXPECT_EQ(d.header.dump(), R"({"alg":"HS256","typ":"JWT"})");
  std::vector<std::string> keys;
  for (auto it = d.payload.begin(); it != d.payload.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"iss", "sub", "aud", "exp", "nbf", "iat", "jti",
                                            "amazon", "sans"}));
  EXPECT_TRUE(d.payload["sans"].is_null());
  EXPECT_TRUE(d.payload["aud"].is_string());
  EXPECT_EQ(d.payload["exp"].get<int64_t>() - d.payload["iat"].get<int64_t>(), 300);
  EXPECT_EQ(d.payload["nbf"], d.payload["iat"]);

  // PyJWT checks the HMAC keyed by the signature bytes and the audience.
  std::string tokenFile = TestKeys().dir.Path("token.jwt");
  Spit(tokenFile, *token);
  std::string script = TestKeys().dir.Path("verify.py");
  Spit(script, R"(import base64, hashlib, json, sys, jwt
token = open(sys.argv[1]).read()
sig = open(sys.argv[2], 'rb').read()
claims = jwt.decode(token, key=sig, algorithms=['HS256'],
                    audience='https://ca.example.com:9000/1.0/sign#aws/my-aws')
assert jwt.get_unverified_header(token) == {'alg': 'HS256', 'typ': 'JWT'}
assert claims['iss'] == 'ec2.amazonaws.com', claims['iss']
assert claims['sub'] == 'klev-agent'
assert claims['jti'] == hashlib.sha256(b'aws/my-aws.i-1234567890abcdef0').hexdigest()
assert base64.b64decode(claims['amazon']['signature']) == sig
assert base64.b64decode(claims['amazon']['document']) == open(sys.argv[3], 'rb').read()
print('ok')
)");
  auto r = Sh(std::string(kPython) + " " + script + " " + tokenFile + " " +
              TestKeys().dir.Path("doc.sig") + " " + TestKeys().dir.Path("doc.json"));
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "ok\n");

  // The same instance and name give the same id; another name another.
  AWS again = NewAWS();
  auto second = again.GetIdentityToken("klev-agent", kCA);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(DecodeJWT(*second).payload["jti"], d.payload["jti"]);
  AWS other = NewAWS("other-aws");
  auto third = other.GetIdentityToken("klev-agent", kCA);
  ASSERT_TRUE(third.ok()) << third.error().Message();
  EXPECT_NE(DecodeJWT(*third).payload["jti"], d.payload["jti"]);
}

TEST_F(CloudTest, AWSVersions) {
  struct Case {
    const char* name;
    std::vector<std::string> versions;
    int tokenStatus;
    int documentStatus;
    std::string wantError;  // empty: a token
    std::vector<std::string> wantFirstRequests;
  };
  const std::string doc = "GET /latest/dynamic/instance-identity/document";
  const std::string put = "PUT /latest/api/token";
  const std::vector<Case> cases = {
      {"token refused 401, v1 used", {}, 401, 200, "", {put, doc}},
      {"token refused 403, v1 used", {}, 403, 200, "", {put, doc}},
      {"v1 alone sends no PUT", {"v1"}, 200, 200, "", {doc}},
      {"unsupported first, no request", {"v3", "v1"}, 200, 200,
       "v3: not a supported AWS Instance Metadata Service version", {}},
      {"unsupported after a failed v2", {"v2", "V1"}, 403, 200,
       "V1: not a supported AWS Instance Metadata Service version", {put}},
      {"every version 404", {}, 200, 404,
       "request for metadata returned non-successful status code 404", {put, doc, doc}},
      {"v2 alone, token refused", {"v2"}, 401, 200,
       "request for API token returned non-successful status code 401", {put}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MetadataDouble md;
    CloudSettings s = GetCloudSettings();
    s.AWSMetadataURL = md.URL();
    SetCloudSettings(s);
    md.tokenStatus = c.tokenStatus;
    md.documentStatus = c.documentStatus;
    md.signature = TestKeys().signatureLines;
    AWS aws = NewAWS();
    aws.IMDSVersions = c.versions;
    auto token = aws.GetIdentityToken("sub", kCA);
    if (c.wantError.empty()) {
      EXPECT_TRUE(token.ok()) << token.error().Message();
    } else {
      ASSERT_FALSE(token.ok());
      EXPECT_EQ(token.error().Message(),
                "error retrieving identity document:\n  Are you in an AWS VM?\n"
                "  Is the metadata service enabled?\n"
                "  Are you using the proper metadata service version?: " +
                    c.wantError);
    }
    auto lines = md.Lines();
    lines.resize(std::min(lines.size(), c.wantFirstRequests.size()));
    EXPECT_EQ(lines, c.wantFirstRequests);
    if (c.wantFirstRequests.empty()) {
      EXPECT_TRUE(md.Requests().empty());
    }
  }
}

TEST_F(CloudTest, AWSSignature) {
  // Lines split with LF or CRLF decode to the same bytes as the flat text.
  for (std::string text : {TestKeys().signatureFlat, TestKeys().signatureLines}) {
    std::string crlf;
    for (char c : text) c == '\n' ? crlf += "\r\n" : crlf += c;
    for (const std::string& served : {text, crlf}) {
      md_.signature = served;
      AWS aws = NewAWS();
      auto token = aws.GetIdentityToken("sub", kCA);
      ASSERT_TRUE(token.ok()) << token.error().Message();
      auto sig = base::Base64Decode(DecodeJWT(*token).payload["amazon"]["signature"].get<std::string>());
      ASSERT_TRUE(sig.ok());
      EXPECT_EQ(std::string(sig->begin(), sig->end()), TestKeys().signatureBytes);
    }
  }

  // No certificate of the set verifies: no token.
  AWS wrongRoots = NewAWS();
  wrongRoots.IIDRoots = TestKeys().otherRoots;
  auto token = wrongRoots.GetIdentityToken("sub", kCA);
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().Message(), "error validating identity document signature");

  // A changed document fails the same way, the first certificate that
  // verifies wins (the wrong one first).
  std::string both = TestKeys().dir.Path("both.pem");
  Spit(both, Slurp(TestKeys().otherRoots) + Slurp(TestKeys().roots));
  AWS bothRoots = NewAWS();
  bothRoots.IIDRoots = both;
  EXPECT_TRUE(bothRoots.GetIdentityToken("sub", kCA).ok());
  md_.document = std::string(kDocument) + " ";
  AWS changed = NewAWS();
  token = changed.GetIdentityToken("sub", kCA);
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().Message(), "error validating identity document signature");

  md_.document = "not json";
  AWS garbled = NewAWS();
  token = garbled.GetIdentityToken("sub", kCA);
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().Message().rfind("error unmarshaling identity document: ", 0), 0u)
      << token.error().Message();

  md_.document = kDocument;
  md_.signature = "not*base64";
  AWS badSig = NewAWS();
  token = badSig.GetIdentityToken("sub", kCA);
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().Message().rfind("error decoding identity document signature: ", 0), 0u)
      << token.error().Message();
}

TEST_F(CloudTest, AWSCertificateSets) {
  // Blocks with headers and blocks of other types do not count.
  std::string cert = Slurp(TestKeys().roots);
  std::string withHeaders = cert;
  withHeaders.insert(withHeaders.find('\n') + 1, "Comment: not a plain block\n\n");
  std::string headersOnly = TestKeys().dir.Path("headers.pem");
  Spit(headersOnly, "# instance identity\n" + withHeaders +
                        "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
  auto cfg = newAWSConfig(headersOnly);
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().Message(), "error parsing AWS IID certificate: no certificates found");

  Spit(headersOnly, withHeaders + cert);
  cfg = newAWSConfig(headersOnly);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(cfg->certificates.size(), 1u);
  EXPECT_EQ(cfg->tokenTTL, "30");
  EXPECT_EQ(cfg->identityURL, md_.URL() + "/latest/dynamic/instance-identity/document");
  EXPECT_EQ(cfg->signatureURL, md_.URL() + "/latest/dynamic/instance-identity/signature");
  EXPECT_EQ(cfg->tokenURL, md_.URL() + "/latest/api/token");
  EXPECT_EQ(cfg->signatureAlgorithm, x509::SignatureAlgorithm::kSHA256WithRSA);

  Spit(headersOnly, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  cfg = newAWSConfig(headersOnly);
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().Message().rfind("error parsing AWS IID certificate: ", 0), 0u);
  EXPECT_NE(cfg.error().Message(), "error parsing AWS IID certificate: no certificates found");

  cfg = newAWSConfig(TestKeys().dir.Path("missing.pem"));
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().Message().rfind("error reading " + TestKeys().dir.Path("missing.pem") + ": ", 0), 0u)
      << cfg.error().Message();

  // The built-in set: every region's RSA certificate; an emptied setting
  // fails rather than trusting nothing silently.
  cfg = newAWSConfig("");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(cfg->certificates.size(), 37u);
  for (const auto& c : cfg->certificates) EXPECT_EQ(c.PublicKey.Type(), keys::KeyType::kRSA);
  std::string_view pem = AWSInstanceIdentityCertificates();
  EXPECT_EQ(pem.rfind("# ", 0), 0u);
  EXPECT_NE(pem.find("# certificate for us-east-1\n-----BEGIN CERTIFICATE-----"), std::string::npos);
  CloudSettings s = GetCloudSettings();
  s.AWSIIDRoots = "";
  SetCloudSettings(s);
  cfg = newAWSConfig("");
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().Message(), "error parsing AWS IID certificate: no certificates found");
  AWS aws;
  aws.Name = "n";
  auto token = aws.GetIdentityToken("sub", kCA);
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().Message(), "error parsing AWS IID certificate: no certificates found");
  EXPECT_TRUE(md_.Requests().empty());
}

TEST_F(CloudTest, GCPToken) {
  GCP gcp;
  gcp.Name = "my gcp";
  auto token = gcp.GetIdentityToken("ignored", kCA);
  ASSERT_TRUE(token.ok()) << token.error().Message();
  EXPECT_EQ(*token, "header.payload.signature");
  auto seen = md_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].query,
            "audience=https%3A%2F%2Fca.example.com%3A9000%2F1.0%2Fsign%23gcp%2Fmy%2520gcp"
            "&format=full&licenses=FALSE");
  EXPECT_EQ(gcp.GetIdentityURL("a b"),
            md_.URL() + "/computeMetadata/v1/instance/service-accounts/default/identity"
                        "?audience=a+b&format=full&licenses=FALSE");
  EXPECT_EQ(gcp.config->CertsURL, "https://certs.invalid/oauth2/v3/certs");

  md_.gcpStatus = 500;
  md_.gcpBody = "backend unavailable";
  token = gcp.GetIdentityToken("ignored", kCA);
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().Message(),
            "error on identity request: status=500, response=backend unavailable");

  token = gcp.GetIdentityToken("ignored", "http://[::1");
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().Message().rfind("error parsing http://[::1", 0), 0u) << token.error().Message();
}

TEST_F(CloudTest, AzureToken) {
  struct Case {
    std::string environment;
    std::string wantResource;
  };
  const std::vector<Case> cases = {
      {"AzureChinaCloud", "https://management.chinacloudapi.cn/"},
      {"AzureUSGovernment", "https://management.usgovcloudapi.net/"},
      {"SomeOtherCloud", "https://management.azure.com/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.environment);
    MetadataDouble md;
    CloudSettings s = GetCloudSettings();
    s.AzureMetadataURL = md.URL();
    SetCloudSettings(s);
    md.azureEnvironment = c.environment;
    Azure azure;
    azure.TenantID = "tenant-1";
    auto token = azure.GetIdentityToken("", "");
    ASSERT_TRUE(token.ok()) << token.error().Message();
    EXPECT_EQ(*token, "azure.jwt.token");
    EXPECT_EQ(azure.environment, c.environment);
    auto seen = md.Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].query, "api-version=2021-02-01&format=text");
    EXPECT_EQ(seen[1].query, "api-version=2018-02-01&resource=" +
                                 std::string(c.wantResource == "https://management.azure.com/"
                                                 ? "https%3A%2F%2Fmanagement.azure.com%2F"
                                             : c.wantResource == "https://management.chinacloudapi.cn/"
                                                 ? "https%3A%2F%2Fmanagement.chinacloudapi.cn%2F"
                                                 : "https%3A%2F%2Fmanagement.usgovcloudapi.net%2F"));
    // The environment is asked once per record.
    ASSERT_TRUE(azure.GetIdentityToken("", "").ok());
    EXPECT_EQ(md.Requests().size(), 3u);
    EXPECT_EQ(azure.config->oidcDiscoveryURL,
              "https://login.invalid/tenant-1/.well-known/openid-configuration");
  }

  CloudSettings s = GetCloudSettings();
  s.AzureMetadataURL = md_.URL();
  SetCloudSettings(s);
  md_.azureTokenBody = R"({"access_token":"t","expires_in":86399})";
  Azure azure;
  auto token = azure.GetIdentityToken("", "");
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().Message().rfind("error unmarshaling identity token response: ", 0), 0u)
      << token.error().Message();
}

TEST_F(CloudTest, Limits) {
  // A service that answers too late is given up on.
  CloudSettings s = GetCloudSettings();
  s.MetadataTimeout = std::chrono::milliseconds(200);
  SetCloudSettings(s);
  md_.delay = std::chrono::milliseconds(2500);
  GCP gcp;
  gcp.Name = "g";
  auto start = std::chrono::steady_clock::now();
  auto token = gcp.GetIdentityToken("", kCA);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(token.ok());
  EXPECT_NE(token.error().Message().find("Timeout was reached"), std::string::npos)
      << token.error().Message();
  // Well before the answer, with room for a slow sanitizer build.
  EXPECT_LT(took, std::chrono::milliseconds(2000));

  // A listener whose queue is full never completes the handshake: the
  // connect limit ends the attempt.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 0), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 2; ++i) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(c);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  s.MetadataTimeout = std::chrono::seconds(10);
  s.MetadataConnectTimeout = std::chrono::milliseconds(300);
  s.GCPMetadataURL = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  SetCloudSettings(s);
  GCP blocked;
  blocked.Name = "g";
  start = std::chrono::steady_clock::now();
  token = blocked.GetIdentityToken("", kCA);
  took = std::chrono::steady_clock::now() - start;
  for (int c : fillers) close(c);
  close(fd);
  ASSERT_FALSE(token.ok());
  EXPECT_NE(token.error().Message().find("Timeout was reached"), std::string::npos)
      << token.error().Message();
  EXPECT_EQ(token.error().Message().rfind("error doing identity request, are you in a GCP VM?: ", 0), 0u);
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST(CloudSettingsTest, PublishedDefaults) {
  CloudSettings s;
  EXPECT_EQ(s.AWSMetadataURL, "http://169.254.169.254");
  EXPECT_EQ(s.AzureMetadataURL, "http://169.254.169.254");
  EXPECT_EQ(s.GCPMetadataURL, "http://metadata.google.internal");
  EXPECT_EQ(s.GCPCertsURL, "https://www.googleapis.com/oauth2/v3/certs");
  EXPECT_EQ(s.AzureLoginURL, "https://login.microsoftonline.com");
  EXPECT_EQ(s.AWSIssuer, "ec2.amazonaws.com");
  EXPECT_EQ(s.MetadataConnectTimeout, std::chrono::seconds(2));
  EXPECT_EQ(s.MetadataTimeout, std::chrono::seconds(10));
  EXPECT_EQ(s.AWSIIDRoots, AWSInstanceIdentityCertificates());
  auto envs = azureEnvironments();
  EXPECT_EQ(envs.at("AzureGermanCloud"), "https://management.microsoftazure.de/");
}

TEST(CloudDocuments, AzureCountersAreQuoted) {
  struct Case {
    const char* json;
    bool ok;
  };
  const Case cases[] = {
      {R"({"access_token":"a","expires_in":"10","not_before":"-5"})", true},
      {R"({"access_token":"a","expires_in":10})", false},
      {R"({"access_token":"a","expires_on":"1e3"})", false},
      {R"({"access_token":"a","ext_expires_in":"99999999999999999999"})", false},
      {R"({"access_token":5})", false},
      {R"({"access_token":"a","unknown":[1]})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    azureIdentityToken t;
    auto err = UnmarshalJSON(JSON::parse(c.json), t);
    EXPECT_EQ(!err, c.ok) << err.Message();
    if (c.ok) {
      EXPECT_EQ(t.AccessToken, "a");
    }
  }
  azureIdentityToken t;
  ASSERT_FALSE(UnmarshalJSON(JSON::parse(R"({"expires_in":"10","not_before":"-5"})"), t));
  EXPECT_EQ(t.ExpiresIn, 10);
  EXPECT_EQ(t.NotBefore, -5);
}

TEST(CloudDocuments, PayloadsRoundTrip) {
  awsPayload p;
  p.Claims.Issuer = "ec2.amazonaws.com";
  p.Claims.Audience = {"a", "b"};
  p.Claims.IssuedAt = 7;
  p.Amazon.Document = {'{', '}'};
  p.Amazon.Signature = {1, 2, 3};
  JSON j = MarshalJSON(p);
  EXPECT_EQ(j.dump(), R"({"iss":"ec2.amazonaws.com","aud":["a","b"],"iat":7,)"
                      R"("amazon":{"document":"e30=","signature":"AQID"},"sans":null})");
  awsPayload back;
  ASSERT_FALSE(UnmarshalJSON(j, back));
  EXPECT_EQ(back.Claims.Audience, p.Claims.Audience);
  EXPECT_EQ(back.Amazon.Signature, p.Amazon.Signature);

  gcpPayload g;
  ASSERT_FALSE(UnmarshalJSON(
      JSON::parse(R"({"aud":"x","azp":"1","email":"e","email_verified":true,"google":)"
                  R"({"compute_engine":{"instance_id":"9","project_number":12,"zone":"z",)"
                  R"("license_id":["l"],"instance_creation_timestamp":1700000000}}})"),
      g));
  EXPECT_EQ(g.Claims.Audience, std::vector<std::string>{"x"});
  EXPECT_TRUE(g.EmailVerified);
  EXPECT_EQ(g.Google.ComputeEngine.ProjectNumber, 12);
  EXPECT_EQ(g.Google.ComputeEngine.InstanceCreationTimestamp, 1700000000);
  EXPECT_TRUE(UnmarshalJSON(JSON::parse(R"({"google":{"compute_engine":{"project_number":"12"}}})"), g));

  azurePayload a;
  ASSERT_FALSE(UnmarshalJSON(JSON::parse(R"({"tid":"t","xms_mirid":"/subscriptions/s"})"), a));
  EXPECT_EQ(a.TenantID, "t");
  EXPECT_EQ(a.XMSMirID, "/subscriptions/s");

  awsInstanceIdentityDocument doc;
  ASSERT_FALSE(UnmarshalJSON(JSON::parse(kDocument), doc));
  EXPECT_EQ(doc.InstanceID, "i-1234567890abcdef0");
  EXPECT_TRUE(doc.PendingTime.has_value());
  EXPECT_TRUE(UnmarshalJSON(JSON::parse(R"({"instanceId":1})"), doc));
  EXPECT_TRUE(UnmarshalJSON(JSON::parse(R"({"pendingTime":"yesterday"})"), doc));
}

}  // namespace
}  // namespace klev::provisioner

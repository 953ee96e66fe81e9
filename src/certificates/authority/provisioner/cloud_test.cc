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

#include <limits>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "certificates/authority/provisioner/cloud_testing.h"
#include "certificates/authority/provisioner/kinds.h"
#include "crypto/jose/jose.h"
#include "crypto/pemutil/testing.h"
#include "crypto/x509util/json.h"

namespace klev::provisioner {
namespace cloud_test {
namespace {

using pemutil::peer::kPython;
using pemutil::peer::Sh;
using pemutil::peer::Slurp;
using pemutil::peer::Spit;
using pemutil::peer::TempDir;
using namespace cloudtest;

constexpr char kCA[] = "https://ca.example.com:9000/some/path?q=1";
// Cloud settings are shared by the whole process, so the fixture points them at its own double and
// puts the old ones back afterwards. The double is a member, so it is already listening when SetUp
// asks for its URL and outlives TearDown.
class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = GetCloudSettings();
    CloudSettings s = saved_;
    s.AWSMetadataURL = s.GCPMetadataURL = s.AzureMetadataURL = md_.URL();
    // Names under .invalid are reserved and never resolve, so a request that strayed to the login
    // or certificate service would fail instead of leaving the machine.
    s.AzureLoginURL = "https://login.invalid";
    s.GCPCertsURL = "https://certs.invalid/oauth2/v3/certs";
    SetCloudSettings(s);
    // The double serves kDocument by default, and this is the signature made over it, so a test
    // that changes neither gets a pair that verifies against TestKeys().roots.
    md_.signature = TestKeys().signatureLines;
  }
  // gtest runs this after a failed ASSERT too, so tests may overwrite the settings and return
  // early without undoing it.
  void TearDown() override { SetCloudSettings(saved_); }

  // The name matters beyond labelling: it ends up in the audience fragment and in the hash that
  // forms jti. IIDRoots names the test certificate, because the built-in set cannot verify a
  // document signed by the test key.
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
// Splits at the dots and decodes the first two parts; the signature is not checked. For
// "aaa.bbb.ccc" the dots are at 3 and 7, so the payload is substr(4, 3). A part that fails to
// decode records a test failure and leaves its JSON null.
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
  // Two reads cost four requests. The document is read at index 1 and the signature at index 3;
  // what index 2 holds is not asserted here.
  auto seen = md_.Requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[1].path, "/latest/dynamic/instance-identity/document");
  EXPECT_EQ(seen[1].headers.find("X-aws-ec2-metadata-token")->second, md_.apiToken);
  EXPECT_EQ(seen[3].path, "/latest/dynamic/instance-identity/signature");

  Decoded d = DecodeJWT(*token);
  // Comparing the dumped text fixes the order of the members as well as their values.
  EXPECT_EQ(d.header.dump(), R"({"alg":"HS256","typ":"JWT"})");
  std::vector<std::string> keys;
  for (auto it = d.payload.begin(); it != d.payload.end(); ++it) keys.push_back(it.key());
  // This is an ordered comparison: the JSON type keeps insertion order, so moving a claim in the
  // payload's marshalling breaks it.
  EXPECT_EQ(keys, (std::vector<std::string>{"iss", "sub", "aud", "exp", "nbf", "iat", "jti",
                                            "amazon", "sans"}));
  // An unset sans is written as null rather than left out, unlike the unset registered claims in
  // PayloadsRoundTrip.
  EXPECT_TRUE(d.payload["sans"].is_null());
  // A single audience is written as a plain string; PayloadsRoundTrip covers the array form used
  // for two.
  EXPECT_TRUE(d.payload["aud"].is_string());
  // The token lives five minutes and, with nbf equal to iat, is valid from the second it is
  // issued.
  EXPECT_EQ(d.payload["exp"].get<int64_t>() - d.payload["iat"].get<int64_t>(), 300);
  EXPECT_EQ(d.payload["nbf"], d.payload["iat"]);

  // PyJWT checks the HMAC keyed by the signature bytes and the audience.
  std::string tokenFile = TestKeys().dir.Path("token.jwt");
  Spit(tokenFile, *token);
  std::string script = TestKeys().dir.Path("verify.py");
  // The script takes the token, the raw signature and the document as its three arguments. It
  // rebuilds jti as the SHA-256 of the provisioner id, a dot and the instance id, here
  // "aws/my-aws.i-1234567890abcdef0", and compares the document byte for byte, so re-serialising
  // the JSON on the way into the token would fail.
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
  // The script prints this only after its last assertion, so the output shows that each check was
  // reached, not merely that Python exited with 0.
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

// Drives the choice between metadata service versions: which failures let the next version be
// tried, which error is reported at the end, and what was sent before giving up.
TEST_F(CloudTest, AWSVersions) {
  struct Case {
    const char* name;
    std::vector<std::string> versions;
    int tokenStatus;
    int documentStatus;
    std::string wantError;  // empty: a token
    // Only the start of the request log is compared, so a case lists the requests that matter to
    // it and leaves out the rest.
    std::vector<std::string> wantFirstRequests;
  };
  const std::string doc = "GET /latest/dynamic/instance-identity/document";
  const std::string put = "PUT /latest/api/token";
  // An empty version list means the default, v2 then v1. Names are case-sensitive and are checked
  // only when their turn comes: "v3" in first place stops before anything is sent, while "V1"
  // after a refused v2 is reported once the PUT has gone out. With every document read answering
  // 404, v2 sends a PUT and a GET, v1 sends another GET, and the last error is the one returned.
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
    // A new double for each case starts with an empty request log, so the comparison below sees
    // this case's requests alone.
    MetadataDouble md;
    // Starts from the fixture's settings and swaps only the AWS address. The address goes stale
    // when md is destroyed, but the next case overwrites it and TearDown restores the original.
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
      // The same hint text wraps whatever error ended the attempts, so the table holds only the
      // tail.
      EXPECT_EQ(token.error().Message(),
                "error retrieving identity document:\n  Are you in an AWS VM?\n"
                "  Is the metadata service enabled?\n"
                "  Are you using the proper metadata service version?: " +
                    c.wantError);
    }
    auto lines = md.Lines();
    // Cuts the log to the expected length. The min keeps resize from padding a short log with
    // empty strings: one request where two are expected stays one and fails the comparison by
    // size.
    lines.resize(std::min(lines.size(), c.wantFirstRequests.size()));
    EXPECT_EQ(lines, c.wantFirstRequests);
    // Cutting to length zero would make any log match an empty expectation, so a case that must
    // send nothing needs this separate check.
    if (c.wantFirstRequests.empty()) {
      EXPECT_TRUE(md.Requests().empty());
    }
  }
}

TEST_F(CloudTest, AWSSignature) {
  // Lines split with LF or CRLF decode to the same bytes as the flat text.
  for (std::string text : {TestKeys().signatureFlat, TestKeys().signatureLines}) {
    std::string crlf;
    // Turns each LF into CRLF. The flat text has no LF, so for it both served forms are identical.
    for (char c : text) c == '\n' ? crlf += "\r\n" : crlf += c;
    for (const std::string& served : {text, crlf}) {
      md_.signature = served;
      AWS aws = NewAWS();
      auto token = aws.GetIdentityToken("sub", kCA);
      ASSERT_TRUE(token.ok()) << token.error().Message();
      // The token carries the signature encoded afresh, so it is decoded and compared with the raw
      // bytes openssl wrote, whatever line breaks the service used.
      auto sig = base::Base64Decode(DecodeJWT(*token).payload["amazon"]["signature"].get<std::string>());
      ASSERT_TRUE(sig.ok());
      EXPECT_EQ(std::string(sig->begin(), sig->end()), TestKeys().signatureBytes);
    }
  }

  // No certificate of the set verifies: no token.
  AWS wrongRoots = NewAWS();
  // This certificate is well formed but belongs to another key, so loading the roots succeeds and
  // only the signature check can fail.
  wrongRoots.IIDRoots = TestKeys().otherRoots;
  auto token = wrongRoots.GetIdentityToken("sub", kCA);
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().Message(), "error validating identity document signature");

  // A changed document fails the same way, the first certificate that
  // verifies wins (the wrong one first).
  std::string both = TestKeys().dir.Path("both.pem");
  // The wrong certificate is placed first, so success requires the check to move on after a
  // certificate that does not verify.
  Spit(both, Slurp(TestKeys().otherRoots) + Slurp(TestKeys().roots));
  AWS bothRoots = NewAWS();
  bothRoots.IIDRoots = both;
  EXPECT_TRUE(bothRoots.GetIdentityToken("sub", kCA).ok());
  // A trailing space leaves the JSON valid and its values unchanged, yet the signature no longer
  // matches: it covers the exact bytes served, not the parsed content.
  md_.document = std::string(kDocument) + " ";
  AWS changed = NewAWS();
  token = changed.GetIdentityToken("sub", kCA);
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().Message(), "error validating identity document signature");

  // The signature does not match this text either, but the parse error is what comes back, which
  // shows that the document is parsed before its signature is checked.
  md_.document = "not json";
  AWS garbled = NewAWS();
  token = garbled.GetIdentityToken("sub", kCA);
  ASSERT_FALSE(token.ok());
  // rfind with position 0 is a prefix test; the rest of the message is the JSON parser's own
  // wording and is left open.
  EXPECT_EQ(token.error().Message().rfind("error unmarshaling identity document: ", 0), 0u)
      << token.error().Message();

  // The good document is restored first, so that the signature text is the only thing wrong.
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
  // Puts a header line and the blank line that ends it directly after the BEGIN line, which makes
  // this a PEM block with headers around an otherwise good certificate.
  withHeaders.insert(withHeaders.find('\n') + 1, "Comment: not a plain block\n\n");
  std::string headersOnly = TestKeys().dir.Path("headers.pem");
  Spit(headersOnly, "# instance identity\n" + withHeaders +
                        "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
  auto cfg = newAWSConfig(headersOnly);
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().Message(), "error parsing AWS IID certificate: no certificates found");

  // The same block followed by the plain one gives exactly one certificate: a block with headers
  // is passed over, not treated as an error.
  Spit(headersOnly, withHeaders + cert);
  cfg = newAWSConfig(headersOnly);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(cfg->certificates.size(), 1u);
  // The lifetime is kept as text because it is sent as a header value; the metadata double refuses
  // a PUT whose lifetime header is not "30".
  EXPECT_EQ(cfg->tokenTTL, "30");
  EXPECT_EQ(cfg->identityURL, md_.URL() + "/latest/dynamic/instance-identity/document");
  EXPECT_EQ(cfg->signatureURL, md_.URL() + "/latest/dynamic/instance-identity/signature");
  EXPECT_EQ(cfg->tokenURL, md_.URL() + "/latest/api/token");
  EXPECT_EQ(cfg->signatureAlgorithm, x509::SignatureAlgorithm::kSHA256WithRSA);

  // AAAA is valid base64 for three zero bytes, which is no certificate. A plain CERTIFICATE block
  // that cannot be parsed is an error of its own and is not skipped, hence the check that the
  // message differs from the one for an empty set.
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
  // The count is pinned, so adding or removing a certificate in AWSInstanceIdentityCertificates()
  // has to be matched here.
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
  // Built by hand because NewAWS would set IIDRoots, and this record has to fall back on the
  // emptied setting.
  AWS aws;
  aws.Name = "n";
  auto token = aws.GetIdentityToken("sub", kCA);
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().Message(), "error parsing AWS IID certificate: no certificates found");
  // The roots are loaded before any metadata request, so a bad set fails without touching the
  // network. The newAWSConfig calls above made no request either.
  EXPECT_TRUE(md_.Requests().empty());
}

TEST_F(CloudTest, GCPToken) {
  GCP gcp;
  gcp.Name = "my gcp";
  auto token = gcp.GetIdentityToken("ignored", kCA);
  ASSERT_TRUE(token.ok()) << token.error().Message();
  // The double's body ends in a newline, which must be stripped before the text is used as a
  // token.
  EXPECT_EQ(*token, "header.payload.signature");
  auto seen = md_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  // The name is escaped twice: the space in "my gcp" becomes %20 inside the audience's fragment,
  // and its percent sign becomes %25 when the audience is put in the query, giving my%2520gcp. The
  // subject argument appears nowhere in the request.
  EXPECT_EQ(seen[0].query,
            "audience=https%3A%2F%2Fca.example.com%3A9000%2F1.0%2Fsign%23gcp%2Fmy%2520gcp"
            "&format=full&licenses=FALSE");
  // A space in the audience itself is escaped once, in query style, and so becomes a plus sign.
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

  // The bracket of the IPv6 host is never closed. The double still answers 500 at this point, so
  // getting the parse error shows that the CA URL is handled before any request is made.
  token = gcp.GetIdentityToken("ignored", "http://[::1");
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().Message().rfind("error parsing http://[::1", 0), 0u) << token.error().Message();
}

TEST_F(CloudTest, AzureToken) {
  struct Case {
    std::string environment;
    std::string wantResource;
  };
  // The environment name selects the management URL asked for as the token's resource; a name that
  // is not in the table falls back to the public cloud's URL.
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
    // The environment has to be read first, because the resource in the second request depends on
    // it.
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
    // The discovery URL joins the login address from the settings with the record's TenantID.
    EXPECT_EQ(azure.config->oidcDiscoveryURL,
              "https://login.invalid/tenant-1/.well-known/openid-configuration");
  }

  // The loop left the settings pointing at a double that has since been destroyed, so the address
  // goes back to the fixture's own.
  CloudSettings s = GetCloudSettings();
  s.AzureMetadataURL = md_.URL();
  SetCloudSettings(s);
  // Here expires_in is a bare number, and the reader accepts its counters only as quoted strings;
  // AzureCountersAreQuoted covers the other forms.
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
  // The limit of 200 ms is far below the 2500 ms delay, so the client has to give up by itself;
  // the 2000 ms bound below would not hold if it waited for the answer.
  s.MetadataTimeout = std::chrono::milliseconds(200);
  SetCloudSettings(s);
  md_.delay = std::chrono::milliseconds(2500);
  GCP gcp;
  gcp.Name = "g";
  auto start = std::chrono::steady_clock::now();
  auto token = gcp.GetIdentityToken("", kCA);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(token.ok());
  // This is libcurl's standard text for an operation that timed out.
  EXPECT_NE(token.error().Message().find("Timeout was reached"), std::string::npos)
      << token.error().Message();
  // Well before the answer, with room for a slow sanitizer build.
  EXPECT_LT(took, std::chrono::milliseconds(2000));

  // A listener whose queue is full never completes the handshake: the
  // connect limit ends the attempt.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The address is left with port 0, so the kernel picks a free port, which getsockname reads back
  // below.
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 0), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  // Nothing accepts on this listener, so these two connections occupy its backlog of 0, which on
  // Linux still has room for one. They are non-blocking because the connect that finds no room
  // would otherwise hang the test; their results do not matter.
  for (int i = 0; i < 2; ++i) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(c);
  }
  // Gives the fillers time to take their places in the queue before the client under test
  // connects.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The total limit is raised to 10 seconds so that only the 300 ms connect limit can end the
  // attempt within the 3 seconds allowed below.
  s.MetadataTimeout = std::chrono::seconds(10);
  s.MetadataConnectTimeout = std::chrono::milliseconds(300);
  s.GCPMetadataURL = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  SetCloudSettings(s);
  GCP blocked;
  blocked.Name = "g";
  start = std::chrono::steady_clock::now();
  token = blocked.GetIdentityToken("", kCA);
  took = std::chrono::steady_clock::now() - start;
  // The sockets are closed before the assertions, since a failing ASSERT returns from the test at
  // once and would leave them open.
  for (int c : fillers) close(c);
  close(fd);
  ASSERT_FALSE(token.ok());
  EXPECT_NE(token.error().Message().find("Timeout was reached"), std::string::npos)
      << token.error().Message();
  EXPECT_EQ(token.error().Message().rfind("error doing identity request, are you in a GCP VM?: ", 0), 0u);
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST(CloudSettingsTest, PublishedDefaults) {
  // A default-constructed value is checked, not the process-wide settings, so no fixture is needed
  // and earlier changes to the settings cannot affect it.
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
  // The AzureToken cases do not request a token for this environment, so its URL is checked in the
  // table directly.
  EXPECT_EQ(envs.at("AzureGermanCloud"), "https://management.microsoftazure.de/");
}

// Claim times whose nanoseconds do not fit are refused, each by its name.
TEST(CloudDocuments, ClaimTimesOutOfRange) {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  // A signed 64-bit count of nanoseconds ends near 9.22e18, or about 9.22e9 seconds. The iat of
  // 253402214400 seconds would need about 2.5e20, so it is refused although it fits as seconds.
  // Each bad row keeps its other two claims valid, so the error can only come from the one it
  // names.
  struct Case {
    std::optional<int64_t> exp, nbf, iat;
    const char* want;  // empty: valid
  } cases[] = {
      {now + 60, now - 60, now - 60, ""},
      {std::numeric_limits<int64_t>::max(), now - 60, now - 60, "invalid token: \"exp\" claim is out of range"},
      {now + 60, std::numeric_limits<int64_t>::min(), now - 60, "invalid token: \"nbf\" claim is out of range"},
      {now + 60, now - 60, 253402214400, "invalid token: \"iat\" claim is out of range"},
  };
  for (const auto& c : cases) {
    jwtClaims claims{.Issuer = "iss", .Subject = "sub", .Audience = {"aud"},
                     .Expiry = c.exp, .NotBefore = c.nbf, .IssuedAt = c.iat};
    // Issuer and audience match the claims, which leaves the times as the only possible cause of
    // an error.
    base::Error err = validateCloudClaims(claims, "iss", std::chrono::system_clock::now(), "aud");
    if (*c.want == '\0') {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err) << c.want;
      EXPECT_EQ(err.Message(), c.want);
    }
  }
}

TEST(CloudDocuments, AzureCountersAreQuoted) {
  struct Case {
    const char* json;
    bool ok;
  };
  // A counter must be a quoted whole number that fits 64 bits: a sign is allowed, an exponent as
  // in "1e3" is not, and twenty nines overflow. Unknown members are ignored whatever their type.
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
    // An Error converts to true when it holds a failure, so !err means the text was accepted.
    EXPECT_EQ(!err, c.ok) << err.Message();
    if (c.ok) {
      EXPECT_EQ(t.AccessToken, "a");
    }
  }
  azureIdentityToken t;
  // A missing access_token is no decoding error, and the negative counter keeps its sign.
  ASSERT_FALSE(UnmarshalJSON(JSON::parse(R"({"expires_in":"10","not_before":"-5"})"), t));
  EXPECT_EQ(t.ExpiresIn, 10);
  EXPECT_EQ(t.NotBefore, -5);
}

TEST(CloudDocuments, PayloadsRoundTrip) {
  awsPayload p;
  p.Claims.Issuer = "ec2.amazonaws.com";
  p.Claims.Audience = {"a", "b"};
  p.Claims.IssuedAt = 7;
  // The two bytes 7B 7D encode to e30= and the bytes 1, 2, 3 to AQID, so the dump below also pins
  // standard base64 with padding.
  p.Amazon.Document = {'{', '}'};
  p.Amazon.Signature = {1, 2, 3};
  JSON j = MarshalJSON(p);
  // Registered claims that were not set (sub, exp, nbf, jti) are left out, two audiences make an
  // array, and sans is still written as null.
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
  // An audience given as a plain string is read into a list of one.
  EXPECT_EQ(g.Claims.Audience, std::vector<std::string>{"x"});
  EXPECT_TRUE(g.EmailVerified);
  EXPECT_EQ(g.Google.ComputeEngine.ProjectNumber, 12);
  EXPECT_EQ(g.Google.ComputeEngine.InstanceCreationTimestamp, 1700000000);
  // The true result is an error: project_number must be a JSON number, the opposite of the Azure
  // counters, which must be strings.
  EXPECT_TRUE(UnmarshalJSON(JSON::parse(R"({"google":{"compute_engine":{"project_number":"12"}}})"), g));

  azurePayload a;
  ASSERT_FALSE(UnmarshalJSON(JSON::parse(R"({"tid":"t","xms_mirid":"/subscriptions/s"})"), a));
  EXPECT_EQ(a.TenantID, "t");
  EXPECT_EQ(a.XMSMirID, "/subscriptions/s");

  awsInstanceIdentityDocument doc;
  // The sample document has billingProducts set to null, which must not stop it from being read.
  ASSERT_FALSE(UnmarshalJSON(JSON::parse(kDocument), doc));
  EXPECT_EQ(doc.InstanceID, "i-1234567890abcdef0");
  EXPECT_TRUE(doc.PendingTime.has_value());
  // From here an error is expected: a member of the wrong type and a time that is no timestamp are
  // both refused, not skipped.
  EXPECT_TRUE(UnmarshalJSON(JSON::parse(R"({"instanceId":1})"), doc));
  EXPECT_TRUE(UnmarshalJSON(JSON::parse(R"({"pendingTime":"yesterday"})"), doc));
}

}  // namespace
}  // namespace cloud_test
}  // namespace klev::provisioner

/*
 * Drives the CA client against a CA double that records the requests it gets and, through Fault,
 * can be made to answer badly. Most tests build a client, send a request and then compare both the
 * reply and the double's record of what arrived. The double, the transport settings and the user
 * agent outlive a single test, so the fixture puts them back around each one. Transport settings
 * are installed before the client that is to use them is built. Two tests need no fixture: one
 * covers endpoint parsing, the other runs the agent binary to see how bad settings end the
 * process.
 */
#include "certificates/ca/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/format.h"
#include "base/hex.h"
#include "certificates/ca/catest_test.h"
#include "internal/testenv/ports.h"
#include "certificates/errs/errors.h"
#include "crypto/tlsutil/peer_test.h"
#include "internal/testenv/paths.h"

namespace klev::ca {
namespace {

using catest::CADouble;
using catest::ReadFile;
using catest::WriteFile;
using namespace std::chrono_literals;

class CAClientTest : public ::testing::Test {
 protected:
  // Reset drops the requests recorded so far, which lets tests index Records() from 0 and compare
  // exact counts.
  void SetUp() override {
    ASSERT_TRUE(ca().ok());
    ca().Reset();
    // A base::Error tests true when it holds an error, so ASSERT_FALSE means the call succeeded.
    // Two empty strings select neither a tunnel nor a source address.
    ASSERT_FALSE(InitTransportSettings("", ""));
  }
  void TearDown() override {
    (void)InitTransportSettings("", "");
    // SignWithAbsolutePathsAndTLSState changes the user agent and also expects this value at its
    // start, so the value must be restored whatever order the tests run in.
    SetUserAgent("klev-http-client/1.0");
  }
  static CADouble& ca() { return CADouble::Get(); }

  // An empty url means the double's own address. A failure is recorded with EXPECT, since ASSERT
  // cannot be used in a function that returns a value, and the caller gets null. Tests that go on
  // to use the pointer can stop on it with ASSERT_TRUE.
  std::unique_ptr<Client> NewRootFileClient(std::string url = "") {
    auto c = Client::New(url.empty() ? ca().URL() : url, {WithRootFile(ca().RootFile())});
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? std::move(*c) : nullptr;
  }

  // Pairs a signing request with a token for the same subject. When key_file is given it receives
  // the path of the private key behind the request, which the renewal tests need later to prove
  // possession of the issued certificate.
  api::SignRequest NewSignRequest(const std::string& subject,
                                  std::filesystem::path* key_file = nullptr) {
    api::SignRequest req;
    EXPECT_FALSE(req.CsrPEM.UnmarshalJSON(ca().Request(subject, key_file)));
    req.OTT = ca().Token(subject);
    return req;
  }
};

// Gives null when err holds no errs::Error. Tests use this to tell an error with a status from one
// that is only text, such as an error page that could not be decoded.
const errs::Error* CAError(const base::Error& err) { return base::As<errs::Error>(err); }

// The SHA-256 of DER bytes, in lower-case hex.
std::string SHA256Hex(const std::vector<uint8_t>& der) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(der.data(), der.size(), sum);
  return base::Hex(sum);
}

// The wrapper's PEM text.
std::string PEM(const api::Certificate& c) {
  // A value that does not marshal to a string becomes "", which cannot equal the text of a real
  // PEM file in the comparisons below.
  api::JSON j = c.MarshalJSON();
  return j.is_string() ? j.get<std::string>() : "";
}

TEST(EndpointTest, Forms) {
  struct Case {
    // Either want or error is filled in; an empty error marks a case that must succeed.
    std::string in, want, error;
  };
  const Case cases[] = {
      {"ca.example", "https://ca.example", ""},
      {"ca.example:9000", "https://ca.example:9000", ""},
      {"ca.example:9000/prefix/x", "https://ca.example:9000", ""},
      {"https://ca.example/1.0", "https://ca.example", ""},
      {"http://ca.example:80", "http://ca.example:80", ""},
      {"HTTPS://[::1]:443", "https://[::1]:443", ""},
      {"", "", "error parsing endpoint: url '' is not valid"},
      {"https:///path", "", "error parsing endpoint: url 'https:///path' is not valid"},
      {"user@ca.example:9000?q#f", "https://ca.example:9000", ""},
      {"1http://ca.example", "",
       "error parsing endpoint '1http://ca.example': first path segment in URL cannot contain "
       "colon"},
      {"ca.example:port", "",
       "error parsing endpoint 'ca.example:port': invalid port \":port\" after host"},
      {"ca example", "",
       "error parsing endpoint 'ca example': invalid character \" \" in host name"},
  };
  for (const auto& c : cases) {
    auto got = ParseEndpoint(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

// A client takes exactly one source of trust. None, two, or one that yields no certificate must
// each fail in Client::New with its own message, before any request is made with the client.
TEST_F(CAClientTest, TrustSources) {
  auto empty = ca().Dir() / "empty.pem";
  WriteFile(empty, "no certificates here\n");
  struct Case {
    std::string name;
    std::vector<ClientOption> options;
    std::string error;  // "" for success
  };
  std::vector<Case> cases;
  cases.push_back({"none and no root_ca.crt", {}, "a transport, a root cert, or a root sha256 must be used"});
  cases.push_back({"root file", {WithRootFile(ca().RootFile())}, ""});
  cases.push_back({"two sources",
                   {WithRootFile(ca().RootFile()), WithCABundle(ReadFile(ca().RootFile()))},
                   "multiple transport methods have been configured"});
  // WithInsecure counts as a source too, so it cannot be combined with a root file, whichever
  // order the options come in here.
  cases.push_back({"insecure, then a file",
                   {WithInsecure(), WithRootFile(ca().RootFile())},
                   "multiple transport methods have been configured"});
  cases.push_back({"file without certificates", {WithRootFile(empty.string())},
                   "error parsing " + empty.string() + ": no certificates found"});
  cases.push_back({"bundle without certificates", {WithCABundle("nothing")},
                   "error parsing ca bundle: no certificates found"});
  // With a fingerprint, Client::New itself fetches the root from the CA, so this case needs the
  // double to be answering. RootByFingerprint shows the same fetch failing.
  cases.push_back({"fingerprint", {WithRootSHA256(ca().Fingerprint())}, ""});
  for (auto& c : cases) {
    auto client = Client::New(ca().URL(), c.options);
    if (c.error.empty()) {
      EXPECT_TRUE(client.ok()) << c.name << ": " << client.error().Message();
    } else {
      ASSERT_FALSE(client.ok()) << c.name;
      EXPECT_EQ(client.error().Message(), c.error) << c.name;
    }
  }
  auto missing = Client::New(ca().URL(), {WithRootFile("/nonexistent/root.pem")});
  ASSERT_FALSE(missing.ok());
  // rfind(prefix, 0) == 0 means "starts with". The rest of the message is the system's reason and
  // is left uncompared.
  EXPECT_EQ(missing.error().Message().rfind("error reading /nonexistent/root.pem: ", 0), 0u);
}

TEST_F(CAClientTest, RootByFingerprint) {
  std::string fp = ca().Fingerprint();
  std::string upper = fp;
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string dashed;
  // Puts a dash before every fourth character except the first, so "abcdefgh" becomes "abcd-efgh".
  for (size_t i = 0; i < fp.size(); ++i) dashed += (i && i % 4 == 0 ? "-" : "") + fp.substr(i, 1);
  std::string off = fp;
  // Changing one digit to another hex digit keeps the fingerprint well formed, so the request
  // reaches the CA and is answered with 404 instead of being refused locally.
  off[10] = off[10] == '0' ? '1' : '0';

  // No local root trusts the CA's server certificate: the fingerprint alone
  // decides.
  auto client = Client::New(ca().URL(), {WithInsecure()});
  ASSERT_TRUE(client.ok()) << client.error().Message();
  for (const auto& text : {fp, upper, dashed}) {
    auto root = (*client)->RootWithContext(base::Background(), text);
    ASSERT_TRUE(root.ok()) << text << ": " << root.error().Message();
    EXPECT_EQ(ReadFile(ca().RootFile()), PEM(root->RootPEM));
  }
  // All three spellings must arrive as the same path, which shows the client lower-cases the
  // fingerprint and strips dashes before it builds the URL.
  auto records = ca().Records();
  ASSERT_EQ(records.size(), 3u);
  for (const auto& r : records) EXPECT_EQ(r["path"], "/root/" + fp);

  // The CA knows no root by that fingerprint.
  auto unknown = (*client)->RootWithContext(base::Background(), off);
  ASSERT_FALSE(unknown.ok());
  ASSERT_NE(CAError(unknown.error()), nullptr);
  EXPECT_EQ(CAError(unknown.error())->Status, 404);

  // The CA answers, over a working TLS connection, with a root of another
  // fingerprint.
  ca().Fault("root_other", true, 0);
  auto other = (*client)->RootWithContext(base::Background(), fp);
  ASSERT_FALSE(other.ok());
  ASSERT_NE(CAError(other.error()), nullptr);
  // The double did answer with a root here; the mismatch is still reported as an errs::Error, with
  // status 400, so callers can handle it like a refusal by the CA.
  EXPECT_EQ(CAError(other.error())->Status, 400);
  EXPECT_EQ(other.error().Message(), "root certificate fingerprint does not match");
  auto rooted = Client::New(ca().URL(), {WithRootSHA256(fp)});
  ASSERT_FALSE(rooted.ok());
  EXPECT_EQ(rooted.error().Message(), "root certificate fingerprint does not match");
}

TEST_F(CAClientTest, SignWithAbsolutePathsAndTLSState) {
  // A CA address with a path prefix: requests go to the host's root.
  auto client = NewRootFileClient(ca().URL() + "/some/prefix");
  ASSERT_TRUE(client);
  auto resp = client->SignWithContext(base::Background(), NewSignRequest("device-1"));
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  ASSERT_TRUE(resp->CertChainPEM);
  // The chain holds the issued certificate followed by its issuer, the same order IdentityRenewal
  // writes to disk.
  ASSERT_EQ(resp->CertChainPEM->size(), 2u);
  EXPECT_TRUE(resp->ServerPEM && resp->CaPEM);
  ASSERT_TRUE(resp->TLS);
  EXPECT_GE(resp->TLS->version, tlsutil::kVersionTLS12);
  EXPECT_FALSE(resp->TLS->peer_certificates.empty());
  auto records = ca().Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["path"], "/sign");
  EXPECT_EQ(records[0]["user_agent"], "klev-http-client/1.0");
  EXPECT_TRUE(records[0]["request_id"].is_string());
  EXPECT_EQ(records[0]["request_id"].get<std::string>().size(), 36u);

  // Without "certChain" the reply keeps "crt" and "ca".
  ca().Fault("no_cert_chain", true);
  // The user agent is changed after the client was built, and the second record below shows the
  // new text. It is therefore looked up when a request is sent, not fixed when the client is
  // created.
  SetUserAgent("klev-agent-plugin/1.2.3 (linux/amd64)");
  auto bare = client->SignWithContext(base::Background(), NewSignRequest("device-2"));
  ASSERT_TRUE(bare.ok()) << bare.error().Message();
  EXPECT_FALSE(bare->CertChainPEM);
  EXPECT_TRUE(bare->ServerPEM && bare->CaPEM);
  // There is no Reset between the two signings, so the second request is at index 1.
  EXPECT_EQ(ca().Records()[1]["user_agent"], "klev-agent-plugin/1.2.3 (linux/amd64)");
}

TEST_F(CAClientTest, SSHSign) {
  api::SSHSignRequest req;
  // The key pair is created in the double's directory under this name, and the test fails here if
  // no public key comes back.
  req.PublicKey = catest::SSHPublicKey(ca().Dir(), "ssh-user");
  ASSERT_FALSE(req.PublicKey.empty());
  req.OTT = ca().Token("");
  req.CertType = "user";
  req.KeyID = "alice";
  req.Principals = {"alice"};
  // Template data is held as JSON text, yet the CA must receive it as a JSON object and not as a
  // quoted string, which the last check of this test confirms.
  req.TemplateData = R"({"team":"blue"})";
  auto client = NewRootFileClient();
  auto resp = client->SSHSignWithContext(base::Background(), req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  ASSERT_TRUE(resp->Certificate);
  EXPECT_EQ(resp->Certificate.Type(), "ssh-ed25519-cert-v01@openssh.com");
  auto cert = ca().Dir() / "ssh-user-cert.pub";
  // MarshalJSON gives only the encoded key blob, while an OpenSSH public key file needs the type
  // in front of it. The line is therefore put together by hand before ssh-keygen -L is asked to
  // parse it; exit status 0 means it could.
  WriteFile(cert, resp->Certificate.Type() + " " +
                      resp->Certificate.MarshalJSON()->get<std::string>() + "\n");
  EXPECT_EQ(catest::Run("ssh-keygen -L -f " + cert.string()), 0);
  EXPECT_EQ(ca().Records()[0]["templateData"], nlohmann::json({{"team", "blue"}}));
}

// What the client sends is the request record's own JSON, byte for byte as
// the CA received it, and a sign reply carries the connection's state as
// the CA's side saw it.
TEST_F(CAClientTest, SentJSONIsTheRecordsAndTLSStateIsTheConnections) {
  struct Case {
    std::string name;
    uint16_t max_version;  // 0: the default transport
    uint16_t want_version;
    std::string want_text;
  };
  const Case cases[] = {
      {"defaults", 0, tlsutil::kVersionTLS13, "TLSv1.3"},
      {"at most TLS 1.2", tlsutil::kVersionTLS12, tlsutil::kVersionTLS12, "TLSv1.2"},
  };
  for (const auto& c : cases) {
    ca().Reset();
    std::unique_ptr<Client> client;
    if (c.max_version == 0) {
      client = NewRootFileClient();
    } else {
      // The custom transport carries its own root pool, so the client is given no root option
      // besides it. Capping max_version at TLS 1.2 makes the negotiated version differ from the
      // default case.
      auto pool = std::make_shared<tlsutil::CertPool>();
      ASSERT_TRUE(pool->AppendCertsFromPEM(ReadFile(ca().RootFile())));
      auto tls = std::make_shared<tlsutil::Config>();
      tls->root_cas = pool;
      tls->max_version = c.max_version;
      auto made = Client::New(ca().URL(), {WithTransport(NewDefaultTransport(tls))});
      ASSERT_TRUE(made.ok()) << made.error().Message();
      client = std::move(*made);
    }
    ASSERT_TRUE(client);
    auto req = NewSignRequest("sent-" + std::to_string(c.max_version));
    // One bound is a relative duration and the other an absolute time, so both kinds of value go
    // through the comparison of the sent body.
    req.NotBefore = *api::ParseTimeDuration("-5m");
    req.NotAfter =
        api::NewTimeDuration(std::chrono::system_clock::now() + std::chrono::hours(1), 7200);
    // The odd spacing and the trailing zero in 1.50 are deliberate input: the body must match the
    // record's own marshaling exactly, while the CA must still read the values as "blue" and 1.5.
    req.TemplateData = "{ \"team\" : \"blue\",\n  \"n\": 1.50 }";
    auto resp = client->SignWithContext(base::Background(), req);
    ASSERT_TRUE(resp.ok()) << c.name << ": " << resp.error().Message();
    auto records = ca().Records();
    ASSERT_EQ(records.size(), 1u) << c.name;
    const auto& r = records[0];
    EXPECT_EQ(r["body"], *req.MarshalJSON()) << c.name;
    EXPECT_EQ(r["templateData"], nlohmann::json({{"team", "blue"}, {"n", 1.5}})) << c.name;

    ASSERT_TRUE(resp->TLS) << c.name;
    EXPECT_EQ(resp->TLS->version, c.want_version) << c.name;
    EXPECT_EQ(r["tls"]["version"], c.want_text) << c.name;
    // Ours is the standard name; the CA's side reports OpenSSL's.
    EXPECT_EQ(OPENSSL_cipher_name(resp->TLS->cipher_suite.c_str()), r["tls"]["cipher"])
        << c.name << ": " << resp->TLS->cipher_suite;
    ASSERT_FALSE(resp->TLS->peer_certificates.empty()) << c.name;
    // Both sides hash the DER form, so equal digests mean that the client recorded the very
    // certificate the server presented.
    EXPECT_EQ(SHA256Hex(resp->TLS->peer_certificates[0]), r["tls"]["server_certificate"])
        << c.name;
    // The server's certificate, not the issued one.
    EXPECT_NE(resp->TLS->peer_certificates[0], resp->ServerPEM->Raw) << c.name;
  }

  // SSH: the omitted members stay out of what is sent.
  ca().Reset();
  api::SSHSignRequest ssh;
  ssh.PublicKey = catest::SSHPublicKey(ca().Dir(), "ssh-sent");
  ssh.OTT = ca().Token("");
  ssh.CertType = "user";
  ssh.TemplateData = R"({"a": [1, 2]})";
  auto client = NewRootFileClient();
  auto signed_ssh = client->SSHSignWithContext(base::Background(), ssh);
  ASSERT_TRUE(signed_ssh.ok()) << signed_ssh.error().Message();
  auto records = ca().Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["body"], *ssh.MarshalJSON());
  auto sent = nlohmann::json::parse(records[0]["body"].get<std::string>());
  EXPECT_FALSE(sent.contains("keyID"));
  EXPECT_FALSE(sent.contains("principals"));
  EXPECT_TRUE(sent["identityCSR"].is_null());

  // Template data that is no JSON is refused before anything is sent.
  ca().Reset();
  // Building the request after the Reset leaves no trace in the records, so the empty list checked
  // at the end speaks only for the two refused calls.
  auto bad = NewSignRequest("sent-bad");
  bad.TemplateData = "{\"team\":";
  auto refused = client->SignWithContext(base::Background(), bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "client.Sign; error marshaling request: templateData: invalid JSON");
  ssh.TemplateData = "[";
  EXPECT_FALSE(client->SSHSignWithContext(base::Background(), ssh).ok());
  EXPECT_TRUE(ca().Records().empty());
}

TEST_F(CAClientTest, ProvisionerPages) {
  auto client = NewRootFileClient();
  std::vector<std::string> names;
  std::string cursor;
  int pages = 0;
  // An empty cursor asks for the first page and an empty NextCursor marks the last, so the loop
  // has to run its body before testing the cursor.
  do {
    auto page = client->ProvisionersWithContext(base::Background(), {WithProvisionerCursor(cursor)});
    ASSERT_TRUE(page.ok()) << page.error().Message();
    for (const auto& p : page->Provisioners) names.push_back(p->GetName());
    cursor = page->NextCursor;
    // Stops the test if the cursor never runs out, for instance because it is not passed on and
    // the first page keeps coming back.
    ASSERT_LT(++pages, 10);
  } while (!cursor.empty());
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(names, (std::vector<std::string>{"x5c", "jwk", "acme", "aws", "gcp", "azure"}));
  auto records = ca().Records();
  EXPECT_EQ(records[1]["path"], "/provisioners");
  // Five is one less than the six provisioners listed above, so a client that failed to send the
  // limit could not pass by receiving the full list.
  auto limited = client->ProvisionersWithContext(base::Background(), {WithProvisionerLimit(5)});
  ASSERT_TRUE(limited.ok());
  EXPECT_EQ(limited->Provisioners.size(), 5u);
}

TEST_F(CAClientTest, CAErrors) {
  auto client = NewRootFileClient();
  // The fault is tied to the request path. The status and message set here must come back
  // unchanged through the client's error.
  ca().Fault("path:/sign", {{"status", 403}, {"message", "not for this device"}});
  auto denied = client->SignWithContext(base::Background(), NewSignRequest("device-3"));
  ASSERT_FALSE(denied.ok());
  const errs::Error* e = CAError(denied.error());
  ASSERT_NE(e, nullptr) << denied.error().Message();
  EXPECT_EQ(e->Status, 403);
  EXPECT_EQ(denied.error().Message(), "not for this device");
  // The error carries the same request ID that the CA saw in the request, so a failure can be
  // matched with the CA's own record. The check for an empty ID below keeps two blanks from
  // passing as a match.
  EXPECT_EQ(e->RequestID, ca().Records()[0]["request_id"]);
  EXPECT_FALSE(e->RequestID.empty());

  ca().Fault("path:/sign", {{"status", 502}, {"html", true}});
  auto html = client->SignWithContext(base::Background(), NewSignRequest("device-4"));
  ASSERT_FALSE(html.ok());
  // An HTML page cannot be decoded into the CA's error form, so no errs::Error is present and the
  // decoding failure itself is reported.
  EXPECT_EQ(CAError(html.error()), nullptr);
  EXPECT_EQ(html.error().Message().rfind("failed decoding CA error response: ", 0), 0u)
      << html.error().Message();

  // Nothing listens: a transport failure names the method and URL.
  auto closed = Client::New("https://127.0.0.1:1", {WithRootFile(ca().RootFile())});
  ASSERT_TRUE(closed.ok());
  auto refused = (*closed)->ProvisionersWithContext(base::Background());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message().rfind("client GET https://127.0.0.1:1/provisioners failed: ", 0),
            0u)
      << refused.error().Message();
}

// Reads the process's resident memory from procfs. "VmRSS:" is six characters long, and stol skips
// the blanks after it and stops at the unit, so "VmRSS:   5120 kB" gives 5120. Without such a line
// the result is -1.
long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A CA that answers 256 MiB is cut off past the reply bound, and the client
// keeps none of it; a reply that does not decode names the URL it came from.
TEST_F(CAClientTest, OversizedAndUndecodableAnswers) {
  auto client = NewRootFileClient();
  // Measured after the client exists, so its set-up does not count towards the growth checked
  // below.
  long before = ResidentKiB();
  ca().Fault("path:/sign", {{"huge", 256 << 20}});
  auto huge = client->SignWithContext(base::Background(), NewSignRequest("device-5"));
  ASSERT_FALSE(huge.ok());
  // The limit in the message, 4194304 bytes, is 4 MiB, far less than the 256 << 20 bytes the
  // double was told to send.
  EXPECT_EQ(huge.error().Message(), "client POST " + ca().URL() +
                                        "/sign failed: POST \"" + ca().URL() +
                                        "/sign\": response body larger than 4194304 bytes");
  // Both sides are in KiB: 32 << 10 is 32768 KiB, or 32 MiB. That leaves room for a reply up to
  // the 4 MiB bound and ordinary allocation, but not for a body of 256 MiB held in memory.
  EXPECT_LT(ResidentKiB() - before, 32 << 10);

  ca().Fault("path:/sign", {{"body", "<html>not a signature</html>"}});
  auto html = client->SignWithContext(base::Background(), NewSignRequest("device-6"));
  ASSERT_FALSE(html.ok());
  // The error is formatted through %v so that the finished text can be searched for a "%s" that
  // was never filled in.
  std::string text = base::Sprintf("%v", html.error());
  EXPECT_EQ(text.find("%s"), std::string::npos) << text;
  EXPECT_NE(text.find("client.Sign; error reading " + ca().URL() + "/sign"), std::string::npos)
      << text;
}

// A failed request is sent again at most once, and only if a retry function was given and returns
// true for the status. With one fault the first send gets 500, the function agrees, and the second
// send succeeds: two records, one question asked.
TEST_F(CAClientTest, RetryRule) {
  struct Case {
    std::string name;
    bool retry;
    // How many requests the double answers with 500 before it behaves again. Five is more than the
    // client will ever send in its case, so the second failure is final.
    int faults;
    bool want_ok;
    size_t want_sends;
  };
  const Case cases[] = {
      {"no retry function", false, 1, false, 1},
      {"retry, then success", true, 1, true, 2},
      {"retry, never a third send", true, 5, false, 2},
  };
  for (const auto& c : cases) {
    ca().Reset();
    ca().Fault("path:/provisioners", {{"status", 500}, {"message", "busy"}}, c.faults);
    std::vector<ClientOption> opts = {WithRootFile(ca().RootFile())};
    int asked = 0;
    // The function holds asked by reference. That works because the client using it is created,
    // used and destroyed within the same pass of the loop.
    if (c.retry) opts.push_back(WithRetryFunc([&asked](int status) {
      ++asked;
      return status == 500;
    }));
    auto client = Client::New(ca().URL(), opts);
    ASSERT_TRUE(client.ok());
    auto resp = (*client)->ProvisionersWithContext(base::Background());
    EXPECT_EQ(resp.ok(), c.want_ok) << c.name << ": " << (resp.ok() ? "" : resp.error().Message());
    if (!resp.ok()) {
      ASSERT_NE(CAError(resp.error()), nullptr) << c.name;
      EXPECT_EQ(CAError(resp.error())->Status, 500);
    }
    EXPECT_EQ(ca().Records().size(), c.want_sends) << c.name;
    // The function is consulted once even when the second send fails as well, since no further
    // send could follow.
    EXPECT_EQ(asked, c.retry ? 1 : 0) << c.name;
  }
}

TEST_F(CAClientTest, RenewOverMutualTLSWithHeldKey) {
  std::filesystem::path key_file;
  auto client = NewRootFileClient();
  auto signed_ = client->SignWithContext(base::Background(), NewSignRequest("device-5", &key_file));
  ASSERT_TRUE(signed_.ok()) << signed_.error().Message();
  // A key OpenSSL cannot read: only the signer signs with it.
  auto signer = std::make_shared<catest::HeldSigner>(catest::ReadKey(key_file));
  std::vector<keys::Bytes> chain;
  // Collects the DER bytes with the issued certificate first. The signer's key belongs to that
  // one, and a TLS peer expects it ahead of its issuers.
  for (const auto& c : *signed_->CertChainPEM) chain.push_back(c->Raw);
  auto cert = tlsutil::Certificate::New(chain, signer);
  ASSERT_TRUE(cert.ok()) << cert.error().Message();
  auto tls = std::make_shared<tlsutil::Config>();
  tls->root_cas = client->GetRootCAs();
  ASSERT_TRUE(tls->root_cas);
  tls->certificates = {*cert};
  // Renewal travels over the transport passed in, not the client's own, because the certificate
  // shown in the TLS handshake is what identifies the caller. This path sends no user agent and no
  // request ID, as the null checks below record.
  auto resp = client->RenewWithContext(base::Background(), NewDefaultTransport(tls));
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  // value_or turns a missing chain into an empty one, so the test fails on the size instead of
  // dereferencing an empty optional.
  ASSERT_EQ(resp->CertChainPEM.value_or(std::vector<api::Certificate>{}).size(), 2u);
  // At least one call shows that the handshake signature came from the signer object.
  EXPECT_GE(signer->Calls(), 1);
  auto records = ca().Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["path"], "/renew");
  EXPECT_TRUE(records[1]["user_agent"].is_null());
  EXPECT_TRUE(records[1]["request_id"].is_null());
  EXPECT_EQ(records[1]["subject"], "device-5");
  EXPECT_TRUE(records[1]["client_certificate"].is_string());

  // Without a client certificate the CA refuses.
  auto plain = std::make_shared<tlsutil::Config>();
  plain->root_cas = client->GetRootCAs();
  // The handshake itself succeeds without a client certificate. The refusal arrives as an HTTP
  // answer, which is why it has a status and is an errs::Error.
  auto refused = client->RenewWithContext(base::Background(), NewDefaultTransport(plain));
  ASSERT_FALSE(refused.ok());
  ASSERT_NE(CAError(refused.error()), nullptr);
  EXPECT_EQ(CAError(refused.error())->Status, 401);
}

TEST_F(CAClientTest, IdentityRenewal) {
  std::filesystem::path key_file;
  auto client = NewRootFileClient();
  auto signed_ = client->SignWithContext(base::Background(), NewSignRequest("device-6", &key_file));
  ASSERT_TRUE(signed_.ok()) << signed_.error().Message();
  auto crt = ca().Dir() / "device-6-identity.crt";
  ASSERT_TRUE(signed_->CertChainPEM);
  // The file starts out as the issued certificate followed by its issuer, the layout
  // Identity::Renew writes back.
  std::string before = PEM((*signed_->CertChainPEM)[0]) + PEM((*signed_->CertChainPEM)[1]);
  WriteFile(crt, before);
  identity::Identity id{.Type = "mTLS", .Certificate = crt.string(), .Key = key_file.string()};
  // The first pass gets a reply with a full chain. The second gets one without it, so Renew has to
  // assemble the file from the separate certificate and CA fields. Both must leave two
  // certificates on disk.
  for (bool chain : {true, false}) {
    if (!chain) ca().Fault("no_cert_chain", true);
    IdentityRenewer renewer(*client, base::Background());
    // Renew loads the certificate from the file, so the second pass authenticates with what the
    // first pass wrote. The key file stays the same throughout.
    ASSERT_FALSE(id.Renew(renewer));
    std::string after = ReadFile(crt);
    auto certs = tlsutil::ParseCertificatesPEM(after);
    ASSERT_TRUE(certs.ok());
    ASSERT_EQ(certs->size(), 2u);
    EXPECT_NE(after, before);
    before = after;
  }
  auto records = ca().Records();
  // One signing and two renewals.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1]["path"], "/renew");
  EXPECT_EQ(records[2]["subject"], "device-6");
}

TEST_F(CAClientTest, BadTransportSettings) {
  auto dir = ca().Dir();
  WriteFile(dir / "no-port.json", R"({"type":"tTLS","host":"localhost"})");
  WriteFile(dir / "not-json.json", "{");
  // Each pair is a tunnel file and a source address with just one of them set, so the expected
  // prefix follows from which one is empty. The cases cover a missing file, a host without a port,
  // broken JSON, an unresolvable name and a port that is no number.
  const std::pair<std::string, std::string> cases[] = {
      {"/nonexistent/tunnel.json", ""},
      {(dir / "no-port.json").string(), ""},
      {(dir / "not-json.json").string(), ""},
      {"", "no-such-host.invalid"},
      {"", "127.0.0.1:notaport"},
  };
  for (const auto& [tunnel, addr] : cases) {
    auto err = InitTransportSettings(tunnel, addr);
    ASSERT_TRUE(err) << tunnel << " " << addr;
    EXPECT_EQ(err.Message().rfind(tunnel.empty() ? "KLEV_CLIENT_ADDR: " : "KLEV_TLS_TUNNEL: ", 0),
              0u)
        << err.Message();
  }
}

// Runs the built agent as a child process, since the settings come from its environment at
// start-up. Even the version command, which has no need of a CA, must fail when a setting is bad.
TEST(ProcessEntryTest, BadSettingStopsTheProcess) {
  const std::string agent = std::string(KLEV_BINARY_DIR) + "/src/main/klev-agent";
  struct Case {
    std::string env;
    int want;
  };
  // Names under .invalid are reserved and never resolve in public DNS, so the lookup fails on any
  // normally configured host.
  const Case cases[] = {
      {"KLEV_CLIENT_ADDR=no-such-host.invalid", 1},
      {"KLEV_TLS_TUNNEL=/nonexistent/tunnel.json", 1},
      {"KLEV_CLIENT_ADDR=127.0.0.2", 0},
  };
  for (const auto& c : cases) {
    std::string cmd = "env " + c.env + " " + agent + " version >/dev/null 2>&1";
    int rc = std::system(cmd.c_str());
    // system returns a wait status, not an exit code. It has to be checked and unpacked with these
    // macros before the comparison.
    ASSERT_TRUE(WIFEXITED(rc)) << c.env;
    EXPECT_EQ(WEXITSTATUS(rc), c.want) << c.env;
  }
  // The order of the redirections matters: stderr is first pointed at the pipe, then stdout is
  // discarded. The other way round, both would go to /dev/null and popen would read nothing.
  std::string out = agent + " version 2>&1 >/dev/null";
  FILE* p = popen(("env KLEV_CLIENT_ADDR=no-such-host.invalid " + out).c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512] = {0};
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  pclose(p);
  EXPECT_EQ(std::string(buf, n).rfind("Error: KLEV_CLIENT_ADDR: lookup no-such-host.invalid", 0), 0u)
      << std::string(buf, n);
}

TEST_F(CAClientTest, SourceAddress) {
  for (const std::string addr : {"127.0.0.2", "127.0.0.2:0"}) {
    ca().Reset();
    ASSERT_FALSE(InitTransportSettings("", addr));
    auto client = NewRootFileClient();
    ASSERT_TRUE(client);
    auto resp = client->ProvisionersWithContext(base::Background());
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    auto root = client->RootWithContext(base::Background(), ca().Fingerprint());
    ASSERT_TRUE(root.ok()) << root.error().Message();
    auto records = ca().Records();
    ASSERT_EQ(records.size(), 2u);
    // Both the provisioner listing and the root download must leave from the configured address.
    for (const auto& r : records) EXPECT_EQ(r["remote_address"], "127.0.0.2") << addr;
  }
}

using testenv::FreePort;

// Up to five seconds, as socat takes to listen.
bool WaitListening(int port) { return testenv::WaitPort(port, std::chrono::seconds(5)); }

// Sends the client's TLS connection to the CA through an outer TLS connection that ends at socat.
// socat checks the client's tunnel certificate and passes the inner bytes on unread, so the CA's
// certificate is still verified by the client itself.
TEST_F(CAClientTest, ThroughTLSTunnel) {
  auto dir = ca().Dir();
  // Makes a self-signed certificate and its key, named after the first argument. Being
  // self-signed, each certificate can also serve as the root that trusts it.
  auto make = [&](const std::string& name, const std::string& extra) {
    catest::Run("/usr/bin/openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                "-days 1 -subj /CN=" + name + " -keyout " + (dir / (name + ".key")).string() +
                " -out " + (dir / (name + ".crt")).string() + " " + extra);
  };
  // The tunnel is addressed as localhost, so the server certificate must carry that name for the
  // host check to pass.
  make("tunnel-server", "-addext subjectAltName=DNS:localhost");
  make("tunnel-client", "");
  make("tunnel-stranger", "");
  int port = FreePort();
  // The URL ends in its port, so the text after the last colon is the port number.
  std::string ca_port = ca().URL().substr(ca().URL().rfind(':') + 1);
  auto log = dir / "socat.log";
  // verify=1 with the client certificate as cafile makes socat demand that certificate. The
  // doubled -d raises its logging enough for peer addresses to appear in the log read below.
  auto socat = tlsutil::testing::Process::Start(
      {"/usr/bin/socat", "-d", "-d",
       "OPENSSL-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork,cert=" +
           (dir / "tunnel-server.crt").string() + ",key=" + (dir / "tunnel-server.key").string() +
           ",cafile=" + (dir / "tunnel-client.crt").string() + ",verify=1",
       "TCP:127.0.0.1:" + ca_port},
      log.string());
  ASSERT_TRUE(socat);
  ASSERT_TRUE(WaitListening(port));

  // Writes an identity file and returns its path. The name includes both the client and the root,
  // so the combinations used below do not overwrite each other.
  auto identity = [&](const std::string& client, const std::string& root) {
    nlohmann::json j = {{"type", "tTLS"},
                        {"host", "localhost:" + std::to_string(port)},
                        {"crt", (dir / (client + ".crt")).string()},
                        {"key", (dir / (client + ".key")).string()},
                        {"root", (dir / (root + ".crt")).string()}};
    auto path = dir / (client + "-" + root + ".json");
    WriteFile(path, j.dump());
    return path.string();
  };

  ASSERT_FALSE(InitTransportSettings(identity("tunnel-client", "tunnel-server"), "127.0.0.2"));
  auto client = NewRootFileClient();
  ASSERT_TRUE(client);
  for (int i = 0; i < 2; ++i) {
    auto resp = client->SignWithContext(base::Background(), NewSignRequest("tunnelled-" + std::to_string(i)));
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ(resp->CertChainPEM.value_or(std::vector<api::Certificate>{}).size(), 2u);
  }
  auto root = client->RootWithContext(base::Background(), ca().Fingerprint());
  ASSERT_TRUE(root.ok()) << root.error().Message();
  auto records = ca().Records();
  ASSERT_EQ(records.size(), 3u);
  // The CA sees the tunnel; the tunnel sees the source address.
  EXPECT_EQ(records[0]["remote_address"], "127.0.0.1");
  // socat writes its log from another process, so the test pauses briefly before reading it.
  std::this_thread::sleep_for(100ms);
  EXPECT_NE(ReadFile(log).find("127.0.0.2:"), std::string::npos) << ReadFile(log);

  // A tunnel whose certificate the identity's roots do not trust.
  ASSERT_FALSE(InitTransportSettings(identity("tunnel-client", "tunnel-stranger"), ""));
  auto untrusted = NewRootFileClient();
  auto failed = untrusted->ProvisionersWithContext(base::Background());
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().Message().find("certificate verify failed"), std::string::npos)
      << failed.error().Message();

  // A client certificate the tunnel does not accept.
  ASSERT_FALSE(InitTransportSettings(identity("tunnel-stranger", "tunnel-server"), ""));
  // Only failure is checked, not its text. Under TLS 1.3 a client may finish its handshake before
  // the server rejects its certificate, so the error can surface at a later read or write.
  auto refused = NewRootFileClient()->ProvisionersWithContext(base::Background());
  EXPECT_FALSE(refused.ok());
}

}  // namespace
}  // namespace klev::ca

// X5C tokens against the CA double: a certificate the CA issued, with its
// key, has further requests signed, as the agent does with its identity.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <filesystem>

#include "certificates/ca/catest_test.h"
#include "certificates/ca/client.h"
#include "crypto/x509/testing.h"
#include "pkg/klev/klev.h"
#include "pkg/token/x5c/x5c.h"

namespace klev::x5c {
namespace {

using catest::CADouble;

class X5CTokenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(ca().ok());
    setenv("KLEV_AGENT_PATH", (ca().Dir() / "x5c-base").c_str(), 1);
    klevca::Init();
    ASSERT_FALSE(klevca::Bootstrap(base::Background(), ca().URL(), ca().Fingerprint()));
  }
  static void TearDownTestSuite() { unsetenv("KLEV_AGENT_PATH"); }
  void SetUp() override { ca().Reset(); }
  static CADouble& ca() { return CADouble::Get(); }

  // A chain (leaf first) and the leaf's key, issued with a registered token.
  void Issue(const std::string& subject, std::vector<x509::Certificate>* chain,
             std::shared_ptr<keys::PrivateKey>* key) {
    std::filesystem::path key_file;
    auto csr = ca().Request(subject, &key_file);
    auto issued = klevca::Sign(base::Background(), Authority(), csr, ca().Token(subject));
    ASSERT_TRUE(issued.ok()) << issued.error().Message();
    for (const auto& c : *issued) {
      unsigned char* der = nullptr;
      int n = i2d_X509(c.get(), &der);
      ASSERT_GT(n, 0);
      auto parsed = x509::ParseCertificate({der, static_cast<size_t>(n)});
      OPENSSL_free(der);
      ASSERT_TRUE(parsed.ok());
      chain->push_back(*parsed);
    }
    *key = catest::ReadKey(key_file);
    ASSERT_TRUE(*key);
  }

  // The name the CA double's files are kept under: its host and port.
  static std::string Authority() { return *klevca::GetAuthorityName(ca().URL()); }
};

TEST_F(X5CTokenTest, SignsX509RequestsAndRefusesTheWrongKeyOrAudience) {
  std::vector<x509::Certificate> chain;
  std::shared_ptr<keys::PrivateKey> key;
  ASSERT_NO_FATAL_FAILURE(Issue("x5c-device", &chain, &key));
  ASSERT_EQ(chain.size(), 2u);
  ca().Reset();

  const std::string aud = ca().URL() + "/1.0/sign#x5c/x5c";
  Token t{.Issuer = "x5c", .Subject = "x5c-endpoint", .Audience = aud};
  auto tok = t.GenerateX509Token({"x5c-endpoint"}, chain, key);
  ASSERT_TRUE(tok.ok()) << tok.error().Message();
  // A request naming the endpoint as its DNS name, as the token's "sans" do.
  auto csr_file = ca().Dir() / "x5c-endpoint.csr";
  ASSERT_EQ(catest::Run("/usr/bin/openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                        "-nodes -subj /CN=x5c-endpoint -addext subjectAltName=DNS:x5c-endpoint "
                        "-keyout " + (ca().Dir() / "x5c-endpoint.key").string() +
                        " -out " + csr_file.string()),
            0);
  auto csr = catest::ReadFile(csr_file);
  auto signed_chain = klevca::Sign(base::Background(), Authority(), csr, *tok);
  ASSERT_TRUE(signed_chain.ok()) << signed_chain.error().Message();
  EXPECT_EQ(signed_chain->size(), 2u);
  // The double verified the chain to its root, the token with the leaf's
  // key, the audience and the names.

  // Each of these is refused by the CA and gives no chain.
  auto other = catest::ReadKey([&] {
    std::filesystem::path f;
    ca().Request("x5c-stranger", &f);
    return f;
  }());
  struct Case {
    std::string name;
    Token token;
    std::shared_ptr<keys::PrivateKey> signer;
    std::vector<x509::Certificate> chain;
    std::string want;  // in the CA's refusal
  };
  const Case cases[] = {
      {"a key that is not the leaf's", t, other, chain, "token "},
      {"another provisioner in the audience",
       {.Issuer = "x5c", .Subject = "x5c-endpoint", .Audience = ca().URL() + "/1.0/sign#x5c/other"},
       key, chain, "aud is not "},
      {"an issuer that is no X5C provisioner",
       {.Issuer = "jwk", .Subject = "x5c-endpoint", .Audience = ca().URL() + "/1.0/sign#x5c/jwk"},
       key, chain, "iss is no X5C provisioner"},
      {"a chain without the CA's intermediate", t, key, {chain[0]}, "x5c chain: "},
  };
  for (const auto& c : cases) {
    auto bad = c.token.GenerateX509Token({"x5c-endpoint"}, c.chain, c.signer);
    ASSERT_TRUE(bad.ok()) << c.name << ": " << bad.error().Message();
    auto refused = klevca::Sign(base::Background(), Authority(), csr, *bad);
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_NE(refused.error().Message().find(c.want), std::string::npos)
        << c.name << ": " << refused.error().Message();
  }
}

TEST_F(X5CTokenTest, SignsSSHCertificates) {
  std::vector<x509::Certificate> chain;
  std::shared_ptr<keys::PrivateKey> key;
  ASSERT_NO_FATAL_FAILURE(Issue("x5c-ssh-device", &chain, &key));

  auto wire = catest::SSHPublicKey(ca().Dir(), "x5c-ssh-user");
  ASSERT_FALSE(wire.empty());

  auto client = ca::Client::New(ca().URL(), {ca::WithRootFile(ca().RootFile())});
  ASSERT_TRUE(client.ok()) << client.error().Message();
  const std::string aud = ca().URL() + "/1.0/ssh/sign#x5c/x5c";
  auto request = [&](std::string_view token_cert_type) {
    Token t{.Issuer = "x5c", .Subject = "alice", .Audience = aud};
    auto tok = t.GenerateSSHToken(token_cert_type, "alice", {"alice", "admin"}, chain, key);
    EXPECT_TRUE(tok.ok()) << tok.error().Message();
    api::SSHSignRequest req;
    req.PublicKey = wire;
    req.OTT = tok.ok() ? *tok : "";
    req.CertType = "user";
    req.KeyID = "alice";
    req.Principals = {"alice", "admin"};
    return req;
  };
  auto resp = (*client)->SSHSignWithContext(base::Background(), request(kUserCert));
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  auto cert_file = ca().Dir() / "x5c-ssh-user-cert.pub";
  ASSERT_TRUE(resp->Certificate);
  catest::WriteFile(cert_file, resp->Certificate.Type() + " " +
                                   resp->Certificate.MarshalJSON()->get<std::string>() + "\n");
  auto listed = x509::testing::RunCommand("ssh-keygen -L -f " + cert_file.string());
  EXPECT_EQ(listed.status, 0) << listed.output;
  EXPECT_NE(listed.output.find("Key ID: \"alice\""), std::string::npos) << listed.output;

  // The token's SSH options must be the request's: a host token for a user
  // certificate is refused.
  auto refused = (*client)->SSHSignWithContext(base::Background(), request(kHostCert));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("klev.ssh.certType does not match"), std::string::npos)
      << refused.error().Message();
}

}  // namespace
}  // namespace klev::x5c

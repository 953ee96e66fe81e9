#include "crypto/tlsutil/tls.h"

#include <gtest/gtest.h>

#include "crypto/tlsutil/testpki_test.h"

namespace klev::tlsutil {
namespace {

using namespace std::chrono_literals;

TEST(CertificateTest, FromPEMKeepsChainOrderAndValidity) {
  auto root = testpki::CA::Root("root");
  auto mid = root.Intermediate("intermediate");
  auto leaf = mid.IssueFor("leaf", 1h, 24h);

  auto cert = Certificate::FromPEM(leaf.chain_pem, leaf.key_pem);
  ASSERT_TRUE(cert.ok()) << cert.error().Message();
  ASSERT_EQ((*cert)->Chain().size(), 2u);
  EXPECT_EQ(testpki::CommonName((*cert)->Leaf()), "leaf");
  EXPECT_EQ(testpki::CommonName((*cert)->Certificates()[1].get()), "intermediate");
  EXPECT_EQ((*cert)->NotAfter() - (*cert)->NotBefore(), 25h);

  auto pem = (*cert)->ChainPEM();
  ASSERT_TRUE(pem.ok());
  EXPECT_EQ(*pem, leaf.chain_pem);
  auto key = (*cert)->KeyPEM();
  ASSERT_TRUE(key.ok());
  EXPECT_NE(key->find("-----BEGIN PRIVATE KEY-----"), std::string::npos);

  // The PEM forms read back into the same certificate.
  auto again = Certificate::FromPEM(*pem, *key);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ((*again)->Chain(), (*cert)->Chain());
}

TEST(CertificateTest, Errors) {
  auto ca = testpki::CA::Root("root");
  auto a = ca.IssueFor("a", 1h, 1h);
  auto b = ca.IssueFor("b", 1h, 1h);
  struct Case {
    std::string name, chain, key, error;
  } cases[] = {
      {"key of another certificate", a.cert_pem, b.key_pem,
       "private key does not match the certificate"},
      {"no certificate", "", a.key_pem, "no certificates found"},
      {"only a key", a.key_pem, a.key_pem, "no certificates found"},
  };
  for (const auto& c : cases) {
    auto cert = Certificate::FromPEM(c.chain, c.key);
    ASSERT_FALSE(cert.ok()) << c.name;
    EXPECT_EQ(cert.error().Message(), c.error) << c.name;
  }
  auto no_key = Certificate::FromPEM(a.cert_pem, "not a key");
  ASSERT_FALSE(no_key.ok());
  EXPECT_EQ(no_key.error().Message().rfind("failed parsing private key: ", 0), 0u);

  auto empty = Certificate::New({}, nullptr);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "certificate chain is empty");
}

TEST(CertPoolTest, AppendsEveryCertificate) {
  auto a = testpki::CA::Root("a");
  auto b = testpki::CA::Root("b");
  CertPool pool;
  EXPECT_FALSE(pool.AppendCertsFromPEM("nothing here"));
  EXPECT_TRUE(pool.AppendCertsFromPEM(a.pem() + b.pem()));
  EXPECT_EQ(pool.Size(), 2u);
  auto pem = pool.PEM();
  ASSERT_TRUE(pem.ok());
  EXPECT_EQ(*pem, a.pem() + b.pem());
}

TEST(ConfigTest, CertificateChoice) {
  auto ca = testpki::CA::Root("root");
  auto first = ca.IssueFor("first", 1h, 1h).cert;
  auto second = ca.IssueFor("second", 1h, 1h).cert;
  Config config;
  EXPECT_EQ(*ClientCertificateFor(config, {}), nullptr);
  config.certificates = {first, second};
  EXPECT_EQ(*ClientCertificateFor(config, {}), first);
  EXPECT_EQ(*ServerCertificateFor(config, {}), first);
  config.get_client_certificate =
      [&](const CertificateRequestInfo&) -> base::Result<std::shared_ptr<const Certificate>> {
    return second;
  };
  EXPECT_EQ(*ClientCertificateFor(config, {}), second);
  EXPECT_EQ(*ServerCertificateFor(config, {}), first);
}

}  // namespace
}  // namespace klev::tlsutil

// Nebula certificates made by the nebula-cert tool, read and verified.
#include "certificates/authority/provisioner/nebulacert/nebulacert.h"

#include <gtest/gtest.h>

#include <fstream>

#include "crypto/x509/testing.h"

namespace klev::nebulacert {
namespace {

class NebulaCertTest : public ::testing::Test {
 protected:
  void Run(const std::string& cmd) {
    auto r = x509::testing::RunCommand("cd " + dir_.path().string() + " && " + cmd);
    ASSERT_EQ(r.status, 0) << cmd << "\n" << r.output;
  }
  std::string Read(const std::string& name) {
    std::ifstream in(dir_.path() / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  Certificate Cert(const std::string& name) {
    auto c = UnmarshalCertificateFromPEM(Read(name));
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? c->first : Certificate{};
  }
  std::string Fingerprint(const std::string& name) {
    auto r = x509::testing::RunCommand("nebula-cert print -json -path " +
                                       (dir_.path() / name).string());
    auto at = r.output.find("\"fingerprint\":\"");
    return at == std::string::npos ? "" : r.output.substr(at + 15, 64);
  }
  x509::testing::TempDir dir_;
};

TEST_F(NebulaCertTest, ReadsAndVerifiesRealCertificates) {
  Run("nebula-cert ca -name 'Test CA' -duration 48h -ips 10.1.0.0/16 -groups ops,dev && "
      "nebula-cert sign -name host1 -ip 10.1.0.5/16 -groups ops && "
      "nebula-cert sign -name stray -ip 10.2.0.5/16 -out-crt stray.crt -out-key stray.key "
      "2>/dev/null || true; "
      "mkdir other && cd other && nebula-cert ca -name Other -duration 48h && "
      "nebula-cert sign -name host9 -ip 10.1.0.9/16");
  auto ca = Cert("ca.crt");
  EXPECT_TRUE(ca.IsCA);
  EXPECT_EQ(ca.Name, "Test CA");
  EXPECT_EQ(ca.Fingerprint(), Fingerprint("ca.crt"));
  EXPECT_EQ(ca.Groups, (std::vector<std::string>{"ops", "dev"}));

  auto host = Cert("host1.crt");
  EXPECT_FALSE(host.IsCA);
  EXPECT_EQ(host.Name, "host1");
  EXPECT_EQ(host.Curve, Curve::kCurve25519);
  EXPECT_EQ(host.PublicKey.size(), 32u);
  ASSERT_EQ(host.Networks.size(), 1u);
  EXPECT_EQ(host.Networks[0].AddressString(), "10.1.0.5");
  EXPECT_EQ(host.Networks[0].bits, 16);
  EXPECT_EQ(host.Issuer, ca.Fingerprint());
  EXPECT_EQ(host.Fingerprint(), Fingerprint("host1.crt"));

  auto pool = CAPool::FromPEM(Read("ca.crt"));
  ASSERT_TRUE(pool.ok()) << pool.error().Message();
  auto now = std::chrono::system_clock::now();
  EXPECT_FALSE(pool->Verify(host, now));
  EXPECT_EQ(pool->Verify(host, now + std::chrono::hours(72)).Message(), "root certificate is expired");
  EXPECT_EQ(pool->Verify(Cert("other/host9.crt"), now).Message(),
            "could not find ca for the certificate");

  auto tampered = host;
  tampered.RawDetails.back() ^= 1;
  EXPECT_EQ(pool->Verify(tampered, now).Message(), "certificate signature did not match");
  auto outside = host;
  outside.Networks[0].address = {10, 9, 0, 5};
  EXPECT_NE(pool->Verify(outside, now).Message().find("outside the limitations"), std::string::npos);

  EXPECT_FALSE(CAPool::FromPEM(Read("host1.crt")).ok());  // not a CA
  EXPECT_FALSE(CAPool::FromPEM("no pem").ok());
}

TEST_F(NebulaCertTest, MalformedInputIsAnError) {
  Run("nebula-cert ca -name CA -duration 1h && nebula-cert sign -name h -ip 10.0.0.1/8");
  auto pem = Read("h.crt");
  auto full = Cert("h.crt");
  std::string raw(full.Raw.begin(), full.Raw.end());
  // Every truncation and a few corruptions fail cleanly.
  for (size_t n = 0; n < raw.size(); ++n) {
    auto c = UnmarshalCertificate(raw.substr(0, n));
    if (c.ok()) {
      EXPECT_NE(c->Signature, full.Signature) << n;
    }
  }
  for (size_t i = 0; i < raw.size(); ++i) {
    std::string bad = raw;
    bad[i] = static_cast<char>(0xff);
    (void)UnmarshalCertificate(bad);
  }
  EXPECT_FALSE(UnmarshalCertificate(std::string(kMaxCertificateSize + 1, '\x0a')).ok());
  EXPECT_FALSE(UnmarshalCertificate(std::string("\x0a\xff\xff\xff\xff\x0f", 6)).ok());
  EXPECT_FALSE(UnmarshalCertificateFromPEM("-----BEGIN OTHER-----\nAAAA\n-----END OTHER-----\n").ok());
}

}  // namespace
}  // namespace klev::nebulacert

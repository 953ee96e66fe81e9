#include "certificates/ca/identity/identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/file.h"
#include "crypto/tlsutil/testpki_test.h"

namespace klev::identity {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/klev-identity-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& data) {
    auto p = (dir_ / name).string();
    EXPECT_FALSE(base::WriteFileAtomic(p, data, 0600));
    return p;
  }
  fs::path dir_;
};

TEST_F(IdentityTest, LoadAndValidate) {
  auto crt = Write("a.crt", "x");
  auto key = Write("a.key", "x");
  auto folder = (dir_ / "sub").string();
  fs::create_directory(folder);
  struct Case {
    Identity id;
    std::string error;
  };
  const Case cases[] = {
      {{}, ""},
      {{.Type = "MTLS", .Certificate = crt, .Key = key}, ""},
      {{.Type = "mtls"}, "identity.crt cannot be empty"},
      {{.Type = "mTLS", .Certificate = crt}, "identity.key cannot be empty"},
      {{.Type = "mTLS", .Certificate = folder, .Key = key},
       "error reading " + folder + ": file is a directory"},
      {{.Type = "tTls"}, "tunnel.host cannot be empty"},
      {{.Type = "ttls", .Host = "tunnel:443"}, ""},
      {{.Type = "ttls", .Certificate = crt, .Host = "tunnel:443"}, "tunnel.key cannot be empty"},
      {{.Type = "ttls", .Host = "t:1", .Root = crt + ".missing"}, "error reading " + crt + ".missing"},
      {{.Type = "Bogus"}, "unsupported identity type Bogus"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.id.ToJSON());
    auto err = tc.id.Validate();
    EXPECT_TRUE((err ? err.Message() : "").starts_with(tc.error)) << err.Message();
    EXPECT_EQ(!err, tc.error.empty());
  }
  EXPECT_EQ((Identity{.Type = "MtLs"}.Kind()), "mTLS");
  EXPECT_EQ((Identity{.Type = "Bogus"}.Kind()), "Bogus");

  auto file = Write("identity.json", R"({"type":"mTLS","crt":"/c","key":"/k","extra":1})");
  auto id = LoadIdentity(file);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->Certificate, "/c");
  EXPECT_EQ(id->ToJSON(), R"({"crt":"/c","key":"/k","type":"mTLS"})");
  EXPECT_TRUE(LoadIdentity(Write("bad.json", R"({"type":1})")).error().Message().starts_with("error unmarshaling "));
  EXPECT_TRUE(LoadIdentity(Write("bad.json", "{")).error().Message().starts_with("error unmarshaling "));
  EXPECT_TRUE(LoadIdentity(file + ".none").error().Message().starts_with("error reading "));
}

TEST_F(IdentityTest, CertificateValidityAndPool) {
  auto ca = tlsutil::testpki::CA::Root("root");
  auto now = std::chrono::system_clock::now();
  auto issue = [&](const std::string& name, base::Time from, base::Time to) {
    auto cert = ca.Issue({.common_name = name, .not_before = from, .not_after = to});
    return Identity{.Type = "mTLS", .Certificate = Write(name + ".crt", cert.chain_pem),
                    .Key = Write(name + ".key", cert.key_pem)};
  };
  auto soon = issue("soon", now + 30s, now + 1h);
  EXPECT_TRUE(soon.TLSCertificate(now).ok());
  auto later = issue("later", now + 2min, now + 1h);
  EXPECT_EQ(later.TLSCertificate(now).error().Message(), "certificate is not yet valid");
  auto expired = issue("expired", now - 2h, now - 1h);
  EXPECT_EQ(expired.TLSCertificate(now).error().Message(), "certificate is already expired");
  EXPECT_EQ(*Identity{}.TLSCertificate(), nullptr);
  auto broken = soon;
  broken.Key = soon.Certificate;
  EXPECT_TRUE(broken.TLSCertificate().error().Message().starts_with("error creating identity certificate: "));

  // The handshake callback reads the files again each time.
  auto callback = soon.GetClientCertificateFunc();
  auto first = callback({});
  ASSERT_TRUE(first.ok());
  fs::copy_file(later.Certificate, soon.Certificate, fs::copy_options::overwrite_existing);
  fs::copy_file(later.Key, soon.Key, fs::copy_options::overwrite_existing);
  auto second = callback({});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(tlsutil::testpki::CommonName((*second)->Leaf()), "later");
  fs::remove(soon.Key);
  EXPECT_TRUE(callback({}).error().Message().starts_with("error loading identity certificate: "));

  Identity tunnel{.Type = "tTLS", .Host = "h:1"};
  EXPECT_EQ(*tunnel.GetCertPool(), nullptr);
  tunnel.Root = Write("root.pem", ca.pem());
  EXPECT_EQ((*tunnel.GetCertPool())->Size(), 1u);
  tunnel.Root = Write("empty.pem", "nothing");
  EXPECT_EQ(tunnel.GetCertPool().error().Message(),
            "error pasing identity root: " + tunnel.Root + " does not contain any certificate");
}

}  // namespace
}  // namespace klev::identity

/*
 * Checks the Identity methods against real files: the tests write certificates, keys and JSON into
 * a temporary folder of their own and pass the paths to the code under test. Key pairs come from a
 * test CA created on the spot, so validity periods can be set relative to the current time.
 * Renewal runs against a fake CA client that returns a prepared reply without any network; what
 * counts afterwards is the content and mode of the certificate file.
 */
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
    // mkdtemp replaces the X's in place, so the template must be a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/klev-identity-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& data) {
    auto p = (dir_ / name).string();
    // The error object tests as true on failure. A failed write marks the test as failed, but the
    // path is still returned.
    EXPECT_FALSE(base::WriteFileAtomic(p, data, 0600));
    return p;
  }
  fs::path dir_;
};

TEST_F(IdentityTest, LoadAndValidate) {
  // A single x is enough: Validate accepts these files although they hold no PEM, so it examines
  // the paths and not the contents.
  auto crt = Write("a.crt", "x");
  auto key = Write("a.key", "x");
  auto folder = (dir_ / "sub").string();
  fs::create_directory(folder);
  struct Case {
    Identity id;
    // The expected start of the message; empty means that Validate must succeed.
    std::string error;
  };
  // The cases also fix the order of the checks: with both paths missing, the identity.crt message
  // comes first. A tunnel's certificate is optional, but giving one makes the key mandatory.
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
    // Every text starts with an empty prefix, so the line above passes for the success cases
    // whatever Validate returns; this comparison is what catches an unexpected error there.
    EXPECT_EQ(!err, tc.error.empty());
  }
  EXPECT_EQ((Identity{.Type = "MtLs"}.Kind()), "mTLS");
  EXPECT_EQ((Identity{.Type = "Bogus"}.Kind()), "Bogus");

  auto file = Write("identity.json", R"({"type":"mTLS","crt":"/c","key":"/k","extra":1})");
  auto id = LoadIdentity(file);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->Certificate, "/c");
  // The unknown member is accepted on loading and is gone when the identity is written again.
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
  // 30 seconds ahead lies within the one-minute allowance for certificates about to start; the 2
  // minutes of the next one do not.
  auto soon = issue("soon", now + 30s, now + 1h);
  EXPECT_TRUE(soon.TLSCertificate(now).ok());
  auto later = issue("later", now + 2min, now + 1h);
  EXPECT_EQ(later.TLSCertificate(now).error().Message(), "certificate is not yet valid");
  auto expired = issue("expired", now - 2h, now - 1h);
  EXPECT_EQ(expired.TLSCertificate(now).error().Message(), "certificate is already expired");
  // The result is a success that holds a null pointer; the star unwraps the result, not the
  // certificate.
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
  // This pair starts in 2 minutes and was refused by TLSCertificate above, yet the callback hands
  // it out: loading for a handshake does not apply the start check.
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

namespace klev::identity {
namespace {

// Answers a fixed reply and records what it was given.
class FixedRenewer final : public Renewer {
 public:
  explicit FixedRenewer(RenewReply reply) : reply_(std::move(reply)) {}
  std::shared_ptr<const tlsutil::CertPool> GetRootCAs() override { return nullptr; }
  base::Result<RenewReply> Renew(httpware::TransportPtr transport) override {
    // Only the presence of a transport is recorded. Nothing connects through it, which is why null
    // roots are enough above.
    got_transport = transport != nullptr;
    return reply_;
  }
  bool got_transport = false;

 private:
  RenewReply reply_;
};

TEST_F(IdentityTest, RenewWritesTheIdentitysOwnCertificateFile) {
  auto ca = tlsutil::testpki::CA::Root("root");
  auto current = ca.IssueFor("device", 1h, 1h);
  auto renewed = ca.IssueFor("renewed", 1h, 2h);
  Identity id{.Type = "mtls", .Certificate = Write("own.crt", current.cert_pem),
              .Key = Write("own.key", current.key_pem)};
  struct Case {
    std::string name;
    RenewReply reply;
    std::string want;  // file content after, or the error
    bool error = false;
  };
  const Case cases[] = {
      {"chain", {"", "", {renewed.cert_pem, ca.pem()}}, renewed.cert_pem + ca.pem()},
      {"crt then ca", {renewed.cert_pem, ca.pem(), {}}, renewed.cert_pem + ca.pem()},
      {"neither", {}, "empty certificate chain", true},
      {"not a certificate", {"garbage", "", {}}, "error encoding identity certificate: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Successful cases overwrite the file, so each case starts by putting the current certificate
    // back.
    ASSERT_FALSE(base::WriteFileAtomic(id.Certificate, current.cert_pem, 0600));
    FixedRenewer renewer(c.reply);
    auto err = id.Renew(renewer);
    auto content = base::ReadFile(id.Certificate);
    ASSERT_TRUE(content.ok());
    if (c.error) {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Message().starts_with(c.want)) << err.Message();
      EXPECT_EQ(*content, current.cert_pem);
    } else {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_TRUE(renewer.got_transport);
      EXPECT_EQ(*content, c.want);
      EXPECT_EQ(fs::status(id.Certificate).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
      // Nothing is written to the fixed name of the identity folder.
      EXPECT_FALSE(fs::exists(dir_ / "identity.crt"));
    }
  }
  FixedRenewer none({});
  // Without a type there is nothing to renew and the call succeeds; an unknown type is an error.
  EXPECT_FALSE(Identity{}.Renew(none));
  EXPECT_EQ(Identity{.Type = "other"}.Renew(none).Message(), "unsupported identity type other");
}

}  // namespace
}  // namespace klev::identity

#include "pkg/attester/tpm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "crypto/kms/uri/uri.h"
#include "crypto/tpm/ek.h"
#include "crypto/tpm/key.h"
#include "crypto/tpm/storage/dirstore.h"
#include "crypto/tpm/testing/platform.h"
#include "crypto/tpm/testing/swtpm.h"
#include "slog/json_handler.h"
#include "slog/writer.h"
#include "testing/cpp/doubles.h"

namespace klev::attester {
namespace {

using ::testing::HasSubstr;

// One software TPM, reached through the platform's key provider as the
// agent reaches it, and the attestation CA double, per test binary.
class TPMAttesterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto tpm = tpmtest::Swtpm::Start({.ekCertificates = false});
    ASSERT_TRUE(tpm.ok()) << tpm.error().Message();
    swtpm_ = std::move(*tpm).release();
    auto suite = doubles::Suite::Start({.only = {"attca"}});
    ASSERT_TRUE(suite.ok()) << suite.error().Message();
    suite_ = std::move(*suite).release();
  }
  static void TearDownTestSuite() {
    delete suite_;
    suite_ = nullptr;
    delete swtpm_;
    swtpm_ = nullptr;
  }

  void SetUp() override {
    static int n = 0;
    dir_ = swtpm_->Dir() / ("t" + std::to_string(n++));
    std::filesystem::create_directories(dir_);
    env_ = std::make_unique<tpmtest::PlatformEnvironment>(*swtpm_, dir_ / "platform");
    ASSERT_TRUE(suite_->Control({{"op", "attca_settings"}, {"require_approval", false}}).ok());
    logs_ = std::make_shared<slog::BufferWriter>();
    logger_ = slog::Logger(slog::NewJSONHandler(logs_));
  }
  void TearDown() override { env_.reset(); }

  std::string AttesterURI() const {
    uri::ValueMap v{{"name", {"klev-agent-ak"}},
                    {"ak", {"true"}},
                    {"key-scope", {"machine"}},
                    {"attestation-ca-url", {suite_->Info()["attca"]["url"].get<std::string>()}},
                    {"attestation-ca-root", {suite_->Info()["attca"]["root"].get<std::string>()}},
                    {"storage-directory", {(dir_ / "tpm").string()}}};
    return uri::New("kms", v).String();
  }

  std::shared_ptr<TPMAttester> Make(TPMAttesterSettings settings = {}, bool skip = false) {
    auto a = newTPMAttesterWithSettings(logger_, AttesterURI(), skip, std::move(settings));
    EXPECT_TRUE(a.ok()) << a.error().Message();
    return a.ok() ? *a : nullptr;
  }

  // The log records, one JSON object each.
  std::vector<nlohmann::json> Logs(const std::string& msg) const {
    std::vector<nlohmann::json> out;
    std::string all = logs_->String();
    size_t at = 0;
    while (at < all.size()) {
      size_t end = all.find('\n', at);
      if (end == std::string::npos) end = all.size();
      auto j = nlohmann::json::parse(all.substr(at, end - at), nullptr, false);
      if (j.is_object() && j.value("msg", "") == msg) out.push_back(j);
      at = end + 1;
    }
    return out;
  }

  std::vector<std::string> KeyNames(TPMAttester& a) {
    std::vector<std::string> names;
    auto keys = a.tpmHandle()->ListKeys(base::Background());
    EXPECT_TRUE(keys.ok()) << keys.error().Message();
    if (keys.ok())
      for (const auto& k : *keys) names.push_back(k->Name());
    std::sort(names.begin(), names.end());
    return names;
  }

  static tpmtest::Swtpm* swtpm_;
  static doubles::Suite* suite_;
  std::filesystem::path dir_;
  std::unique_ptr<tpmtest::PlatformEnvironment> env_;
  std::shared_ptr<slog::BufferWriter> logs_;
  slog::Logger logger_;
};
tpmtest::Swtpm* TPMAttesterTest::swtpm_ = nullptr;
doubles::Suite* TPMAttesterTest::suite_ = nullptr;

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(TPMAttesterURITest, ConstructorChecks) {
  struct Case {
    std::string uri, want;
  } cases[] = {
      {"tpmkms:name=ak;ak=true;storage-directory=/x", "failed to parse"},
      {"kms:name=ak;storage-directory=/x", "TPM attester must be initialized with an AK"},
      {"kms:name=ak;ak=false;storage-directory=/x", "TPM attester must be initialized with an AK"},
      {"kms:ak=TRUE;storage-directory=/x", "no AK name found in \"kms:ak=TRUE;storage-directory=/x\""},
      {"kms:name=ak;ak=true", "TPM attester must be initialized with a storage directory"},
  };
  for (const auto& c : cases) {
    auto a = newTPMAttesterWithSettings({}, c.uri, true, {});
    ASSERT_FALSE(a.ok()) << c.uri;
    EXPECT_THAT(a.error().Message(), HasSubstr(c.want)) << c.uri;
  }
}

TEST(TPMAttesterURITest, NotApprovedText) {
  EXPECT_TRUE(isNotApprovedError(base::New(
      "POST \"https://x/1.0/attest\" failed with HTTP status \"403 Forbidden\"")));
  EXPECT_FALSE(isNotApprovedError(base::New(
      "POST \"https://x/1.0/attest\" failed with HTTP status \"400 Bad Request\"")));
  EXPECT_FALSE(isNotApprovedError(base::New("\"403 Forbidden\"")));
  EXPECT_FALSE(isNotApprovedError({}));
}

TEST_F(TPMAttesterTest, SkipAttestationLeavesTheAKAlone) {
  auto a = Make({}, /*skip=*/true);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->PermanentIdentifier(), "");
  EXPECT_EQ(a->renewer(), nullptr);
  auto aks = a->tpmHandle()->ListAKs(base::Background());
  ASSERT_TRUE(aks.ok());
  EXPECT_TRUE(aks->empty());
  auto sig = a->Sign(Bytes(32), {});
  ASSERT_FALSE(sig.ok());
  EXPECT_EQ(sig.error().Message(), "no signer available for signing");
}

TEST_F(TPMAttesterTest, IdentityKeysAreNewPerOrderEndpointKeysStable) {
  auto a = Make();
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->PermanentIdentifier().starts_with("urn:ek:sha256:")) << a->PermanentIdentifier();
  ASSERT_NE(a->renewer(), nullptr);

  auto first = a->Attest(Text("token1.thumb"), {});
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->find_first_of("=+/"), std::string::npos);
  keys::PublicKey k1 = a->Public();
  ASSERT_TRUE(k1);
  auto second = a->Attest(Text("token2.thumb"), {});
  ASSERT_TRUE(second.ok()) << second.error().Message();
  keys::PublicKey k2 = a->Public();
  EXPECT_FALSE(k1.Equal(k2));

  auto ep = {options::WithEndpointID("3F2A9C10-77AA-4b"), options::WithEndpointName("web")};
  ASSERT_TRUE(a->Attest(Text("token3.thumb"), ep).ok());
  EndpointSigner s1 = a->GetEndpointSigner("3F2A9C10-77AA-4b");
  ASSERT_TRUE(s1.signer);
  EXPECT_EQ(s1.key_name, "web_3f2a9c10");
  ASSERT_TRUE(a->Attest(Text("token4.thumb"), ep).ok());
  EndpointSigner s2 = a->GetEndpointSigner("3F2A9C10-77AA-4b");
  EXPECT_EQ(s2.key_name, "web_3f2a9c10");
  EXPECT_TRUE(s1.signer->Public().Equal(s2.signer->Public()));

  std::vector<std::string> names = KeyNames(*a);
  ASSERT_EQ(names.size(), 3u);
  std::regex identity("klev-agent-[0-9a-f]{8}");
  EXPECT_TRUE(std::regex_match(names[0], identity)) << names[0];
  EXPECT_TRUE(std::regex_match(names[1], identity)) << names[1];
  EXPECT_EQ(names[2], "web_3f2a9c10");

  // The identity key signs for callers; PSS "equal to hash" is made explicit.
  Bytes digest(32, 7);
  auto sig = a->Sign(digest, {});
  ASSERT_TRUE(sig.ok()) << sig.error().Message();
  EXPECT_FALSE(k2.Verify(digest, *sig, {}));

  // A request names the permanent identifier only.
  auto csr = a->CreateCertificateRequest(a->PermanentIdentifier(), {"example.com", "10.0.0.1"}, {});
  ASSERT_TRUE(csr.ok()) << csr.error().Message();
  EXPECT_TRUE(csr->DNSNames.empty());
  EXPECT_TRUE(csr->IPAddresses.empty());
  EXPECT_TRUE(csr->PublicKey.Equal(k2));
  EXPECT_FALSE(a->Close());
}

TEST_F(TPMAttesterTest, CertificateRequestAttestsLazilyAndCreateSignerMakesPlainKeys) {
  auto a = Make();
  ASSERT_TRUE(a);
  auto csr = a->CreateCertificateRequest(a->PermanentIdentifier(), {}, {});
  ASSERT_TRUE(csr.ok()) << csr.error().Message();
  ASSERT_TRUE(a->Public());
  EXPECT_TRUE(csr->PublicKey.Equal(a->Public()));

  auto s = a->CreateSigner("klev-agent-mc-0011aabb");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  auto again = a->CreateSigner("klev-agent-mc-0011aabb");
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_TRUE((*s)->Public().Equal((*again)->Public()));
  auto keys = a->tpmHandle()->GetKey(base::Background(), "klev-agent-mc-0011aabb");
  ASSERT_TRUE(keys.ok()) << keys.error().Message();
  EXPECT_FALSE((*keys)->WasAttested());
}

TEST_F(TPMAttesterTest, ApprovalBackOffThroughTheSleeper) {
  ASSERT_TRUE(suite_->Control({{"op", "attca_settings"}, {"require_approval", true}}).ok());
  auto handle = tpm::TPM::New({});
  ASSERT_TRUE(handle.ok()) << handle.error().Message();
  auto eks = (*handle)->GetEKs(base::Background());
  ASSERT_TRUE(eks.ok() && !eks->empty());
  auto ekURI = (*eks)[0].FingerprintURI();
  ASSERT_TRUE(ekURI.ok());
  std::string ek = ekURI->String();

  std::vector<std::chrono::nanoseconds> waits;
  TPMAttesterSettings settings;
  settings.sleep = [&](const base::Context&, std::chrono::nanoseconds d) -> base::Error {
    waits.push_back(d);
    if (waits.size() == 3) {
      auto r = suite_->Control({{"op", "approve"}, {"ek_uri", ek}});
      EXPECT_TRUE(r.ok()) << r.error().Message();
    }
    return nullptr;
  };
  auto a = Make(settings);
  ASSERT_TRUE(a);
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(1),
                                                          std::chrono::seconds(2),
                                                          std::chrono::seconds(4)}));
  auto warns = Logs("device is not yet approved; will try again after delay");
  ASSERT_EQ(warns.size(), 3u);
  EXPECT_EQ(warns[0]["level"], "WARN");
  EXPECT_EQ(a->PermanentIdentifier(), ek);
}

TEST_F(TPMAttesterTest, ApprovalThatNeverComesEndsWithTheDeadline) {
  // A refusal of every request: the device may be approved by an earlier
  // test already.
  ASSERT_TRUE(suite_->Control({{"op", "fault"}, {"server", "attca"}, {"name", "path:*"},
                               {"value", {{"status", 403}}}, {"count", 0}}).ok());
  TPMAttesterSettings settings;
  settings.attestTimeout = std::chrono::seconds(3);
  auto start = std::chrono::steady_clock::now();
  auto a = newTPMAttesterWithSettings(logger_, AttesterURI(), false, settings);
  ASSERT_FALSE(a.ok());
  EXPECT_THAT(a.error().Message(), HasSubstr("failed to attest: "));
  EXPECT_TRUE(base::Is(a.error(), base::DeadlineExceeded)) << a.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_GE(Logs("device is not yet approved; will try again after delay").size(), 1u);
  ASSERT_TRUE(suite_->Control({{"op", "clear_faults"}, {"server", "attca"}}).ok());
}

TEST(TPMAttesterRenewerTest, NextRenewal) {
  x509::Certificate leaf;
  auto now = std::chrono::system_clock::now();
  leaf.NotBefore = x509::Time::From(now);
  leaf.NotAfter = x509::Time::From(now + std::chrono::hours(24 * 90));
  akIdentityCertificateRenewer r("kms:name=ak;ak=true", nullptr, {leaf});
  EXPECT_EQ(r.renewBefore(), std::chrono::duration_cast<base::Duration>(std::chrono::hours(24 * 30)));
  auto d = r.nextRenewDuration(leaf.NotAfter.ToBase());
  EXPECT_GT(d, std::chrono::hours(24 * 59));
  EXPECT_LE(d, std::chrono::hours(24 * 60));
  EXPECT_EQ(r.nextRenewDuration(now + std::chrono::seconds(30)), std::chrono::seconds(60));
}

}  // namespace
}  // namespace klev::attester

/*
 * Tests the sweep at two levels. SweepTest puts a fakeStore behind the StartupSweeper, so it can
 * check the exact options of both passes and the log lines without a store. StoreSweepTest runs
 * the KMS overload against a real store with planted certificates and checks what remains.
 * SupersededTest calls the mapping between the passes directly.
 */
#include "pkg/agent/sweep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "crypto/kms/uri/uri.h"
#include "internal/platform/kms/kms.h"
#include "internal/platform/kms/naming.h"
#include "internal/platform/kms/testing_test.h"
#include "vistrolix/grpcware/testlog.h"

namespace klev::agent {
namespace sweep_test {
namespace {

using platformkms::ContainerShape;

corvane::Endpoint Endpoint(std::string name, std::string id, corvane::CertType type,
                           corvane::KeyProtection protection) {
  corvane::Endpoint e;
  e.set_name(std::move(name));
  e.set_id(std::move(id));
  e.mutable_certificate_info()->set_type(type);
  e.mutable_key_info()->set_protection(protection);
  return e;
}

// Records the options of each pass and answers with the planned reports.
struct fakeStore {
  std::vector<platformkms::StartupSweepOptions> calls;
  std::vector<base::Result<platformkms::StartupSweepReport>> answers;
  // The returned function holds a pointer to this fake, which must outlive it. Calls are recorded
  // before an answer is chosen, so a pass that is answered with an error is still counted.
  StartupSweeper Sweeper() {
    return [this](const base::Context&, const platformkms::StartupSweepOptions& opts)
               -> base::Result<platformkms::StartupSweepReport> {
      calls.push_back(opts);
      // With no planned answer left, a pass succeeds with an empty report, so a test need not plan
      // answers it doesn't care about.
      if (answers.empty()) return platformkms::StartupSweepReport{};
      auto r = answers.front();
      answers.erase(answers.begin());
      return r;
    };
  }
};

// Builds a report of one endpoint entry that kept the certificate with this thumbprint and deleted
// the given number of others. The name has to be a key name for a stable pass and an endpoint name
// for a per-issuance one, as the code under test looks it up that way.
platformkms::StartupSweepReport KeptReport(const std::string& name, const std::string& thumb,
                                           int deleted) {
  platformkms::StartupSweepReport r;
  platformkms::EndpointSweep e;
  e.Name = name;
  e.Kept = platformkms::CertificateRef{.Thumbprint = thumb};
  // The deleted entries are blank, since the tests look at their number alone.
  for (int i = 0; i < deleted; ++i) e.Deleted.push_back({});
  r.Endpoints.push_back(e);
  return r;
}

class SweepTest : public ::testing::Test {
 protected:
  std::shared_ptr<grpcware::testing::Capture> capture_ =
      std::make_shared<grpcware::testing::Capture>();
  slog::Logger log_{capture_};
};

// Five endpoints cover the ways into a pass: wifi and vpn qualify for both, noid for the second
// alone, ssh fails on its certificate type and soft on its key protection.
TEST_F(SweepTest, TwoPassesWithTheSupersededMapAfterAGoodFirstPass) {
  corvane::Configuration conf;
  *conf.add_endpoints() = Endpoint("wifi", "1a2b3c4d-0000", corvane::X509, corvane::HARDWARE_ATTESTED);
  *conf.add_endpoints() = Endpoint("noid", "", corvane::X509, corvane::HARDWARE_ATTESTED);
  *conf.add_endpoints() = Endpoint("ssh", "ssh-1", corvane::SSH_USER, corvane::HARDWARE_ATTESTED);
  *conf.add_endpoints() = Endpoint("soft", "soft-1", corvane::X509, corvane::NONE);
  *conf.add_endpoints() = Endpoint("vpn", "77ee-1", corvane::X509, corvane::HARDWARE_ATTESTED);
  std::string wifiKey = platformkms::EndpointKeyName("wifi", "1a2b3c4d-0000");
  std::string vpnKey = platformkms::EndpointKeyName("vpn", "77ee-1");

  fakeStore store;
  auto pass1 = KeptReport(wifiKey, "AAAA", 2);
  // Just wifi kept a certificate in the first answer. vpn is swept too but has no entry there,
  // which lets the test tell a swept endpoint from a superseded one.
  store.answers = {pass1, KeptReport("wifi", "BBBB", 3)};
  sweepEndpointCertificates(base::Background(), store.Sweeper(), &conf, "urn:ek:sha256:me", log_);

  ASSERT_EQ(store.calls.size(), 2u);
  const auto& p1 = store.calls[0];
  // Stable names are key names built from name and id, in configuration order; the second pass
  // gets plain endpoint names instead.
  EXPECT_EQ(p1.Endpoints, (std::vector<std::string>{wifiKey, vpnKey}));
  EXPECT_EQ(p1.Containers, ContainerShape::kStable);
  EXPECT_EQ(p1.StoreLocation, "machine");
  // Store and Now stay at their defaults, which leaves both choices to the store's own sweep.
  EXPECT_EQ(p1.Store, "");
  EXPECT_FALSE(p1.SignProbe);
  EXPECT_EQ(p1.ProtectedSubjects, std::vector<std::string>{"urn:ek:sha256:me"});
  EXPECT_TRUE(p1.Superseded.empty());
  EXPECT_EQ(p1.Now, base::Time{});
  // The endpoint without an id is only in the per-issuance pass, and never
  // superseded; the SSH and software-key endpoints are in neither.
  const auto& p2 = store.calls[1];
  EXPECT_EQ(p2.Endpoints, (std::vector<std::string>{"wifi", "noid", "vpn"}));
  EXPECT_EQ(p2.Containers, ContainerShape::kPerIssuance);
  EXPECT_EQ(p2.StoreLocation, "machine");
  // The key name from the first report is gone: the map is keyed by "wifi", and the thumbprint is
  // the one from the stable pass, not the "BBBB" of the second answer.
  EXPECT_EQ(p2.Superseded, (std::map<std::string, std::string>{{"wifi", "AAAA"}}));

  auto done = capture_->Named("completed endpoint certificate sweep");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].Get("containers"), "stable");
  // The count is of names asked for, not of entries in the report: two endpoints were swept though
  // the answer describes one.
  EXPECT_EQ(done[0].Get("endpoints"), "2");
  EXPECT_EQ(done[0].Get("deleted"), "2");
  EXPECT_EQ(done[1].Get("containers"), "per-issuance");
  EXPECT_EQ(done[1].Get("endpoints"), "3");
  EXPECT_EQ(done[1].Get("deleted"), "3");
}

// Without a good stable report nobody knows whether a stable certificate exists, so the second
// pass must not treat per-issuance ones as replaced.
TEST_F(SweepTest, AFailedFirstPassLeavesTheMapEmpty) {
  corvane::Configuration conf;
  *conf.add_endpoints() = Endpoint("wifi", "1a2b-0", corvane::X509, corvane::HARDWARE_ATTESTED);
  fakeStore store;
  // The first answer is an error, the second an empty success, so exactly one failure and one
  // completion should be logged.
  store.answers = {base::New("store is locked"), platformkms::StartupSweepReport{}};
  sweepEndpointCertificates(base::Background(), store.Sweeper(), &conf, "id", log_);
  ASSERT_EQ(store.calls.size(), 2u);
  EXPECT_TRUE(store.calls[1].Superseded.empty());
  auto failed = capture_->Named("failed sweeping endpoint certificates");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Get("containers"), "stable");
  EXPECT_EQ(failed[0].Get("error"), "store is locked");
  EXPECT_EQ(capture_->Named("completed endpoint certificate sweep").size(), 1u);
}

TEST_F(SweepTest, NothingAttestedOrNoStore) {
  corvane::Configuration conf;
  *conf.add_endpoints() = Endpoint("ssh", "ssh-1", corvane::SSH_USER, corvane::HARDWARE_ATTESTED);
  *conf.add_endpoints() = Endpoint("soft", "soft-1", corvane::X509, corvane::HARDWARE);
  // This endpoint has neither certificate nor key information, so it is turned away by the
  // presence checks and not by a wrong value.
  corvane::Endpoint bare;
  bare.set_name("bare");
  bare.set_id("bare-1");
  *conf.add_endpoints() = bare;
  fakeStore store;
  sweepEndpointCertificates(base::Background(), store.Sweeper(), &conf, "id", log_);
  EXPECT_TRUE(store.calls.empty());
  auto entries = capture_->Entries();
  // One entry in total: the skip message is logged and no pass is reported as started or
  // completed.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "skipping endpoint certificate sweep: no attested endpoints configured");

  auto none = std::make_shared<grpcware::testing::Capture>();
  // The cast picks the KMS overload. This configuration has no attested endpoint, so going on past
  // the null check would log the skip message; an empty capture therefore shows that the call
  // returned at once.
  sweepEndpointCertificates(base::Background(), static_cast<platformkms::KMS*>(nullptr), &conf,
                            "id", slog::Logger(none));
  EXPECT_TRUE(none->Entries().empty());
}

// Each endpoint but the first fails on one point: b has no kept entry, c has no id and d isn't
// attested.
TEST(SupersededTest, OnlyAttestedEndpointsWithNameAndIdThatKeptOne) {
  corvane::Configuration conf;
  *conf.add_endpoints() = Endpoint("a", "aaaa-1", corvane::X509, corvane::HARDWARE_ATTESTED);
  *conf.add_endpoints() = Endpoint("b", "bbbb-1", corvane::X509, corvane::HARDWARE_ATTESTED);
  *conf.add_endpoints() = Endpoint("c", "", corvane::X509, corvane::HARDWARE_ATTESTED);
  *conf.add_endpoints() = Endpoint("d", "dddd-1", corvane::X509, corvane::NONE);
  // The entries for c and d are there as bait. They would be found by a lookup that ignored the id
  // or the key protection, so the single result for a shows that the filter runs first.
  std::map<std::string, std::string> kept = {
      {platformkms::EndpointKeyName("a", "aaaa-1"), "T1"},
      {platformkms::EndpointKeyName("d", "dddd-1"), "T4"},
      {"c", "T3"},
  };
  EXPECT_EQ(supersededEndpoints(conf, kept), (std::map<std::string, std::string>{{"a", "T1"}}));
}

// Both passes over the credential store: TPM keys in a software TPM, the
// machine store "My" in the test's folder, certificates planted in it.
class StoreSweepTest : public platformkms::testing::AttestedStoreTest {
 protected:
  std::shared_ptr<grpcware::testing::Capture> capture_ =
      std::make_shared<grpcware::testing::Capture>();
};

// Runs both passes for real, with the superseded map taken from the first pass's own report rather
// than from a planned answer.
TEST_F(StoreSweepTest, StableKeptCertificateSupersedesPerIssuanceOnes) {
  corvane::Configuration conf;
  *conf.add_endpoints() =
      Endpoint("web", "3f2a9c10-0000-4000-8000-000000000000", corvane::X509, corvane::HARDWARE_ATTESTED);
  *conf.add_endpoints() = Endpoint("noid", "", corvane::X509, corvane::HARDWARE_ATTESTED);
  std::string stable = platformkms::EndpointKeyName("web", "3f2a9c10-0000-4000-8000-000000000000");
  // Pins the form of the stable name: an underscore and the first group of the id. The
  // per-issuance names below use a hyphen instead, as in "web-0000000a", which keeps the two
  // shapes apart.
  ASSERT_EQ(stable, "web_3f2a9c10");

  // web: its stable container's certificate, and two of an older key per
  // issuance. noid: an expired and a live per-issuance certificate.
  x509::Certificate current = pki_->Issue(Attested(stable), "web.example", 1);
  // The last argument becomes the serial number, by which the certificates left in the store are
  // recognised at the end.
  x509::Certificate old1 = pki_->Issue(Attested("web-0000000a"), "web.example", 2);
  x509::Certificate old2 = pki_->Issue(Attested("web-0000000b"), "web.example", 3);
  x509::Certificate noidExpired = pki_->IssueExpired(Attested("noid-0000000c"), "noid.example", 4);
  x509::Certificate noidLive = pki_->Issue(Attested("noid-0000000d"), "noid.example", 5);
  PutMachine(current, "app-" + stable);
  PutMachine(old1, "app-web-0000000a");
  PutMachine(old2, "app-web-0000000b");
  PutMachine(noidExpired, "app-noid-0000000c");
  PutMachine(noidLive, "app-noid-0000000d");

  sweepEndpointCertificates(base::Background(), store_.get(), &conf, "urn:ek:sha256:device",
                            slog::Logger(capture_));

  auto done = capture_->Named("completed endpoint certificate sweep");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].Get("containers"), "stable");
  // noid has no id and so no stable key name, which leaves web alone in the first pass.
  EXPECT_EQ(done[0].Get("endpoints"), "1");
  EXPECT_EQ(done[0].Get("deleted"), "0");
  EXPECT_EQ(done[1].Get("containers"), "per-issuance");
  EXPECT_EQ(done[1].Get("endpoints"), "2");
  // Three deletions: web's two superseded certificates, serials 2 and 3, and noid's expired one,
  // serial 4. The next checks split them by reason, two and one.
  EXPECT_EQ(done[1].Get("deleted"), "3");
  EXPECT_TRUE(capture_->Named("failed sweeping endpoint certificates").empty());
  EXPECT_EQ(capture_->Named("removed superseded endpoint certificate at startup").size(), 2u);
  EXPECT_EQ(capture_->Named("removed expired endpoint certificate").size(), 1u);

  // What is left: web's stable certificate and noid's live one. The
  // per-issuance keys of web lost their certificates and went with them;
  // the stable key stays.
  auto left = store_->SearchCertificates(
      {.Name = uri::New("kms", uri::ValueMap{{"store", {"My"}}, {"store-location", {"machine"}}})
                   .String()});
  ASSERT_TRUE(left.ok()) << left.error().Message();
  std::set<std::string> serials;
  if (left.ok()) {
    for (const auto& r : left->Results)
      if (r.Certificate && r.Certificate->SerialNumber) serials.insert(r.Certificate->SerialNumber->String());
  }
  // A set of serials ignores the order of the search results. Serial 5 survives because noid kept
  // nothing in the first pass, so a live per-issuance certificate of it is not superseded.
  EXPECT_EQ(serials, (std::set<std::string>{"1", "5"}));
  std::set<std::string> keys = KeyNames();
  EXPECT_TRUE(keys.count(stable));
  // The key of a live per-issuance certificate must outlast the sweep, or the certificate would be
  // left without its key.
  EXPECT_TRUE(keys.count("noid-0000000d"));
  EXPECT_FALSE(keys.count("web-0000000a"));
  EXPECT_FALSE(keys.count("web-0000000b"));
}

}  // namespace
}  // namespace sweep_test
}  // namespace klev::agent

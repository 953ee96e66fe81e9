// The start-up sweep over one machine store in a temporary folder, filled
// with openssl-made certificates linked to attested keys of a software TPM
// reached as the platform's TPM: what goes, what stays, the report and the
// log records.
#include "internal/platform/kms/sweep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "crypto/kms/capi/capi.h"
#include "crypto/tpm/key.h"
#include "crypto/tpm/tpm.h"
#include "internal/platform/certstore/certstore.h"
#include "internal/platform/certstore/testing.h"
#include "internal/logctx/logctx.h"
#include "internal/platform/kms/naming.h"
#include "internal/platform/kms/testing_test.h"

namespace klev::platformkms {
namespace {

using namespace testing;
using namespace certstore;

// The tests create TPM keys, issue certificates over their public halves, store each under a
// container name, run the sweep and compare its report with the keys that are left. Keys come
// first because a certificate needs a public key; a test that wants a dead container deletes the
// key after the certificate is stored. Most go through the store's own StartupSweep, while later
// ones call startupSweep with substitute store sides and key sources to count calls or inject
// failures. The last two need no TPM at all.
class SweepTest : public AttestedStoreTest {
 protected:
  // The store logs to the captured records the tests read.
  base::Context StoreContext() const override { return log_.ctx; }

  // Makes a machine key in the TPM without attestation, to show that the key phase leaves such
  // keys alone. A failed creation is recorded as a test failure and yields an empty public key, so
  // the calling test runs on.
  keys::PublicKey Plain(const std::string& name) {
    auto key = store_->TPM()->CreateKey(base::Background(), name,
                                        {.Algorithm = "ECDSA", .Size = 256, .MachineKey = true});
    EXPECT_TRUE(key.ok()) << key.error().Message();
    return key.ok() ? (*key)->Public() : keys::PublicKey();
  }
  // The second form certSHA1 returns is the one reports carry; the first form appears in the names
  // of delete requests.
  std::string Thumb(const x509::Certificate& c) { return certSHA1(c).second; }

  LogCapture log_;
};

TEST_F(SweepTest, PerIssuanceStore) {
  // web: an expired certificate on its own key, an older and a newer live
  // one, one whose key is gone; the identity container; a keyless one;
  // an attested key without certificate and a plain one.
  keys::PublicKey a = Attested("web-0000000a");
  keys::PublicKey b = Attested("web-0000000b");
  keys::PublicKey c = Attested("web-0000000c");
  keys::PublicKey d = Attested("web-0000000d");
  keys::PublicKey id = Attested("klev-agent-12345678");
  Attested("web-0000000e");
  // This name has the per-issuance form and no certificate, just like web-0000000e. The missing
  // attestation is the sole difference, and it must be enough to keep the key.
  Plain("web-0000000f");
  x509::Certificate expired = pki_->IssueExpired(a, "web.example", 1);
  x509::Certificate older = pki_->Issue(b, "web.example", 2);
  // Validity counts in whole seconds: the newer one starts a second later.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  x509::Certificate newer = pki_->Issue(c, "web.example", 3);
  x509::Certificate noKey = pki_->Issue(d, "web.example", 4);
  x509::Certificate identity = pki_->Issue(id, "device", 5);
  // It shares c's public key but is stored below with an empty container name. Attribution goes by
  // container, so it must not count for web.
  x509::Certificate keyless = pki_->Issue(c, "loose", 6);
  PutMachine(expired, "app-web-0000000a");
  PutMachine(older, "app-web-0000000b");
  PutMachine(newer, "app-web-0000000c");
  PutMachine(noKey, "app-web-0000000d");
  PutMachine(identity, "app-klev-agent-12345678");
  PutMachine(keyless, "");
  // The key goes after its certificate was stored, so the store entry still names a container that
  // can no longer be opened.
  ASSERT_FALSE(store_->TPM()->DeleteKey(base::Background(), "web-0000000d"));

  // Five names go in and two entries come out: the repeated "web", the empty name and the agent's
  // "klev-agent" get none. The remaining names keep the order they were given in.
  auto report = store_->StartupSweep(log_.ctx, {.Endpoints = {"web", "vpn", "klev-agent", "web", ""},
                                                .Containers = ContainerShape::kPerIssuance,
                                                .StoreLocation = "machine",
                                                .ProtectedSubjects = {"device"}});
  ASSERT_TRUE(report.ok()) << report.error().Message();
  ASSERT_EQ(report->Endpoints.size(), 2u);
  const EndpointSweep& web = report->Endpoints[0];
  EXPECT_EQ(web.Name, "web");
  // The expired, older, newer and keyless-container certificates (serials 1 to 4) count. The
  // identity certificate and the one without a container do not.
  EXPECT_EQ(web.Found, 4);
  ASSERT_TRUE(web.Kept) << log_.Text();
  // Serial 4 was issued after this one, but its key is gone. A certificate must have a key that
  // opens before it can be the one kept, however recent it is.
  EXPECT_EQ(web.Kept->Thumbprint, Thumb(newer));
  EXPECT_EQ(web.Kept->Serial, "3");
  EXPECT_EQ(web.Kept->Container, "app-web-0000000c");
  // Deletions are reported by phase, not by serial or store order: expired first, then unusable
  // keys, then superseded. The index checks below rely on that.
  ASSERT_EQ(web.Deleted.size(), 3u) << log_.Text();
  EXPECT_EQ(web.Deleted[0].Reason, "expired");
  // KeyName is filled when the key was deleted along with its certificate. It is the container
  // name without "app-".
  EXPECT_EQ(web.Deleted[0].KeyName, "web-0000000a");
  EXPECT_EQ(web.Deleted[1].Reason, "unusable key");
  EXPECT_EQ(web.Deleted[1].Thumbprint, Thumb(noKey));
  EXPECT_NE(web.Deleted[1].Detail.find("key in container \"app-web-0000000d\" could not be opened: "),
            std::string::npos)
      << web.Deleted[1].Detail;
  EXPECT_EQ(web.Deleted[2].Reason, "superseded");
  EXPECT_EQ(web.Deleted[2].Detail, "kept " + Thumb(newer));
  EXPECT_EQ(web.Deleted[2].KeyName, "web-0000000b");
  // Four found less three deleted.
  EXPECT_EQ(web.Remaining, 1);
  EXPECT_FALSE(web.Err) << web.Err.Message();
  EXPECT_EQ(report->Endpoints[1].Name, "vpn");
  EXPECT_EQ(report->Endpoints[1].Found, 0);
  // Certificates without a container are reported by thumbprint but not removed.
  EXPECT_EQ(report->Keyless, std::vector<std::string>{Thumb(keyless)});
  // Only web-0000000e is left for the key phase: the keys of serials 1 and 2 went with their
  // certificates, serial 4's was gone beforehand, and web-0000000f is not attested.
  ASSERT_EQ(report->Keys.Deleted.size(), 1u);
  EXPECT_EQ(report->Keys.Deleted[0].Endpoint, "web");
  EXPECT_EQ(report->Keys.Deleted[0].Name, "web-0000000e");
  EXPECT_EQ(Kept(&*report), (std::map<std::string, std::string>{{"web", Thumb(newer)}}));
  // The total counts certificates, so the orphaned key does not raise it to 4.
  EXPECT_EQ(Deleted(&*report), 3);
  EXPECT_EQ(KeyNames(),
            (std::set<std::string>{"web-0000000c", "klev-agent-12345678", "web-0000000f"}));

  slog::Logger log = logctx::FromContext(log_.ctx, "agent");
  LogStartupSweep(log_.ctx, &log, &*report);
  std::string text = log_.Text();
  // These are searched as substrings, so a record may carry further fields after the part given
  // here. The loop does not check their order.
  for (const char* line : {
           "INF removed expired endpoint certificate logger=agent endpoint.name=web",
           "INF removed endpoint certificate with unusable key logger=agent endpoint.name=web",
           "INF removed superseded endpoint certificate at startup logger=agent endpoint.name=web",
           "INF kept endpoint certificate logger=agent endpoint.name=web",
           "INF swept endpoint certificates logger=agent endpoint.name=web found=4 deleted=3 remaining=1",
           "INF no endpoint certificates found logger=agent endpoint.name=vpn",
           "INF removed endpoint key with no certificate logger=agent endpoint.name=web key=web-0000000e",
           "DBG certificates without a private key association in store logger=agent count=1",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // The per-entry lines of web come before vpn's.
  EXPECT_LT(text.find("swept endpoint certificates logger=agent endpoint.name=web"),
            text.find("no endpoint certificates found logger=agent endpoint.name=vpn"));
}

// With both keys gone, no certificate can be shown to work. The second half covers options that
// are refused with an error instead of a report.
TEST_F(SweepTest, AllProbesFailAndRefusals) {
  keys::PublicKey a = Attested("web-0000000a");
  keys::PublicKey b = Attested("web-0000000b");
  x509::Certificate first = pki_->Issue(a, "web.example", 1);
  x509::Certificate second = pki_->Issue(b, "web.example", 2);
  PutMachine(first, "app-web-0000000a");
  PutMachine(second, "app-web-0000000b");
  ASSERT_FALSE(store_->TPM()->DeleteKey(base::Background(), "web-0000000a"));
  ASSERT_FALSE(store_->TPM()->DeleteKey(base::Background(), "web-0000000b"));
  auto report = store_->StartupSweep(log_.ctx, {.Endpoints = {"web"},
                                                .StoreLocation = "machine",
                                                .SignProbe = true});
  ASSERT_TRUE(report.ok()) << report.error().Message();
  const EndpointSweep& web = report->Endpoints.at(0);
  // In PerIssuanceStore a certificate with a missing key was deleted because another one of the
  // endpoint worked. Here none does, so both stay and their failures are listed instead.
  EXPECT_EQ(web.Skipped, "no candidate key could be opened");
  EXPECT_EQ(web.ProbeFailures.size(), 2u);
  EXPECT_TRUE(web.Deleted.empty());
  EXPECT_EQ(web.Remaining, 2);

  // Containers is left at its default, kPerIssuance, and that shape is refused outside the machine
  // store. The stable shape does accept "user", as StableUserStoreOfSoftwareKeys shows.
  auto refused = store_->StartupSweep(log_.ctx, {.Endpoints = {"web"}, .StoreLocation = "user"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "per-issuance containers are swept only in the machine store, not \"user\"");
  // StoreLocation has no default, so leaving it out is an error rather than a choice of store.
  auto empty = store_->StartupSweep(log_.ctx, {.Endpoints = {"web"}});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "storeLocation must not be empty");
}

// Both certificates sit in one container and use one key, which is what the stable shape means.
// The endpoint name web_3f2a9c10 is matched whole, with "app-" before it and no suffix.
TEST_F(SweepTest, StableLayoutKeepsKeysAndSupersededNamesLoseTheirCertificates) {
  keys::PublicKey a = Attested("web_3f2a9c10");
  x509::Certificate expired = pki_->IssueExpired(a, "web.example", 1);
  x509::Certificate live = pki_->Issue(a, "web.example", 2);
  PutMachine(expired, "app-web_3f2a9c10");
  PutMachine(live, "app-web_3f2a9c10");
  auto report = store_->StartupSweep(log_.ctx, {.Endpoints = {"web_3f2a9c10"},
                                                .Containers = ContainerShape::kStable,
                                                .StoreLocation = "machine"});
  ASSERT_TRUE(report.ok()) << report.error().Message();
  const EndpointSweep& e = report->Endpoints.at(0);
  EXPECT_EQ(e.Found, 2);
  ASSERT_EQ(e.Deleted.size(), 1u);
  EXPECT_EQ(e.Deleted[0].Reason, "expired");
  // The expired certificate's key also serves the live one, so deleting it here would break the
  // certificate that is kept.
  EXPECT_EQ(e.Deleted[0].KeyName, "");
  ASSERT_TRUE(e.Kept);
  EXPECT_EQ(report->Keys.Skipped, "keys are shared across generations");
  EXPECT_EQ(KeyNames(), std::set<std::string>{"web_3f2a9c10"});

  // This run starts from what the first one left, the live certificate alone. Its name is now
  // mapped to a certificate kept elsewhere, so even a valid certificate with a working key has to
  // go.
  auto superseded = store_->StartupSweep(
      log_.ctx, {.Endpoints = {"web_3f2a9c10"}, .Containers = ContainerShape::kStable,
                 .StoreLocation = "machine", .Superseded = {{"web_3f2a9c10", "ABC"}}});
  ASSERT_TRUE(superseded.ok());
  const EndpointSweep& s = superseded->Endpoints.at(0);
  ASSERT_EQ(s.Deleted.size(), 1u);
  EXPECT_EQ(s.Deleted[0].Reason, "superseded");
  // The thumbprint given in Superseded is reported as it stands; "ABC" matches nothing in this
  // store.
  EXPECT_EQ(s.Deleted[0].Detail, "kept ABC");
  EXPECT_FALSE(s.Kept);
  // The container now has no certificate left, and its key still stays: stable keys outlive their
  // certificates.
  EXPECT_EQ(KeyNames(), std::set<std::string>{"web_3f2a9c10"});
}

// The session helper's run: stable containers of software keys in the
// user's keyset, probed with a test signature through the software key
// manager.
TEST_F(SweepTest, StableUserStoreOfSoftwareKeys) {
  // The software key is made through a separate key manager, while the sweep below runs on the
  // fixture's store. The two meet only in the user's key and certificate stores.
  auto cng = capi::New(base::Background(),
                       {.Type = apiv1::kCAPIKMS,
                        .URI = "capi:provider=Microsoft+Software+Key+Storage+Provider"});
  ASSERT_TRUE(cng.ok()) << cng.error().Message();
  auto created = (*cng)->CreateKey({.Name = "capi:key=wifi;store-location=user",
                                    .SignatureAlgorithm = apiv1::SignatureAlgorithm::kECDSAWithSHA256});
  ASSERT_TRUE(created.ok()) << created.error().Message();
  keys::PublicKey pub = StandardKey(created->PublicKey);
  x509::Certificate older = pki_->Issue(pub, "wifi", 1);
  // Validity starts on whole seconds, so without the pause both certificates could begin at the
  // same moment and neither would be the older one.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  x509::Certificate newer = pki_->Issue(pub, "wifi", 2);
  for (const auto* c : {&older, &newer}) {
    auto stored = (*cng)->StoreCertificate(
        {.Name = "capi:key=wifi;store=My;store-location=user;skip-find-certificate-key=true",
         .Certificate = *c});
    ASSERT_FALSE(stored) << stored.Message();
  }
  (*cng)->Close();

  auto report = store_->StartupSweep(log_.ctx, {.Endpoints = {"wifi"},
                                                .Containers = ContainerShape::kStable,
                                                .StoreLocation = "user",
                                                .SignProbe = true});
  ASSERT_TRUE(report.ok()) << report.error().Message();
  const EndpointSweep& e = report->Endpoints.at(0);
  EXPECT_EQ(e.Found, 2) << log_.Text();
  ASSERT_TRUE(e.Kept) << e.Skipped << " " << (e.ProbeFailures.empty() ? "" : e.ProbeFailures[0]);
  EXPECT_EQ(e.Kept->Thumbprint, Thumb(newer));
  // A software key's container is the bare endpoint name. The "app-" prefix belongs to TPM keys,
  // and the stable shape accepts both.
  EXPECT_EQ(e.Kept->Container, "wifi");
  ASSERT_EQ(e.Deleted.size(), 1u);
  EXPECT_EQ(e.Deleted[0].Thumbprint, Thumb(older));
  EXPECT_EQ(e.Deleted[0].Reason, "superseded");
  EXPECT_EQ(e.Deleted[0].KeyName, "");
  EXPECT_EQ(report->Keys.Skipped, "keys are shared across generations");
}

// The store side with unreadable entries added to the real enumeration.
class AddingStore final : public certificateSearchDeleter {
 public:
  explicit AddingStore(KMS& store) : store_(store) {}
  std::vector<apiv1::SearchCertificateResult> extra;
  // The name is recorded before the call is passed on, so a deletion the real store refuses would
  // be listed too. Deletions do reach the real store.
  base::Error DeleteCertificate(const apiv1::DeleteCertificateRequest& req) override {
    deleted.push_back(req.Name);
    return store_.DeleteCertificate(req);
  }
  std::pair<apiv1::SearchCertificatesResponse, base::Error> SearchCertificates(
      const apiv1::SearchCertificatesRequest& req) override {
    auto found = store_.SearchCertificates(req);
    apiv1::SearchCertificatesResponse out;
    if (found.ok()) out = *found;
    // The extras follow the real results, so they are listed last and in the order the test added
    // them. They exist in this view alone, not in the store.
    for (const auto& e : extra) out.Results.push_back(e);
    return {out, nullptr};
  }
  std::vector<std::string> deleted;

 private:
  KMS& store_;
};

// The platform key source whose first listings fail.
class FailingListing final : public endpointKeys {
 public:
  // Takes ownership of the real key source; failures is how many listings are refused before calls
  // get through.
  FailingListing(std::unique_ptr<endpointKeys> inner, int failures)
      : inner_(std::move(inner)), failures_(failures) {}
  base::Error DeleteKey(const base::Context& ctx, const std::string& name) override {
    return inner_->DeleteKey(ctx, name);
  }
  base::Result<std::vector<endpointKeyInfo>> ListEndpointKeys(const base::Context& ctx) override {
    // The counter drops on each call. With failures = 1 the first call sees 1 and fails, the
    // second sees 0 and is passed on.
    if (failures_-- > 0) return base::New("listing refused");
    return inner_->ListEndpointKeys(ctx);
  }
  base::Result<std::shared_ptr<keys::Signer>> OpenContainer(const base::Context& ctx,
                                                            const std::string& c) override {
    // Attempts are counted, including those where the real source then fails to open the
    // container.
    ++opened;
    return inner_->OpenContainer(ctx, c);
  }
  int opened = 0;

 private:
  std::unique_ptr<endpointKeys> inner_;
  int failures_;
};

// One run covers three things that must not disturb each other: a repeated DER, entries whose key
// metadata cannot be read, and a key listing that fails once.
TEST_F(SweepTest, UnreadableMetadataIdenticalDERAndListingFailure) {
  keys::PublicKey a = Attested("web-0000000a");
  keys::PublicKey b = Attested("web-0000000b");
  Attested("web-0000000e");
  x509::Certificate expired = pki_->IssueExpired(a, "web.example", 1);
  x509::Certificate live = pki_->Issue(b, "web.example", 2);
  PutMachine(expired, "app-web-0000000a");
  PutMachine(live, "app-web-0000000b");

  AddingStore side(*store_);
  // The store keeps one entry per thumbprint; a second listing of the same
  // DER (as two stores' views may give) is kept beside the survivor.
  side.extra.push_back({.Certificate = live, .KeyName = "app-web-0000000b"});
  // These three differ in what decides their fate: "stray" shares the live certificate's issuer,
  // "device" does too but is a protected subject, and the root comes from no endpoint
  // certificate's issuer.
  x509::Certificate sameIssuer = pki_->Issue(a, "stray", 3);
  x509::Certificate guarded = pki_->Issue(a, "device", 4);
  x509::Certificate foreign = pki_->Root();
  for (const auto* c : {&sameIssuer, &guarded, &foreign}) {
    // The container name fits web, but the entry carries an error. It must be handled as
    // unreadable and stay out of web's count.
    side.extra.push_back({.Certificate = *c, .KeyName = "app-web-0000000a",
                          .Err = base::New("key provider information unreadable")});
  }
  // One failure hits the listing made for the endpoint phase and leaves the key phase's own
  // listing to succeed.
  FailingListing keys(newWindowsEndpointKeys(store_->TPM(), "machine"), 1);
  // The empty string among the protected subjects must protect nothing; "stray" is still removed.
  auto report = startupSweep(log_.ctx, side, &keys,
                             {.Endpoints = {"web"}, .StoreLocation = "machine",
                              .ProtectedSubjects = {"device", ""}});
  ASSERT_TRUE(report.ok()) << report.error().Message();
  const EndpointSweep& web = report->Endpoints.at(0);
  // The expired certificate, the live one and its repeated listing; the three unreadable entries
  // are not counted.
  EXPECT_EQ(web.Found, 3);
  ASSERT_EQ(web.Deleted.size(), 1u);
  EXPECT_EQ(web.Deleted[0].Reason, "expired");
  // The listing failed: the certificate went, its key did not.
  EXPECT_EQ(web.Deleted[0].KeyName, "");
  ASSERT_TRUE(report->KeyListingErr);
  EXPECT_EQ(report->KeyListingErr.Message(), "failed listing endpoint keys: listing refused");
  ASSERT_TRUE(web.Kept);
  // Three found less one deleted. The repeated listing is not treated as superseded, since
  // deleting by its thumbprint would hit the survivor.
  EXPECT_EQ(web.Remaining, 2);
  // One signer per live certificate, no more.
  EXPECT_EQ(keys.opened, 2);
  // A delete request names the certificate by hash, store and location. The store is "My" because
  // the options left it empty.
  EXPECT_EQ(side.deleted.front(),
            "kms:sha1=" + certSHA1(expired).first + ";store=My;store-location=machine");

  ASSERT_EQ(report->Unreadable.Deleted.size(), 1u);
  EXPECT_EQ(report->Unreadable.Deleted[0].Subject, "stray");
  EXPECT_EQ(report->Unreadable.Deleted[0].Reason, "unreadable key metadata");
  EXPECT_EQ(report->Unreadable.Deleted[0].Detail, "key provider information unreadable");
  // The key stays empty although the entry names a container: an unreadable entry's certificate is
  // removed without touching a key.
  EXPECT_EQ(report->Unreadable.Deleted[0].KeyName, "");
  // Each line gives the thumbprint, why the certificate was kept and, in brackets, the error its
  // entry carried.
  EXPECT_EQ(report->Unreadable.Kept,
            (std::vector<std::string>{
                certSHA1(guarded).second + ": protected subject (key provider information unreadable)",
                certSHA1(foreign).second +
                    ": issuer belongs to no verified endpoint certificate (key provider "
                    "information unreadable)"}));
  // The key phase lists on its own, and takes the orphan; the expired
  // certificate's key is an orphan now too.
  std::set<std::string> swept;
  // Collected into a set, so the order in which the key phase deletes does not matter.
  for (const auto& k : report->Keys.Deleted) swept.insert(k.Name);
  EXPECT_EQ(swept, (std::set<std::string>{"web-0000000a", "web-0000000e"}));
  EXPECT_EQ(KeyNames(), std::set<std::string>{"web-0000000b"});
}

// 100 endpoints with 3 live certificates each: one container opened per
// live certificate, no more.
TEST(SweepScaleTest, OneOpenPerLiveCertificate) {
  // Deletions report success here, so a total of 0 at the end means that none was counted, not
  // that they failed.
  class Listed final : public certificateSearchDeleter {
   public:
    apiv1::SearchCertificatesResponse results;
    base::Error DeleteCertificate(const apiv1::DeleteCertificateRequest&) override { return nullptr; }
    std::pair<apiv1::SearchCertificatesResponse, base::Error> SearchCertificates(
        const apiv1::SearchCertificatesRequest&) override {
      return {results, nullptr};
    }
  } store;
  class Counting final : public endpointKeys {
   public:
    std::map<std::string, int> opened;
    base::Error DeleteKey(const base::Context&, const std::string&) override { return nullptr; }
    base::Result<std::vector<endpointKeyInfo>> ListEndpointKeys(const base::Context&) override {
      // An empty listing leaves the key phase nothing to delete, and it is not an error.
      return std::vector<endpointKeyInfo>{};
    }
    base::Result<std::shared_ptr<keys::Signer>> OpenContainer(const base::Context&,
                                                              const std::string& c) override {
      ++opened[c];
      // Each open fails, so no certificate becomes the one kept and the sweep cannot stop early at
      // a working key.
      return base::New("no such key");
    }
  } keys;
  auto cert = x509::ParseCertificate(certstore::testing::QuickCert(1, "web"));
  ASSERT_TRUE(cert.ok());
  StartupSweepOptions opts{.StoreLocation = "machine"};
  for (int e = 0; e < 100; ++e) {
    opts.Endpoints.push_back("ep" + std::to_string(e));
    for (int c = 0; c < 3; ++c) {
      // The same certificate is reused and the container alone tells entries apart: e = 7, c = 2
      // gives "app-ep7-00000002", with the eight digits the per-issuance shape requires.
      store.results.Results.push_back(
          {.Certificate = *cert,
           .KeyName = "app-ep" + std::to_string(e) + "-0000000" + std::to_string(c)});
    }
  }
  auto report = startupSweep(base::Background(), store, &keys, opts);
  ASSERT_TRUE(report.ok()) << report.error().Message();
  // 300 distinct containers show that none was passed over; the loop below shows that none was
  // opened twice.
  EXPECT_EQ(keys.opened.size(), 300u);
  for (const auto& [container, n] : keys.opened) EXPECT_EQ(n, 1) << container;
  EXPECT_EQ(report->Endpoints.size(), 100u);
  EXPECT_EQ(report->Endpoints[99].ProbeFailures.size(), 3u);
  EXPECT_EQ(Deleted(&*report), 0);
}

TEST(SweepNamesTest, FromConfiguration) {
  corvane::Configuration config;
  auto add = [&](std::string name, std::string id, corvane::CertType type,
                 corvane::KeyProtection protection) {
    auto* e = config.add_endpoints();
    e->set_name(std::move(name));
    e->set_id(std::move(id));
    e->mutable_certificate_info()->set_type(type);
    // For an unspecified protection the key_info message is not created at all, so "wifi" tests an
    // endpoint without one.
    if (protection != corvane::KEY_PROTECTION_UNSPECIFIED) e->mutable_key_info()->set_protection(protection);
  };
  add("web", "3F2A9C10-77AA", corvane::X509, corvane::HARDWARE_ATTESTED);
  // An endpoint without an id can still be swept by name, but gets no endpoint key name, which
  // needs both parts.
  add("vpn", "", corvane::X509, corvane::HARDWARE_ATTESTED);
  add("ssh", "1", corvane::SSH_HOST, corvane::HARDWARE_ATTESTED);
  add("wifi", "2", corvane::X509, corvane::KEY_PROTECTION_UNSPECIFIED);
  add("", "3", corvane::X509, corvane::NONE);
  add("soft", "4", corvane::X509, corvane::NONE);
  // "ssh" is attested as well but is no X.509 endpoint, so it is in neither shape's list.
  EXPECT_EQ(SweepableEndpointNames(&config, ContainerShape::kPerIssuance),
            (std::vector<std::string>{"web", "vpn"}));
  EXPECT_EQ(SweepableEndpointNames(&config, ContainerShape::kStable),
            (std::vector<std::string>{"wifi", "soft"}));
  // A value outside the enum selects no names, whereas String below falls back to "per-issuance"
  // for one.
  EXPECT_TRUE(SweepableEndpointNames(&config, static_cast<ContainerShape>(2)).empty());
  EXPECT_TRUE(SweepableEndpointNames(nullptr, ContainerShape::kStable).empty());
  // The id 3F2A9C10-77AA contributes its leading 3F2A9C10 in lower case, joined to the name by an
  // underscore.
  EXPECT_EQ(AttestedEndpointKeyNames(&config), std::vector<std::string>{"web_3f2a9c10"});
  EXPECT_EQ(String(ContainerShape::kStable), "stable");
  EXPECT_EQ(String(static_cast<ContainerShape>(7)), "per-issuance");
  EXPECT_TRUE(matches(ContainerShape::kStable, "app-web", "web"));
  EXPECT_TRUE(matches(ContainerShape::kStable, "web", "web"));
  // The name fits exactly, yet the agent's identity container is refused even when its own name is
  // asked for.
  EXPECT_FALSE(matches(ContainerShape::kStable, "app-klev-agent", "klev-agent"));
  EXPECT_FALSE(matches(ContainerShape::kStable, "", ""));
  EXPECT_TRUE(matches(ContainerShape::kPerIssuance, "app-web-0123abcd", "web"));
  // The per-issuance shape needs the dash and eight hex digits, so a stable container is not taken
  // for one of its own.
  EXPECT_FALSE(matches(ContainerShape::kPerIssuance, "app-web", "web"));
  EXPECT_EQ(Deleted(nullptr), 0);
  EXPECT_TRUE(Kept(nullptr).empty());
}

}  // namespace
}  // namespace klev::platformkms

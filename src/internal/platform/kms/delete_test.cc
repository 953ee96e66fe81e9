// Deleting certificates per key and the endpoint clean-ups, over the
// certificate stores in a temporary folder: which certificates go, which
// are spared and which are never touched.
#include <gtest/gtest.h>

#include <chrono>

#include "crypto/kms/capi/capi.h"
#include "crypto/kms/platform/platform.h"
#include "internal/platform/certstore/testing.h"
#include "internal/platform/kms/kms.h"
#include "internal/platform/kms/testing_test.h"

namespace klev::platformkms {
namespace {

using namespace testing;

// A certificate made in the process, valid from the given offset to one
// fixed instant of the test run, so that equal offsets give equal times.
x509::Certificate MakeCert(long serial, const std::string& cn, long notBeforeOffset = 0) {
  // One key signs every certificate of the run, so certificates differ by serial, name and start
  // time, never by their public key. It is made on the first call and kept until the process ends.
  static EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Issuer and subject are the same, which makes the certificate self-signed. The name still
  // belongs to x, and OpenSSL copies it here, so nothing extra has to be freed.
  X509_set_issuer_name(x, name);
  static const time_t base = time(nullptr);
  X509_time_adj(X509_getm_notBefore(x), notBeforeOffset, const_cast<time_t*>(&base));
  // The end is a day after the clock at this call, not after base, so unlike the start it may
  // differ between two certificates with equal offsets.
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());
  unsigned char* der = nullptr;
  // With a null pointer passed in, OpenSSL allocates the buffer itself; the bytes are copied into
  // raw before the buffer is released.
  int n = i2d_X509(x, &der);
  Bytes raw(der, der + n);
  OPENSSL_free(der);
  X509_free(x);
  auto c = x509::ParseCertificate(raw);
  EXPECT_TRUE(c.ok());
  // A function that returns a value cannot use ASSERT, so a failed parse is recorded above and the
  // test goes on with an empty certificate.
  return c.ok() ? *c : x509::Certificate{};
}

// Gives each test two ways into the same temporary stores. cng_ writes certificates directly, so
// preparing a test is not affected by any hook set on backend_, while store_ is the object under
// test and reaches the stores through backend_.
class DeleteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto km = kmsplatform::New(base::Background(), {.URI = "kms:backend=capi"});
    ASSERT_TRUE(km.ok()) << km.error().Message();
    backend_ = std::make_shared<ForwardingKM>(wrapPlatformKMS(*km));
    // FromBackend takes the URI as it stands; only New adds the cache size, so it is spelled out
    // here.
    auto k = KMS::FromBackend(base::Background(), "kms:backend=capi;storage-cache-size=0", backend_);
    ASSERT_TRUE(k.ok()) << k.error().Message();
    store_ = *k;
    auto cng = capi::New(base::Background(), {.Type = apiv1::kCAPIKMS});
    ASSERT_TRUE(cng.ok());
    cng_ = *cng;
  }

  // Adds the certificate bound to the container (none for no key link),
  // with the description when one is given.
  x509::Certificate Put(const std::string& location, const std::string& store,
                        const std::string& container, const std::string& description,
                        const x509::Certificate& cert) {
    // No test makes a key for the containers it names; the entries carry only the link to one.
    uri::ValueMap v{{"store-location", {location}},
                    {"store", {store}},
                    {"skip-find-certificate-key", {"true"}}};
    if (!container.empty()) v["key"] = {container};
    if (!description.empty()) v["description"] = {description};
    // An Error is true when it holds a failure, so EXPECT_FALSE on one means success, here and in
    // the tests below.
    EXPECT_FALSE(cng_->StoreCertificate({.Name = uri::New("capi", v).String(), .Certificate = cert}));
    return cert;
  }
  // certSHA1 gives the lower-case form first and the upper-case form second. Deletion results are
  // compared with Upper, the files left in a store with Lower.
  std::string Upper(const x509::Certificate& c) { return certSHA1(c).second; }
  std::string Lower(const x509::Certificate& c) { return certSHA1(c).first; }
  // Reads the store folder itself and not through store_, so what is left is checked independently
  // of what the deletion reported. Store folders have lower-case names, hence "my" here for the
  // "My" given to Put.
  std::set<std::string> Held(const std::string& location, const std::string& store) {
    return StoreThumbprints((location == "machine" ? folders_.MachineStores() : folders_.UserStores()) /
                            store);
  }

  // Declared first so that the folders exist before SetUp opens the back ends and are removed only
  // after the members below are gone.
  certstore::testing::TempFolders folders_;
  // Shared with store_, so a hook set by a test takes effect on the store's next call. A hook that
  // is null passes the call on to the real back end.
  std::shared_ptr<ForwardingKM> backend_;
  std::shared_ptr<KMS> store_;
  std::shared_ptr<capi::CAPIKMS> cng_;
};

// Keeps the order of the results, so the comparisons below check order as well as content.
std::vector<std::string> Thumbprints(const std::vector<Certificate>& certs) {
  std::vector<std::string> out;
  for (const auto& c : certs) out.push_back(c.Thumbprint);
  return out;
}

// Each certificate differs from a deletable one in a single respect: description, container, store
// or location. Three outcomes are told apart: deleted, spared (right container, but described as
// something else's) and not reported at all.
TEST_F(DeleteTest, DeleteCertificatesForKey) {
  const std::string key = "web_3f2a9c10", container = "app-web_3f2a9c10";
  auto undescribed = Put("machine", "My", container, "", MakeCert(1, "a"));
  auto self = Put("machine", "My", container, "endpoint:web_3f2a9c10", MakeCert(2, "b"));
  // The key name without its "_3f2a9c10" suffix is accepted too, so "endpoint:web" belongs to this
  // key just as the full name does.
  auto endpoint = Put("machine", "My", container, "endpoint:web", MakeCert(3, "c"));
  auto foreign = Put("machine", "My", container, "endpoint:other", MakeCert(4, "d"));
  auto otherSoftware = Put("machine", "My", container, "vendor backup key", MakeCert(5, "e"));
  auto otherContainer = Put("machine", "My", "app-other_1", "", MakeCert(6, "f"));
  // Container names are compared with case, so this one is a different container and is not even
  // reported as spared.
  auto caseOnly = Put("machine", "My", "APP-WEB_3F2A9C10", "", MakeCert(7, "g"));
  auto unbound = Put("machine", "My", "", "", MakeCert(8, "h"));
  // The container matches here and in the CA store below, but a deletion per key looks only at the
  // "My" stores.
  auto root = Put("machine", "Root", container, "", MakeCert(9, "i"));
  auto ca = Put("machine", "CA", container, "", MakeCert(10, "j"));
  auto user = Put("user", "My", container, "", MakeCert(11, "k"));
  auto userForeign = Put("user", "My", container, "endpoint:other", MakeCert(12, "l"));

  auto [result, err] = store_->DeleteCertificatesForKey(key);
  ASSERT_FALSE(err) << err.Message();
  // The machine's certificates come before the user's, and within a location they keep the order
  // in which they were added.
  EXPECT_EQ(Thumbprints(result.Deleted),
            (std::vector<std::string>{Upper(undescribed), Upper(self), Upper(endpoint), Upper(user)}));
  EXPECT_EQ(Thumbprints(result.Spared),
            (std::vector<std::string>{Upper(foreign), Upper(otherSoftware), Upper(userForeign)}));
  // Must stop the test on a wrong size, since the next lines index into the vector.
  ASSERT_EQ(result.Spared.size(), 3u);
  EXPECT_EQ(result.Spared[0].Subject, "d");
  EXPECT_EQ(result.Spared[0].Description, "endpoint:other");
  EXPECT_EQ(result.Deleted[1].Description, "endpoint:web_3f2a9c10");
  EXPECT_EQ(result.Deleted[0].Description, "");

  EXPECT_EQ(Held("machine", "my"), (std::set<std::string>{Lower(foreign), Lower(otherSoftware),
                                                          Lower(otherContainer), Lower(caseOnly),
                                                          Lower(unbound)}));
  EXPECT_EQ(Held("machine", "root"), std::set<std::string>{Lower(root)});
  EXPECT_EQ(Held("machine", "ca"), std::set<std::string>{Lower(ca)});
  EXPECT_EQ(Held("user", "my"), std::set<std::string>{Lower(userForeign)});

  // A second run finds nothing more to delete and reports the same three as spared again: two of
  // the machine, one of the user.
  auto [again, againErr] = store_->DeleteCertificatesForKey(key);
  EXPECT_FALSE(againErr);
  EXPECT_TRUE(again.Deleted.empty());
  EXPECT_EQ(again.Spared.size(), 3u);
}

// Stores nobody wrote to yet hold nothing to delete.
TEST_F(DeleteTest, EmptyStores) {
  auto [r, err] = store_->DeleteCertificatesForKey("web_1");
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(r.Deleted.empty() && r.Spared.empty());
  // Never stored: the clean-up takes the certificate to keep from the caller and does not need it
  // to be in the store.
  x509::Certificate keep = MakeCert(1, "keep");
  auto stale = store_->CleanupStaleEndpointCertificates("web_1", &keep, "user");
  EXPECT_FALSE(stale.Err) << stale.Err.Message();
}

// An agent identity key's certificates may carry the identity description;
// a software key's container is used as it is.
TEST_F(DeleteTest, IdentityAndSoftwareContainers) {
  auto id = Put("machine", "My", "app-klev-agent-0a1b2c3d", "klev-agent-id", MakeCert(1, "id"));
  auto soft = Put("user", "My", "vpn", "endpoint:vpn", MakeCert(2, "vpn"));
  // The identity description is accepted only for an agent identity key. For the container "vpn"
  // it marks the certificate as something else's, so it is spared.
  auto softForeign = Put("user", "My", "vpn", "klev-agent-id", MakeCert(3, "vpn2"));
  auto [r1, e1] = store_->DeleteCertificatesForKey("klev-agent-0a1b2c3d");
  ASSERT_FALSE(e1);
  EXPECT_EQ(Thumbprints(r1.Deleted), std::vector<std::string>{Upper(id)});
  auto [r2, e2] = store_->DeleteSoftwareCertificates("vpn");
  ASSERT_FALSE(e2);
  EXPECT_EQ(Thumbprints(r2.Deleted), std::vector<std::string>{Upper(soft)});
  EXPECT_EQ(Thumbprints(r2.Spared), std::vector<std::string>{Upper(softForeign)});
  // The message appears twice because each of the two locations refuses the empty name and the
  // errors are joined by a newline.
  auto [r3, e3] = store_->DeleteSoftwareCertificates("");
  EXPECT_EQ(e3.Message(), "container must not be empty\ncontainer must not be empty");
}

// Descriptions are read once per location for the life of the store: a
// certificate described after the first read counts as undescribed.
TEST_F(DeleteTest, DescriptionsReadOncePerLocation) {
  std::map<std::string, int> reads;
  std::mutex mu;
  // Counts the reads and then calls the real reader. It has to be set before the first deletion,
  // since a location's descriptions are not read again afterwards.
  store_->setDescriptionReaderForTesting([&](std::string_view location, std::string_view name) {
    {
      std::lock_guard lock(mu);
      ++reads[std::string(location)];
    }
    return readDescriptions(location, name);
  });
  Put("machine", "My", "app-a", "", MakeCert(1, "a"));
  Put("user", "My", "app-a", "", MakeCert(3, "a"));
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  // Eight deletions at once compete for the first read of each location; only one of them may do
  // it while the others wait for its result.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // Assertions that stop a test do not work from other threads, so failures are counted and
      // checked after the join.
      if (store_->DeleteCertificatesForKey("a").second) ++failures;
    });
  for (auto& t : threads) t.join();
  // In a fresh store this description would spare the certificate. Here the machine's descriptions
  // were read before it was added, so its thumbprint is not among them and it is deleted.
  auto late = Put("machine", "My", "app-b", "endpoint:someone-else", MakeCert(2, "b"));
  auto [r, err] = store_->DeleteCertificatesForKey("b");
  ASSERT_FALSE(err);
  EXPECT_EQ(Thumbprints(r.Deleted), std::vector<std::string>{Upper(late)});
  EXPECT_EQ(failures, 0);
  // Nine deletions went through each location, eight from the threads and one for "b", yet each
  // was read once.
  EXPECT_EQ(reads, (std::map<std::string, int>{{"machine", 1}, {"user", 1}}));
  // An unknown thumbprint gives an empty description, not an error.
  EXPECT_EQ(store_->describeCertificatesIn("machine")("00"), "");
}

// A failure in one location must not stop the other, and one failed deletion must not stop the
// next; what succeeded is returned together with the error.
TEST_F(DeleteTest, SearchAndDeletionFailures) {
  auto machine = Put("machine", "My", "app-k", "", MakeCert(1, "m"));
  auto user = Put("user", "My", "app-k", "", MakeCert(2, "u"));
  backend_->searchCertificates = [&](const apiv1::SearchCertificatesRequest& r) {
    if (r.Name.find("store-location=machine") != std::string::npos)
      return std::make_pair(apiv1::SearchCertificatesResponse{}, base::New("access denied"));
    return backend_->inner().SearchCertificates(r);
  };
  auto [r, err] = store_->DeleteCertificatesForKey("k");
  EXPECT_EQ(err.Message(), "failed enumerating certificates in the machine store: access denied");
  EXPECT_EQ(Thumbprints(r.Deleted), std::vector<std::string>{Upper(user)});
  EXPECT_EQ(Held("machine", "my"), std::set<std::string>{Lower(machine)});

  // Deletions that fail are joined; every certificate is tried.
  auto second = Put("machine", "My", "app-k", "", MakeCert(3, "m2"));
  // Clears the hook, so the search reaches both machine certificates again.
  backend_->searchCertificates = nullptr;
  backend_->deleteCertificate = [](const apiv1::DeleteCertificateRequest&) {
    return base::New("locked");
  };
  auto [r2, err2] = store_->DeleteCertificatesForKey("k");
  EXPECT_TRUE(r2.Deleted.empty());
  // The container is named once, followed by one line per certificate. The user location adds
  // nothing, because its only certificate went in the first call.
  EXPECT_EQ(err2.Message(), "failed removing certificate(s) for key container \"app-k\": " +
                                Upper(machine) + ": locked\n" + Upper(second) + ": locked");

  // A back end that cannot list certificates makes all four a no-op.
  auto soft = New(base::Background(), "kms:backend=softkms");
  ASSERT_TRUE(soft.ok());
  auto [s1, se1] = (*soft)->DeleteCertificatesForKey("k");
  EXPECT_FALSE(se1);
  EXPECT_TRUE(s1.Deleted.empty() && s1.Spared.empty());
  auto [s2, se2] = (*soft)->DeleteSoftwareCertificates("k");
  EXPECT_FALSE(se2);
  auto s3 = (*soft)->CleanupSupersededEndpointCertificates("web", "web_1", "machine", "My");
  EXPECT_FALSE(s3.Err);
  EXPECT_TRUE(s3.Removed.empty());
  x509::Certificate keep = MakeCert(9, "keep");
  auto s4 = (*soft)->CleanupStaleEndpointCertificates("web", &keep, "machine");
  EXPECT_FALSE(s4.Err);
  EXPECT_TRUE(s4.Removed.empty());
}

// Containers made per issuance are "app-", the endpoint, a hyphen and eight lower-case hex digits.
// For "web" only old1 and old2 fit without being the kept key's: "web2" is another endpoint,
// "web_" has an underscore, and "0A1B2C3D" is upper case.
TEST_F(DeleteTest, SupersededEndpointCertificates) {
  auto old1 = Put("machine", "My", "app-web-0a1b2c3d", "endpoint:web", MakeCert(1, "a"));
  auto old2 = Put("machine", "My", "app-web-99999999", "", MakeCert(2, "b"));
  auto kept = Put("machine", "My", "app-web-11111111", "endpoint:web", MakeCert(3, "c"));
  auto agent = Put("machine", "My", "app-klev-agent-0a1b2c3d", "klev-agent-id", MakeCert(4, "d"));
  auto other = Put("machine", "My", "app-web2-0a1b2c3d", "", MakeCert(5, "e"));
  auto stable = Put("machine", "My", "app-web_0a1b2c3d", "", MakeCert(6, "f"));
  auto upperHex = Put("machine", "My", "app-web-0A1B2C3D", "", MakeCert(7, "g"));
  // Fits the pattern, but the clean-up is limited to the location and store it is given.
  auto user = Put("user", "My", "app-web-0a1b2c3d", "", MakeCert(8, "h"));

  auto r = store_->CleanupSupersededEndpointCertificates("web", "web-11111111", "machine", "My");
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.Removed, (std::vector<std::string>{Upper(old1), Upper(old2)}));
  EXPECT_EQ(Held("machine", "my"), (std::set<std::string>{Lower(kept), Lower(agent), Lower(other),
                                                          Lower(stable), Lower(upperHex)}));
  EXPECT_EQ(Held("user", "my"), std::set<std::string>{Lower(user)});

  // The agent's own containers stay even when named as the endpoint.
  auto a = store_->CleanupSupersededEndpointCertificates("klev-agent", "klev-agent-11111111", "machine", "My");
  // The container "app-klev-agent-0a1b2c3d" fits the pattern for this endpoint and is not the kept
  // one, so only the rule for the agent's own keys saves it.
  EXPECT_FALSE(a.Err);
  EXPECT_TRUE(a.Removed.empty());

  EXPECT_EQ(store_->CleanupSupersededEndpointCertificates("", "k", "machine", "My").Err.Message(),
            "endpointName must not be empty");
  EXPECT_EQ(store_->CleanupSupersededEndpointCertificates("web", "", "machine", "My").Err.Message(),
            "keepKeyName must not be empty");
}

// Age is judged by the start of validity, given as seconds from the common instant; the kept
// certificate starts at -60.
TEST_F(DeleteTest, StaleEndpointCertificates) {
  x509::Certificate keep = Put("machine", "My", "app-web_1", "", MakeCert(10, "keep", -60));
  auto older = Put("machine", "My", "app-web_1", "", MakeCert(11, "older", -3600));
  // The bare name counts as the endpoint's container as well as the one with "app-".
  auto olderBare = Put("machine", "My", "web_1", "", MakeCert(12, "older-bare", -7200));
  // Starts at the same second as the kept one, so it is not older; only a strictly earlier start
  // makes a certificate stale.
  auto same = Put("machine", "My", "app-web_1", "", MakeCert(13, "same", -60));
  auto newer = Put("machine", "My", "app-web_1", "", MakeCert(14, "newer", 0));
  auto otherContainer = Put("machine", "My", "app-web_2", "", MakeCert(15, "other", -3600));
  auto unbound = Put("machine", "My", "", "", MakeCert(16, "unbound", -3600));

  auto r = store_->CleanupStaleEndpointCertificates("web_1", &keep, "machine");
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.Removed, (std::vector<std::string>{Upper(older), Upper(olderBare)}));
  EXPECT_EQ(Held("machine", "my"), (std::set<std::string>{Lower(keep), Lower(same), Lower(newer),
                                                          Lower(otherContainer), Lower(unbound)}));

  // The agent identity key's certificates are never stale here.
  auto idKeep = Put("machine", "My", "app-klev-agent-0a1b2c3d", "", MakeCert(20, "id", -60));
  auto idOld = Put("machine", "My", "app-klev-agent-0a1b2c3d", "", MakeCert(21, "id-old", -3600));
  // By age alone id-old would go, with -3600 against -60; the key's name is what keeps it.
  auto id = store_->CleanupStaleEndpointCertificates("klev-agent-0a1b2c3d", &idKeep, "machine");
  EXPECT_FALSE(id.Err);
  EXPECT_TRUE(id.Removed.empty());
  EXPECT_EQ(Held("machine", "my").count(Lower(idOld)), 1u);

  EXPECT_EQ(store_->CleanupStaleEndpointCertificates("", &keep, "machine").Err.Message(),
            "name must not be empty");
  EXPECT_EQ(store_->CleanupStaleEndpointCertificates("web", nullptr, "machine").Err.Message(),
            "certificate to keep must not be nil");
}

// Entries whose key link cannot be read are listed, never deleted; an
// enumeration that stopped early still has its entries processed.
TEST_F(DeleteTest, UnreadableEntriesAndPartialSearch) {
  x509::Certificate keep = Put("machine", "My", "app-web_1", "", MakeCert(1, "keep", -60));
  auto older = Put("machine", "My", "app-web_1", "", MakeCert(2, "older", -3600));
  // Only the hook below returns this certificate; it is in no store. It starts before the kept
  // one, so its age is not what saves it from deletion.
  x509::Certificate broken = MakeCert(3, "broken", -3600);
  backend_->searchCertificates = [&](const apiv1::SearchCertificatesRequest& r) {
    auto [resp, err] = backend_->inner().SearchCertificates(r);
    resp.Results.push_back({.Certificate = broken, .KeyName = "", .Err = base::New("bad key link")});
    // Returns the real entries, the broken one and an error all together, as a search that ended
    // early would.
    return std::make_pair(resp, base::New("enumeration stopped"));
  };
  auto r = store_->CleanupStaleEndpointCertificates("web_1", &keep, "machine");
  EXPECT_EQ(r.Removed, std::vector<std::string>{Upper(older)});
  EXPECT_EQ(r.Unreadable, std::vector<std::string>{Upper(broken) + ": bad key link"});
  // The search error is reported only after the entries have been processed, under the message for
  // failed removals.
  EXPECT_EQ(r.Err.Message(),
            "failed removing stale certificate(s) for endpoint \"web_1\": enumeration stopped");

  backend_->searchCertificates = [](const apiv1::SearchCertificatesRequest&) {
    return std::make_pair(apiv1::SearchCertificatesResponse{}, base::New("no store"));
  };
  // With no entries at all the same kind of error gets the enumeration message, as there was
  // nothing to remove.
  auto none = store_->CleanupSupersededEndpointCertificates("web", "web_1", "machine", "My");
  EXPECT_EQ(none.Err.Message(), "failed enumerating certificates for endpoint \"web\": no store");
}

}  // namespace
}  // namespace klev::platformkms

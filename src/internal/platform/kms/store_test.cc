// Storing and replacing certificates through the credential store over the
// key storage and certificate stores in a temporary folder; chains are made
// and renewed with the openssl command line, and what the stores hold is
// read back from their folders.
#include <gtest/gtest.h>

#include "crypto/kms/capi/capi.h"
#include "crypto/kms/platform/platform.h"
#include "internal/platform/certstore/testing.h"
#include "internal/platform/kms/kms.h"
#include "internal/platform/kms/testing_test.h"
#include "internal/testenv/paths.h"

namespace klev::platformkms {
namespace {

using namespace testing;

// Puts a KMS over a ForwardingKM, with a captured log. A test can replace one backend call, such
// as deleteCertificate, and still reach the real one through inner(), so failures can be staged
// while the folders show what was really stored.
class StoreTest : public ::testing::Test {
 protected:
  // The platform manager is wrapped before the KMS is built on it, so the KMS's backend calls can
  // be intercepted. log_.ctx goes into FromBackend so that log_.Text() sees what the KMS logs. A
  // failed ASSERT here makes GoogleTest skip the test body.
  void SetUp() override {
    pki_ = std::make_unique<PKI>(folders_.root() / "pki");
    auto km = kmsplatform::New(base::Background(), {.URI = "kms:backend=capi"});
    ASSERT_TRUE(km.ok()) << km.error().Message();
    backend_ = std::make_shared<ForwardingKM>(wrapPlatformKMS(*km));
    auto k = KMS::FromBackend(log_.ctx, "kms:backend=capi;storage-cache-size=0", backend_);
    ASSERT_TRUE(k.ok()) << k.error().Message();
    store_ = *k;
  }

  // A key of the machine's key storage, for the leaf certificates.
  keys::PublicKey MachineKey(const std::string& name) {
    // A failed creation is recorded but does not end the test; the caller then gets an empty
    // public key.
    auto created = store_->CreateKey({.Name = "kms:name=" + name + ";store-location=machine"});
    EXPECT_TRUE(created.ok()) << created.error().Message();
    return created.ok() ? StandardKey(created->PublicKey) : keys::PublicKey();
  }

  // Reads the folder itself rather than asking the KMS, so an error in the KMS's own lookup cannot
  // hide a wrong store.
  std::set<std::string> Machine(const std::string& store) {
    return StoreThumbprints(folders_.MachineStores() / store);
  }
  std::set<std::string> User(const std::string& store) {
    return StoreThumbprints(folders_.UserStores() / store);
  }
  std::string Thumb(const x509::Certificate& c) { return OpenSSLThumbprint(c, folders_.root()); }

  // Declared first and so destroyed last: the folders outlive the backend and the KMS that work in
  // them.
  certstore::testing::TempFolders folders_;
  LogCapture log_;
  std::unique_ptr<PKI> pki_;
  std::shared_ptr<ForwardingKM> backend_;
  std::shared_ptr<KMS> store_;
};

// The endpoint manager's request for a hardware-attested endpoint, here
// over the key storage.
std::string EndpointName(const std::string& key, const std::string& issuer) {
  // Issuer and description are both set, so both take part in the lookup. The key-scope and
  // intermediate pairs belong to the store request alone, which lets a test check that the lookup
  // drops them.
  return uri::New("kms", uri::ValueMap{{"name", {key}},
                                       {"store-location", {"machine"}},
                                       {"store", {"My"}},
                                       {"description", {"endpoint:web"}},
                                       {"key-scope", {"machine"}},
                                       {"intermediate-store-location", {"machine"}},
                                       {"intermediate-store", {"CA"}},
                                       {"issuer", {issuer}}})
      .String();
}

// Takes one key through a first store, a repeat and a renewal. Each step builds on what the one
// before left in the folders, so the order cannot be changed.
TEST_F(StoreTest, StoreTwiceThenRenew) {
  keys::PublicKey pub = MachineKey("web");
  x509::Certificate first = pki_->Issue(pub, "web.example", 1001);
  std::string name = EndpointName("web", "Test Issuing CA");

  // A base::Error is true when it holds an error, so ASSERT_FALSE here means the store succeeded.
  ASSERT_FALSE(store_->StoreCertificateChain({.Name = name, .CertificateChain = pki_->Chain(first)}));
  EXPECT_EQ(Machine("my"), std::set<std::string>{Thumb(first)});
  // The leaf and its issuer part ways: the issuing certificate is expected in the store that the
  // intermediate-store pair names.
  EXPECT_EQ(Machine("ca"), std::set<std::string>{Thumb(pki_->Issuing())});
  EXPECT_NE(log_.Text().find("no prior certificate found during store"), std::string::npos);
  // The pairs appear sorted by key, with the colon escaped as %3A and spaces as +. Neither
  // key-scope nor the intermediate pairs may show up.
  EXPECT_NE(log_.Text().find("lookup=\"kms:description=endpoint%3Aweb;issuer=Test+Issuing+CA;name=web;"
                             "store=My;store-location=machine\""),
            std::string::npos)
      << log_.Text();

  // The same chain again finds its own leaf and deletes nothing.
  int deletes = 0;
  // Counts the call and still passes it on, so a deletion that should not happen would show in the
  // count and in the folder.
  backend_->deleteCertificate = [&](const apiv1::DeleteCertificateRequest& r) {
    ++deletes;
    return backend_->inner().DeleteCertificate(r);
  };
  ASSERT_FALSE(store_->StoreCertificateChain({.Name = name, .CertificateChain = pki_->Chain(first)}));
  EXPECT_EQ(deletes, 0);
  EXPECT_EQ(Machine("my"), std::set<std::string>{Thumb(first)});

  // A renewal stores the new leaf, then deletes the old one by serial and
  // issuer.
  x509::Certificate renewed = pki_->Issue(pub, "web.example", 1002);
  std::string deleted;
  // Replaces the counting hook and keeps the URI of the last deletion, which still reaches the
  // real store.
  backend_->deleteCertificate = [&](const apiv1::DeleteCertificateRequest& r) {
    deleted = r.Name;
    return backend_->inner().DeleteCertificate(r);
  };
  ASSERT_FALSE(store_->StoreCertificateChain({.Name = name, .CertificateChain = pki_->Chain(renewed)}));
  // The serial is the old leaf's 1001, not the 1002 just stored, and the store and location are
  // those of the request.
  EXPECT_EQ(deleted,
            "kms:description=endpoint%3Aweb;issuer=Test+Issuing+CA;name=web;serial=1001;store=My;"
            "store-location=machine");
  EXPECT_EQ(Machine("my"), std::set<std::string>{Thumb(renewed)});
  EXPECT_NE(log_.Text().find("deleting prior certificate during store"), std::string::npos);
  // Neither issuer nor description is given here, so the key's name has to be enough to find the
  // renewed leaf.
  auto loaded = store_->LoadCertificateChain({.Name = "kms:name=web;store=My;store-location=machine"});
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  EXPECT_EQ(loaded->front().Raw, renewed.Raw);
}

// A renewal whose deletion fails must still report success, keep the new leaf and leave a warning
// behind.
TEST_F(StoreTest, FailedDeletionKeepsBoth) {
  keys::PublicKey pub = MachineKey("web");
  x509::Certificate first = pki_->Issue(pub, "web.example", 2001);
  x509::Certificate renewed = pki_->Issue(pub, "web.example", 2002);
  std::string name = EndpointName("web", "Test Issuing CA");
  ASSERT_FALSE(store_->StoreCertificateChain({.Name = name, .CertificateChain = pki_->Chain(first)}));
  // Set after the first store, and it never calls inner(), so the old certificate really stays in
  // the folder.
  backend_->deleteCertificate = [](const apiv1::DeleteCertificateRequest&) {
    return base::New("store is locked");
  };
  ASSERT_FALSE(store_->StoreCertificateChain({.Name = name, .CertificateChain = pki_->Chain(renewed)}));
  EXPECT_EQ(Machine("my"), (std::set<std::string>{Thumb(first), Thumb(renewed)}));
  // Serial 2001 shows that the warning names the certificate left behind, not the new one.
  EXPECT_NE(log_.Text().find("failed deleting old certificate while storing new certificate "
                             "logger=kms serial=2001 issuer=\"Test Issuing CA\" error=\"store is locked\""),
            std::string::npos)
      << log_.Text();
}

// Covers which pairs reach the lookup, which requests are refused, and that a failed lookup writes
// nothing.
TEST_F(StoreTest, LookupAndRefusals) {
  keys::PublicKey pub = MachineKey("web");
  x509::Certificate leaf = pki_->Issue(pub, "web.example", 3001);
  // An issuer without a description is not part of the lookup.
  std::string issuerOnly = "kms:issuer=Test+Issuing+CA;key-scope=machine;name=web;store=My;store-location=machine";
  ASSERT_FALSE(store_->StoreCertificateChain({.Name = issuerOnly, .CertificateChain = {leaf}}));
  // The issuer is gone from the lookup because no description came with it, and key-scope is
  // dropped as in the other requests.
  EXPECT_NE(log_.Text().find("lookup=\"kms:name=web;store=My;store-location=machine\""), std::string::npos)
      << log_.Text();

  // The empty name and the empty chain are refused before parsing. The last case has both but no
  // scheme, so it is the URI parser that refuses it.
  struct Case {
    apiv1::StoreCertificateChainRequest req;
    std::string err;
  } cases[] = {
      {{.Name = "", .CertificateChain = {leaf}}, "storeCertificateChainRequest 'name' cannot be empty"},
      {{.Name = "kms:name=web", .CertificateChain = {}},
       "storeCertificateChainRequest 'certificateChain' cannot be empty"},
      {{.Name = "web", .CertificateChain = {leaf}},
       "failed to write root certificate: error parsing web: scheme is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(store_->StoreCertificateChain(c.req).Message(), c.err);
  }

  // A lookup that fails with anything but not-found stores nothing: the
  // key storage cannot open a key that is not there.
  x509::Certificate other = pki_->Issue(pub, "other.example", 3002);
  base::Error err = store_->StoreCertificateChain(
      {.Name = "kms:name=missing;store=My;store-location=machine", .CertificateChain = {other}});
  ASSERT_TRUE(err);
  // The prefix shows that the error came from the lookup and not from the store call after it.
  EXPECT_TRUE(err.Message().starts_with("failed loading certificate chain: ")) << err.Message();
  // The folder already holds the first leaf, so the check looks for the other certificate's
  // thumbprint rather than for an empty store.
  EXPECT_EQ(Machine("my").count(Thumb(other)), 0u);
}

// The machine store takes the root once, the account's store stays untouched, and a root found in
// either place is not written again.
TEST_F(StoreTest, RootCertificates) {
  const x509::Certificate& root = pki_->Root();
  std::string name = "kms:name=Test+Root+CA";
  ASSERT_FALSE(store_->StoreRootCertificate({.Name = name, .Certificate = root}));
  EXPECT_EQ(Machine("root"), std::set<std::string>{Thumb(root)});
  EXPECT_TRUE(User("root").empty());

  // Present already: nothing is written again.
  auto before = fs::last_write_time(folders_.MachineStores() / "root");
  // Adding or removing a file changes a folder's modification time, so the equal times below show
  // that no entry was added or removed, which the equal thumbprints alone would not.
  ASSERT_FALSE(store_->StoreRootCertificate({.Name = name, .Certificate = root}));
  EXPECT_EQ(Machine("root"), std::set<std::string>{Thumb(root)});
  EXPECT_EQ(fs::last_write_time(folders_.MachineStores() / "root"), before);

  // A root the account's own Root store holds is not written either.
  const x509::Certificate& issuing = pki_->Issuing();
  auto cng = capi::New(base::Background(), {.Type = apiv1::kCAPIKMS});
  ASSERT_TRUE(cng.ok());
  auto [lower, upper] = certSHA1(issuing);
  // Goes through a CAPI manager directly, because StoreRootCertificate writes only to the machine
  // store and could not set up this case.
  ASSERT_FALSE((*cng)->StoreCertificate(
      {.Name = "capi:store=Root;store-location=user;skip-find-certificate-key=true",
       .Certificate = issuing}));
  ASSERT_FALSE(store_->StoreRootCertificate({.Name = "kms:name=Test+Issuing+CA", .Certificate = issuing}));
  EXPECT_EQ(Machine("root"), std::set<std::string>{Thumb(root)});

  EXPECT_EQ(store_->StoreRootCertificate({.Name = "", .Certificate = root}).Message(),
            "storeCertificateRequest 'name' cannot be empty");
  EXPECT_EQ(store_->StoreRootCertificate({.Name = name}).Message(),
            "storeCertificateRequest 'certificate' cannot be empty");
  EXPECT_EQ(store_->StoreRootCertificate({.Name = "x", .Certificate = root}).Message(),
            "failed to write root certificate: error parsing x: scheme is missing");
}

// An elevated process of another user is not the system user: a missing
// root is not written, and that is success.
TEST_F(StoreTest, RootCertificateElevatedNotSystem) {
  fs::path der = folders_.root() / "root.der";
  std::ofstream(der, std::ios::binary)
      .write(reinterpret_cast<const char*>(pki_->Root().Raw.data()),
             static_cast<std::streamsize>(pki_->Root().Raw.size()));
  // setpriv --ruid changes the real user ID alone, so the process keeps its effective one. The log
  // level is set to debug because the message looked for below is written at that level.
  auto elevated = tpmtest::Run({"setpriv", "--ruid=65534", "--", KMS_PROBE, der.string()},
                               {{"LOG_LEVEL", "debug"}});
  ASSERT_TRUE(elevated.ok()) << elevated.error().Message();
  EXPECT_EQ(elevated->exitCode, 0) << elevated->out << elevated->err;
  EXPECT_EQ(elevated->out, "ok\n");
  EXPECT_NE(elevated->err.find("skipping storing root certificate in machine store: not a system user"),
            std::string::npos)
      << elevated->err;
  EXPECT_TRUE(Machine("root").empty());

  // The same probe without setpriv does write the root, which ties the empty store above to the
  // user and not to a broken probe.
  auto system = tpmtest::Run({KMS_PROBE, der.string()});
  ASSERT_TRUE(system.ok());
  EXPECT_EQ(system->out, "ok\n") << system->err;
  EXPECT_EQ(Machine("root"), std::set<std::string>{Thumb(pki_->Root())});
}

// Goes through absent, present, wrong location, null, broken enumeration and unsupported backend;
// the later steps rely on the leaf stored early on.
TEST_F(StoreTest, HasStoredCertificate) {
  keys::PublicKey pub = MachineKey("web");
  x509::Certificate leaf = pki_->Issue(pub, "web.example", 4001);
  // The empty store name stands for "My", the store EndpointName asks for, so the same call finds
  // the leaf after the store below.
  auto none = store_->HasStoredCertificate(&leaf, "machine", "");
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_FALSE(*none);
  ASSERT_FALSE(store_->StoreCertificateChain({.Name = EndpointName("web", "Test Issuing CA"),
                                              .CertificateChain = {leaf}}));
  auto found = store_->HasStoredCertificate(&leaf, "machine", "");
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_TRUE(*found);
  auto user = store_->HasStoredCertificate(&leaf, "user", "My");
  ASSERT_TRUE(user.ok());
  EXPECT_FALSE(*user);
  EXPECT_EQ(store_->HasStoredCertificate(nullptr, "machine", "My").error().Message(),
            "certificate must not be nil");

  // A match counts even when the enumeration failed after it.
  backend_->searchCertificates = [&](const apiv1::SearchCertificatesRequest& r) {
    auto inner = backend_->inner().SearchCertificates(r);
    // Hands back the real results together with an error, as an enumeration that stops partway
    // would.
    return std::make_pair(inner.first, base::New("enumeration stopped"));
  };
  auto partial = store_->HasStoredCertificate(&leaf, "machine", "My");
  ASSERT_TRUE(partial.ok());
  EXPECT_TRUE(*partial);
  x509::Certificate other = pki_->Issue(pub, "other.example", 4002);
  // Same failing enumeration, but no match: now the error has to come back, since false would
  // claim more than was seen.
  EXPECT_EQ(store_->HasStoredCertificate(&other, "machine", "My").error().Message(),
            "failed enumerating certificates: enumeration stopped");

  auto soft = New(base::Background(), "kms:backend=softkms");
  ASSERT_TRUE(soft.ok());
  auto notImpl = (*soft)->HasStoredCertificate(&leaf, "machine", "My");
  ASSERT_FALSE(notImpl.ok());
  // The message has a prefix, yet the cause can still be recognised through the wrapping.
  EXPECT_TRUE(base::Is(notImpl.error(), apiv1::ErrNotImplemented));
  EXPECT_EQ(notImpl.error().Message(), "cannot confirm stored certificates: not implemented");
}

}  // namespace
}  // namespace klev::platformkms

// The certificate stores against the credential store over a software TPM
// reached as the platform's TPM, the certificate stores in a temporary
// folder, and the reload-service double.
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <thread>

#include "crypto/kms/platform/platform.h"
#include "crypto/tpm/key.h"
#include "crypto/tpm/tpm.h"
#include "internal/platform/certstore/certstore.h"
#include "internal/platform/kms/testing_test.h"
#include "internal/platform/softwarekeys/softwarekeys.h"
#include "crypto/x509util/certificate_request.h"
#include "pkg/endpoint/endpoint.h"
#include "pkg/klev/klev.h"
#include "pkg/endpoint/testing_test.h"
#include "testing/cpp/doubles.h"

namespace klev::endpoint {
namespace {

namespace fs = std::filesystem;
namespace pt = platformkms::testing;
using namespace certstore;  // NOLINT
using testing::CapturedLog;
using testing::Cmd;

// Runs the manager's certificate storing against stores that the test can also query by itself.
// Most tests issue a leaf from pki_, put it through storeCertificateChain, then ask store_, the
// captured log or a double's records what really happened. The software TPM, pki_, store_ and dir_
// come from the base fixture, while the manager and log_ are supplied here. Calls that return
// base::Error are wrapped in ASSERT_FALSE, because an error converts to true and success to false.
class StoreTest : public pt::AttestedStoreTest {
 protected:
  // Asks store_ directly instead of trusting what the manager reports. A lookup that fails records
  // a test failure and returns false, so an EXPECT_FALSE around this call cannot pass quietly on a
  // broken lookup.
  bool InMachineStore(const x509::Certificate& c) {
    auto found = store_->HasStoredCertificate(&c, "machine", "My");
    EXPECT_TRUE(found.ok()) << found.error().Message();
    return found.ok() && *found;
  }
  // Takes the thumbprint from a helper outside the manager, so a comparison with the manager's log
  // has an independent source.
  std::string Thumb(const x509::Certificate& c) {
    return platformkms::testing::OpenSSLThumbprint(c, dir_);
  }

  // Fills in a manager by hand instead of going through New, so no reload service is needed. It
  // shares store_ with InMachineStore, which lets a test see what the manager wrote, and it shares
  // log_ with every other manager of the same test. The name "web" has to match the "endpoint:web"
  // labels the tests put on stored certificates.
  std::shared_ptr<Manager> AttestedManager() {
    auto m = std::make_shared<Manager>();
    m->endpoint.set_id("3f2a9c10-0000");
    m->endpoint.set_name("web");
    m->endpoint.mutable_certificate_info()->set_type(::corvane::X509);
    m->endpoint.mutable_key_info()->set_protection(::corvane::HARDWARE_ATTESTED);
    m->attest = true;
    m->kms = store_;
    m->logger = log_.logger;
    m->stateDir = (dir_ / "state").string();
    return m;
  }

  // gtest builds a new fixture object for each test, so record counts never include another test's
  // lines.
  CapturedLog log_;
};

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char can hold.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Starts with four certificates in the machine store: one on an older key of the endpoint, two on
// the current key, and one of another endpoint. Storing a new leaf must leave just that leaf and
// the other endpoint's certificate.
TEST_F(StoreTest, AttestedChainSweepsSupersededAndStale) {
  keys::PublicKey oldKey = Attested("web-0000000a");
  keys::PublicKey key = Attested("web-0000000b");
  keys::PublicKey otherKey = Attested("other-0000000c");
  x509::Certificate superseded = pki_->Issue(oldKey, "web", 10);
  x509::Certificate prior = pki_->Issue(key, "web", 11);
  x509::Certificate stale = pki_->Issue(key, "web", 14);
  x509::Certificate other = pki_->Issue(otherKey, "other", 12);
  // Both the key name and the label matter here. Three entries carry "endpoint:web", of which one
  // sits on key 0000000a and two on 0000000b, and the fourth carries "endpoint:other" and must
  // survive.
  PutMachine(superseded, "app-web-0000000a", "endpoint:web");
  PutMachine(prior, "app-web-0000000b", "endpoint:web");
  PutMachine(stale, "app-web-0000000b", "endpoint:web");
  PutMachine(other, "app-other-0000000c", "endpoint:other");
  // The new leaf begins a second after the stale one.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // Certificate times hold whole seconds, so the wait has to be longer than one second. With 1100
  // ms, a stale certificate issued at 12.95 s begins at 12 and the leaf at 14; a shorter wait
  // could give both the same start and leave neither older.
  x509::Certificate leaf = pki_->Issue(key, "web", 13);

  auto m = AttestedManager();
  // The name passed in marks web-0000000b as the current key, which is what makes the certificate
  // on web-0000000a superseded rather than stale.
  ASSERT_FALSE(m->storeCertificateChain(base::Background(), "web-0000000b", pki_->Chain(leaf),
                                        &pki_->Root()));
  EXPECT_TRUE(InMachineStore(leaf));
  EXPECT_FALSE(InMachineStore(superseded));
  EXPECT_FALSE(InMachineStore(stale));
  EXPECT_FALSE(InMachineStore(prior));
  EXPECT_TRUE(InMachineStore(other)) << "another endpoint's certificate stays";

  auto removed = log_.WithMessage("removed superseded endpoint certificates");
  ASSERT_EQ(removed.size(), 1u) << log_.buffer->String();
  EXPECT_EQ(removed[0]["endpoint.name"], "web");
  // Searches the dumped JSON text, so the check does not depend on how the thumbprints are
  // arranged in the record. The logged form is upper case, hence Upper.
  EXPECT_NE(removed[0]["thumbprints"].dump().find(Upper(Thumb(superseded))), std::string::npos)
      << removed[0].dump();
  auto staleLog = log_.WithMessage("removed stale endpoint certificates");
  ASSERT_EQ(staleLog.size(), 1u) << log_.buffer->String();
  // The store replaces the key's prior certificate itself; the sweep takes
  // the other older one.
  std::string swept = staleLog[0]["thumbprints"].dump();
  // Either thumbprint will do, since the test does not fix which of the two the store replaces by
  // itself. The store lookups above have already shown that both are gone.
  EXPECT_TRUE(swept.find(Upper(Thumb(stale))) != std::string::npos ||
              swept.find(Upper(Thumb(prior))) != std::string::npos)
      << swept;
  EXPECT_TRUE(log_.WithMessage("failed removing superseded endpoint certificates").empty());

  // A second store of the same chain keeps it and removes nothing more.
  ASSERT_FALSE(m->storeCertificateChain(base::Background(), "web-0000000b", pki_->Chain(leaf),
                                        &pki_->Root()));
  EXPECT_TRUE(InMachineStore(leaf));
  // The log still holds the record of the first call, so the count stays at 1 when the second call
  // removes nothing and would become 2 if it swept again.
  EXPECT_EQ(log_.WithMessage("removed superseded endpoint certificates").size(), 1u);

  // No software key is recorded for a TPM key.
  EXPECT_FALSE(fs::exists(dir_ / "state" / softwarekeys::kFileName));
}

// A back end that refuses what the test says and passes the rest on.
class RefusingKM final : public platformkms::platformKeyManager {
 public:
  // Shares ownership of the wrapped back end, which therefore lives as long as this wrapper does.
  explicit RefusingKM(std::shared_ptr<platformkms::platformKeyManager> inner) : inner_(std::move(inner)) {}
  // Both start out empty, and an empty error means the call is passed on. A test sets one before
  // the manager runs to make that single operation fail.
  base::Error storeErr, cleanupErr;

  std::string Type() const override { return inner_->Type(); }
  base::Error Close() override { return inner_->Close(); }
  base::Result<apiv1::CreateKeyResponse> CreateKey(const apiv1::CreateKeyRequest& r) override { return inner_->CreateKey(r); }
  base::Result<std::shared_ptr<keys::Signer>> CreateSigner(const apiv1::CreateSignerRequest& r) override {
    return inner_->CreateSigner(r);
  }
  base::Result<apiv1::PublicKey> GetPublicKey(const apiv1::GetPublicKeyRequest& r) override { return inner_->GetPublicKey(r); }
  base::Error DeleteKey(const apiv1::DeleteKeyRequest& r) override { return inner_->DeleteKey(r); }
  base::Result<apiv1::SearchKeysResponse> SearchKeys(const apiv1::SearchKeysRequest& r) override { return inner_->SearchKeys(r); }
  base::Result<x509::Certificate> LoadCertificate(const apiv1::LoadCertificateRequest& r) override {
    return inner_->LoadCertificate(r);
  }
  base::Error StoreCertificate(const apiv1::StoreCertificateRequest& r) override { return inner_->StoreCertificate(r); }
  base::Result<std::vector<x509::Certificate>> LoadCertificateChain(const apiv1::LoadCertificateChainRequest& r) override {
    return inner_->LoadCertificateChain(r);
  }
  base::Error StoreCertificateChain(const apiv1::StoreCertificateChainRequest& r) override {
    // The refusal is returned before the inner back end is called, so a refused chain leaves
    // nothing in the store. StoreCertificate, for single certificates, is still passed on.
    return storeErr ? storeErr : inner_->StoreCertificateChain(r);
  }
  base::Error DeleteCertificate(const apiv1::DeleteCertificateRequest& r) override { return inner_->DeleteCertificate(r); }
  std::pair<apiv1::SearchCertificatesResponse, base::Error> SearchCertificates(
      const apiv1::SearchCertificatesRequest& r) override {
    return inner_->SearchCertificates(r);
  }
  base::Result<apiv1::CreateAttestationResponse> CreateAttestation(const apiv1::CreateAttestationRequest& r) override {
    return inner_->CreateAttestation(r);
  }
  base::Error CleanupCredentials(const apiv1::CleanupCredentialsRequest& r) override {
    return cleanupErr ? cleanupErr : inner_->CleanupCredentials(r);
  }

 private:
  std::shared_ptr<platformkms::platformKeyManager> inner_;
};

// Cleanup of expired certificates is refused in both cases. When the chain was stored, that
// refusal must vanish without an error or a log line; when storing failed too, its text is added
// after the store's error.
TEST_F(StoreTest, ExpiredCleanupFailureOnlyJoinsAStoreFailure) {
  keys::PublicKey key = Attested("web-0000000b");
  x509::Certificate leaf = pki_->Issue(key, "web", 20);
  struct Case {
    bool storeFails;
    std::string want;  // empty: success
  };
  // The second text is two messages joined by a newline, the store failure first. It names the
  // endpoint as "web" and also the issuer and subject that the cleanup was asked for.
  const Case cases[] = {
      {false, ""},
      {true, "failed storing certificate chain for \"web\": store refused\nfailed cleaning expired "
             "certificates for issuer Test Issuing CA, subject web: cleanup refused"},
  };
  // Both cases write to the same log_. The success case comes first, so its check that nothing was
  // logged sees only its own records.
  for (const auto& c : cases) {
    auto m = AttestedManager();
    // The refusals sit on a store made over the real back end.
    auto backend = kmsplatform::New(base::Background(), {.URI = StorageURI()});
    ASSERT_TRUE(backend.ok()) << backend.error().Message();
    auto refusing = std::make_shared<RefusingKM>(platformkms::wrapPlatformKMS(*backend));
    refusing->cleanupErr = base::New("cleanup refused");
    if (c.storeFails) refusing->storeErr = base::New("store refused");
    // Gives the manager a store built over the refusing back end, whatever URI it asks for. The
    // lambda captures refusing by reference, so the manager must not use it after this loop pass.
    m->openKMS = [&](const base::Context& ctx, std::string_view u) {
      return platformkms::KMS::FromBackend(ctx, std::string(u), refusing);
    };
    base::Error err = m->storeCertificateChain(base::Background(), "web-0000000b",
                                               pki_->Chain(leaf), &pki_->Root());
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
      // The wrapper passes the chain on to a real back end opened at the same storage URI, so
      // store_ can see the leaf.
      EXPECT_TRUE(InMachineStore(leaf));
      EXPECT_EQ(log_.buffer->String().find("cleanup refused"), std::string::npos) << "nothing logged";
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.want);
    }
  }
}

// Checks which certificates storeTrustAnchors writes, in what order and under which names, first
// with a recorder that only notes the requests and then with the real credential store.
TEST_F(StoreTest, TrustAnchorsFromTheRootAndTheProfile) {
  struct recorder final : rootStorer {
    std::vector<std::string> names;
    base::Error failOn;
    base::Error StoreRootCertificate(const apiv1::StoreCertificateRequest& req) override {
      names.push_back(req.Name);
      // The name is added before the count is tested, so the refusal hits the third call and the
      // first two succeed. With the chain used below, the third call is the second certificate of
      // the profile's chain.
      if (failOn && names.size() == 3) return failOn;
      return nullptr;
    }
  };
  Manager m;
  // Issuing certificate first, then the root. As the root is also passed on its own, it is stored
  // twice: root, issuing, root gives the three names expected below.
  std::string chainPEM = x509::EncodePEM("CERTIFICATE", pki_->Issuing().Raw) +
                         x509::EncodePEM("CERTIFICATE", pki_->Root().Raw);
  // Without a VPN account in the profile the chain is empty, and the next block shows that only
  // the root is then stored.
  EXPECT_EQ(m.serverCAChain(), "");
  {
    recorder r;
    ASSERT_FALSE(storeTrustAnchors(r, pki_->Root(), m.serverCAChain()));
    // The name is the certificate's common name in URI form, where a space becomes a plus sign.
    EXPECT_EQ(r.names, (std::vector<std::string>{"kms:name=Test+Root+CA"}));
  }
  m.endpoint.mutable_extended_type_config()->mutable_vpn_account()->mutable_ike()->set_ca_chain(chainPEM);
  EXPECT_EQ(m.serverCAChain(), chainPEM);
  {
    recorder r;
    ASSERT_FALSE(storeTrustAnchors(r, pki_->Root(), m.serverCAChain()));
    ASSERT_EQ(r.names.size(), 3u);
    EXPECT_EQ(r.names[1], "kms:name=Test+Issuing+CA");
    // The refusal depends on the number of names. Without this reset the next calls would be
    // numbers 4 to 6 and the third-call refusal would never fire.
    r.names.clear();
    r.failOn = base::New("store refused");
    base::Error err = storeTrustAnchors(r, pki_->Root(), m.serverCAChain());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "failed storing server certificate: store refused");
  }
  recorder r;
  // The armour is well formed, but AAAA decodes to three zero bytes, which cannot be a
  // certificate. The failure therefore comes from reading the chain.
  base::Error bad = storeTrustAnchors(r, pki_->Root(), "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  ASSERT_TRUE(bad);
  // rfind with position 0 tests for a prefix, which leaves the parser's own wording after it open.
  EXPECT_EQ(bad.Message().rfind("failed parsing server certificate chain: ", 0), 0u) << bad.Message();

  // Through the credential store, as uid 0, the root lands in the machine
  // Root store; a second call finds it there and writes nothing.
  auto anchors = kmsRootStorer(store_);
  ASSERT_FALSE(storeTrustAnchors(*anchors, pki_->Root(), ""));
  // Only uid 0 is checked for the root in the machine store. For other users the test asks no more
  // than that both calls succeed.
  if (geteuid() == 0) {
    auto found = store_->HasStoredCertificate(&pki_->Root(), "machine", "Root");
    ASSERT_TRUE(found.ok()) << found.error().Message();
    EXPECT_TRUE(*found);
  }
  ASSERT_FALSE(storeTrustAnchors(*anchors, pki_->Root(), ""));
}

// Here the reload service, not the TPM, makes the key. The chain must go to that service, stay out
// of the machine store, and leave a software key record in the state folder.
TEST_F(StoreTest, TokenEndpointStoresWithTheReloadService) {
  auto suite = doubles::Suite::Start({.only = {"reloader"}});
  ASSERT_TRUE(suite.ok()) << suite.error().Message();
  auto channel = grpc::CreateChannel(
      "unix:" + (*suite)->Info()["reloader"]["socket"].get<std::string>(), grpc::InsecureChannelCredentials());
  std::shared_ptr<ReloaderClient> reloader = ::corvane::EndpointReloader::NewStub(channel);
  ASSERT_FALSE(SetDefaultPath((dir_ / "certificates").string()));

  ::corvane::Endpoint ep;
  ep.set_id("7c1d-token");
  ep.set_name("api");
  ep.set_provisioner("devices");
  ep.mutable_certificate_info()->set_type(::corvane::X509);
  ep.mutable_key_info()->set_protection(::corvane::NONE);
  ep.mutable_x509_certificate()->set_common_name("api.example");
  // The double must know the endpoint before New runs, because New has the reload service make the
  // key and the request. The common name is the one set on ep.
  ASSERT_TRUE((*suite)
                  ->Control({{"op", "describe_endpoint"},
                             {"endpoint_id", ep.id()},
                             {"common_name", "api.example"}})
                  .ok());
  ::corvane::CertificateAuthority ca;
  ca.set_url("https://ca.example");
  auto built = New(base::Background(), ep, &ca, nullptr, nullptr, store_, log_.logger, reloader);
  ASSERT_TRUE(built.ok()) << built.error().Message();
  auto m = *built;
  // Has to be set before the chain is stored, as that step writes the software key record read
  // back below.
  m->stateDir = (dir_ / "state").string();
  // Issued for the public key in the service's own request, which is why key_matches can be true
  // later. A leaf on some other key would not fit.
  x509::Certificate leaf = pki_->Issue(m->csr->PublicKey, "api.example", 30);
  // The key name is empty because no TPM key stands behind this endpoint.
  ASSERT_FALSE(m->storeCertificateChain(base::Background(), "", pki_->Chain(leaf), &pki_->Root()));

  auto records = (*suite)->Control({{"op", "records"}, {"server", "reloader"}, {"kind", "reloader"}});
  ASSERT_TRUE(records.ok());
  std::vector<nlohmann::json> stores;
  // The reload service also records other calls, so only StoreCertificate entries are counted.
  for (const auto& r : (*records)["records"])
    if (r["method"] == "StoreCertificate") stores.push_back(r);
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_EQ(stores[0]["request"]["endpoint_id"], ep.id());
  // The chain has two certificates, and the root travels beside it in its own field.
  EXPECT_EQ(stores[0]["request"]["certificate_chain"].size(), 2u);
  EXPECT_TRUE(stores[0]["request"].contains("root"));
  EXPECT_FALSE(stores[0]["request"].contains("keyName"));
  EXPECT_EQ(stores[0]["key_matches"], true);
  EXPECT_FALSE(InMachineStore(leaf)) << "the reload service keeps token chains";

  // The key the reload service made is recorded in the user's keyset.
  auto recorded = softwarekeys::Load(dir_ / "state");
  ASSERT_TRUE(recorded.ok());
  ASSERT_EQ(recorded->size(), 1u);
  EXPECT_EQ((*recorded)[0].Endpoint, "api");
  EXPECT_EQ((*recorded)[0].Container, "api");
  // No store was set on the endpoint, which gives "user". EndpointURIsTest shows that SYSTEM_STORE
  // gives "machine".
  EXPECT_EQ((*recorded)[0].StoreLocation, "user");
  EXPECT_EQ((*recorded)[0].Provider, "Microsoft Software Key Storage Provider");

  // A refusal of the reload service fails the store.
  ASSERT_TRUE((*suite)
                  ->Control({{"op", "fault"},
                             {"server", "reloader"},
                             {"name", "call:StoreCertificate"},
                             {"value", {{"code", "UNAVAILABLE"}}}})
                  .ok());
  // The injected UNAVAILABLE must come back as an error with the gRPC code in its text. Only the
  // prefix is compared, so the rest of the message may vary.
  base::Error err = m->storeCertificateChain(base::Background(), "", pki_->Chain(leaf), &pki_->Root());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("failed to store certificate: rpc error: code = Unavailable", 0), 0u)
      << err.Message();
}

// One signing pass of a token endpoint with real peers: the reload service
// makes the key and request, the CA double signs them with an x5c token of
// an identity it issued, the root is fetched once for the store and the
// files, and openssl verifies the files.
TEST_F(StoreTest, TokenEndpointPassAgainstTheDoubles) {
  auto suite = doubles::Suite::Start({.only = {"ca", "reloader"}});
  ASSERT_TRUE(suite.ok()) << suite.error().Message();
  const auto& info = (*suite)->Info();
  // The variable is called base, yet base::Background() still works below: a name before :: is
  // looked up only among namespaces, types and templates. The variable is set before klevca::Init
  // and Bootstrap, and its folder lies under dir_.
  testing::ScopedEnv base("KLEV_AGENT_PATH", (dir_ / "agent").string());
  klevca::Init();
  std::string caURL = info["ca"]["url"];
  ASSERT_FALSE(klevca::Bootstrap(base::Background(), caURL, info["ca"]["fingerprint"]));
  std::string authority = *klevca::GetAuthorityName(caURL);

  // The agent's identity: a chain the CA issued for a registered token.
  auto idKey = *keyutil::GenerateSigner("EC", "P-256", 0);
  auto idCSR = x509util::CreateCertificateRequest("device-1", {}, *idKey);
  ASSERT_TRUE(idCSR.ok());
  // Registered before Sign, so the CA double knows identity-token and its subject device-1 when
  // the request arrives.
  ASSERT_TRUE((*suite)->Control({{"op", "register_token"}, {"token", "identity-token"},
                                 {"provisioner", "jwk"}, {"sub", "device-1"}}).ok());
  auto idChain = klevca::Sign(base::Background(), authority,
                              x509::EncodePEM("CERTIFICATE REQUEST", idCSR->Raw), "identity-token");
  ASSERT_TRUE(idChain.ok()) << idChain.error().Message();
  Chain identity;
  for (const auto& c : *idChain) identity.push_back(*fromOpenSSL(c.get()));

  ::corvane::Endpoint ep;
  ep.set_id("e2e-1");
  ep.set_name("api");
  ep.set_provisioner("x5c");
  ep.mutable_certificate_info()->set_type(::corvane::X509);
  ep.mutable_key_info()->set_protection(::corvane::HARDWARE);
  ep.mutable_x509_certificate()->set_common_name("api.example");
  ep.mutable_x509_certificate()->add_sans("api.example");
  // Repeats the common name and SAN of ep, so that the request the service makes agrees with the
  // endpoint the manager holds.
  ASSERT_TRUE((*suite)->Control({{"op", "describe_endpoint"}, {"endpoint_id", ep.id()},
                                 {"common_name", "api.example"}, {"sans", {"api.example"}}}).ok());
  auto channel = grpc::CreateChannel("unix:" + info["reloader"]["socket"].get<std::string>(),
                                     grpc::InsecureChannelCredentials());
  std::shared_ptr<ReloaderClient> reloader = ::corvane::EndpointReloader::NewStub(channel);
  ASSERT_FALSE(SetDefaultPath((dir_ / "certificates").string()));
  ::corvane::CertificateAuthority ca;
  ca.set_url(caURL);
  auto built = New(base::Background(), ep, &ca, nullptr, nullptr, store_, log_.logger, reloader);
  ASSERT_TRUE(built.ok()) << built.error().Message();
  auto m = *built;
  EXPECT_EQ(m->x5c->Audience, caURL + "/1.0/sign#x5c/x5c");

  // The token is signed with the identity's key and carries the identity's chain, while the
  // request sent with it holds the endpoint's own key. The two keys are unrelated.
  auto token = m->x5c->GenerateX509Token({"api.example"}, identity, idKey);
  ASSERT_TRUE(token.ok()) << token.error().Message();
  auto signedChain = klevca::Sign(base::Background(), m->authority,
                                  x509::EncodePEM("CERTIFICATE REQUEST", m->csr->Raw), *token);
  ASSERT_TRUE(signedChain.ok()) << signedChain.error().Message();
  Chain chain;
  for (const auto& c : *signedChain) chain.push_back(*fromOpenSSL(c.get()));
  auto root = m->fetchRoot(base::Background());
  ASSERT_TRUE(root.ok()) << root.error().Message();
  ASSERT_FALSE(m->storeCertificateChain(base::Background(), "", chain, &*root));
  ASSERT_FALSE(m->UpdateEndpointIdentities(base::Background(), chain));
  ASSERT_FALSE(m->writeChain(base::Background(), chain, &*root));
  m->updateEndpointURIs(m->GetName());

  std::string dir = m->endpointDir();
  // service.crt is given twice because it holds the whole chain. openssl verifies the first
  // certificate of the target file, and the same file as -untrusted supplies the intermediates
  // leading to root_ca.crt.
  auto verified = Cmd({"openssl", "verify", "-CAfile", dir + "/root_ca.crt", "-untrusted",
                       dir + "/service.crt", dir + "/service.crt"});
  EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
  EXPECT_FALSE(fs::exists(dir + "/service.key")) << "the reload service keeps the key";
  EXPECT_EQ(m->endpoint.certificate_info().crt_uri(), "kms:name=api");
  EXPECT_EQ(m->endpoint.certificate_info().key_uri(), "kms:name=api");
  auto records = (*suite)->Control({{"op", "records"}, {"server", "reloader"}, {"kind", "reloader"}});
  ASSERT_TRUE(records.ok());
  int stored = 0;
  for (const auto& r : (*records)["records"])
    if (r["method"] == "StoreCertificate") {
      ++stored;
      EXPECT_EQ(r["key_matches"], true);
    }
  // One storeCertificateChain call means one request to the service; writing the files and
  // updating the identities must not add another.
  EXPECT_EQ(stored, 1);
  EXPECT_TRUE(log_.WithMessage("failed refreshing trust anchors on resume").empty());
  klevca::Init();
}

TEST(EndpointURIsTest, URIsAndSoftwareKeyRules) {
  Manager x;
  x.endpoint.mutable_certificate_info()->set_type(::corvane::X509);
  x.updateEndpointURIs("K");
  EXPECT_EQ(x.endpoint.certificate_info().crt_uri(), "kms:name=K");
  EXPECT_EQ(x.endpoint.certificate_info().key_uri(), "kms:name=K");

  Manager held;
  held.endpoint.mutable_certificate_info()->set_type(::corvane::X509);
  // Once the manager holds the private key itself, no key store can name it, so the key URI stays
  // empty while the certificate URI is still set.
  held.privateKey = base::SecretBytes(std::string_view("key"));
  held.updateEndpointURIs("K");
  EXPECT_EQ(held.endpoint.certificate_info().crt_uri(), "kms:name=K");
  EXPECT_EQ(held.endpoint.certificate_info().key_uri(), "");

  Manager ssh;
  // An SSH certificate gets no certificate URI, but its key does get one.
  ssh.endpoint.mutable_certificate_info()->set_type(::corvane::SSH_HOST);
  ssh.updateEndpointURIs("K");
  EXPECT_EQ(ssh.endpoint.certificate_info().crt_uri(), "");
  EXPECT_EQ(ssh.endpoint.certificate_info().key_uri(), "kms:name=K");

  // Software keys are recorded for protection NONE without pub_file only.
  testing::TempDir dir;
  struct Case {
    ::corvane::KeyProtection protection;
    std::string pubFile;
    bool machineStore;
    bool recorded;
    ::corvane::CertType type = ::corvane::X509;
  };
  const Case cases[] = {
      {::corvane::NONE, "", true, true},
      {::corvane::NONE, "/etc/req.pem", false, false},
      {::corvane::HARDWARE, "", false, false},
      // The agent's own SSH keys are recorded the same way.
      {::corvane::NONE, "", true, true, ::corvane::SSH_USER},
      {::corvane::NONE, "/etc/ssh/id.pub", true, false, ::corvane::SSH_HOST},
  };
  for (const auto& c : cases) {
    Manager m;
    // c refers into cases, so the pointer difference is its index, and the third case uses folder
    // "2". With separate folders, a record from one case cannot be counted in the next.
    m.stateDir = (dir.path() / std::to_string(&c - cases)).string();
    fs::create_directories(m.stateDir);
    m.endpoint.set_name("wifi");
    m.endpoint.mutable_key_info()->set_protection(c.protection);
    m.endpoint.mutable_key_info()->set_pub_file(c.pubFile);
    if (c.machineStore) m.endpoint.mutable_certificate_info()->set_store(::corvane::SYSTEM_STORE);
    m.endpoint.mutable_certificate_info()->set_type(c.type);
    m.recordSoftwareKey(base::Background());
    auto keys = softwarekeys::Load(m.stateDir);
    ASSERT_TRUE(keys.ok());
    // Load has to succeed even where nothing was recorded and then give an empty list, so a
    // missing record is not an error.
    ASSERT_EQ(keys->size(), c.recorded ? 1u : 0u);
    if (c.recorded) {
      // Both recorded rows set machineStore, so "machine" is right for each of them.
      EXPECT_EQ((*keys)[0].StoreLocation, "machine");
      EXPECT_EQ((*keys)[0].Container, "wifi");
      EXPECT_EQ((*keys)[0].Store, "My");
      EXPECT_EQ((*keys)[0].Owner, "");
    }
  }
}

}  // namespace
}  // namespace klev::endpoint

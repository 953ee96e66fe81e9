// The attestation-CA client against the local attestation CA, with AKs of
// a software TPM reached over the command channel and over the platform's
// TPM services.
#include "crypto/tpm/attestation/attestation.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <filesystem>
#include <optional>

#include "base/file.h"
#include "crypto/tpm/storage/dirstore.h"
#include "crypto/tpm/testing/platform.h"
#include "crypto/tpm/testing/swtpm.h"
#include "internal/buildinfo/testing.h"
#include "testing/cpp/doubles.h"

namespace klev::attestation {
namespace {

namespace fs = std::filesystem;

// An AK of the attestation library, kept as its marshalled record and
// loaded for every operation, as the handle's AKs are.
class LibraryAK final : public AttestationKey {
 public:
  // Makes the AK, keeps its record and closes it within one RunAttest call. Close runs whether or
  // not Marshal worked, so the TPM keeps no loaded key, and a Marshal error is returned ahead of a
  // Close error.
  static base::Result<std::unique_ptr<LibraryAK>> Create(std::shared_ptr<tpm::TPM> t) {
    std::unique_ptr<LibraryAK> out(new LibraryAK(t));
    KLEV_TRY(t->RunAttest(base::Background(), false,
                          [&](const base::Context&, attest::TPM& tpm) -> base::Error {
                            KLEV_ASSIGN_OR_RETURN(auto ak, tpm.NewAK(nullptr));
                            auto blob = ak->Marshal();
                            base::Error closeErr = ak->Close(tpm);
                            if (!blob.ok()) return blob.error();
                            out->blob_ = std::move(*blob);
                            return closeErr;
                          }));
    return out;
  }
  // Runs one more TPM command, so the TPM behind t_ must still be reachable at this point. The
  // result is dropped because a destructor cannot report it.
  ~LibraryAK() override {
    t_->RunAttest(base::Background(), false,
                  [&](const base::Context&, attest::TPM& tpm) { return tpm.DeleteAK(blob_); });
  }

  // The parameters are assigned to a local while the AK is loaded, since the AK is closed again by
  // the time Loaded returns.
  base::Result<attest::AttestationParameters> AttestationParameters(
      const base::Context& ctx) override {
    attest::AttestationParameters out;
    KLEV_TRY(Loaded(ctx, [&](attest::TPM&, attest::AK& ak) -> base::Error {
      out = ak.AttestationParameters();
      return {};
    }));
    return out;
  }
  base::Result<Bytes> ActivateCredential(const base::Context& ctx,
                                         const attest::EncryptedCredential& in) override {
    // Counted before the attempt, so an activation that the TPM refuses counts too. The row with a
    // credential for another EK expects 1 for that reason.
    ++activations;
    Bytes out;
    KLEV_TRY(Loaded(ctx, [&](attest::TPM& tpm, attest::AK& ak) -> base::Error {
      KLEV_ASSIGN_OR_RETURN(out, ak.ActivateCredential(tpm, in));
      return {};
    }));
    return out;
  }

  // Reads the public key back from the attestation parameters, parsed as a TPM 2.0 structure. It
  // uses EXPECT because ASSERT cannot be used in a function that returns a value; a parse failure
  // gives an empty key, which the caller's comparison then sees.
  keys::PublicKey Public() {
    auto params = AttestationParameters(base::Background());
    EXPECT_TRUE(params.ok());
    auto pub = attest::ParseAKPublic(attest::TPMVersion::k20, params->Public);
    EXPECT_TRUE(pub.ok());
    return pub.ok() ? pub->Public : keys::PublicKey();
  }

  // Grows with every ActivateCredential call and is set back to 0 by SetUp, so a test reads the
  // count of its own run.
  std::atomic<int> activations{0};

 private:
  explicit LibraryAK(std::shared_ptr<tpm::TPM> t) : t_(std::move(t)) {}
  // Loads the AK from its record, hands it to fn and closes it on success and on failure alike. If
  // loading fails, fn is not run. An error of fn is returned ahead of a Close error, as it tells
  // more about the failed operation.
  base::Error Loaded(const base::Context& ctx,
                     const std::function<base::Error(attest::TPM&, attest::AK&)>& fn) {
    return t_->RunAttest(ctx, false, [&](const base::Context&, attest::TPM& tpm) -> base::Error {
      KLEV_ASSIGN_OR_RETURN(auto ak, tpm.LoadAK(blob_));
      base::Error err = fn(tpm, *ak);
      base::Error closeErr = ak->Close(tpm);
      return err ? err : closeErr;
    });
  }

  // Shared ownership keeps the TPM object alive until the destructor has deleted the AK.
  std::shared_ptr<tpm::TPM> t_;
  // Set once by Create and then only read: LoadAK and DeleteAK both work from it.
  Bytes blob_;
};

// Keeps the order of the list, so that comparing the result with a vector also checks the order in
// which members were sent. An entry that is not a string throws.
std::vector<std::string> Names(const nlohmann::json& list) {
  std::vector<std::string> out;
  for (const auto& v : list) out.push_back(v.get<std::string>());
  return out;
}

// The URI alternative names and the permanent identifiers of a
// certificate, as OpenSSL reads them.
std::pair<std::vector<std::string>, std::vector<std::string>> EKNames(X509* cert) {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  // A certificate without the extension gives two empty lists, which the callers' comparisons then
  // report.
  if (!names) return out;
  // The 1 makes OpenSSL read the text as a dotted number only, not as an object's name. The object
  // is allocated here and freed below.
  ASN1_OBJECT* permanentIdentifier = OBJ_txt2obj("1.3.6.1.5.5.7.8.3", 1);
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type == GEN_URI) {
      const ASN1_IA5STRING* uri = gn->d.uniformResourceIdentifier;
      // Built from pointer and length, since the length field and not a zero byte marks the end of
      // an ASN.1 string.
      out.first.emplace_back(reinterpret_cast<const char*>(uri->data), uri->length);
    } else if (gn->type == GEN_OTHERNAME &&
               OBJ_cmp(gn->d.otherName->type_id, permanentIdentifier) == 0 &&
               gn->d.otherName->value->type == V_ASN1_SEQUENCE) {
      // SEQUENCE { identifierValue UTF8String } with short lengths.
      const ASN1_STRING* seq = gn->d.otherName->value->value.sequence;
      // For a SEQUENCE OpenSSL keeps the whole encoding, so the bytes start with the tag and
      // length of the SEQUENCE itself and the text starts at offset 4.
      const uint8_t* d = seq->data;
      // A text of 58 bytes has d[1] = 60, d[3] = 58 and a total length of 62, so 58 + 4 <= 62
      // holds. The test for at least 4 bytes comes first because d[3] is read after it. Anything
      // of another shape is left out of the list.
      if (seq->length >= 4 && d[0] == 0x30 && d[2] == 0x0C && d[3] + 4 <= seq->length)
        out.second.emplace_back(reinterpret_cast<const char*>(d + 4), d[3]);
    }
  }
  // Both objects belong to this function. The strings in out are copies, so they outlive the freed
  // names.
  ASN1_OBJECT_free(permanentIdentifier);
  GENERAL_NAMES_free(names);
  return out;
}

// One software TPM, one attestation CA, one AK and one EK serve every test of the suite. Between
// tests only the server's faults and records and the AK's counter are reset, so a test that
// changes anything else must undo it itself.
class AttestationTest : public ::testing::Test {
 protected:
  // The order matters: the CA is started with a file made from the software TPM's certificates,
  // the handle needs the running TPM's address, and the AK and EK need the handle.
  static void SetUpTestSuite() {
    auto tpm = tpmtest::Swtpm::Start({});
    ASSERT_TRUE(tpm.ok()) << tpm.error().Message();
    swtpm_ = std::move(*tpm).release();
    fs::path roots = swtpm_->Dir() / "ek-roots.pem";
    // A base::Error is true when it holds an error, so ASSERT_FALSE means that the write
    // succeeded. The root and the issuer are joined in one PEM file, which must exist before the
    // CA starts.
    ASSERT_FALSE(base::WriteFileAtomic(
        roots, *base::ReadFile(swtpm_->RootCACert()) + *base::ReadFile(swtpm_->IssuerCert()), 0600));
    auto suite = doubles::Suite::Start({.only = {"attca"}, .ekRoots = roots.string()});
    ASSERT_TRUE(suite.ok()) << suite.error().Message();
    suite_ = std::move(*suite).release();
    auto t = tpm::TPM::New({tpm::WithDeviceName(swtpm_->TCTI()), tpm::WithDisableDownload()});
    ASSERT_TRUE(t.ok());
    // A pointer to the shared pointer, so that the suite's reference is dropped in
    // TearDownTestSuite and not when the program exits.
    tpm_ = new std::shared_ptr<tpm::TPM>(*t);
    auto ak = LibraryAK::Create(*tpm_);
    ASSERT_TRUE(ak.ok()) << ak.error().Message();
    ak_ = ak->release();
    auto eks = (*tpm_)->GetEKs(base::Background());
    ASSERT_TRUE(eks.ok()) << eks.error().Message();
    // A copy of the first EK, as the list it comes from ends with this function.
    ek_ = new tpm::EK(eks->front());
  }
  // The reverse of the dependencies: the AK's destructor still sends a command, so it goes before
  // the handle, and the software TPM goes last. After a set-up that stopped early the remaining
  // pointers are null, and deleting null does nothing.
  static void TearDownTestSuite() {
    delete ak_;
    delete ek_;
    delete tpm_;
    delete suite_;
    delete swtpm_;
  }
  // Also called by the loops inside the tests, before each round. Without it a fault of one round
  // would still act in the next, and Paths() would list the requests of both.
  void SetUp() override {
    ASSERT_TRUE(suite_->Control({{"op", "clear_faults"}, {"server", "attca"}}).ok());
    ASSERT_TRUE(suite_->Control({{"op", "clear_records"}, {"server", "attca"}}).ok());
    ak_->activations = 0;
  }

  // The base URL already ends in the version element: the tests append "/attest" to it, and the
  // server records "/1.0/attest".
  static std::string URL() { return suite_->Info()["attca"]["url"].get<std::string>(); }
  static std::string Root() { return suite_->Info()["attca"]["root"].get<std::string>(); }
  // The fault stays set until the next SetUp. The ASSERT leaves only this function, so the calling
  // test goes on after a failure here, though it is marked as failed.
  static void Fault(const std::string& name, nlohmann::json value = true) {
    auto r = suite_->Control(
        {{"op", "fault"}, {"server", "attca"}, {"name", name}, {"value", std::move(value)}});
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  // Returns an empty array when the server cannot be asked, so callers can loop over the result
  // without a further check.
  static nlohmann::json Records() {
    auto r = suite_->Control({{"op", "records"}, {"server", "attca"}, {"kind", "attca"}});
    EXPECT_TRUE(r.ok());
    return r.ok() ? (*r)["records"] : nlohmann::json::array();
  }
  // The paths in the order in which the CA recorded them, which shows how far an attestation got.
  static std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const auto& r : Records()) out.push_back(r["path"].get<std::string>());
    return out;
  }
  // Reports a failed build with its message and returns null. For option errors that a test
  // expects, NewClient is called directly instead.
  static std::shared_ptr<Client> MustClient(std::string url, std::vector<Option> opts) {
    auto c = NewClient(url, opts);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? *c : nullptr;
  }

  // Raw pointers owned by the suite: set in SetUpTestSuite and deleted in TearDownTestSuite.
  static tpmtest::Swtpm* swtpm_;
  static doubles::Suite* suite_;
  static std::shared_ptr<tpm::TPM>* tpm_;
  static LibraryAK* ak_;
  static tpm::EK* ek_;
};
tpmtest::Swtpm* AttestationTest::swtpm_ = nullptr;
doubles::Suite* AttestationTest::suite_ = nullptr;
std::shared_ptr<tpm::TPM>* AttestationTest::tpm_ = nullptr;
LibraryAK* AttestationTest::ak_ = nullptr;
tpm::EK* AttestationTest::ek_ = nullptr;

// Follows a whole attestation from both ends: first the chain that the client returns, then the
// two requests that the CA recorded. The first request brings back the encrypted credential, the
// second trades the activated secret for the chain.
TEST_F(AttestationTest, ChainOverTheCommandChannel) {
  auto client = MustClient(URL(), {WithRootsFile(Root())});
  auto chain = client->Attest(base::Background(), **tpm_, *ek_, *ak_);
  ASSERT_TRUE(chain.ok()) << chain.error().Message();
  ASSERT_EQ(chain->size(), 2u);
  // The leaf comes first and must certify the AK's key. The EK shows up in it only through the
  // alternative names checked below.
  keys::PublicKey leafKey = keys::PublicKey::FromEVP(X509_get0_pubkey(chain->front().get()));
  EXPECT_TRUE(leafKey.Equal(ak_->Public()));
  std::string uri = ek_->FingerprintURI()->String();
  auto [uris, ids] = EKNames(chain->front().get());
  // Whole lists are compared, so a second name of either kind fails the test as well.
  EXPECT_EQ(uris, std::vector<std::string>{uri});
  EXPECT_EQ(ids, std::vector<std::string>{uri});

  // What the attestation CA saw.
  nlohmann::json records = Records();
  // Fatal, because records[0] and records[1] are read below.
  ASSERT_EQ(records.size(), 2u) << records.dump();
  const nlohmann::json& attest = records[0];
  EXPECT_EQ(attest["path"], "/1.0/attest");
  EXPECT_EQ(attest["status"], 200);
  EXPECT_EQ(attest["user_agent"], "klev-attestation-http-client/1.0");
  // A null here means that the client sent no content type at all.
  EXPECT_TRUE(attest["content_type"].is_null());
  ASSERT_TRUE(attest["content_length"].is_string());
  EXPECT_GT(std::stoi(attest["content_length"].get<std::string>()), 1000);
  // The members are listed in the order they were sent. The key "" stands for the top level of the
  // request; nested objects are listed under their own name.
  EXPECT_EQ(Names(attest["members"][""]),
            (std::vector<std::string>{"tpmInfo", "ek", "ekCerts", "params"}));
  EXPECT_EQ(Names(attest["members"]["tpmInfo"]),
            (std::vector<std::string>{"version", "manufacturer", "model", "firmwareVersion"}));
  EXPECT_EQ(Names(attest["members"]["params"]),
            (std::vector<std::string>{"public", "createData", "createAttestation",
                                      "createSignature"}));
  const nlohmann::json& info = attest["request"]["tpmInfo"];
  EXPECT_EQ(info["version"], 2);
  // The four bytes are sent as one big-endian number in decimal text: 49 42 4D 00 in hex is
  // 1229081856.
  EXPECT_EQ(info["manufacturer"], "1229081856");  // "IBM" and a zero byte
  EXPECT_EQ(info["model"], "SW   TPM");
  EXPECT_EQ(info["firmwareVersion"], "8217.4131");
  EXPECT_EQ(attest["request"]["ekCerts"].size(), 1u);
  EXPECT_EQ(attest["ek_uri"], uri);
  const nlohmann::json& secret = records[1];
  EXPECT_EQ(secret["path"], "/1.0/secret");
  EXPECT_EQ(secret["status"], 200);
  EXPECT_EQ(Names(secret["members"][""]), std::vector<std::string>{"secret"});
  // A fresh random id for each request.
  for (const auto& r : records) EXPECT_EQ(r["request_id"].get<std::string>().size(), 36u);
  // The 36 characters fit the text form of a UUID. Each request gets its own id here because the
  // context carries none; the next test sets one.
  EXPECT_NE(attest["request_id"], secret["request_id"]);
}

TEST_F(AttestationTest, RequestIDFromTheContext) {
  auto client = MustClient(URL(), {WithRootsFile(Root())});
  // An id found in the context takes the place of the random one, and both requests of the
  // attestation then carry the same id.
  auto ctx = base::WithValue(base::Background(), kRequestIDKey, std::string("req-20"));
  ASSERT_TRUE(client->Attest(ctx, **tpm_, *ek_, *ak_).ok());
  for (const auto& r : Records()) EXPECT_EQ(r["request_id"], "req-20");
}

TEST_F(AttestationTest, FailuresAndEdgeCases) {
  // Error, paths and activations together show at which step the client stopped. A 404 to the
  // first request leaves one path and no activation; a 500 to the second leaves both paths and one
  // activation.
  struct Case {
    std::string name;
    std::string fault;
    nlohmann::json value;
    std::string error;  // the message's start; empty for success
    std::vector<std::string> paths;
    int activations;
    // Compared only in rows that expect success. The one such row expects 0: a chain without
    // entries is passed on as an empty list, not as an error.
    size_t chain;
  } cases[] = {
      {"404 to attest", "path:/1.0/attest", {{"status", 404}},
       "failed attesting AK: POST \"" + URL() + "/attest\" failed with HTTP status \"404 Not Found\"",
       {"/1.0/attest"}, 0, 0},
      {"500 to secret", "path:/1.0/secret", {{"status", 500}},
       "failed validating secret: POST \"" + URL() +
           "/secret\" failed with HTTP status \"500 Internal Server Error\"",
       {"/1.0/attest", "/1.0/secret"}, 1, 0},
      {"credential for another EK", "other_ek", true, "failed activating credential: ",
       {"/1.0/attest"}, 1, 0},
      {"empty chain", "empty_chain", true, "", {"/1.0/attest", "/1.0/secret"}, 1, 0},
      {"entry that is not a certificate", "bad_chain_entry", true, "failed parsing certificate: ",
       {"/1.0/attest", "/1.0/secret"}, 1, 0},
  };
  auto client = MustClient(URL(), {WithRootsFile(Root())});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the fault of the row before. Otherwise the 404 of the first row would also end the
    // second one at "/1.0/attest".
    SetUp();
    Fault(c.fault, c.value);
    auto chain = client->Attest(base::Background(), **tpm_, *ek_, *ak_);
    if (c.error.empty()) {
      ASSERT_TRUE(chain.ok()) << chain.error().Message();
      EXPECT_EQ(chain->size(), c.chain);
    } else {
      ASSERT_FALSE(chain.ok());
      // rfind with position 0 matches only at the start of the text, so this is a test for a
      // prefix. What follows the prefix comes from lower layers and is left open.
      EXPECT_EQ(chain.error().Message().rfind(c.error, 0), 0u) << chain.error().Message();
    }
    EXPECT_EQ(Paths(), c.paths);
    EXPECT_EQ(ak_->activations.load(), c.activations);
  }
}

TEST_F(AttestationTest, TrustAndBaseURLs) {
  // The same request URL with and without a trailing "/".
  for (std::string url : {URL(), URL() + "/", URL() + "//"}) {
    SCOPED_TRACE(url);
    SetUp();
    auto chain = MustClient(url, {WithRootsFile(Root())})->Attest(base::Background(), **tpm_,
                                                                  *ek_, *ak_);
    ASSERT_TRUE(chain.ok()) << chain.error().Message();
    // All three spellings must reach the same two paths; a doubled "/" would show up here.
    EXPECT_EQ(Paths(), (std::vector<std::string>{"/1.0/attest", "/1.0/secret"}));
  }

  // The system's roots do not know the local CA: the TLS handshake fails.
  SetUp();
  // No roots file is given, so only the verification of the server differs from the runs above.
  auto untrusted = MustClient(URL(), {})->Attest(base::Background(), **tpm_, *ek_, *ak_);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().Message().rfind(
                "failed attesting AK: failed performing attestation request with Attestation CA \"" +
                    URL() + "/attest\": ",
                0),
            0u)
      << untrusted.error().Message();
  // The handshake fails before any HTTP request is sent, so the CA has recorded nothing.
  EXPECT_TRUE(Paths().empty());

  // Unverified only in a development build; this build refuses it unless
  // it is one.
  const std::string refused =
      "failed applying option to attestation client: an unverified attestation CA "
      "connection is only allowed in development builds";
  // Uses the real version of the build, so both outcomes are possible and each has its branch. The
  // blocks below set the version and check both outcomes in any build.
  auto built = NewClient(URL(), {WithInsecure()});
  if (buildinfo::Version() == buildinfo::kDevVersion) {
    EXPECT_TRUE(built.ok()) << built.error().Message();
  } else {
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().Message(), refused);
  }
  {
    buildinfo::testing::ScopedVersion dev(buildinfo::kDevVersion);
    // No roots file here either: the server that failed the handshake above is now accepted.
    auto insecure =
        MustClient(URL(), {WithInsecure()})->Attest(base::Background(), **tpm_, *ek_, *ak_);
    EXPECT_TRUE(insecure.ok()) << insecure.error().Message();
  }
  {
    buildinfo::testing::ScopedVersion release("1.4.2");
    auto refusedClient = NewClient(URL(), {WithInsecure()});
    ASSERT_FALSE(refusedClient.ok());
    EXPECT_EQ(refusedClient.error().Message(), refused);
  }
  // Takes the version as an argument and so gives the refusal without a ScopedVersion.
  auto release = NewClient(URL(), {withInsecureFor("1.4.2")});
  ASSERT_FALSE(release.ok());
  EXPECT_EQ(release.error().Message(), refused);

  // Roots files.
  fs::path keyOnly = swtpm_->Dir() / "key-only.pem";
  // A readable PEM file that holds a key but no certificate. It separates the "no certificates
  // found" error from the error for a file that cannot be read.
  ASSERT_FALSE(base::WriteFileAtomic(keyOnly, *base::ReadFile(swtpm_->Dir() / "ca" / "signkey.pem"), 0600));
  auto noCerts = NewClient(URL(), {WithRootsFile(keyOnly.string())});
  ASSERT_FALSE(noCerts.ok());
  EXPECT_EQ(noCerts.error().Message(), "failed applying option to attestation client: failed parsing \"" +
                                           keyOnly.string() + "\": no certificates found");
  auto missing = NewClient(URL(), {WithRootsFile((swtpm_->Dir() / "none.pem").string())});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message().rfind("failed applying option to attestation client: failed "
                                            "reading \"",
                                            0),
            0u);
  EXPECT_TRUE(NewClient(URL(), {WithRootsFile("")}).ok());
  // The space makes the URL unparsable, so the error comes from building the client, before any
  // connection.
  EXPECT_EQ(NewClient("http://a b", {}).error().Message().rfind(
                "failed parsing attestation CA base URL: ", 0),
            0u);
}

// The same against the platform's TPM services: the platform backend's
// EKs and AKs.
TEST_F(AttestationTest, ChainOverThePlatformRoute) {
  // Set up before the handle is made, as New gets no device name here. Being declared first, it is
  // also destroyed last, after the AK has been deleted through the handle.
  tpmtest::PlatformEnvironment env(*swtpm_, swtpm_->Dir() / "platform");
  auto t = tpm::TPM::New({tpm::WithDisableDownload()});
  ASSERT_TRUE(t.ok());
  auto eks = (*t)->GetEKs(base::Background());
  ASSERT_TRUE(eks.ok()) << eks.error().Message();
  // Points into *eks, so that list must stay alive and unchanged while rsa is used. The EK is
  // picked by key type because the position in the list is not relied on.
  const tpm::EK* rsa = nullptr;
  for (const auto& ek : *eks)
    if (ek.Public().Type() == keys::KeyType::kRSA) rsa = &ek;
  ASSERT_NE(rsa, nullptr);
  ASSERT_TRUE(rsa->Certificate());
  auto ak = LibraryAK::Create(*t);
  ASSERT_TRUE(ak.ok()) << ak.error().Message();
  auto chain = MustClient(URL(), {WithRootsFile(Root())})->Attest(base::Background(), **t, *rsa,
                                                                  **ak);
  ASSERT_TRUE(chain.ok()) << chain.error().Message();
  ASSERT_EQ(chain->size(), 2u);
  keys::PublicKey leafKey = keys::PublicKey::FromEVP(X509_get0_pubkey(chain->front().get()));
  EXPECT_TRUE(leafKey.Equal((*ak)->Public()));
  EXPECT_EQ(EKNames(chain->front().get()).first,
            std::vector<std::string>{rsa->FingerprintURI()->String()});
}

// The handle's own AKs on both routes: the chain arrives, the AK records
// it, and the AK is found by the permanent identifier its leaf names.
TEST_F(AttestationTest, HandleAKsOnBothRoutes) {
  for (bool platform : {false, true}) {
    SCOPED_TRACE(platform ? "platform" : "command channel");
    SetUp();
    // Declared outside the if, so that the platform environment lasts for the whole round and ends
    // after the handle declared below it.
    std::optional<tpmtest::PlatformEnvironment> env;
    if (platform) env.emplace(*swtpm_, swtpm_->Dir() / "platform-ak");
    // Each route has its own directory, so the second round cannot find the AK that the first one
    // stored.
    fs::path storeDir = swtpm_->Dir() / (platform ? "store-platform" : "store-channel");
    std::vector<tpm::NewTPMOption> opts = {tpm::WithStore(storage::NewDirstore(storeDir)),
                                           tpm::WithDisableDownload()};
    // The device name is what selects the command channel; without it the handle takes the
    // platform route.
    if (!platform) opts.push_back(tpm::WithDeviceName(swtpm_->TCTI()));
    auto t = tpm::TPM::New(opts);
    ASSERT_TRUE(t.ok());
    auto eks = (*t)->GetEKs(base::Background());
    ASSERT_TRUE(eks.ok()) << eks.error().Message();
    const tpm::EK* rsa = nullptr;
    for (const auto& ek : *eks)
      if (ek.Public().Type() == keys::KeyType::kRSA) rsa = &ek;
    ASSERT_NE(rsa, nullptr);
    auto ak = (*t)->CreateAK(base::Background(), "");
    ASSERT_TRUE(ak.ok()) << ak.error().Message();
    // A leaf naming the EK only as a permanent identifier is found too
    // (the usual leaf also names it as a URI).
    Fault("permanent_identifier_only");
    auto chain = MustClient(URL(), {WithRootsFile(Root())})
                     ->Attest(base::Background(), **t, *rsa, **ak);
    ASSERT_TRUE(chain.ok()) << chain.error().Message();
    ASSERT_EQ(chain->size(), 2u);
    std::string uri = rsa->FingerprintURI()->String();
    EXPECT_EQ(EKNames(chain->front().get()).second, std::vector<std::string>{uri});
    // Must come before the lookup, which matches on the leaf of the recorded chain.
    base::Error set = (*ak)->SetCertificateChain(base::Background(), *chain);
    ASSERT_FALSE(set) << set.Message();
    auto found = (*t)->GetAKByPermanentIdentifier(base::Background(), uri);
    ASSERT_TRUE(found.ok()) << found.error().Message();
    EXPECT_EQ((*found)->Name(), (*ak)->Name());
    EXPECT_EQ(Paths(), (std::vector<std::string>{"/1.0/attest", "/1.0/secret"}));
    // Removes the AK from the TPM that both rounds and the other tests share.
    ASSERT_FALSE((*t)->DeleteAK(base::Background(), (*ak)->Name()));
  }
}

// Compares the exact text, so the order of the members and the absence of unset ones are both part
// of the check. Bytes go as padded base64: 01 02 03 is "AQID", 04 is "BA==" and 05 06 is "BQY=".
TEST(WireTest, RequestJSON) {
  attestationRequest r;
  r.TPMInfo = {2, "1229870147", "", "1.2"};
  r.EK = {1, 2, 3};
  r.Params.Public = {4};
  r.Params.CreateSignature = {5, 6};
  // No EK certificate: no "ekCerts"; no model; "akCert" never.
  EXPECT_EQ(ToJSON(r).dump(),
            R"({"tpmInfo":{"version":2,"manufacturer":"1229870147","firmwareVersion":"1.2"},)"
            R"("ek":"AQID","params":{"public":"BA==","createSignature":"BQY="}})");
  // One certificate of the two bytes 07 07, which gives a list with the single entry "Bwc=".
  r.EKCerts = {{7, 7}};
  // The flag is written only when true. Its place is fixed between "public" and "createSignature",
  // whatever the order in which the fields were set.
  r.Params.UseTCSDActivationFormat = true;
  EXPECT_EQ(ToJSON(r).dump(),
            R"({"tpmInfo":{"version":2,"manufacturer":"1229870147","firmwareVersion":"1.2"},)"
            R"("ek":"AQID","ekCerts":["Bwc="],"params":{"public":"BA==",)"
            R"("useTCSDActivationFormat":true,"createSignature":"BQY="}})");
  // "tpmInfo" and "params" are written even with nothing set, and the version defaults to 2, while
  // an empty "ek" is left out.
  EXPECT_EQ(ToJSON(attestationRequest{}).dump(), R"({"tpmInfo":{"version":2},"params":{}})");
  EXPECT_EQ(ToJSON(secretRequest{{1}}).dump(), R"({"secret":"AQ=="})");
}

TEST(WireTest, Responses) {
  // The first JSON value counts; other members and what follows do not.
  auto a = ParseAttestationResponse(R"({"credential":"AQ==","secret":"Ag==","x":1} trailing)");
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ(a->Credential, Bytes{1});
  EXPECT_EQ(a->Secret, Bytes{2});
  // In turn: no value at all, a value that is not an object, a member of the wrong type, text that
  // is not base64, and an object cut short.
  for (std::string bad : {"", "[1]", R"({"credential":5})", R"({"secret":"%%"})", "{"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseAttestationResponse(bad).ok());
  }
  auto s = ParseSecretResponse(R"({"chain":["AQ==","Ag=="]})");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->Chain, (std::vector<Bytes>{{1}, {2}}));
  // An empty list and a missing member both parse to an empty chain, in line with the "empty
  // chain" row above.
  EXPECT_TRUE(ParseSecretResponse(R"({"chain":[]})")->Chain.empty());
  EXPECT_TRUE(ParseSecretResponse(R"({})")->Chain.empty());
  // A text in place of the list, an entry that is not a text, and an entry that is not base64: one
  // bad entry fails the whole response.
  for (std::string bad : {R"({"chain":"AQ=="})", R"({"chain":[1]})", R"({"chain":["*"]})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseSecretResponse(bad).ok());
  }
}

TEST(WireTest, Endpoints) {
  struct Case {
    std::string base, want;
  } cases[] = {
      {"https://ca.test/1.0", "https://ca.test/1.0/attest"},
      {"https://ca.test/1.0/", "https://ca.test/1.0/attest"},
      {"https://ca.test", "https://ca.test/attest"},
      {"https://ca.test/a//b/../c", "https://ca.test/a/c/attest"},
      {"https://ca.test:8443/x?q=1", "https://ca.test:8443/x/attest?q=1"},
  };
  // The path of the base is cleaned before the element is added, and a query stays behind it:
  // "/a//b/../c" becomes "/a/c" and then "/a/c/attest". Building a client opens no connection, so
  // the hosts need not exist.
  for (const Case& c : cases) {
    auto client = NewClient(c.base, {});
    ASSERT_TRUE(client.ok());
    EXPECT_EQ((*client)->endpoint("attest"), c.want) << c.base;
  }
}

}  // namespace
}  // namespace klev::attestation

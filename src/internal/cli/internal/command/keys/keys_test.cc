// The keys commands against a software TPM with EK certificates, on both
// TPM routes: its socket named as the device (key records only), and the
// platform's TPM services aimed at it (the key provider's files too).
#include "internal/cli/internal/command/keys/keys.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "crypto/kms/apiv1/apiv1.h"
#include "crypto/kms/kms.h"
#include "crypto/tpm/routes_testing.h"
#include "crypto/tpm/testing/swtpm_suite.h"
#include "crypto/tpm/storage/dirstore.h"
#include "crypto/tpm/storage/testcerts.h"
#include "internal/platform/certstore/certstore.h"

namespace klev::keyscmd {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Sets an environment variable for the life of the value.
class EnvVar {
 public:
  // The old value is copied into saved_ before the variable changes, because the pointer from
  // getenv may stop being valid after setenv or unsetenv. Passing nullopt removes the variable,
  // which differs from setting it to an empty string.
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // Puts back what the constructor found. A variable that did not exist is removed again and not
  // left behind as an empty one.
  ~EnvVar() {
    if (saved_)
      ::setenv(name_.c_str(), saved_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  // Holds nullopt when the variable was not set at construction; an empty string means that it was
  // set and empty.
  std::optional<std::string> saved_;
};

// Makes the parent folders as needed and writes one byte. The key inventory goes by file names, so
// the content does not matter to these tests.
void Touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// Lists the files under a folder at any depth, in whatever order the file system gives them. A
// missing folder sets ec in the iterator's constructor, the loop never runs and the result is
// empty, so an empty list does not tell a missing folder from one without files.
std::vector<std::string> FilesBelow(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (!it->is_directory()) out.push_back(it->path().string());
  return out;
}

// Checks the file side of the inventory without a TPM: the roots come from environment variables,
// and a handmade tree then goes through listing, snapshot and difference.
TEST(KeyFilesTest, RootsInventorySnapshotAndDifference) {
  char tmpl[] = "/tmp/klev-keys-files-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  // The three variables must be in place before pcpkspRoots is called below. They point into the
  // temporary folder, so that key files already on the machine cannot reach the first three roots.
  EnvVar pd("PROGRAMDATA", (dir / "pd").string());
  EnvVar la("LOCALAPPDATA", (dir / "la").string());
  EnvVar ad("APPDATA", (dir / "ad").string());
  const std::string provider = "kestrilon-platform/keys/Microsoft Platform Crypto Provider";

  std::vector<std::string> roots = pcpkspRoots();
  ASSERT_EQ(roots.size(), 6u);
  EXPECT_EQ(roots[0], (dir / "pd" / provider).string());
  EXPECT_EQ(roots[1], (dir / "la" / provider).string());
  EXPECT_EQ(roots[2], (dir / "ad" / provider).string());
  // Places 5 and 6 are the service profiles, which stay empty paths. The fourth root, index 3,
  // does not follow one fixed expectation here and is left out of the checks.
  EXPECT_EQ(roots[4], "");
  EXPECT_EQ(roots[5], "");

  fs::path root = roots[0];
  // These two names and the six below make the expected count: 1 + 1 + 6 = 8. notes.txt has the
  // wrong extension, and inner.txt sits in a folder whose name looks like a key file without being
  // one itself.
  Touch(root / "x.pcpkey");
  Touch(root / "sub" / "y.PcPkEy");
  Touch(root / "notes.txt");
  fs::create_directories(root / "a.PCPKEY");  // a folder never counts
  Touch(root / "a.PCPKEY" / "inner.txt");
  for (int i = 0; i < 6; ++i) Touch(root / "z" / ("k" + std::to_string(i) + ".PCPKEY"));

  auto inv = pcpkspInventory();
  ASSERT_EQ(inv.size(), 6u);
  EXPECT_TRUE(inv[0].exists);
  // The count covers all eight files while the sample stops at five, so k3 to k5 are counted but
  // not named.
  EXPECT_EQ(inv[0].key_count, 8);
  // The first five in lexical walk order.
  std::vector<std::string> sample = {(root / "sub" / "y.PcPkEy").string(),
                                     (root / "x.pcpkey").string(),
                                     (root / "z" / "k0.PCPKEY").string(),
                                     (root / "z" / "k1.PCPKEY").string(),
                                     (root / "z" / "k2.PCPKEY").string()};
  EXPECT_EQ(inv[0].sample, sample);
  // The LocalAppData folder was named in the environment but not created, so its root is reported
  // as missing with a count of zero and still keeps its place in the list.
  EXPECT_FALSE(inv[1].exists);
  EXPECT_EQ(inv[1].key_count, 0);
  EXPECT_FALSE(inv[4].exists);
  EXPECT_FALSE(inv[5].exists);

  // The snapshot joins the key files of all roots in one set. Eight entries means that the roots
  // besides the first add nothing at this point.
  auto before = snapshotPCPKSP();
  EXPECT_EQ(before.size(), 8u);
  // One new file goes under a root that did not exist at the time of the first snapshot and one
  // under the root that did. The difference has to find both.
  Touch(fs::path(roots[1]) / "new.pcpkey");
  Touch(root / "b.pcpkey");
  auto diff = diffPCPKSP(before, snapshotPCPKSP());
  std::vector<std::string> want = {(dir / "la" / provider / "new.pcpkey").string(),
                                   (root / "b.pcpkey").string()};
  // The snapshots are ordered sets, so the difference comes out in sorted order. Sorting the
  // expected paths keeps the comparison independent of the order in which they are written here.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(diff, want);

  // The extension is matched without regard to case and must end the name. A bare ".pcpkey"
  // counts, "pcpkey" without the dot does not, and "a.pcpkey.bak" fails because something follows
  // the extension.
  struct {
    const char* name;
    bool key;
  } names[] = {{"x.pcpkey", true},   {"X.PCPKEY", true}, {".pcpkey", true},
               {"pcpkey", false},    {"a.pcpkey.bak", false}, {"", false}};
  for (const auto& c : names) EXPECT_EQ(isPCPKey(c.name), c.key) << c.name;
  fs::remove_all(dir);
}

// Signs with software keys, so the shared key functions are checked without a TPM: the test
// signature, the type names, the fingerprint, the random name and the time format.
TEST(KeyTestFunctionsTest, SignatureTypesAndFingerprints) {
  for (const char* curve : {"P-256", "P-384"}) {
    EVP_PKEY* k = EVP_EC_gen(curve);
    keys::PrivateKey priv(keys::EVPKeyPtr{k});
    auto s = signTestPayload(priv);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ(s->hash_alg, "SHA-256");
    // The payload has 34 characters, which gives 68 hex digits. It is the text itself and not its
    // SHA-256 digest, which would take 64 digits.
    EXPECT_EQ(s->payload_hex.size(), 68u);
    EXPECT_EQ(s->payload_hex, "6b6c65762d6167656e74206b65797320646961676e6f73746963207061796c6f6164");
    EXPECT_TRUE(s->verified_ok);
    // The type string carries the curve name as it was passed to OpenSSL, for example
    // "ECDSA(P-384)", while RSA below is named by its size in bits.
    EXPECT_EQ(pubType(priv.Public()), std::string("ECDSA(") + curve + ")");
    EXPECT_EQ(pubFingerprint(priv.Public()).size(), 16u);
  }
  EVP_PKEY* rsa = EVP_RSA_gen(2048);
  keys::PrivateKey r(keys::EVPKeyPtr{rsa});
  EXPECT_EQ(pubType(r.Public()), "RSA-2048");
  auto s = signTestPayload(r);
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->verified_ok);
  // A key object without a key gives an empty fingerprint and no failure, so callers can write the
  // result into a report unchecked.
  EXPECT_EQ(pubFingerprint(keys::PublicKey()), "");
  EXPECT_EQ(randomKeyName().size(), 10u);
  EXPECT_EQ(formatTime(base::Time{}), "");
  // The 250 milliseconds are dropped, as the format has whole seconds: 1700000000 seconds after
  // the epoch is 22:13:20 on that day in UTC.
  EXPECT_EQ(formatTime(std::chrono::system_clock::from_time_t(1700000000) +
                       std::chrono::milliseconds(250)),
            "2023-11-14T22:13:20Z");
}

using storage::testing::MakeCertificate;

// Renders reports built by hand, so the layout is checked without a store or a TPM. The three
// objects cover the three states of the VERIFY cell: an error, opened without a signature, and not
// verified at all.
TEST(RenderInspectTest, IdentityLineCellsAndWrapping) {
  InspectReport r;
  r.storage_directory = "/var/lib/Kestrilon/tpm";
  // A sid alone is not enough for the Identity line; the user name decides whether it is printed.
  r.identity = Identity{.sid = "S-1-22-1-1000"};  // no user name: no Identity line
  ObjectInfo failed{.name = "k1", .kind = "key", .scope = "user"};
  // The object was opened and the signature failed. The error takes precedence over the opened
  // flag, so the cell reads "FAIL: Sign: no" and not "ok (opened)".
  failed.verify = VerifyResult{.opened = true, .error = "Sign: no"};
  // The subject is 3 + 60 = 63 characters long. In a column of 40 it breaks into a first line of
  // 40, which is "CN=" and 37 letters, and a second line of 23 letters.
  failed.windows_cert = LinkedCert{.subject = "CN=" + std::string(60, 'a'), .serial = "0A"};
  ObjectInfo opened{.name = "ak1", .kind = "ak", .scope = "machine", .machine_key = true};
  opened.verify = VerifyResult{.opened = true};
  ObjectInfo none{.name = "k2", .kind = "key", .scope = "user"};
  r.objects = {opened, failed, none};
  std::string text = renderInspect(r, true);
  // rfind with position 0 tests only the start of the string, so this is a prefix check. The table
  // border follows the storage line after one blank line, which shows that no Identity line came
  // between them.
  EXPECT_EQ(text.rfind("TPM storage: /var/lib/Kestrilon/tpm\n\n+", 0), 0u) << text;
  EXPECT_NE(text.find("| FAIL: Sign: no "), std::string::npos) << text;
  EXPECT_NE(text.find("| ok (opened) "), std::string::npos) << text;
  // The CERT column is at most 40 wide; the subject wraps, the serial follows.
  for (std::string_view line : {std::string("CN=") + std::string(37, 'a'), std::string(23, 'a'),
                                std::string("0A")})
    EXPECT_NE(text.find("| " + std::string(line)), std::string::npos) << line << "\n" << text;
  // A run of 41 letters could appear only if the subject had been left unbroken or the column had
  // grown past its limit.
  EXPECT_EQ(text.find(std::string(41, 'a')), std::string::npos) << text;
  // Without objects the line stands alone; without roots no inventory.
  r.objects.clear();
  // With a user name present the Identity line appears. The session number and the admin flag are
  // written after the name, the uid and the bracketed label.
  r.identity = Identity{.username = "root",
                        .sid = "S-1-5-18",
                        .uid = 0,
                        .is_local_system = true,
                        .is_admin = true,
                        .session_id = 3};
  // The whole text is compared here, so any added heading, blank line or section shows up as a
  // failure.
  EXPECT_EQ(renderInspect(r, false),
            "TPM storage: /var/lib/Kestrilon/tpm\n"
            "Identity:    root (uid 0) [root] session=3 admin=true\n\n"
            "No AKs or keys found in the TPM store.\n");
}

// Adds the certificate to a personal store with a key link.
void AddStoreCert(uint32_t location, const attest::Certificate& cert, const std::string& container,
                  bool machineKeyset) {
  using namespace certstore;
  // A null pointer makes i2d_X509 allocate the buffer itself. The test owns that buffer and
  // releases it with OPENSSL_free once the certificate context has been made from it.
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  ASSERT_GT(n, 0);
  PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING, der, n);
  OPENSSL_free(der);
  ASSERT_NE(ctx, nullptr);
  // Widens the name one char at a time, which is right only for ASCII. The container names used in
  // this test file are plain ASCII.
  std::u16string c(container.begin(), container.end());
  std::u16string prov = u"Microsoft Platform Crypto Provider";
  // The link names the container and the TPM key provider. The flags field carries the machine
  // keyset bit or zero, and that bit is what the report later shows as has_machine_keyset.
  CRYPT_KEY_PROV_INFO info{c.data(), prov.data(), 0, machineKeyset ? CRYPT_MACHINE_KEYSET : 0u,
                           0, nullptr, 0};
  // The link is set on the context before the context is added to the store, so that it is already
  // part of what gets added.
  ASSERT_TRUE(CertSetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location, u"My");
  ASSERT_NE(store, nullptr);
  // CERT_STORE_ADD_ALWAYS adds the certificate without looking for an existing one, so a call
  // never turns into a replacement.
  ASSERT_TRUE(CertAddCertificateContextToStore(store, ctx, CERT_STORE_ADD_ALWAYS, nullptr));
  CertFreeCertificateContext(ctx);
  CertCloseStore(store, 0);
}

// Gives each test its own folder below the software TPM's, with the temporary directory, APPDATA
// and the platform's TPM services pointed into it. Tests can then check what a command left on
// disk, and TearDown checks what it left in the TPM.
class KeysTest : public tpmtest::SwtpmSuite<> {
 protected:
  void SetUp() override {
    // The counter outlives the single test object, so tests in one process get separate folders:
    // t0, t1 and so on.
    static int n = 0;
    dir_ = swtpm_->Dir() / ("t" + std::to_string(n++));
    fs::create_directories(dir_ / "tmp");
    // The scenarios make their temporary folders below TMPDIR. With a private one that starts
    // empty, TempEmpty can tell whether a scenario removed its own.
    tmp_ = std::make_unique<EnvVar>("TMPDIR", (dir_ / "tmp").string());
    appdata_ = std::make_unique<EnvVar>("APPDATA", (dir_ / "appdata").string());
    env_ = std::make_unique<tpmtest::PlatformEnvironment>(*swtpm_, dir_ / "platform");
  }
  void TearDown() override {
    // Taken down in the reverse order of SetUp, so the platform environment goes while the
    // variables it was built under are still set.
    env_.reset();
    appdata_.reset();
    tmp_.reset();
    // Nothing a command did may stay in the TPM.
    auto handles = swtpm_->TransientHandles();
    // The handle list is read after the test body, so objects held by local variables there are
    // already released. In the next check front() is evaluated only on failure, when the list has
    // at least one entry.
    ASSERT_TRUE(handles.ok()) << handles.error().Message();
    EXPECT_TRUE(handles->empty()) << handles->front();
  }

  std::string Socket() const { return swtpm_->TCTI(); }
  std::vector<std::string> KeyFiles() const { return FilesBelow(dir_ / "platform"); }
  // Narrows the files of the platform folder to the provider's key files, judged by file name
  // alone. An empty result after a scenario shows that its keys were deleted from the provider's
  // folders as well as from the store.
  std::vector<std::string> PCPKeyFiles() const {
    std::vector<std::string> out;
    for (const auto& f : KeyFiles())
      if (isPCPKey(fs::path(f).filename().string())) out.push_back(f);
    return out;
  }
  // Needs the tmp folder that SetUp creates, since is_empty throws for a path that does not exist.
  bool TempEmpty() const { return fs::is_empty(dir_ / "tmp"); }

  fs::path dir_;
  // Held by pointer so that SetUp can build them once dir_ is known and TearDown can end them in a
  // chosen order.
  std::unique_ptr<EnvVar> tmp_, appdata_;
  std::unique_ptr<tpmtest::PlatformEnvironment> env_;
  base::Context ctx_ = base::Background();
};


// A store without objects is a normal result, not a failure. An unreadable record is a failure of
// the whole report.
TEST_F(KeysTest, InspectEmptyOrMissingStore) {
  fs::create_directories(dir_ / "empty");
  // A folder that was never created must give the same report as an empty one, with and without
  // verification, and must add no note.
  for (const fs::path& store : {dir_ / "empty", dir_ / "missing"}) {
    for (bool verify : {false, true}) {
      auto r = buildReport(ctx_, "", store.string(), verify);
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_TRUE(r->objects.empty());
      EXPECT_TRUE(r->notes.empty());
      std::string text = renderInspect(*r, verify);
      EXPECT_EQ(text.rfind("TPM storage: " + store.string() + "\n", 0), 0u) << text;
      EXPECT_NE(text.find("\n\nNo AKs or keys found in the TPM store.\n"), std::string::npos)
          << text;
      std::ostringstream out;
      // A base::Error tests as true when it holds an error, so ASSERT_FALSE around a call states
      // that it succeeded. The same form is used throughout these tests.
      ASSERT_FALSE(encodeJSON(out, ToJSON(*r)));
      // The objects member is written as an empty list when there are none, so a reader of the
      // JSON can rely on it. The notes member, checked below, is left out when empty.
      EXPECT_NE(out.str().find("\t\"objects\": [],\n"), std::string::npos) << out.str();
      json j = json::parse(out.str());
      EXPECT_EQ(j["storage_directory"], store.string());
      // The six roots are listed whether or not they exist on disk.
      EXPECT_EQ(j["pcpksp_roots"].size(), 6u);
      EXPECT_FALSE(j.contains("notes"));
    }
  }
  // A store that cannot be listed fails the command.
  fs::create_directories(dir_ / "bad");
  // The file has the name of a key record but its content cannot be parsed. The listing fails as a
  // whole and does not skip the record, and the message names the folder in quotes.
  std::ofstream(dir_ / "bad" / "key-x.tpmobj") << "not json";
  auto bad = buildReport(ctx_, "", (dir_ / "bad").string(), false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("failed listing keys from \"" + (dir_ / "bad").string() +
                                            "\": ",
                                        0),
            0u)
      << bad.error().Message();
}

// Builds a store with one AK and four keys that differ in scope, attestation and certificate, then
// checks the report, its text form and its JSON against them.
TEST_F(KeysTest, InspectRecordsMadeOnThePlatformRoute) {
  fs::path storeDir = dir_ / "store";
  {
    // The inner block ends the life of this TPM handle and of the keys before buildReport opens
    // the TPM for itself.
    auto t = tpm::TPM::New({tpm::WithStore(storage::NewDirstore(storeDir))});
    ASSERT_TRUE(t.ok());
    auto ak = (*t)->CreateAKWithConfig(ctx_, "machine-ak", {.MachineKey = true});
    ASSERT_TRUE(ak.ok()) << ak.error().Message();
    // The key asks for machine scope because its AK has it. A key whose scope differs from that of
    // its AK is refused, as AttestScopesAndSkips shows.
    auto web = (*t)->AttestKey(ctx_, "machine-ak", "web",
                               {.Algorithm = "ECDSA", .Size = 256, .MachineKey = true});
    ASSERT_TRUE(web.ok()) << web.error().Message();
    // These three keys are in user scope and differ in their certificates: user-key gets none,
    // chained gets a chain in its own record, and linked is only pointed at by certificates in the
    // personal stores.
    for (const char* name : {"user-key", "chained", "linked"}) {
      auto k = (*t)->CreateKey(ctx_, name, {.Algorithm = "ECDSA", .Size = 256});
      ASSERT_TRUE(k.ok()) << k.error().Message();
      if (std::string(name) == "chained") {
        keys::PublicKey pub = (*k)->Public();
        ASSERT_TRUE(pub);
        ASSERT_FALSE((*k)->SetCertificateChain(
            ctx_, {tpm::testing::CertificateFor(pub), MakeCertificate("issuer", 1)}));
      }
    }
  }
  using certstore::CERT_SYSTEM_STORE_CURRENT_USER;
  using certstore::CERT_SYSTEM_STORE_LOCAL_MACHINE;
  // The container is the key's name with "app-" in front, and that is how a store certificate is
  // matched to its key. Two certificates name app-linked, first the user's and then the machine's,
  // so the result does not simply follow the order of adding.
  AddStoreCert(CERT_SYSTEM_STORE_CURRENT_USER, MakeCertificate("linked-user", 0xBEEF), "app-linked",
               false);
  AddStoreCert(CERT_SYSTEM_STORE_LOCAL_MACHINE, MakeCertificate("linked&machine", 0xABCD), "app-linked",
               true);
  // This one points at a key that already has a chain in its record. The report must keep the
  // chain and leave windows_cert unset.
  AddStoreCert(CERT_SYSTEM_STORE_LOCAL_MACHINE, MakeCertificate("chained-store", 0x99), "app-chained",
               true);

  auto r = buildReport(ctx_, "", storeDir.string(), true);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // One AK, the attested key web and the three user keys make five.
  ASSERT_EQ(r->objects.size(), 5u);
  std::vector<std::string> order;
  for (const auto& o : r->objects) order.push_back(o.kind + ":" + o.name);
  // The AK comes first although "machine-ak" would sort after "chained" and "linked"; the keys
  // follow by name. The fixed indexes used below depend on this order.
  EXPECT_EQ(order, (std::vector<std::string>{"ak:machine-ak", "key:chained", "key:linked",
                                             "key:user-key", "key:web"}));
  const ObjectInfo& ak = r->objects[0];
  EXPECT_EQ(ak.scope, "machine");
  EXPECT_TRUE(ak.machine_key);
  EXPECT_FALSE(ak.was_attested);
  EXPECT_FALSE(ak.created_at.empty());
  ASSERT_TRUE(ak.verify);
  EXPECT_TRUE(ak.verify->opened);
  EXPECT_FALSE(ak.verify->sign_ok);  // an AK is never signed with
  EXPECT_EQ(ak.verify->error, "");
  EXPECT_EQ(ak.verify->public_key_fingerprint.size(), 16u);

  const ObjectInfo& chained = r->objects[1];
  ASSERT_TRUE(chained.certificate);
  EXPECT_EQ(chained.certificate->subject, "CN=ak");
  EXPECT_EQ(chained.certificate->serial, "7");  // decimal
  EXPECT_EQ(chained.certificate->chain_len, 2);
  EXPECT_FALSE(chained.windows_cert);  // a stored chain wins over the store

  const ObjectInfo& linked = r->objects[2];
  EXPECT_FALSE(linked.certificate);
  ASSERT_TRUE(linked.windows_cert);
  // The location and the store name are joined by a single backslash, which is doubled here only
  // for the C++ string. The machine's certificate wins over the user's for the same container.
  EXPECT_EQ(linked.windows_cert->store, "machine\\My");
  EXPECT_EQ(linked.windows_cert->subject, "CN=linked&machine");
  // The serial of a store certificate is upper-case hex, so 0xABCD reads "ABCD", while the serial
  // of a stored chain above is decimal.
  EXPECT_EQ(linked.windows_cert->serial, "ABCD");
  EXPECT_EQ(linked.windows_cert->thumbprint.size(), 40u);
  // The scope is the one the key was stored with. A link from the machine's certificate store does
  // not change it.
  EXPECT_EQ(linked.scope, "user");

  const ObjectInfo& web = r->objects[4];
  EXPECT_EQ(web.attested_by, "machine-ak");
  EXPECT_TRUE(web.was_attested);
  EXPECT_EQ(web.scope, "machine");
  // Starts at 1 because index 0 is the AK, which is opened but not signed with.
  for (size_t i = 1; i < r->objects.size(); ++i) {
    ASSERT_TRUE(r->objects[i].verify) << r->objects[i].name;
    EXPECT_TRUE(r->objects[i].verify->sign_ok) << r->objects[i].verify->error;
    EXPECT_EQ(r->objects[i].verify->public_key_type, "ECDSA(P-256)");
  }
  // The provider's files: the machine AK and key under root 1, the user
  // keys under root 2.
  EXPECT_EQ(r->pcpksp[0].key_count, 2);
  EXPECT_EQ(r->pcpksp[1].key_count, 3);
  // Three certificates were added, two to the machine's store and one to the user's. The machine's
  // are listed first, so the first entry and the last one show both locations.
  EXPECT_EQ(r->windows_certs.size(), 3u);
  EXPECT_EQ(r->windows_certs[0].store_location, "machine");
  EXPECT_EQ(r->windows_certs.back().store_location, "user");
  EXPECT_TRUE(r->notes.empty());

  std::string text = renderInspect(*r, true);
  for (const char* want :
       {"| KIND |", "VERIFY", "| ak   | machine-ak |", "ok (opened)", "ok (signed)",
        "| CN=ak ", "| 7 ", "CN=linked&machine", "| ABCD", "\nOn-disk Platform Crypto Provider key inventory:\n",
        "\nLinked certificates:\n", "| machine\\My | ABCD", "| true           | app-linked"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  // The account running the tests may have no user name, and then there is no Identity line to
  // look for.
  if (!r->identity->username.empty()) {
    EXPECT_NE(text.find("\nIdentity:    " + r->identity->username + " (uid " +
                        std::to_string(::getuid()) + ") "),
              std::string::npos)
        << text;
  }
  EXPECT_EQ(renderInspect(*r, false).find("VERIFY"), std::string::npos);

  std::ostringstream out;
  ASSERT_FALSE(encodeJSON(out, ToJSON(*r)));
  // JSON output writes the ampersand as an escape, while the table above shows it as it is.
  EXPECT_NE(out.str().find("CN=linked\\u0026machine"), std::string::npos);
  json j = json::parse(out.str());
  EXPECT_EQ(j["objects"][0]["verify"]["opened"], true);
  // False and empty members such as sign_ok and attested_by are left out of the object, so their
  // absence has to be read as false or empty.
  EXPECT_FALSE(j["objects"][0]["verify"].contains("sign_ok"));
  EXPECT_FALSE(j["objects"][0].contains("attested_by"));
  EXPECT_EQ(j["objects"][4]["attested_by"], "machine-ak");
  EXPECT_EQ(j["objects"][2]["windows_cert"]["container"], "app-linked");
  EXPECT_EQ(j["windows_certs"][0]["prov_info"]["has_machine_keyset"], true);
  // The machine keyset bit is 0x20, which is 32 in the decimal form that JSON uses.
  EXPECT_EQ(j["windows_certs"][0]["prov_info"]["flags"], 32);
  EXPECT_EQ(j["identity"]["is_local_system"], geteuid() == 0 && getuid() == 0);
  EXPECT_FALSE(j["identity"]["executable_path"].get<std::string>().empty());

  // PrintInspect writes the same text form.
  std::ostringstream printed;
  ASSERT_FALSE(PrintInspect(ctx_, printed, "", storeDir.string(), true));
  EXPECT_NE(printed.str().find("ok (signed)"), std::string::npos);
}

// Verification without a TPM must not fail the report. The objects are still listed from the
// store, and a note says why none of them was opened.
TEST_F(KeysTest, InspectVerifyWithoutATPM) {
  fs::path storeDir = dir_ / "store";
  auto store = storage::NewDirstore(storeDir);
  // The records go straight into the folder store, which needs no TPM. One byte is enough as key
  // data because nothing gets as far as loading it.
  ASSERT_FALSE(store->AddAK({.Name = "ak1", .Data = {1}, .MachineKey = true}));
  ASSERT_FALSE(store->AddKey({.Name = "k1", .Data = {1}, .AttestedBy = "ak1"}));
  tpmtest::NoPlatformTPM none;
  auto r = buildReport(ctx_, "", storeDir.string(), true);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The result is absent and not a failed one, so that a missing TPM is not mistaken for a broken
  // key.
  for (const auto& o : r->objects) EXPECT_FALSE(o.verify) << o.name;
  ASSERT_FALSE(r->notes.empty());
  // The note is compared as the last one, which leaves room for other notes before it.
  EXPECT_EQ(r->notes.back(),
            "no TPM available, so no key was opened or signed; the scope column still reflects "
            "how each object was persisted");
  std::string text = renderInspect(*r, true);
  // An object without a verify result shows a dash. The cell is as wide as its heading, VERIFY, so
  // the dash is followed by five blanks of padding and the one before the border.
  EXPECT_NE(text.find("| -      |\n"), std::string::npos) << text;
  // The text ends with the note's last word, "persisted", and a single line break, so nothing is
  // printed after the notes.
  EXPECT_EQ(text.substr(text.size() - 2), "d\n");
  // A device that does not answer is no TPM either.
  auto named = buildReport(ctx_, "/nonexistent/tpm0", storeDir.string(), true);
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(named->notes.back(), r->notes.back());
}

// Covers the note that compares the scopes recorded in the store with the folders in which the
// provider's key files are found.
TEST_F(KeysTest, WrongScopeNote) {
  // Root's own key folder is the fourth root; here the tests run as root,
  // where it is this process's LocalAppData.
  if (geteuid() != 0) GTEST_SKIP() << "root's key folder is root's";
  std::vector<std::string> roots = pcpkspRoots();
  // An empty machine folder and one key file in root's own folder are half of the condition. The
  // other half is a record with machine scope, which the loop below switches on and off.
  Touch(fs::path(roots[3]) / "abc.pcpkey");
  const std::string note =
      "storage records machine-scoped objects, but the machine's key folder holds "
      "no keys while root's own does — keys may have been created in the "
      "wrong scope";
  // The files on disk are the same in both rounds and only the recorded scope changes. The note
  // must appear for the machine record and not for the user record.
  for (bool machine : {true, false}) {
    fs::path storeDir = dir_ / (machine ? "machine" : "user");
    ASSERT_FALSE(storage::NewDirstore(storeDir)->AddKey(
        {.Name = "k", .Data = {1}, .MachineKey = machine}));
    auto r = buildReport(ctx_, "", storeDir.string(), false);
    ASSERT_TRUE(r.ok());
    if (machine) {
      // Verification is off, so a note about the TPM cannot be added and exactly one is expected.
      ASSERT_EQ(r->notes.size(), 1u);
      EXPECT_EQ(r->notes[0], note);
      EXPECT_NE(renderInspect(*r, false).find("\n! " + note + "\n"), std::string::npos);
    } else {
      EXPECT_TRUE(r->notes.empty());
    }
  }
  // Keys under the machine root as well: no note.
  Touch(fs::path(roots[0]) / "m.PCPKEY");
  auto r = buildReport(ctx_, "", (dir_ / "machine").string(), false);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->notes.empty());
}

// Runs the round trip through the platform's TPM services, where the provider writes a key file
// that can be looked for. It covers machine scope, a store location alone, the certificate-store
// integration and a kept key.
TEST_F(KeysTest, RoundtripOnThePlatformRoute) {
  // No storage folder is given, so the scenario works in a temporary one, and TempEmpty below
  // shows that it was removed.
  Result r = doRoundtrip(ctx_, {.keyScope = "machine", .algorithm = "ecdsa-p256"});
  ASSERT_TRUE(r.roundtrip) << r.error;
  EXPECT_TRUE(r.ok) << r.roundtrip->open_error << r.roundtrip->sign_error;
  EXPECT_EQ(r.subcommand, "roundtrip");
  EXPECT_TRUE(r.predicted->ncrypt_machine_key);
  // The raw value is the machine keyset bit, 0x20 or 32. It is 0 when user scope is predicted.
  EXPECT_EQ(r.predicted->raw, 32u);
  const Created& c = r.roundtrip->created;
  EXPECT_TRUE(c.returned_uri_has_machine_flag_in_uri) << c.returned_uri;
  // This is the ten-digit random name under which the key is recorded. The unique name inside
  // on_disk is a different one, the name of the provider's file.
  EXPECT_EQ(c.unique_name.size(), 10u);
  ASSERT_TRUE(c.on_disk);
  ASSERT_EQ(c.on_disk->found_in.size(), 1u);
  // The unique name is the one the provider filed the key under.
  EXPECT_EQ(c.on_disk->unique_name, fs::path(c.on_disk->found_in[0]).filename().string());
  // The file name is 32 characters and the extension ".pcpkey", which has 7.
  EXPECT_EQ(c.on_disk->unique_name.size(), 32u + 7u);
  // The slash after the root makes sure that the file lies inside that folder, and not in one
  // whose name merely starts the same way.
  EXPECT_EQ(c.on_disk->found_in[0].rfind(pcpkspRoots()[0] + "/", 0), 0u) << c.on_disk->found_in[0];
  EXPECT_FALSE(c.on_disk->not_found);
  // All six roots are reported as probed, the empty service profile paths included.
  EXPECT_EQ(c.on_disk->probed, pcpkspRoots());
  EXPECT_EQ(c.public_key_type, "ECDSA(P-256)");
  ASSERT_TRUE(r.roundtrip->opened_from_returned_uri);
  // Equal fingerprints show that the returned URI leads back to the key that was created, not just
  // to some key that opens.
  EXPECT_EQ(r.roundtrip->opened_from_returned_uri->public_key_fingerprint,
            c.public_key_fingerprint);
  ASSERT_TRUE(r.roundtrip->signed_from_returned_uri);
  EXPECT_TRUE(r.roundtrip->signed_from_returned_uri->verified_ok);
  EXPECT_NE(r.input->uri.find("storage-directory="), std::string::npos);
  // The URI names a device only when one was given. The socket test checks the opposite case.
  EXPECT_EQ(r.input->uri.find("device="), std::string::npos);
  EXPECT_TRUE(PCPKeyFiles().empty());
  EXPECT_TRUE(TempEmpty());

  // The store location alone predicts machine scope, and the key name
  // carries it; the manager's URI names it only with enable-cng.
  Result loc = doRoundtrip(ctx_, {.storeLocation = "machine"});
  EXPECT_TRUE(loc.ok);
  EXPECT_TRUE(loc.predicted->ncrypt_machine_key);
  EXPECT_EQ(loc.input->uri.find("store-location"), std::string::npos);
  EXPECT_TRUE(loc.roundtrip->created.returned_uri_has_machine_flag_in_uri);

  // With the certificate-store integration the manager's URI names the
  // store location too.
  Result cng = doRoundtrip(ctx_, {.storeLocation = "machine", .enableCNG = true});
  EXPECT_TRUE(cng.ok) << cng.error;
  // The semicolons are part of the check: another member follows enable-cng, and store-location
  // does not come first.
  EXPECT_NE(cng.input->uri.find("enable-cng=true;"), std::string::npos) << cng.input->uri;
  EXPECT_NE(cng.input->uri.find(";store-location=machine"), std::string::npos) << cng.input->uri;
  EXPECT_TRUE(PCPKeyFiles().empty());

  // Kept: the key and its folder stay, and inspect opens and signs with it.
  fs::path storeDir = dir_ / "kept";
  Result kept = doRoundtrip(ctx_, {.storageDir = storeDir.string(), .algorithm = "RSA-2048",
                                   .keep = true});
  ASSERT_TRUE(kept.ok) << kept.error;
  EXPECT_FALSE(kept.predicted->ncrypt_machine_key);
  EXPECT_EQ(kept.roundtrip->created.public_key_type, "RSA-2048");
  ASSERT_EQ(kept.roundtrip->created.on_disk->found_in.size(), 1u);
  // Without a scope the key is a user key, so its file is expected under the second root and not
  // under the machine's.
  EXPECT_EQ(kept.roundtrip->created.on_disk->found_in[0].rfind(pcpkspRoots()[1] + "/", 0), 0u);
  auto report = buildReport(ctx_, "", storeDir.string(), true);
  ASSERT_TRUE(report.ok());
  ASSERT_EQ(report->objects.size(), 1u);
  // The name reported by the round trip is the one in the store, so a kept key can be found and
  // deleted by it.
  EXPECT_EQ(report->objects[0].name, kept.roundtrip->created.unique_name);
  ASSERT_TRUE(report->objects[0].verify);
  EXPECT_TRUE(report->objects[0].verify->sign_ok) << report->objects[0].verify->error;
  EXPECT_EQ(report->objects[0].verify->public_key_type, "RSA-2048");
  auto t = tpm::TPM::New({tpm::WithStore(storage::NewDirstore(storeDir))});
  // A kept key has to be deleted by the test. Deleting it by name also removes the provider's
  // file, as the next check shows.
  ASSERT_FALSE((*t)->DeleteKey(ctx_, kept.roundtrip->created.unique_name));
  EXPECT_TRUE(PCPKeyFiles().empty());
}

// Runs the round trip with the TPM named by its socket. No provider is involved, so the key exists
// only as a record in the store and no key file can turn up.
TEST_F(KeysTest, RoundtripOnTheSocketRoute) {
  Result r = doRoundtrip(ctx_, {.tpmDevice = Socket(), .keyScope = "user", .algorithm = "ECDSA-P256"});
  ASSERT_TRUE(r.roundtrip) << r.error;
  EXPECT_TRUE(r.ok) << r.roundtrip->sign_error;
  // The disk record is still present and says that nothing was found. Its unique name is then
  // built from the container name, "app-" and the key's name, with ".PCPKEY" added.
  EXPECT_TRUE(r.roundtrip->created.on_disk->not_found);
  EXPECT_TRUE(r.roundtrip->created.on_disk->found_in.empty());
  EXPECT_EQ(r.roundtrip->created.on_disk->unique_name,
            "app-" + r.roundtrip->created.unique_name + ".PCPKEY");
  EXPECT_EQ(r.roundtrip->created.public_key_type, "ECDSA(P-256)");
  EXPECT_NE(r.input->uri.find("device="), std::string::npos);
  json j = ToJSON(r);
  EXPECT_EQ(j["roundtrip"]["created"]["on_disk"]["not_found"], true);
  // An empty found_in is left out of the JSON, so not_found is the member to read.
  EXPECT_FALSE(j["roundtrip"]["created"]["on_disk"].contains("found_in"));
  EXPECT_TRUE(TempEmpty());
  EXPECT_TRUE(PCPKeyFiles().empty());

  // Both names are known; the test signature is over SHA-256, which a
  // key bound to another hash may refuse.
  for (const char* alg : {"ecdsa-p384", "ECDSA-P521"}) {
    Result other = doRoundtrip(ctx_, {.tpmDevice = Socket(), .algorithm = alg});
    // Whatever else goes wrong for these curves, the name itself must have been recognised, in
    // lower or upper case.
    EXPECT_EQ(other.error.find("unknown algorithm"), std::string::npos) << other.error;
    // When the key was made but the scenario failed, the failure has to come from the signature. A
    // key that could not be made at all leaves roundtrip unset and is accepted here.
    if (other.roundtrip && !other.ok) {
      EXPECT_EQ(other.roundtrip->sign_error.rfind("Sign: ", 0), 0u) << other.roundtrip->sign_error;
    }
  }

  // "RSA-2048" asks for 2048 bits: the kept key, loaded by tpm2-tools from
  // its blobs under the storage root key, is the one the round trip made.
  fs::path kept = dir_ / "kept";
  Result rsa = doRoundtrip(ctx_, {.tpmDevice = Socket(), .storageDir = kept.string(),
                                  .algorithm = "RSA-2048", .keep = true});
  ASSERT_TRUE(rsa.ok) << rsa.error;
  EXPECT_EQ(rsa.roundtrip->created.public_key_type, "RSA-2048");
  {
    auto t = tpm::TPM::New({tpm::WithDeviceName(Socket()), tpm::WithStore(storage::NewDirstore(kept))});
    ASSERT_TRUE(t.ok());
    const std::string name = rsa.roundtrip->created.unique_name;
    auto key = (*t)->GetKey(ctx_, name);
    ASSERT_TRUE(key.ok()) << key.error().Message();
    auto blobs = (*key)->Blobs(ctx_);
    ASSERT_TRUE(blobs.ok()) << blobs.error().Message();
    auto pub = (*blobs)->Public();
    auto priv = (*blobs)->Private();
    ASSERT_TRUE(pub.ok() && priv.ok());
    // Writes a blob into the test's folder in binary mode and returns its path for the command
    // line of the tools.
    auto write = [&](const char* file, const std::vector<uint8_t>& data) {
      std::ofstream(dir_ / file, std::ios::binary)
          .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
      return (dir_ / file).string();
    };
    std::string pubFile = write("k.pub", *pub), privFile = write("k.priv", *priv);
    std::string ctxFile = (dir_ / "k.ctx").string(), pem = (dir_ / "k.pem").string();
    // The blobs are loaded below the persistent parent and saved as a context file, and from that
    // file the public key is written as PEM. The flush after each step drops the transient
    // objects, which would otherwise fill the TPM's few slots and fail the check in TearDown.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{
             {"tpm2_load", "-Q", "-C", "0x81000001", "-u", pubFile, "-r", privFile, "-c", ctxFile},
             {"tpm2_flushcontext", "-t"},
             {"tpm2_readpublic", "-Q", "-c", ctxFile, "-f", "pem", "-o", pem},
             {"tpm2_flushcontext", "-t"}}) {
      auto out = swtpm_->Tool(args);
      ASSERT_TRUE(out.ok()) << args[0] << ": " << out.error().Message();
    }
    BIO* bio = BIO_new_file(pem.c_str(), "r");
    ASSERT_NE(bio, nullptr);
    EVP_PKEY* read = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    // The BIO is released before the check on the key, so that a failed assertion, which leaves
    // the function, does not leak it.
    BIO_free(bio);
    ASSERT_NE(read, nullptr);
    keys::PublicKey fromTools = keys::PublicKey::FromEVP(read);
    // Releases the reference that PEM_read_bio_PUBKEY returned. The PublicKey made from it stays
    // usable below, since it holds its own.
    EVP_PKEY_free(read);
    EXPECT_EQ(fromTools.Bits(), 2048);
    // The tools read the key without going through the agent's code, so equal fingerprints confirm
    // the reported one independently.
    EXPECT_EQ(pubFingerprint(fromTools), rsa.roundtrip->created.public_key_fingerprint);
    ASSERT_FALSE((*t)->DeleteKey(ctx_, name));
  }

  // An unknown name fails after the key manager was opened.
  Result bad = doRoundtrip(ctx_, {.tpmDevice = Socket(), .algorithm = "ed25519"});
  EXPECT_FALSE(bad.ok);
  // The name is quoted in the message as it was given. The input with its URI is already filled in
  // at this point, while roundtrip stays unset because no key was made.
  EXPECT_EQ(bad.error, "unknown algorithm \"ed25519\"");
  EXPECT_FALSE(bad.roundtrip);
  EXPECT_FALSE(ToJSON(bad).contains("roundtrip"));
  EXPECT_FALSE(bad.input->uri.empty());
  EXPECT_TRUE(TempEmpty());

  // No TPM at all: the key is never made.
  tpmtest::NoPlatformTPM none;
  // With neither a device nor a platform TPM the key manager still opens, and the failure appears
  // at the first call that needs the TPM. That is why the message starts with "CreateKey: ".
  Result noTPM = doRoundtrip(ctx_, {});
  EXPECT_FALSE(noTPM.ok);
  EXPECT_FALSE(noTPM.roundtrip);
  EXPECT_EQ(noTPM.error.rfind("CreateKey: ", 0), 0u) << noTPM.error;
  EXPECT_TRUE(TempEmpty());
}

// The TPM key manager whose deletion fails.
class FailingDelete final : public apiv1::KeyManager, public apiv1::KeyDeleter {
 public:
  // Wraps a real key manager and forwards its calls, so creation, opening and signing behave as
  // usual and only the outcome of a deletion differs.
  explicit FailingDelete(std::shared_ptr<apiv1::KeyManager> inner) : inner_(std::move(inner)) {}
  base::Error Close() override { return inner_->Close(); }
  base::Result<apiv1::CreateKeyResponse> CreateKey(const apiv1::CreateKeyRequest& req) override {
    return inner_->CreateKey(req);
  }
  base::Result<std::shared_ptr<keys::Signer>> CreateSigner(
      const apiv1::CreateSignerRequest& req) override {
    return inner_->CreateSigner(req);
  }
  base::Result<apiv1::PublicKey> GetPublicKey(const apiv1::GetPublicKeyRequest& req) override {
    return inner_->GetPublicKey(req);
  }
  base::Error DeleteKey(const apiv1::DeleteKeyRequest& req) override {
    // Keeps the name that the scenario asked to delete, for comparison with the returned URI.
    last_deleted = req.Name;
    // The key goes all the same, so that the TPM is left clean.
    (void)dynamic_cast<apiv1::KeyDeleter&>(*inner_).DeleteKey(req);
    // The two trailing blanks are deliberate test input: the report must show the message with the
    // white space trimmed.
    return base::New("store is read-only  ");
  }
  // Static because the scenario creates the wrapper through the registry and the test never holds
  // the instance.
  static inline std::string last_deleted;

 private:
  std::shared_ptr<apiv1::KeyManager> inner_;
};

// Swaps the registered TPM key manager for the wrapper, runs one round trip, and checks that a
// failed deletion is reported although the signature succeeded.
TEST_F(KeysTest, RoundtripReportsAFailedDeletion) {
  // The managers must be registered before the real constructor can be looked up and wrapped.
  kms::RegisterKeyManagers();
  auto real = apiv1::LoadKeyManagerNewFunc(apiv1::kTPMKMS);
  ASSERT_TRUE(real);
  // The lambda holds its own copy of the real constructor, so it does not call itself through the
  // registry after the replacement.
  apiv1::Register(apiv1::kTPMKMS,
                  [real](const base::Context& ctx,
                         const apiv1::Options& o) -> base::Result<std::shared_ptr<apiv1::KeyManager>> {
                    KLEV_ASSIGN_OR_RETURN(auto km, (*real)(ctx, o));
                    return std::shared_ptr<apiv1::KeyManager>(std::make_shared<FailingDelete>(km));
                  });
  Result r = doRoundtrip(ctx_, {.tpmDevice = Socket()});
  // The registry is shared by the whole process. The real manager goes back before the first
  // assertion, which could leave the function early and let later tests run with the wrapper.
  apiv1::Register(apiv1::kTPMKMS, *real);
  ASSERT_TRUE(r.roundtrip) << r.error;
  // The deletion error is reported in sign_error with the prefix "delete: ", and it alone makes
  // the result not ok.
  EXPECT_EQ(r.roundtrip->sign_error, "delete: store is read-only");
  EXPECT_TRUE(r.roundtrip->signed_from_returned_uri);
  EXPECT_FALSE(r.ok);
  // The deletion goes by the URI that the creation returned, not by the bare key name.
  EXPECT_EQ(FailingDelete::last_deleted, r.roundtrip->created.returned_uri);
}

// Runs the full attestation cycle once through the platform's services, for which the device is
// empty, and once through the socket.
TEST_F(KeysTest, AttestOnBothRoutes) {
  for (const std::string& device : {std::string(), Socket()}) {
    SCOPED_TRACE(device.empty() ? "platform" : "socket");
    Result r = doAttest(ctx_, {.tpmDevice = device, .akScope = "user", .algorithm = "ecdsa-p256"});
    ASSERT_TRUE(r.attest);
    const AttestResult& a = *r.attest;
    EXPECT_TRUE(r.ok) << r.error << a.ak_error << a.ek_error << a.credential_activation_error
                      << a.attested_key_error << a.certification_verify_error;
    EXPECT_EQ(a.ak_name.rfind("diag-ak-", 0), 0u);
    // The prefix "diag-ak-" has 8 characters and the random name 10, which makes 18.
    EXPECT_EQ(a.ak_name.size(), 18u);
    EXPECT_EQ(a.attested_key_name.rfind("diag-attested-", 0), 0u);
    EXPECT_FALSE(a.ek_type.empty());
    // Activation and the secret are reported separately: the first says that the TPM call worked,
    // the second that the value it returned equals the one that was sealed.
    EXPECT_TRUE(a.credential_activation_ok);
    EXPECT_TRUE(a.secret_matched);
    EXPECT_TRUE(a.certification_verify_ok);
    EXPECT_EQ(a.ak_error, "");
    EXPECT_EQ(a.attested_key_error, "");
    if (device.empty()) {
      ASSERT_TRUE(a.ak_on_disk);
      ASSERT_EQ(a.ak_on_disk->found_in.size(), 1u);
      EXPECT_EQ(a.ak_on_disk->unique_name,
                fs::path(a.ak_on_disk->found_in[0]).filename().string());
      ASSERT_TRUE(a.attested_key_on_disk);
      EXPECT_EQ(a.attested_key_on_disk->found_in.size(), 1u);
    } else {
      // On the socket route the disk records are left out altogether. This differs from the round
      // trip, which keeps the record and marks it as not found.
      EXPECT_FALSE(a.ak_on_disk);
      EXPECT_FALSE(a.attested_key_on_disk);
    }
    EXPECT_EQ(r.input->provider, "tpm");
    EXPECT_EQ(r.input->store_location, "user");
    EXPECT_TRUE(PCPKeyFiles().empty());
    EXPECT_TRUE(TempEmpty());
  }
}

// Covers the cases in which part of the cycle is refused, skipped or given an unusual value, and
// what each does to ok and to the members of the report.
TEST_F(KeysTest, AttestScopesAndSkips) {
  // The key's scope differs from the AK's: refused, yet the cycle is ok.
  Result mismatch = doAttest(ctx_, {.akScope = "machine", .keyScope = "user"});
  ASSERT_TRUE(mismatch.attest);
  EXPECT_TRUE(mismatch.ok);
  // The prediction follows the AK's scope, which is machine here, and not the key's.
  EXPECT_TRUE(mismatch.predicted->ncrypt_machine_key);
  EXPECT_NE(mismatch.attest->attested_key_error.find(
                "does not match AK \"" + mismatch.attest->ak_name +
                "\" scope (MachineKey=true); attested keys inherit their AK's scope"),
            std::string::npos)
      << mismatch.attest->attested_key_error;
  EXPECT_FALSE(mismatch.attest->certification_verify_ok);
  // The refused key leaves its name empty, so the report does not name a key that was never made.
  EXPECT_EQ(mismatch.attest->attested_key_name, "");

  // "Machine" is not "machine".
  Result capital = doAttest(ctx_, {.tpmDevice = Socket(), .akScope = "Machine"});
  EXPECT_TRUE(capital.ok);
  // Scope names are compared with their exact case, and another spelling falls back to user scope
  // without an error. Algorithm names in the round trip are accepted in either case.
  EXPECT_FALSE(capital.predicted->ncrypt_machine_key);
  EXPECT_EQ(capital.predicted->raw, 0u);

  // Skipping the key: no key or certification members, the AK still goes.
  fs::path storeDir = dir_ / "skip";
  Result skip = doAttest(ctx_, {.storageDir = storeDir.string(), .akScope = "user",
                                .skipKey = true});
  EXPECT_TRUE(skip.ok);
  json j = ToJSON(skip)["attest"];
  for (const char* absent : {"attested_key_name", "attested_key_on_disk", "attested_key_error",
                             "certification_verify_error"})
    EXPECT_FALSE(j.contains(absent)) << absent;
  // The flag is written even when it is false, while the key's name and the error members are left
  // out when empty.
  EXPECT_EQ(j["certification_verify_ok"], false);
  // The folder was chosen by the caller, so the check is for files in it and not for its removal.
  // FilesBelow also gives an empty list if the folder is gone.
  EXPECT_TRUE(FilesBelow(storeDir).empty());
  EXPECT_TRUE(PCPKeyFiles().empty());

  // An unknown algorithm attests ECDSA P-256; kept, so inspect can tell.
  fs::path kept = dir_ / "kept";
  Result unknown = doAttest(ctx_, {.tpmDevice = Socket(), .storageDir = kept.string(),
                                   .akScope = "user", .algorithm = "dsa-1024", .keep = true});
  EXPECT_TRUE(unknown.ok) << unknown.attest->attested_key_error;
  auto report = buildReport(ctx_, Socket(), kept.string(), true);
  ASSERT_TRUE(report.ok());
  // The AK is listed first and the attested key second, which is the order that the two index
  // checks below rely on.
  ASSERT_EQ(report->objects.size(), 2u);
  EXPECT_EQ(report->objects[1].verify->public_key_type, "ECDSA(P-256)");
  EXPECT_EQ(report->objects[0].verify->error, "");
  auto t = tpm::TPM::New({tpm::WithDeviceName(Socket()), tpm::WithStore(storage::NewDirstore(kept))});
  // Both objects were kept on purpose, so the test deletes them itself, first the key and then the
  // AK that attested it.
  ASSERT_FALSE((*t)->DeleteKey(ctx_, unknown.attest->attested_key_name));
  ASSERT_FALSE((*t)->DeleteAK(ctx_, unknown.attest->ak_name));
  EXPECT_TRUE(TempEmpty());
}

// Builds the command tree without running anything and checks the help text of the group and of
// its subcommands.
TEST(KeysCommand, HelpHasTheExamplesAndSpeaksLinux) {
  auto cmd = New();
  EXPECT_TRUE(cmd->hidden);
  std::string help = cmd->UsageString();
  // The text includes the blank line and the heading after the examples, so their place in the
  // help is fixed along with their wording.
  const std::string examples =
      "\nExamples:\n"
      "  # Inspect the agent's TPM keys and their persisted scope:\n  klev-agent keys\n\n"
      "  # Also open and sign with each key to confirm it works under this identity:\n"
      "  klev-agent keys --verify\n\n"
      "  # Machine-readable output:\n  klev-agent keys --json\n\n"
      "  # Characterize how a machine-scoped key behaves on this box:\n"
      "  klev-agent keys roundtrip --key-scope machine\n\n"
      "  # Run the full scope matrix (emit one JSON object per scenario):\n"
      "  klev-agent keys matrix --json\n\nAvailable Commands:\n";
  EXPECT_NE(help.find(examples), std::string::npos) << help;
  for (const auto& sub : cmd->Commands()) {
    // The group's help is joined to that of each subcommand, so one pass covers both. The search
    // is case-sensitive: "SYSTEM" in capitals is refused, while "system" is not.
    std::string text = help + sub->UsageString();
    for (const char* word : {"PCPKSP", "ProgramData", "systemprofile", "LocalSystem",
                             "CRYPT_KEY_PROV_INFO", "Windows", "psexec", "SYSTEM", "elevated"})
      EXPECT_EQ(text.find(word), std::string::npos) << sub->Name() << ": " << word;
  }
  EXPECT_NE(help.find("key folder under /var/lib vs root's own\nunder ~/.local/share"),
            std::string::npos)
      << help;
  EXPECT_NE(newAttest()->long_desc.find(
                "what credential activation needs: access to the TPM device (/dev/tpmrm0 unless "
                "--tpm-device names another), and root (sudo) for the machine scope, whose key "
                "folder under /var/lib is root's."),
            std::string::npos);
}

}  // namespace
}  // namespace klev::keyscmd

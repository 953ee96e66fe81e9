/*
 * Tests the key file count, the survey of root's scope and the identity. The first tests call the
 * library in this process, on temporary folders or on sources made up by the test. The AsUsers
 * tests start a probe program under other user ids and compare the "key=value" lines it prints,
 * because identity and folder permissions depend on the process that asks. Those tests and the one
 * on root's real scope need to run as root.
 */
#include "internal/platform/keyscope/keyscope.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "internal/platform/certstore/certstore.h"
#include "internal/platform/platform_testing.h"
#include "internal/testenv/paths.h"

namespace klev::keyscope {
namespace {

namespace fs = std::filesystem;
using platform::testing::ParseLines;
using platform::testing::TempDir;
using platform::testing::Value;

// Creates the parent folders too, so a test can name a nested file directly.
void Touch(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "blob";
}

TEST(KeyScope, CountsKeyFilesAtAnyDepth) {
  TempDir dir;
  std::string keys = dir.Path("keys");
  Touch(keys + "/a.pcpkey");
  Touch(keys + "/B.PCPKEY");
  Touch(keys + "/nested/deeper/c.PcpKey");
  Touch(keys + "/.pcpkey");             // the whole name is the extension
  Touch(keys + "/pcpkey");              // no dot: not a key
  Touch(keys + "/d.pcpkey.bak");        // extension ".bak"
  Touch(keys + "/e.key");
  fs::create_directories(keys + "/folder.pcpkey");  // folders never count
  fs::create_symlink(keys + "/a.pcpkey", keys + "/link.pcpkey");  // links count as files
  // Were this link followed, nested/deeper/c.PcpKey would be counted twice. It counts once itself,
  // as an entry that is not a folder and has the right ending.
  fs::create_directory_symlink(keys + "/nested", keys + "/loop.pcpkey");
  auto n = CountKeyFiles(keys);
  // The six are a.pcpkey, B.PCPKEY, c.PcpKey, .pcpkey, link.pcpkey and loop.pcpkey.
  EXPECT_EQ(n.count, 6);
  EXPECT_TRUE(n.known);

  n = CountKeyFiles(dir.Path("missing"));
  EXPECT_EQ(n.count, 0);
  EXPECT_TRUE(n.known);

  // A file where the folder should be cannot be walked.
  Touch(dir.Path("file"));
  n = CountKeyFiles(dir.Path("file"));
  EXPECT_EQ(n.count, 0);
  EXPECT_FALSE(n.known);
}

TEST(KeyScope, InspectsTheSourcesGiven) {
  TempDir dir;
  Touch(dir.Path("keys/one.pcpkey"));
  ProfileSources s;
  s.key_directory = dir.Path("keys");
  std::string asked;
  s.count_certificates = [&](std::string_view store) -> base::Result<int> {
    // Records the name the survey passes on, so the test can check that the counter is asked for
    // root's store and not just that its answer is used.
    asked = store;
    return 3;
  };
  auto p = InspectLocalSystemProfile(s);
  EXPECT_EQ(p.KeyDirectory, dir.Path("keys"));
  EXPECT_EQ(p.KeyCount, 1);
  EXPECT_TRUE(p.KeyCountKnown);
  EXPECT_EQ(p.Store, "S-1-5-18\\My");
  EXPECT_EQ(asked, "S-1-5-18\\My");
  EXPECT_EQ(p.CertificateCount, 3);
  EXPECT_TRUE(p.CertificateCountKnown);

  s.count_certificates = [](std::string_view) -> base::Result<int> {
    return base::New("access denied");
  };
  // The survey builds a new profile on each call, so the 3 from the call before must not show up
  // here.
  p = InspectLocalSystemProfile(s);
  EXPECT_EQ(p.CertificateCount, 0);
  EXPECT_FALSE(p.CertificateCountKnown);
}

// DER certificates from the openssl command line.
std::vector<uint8_t> MakeCertificate(const TempDir& dir, const std::string& cn) {
  // The certificate and its key are written to files named after cn, so calls that share a folder
  // need different names. The key is left unencrypted by -nodes, which keeps openssl from asking
  // for a passphrase.
  std::string der = dir.Path(cn + ".der");
  auto o = platform::testing::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                   "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                                   dir.Path(cn + ".key"), "-out", der, "-outform", "DER", "-subj",
                                   "/CN=" + cn, "-days", "1"},
                                  true);
  EXPECT_TRUE(o.Exited0()) << o.out;
  auto data = base::ReadFile(der);
  return std::vector<uint8_t>(data->begin(), data->end());
}

// A failed ASSERT here returns from this helper only. The calling test goes on and then fails on
// its certificate count.
void AddToStore(const std::u16string& store, const std::vector<uint8_t>& der) {
  using namespace certstore;
  // The same location as the survey uses, but without the read-only flag, since a certificate is
  // about to be added.
  HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_USERS,
                               store.c_str());
  ASSERT_NE(s, nullptr) << ErrorText(GetLastError());
  PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                  der.data(), static_cast<uint32_t>(der.size()));
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(CertAddCertificateContextToStore(s, c, CERT_STORE_ADD_ALWAYS, nullptr));
  // The store keeps its own copy of the certificate, so this context is released separately from
  // the store.
  CertFreeCertificateContext(c);
  CertCloseStore(s, 0);
}

// Root's real scope, below a LocalAppData of the test's own.
TEST(KeyScope, InspectsRootsKeyFolderAndStore) {
  ASSERT_EQ(::geteuid(), 0u);
  TempDir dir;
  ::setenv("LOCALAPPDATA", dir.Path("lad").c_str(), 1);
  auto p = InspectLocalSystemProfile();
  EXPECT_EQ(p.KeyDirectory, dir.Path("lad/kestrilon-platform/keys"));
  EXPECT_EQ(p.KeyCount, 0);
  EXPECT_TRUE(p.KeyCountKnown);
  EXPECT_EQ(p.Store, "S-1-5-18\\My");
  EXPECT_EQ(p.CertificateCount, 0);  // never written: empty
  EXPECT_TRUE(p.CertificateCountKnown);

  Touch(dir.Path("lad/kestrilon-platform/keys/pcp/one.pcpkey"));
  Touch(dir.Path("lad/kestrilon-platform/keys/pcp/two.PCPKEY"));
  Touch(dir.Path("lad/kestrilon-platform/keys/software/three.key"));
  // The next two additions spell the store name "My" and "my" and must land in one store, which
  // gives the count of 2 below. The third goes to "Root" and must not be counted.
  AddToStore(u"S-1-5-18\\My", MakeCertificate(dir, "a"));
  AddToStore(u"S-1-5-18\\my", MakeCertificate(dir, "b"));
  AddToStore(u"S-1-5-18\\Root", MakeCertificate(dir, "c"));  // another store
  p = InspectLocalSystemProfile();
  // Both files in pcp count, whatever the case of their ending. The file in software ends in
  // ".key" and does not.
  EXPECT_EQ(p.KeyCount, 2);
  EXPECT_TRUE(p.KeyCountKnown);
  EXPECT_EQ(p.CertificateCount, 2);
  EXPECT_TRUE(p.CertificateCountKnown);
  ::unsetenv("LOCALAPPDATA");
}

// Runs the probe as different users. SetUp must come first, since it fills probe_ with the path of
// the program installed in bin_, and Probe appends that path to the command it is given.
class AsUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "these tests create users and switch to them";
    probe_ = platform::testing::InstallForAll(KEYSCOPE_PROBE, bin_);
  }
  // The first argument is a command prefix that switches user and ends in "--", so that what
  // follows is taken as the program to run. With an empty prefix the probe runs directly, as the
  // user of the test. The second argument holds the probe's own words, such as "count" and a
  // folder.
  std::multimap<std::string, std::string> Probe(std::vector<std::string> argv,
                                                std::vector<std::string> args = {}) {
    argv.push_back(probe_);
    argv.insert(argv.end(), args.begin(), args.end());
    auto o = platform::testing::Run(argv);
    EXPECT_TRUE(o.Exited0()) << o.out;
    return ParseLines(o.out);
  }
  TempDir bin_, work_;
  std::string probe_;
};

TEST_F(AsUsers, Identities) {
  platform::testing::TestUser user;
  std::string uid = std::to_string(user.uid());

  auto root = Probe({});
  EXPECT_EQ(Value(root, "sid"), "S-1-5-18");
  EXPECT_EQ(Value(root, "local_system"), "true");
  EXPECT_EQ(Value(root, "elevated"), "true");
  EXPECT_EQ(Value(root, "username"), "root");
  EXPECT_EQ(Value(root, "account"), "root (uid 0)");

  auto plain = Probe({"runuser", "-u", user.name(), "--"});
  EXPECT_EQ(Value(plain, "sid"), "S-1-22-1-" + uid);
  EXPECT_EQ(Value(plain, "local_system"), "false");
  EXPECT_EQ(Value(plain, "elevated"), "false");
  EXPECT_EQ(Value(plain, "username"), user.name());
  EXPECT_EQ(Value(plain, "account"), user.name() + " (uid " + uid + ")");

  // Real and effective uid differ here. The SID must follow the real one, and elevation the
  // effective one, so the process is elevated without being LocalSystem.
  auto elevated = Probe({"setpriv", "--ruid=" + uid, "--euid=0", "--"});
  EXPECT_EQ(Value(elevated, "sid"), "S-1-22-1-" + uid);
  EXPECT_EQ(Value(elevated, "local_system"), "false");
  EXPECT_EQ(Value(elevated, "elevated"), "true");

  // A uid without an account: the SID stays, the name is empty.
  auto nameless = Probe({"setpriv", "--reuid=4000000", "--regid=4000000", "--clear-groups", "--"});
  EXPECT_EQ(Value(nameless, "sid"), "S-1-22-1-4000000");
  EXPECT_EQ(Value(nameless, "username"), "");
  EXPECT_EQ(Value(nameless, "account"), "uid 4000000");
}

// The work folder is opened to all users first, because stat fails for a path whose parent may not
// be searched. With that in place, the "closed" folder can be seen but not listed, and a missing
// folder gives ENOENT, the one error that counts as known.
TEST_F(AsUsers, UnreadableKeyFolder) {
  platform::testing::TestUser user;
  ::chmod(work_.path().c_str(), 0755);
  std::string keys = work_.Path("keys");
  Touch(keys + "/a.pcpkey");
  Touch(keys + "/locked/b.pcpkey");
  ::chmod(keys.c_str(), 0755);
  ::chmod((keys + "/locked").c_str(), 0700);
  std::string closed = work_.Path("closed");
  Touch(closed + "/c.pcpkey");
  ::chmod(closed.c_str(), 0700);

  auto out = Probe({"runuser", "-u", user.name(), "--"}, {"count", closed});
  EXPECT_EQ(Value(out, "count"), "0");
  EXPECT_EQ(Value(out, "known"), "false");

  // The walk stops at the folder it cannot read; what it counted stays.
  out = Probe({"runuser", "-u", user.name(), "--"}, {"count", keys});
  EXPECT_EQ(Value(out, "known"), "false");
  // Directory order is not fixed. The count is 1 if a.pcpkey comes before the locked folder and 0
  // if the walk fails on that folder first.
  EXPECT_LE(std::stoi(Value(out, "count")), 1);

  // Missing is known, for the user too.
  out = Probe({"runuser", "-u", user.name(), "--"}, {"count", work_.Path("missing")});
  EXPECT_EQ(Value(out, "count"), "0");
  EXPECT_EQ(Value(out, "known"), "true");

  // Root reads both.
  out = Probe({}, {"count", keys});
  EXPECT_EQ(Value(out, "count"), "2");
  EXPECT_EQ(Value(out, "known"), "true");
}

}  // namespace
}  // namespace klev::keyscope

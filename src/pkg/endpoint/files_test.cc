/*
 * Runs the endpoint writers on real folders and reads the results back with outside tools:
 * openssl, ssh-keygen and Python's cryptography package. The fixture builds a fresh PKI and
 * certificate folder for a test, and a helper makes a manager that writes there and logs into a
 * captured buffer. Most checks call the manager's writeChain and compare the files byte for byte
 * with the PKI's own. Others kill a writer midway, force failures at chosen steps, or check paths,
 * file attributes and lifetimes directly.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "base/file.h"
#include "crypto/pemutil/pemutil.h"
#include "internal/platform/cryptoutil/cryptoutil.h"
#include "pkg/endpoint/endpoint.h"
#include "pkg/endpoint/testing_test.h"
#include "text/templatefuncs/templatefuncs.h"

namespace klev::endpoint {
namespace {

using namespace testing;  // NOLINT

// A root, an intermediate and a leaf made with the openssl command line.
class PKI {
 public:
  // The order of the commands matters: the root must exist before it signs the intermediate, and
  // the intermediate before it signs the leaf. The files stay in the folder, so that tests can
  // compare against the PEM text openssl wrote.
  explicit PKI(const fs::path& dir) : dir_(dir) {
    auto ossl = [&](std::vector<std::string> args) {
      args.insert(args.begin(), "openssl");
      auto r = Cmd(args);
      EXPECT_EQ(r.exitCode, 0) << r.err;
    };
    // A certificate made with "openssl x509 -req" gets no CA extension by itself. Without this
    // file the intermediate would not count as an authority and verifying the chain would fail.
    WriteText(dir_ / "ca.ext", "basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign\n");
    ossl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
          "-keyout", P("root.key"), "-out", P("root.pem"), "-subj", "/CN=Files Root", "-days", "30"});
    ossl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
          "-keyout", P("int.key"), "-out", P("int.csr"), "-subj", "/CN=Files Intermediate"});
    ossl({"x509", "-req", "-in", P("int.csr"), "-CA", P("root.pem"), "-CAkey", P("root.key"),
          "-out", P("int.pem"), "-days", "30", "-extfile", P("ca.ext"), "-set_serial", "2"});
    ossl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
          "-keyout", P("leaf.key"), "-out", P("leaf.csr"), "-subj", "/CN=web.example"});
    // No extension file is passed here, so the leaf is not marked as an authority.
    ossl({"x509", "-req", "-in", P("leaf.csr"), "-CA", P("int.pem"), "-CAkey", P("int.key"),
          "-out", P("leaf.pem"), "-days", "30", "-set_serial", "3"});
    leaf = *pemutil::ReadCertificate(P("leaf.pem"));
    intermediate = *pemutil::ReadCertificate(P("int.pem"));
    root = *pemutil::ReadCertificate(P("root.pem"));
    auto key = pemutil::Read(P("leaf.key"));
    EXPECT_TRUE(key.ok());
    // std::get throws if the file held something other than a signer, so a wrong key type ends the
    // test at this point.
    signer = std::get<std::shared_ptr<keys::Signer>>(*key);
    // Kept as text, since the tests expect the written key file to equal it byte for byte.
    keyPEM = ReadText(P("leaf.key"));
  }
  std::string P(const std::string& n) const { return (dir_ / n).string(); }

  x509::Certificate leaf, intermediate, root;
  std::shared_ptr<keys::Signer> signer;
  std::string keyPEM;

 private:
  fs::path dir_;
};

class FilesTest : public ::testing::Test {
 protected:
  // Needs the openssl program. An error value converts to true when it is set, so ASSERT_FALSE
  // throughout these tests means that the call succeeded.
  void SetUp() override {
    fs::create_directories(dir_ / "pki");
    pki_ = std::make_unique<PKI>(dir_ / "pki");
    ASSERT_FALSE(SetDefaultPath((dir_ / "certificates").string()));
  }

  // holdsKey decides whether the manager has the key's bytes. The signer is set either way, so
  // without them writeChain still has a signer but writes no key or combined file.
  std::shared_ptr<Manager> X509Manager(::corvane::KeyFormat format, bool holdsKey) {
    auto m = std::make_shared<Manager>();
    m->endpoint.set_name("web");
    m->endpoint.mutable_certificate_info()->set_type(::corvane::X509);
    m->endpoint.mutable_key_info()->set_format(format);
    m->defaultPath = DefaultPath();
    m->logger = log_.logger;
    m->signer = pki_->signer;
    if (holdsKey) m->privateKey = base::SecretBytes(std::string_view(pki_->keyPEM));
    // The writers do not create folders, so the endpoint's folder has to exist before the first
    // write.
    fs::create_directories(m->endpointDir());
    return m;
  }

  // The root is left out, as writeChain takes it separately and writes it to its own file.
  Chain FullChain() const { return {pki_->leaf, pki_->intermediate}; }

  TempDir dir_;
  std::unique_ptr<PKI> pki_;
  CapturedLog log_;
};

TEST_F(FilesTest, KeyInItsStoreWritesChainAndRootOnly) {
  auto m = X509Manager(::corvane::DEFAULT, false);
  ASSERT_FALSE(m->writeChain(base::Background(), FullChain(), &pki_->root));
  std::vector<std::string> names;
  // A directory listing has no fixed order, hence the sort. Comparing the complete list also shows
  // that no temporary file was left behind.
  for (const auto& e : fs::directory_iterator(m->endpointDir())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"root_ca.crt", "service.crt"}));
  auto records = log_.WithMessage("files written");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].contains("certName"));
  EXPECT_TRUE(records[0].contains("rootName"));
  EXPECT_FALSE(records[0].contains("keyName"));
  EXPECT_FALSE(records[0].contains("combinedName"));
  EXPECT_FALSE(records[0].contains("p12Name"));

  // openssl verifies the written chain against the written root.
  auto r = Cmd({"openssl", "verify", "-CAfile", m->endpointDir() + "/root_ca.crt", "-untrusted",
                m->endpointDir() + "/service.crt", m->endpointDir() + "/service.crt"});
  // openssl takes the first certificate of service.crt as the one to verify. The same file is
  // passed again as -untrusted so that the intermediate in it can be found.
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // The PEM made from the DER bytes must match openssl's own text, line breaks and final newline
  // included, with the leaf before the intermediate.
  EXPECT_EQ(ReadText(m->endpointDir() + "/service.crt"),
            ReadText(pki_->P("leaf.pem")) + ReadText(pki_->P("int.pem")));
}

TEST_F(FilesTest, KeyAndCombinedFile) {
  auto m = X509Manager(::corvane::DEFAULT, true);
  ASSERT_FALSE(m->writeChain(base::Background(), FullChain(), &pki_->root));
  std::string chainPEM = ReadText(m->endpointDir() + "/service.crt");
  EXPECT_EQ(ReadText(m->endpointDir() + "/service.key"), pki_->keyPEM);
  // The key stands first and the chain follows with nothing in between.
  EXPECT_EQ(ReadText(m->endpointDir() + "/service-combined.pem"), pki_->keyPEM + chainPEM);
  auto records = log_.WithMessage("files written");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["keyName"], m->endpointDir() + "/service.key");
  EXPECT_EQ(records[0]["combinedName"], m->endpointDir() + "/service-combined.pem");
  // No temporary file is left beside them.
  for (const auto& e : fs::directory_iterator(m->endpointDir()))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

// An agent killed while it writes an endpoint's files leaves each file whole
// (old or new) and its temporaries, which hold the key, are gone after the
// next write.
TEST_F(FilesTest, KilledWritesLeaveWholeFilesAndNoTemporaryAfterTheNextWrite) {
  // The first write puts a complete set in place. The child then writes the same contents over and
  // over, so old and new versions are equal and a file that differs from them can only be a torn
  // one.
  auto m = X509Manager(::corvane::DEFAULT, true);
  ASSERT_FALSE(m->writeChain(base::Background(), FullChain(), &pki_->root));
  const std::string dir = m->endpointDir();
  const std::string chainPEM = ReadText(dir + "/service.crt");
  auto noTemporaries = [&] {
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().find(".tmp-") != std::string::npos) return false;
    return true;
  };
  // The fixed seed repeats the same delays on each run, though where in a write the kill lands
  // still depends on the machine.
  std::mt19937 rng(11);
  bool leftSome = false;
  for (int round = 0; round < 25; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child loops until it is killed. If a write fails it leaves through _exit, which skips
    // the parent's exit handlers and buffered output that fork copied.
    if (pid == 0) {
      for (;;)
        if (m->writeChain(base::Background(), FullChain(), &pki_->root)) _exit(2);
    }
    // The delay lies between 500 and 5499 microseconds, so that the kills fall on different steps
    // of the write.
    std::this_thread::sleep_for(std::chrono::microseconds(500 + rng() % 5000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child that left through _exit(2) was not ended by a signal, so this tells a failed write
    // from the intended kill.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed";
    // Whether a kill leaves a temporary depends on timing, so it is noted as a property of the run
    // and not asserted.
    leftSome = leftSome || !noTemporaries();
    EXPECT_EQ(ReadText(dir + "/service.crt"), chainPEM) << "round " << round;
    EXPECT_EQ(ReadText(dir + "/service.key"), pki_->keyPEM) << "round " << round;
    EXPECT_EQ(ReadText(dir + "/service-combined.pem"), pki_->keyPEM + chainPEM) << "round " << round;
    EXPECT_TRUE(pemutil::ReadCertificate(dir + "/root_ca.crt").ok()) << "round " << round;
  }
  // One undisturbed write has to clear what the killed ones left, as each staged file first sweeps
  // the temporaries of its own target.
  ASSERT_FALSE(m->writeChain(base::Background(), FullChain(), &pki_->root));
  EXPECT_TRUE(noTemporaries());
  RecordProperty("killed_midway", leftSome ? 1 : 0);
}

TEST(FilePathsTest, CombinedNames) {
  struct Case {
    std::string crtFile, wantCombined;
  };
  // An empty crtFile selects the default path. The other rows cover a normal extension, none at
  // all, a dot in the folder name only, the same with backslashes, and a name with two dots, where
  // just the last part is cut.
  const Case cases[] = {
      {"", "/base/web/service-combined.pem"},
      {"/tls/site.pem", "/tls/site-combined.pem"},
      {"/tls/site", "/tls/site-combined.pem"},
      {"/tls.d/site", "/tls.d/site-combined.pem"},
      {"C:\\tls\\site.pem", "C:\\tls\\site-combined.pem"},
      {"C:\\tls.d\\site", "C:\\tls.d\\site-combined.pem"},
      {"/tls/a.b.crt", "/tls/a.b-combined.pem"},
  };
  for (const auto& c : cases) {
    Manager m;
    m.defaultPath = "/base";
    m.endpoint.set_name("web");
    m.endpoint.mutable_certificate_info()->set_crt_file(c.crtFile);
    EXPECT_EQ(m.x509FilePaths().combined, c.wantCombined) << c.crtFile;
    // The bundle and its password stay in the endpoint directory.
    EXPECT_EQ(m.pkcs12FilePaths().bundle, "/base/web/service.p12");
    EXPECT_EQ(m.pkcs12FilePaths().password, "/base/web/password.txt");
  }
  Manager s;
  s.defaultPath = "/base";
  s.endpoint.set_name("ssh");
  EXPECT_EQ(s.sshFilePaths().certificate, "/base/ssh/service-cert.pub");
  EXPECT_EQ(s.sshFilePaths().privateKey, "/base/ssh/service");
  EXPECT_EQ(s.sshFilePaths().publicKey, "/base/ssh/service.pub");
  // Only the key path is configured here, and the public key follows it, not the endpoint's
  // folder.
  s.endpoint.mutable_certificate_info()->set_key_file("/etc/ssh/host_key");
  EXPECT_EQ(s.sshFilePaths().publicKey, "/etc/ssh/host_key.pub");
}

TEST_F(FilesTest, ModesAndOwners) {
  struct Case {
    ::corvane::CertType type;
    // Without a value the mode field stays unset, which is what makes getFileInfo choose the
    // default for the type.
    std::optional<uint32_t> mode;
    uint32_t want;
  };
  const Case cases[] = {
      {::corvane::SSH_USER, std::nullopt, 0600},
      {::corvane::SSH_HOST, std::nullopt, 0640},
      {::corvane::X509, std::nullopt, 0640},
      {::corvane::X509, 0644, 0644},
  };
  for (const auto& c : cases) {
    ::corvane::CertificateInfo info;
    info.set_type(c.type);
    if (c.mode) info.set_mode(*c.mode);
    auto got = getFileInfo(info);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->mode, c.want);
    // -1 means that no owner was asked for, and the writer then leaves the id alone.
    EXPECT_EQ(got->uid, -1);
    EXPECT_EQ(got->gid, -1);
  }

  ::corvane::CertificateInfo named;
  // The account root has id 0, a result that could not come from the default of -1.
  named.set_user("root");
  named.set_group("root");
  auto ids = getFileInfo(named);
  ASSERT_TRUE(ids.ok()) << ids.error().Message();
  EXPECT_EQ(ids->uid, 0);
  EXPECT_EQ(ids->gid, 0);
  // The group is still valid, so the error must come from the user lookup. Its text shows that a
  // missing account is reported as unknown and not as a failed call.
  named.set_user("no-such-user-here");
  auto unknown = getFileInfo(named);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "user: unknown user no-such-user-here");

  // Every file of the write gets the mode, and the owner when root runs
  // the test.
  auto m = X509Manager(::corvane::PKCS12, true);
  auto* info = m->endpoint.mutable_certificate_info();
  info->set_mode(0644);
  // Only a privileged process can give a file to another user, so ownership is checked just in
  // that case.
  bool root = geteuid() == 0;
  if (root) {
    // Numeric ids are used as given, with no account lookup, so this one need not belong to an
    // account on the machine.
    info->set_uid(65534);
    info->set_gid(65534);
  }
  ASSERT_FALSE(m->writeChain(base::Background(), FullChain(), &pki_->root));
  // With the key's bytes held and a PKCS #12 format, one call writes all six files.
  for (const char* f : {"service.crt", "service.key", "service-combined.pem", "root_ca.crt",
                        "password.txt", "service.p12"}) {
    struct stat st {};
    ASSERT_EQ(::stat((m->endpointDir() + "/" + f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 07777, 0644u) << f;
    if (root) {
      EXPECT_EQ(st.st_uid, 65534u) << f;
      EXPECT_EQ(st.st_gid, 65534u) << f;
    }
  }
  // A rewrite of an existing file takes the new mode too: the key never
  // lands in a file that kept looser permissions.
  info->set_mode(0600);
  ASSERT_FALSE(m->writeChain(base::Background(), FullChain(), &pki_->root));
  struct stat st {};
  ASSERT_EQ(::stat((m->endpointDir() + "/service.key").c_str(), &st), 0);
  // The file was 0644 before. The mode is set on the new temporary, so nothing of the old file's
  // permissions carries over.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(FilesTest, PKCS12ProfilesReadByTwoReaders) {
  struct Case {
    ::corvane::KeyFormat format;
    std::vector<std::string> wantInfo;  // lines of openssl pkcs12 -info
  };
  // The expected lines mirror the two profiles in marshalPKCS12Bundle. The MAC lengths are those
  // of the hashes: 32 bytes for SHA-256 and 20 for SHA-1.
  const Case cases[] = {
      {::corvane::PKCS12,
       {"MAC: sha256, Iteration 2048", "MAC length: 32, salt length: 16",
        "PKCS7 Encrypted data: PBES2, PBKDF2, AES-256-CBC, Iteration 2048, PRF hmacWithSHA256",
        "Shrouded Keybag: PBES2, PBKDF2, AES-256-CBC, Iteration 2048, PRF hmacWithSHA256"}},
      {::corvane::PKCS12_LEGACY,
       {"MAC: sha1, Iteration 1", "MAC length: 20, salt length: 8",
        "PKCS7 Encrypted data: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048",
        "Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::corvane::KeyFormat_Name(c.format));
    // Both formats write to the same endpoint folder, so the second case also replaces the bundle
    // and password of the first.
    auto m = X509Manager(c.format, true);
    ASSERT_FALSE(m->writeChain(base::Background(), FullChain(), &pki_->root));
    std::string dir = m->endpointDir();
    std::string password = ReadText(dir + "/password.txt");
    ASSERT_EQ(password.size(), 32u);
    // The range leaves out spaces and control characters. A line break in the password would
    // matter, as openssl's "file:" source reads just the first line.
    for (char ch : password) EXPECT_TRUE(ch >= 0x21 && ch <= 0x7e);
    EXPECT_EQ(log_.buffer->String().find(password), std::string::npos) << "password logged";

    auto info = Cmd({"openssl", "pkcs12", "-info", "-in", dir + "/service.p12", "-passin",
                     "file:" + dir + "/password.txt", "-nodes"});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    // openssl prints the -info details on the error stream and the certificates on standard
    // output, so the two are joined before the search.
    std::string all = info.out + info.err;
    for (const auto& line : c.wantInfo) EXPECT_NE(all.find(line), std::string::npos) << line << "\n" << all;
    // Leaf first, then the intermediate and the root.
    size_t leafAt = all.find("subject=CN = web.example"), intAt = all.find("subject=CN = Files Intermediate"),
           rootAt = all.find("subject=CN = Files Root");
    ASSERT_NE(leafAt, std::string::npos) << all;
    ASSERT_NE(intAt, std::string::npos);
    ASSERT_NE(rootAt, std::string::npos);
    EXPECT_LT(leafAt, intAt);
    EXPECT_LT(intAt, rootAt);

    // python3-cryptography as a second reader.
    auto py = Cmd({"/usr/bin/python3", "-c",
                   "import sys\n"
                   "from cryptography.hazmat.primitives.serialization import pkcs12\n"
                   "pw = open(sys.argv[2], 'rb').read()\n"
                   "k, c, extra = pkcs12.load_key_and_certificates(open(sys.argv[1], 'rb').read(), pw)\n"
                   "print(c.subject.rfc4514_string())\n"
                   "for e in extra: print(e.subject.rfc4514_string())\n"
                   "from cryptography.hazmat.primitives import serialization as s\n"
                   "f = lambda p: p.public_bytes(s.Encoding.DER, s.PublicFormat.SubjectPublicKeyInfo)\n"
                   "print(f(k.public_key()) == f(c.public_key()))\n",
                   dir + "/service.p12", dir + "/password.txt"});
    ASSERT_EQ(py.exitCode, 0) << py.err;
    // The first line is the certificate the reader paired with the key, and the next two are the
    // extra ones in their written order. The final True confirms that the key belongs to the leaf.
    EXPECT_EQ(py.out, "CN=web.example\nCN=Files Intermediate\nCN=Files Root\nTrue\n");

    // A second write makes a new password that opens the new bundle.
    ASSERT_FALSE(m->writeChain(base::Background(), FullChain(), &pki_->root));
    // The password is drawn anew for each bundle, so two writes must not share one.
    EXPECT_NE(ReadText(dir + "/password.txt"), password);
    auto again = Cmd({"openssl", "pkcs12", "-in", dir + "/service.p12", "-passin",
                      "file:" + dir + "/password.txt", "-noout"});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    // Earlier writes have logged the same message, so the last record is the one that belongs to
    // this write.
    EXPECT_EQ(log_.WithMessage("files written").back()["p12Name"], dir + "/service.p12");
  }
}

// A signer whose key stays where it is.
class StoreSigner final : public keys::Signer {
 public:
  // The class derives from Signer alone, so both casts in marshalPKCS12Bundle fail although the
  // wrapped signer holds a real key.
  explicit StoreSigner(std::shared_ptr<keys::Signer> s) : s_(std::move(s)) {}
  keys::PublicKey Public() const override { return s_->Public(); }
  base::Result<keys::Bytes> Sign(std::span<const uint8_t> d, const keys::SignerOpts& o) override {
    return s_->Sign(d, o);
  }

 private:
  std::shared_ptr<keys::Signer> s_;
};

TEST_F(FilesTest, FailuresLeaveWholeFiles) {
  auto m = X509Manager(::corvane::PKCS12, true);
  std::string dir = m->endpointDir();
  ASSERT_FALSE(m->writeChain(base::Background(), FullChain(), &pki_->root));
  std::string oldPassword = ReadText(dir + "/password.txt"), oldBundle = ReadText(dir + "/service.p12");

  // A key that cannot leave its store: chain, key and root are written,
  // the bundle fails and the old bundle and its password stay together.
  m->signer = std::make_shared<StoreSigner>(pki_->signer);
  // The chain is just the leaf this time, so the check on service.crt below can tell the new file
  // from the one of the first write.
  base::Error err = m->writeChain(base::Background(), {pki_->leaf}, &pki_->root);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("error encoding PKCS #12 bundle: ", 0), 0u) << err.Message();
  EXPECT_EQ(ReadText(dir + "/service.crt"), ReadText(pki_->P("leaf.pem")));
  EXPECT_EQ(ReadText(dir + "/password.txt"), oldPassword);
  EXPECT_EQ(ReadText(dir + "/service.p12"), oldBundle);

  // A bundle that cannot be put in place takes its new password back.
  m->signer = pki_->signer;
  fs::remove(dir + "/service.p12");
  // A plain file cannot be renamed over a folder. Staging beside it still works, so the bundle
  // fails only at its commit, after the new password is already in place.
  fs::create_directories(dir + "/service.p12/blocker");
  WriteText(dir + "/password.txt", "previous-password");
  err = m->writeChain(base::Background(), FullChain(), &pki_->root);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("error writing PKCS #12 bundle: ", 0), 0u) << err.Message();
  EXPECT_EQ(ReadText(dir + "/password.txt"), "previous-password");
  fs::remove_all(dir + "/service.p12");

  // A key path in a missing folder fails at the key; the chain written
  // before it is whole and the old key file is untouched.
  m->endpoint.mutable_certificate_info()->set_key_file(dir + "/missing/service.key");
  // The temporary is made in the target's folder, so a missing folder fails as soon as the key is
  // staged. The chain goes first and is already replaced by then.
  err = m->writeChain(base::Background(), {pki_->leaf}, &pki_->root);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("failed to write x509 key for \"web\": ", 0), 0u) << err.Message();
  EXPECT_EQ(ReadText(dir + "/service.crt"), ReadText(pki_->P("leaf.pem")));
  EXPECT_EQ(ReadText(dir + "/service.key"), pki_->keyPEM);

  // An unknown format.
  auto bad = marshalPKCS12Bundle(::corvane::PKCS8, FullChain(), pki_->signer, {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "unexpected key format \"PKCS8\"");
}

TEST_F(FilesTest, WritesThroughNoSymbolicLink) {
  auto m = X509Manager(::corvane::DEFAULT, true);
  std::string dir = m->endpointDir();
  WriteText(dir_ / "elsewhere", "keep me");
  // The link sits where the key will go. Opening that path for writing would have put the key into
  // the file it points to, whereas the rename replaces the link itself.
  fs::create_symlink(dir_ / "elsewhere", dir + "/service.key");
  ASSERT_FALSE(m->writeChain(base::Background(), FullChain(), &pki_->root));
  EXPECT_EQ(ReadText(dir_ / "elsewhere"), "keep me");
  EXPECT_FALSE(fs::is_symlink(dir + "/service.key"));
  EXPECT_EQ(ReadText(dir + "/service.key"), pki_->keyPEM);
}

TEST_F(FilesTest, SSHLinesAndTheCertificateOnDisk) {
  // A host certificate signed by ssh-keygen.
  for (const char* n : {"ca", "host"}) {
    auto r = Cmd({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir_ / n).string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  // "-h" makes it a host certificate and "-z" sets the serial that is looked for later. ssh-keygen
  // puts the result beside the key as host-cert.pub.
  auto r = Cmd({"ssh-keygen", "-q", "-s", (dir_ / "ca").string(), "-I", "orig", "-h", "-n",
                "host.example", "-z", "77", (dir_ / "host.pub").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string certLine = ReadText(dir_ / "host-cert.pub");
  // The line is type, key and comment divided by blanks. Cutting out the middle field gives the
  // raw certificate without using the parser under test.
  std::string b64 = certLine.substr(certLine.find(' ') + 1);
  b64 = b64.substr(0, b64.find_first_of(" \n"));
  auto raw = templatefuncs::Base64Decode(b64);
  ASSERT_TRUE(raw.ok());
  auto cert = sshutil::ParseCertificateWire(std::span(reinterpret_cast<const uint8_t*>(raw->data()), raw->size()));
  ASSERT_TRUE(cert.ok());

  Manager m;
  m.defaultPath = (dir_ / "certificates").string();
  m.endpoint.set_name("ssh");
  m.endpoint.mutable_certificate_info()->set_type(::corvane::SSH_HOST);
  fs::create_directories(m.endpointDir());
  auto text = marshalSSHCertificate(*cert, "host.example");
  ASSERT_TRUE(text.ok());
  // Marshalling the parsed certificate must give back the same bytes; only the comment differs
  // from ssh-keygen's line.
  EXPECT_EQ(*text, certLine.substr(0, certLine.find(' ')) + " " + b64 + " host.example\n");
  ASSERT_FALSE(writeFileMode(m.sshCertificatePath(), *text, 0640));
  auto listed = Cmd({"ssh-keygen", "-L", "-f", m.sshCertificatePath()});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_NE(listed.out.find("Serial: 77"), std::string::npos) << listed.out;

  auto key = m.diskSSHCertificateKey();
  ASSERT_TRUE(key.ok()) << key.error().Message();
  auto hostPub = sshutil::PublicKey::ParseAuthorizedKey(ReadText(dir_ / "host.pub"));
  ASSERT_TRUE(hostPub.ok());
  auto want = sshutil::CryptoPublicKey(*hostPub);
  ASSERT_TRUE(want.ok());
  // Compares with the host's own public key, so a mix-up with the signing authority's key would
  // show.
  EXPECT_TRUE(key->Equal(*want));

  // A plain public key where the certificate should be.
  EXPECT_EQ(marshalSSHPublicKey(*hostPub, "host.example"), hostPub->AuthorizedKey() + " host.example\n");
  // Replaces the certificate with a well-formed line of the wrong kind, so that the type check
  // fails and not the parsing.
  ASSERT_FALSE(writeFileMode(m.sshCertificatePath(), ReadText(dir_ / "host.pub"), 0640));
  auto plain = m.diskSSHCertificateKey();
  ASSERT_FALSE(plain.ok());
  EXPECT_NE(plain.error().Message().find("not an SSH certificate"), std::string::npos)
      << plain.error().Message();
  // With no file there the read error must reach the caller.
  fs::remove(m.sshCertificatePath());
  EXPECT_FALSE(m.diskSSHCertificateKey().ok());
}

TEST(MaximumLifetimeTest, EarliestExpiryLessAMinute) {
  x509::Certificate a, b;
  a.NotAfter = x509::Time::FromCivil(2030, 1, 1, 12, 0, 0);
  // The earlier expiry is in the second certificate, so taking just the first one would fail the
  // test.
  b.NotAfter = x509::Time::FromCivil(2030, 1, 1, 11, 0, 0);
  base::Time now = x509::Time::FromCivil(2030, 1, 1, 10, 0, 0, 700000000).ToBase();
  auto [earliest, max] = getMaximumLifetime(now, {a, b});
  EXPECT_EQ(earliest, b.NotAfter);
  // From 10:00:00 to 11:00:00 less one minute. The 0.7 seconds of now must not shorten it to 58
  // minutes and 59.3 seconds.
  EXPECT_EQ(max, std::chrono::minutes(59));
  auto [zero, unlimited] = getMaximumLifetime(now, {});
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(unlimited, base::Duration::max());
}

}  // namespace
}  // namespace klev::endpoint

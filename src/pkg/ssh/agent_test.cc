// The built-in SSH agent driven by OpenSSH's own tools: ssh-add lists,
// removes, locks and unlocks, ssh-keygen -Y signs through it, a caller of
// another uid (setpriv) is refused, and the keyring's certificate entries
// follow renewals.
#include "pkg/ssh/agent.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/base64.h"
#include "crypto/keyutil/keyutil.h"
#include "crypto/tpm/testing/process.h"
#include "crypto/kms/kms.h"
#include "internal/connserve/testing.h"
#include "internal/socket/socket.h"
#include "slog/text_handler.h"
#include "slog/writer.h"
#include "internal/testenv/ports.h"
#include "vistrolix/logware/budget.h"

namespace klev::ssh {
namespace {

namespace fs = std::filesystem;

// The outcome of one finished command: code is its exit status, or -1 when tpmtest::Run itself
// failed. In that case out is empty and err holds the failure's message, so printing err explains
// both kinds of failure.
struct Ran {
  int code;
  std::string out, err;
};

// Commands that must reach the test's agent are given env_, which carries SSH_AUTH_SOCK. Calls
// that only make keys, sign certificates with the CA file or verify signatures leave env empty.
Ran Cmd(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
  auto r = tpmtest::Run(argv, env);
  if (!r.ok()) return {-1, "", r.error().Message()};
  return {r->exitCode, r->out, r->err};
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the XXXXXX in place, so the template has to be a writable string. The
    // pointer it returns points into t, and path_ copies the text before t goes away.
    std::string t = (fs::temp_directory_path() / "sshagent-test-XXXXXX").string();
    path_ = mkdtemp(t.data());
  }
  ~TempDir() {
    // The error_code overload reports a failure instead of throwing, which matters because an
    // exception leaving a destructor ends the process.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path path_;
};

// A user certificate signed by a CA key of the test, with ssh-keygen.
sshutil::SSHCertificate Certify(const fs::path& dir, const std::shared_ptr<keys::Signer>& key,
                                const std::string& id, const std::string& validity) {
  // The first call in a directory makes the CA and later calls reuse it, so the certificates of
  // one test share an issuer. The empty -N gives the CA no passphrase, which would otherwise be
  // prompted for.
  if (!fs::exists(dir / "ca")) {
    EXPECT_EQ(Cmd({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir / "ca").string()}).code, 0);
  }
  auto pub = *sshutil::NewPublicKey(key->Public());
  // ssh-keygen derives the certificate's file name from the public key's: id "first" gives
  // first.pub and then first-cert.pub. Distinct ids therefore let one key hold several
  // certificates in the same directory.
  std::ofstream(dir / (id + ".pub")) << pub.AuthorizedKey() << " " << id << "\n";
  // The validity goes to -V as it is. "-1m:+1h" starts a minute ago and ends an hour from now, so
  // a certificate is already valid when the agent gets it.
  auto r = Cmd({"ssh-keygen", "-q", "-s", (dir / "ca").string(), "-I", id, "-n", "tester", "-V",
                validity, (dir / (id + ".pub")).string()});
  EXPECT_EQ(r.code, 0) << r.err;
  std::ifstream f(dir / (id + "-cert.pub"));
  std::string type, b64;
  // The certificate file is one line of type, base64 and comment. Only the second field is the
  // wire form, so the type is read just to step over it.
  f >> type >> b64;
  auto wire = base::Base64Decode(b64);
  auto cert = sshutil::ParseCertificateWire(*wire);
  EXPECT_TRUE(cert.ok()) << cert.error().Message();
  return *cert;
}

// Serves a real Agent on a socket from a second thread. Tests reach the same keyring from two
// sides: in process through agent_->keyring(), and through OpenSSH's tools run with env_, so what
// one side adds or removes can be checked from the other.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sock_ = (dir_.path_ / "agent.sock").string();
    // The keyring's clock runs skew_ seconds ahead, so lifetimes can run
    // out without waiting.
    auto skew = skew_;
    // The lambda holds its own reference to the counter, so the clock works for as long as the
    // keyring does. The counter is atomic because the test stores to it while the agent's threads
    // read the time: with 65 stored, the keyring sees the real time plus 65 seconds.
    agent_ = std::make_shared<Agent>(slog::Logger{}, std::make_shared<Keyring>([skew] {
      return std::chrono::system_clock::now() + std::chrono::seconds(skew->load());
    }));
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    // Listen blocks until the context ends, hence the thread. listenErr_ is written there without
    // a lock, so a test may read it only after joining listener_.
    listener_ = std::thread([this, ctx = ctx] { listenErr_ = agent_->Listen(ctx, sock_); });
    // The socket's appearance is the sign that the agent is up; the wait is at most 200 times 25
    // ms, 5 seconds. If the assertion after it fails, the test body is skipped but TearDown still
    // runs and joins the thread.
    for (int i = 0; i < 200 && !fs::exists(sock_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(fs::exists(sock_));
    env_ = {{"SSH_AUTH_SOCK", sock_}};
  }
  void TearDown() override {
    // Cancelling has to come before the join, which would otherwise wait for a Listen that nothing
    // ends. Some tests have already cancelled and joined by themselves, so the thread is joined
    // only if it still can be.
    cancel_();
    if (listener_.joinable()) listener_.join();
  }
  // Runs ssh-add against the fixture's agent with whatever arguments it gets, so despite the name
  // it also lists (-l, -L) and removes (-d, -D).
  Ran Add(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ssh-add"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Cmd(argv, env_);
  }

  // Members are destroyed in reverse order, so the agent, whose destructor waits for its
  // connections, is gone before the folder that holds its socket is deleted.
  TempDir dir_;
  std::string sock_;
  std::shared_ptr<std::atomic<int64_t>> skew_ = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<Agent> agent_;
  base::CancelFunc cancel_;
  std::thread listener_;
  base::Error listenErr_;
  std::map<std::string, std::string> env_;
};

TEST_F(AgentTest, OpenSSHToolsListSignRemoveLockAndUnlock) {
  // The mask keeps the set-id and sticky bits as well as the nine access bits, so the comparison
  // demands exactly 0600.
  EXPECT_EQ(fs::status(sock_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto empty = Add({"-l"});
  // ssh-add exits with 1 when the agent answers with an empty list and with 2 when it cannot reach
  // an agent, so 1 also proves that the socket works.
  EXPECT_EQ(empty.code, 1) << "no identities: " << empty.out << empty.err;

  auto ec = *keyutil::GenerateSigner("EC", "P-256", 0);
  auto rsa = *keyutil::GenerateSigner("RSA", "", 2048);
  // A base::Error is true when it holds an error, so ASSERT_FALSE here and in the rest of the file
  // means that the call succeeded.
  ASSERT_FALSE(agent_->keyring().Add({.PrivateKey = ec, .Comment = "ec-key"}));
  ASSERT_FALSE(agent_->keyring().Add({.PrivateKey = rsa, .Comment = "rsa-key"}));
  auto listed = Add({"-L"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  auto ecPub = sshutil::NewPublicKey(ec->Public())->AuthorizedKey();
  auto rsaPub = sshutil::NewPublicKey(rsa->Public())->AuthorizedKey();
  // AuthorizedKey gives the type and the base64 without a comment. Appending the entry's comment
  // builds the whole line that ssh-add -L should print.
  EXPECT_NE(listed.out.find(ecPub + " ec-key"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find(rsaPub + " rsa-key"), std::string::npos) << listed.out;
  auto fps = Add({"-l"});
  EXPECT_EQ(fps.code, 0);
  EXPECT_NE(fps.out.find("SHA256:"), std::string::npos);

  // ssh-keygen -Y sign with the public key file signs through the agent
  // (RSA asks for rsa-sha2-512), and -Y verify checks it.
  for (auto [name, pub] : {std::pair{"ec", ecPub}, std::pair{"rsa", rsaPub}}) {
    SCOPED_TRACE(name);
    fs::path pubFile = dir_.path_ / (std::string(name) + ".pub");
    fs::path msg = dir_.path_ / "message";
    std::ofstream(pubFile) << pub << "\n";
    std::ofstream(msg) << "hello";
    // No private key was ever written beside this public key file, since both keys were generated
    // in memory, so the signature can only come from the agent. ssh-keygen writes it to
    // message.sig.
    auto s = Cmd({"ssh-keygen", "-Y", "sign", "-n", "file", "-f", pubFile.string(), msg.string()},
                 env_);
    ASSERT_EQ(s.code, 0) << s.err;
    fs::path allowed = dir_.path_ / "allowed";
    // An allowed-signers line ties a name to a key. Verification passes only if -I names "tester"
    // and -n repeats the namespace used for signing, here "file".
    std::ofstream(allowed) << "tester " << pub << "\n";
    // A shell runs the verification because ssh-keygen -Y verify reads the signed message from
    // standard input.
    auto v = Cmd({"sh", "-c",
                  "ssh-keygen -Y verify -f " + allowed.string() + " -I tester -n file -s " +
                      msg.string() + ".sig < " + msg.string()});
    EXPECT_EQ(v.code, 0) << v.out << v.err;
    // Both rounds sign the same message path, so the signature is deleted to let the second round
    // write its own and not meet the first one's.
    fs::remove(msg.string() + ".sig");
  }

  // Remove one by its public key file, lock and unlock.
  fs::path ecFile = dir_.path_ / "ec.pub";
  // ec.pub was written by the first round of the loop above. Removing that key leaves the RSA one,
  // hence the size of 1, and that key is the one whose survival is checked after the unlock.
  auto d = Add({"-d", ecFile.string()});
  EXPECT_EQ(d.code, 0) << d.err;
  EXPECT_EQ(agent_->keyring().List()->size(), 1u);
  // ssh-add -x and -X read the passphrase through SSH_ASKPASS.
  fs::path askpass = dir_.path_ / "askpass";
  // The script prints whatever PASSPHRASE holds. Locking asks for the passphrase twice, and the
  // script gives the same answer both times.
  std::ofstream(askpass) << "#!/bin/sh\necho \"$PASSPHRASE\"\n";
  fs::permissions(askpass, fs::perms::owner_all);
  auto withPass = [&](const std::string& pass) {
    // A copy is changed, so the passphrase settings do not leak into later commands that use env_.
    auto env = env_;
    env["SSH_ASKPASS"] = askpass.string();
    // "force" makes ssh-add use the askpass program even when the test runs from a terminal, where
    // it would otherwise prompt on the screen and wait.
    env["SSH_ASKPASS_REQUIRE"] = "force";
    env["DISPLAY"] = ":0";
    env["PASSPHRASE"] = pass;
    return env;
  };
  auto lock = Cmd({"ssh-add", "-x"}, withPass("pw"));
  ASSERT_EQ(lock.code, 0) << lock.out << lock.err;
  auto whileLocked = Add({"-l"});
  EXPECT_NE(whileLocked.code, 0) << "a locked agent lists nothing: " << whileLocked.out;
  // This goes around the protocol, which shows that the keyring itself refuses an add while locked
  // and not just the request handler.
  EXPECT_TRUE(agent_->keyring().Add({.PrivateKey = ec, .Comment = "x"}));
  EXPECT_NE(Add({"-D"}).code, 0) << "a locked agent removes nothing";
  // A failed unlock must leave the lock in place and the right passphrase usable, which the next
  // unlock with "pw" then shows.
  EXPECT_NE(Cmd({"ssh-add", "-X"}, withPass("no")).code, 0) << "a wrong passphrase";
  auto unlock = Cmd({"ssh-add", "-X"}, withPass("pw"));
  EXPECT_EQ(unlock.code, 0) << unlock.out << unlock.err;
  // Exit code 0 needs at least one key in the list, so it also shows that the RSA key outlived the
  // lock and the refused ssh-add -D.
  EXPECT_EQ(Add({"-l"}).code, 0);

  auto all = Add({"-D"});
  EXPECT_EQ(all.code, 0) << all.err;
  EXPECT_TRUE(agent_->keyring().List()->empty());
}

// Signs a message through the agent with the public key file and verifies
// the signature: the agent holds the private key that goes with it.
void SignsThroughAgent(const fs::path& dir, const fs::path& pubFile,
                       const std::map<std::string, std::string>& env) {
  // The function returns void because the ASSERT macros below return from it on failure. Such a
  // failure ends this helper but not the test that called it, which goes on with its own checks.
  fs::path msg = dir / "message";
  std::ofstream(msg) << "hello";
  fs::remove(msg.string() + ".sig");
  auto s = Cmd({"ssh-keygen", "-Y", "sign", "-n", "file", "-f", pubFile.string(), msg.string()},
               env);
  ASSERT_EQ(s.code, 0) << s.err;
  std::string type, b64;
  // Only type and key are taken. The comment, the third field of the public key file, is left out
  // of the allowed-signers line built from them.
  std::ifstream(pubFile) >> type >> b64;
  fs::path allowed = dir / "allowed";
  std::ofstream(allowed) << "tester " << type << " " << b64 << "\n";
  auto v = Cmd({"sh", "-c",
                "ssh-keygen -Y verify -f " + allowed.string() + " -I tester -n file -s " +
                    msg.string() + ".sig < " + msg.string()});
  EXPECT_EQ(v.code, 0) << v.out << v.err;
}

// ssh-add <keyfile> hands the agent the private key of every key type
// OpenSSH writes; the agent lists it as the .pub file has it and signs with
// it, and ssh-add -d takes it out again.
TEST_F(AgentTest, SSHAddAddsKeysOfEveryType) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  // The EC sizes are separate cases because each curve has its own key type name and its own
  // lengths on the wire, so one passing says little about the others.
  for (const Case& c : std::vector<Case>{{"ed25519", {"-t", "ed25519"}},
                                         {"ecdsa256", {"-t", "ecdsa", "-b", "256"}},
                                         {"ecdsa384", {"-t", "ecdsa", "-b", "384"}},
                                         {"ecdsa521", {"-t", "ecdsa", "-b", "521"}},
                                         {"rsa", {"-t", "rsa", "-b", "2048"}}}) {
    SCOPED_TRACE(c.name);
    fs::path key = dir_.path_ / c.name;
    // The comment given with -C is stored in the private key file and ssh-add passes it on. That
    // is how the listing below can be expected to end in, say, "rsa-comment".
    std::vector<std::string> gen{"ssh-keygen", "-q", "-N", "", "-C", c.name + "-comment", "-f",
                                 key.string()};
    gen.insert(gen.end(), c.args.begin(), c.args.end());
    ASSERT_EQ(Cmd(gen).code, 0);
    auto added = Add({key.string()});
    ASSERT_EQ(added.code, 0) << added.out << added.err;
    std::string type, b64;
    std::ifstream(key.string() + ".pub") >> type >> b64;
    auto listed = Add({"-L"});
    EXPECT_NE(listed.out.find(type + " " + b64 + " " + c.name + "-comment"), std::string::npos)
        << listed.out;
    SignsThroughAgent(dir_.path_, key.string() + ".pub", env_);
    auto removed = Add({"-d", key.string() + ".pub"});
    EXPECT_EQ(removed.code, 0) << removed.err;
    // The list must be empty again at the end of a round, so that the next key type starts from an
    // empty keyring and cannot pass on an earlier entry.
    EXPECT_TRUE(agent_->keyring().List()->empty());
  }
}

// A key file with a certificate beside it (key-cert.pub) is added twice by
// ssh-add: the bare key and the certified key, which an sshd trusting the
// CA would take; -d removes both.
TEST_F(AgentTest, SSHAddAddsTheCertificateBesideTheKey) {
  for (std::string kind : {"ed25519", "ecdsa", "rsa"}) {
    SCOPED_TRACE(kind);
    fs::path key = dir_.path_ / ("user-" + kind);
    ASSERT_EQ(Cmd({"ssh-keygen", "-q", "-N", "", "-t", kind, "-f", key.string()}).code, 0);
    // The first round makes the CA and the other two reuse it.
    if (!fs::exists(dir_.path_ / "ca")) {
      ASSERT_EQ(Cmd({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                     (dir_.path_ / "ca").string()}).code, 0);
    }
    // The certificate is written next to the key, as user-ed25519-cert.pub for the first kind,
    // which is where ssh-add looks for one when it is given the private key.
    auto signedCert = Cmd({"ssh-keygen", "-q", "-s", (dir_.path_ / "ca").string(), "-I", "id",
                           "-n", "tester", "-V", "-1m:+1h", key.string() + ".pub"});
    ASSERT_EQ(signedCert.code, 0) << signedCert.err;
    auto added = Add({key.string()});
    ASSERT_EQ(added.code, 0) << added.out << added.err;
    EXPECT_NE((added.out + added.err).find("Certificate added"), std::string::npos)
        << added.out << added.err;
    std::string certLine;
    std::ifstream(key.string() + "-cert.pub") >> certLine;
    // ssh-add sends the bare key first and then the certified one, and the list keeps that order,
    // so index 1 is the certificate.
    auto keys = *agent_->keyring().List();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_TRUE(sshutil::IsCertificateType(keys[1].format)) << keys[1].format;
    auto cert = sshutil::ParseCertificateWire(keys[1].blob);
    ASSERT_TRUE(cert.ok()) << cert.error().Message();
    EXPECT_EQ(cert->key_id, "id");
    // The certified key signs: the certificate entry finds its key.
    auto sig = agent_->keyring().Sign(keys[1].blob, Bytes{1, 2, 3}, kSignatureFlagRsaSha512);
    ASSERT_TRUE(sig.ok()) << sig.error().Message();
    // VerifySignature returns an error, so false means that the signature is good. It is checked
    // against the key inside the certificate, which ties the private key the entry signs with to
    // the key the CA certified.
    EXPECT_FALSE(sshutil::VerifySignature(cert->key, Bytes{1, 2, 3}, *sig));
    auto removed = Add({"-d", key.string()});
    EXPECT_EQ(removed.code, 0) << removed.err;
    EXPECT_TRUE(agent_->keyring().List()->empty());
  }
}

// ssh-add -t gives the key a lifetime; -c asks for a confirmation that
// nobody could give here, so the key is refused rather than used
// unconfirmed; a locked agent takes nothing.
TEST_F(AgentTest, SSHAddConstraints) {
  fs::path key = dir_.path_ / "k";
  ASSERT_EQ(Cmd({"ssh-keygen", "-q", "-N", "", "-t", "ed25519", "-f", key.string()}).code, 0);
  auto timed = Add({"-t", "60", key.string()});
  ASSERT_EQ(timed.code, 0) << timed.err;
  EXPECT_EQ(agent_->keyring().List()->size(), 1u);
  // The keyring's clock now reads 55 seconds ahead, which leaves about 5 of the 60 for the
  // commands to run in. At 65 the lifetime is over however fast they ran.
  skew_->store(55);
  EXPECT_EQ(Add({"-l"}).code, 0) << "still there before its minute is up";
  skew_->store(65);
  // Exit code 1 is an agent that answers with no identities, so the key expired and the agent did
  // not fail.
  EXPECT_EQ(Add({"-l"}).code, 1) << "gone after it";

  auto confirm = Add({"-c", key.string()});
  EXPECT_NE(confirm.code, 0) << confirm.out << confirm.err;
  // A refused add must not leave an entry behind. The timed key from before cannot blur this
  // check, since it is past its lifetime.
  EXPECT_TRUE(agent_->keyring().List()->empty());

  const uint8_t pw[] = {'p'};
  ASSERT_FALSE(agent_->keyring().Lock(pw));
  EXPECT_NE(Add({key.string()}).code, 0);
  ASSERT_FALSE(agent_->keyring().Unlock(pw));
  // The list can be read only after the unlock, because a locked keyring refuses it. Its being
  // empty shows that the add made under the lock was dropped and not kept for later.
  EXPECT_TRUE(agent_->keyring().List()->empty());
}

TEST_F(AgentTest, AddCertificateKeepsOneCertificatePerService) {
  auto key = *keyutil::GenerateSigner("EC", "P-256", 0);
  auto other = *keyutil::GenerateSigner("EC", "P-256", 0);
  // A plain key that happens to carry the service's name.
  ASSERT_FALSE(agent_->keyring().Add({.PrivateKey = other, .Comment = "svc"}));
  // A client's key and certificate of the same name, added with ssh-add.
  fs::path client = dir_.path_ / "client";
  ASSERT_EQ(Cmd({"ssh-keygen", "-q", "-N", "", "-t", "ed25519", "-C", "svc", "-f",
                 client.string()}).code, 0);
  ASSERT_EQ(Cmd({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir_.path_ / "ca").string()})
                .code, 0);
  ASSERT_EQ(Cmd({"ssh-keygen", "-q", "-s", (dir_.path_ / "ca").string(), "-I", "client", "-n",
                 "tester", "-V", "-1m:+1h", client.string() + ".pub"}).code, 0);
  auto added = Add({client.string()});
  ASSERT_EQ(added.code, 0) << added.err;
  std::string clientLine;
  // The same string is read twice, so the key type is overwritten and the base64 field is what
  // stays. It is compared below with each listed blob in base64.
  std::ifstream(client.string() + "-cert.pub") >> clientLine >> clientLine;
  auto first = Certify(dir_.path_, key, "first", "-1m:+1h");
  // Two certificates for one key stand for a renewal. The second call replaces the bare key's
  // entry, which has the same public key, adds its own certificate and then takes out the first
  // one.
  ASSERT_FALSE(agent_->AddCertificate(base::Background(), first, key, "svc"));
  auto second = Certify(dir_.path_, key, "second", "-1m:+2h");
  ASSERT_FALSE(agent_->AddCertificate(base::Background(), second, key, "svc"));

  auto keys = *agent_->keyring().List();
  int certs = 0, plain = 0;
  bool clientKept = false;
  for (const auto& k : keys) {
    // Everything in this test carries the name "svc", so it is not the comment that decides what a
    // renewal may remove. The loop sorts the entries by key format and by whose certificate it is.
    if (k.comment != "svc") continue;
    if (!sshutil::IsCertificateType(k.format)) {
      ++plain;
    } else if (base::Base64Encode(k.blob) == clientLine) {
      clientKept = true;
    } else {
      ++certs;
      EXPECT_EQ(k.blob, *second.Marshal()) << "the newest certificate stays";
    }
  }
  EXPECT_EQ(certs, 1);
  EXPECT_TRUE(clientKept) << "a client's certificate of the same name is the client's";
  // The three are the key added directly, the bare key that ssh-add sent along with the client's
  // certificate, and the service's own bare key, which was added twice but is listed once.
  EXPECT_EQ(plain, 3) << "the bare keys and the plain key of the same name survive";

  // ssh-add -L shows the certificate line as ssh-keygen wrote it.
  auto listed = Add({"-L"});
  std::string certLine;
  std::ifstream(dir_.path_ / "second-cert.pub") >> certLine;
  EXPECT_NE(listed.out.find(certLine), std::string::npos) << listed.out;
}

// The SSH agent for VPN keys: one bare key per service, the renewed
// endpoint's, living as long as its certificate; a client's key of the
// same name and another service's entries stay. ssh-add -L lists what a
// client (strongSwan) sees.
TEST_F(AgentTest, AddKeyKeepsOneKeyPerServiceThroughRenewals) {
  fs::path client = dir_.path_ / "client";
  ASSERT_EQ(Cmd({"ssh-keygen", "-q", "-N", "", "-t", "ed25519", "-C", "corp-vpn", "-f",
                 client.string()}).code, 0);
  ASSERT_EQ(Add({client.string()}).code, 0);
  auto sshKey = *keyutil::GenerateSigner("EC", "P-256", 0);
  auto cert = Certify(dir_.path_, sshKey, "ssh", "-1m:+1h");
  ASSERT_FALSE(agent_->AddCertificate(base::Background(), cert, sshKey, "ssh-user"));

  auto old = *keyutil::GenerateSigner("RSA", "", 2048);
  auto renewed = *keyutil::GenerateSigner("RSA", "", 2048);
  // The expiry times are counted from the real clock. The skew is still 0 here, so the keyring's
  // clock agrees with it.
  const base::Time now = std::chrono::system_clock::now();
  // The calls are a first issue, a renewal with a new key and a renewal that keeps its key. The
  // second must drop the old key; the third must not drop the key it has just added, and must move
  // its end from two hours to three.
  ASSERT_FALSE(agent_->AddKey(base::Background(), old, "corp-vpn", now + std::chrono::hours(1)));
  ASSERT_FALSE(agent_->AddKey(base::Background(), renewed, "corp-vpn", now + std::chrono::hours(2)));
  // The same key again, as a renewal that keeps its key adds it.
  ASSERT_FALSE(agent_->AddKey(base::Background(), renewed, "corp-vpn", now + std::chrono::hours(3)));

  const auto line = [](const std::shared_ptr<keys::Signer>& k) {
    return sshutil::NewPublicKey(k->Public())->AuthorizedKey();
  };
  std::string clientLine;
  std::getline(std::ifstream(client.string() + ".pub"), clientLine);
  auto listed = Add({"-L"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(listed.out.find(line(old)), std::string::npos) << "the old key left";
  EXPECT_NE(listed.out.find(line(renewed) + " corp-vpn\n"), std::string::npos) << listed.out;
  // Cutting at the last space removes the comment, so "ssh-ed25519 <base64> corp-vpn" is searched
  // for as its type and base64 alone.
  EXPECT_NE(listed.out.find(clientLine.substr(0, clientLine.rfind(' '))), std::string::npos)
      << "a client's key of the same name is the client's";
  EXPECT_NE(listed.out.find(line(sshKey) + " ssh-user\n"), std::string::npos) << listed.out;
  // One line per entry: the client's key, the ssh-user key, its certificate and the renewed VPN
  // key. An old key left behind or an entry listed twice would make it five.
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 4) << listed.out;

  // Past the first two lifetimes, within the third.
  skew_->store(2 * 3600 + 5);
  EXPECT_NE(Add({"-L"}).out.find(line(renewed)), std::string::npos);
  skew_->store(3 * 3600 + 5);
  EXPECT_EQ(Add({"-L"}).out.find(line(renewed)), std::string::npos);

  // One second before the start of the test is in the past on the real clock and on the skewed one
  // alike. The name is checked in the message because it tells which service's key was refused.
  base::Error expired = agent_->AddKey(base::Background(), renewed, "corp-vpn",
                                       now - std::chrono::seconds(1));
  EXPECT_EQ(expired.Message(), "the certificate of \"corp-vpn\" has expired");
}

TEST(KeyringTest, LifetimesFromTheCertificate) {
  // No socket is needed here: the agent is used in process on a keyring whose clock the test sets
  // by hand. One thread does everything, so the clock is a plain value and not an atomic one.
  TempDir dir;
  base::Time now = std::chrono::system_clock::now();
  auto clock = std::make_shared<base::Time>(now);
  auto keyring = std::make_shared<Keyring>([clock] { return *clock; });
  Agent agent({}, keyring);
  auto key = *keyutil::GenerateSigner("EC", "P-256", 0);
  auto cert = Certify(dir.path_, key, "hour", "-1m:+1h");
  ASSERT_FALSE(agent.AddCertificate(base::Background(), cert, key, "svc"));
  // AddCertificate makes two entries, the bare key and the key with its certificate, and both take
  // their lifetime from the certificate.
  EXPECT_EQ(keyring->List()->size(), 2u);
  *clock = now + std::chrono::seconds(3600 - 5);
  // The checks at 3595 and 3605 seconds leave 5 seconds on each side of the hour, since the
  // certificate is made a moment after now was read and its times are whole seconds.
  EXPECT_EQ(keyring->List()->size(), 2u) << "both entries live about an hour";
  *clock = now + std::chrono::seconds(3600 + 5);
  EXPECT_TRUE(keyring->List()->empty()) << "and both leave together";
  // Signers has to leave expired entries out as List does, or a caller could still sign with a key
  // that is no longer listed.
  EXPECT_TRUE(keyring->Signers()->empty());

  // The clock stays an hour ahead from the part above, which makes no difference to a certificate
  // without an end.
  auto forever = Certify(dir.path_, key, "forever", "always:forever");
  ASSERT_FALSE(agent.AddCertificate(base::Background(), forever, key, "svc"));
  *clock = now + std::chrono::hours(24 * 365 * 50);
  EXPECT_EQ(keyring->List()->size(), 2u) << "a certificate valid for ever has no limit";

  auto expired = Certify(dir.path_, key, "expired", "20000101:20000102");
  EXPECT_TRUE(agent.AddCertificate(base::Background(), expired, key, "svc"));

  const uint8_t pw[] = {'x'};
  // The same call that succeeded above now has to return an error because of the lock alone, with
  // a certificate that is valid on the real clock.
  ASSERT_FALSE(keyring->Lock(pw));
  auto fresh = Certify(dir.path_, key, "fresh", "-1m:+1h");
  EXPECT_TRUE(agent.AddCertificate(base::Background(), fresh, key, "svc"))
      << "a locked keyring refuses the first add";
}

TEST_F(AgentTest, ACallerOfAnotherUidIsRefused) {
  // Without root the test could not start a process under another uid, so it is skipped and not
  // counted as passed.
  if (geteuid() != 0) GTEST_SKIP() << "setpriv needs root to change the uid";
  auto key = *keyutil::GenerateSigner("EC", "P-256", 0);
  ASSERT_FALSE(agent_->keyring().Add({.PrivateKey = key, .Comment = "k"}));
  // The socket is the owner's; open it up so that only the credential
  // check stands between the other user and the keyring.
  fs::permissions(sock_, fs::perms::all);
  // mkdtemp makes the folder 0700, so the folder needs opening too: otherwise the other user would
  // fail on the path and never get as far as the credential check.
  fs::permissions(dir_.path_, fs::perms::all);
  // --clear-groups drops root's supplementary groups, so the caller has nothing of root left. It
  // is then neither the agent's uid nor root, the two that are let in.
  auto r = Cmd({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "ssh-add", "-l"},
               env_);
  EXPECT_NE(r.code, 0) << r.out << r.err;
  // "SHA256:" starts a fingerprint in ssh-add's listing, so its absence shows that no key was
  // listed, whatever the exit code was.
  EXPECT_EQ(r.out.find("SHA256:"), std::string::npos) << "no key reached the other user";
}

TEST_F(AgentTest, EndingTheContextEndsListenButNotAServedConnection) {
  auto key = *keyutil::GenerateSigner("EC", "P-256", 0);
  ASSERT_FALSE(agent_->keyring().Add({.PrivateKey = key, .Comment = "k"}));
  auto fd = base::DialUnix(sock_);
  ASSERT_TRUE(fd.ok()) << fd.error().Message();
  // Connecting succeeds as soon as the connection is queued, before the agent accepts it. The
  // pause gives the accept loop time to take it up, since cancelling first could leave it
  // unserved.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  cancel_();
  // The join comes before listenErr_ is read, because the listener thread writes it. Ending
  // through the context is reported as Canceled and not as success.
  listener_.join();
  EXPECT_TRUE(base::Is(listenErr_, base::Canceled)) << listenErr_.Message();
  // The served connection still answers.
  const uint8_t req[] = {0, 0, 0, 1, 11};
  // The request is a four-byte big-endian length of 1 and the message type 11, which asks for the
  // identities. The reply starts with its own length, then type 12, which is why five bytes are
  // read and the last one is checked.
  ASSERT_EQ(write(fd->get(), req, sizeof req), static_cast<ssize_t>(sizeof req));
  uint8_t head[5];
  ASSERT_EQ(read(fd->get(), head, 5), 5);
  EXPECT_EQ(head[4], 12);
}

TEST_F(AgentTest, AnAgentThatEndsEndsTheConnectionsItStillServes) {
  auto fd = base::DialUnix(sock_);
  ASSERT_TRUE(fd.ok()) << fd.error().Message();
  const uint8_t req[] = {0, 0, 0, 1, 11};
  // A full request and reply come first, so it is certain that a thread is serving this connection
  // when the agent ends.
  ASSERT_EQ(write(fd->get(), req, sizeof req), static_cast<ssize_t>(sizeof req));
  uint8_t head[5];
  ASSERT_EQ(read(fd->get(), head, 5), 5);
  cancel_();
  listener_.join();
  // The client is still connected; ending the agent shuts its socket down
  // and waits for the thread serving it.
  agent_.reset();
  uint8_t rest[64];
  // The keyring is empty, so the reply is 9 bytes: the length, the type and a key count of 0. Five
  // were read above, and the loop takes the remaining 4 before it meets the end of the connection.
  while (read(fd->get(), rest, sizeof rest) > 0) {
  }
  // Reading again tells an orderly end, which gives 0, from an error, which would give -1 but
  // would have ended the loop just the same.
  EXPECT_EQ(read(fd->get(), rest, sizeof rest), 0);
}

// An agent with bounds of the test's own, served on a socket in a
// temporary folder until the object ends.
struct BoundedAgent {
  // Declared first so that it is destroyed last, once the agent that has its socket in the folder
  // is gone.
  TempDir dir;
  std::string sock;
  std::shared_ptr<Agent> agent = std::make_shared<Agent>();
  base::CancelFunc cancel;
  std::thread listener;

  explicit BoundedAgent(const connserve::Limits& limits) {
    sock = (dir.path_ / "agent.sock").string();
    // The limits have to be set before the listener thread starts, as they apply to later Listen
    // calls only.
    agent->SetLimits(limits);
    auto [ctx, c] = base::WithCancel(base::Background());
    cancel = c;
    listener = std::thread([this, ctx = ctx] { (void)agent->Listen(ctx, sock); });
    for (int i = 0; i < 200 && !fs::exists(sock); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ~BoundedAgent() {
    // Listen returns only after the cancel, and the thread must be joined before its std::thread
    // is destroyed, or the process would be terminated.
    cancel();
    listener.join();
  }
};

base::UniqueFd DialAgent(const std::string& sock) {
  auto fd = base::DialUnix(sock);
  EXPECT_TRUE(fd.ok()) << fd.error().Message();
  if (!fd.ok()) return {};
  // A read that gets nothing for 5 seconds fails, so an agent that neither answers nor closes
  // makes the test fail and not hang.
  timeval tv{5, 0};
  setsockopt(fd->get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return std::move(*fd);
}

// One request and its reply's body; empty when the connection ended.
Bytes Request(int fd, const Bytes& body) {
  Bytes framed{static_cast<uint8_t>(body.size() >> 24), static_cast<uint8_t>(body.size() >> 16),
               static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  framed.insert(framed.end(), body.begin(), body.end());
  // MSG_NOSIGNAL matters when the agent has already closed the connection: the send then returns
  // an error, where SIGPIPE would kill the whole test program.
  if (send(fd, framed.data(), framed.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(framed.size()))
    return {};
  // A stream may hand over a reply in pieces, so reading goes on until n bytes are there. The end
  // of the connection, an error and the receive timeout all give false, and Request turns each of
  // them into an empty reply.
  auto readAll = [fd](uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t r = read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  };
  uint8_t len[4];
  if (!readAll(len, 4)) return {};
  // The four bytes are a big-endian length: 0, 0, 0, 5 makes a body of 5 bytes. Widening them to
  // uint32_t first keeps the shift by 24 out of the sign bit of an int.
  Bytes reply(uint32_t{len[0]} << 24 | uint32_t{len[1]} << 16 | uint32_t{len[2]} << 8 | len[3]);
  if (!readAll(reply.data(), reply.size())) return {};
  return reply;
}

void PutString(Bytes& out, std::span<const uint8_t> s) {
  // The protocol's string is a four-byte big-endian length and then the bytes, so 48 bytes of data
  // are preceded by 0, 0, 0, 48.
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<uint8_t>(s.size() >> shift));
  out.insert(out.end(), s.begin(), s.end());
}

// Connections sign with the keyring's keys at once, P-256 and RSA (SHA-512)
// alike; every signature verifies against the key.
TEST(AgentLoadTest, ConnectionsSignAtOnceAndEverySignatureVerifies) {
  BoundedAgent a(connserve::Limits{});
  auto ec = *keyutil::GenerateSigner("EC", "P-256", 0);
  auto rsa = *keyutil::GenerateSigner("RSA", "", 2048);
  ASSERT_FALSE(a.agent->keyring().Add({.PrivateKey = ec, .Comment = "ec"}));
  ASSERT_FALSE(a.agent->keyring().Add({.PrivateKey = rsa, .Comment = "rsa"}));
  const sshutil::PublicKey keys[] = {*sshutil::NewPublicKey(ec->Public()),
                                     *sshutil::NewPublicKey(rsa->Public())};
  constexpr int kConnections = 8, kSigns = 30;
  // Each thread writes only its own element of a vector that is never resized, so no lock is
  // needed. The texts are checked after the joins, on the main thread.
  std::vector<std::string> failures(kConnections);
  std::atomic<int> verified{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kConnections; ++t) {
    threads.emplace_back([&, t] {
      // Even connections sign with the P-256 key and odd ones with the RSA key, so four
      // connections share each key at the same time.
      const sshutil::PublicKey& key = keys[t % 2];
      auto fd = DialAgent(a.sock);
      for (int i = 0; i < kSigns; ++i) {
        Bytes data(48);
        // The bytes change with every request of a connection: for connection 1 and request 2 they
        // start at 37 + 22 = 59. An answer that belongs to another of its requests would not
        // verify.
        for (size_t j = 0; j < data.size(); ++j) data[j] = static_cast<uint8_t>(t * 37 + i * 11 + j);
        // A sign request is type 13, the key's blob, the data and four bytes of flags. Flag 4 asks
        // for SHA-512 and is set for the RSA connections alone.
        Bytes req{13};
        PutString(req, key.wire);
        PutString(req, data);
        for (uint8_t b : {0, 0, 0, t % 2 ? 4 : 0}) req.push_back(b);  // rsa-sha2-512
        Bytes reply = Request(fd.get(), req);
        if (reply.size() < 5 || reply[0] != 14) {
          failures[t] = base::Sprintf("sign %d: no signature", i);
          return;
        }
        // The signature follows the reply type 14 and a four-byte string length, so it starts at
        // byte 5. The size check before this keeps the range from starting past the end.
        Bytes sig(reply.begin() + 5, reply.end());
        if (auto err = sshutil::VerifySignature(key, data, sig)) {
          failures[t] = base::Sprintf("sign %d: %v", i, err);
          return;
        }
        ++verified;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kConnections; ++t) EXPECT_EQ(failures[t], "") << "connection " << t;
  // 8 connections with 30 signatures each make 240. The total also fails if a thread stopped
  // early.
  EXPECT_EQ(verified.load(), kConnections * kSigns);
}

// OpenSSH's own clients sign through the agent at once: ssh-keygen -Y sign
// processes, each on its connection signing several files with one of two
// keys that all of them share, and ssh-keygen -Y verify checks every
// signature.
TEST_F(AgentTest, OpenSSHClientsSignAtOnceAndEverySignatureVerifies) {
  auto ec = *keyutil::GenerateSigner("EC", "P-256", 0);
  auto rsa = *keyutil::GenerateSigner("RSA", "", 2048);
  ASSERT_FALSE(agent_->keyring().Add({.PrivateKey = ec, .Comment = "ec"}));
  ASSERT_FALSE(agent_->keyring().Add({.PrivateKey = rsa, .Comment = "rsa"}));
  const std::string pubs[] = {sshutil::NewPublicKey(ec->Public())->AuthorizedKey(),
                              sshutil::NewPublicKey(rsa->Public())->AuthorizedKey()};
  constexpr int kClients = 6, kFiles = 8;
  // The file lists are complete before the client threads start and are only read after that, so
  // the threads can share them without a lock.
  std::vector<std::vector<std::string>> files(kClients);
  for (int c = 0; c < kClients; ++c) {
    std::ofstream(dir_.path_ / base::Sprintf("key%d.pub", c)) << pubs[c % 2] << "\n";
    for (int f = 0; f < kFiles; ++f) {
      fs::path msg = dir_.path_ / base::Sprintf("msg-%d-%d", c, f);
      std::ofstream(msg) << "message " << c << " " << f;
      files[c].push_back(msg.string());
    }
  }
  std::vector<Ran> signed_(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      // One ssh-keygen process is given all 8 files of its client, so six processes ask the agent
      // for 48 signatures between them, and clients of the same parity use the same key.
      std::vector<std::string> argv{"ssh-keygen", "-q", "-Y", "sign", "-n", "file", "-f",
                                    (dir_.path_ / base::Sprintf("key%d.pub", c)).string()};
      argv.insert(argv.end(), files[c].begin(), files[c].end());
      signed_[c] = Cmd(argv, env_);
    });
  }
  for (auto& t : clients) t.join();
  fs::path allowed = dir_.path_ / "allowed";
  // Both keys are listed under the one name, so the same file serves to verify the EC and the RSA
  // clients.
  std::ofstream(allowed) << "tester " << pubs[0] << "\ntester " << pubs[1] << "\n";
  for (int c = 0; c < kClients; ++c) {
    ASSERT_EQ(signed_[c].code, 0) << "client " << c << ": " << signed_[c].err;
    std::string script;
    // Each verification needs its own message on standard input. "|| exit 1" stops at the first
    // bad signature, which would otherwise be hidden by a later good one, as a script's exit code
    // is that of its last command.
    for (const auto& f : files[c])
      script += "ssh-keygen -Y verify -f " + allowed.string() + " -I tester -n file -s " + f +
                ".sig < " + f + " || exit 1\n";
    auto v = Cmd({"sh", "-c", script});
    EXPECT_EQ(v.code, 0) << "client " << c << ": " << v.out << v.err;
  }
}

TEST(AgentLoadTest, AClientThatStopsInsideARequestIsDroppedAndAnIdleOneStays) {
  connserve::Limits limits;
  // Short enough for a quick test, and well below the 5 seconds after which the client's own read
  // gives up.
  limits.frameTimeout = std::chrono::milliseconds(300);
  BoundedAgent a(limits);
  auto idle = DialAgent(a.sock), half = DialAgent(a.sock);
  const uint8_t part[] = {0, 0, 0, 5, 11};  // a 5-byte request of which 1 came
  ASSERT_EQ(write(half.get(), part, sizeof part), static_cast<ssize_t>(sizeof part));
  auto start = std::chrono::steady_clock::now();
  uint8_t byte;
  EXPECT_EQ(read(half.get(), &byte, 1), 0) << "the agent closes the connection";
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the agent waited and did not drop the client at once. It is 250 and
  // not 300 ms because the measurement starts after the partial request was written, when the
  // agent's timer may already be running.
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(5));
  // The idle client has been silent for longer than the 300 ms too, but it has not begun a
  // request, so the limit must not have counted against it.
  Bytes list = Request(idle.get(), {11});
  ASSERT_FALSE(list.empty()) << "an idle client is still served past the limit";
  EXPECT_EQ(list[0], 12);
}

// A caller that loops on bad requests gets its records within its budget,
// then one summary once the agent ends.
TEST(AgentLoadTest, ACallersFailedConnectionsAreLoggedWithinItsBudget) {
  auto out = std::make_shared<slog::BufferWriter>();
  TempDir dir;
  const std::string sock = (dir.path_ / "agent.sock").string();
  // Debug level keeps records from being filtered out by their level before they are counted, and
  // leaving colour codes out keeps the text searchable.
  auto agent = std::make_shared<Agent>(slog::Logger(slog::NewTextHandler(
      out, {.level = slog::LevelerFor(slog::LevelDebug), .no_color = true})));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread listener([&, ctx = ctx] { (void)agent->Listen(ctx, sock); });
  for (int i = 0; i < 200 && !fs::exists(sock); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  for (int i = 0; i < 200; ++i) {
    auto fd = DialAgent(sock);
    DialAgent(sock);  // leaves before its first byte: nothing to log
    const uint8_t empty[] = {0, 0, 0, 0};  // a request of no bytes
    ASSERT_EQ(write(fd.get(), empty, sizeof empty), static_cast<ssize_t>(sizeof empty));
    uint8_t byte;
    // Waiting for the agent to close the connection makes the failures come one after another, so
    // the count at the end does not depend on how the connections overlap.
    EXPECT_EQ(read(fd.get(), &byte, 1), 0);
  }
  cancel();
  listener.join();  // the accept loop's budget writes the summary it owed
  size_t failed = 0, summaries = 0;
  std::string text = out->String();
  // The search goes on one character after each hit, so every record that contains the text is
  // counted once.
  for (size_t at = text.find("failed serving agent"); at != std::string::npos;
       at = text.find("failed serving agent", at + 1))
    ++failed;
  for (size_t at = text.find("caller records suppressed"); at != std::string::npos;
       at = text.find("caller records suppressed", at + 1))
    ++summaries;
  EXPECT_EQ(failed, size_t(logware::CallerBudget::kRecords));
  EXPECT_EQ(summaries, 1u) << text;
  // Each of the 200 failures is either a record of its own or part of the summary's number, so the
  // two must add up to 200. The connections that left without a byte would show up here as a
  // larger number.
  EXPECT_NE(text.find("suppressed=" + std::to_string(200 - failed)), std::string::npos) << text;
}

TEST(AgentLoadTest, ConnectionsAreBoundedAndAFreedPlaceIsServedAgain) {
  connserve::Limits limits;
  limits.total = 2;
  BoundedAgent a(limits);
  // The three are connected in the order they are declared, so the first two take the places and
  // the third is the one too many.
  auto one = DialAgent(a.sock), two = DialAgent(a.sock), three = DialAgent(a.sock);
  // An answered request proves that these two connections really hold their places before the
  // third is tested.
  EXPECT_FALSE(Request(one.get(), {11}).empty());
  EXPECT_FALSE(Request(two.get(), {11}).empty());
  EXPECT_TRUE(Request(three.get(), {11}).empty()) << "the third connection is closed";
  // Assigning an empty descriptor closes the first connection, which is what frees its place.
  one = base::UniqueFd();
  // The place is free once the agent has seen the client go.
  bool served = false;
  // A connection made too early is closed and gives an empty reply, so the test tries again up to
  // 100 times with 20 ms between.
  for (int i = 0; i < 100 && !served; ++i) {
    auto again = DialAgent(a.sock);
    served = !Request(again.get(), {11}).empty();
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(served);
}

// This is initialised before main runs. The name must be the same as the one given to
// LimitedServer in the test below.
const bool kDescriptorLimitChild = connserve::testing::ChildMain(
    "KLEV_SSH_AGENT_DESCRIPTOR_CHILD", [](const base::Context& ctx, const std::string& sock) {
      // The child logs to its standard error, descriptor 2, so that its records can be read from
      // outside the process.
      slog::Logger log(std::make_shared<slog::TextHandler>(std::make_shared<slog::FdWriter>(2),
                                                           slog::TextHandlerOptions{}));
      Agent agent(log);
      return agent.Listen(ctx, sock);
    });

TEST(AgentLoadTest, MoreClientsThanDescriptorsAreRefusedPastTheBudgetAndTheAgentGoesOn) {
  TempDir dir;
  std::string sock = (dir.path_ / "agent.sock").string();
  connserve::testing::LimitedServer server("KLEV_SSH_AGENT_DESCRIPTOR_CHILD", sock);
  ASSERT_TRUE(server.Started());
  std::vector<base::UniqueFd> many;
  // 20 more connections than the child has descriptors, all kept open in the vector, so the excess
  // cannot be served by reusing places.
  for (int i = 0; i < connserve::testing::kChildDescriptors + 20; ++i) many.push_back(DialAgent(sock));
  EXPECT_TRUE(server.WaitLog("refusing connection: too many connections", std::chrono::seconds(60)));
  EXPECT_TRUE(server.Running());
  many.clear();
  // Their places come back as the agent's threads see them close.
  Bytes list;
  // The first try is made at once and the others 100 ms apart, about 5 seconds in all. A try made
  // too early is refused, gives an empty list and costs nothing more.
  for (int i = 0; i < 50 && list.empty(); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto fd = DialAgent(sock);
    list = Request(fd.get(), {11});
  }
  ASSERT_FALSE(list.empty()) << "a new client is served once places are free";
  EXPECT_EQ(list[0], 12);
  EXPECT_TRUE(server.Running());
  std::string logs;
  // Finish fills in the logs, so the search for the pause record has to come after it. That record
  // must be missing: clients past the budget are to be refused while accepting goes on.
  EXPECT_TRUE(server.Finish(logs)) << logs;
  EXPECT_EQ(logs.find("pausing accepting connections"), std::string::npos) << logs;
}

using testenv::FreePort;

// Up to a minute, as sshd may take on a loaded machine.
bool WaitPort(int port) { return testenv::WaitPort(port, std::chrono::seconds(60)); }

// ssh logs in to an sshd of the test's own (loopback, unprivileged user,
// TrustedUserCAKeys) with a user certificate the agent holds and nothing
// else: no key file, no authorized keys. The certificate reaches the agent
// once through AddCertificate (an EC key) and once through ssh-add (an RSA
// key, which ssh signs for with rsa-sha2-512).
TEST_F(AgentTest, SSHLogsInWithTheAgentsCertificate) {
  if (geteuid() != 0) GTEST_SKIP() << "sshd runs as user 65534";
  // The uid may have no entry in the user database, in which case the name falls back to "nobody".
  // The name has to be right because it is both the login and the principal written into the
  // certificate.
  passwd* pw = getpwuid(65534);
  std::string user = pw ? pw->pw_name : "nobody";
  fs::path sshd = dir_.path_ / "sshd";
  fs::create_directories(sshd);
  ASSERT_EQ(Cmd({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (sshd / "host").string()}).code, 0);
  ASSERT_EQ(Cmd({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir_.path_ / "ca").string()}).code, 0);
  // The server gets a copy of the CA's public key in its own folder. The CA's private key stays
  // outside, so the chown below does not hand it over.
  fs::copy_file(dir_.path_ / "ca.pub", sshd / "ca.pub");
  int port = FreePort();
  std::ofstream(sshd / "sshd.conf") << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey "
                                    << (sshd / "host").string() << "\nPidFile none\nUsePAM yes\n"
                                    << "StrictModes no\nAuthorizedKeysFile none\nTrustedUserCAKeys "
                                    << (sshd / "ca.pub").string()
                                    << "\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n";
  // sshd runs as uid 65534 and has to read its host key, which ssh-keygen made readable for its
  // owner only.
  ASSERT_EQ(Cmd({"chown", "-R", "65534:65534", sshd.string()}).code, 0);
  // The temporary folder is 0700 at first. 0711 lets the server's uid pass through to its own
  // folder without being able to list this one.
  fs::permissions(dir_.path_, fs::perms(0711));
  // Nothing but exec after fork: the agent's threads are running.
  const std::string conf = (sshd / "sshd.conf").string();
  pid_t child = fork();
  if (child == 0) {
    execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
          "/usr/sbin/sshd", "-D", "-e", "-f", conf.c_str(), static_cast<char*>(nullptr));
    // Reached only when the exec failed. _exit leaves without running the exit handlers or
    // flushing the buffers copied from the test process, which belong to the parent.
    _exit(127);
  }
  // Stops and reaps the server on every way out of the test, including the returns hidden in the
  // ASSERT macros.
  struct StopSSHD {
    pid_t pid;
    ~StopSSHD() {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } stop{child};
  ASSERT_TRUE(WaitPort(port));

  for (std::string how : {"AddCertificate", "ssh-add"}) {
    SCOPED_TRACE(how);
    // Empties the keyring between the rounds, so that the second login cannot succeed with the
    // certificate of the first.
    ASSERT_FALSE(agent_->keyring().RemoveAll());
    fs::path key = dir_.path_ / ("login-" + how);
    if (how == "AddCertificate") {
      auto signer = *keyutil::GenerateSigner("EC", "P-256", 0);
      // Only the public half is written to disk, as ssh-keygen needs it to make the certificate.
      // The private key exists just in the signer.
      std::ofstream(key.string() + ".pub")
          << sshutil::NewPublicKey(signer->Public())->AuthorizedKey() << " login\n";
      auto signedCert = Cmd({"ssh-keygen", "-q", "-s", (dir_.path_ / "ca").string(), "-I", "login",
                             "-n", user, "-V", "-1m:+1h", key.string() + ".pub"});
      ASSERT_EQ(signedCert.code, 0) << signedCert.err;
      std::string type, b64;
      std::ifstream(key.string() + "-cert.pub") >> type >> b64;
      auto cert = sshutil::ParseCertificateWire(*base::Base64Decode(b64));
      ASSERT_TRUE(cert.ok());
      ASSERT_FALSE(agent_->AddCertificate(base::Background(), *cert, signer, "login"));
    } else {
      ASSERT_EQ(Cmd({"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-f", key.string()}).code, 0);
      auto signedCert = Cmd({"ssh-keygen", "-q", "-s", (dir_.path_ / "ca").string(), "-I", "login",
                             "-n", user, "-V", "-1m:+1h", key.string() + ".pub"});
      ASSERT_EQ(signedCert.code, 0) << signedCert.err;
      auto added = Add({key.string()});
      ASSERT_EQ(added.code, 0) << added.err;
      fs::remove(key);  // the agent alone holds the private key now
    }
    // An empty configuration and no identity file leave the agent's keys as the only way in.
    // BatchMode makes ssh fail where it would prompt, and timeout ends it after two minutes if it
    // hangs.
    auto r = Cmd({"timeout", "120", "ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o",
                  "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                  "LogLevel=ERROR", "-o", "IdentityAgent=" + sock_, "-o", "IdentityFile=none", "-p",
                  std::to_string(port), user + "@127.0.0.1", "echo", "through"});
    std::string out = r.out + r.err;
    // nologin's answer comes only from a session that authenticated.
    bool session = out.find("This account is currently not available") != std::string::npos ||
                   out.find("through") != std::string::npos;
    // The account's shell may be nologin, which refuses to run the echo, so the exit code says
    // nothing about the login. Either text proves that a session was opened.
    EXPECT_TRUE(session) << out;
    EXPECT_EQ(out.find("Permission denied"), std::string::npos) << out;
  }
}

TEST(CreateAgentKeyTest, AKeyOfAKeyManagerURI) {
  // Has to come first, as it registers the key managers that serve the "softkms:" URIs used below.
  kms::RegisterKeyManagers();
  TempDir dir;
  // An existing key file is used as it is.
  fs::path keyFile = dir.path_ / "agent.key";
  ASSERT_EQ(Cmd({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                 "-out", keyFile.string()}).code, 0);
  auto existing = CreateAgentKey(base::Background(), "softkms:path=" + keyFile.string());
  ASSERT_TRUE(existing.ok()) << existing.error().Message();
  EXPECT_EQ(existing->Comment, "klev-agent");
  EXPECT_EQ(existing->LifetimeSecs, 0u);
  auto derived = Cmd({"openssl", "pkey", "-in", keyFile.string(), "-pubout", "-outform", "DER"});
  ASSERT_EQ(derived.code, 0);
  auto der = existing->PrivateKey->Public().MarshalPKIX();
  ASSERT_TRUE(der.ok());
  // openssl derives the public key from the same file in the same DER form, so equal bytes show
  // that the existing key was loaded and not replaced by a new one.
  EXPECT_EQ(std::string(der->begin(), der->end()), derived.out);
  // A key that does not exist yet is created by the key manager.
  auto created = CreateAgentKey(base::Background(), "softkms:path=" + (dir.path_ / "new.key").string());
  ASSERT_TRUE(created.ok()) << created.error().Message();
  EXPECT_TRUE(created->PrivateKey);
  Agent agent;
  // The result can go straight into a keyring, which keeps the comment set by CreateAgentKey. The
  // agent needs no Listen for this.
  EXPECT_FALSE(agent.keyring().Add(*created));
  EXPECT_EQ(agent.keyring().List()->at(0).comment, "klev-agent");
}

// The agent core takes an endpoint's certificate and its bare key out.
TEST(AgentRemoveTest, RemovesTheCertificateAndTheBareKey) {
  TempDir dir;
  Agent agent;
  auto key = *keyutil::GenerateSigner("EC", "P-256", 0);
  auto cert = Certify(dir.path_, key, "svc", "-1m:+1h");
  ASSERT_FALSE(agent.AddCertificate(base::Background(), cert, key, "svc"));
  ASSERT_EQ(agent.keyring().List()->size(), 2u);
  EXPECT_TRUE(*agent.Holds(cert));
  // Removing by certificate takes out just the entry listed with it. The bare key has its own
  // entry and stays, as the checks below show.
  EXPECT_FALSE(agent.Remove(cert));
  // Either entry gone: the certificate is no longer held whole.
  EXPECT_FALSE(*agent.Holds(cert));
  auto left = *agent.keyring().List();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_FALSE(sshutil::IsCertificateType(left[0].format));
  EXPECT_TRUE(base::Is(agent.Remove(cert), ErrNotFound));
  const uint8_t pw[] = {'p'};
  ASSERT_FALSE(agent.keyring().Lock(pw));
  // The lock is reported before the search for the key. The key is in the keyring here, so
  // ErrNotFound would be a wrong answer as well as a different one.
  EXPECT_TRUE(base::Is(agent.Remove(cert.key), ErrLocked));
  EXPECT_TRUE(base::Is(agent.Holds(cert).error(), ErrLocked));
  ASSERT_FALSE(agent.keyring().Unlock(pw));
  // Once unlocked, the same call works, which shows that the refused attempt changed nothing. This
  // is the overload for a public key, and it empties the keyring.
  EXPECT_FALSE(agent.Remove(cert.key));
  EXPECT_TRUE(agent.keyring().List()->empty());
}

TEST(AgentContextTest, TheContextCarriesTheAgentForSigning) {
  auto agent = std::make_shared<Agent>();
  EXPECT_EQ(FromContext(base::Background()), nullptr);
  base::Context ctx = NewContext(base::Background(), agent);
  EXPECT_EQ(FromContext(ctx), agent);
  // The agent is found under the key that signing reads as well as through FromContext, and it is
  // the same object, so certificates added while signing land in this agent's keyring.
  EXPECT_EQ(endpoint::SSHAgentFromContext(ctx), agent.get()) << "SSH signing finds it";
}

// An Ed25519 add request built by hand, for the constraints ssh-add does
// not send on its own.
Bytes Ed25519AddRequest(uint8_t type, const Bytes& constraints, bool matching = true) {
  auto key = *keyutil::GenerateSigner("OKP", "Ed25519", 0);
  auto* pk = static_cast<keys::PrivateKey*>(key.get());
  uint8_t priv[32], pub[32];
  // These are in and out values: the buffer's size going in, the key's length coming out. Both raw
  // halves of an Ed25519 key are 32 bytes.
  size_t n = 32, m = 32;
  EVP_PKEY_get_raw_private_key(pk->get(), priv, &n);
  EVP_PKEY_get_raw_public_key(pk->get(), pub, &m);
  Bytes out{type};
  auto str = [&](std::span<const uint8_t> b) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(b.size() >> s));
    out.insert(out.end(), b.begin(), b.end());
  };
  std::string t = "ssh-ed25519";
  str(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
  Bytes a(pub, pub + 32);
  // Flipping one bit makes the public key sent on its own differ from the copy inside the private
  // part below, which stays right. The request is well formed but contradicts itself.
  if (!matching) a[0] ^= 1;
  str(a);
  // The protocol's Ed25519 private key is 64 bytes, the 32-byte seed followed by the public key.
  Bytes sk(priv, priv + 32);
  sk.insert(sk.end(), pub, pub + 32);
  str(sk);
  str(Bytes{'c'});
  // Constraints have no length of their own and run to the end of the request, so they are
  // appended without the prefix that str writes.
  out.insert(out.end(), constraints.begin(), constraints.end());
  return out;
}

TEST(ProtocolTest, AddRequestsAndTheirConstraints) {
  struct Case {
    std::string name;
    Bytes request;
    bool ok;
  };
  // The same key layout goes under both types; 25 says that constraints may follow it. The case
  // with five extra bytes under type 17 is thus a request with trailing data and is refused.
  const uint8_t add = 17, constrained = 25;
  for (const Case& c : std::vector<Case>{
           {"plain", Ed25519AddRequest(add, {}), true},
           {"lifetime", Ed25519AddRequest(constrained, {1, 0, 0, 0, 60}), true},
           {"no constraint at all", Ed25519AddRequest(constrained, {}), true},
           {"constraint on a plain add", Ed25519AddRequest(add, {1, 0, 0, 0, 60}), false},
           {"lifetime twice", Ed25519AddRequest(constrained, {1, 0, 0, 0, 60, 1, 0, 0, 0, 9}),
            false},
           {"truncated lifetime", Ed25519AddRequest(constrained, {1, 0, 0}), false},
           {"confirm", Ed25519AddRequest(constrained, {2}), false},
           {"extension", Ed25519AddRequest(constrained, {255, 0, 0, 0, 1, 'x'}), false},
           {"unknown", Ed25519AddRequest(constrained, {3, 0, 0, 0, 1}), false},
           {"public half does not match", Ed25519AddRequest(add, {}, false), false},
       }) {
    SCOPED_TRACE(c.name);
    // A new keyring for each case, so the size checked below is the result of that one request.
    Keyring keyring;
    Bytes reply = HandleRequest(keyring, c.request);
    ASSERT_EQ(reply.size(), 1u);
    // 6 is the protocol's success and 5 its failure. The list is checked as well, since a failure
    // reply must not hide a key that was stored anyway.
    EXPECT_EQ(reply[0], c.ok ? 6 : 5);
    EXPECT_EQ(keyring.List()->size(), c.ok ? 1u : 0u);
    if (c.ok) {
      EXPECT_EQ(keyring.List()->at(0).comment, "c");
    }
  }
  Keyring keyring;
  // The protocol cases above are refused while the request is read. This one hands the flag to Add
  // directly, so the keyring has to refuse it by itself.
  EXPECT_TRUE(keyring.Add({.PrivateKey = *keyutil::GenerateSigner("OKP", "Ed25519", 0),
                           .ConfirmBeforeUse = true}))
      << "a key that wants confirmation is refused";
}

TEST(ProtocolTest, MalformedRequestsGetAFailure) {
  Keyring keyring;
  // The inputs cover an empty request, a list request with a byte too many, messages that end
  // before their fields, strings whose length promises more bytes than follow (9 and 1, with none
  // there) and types that are not served. Each must give the one-byte failure and no read past the
  // end.
  for (const Bytes& req : std::vector<Bytes>{{}, {11, 0}, {13}, {13, 0, 0, 0, 9}, {17}, {27, 1},
                                              {22}, {18, 0, 0, 0, 1}, {99}}) {
    Bytes reply = HandleRequest(keyring, req);
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0], 5);
  }
}

}  // namespace
}  // namespace klev::ssh

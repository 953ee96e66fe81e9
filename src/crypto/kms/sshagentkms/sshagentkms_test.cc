/*
 * Runs the SSH-agent key manager against a real ssh-agent, and its agent client against a scripted
 * one that sends malformed replies or none. The fixture starts an agent on a private socket,
 * points SSH_AUTH_SOCK at it and loads keys made by ssh-keygen; a test then builds its key
 * manager, which picks the socket up from that variable. Signatures travel from the agent through
 * the signer into files that the openssl command verifies, so the check does not depend on the
 * code under test. SSH_AUTH_SOCK is shared by the whole process, so the tests that change it put
 * the earlier value back.
 */
#include "crypto/kms/sshagentkms/sshagentkms.h"

#include <gtest/gtest.h>
#include <openssl/ecdsa.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/file.h"
#include "crypto/kms/peer_test.h"
#include "crypto/pemutil/pemutil.h"

namespace klev::sshagentkms {
namespace {

using kmstest::TempDir;

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// "type base64" of an authorized_keys line, without its comment.
std::string KeyPart(const std::string& line) { return line.substr(0, line.find(' ', line.find(' ') + 1)); }

// The two mpints of an SSH ECDSA signature as the DER that openssl reads.
std::string EcdsaDER(const Bytes& blob) {
  // Reads one length-prefixed integer and moves the offset past it, so calling it twice gives r
  // and then s. The bytes 0 0 0 2 1 0 give n = 2, the number 256 and an offset of 6. A length or
  // body running past the blob gives null.
  auto read = [&](size_t& at) -> BIGNUM* {
    if (at + 4 > blob.size()) return nullptr;
    size_t n = (size_t{blob[at]} << 24) | (size_t{blob[at + 1]} << 16) |
               (size_t{blob[at + 2]} << 8) | blob[at + 3];
    at += 4;
    if (at + n > blob.size()) return nullptr;
    BIGNUM* bn = BN_bin2bn(blob.data() + at, static_cast<int>(n), nullptr);
    at += n;
    return bn;
  };
  size_t at = 0;
  BIGNUM* r = read(at);
  BIGNUM* s = read(at);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // On success this hands r and s to sig, so ECDSA_SIG_free releases them too and they must not be
  // freed separately.
  ECDSA_SIG_set0(sig, r, s);
  unsigned char* der = nullptr;
  // With der null, i2d_ECDSA_SIG allocates the buffer itself; that is why it is copied into a
  // string and released with OPENSSL_free.
  int n = i2d_ECDSA_SIG(sig, &der);
  std::string out(reinterpret_cast<char*>(der), n > 0 ? n : 0);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

// Gives each test its own agent, socket and key files in a temporary directory, so a test may
// remove keys or stop the agent without disturbing the next.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sock_ = dir_.File("agent.sock");
    // With -D the agent stays in the foreground instead of forking, so the pid kept here is the
    // agent's own and StopAgent can signal and reap it.
    agent_ = kmstest::Spawn({"ssh-agent", "-D", "-a", sock_}, dir_.File("agent.log"));
    ASSERT_GT(agent_, 0);
    // The agent creates its socket some time after it is spawned, so wait for the file: 500 rounds
    // of 10 ms, about five seconds, before giving up with the agent's log.
    for (int i = 0; i < 500 && !std::filesystem::exists(sock_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(sock_)) << dir_.Read("agent.log");
    const char* old = std::getenv("SSH_AUTH_SOCK");
    // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
    if (old) old_sock_ = old;
    setenv("SSH_AUTH_SOCK", sock_.c_str(), 1);

    AddKey("rsa", {"-t", "rsa", "-b", "2048"}, "rsa key");
    AddKey("ecdsa", {"-t", "ecdsa", "-b", "256"}, "ecdsa key");
    AddKey("ed25519", {"-t", "ed25519"}, "ed25519 key");
    // The two keys share a comment but not key material, and their order matters:
    // KeysAreFoundByExactComment expects the key added first to win.
    AddKey("dup1", {"-t", "ed25519"}, "dup");
    AddKey("dup2", {"-t", "ed25519"}, "dup");
  }

  void TearDown() override {
    // An absent old_sock_ stands for a variable that was not set, which is restored by removing it
    // rather than by setting it to an empty value.
    if (old_sock_)
      setenv("SSH_AUTH_SOCK", old_sock_->c_str(), 1);
    else
      unsetenv("SSH_AUTH_SOCK");
    StopAgent();
  }

  void StopAgent() {
    // Makes a second call harmless: a test may stop the agent itself before TearDown does. The
    // guard must stay ahead of kill, because a pid of -1 would signal every process this user may
    // signal, and 0 the whole process group.
    if (agent_ <= 0) return;
    kill(agent_, SIGTERM);
    int status;
    // Reaping waits until the agent has really exited, so a request made after StopAgent cannot
    // still reach it.
    waitpid(agent_, &status, 0);
    agent_ = -1;
  }

  // Leaves the private key in the directory under the given file name and the public key beside it
  // with ".pub", which ExportPKCS8 and the comparisons of public keys read later.
  void AddKey(const std::string& file, std::vector<std::string> type, const std::string& comment) {
    std::vector<std::string> argv = {"ssh-keygen", "-q", "-N", "", "-C", comment, "-f",
                                     dir_.File(file)};
    argv.insert(argv.end(), type.begin(), type.end());
    auto gen = kmstest::Run(dir_, argv);
    ASSERT_EQ(gen.exit_code, 0) << gen.out;
    // The child gets the fixture's socket explicitly, so the key goes to this agent whatever the
    // surrounding environment says.
    auto add = kmstest::Run(dir_, {"ssh-add", dir_.File(file)}, {{"SSH_AUTH_SOCK", sock_}});
    ASSERT_EQ(add.exit_code, 0) << add.out;
  }

  // The public key of an ssh-keygen key file in PKCS #8 PEM, by ssh-keygen.
  std::string ExportPKCS8(const std::string& file) {
    auto r = kmstest::Run(dir_, {"ssh-keygen", "-e", "-m", "PKCS8", "-f", dir_.File(file + ".pub")});
    // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and so compile
    // only in void functions. The helpers below that return pointers do the same and give null on
    // failure, which their callers check.
    EXPECT_EQ(r.exit_code, 0) << r.out;
    return dir_.Write(file + ".pkcs8.pem", r.out);
  }

  // Must run after SetUp has set SSH_AUTH_SOCK, because New opens the socket at once.
  std::shared_ptr<SSHAgentKMS> NewKMS() {
    auto km = New(base::Background(), {});
    EXPECT_TRUE(km.ok()) << km.error().Message();
    return km.ok() ? *km : nullptr;
  }

  std::shared_ptr<WrappedSSHSigner> AgentSigner(SSHAgentKMS& km, const std::string& comment) {
    auto s = km.CreateSigner({.SigningKey = "sshagentkms:" + comment});
    EXPECT_TRUE(s.ok()) << s.error().Message();
    if (!s.ok()) return nullptr;
    // The cast shows that the name led to an agent key and not to a software key, and gives the
    // tests LastSignature and SSHPublicKey, which the plain signer interface lacks.
    auto w = std::dynamic_pointer_cast<WrappedSSHSigner>(*s);
    EXPECT_TRUE(w);
    return w;
  }

  TempDir dir_;
  std::string sock_;
  pid_t agent_ = -1;
  std::optional<std::string> old_sock_;
};

// Keys added by ssh-add sign through the agent, and openssl verifies the
// signatures with the public keys that ssh-keygen exports.
TEST_F(AgentTest, SignaturesVerifyWithOpenSSL) {
  auto km = NewKMS();
  ASSERT_TRUE(km);
  const std::string message = "klev-agent status key check";
  std::string data = dir_.Write("data", message);
  Bytes input(message.begin(), message.end());

  // Pairs the hash asked for with the signature format expected and the digest openssl must use.
  // For RSA the three move together. The last ECDSA row asks for SHA-512 yet expects -sha256,
  // because a P-256 key fixes its own hash in SSH.
  struct Case {
    std::string file, comment;
    keys::Hash hash;
    std::string format, digest;
  } cases[] = {
      {"rsa", "rsa key", keys::Hash::kSHA256, "rsa-sha2-256", "-sha256"},
      {"rsa", "rsa key", keys::Hash::kSHA512, "rsa-sha2-512", "-sha512"},
      {"ecdsa", "ecdsa key", keys::Hash::kSHA256, "ecdsa-sha2-nistp256", "-sha256"},
      {"ecdsa", "ecdsa key", keys::Hash::kSHA512, "ecdsa-sha2-nistp256", "-sha256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment + " " + c.format);
    auto signer = AgentSigner(*km, c.comment);
    ASSERT_TRUE(signer);
    // The first two rows use the same RSA key, so this also shows that a signature made by one
    // signer does not appear in another created later for that key.
    EXPECT_FALSE(signer->LastSignature().has_value());
    auto blob = signer->Sign(input, {.hash = c.hash});
    ASSERT_TRUE(blob.ok()) << blob.error().Message();
    auto last = signer->LastSignature();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->Format, c.format);
    EXPECT_EQ(last->Blob, *blob);

    std::string pem = ExportPKCS8(c.file);
    // openssl takes the RSA signature bytes as they are, but wants ECDSA as a DER sequence, not as
    // the two SSH integers.
    std::string sig = c.file == "ecdsa" ? EcdsaDER(*blob) : Str(*blob);
    std::string sig_file = dir_.Write("sig", sig);
    // openssl hashes the data file itself with the row's digest, so a signature made over another
    // hash fails here even if its format name was right.
    auto v = kmstest::Run(dir_, {"openssl", "dgst", c.digest, "-verify", pem, "-signature", sig_file, data});
    EXPECT_EQ(v.exit_code, 0) << v.out;

    // The key manager's public key is the one that ssh-keygen exports.
    auto exported = pemutil::Read(pem);
    ASSERT_TRUE(exported.ok());
    auto pub = km->GetPublicKey({.Name = "sshagentkms:" + c.comment});
    ASSERT_TRUE(pub.ok()) << pub.error().Message();
    EXPECT_TRUE(std::get<keys::PublicKey>(*pub).Equal(std::get<keys::PublicKey>(*exported)));
    EXPECT_TRUE(signer->Public().Equal(std::get<keys::PublicKey>(*exported)));
    EXPECT_EQ(signer->SSHPublicKey().type, c.file == "rsa" ? "ssh-rsa" : "ecdsa-sha2-nistp256");
  }

  // Ed25519: ssh-keygen exports no PKCS #8 form, so the key is written
  // from its SSH form and openssl checks the signature over the message.
  auto ed = AgentSigner(*km, "ed25519 key");
  ASSERT_TRUE(ed);
  // The requested hash has no effect on the Ed25519 format. The blob is the raw 64-byte signature
  // and needs no conversion for openssl; -rawin tells pkeyutl that its input is the message and
  // not a digest.
  auto blob = ed->Sign(input, {.hash = keys::Hash::kSHA512});
  ASSERT_TRUE(blob.ok()) << blob.error().Message();
  EXPECT_EQ(ed->LastSignature()->Format, "ssh-ed25519");
  EXPECT_EQ(blob->size(), 64u);
  auto pem = pemutil::Serialize(ed->Public());
  ASSERT_TRUE(pem.ok());
  std::string pub_file = dir_.Write("ed.pem", pemutil::Encode(*pem));
  std::string sig_file = dir_.Write("ed.sig", Str(*blob));
  auto v = kmstest::Run(dir_, {"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", pub_file, "-rawin",
                      "-in", data, "-sigfile", sig_file});
  EXPECT_EQ(v.exit_code, 0) << v.out;
  EXPECT_EQ(KeyPart(dir_.Read("ed25519.pub")), ed->SSHPublicKey().AuthorizedKey());
}

TEST_F(AgentTest, KeysAreFoundByExactComment) {
  auto km = NewKMS();
  ASSERT_TRUE(km);
  // The first of two equal comments.
  auto dup = AgentSigner(*km, "dup");
  ASSERT_TRUE(dup);
  EXPECT_EQ(KeyPart(dir_.Read("dup1.pub")), dup->SSHPublicKey().AuthorizedKey());
  EXPECT_NE(KeyPart(dir_.Read("dup2.pub")), dup->SSHPublicKey().AuthorizedKey());

  // Three near misses: other letter case, a mere beginning of "rsa key", and the bare prefix. They
  // show that the whole comment is compared, and that the error repeats the name with its prefix.
  for (std::string name : {"sshagentkms:RSA KEY", "sshagentkms:rsa", "sshagentkms:"}) {
    auto s = km->CreateSigner({.SigningKey = name});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), "SSHAgentKMS couldn't find " + name);
    auto p = km->GetPublicKey({.Name = name});
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Message(), "SSHAgentKMS couldn't find " + name);
  }
  // Without the exact prefix the name is a file.
  auto file = km->CreateSigner({.SigningKey = "SSHAGENTKMS:rsa key"});
  ASSERT_FALSE(file.ok());
  // ErrNotExist shows that the upper-case prefix sent the name to the file reader; a failed agent
  // lookup gives the "couldn't find" message instead.
  EXPECT_TRUE(base::Is(file.error(), base::ErrNotExist));

  auto create = km->CreateKey({.Name = "sshagentkms:new"});
  ASSERT_FALSE(create.ok());
  EXPECT_EQ(create.error().Message(), "SSHAgentKMS doesn't support generating keys");
  EXPECT_TRUE(km->Close().ok());
}

TEST_F(AgentTest, SoftwareKeys) {
  auto km = NewKMS();
  ASSERT_TRUE(km);
  // Makes a key and a self-signed certificate over the same key, so one public key can be compared
  // along three paths: key file, PEM bytes and certificate. With -nodes the key file is
  // unencrypted and loads without a password.
  auto gen = kmstest::Run(dir_, {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-keyout", dir_.File("k.pem"),
                        "-out", dir_.File("c.pem"), "-subj", "/CN=c", "-days", "1"});
  ASSERT_EQ(gen.exit_code, 0) << gen.out;
  auto signer = km->CreateSigner({.SigningKey = dir_.File("k.pem")});
  ASSERT_TRUE(signer.ok()) << signer.error().Message();
  auto from_pem = km->CreateSigner({.SigningKeyPEM = [&] {
    std::string s = dir_.Read("k.pem");
    return Bytes(s.begin(), s.end());
  }()});
  ASSERT_TRUE(from_pem.ok());
  EXPECT_TRUE((*from_pem)->Public().Equal((*signer)->Public()));

  auto cert_key = km->GetPublicKey({.Name = dir_.File("c.pem")});
  ASSERT_TRUE(cert_key.ok()) << cert_key.error().Message();
  EXPECT_TRUE(std::get<keys::PublicKey>(*cert_key).Equal((*signer)->Public()));
  // Asking for the public key of a private key file is refused, although one could be derived from
  // it; the test above gets it from the certificate.
  auto private_key = km->GetPublicKey({.Name = dir_.File("k.pem")});
  ASSERT_FALSE(private_key.ok());
  EXPECT_EQ(private_key.error().Message(), "unsupported public key type klev::keys::PrivateKey");

  // A missing file is the reader's error, unchanged.
  auto missing = km->CreateSigner({.SigningKey = dir_.File("none.pem")});
  ASSERT_FALSE(missing.ok());
  EXPECT_FALSE(base::Is(missing.error(), apiv1::ErrNotFound));
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
  // The certificate file loads, unlike the missing one, but holds nothing that can sign, so the
  // failure comes a step later with its own message.
  EXPECT_EQ(km->CreateSigner({.SigningKey = dir_.File("c.pem")}).error().Message(),
            "signingKey is not a crypto.Signer");
  EXPECT_EQ(km->CreateSigner({}).error().Message(),
            "failed to load softKMS: please define signingKeyPEM or signingKey");
}

TEST_F(AgentTest, ConcurrentSignsAndVanishingKeys) {
  auto km = NewKMS();
  ASSERT_TRUE(km);
  auto signer = AgentSigner(*km, "ecdsa key");
  ASSERT_TRUE(signer);
  Bytes data = {1, 2, 3};
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // Four threads make ten signatures each through one signer, and so over one agent connection: 4
  // x 10 = 40 must succeed. The counter is atomic because the threads share it, and it is read
  // after the joins.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i)
        if (signer->Sign(data, {}).ok()) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 40);
  ASSERT_TRUE(signer->LastSignature().has_value());

  // A key removed from the agent no longer signs.
  auto del = kmstest::Run(dir_, {"ssh-add", "-d", dir_.File("ecdsa.pub")}, {{"SSH_AUTH_SOCK", sock_}});
  ASSERT_EQ(del.exit_code, 0) << del.out;
  // This signer was created while the key was still loaded, so it gets as far as asking the agent,
  // whose refusal comes back as the plain failure reply. The new lookup below fails earlier, at
  // finding the comment.
  auto gone = signer->Sign(data, {});
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Message(), "ssh agent: failure");
  EXPECT_FALSE(km->CreateSigner({.SigningKey = "sshagentkms:ecdsa key"}).ok());

  // A stopped agent makes later calls fail, not hang or crash.
  auto rsa = AgentSigner(*km, "rsa key");
  ASSERT_TRUE(rsa);
  StopAgent();
  EXPECT_FALSE(rsa->Sign(data, {}).ok());
  EXPECT_FALSE(km->GetPublicKey({.Name = "sshagentkms:rsa key"}).ok());
}

TEST(New, NeedsTheAgentSocket) {
  const char* old = std::getenv("SSH_AUTH_SOCK");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  unsetenv("SSH_AUTH_SOCK");
  auto unset = New(base::Background(), {});
  ASSERT_FALSE(unset.ok());
  // rfind with position 0 can match at the very start alone, so this tests for a prefix; the cause
  // after it varies with the failure.
  EXPECT_EQ(unset.error().Message().rfind("failed to open SSH_AUTH_SOCK: ", 0), 0u);
  TempDir dir;
  setenv("SSH_AUTH_SOCK", dir.File("none.sock").c_str(), 1);
  auto missing = New(base::Background(), {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message().rfind("failed to open SSH_AUTH_SOCK: ", 0), 0u);
  // The wrapped cause must stay reachable through the added prefix, so that callers can tell a
  // missing socket file from other failures.
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
  if (saved)
    setenv("SSH_AUTH_SOCK", saved->c_str(), 1);
  else
    unsetenv("SSH_AUTH_SOCK");
}

// An agent that answers the first request of every connection with one
// canned reply, then closes it; silent, it reads the request and never
// answers.
class CannedAgent {
 public:
  CannedAgent(const std::string& path, Bytes reply, bool silent = false)
      : reply_(std::move(reply)) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The zeroed address supplies the terminating NUL, so the path has to be shorter than
    // sun_path.
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    // The socket is listening before the constructor returns, so a client may dial at once; the
    // kernel queues the connection until the thread accepts it.
    listen(fd_, 4);
    thread_ = std::thread([this, silent] {
      // In silent mode connections are kept open here until the agent ends. Closing one would show
      // the client an end of stream at once, not the lack of an answer that the timeout test
      // needs.
      std::vector<int> held;
      while (true) {
        int c = accept(fd_, nullptr, nullptr);
        // The way out of the loop: the destructor's shutdown makes accept fail.
        if (c < 0) break;
        ++connections;
        uint8_t buf[4096];
        // Waits for a request before replying. MSG_NOSIGNAL turns a client that has already hung
        // up into a send error instead of a SIGPIPE that would kill the test process.
        if (recv(c, buf, sizeof(buf), 0) > 0 && !silent)
          send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        if (silent) {
          held.push_back(c);
        } else {
          close(c);
        }
      }
      for (int c : held) close(c);
    });
  }
  std::atomic<int> connections{0};
  ~CannedAgent() {
    // Order matters: shutdown wakes the thread blocked in accept, which close alone need not do,
    // and the join must follow or it would wait forever.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }

 private:
  int fd_;
  Bytes reply_;
  std::thread thread_;
};

TEST(AgentClient, RefusesMalformedReplies) {
  // A reply is a four-byte big-endian length, then a type byte and its body. In "count" the length
  // 5 covers the type and a count of 0x000f4240 = 1,000,000; in "blob" 9 covers the type, a count
  // of 1 and a blob length of 0xffffffff with no bytes behind it. "huge" is refused on its length
  // alone, and "short" announces 9 bytes but sends one.
  struct Case {
    std::string name;
    Bytes reply;
    std::string want;
  } cases[] = {
      // A million keys announced, none sent.
      {"count", {0, 0, 0, 5, 12, 0, 0x0f, 0x42, 0x40}, "ssh agent: malformed key list"},
      // A key blob longer than the message.
      {"blob", {0, 0, 0, 9, 12, 0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff}, "ssh agent: malformed key list"},
      {"huge", {0x7f, 0xff, 0xff, 0xff}, "ssh agent: reply of 2147483647 bytes refused"},
      {"empty", {0, 0, 0, 0}, "ssh agent: reply of 0 bytes refused"},
      {"failure", {0, 0, 0, 1, 5}, "ssh agent: failure"},
      {"other", {0, 0, 0, 1, 99}, "ssh agent: unexpected reply of type 99"},
      {"short", {0, 0, 0, 9, 12}, "ssh agent: connection closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.File("a.sock");
    auto agent = std::make_unique<CannedAgent>(path, c.reply);
    auto client = AgentClient::Dial(path);
    ASSERT_TRUE(client.ok()) << client.error().Message();
    auto keys = (*client)->List();
    ASSERT_FALSE(keys.ok());
    EXPECT_EQ(keys.error().Message(), c.want);
    if (c.name == "huge" || c.name == "short") {
      // The stream was out of step: the next exchange goes over a new
      // connection and gets the agent's answer again.
      auto again = (*client)->List();
      ASSERT_FALSE(again.ok());
      // Getting the same answer proves a new connection, because the canned agent replies once per
      // connection and then closes it.
      EXPECT_EQ(again.error().Message(), c.want);
    }
  }
}

// An agent that stops answering holds an exchange (and the client's lock)
// only for the limit; the next exchange connects again and is answered.
TEST(AgentClient, AnAgentThatDoesNotAnswerIsGivenUpAndDialledAgain) {
  TempDir dir;
  std::string path = dir.File("a.sock");
  auto silent = std::make_unique<CannedAgent>(path, Bytes{}, true);
  auto client = AgentClient::Dial(path, std::chrono::milliseconds(300));
  ASSERT_TRUE(client.ok()) << client.error().Message();
  auto start = std::chrono::steady_clock::now();
  auto keys = (*client)->List();
  ASSERT_FALSE(keys.ok());
  EXPECT_EQ(keys.error().Message(), "ssh agent: no answer in time");
  // Far above the 300 ms limit on purpose: it tells a timeout from a hang without failing on a
  // slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The agent comes back: an empty key list.
  silent.reset();
  ::unlink(path.c_str());
  // The old agent is gone and its socket file unlinked by now; bind would fail on a path that
  // still exists. The reply has length 5, type 12 and a count of 0, a well-formed empty list.
  CannedAgent back(path, {0, 0, 0, 5, 12, 0, 0, 0, 0});
  auto again = (*client)->List();
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_TRUE(again->empty());
  // One connection shows that the client dialled the new agent once and did not retry further.
  EXPECT_EQ(back.connections.load(), 1);
}

}  // namespace
}  // namespace klev::sshagentkms

/*
 * Checks that TLS can authenticate a client whose key is reachable only through a keys::Signer.
 * The fixture makes self-signed certificates with the openssl command, and RecordingSigner sits
 * between TLS and the real key to note the options of each request. Handshake connects a client to
 * a real s_server process, after which the recorded calls show the padding and hash TLS asked for.
 * Further tests cover a failing signer, a mismatched key, the lifetime of an engine key's text and
 * unsupported key types.
 */
#include "crypto/tlsutil/signerkey.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "crypto/tlsutil/openssl.h"
#include "crypto/tlsutil/peer_test.h"
#include "crypto/tlsutil/tls.h"

namespace klev::tlsutil {
namespace {

using testing::Process;
using testing::TempDir;

// Runs during static initialisation, before the tests. Without it, writing to a socket that
// s_server has already closed could raise SIGPIPE and kill the whole test binary instead of
// failing one handshake.
const bool kIgnoreSigpipe = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

// A signer that is not a software key: TLS reaches it through the engine.
// It records how it was asked to sign.
class RecordingSigner final : public keys::Signer {
 public:
  explicit RecordingSigner(std::shared_ptr<keys::PrivateKey> key) : key_(std::move(key)) {}
  keys::PublicKey Public() const override { return key_->Public(); }
  base::Result<keys::Bytes> Sign(std::span<const uint8_t> digest,
                                 const keys::SignerOpts& opts) override {
    std::lock_guard lock(mu_);
    // Recorded before the failure check, so a refused request still counts as a call;
    // FailingSignerFailsTheHandshake relies on that.
    calls_.push_back(opts);
    if (fail_) return base::New("the device is unplugged");
    return key_->Sign(digest, opts);
  }
  std::vector<keys::SignerOpts> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void SetFail(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }

 private:
  std::shared_ptr<keys::PrivateKey> key_;
  std::mutex mu_;
  std::vector<keys::SignerOpts> calls_;
  bool fail_ = false;
};

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::shared_ptr<keys::PrivateKey> ReadKey(const std::filesystem::path& p) {
  std::string pem = ReadFile(p);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return k ? std::make_shared<keys::PrivateKey>(keys::EVPKeyPtr(k)) : nullptr;
}

int Run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A self-signed certificate and key made by the openssl command.
struct Pair {
  std::filesystem::path cert, key;
};
Pair MakePair(const TempDir& dir, const std::string& name, const std::string& newkey,
              const std::string& extra = "") {
  Pair p{dir.path() / (name + ".crt"), dir.path() / (name + ".key")};
  // -nodes leaves the key file unencrypted, so ReadKey can load it without a passphrase.
  Run("/usr/bin/openssl req -x509 -newkey " + newkey + " -nodes -days 1 -subj /CN=" + name +
      " -keyout " + p.key.string() + " -out " + p.cert.string() + " " + extra);
  return p;
}

class SignerKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = MakePair(dir_, "localhost", "ec -pkeyopt ec_paramgen_curve:P-256",
                       "-addext subjectAltName=DNS:localhost");
    rsa_ = MakePair(dir_, "rsa-client", "rsa:2048");
    ec_ = MakePair(dir_, "ec-client", "ec -pkeyopt ec_paramgen_curve:P-384");
    ASSERT_TRUE(std::filesystem::exists(rsa_.cert) && std::filesystem::exists(ec_.cert));
    // The client certificates are self-signed, so s_server can verify them only by finding them in
    // its -CAfile, which is this file. The temporary stream closes at the end of the statement,
    // flushing it before a server reads it.
    std::ofstream(dir_.path() / "clients.pem") << ReadFile(rsa_.cert) << ReadFile(ec_.cert);
  }

  // A handshake with openssl s_server, which requires a client certificate
  // from the two clients; returns "" or the failure.
  std::string Handshake(const Certificate& cert, const std::vector<std::string>& server_args) {
    // Port 0 lets the kernel choose a free port. -Verify with a capital V makes a client
    // certificate mandatory, -verify_return_error turns a failed verification into a failed
    // handshake, and -www answers a request with a status page that describes the client's
    // certificate.
    std::vector<std::string> argv = {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0",
                                     "-cert", server_.cert.string(), "-key", server_.key.string(),
                                     "-CAfile", (dir_.path() / "clients.pem").string(),
                                     "-Verify", "1", "-verify_return_error", "-www"};
    argv.insert(argv.end(), server_args.begin(), server_args.end());
    auto server = Process::Start(argv, (dir_.path() / "s_server.log").string());
    int port = 0;
    while (server) {
      auto line = server->ReadLine();
      if (!line) break;
      if (line->rfind("ACCEPT ", 0) == 0) {
        port = std::atoi(line->substr(line->rfind(':') + 1).c_str());
        break;
      }
    }
    if (port == 0) return "s_server did not start";
    auto config = std::make_shared<Config>();
    auto pool = std::make_shared<CertPool>();
    pool->AppendCertsFromPEM(ReadFile(server_.cert));
    config->root_cas = pool;
    // The no-op deleter only borrows cert, which the caller owns and which outlives config and
    // ctx, both locals.
    auto shared = std::shared_ptr<const Certificate>(&cert, [](const Certificate*) {});
    config->certificates = {shared};
    auto ctx = NewClientContext(config);
    if (!ctx.ok()) return ctx.error().Message();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return "connect failed";
    }
    SSL* ssl = SSL_new(ctx->get());
    SSL_set_fd(ssl, fd);
    std::string result;
    if (auto err = PrepareClient(ssl, *config, "localhost")) {
      result = err.Message();
    } else if (SSL_connect(ssl) != 1) {
      result = "handshake failed: " + keys::OpenSSLError();
    } else {
      // In TLS 1.3 SSL_connect can succeed before the server has judged the client's certificate,
      // so its success alone proves little. Fetching the page brings out the verdict: after a
      // rejection the read fails and the expected text is absent.
      const std::string req = "GET / HTTP/1.0\r\n\r\n";
      SSL_write(ssl, req.data(), static_cast<int>(req.size()));
      std::string page;
      char buf[4096];
      int n;
      while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) page.append(buf, n);
      if (page.find("Client certificate") == std::string::npos)
        result = "server saw no client certificate: " + keys::OpenSSLError();
    }
    ERR_clear_error();
    SSL_free(ssl);
    close(fd);
    return result;
  }

  TempDir dir_;
  Pair server_, rsa_, ec_;
};

TEST_F(SignerKeyTest, ClientCertificateSignedBySigner) {
  struct Case {
    std::string name;
    bool rsa;
    std::vector<std::string> server_args;
    bool want_pss;
    keys::Hash want_hash;
  };
  // TLS 1.3 allows RSA handshake signatures only with PSS and ties a P-384 key to SHA-384. TLS 1.2
  // leaves more choice, so -client_sigalgs narrows it to one algorithm: there the same P-384 key
  // has to sign with SHA-256.
  const Case cases[] = {
      {"RSA, TLS 1.3: PSS", true, {"-tls1_3"}, true, keys::Hash::kSHA256},
      {"RSA, TLS 1.2 with PKCS #1", true, {"-tls1_2", "-client_sigalgs", "RSA+SHA384"}, false,
       keys::Hash::kSHA384},
      {"RSA, TLS 1.2 with PSS", true, {"-tls1_2", "-client_sigalgs", "rsa_pss_rsae_sha512"}, true,
       keys::Hash::kSHA512},
      {"ECDSA P-384, TLS 1.3", false, {"-tls1_3"}, false, keys::Hash::kSHA384},
      {"ECDSA P-384, TLS 1.2", false, {"-tls1_2", "-client_sigalgs", "ECDSA+SHA256"}, false,
       keys::Hash::kSHA256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Pair& pair = c.rsa ? rsa_ : ec_;
    auto signer = std::make_shared<RecordingSigner>(ReadKey(pair.key));
    auto certs = ParseCertificatesPEM(ReadFile(pair.cert));
    ASSERT_TRUE(certs.ok());
    auto der = CertificateDER((*certs)[0].get());
    auto cert = Certificate::New({*der}, signer);
    ASSERT_TRUE(cert.ok()) << cert.error().Message();
    ASSERT_TRUE((*cert)->HeldKey());
    EXPECT_FALSE((*cert)->PrivateKey());
    EXPECT_FALSE((*cert)->KeyPEM().ok());
    EXPECT_EQ(Handshake(**cert, c.server_args), "");
    auto calls = signer->Calls();
    // A handshake signs once, for the client's CertificateVerify message. The assertion also
    // guards the calls[0] accesses below.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].pss, c.want_pss);
    EXPECT_EQ(calls[0].hash, c.want_hash);
    if (c.want_pss) {
      EXPECT_EQ(calls[0].salt_length, keys::kPSSSaltLengthEqualsHash);
    }
  }
}

TEST_F(SignerKeyTest, FailingSignerFailsTheHandshake) {
  auto signer = std::make_shared<RecordingSigner>(ReadKey(ec_.key));
  signer->SetFail(true);
  auto certs = ParseCertificatesPEM(ReadFile(ec_.cert));
  auto cert = Certificate::New({*CertificateDER((*certs)[0].get())}, signer);
  ASSERT_TRUE(cert.ok());
  // The signer's error has to surface as a failed handshake; the single recorded call shows that
  // TLS asked and did not retry.
  std::string result = Handshake(**cert, {"-tls1_3"});
  EXPECT_NE(result, "");
  EXPECT_EQ(signer->Calls().size(), 1u);
}

// Certificate and key are each valid on their own, so only the match check in Certificate::New can
// refuse the pair.
TEST_F(SignerKeyTest, KeyOfAnotherCertificateIsRefused) {
  auto signer = std::make_shared<RecordingSigner>(ReadKey(ec_.key));
  auto certs = ParseCertificatesPEM(ReadFile(rsa_.cert));
  auto cert = Certificate::New({*CertificateDER((*certs)[0].get())}, signer);
  ASSERT_FALSE(cert.ok());
  EXPECT_EQ(cert.error().Message(), "private key does not match the certificate");
}

TEST_F(SignerKeyTest, EngineKeyTextWhileTheKeyLives) {
  auto software = ReadKey(rsa_.key);
  auto signer = std::make_shared<RecordingSigner>(software);
  std::string text;
  {
    auto key = SignerKey::New(signer);
    ASSERT_TRUE(key.ok()) << key.error().Message();
    text = (*key)->EngineKeyText();
    EXPECT_EQ(text.rfind("engine:klev-signer:", 0), 0u);
    auto loaded = LoadEngineKey(text);
    ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
    EXPECT_EQ(EVP_PKEY_eq(loaded->get(), software->get()), 1);

    // Signing with the loaded key reaches the signer, as a digest with its
    // padding.
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    ASSERT_EQ(EVP_DigestSignInit(md, &pctx, EVP_sha256(), nullptr, loaded->get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING), 1);
    const unsigned char msg[] = "hello";
    size_t len = 0;
    // With a null buffer this call only reports the size needed, and the count of one below shows
    // that it does not reach the signer. Length 5 leaves out the terminating zero of msg.
    ASSERT_EQ(EVP_DigestSign(md, nullptr, &len, msg, 5), 1);
    std::vector<unsigned char> sig(len);
    ASSERT_EQ(EVP_DigestSign(md, sig.data(), &len, msg, 5), 1) << keys::OpenSSLError();
    EVP_MD_CTX_free(md);
    ASSERT_EQ(signer->Calls().size(), 1u);
    EXPECT_TRUE(signer->Calls()[0].pss);
    auto digest = keys::Digest(keys::Hash::kSHA256, {msg, 5});
    keys::SignerOpts opts{keys::Hash::kSHA256, true, keys::kPSSSaltLengthAuto};
    // Verify returns an error, so a false value means the signature is good. The digest is
    // computed separately here, which shows that the signer was handed the SHA-256 of the five
    // bytes.
    EXPECT_FALSE(software->Public().Verify(*digest, {sig.data(), len}, opts));

    // A raw RSA operation is refused.
    EVP_PKEY_CTX* raw = EVP_PKEY_CTX_new(loaded->get(), nullptr);
    ASSERT_EQ(EVP_PKEY_sign_init(raw), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(raw, RSA_NO_PADDING), 1);
    // Without padding the input must be as long as the modulus, 2048 / 8 = 256 bytes, and smaller
    // in value. Bytes of 0x01 meet both conditions, so the refusal is not due to a malformed
    // block.
    std::vector<unsigned char> block(256, 1), out(256);
    size_t outlen = out.size();
    EXPECT_NE(EVP_PKEY_sign(raw, out.data(), &outlen, block.data(), block.size()), 1);
    EVP_PKEY_CTX_free(raw);
    ERR_clear_error();
    EXPECT_EQ(signer->Calls().size(), 1u);
  }
  // Gone with the last SignerKey reference.
  EXPECT_FALSE(LoadEngineKey(text).ok());

  // The engine became a default above, as gRPC makes it; software keys
  // still sign with OpenSSL's own code.
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, software->get()), 1);
  const unsigned char msg[] = "hello";
  size_t len = 512;
  std::vector<unsigned char> sig(len);
  EXPECT_EQ(EVP_DigestSign(md, sig.data(), &len, msg, 5), 1);
  EVP_MD_CTX_free(md);
  EXPECT_EQ(signer->Calls().size(), 1u);
}

// The wrapped Ed25519 key is itself valid, so the refusal depends on its type alone. A null signer
// must also come back as an error.
TEST(SignerKeyTypesTest, OnlyRSAAndECDSA) {
  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ASSERT_NE(ed, nullptr);
  auto software = std::make_shared<keys::PrivateKey>(keys::EVPKeyPtr(ed));
  auto key = SignerKey::New(std::make_shared<RecordingSigner>(software));
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().Message(), "a TLS key held by a signer must be RSA or ECDSA");
  EXPECT_FALSE(SignerKey::New(nullptr).ok());
}

}  // namespace
}  // namespace klev::tlsutil

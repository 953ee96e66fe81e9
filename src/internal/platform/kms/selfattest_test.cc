// The self-attestation client against a local HTTPS server of the test
// (its certificate made by openssl and pinned with "attestation-ca-root")
// that seals its credentials with tpm2_makecredential for the key of the
// self-signed certificate it receives, and answers the right secret alone
// with a chain.
#include "internal/platform/kms/selfattest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/format.h"
#include "base/hex.h"
#include "crypto/tpm/testing/process.h"
#include "internal/buildinfo/buildinfo.h"
#include "slog/writer.h"
#include "vistrolix/logware/logware.h"

namespace klev::platformkms {
namespace {

namespace fs = std::filesystem;
using keys::Bytes;

// A file that cannot be opened gives an empty result, not an error, so the caller has to check the
// size, as MakeCredential does.
Bytes ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The raw key is released right after wrapping and the wrapper is used from then on, so FromEVP
// must leave it a reference of its own.
std::shared_ptr<keys::PrivateKey> MakeKey(bool rsa) {
  EVP_PKEY* raw = rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  auto key = keys::PrivateKey::FromEVP(raw);
  EVP_PKEY_free(raw);
  return key;
}

std::string PublicPEM(const keys::PublicKey& pub) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, pub.get());
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied out before BIO_free
  // releases it.
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// tpm2_makecredential's output: a magic number and a version, then the
// TPM2B of the ID object and the TPM2B of the encrypted seed.
base::Result<selfAttestationResponse> MakeCredential(const fs::path& dir, const keys::PublicKey& pub,
                                                     const Bytes& name, const Bytes& secret) {
  // Each call gets its own file names (cred0.pub, cred0.secret, cred0.cred, then cred1 and so on),
  // so a call cannot read a result left by an earlier one. The counter is atomic because both the
  // test's thread and the server's threads come here.
  static std::atomic<int> n{0};
  fs::path base = dir / ("cred" + std::to_string(n++));
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before the tool reads it. The same holds for the secret below.
  std::ofstream(base.string() + ".pub") << PublicPEM(pub);
  std::ofstream(base.string() + ".secret", std::ios::binary)
      .write(reinterpret_cast<const char*>(secret.data()), static_cast<std::streamsize>(secret.size()));
  // With "-T none" the tool needs no TPM: it seals to the public key from the PEM file, and "-G"
  // tells it the type of that key.
  KLEV_ASSIGN_OR_RETURN(auto r,
                        tpmtest::Run({"tpm2_makecredential", "-T", "none", "-G",
                                      pub.Type() == keys::KeyType::kRSA ? "rsa" : "ecc", "-u",
                                      base.string() + ".pub", "-s", base.string() + ".secret", "-n",
                                      base::Hex(name), "-o", base.string() + ".cred"}));
  if (r.exitCode != 0) return base::Errorf("tpm2_makecredential: %s", r.err);
  Bytes blob = ReadBytes(base.string() + ".cred");
  // Twelve bytes are the 8-byte header and the two size fields, the least that two empty TPM2Bs
  // can take.
  if (blob.size() < 12) return base::New("short credential file");
  size_t pos = 8;
  // Cuts the next TPM2B at pos and moves pos past it. The two size bytes stay in the result
  // because the parser expects them there. With 00 2C at pos 8, len is 44, the result has 46 bytes
  // and pos becomes 54.
  auto tpm2b = [&]() {
    size_t len = (size_t{blob[pos]} << 8) | blob[pos + 1];
    Bytes out(blob.begin() + static_cast<std::ptrdiff_t>(pos),
              blob.begin() + static_cast<std::ptrdiff_t>(pos + 2 + len));
    pos += 2 + len;
    return out;
  };
  selfAttestationResponse out;
  // Both calls move the shared pos, so they must follow the order in the file: ID object first,
  // then seed.
  out.Credential = tpm2b();
  out.Secret = tpm2b();
  return out;
}

// The attestation service of the tests.
class Service {
 public:
  // kNotFound and kGarbage take effect in the first request; the two chain modes only in the
  // second, after the client has unsealed the secret.
  enum class Mode { kOK, kEmptyChain, kBrokenChain, kNotFound, kGarbage };

  explicit Service(const fs::path& dir) : dir_(dir) {
    auto r = tpmtest::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                           "ec_paramgen_curve:P-256", "-nodes", "-keyout", (dir / "server.key").string(),
                           "-out", (dir / "server.pem").string(), "-days", "1", "-subj",
                           "/CN=attestation test", "-addext", "subjectAltName=IP:127.0.0.1"});
    if (!r.ok() || r->exitCode != 0) return;
    server_ = std::make_unique<httplib::SSLServer>((dir / "server.pem").c_str(),
                                                   (dir / "server.key").c_str());
    // The pattern takes any prefix, so one service answers for /attest/1.0 and /x alike. A doubled
    // slash would match as well, which is why the tests compare the recorded paths.
    server_->Post(R"(/(.*)/self-attest)", [this](const httplib::Request& req, httplib::Response& res) {
      Attest(req, res);
    });
    server_->Post(R"(/(.*)/self-secret)", [this](const httplib::Request& req, httplib::Response& res) {
      Secret(req, res);
    });
    // The system picks a free port, and it is bound before the thread starts, so URL() can use
    // port_ as soon as the constructor returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks until stop(), hence the thread. The loop after it holds the
    // constructor back until the server runs, so that a test's first request finds it.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Service() {
    // stop() makes the listening call return; joining first would wait forever.
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string URL(std::string_view path) const {
    return base::Sprintf("https://127.0.0.1:%d%s", port_, path);
  }
  // The server's certificate is self-signed, so it serves as its own root when a client pins it.
  std::string Root() const { return (dir_ / "server.pem").string(); }

  // Guards the fields below and secret_: handlers run on the server's threads while the test sets
  // the mode and reads the records.
  std::mutex mu;
  Mode mode = Mode::kOK;
  std::vector<std::string> paths, bodies, contentTypes;
  // The certificate of the last successful self-attest request, from which Secret builds its
  // chain.
  Bytes lastCert;

 private:
  // The caller holds mu. The three lists grow together, so one index means the same request in
  // each.
  void Record(const httplib::Request& req) {
    paths.push_back(req.path);
    bodies.push_back(req.body);
    contentTypes.push_back(req.get_header_value("Content-Type"));
  }

  void Attest(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    // Recorded before the mode is looked at, so requests that are made to fail count too.
    Record(req);
    if (mode == Mode::kNotFound) {
      res.status = 404;
      return;
    }
    if (mode == Mode::kGarbage) {
      // Below 400, so the body is decoded.
      res.status = 299;
      res.set_content("<html>", "text/html");
      return;
    }
    auto j = nlohmann::json::parse(req.body);
    auto der = base::Base64Decode(j["akCert"].get<std::string>());
    auto name = base::Base64Decode(j["params"]["akName"].get<std::string>());
    auto cert = x509::ParseCertificate(*der);
    if (!cert.ok()) {
      res.status = 400;
      return;
    }
    // Kept for Secret, which compares the client's answer with it.
    secret_ = {7, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Sealed for the key in the certificate and the name in the request, so the client recovers
    // the secret only with that private key and the same name.
    auto cred = MakeCredential(dir_, cert->PublicKey, *name, secret_);
    if (!cred.ok()) {
      res.status = 500;
      res.body = cred.error().Message();
      return;
    }
    lastCert = *der;
    // The extra "unknown" member checks that the client passes over fields it does not know.
    nlohmann::json out = {{"credential", base::Base64Encode(cred->Credential)},
                          {"secret", base::Base64Encode(cred->Secret)},
                          {"unknown", 1}};
    res.set_content(out.dump(), "application/json");
  }

  void Secret(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    Record(req);
    auto j = nlohmann::json::parse(req.body);
    auto got = base::Base64Decode(j["secret"].get<std::string>());
    // Only a client that unsealed the credential can send the right value, so getting past this
    // line shows that the whole unsealing worked.
    if (!got.ok() || *got != secret_) {
      res.status = 403;
      return;
    }
    // Stays an empty array in kEmptyChain, so the client gets well-formed JSON with nothing in it.
    nlohmann::json chain = nlohmann::json::array();
    if (mode == Mode::kOK) {
      // The client's own certificate comes back as the leaf, which lets the end-to-end test
      // inspect what the client made. The second copy only gives the chain a length of two.
      chain.push_back(base::Base64Encode(lastCert));
      chain.push_back(base::Base64Encode(lastCert));
    } else if (mode == Mode::kBrokenChain) {
      chain.push_back(base::Base64Encode(lastCert));
      // Valid base64 of bytes that are no certificate, so the failure comes from certificate
      // parsing, and only at the second entry.
      chain.push_back(base::Base64Encode(Bytes{0x30, 0x03, 0x02, 0x01, 0x01}));
    }
    // The text after the JSON value checks that the client decodes the first value and ignores
    // what follows.
    res.set_content(nlohmann::json{{"chain", chain}}.dump() + "\ntrailing", "application/json");
  }

  fs::path dir_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  Bytes secret_;
};

class SelfAttestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/klev-selfattest-XXXXXX";
    // mkdtemp writes the chosen name into tmpl itself, so the array must be writable and is read
    // only afterwards.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    service_ = std::make_unique<Service>(dir_);
  }
  void TearDown() override {
    // The service goes first: its handlers write credential files into the folder until its thread
    // has ended.
    service_.reset();
    fs::remove_all(dir_);
  }

  // A client that trusts only the test's server. A failed construction is reported here and gives
  // null.
  std::shared_ptr<selfAttestationClient> Client(const std::string& base) {
    auto c = newSelfAttestationClient(
        base::Background(),
        uri::New("kms", {{"attestation-ca-url", {base}}, {"attestation-ca-root", {service_->Root()}}}));
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? *c : nullptr;
  }

  fs::path dir_;
  std::unique_ptr<Service> service_;
};

TEST_F(SelfAttestTest, BothKeyTypesEndToEnd) {
  for (bool rsa : {true, false}) {
    SCOPED_TRACE(rsa ? "RSA" : "P-256");
    auto key = MakeKey(rsa);
    // With and without a trailing slash, the same paths.
    for (std::string base : {"/attest/1.0", "/attest/1.0/"}) {
      auto client = Client(service_->URL(base));
      ASSERT_TRUE(client);
      auto chain = client->Attest(apiv1::NewAttestSignerContext(base::Background(), key));
      ASSERT_TRUE(chain.ok()) << chain.error().Message();
      ASSERT_EQ(chain->size(), 2u);
      const x509::Certificate& leaf = (*chain)[0];
      EXPECT_EQ(leaf.Subject.CommonName, "macOS Attestation");
      // The leaf is the self-signed certificate the client sent, so these checks are about the
      // client's work, not the service's.
      EXPECT_TRUE(leaf.PublicKey.Equal(key->Public()));
      ASSERT_EQ(leaf.URIs.size(), 1u);
      auto id = generatePermanentIdentifier(key->Public());
      ASSERT_TRUE(id.ok());
      EXPECT_EQ(leaf.URIs[0].String(), id->String());
      EXPECT_TRUE(leaf.URIs[0].String().starts_with("urn:ak:sha256:"));
      // One day and one minute: 86400 + 60 seconds.
      EXPECT_EQ(leaf.NotAfter.Unix() - leaf.NotBefore.Unix(), 86460);
      EXPECT_TRUE(leaf.SerialNumber.has_value());
      EXPECT_TRUE(leaf.SubjectKeyId.has_value());
    }
  }
  std::lock_guard lock(service_->mu);
  // Two key types, two base URLs and two requests for each Attest call: 2 * 2 * 2 = 8.
  ASSERT_EQ(service_->paths.size(), 8u);
  for (size_t i = 0; i < service_->paths.size(); ++i) {
    // Each Attest call leaves a pair in order, so even indexes are self-attest and odd ones
    // self-secret. Entries 0 and 2 come from bases without and with the trailing slash and must be
    // equal.
    EXPECT_EQ(service_->paths[i], i % 2 ? "/attest/1.0/self-secret" : "/attest/1.0/self-attest");
    // An absent header reads as an empty string, so this expects the client to send no content
    // type.
    EXPECT_EQ(service_->contentTypes[i], "");
    EXPECT_TRUE(service_->bodies[i].ends_with("}\n"));
  }
  // The request: version, osInfo with an empty serial number, the
  // certificate and the key name; never "ak".
  auto j = nlohmann::ordered_json::parse(service_->bodies[0]);
  // ordered_json keeps the members as they were sent, so this checks their order as well; the
  // plain json type would sort them.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "osInfo", "akCert", "params"}));
  EXPECT_EQ(j["version"], 1);
  EXPECT_EQ(j["osInfo"].dump(), R"({"serialNumber":""})");
  auto name = base::Base64Decode(j["params"]["akName"].get<std::string>());
  ASSERT_TRUE(name.ok());
  // The two-byte prefix and a 32-byte SHA-256 digest.
  ASSERT_EQ(name->size(), 34u);
  EXPECT_EQ((*name)[0], 0x00);
  EXPECT_EQ((*name)[1], 0x0B);
}

TEST_F(SelfAttestTest, ServiceFailures) {
  auto key = MakeKey(false);
  auto ctx = apiv1::NewAttestSignerContext(base::Background(), key);
  auto client = Client(service_->URL("/x"));
  ASSERT_TRUE(client);
  // err is only the start of the message, since some of the messages go on with a detail from the
  // decoder or parser.
  struct Case {
    Service::Mode mode;
    std::string err;
  } cases[] = {
      {Service::Mode::kNotFound,
       "POST \"" + service_->URL("/x/self-attest") + "\" failed with HTTP status \"404 Not Found\""},
      {Service::Mode::kGarbage, "failed to decode attestation response: "},
      {Service::Mode::kEmptyChain, "unexpected secret response: certificate chain is empty"},
      {Service::Mode::kBrokenChain, "failed to parse secret response certificate: "},
  };
  for (const Case& c : cases) {
    {
      // The lock has its own block because the handlers take the same mutex: held during Attest
      // below, it would leave client and server waiting for each other.
      std::lock_guard lock(service_->mu);
      service_->mode = c.mode;
    }
    auto chain = client->Attest(ctx);
    ASSERT_FALSE(chain.ok());
    EXPECT_TRUE(chain.error().Message().starts_with(c.err)) << chain.error().Message();
  }
  // No signer, and a service that does not answer.
  auto none = client->Attest(base::Background());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "attestation signer is not in context");
  // Nothing is expected to listen on port 1, so the connection itself fails. The message then
  // reads "failed: ", not "failed with HTTP status".
  auto down = Client("https://127.0.0.1:1/1.0");
  auto failed = down->Attest(ctx);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().Message().starts_with("POST \"https://127.0.0.1:1/1.0/self-attest\" failed: "))
      << failed.error().Message();
  // An unpinned client does not trust the test's server.
  auto unpinned = newSelfAttestationClient(
      base::Background(), uri::New("kms", {{"attestation-ca-url", {service_->URL("/x")}}}));
  // Making a client opens no connection, so the distrust shows only in the Attest call.
  ASSERT_TRUE(unpinned.ok());
  EXPECT_FALSE((*unpinned)->Attest(ctx).ok());
}

TEST_F(SelfAttestTest, AlteredCredentials) {
  // The same form as a name from createAKName, but with fixed contents, so parsing can be tested
  // without the service.
  Bytes name(34, 0x11);
  name[0] = 0x00;
  name[1] = 0x0B;
  Bytes secret = {1, 2, 3, 4, 5, 6, 7, 8};
  for (bool rsa : {true, false}) {
    SCOPED_TRACE(rsa ? "RSA" : "P-256");
    auto key = MakeKey(rsa);
    auto cred = MakeCredential(dir_, key->Public(), name, secret);
    ASSERT_TRUE(cred.ok()) << cred.error().Message();
    // The untouched credential must open first; otherwise the failures below would prove nothing
    // about the alterations.
    auto plain = parseSelfAttestationResponse(*cred, *key, name);
    ASSERT_TRUE(plain.ok()) << plain.error().Message();
    EXPECT_EQ(*plain, secret);

    // The credential is a 2-byte size, a 2-byte HMAC size, the 32-byte HMAC and the encrypted
    // identity. Byte 6 is thus inside the HMAC (bytes 4 to 35) and the last byte belongs to the
    // identity. For the 8-byte secret the outer size is 2 + 32 + 2 + 8 = 44, so cutting to 10
    // bytes leaves 8 of the 44 promised. The short ID object has a correct outer size of 3, below
    // the 34 that the HMAC field takes.
    struct Case {
      std::string what;
      std::function<void(selfAttestationResponse&, Bytes&)> alter;
      std::string err;
    } cases[] = {
        {"HMAC", [](selfAttestationResponse& r, Bytes&) { r.Credential[6] ^= 1; },
         "failed to check secret integrity"},
        {"encrypted identity", [](selfAttestationResponse& r, Bytes&) { r.Credential.back() ^= 1; },
         "failed to check secret integrity"},
        {"name", [](selfAttestationResponse&, Bytes& n) { n[5] ^= 1; },
         "failed to check secret integrity"},
        {"short ID object",
         [](selfAttestationResponse& r, Bytes&) { r.Credential = {0x00, 0x03, 0x00, 0x01, 0xff}; },
         "failed to unpack credentials: an ID object of 3 bytes is shorter than 34"},
        {"truncated credential",
         [](selfAttestationResponse& r, Bytes&) { r.Credential.resize(10); },
         "failed to unpack credential id: unexpected end of data"},
        {"no secret", [](selfAttestationResponse& r, Bytes&) { r.Secret.clear(); },
         "failed to unpack secret: unexpected end of data"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // Fresh copies for each case, so that alterations do not add up.
      selfAttestationResponse r = *cred;
      Bytes n = name;
      c.alter(r, n);
      auto got = parseSelfAttestationResponse(r, *key, n);
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().Message().starts_with(c.err)) << got.error().Message();
    }
    // An RSA secret holds a ciphertext and no curve point, so the rest is for the P-256 key.
    if (rsa) continue;
    // An ephemeral coordinate longer than the curve's, and a point off it.
    selfAttestationResponse r = *cred;
    // A size of 0x0021, or 33, for an X coordinate one byte longer than P-256 allows; the value
    // bytes follow.
    Bytes longX = {0x00, 0x21};
    longX.insert(longX.end(), 33, 0x01);
    // The point follows its own size; X is as long as its value needs (one
    // key in 256 has a leading zero byte, and so a 31-byte X).
    const size_t xSize = (size_t{r.Secret[2]} << 8) | r.Secret[3];
    // Appends the genuine Y with its size. It starts after the outer size, X's size and X: at 2 +
    // 2 + 32 = 36 for a full-length X.
    longX.insert(longX.end(), r.Secret.begin() + 2 + 2 + xSize, r.Secret.end());
    // The outer size is worked out before the insertion and so does not count itself: 35 bytes of
    // X and 34 of a full-length Y give 69, written as 00 45.
    longX.insert(longX.begin(), {static_cast<uint8_t>(longX.size() >> 8), static_cast<uint8_t>(longX.size())});
    r.Secret = longX;
    auto got = parseSelfAttestationResponse(r, *key, name);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Message().starts_with("failed to create ephemeral key: a coordinate of 33 "
                                                  "bytes is longer than the curve's 32"))
        << got.error().Message();
    r = *cred;
    // X starts at byte 4, so this changes its second byte. Y stays as it was and no longer fits X,
    // which puts the point off the curve while the sizes remain right.
    r.Secret[5] ^= 1;
    got = parseSelfAttestationResponse(r, *key, name);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Message().starts_with("failed to create ephemeral key: ")) << got.error().Message();
  }
}

TEST(SelfAttestClientTest, Construction) {
  std::string dir = ::testing::TempDir();
  std::string empty = dir + "/empty.pem";
  // The file can be read but holds no PEM block, so the failure comes from parsing and not from
  // reading.
  std::ofstream(empty) << "no certificates here\n";
  // An empty version means the development version, for the cases that do not depend on it. The
  // upper-case "TRUE" must still count as set, or the release version 1.2.3 would give no error.
  struct Case {
    uri::ValueMap values;
    std::string version, err;
  } cases[] = {
      {{{"attestation-ca-url", {"http://[::1"}}}, "", "failed to parse attestation CA url: "},
      {{{"attestation-ca-root", {"/nonexistent/root.pem"}}}, "", "failed to read \"/nonexistent/root.pem\": "},
      {{{"attestation-ca-root", {empty}}}, "", "failed to parse \"" + empty + "\": no certificates found"},
      {{{"attestation-ca-insecure", {"TRUE"}}}, "1.2.3",
       "an unverified attestation CA connection is only allowed in development builds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    // The version is passed in, so one test binary can check both a development and a release
    // build.
    auto client = newSelfAttestationClientFor(base::Background(), uri::New("kms", c.values),
                                              c.version.empty() ? buildinfo::kDevVersion : c.version);
    ASSERT_FALSE(client.ok());
    EXPECT_TRUE(client.error().Message().starts_with(c.err)) << client.error().Message();
  }

  // The default service; an unverified one in a development build, with a
  // warning.
  auto def = newSelfAttestationClient(base::Background(), uri::New("kms", uri::ValueMap{}));
  ASSERT_TRUE(def.ok()) << def.error().Message();
  // Only the joining of the URL is checked; no request goes out.
  EXPECT_EQ((*def)->endpoint("self-attest"), "https://attestation.kestrilon.com/1.0/self-attest");
  EXPECT_EQ((*def)->endpoint("self-secret"), "https://attestation.kestrilon.com/1.0/self-secret");
  // The logger in the context writes to this buffer, where the warning can be looked for
  // afterwards.
  auto writer = std::make_shared<slog::BufferWriter>();
  auto ctx = logware::ContextWithLogger(
      base::Background(), logware::Logger(logware::WithWriter(writer), logware::WithoutColor()));
  auto insecure = newSelfAttestationClientFor(
      ctx, uri::New("kms", {{"attestation-ca-insecure", {"true"}}}), buildinfo::kDevVersion);
  ASSERT_TRUE(insecure.ok()) << insecure.error().Message();
  EXPECT_NE(writer->String().find("the attestation service's certificate is not verified"),
            std::string::npos);

  // Body texts: HTML-sensitive characters escaped, a line feed at the end.
  EXPECT_EQ(selfAttestationSecretRequestBody({0xfb, 0xef, 0xbe}), "{\"secret\":\"++++\"}\n");
  // An empty certificate and name are left out altogether, while "params" stays as an empty object
  // and the serial number as an empty string.
  EXPECT_EQ(selfAttestationRequestBody({}, {}),
            "{\"version\":1,\"osInfo\":{\"serialNumber\":\"\"},\"params\":{}}\n");
}

TEST(SelfAttestClientTest, OtherSigners) {
  // A signer that is no software key cannot agree on a key here.
  class Opaque final : public keys::Signer {
   public:
    // Wraps a P-256 key but offers only its public half and signing, so the parser cannot reach
    // the private key behind it.
    explicit Opaque(std::shared_ptr<keys::PrivateKey> k) : k_(std::move(k)) {}
    keys::PublicKey Public() const override { return k_->Public(); }
    base::Result<Bytes> Sign(std::span<const uint8_t> d, const keys::SignerOpts& o) override {
      return k_->Sign(d, o);
    }

   private:
    std::shared_ptr<keys::PrivateKey> k_;
  };
  Opaque signer(MakeKey(false));
  // The least that unpacks: an outer size of 34, an HMAC size of 32, a zero HMAC, no encrypted
  // identity and an empty seed. The sizes have to be right for the parser to get as far as the
  // signer's type, which it rejects before the HMAC matters.
  selfAttestationResponse r{.Credential = Bytes(36, 0), .Secret = {0x00, 0x00}};
  r.Credential[1] = 34;
  r.Credential[3] = 32;
  auto got = parseSelfAttestationResponse(r, signer, Bytes(34, 0));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "unsupported key type *ecdsa.PublicKey");
}

}  // namespace
}  // namespace klev::platformkms

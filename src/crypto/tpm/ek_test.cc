// Endorsement keys: descriptions, fingerprints and JSON against keys and
// certificates made by the openssl tool, the downloader against a vendor's
// service on 127.0.0.1, and GetEKs on a software TPM over both routes: the
// command channel, and the platform's TPM services with a filter below
// them that answers the manufacturer as Intel.
#include "crypto/tpm/ek.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "base/base64.h"
#include "base/file.h"
#include "crypto/tpm/testing/ekservice.h"
#include "crypto/tpm/testing/manufacturer.h"
#include "crypto/tpm/testing/platform.h"
#include "crypto/tpm/testing/process.h"
#include "crypto/tpm/testing/swtpm.h"
#include "crypto/tpm/tpm.h"

namespace klev::tpm {
namespace {

namespace fs = std::filesystem;

// Returns what the script printed to stdout. A failure is recorded but does not stop the test: a
// shell that cannot be run gives "", a non-zero exit still gives the output so far. In a pipeline
// the shell reports the last command's status.
std::string Sh(const std::string& script) {
  auto r = tpmtest::Run({"/bin/sh", "-c", script});
  EXPECT_TRUE(r.ok()) << r.error().Message();
  if (!r.ok()) return "";
  EXPECT_EQ(r->exitCode, 0) << script << "\n" << r->err;
  return r->out;
}

// Returns an empty key when the file cannot be read.
keys::PublicKey ReadPublicPEM(const fs::path& path) {
  auto text = base::ReadFile(path);
  EXPECT_TRUE(text.ok());
  if (!text.ok()) return {};
  // The BIO reads straight from text without copying it, so text has to stay alive until BIO_free.
  BIO* bio = BIO_new_mem_buf(text->data(), static_cast<int>(text->size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  keys::PublicKey pub = keys::PublicKey::FromEVP(key);
  // Drops the reference PEM_read_bio_PUBKEY gave us; the wrapper was built one line earlier, while
  // the key was still alive.
  EVP_PKEY_free(key);
  return pub;
}

// Takes the first certificate of the file. Null stands for a failure already recorded, so callers
// that go on to use the certificate check it themselves or count on files just written by openssl.
attest::Certificate ReadCertPEM(const fs::path& path) {
  auto text = base::ReadFile(path);
  EXPECT_TRUE(text.ok());
  if (!text.ok()) return nullptr;
  auto certs = tlsutil::ParseCertificatesPEM(*text);
  EXPECT_TRUE(certs.ok());
  return certs.ok() ? certs->front() : nullptr;
}

// The DER as a string of raw bytes, NULs included, so that it can serve as an HTTP body and be
// compared with EXPECT_EQ.
std::string DERText(const attest::Certificate& cert) {
  auto der = tlsutil::CertificateDER(cert.get());
  EXPECT_TRUE(der.ok());
  return der.ok() ? std::string(der->begin(), der->end()) : "";
}

// Unpadded base64url: one byte encodes to two characters and "==", of which the two characters
// remain. Tests append "%3D" themselves where they want escaped padding.
std::string RawURLBase64(const std::string& data) {
  std::string s = base::Base64URLEncode({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "klev-ek-XXXXXX").string();
    // mkdtemp replaces the X's inside pattern, which is why pattern is not const and is read only
    // after the call. On failure the path stays empty.
    path_ = mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets the Intel service's host for one test.
class IntelHost {
 public:
  // The old host is saved in the initializer, before the body overwrites it. The setting lives
  // outside this object, so the object must stay in scope for as long as the test makes calls that
  // depend on the host.
  explicit IntelHost(std::string host) : saved_(attest::IntelEKCertServiceHost()) {
    attest::SetIntelEKCertServiceHost(std::move(host));
  }
  ~IntelHost() { attest::SetIntelEKCertServiceHost(saved_); }

 private:
  std::string saved_;
};

// The 2047-bit case pins the rounding: 2047 bits need 256 bytes, which are described as 2048.
// Ed25519 is a readable key of a kind without a description, and the default key at the end has no
// type at all.
TEST(KeyTypeTest, Descriptions) {
  TempDir dir;
  struct Case {
    std::string genpkey;
    std::string want;
  } cases[] = {
      {"-algorithm RSA -pkeyopt rsa_keygen_bits:2048", "RSA 2048"},
      {"-algorithm RSA -pkeyopt rsa_keygen_bits:2047", "RSA 2048"},
      {"-algorithm RSA -pkeyopt rsa_keygen_bits:3072", "RSA 3072"},
      {"-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "ECDSA P-256"},
      {"-algorithm EC -pkeyopt ec_paramgen_curve:P-384", "ECDSA P-384"},
      {"-algorithm ED25519", "unsupported public key type: ed25519.PublicKey"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.genpkey);
    fs::path pub = dir.path() / "pub.pem";
    // Each case overwrites the same pub.pem, so the key has to be read before the next round.
    Sh("openssl genpkey " + c.genpkey + " | openssl pkey -pubout -out " + pub.string());
    EXPECT_EQ(keyType(ReadPublicPEM(pub)), c.want);
  }
  EXPECT_EQ(keyType(keys::PublicKey()), "unsupported public key type: <nil>");
}

// Expected values come from the openssl tool rather than from the library, so an error in the
// library's own encoding cannot cancel itself out.
TEST(EKTest, FingerprintURIPEMAndJSON) {
  TempDir dir;
  const std::string d = dir.path().string();
  // The key is made first and its public half is extracted from the same k.pem, so p.pem and the
  // certificate in c.pem hold the same key. The redirect hides the progress output of key
  // generation.
  Sh("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=ek -days 1 -keyout " + d +
     "/k.pem -out " + d + "/c.pem 2>/dev/null && openssl pkey -in " + d + "/k.pem -pubout -out " +
     d + "/p.pem");
  // The -A flag keeps the base64 on one line without a newline, so the output can be joined into
  // the expected strings as it is.
  std::string want = Sh("openssl pkey -pubin -in " + d + "/p.pem -outform DER | "
                        "openssl dgst -sha256 -binary | openssl base64 -A");
  keys::PublicKey pub = ReadPublicPEM(dir.path() / "p.pem");
  attest::Certificate cert = ReadCertPEM(dir.path() / "c.pem");

  EK bare(pub, nullptr, "");
  auto fp = bare.Fingerprint();
  ASSERT_TRUE(fp.ok()) << fp.error().Message();
  EXPECT_EQ(*fp, "sha256:" + want);
  // "sha256:" is 7 characters, and the 32 bytes of the digest take 44 characters of padded base64,
  // 51 together.
  EXPECT_EQ(fp->size(), 51u);
  auto uri = bare.FingerprintURI();
  ASSERT_TRUE(uri.ok());
  EXPECT_EQ(uri->String(), "urn:ek:sha256:" + want);  // "+", "/" and "=" stand as they are
  EXPECT_EQ(bare.PEM().error().Message(), R"(EK "RSA 2048" does not have a certificate)");
  // The whole text is compared, which fixes the order of the members and shows that "der" and
  // "url" are left out rather than written empty.
  EXPECT_EQ(*bare.MarshalJSON(), R"({"type":"RSA 2048","fingerprint":"sha256:)" + want +
                                     R"(","fingerprintURI":"urn:ek:sha256:)" + want + R"("})");

  EK full(pub, cert, "https://ek.example.test/x");
  auto pem = full.PEM();
  ASSERT_TRUE(pem.ok());
  // Byte for byte the file openssl wrote, so line width and the final newline count too.
  EXPECT_EQ(*pem, *base::ReadFile(dir.path() / "c.pem"));
  std::string der = DERText(cert);
  EXPECT_EQ(*full.MarshalJSON(),
            R"({"type":"RSA 2048","fingerprint":"sha256:)" + want +
                R"(","fingerprintURI":"urn:ek:sha256:)" + want + R"(","der":")" +
                base::Base64Encode({reinterpret_cast<const uint8_t*>(der.data()), der.size()}) +
                R"(","url":"https://ek.example.test/x"})");

  // An EK without a key fails at marshaling, and each layer adds its own prefix. rfind with
  // position 0 matches only at the start, so the underlying cause may vary.
  EK none;
  EXPECT_EQ(none.Fingerprint().error().Message().rfind(
                "failed generating EK public key ID: failed marshaling public key: ", 0),
            0u);
  EXPECT_EQ(none.MarshalJSON().error().Message().rfind("failed getting EK fingerprint: ", 0), 0u);
}

// The downloader against the service: the Intel service's JSON and every
// other service's DER, the errors of each, and https only.
class DownloaderTest : public ::testing::Test {
 protected:
  // One service and one certificate serve all tests of the suite. They are plain pointers that
  // TearDownTestSuite deletes; tests that care about earlier answers or requests call Reset
  // themselves.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    auto svc = tpmtest::EKService::Start(dir_->path() / "service");
    ASSERT_TRUE(svc.ok()) << svc.error().Message();
    svc_ = svc->release();
    const std::string d = dir_->path().string();
    Sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=ek "
       "-days 1 -keyout " + d + "/k.pem -out " + d + "/c.pem 2>/dev/null");
    cert_ = new attest::Certificate(ReadCertPEM(dir_->path() / "c.pem"));
  }
  static void TearDownTestSuite() {
    // The service goes before dir_, because its files lie in that directory. If the setup stopped
    // early the remaining pointers are still null, and deleting null does nothing.
    delete svc_;
    delete cert_;
    delete dir_;
  }
  // Trusts only the service's own root CA, which the system's roots do not contain. The other
  // settings keep their defaults, among them the 30 second limit.
  EKCertificateDownloader Downloader(bool enabled = true) {
    auto pool = std::make_shared<tlsutil::CertPool>();
    EXPECT_TRUE(pool->AppendCertsFromPEM(*base::ReadFile(svc_->RootCA())));
    return EKCertificateDownloader(DownloaderConfig{.enabled = enabled, .roots = pool});
  }
  // The parse result is used unchecked, so path must begin with "/" and the suite's setup must
  // have succeeded.
  static x509::URL URL(const std::string& path) {
    return *x509::URL::Parse("https://" + svc_->Host() + path);
  }
  static TempDir* dir_;
  static tpmtest::EKService* svc_;
  static attest::Certificate* cert_;
};
TempDir* DownloaderTest::dir_ = nullptr;
tpmtest::EKService* DownloaderTest::svc_ = nullptr;
attest::Certificate* DownloaderTest::cert_ = nullptr;

// All cases run against one host, which is also set as the Intel host. The good answers under
// /ekcertservice/ are JSON and those under /pki/aia/ are bare DER, so the host alone cannot decide
// how an answer is read.
TEST_F(DownloaderTest, AnswersAndErrors) {
  IntelHost intel(svc_->Host());
  const std::string der = DERText(*cert_);
  // Padding percent-encoded, as the service sends it, and trailing filler
  // after the DER, which the lenient parser cuts off.
  std::string encoded = RawURLBase64(der + std::string(2, '\0'));
  // An escaped "=" in the middle as well as at the end: the case expects the same DER back, so
  // trimming only the tail would not be enough.
  encoded.insert(encoded.size() / 2, "%3D");
  ASSERT_FALSE(svc_->Answer("/ekcertservice/good", 200,
                            R"({"pubhash":"x","certificate":")" + encoded + "%3D%3D\"}"));
  // "+" and "/" belong to the standard base64 alphabet, not to the URL one the service uses, so
  // this must fail in decoding although the JSON is fine.
  ASSERT_FALSE(svc_->Answer("/ekcertservice/badb64", 200, R"({"certificate":"a+b/"})"));
  ASSERT_FALSE(svc_->Answer("/ekcertservice/notjson", 200, "<html>"));
  // Valid JSON with a number where a string belongs must come back as an error with the same
  // prefix as text that is not JSON.
  ASSERT_FALSE(svc_->Answer("/ekcertservice/wrongtype", 200, R"({"certificate":7})"));
  ASSERT_FALSE(svc_->Answer("/pki/aia/good", 200, der));
  ASSERT_FALSE(svc_->Answer("/pki/aia/garbage", 200, "not a certificate"));
  // The body is a good certificate, so only the status can make this case fail.
  ASSERT_FALSE(svc_->Answer("/pki/aia/broken", 500, der));

  struct Case {
    std::string path;
    std::string error;  // the start of the message; empty for success
  } cases[] = {
      {"/ekcertservice/good", ""},
      {"/ekcertservice/badb64", "failed base64 decoding EK certificate response: "},
      {"/ekcertservice/notjson", "failed decoding EK certificate response: "},
      {"/ekcertservice/wrongtype", "failed decoding EK certificate response: "},
      {"/pki/aia/good", ""},
      {"/pki/aia/garbage", "failed parsing EK certificate: "},
      {"/pki/aia/broken",
       "http request to \"https://" + svc_->Host() + "/pki/aia/broken\" failed with status 500"},
      {"/missing",
       "http request to \"https://" + svc_->Host() + "/missing\" failed with status 404"},
  };
  EKCertificateDownloader d = Downloader();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto cert = d.downloadEKCertificate(base::Background(), URL(c.path));
    if (c.error.empty()) {
      ASSERT_TRUE(cert.ok()) << cert.error().Message();
      ASSERT_TRUE(*cert);
      // Equal to the DER without the two zero bytes added above, so the filler has not become part
      // of the certificate.
      EXPECT_EQ(DERText(*cert), der);
    } else {
      ASSERT_FALSE(cert.ok());
      // Only the start is compared where the rest of the message comes from a parser.
      EXPECT_EQ(cert.error().Message().rfind(c.error, 0), 0u) << cert.error().Message();
    }
  }
}

TEST_F(DownloaderTest, TransportAndSettings) {
  // The service is shared with the other test of the suite, and the check for an empty request log
  // below depends on a fresh start.
  ASSERT_FALSE(svc_->Reset());
  ASSERT_FALSE(svc_->Answer("/pki/aia/good", 200, DERText(*cert_)));
  // Disabled: nothing is asked.
  auto none = Downloader(false).downloadEKCertificate(base::Background(), URL("/pki/aia/good"));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  // https only.
  auto plain = Downloader().downloadEKCertificate(
      base::Background(), *x509::URL::Parse("http://" + svc_->Host() + "/pki/aia/good"));
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().Message().rfind("failed creating request: refusing ", 0), 0u)
      << plain.error().Message();
  // Covers both calls above: the disabled downloader and the http URL were turned down before
  // anything reached the service, although it had a good answer ready.
  EXPECT_TRUE(svc_->Requests()->empty());
  // The system's roots do not know the service's CA.
  auto untrusted = EKCertificateDownloader(DownloaderConfig{})
                       .downloadEKCertificate(base::Background(), URL("/pki/aia/good"));
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().Message().rfind(
                "failed retrieving EK certificate from \"https://" + svc_->Host(), 0),
            0u)
      << untrusted.error().Message();
  // A request is bound to the caller's context.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the call, so the outcome does not depend on timing.
  cancel();
  auto cancelled = Downloader().downloadEKCertificate(ctx, URL("/pki/aia/good"));
  ASSERT_FALSE(cancelled.ok());
  // Looks for the cancellation inside the wrapped error, so callers can tell it from a failure of
  // the service.
  EXPECT_TRUE(base::Is(cancelled.error(), base::Canceled)) << cancelled.error().Message();
}

// swtpm without EK certificates behind the platform's TPM services.
class PlatformEKTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto tpm = tpmtest::Swtpm::Start({.ekCertificates = false});
    ASSERT_TRUE(tpm.ok()) << tpm.error().Message();
    swtpm_ = std::move(*tpm).release();
    // The service keeps its files below the TPM's directory, so teardown deletes the service
    // first.
    auto svc = tpmtest::EKService::Start(swtpm_->Dir() / "service");
    ASSERT_TRUE(svc.ok()) << svc.error().Message();
    svc_ = svc->release();
  }
  static void TearDownTestSuite() {
    delete svc_;
    delete swtpm_;
  }
  // Answers and the request log are shared through the service, and the tests count requests
  // exactly, so each starts from a reset service.
  void SetUp() override { ASSERT_FALSE(svc_->Reset()); }

  // The service's CA is added after the test's own options. A failure is recorded and gives null,
  // which callers dereference without a check.
  std::shared_ptr<TPM> New(std::vector<NewTPMOption> opts = {}) {
    auto pool = std::make_shared<tlsutil::CertPool>();
    EXPECT_TRUE(pool->AppendCertsFromPEM(*base::ReadFile(svc_->RootCA())));
    opts.push_back(WithEKCertificateRoots(pool));
    auto t = TPM::New(opts);
    EXPECT_TRUE(t.ok()) << t.error().Message();
    return t.ok() ? *t : nullptr;
  }

  // A certificate for key, issued by a CA the test makes.
  static attest::Certificate IssueFor(const keys::PublicKey& key) {
    const fs::path d = swtpm_->Dir() / "issued";
    fs::create_directories(d);
    auto der = key.MarshalPKIX();
    EXPECT_TRUE(der.ok());
    EXPECT_FALSE(base::WriteFileAtomic(d / "ek.der", std::string(der->begin(), der->end()), 0600));
    const std::string s = d.string();
    // The EK's private key stays in the TPM, so the EK cannot sign a certificate request. Instead
    // -force_pubkey puts its public key into a certificate signed by a throwaway CA: the DER
    // becomes PEM, the CA is made, then the certificate is issued.
    Sh("openssl pkey -pubin -inform DER -in " + s + "/ek.der -out " + s + "/ek.pem && "
       "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=ekca "
       "-days 1 -keyout " + s + "/ca.key -out " + s + "/ca.pem 2>/dev/null && "
       "openssl x509 -new -subj /CN=ek -days 1 -force_pubkey " + s + "/ek.pem -CA " + s +
       "/ca.pem -CAkey " + s + "/ca.key -out " + s + "/ek-cert.pem 2>/dev/null");
    return ReadCertPEM(d / "ek-cert.pem");
  }

  static tpmtest::Swtpm* swtpm_;
  static tpmtest::EKService* svc_;
};
tpmtest::Swtpm* PlatformEKTest::swtpm_ = nullptr;
tpmtest::EKService* PlatformEKTest::svc_ = nullptr;

TEST_F(PlatformEKTest, IntelDownload) {
  tpmtest::PlatformEnvironment env(*swtpm_, swtpm_->Dir() / "platform");
  const fs::path filterPath = swtpm_->Dir() / "filter.sock";
  std::error_code ec;
  // A socket file left by an earlier run would make binding to the same path fail. The error code
  // is ignored, since usually there is nothing to remove.
  fs::remove(filterPath, ec);
  fs::remove(filterPath.string() + ".ctrl", ec);
  tpmtest::ManufacturerFilter filter(filterPath, swtpm_->SocketPath());
  ASSERT_TRUE(filter.Ok()) << filter.Error();
  // Has to be set before the first GetEKs, so that the TPM is reached through the filter and not
  // directly.
  setenv("KLEV_PLATFORM_TPM_DEVICE", filterPath.c_str(), 1);
  IntelHost intel(svc_->Host());

  // Downloads disabled: the prepared URL, no certificate, no request.
  auto off = New({WithDisableDownload()})->GetEKs(base::Background());
  ASSERT_TRUE(off.ok()) << off.error().Message();
  ASSERT_EQ(off->size(), 1u);
  // A reference into off, which must therefore live to the end of the test; bare supplies the
  // expected URL and key for all later checks.
  const EK& bare = off->front();
  EXPECT_EQ(bare.Type(), "RSA 2048");
  EXPECT_FALSE(bare.Certificate());
  const std::string prefix = "https://" + svc_->Host() + "/ekcertservice/";
  ASSERT_EQ(bare.CertificateURL().rfind(prefix, 0), 0u) << bare.CertificateURL();
  EXPECT_TRUE(bare.CertificateURL().ends_with("%3D")) << bare.CertificateURL();
  // Together with the check above: the padding in the URL is percent-encoded, with no plain "="
  // left.
  EXPECT_EQ(bare.CertificateURL().find('='), std::string::npos);
  auto json = nlohmann::json::parse(*bare.MarshalJSON());
  EXPECT_EQ(json["url"], bare.CertificateURL());
  EXPECT_FALSE(json.contains("der"));
  EXPECT_TRUE(svc_->Requests()->empty());
  // Proves that the filter really changed an answer, so the Intel URL was not reached by some
  // other way.
  EXPECT_GT(filter.Patched(), 0);

  // "/ekcertservice/" has 15 characters, so stepping back 15 from the end of the prefix keeps that
  // part and drops only scheme and host. The "%3D" stays escaped, the form in which the service
  // logs the request.
  const std::string path = bare.CertificateURL().substr(prefix.size() - 15);
  // The certificate must carry this very EK's key; ForeignCertificateIsRefused shows what happens
  // otherwise.
  attest::Certificate issued = IssueFor(bare.Public());
  ASSERT_TRUE(issued);
  std::string encoded = RawURLBase64(DERText(issued)) + "%3D";

  // A 404 fails and caches nothing: the next call asks again.
  auto t = New();
  auto missing = t->GetEKs(base::Background());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "failed downloading EK certificate: http request to \"" +
                                           bare.CertificateURL() + "\" failed with status 404");
  ASSERT_FALSE(svc_->Answer(path, 200, R"({"certificate":")" + encoded + "\"}"));
  // Same handle as the failed call, now that the service has an answer.
  auto eks = t->GetEKs(base::Background());
  ASSERT_TRUE(eks.ok()) << eks.error().Message();
  ASSERT_EQ(eks->size(), 1u);
  const EK& ek = eks->front();
  ASSERT_TRUE(ek.Certificate());
  EXPECT_EQ(DERText(ek.Certificate()), DERText(issued));
  EXPECT_EQ(ek.CertificateURL(), bare.CertificateURL());
  EXPECT_TRUE(ek.Public().Equal(bare.Public()));
  // The first entry is the 404, the second the successful download; the handle with downloads
  // disabled added none.
  EXPECT_EQ(*svc_->Requests(), (std::vector<std::string>{path, path}));
  // Cached: no further request.
  ASSERT_TRUE(t->GetEKs(base::Background()).ok());
  EXPECT_EQ(svc_->Requests()->size(), 2u);
}

TEST_F(PlatformEKTest, ForeignCertificateIsRefused) {
  tpmtest::PlatformEnvironment env(*swtpm_, swtpm_->Dir() / "platform");
  const fs::path filterPath = swtpm_->Dir() / "filter2.sock";
  std::error_code ec;
  fs::remove(filterPath, ec);
  fs::remove(filterPath.string() + ".ctrl", ec);
  tpmtest::ManufacturerFilter filter(filterPath, swtpm_->SocketPath());
  ASSERT_TRUE(filter.Ok()) << filter.Error();
  setenv("KLEV_PLATFORM_TPM_DEVICE", filterPath.c_str(), 1);
  IntelHost intel(svc_->Host());
  // "*" answers any path. The JSON decodes, the missing member leaves nothing to parse, and the
  // failure therefore comes from certificate parsing rather than from JSON or base64.
  ASSERT_FALSE(svc_->Answer("*", 200, "{}"));  // no certificate at all
  auto t = New();
  auto empty = t->GetEKs(base::Background());
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message().rfind("failed downloading EK certificate: failed parsing EK "
                                          "certificate: ",
                                          0),
            0u)
      << empty.error().Message();

  TempDir dir;
  Sh("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=other -days 1 -keyout " +
     dir.path().string() + "/k.pem -out " + dir.path().string() + "/c.pem 2>/dev/null");
  // A well-formed certificate for another RSA 2048 key: it downloads and parses, so only the
  // comparison with the EK's public key can refuse it.
  attest::Certificate foreign = ReadCertPEM(dir.path() / "c.pem");
  ASSERT_FALSE(svc_->Answer("*", 200, R"({"certificate":")" + RawURLBase64(DERText(foreign)) + "\"}"));
  auto refused = t->GetEKs(base::Background());
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Message().ends_with("is not for this EK")) << refused.error().Message();
}

// No filter here, so the software TPM reports its own manufacturer and gets no download URL. The
// Intel host still points at the service, so a mistaken request would show up in its log.
TEST_F(PlatformEKTest, OwnManufacturerNeedsNoDownload) {
  tpmtest::PlatformEnvironment env(*swtpm_, swtpm_->Dir() / "platform");
  IntelHost intel(svc_->Host());
  auto eks = New()->GetEKs(base::Background());
  ASSERT_TRUE(eks.ok()) << eks.error().Message();
  ASSERT_EQ(eks->size(), 1u);
  EXPECT_FALSE(eks->front().Certificate());
  EXPECT_TRUE(eks->front().CertificateURL().empty());
  EXPECT_TRUE(svc_->Requests()->empty());
}

TEST_F(PlatformEKTest, MoreEKsThanDownloadsFailBeforeAnyRequest) {
  IntelHost intel(svc_->Host());
  TempDir dir;
  Sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 | openssl pkey -pubout -out " +
     dir.path().string() + "/p.pem");
  keys::PublicKey pub = ReadPublicPEM(dir.path() / "p.pem");
  std::vector<attest::EK> eleven(11, attest::EK{pub, nullptr,
                                                "https://" + svc_->Host() + "/ekcertservice/a=", 0});
  // The limit holds with downloads disabled too. No platform environment exists yet, and the count
  // error still comes first.
  for (bool enabled : {true, false}) {
    auto t = enabled ? New() : New({WithDisableDownload()});
    auto r = t->prepareEKs(base::Background(), eleven);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(),
              "number of EKs (11) bigger than the maximum allowed number (10) of downloads");
  }
  // Ten EKs equal the limit, and only more than that is refused.
  eleven.pop_back();
  tpmtest::PlatformEnvironment env(*swtpm_, swtpm_->Dir() / "platform");
  auto t = New({WithDisableDownload()});
  EXPECT_TRUE(t->prepareEKs(base::Background(), eleven).ok());
  EXPECT_TRUE(svc_->Requests()->empty());
}

// The command-channel route: swtpm's EKs carry their certificates from NV,
// so nothing is downloaded whatever the service's host.
TEST(CommandChannelEKTest, CertificatesFromTheTPM) {
  auto tpm = tpmtest::Swtpm::Start({});
  ASSERT_TRUE(tpm.ok()) << tpm.error().Message();
  auto t = TPM::New({WithDeviceName((*tpm)->TCTI())});
  ASSERT_TRUE(t.ok());
  auto eks = (*t)->GetEKs(base::Background());
  ASSERT_TRUE(eks.ok()) << eks.error().Message();
  // Without this an empty list would skip the loop and pass, and front() below would be undefined.
  ASSERT_FALSE(eks->empty());
  for (const EK& ek : *eks) {
    ASSERT_TRUE(ek.Certificate());
    // The certificate came from the TPM itself, so no download URL is recorded.
    EXPECT_TRUE(ek.CertificateURL().empty());
    EXPECT_TRUE(ek.PEM().ok());
    auto uri = ek.FingerprintURI();
    ASSERT_TRUE(uri.ok());
    EXPECT_EQ(uri->String().rfind("urn:ek:sha256:", 0), 0u);
  }
  EXPECT_EQ(eks->front().Type(), "RSA 2048");
  // Cached: the same objects again, without the TPM.
  ASSERT_FALSE((*tpm)->Stop());
  auto again = (*t)->GetEKs(base::Background());
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(again->size(), eks->size());
}

}  // namespace
}  // namespace klev::tpm

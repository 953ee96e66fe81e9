// Nebula certificates made by the nebula-cert tool, and by the tests' own
// encoder (testdata/make_certs.py) for what nebula-cert cannot make:
// version 2 and P-256 certificates.
#include "certificates/authority/provisioner/nebulacert/nebulacert.h"

#include <gtest/gtest.h>

#include <fstream>

#include "crypto/x509/testing.h"
#include "internal/testenv/paths.h"

namespace klev::nebulacert {
namespace {

// Every file a test makes lives in the fixture's own temporary folder, and the names passed to the
// helpers are relative to it. Tests can therefore reuse names such as ca.crt without seeing each
// other's files.
class NebulaCertTest : public ::testing::Test {
 protected:
  // The command runs after a cd into the folder, so relative paths in it resolve there. A fatal
  // assertion leaves only this helper, not the calling test, which goes on and then fails on the
  // missing files.
  void Run(const std::string& cmd) {
    auto r = x509::testing::RunCommand("cd " + dir_.path().string() + " && " + cmd);
    ASSERT_EQ(r.status, 0) << cmd << "\n" << r.output;
  }
  // A missing file gives an empty string, because the stream yields no characters. The failure
  // then shows up in the decoder, which finds no PEM block.
  std::string Read(const std::string& name) {
    std::ifstream in(dir_.path() / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A decoding failure is recorded and a default certificate returned, so the caller needs no
  // check of its own. Only the certificate is handed on: the second half of the decoder's result
  // is a view into the temporary text, which is gone after the call.
  Certificate Cert(const std::string& name) {
    auto c = UnmarshalCertificateFromPEM(Read(name));
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? c->first : Certificate{};
  }
  // Asks nebula-cert for the fingerprint, which gives the tests a value computed independently of
  // the code under test.
  std::string Fingerprint(const std::string& name) {
    auto r = x509::testing::RunCommand("nebula-cert print -json -path " +
                                       (dir_.path() / name).string());
    // The searched text is 15 characters long, so the value starts at at + 15, and a SHA-256 in
    // hex takes 64 characters. If the field is absent the result is empty and the comparison
    // fails.
    auto at = r.output.find("\"fingerprint\":\"");
    return at == std::string::npos ? "" : r.output.substr(at + 15, 64);
  }
  // Runs the tests' encoder on the specs (a JSON list) in the folder.
  void Make(const std::string& specs) {
    dir_.Write("specs.json", "{\"certs\": " + specs + "}");
    // The script is named by its path in the source tree because Run has changed to the temporary
    // folder, where specs.json was just written.
    Run((std::string("/usr/bin/python3 ") + KLEV_SOURCE_DIR + "/src/certificates/authority/provisioner/nebulacert/testdata/make_certs.py < specs.json"));
  }
  // nebula-cert's CA (its start is now: the one certificate it signs here
  // starts a second later) and the encoder's certificates of kSpecs.
  void MakeAll();
  // Bridges the byte vectors of a Certificate to the decoders, which take a string_view. A
  // temporary result lives until the end of the call it is passed to.
  static std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }
  x509::testing::TempDir dir_;
};

TEST_F(NebulaCertTest, ReadsAndVerifiesRealCertificates) {
  Run("nebula-cert ca -name 'Test CA' -duration 48h -ips 10.1.0.0/16 -groups ops,dev && "
      "nebula-cert sign -name host1 -ip 10.1.0.5/16 -groups ops && "
      "nebula-cert sign -name stray -ip 10.2.0.5/16 -out-crt stray.crt -out-key stray.key "
      "2>/dev/null || true; "
      "mkdir other && cd other && nebula-cert ca -name Other -duration 48h && "
      "nebula-cert sign -name host9 -ip 10.1.0.9/16");
  auto ca = Cert("ca.crt");
  EXPECT_TRUE(ca.IsCA);
  EXPECT_EQ(ca.Name, "Test CA");
  EXPECT_EQ(ca.Fingerprint(), Fingerprint("ca.crt"));
  EXPECT_EQ(ca.Groups, (std::vector<std::string>{"ops", "dev"}));

  auto host = Cert("host1.crt");
  EXPECT_FALSE(host.IsCA);
  EXPECT_EQ(host.Name, "host1");
  EXPECT_EQ(host.Curve, Curve::kCurve25519);
  EXPECT_EQ(host.PublicKey.size(), 32u);
  ASSERT_EQ(host.Networks.size(), 1u);
  // The host's own address is kept and not masked down to the network 10.1.0.0.
  EXPECT_EQ(host.Networks[0].AddressString(), "10.1.0.5");
  EXPECT_EQ(host.Networks[0].bits, 16);
  // This equality is what ties a host certificate to its CA when the pool looks for the issuer.
  EXPECT_EQ(host.Issuer, ca.Fingerprint());
  EXPECT_EQ(host.Fingerprint(), Fingerprint("host1.crt"));

  auto pool = CAPool::FromPEM(Read("ca.crt"));
  ASSERT_TRUE(pool.ok()) << pool.error().Message();
  auto now = std::chrono::system_clock::now();
  // An Error converts to true when it holds a failure, so EXPECT_FALSE here means that the
  // certificate was accepted.
  EXPECT_FALSE(pool->Verify(host, now));
  // After 72 hours both the 48-hour CA and the certificate it signed are over. The message shows
  // that the CA's validity is tested first.
  EXPECT_EQ(pool->Verify(host, now + std::chrono::hours(72)).Message(), "root certificate is expired");
  EXPECT_EQ(pool->Verify(Cert("other/host9.crt"), now).Message(),
            "could not find ca for the certificate");

  // One bit of the encoded details changes while the decoded fields and the signature stay as they
  // were, so only the signature check can notice it.
  auto tampered = host;
  tampered.RawDetails.back() ^= 1;
  EXPECT_EQ(pool->Verify(tampered, now).Message(), "certificate signature did not match");
  auto outside = host;
  outside.Networks[0].address = {10, 9, 0, 5};
  EXPECT_NE(pool->Verify(outside, now).Message().find("outside the limitations"), std::string::npos);

  EXPECT_FALSE(CAPool::FromPEM(Read("host1.crt")).ok());  // not a CA
  // Text without any PEM block is an error and does not give an empty pool.
  EXPECT_FALSE(CAPool::FromPEM("no pem").ok());
}

TEST_F(NebulaCertTest, MalformedInputIsAnError) {
  Run("nebula-cert ca -name CA -duration 1h && nebula-cert sign -name h -ip 10.0.0.1/8");
  auto pem = Read("h.crt");
  auto full = Cert("h.crt");
  std::string raw(full.Raw.begin(), full.Raw.end());
  // Every truncation and a few corruptions fail cleanly.
  for (size_t n = 0; n < raw.size(); ++n) {
    auto c = UnmarshalCertificate(raw.substr(0, n));
    // A cut exactly between two fields leaves well-formed protobuf, so success is tolerated here
    // as long as the result does not carry the full signature.
    if (c.ok()) {
      EXPECT_NE(c->Signature, full.Signature) << n;
    }
  }
  for (size_t i = 0; i < raw.size(); ++i) {
    std::string bad = raw;
    // In a length or a tag, 0xff sets the varint continuation bit and pulls in the next byte.
    // Inside a plain value the result may still decode, which is why the outcome is ignored and
    // only a normal return matters.
    bad[i] = static_cast<char>(0xff);
    (void)UnmarshalCertificate(bad);
  }
  EXPECT_FALSE(UnmarshalCertificate(std::string(kMaxCertificateSize + 1, '\x0a')).ok());
  // The tag of field 1 is followed by the varint ff ff ff ff 0f, a length of 4294967295, with no
  // data behind it. Adding such a length to a position in 32 bits would wrap around.
  EXPECT_FALSE(UnmarshalCertificate(std::string("\x0a\xff\xff\xff\xff\x0f", 6)).ok());
  EXPECT_FALSE(UnmarshalCertificateFromPEM("-----BEGIN OTHER-----\nAAAA\n-----END OTHER-----\n").ok());
}

// A pool of both versions and both curves, with a version 2 host of a real
// nebula-cert CA among them.
constexpr char kSpecs[] = R"([
  {"out": "ca2", "version": 2, "curve": "25519", "name": "CA v2", "ca": true,
   "networks": ["10.1.0.0/16", "fd00::/64"], "groups": ["ops", "dev"], "notAfter": 172800},
  {"out": "host2", "version": 2, "curve": "25519", "name": "host1", "signer": "ca2",
   "networks": ["10.1.0.5/16", "fd00::5/64"], "unsafe": ["192.168.7.0/24"], "groups": ["ops"]},
  {"out": "stray2", "version": 2, "curve": "25519", "name": "stray", "signer": "ca2",
   "networks": ["10.2.0.5/16"]},
  {"out": "stray6", "version": 2, "curve": "25519", "name": "stray", "signer": "ca2",
   "networks": ["fd01::5/64"]},
  {"out": "qa2", "version": 2, "curve": "25519", "name": "qa", "signer": "ca2",
   "networks": ["10.1.0.7/16"], "groups": ["qa"]},
  {"out": "old2", "version": 2, "curve": "25519", "name": "old", "signer": "ca2",
   "networks": ["10.1.0.8/16"], "notBefore": -7200, "notAfter": -3600},
  {"out": "extra2", "version": 2, "curve": "25519", "name": "extra", "signer": "ca2",
   "networks": ["10.1.0.9/16"], "extra": true},
  {"out": "pca2", "version": 2, "curve": "P256", "name": "P-256 CA v2", "ca": true},
  {"out": "phost2", "version": 2, "curve": "P256", "name": "phost", "signer": "pca2",
   "networks": ["10.3.0.5/16"]},
  {"out": "pca1", "version": 1, "curve": "P256", "name": "P-256 CA v1", "ca": true},
  {"out": "phost1", "version": 1, "curve": "P256", "name": "phost", "signer": "pca1",
   "networks": ["10.3.0.6/16"], "groups": ["a", "b"]},
  {"out": "pyca1", "version": 1, "curve": "25519", "name": "Py CA", "ca": true,
   "networks": ["10.4.0.0/16"], "groups": ["g"]},
  {"out": "pyhost1", "version": 1, "curve": "25519", "name": "pyhost", "signer": "pyca1",
   "networks": ["10.4.0.5/16"], "unsafe": ["192.168.9.0/24"], "groups": ["g"]},
  {"out": "mixed", "version": 2, "curve": "25519", "name": "mixed",
   "signer": {"crt": "ca.crt", "key": "ca.key"}, "networks": ["10.1.0.10/16"], "notBefore": -1}
])";

// The order matters, because the "mixed" entry is signed with the ca.crt and ca.key made first. If
// that CA starts at T, the encoder runs at T+2 or later, and mixed, starting one second before
// that, begins at T+1 or later, inside the CA's validity.
void NebulaCertTest::MakeAll() {
  Run("nebula-cert ca -name 'Real CA' -duration 48h && sleep 2");
  Make(kSpecs);
}

TEST_F(NebulaCertTest, VersionTwoAndP256) {
  MakeAll();
  auto ca2 = Cert("ca2.crt");
  EXPECT_EQ(ca2.Version, 2);
  EXPECT_TRUE(ca2.IsCA);
  EXPECT_EQ(ca2.Name, "CA v2");
  EXPECT_EQ(ca2.Groups, (std::vector<std::string>{"ops", "dev"}));
  EXPECT_TRUE(ca2.Issuer.empty());

  auto host = Cert("host2.crt");
  EXPECT_EQ(host.Version, 2);
  EXPECT_FALSE(host.IsCA);
  EXPECT_EQ(host.Name, "host1");
  EXPECT_EQ(host.Curve, Curve::kCurve25519);
  EXPECT_EQ(host.PublicKey.size(), 32u);
  ASSERT_EQ(host.Networks.size(), 2u);
  EXPECT_EQ(host.Networks[0].AddressString(), "10.1.0.5");
  EXPECT_EQ(host.Networks[0].bits, 16);
  EXPECT_EQ(host.Networks[1].AddressString(), "fd00::5");
  EXPECT_EQ(host.Networks[1].bits, 64);
  ASSERT_EQ(host.UnsafeNetworks.size(), 1u);
  EXPECT_EQ(host.UnsafeNetworks[0].AddressString(), "192.168.7.0");
  EXPECT_EQ(host.Groups, std::vector<std::string>{"ops"});
  EXPECT_EQ(host.Issuer, ca2.Fingerprint());
  auto ttl = host.NotAfter - host.NotBefore;
  // The spec of host2 gives neither bound, so this is the encoder's default span: 86400 + 60
  // seconds, a day and a minute. Comparing the difference keeps the current time out of the test.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(ttl).count(), 86460);

  auto phost2 = Cert("phost2.crt"), phost1 = Cert("phost1.crt");
  EXPECT_EQ(phost2.Curve, Curve::kP256);
  // An uncompressed P-256 point has one leading byte and two coordinates of 32 bytes each, 65 in
  // all.
  EXPECT_EQ(phost2.PublicKey.size(), 65u);
  EXPECT_EQ(phost1.Version, 1);
  EXPECT_EQ(phost1.Curve, Curve::kP256);
  EXPECT_EQ(phost1.Networks[0].AddressString(), "10.3.0.6");
  EXPECT_EQ(phost1.Groups, (std::vector<std::string>{"a", "b"}));

  // nebula-cert itself accepts what the encoder makes as version 1, so its
  // P-256 version 1 certificates follow the same encoding.
  Run("nebula-cert verify -ca pyca1.crt -crt pyhost1.crt");
  auto pyhost = Cert("pyhost1.crt");
  EXPECT_EQ(pyhost.Fingerprint(), Fingerprint("pyhost1.crt"));
  EXPECT_EQ(pyhost.UnsafeNetworks[0].AddressString(), "192.168.9.0");

  // One pool of four CAs of both versions and curves.
  auto pool = CAPool::FromPEM(Read("ca.crt") + Read("ca2.crt") + Read("pca2.crt") + Read("pca1.crt"));
  ASSERT_TRUE(pool.ok()) << pool.error().Message();
  EXPECT_EQ(pool->size(), 4u);
  auto now = std::chrono::system_clock::now();
  // mixed.crt is a version 2 certificate under nebula-cert's version 1 CA, so the two versions
  // need not agree for a certificate to be accepted.
  for (const char* name : {"host2.crt", "phost2.crt", "phost1.crt", "mixed.crt"}) {
    auto err = pool->Verify(Cert(name), now);
    EXPECT_FALSE(err) << name << ": " << err.Message();
  }

  // message is a fragment looked for within the error text, so an entry need not spell out the
  // whole message.
  struct Refusal {
    std::string name;
    Certificate cert;
    std::string message;
  };
  auto otherKey = host;
  otherKey.PublicKey[0] ^= 1;  // the key lies outside the details yet is signed
  // The certificate and its CA both use P-256. Changing only the decoded curve must be caught by
  // comparing it with the CA's curve.
  auto otherCurve = phost2;
  otherCurve.Curve = Curve::kCurve25519;
  auto tampered = host;
  tampered.RawDetails[6] ^= 1;
  // Each entry differs from an acceptable certificate in one respect, so its message shows which
  // check refused it. For example, fd01::5 is outside the CA's fd00::/64, and old2 ended 3600
  // seconds before it was made.
  std::vector<Refusal> refusals = {
      {"ip outside", Cert("stray2.crt"), "outside the limitations"},
      {"ipv6 outside", Cert("stray6.crt"), "outside the limitations"},
      {"group", Cert("qa2.crt"), "certificate contained a group not present on the signing ca: qa"},
      {"expired", Cert("old2.crt"), "certificate is expired"},
      {"public key", otherKey, "certificate signature did not match"},
      {"curve", otherCurve, "curve of the certificate does not match its CA"},
      {"details", tampered, "certificate signature did not match"},
  };
  for (const auto& r : refusals) {
    auto err = pool->Verify(r.cert, now);
    ASSERT_TRUE(err) << r.name;
    EXPECT_NE(err.Message().find(r.message), std::string::npos) << r.name << ": " << err.Message();
  }
  EXPECT_EQ(pool->Verify(host, now + std::chrono::hours(72)).Message(), "root certificate is expired");

  // Unknown fields in the details are refused, not skipped.
  auto pem = Read("extra2.crt");
  // The text is kept in a named variable because a successful result holds a view of its
  // remainder.
  auto extra = UnmarshalCertificateFromPEM(pem);
  ASSERT_FALSE(extra.ok());
  EXPECT_EQ(extra.error().Message(), "certificate details hold unknown fields");
  // Each reader refuses the other's encoding.
  for (const char* name : {"ca2.crt", "host2.crt", "pca2.crt", "phost2.crt", "mixed.crt"})
    EXPECT_FALSE(UnmarshalCertificate(Str(Cert(name).Raw)).ok()) << name;
  // The version 1 message has two fields; a third is refused.
  EXPECT_FALSE(UnmarshalCertificate(Str(phost1.Raw) + std::string("\x18\x01", 2)).ok());
  EXPECT_FALSE(UnmarshalCertificateV2(Str(Cert("phost1.crt").Raw)).ok());
  // The control for the refusals above: the same conversion to a string decodes when the reader
  // fits the encoding.
  EXPECT_TRUE(UnmarshalCertificateV2(Str(host.Raw)).ok());
}

TEST_F(NebulaCertTest, MalformedVersionTwoIsAnError) {
  MakeAll();
  const std::string raw = Str(Cert("host2.crt").Raw);
  // No prefix may decode, unlike in version 1: the outer DER header states the total length, so
  // any cut leaves it pointing past the end.
  for (size_t n = 0; n < raw.size(); ++n) EXPECT_FALSE(UnmarshalCertificateV2(raw.substr(0, n)).ok()) << n;
  for (size_t i = 0; i < raw.size(); ++i) {
    // As DER length bytes these are the edge values: zero, the longest short form (127), the
    // indefinite form, and a long form announcing 127 further length bytes.
    for (char b : {'\x00', '\x7f', '\x80', '\xff'}) {
      std::string bad = raw;
      bad[i] = b;
      (void)UnmarshalCertificateV2(bad);
    }
  }
  EXPECT_FALSE(UnmarshalCertificateV2(raw + std::string(1, '\0')).ok());  // trailing bytes
  // Sizes are passed explicitly because the literals contain zero bytes, at which a plain C string
  // would end. In "length past the end", 30 05 promises five bytes and two follow; in "long form
  // for a short length", 81 01 encodes a length that DER requires as the single byte 01.
  struct Case {
    const char* what;
    std::string der;
  } cases[] = {
      {"indefinite length", std::string("\x30\x80\x00\x00", 4)},
      {"long form for a short length", std::string("\x30\x81\x01\x00", 4)},
      {"length past the end", std::string("\x30\x05\xa0\x00", 4)},
      {"empty details", std::string("\x30\x02\xa0\x00", 4)},
      {"oversize", std::string(kMaxCertificateSize + 1, '\x30')},
      {"empty", ""},
  };
  for (const auto& c : cases) EXPECT_FALSE(UnmarshalCertificateV2(c.der).ok()) << c.what;
}

}  // namespace
}  // namespace klev::nebulacert

// Revocation lists, signature checks by a certificate, host-name matching
// and chain verification, with the openssl command line as the peer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/x509/testing.h"
#include "crypto/x509/x509.h"

namespace klev::x509 {
namespace {

using ::testing::HasSubstr;
using testing::Key;
using testing::RunCommand;
using testing::TempDir;

// A parsed certificate with its private key, so that it can act as the issuer of further
// certificates and lists.
struct Issued {
  Certificate cert;
  std::shared_ptr<keys::PrivateKey> key;
};

// Without a parent the template serves as its own issuer and the new key signs it, giving a
// self-signed root. The serial's low byte also starts the subject key id: serial 1 gives 1, 2, 3,
// 4 and serial 2 gives 2, 2, 3, 4, which keeps a root and its intermediate apart.
Issued MakeCA(const std::string& kind, const std::string& cn, const Issued* parent = nullptr,
              int64_t serial = 1) {
  Certificate t;
  t.SerialNumber = BigInt::FromInt64(serial);
  t.Subject.CommonName = cn;
  t.NotBefore = Time::FromCivil(2024, 1, 1, 0, 0, 0);
  t.NotAfter = Time::FromCivil(2060, 1, 1, 0, 0, 0);
  t.KeyUsage = KeyUsageCertSign | KeyUsageCRLSign;
  t.BasicConstraintsValid = true;
  t.IsCA = true;
  t.SubjectKeyId = Bytes{static_cast<uint8_t>(serial), 2, 3, 4};
  auto key = Key(kind);
  const Certificate& p = parent ? parent->cert : t;
  keys::Signer& signer = parent ? *parent->key : *key;
  auto der = CreateCertificate(t, p, key->Public(), signer);
  EXPECT_TRUE(der.ok()) << der.error().Message();
  // Returns the parsed form, not the template, because Raw and the other raw fields are set by
  // parsing, and Equal and Verify work from Raw.
  return {*ParseCertificate(*der), key};
}

// The default usage matches what Verify asks for when no usages are given. The expiry case in
// VerifyChain relies on the end date of 2030, which falls well before that of the CAs.
Certificate MakeLeaf(const Issued& ca, std::vector<std::string> dns, std::vector<IP> ips,
                     std::vector<ExtKeyUsage> eku = {ExtKeyUsage::kServerAuth}) {
  Certificate t;
  t.SerialNumber = BigInt::FromInt64(77);
  // Deliberately not among the DNS names, so that a lookup of "leaf" shows whether the common name
  // is consulted.
  t.Subject.CommonName = "leaf";
  t.NotBefore = Time::FromCivil(2025, 1, 1, 0, 0, 0);
  t.NotAfter = Time::FromCivil(2030, 1, 1, 0, 0, 0);
  t.KeyUsage = KeyUsageDigitalSignature;
  t.ExtKeyUsage = std::move(eku);
  t.DNSNames = std::move(dns);
  t.IPAddresses = std::move(ips);
  auto der = CreateCertificate(t, ca.cert, Key("p256")->Public(), *ca.key);
  EXPECT_TRUE(der.ok()) << der.error().Message();
  return *ParseCertificate(*der);
}

// CRLs from each key type are read and verified by openssl, and parse back
// to what the template said.
TEST(RevocationList, CreateVerifiedByOpenSSL) {
  TempDir dir;
  for (std::string kind : {"p256", "rsa2048", "ed25519"}) {
    SCOPED_TRACE(kind);
    Issued ca = MakeCA(kind, "CRL CA " + kind);
    RevocationList t;
    // Too large for 64 bits, so the number has to survive as a big integer through encoding and
    // parsing.
    t.Number = *BigInt::Parse("123456789012345678901234567890");
    t.ThisUpdate = Time::FromCivil(2025, 6, 1, 12, 0, 0);
    t.NextUpdate = Time::FromCivil(2025, 6, 8, 12, 0, 0);
    // The first entry has a small serial and reason code 1. The second has a ten-octet serial with
    // its top bit set, which DER must prefix with a zero octet to keep it positive, and reason 0,
    // which writes no reason extension.
    t.RevokedCertificateEntries = {
        {{}, BigInt::FromInt64(5), Time::FromCivil(2025, 5, 30, 0, 0, 0), 1, {}, {}},
        {{}, *BigInt::Parse("0xffeeddccbbaa99887766"), Time::FromCivil(2025, 5, 31, 0, 0, 0), 0,
         {}, {}},
    };
    auto der = CreateRevocationList(t, ca.cert, *ca.key);
    ASSERT_TRUE(der.ok()) << der.error().Message();

    dir.Write("ca.pem", EncodePEM("CERTIFICATE", ca.cert.Raw));
    dir.Write("crl.pem", EncodePEM("X509 CRL", *der));
    // Given a CA file, openssl checks the list's signature and reports "verify OK", so the
    // encoding is judged by an independent reader.
    auto out = RunCommand("openssl crl -in " + (dir.path() / "crl.pem").string() + " -CAfile " +
                          (dir.path() / "ca.pem").string() + " -noout -text");
    ASSERT_EQ(out.status, 0) << out.output;
    EXPECT_THAT(out.output, HasSubstr("verify OK"));
    // The text openssl prints for reason code 1, carried by the first entry.
    EXPECT_THAT(out.output, HasSubstr("Key Compromise"));
    EXPECT_THAT(out.output, HasSubstr("FFEEDDCCBBAA99887766"));

    auto crl = ParseRevocationList(*der);
    ASSERT_TRUE(crl.ok()) << crl.error().Message();
    EXPECT_EQ(crl->Number, t.Number);
    // The list's authority key id has to be the issuer's subject key id, which is how a reader
    // finds the signing key.
    EXPECT_EQ(crl->AuthorityKeyId, *ca.cert.SubjectKeyId);
    EXPECT_EQ(crl->ThisUpdate, t.ThisUpdate);
    EXPECT_EQ(crl->NextUpdate, t.NextUpdate);
    EXPECT_EQ(crl->RawIssuer, ca.cert.RawSubject);
    ASSERT_EQ(crl->RevokedCertificateEntries.size(), 2u);
    EXPECT_EQ(crl->RevokedCertificateEntries[0].ReasonCode, 1);
    EXPECT_EQ(crl->RevokedCertificateEntries[1].SerialNumber, t.RevokedCertificateEntries[1].SerialNumber);
    // An Error converts to true when it holds a failure, so EXPECT_FALSE here means that the
    // signature verified.
    EXPECT_FALSE(ca.cert.CheckCRLSignature(*crl));

    // Another CA's key does not verify it; a changed byte breaks it.
    Issued other = MakeCA(kind == "p256" ? "p384" : "p256", "Other");
    // The other CA uses P-384 when this one uses P-256, and P-256 otherwise, so the two keys
    // differ in type or curve on each round.
    EXPECT_TRUE(other.cert.CheckCRLSignature(*crl));
    RevocationList changed = *crl;
    // Flips one bit of the signed part and leaves the signature alone, so the failure must come
    // from checking over RawTBSRevocationList.
    changed.RawTBSRevocationList.back() ^= 1;
    EXPECT_TRUE(ca.cert.CheckCRLSignature(changed));
  }
}

// The opposite direction to the test above: openssl makes the list, and this library parses and
// verifies it.
TEST(RevocationList, OpenSSLMadeCRLParsesAndVerifies) {
  TempDir dir;
  auto d = dir.path().string();
  auto run = [](const std::string& cmd) {
    auto r = RunCommand(cmd);
    EXPECT_EQ(r.status, 0) << cmd << "\n" << r.output;
  };
  // A minimal configuration for "openssl ca": it needs a database and a CRL number file, both
  // written below before the command runs.
  dir.Write("ca.cnf",
            "[ca]\ndefault_ca=c\n[c]\ndatabase=" + d + "/index.txt\ncrlnumber=" + d +
                "/crlnumber\ndefault_md=sha256\ndefault_crl_days=7\n");
  // An empty database means that nothing has been revoked, but the file itself has to exist.
  dir.Write("index.txt", "");
  // openssl reads this file as hexadecimal, so the list carries 0x1000, which is 4096 and not one
  // thousand.
  dir.Write("crlnumber", "1000\n");
  // Creates the key and certificate that the next command signs with, so it must run first. -nodes
  // leaves the key unencrypted, so no passphrase is asked for.
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=ossl-ca "
      "-keyout " + d + "/ca.key -out " + d + "/ca.pem -days 2");
  run("openssl ca -config " + d + "/ca.cnf -gencrl -keyfile " + d + "/ca.key -cert " + d +
      "/ca.pem -out " + d + "/crl.pem");
  auto ca = ParseCertificate(testing::PEMToDER(dir.Read("ca.pem")));
  ASSERT_TRUE(ca.ok());
  auto crl = ParseRevocationList(testing::PEMToDER(dir.Read("crl.pem")));
  ASSERT_TRUE(crl.ok()) << crl.error().Message();
  EXPECT_EQ(crl->Number, BigInt::FromInt64(0x1000));
  // Follows from default_md=sha256 in the configuration together with the P-256 key.
  EXPECT_EQ(crl->SignatureAlgorithm, SignatureAlgorithm::kECDSAWithSHA256);
  EXPECT_FALSE(ca->CheckCRLSignature(*crl));
  // A certificate is well-formed DER too, so the parser has to refuse it for its structure.
  EXPECT_FALSE(ParseRevocationList(ca->Raw).ok());
}

TEST(RevocationList, Errors) {
  Issued ca = MakeCA("p256", "CA");
  RevocationList ok;
  ok.Number = BigInt::FromInt64(1);
  ok.ThisUpdate = Time::FromCivil(2025, 1, 1, 0, 0, 0);
  ok.NextUpdate = Time::FromCivil(2025, 1, 2, 0, 0, 0);
  // These two issuers are copies of the CA with one property removed. The signer remains the CA's
  // own key, so the missing property is what causes the refusal.
  Certificate no_skid = ca.cert;
  no_skid.SubjectKeyId.reset();
  Certificate no_crl_sign = ca.cert;
  no_crl_sign.KeyUsage = KeyUsageCertSign;

  // Each case breaks one thing in a valid template or swaps the issuer. The long number is 21
  // octets of 0x7f: the top bit is clear, so no padding octet is added and it is exactly one over
  // the limit of 20.
  struct Case {
    std::string name;
    std::function<void(RevocationList&)> edit;
    const Certificate* issuer;
    std::string want;
  } cases[] = {
      {"no crlSign", [](RevocationList&) {}, &no_crl_sign,
       "x509: issuer must have the crlSign key usage bit set"},
      {"no key id", [](RevocationList&) {}, &no_skid,
       "x509: issuer certificate doesn't contain a subject key identifier"},
      {"times", [](RevocationList& t) { std::swap(t.ThisUpdate, t.NextUpdate); }, &ca.cert,
       "x509: template.ThisUpdate is after template.NextUpdate"},
      {"number", [](RevocationList& t) { t.Number.reset(); }, &ca.cert,
       "x509: template contains nil Number field"},
      {"long number",
       [](RevocationList& t) { t.Number = BigInt::FromBytes(Bytes(21, 0x7f)); }, &ca.cert,
       "x509: CRL number exceeds 20 octets"},
      {"entry serial",
       [](RevocationList& t) {
         // The second field, the serial number, is left empty while the revocation time is valid.
         t.RevokedCertificateEntries.push_back({{}, {}, Time::FromCivil(2025, 1, 1, 0, 0, 0)});
       },
       &ca.cert, "x509: template contains entry with nil SerialNumber field"},
      {"entry time",
       [](RevocationList& t) {
         // Here the serial is present and the time is the zero time.
         t.RevokedCertificateEntries.push_back({{}, BigInt::FromInt64(1), {}});
       },
       &ca.cert, "x509: template contains entry with zero RevocationTime field"},
      {"reason 7",
       [](RevocationList& t) {
         // RFC 5280 leaves the value 7 unused among its reason codes.
         t.RevokedCertificateEntries.push_back(
             {{}, BigInt::FromInt64(1), Time::FromCivil(2025, 1, 1, 0, 0, 0), 7});
       },
       &ca.cert, "x509: template contains entry with invalid ReasonCode 7"},
  };
  for (auto& tc : cases) {
    // A fresh copy for each case, so that one edit does not carry over into the next.
    RevocationList t = ok;
    tc.edit(t);
    auto der = CreateRevocationList(t, *tc.issuer, *ca.key);
    ASSERT_FALSE(der.ok()) << tc.name;
    EXPECT_EQ(der.error().Message(), tc.want) << tc.name;
  }
  // The signer must hold the issuer's key.
  auto der = CreateRevocationList(ok, ca.cert, *Key("p384"));
  // The template and issuer are both valid here, so the mismatched P-384 key is the reason for the
  // failure.
  ASSERT_FALSE(der.ok());
  EXPECT_EQ(der.error().Message(), "x509: provided PrivateKey doesn't match parent's PublicKey");
}

// Signatures over data, as openssl makes them, with SHA-1 accepted.
TEST(Certificate, CheckSignatureOverData) {
  TempDir dir;
  auto d = dir.path().string();
  // An RSA key, since all three algorithms in the table are RSA signatures over different digests.
  Issued ca = MakeCA("rsa2048", "Signer");
  dir.Write("key.pem", testing::PrivateKeyPEM(*ca.key));
  // Must hold the same 15 bytes as the array in the loop, with no newline at the end, or the
  // signatures would not verify.
  dir.Write("data", std::string("the signed data"));
  struct Case {
    std::string digest;
    SignatureAlgorithm alg;
  } cases[] = {{"sha1", SignatureAlgorithm::kSHA1WithRSA},
               {"sha256", SignatureAlgorithm::kSHA256WithRSA},
               {"sha512", SignatureAlgorithm::kSHA512WithRSA}};
  for (const auto& tc : cases) {
    auto r = RunCommand("openssl dgst -" + tc.digest + " -sign " + d + "/key.pem -out " + d +
                        "/sig " + d + "/data");
    ASSERT_EQ(r.status, 0) << r.output;
    std::string sig = dir.Read("sig");
    Bytes data = {'t', 'h', 'e', ' ', 's', 'i', 'g', 'n', 'e', 'd', ' ', 'd', 'a', 't', 'a'};
    Bytes sigb(sig.begin(), sig.end());
    EXPECT_FALSE(ca.cert.CheckSignature(tc.alg, data, sigb)) << tc.digest;
    // Changes the last letter from 'a' to 'A' and keeps the signature, which must now fail. The
    // array is rebuilt on each round, so the change does not reach the next digest.
    data.back() = 'A';
    EXPECT_TRUE(ca.cert.CheckSignature(tc.alg, data, sigb)) << tc.digest;
  }
  // The one-byte data and signature are placeholders: the expected error concerns the key type,
  // not the signature's content.
  EXPECT_EQ(ca.cert.CheckSignature(SignatureAlgorithm::kECDSAWithSHA256, Bytes{1}, Bytes{1})
                .Message(),
            "x509: signature algorithm specifies an ECDSA public key, but have public key of "
            "type RSA");
}

TEST(Certificate, EqualByDER) {
  Issued a = MakeCA("p256", "A");
  Issued b = MakeCA("p256", "B");
  EXPECT_TRUE(a.cert.Equal(a.cert));
  EXPECT_FALSE(a.cert.Equal(b.cert));
}

TEST(Certificate, VerifyHostname) {
  Issued ca = MakeCA("p256", "CA");
  // The names cover mixed case, a wildcard and an underscore. Since '_' is permitted by both
  // validators, "exact_name" goes through MatchHostnames despite its name.
  Certificate leaf = MakeLeaf(ca, {"www.Example.com", "*.api.example.com", "exact_name"},
                              {*IP::Parse("192.0.2.1"), *IP::Parse("2001:db8::1")});
  struct Case {
    std::string host;
    std::string err;  // "" for a match
  } cases[] = {
      {"www.example.com", ""},
      {"WWW.EXAMPLE.COM.", ""},
      {"a.api.example.com", ""},
      {"b.a.api.example.com",
       "x509: certificate is valid for www.Example.com, *.api.example.com, exact_name, not "
       "b.a.api.example.com"},
      {"api.example.com",
       "x509: certificate is valid for www.Example.com, *.api.example.com, exact_name, not "
       "api.example.com"},
      {"exact_name", ""},
      {"192.0.2.1", ""},
      {"[2001:db8::1]", ""},
      {"2001:0db8:0:0::1", ""},
      {"192.0.2.2", "x509: certificate is valid for 192.0.2.1, 2001:db8::1, not 192.0.2.2"},
  };
  for (const auto& tc : cases) {
    auto err = leaf.VerifyHostname(tc.host);
    if (tc.err.empty())
      EXPECT_FALSE(err) << tc.host << ": " << err.Message();
    else
      EXPECT_EQ(err.Message(), tc.err) << tc.host;
  }
  // With neither DNS names nor addresses, each kind of lookup gives its own message. The request
  // for "leaf" equals the common name and still fails.
  Certificate bare = MakeLeaf(ca, {}, {});
  EXPECT_EQ(bare.VerifyHostname("10.0.0.1").Message(),
            "x509: cannot validate certificate for 10.0.0.1 because it doesn't contain any IP "
            "SANs");
  EXPECT_EQ(bare.VerifyHostname("leaf").Message(),
            "x509: certificate is not valid for any names, but wanted to match leaf");
}

TEST(Certificate, VerifyChain) {
  Issued root = MakeCA("p384", "Root", nullptr, 1);
  Issued inter = MakeCA("p256", "Intermediate", &root, 2);
  Certificate leaf = MakeLeaf(inter, {"svc.example.com"}, {});
  // Differs from the leaf above in its extended key usage, so that this alone decides the usage
  // cases.
  Certificate client_only = MakeLeaf(inter, {"svc.example.com"}, {}, {ExtKeyUsage::kClientAuth});
  // A fixed date inside the leaf's validity of 2025 to 2030 keeps the result independent of the
  // clock of the machine running the test.
  Time now = Time::FromCivil(2026, 1, 1, 0, 0, 0);

  VerifyOptions opts;
  opts.Roots = {root.cert};
  opts.Intermediates = {inter.cert};
  opts.CurrentTime = now;
  opts.DNSName = "svc.example.com";
  auto chains = leaf.Verify(opts);
  ASSERT_TRUE(chains.ok()) << chains.error().Message();
  ASSERT_EQ(chains->size(), 1u);
  // Leaf, intermediate and root, in that order.
  ASSERT_EQ((*chains)[0].size(), 3u);
  EXPECT_TRUE((*chains)[0][1].Equal(inter.cert));
  EXPECT_TRUE((*chains)[0][2].Equal(root.cert));

  // Each case edits a copy of options that are known to succeed. In 2031 the leaf has expired
  // while both CAs run until 2060, so the message carries the leaf's dates. The usage case changes
  // no option: the default of server authentication meets a client-only leaf.
  struct Case {
    std::string name;
    std::function<void(VerifyOptions&)> edit;
    const Certificate* cert;
    std::string err;
  } cases[] = {
      {"no intermediate", [](VerifyOptions& o) { o.Intermediates.clear(); }, &leaf,
       "x509: certificate signed by unknown authority"},
      {"other root", [&](VerifyOptions& o) { o.Roots = {MakeCA("p256", "Other").cert}; }, &leaf,
       "x509: certificate signed by unknown authority"},
      {"expired", [](VerifyOptions& o) { o.CurrentTime = Time::FromCivil(2031, 1, 1, 0, 0, 0); },
       &leaf,
       "x509: certificate has expired or is not yet valid: current time 2031-01-01T00:00:00Z is "
       "after 2030-01-01T00:00:00Z"},
      {"host", [](VerifyOptions& o) { o.DNSName = "other.example.com"; }, &leaf,
       "x509: certificate is valid for svc.example.com, not other.example.com"},
      {"usage", [](VerifyOptions&) {}, &client_only,
       "x509: certificate specifies an incompatible key usage"},
  };
  for (auto& tc : cases) {
    VerifyOptions o = opts;
    tc.edit(o);
    auto r = tc.cert->Verify(o);
    ASSERT_FALSE(r.ok()) << tc.name;
    EXPECT_EQ(r.error().Message(), tc.err) << tc.name;
  }
  // The intermediate as a root anchors the chain; the client usage is
  // accepted when asked for, and any usage when kAny is.
  VerifyOptions o = opts;
  // The intermediate was signed by the root and is not self-signed, so this succeeds only because
  // partial chains are allowed.
  o.Roots = {inter.cert};
  o.Intermediates.clear();
  EXPECT_TRUE(leaf.Verify(o).ok());
  // The DNS name is still set in these options; client_only carries the same name, so that check
  // passes and the usage decides.
  o.KeyUsages = {ExtKeyUsage::kClientAuth};
  EXPECT_TRUE(client_only.Verify(o).ok());
  // kAny accepts the chain without looking at the usages of its certificates.
  o.KeyUsages = {ExtKeyUsage::kAny};
  EXPECT_TRUE(client_only.Verify(o).ok());
}

}  // namespace
}  // namespace klev::x509

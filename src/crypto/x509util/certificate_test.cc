/*
 * Follows the certificate model from JSON through GetCertificate, which turns it into a template,
 * to CreateCertificate, which signs the template and returns the parsed result. That template is
 * also an output: a missing serial number and subject key identifier are written into it, so the
 * tests look at it after the call. The openssl command serves as the reference for key identifiers
 * and for verifying a root and leaf chain, and must be runnable. Decoding failures are checked by
 * their exact text in most cases.
 */
#include "crypto/x509util/certificate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/hex.h"
#include "crypto/x509/testing.h"
#include "crypto/x509util/utils.h"

namespace klev::x509util {
namespace {

using ::testing::HasSubstr;
using x509::testing::Key;
using x509::testing::RunCommand;
using x509::testing::TempDir;

// Handles JSON syntax only, which keeps it apart from UnmarshalJSON, the source of the errors the
// tests compare.
JSON J(const std::string& text) { return JSON::parse(text); }

// A decoding error marks the test as failed but does not stop it, so the caller goes on with
// whatever was decoded.
Certificate Model(const std::string& json) {
  Certificate c;
  auto err = UnmarshalJSON(J(json), c);
  EXPECT_FALSE(err) << err.Message();
  return c;
}

// Flattens the names into one list with a prefix for the kind. Kinds come out in the fixed order
// DNS, email, IP, URI, so expected lists must be written that way whatever the order in the JSON.
std::vector<std::string> SANs(const x509::Certificate& c) {
  std::vector<std::string> out;
  for (const auto& d : c.DNSNames) out.push_back("dns:" + d);
  for (const auto& e : c.EmailAddresses) out.push_back("email:" + e);
  for (const auto& i : c.IPAddresses) out.push_back("ip:" + i.String());
  for (const auto& u : c.URIs) out.push_back("uri:" + u.String());
  return out;
}

TEST(SignatureAlgorithm, JSON) {
  SignatureAlgorithm s;
  ASSERT_FALSE(UnmarshalJSON(J("\"sha256-rsa\""), s));
  // Names match regardless of letter case, and the number is pinned so that reordering the
  // enumeration is noticed.
  EXPECT_EQ(static_cast<int>(s.value), 4);
  // Decodes into the same object again, so the 4 left by the previous step must be overwritten
  // with 0.
  ASSERT_FALSE(UnmarshalJSON(J("\"\""), s));
  EXPECT_EQ(static_cast<int>(s.value), 0);
  // The spelling of the enumerator is not accepted; the JSON names are written with a dash, as in
  // SHA256-RSA.
  EXPECT_EQ(UnmarshalJSON(J("\"SHA256WithRSA\""), s).Message(),
            "unsupported signatureAlgorithm SHA256WithRSA");
  EXPECT_EQ(UnmarshalJSON(J("4"), s).Message(),
            "error unmarshaling json: cannot decode JSON number 4 into a value of type string");
  EXPECT_EQ(MarshalJSON(SignatureAlgorithm{})->dump(), "\"\"");
  EXPECT_EQ(MarshalJSON(SignatureAlgorithm{x509::SignatureAlgorithm::kMD2WithRSA})->dump(),
            "\"MD2-RSA\"");
  EXPECT_EQ(MarshalJSON(SignatureAlgorithm{x509::SignatureAlgorithm::kSHA384WithRSAPSS})->dump(),
            "\"SHA384-RSAPSS\"");
  // A value without a name is written as its decimal number in a string instead of failing.
  EXPECT_EQ(MarshalJSON(SignatureAlgorithm{static_cast<x509::SignatureAlgorithm>(99)})->dump(),
            "\"99\"");
}

// Covers how plain lists, typed entries and a ready-made extension combine when the template is
// built. A bad address is left out without an error, because GetCertificate returns the template
// directly and cannot report one.
TEST(GetCertificate, AlternativeNames) {
  // Plain lists come first, typed entries are appended; an unparsable IP
  // is dropped.
  auto c = Model(R"({"dnsNames":"one.example","sans":[{"type":"dns","value":"two.example"},
                     {"type":"ip","value":"not-ip"},{"type":"auto","value":"a@b.example"}]})")
               .GetCertificate();
  // The auto entry is classified by its form, and "@" makes it an email address.
  EXPECT_EQ(SANs(c),
            (std::vector<std::string>{"dns:one.example", "dns:two.example", "email:a@b.example"}));
  // An alternative-name extension stands alone.
  auto only = Model(R"({"dnsNames":["x.example"],"sans":[{"type":"dns","value":"y.example"}],
                        "extensions":[{"id":"2.5.29.17","value":"MAaCBHouZXg="}]})")
                  .GetCertificate();
  EXPECT_TRUE(SANs(only).empty());
  ASSERT_EQ(only.ExtraExtensions.size(), 1u);
}

// Sets nearly all members at once and checks which ones reach the template, and in what form.
TEST(GetCertificate, FieldsAndIgnoredOnes) {
  auto m = Model(R"({"version":1,"issuer":{"commonName":"ignored"},
      "subject":"s.example","keyUsage":["digitalSignature"],"extKeyUsage":"serverAuth",
      "unknownExtKeyUsage":"1.2.3","subjectKeyId":"AQI=","authorityKeyId":"AwQ=",
      "ocspServer":"http://o","issuingCertificateURL":["http://i"],"crlDistributionPoints":"http://c",
      "policyIdentifiers":["1.2.3","1.2.18446744073709551616"],
      "basicConstraints":{"isCA":true},"nameConstraints":{"critical":true,"permittedDNSDomains":"d"},
      "extensions":[{"id":"","value":"AA=="},{"id":"1.2.3.4","critical":true,"value":"BQA="}],
      "serialNumber":"0x1234","notBefore":"2024-01-01T00:00:00Z","notAfter":"2025-01-01T00:00:00.5Z",
      "signatureAlgorithm":"ECDSA-SHA384"})");
  auto c = m.GetCertificate();
  EXPECT_EQ(c.Subject.CommonName, "s.example");
  // The issuer in the JSON has no effect here; the issuer of a certificate is its parent's
  // subject.
  EXPECT_TRUE(c.Issuer.CommonName.empty());
  EXPECT_EQ(c.KeyUsage, x509::KeyUsageDigitalSignature);
  EXPECT_EQ(c.ExtKeyUsage, std::vector<x509::ExtKeyUsage>{x509::ExtKeyUsage::kServerAuth});
  EXPECT_EQ(*c.SubjectKeyId, (Bytes{1, 2}));
  EXPECT_EQ(c.AuthorityKeyId, (Bytes{3, 4}));
  // The second policy contains the arc 18446744073709551616, which is 2^64 and so one more than a
  // 64-bit integer holds. It survives in Policies, whose identifiers allow larger arcs.
  EXPECT_EQ(c.Policies.size(), 2u);
  EXPECT_EQ(c.PolicyIdentifiers.size(), 1u);  // the big arc does not fit
  // The JSON says isCA without maxPathLen, which is taken as a path length of zero: such a CA may
  // issue end-entity certificates but no further CAs. MaxPathLenZero tells this zero apart from an
  // unset length, and -1 in the JSON means no limit.
  EXPECT_TRUE(c.BasicConstraintsValid && c.IsCA && c.MaxPathLenZero);
  EXPECT_TRUE(c.PermittedDNSDomainsCritical);
  ASSERT_EQ(c.ExtraExtensions.size(), 1u);  // the entry without an ID is ignored
  // Hexadecimal strings are accepted: 0x1234 is 4096 + 512 + 48 + 4 = 4660.
  EXPECT_EQ(c.SerialNumber->String(), "4660");
  // The fraction .5 of a second is kept as 500000000 nanoseconds.
  EXPECT_EQ(c.NotAfter.Nanosecond(), 500000000);
  EXPECT_EQ(c.SignatureAlgorithm, x509::SignatureAlgorithm::kECDSAWithSHA384);
  // A null value counts as absent, so no basic constraints are claimed.
  EXPECT_FALSE(Model(R"({"basicConstraints":null})").GetCertificate().BasicConstraintsValid);
}

// Reads a document with every member present and expects the same document back, including the
// difference between null, an empty list and an empty string.
TEST(Certificate, JSONRoundTrip) {
  const std::string in =
      R"({"version":3,"subject":{"commonName":"a"},"rawSubject":null,"issuer":{},)"
      R"("serialNumber":340282366920938463463374607431768211455,)"
      R"("dnsNames":["a.example"],"emailAddresses":null,"ipAddresses":["10.0.0.1"],)"
      R"("uris":["spiffe://a/b"],"sans":[{"type":"dn","value":"","asn1Value":{"commonName":"x"}}],)"
      R"("notBefore":"2024-01-01T00:00:00Z","notAfter":"9999-12-31T23:59:59.123Z",)"
      R"("extensions":[{"id":"1.2.3","critical":false,"value":"BQA="}],)"
      R"("keyUsage":["digitalSignature","certSign"],"extKeyUsage":[],"unknownExtKeyUsage":null,)"
      R"("subjectKeyId":"","authorityKeyId":null,"ocspServer":null,"issuingCertificateURL":null,)"
      R"("crlDistributionPoints":null,"policyIdentifiers":["1.2.3"],)"
      R"("basicConstraints":{"isCA":true,"maxPathLen":-1},"nameConstraints":null,)"
      R"("signatureAlgorithm":"Ed25519"})";
  // A number beyond 64 bits is refused; the same value as a string reads.
  Certificate c;
  EXPECT_TRUE(UnmarshalJSON(J(in), c));
  std::string fixed = in;
  // Puts quotes around the serial number. The 39 is its count of digits and must change together
  // with the number, or the replacement damages the text around it.
  fixed.replace(fixed.find("340282366920938463463374607431768211455"), 39,
                "\"340282366920938463463374607431768211455\"");
  ASSERT_FALSE(UnmarshalJSON(J(fixed), c));
  auto out = MarshalJSON(c);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  // The serial number comes back as a string too, as in the corrected input. Both sides go through
  // dump, so spacing plays no part.
  EXPECT_EQ(out->dump(), J(fixed).dump());
  // The empty subject key identifier stays "given".
  ASSERT_TRUE(c.SubjectKeyID);
  EXPECT_TRUE(c.SubjectKeyID->empty());
  // Keys match regardless of letter case.
  Certificate ci;
  // Also shows that a subject given as a bare string becomes the common name.
  ASSERT_FALSE(UnmarshalJSON(J(R"({"DNSNAMES":"x","Subject":"y"})"), ci));
  EXPECT_EQ(ci.DNSNames, MultiString{"x"});
  EXPECT_EQ(ci.Subject.CommonName, "y");
}

// Each case breaks one member, so the message can be tied to it. Values of the wrong JSON type are
// refused and not converted, as with "3" for the integer version.
TEST(Certificate, JSONErrors) {
  // An empty error asks only that decoding fails, whatever the message; the notBefore case uses
  // this.
  struct Case {
    std::string in, error;
  } cases[] = {
      {R"({"keyUsage":"bogus"})", "unsupported keyUsage bogus"},
      {R"({"extKeyUsage":["serverAuth","x"]})", "unsupported extKeyUsage x"},
      {R"({"ipAddresses":"300.1.1.1"})", "error unmarshaling json: ip 300.1.1.1 is not valid"},
      {R"({"serialNumber":"abc"})", "error unmarshaling json: serialNumber abc is not valid"},
      {R"({"signatureAlgorithm":"nope"})", "unsupported signatureAlgorithm nope"},
      {R"({"unknownExtKeyUsage":"1.x"})",
       "error unmarshaling json: error unmarshaling json: 1.x is not an ASN1 object identifier"},
      {R"({"policyIdentifiers":"3.1"})", "error unmarshaling json: invalid oid"},
      {R"({"notBefore":"yesterday"})", ""},
      {R"({"version":"3"})",
       "cannot decode JSON string into field Certificate.version of type int"},
      {R"([])", "cannot decode JSON array into a value of type x509util.Certificate"},
  };
  for (const auto& c : cases) {
    // A fresh model for each case keeps values from a failed decode out of the next one.
    Certificate m;
    auto err = UnmarshalJSON(J(c.in), m);
    // Stops the test at the first document that is accepted, and names it.
    ASSERT_TRUE(err) << c.in;
    if (!c.error.empty()) {
      EXPECT_EQ(err.Message(), c.error) << c.in;
    }
  }
}

// Has openssl issue a self-signed certificate with a hashed key identifier for the same key, and
// compares that identifier with the computed one for three key types.
TEST(GenerateSubjectKeyID, MatchesOpenSSL) {
  for (const char* kind : {"rsa2048", "p256", "ed25519"}) {
    auto key = Key(kind);
    TempDir dir;
    auto pem = dir.Write("k.pem", x509::testing::PrivateKeyPEM(*key));
    auto r = RunCommand("openssl req -x509 -new -key " + pem.string() +
                        " -subj /CN=x -addext subjectKeyIdentifier=hash -outform DER -out " +
                        (dir.path() / "c.der").string());
    ASSERT_EQ(r.status, 0) << r.output;
    std::string der = dir.Read("c.der");
    auto cert = x509::ParseCertificate(Bytes(der.begin(), der.end()));
    ASSERT_TRUE(cert.ok());
    auto ski = GenerateSubjectKeyID(key->Public());
    ASSERT_TRUE(ski.ok());
    // Twenty bytes is the length of a SHA-1 digest, which openssl takes over the public key bits
    // for this identifier.
    EXPECT_EQ(ski->size(), 20u);
    EXPECT_EQ(base::Hex(*ski), base::Hex(*cert->SubjectKeyId)) << kind;
  }
  // A default-constructed key holds nothing and gives an error, so callers must check the result
  // before using the identifier.
  EXPECT_EQ(GenerateSubjectKeyID(keys::PublicKey()).error().Message(),
            "error marshaling public key: missing public key");
}

// The first parameter is the key type of the root, the second the signature algorithm name for
// both certificates.
class ModelSign : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

// A root and a leaf from JSON models, signed through the signer interface
// with each key type, checked by openssl and read back.
TEST_P(ModelSign, ChainFromJSON) {
  auto [kind, alg] = GetParam();
  auto ca_key = Key(kind);
  // The leaf key type is fixed and need not match the algorithm in the leaf's model, because the
  // signature on the leaf is made with the root's key.
  auto leaf_key = Key("p384");
  // The algorithm name is spliced into the JSON text unescaped, so parameters must not contain
  // quotes or backslashes.
  Certificate root = Model(R"({"subject":{"commonName":"Model Root","organization":"Klev"},
      "keyUsage":["certSign","crlSign"],"basicConstraints":{"isCA":true,"maxPathLen":1},
      "notBefore":"2024-01-01T00:00:00Z","notAfter":"2054-01-01T00:00:00Z",
      "signatureAlgorithm":")" +
                           alg + R"("})");
  // The key is assigned on the model in code, as the JSON above does not hold one.
  root.PublicKey = ca_key->Public();
  x509::Certificate root_tmpl = root.GetCertificate();
  // The JSON gives no serial number, and GetCertificate leaves it unset instead of inventing one.
  // This has to be checked before CreateCertificate fills it in.
  EXPECT_FALSE(root_tmpl.SerialNumber);
  // Template and parent are the same object, which makes the root self-signed.
  auto ca = CreateCertificate(root_tmpl, root_tmpl, ca_key->Public(), *ca_key);
  ASSERT_TRUE(ca.ok()) << ca.error().Message();
  // The generated serial number and key identifier are in the template.
  ASSERT_TRUE(root_tmpl.SerialNumber && root_tmpl.SubjectKeyId);
  // The template and the issued certificate must agree, so a caller can read the generated values
  // from either.
  EXPECT_EQ(*ca->SerialNumber, *root_tmpl.SerialNumber);
  EXPECT_EQ(*ca->SubjectKeyId, *GenerateSubjectKeyID(ca_key->Public()));

  // Unlike the root, this model brings its own serial number and key identifier. A small serial
  // number may be a plain JSON number.
  Certificate leaf = Model(R"({"subject":"leaf.example","serialNumber":7,"subjectKeyId":"BwcH",
      "dnsNames":"leaf.example","sans":[{"type":"ip","value":"192.0.2.9"}],
      "keyUsage":"digitalSignature","extKeyUsage":["serverAuth","clientAuth"],
      "notBefore":"2024-01-01T00:00:00Z","notAfter":"2034-01-01T00:00:00Z",
      "signatureAlgorithm":")" +
                           alg + R"("})");
  x509::Certificate leaf_tmpl = leaf.GetCertificate();
  // The parent is the parsed root and not its template, so the leaf is issued from what the root
  // certificate really contains.
  auto cert = CreateCertificate(leaf_tmpl, *ca, leaf_key->Public(), *ca_key);
  ASSERT_TRUE(cert.ok()) << cert.error().Message();
  EXPECT_EQ(cert->SerialNumber->String(), "7");
  // The given identifier is kept, although it is not the hash of the key.
  EXPECT_EQ(*cert->SubjectKeyId, (Bytes{7, 7, 7}));
  // Links leaf to root: the authority key identifier was not in the model and is taken from the
  // parent.
  EXPECT_EQ(cert->AuthorityKeyId, *ca->SubjectKeyId);
  EXPECT_EQ(SANs(*cert), (std::vector<std::string>{"dns:leaf.example", "ip:192.0.2.9"}));

  TempDir dir;
  auto ca_pem = dir.Write("ca.pem", x509::EncodePEM("CERTIFICATE", ca->Raw));
  auto leaf_pem = dir.Write("leaf.pem", x509::EncodePEM("CERTIFICATE", cert->Raw));
  // The time is fixed at 1800000000 seconds after the Unix epoch, inside both validity periods, so
  // the result does not depend on the clock. The sslserver purpose needs the leaf's serverAuth
  // usage, and strict mode adds checks on the extensions themselves.
  auto v = RunCommand("openssl verify -x509_strict -purpose sslserver -attime 1800000000 -CAfile " +
                      ca_pem.string() + " " + leaf_pem.string());
  EXPECT_EQ(v.status, 0) << v.output;
}

// RSA runs with both paddings, and the lower-case name shows that a name in another letter case
// also works through to signing.
INSTANTIATE_TEST_SUITE_P(Keys, ModelSign,
                         ::testing::Values(std::pair{"rsa2048", ""},
                                           std::pair{"rsa2048", "SHA256-RSAPSS"},
                                           std::pair{"rsa2048", "sha512-rsa"},
                                           std::pair{"p256", ""}, std::pair{"p384", ""},
                                           std::pair{"p521", ""}, std::pair{"ed25519", ""}));

// The first part gives key usage twice, as a field and as an extension. The second lets signing
// fail and looks at the error and at the template afterwards.
TEST(CreateCertificate, ExtensionOverridesAndErrors) {
  auto key = Key("p256");
  // Its own key usage replaces the field's, with its own criticality.
  Certificate m = Model(R"({"subject":"x","keyUsage":["certSign"],
      "extensions":[{"id":"2.5.29.15","critical":false,"value":"AwIHgA=="}]})");
  x509::Certificate t = m.GetCertificate();
  auto c = CreateCertificate(t, t, key->Public(), *key);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  int ku = 0;
  // Counts the key usage extensions, since a second one next to the first could go unnoticed when
  // looking at the parsed KeyUsage alone.
  for (const auto& e : c->Extensions) {
    if (e.Id != x509::kOIDKeyUsage) continue;
    ++ku;
    EXPECT_FALSE(e.Critical);
  }
  EXPECT_EQ(ku, 1);
  // The usage is the one from the extension; certSign from the field is gone.
  EXPECT_EQ(c->KeyUsage, x509::KeyUsageDigitalSignature);

  // A signing failure is wrapped.
  Certificate bad = Model(R"({"subject":"x","signatureAlgorithm":"SHA256-RSA"})");
  // The model names an RSA algorithm while the key is an elliptic curve key. Building the template
  // succeeds, as the mismatch can be seen only once the signing key is known.
  x509::Certificate bt = bad.GetCertificate();
  auto err = CreateCertificate(bt, bt, key->Public(), *key);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().Message(),
            "error creating certificate: x509: requested SignatureAlgorithm does not match "
            "private key type");
  // Serial and key identifier were filled before the failure.
  EXPECT_TRUE(bt.SerialNumber && bt.SubjectKeyId);
}

}  // namespace
}  // namespace klev::x509util

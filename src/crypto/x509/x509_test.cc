/*
 * Checks X.509 handling from the bottom up: DER items, integers, addresses, URLs, times and names
 * first, then whole certificates and signing requests. Most certificate and request tests fill a
 * template, have it encoded and signed, parse the DER again and compare the fields. Several also
 * pass the bytes to the openssl command line or parse what openssl made, so a mistake shared by
 * encoder and parser still shows. Signature checks return an error that tests true on failure, so
 * EXPECT_FALSE there means the signature verified. Keys come from the shared test helper by kind,
 * and the openssl program must be runnable.
 */
#include "crypto/x509/x509.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/hex.h"
#include "crypto/x509/asn1.h"
#include "crypto/x509/base64.h"
#include "crypto/x509/testing.h"

namespace klev::x509 {
namespace {

using ::testing::HasSubstr;
using testing::Key;
using ::testing::Not;
using testing::RunCommand;
using testing::TempDir;

TEST(ASN1Reader, NextExpectAndUnsignedIntegers) {
  // Encodes as 30 05 02 01 05 05 00: the integer takes three bytes and the null two, so the
  // sequence has five bytes of content.
  asn1::Bytes der = asn1::Sequence({asn1::Integer(5), asn1::Null()});
  asn1::Reader r(der);
  auto seq = r.NextExpect(asn1::kTagSequence);
  ASSERT_TRUE(seq.ok());
  // The sequence was the one top-level element, so reading it uses up the outer reader. Its
  // children are reached through a second reader over the content.
  EXPECT_TRUE(r.Empty());
  asn1::Reader in(seq->content);
  auto wrong = in.NextExpect(asn1::kTagOctetString);
  ASSERT_FALSE(wrong.ok());
  // 4 is the OCTET STRING tag asked for, and tag:2 is the INTEGER found in its place.
  EXPECT_EQ(wrong.error().Message(),
            "asn1: structure error: tags don't match (4 vs {class:0 tag:2 compound:false})");
  // Content octets only, without tag or length. The sign bit decides most cases: UINT64_MAX needs
  // a leading 00, nine bytes in all, because a first byte of ff would read as negative. 00 01 is
  // refused since its 00 is not needed, and 01 followed by eight zeros is 2^64, one past the
  // range.
  struct Case {
    asn1::Bytes content;
    uint64_t want;
    // Null means the parse must succeed and give want; otherwise the message must match exactly.
    const char* error;
  } cases[] = {
      {{0x00}, 0, nullptr},
      {{0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, UINT64_MAX, nullptr},
      {{0x80}, 0, "asn1: structure error: negative integer"},
      {{0x00, 0x01}, 0, "asn1: structure error: integer not minimally-encoded"},
      {{0x01, 0, 0, 0, 0, 0, 0, 0, 0}, 0, "asn1: structure error: integer too large"},
      {{}, 0, "asn1: structure error: empty integer"},
  };
  for (const Case& c : cases) {
    auto v = asn1::ParseUint64(c.content);
    if (c.error) {
      ASSERT_FALSE(v.ok()) << c.error;
      EXPECT_EQ(v.error().Message(), c.error);
    } else {
      // The text after << is evaluated only when the check fails, so error() is not asked of a
      // good result.
      ASSERT_TRUE(v.ok()) << v.error().Message();
      EXPECT_EQ(*v, c.want);
    }
  }
}

// --- values ---------------------------------------------------------------

TEST(BigInt, ParseAndFormat) {
  // Prefixes choose the base, and a bare leading 0 means octal: 017 is 8 + 7 = 15, while 08 fails
  // because 8 is no octal digit. An underscore may stand between digits or right after a prefix,
  // but not first, last or doubled. The long negative value is -(2^128), far outside machine
  // integers.
  struct Case {
    std::string in;
    std::string decimal;  // "" for a parse failure
  } cases[] = {
      {"0", "0"},
      {"-0", "0"},
      {"12345678901234567890123456789", "12345678901234567890123456789"},
      {"0x10", "16"},
      {"0XfF", "255"},
      {"0o17", "15"},
      {"017", "15"},
      {"0b101", "5"},
      {"1_000_000", "1000000"},
      {"0x_1f", "31"},
      {"-340282366920938463463374607431768211456", "-340282366920938463463374607431768211456"},
      {"1__0", ""},
      {"_1", ""},
      {"1_", ""},
      {"0x", ""},
      {"08", ""},
      {"12a", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto v = BigInt::Parse(c.in);
    if (c.decimal.empty()) {
      EXPECT_FALSE(v) << c.in;
    } else {
      ASSERT_TRUE(v) << c.in;
      EXPECT_EQ(v->String(), c.decimal) << c.in;
    }
  }
}

// The values sit on both sides of the points where the encoding grows by a byte, such as 127/128
// and -128/-129, where a missing or surplus sign byte would show.
TEST(BigInt, TwosComplementRoundTrip) {
  for (const char* s : {"0", "1", "127", "128", "255", "256", "-1", "-128", "-129", "-256",
                        "-32768", "-32769", "18446744073709551616", "-18446744073709551616"}) {
    auto v = BigInt::Parse(s);
    ASSERT_TRUE(v) << s;
    auto content = v->TwosComplement();
    // CheckInteger returns an error if the content is not a proper DER integer, so false means the
    // encoding is accepted as minimal.
    EXPECT_FALSE(asn1::CheckInteger(content)) << s;
    EXPECT_EQ(BigInt::FromTwosComplement(content), *v) << s;
  }
  // 128 is 0x80, whose top bit would mean negative, so it gets a 00 in front. -128 fits in the
  // single byte 80, and -129 needs two: 0xff7f is 65407, and 65407 - 65536 = -129.
  EXPECT_EQ(base::Hex(BigInt::FromInt64(128).TwosComplement()), "0080");
  EXPECT_EQ(base::Hex(BigInt::FromInt64(-128).TwosComplement()), "80");
  EXPECT_EQ(base::Hex(BigInt::FromInt64(-129).TwosComplement()), "ff7f");
}

TEST(IP, ParseAndFormat) {
  // An IPv4-mapped address becomes plain IPv4, but ::102:304 lacks the ffff group and stays IPv6.
  // Of two equally long zero runs the first is shortened, and a single zero group is written out,
  // as in 2001:db8:0:1:1:1:1:1.
  struct Case {
    std::string in, out;
    bool v4;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1", true},
      {"::ffff:192.0.2.1", "192.0.2.1", true},
      {"::1", "::1", false},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1", false},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", false},
      {"::", "::", false},
      {"::102:304", "::102:304", false},
  };
  for (const auto& c : cases) {
    auto ip = IP::Parse(c.in);
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(ip->String(), c.out);
    EXPECT_EQ(ip->Is4(), c.v4);
  }
  // Refused are leading zeros, a prefix length, a zone and host names; a prefix length belongs to
  // IPNet::ParseCIDR.
  for (const char* bad : {"", "1.2.3", "01.2.3.4", "1.2.3.4/8", "fe80::1%eth0", "example.com"})
    EXPECT_FALSE(IP::Parse(bad)) << bad;
  auto net = IPNet::ParseCIDR("10.1.2.3/8");
  ASSERT_TRUE(net);
  EXPECT_EQ(net->String(), "10.0.0.0/8");
  EXPECT_EQ(base::Hex(net->ConstraintBytes()), "0a000000ff000000");
  EXPECT_EQ(IPNet::ParseCIDR("2001:db8::1/32")->String(), "2001:db8::/32");
  EXPECT_FALSE(IPNet::ParseCIDR("10.0.0.0/33"));
}

TEST(URL, ParseAndFormat) {
  // The scheme is lower-cased but the host keeps its case. Text before a first colon counts as a
  // scheme, so host.example.com:8080 yields the scheme host.example.com and no port. A space in
  // the path is accepted and written as %20.
  struct Case {
    std::string in, out, scheme;
  } cases[] = {
      {"spiffe://example.org/ns/a", "spiffe://example.org/ns/a", "spiffe"},
      {"HTTPS://Example.com:8443/p?q=1#f", "https://Example.com:8443/p?q=1#f", "https"},
      {"mailto:a@example.com", "mailto:a@example.com", "mailto"},
      {"urn:uuid:0000-1111", "urn:uuid:0000-1111", "urn"},
      {"host.example.com:8080", "host.example.com:8080", "host.example.com"},
      {"/just/a/path", "/just/a/path", ""},
      {"user@example.com", "user@example.com", ""},
      {"https://[2001:db8::1]:443/", "https://[2001:db8::1]:443/", "https"},
      {"https://x/a b", "https://x/a%20b", "https"},
  };
  for (const auto& c : cases) {
    auto u = URL::Parse(c.in);
    ASSERT_TRUE(u.ok()) << c.in << ": " << u.error().Message();
    EXPECT_EQ(u->String(), c.out);
    EXPECT_EQ(u->Scheme, c.scheme);
  }
  // In order: an empty scheme, a control byte, a broken percent escape, a port that is not a
  // number, a scheme starting with a digit, and a space in the host, which is accepted only
  // further on in the path.
  for (const char* bad :
       {":foo", "a:b/c:d\x01", "http://x%zz/", "http://host:port/", "1a:b:c", "http://a b/"}) {
    EXPECT_FALSE(URL::Parse(bad).ok()) << bad;
  }
}

TEST(Time, RFC3339) {
  // The offset is taken off to reach UTC: 09:07:03.5 at +02:00 is 07:07:03.5Z, with the fraction
  // kept.
  auto t = Time::ParseRFC3339("2024-03-05T09:07:03.5+02:00");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->FormatRFC3339Nano(), "2024-03-05T07:07:03.5Z");
  // A default Time is the first instant of year 1, so parsing that instant also gives a value that
  // counts as zero.
  EXPECT_EQ(Time().FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time::ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  EXPECT_EQ(Time::ParseRFC3339("9999-12-31T23:59:59Z")->FormatRFC3339Nano(),
            "9999-12-31T23:59:59Z");
  // Besides empty input, these have a day that does not exist, a space in place of the T, and no
  // zone.
  for (const char* bad :
       {"", "2024-02-30T00:00:00Z", "2024-03-05 09:07:03Z", "2024-03-05T09:07:03"})
    EXPECT_FALSE(Time::ParseRFC3339(bad).ok()) << bad;
}

TEST(Base64, RoundTripAndErrors) {
  // Five bytes make one full group of three and a rest of two, hence one padding character. 250
  // and 251 bring in the + of the standard alphabet, which the URL variant lacks.
  Bytes data = {0, 1, 2, 250, 251};
  EXPECT_EQ(Base64Encode(data), "AAEC+vs=");
  EXPECT_EQ(*Base64Decode("AAEC+vs="), data);
  // The offset counts from zero. A missing character is reported at the end of the input, 3 for
  // AAE, and a lone = followed by more data is reported at the = itself.
  EXPECT_EQ(Base64Decode("AAE").error().Message(), "illegal base64 data at input byte 3");
  EXPECT_EQ(Base64Decode("AA=A").error().Message(), "illegal base64 data at input byte 2");
  EXPECT_EQ(Base64Decode("A$==").error().Message(), "illegal base64 data at input byte 1");
}

// The third arc is 2^64, one more than 64 bits hold, so the text form survives while ToInts has to
// give nothing.
TEST(OID, ParseLargeArcs) {
  auto o = OID::Parse("1.2.18446744073709551616");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->String(), "1.2.18446744073709551616");
  EXPECT_FALSE(o->ToInts());
  // Under a first arc of 0 or 1 the second must stay below 40, so 1.40 fails, but under 2 it may
  // be larger. A first arc of 3 does not exist, and one arc alone is too short.
  EXPECT_EQ(OID::Parse("2.999.3")->String(), "2.999.3");
  for (const char* bad : {"3.1", "1.40", "1", "1..2", "1.a", "", "-1.2"})
    EXPECT_EQ(OID::Parse(bad).error().Message(), "invalid oid") << bad;
}

TEST(Name, EncodingOrderAndTypes) {
  Name n;
  n.CommonName = "a&b";
  n.Country = {"US"};
  n.Organization = {"Acme"};
  n.OrganizationalUnit = {"b", "a"};
  n.SerialNumber = "42";
  auto der = n.Marshal();
  ASSERT_TRUE(der.ok());
  auto parsed = Name::Parse(*der);
  ASSERT_TRUE(parsed.ok());
  // The two units print separated by a comma like separate RDNs, and in the reverse of their
  // parsed order.
  EXPECT_EQ(parsed->String(), "SERIALNUMBER=42,CN=a&b,OU=b,OU=a,O=Acme,C=US");
  EXPECT_EQ(parsed->CommonName, "a&b");
  // DER sorts the members of a SET, so the units given as b, a come back as a, b. Each takes ten
  // bytes, which makes the SET length below 20, or 0x14.
  EXPECT_EQ(parsed->OrganizationalUnit, (std::vector<std::string>{"a", "b"}));
  // "&" is not printable: the common name is a UTF8String.
  std::string hex = base::Hex(*der);
  EXPECT_THAT(hex, HasSubstr("0c03612662"));
  // Both units in one RDN, in DER (sorted) order.
  EXPECT_THAT(hex, HasSubstr("31143008060355040b130161"
                             "3008060355040b130162"));
  // A name with no fields is still encoded, as an empty SEQUENCE.
  EXPECT_EQ(base::Hex(*Name().Marshal()), "3000");
}

// --- certificates -----------------------------------------------------------

Certificate CATemplate() {
  // Passed as both template and parent, this gives a self-signed root. Its dates enclose those of
  // the leaf.
  Certificate t;
  t.SerialNumber = BigInt::FromInt64(1);
  t.Subject.CommonName = "Test Root CA";
  t.Subject.Organization = {"Klev"};
  t.NotBefore = Time::FromCivil(2024, 1, 1, 0, 0, 0);
  t.NotAfter = Time::FromCivil(2060, 1, 1, 0, 0, 0);
  t.KeyUsage = KeyUsageCertSign | KeyUsageCRLSign;
  t.BasicConstraintsValid = true;
  t.IsCA = true;
  t.MaxPathLen = 1;
  // Fixed bytes rather than a hash of the key, so the chain test can look for the same four in the
  // leaf.
  t.SubjectKeyId = Bytes{1, 2, 3, 4};
  return t;
}

// Fills nearly every field that turns into an extension, so one round trip covers them together.
// BasicConstraintsValid stays unset, and tests that need that extension set it themselves.
Certificate LeafTemplate() {
  Certificate t;
  t.SerialNumber = *BigInt::Parse("0x0123456789abcdef0123456789abcdef");
  t.Subject.CommonName = "leaf.example.com";
  t.NotBefore = Time::FromCivil(2024, 1, 1, 0, 0, 0);
  // X.509 writes dates through 2049 as UTCTime and later ones as GeneralizedTime, so the two
  // validity dates call for both forms.
  t.NotAfter = Time::FromCivil(2055, 1, 1, 0, 0, 0);
  t.KeyUsage = KeyUsageDigitalSignature;
  t.ExtKeyUsage = {ExtKeyUsage::kServerAuth, ExtKeyUsage::kClientAuth};
  // A usage with no enum value is given by OID and has to come back in this separate list, not in
  // ExtKeyUsage.
  t.UnknownExtKeyUsage = {{1, 2, 3, 4}};
  t.DNSNames = {"leaf.example.com"};
  t.EmailAddresses = {"ops@example.com"};
  t.IPAddresses = {*IP::Parse("192.0.2.7"), *IP::Parse("2001:db8::7")};
  t.URIs = {*URL::Parse("spiffe://example.com/leaf")};
  t.OCSPServer = {"http://ocsp.example.com"};
  t.IssuingCertificateURL = {"http://ca.example.com/ca.crt"};
  t.CRLDistributionPoints = {"http://ca.example.com/ca.crl"};
  t.PolicyIdentifiers = {{1, 3, 6, 1, 4, 1, 99999, 1}};
  t.SubjectKeyId = Bytes{9, 9, 9};
  return t;
}

// The pair is a key kind and the algorithm to request; kUnknown leaves the choice to the library.
class SignTest : public ::testing::TestWithParam<std::pair<std::string, SignatureAlgorithm>> {};

// A root and a leaf signed with each key type; openssl reads and verifies
// them, and parsing gives back what the templates said.
TEST_P(SignTest, ChainVerifiesWithOpenSSL) {
  auto [kind, alg] = GetParam();
  auto ca_key = Key(kind);
  // The leaf key stays p256 in each case. The CA key makes the leaf's signature, so alg has to
  // suit ca_key and not this one.
  auto leaf_key = Key("p256");
  ASSERT_TRUE(ca_key && leaf_key);

  Certificate ca_tmpl = CATemplate();
  ca_tmpl.SignatureAlgorithm = alg;
  // Template and parent are the same, and the signer holds the key being certified, so the result
  // is self-signed.
  auto ca_der = CreateCertificate(ca_tmpl, ca_tmpl, ca_key->Public(), *ca_key);
  ASSERT_TRUE(ca_der.ok()) << ca_der.error().Message();
  auto ca = ParseCertificate(*ca_der);
  ASSERT_TRUE(ca.ok()) << ca.error().Message();
  EXPECT_EQ(ca->Version, 3);
  EXPECT_TRUE(ca->IsCA);
  EXPECT_EQ(ca->MaxPathLen, 1);
  // kUnknown is never what comes back: the parsed certificate names the default picked for the
  // key.
  EXPECT_EQ(ca->SignatureAlgorithm, alg == SignatureAlgorithm::kUnknown
                                        ? DefaultSignatureAlgorithm(ca_key->Public())
                                        : alg);
  EXPECT_FALSE(ca->CheckSignatureFrom(*ca)) << ca->CheckSignatureFrom(*ca).Message();

  Certificate leaf_tmpl = LeafTemplate();
  leaf_tmpl.SignatureAlgorithm = alg;
  // The parent is the parsed root, not its template, so its PublicKey is filled in and can be
  // matched against ca_key.
  auto leaf_der = CreateCertificate(leaf_tmpl, *ca, leaf_key->Public(), *ca_key);
  ASSERT_TRUE(leaf_der.ok()) << leaf_der.error().Message();
  auto leaf = ParseCertificate(*leaf_der);
  ASSERT_TRUE(leaf.ok()) << leaf.error().Message();
  EXPECT_FALSE(leaf->CheckSignatureFrom(*ca));
  // The serial was given as 0123..., and Hex drops the leading zero digit.
  EXPECT_EQ(leaf->SerialNumber->Hex(), "123456789abcdef0123456789abcdef");
  EXPECT_EQ(leaf->DNSNames, leaf_tmpl.DNSNames);
  EXPECT_EQ(leaf->EmailAddresses, leaf_tmpl.EmailAddresses);
  EXPECT_EQ(leaf->IPAddresses, leaf_tmpl.IPAddresses);
  EXPECT_EQ(leaf->URIs, leaf_tmpl.URIs);
  EXPECT_EQ(leaf->ExtKeyUsage, leaf_tmpl.ExtKeyUsage);
  EXPECT_EQ(leaf->UnknownExtKeyUsage, leaf_tmpl.UnknownExtKeyUsage);
  EXPECT_EQ(leaf->KeyUsage, KeyUsageDigitalSignature);
  EXPECT_EQ(leaf->OCSPServer, leaf_tmpl.OCSPServer);
  EXPECT_EQ(leaf->IssuingCertificateURL, leaf_tmpl.IssuingCertificateURL);
  EXPECT_EQ(leaf->CRLDistributionPoints, leaf_tmpl.CRLDistributionPoints);
  EXPECT_EQ(leaf->PolicyIdentifiers, leaf_tmpl.PolicyIdentifiers);
  // The issuer's key identifier becomes the authority key identifier.
  EXPECT_EQ(leaf->AuthorityKeyId, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(leaf->NotAfter, leaf_tmpl.NotAfter);
  EXPECT_EQ(leaf->Issuer.CommonName, "Test Root CA");
  EXPECT_TRUE(leaf->PublicKey.Equal(leaf_key->Public()));

  TempDir dir;
  auto ca_pem = dir.Write("ca.pem", EncodePEM("CERTIFICATE", *ca_der));
  auto leaf_pem = dir.Write("leaf.pem", EncodePEM("CERTIFICATE", *leaf_der));
  // The fixed time falls in January 2027, inside both validity periods, so the result does not
  // depend on the clock. The strict flag makes openssl apply further checks on the extensions.
  auto v = RunCommand("openssl verify -x509_strict -attime 1800000000 -CAfile " + ca_pem.string() +
                      " " + leaf_pem.string());
  EXPECT_EQ(v.status, 0) << v.output;
  auto text = RunCommand("openssl x509 -noout -text -in " + leaf_pem.string());
  ASSERT_EQ(text.status, 0) << text.output;
  // openssl prints IPv6 in upper case with its zero groups written out, unlike IP::String, which
  // would give 2001:db8::7.
  EXPECT_THAT(text.output, HasSubstr("DNS:leaf.example.com, email:ops@example.com, "
                                     "IP Address:192.0.2.7, IP Address:2001:DB8:0:0:0:0:0:7, "
                                     "URI:spiffe://example.com/leaf"));
  EXPECT_THAT(text.output, HasSubstr("TLS Web Server Authentication, TLS Web Client "
                                     "Authentication, 1.2.3.4"));
  EXPECT_THAT(text.output, HasSubstr("OCSP - URI:http://ocsp.example.com"));
  EXPECT_THAT(text.output, HasSubstr("CA Issuers - URI:http://ca.example.com/ca.crt"));
  EXPECT_THAT(text.output, HasSubstr("URI:http://ca.example.com/ca.crl"));
  EXPECT_THAT(text.output, HasSubstr("Policy: 1.3.6.1.4.1.99999.1"));
  EXPECT_THAT(text.output, HasSubstr("Digital Signature"));
}

// The kUnknown rows exercise the default for each key kind. p256 with SHA-384 has a 48-byte digest
// for a 32-byte curve order, so signer and verifier must both cut the digest to its leftmost 32
// bytes.
INSTANTIATE_TEST_SUITE_P(
    Keys, SignTest,
    ::testing::Values(std::pair{"rsa2048", SignatureAlgorithm::kUnknown},
                      std::pair{"rsa2048", SignatureAlgorithm::kSHA384WithRSA},
                      std::pair{"rsa2048", SignatureAlgorithm::kSHA256WithRSAPSS},
                      std::pair{"rsa2048", SignatureAlgorithm::kSHA512WithRSAPSS},
                      std::pair{"p256", SignatureAlgorithm::kUnknown},
                      std::pair{"p384", SignatureAlgorithm::kUnknown},
                      std::pair{"p521", SignatureAlgorithm::kUnknown},
                      std::pair{"p256", SignatureAlgorithm::kECDSAWithSHA384},
                      std::pair{"ed25519", SignatureAlgorithm::kUnknown}));

TEST(CreateCertificate, ExtensionOrderAndCriticality) {
  auto key = Key("p256");
  Certificate t = LeafTemplate();
  t.Subject = Name{};  // empty subject: the SAN extension is critical
  t.BasicConstraintsValid = true;
  t.PermittedDNSDomainsCritical = true;
  // Constraints are normally for a CA, but the builder does not insist on it: IsCA stays false
  // here and they are still written.
  t.PermittedDNSDomains = {".example.com"};
  t.ExcludedIPRanges = {*IPNet::ParseCIDR("10.0.0.0/8")};
  // The fields are OID, criticality and the raw DER value, here a NULL, which goes in as given.
  t.ExtraExtensions = {{{1, 2, 3, 4, 5}, true, {0x05, 0x00}}};
  auto der = CreateCertificate(t, t, key->Public(), *key);
  ASSERT_TRUE(der.ok()) << der.error().Message();
  auto c = ParseCertificate(*der);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  std::vector<std::string> order;
  // A ! marks a critical extension, so one comparison covers order and criticality.
  for (const auto& e : c->Extensions)
    order.push_back(asn1::OIDString(e.Id) + (e.Critical ? "!" : ""));
  EXPECT_EQ(order, (std::vector<std::string>{"2.5.29.15!", "2.5.29.37", "2.5.29.19!", "2.5.29.14",
                                             "1.3.6.1.5.5.7.1.1", "2.5.29.17!", "2.5.29.32",
                                             "2.5.29.30!", "2.5.29.31", "1.2.3.4.5!"}));
  EXPECT_EQ(c->PermittedDNSDomains, t.PermittedDNSDomains);
  EXPECT_EQ(c->ExcludedIPRanges, t.ExcludedIPRanges);
  EXPECT_FALSE(c->IsCA);
  // A self-issued certificate keeps its own (here: no) authority key id.
  EXPECT_TRUE(c->AuthorityKeyId.empty());

  TempDir dir;
  auto pem = dir.Write("c.pem", EncodePEM("CERTIFICATE", *der));
  auto text = RunCommand("openssl x509 -noout -text -in " + pem.string());
  ASSERT_EQ(text.status, 0) << text.output;
  EXPECT_THAT(text.output, HasSubstr("X509v3 Name Constraints: critical"));
  EXPECT_THAT(text.output, HasSubstr("DNS:.example.com"));
  EXPECT_THAT(text.output, HasSubstr("IP:10.0.0.0/255.0.0.0"));
  // Walks the raw DER structure, apart from any reading of it as a certificate.
  auto parse = RunCommand("openssl asn1parse -inform DER -in " + dir.Write("c.der", *der).string());
  EXPECT_EQ(parse.status, 0) << parse.output;
}

TEST(CreateCertificate, ExtraExtensionReplacesFieldExtension) {
  auto key = Key("p256");
  Certificate t = LeafTemplate();
  // A non-critical key usage of its own replaces the critical one.
  t.ExtraExtensions = {{kOIDKeyUsage, false, {0x03, 0x02, 0x05, 0xa0}}};
  auto c = ParseCertificate(*CreateCertificate(t, t, key->Public(), *key));
  ASSERT_TRUE(c.ok());
  // A certificate may carry an extension only once, so the one built from the KeyUsage field has
  // to give way, not be added next to it.
  int count = 0;
  for (const auto& e : c->Extensions) {
    if (e.Id != kOIDKeyUsage) continue;
    ++count;
    EXPECT_FALSE(e.Critical);
  }
  EXPECT_EQ(count, 1);
  // The value is a two-byte BIT STRING with 5 unused bits and data a0, binary 101 once those are
  // dropped. Bit 0 is digital signature and bit 2 key encipherment, so the parsed field follows
  // the extra extension and not the template.
  EXPECT_EQ(c->KeyUsage, KeyUsageDigitalSignature | KeyUsageKeyEncipherment);
}

TEST(CreateCertificate, Errors) {
  auto ec = Key("p256");
  auto rsa = Key("rsa2048");
  Certificate t = LeafTemplate();
  struct Case {
    std::string name;
    // Spoils a fresh copy of the working template in one way, so the cases do not affect each
    // other.
    std::function<void(Certificate&)> change;
    // Empty means that any error will do.
    std::string error;
  } cases[] = {
      {"no serial", [](Certificate& c) { c.SerialNumber.reset(); }, "x509: no SerialNumber given"},
      {"negative serial", [](Certificate& c) { c.SerialNumber = BigInt::FromInt64(-1); },
       "x509: serial number must be positive"},
      {"long serial",
       [](Certificate& c) { c.SerialNumber = BigInt::Parse("0x" + std::string(42, 'f')); },
       "x509: serial number exceeds 20 octets"},
      {"wrong algorithm",
       [](Certificate& c) { c.SignatureAlgorithm = SignatureAlgorithm::kSHA256WithRSA; },
       "x509: requested SignatureAlgorithm does not match private key type"},
      {"md5", [](Certificate& c) { c.SignatureAlgorithm = SignatureAlgorithm::kMD5WithRSA; }, ""},
      {"non-IA5 DNS name", [](Certificate& c) { c.DNSNames = {"bücher.example"}; },
       "x509: \"bücher.example\" cannot be encoded as an IA5String"},
  };
  for (auto& c : cases) {
    Certificate tc = t;
    c.change(tc);
    // MD5 is requested here with RSA, so it needs the RSA signer. With the EC key the call would
    // already fail on the key type and say nothing about MD5.
    keys::Signer& signer = c.name == "md5" ? static_cast<keys::Signer&>(*rsa) : *ec;
    auto der = CreateCertificate(tc, tc, ec->Public(), signer);
    ASSERT_FALSE(der.ok()) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(der.error().Message(), c.error) << c.name;
    }
  }
  // The parent's key must be the signer's.
  Certificate parent = t;
  // Other tests leave the parent's PublicKey unset and signing still works, so the comparison
  // takes place only when the parent has a key. Here an RSA key faces an EC signer.
  parent.PublicKey = rsa->Public();
  EXPECT_EQ(CreateCertificate(t, parent, ec->Public(), *ec).error().Message(),
            "x509: provided PrivateKey doesn't match parent's PublicKey");
}

// A signer whose signatures do not verify (a broken token) must not yield
// a certificate.
class BrokenSigner final : public keys::Signer {
 public:
  explicit BrokenSigner(std::shared_ptr<keys::PrivateKey> k) : k_(std::move(k)) {}
  // Reports the real key, so the match between key and signer holds and only the signature itself
  // can be at fault.
  keys::PublicKey Public() const override { return k_->Public(); }
  base::Result<keys::Bytes> Sign(std::span<const uint8_t> digest,
                                 const keys::SignerOpts& opts) override {
    auto sig = k_->Sign(digest, opts);
    // Flipping one bit keeps the length, so the fault shows only when the signature is verified.
    // An error from the wrapped key is passed on untouched.
    if (sig.ok()) sig->back() ^= 1;
    return sig;
  }

 private:
  std::shared_ptr<keys::PrivateKey> k_;
};

TEST(CreateCertificate, RefusesInvalidSignatureFromSigner) {
  // An Ed25519 signature is 64 plain bytes with no DER inside, so the changed bit breaks the
  // mathematics and not the format.
  BrokenSigner signer(Key("ed25519"));
  Certificate t = LeafTemplate();
  auto der = CreateCertificate(t, t, signer.Public(), signer);
  ASSERT_FALSE(der.ok());
  EXPECT_THAT(der.error().Message(), HasSubstr("x509: signature returned by signer is invalid"));
}

TEST(ParseCertificate, RejectsGarbageAndTrailingData) {
  auto key = Key("p256");
  Certificate t = LeafTemplate();
  auto der = *CreateCertificate(t, t, key->Public(), *key);
  Bytes trailing = der;
  trailing.push_back(0);
  EXPECT_FALSE(ParseCertificate(trailing).ok());
  // The cut falls in the signature at the end, so the outer length now promises ten bytes more
  // than there are.
  Bytes cut(der.begin(), der.end() - 10);
  EXPECT_FALSE(ParseCertificate(cut).ok());
  // Well-formed DER, but none of the required fields are in it.
  EXPECT_FALSE(ParseCertificate(Bytes{0x30, 0x00}).ok());
}

// A certificate made by openssl (with year-9999 expiry) reads correctly.
TEST(ParseCertificate, OpenSSLMadeCertificate) {
  TempDir dir;
  auto key = dir.Write("k.pem", testing::PrivateKeyPEM(*Key("p384")));
  auto cfg = dir.Write("c.cnf",
                       "[req]\ndistinguished_name=dn\nprompt=no\n[dn]\nCN=openssl host\nO=Org\n"
                       "[ext]\nsubjectAltName=DNS:a.example,IP:10.0.0.1,URI:urn:x:y\n"
                       "basicConstraints=critical,CA:TRUE,pathlen:0\n");
  // The first command asks for the exact end date. If this openssl does not know -not_after, its
  // message is dropped and the second command uses -days: 2900000 days are about 7940 years, which
  // still ends before year 9999. The status checked next is that of the last command run.
  auto r =
      RunCommand("openssl req -x509 -new -key " + key.string() + " -config " + cfg.string() +
                 " -extensions ext -set_serial 0x1234567890abcdef1234 -not_after 99991231235959Z"
                 " -out " +
                 (dir.path() / "c.pem").string() + " 2>/dev/null || openssl req -x509 -new -key " +
                 key.string() + " -config " + cfg.string() +
                 " -extensions ext -set_serial 0x1234567890abcdef1234 -days 2900000 -out " +
                 (dir.path() / "c.pem").string());
  ASSERT_EQ(r.status, 0) << r.output;
  auto der = testing::PEMToDER(dir.Read("c.pem"));
  auto c = ParseCertificate(der);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->Subject.CommonName, "openssl host");
  EXPECT_EQ(c->SerialNumber->Hex(), "1234567890abcdef1234");
  EXPECT_EQ(c->DNSNames, std::vector<std::string>{"a.example"});
  EXPECT_EQ(c->IPAddresses[0].String(), "10.0.0.1");
  EXPECT_EQ(c->URIs[0].String(), "urn:x:y");
  EXPECT_TRUE(c->IsCA);
  // Tells a path length of zero apart from no limit at all.
  EXPECT_TRUE(c->MaxPathLenZero);
  // openssl signs with SHA-256 by default whatever the curve, so the algorithm has to be read from
  // the certificate and not derived from the P-384 key.
  EXPECT_EQ(c->SignatureAlgorithm, SignatureAlgorithm::kECDSAWithSHA256);
  // A loose bound, because the two commands above give different end dates.
  EXPECT_GT(c->NotAfter.ToCivil().year, 2100);
  EXPECT_FALSE(c->CheckSignatureFrom(*c));
}

// --- requests ---------------------------------------------------------------

class RequestTest : public ::testing::TestWithParam<std::pair<std::string, SignatureAlgorithm>> {};

// A request is signed with the very key it carries, which is why neither creating nor checking one
// takes a separate public key.
TEST_P(RequestTest, OpenSSLVerifies) {
  auto [kind, alg] = GetParam();
  auto key = Key(kind);
  CertificateRequest t;
  t.Subject.CommonName = "req.example.com";
  t.Subject.Country = {"DE"};
  t.DNSNames = {"req.example.com"};
  t.IPAddresses = {*IP::Parse("10.0.0.2")};
  t.SignatureAlgorithm = alg;
  t.ExtraExtensions = {{{1, 3, 6, 1, 4, 1, 37476, 9000, 64, 3}, false, {0x30, 0x00}}};
  auto der = CreateCertificateRequest(t, *key);
  ASSERT_TRUE(der.ok()) << der.error().Message();
  auto cr = ParseCertificateRequest(*der);
  ASSERT_TRUE(cr.ok()) << cr.error().Message();
  EXPECT_FALSE(cr->CheckSignature()) << cr->CheckSignature().Message();
  EXPECT_EQ(cr->DNSNames, t.DNSNames);
  EXPECT_EQ(cr->IPAddresses, t.IPAddresses);
  // Stops the test before the indexing below if the count is off. The extension built from the
  // name fields comes first, then the extra one.
  ASSERT_EQ(cr->Extensions.size(), 2u);
  EXPECT_EQ(cr->Extensions[0].Id, kOIDSubjectAltName);
  EXPECT_FALSE(cr->Extensions[0].Critical);

  TempDir dir;
  auto pem = dir.Write("r.pem", EncodePEM("CERTIFICATE REQUEST", *der));
  auto v = RunCommand("openssl req -noout -verify -text -in " + pem.string());
  EXPECT_EQ(v.status, 0) << v.output;
  // openssl writes this line to stderr, so the output of RunCommand has to include that stream.
  EXPECT_THAT(v.output, HasSubstr("verify OK"));
  EXPECT_THAT(v.output, HasSubstr("DNS:req.example.com, IP Address:10.0.0.2"));
}

INSTANTIATE_TEST_SUITE_P(Keys, RequestTest,
                         ::testing::Values(std::pair{"rsa2048", SignatureAlgorithm::kUnknown},
                                           std::pair{"rsa2048",
                                                     SignatureAlgorithm::kSHA256WithRSAPSS},
                                           std::pair{"p256", SignatureAlgorithm::kUnknown},
                                           std::pair{"p384", SignatureAlgorithm::kUnknown},
                                           std::pair{"p521", SignatureAlgorithm::kUnknown},
                                           std::pair{"ed25519", SignatureAlgorithm::kUnknown}));

TEST(CreateCertificateRequest, NoExtensionsGiveEmptyAttributes) {
  auto key = Key("p256");
  // Even a request with nothing filled in is valid: the empty subject is encoded and the public
  // key comes from the signer.
  auto der = CreateCertificateRequest(CertificateRequest{}, *key);
  ASSERT_TRUE(der.ok());
  auto cr = ParseCertificateRequest(*der);
  ASSERT_TRUE(cr.ok()) << cr.error().Message();
  // RawAttributes holds the contents without the wrapper, so it is empty although PKCS #10
  // requires the field itself to be written.
  EXPECT_TRUE(cr->RawAttributes.empty());
  EXPECT_EQ(base::Hex(cr->RawSubject), "3000");
  // The attributes are the two bytes a0 00 right after the key.
  EXPECT_EQ(
      base::Hex(Bytes(cr->RawTBSCertificateRequest.end() - 2, cr->RawTBSCertificateRequest.end())),
      "a000");
}

TEST(ParseCertificateRequest, OpenSSLMadeRequest) {
  for (const char* kind : {"rsa2048", "p256", "ed25519"}) {
    TempDir dir;
    auto key = dir.Write("k.pem", testing::PrivateKeyPEM(*Key(kind)));
    auto out = dir.path() / "r.pem";
    auto r =
        RunCommand(std::string("openssl req -new -key ") + key.string() +
                   " -subj '/C=US/O=Org/OU=A/CN=made by openssl/emailAddress=a@example.com'"
                   " -addext 'subjectAltName=DNS:x.example,email:b@example.com,URI:spiffe://t/w'"
                   " -addext 'keyUsage=critical,digitalSignature' -out " +
                   out.string());
    ASSERT_EQ(r.status, 0) << r.output;
    auto cr = ParseCertificateRequest(testing::PEMToDER(dir.Read("r.pem")));
    ASSERT_TRUE(cr.ok()) << cr.error().Message();
    EXPECT_FALSE(cr->CheckSignature()) << kind;
    EXPECT_EQ(cr->Subject.CommonName, "made by openssl");
    EXPECT_EQ(cr->Subject.OrganizationalUnit, std::vector<std::string>{"A"});
    ASSERT_EQ(cr->Subject.Names.size(), 5u);
    // Names keeps the attributes in the order of -subj, so the e-mail address is the fifth. The
    // size check above guards the index.
    EXPECT_EQ(cr->Subject.Names[4].Type, kOIDEmailAddress);
    EXPECT_EQ(cr->DNSNames, std::vector<std::string>{"x.example"});
    EXPECT_EQ(cr->EmailAddresses, std::vector<std::string>{"b@example.com"});
    EXPECT_EQ(cr->URIs[0].String(), "spiffe://t/w");
    EXPECT_EQ(cr->Extensions.size(), 2u);
    EXPECT_TRUE(cr->PublicKey);
    // A tampered request fails its signature check.
    Bytes raw = cr->Raw;
    auto tampered = ParseCertificateRequest(raw);
    ASSERT_TRUE(tampered.ok());
    // The bit is flipped in the stored bytes after parsing, so the parser cannot reject it first.
    // This requires CheckSignature to work on RawTBSCertificateRequest and not on the parsed
    // fields.
    tampered->RawTBSCertificateRequest[20] ^= 1;
    EXPECT_TRUE(tampered->CheckSignature()) << kind;
  }
}

}  // namespace
}  // namespace klev::x509

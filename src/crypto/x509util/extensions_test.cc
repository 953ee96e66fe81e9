/*
 * Checks the X.509 extension models against exact bytes, JSON texts and error messages. Several
 * tests walk a table: a row's JSON or text is read into a model, which is then written back as
 * JSON or encoded as DER and compared as hex. A row that must fail is marked by a non-empty error
 * or by an empty expected value, and the loop moves on before it touches the result. Other tests
 * apply models to a certificate and look at which of its fields were filled.
 */
#include "crypto/x509util/extensions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/hex.h"
#include "crypto/x509/base64.h"
#include "crypto/x509util/asn1.h"

namespace klev::x509util {
namespace {

using ::testing::HasSubstr;

// Malformed text makes parse throw, so a typo in a fixture ends the test with an exception and
// can't pass for a model error. The argument is JSON itself: null is the JSON null, and a JSON
// string needs its own quotes inside the C++ literal.
JSON J(const std::string& text) { return JSON::parse(text); }

TEST(KeyUsage, JSONTable) {
  // Names are read regardless of letter case and underscores, but a hyphen makes a name unknown. A
  // lone string counts as a list of one. Writing uses one fixed spelling, so nonRepudiation comes
  // back as contentCommitment. The first row gives 5 because digitalSignature is 1 and
  // keyEncipherment is 4; null gives 0, and 0 is written as null again.
  struct Case {
    std::string in;
    int bits;
    std::string out, error;
  } cases[] = {
      {R"(["digital_signature","KeyEncipherment"])", 5, R"(["digitalSignature","keyEncipherment"])",
       ""},
      {R"("nonRepudiation")", 2, R"(["contentCommitment"])", ""},
      {R"("DIGITAL_SIGNATURE")", 1, R"(["digitalSignature"])", ""},
      {R"(["certSign","crlSign","decipherOnly"])", 32 | 64 | 256,
       R"(["certSign","crlSign","decipherOnly"])", ""},
      {"null", 0, "null", ""},
      {R"("digital-signature")", 0, "", "unsupported keyUsage digital-signature"},
  };
  for (const auto& c : cases) {
    KeyUsage ku;
    auto err = UnmarshalJSON(J(c.in), ku);
    // In a row with an error, bits and out are placeholders and are not compared.
    if (!c.error.empty()) {
      EXPECT_EQ(err.Message(), c.error) << c.in;
      continue;
    }
    ASSERT_FALSE(err) << c.in << ": " << err.Message();
    EXPECT_EQ(ku.value, c.bits) << c.in;
    EXPECT_EQ(MarshalJSON(ku)->dump(), c.out) << c.in;
  }
  // Unknown bits are an error only when no known bit is set with them: 1024 alone fails, while 1 |
  // 1024 writes the known name and drops the rest.
  EXPECT_EQ(MarshalJSON(KeyUsage{1 << 10}).error().Message(), "cannot marshal key usage 1024");
  EXPECT_EQ(MarshalJSON(KeyUsage{1 | 1 << 10})->dump(), R"(["digitalSignature"])");
}

TEST(KeyUsage, Extension) {
  // Without usage bits the extension has an empty ID, and an Extension without an ID adds nothing
  // to a certificate when it is set.
  EXPECT_TRUE(KeyUsage{}.Extension()->ID.empty());
  auto ext = KeyUsage{x509::KeyUsageDigitalSignature}.Extension();
  // A DER BIT STRING counts bits from the most significant end: tag 03, length 02, 07 unused bits,
  // then 80 for bit 0. With keyEncipherment, bit 2, added below, the byte becomes a0 and 5 bits
  // stay unused.
  EXPECT_EQ(base::Hex(ext->Value), "03020780");
  EXPECT_TRUE(ext->Critical);
  EXPECT_EQ(ext->ID, oidExtensionKeyUsage);
  // Nine bits: two bytes, seven unused.
  auto both = KeyUsage{x509::KeyUsageDigitalSignature | x509::KeyUsageDecipherOnly}.Extension();
  EXPECT_EQ(base::Hex(both->Value), "0303078080");
  EXPECT_EQ(base::Hex(KeyUsage{x509::KeyUsageDigitalSignature | x509::KeyUsageKeyEncipherment}
                          .Extension()
                          ->Value),
            "030205a0");
}

TEST(ExtKeyUsage, JSONAndExtension) {
  ExtKeyUsage eku;
  // Reading takes client_auth, while writing gives the fixed form clientAuth.
  ASSERT_FALSE(UnmarshalJSON(J(R"(["serverAuth","client_auth"])"), eku));
  EXPECT_EQ(MarshalJSON(eku)->dump(), R"(["serverAuth","clientAuth"])");
  EXPECT_EQ(UnmarshalJSON(J(R"("bogus")"), eku).Message(), "unsupported extKeyUsage bogus");
  ExtKeyUsage empty;
  ASSERT_FALSE(UnmarshalJSON(J("null"), empty));
  // An empty list is written as [] even when it was read from null, unlike KeyUsage, which writes
  // null.
  EXPECT_EQ(MarshalJSON(empty)->dump(), "[]");
  EXPECT_EQ(MarshalJSON(ExtKeyUsage{static_cast<x509::ExtKeyUsage>(14)}).error().Message(),
            "unsupported extKeyUsage 14");

  ExtKeyUsage two{x509::ExtKeyUsage::kServerAuth, x509::ExtKeyUsage::kClientAuth};
  // The argument carries extra OIDs that have no enum value. They follow the known usages in the
  // sequence: two entries of 10 bytes and one of 4 make the length 24, hex 18. The OID 1.2.3 is
  // 2a03, as its first two numbers share one byte, 1 * 40 + 2 = 42.
  auto ext = two.Extension({{1, 2, 3}});
  ASSERT_TRUE(ext.ok());
  EXPECT_FALSE(ext->Critical);
  EXPECT_EQ(base::Hex(ext->Value),
            "301806082b0601050507030106082b06010505070302"
            "06022a03");
  // The extension is left out, shown by the empty ID, only when there are neither known usages nor
  // extra OIDs. A value outside the enum fails instead of being skipped.
  EXPECT_TRUE(ExtKeyUsage{}.Extension({})->ID.empty());
  EXPECT_EQ(ExtKeyUsage{static_cast<x509::ExtKeyUsage>(99)}.Extension({}).error().Message(),
            "unknown extended key usage");
}

TEST(BasicConstraints, ExtensionAndSet) {
  // For a CA, a path length of 0 is encoded, 3 is encoded, and -1 leaves the length out. Without
  // the CA flag the sequence is empty and the length is dropped, so 5 becomes 0 in the
  // certificate.
  struct Case {
    bool ca;
    int64_t max;
    std::string der;
    bool zero;
    int64_t path;
  } cases[] = {
      {true, 0, "30060101ff020100", true, 0},
      {true, -1, "30030101ff", false, -1},
      {true, 3, "30060101ff020103", false, 3},
      {false, 5, "3000", false, 0},
  };
  for (const auto& c : cases) {
    BasicConstraints bc{c.ca, c.max};
    auto ext = bc.Extension();
    EXPECT_EQ(base::Hex(ext->Value), c.der);
    EXPECT_TRUE(ext->Critical);
    x509::Certificate cert;
    bc.Set(cert);
    EXPECT_TRUE(cert.BasicConstraintsValid);
    // MaxPathLenZero tells an explicit limit of 0 from a length that merely stayed 0, which is why
    // the last row has path 0 but the flag unset.
    EXPECT_EQ(cert.MaxPathLenZero, c.zero);
    EXPECT_EQ(cert.MaxPathLen, c.path);
  }
  BasicConstraints bc;
  ASSERT_FALSE(UnmarshalJSON(J(R"({"isCA":true})"), bc));
  EXPECT_TRUE(bc.IsCA);
  // A missing maxPathLen reads as 0, not -1. By the first table row such a CA gets an encoded path
  // length of 0, not an unlimited one.
  EXPECT_EQ(bc.MaxPathLen, 0);
  EXPECT_EQ(MarshalJSON(bc)->dump(), R"({"isCA":true,"maxPathLen":0})");
}

TEST(SerialNumber, JSON) {
  // Strings may carry the prefixes 0x, 0b and 0o and underscores between digits, so 0b1_0 is 2.
  // Small values are written as JSON numbers, but 2^64 as a string, since it doesn't fit a 64-bit
  // integer. The same 2^64 without quotes is already a floating-point number after parsing, which
  // explains the rounded digits in its error.
  struct Case {
    std::string in;
    std::string value;  // decimal, "absent", or "" for an error
    std::string out, error;
  } cases[] = {
      {"42", "42", "42", ""},
      {"-5", "-5", "-5", ""},
      {"\"18446744073709551616\"", "18446744073709551616", "\"18446744073709551616\"", ""},
      {"\"0x10000000000000000\"", "18446744073709551616", "\"18446744073709551616\"", ""},
      {"\"0b1_0\"", "2", "2", ""},
      {"\"0o17\"", "15", "15", ""},
      {"null", "absent", "null", ""},
      {"18446744073709551616", "", "",
       "error unmarshaling json: cannot decode JSON number 1.8446744073709552e+19 into a "
       "value of type int64"},
      {"1.5", "", "",
       "error unmarshaling json: cannot decode JSON number 1.5 into a value "
       "of type int64"},
      {"\"12x\"", "", "", "error unmarshaling json: serialNumber 12x is not valid"},
  };
  for (const auto& c : cases) {
    SerialNumber sn;
    auto err = UnmarshalJSON(J(c.in), sn);
    // An empty value marks an error row. A missing serial number is no error, hence the separate
    // word for it.
    if (c.value.empty()) {
      EXPECT_EQ(err.Message(), c.error) << c.in;
      continue;
    }
    ASSERT_FALSE(err) << c.in << ": " << err.Message();
    if (c.value == "absent")
      EXPECT_FALSE(sn.Int) << c.in;
    else
      EXPECT_EQ(sn.Int->String(), c.value) << c.in;
    EXPECT_EQ(MarshalJSON(sn)->dump(), c.out) << c.in;
    // What is written reads back to the same value.
    SerialNumber back;
    ASSERT_FALSE(UnmarshalJSON(*MarshalJSON(sn), back));
    EXPECT_EQ(back.Int, sn.Int) << c.in;
  }
}

TEST(marshalValue, Table) {
  // In DER, -129 needs two bytes, ff7f, since one byte reaches down to -128 only. Times are
  // converted to UTC and lose their fraction: 10:00:00.5 at +0200 becomes 08:00:00Z. Without
  // params, a&b falls back to UTF8String (0c), while a_b is rejected as an invalid printable
  // value. A bare tag:3 replaces the type's own tag, giving 83, whereas explicit wraps the whole
  // element, giving a0 or a203 around it.
  struct Case {
    std::string value, params, der, error;
  } cases[] = {
      {"5", "int", "020105", ""},
      {"-129", "int", "0202ff7f", ""},
      {"x", "int", "", "invalid int value: \"x\" is not a whole number"},
      {"1.2.3", "oid", "06022a03", ""},
      {"1.x", "oid", "",
       "invalid oid value: error unmarshaling json: 1.x is not an ASN1 object identifier"},
      {"MAA=", "raw", "3000", ""},
      {"true", "bool", "0101ff", ""},
      {"F", "boolean", "010100", ""},
      {"yes", "bool", "", "invalid bool value: \"yes\" is not a boolean (use true or false)"},
      {"hé", "utf8", "0c0368c3a9", ""},
      {"\xff", "utf8", "", "invalid utf8 value"},
      {"a@b", "ia5", "1603614062", ""},
      {"é", "ia5", "", "invalid ia5 value"},
      {"12 3", "numeric", "120431322033", ""},
      {"12a", "numeric", "", "invalid numeric value"},
      {"a:b", "printable", "1303613a62", ""},
      {"a*", "printable", "1302612a", ""},
      {"a&b", "printable", "", "invalid printable value"},
      {"a_b", "", "", "invalid printable value"},
      {"ab", "", "13026162", ""},
      {"a&b", "", "0c03612662", ""},
      {"2024-05-01 10:00:00.5 +0200 CEST", "utc", "170d3234303530313038303030305a", ""},
      {"2024-05-01T10:00:00Z", "generalized", "180f32303234303530313130303030305a", ""},
      {"yesterday", "utc", "", ""},
      {"ab", "explicit,utf8", "a0040c026162", ""},
      {"ab", "tag:3,ia5", "83026162", ""},
      {"7", "int,explicit,tag:2", "a203020107", ""},
      {"7", "int,application,tag:1", "410107", ""},
      // The encoder of asn1Marshal: "utc" outside UTCTime's years writes
      // GeneralizedTime, and a string kind left beside another kind fails.
      {"2060-01-01T00:00:00Z", "utc", "180f32303630303130313030303030305a", ""},
      {"5", "utf8,int", "",
       "asn1: structure error: explicit string type given to non-string member"},
  };
  for (const auto& c : cases) {
    auto der = marshalValue(c.value, c.params);
    // An empty der marks a failing row. If its error is empty too, the message is compared by the
    // fixed part checked below, so that the parser's detailed wording stays out of the table.
    if (c.der.empty()) {
      ASSERT_FALSE(der.ok()) << c.value << " " << c.params;
      if (!c.error.empty())
        EXPECT_EQ(der.error().Message(), c.error) << c.value;
      else
        EXPECT_THAT(der.error().Message(), HasSubstr("invalid utc value: parsing time"));
      continue;
    }
    ASSERT_TRUE(der.ok()) << c.value << " " << c.params << ": " << der.error().Message();
    EXPECT_EQ(base::Hex(*der), c.der) << c.value << " " << c.params;
  }
  // Of several type words the last one wins and is returned first. The second text holds the
  // params for the encoder: the empty part and int are gone, while printable stays because it is a
  // string kind the encoder must see.
  EXPECT_EQ(parseFieldParameters("explicit,int,,tag:1,printable"),
            (std::pair<std::string, std::string>{"printable", "explicit,tag:1,printable"}));
  // The bytes 02 01 05 are AgEF in base64.
  EXPECT_EQ(x509::Base64Encode(*marshalValue("5", "int")), "AgEF");
}

// The text under test sits in value or in asn1; some types, such as dn, take either. A non-empty
// error marks a failing row, and der is the hex of the complete tagged name.
struct SANCase {
  std::string type, value, asn1, der, error;
};

TEST(SubjectAlternativeName, RawValueTable) {
  // The first byte shows the kind chosen: 81 email, 82 DNS, 86 URI, 87 IP, 88 registered ID, a4
  // directory name and a0 other name. An empty type works like auto, and auto takes mailto:a@b for
  // a URI despite its @ sign. An IPv4 address mapped into IPv6 shrinks to 4 bytes. A dotted OID as
  // type makes an other name whose value may begin with a kind, as in int:5; an unknown word
  // before the colon is dropped and the rest is written as printable.
  SANCase cases[] = {
      {"dns", "Bücher.Example", "", "8215786e2d2d62636865722d6b76612e6578616d706c65", ""},
      {"email", "a@b.example", "", "810b6140622e6578616d706c65", ""},
      {"email", "ä@b", "", "", "error converting \"ä@b\" to ia5"},
      {"uri", "urn:x", "", "860575726e3a78", ""},
      {"ip", "192.0.2.1", "", "8704c0000201", ""},
      {"ip", "::ffff:192.0.2.1", "", "8704c0000201", ""},
      {"ip", "::1", "", "871000000000000000000000000000000001", ""},
      {"ip", "nope", "", "", "error converting \"nope\" to IP"},
      {"auto", "mailto:a@b", "", "860a6d61696c746f3a614062", ""},
      {"", "a@b", "", "8103614062", ""},
      {"auto", "10.0.0.1", "", "87040a000001", ""},
      {"auto", "host", "", "8204686f7374", ""},
      {"DNS", "host", "", "", "unsupported SAN type DNS"},
      {"dn", R"({"commonName":"x","country":"US"})", "",
       "a41b3019310b3009060355040613025553310a30080603550403130178", ""},
      {"dn", "", R"({"commonName":"y"})", "a40e300c310a30080603550403130179", ""},
      {"dn", "{}", "", "", "error parsing DirectoryName SAN: empty or malformed asn1Value"},
      {"dn", "", "", "",
       "error parsing DirectoryName SAN: empty value or asn1Value is not allowed"},
      {"registeredID", "1.2.3", "", "88022a03", ""},
      {"registeredID", "", "", "", "error parsing RegisteredID SAN: empty value is not allowed"},
      {"userPrincipalName", "u@d", "", "a013060a2b060104018237140203a0050c03754064", ""},
      {"hardwareModuleName", "", R"({"type":"1.2.3","serialNumber":"AQI="})",
       "a016"
       "06082b06010505070804"
       "a00a3008"
       "06022a03"
       "84020102",
       ""},
      {"permanentIdentifier", "", R"({"identifier":"id","assigner":"1.2.3"})",
       "a016"
       "06082b06010505070803"
       "a00a3008"
       "0c026964"
       "06022a03",
       ""},
      {"permanentIdentifier", "ek", "",
       "a0120608"
       "2b06010505070803"
       "a0063004"
       "0c02656b",
       ""},
      {"permanentIdentifier", "", "",
       "a00e0608"
       "2b06010505070803"
       "a0023000",
       ""},
      {"1.2.3.4", "utf8:hé", "", "a00c06032a0304a0050c0368c3a9", ""},
      {"1.2.3.4", "hi", "", "a00b06032a0304a00413026869", ""},
      {"1.2.3.4", "word:hi", "", "a00b06032a0304a00413026869", ""},
      {"1.2.3.4", "int:5", "", "a00a06032a0304a003020105", ""},
      {"1.2.3.4", "int:x", "", "",
       "error marshaling ASN1 value \"int:x\": invalid int value: \"x\" is not a whole number"},
      {"x400Address", "a", "", "", "unimplemented SAN type x400Address"},
      {"foo", "a", "", "", "unsupported SAN type foo"},
  };
  for (const auto& c : cases) {
    SubjectAlternativeName san{c.type, c.value, c.asn1};
    auto raw = san.RawValue();
    if (!c.error.empty()) {
      ASSERT_FALSE(raw.ok()) << c.type << " " << c.value;
      EXPECT_EQ(raw.error().Message(), c.error) << c.type << " " << c.value;
      continue;
    }
    ASSERT_TRUE(raw.ok()) << c.type << " " << c.value << ": " << raw.error().Message();
    EXPECT_EQ(base::Hex(x509::asn1::Encode(*raw)), c.der) << c.type << " " << c.value;
  }
}

TEST(SubjectAlternativeName, Set) {
  x509::Certificate c;
  // Unlike RawValue, Set accepts DNS and IP in capitals. It returns no error: the bad IP address,
  // the empty DNS name and the permanent identifier just leave the fields checked below unchanged.
  for (const auto& s : std::vector<SubjectAlternativeName>{{"DNS", "a.example", ""},
                                                           {"email", "a@b", ""},
                                                           {"ip", "not-an-ip", ""},
                                                           {"IP", "10.0.0.1", ""},
                                                           {"uri", "spiffe://x/y", ""},
                                                           {"auto", "b.example", ""},
                                                           {"", "urn:z", ""},
                                                           {"dns", "", ""},
                                                           {"permanentIdentifier", "p", ""}})
    s.Set(c);
  EXPECT_EQ(c.DNSNames, (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(c.EmailAddresses, std::vector<std::string>{"a@b"});
  // The sizes are asserted first because the next lines depend on them; indexing an element that
  // isn't there would be undefined behavior.
  ASSERT_EQ(c.IPAddresses.size(), 1u);
  ASSERT_EQ(c.URIs.size(), 2u);
  EXPECT_EQ(c.URIs[1].String(), "urn:z");
}

TEST(createSubjectAltNameExtension, OrderSkipsAndCriticality) {
  // Empty strings in the plain lists are skipped, and so is a permanentIdentifier with neither
  // value nor ASN.1 value, although RawValue can encode one. The last argument sets the critical
  // flag.
  auto ext = createSubjectAltNameExtension(
      {"", "d.example"}, {"", "e@x"}, {*x509::IP::Parse("10.0.0.9")}, {*x509::URL::Parse("urn:u")},
      {{"permanentIdentifier", "", ""}, {"registeredID", "1.2.3", ""}}, true);
  ASSERT_TRUE(ext.ok()) << ext.error().Message();
  EXPECT_TRUE(ext->Critical);
  EXPECT_EQ(ext->ID, oidExtensionSubjectAltName);
  // The order is DNS, email, IP, URI, then the typed names. Their sizes, 11 + 5 + 6 + 7 + 4, make
  // 33, hex 21.
  EXPECT_EQ(base::Hex(ext->Value),
            "3021"
            "8209642e6578616d706c65"
            "8103654078"
            "87040a000009"
            "860575726e3a75"
            "88022a03");
  auto nc = createSubjectAltNameExtension({"a"}, {}, {}, {}, {}, false);
  EXPECT_FALSE(nc->Critical);
  // One typed name that can't be encoded fails the whole call, where SubjectAlternativeName::Set
  // would pass over it.
  EXPECT_EQ(
      createSubjectAltNameExtension({}, {}, {}, {}, {{"ip", "x", ""}}, false).error().Message(),
      "error converting \"x\" to IP");
}

TEST(Extension, JSON) {
  Extension e;
  ASSERT_FALSE(UnmarshalJSON(J(R"({"id":"1.2.3","critical":true,"value":"MAA="})"), e));
  EXPECT_EQ(e.Value, (Bytes{0x30, 0x00}));
  EXPECT_EQ(MarshalJSON(e)->dump(), R"({"id":"1.2.3","critical":true,"value":"MAA="})");
  // A single base64 character can't form a byte, so the error points at the end of the text.
  EXPECT_EQ(UnmarshalJSON(J(R"({"value":"M"})"), e).Message(),
            "illegal base64 data at input byte 1");
  x509::Certificate c;
  // An extension without an ID is not added, which lets callers set the empty result of a model
  // that has nothing to encode.
  Extension{{}, true, {1}}.Set(c);
  EXPECT_TRUE(c.ExtraExtensions.empty());
}

TEST(NameConstraints, JSON) {
  NameConstraints nc;
  // A single string is accepted where a list is expected and is written back as a list. Lists that
  // were not given are written as null, and the keys come out in a fixed order.
  ASSERT_FALSE(UnmarshalJSON(
      J(R"({"critical":true,"permittedDNSDomains":".example.com","excludedIPRanges":["10.1.0.0/16"]})"),
      nc));
  EXPECT_EQ(MarshalJSON(nc)->dump(),
            R"({"critical":true,"permittedDNSDomains":[".example.com"],"excludedDNSDomains":null,)"
            R"("permittedIPRanges":null,"excludedIPRanges":["10.1.0.0/16"],)"
            R"("permittedEmailAddresses":null,"excludedEmailAddresses":null,)"
            R"("permittedURIDomains":null,"excludedURIDomains":null})");
}

}  // namespace
}  // namespace klev::x509util

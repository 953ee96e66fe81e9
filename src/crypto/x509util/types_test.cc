/*
 * Checks the value types of certificate models at their edges: JSON text is read with
 * UnmarshalJSON, written back with MarshalJSON and compared as a string, and names are taken
 * through DER and back. A base::Error tests true when it holds a failure, so EXPECT_FALSE around a
 * call means that the call succeeded. The later tests feed plain strings to the SAN sorter, the
 * DNS name conversion and the serial number generator.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/hex.h"
#include "crypto/x509util/asn1.h"
#include "crypto/x509util/extensions.h"
#include "crypto/x509util/types.h"
#include "crypto/x509util/utils.h"

namespace klev::x509util {
namespace {

using ::testing::HasSubstr;

JSON J(const char* text) { return JSON::parse(text); }

TEST(ObjectIdentifier, Parse) {
  EXPECT_EQ(*parseObjectIdentifier("2.5.29.17"), (ObjectIdentifier{2, 5, 29, 17}));
  EXPECT_EQ(*parseObjectIdentifier("1.-2"), (ObjectIdentifier{1, -2}));
  EXPECT_TRUE(parseObjectIdentifier("")->empty());
  // Three different failures: an empty arc between two dots, a letter, and a number above the
  // int64_t maximum of about 9.2e18. The message quotes the whole text, not the arc that failed.
  for (const char* bad : {"1..2", "1.a", "1.99999999999999999999"})
    EXPECT_EQ(parseObjectIdentifier(bad).error().Message(),
              base::Sprintf("error unmarshaling json: %s is not an ASN1 object identifier", bad));
  ObjectIdentifier oid;
  EXPECT_FALSE(UnmarshalJSON(J("\"1.2.3\""), oid));
  EXPECT_EQ(MarshalJSON(oid)->dump(), "\"1.2.3\"");
  EXPECT_TRUE(UnmarshalJSON(J("5"), oid));
}

TEST(MultiTypes, Table) {
  struct Case {
    std::string type, in, out, error;
  } cases[] = {
      {"string", "\"a\"", "[\"a\"]", ""},
      {"string", "[\"a\",\"b\"]", "[\"a\",\"b\"]", ""},
      {"string", "[]", "null", ""},
      {"string", "null", "null", ""},
      {"string", "5", "",
       "error unmarshaling json: cannot decode JSON number 5 into a value of type []string"},
      {"ip", "\"192.0.2.1\"", "[\"192.0.2.1\"]", ""},
      {"ip", "[\"::1\",\"10.0.0.1\"]", "[\"::1\",\"10.0.0.1\"]", ""},
      {"ip", "\"1.2.3\"", "", "error unmarshaling json: ip 1.2.3 is not valid"},
      {"ipnet", "\"10.1.2.3/8\"", "[\"10.0.0.0/8\"]", ""},
      {"ipnet", "\"10.1.2.3\"", "", "error unmarshaling json: invalid CIDR address: 10.1.2.3"},
      {"url", "\"https://a.example/x\"", "[\"https://a.example/x\"]", ""},
      {"url", "\"http://a b\"", "",
       "error unmarshaling json: parse \"http://a b\": invalid character \" \" in host name"},
      {"oid", "[\"1.2.18446744073709551616\"]", "[\"1.2.18446744073709551616\"]", ""},
      {"oid", "\"3.1\"", "", "invalid oid"},
      {"oid", "\"1.40\"", "", "invalid oid"},
      {"objectid", "\"1.2.3\"", "[\"1.2.3\"]", ""},
      {"objectid", "\"1.x\"", "", "error unmarshaling json: 1.x is not an ASN1 object identifier"},
  };
  for (const auto& c : cases) {
    base::Error err;
    std::string out;
    // The generic parameter lets the argument's type choose the UnmarshalJSON and MarshalJSON
    // overloads. After a failed read nothing is marshalled and out stays empty.
    auto run = [&](auto v) {
      err = UnmarshalJSON(J(c.in.c_str()), v);
      if (!err) out = MarshalJSON(v)->dump();
    };
    if (c.type == "string") run(MultiString{});
    if (c.type == "ip") run(MultiIP{});
    if (c.type == "ipnet") run(MultiIPNet{});
    if (c.type == "url") run(MultiURL{});
    if (c.type == "oid") run(MultiOID{});
    if (c.type == "objectid") run(MultiObjectIdentifier{});
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.type << " " << c.in << ": " << err.Message();
      EXPECT_EQ(out, c.out) << c.type << " " << c.in;
    } else {
      EXPECT_EQ(err.Message(), c.error) << c.type << " " << c.in;
    }
  }
}

TEST(Name, JSONForms) {
  Subject s;
  ASSERT_FALSE(UnmarshalJSON(J("\"host.example\""), s));
  EXPECT_EQ(s.CommonName, "host.example");
  EXPECT_TRUE(s.Country.empty());
  // Reads into the same subject again, so the common name must change from host.example to x. The
  // key Country is capitalised on purpose: keys match whatever their case, and a single string is
  // as good as a list.
  ASSERT_FALSE(UnmarshalJSON(J(R"({"Country":"US","organization":["A","B"],"commonName":"x",
           "extraNames":[{"type":"2.5.4.42","value":"Jo"}]})"),
                             s));
  EXPECT_EQ(s.Country, MultiString{"US"});
  EXPECT_EQ(s.Organization, (MultiString{"A", "B"}));
  // The comparison is on text, so it also fixes the key order: commonName comes after
  // organization, not in alphabetical place. Country, read as a single string, is written as a
  // list.
  EXPECT_EQ(MarshalJSON(s)->dump(),
            R"({"country":["US"],"organization":["A","B"],"commonName":"x",)"
            R"("extraNames":[{"type":"2.5.4.42","value":"Jo"}]})");
  EXPECT_EQ(MarshalJSON(Subject{})->dump(), "{}");
  EXPECT_TRUE(UnmarshalJSON(J(R"({"commonName":5})"), s));
}

TEST(Name, EncodingOfExtraNames) {
  Subject s;
  s.CommonName = "ignored";
  s.SerialNumber = "7";
  // The first entry has the common name's type and so displaces the CommonName field. The last two
  // share one type and differ in one letter, which shows that the string type is chosen per value.
  s.ExtraNames = {{{2, 5, 4, 3}, "from extra"},
                  {{1, 2, 840, 113549, 1, 9, 1}, "a@example.com"},
                  {{2, 5, 4, 42}, "Jo"},
                  {{2, 5, 4, 42}, "Jö"}};
  auto der = goValue(s).Marshal();
  ASSERT_TRUE(der.ok());
  auto parsed = x509::Name::Parse(*der);
  ASSERT_TRUE(parsed.ok());
  // CN from the extra names, after the serial number; the field is left out.
  EXPECT_EQ(parsed->String(),
            "2.5.4.42=Jö,2.5.4.42=Jo,1.2.840.113549.1.9.1=a@example.com,"
            "CN=from extra,SERIALNUMBER=7");
  std::string hex = base::Hex(*der);
  EXPECT_THAT(hex, HasSubstr("160d6140"));  // emailAddress as IA5String
  EXPECT_THAT(hex, HasSubstr("1302"
                             "4a6f"));  // PrintableString "Jo"
  EXPECT_THAT(hex, HasSubstr("0c03"
                             "4ac3b6"));  // UTF8String "Jö"
  // Back to the model: the standard types stay in the fields.
  Name back = newName(*parsed);
  EXPECT_EQ(back.CommonName, "from extra");
  // Five attributes were encoded; the serial number and common name return to their fields, which
  // leaves three. They keep the encoded order, the reverse of what String prints, so the e-mail
  // address is first.
  ASSERT_EQ(back.ExtraNames.size(), 3u);
  EXPECT_EQ(back.ExtraNames[0].Value, "a@example.com");
}

TEST(Subject, IsEmpty) {
  Subject s;
  EXPECT_TRUE(s.IsEmpty());
  s.CommonName = "a";
  EXPECT_FALSE(s.IsEmpty());
  Subject extra;
  extra.ExtraNames = {{{2, 5, 4, 42}, "x"}};
  EXPECT_FALSE(extra.IsEmpty());
  // The number 5 is not text that a name can carry, yet the subject must not pass for one without
  // attributes.
  Subject unencodable;
  unencodable.ExtraNames = {{{2, 5, 4, 42}, 5}};
  EXPECT_FALSE(unencodable.IsEmpty());
}

// --- 3.114 ---------------------------------------------------------------

TEST(SplitSANs, Sorts) {
  // Of nine inputs the empty one is dropped. The URIs are the spiffe, mailto, urn and host:8080
  // texts, in that order: mailto has an "@" but its scheme is tested first, and host:8080 reads as
  // scheme "host".
  auto [dns, ips, emails, uris] =
      SplitSANs({"spiffe://example.org/w", "", "192.0.2.1", "host.example.com", "::1",
                 "ops@example.com", "mailto:a@example.com", "urn:ek:sha256:abc", "host:8080"});
  EXPECT_EQ(dns, std::vector<std::string>{"host.example.com"});
  ASSERT_EQ(ips.size(), 2u);
  EXPECT_EQ(ips[0].String(), "192.0.2.1");
  EXPECT_EQ(ips[1].String(), "::1");
  EXPECT_EQ(emails, std::vector<std::string>{"ops@example.com"});
  ASSERT_EQ(uris.size(), 4u);
  EXPECT_EQ(uris[1].Scheme, "mailto");
  EXPECT_EQ(uris[3].Scheme, "host");
  auto [d2, i2, e2, u2] = SplitSANs({"", ""});
  EXPECT_TRUE(d2.empty() && i2.empty() && e2.empty() && u2.empty());
}

TEST(CreateSANs, GroupsByType) {
  auto sans = CreateSANs({"spiffe://t/w", "::ffff:10.0.0.1", "a@b.example", "x.example", "::1"});
  std::vector<std::string> got;
  for (const auto& s : sans) got.push_back(s.Type + "=" + s.Value);
  EXPECT_EQ(got, (std::vector<std::string>{"dns=x.example", "ip=10.0.0.1", "ip=::1",
                                           "email=a@b.example", "uri=spiffe://t/w"}));
}

TEST(SanitizeName, Table) {
  EXPECT_EQ(SanitizeName("").error().Message(), "empty server name");
  EXPECT_EQ(*SanitizeName("Host.EXAMPLE.com"), "host.example.com");
  EXPECT_EQ(*SanitizeName("bücher.example"), "xn--bcher-kva.example");
  EXPECT_EQ(*SanitizeName("*.example.com"), "*.example.com");
  // The byte 0xff cannot occur in UTF-8, so the conversion has to refuse this name.
  EXPECT_EQ(SanitizeName("a\xff.example").error().Message(),
            "server name contains invalid character");
}

TEST(SerialNumber, Generated) {
  auto a = generateSerialNumber();
  auto b = generateSerialNumber();
  ASSERT_TRUE(a.ok() && b.ok());
  // Two equal draws from 2^128 values are too unlikely to make this test flaky.
  EXPECT_NE(*a, *b);
  EXPECT_LE(a->BitLen(), 128u);
  EXPECT_GE(a->Sign(), 0);
}

}  // namespace
}  // namespace klev::x509util

/*
 * Builds SAN values byte by byte, runs them through ParseSubjectAltName and compares the parsed
 * fields or the exact error text. TLV, Cat and Str compose nested DER from the inside out;
 * DirectoryName and PermanentID build whole entries from them, and SAN wraps the result as an
 * extension. The tests cover the accepted entry kinds first, then the refusals, where the message
 * prefix shows which stage gave up.
 */
#include "attest/x509/san.h"

#include <gtest/gtest.h>

namespace klev::attestx509 {
namespace {

// DER building blocks.
Bytes TLV(uint8_t tag, const Bytes& content) {
  // A length below 0x80 takes one byte. A longer one is 0x82 and two bytes, high byte first: 300
  // becomes 82 01 2C. Content must therefore stay below 65536 bytes.
  Bytes out = {tag};
  if (content.size() < 0x80) {
    out.push_back(static_cast<uint8_t>(content.size()));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(content.size() >> 8));
    out.push_back(static_cast<uint8_t>(content.size()));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

const Bytes kOIDPermanentID = TLV(0x06, {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x08, 0x03});
// Arcs above 127 spread over several bytes, seven bits each: 82 37 is 2 * 128 + 55 = 311.
const Bytes kOIDAssigner =
    TLV(0x06, {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37});  // 1.3.6.1.4.1.311
// Decodes to 1.3.6.1.4.1.1, which is not the permanent-identifier type, so an otherName carrying
// it is skipped.
const Bytes kOIDOther = TLV(0x06, {0x2B, 0x06, 0x01, 0x04, 0x01, 0x01});

// [4] directoryName: CN=tpm, O=Kestrilon, and a TCG attribute.
Bytes DirectoryName() {
  // Wraps one attribute as a SET (0x31) that holds a SEQUENCE (0x30) of type and value, so each
  // attribute is a name component of its own.
  auto rdn = [](const Bytes& oid, uint8_t strTag, std::string_view v) {
    return TLV(0x31, TLV(0x30, Cat({oid, TLV(strTag, Str(v))})));
  };
  Bytes name =
      TLV(0x30, Cat({rdn(TLV(0x06, {0x55, 0x04, 0x03}), 0x0C, "tpm"),
                     rdn(TLV(0x06, {0x55, 0x04, 0x0A}), 0x0C, "Kestrilon"),
                     rdn(TLV(0x06, {0x67, 0x81, 0x05, 0x02, 0x01}), 0x0C, "id:49424D00")}));
  // The name keeps its own SEQUENCE tag inside the [4], which is why the parser can pass the
  // entry's content to ParseName as a complete name.
  return TLV(0xA4, name);
}

// [0] otherName with a permanent identifier.
Bytes PermanentID(std::optional<std::string> value, bool assigner) {
  // With neither field given, seq stays empty and the identifier is an empty SEQUENCE.
  Bytes seq;
  if (value) seq = Cat({seq, TLV(0x0C, Str(*value))});
  if (assigner) seq = Cat({seq, kOIDAssigner});
  // The outer 0xA0 is the SAN entry, the inner one the explicit tag around the otherName's value.
  return TLV(0xA0, Cat({kOIDPermanentID, TLV(0xA0, TLV(0x30, seq))}));
}

Extension SAN(const Bytes& value) { return Extension{"2.5.29.17", true, value}; }

TEST(ParseSubjectAltNameTest, DirectoryNameAndPermanentIdentifier) {
  // Same shape as a permanent identifier but with another type and a bare string as value; it must
  // neither fail the parse nor show up in the result.
  Bytes other = TLV(0xA0, Cat({kOIDOther, TLV(0xA0, TLV(0x0C, Str("skipped")))}));
  auto san =
      ParseSubjectAltName(SAN(TLV(0x30, Cat({DirectoryName(), PermanentID("ek-1", true), other}))));
  ASSERT_TRUE(san.ok()) << san.error().Message();
  ASSERT_EQ(san->DirectoryNames.size(), 1u);
  const Name& n = san->DirectoryNames[0];
  EXPECT_EQ(n.CommonName, "tpm");
  EXPECT_EQ(n.Organization, std::vector<std::string>{"Kestrilon"});
  ASSERT_EQ(n.Names.size(), 3u);
  // The third attribute has no field in Name, so the list is the only place to find it.
  EXPECT_EQ(n.Names[2].Type, "2.23.133.2.1");
  EXPECT_EQ(n.Names[2].Value, "id:49424D00");
  ASSERT_EQ(san->PermanentIdentifiers.size(), 1u);
  EXPECT_EQ(san->PermanentIdentifiers[0].IdentifierValue, "ek-1");
  EXPECT_EQ(san->PermanentIdentifiers[0].Assigner, "1.3.6.1.4.1.311");
}

// The leaf an attestation CA issues names the EK URI twice: as a URI and
// as a permanent identifier. Both are read.
TEST(ParseSubjectAltNameTest, URIBesidePermanentIdentifier) {
  const std::string ek = "urn:ek:sha256:q83vEjRWeJA=";
  auto san = ParseSubjectAltName(SAN(TLV(0x30, Cat({TLV(0x86, Str(ek)), PermanentID(ek, false)}))));
  ASSERT_TRUE(san.ok()) << san.error().Message();
  EXPECT_EQ(san->URIs, std::vector<std::string>{ek});
  ASSERT_EQ(san->PermanentIdentifiers.size(), 1u);
  EXPECT_EQ(san->PermanentIdentifiers[0].IdentifierValue, ek);

  // The first value sets the constructed bit on tag 6 (0xA6 instead of 0x86) and fails the form
  // check. The second is a primitive URI, but its bytes C3 A9 lie above 0x7F.
  for (const Bytes& bad : {TLV(0x30, TLV(0xA6, TLV(0x16, Str("x")))),
                           TLV(0x30, TLV(0x86, Bytes{'a', 0xC3, 0xA9}))}) {
    auto refused = ParseSubjectAltName(SAN(bad));
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().Message().starts_with("parseSubjectAltName: could not parse URI: "))
        << refused.error().Message();
  }
}

// The first field present is an object identifier, so the parser has to leave the value empty and
// read that same element as the assigner.
TEST(ParseSubjectAltNameTest, OnlyAssigner) {
  auto san = ParseSubjectAltName(SAN(TLV(0x30, PermanentID(std::nullopt, true))));
  ASSERT_TRUE(san.ok()) << san.error().Message();
  ASSERT_EQ(san->PermanentIdentifiers.size(), 1u);
  EXPECT_EQ(san->PermanentIdentifiers[0].IdentifierValue, "");
  EXPECT_EQ(san->PermanentIdentifiers[0].Assigner, "1.3.6.1.4.1.311");
}

TEST(ParseSubjectAltNameTest, Errors) {
  Bytes dns = TLV(0x82, Str("host.example"));
  Bytes good = TLV(0x30, DirectoryName());
  Bytes trailing = good;
  // The extra byte lies after the complete outer SEQUENCE, so the list itself is still well
  // formed.
  trailing.push_back(0x00);
  struct Case {
    Bytes value;
    std::string want;
  };
  // 30 05 A4 announces five bytes and carries one. An otherName with only its type-id leaves
  // nothing to read for the value, which gives "sequence truncated". The octet string in place of
  // the PermanentIdentifier SEQUENCE passes the first pass and fails in the second, hence the
  // other prefix.
  const Case cases[] = {
      {TLV(0x30, Cat({DirectoryName(), dns})), "parseSubjectAltName: expected tag 2"},
      {trailing, "parseSubjectAltName: x509: trailing data after X.509 extension"},
      {TLV(0x31, DirectoryName()), "parseSubjectAltName: asn1: structure error: bad SAN sequence"},
      {Bytes{0x30, 0x05, 0xA4}, "parseSubjectAltName: asn1: syntax error: data truncated"},
      {TLV(0x30, TLV(0xA0, Cat({kOIDPermanentID, TLV(0xA0, TLV(0x04, Str("x")))}))),
       "parsePermanentIdentifier: asn1: structure error: tags don't match (PermanentIdentifier)"},
      {TLV(0x30, TLV(0xA4, Str("xx"))),
       "parseSubjectAltName: could not parse directoryName: asn1: structure error: invalid "
       "distinguished name"},
      {TLV(0x30, TLV(0xA0, kOIDPermanentID)),
       "parseSubjectAltName: could not parse otherName: asn1: syntax error: sequence truncated"},
  };
  for (const Case& c : cases) {
    auto san = ParseSubjectAltName(SAN(c.value));
    ASSERT_FALSE(san.ok()) << c.want;
    EXPECT_EQ(san.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace klev::attestx509

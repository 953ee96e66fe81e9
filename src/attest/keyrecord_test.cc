/*
 * Pins the exact text of a serialized key record and the rules for reading one back. One test
 * writes a small record, compares the whole text and decodes it again; the other runs a table of
 * records through deserializeKey and checks the fields or the exact message.
 */
#include <gtest/gtest.h>

#include "attest/backend.h"

namespace klev::attest {
namespace {

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(KeyRecordTest, WritesMembersInOrder) {
  serializedKey k;
  k.Encoding = keyEncoding::kEncrypted;
  k.TPMVersion = attest::TPMVersion::k20;
  k.Public = {1, 2, 3};
  // A single 0xFF encodes as "/w==", which shows both the standard base64 alphabet and the
  // padding; the three bytes above need no padding.
  k.Blob = {0xFF};
  auto out = k.Serialize();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(std::string(out->begin(), out->end()),
            R"({"KeyEncoding":2,"TPMVersion":2,"Public":"AQID","CreateData":null,)"
            R"("CreateAttestation":null,"CreateSignature":null,"Name":"","KeyBlob":"/w=="})");
  auto back = deserializeKey(*out, attest::TPMVersion::k20);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->Public, k.Public);
  EXPECT_EQ(back->Blob, k.Blob);
  // CreateData was written as null and has to come back as empty bytes.
  EXPECT_TRUE(back->CreateData.empty());
}

TEST(KeyRecordTest, Reading) {
  struct Case {
    std::string record;
    std::string err;  // empty: decodes
  };
  // The first row combines lower-case names, an unknown member and missing byte fields, all of
  // which must decode. The second is well formed and fails only because version 2 is expected
  // below.
  const Case cases[] = {
      {R"({"keyencoding":1,"tpmversion":2,"name":"ak-1","Extra":[1]})", ""},
      {R"({"KeyEncoding":1,"TPMVersion":1})", "key for different TPM version: 1"},
      {R"({"KeyEncoding":300,"TPMVersion":2})",
       "decoding key record JSON: member \"KeyEncoding\": number 300 does not fit 8 bits"},
      {R"({"KeyEncoding":2,"TPMVersion":2,"Public":"not base64!"})",
       "decoding key record JSON: member \"Public\" is not valid base64"},
      {R"([1,2])", "decoding key record JSON: record is not a JSON object"},
      {R"({"KeyEncoding":)", "decoding key record JSON: invalid JSON"},
  };
  for (const Case& c : cases) {
    auto k = deserializeKey(B(c.record), attest::TPMVersion::k20);
    if (c.err.empty()) {
      ASSERT_TRUE(k.ok()) << c.record << ": " << k.error().Message();
      EXPECT_EQ(k->Encoding, keyEncoding::kOSManaged);
      EXPECT_EQ(k->Name, "ak-1");
    } else {
      ASSERT_FALSE(k.ok()) << c.record;
      EXPECT_EQ(k.error().Message(), c.err);
    }
  }
}

}  // namespace
}  // namespace klev::attest

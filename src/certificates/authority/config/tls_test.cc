/*
 * Checks the lookup tables, the validation messages and the JSON form of the TLS options without
 * opening a connection. Expected protocol numbers are written out, so a changed table row covered
 * here shows up as a failure. Errors are tested by conversion to bool, where true means that an
 * error is set.
 */
#include "certificates/authority/config/tls.h"

#include <gtest/gtest.h>

namespace klev::caconfig {
namespace {

TEST(TLSVersion, Table) {
  struct Case {
    double v;
    uint16_t number;
    std::string text;
    std::string err;
  };
  // An empty err means that Validate must pass. The values outside the table print with six
  // decimals because the messages use %f.
  const Case cases[] = {
      {0, 0x0304, "1.3", ""},
      {1.0, 0x0301, "1.0", ""},
      {1.1, 0x0302, "1.1", ""},
      {1.2, 0x0303, "1.2", ""},
      {1.3, 0x0304, "1.3", ""},
      {1.4, 0, "unexpected value: 1.400000", "1.400000 is not a valid tls version"},
      {-1, 0, "unexpected value: -1.000000", "-1.000000 is not a valid tls version"},
  };
  for (const auto& c : cases) {
    TLSVersion v{c.v};
    auto err = v.Validate();
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.v;
    EXPECT_EQ(v.Value(), c.number) << c.v;
    EXPECT_EQ(v.String(), c.text) << c.v;
  }
}

TEST(CipherSuites, ValidateAndValue) {
  // The short alias and the full name both give 0xcca9. RC4 passes here, as only TLSConfig drops
  // it.
  CipherSuites s{{"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305",
                  "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "TLS_RSA_WITH_RC4_128_SHA",
                  "TLS_AES_128_GCM_SHA256"}};
  EXPECT_FALSE(s.Validate());
  EXPECT_EQ(s.Value(), (std::vector<uint16_t>{0xcca9, 0xcca9, 0x0005, 0x1301}));

  CipherSuites bad{{"TLS_AES_256_GCM_SHA384", "tls_aes_128_gcm_sha256", "nope"}};
  // Matching is case-sensitive. Validate stops at the first bad name, while Value carries on and
  // gives 0 for both.
  EXPECT_EQ(bad.Validate().Message(), "tls_aes_128_gcm_sha256 is not a valid cipher suite");
  EXPECT_EQ(bad.Value(), (std::vector<uint16_t>{0x1302, 0, 0}));
}

TEST(TLSOptions, DefaultsAndJSON) {
  TLSOptions d = DefaultTLSOptions();
  EXPECT_EQ(d.CipherSuites.Value(), (std::vector<uint16_t>{0xcca9, 0xc02b}));
  EXPECT_EQ(d.MinVersion.Value(), 0x0303);
  EXPECT_EQ(d.MaxVersion.Value(), 0x0304);
  EXPECT_FALSE(d.Renegotiation);
  std::string text = d.MarshalJSON().dump();
  EXPECT_EQ(text,
            R"({"cipherSuites":["TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",)"
            R"("TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"],"minVersion":1.2,"maxVersion":1.3,)"
            R"("renegotiation":false})");
  TLSOptions back;
  ASSERT_FALSE(back.UnmarshalJSON(JSON::parse(text)));
  EXPECT_EQ(back.CipherSuites.names, d.CipherSuites.names);
  // Exact equality holds because the JSON text 1.2 parses back to the same double.
  EXPECT_EQ(back.MinVersion.v, 1.2);
  EXPECT_EQ(back.MaxVersion.v, 1.3);

  // A member of the wrong type fails and keeps the record.
  EXPECT_TRUE(back.UnmarshalJSON(JSON::parse(R"({"minVersion":"1.2"})")));
  EXPECT_TRUE(back.UnmarshalJSON(JSON::parse(R"({"cipherSuites":[1]})")));
  EXPECT_TRUE(back.UnmarshalJSON(JSON::parse(R"({"renegotiation":1})")));
  // After three failed reads the values of the earlier successful one are still there.
  EXPECT_EQ(back.MinVersion.v, 1.2);
  EXPECT_EQ(back.CipherSuites.names.size(), 2u);
  TLSOptions empty;
  ASSERT_FALSE(empty.UnmarshalJSON(JSON::object()));
  EXPECT_EQ(empty.MinVersion.Value(), 0x0304);
  // The raw 0.0 is written, although Value treats it as TLS 1.3.
  EXPECT_EQ(empty.MarshalJSON().dump(),
            R"({"cipherSuites":null,"minVersion":0.0,"maxVersion":0.0,"renegotiation":false})");
}

}  // namespace
}  // namespace klev::caconfig

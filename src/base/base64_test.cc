/*
 * Checks both encoders against the same plain text, decodes the standard form back, and pins the
 * exact byte position in decoding errors.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace klev::base {
namespace {

// The cases pass C strings, so a plain text here ends at its first zero byte.
std::vector<uint8_t> B(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodeDecode) {
  struct {
    const char* plain;
    const char* std;
    const char* url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg=="},
      {"fo", "Zm8=", "Zm8="},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(B(c.plain)), c.std);
    EXPECT_EQ(Base64URLEncode(B(c.plain)), c.url);
    auto back = Base64Decode(c.std);
    ASSERT_TRUE(back.ok()) << c.std;
    EXPECT_EQ(*back, B(c.plain));
  }
  EXPECT_EQ(*Base64Decode("Zm9v\r\nYmFy"), B("foobar"));
}

TEST(Base64, Errors) {
  struct {
    const char* in;
    const char* err;
  } cases[] = {
      {"Zg", "illegal base64 data at input byte 2"},
      {"Zg=", "illegal base64 data at input byte 2"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zm9v!", "illegal base64 data at input byte 4"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},
  };
  // "Zg=" is reported at its lone "=", not at the end of the text.
  for (const auto& c : cases) {
    auto r = Base64Decode(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().Message(), c.err) << c.in;
  }
}

}  // namespace
}  // namespace klev::base

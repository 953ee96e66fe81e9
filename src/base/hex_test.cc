/*
 * Checks the hexadecimal forms against fixed texts, then over all 256 byte values, so that a wrong
 * table entry or a character wrongly taken for a digit shows up.
 */
#include "base/hex.h"

#include <gtest/gtest.h>

#include <array>

namespace klev::base {
namespace {

std::vector<uint8_t> B(std::initializer_list<uint8_t> b) { return b; }

TEST(Hex, EncodesEachByteAsTwoDigits) {
  EXPECT_EQ(Hex(B({})), "");
  EXPECT_EQ(Hex(B({0x00, 0x0a, 0x7f, 0x80, 0xff})), "000a7f80ff");
  EXPECT_EQ(HexUpper(B({0x00, 0x0a, 0xbc, 0xff})), "000ABCFF");
  // The length is given because the text overload must encode the bytes a view holds, whatever
  // they are.
  EXPECT_EQ(Hex(std::string_view("\x01\xfe", 2)), "01fe");
  std::string out = "x";
  AppendHexByte(out, 0xab);
  AppendHexByte(out, 0xcd, true);
  EXPECT_EQ(out, "xabCD");
}

TEST(Hex, DecodesEitherCaseAndRefusesEverythingElse) {
  struct Case {
    const char* text;
    std::optional<std::vector<uint8_t>> want;
  } cases[] = {
      {"", B({})},
      {"000a7F80fF", B({0x00, 0x0a, 0x7f, 0x80, 0xff})},
      {"abc", std::nullopt},    // odd length
      {"0g", std::nullopt},     // not a digit
      {"0x10", std::nullopt},   // no prefix
      {"01:02", std::nullopt},  // no separator
      {" 01", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeHex(c.text), c.want) << c.text;
  // Covers bytes from 0x80 up as well, which are negative where char is signed and must not pass
  // as digits.
  for (int i = 0; i < 256; ++i) {
    char c = static_cast<char>(i);
    bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    EXPECT_EQ(HexValue(c) >= 0, digit) << i;
  }
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(DecodeHex(Hex(all)), all);
  EXPECT_EQ(DecodeHex(HexUpper(all)), all);
}

TEST(Hex, UUIDStringIsEightFourFourFourTwelve) {
  std::array<uint8_t, 16> b{};
  // Gives 15 * i + 15: 0x0f, 0x1e and so on to 0xf0. No two bytes are alike, so a byte out of
  // place changes the text.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0x10 * i + 0x0f - i);
  EXPECT_EQ(UUIDString(b), "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
}

}  // namespace
}  // namespace klev::base

/*
 * Runs ToValid over well-formed, truncated, overlong and surrogate input and compares the exact
 * bytes, EF BF BD being the encoding of U+FFFD.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace klev::base::utf8 {
namespace {

TEST(UTF8, ToValidReplacesEachBadByte) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"caf\xE9", "caf\xEF\xBF\xBD"},
      {"\xE9\xE9", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a\xE2\x82", "a\xEF\xBF\xBD\xEF\xBF\xBD"},                // cut short: each byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                   // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                           // U+FFFD itself stays
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\xF0\x9F\x98\x80\xFF", "\xF0\x9F\x98\x80\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToValid(c.in), c.want) << c.in;
    // Repaired text must itself pass Valid, including the row that already holds U+FFFD, which a
    // check on the rune alone would reject.
    EXPECT_TRUE(Valid(ToValid(c.in))) << c.in;
  }
}

}  // namespace
}  // namespace klev::base::utf8

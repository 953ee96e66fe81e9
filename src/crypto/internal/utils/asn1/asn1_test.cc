/*
 * Runs one table of texts through IsPrintableString, with the two optional characters allowed or
 * not.
 */
#include "crypto/internal/utils/asn1/asn1.h"

#include <gtest/gtest.h>

namespace klev::asn1 {
namespace {

TEST(IsPrintableString, Table) {
  // "*.example.com" and "a&b" appear with their flag off and on, so the result is seen to turn on
  // it; the rows refused with both flags on would fail under any setting.
  struct Case {
    std::string_view text;
    bool asterisk, ampersand, want;
  } cases[] = {
      {"", false, false, true},
      {"Kestrilon Agent (dev) 1.0, x=y/z:a?b+c-d.'e'", false, false, true},
      {"*.example.com", false, false, false},
      {"*.example.com", true, false, true},
      {"a&b", false, false, false},
      {"a&b", false, true, true},
      {"a&b*", true, true, true},
      {"m\xc3\xbcller", true, true, false},  // U+00FC
      {"bad\xff", true, true, false},
      {"tab\there", true, true, false},
      {"under_score", true, true, false},
      {"at@sign", true, true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsPrintableString(c.text, c.asterisk, c.ampersand), c.want) << c.text;
}

}  // namespace
}  // namespace klev::asn1

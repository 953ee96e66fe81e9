/*
 * Table tests for percent-encoding: the first runs each input through both encoders and decodes
 * the results back to the input, the second feeds the same text to the strict and the loose
 * decoder.
 */
#include "base/percent.h"

#include <gtest/gtest.h>

namespace klev::base {
namespace {

TEST(Percent, EncodesAllButTheUnreservedAndWhatTheCallerKeeps) {
  struct Case {
    std::string in, keep, want, query;
  } cases[] = {
      {"AZaz09-._~", "", "AZaz09-._~", "AZaz09-._~"},
      {"a b/c", "", "a%20b%2Fc", "a+b%2Fc"},
      {"a b/c", "/", "a%20b/c", "a+b%2Fc"},
      {"k=v&w;+", "=&", "k=v&w%3B%2B", "k%3Dv%26w%3B%2B"},
      {std::string("\0\x7f\x80\xff", 4), "", "%00%7F%80%FF", "%00%7F%80%FF"},
      {std::string("\0", 1), std::string("\0", 1), "%00", "%00"},  // a NUL is never kept
      {"é%", "", "%C3%A9%25", "%C3%A9%25"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PercentEncode(c.in, c.keep), c.want) << c.in;
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(*PercentDecode(c.want), c.in);
    // Query text needs plus_is_space to come back whole, since QueryEscape writes a space as "+".
    // A literal plus survives because it was written as "%2B".
    EXPECT_EQ(*PercentDecode(c.query, true), c.in);
  }
  // The predicate alone decides, so even unreserved characters are escaped here: "a" becomes %61
  // and "~" becomes %7E, while 1 and 2 stand.
  auto digits = [](unsigned char c) { return c >= '0' && c <= '9'; };
  EXPECT_EQ(PercentEncodeUnless("a1~2", digits), "%611%7E2");
}

TEST(Percent, DecodingStrictFailsABrokenEscapeLooseKeepsIt) {
  struct Case {
    const char* in;
    bool plus;
    const char* strict;  // the text, or the error
    bool ok;
    const char* loose;
  } cases[] = {
      {"a%41+b", false, "aA+b", true, "aA+b"},
      {"a%41+b", true, "aA b", true, "aA b"},
      {"%4a%4A", false, "JJ", true, "JJ"},
      {"50%", false, "invalid URL escape \"%\"", false, "50%"},
      {"%4", false, "invalid URL escape \"%4\"", false, "%4"},
      {"%zz1", false, "invalid URL escape \"%zz\"", false, "%zz1"},
      {"%%41", false, "invalid URL escape \"%%4\"", false, "%A"},
  };
  for (const auto& c : cases) {
    auto got = PercentDecode(c.in, c.plus);
    ASSERT_EQ(got.ok(), c.ok) << c.in;
    // The strict column holds the decoded text or the error message, depending on ok.
    EXPECT_EQ(got.ok() ? *got : got.error().Message(), c.strict);
    EXPECT_EQ(PercentDecodeLoose(c.in, c.plus), c.loose) << c.in;
  }
}

}  // namespace
}  // namespace klev::base

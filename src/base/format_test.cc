/*
 * Checks the formatter through its public calls, comparing output with exact expected text. The
 * cases cover the verbs and flags, the markers for bad formats, the limits on widths and
 * precisions, the round trip through Quote and Unquote, and errors that write their own form. The
 * helper types below reach dispatch branches that built-in types do not.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

namespace klev::base {
namespace {

// Has String() and nothing else, so it is printed through the branch for types with that member.
struct Named {
  std::string String() const { return "named"; }
};

// The calls all run while the table is built, before the first comparison. A char under %q is
// treated as a one-character string, hence the double quotes around x.
TEST(Format, Verbs) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%q", "a\"b\n"), R"("a\"b\n")"},
      {Sprintf("%q", "\x01\x7f\xff"), R"("\x01\x7f\xff")"},
      {Sprintf("%q", "héllo ☺"), "\"héllo ☺\""},
      {Sprintf("%+q", "é"), R"("\u00e9")"},
      {Sprintf("%#q", "a b"), "`a b`"},
      {Sprintf("%s|%v|%d", "x", 42, -7), "x|42|-7"},
      {Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Sprintf("%x|%X|%#x|%o|%b", 255, 255, 255, 8, 5), "ff|FF|0xff|10|101"},
      {Sprintf("%x", std::string("\x01\xab")), "01ab"},
      {Sprintf("% x", std::string("\x01\xab")), "01 ab"},
      {Sprintf("%c|%U|%q", 0x263A, 0x263A, 'x'), "☺|U+263A|\"x\""},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("%v %v %v %v", 1.5, 1e6, 123456.0, 1e-5), "1.5 1e+06 123456 1e-05"},
      {Sprintf("%v %v", 0.0001, 100.0), "0.0001 100"},
      {Sprintf("%.2f|%8.3f|%e|%g", 3.14159, 2.5, 1234.5, 0.5), "3.14|   2.500|1.234500e+03|0.5"},
      {Sprintf("%v", std::vector<std::string>{"a", "b c"}), "[a b c]"},
      {Sprintf("%q", std::vector<std::string>{"a", "b"}), R"(["a" "b"])"},
      {Sprintf("%v", std::vector<int>{}), "[]"},
      {Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {Sprintf("%v|%v", std::optional<int>(), std::optional<int>(3)), "<nil>|3"},
      {Sprintf("%v|%s", Named{}, Named{}), "named|named"},
      {Sprintf("%v", std::chrono::seconds(90)), "1m30s"},
      {Sprintf("%8s|%-8s|%.2s", "ab", "ab", "abc"), "      ab|ab      |ab"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%d", 1, 2), "1%!(EXTRA 2)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%v", int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {Sprintf("%v", uint64_t{18446744073709551615u}), "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, RunawayWidthsAndLongPrecisions) {
  // A width or precision too long to be a number ends the format, as in the
  // design's language, instead of overflowing while it is read.
  EXPECT_EQ(Sprintf("a%99999999999db", 1), "a%!(NOVERB)%!(EXTRA 1)");
  // The verb is never completed, so 1.5 counts as unused and shows up as an extra.
  EXPECT_EQ(Sprintf("%.99999999999f", 1.5), "%!(NOVERB)%!(EXTRA 1.5)");
  // Long precisions are written out whole, and in linear time.
  EXPECT_EQ(Sprintf("%.600f", 1.5).size(), 602u);
  // Precision fills with zeros, so this is 999999 zeros and a 7. The number equals the limit
  // exactly and is still accepted.
  EXPECT_EQ(Sprintf("%.1000000d", 7).size(), 1000000u);
  EXPECT_EQ(Sprintf("%1000000d", 7).size(), 1000000u);

  // Of the five verbs, %% takes no argument and the last runs off the end, which leaves three.
  auto verbs = ParseVerbs("%5d %% %-.3s %*x %99999999999d");
  // Stops the test on a wrong count, since the lines below index into the vector.
  ASSERT_EQ(verbs.size(), 3u);
  EXPECT_EQ(verbs[0].verb, 'd');
  EXPECT_EQ(verbs[0].width, 5);
  EXPECT_EQ(verbs[1].precision, 3);
  // The star is read but supplies no number, so the width keeps its default.
  EXPECT_EQ(verbs[2].width, -1);
}

TEST(Format, QuoteRoundTrip) {
  // The last string is built with an explicit length of 8, because a plain literal would end at
  // the embedded NUL.
  for (std::string s : std::vector<std::string>{"", "plain", "tab\there", "quote\"back\\slash", "\x01\x02", "☺ unicode",
                        std::string("nul\0byte", 8)}) {
    auto back = Unquote(Quote(s));
    ASSERT_TRUE(back.has_value()) << Quote(s);
    EXPECT_EQ(*back, s);
  }
  // Backslash and n stay two characters, as raw literals have no escapes.
  EXPECT_EQ(*Unquote("`raw\\n`"), "raw\\n");
  EXPECT_FALSE(Unquote("\"unterminated").has_value());
  EXPECT_FALSE(Unquote("\"bad \\q\"").has_value());
}

// An error that writes a longer form for "%+v" and its text otherwise.
class VerboseError final : public ErrorValue, public ErrorFormatter {
 public:
  std::string Message() const override { return "short"; }
  void FormatError(std::string& out, const FormatSpec& spec) const override {
    // Only %+v gets the long form; the other verbs fall back to the plain text.
    out += spec.verb == 'v' && spec.plus ? "short\n\tat site" : Message();
  }
};

// In the wrapped case the inner text is fixed when Errorf runs, with a plain %w, so the later '+'
// no longer reaches the inner error.
TEST(Format, ErrorsThatFormatThemselves) {
  Error e = MakeError<VerboseError>();
  EXPECT_EQ(Sprintf("%+v", e), "short\n\tat site");
  EXPECT_EQ(Sprintf("%v|%s", e, e), "short|short");
  // A wrap around it prints its text as every other error does.
  EXPECT_EQ(Sprintf("%+v", Errorf("ctx: %w", e)), "ctx: short");
}

}  // namespace
}  // namespace klev::base

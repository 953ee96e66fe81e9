/*
 * Tests the escaping of encoded JSON, the cleaning of parser messages and the writing of single
 * strings. The messages come from real parse failures of the JSON library, so a change in its
 * wording shows up here and not as a leaked token. The string forms are also read back by the
 * library, to show that they differ in spelling and not in value.
 */
#include "base/jsonescape.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace klev::base {
namespace {

TEST(EscapeJSONText, HTMLBytesAndLineSeparators) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"a":"<b>&c"})", R"({"a":"\u003cb\u003e\u0026c"})"},
      {"\"x\xe2\x80\xa8y\xe2\x80\xa9z\"", R"("x\u2028y\u2029z")"},
      // Other three-byte sequences starting alike stay, also when cut short.
      {"\"\xe2\x80\xa6\"", "\"\xe2\x80\xa6\""},
      {"\"\xe2\x80", "\"\xe2\x80"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeJSONText(c.in), c.want) << c.in;
}

// The reader sees where and what, never the library's tag or the text it read.
TEST(JSONErrorText, PlainWordsWithoutTheTokenRead) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"{\n",
       "parse error at line 2, column 1: syntax error while parsing object key - unexpected "
       "end of input; expected string literal"},
      {"{\"token\": \"s3cret",
       "parse error at line 1, column 18: syntax error while parsing value - "
       "invalid string: missing closing quote"},
      {"[1,]",
       "parse error at line 1, column 4: syntax error while parsing value - unexpected ']'; "
       "expected '[', '{', or a literal"},
      {"{\"a\": \"x; expected y",
       "parse error at line 1, column 21: syntax error while parsing value "
       "- invalid string: missing closing quote"},
  };
  // The last text is an unclosed string that holds "; expected y" itself: that must go with the
  // token and not pass for the parser's expectation. Columns point one past the end of an unclosed
  // string: {"token": "s3cret has 17 characters, so the error is at 18.
  for (const auto& c : cases) {
    try {
      auto parsed = nlohmann::json::parse(c.in);
      // The inputs are all broken; one that parses would otherwise skip its check unnoticed.
      ADD_FAILURE() << c.in << " parsed as " << parsed.dump();
    } catch (const nlohmann::json::exception& e) {
      EXPECT_EQ(JSONErrorText(e.what()), c.want) << e.what();
    }
  }
  // Without a tag or a token the text comes through unchanged.
  EXPECT_EQ(JSONErrorText("no tag here"), "no tag here");
}

TEST(JSONString, EachFormWritesItsEscapes) {
  struct Case {
    std::string in, standard, raw, record;  // default form, no HTML escapes, record files
  } cases[] = {
      {"plain", R"("plain")", R"("plain")", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")", R"("q\"b\\")", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")", R"("\n\r\t")"},
      {"\b\f", R"("\b\f")", R"("\b\f")", R"("\u0008\u000c")"},
      {std::string("\0\x1f", 2), R"("\u0000\u001f")", R"("\u0000\u001f")", R"("\u0000\u001f")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")", R"("<a&b>")", R"("\u003ca\u0026b\u003e")"},
      {"\u2028\u2029", R"("\u2028\u2029")", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"é\xff\xc3", "\"é\\ufffd\\ufffd\"", "\"é\\ufffd\\ufffd\"", "\"é\\ufffd\\ufffd\""},
  };
  for (const auto& c : cases) {
    std::string standard, raw, record;
    AppendJSONString(standard, c.in);
    // Without HTML escapes "<a&b>" stays as it is, but U+2028 and U+2029 are still escaped.
    AppendJSONString(raw, c.in, {.escape_html = false});
    AppendJSONString(record, c.in, {.short_backspace_formfeed = false});
    EXPECT_EQ(standard, c.standard) << c.in;
    EXPECT_EQ(raw, c.raw) << c.in;
    EXPECT_EQ(record, c.record) << c.in;
    EXPECT_EQ(nlohmann::json::parse(standard).get<std::string>(),
              nlohmann::json::parse(record).get<std::string>());
  }
}

}  // namespace
}  // namespace klev::base

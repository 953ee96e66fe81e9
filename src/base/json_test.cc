/*
 * Tests the bounded JSON reader and the lenient writer. Generated texts just at and just past the
 * depth bound go through both the plain and the ordered value type, which must agree. Further
 * tables fix the wording of syntax errors and what may follow the first value, and the last test
 * covers strings that are not UTF-8.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <vector>

namespace klev::base {
namespace {

// depth levels of arrays, or of objects each holding the next as "a",
// around a number.
std::string Nested(int depth, bool objects = false) {
  // Nested(2) gives [[1]] and Nested(2, true) gives {"a":{"a":1}}; the number inside adds no
  // level.
  std::string out;
  for (int i = 0; i < depth; ++i) out += objects ? "{\"a\":" : "[";
  out += "1";
  for (int i = 0; i < depth; ++i) out += objects ? "}" : "]";
  return out;
}

TEST(ParseJSONTest, TheBoundIsCountedBeforeAnyValueIsBuilt) {
  struct Case {
    std::string name;
    std::string text;
    int max_depth;
    bool refused;
  };
  // The cut-off text never closes its brackets and still gets the depth error: the 65th '[' ends
  // the parse before the missing end is reached. The brackets inside a string pass under a bound
  // of 2, since the count moves on container events and not on characters.
  const Case cases[] = {
      {"arrays at the bound", Nested(kJSONMaxDepth), kJSONMaxDepth, false},
      {"arrays one past", Nested(kJSONMaxDepth + 1), kJSONMaxDepth, true},
      {"objects at the bound", Nested(kJSONMaxDepth, true), kJSONMaxDepth, false},
      {"objects one past", Nested(kJSONMaxDepth + 1, true), kJSONMaxDepth, true},
      // A CA answer that once ended the process: the next member makes the
      // ordered object copy what it holds.
      {"a deep member before another", "{\"ca\":" + Nested(100000) + ",\"x\":1}", kJSONMaxDepth,
       true},
      {"a deep text that is cut off", std::string(100000, '['), kJSONMaxDepth, true},
      {"brackets inside strings are text", "[\"" + std::string(1000, '[') + "\"]", 2, false},
      {"a smaller bound", Nested(3), 2, true},
      {"empty containers count", "[[[]]]", 3, false},
      {"empty containers past", "[[[[]]]]", 3, true},
  };
  for (const auto& c : cases) {
    JSONReading how{.max_depth = c.max_depth};
    auto plain = ParseJSON<nlohmann::json>(c.text, how);
    auto ordered = ParseJSON<nlohmann::ordered_json>(c.text, how);
    // ASSERT and not EXPECT: the lines below read error() of both results, which needs them to
    // have failed as expected.
    ASSERT_EQ(!plain.ok(), c.refused) << c.name;
    ASSERT_EQ(!ordered.ok(), c.refused) << c.name;
    if (!c.refused) continue;
    const std::string want = "JSON nested deeper than " + std::to_string(c.max_depth) + " levels";
    EXPECT_EQ(plain.error().Message(), want) << c.name;
    EXPECT_EQ(ordered.error().Message(), want) << c.name;
    // The error must be found by its type too, so that callers need not compare texts to tell
    // depth from bad syntax.
    auto* depth = As<JSONDepthError>(plain.error());
    ASSERT_NE(depth, nullptr) << c.name;
    EXPECT_EQ(depth->Limit(), c.max_depth);
    // The reader's own message for bad text does not hide the depth.
    auto named = ParseJSON<nlohmann::json>(c.text, {.max_depth = c.max_depth, .invalid = "bad"});
    ASSERT_FALSE(named.ok());
    EXPECT_EQ(named.error().Message(), want) << c.name;
  }
}

TEST(ParseJSONTest, ValuesAndSyntaxErrors) {
  auto j = ParseJSON<nlohmann::ordered_json>(R"({"b":1,"a":[true,null,"x"]})");
  ASSERT_TRUE(j.ok()) << j.error().Message();
  // The ordered type keeps "b" before "a"; the plain type would sort the keys.
  EXPECT_EQ(j->dump(), R"({"b":1,"a":[true,null,"x"]})");

  struct Case {
    std::string text;
    JSONReading how;
    std::string want;  // empty: read
  };
  // Columns count from 1 and point at where reading stopped. The 15 characters of {"secret-token"
  // put the missing ':' at column 16, and the token itself must not show in the message. In "{}
  // trailing" the parser takes "tr" for the start of "true" and fails at the 'a', column 6.
  const Case cases[] = {
      {"{", {}, "parse error at line 1, column 2: syntax error while parsing object key - "
                "unexpected end of input; expected string literal"},
      {"{\"secret-token\"", {}, "parse error at line 1, column 16: syntax error while parsing "
                                "object separator - unexpected end of input; expected ':'"},
      {"", {}, "parse error at line 1, column 1: syntax error while parsing value - unexpected "
               "end of input; expected '[', '{', or a literal"},
      {"{", {.invalid = "invalid key set"}, "invalid key set"},
      {"{} trailing", {}, "parse error at line 1, column 6: syntax error while parsing value - "
                          "invalid literal; expected end of input"},
      {"{} trailing", {.first_value_only = true}, ""},
      {"[1] [", {.first_value_only = true}, ""},
      {"1", {}, ""},
  };
  for (const auto& c : cases) {
    auto got = ParseJSON<nlohmann::json>(c.text, c.how);
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().Message(), c.want) << c.text;
    // Bad syntax must not pass for excessive depth.
    EXPECT_EQ(As<JSONDepthError>(got.error()), nullptr);
  }
  const std::string text = R"({"k":"v"})";
  std::vector<uint8_t> bytes(text.begin(), text.end());
  // The byte overload must read the same text as the string one.
  auto from_bytes = ParseJSON<nlohmann::json>(std::span<const uint8_t>(bytes));
  ASSERT_TRUE(from_bytes.ok());
  EXPECT_EQ((*from_bytes)["k"], "v");
}

TEST(DumpJSONTest, BytesThatAreNotUTF8BecomeTheReplacementCharacter) {
  // The byte 0xe9 would start a three-byte UTF-8 sequence, but the string ends there, so it is
  // invalid. The library's own dump throws on it, while DumpJSON writes U+FFFD, the bytes ef bf
  // bd.
  nlohmann::ordered_json j = {{"team", "caf\xe9"}, {"slug", "ok"}};
  EXPECT_THROW((void)j.dump(), nlohmann::json::type_error);
  EXPECT_EQ(DumpJSON(j), "{\"team\":\"caf\xef\xbf\xbd\",\"slug\":\"ok\"}");
  // An indent of 1 puts the element on a line of its own after one space.
  EXPECT_EQ(DumpJSON(nlohmann::json::array({"\xff"}), 1), "[\n \"\xef\xbf\xbd\"\n]");
}

}  // namespace
}  // namespace klev::base

#include "base/jsonescape.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace klev::base

/*
 * Checks CleanPath and JoinPath against tables of inputs and expected texts, including empty,
 * rooted and climbing paths.
 */
#include "base/pathclean.h"

#include <gtest/gtest.h>

namespace klev::base {
namespace {

TEST(CleanPathTest, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},           {".", "."},         {"/", "/"},          {"//", "/"},
      {"a/", "a"},         {"a//b", "a/b"},    {"a/./b", "a/b"},    {"a/b/..", "a"},
      {"a/../..", ".."},   {"../a", "../a"},   {"/../x/", "/x"},    {"/a/b/../../..", "/"},
      {"./a/b/", "a/b"},   {"a/../b/./c", "b/c"}, {"/home/u/.klev/", "/home/u/.klev"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(JoinPathTest, Cases) {
  EXPECT_EQ(JoinPath("/a", "b/c"), "/a/b/c");
  // The join gives "/a//../b"; the empty element is skipped before ".." is resolved, so ".."
  // removes "a" and not the gap.
  EXPECT_EQ(JoinPath("/a/", "../b"), "/b");
  EXPECT_EQ(JoinPath("", "b"), "b");
  EXPECT_EQ(JoinPath("a", ""), "a");
  EXPECT_EQ(JoinPath("", ""), "");
}

}  // namespace
}  // namespace klev::base

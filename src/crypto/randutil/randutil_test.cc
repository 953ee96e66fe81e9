/*
 * Checks lengths, character sets and ranges of values drawn from the real random source. Nothing
 * is seeded, so the assertions are either true of any draw or, for coverage and uniqueness, fail
 * with negligible probability. The last test swaps in a failing source.
 */
#include "crypto/randutil/randutil.h"

#include <gtest/gtest.h>

#include <set>

namespace klev::randutil {
namespace {

TEST(Randutil, ZeroCountsAreEmpty) {
  EXPECT_TRUE(Salt(0)->empty());
  EXPECT_TRUE(Bytes(0)->empty());
  EXPECT_TRUE(String(0, "abc")->empty());
  EXPECT_EQ(Bytes(33)->size(), 33u);
}

TEST(Randutil, StringDrawsCodePoints) {
  auto s = String(3, "\xc3\xa9");  // U+00E9
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, "\xc3\xa9\xc3\xa9\xc3\xa9");
  // Every code point of a mixed alphabet turns up, and nothing else does.
  auto t = String(2000, "a\xc3\xa9\xe2\x82\xac");
  ASSERT_TRUE(t.ok());
  std::set<std::string> seen;
  for (size_t i = 0; i < t->size();) {
    // The lead byte gives the width: 'a' is one byte, 0xc3 starts two and 0xe2 starts three.
    size_t w = (*t)[i] == 'a' ? 1 : (static_cast<uint8_t>((*t)[i]) == 0xc3 ? 2 : 3);
    seen.insert(t->substr(i, w));
    i += w;
  }
  EXPECT_EQ(seen, (std::set<std::string>{"a", "\xc3\xa9", "\xe2\x82\xac"}));
}

TEST(Randutil, ASCIIStaysPrintable) {
  for (int i = 0; i < 50; ++i) {
    auto s = ASCII(32);
    ASSERT_TRUE(s.ok());
    ASSERT_EQ(s->size(), 32u);
    for (char c : *s) ASSERT_TRUE(c >= '!' && c <= '~') << int(c);
  }
}

TEST(Randutil, IntIsInRangeAndCoversIt) {
  // A given value is missed by all 500 draws with probability (6/7)^500, far below any practical
  // concern.
  std::set<uint64_t> seen;
  for (int i = 0; i < 500; ++i) {
    auto v = Int(7);
    ASSERT_TRUE(v.ok());
    ASSERT_LT(*v, 7u);
    seen.insert(*v);
  }
  EXPECT_EQ(seen.size(), 7u);
  EXPECT_FALSE(Int(0).ok());
}

TEST(Randutil, UUIDv4Form) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto u = UUIDv4();
    ASSERT_TRUE(u.ok());
    ASSERT_EQ(u->size(), 36u);
    EXPECT_EQ((*u)[8], '-');
    EXPECT_EQ((*u)[13], '-');
    EXPECT_EQ((*u)[18], '-');
    EXPECT_EQ((*u)[23], '-');
    EXPECT_EQ((*u)[14], '4');
    // Position 19 opens the fourth group and carries the variant bits.
    EXPECT_NE(std::string("89ab").find((*u)[19]), std::string::npos);
    for (char c : *u) EXPECT_TRUE(c == '-' || isdigit(c) || (c >= 'a' && c <= 'f'));
    seen.insert(*u);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Randutil, ReadFromUsesGivenSource) {
  Reader failing = [](std::span<uint8_t>) { return base::New("no entropy"); };
  uint8_t buf[4];
  EXPECT_EQ(ReadFrom(failing, buf).Message(), "no entropy");
  // nullptr becomes an empty Reader, so Read fills the buffer; a false error means success.
  EXPECT_FALSE(ReadFrom(nullptr, buf));
}

}  // namespace
}  // namespace klev::randutil

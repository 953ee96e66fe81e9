#include "base/fold.h"

#include <gtest/gtest.h>

namespace klev::base {
namespace {

TEST(Fold, EqualFoldIsSimpleFoldingPerCodePoint) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"WiFi-Corp", "wifi-corp", true},
      {"ÉCOLE", "école", true},
      {"straße", "STRASSE", false},   // ß never folds to ss
      {"ß", "ẞ", true},                // capital sharp s folds to ß
      {"Σίσυφος", "ΣΊΣΥΦΟΣ", true},
      {"σ", "ς", true},                // final sigma folds to sigma
      {"K", "\u212A", true},           // Kelvin sign
      {"s", "\u017F", true},           // long s
      {"\u0130", "i", false},          // dotted capital I has no simple folding
      {"abc", "abcd", false},
      {"", "", true},
      {"a\xff", "A\xff", true},
      {"a\xff", "a\xfe", false},
      {"\xff", "\uFFFD", false},
      {"\uFFFD", "\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " " << c.b;
}

TEST(Fold, EqualFoldASCIIFoldsOnlyAToZ) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Content-Type", "content-TYPE", true},
      {"S-1-5-21-ABC", "s-1-5-21-abc", true},
      {"createdAt", "createdat", true},
      {"ÉCOLE", "École", true},        // the same bytes
      {"ÉCOLE", "école", false},       // É and é differ outside ASCII
      {"K", "\u212A", false},
      {"s", "\u017F", false},
      {"@", "`", false},               // neighbours of the letters
      {"[", "{", false},
      {"abc", "abcd", false},
      {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.equal) << c.a << " " << c.b;
}

}  // namespace
}  // namespace klev::base

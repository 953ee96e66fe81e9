/*
 * Compares the ASCII text helpers, and also the account and demangling helpers, with fixed
 * expected results. The string cases concentrate on the edges: empty input, bytes outside ASCII,
 * an embedded zero byte and empty parts. The account cases look up uids of the machine the test
 * runs on.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "base/account.h"
#include "base/demangle.h"

namespace klev::base {
namespace {

// Only ASCII letters change: UTF-8 text and other bytes pass as they are,
// whatever the process's locale.
TEST(Strings, LetterCaseIsASCIIOnly) {
  // Each input with its lower-case and upper-case forms.
  const std::vector<std::array<std::string, 3>> forms = {
      {"", "", ""},
      {"Content-Type", "content-type", "CONTENT-TYPE"},
      {"S-1-22-1-1000", "s-1-22-1-1000", "S-1-22-1-1000"},
      {"ÉCOLE école", "École école", "ÉCOLE éCOLE"},
      {std::string("A\0b\xff", 4), std::string("a\0b\xff", 4), std::string("A\0B\xff", 4)},
  };
  // Both conversions start from the same input. The last form is built with an explicit length of
  // 4, so its zero byte is part of the string and must not end the conversion.
  for (const auto& [in, lower, upper] : forms) {
    EXPECT_EQ(ToLowerASCII(in), lower) << in;
    EXPECT_EQ(ToUpperASCII(in), upper) << in;
  }
}

TEST(Strings, TrimSpaceTakesASCIISpaceAtBothEnds) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b \n", "a b"},
      {"a", "a"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // a no-break space is no ASCII space
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(Strings, JoinStrings) {
  EXPECT_EQ(JoinStrings({}, ", "), "");
  EXPECT_EQ(JoinStrings({"a"}, ", "), "a");
  // An empty part keeps its place, which leaves two separators in a row.
  EXPECT_EQ(JoinStrings({"a", "", "b"}, ", "), "a, , b");
  EXPECT_EQ(JoinStrings({"x", "y"}, ""), "xy");
}

// An empty name leaves only the uid, and a uid of -1 leaves only the name. The lookups expect uid
// 0 to be root, and uid 4000000001 to have no account.
TEST(Account, TextNamesTheUid) {
  EXPECT_EQ(AccountText("nobody", 65534), "nobody (uid 65534)");
  EXPECT_EQ(AccountText("", 4000000), "uid 4000000");
  EXPECT_EQ(AccountText("alice", -1), "alice");
  EXPECT_EQ(AccountName(0), "root");
  EXPECT_EQ(AccountName(4000000001u), "");
  EXPECT_EQ(AccountHome(0).front(), '/');
  EXPECT_EQ(AccountHome(4000000001u), "");
}

// Sits in the unnamed namespace so that its readable name must contain "(anonymous namespace)".
struct Local {};

TEST(Demangle, TypesAndSymbols) {
  EXPECT_EQ(Demangle(typeid(int)), "int");
  EXPECT_EQ(Demangle(typeid(Local)), "klev::base::(anonymous namespace)::Local");
  EXPECT_EQ(Demangle("_ZN4klev4base8DemangleEPKc"), "klev::base::Demangle(char const*)");
  // A name that is not mangled comes back as it is, and a null pointer gives an empty string.
  EXPECT_EQ(Demangle("main"), "main");
  EXPECT_EQ(Demangle(static_cast<const char*>(nullptr)), "");
}

}  // namespace
}  // namespace klev::base

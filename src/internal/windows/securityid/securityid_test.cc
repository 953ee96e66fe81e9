/*
 * Checks the SID text form, the mapping between uids and SIDs, and the comparison of texts. The
 * cases need no particular user: the one that depends on the process compares CurrentUser with its
 * own getuid.
 */
#include "internal/windows/securityid/securityid.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace klev::securityid {
namespace {

// The table covers both sides of each limit: 4294967295 fits a sub-authority and 4294967296 does
// not, 15 sub-authorities pass and 16 fail. The authority 281474976710656 is 2^48, one more than
// the largest allowed.
TEST(SecurityID, ParsePrintsCanonicalForm) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: invalid
  } cases[] = {
      {"S-1-5-18", "S-1-5-18"},
      {"s-1-5-18", "S-1-5-18"},
      {"S-1-22-1-1000", "S-1-22-1-1000"},
      {"S-1-5-21-1-2-3-500", "S-1-5-21-1-2-3-500"},
      {"S-1-0", "S-1-0"},
      {"S-1-0x5-18", "S-1-5-18"},
      {"S-1-0X1000000000-1", "S-1-0x001000000000-1"},
      {"S-1-5-4294967295", "S-1-5-4294967295"},
      {"S-1-5-4294967296", nullptr},  // sub-authority over 32 bits
      {"S-1-281474976710656", nullptr},  // authority over 48 bits
      {"S-2-5-18", nullptr},
      {"S-1", nullptr},
      {"S-1-", nullptr},
      {"S-1-5-", nullptr},
      {"S-1-5--18", nullptr},
      {"S-1-5-+18", nullptr},
      {"S-1-5- 18", nullptr},
      {"X-1-5-18", nullptr},
      {"", nullptr},
      {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15"},
      {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", nullptr},
  };
  for (const auto& c : cases) {
    auto sid = Parse(c.text);
    if (!c.want) {
      // The message is built only when the check fails, which is when sid does hold a value to
      // print.
      ASSERT_FALSE(sid.ok()) << c.text << " parsed as " << sid->String();
      EXPECT_TRUE(base::Is(sid.error(), ErrInvalidSID)) << c.text;
      continue;
    }
    ASSERT_TRUE(sid.ok()) << c.text << ": " << sid.error().Message();
    EXPECT_EQ(sid->String(), c.want);
    // The printed form parses back to the same SID.
    auto again = Parse(sid->String());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *sid);
  }
}

TEST(SecurityID, UsersAndLocalSystem) {
  EXPECT_EQ(LocalSystem()->String(), "S-1-5-18");
  EXPECT_EQ(FromUID(0), *LocalSystem());
  EXPECT_EQ(FromUID(1000).String(), "S-1-22-1-1000");
  // This uid is above the signed 32-bit range, so a signed conversion on the way would print a
  // negative number.
  EXPECT_EQ(FromUID(4294967294u).String(), "S-1-22-1-4294967294");
  EXPECT_EQ(*LocalSystem()->UID(), 0u);
  EXPECT_EQ(*FromUID(1234).UID(), 1234u);
  EXPECT_FALSE(Parse("S-1-5-21-1-2-3-500")->UID());
  EXPECT_FALSE(Parse("S-1-22-2-1000")->UID());  // a group, not a user
  EXPECT_EQ(*CurrentUser(), FromUID(::getuid()));
}

TEST(SecurityID, CompareIgnoresCase) {
  EXPECT_TRUE(EqualText("s-1-5-18", "S-1-5-18"));
  // These differ as text even without regard to case; they are equal only because both parse to
  // authority 5.
  EXPECT_TRUE(EqualText("S-1-0x5-18", "S-1-5-18"));
  EXPECT_FALSE(EqualText("S-1-5-18", "S-1-5-19"));
  EXPECT_TRUE(EqualText("not-a-sid", "NOT-A-SID"));
  EXPECT_FALSE(EqualText("S-1-5-18", "S-1-5-18-0"));
}

}  // namespace
}  // namespace klev::securityid

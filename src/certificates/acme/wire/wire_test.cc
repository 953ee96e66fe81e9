/*
 * Table and example tests for decoding and encoding the Wire identifiers. They fix which missing
 * member is reported first, what a user identifier ignores, the exact text written back for a
 * device, and which inputs both parsers refuse.
 */
#include "certificates/acme/wire/wire.h"

#include <gtest/gtest.h>

namespace klev::acmewire {
namespace {

// Row three lacks both name and domain yet expects the name error, which is what pins the order.
TEST(WireIDTest, UserRequiresHandleNameDomainInOrder) {
  struct Case {
    const char* value;
    const char* error;  // empty: accepted
  } cases[] = {
      {R"({"name":"Alice","domain":"wire.example","handle":"wireapp://%40alice@wire.example"})", ""},
      {R"({"name":"Alice","domain":"wire.example"})", "handle must not be empty"},
      {R"({"handle":"h"})", "name must not be empty"},
      {R"({"handle":"h","name":"n"})", "domain must not be empty"},
      {R"({"handle":"h","name":"n","domain":"d","client-id":"ignored"})", ""},
  };
  for (const auto& c : cases) {
    auto id = ParseUserID(c.value);
    if (*c.error == 0) {
      EXPECT_TRUE(id.ok()) << c.value << ": " << id.error().Message();
    } else {
      // ASSERT leaves the test at once, so error() is not read from a successful result.
      ASSERT_FALSE(id.ok()) << c.value;
      EXPECT_EQ(id.error().Message(), c.error) << c.value;
    }
  }
}

TEST(WireIDTest, DeviceRequiresClientIDLast) {
  auto id = ParseDeviceID(R"({"name":"n","domain":"d","handle":"h"})");
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().Message(), "client-id must not be empty");
  id = ParseDeviceID(R"({"domain":"d","handle":"h","client-id":"c"})");
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().Message(), "name must not be empty");
  id = ParseDeviceID(R"({"name":"n","domain":"d","handle":"h","client-id":"wireapp://x!1@d"})");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->ClientID, "wireapp://x!1@d");
  // The members come out sorted by name, not in the order they were read.
  EXPECT_EQ(MarshalJSON(*id),
            R"({"client-id":"wireapp://x!1@d","domain":"d","handle":"h","name":"n"})");
}

TEST(WireIDTest, RejectsWhatIsNotAnObjectOfTexts) {
  // The samples cover broken JSON, valid JSON of another kind, and an object whose member is a
  // number.
  for (const char* v : {"", "[]", "\"x\"", "{", R"({"handle":1})"}) {
    EXPECT_FALSE(ParseUserID(v).ok()) << v;
    EXPECT_FALSE(ParseDeviceID(v).ok()) << v;
  }
}

}  // namespace
}  // namespace klev::acmewire

// Deleting recorded software keys in the key storage of a temporary
// folder, and judging failed deletions by the process identity.
#include "internal/platform/kms/softwarekey.h"

#include <gtest/gtest.h>

#include "crypto/kms/capi/capi.h"
#include "internal/platform/kms/testing_test.h"

namespace klev::platformkms {
namespace {

constexpr const char* kProvider = "Microsoft Software Key Storage Provider";
constexpr const char* kMe = "S-1-22-1-1000";
constexpr const char* kOther = "S-1-22-1-1001";

class SoftwareKeyTest : public testing::PlatformTPMTest {
 protected:
  void TearDown() override {
    // The look-up is global to the process and may refer to a test's local variables, so it must
    // be gone before the next test runs.
    setIdentityLookup(nullptr);
    PlatformTPMTest::TearDown();
  }
  void CreateKey(const std::string& name) {
    auto km = capi::New(base::Background(), {.Type = apiv1::kCAPIKMS,
                                             .URI = std::string("capi:provider=") + "Microsoft+Software+Key+Storage+Provider"});
    ASSERT_TRUE(km.ok()) << km.error().Message();
    auto created = (*km)->CreateKey({.Name = name, .SignatureAlgorithm = apiv1::SignatureAlgorithm::kECDSAWithSHA256});
    ASSERT_TRUE(created.ok()) << created.error().Message();
    (*km)->Close();
  }
};

TEST_F(SoftwareKeyTest, DeleteAndJudge) {
  CreateKey("capi:key=web;store-location=machine");
  // A base::Error that tests false means success.
  EXPECT_FALSE(DeleteSoftwareKey(base::Background(), kProvider, "web", "machine"));
  // Deleting the same key twice yields the key manager's own bad-keyset error, so isBadKeyset is
  // checked against its real wording.
  base::Error again = DeleteSoftwareKey(base::Background(), kProvider, "web", "machine");
  ASSERT_TRUE(again);
  EXPECT_TRUE(isBadKeyset(again)) << again.Message();
  // The tests run as root: a machine key is visibly gone.
  EXPECT_TRUE(KeyIsGone(again, "machine", ""));
  // Even for root, the same error says nothing certain about a user key of another account.
  EXPECT_FALSE(KeyIsGone(again, "user", kOther));
  EXPECT_FALSE(KeyIsGone(nullptr, "machine", ""));
  // An error other than a bad keyset leaves the key's fate open, even where the keyset can be
  // reached.
  EXPECT_FALSE(KeyIsGone(base::New("access denied"), "machine", ""));

  // An empty location is passed on: the key manager's default keyset.
  CreateKey("capi:key=vpn");
  EXPECT_FALSE(DeleteSoftwareKey(base::Background(), kProvider, "vpn", ""));

  EXPECT_EQ(DeleteSoftwareKey(base::Background(), "", "web", "machine").Message(),
            "a software key needs a provider and a container, got \"\" and \"web\"");
  EXPECT_EQ(DeleteSoftwareKey(base::Background(), kProvider, "", "machine").Message(),
            "a software key needs a provider and a container, got \"" + std::string(kProvider) +
                "\" and \"\"");
  base::Error unknown = DeleteSoftwareKey(base::Background(), "No Such Provider", "web", "machine");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown.Message().rfind("failed opening No Such Provider: ", 0), 0u) << unknown.Message();
}

TEST_F(SoftwareKeyTest, IdentityRules) {
  struct Who {
    std::string name;
    keyscope::Identity id;
  } who[] = {
      {"user", {.SID = kMe}},
      {"elevated", {.SID = kMe, .IsElevated = true}},
      {"system", {.SID = "S-1-5-18", .IsLocalSystem = true, .IsElevated = true}},
  };
  // The code's name in the text is enough here, because isBadKeyset looks for nothing else.
  base::Error bad = base::New("NCryptDeleteKey returned NTE_BAD_KEYSET");
  // Row i holds the answers for who[i]. The system row differs for user keys because its SID is
  // not kMe: a key of kMe is then foreign to it, and a bad keyset does not show that the key is
  // gone.
  struct Want {
    bool goneMachine, goneUserMine, goneUserOther, foreignOther, foreignMine, reachMachine, reachUser;
  } want[] = {
      {false, true, false, true, false, false, false},
      {true, true, false, true, false, true, false},
      {true, false, false, true, true, true, true},
  };
  for (size_t i = 0; i < std::size(who); ++i) {
    SCOPED_TRACE(who[i].name);
    keyscope::Identity id = who[i].id;
    // Setting the look-up also clears the cache; otherwise the first row's identity would answer
    // for the other rows.
    setIdentityLookup([id] { return id; });
    EXPECT_EQ(KeyIsGone(bad, "machine", ""), want[i].goneMachine);
    EXPECT_EQ(KeyIsGone(bad, "user", kMe), want[i].goneUserMine);
    EXPECT_EQ(KeyIsGone(bad, "user", kOther), want[i].goneUserOther);
    EXPECT_EQ(ForeignKeyset("user", kOther), want[i].foreignOther);
    // The lower-case form of kMe checks that the case of a SID does not matter.
    EXPECT_EQ(ForeignKeyset("user", "s-1-22-1-1000"), want[i].foreignMine);
    EXPECT_FALSE(ForeignKeyset("machine", kOther));
    EXPECT_FALSE(ForeignKeyset("user", ""));
    EXPECT_EQ(RecordedKeysetReachable(true), want[i].reachMachine);
    EXPECT_EQ(RecordedKeysetReachable(false), want[i].reachUser);
  }
}

TEST_F(SoftwareKeyTest, IdentityIsCachedOnceItHasASID) {
  int calls = 0;
  std::string sid;
  setIdentityLookup([&] {
    ++calls;
    return keyscope::Identity{.SID = sid};
  });
  EXPECT_EQ(currentIdentity().SID, "");
  EXPECT_EQ(currentIdentity().SID, "");
  // Each call looked again, since a result without a SID is not kept.
  EXPECT_EQ(calls, 2);
  // Without a SID nobody's keyset is foreign.
  EXPECT_FALSE(ForeignKeyset("user", kOther));
  sid = kMe;
  EXPECT_EQ(currentIdentity().SID, kMe);
  sid = kOther;
  // The look-up would now give kOther, but the SID found before is served from the cache.
  EXPECT_EQ(currentIdentity().SID, kMe);
  // Two calls without a SID, one from ForeignKeyset and the one that found kMe; the last
  // currentIdentity added none.
  EXPECT_EQ(calls, 4);
}

}  // namespace
}  // namespace klev::platformkms

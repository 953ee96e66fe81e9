/*
 * Checks how own claims merge with global ones, which combinations Validate refuses, and how
 * claims are read from and written to JSON. The merge tests build a Claimer over the same global
 * claims and compare effective values, while the JSON test works on Claims directly. Error texts
 * are mostly compared in full, so rewording a message means changing it here too.
 */
#include "certificates/authority/provisioner/claims.h"

#include <gtest/gtest.h>

#include "certificates/authority/provisioner/claims_testing.h"

namespace klev::provisioner {
namespace claims_test {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// The expected values below depend on these claims: TLS bounds of 5m and 24h, a host SSH minimum
// of 5m and a user SSH default of 16h.
Claims Global() { return TestGlobalClaims(false); }

// Follows the merge from no own claims, through a default outside either bound, to a mix of own
// bounds and flags.
TEST(Claimer, Merge) {
  // No own claims: the global values.
  auto plain = NewClaimer(std::nullopt, Global());
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->Claims(), Global());
  EXPECT_FALSE(plain->Validate());

  // A default below the global minimum lowers the minimum.
  Claims shortDefault;
  shortDefault.DefaultTLSDur = Duration(minutes(1));
  auto low = NewClaimer(shortDefault, Global());
  ASSERT_TRUE(low.ok());
  EXPECT_EQ(low->MinTLSCertDuration(), minutes(1));
  EXPECT_EQ(low->DefaultTLSCertDuration(), minutes(1));
  // Only the bound that the default crosses moves: 1m lies below the minimum, so the maximum keeps
  // its global value.
  EXPECT_EQ(low->MaxTLSCertDuration(), hours(24));
  EXPECT_FALSE(low->Validate());

  // A default above the global maximum raises the maximum.
  Claims longDefault;
  longDefault.DefaultTLSDur = Duration(hours(48));
  auto high = NewClaimer(longDefault, Global());
  ASSERT_TRUE(high.ok());
  EXPECT_EQ(high->MaxTLSCertDuration(), hours(48));
  EXPECT_EQ(high->MinTLSCertDuration(), minutes(5));
  EXPECT_FALSE(high->Validate());

  // Own bounds and flags win; the families are independent.
  Claims own;
  own.MinUserSSHDur = Duration(minutes(1));
  // No own host maximum is set, so this default raises the host maximum to 1000h. The host minimum
  // stays at 5m although the user minimum is lowered to 1m.
  own.DefaultHostSSHDur = Duration(hours(1000));
  own.EnableSSHCA = true;
  own.DisableRenewal = true;
  auto mixed = NewClaimer(own, Global());
  ASSERT_TRUE(mixed.ok());
  EXPECT_EQ(mixed->MinUserSSHCertDuration(), minutes(1));
  EXPECT_EQ(mixed->MaxHostSSHCertDuration(), hours(1000));
  EXPECT_EQ(mixed->MinHostSSHCertDuration(), minutes(5));
  EXPECT_TRUE(mixed->IsSSHCAEnabled());
  EXPECT_TRUE(mixed->IsDisableRenewal());
  EXPECT_FALSE(mixed->AllowRenewalAfterExpiry());
  EXPECT_FALSE(mixed->IsDisableKestrilonExtensions());
  EXPECT_EQ(*mixed->DefaultSSHCertDuration(kSSHUserCert), hours(16));
  EXPECT_EQ(*mixed->DefaultSSHCertDuration(kSSHHostCert), hours(1000));
  EXPECT_EQ(mixed->DefaultSSHCertDuration(0).error().Message(),
            "ssh certificate type has not been set");
  // Type 3 is neither user, host nor unset, so it must get the message for unknown types with its
  // number.
  EXPECT_EQ(mixed->DefaultSSHCertDuration(3).error().Message(),
            "ssh certificate has an unknown type: 3");
}

// Each case sets only TLS claims, and an absent one falls back to the global value. In the first,
// a minimum of 10m over a maximum of 5m must be reported before the default is compared with
// either. The last case sets all three to 1h and passes, since the bounds are inclusive.
TEST(Claimer, Validate) {
  struct {
    std::optional<Duration> min, max, def;
    const char* err;
  } cases[] = {
      {Duration(minutes(10)), Duration(minutes(5)), std::nullopt,
       "claims: MaxCertDuration cannot be less than MinCertDuration: MaxCertDuration - 5m0s, "
       "MinCertDuration - 10m0s"},
      {Duration(minutes(0)), std::nullopt, std::nullopt,
       "claims: MinTLSCertDuration must be greater than 0"},
      {std::nullopt, Duration(-minutes(1)), std::nullopt,
       "claims: MaxTLSCertDuration must be greater than 0"},
      {Duration(minutes(1)), std::nullopt, Duration(minutes(0)),
       "claims: DefaultTLSCertDuration must be greater than 0"},
      {Duration(minutes(10)), Duration(hours(1)), Duration(minutes(9)),
       "claims: DefaultCertDuration cannot be less than MinCertDuration: DefaultCertDuration - "
       "9m0s, MinCertDuration - 10m0s"},
      {Duration(minutes(10)), Duration(hours(1)), Duration(hours(2)),
       "claims: MaxCertDuration cannot be less than DefaultCertDuration: MaxCertDuration - "
       "1h0m0s, DefaultCertDuration - 2h0m0s"},
      {Duration(hours(1)), Duration(hours(1)), Duration(hours(1)), nullptr},
  };
  for (const auto& c : cases) {
    Claims own;
    own.MinTLSDur = c.min;
    own.MaxTLSDur = c.max;
    own.DefaultTLSDur = c.def;
    auto claimer = NewClaimer(own, Global());
    ASSERT_TRUE(claimer.ok());
    base::Error err = claimer->Validate();
    if (c.err == nullptr) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.err);
    }
  }
}

// One duration and one flag are removed in turn, so both table loops of NewClaimer are exercised.
TEST(Claimer, RefusesIncompleteGlobalClaims) {
  Claims g = Global();
  g.MaxHostSSHDur.reset();
  EXPECT_EQ(NewClaimer(std::nullopt, g).error().Message(),
            "claims: the global claims do not set maxHostSSHCertDuration");
  // Starts again from complete claims, so the missing flag is the only possible cause of the
  // refusal.
  g = Global();
  g.DisableKestrilonExtensions.reset();
  EXPECT_FALSE(NewClaimer(std::nullopt, g).ok());
}

TEST(Claims, JSON) {
  Claims c;
  c.DefaultTLSDur = Duration(hours(1));
  // Set to false on purpose of the output below: a present false is written, whereas absent
  // members leave no key.
  c.DisableRenewal = false;
  EXPECT_EQ(MarshalJSON(c).dump(),
            R"({"defaultTLSCertDuration":"1h0m0s","disableRenewal":false})");
  EXPECT_EQ(MarshalJSON(Claims()).dump(), "{}");

  // Reads a key in capitals, a plain flag and a null, which must leave its member absent.
  Claims back;
  ASSERT_FALSE(UnmarshalJSON(
      JSON::parse(R"({"MINTLSCERTDURATION":"5m","enableSSHCA":true,"maxTLSCertDuration":null})"),
      back));
  EXPECT_EQ(back.MinTLSDur, Duration(minutes(5)));
  EXPECT_EQ(back.EnableSSHCA, true);
  EXPECT_FALSE(back.MaxTLSDur);

  // Three failing inputs follow: a string for a flag, a duration in the unit "d", which is not
  // accepted, and an array in place of an object. The final comparison shows that none of them
  // changed the target.
  Claims kept = c;
  EXPECT_EQ(UnmarshalJSON(JSON::parse(R"({"enableSSHCA":"yes"})"), kept).Message(),
            "cannot decode JSON string into field Claims.enableSSHCA of type bool");
  EXPECT_TRUE(UnmarshalJSON(JSON::parse(R"({"minTLSCertDuration":"1d"})"), kept));
  EXPECT_TRUE(UnmarshalJSON(JSON::parse("[]"), kept));
  EXPECT_EQ(kept, c);
}

}  // namespace
}  // namespace claims_test
}  // namespace klev::provisioner

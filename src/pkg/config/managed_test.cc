/*
 * Runs the settings code against a real registry kept in a temporary directory, and checks Update
 * and LogArgs on plain structs. The fixture swaps the process-wide opener and creator for ones
 * over its own registry and puts the first ones back afterwards. Tests prepare values through raw
 * keys, call the public functions and compare whole structs, so an unexpected field shows up as
 * well. Base errors convert to true on failure, which is why success is asserted with
 * ASSERT_FALSE.
 */
#include "pkg/config/managed.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace klev::config {
namespace {

namespace fs = std::filesystem;
using registry::Hive;

// Gives each test an empty registry of its own. Because the opener and creator are global to the
// process, tests using this fixture cannot run in parallel threads.
class ManagedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/klev-managed-XXXXXX";
    dir_ = mkdtemp(tmpl);
    Use(geteuid());
  }
  void TearDown() override {
    // Restores the saved functions before the directory goes, so later code does not reach a
    // registry whose files are gone.
    SetRegistryOpener(std::move(old_opener_));
    SetRegistryCreator(std::move(old_creator_));
    fs::remove_all(dir_);
  }
  // Serves the registry with the given trusted owner of machine files.
  void Use(uid_t machine_owner) {
    // Calling this again builds a new registry over the same directories, so the stored values
    // stay and only the expected owner changes.
    reg_ = registry::Registry::New({dir_ / "machine", dir_ / "user", machine_owner});
    auto o = SetRegistryOpener(RegistryOpenerFor(reg_));
    auto c = SetRegistryCreator(RegistryCreatorFor(reg_));
    // Saves only what the first call replaced. A second call gets the fixture's own opener back,
    // and storing that would make TearDown restore the wrong one.
    if (!old_opener_) old_opener_ = std::move(o);
    if (!old_creator_) old_creator_ = std::move(c);
  }
  // Creates the hive's key at the path the production code reads. Calling it is therefore part of
  // a test's setup: before it, that hive has no key.
  registry::Key Key(Hive hive) {
    auto key = reg_->CreateKey(hive, hive == Hive::kCurrentUser ? kUserKeyPath : kPolicyKeyPath,
                               registry::kSetValue | registry::kQueryValue);
    EXPECT_TRUE(key.ok());
    return std::move(*key);
  }

  fs::path dir_;
  std::shared_ptr<registry::Registry> reg_;
  RegistryOpener old_opener_, old_creator_;
};

// Returns the struct even on failure, so a test can check both the error and what was left in the
// output.
ManagedConfig Get(base::Error* err = nullptr) {
  ManagedConfig c;
  auto e = GetManagedConfig(&c);
  if (err) *err = e;
  return c;
}

// Walks one registry through successive states, so each step relies on the values written before
// it.
TEST_F(ManagedTest, ChoosingTheSource) {
  base::Error err;
  // Neither key: the error wraps "file not found" and only the log level is set.
  ManagedConfig none = Get(&err);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, registry::ErrFileNotFound));
  EXPECT_TRUE(err.Message().starts_with("failed to read registry: the managed-settings file \""))
      << err.Message();
  EXPECT_TRUE(err.Message().ends_with("\" does not exist")) << err.Message();
  // Comparing the whole struct proves that every other field is empty or unset.
  EXPECT_EQ(none, (ManagedConfig{.LogLevel = "info"}));

  // A policy without a team: dropped; no user key gives the error.
  auto machine = Key(Hive::kLocalMachine);
  ASSERT_FALSE(machine.SetStringValue("CAURL", "https://policy"));
  // The policy's CAURL must not show up here, and the error is the one from the user's hive, since
  // the machine read itself succeeded.
  EXPECT_EQ(Get(&err), (ManagedConfig{.LogLevel = "info"}));
  EXPECT_TRUE(base::Is(err, registry::ErrFileNotFound));

  auto user = Key(Hive::kCurrentUser);
  ASSERT_FALSE(user.SetStringValue("TeamSlug", "user-team"));
  ASSERT_FALSE(user.SetStringValue("ShowTray", "true"));
  ASSERT_FALSE(user.SetStringValue("StartOnLogin", "1"));
  ASSERT_FALSE(user.SetIntegerValue("LogLevel", 3));
  // Written in lower case but read back as "Theme", which shows that value names match without
  // regard to case.
  ASSERT_FALSE(user.SetStringValue("theme", "dark"));
  // An expandable string is accepted as text, and its %X% comes back unexpanded.
  ASSERT_FALSE(user.SetExpandStringValue("KMS", "tpmkms:%X%"));
  ManagedConfig from_user = Get(&err);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(from_user.Team, "user-team");
  EXPECT_EQ(from_user.CAURL, "");  // never merged from the policy
  EXPECT_EQ(from_user.LogLevel, "info");  // an integer counts as missing
  EXPECT_EQ(from_user.ShowTray, false);   // "true" is not "1"
  EXPECT_EQ(from_user.StartOnLogin, true);
  EXPECT_EQ(from_user.ShowNotifications, std::nullopt);
  EXPECT_EQ(from_user.Theme, "dark");
  EXPECT_EQ(from_user.KMS, "tpmkms:%X%");

  // A policy with a team wins entirely.
  ASSERT_FALSE(machine.SetStringValue("TeamSlug", "policy-team"));
  ASSERT_FALSE(machine.SetStringValue("LogLevel", "debug"));
  // StartOnLogin and KMS are still set in the user's key, so the exact comparison below shows that
  // nothing is merged from it.
  ManagedConfig from_policy = Get(&err);
  ASSERT_FALSE(err);
  EXPECT_EQ(from_policy, (ManagedConfig{.Team = "policy-team", .CAURL = "https://policy",
                                        .LogLevel = "debug"}));

  // A policy file owned by another user is refused: the user key is read.
  Use(geteuid() + 1);
  // GetManagedConfig hides the refusal by falling back, so the machine hive is read directly
  // afterwards to check the reason.
  EXPECT_EQ(Get(&err).Team, "user-team");
  ManagedConfig refused;
  auto denied = ReadManagedConfigFrom(Hive::kLocalMachine, &refused);
  EXPECT_TRUE(base::Is(denied, registry::ErrAccessDenied));
}

// Starts from old values that the new settings leave unset or empty, to see them deleted and not
// merely skipped.
TEST_F(ManagedTest, WritingRemovesEmptyAndUnset) {
  auto user = Key(Hive::kCurrentUser);
  ASSERT_FALSE(user.SetStringValue("StartOnLogin", "1"));
  ASSERT_FALSE(user.SetStringValue("KMS", "old"));
  ASSERT_FALSE(user.SetIntegerValue("Other", 1));  // not a setting: untouched

  // LogLevel has to be set for the round trip below: an empty one would be removed on writing and
  // read back as "info".
  ManagedConfig c{.Team = "t", .Certificate = "pem", .LogLevel = "warn", .ShowTray = false};
  c.Theme = "light";
  ASSERT_FALSE(SetManagedConfig(c));
  EXPECT_TRUE(base::Is(user.GetStringValue("StartOnLogin").error(), registry::ErrFileNotFound));
  EXPECT_TRUE(base::Is(user.GetStringValue("KMS").error(), registry::ErrFileNotFound));
  // An explicit false is stored, unlike the unset StartOnLogin, which is removed.
  EXPECT_EQ(user.GetStringValue("ShowTray")->text, "0");
  EXPECT_EQ(user.GetStringValue("Theme")->text, "light");
  EXPECT_EQ(user.GetIntegerValue("Other")->number, 1u);
  ManagedConfig back = Get();
  EXPECT_EQ(back, c);

  c.StartOnLogin = true;
  ASSERT_FALSE(SetManagedConfig(c));
  EXPECT_EQ(user.GetStringValue("StartOnLogin")->text, "1");
  // The machine policy is never written.
  EXPECT_FALSE(fs::exists(dir_ / "machine"));

  // A creator that fails.
  SetRegistryCreator([](Hive, std::string_view, uint32_t) -> base::Result<std::unique_ptr<RegistryReader>> {
    return registry::ErrAccessDenied;
  });
  auto err = SetManagedConfig(c);
  EXPECT_TRUE(err.Message().starts_with("failed to create registry key: "));
  EXPECT_TRUE(base::Is(err, registry::ErrAccessDenied));
}

// Each table row gives the input, the exact error text (empty for success) and the full struct
// expected afterwards, including after a failure.
TEST(ManagedConfigTest, Update) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> values;
    std::string error;
    ManagedConfig want;
  };
  const Case cases[] = {
      {"every letter case",
       {{"teamslug", "a"}, {"THEME", "x"}, {"ShowTray", "T"}},
       "",
       {.Team = "a", .KMS = "kms", .Theme = "x", .ShowTray = true}},
      {"unknown key changes nothing",
       {{"theme", "y"}, {"Colour", "red"}},
       "unknown configuration key: Colour",
       {.Team = "old", .KMS = "kms"}},
      // The boolean is made set before its text is parsed.
      {"bad boolean",
       {{"showtray", "yes"}},
       "failed to update field \"showtray\": parsing \"yes\": invalid syntax",
       {.Team = "old", .KMS = "kms", .ShowTray = false}},
      {"empty text", {{"KMS", ""}}, "", {.Team = "old"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Every row starts from the same two values, so "old" and "kms" in the expected struct mean
    // that the field was left alone.
    ManagedConfig c{.Team = "old", .KMS = "kms"};
    auto err = c.Update(tc.values);
    EXPECT_EQ(err ? err.Message() : "", tc.error);
    EXPECT_EQ(c, tc.want);
  }
  ManagedConfig all;
  // One struct is reused: the first spelling sets an unset field and the rest must keep it true.
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) {
    ASSERT_FALSE(all.Update({{"StartOnLogin", s}}));
    EXPECT_EQ(all.StartOnLogin, true);
  }
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) {
    ASSERT_FALSE(all.Update({{"hideapplicationwindow", s}}));
    EXPECT_EQ(all.HideApplicationWindow, false);
  }
  // Numeric text is not evaluated: "01" is refused although "1" is accepted.
  EXPECT_TRUE(all.Update({{"ShowNotifications", "01"}}));
}

TEST(ManagedConfigTest, LogArgs) {
  ManagedConfig c{.Team = "team", .ShowTray = false};
  auto args = c.LogArgs();
  // Two entries: the team and the explicit false. The empty LogLevel and the unset booleans are
  // left out.
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0].String(), "TeamSlug=team");
  EXPECT_EQ(args[1].String(), "ShowTray=false");
  c.Certificate = "-----BEGIN CERTIFICATE-----";
  c.Theme = "dark";
  args = c.LogArgs();
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[1].String(), "Certificate=[REDACTED]");
  // Adding a certificate and a theme puts them at positions 1 and 2, which moves ShowTray from 1
  // to 3.
  EXPECT_EQ(args[2].String(), "theme=dark");
}

}  // namespace
}  // namespace klev::config

/*
 * Checks how the base paths are chosen and how names are made absolute. Env and Account stand in
 * for the environment and the password database, so the table cases do not depend on the machine.
 * Two tests use the real account or process state and compare only how the results relate to each
 * other.
 */
#include "cli-utils/klev/klev.h"

#include <gtest/gtest.h>

#include <map>

namespace klev::cliutils {
namespace {

// vars is captured by value, so the returned function stays usable after the argument is gone.
GetenvFunc Env(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

HomeLookupFunc Account(std::string home) {
  return [home] { return home; };
}

// Every case has a home of some kind, since ComputeBasePaths fails without one. The last case also
// shows that a relative KLEVPATH is cleaned but stays relative: "rel/./p/../q" becomes "rel/q".
TEST(BasePathsTest, Sources) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string account;
    std::string home, base;
  } cases[] = {
      {"KLEVPATH with trailing separator",
       {{"KLEVPATH", "/srv/klev/"}, {"HOME", "/home/u"}},
       "/root",
       "/home/u",
       "/srv/klev"},
      {"HOME only", {{"HOME", "/home/u//"}}, "/root", "/home/u", "/home/u/.klev"},
      {"neither: the account's home",
       {},
       "/var/lib/agent",
       "/var/lib/agent",
       "/var/lib/agent/.klev"},
      {"empty values count as unset",
       {{"HOME", ""}, {"KLEVPATH", ""}},
       "/home/x",
       "/home/x",
       "/home/x/.klev"},
      {"KLEVPATH cleaned", {{"KLEVPATH", "rel/./p/../q"}, {"HOME", "/h"}}, "", "/h", "rel/q"},
  };
  for (const auto& c : cases) {
    auto p = ComputeBasePaths(Env(c.env), Account(c.account));
    EXPECT_FALSE(p.error) << c.name;
    EXPECT_EQ(p.home, c.home) << c.name;
    EXPECT_EQ(p.base, c.base) << c.name;
  }
}

TEST(BasePathsTest, RealAccountHome) {
  const std::string account = AccountHome();
  ASSERT_FALSE(account.empty());
  auto p = ComputeBasePaths(Env({}), AccountHome);
  // With an account home of "/", plain concatenation would give "//.klev", so the slash is dropped
  // to expect "/.klev".
  EXPECT_EQ(p.base, (account == "/" ? "" : account) + "/.klev");
}

TEST(BasePathsTest, NoHomeAtAll) {
  auto p = ComputeBasePaths(Env({{"KLEVPATH", "/srv/klev"}}), Account(""));
  ASSERT_TRUE(p.error);
  EXPECT_EQ(p.error.Message(),
            "error obtaining home directory, please define environment variable HOME");
  EXPECT_EQ(p.home, "");
  EXPECT_EQ(p.base, "");
  // Abs goes on with the empty paths.
  EXPECT_EQ(AbsFrom(p, "templates/x.tpl", "/work"), "templates/x.tpl");
}

// The working folder counts only for "./" and "../" names, backslash forms included; with cwd
// empty, "./x509.tpl" comes back unchanged.
TEST(AbsTest, Cases) {
  BasePaths p{.home = "/home/u", .base = "/home/u/.klev"};
  struct Case {
    std::string in, cwd, want;
  } cases[] = {
      {"/etc/klev/x509.tpl", "/work", "/etc/klev/x509.tpl"},
      {"templates\\x509.tpl", "/work", "/home/u/.klev/templates/x509.tpl"},
      {"templates/x509.tpl", "/work", "/home/u/.klev/templates/x509.tpl"},
      {".\\templates\\x509.tpl", "/work", "/work/templates/x509.tpl"},
      {"./templates/x509.tpl", "/work", "/work/templates/x509.tpl"},
      {"../x509.tpl", "/work/sub", "/work/x509.tpl"},
      {"./x509.tpl", "", "./x509.tpl"},
      {"~/x509.tpl", "/work", "/home/u/x509.tpl"},
      {"~\\certs\\root.crt", "/work", "/home/u/certs/root.crt"},
  };
  for (const auto& c : cases) EXPECT_EQ(AbsFrom(p, c.in, c.cwd), c.want) << c.in;
}

TEST(ProcessPathsTest, ComputedOnceAndDerived) {
  // The process's own state: whatever it is, the derived names follow it.
  const std::string base = Path();
  EXPECT_EQ(Path(), base);
  // Without a home the derived names have no base to follow, so they are checked only when Init
  // reports no error.
  if (!Init()) {
    EXPECT_FALSE(base.empty());
    EXPECT_EQ(IdentityPath(), base + "/identity");
    EXPECT_EQ(IdentityFile(), base + "/config/identity.json");
    EXPECT_EQ(Abs("a/b"), base + "/a/b");
  }
}

}  // namespace
}  // namespace klev::cliutils

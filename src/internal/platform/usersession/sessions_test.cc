/*
 * Checks how sessions become users, and the internal helpers that prepare a helper's environment,
 * arguments and kept error output. The LoggedOn tests feed fixed or failing session sources and
 * compare users as short text lines from Describe; one test asks the real logind instead. The
 * remaining tests call the internal functions on plain values, so no helper process is started.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/platform/usersession/internal.h"
#include "internal/platform/usersession/usersession.h"

namespace klev::usersession {
namespace {

using ::testing::ElementsAre;

// A session source whose enumeration fails.
class BrokenSource final : public SessionSource {
 public:
  base::Result<std::vector<SessionRecord>> List() const override {
    // LoggedOn puts its own prefix before this text, and EnumerationFailure compares the joined
    // message.
    return base::New("no manager");
  }
};

// Gives one line per user: the SID, the session ids with a star on active ones, then the preferred
// session. Sessions 3 (inactive) and c4 (active) of uid 1000 read "S-1-22-1-1000: 3 c4* -> c4".
// Name is left out, so it needs checks of its own.
std::vector<std::string> Describe(const std::vector<User>& users) {
  std::vector<std::string> out;
  for (const auto& u : users) {
    std::string line = u.SID + ":";
    for (const auto& s : u.Sessions) line += " " + s.ID + (s.Active ? "*" : "");
    auto pref = u.PreferredSession();
    line += " -> " + (pref ? pref->ID : std::string("none"));
    out.push_back(line);
  }
  return out;
}

TEST(LoggedOn, Table) {
  // A uid no password database has: its name is its SID.
  const uid_t unknown = 4000000001u;
  // The lines in want are compared in order, so each case also pins the sorting of users and the
  // order of their sessions.
  struct Case {
    const char* name;
    std::vector<SessionRecord> sessions;
    std::vector<std::string> want;
  } cases[] = {
      {"nobody", {}, {}},
      {"only sessions without a user",
       {{"c1", 0, "greeter", "online", true}, {"c2", 1000, "manager", "active", true}},
       {}},
      {"two sessions of one user, the second active",
       {{"3", 1000, "user", "online", false}, {"c4", 1000, "user", "active", true}},
       {"S-1-22-1-1000: 3 c4* -> c4"}},
      {"all inactive gives the first",
       {{"5", 1000, "user", "online", false}, {"6", 1000, "user", "online", false}},
       {"S-1-22-1-1000: 5 6 -> 5"}},
      {"closing sessions are gone, users sorted by SID",
       {{"7", 0, "user", "active", true},
        {"8", 1000, "user", "closing", false},
        {"9", unknown, "user", "online", false},
        {"10", 1000, "user", "online", true}},
       {"S-1-22-1-1000: 10* -> 10", "S-1-22-1-4000000001: 9 -> 9", "S-1-5-18: 7* -> 7"}},
  };
  for (const auto& c : cases) {
    StaticSessions source(c.sessions);
    auto users = LoggedOn(source);
    ASSERT_TRUE(users.ok()) << c.name;
    EXPECT_EQ(Describe(*users), c.want) << c.name;
  }

  // Covers the names that Describe omits. The stranger comes first although listed second, since
  // "S-1-22" sorts before "S-1-5". The second expectation needs a password database that calls uid
  // 0 root.
  StaticSessions root_and_stranger({{"1", 0, "user", "active", true},
                                    {"2", unknown, "user", "active", true}});
  auto users = LoggedOn(root_and_stranger);
  ASSERT_TRUE(users.ok());
  ASSERT_EQ(users->size(), 2u);
  EXPECT_EQ((*users)[0].Name, "S-1-22-1-4000000001");
  EXPECT_EQ((*users)[1].Name, "root (uid 0)");
}

TEST(LoggedOn, EnumerationFailure) {
  auto users = LoggedOn(BrokenSource());
  ASSERT_FALSE(users.ok());
  EXPECT_EQ(users.error().Message(), "failed enumerating sessions: no manager");
}

// LoggedOn creates a user only together with a session, so the empty case is reached by building a
// User directly.
TEST(LoggedOn, PreferredSessionOfNoSessions) { EXPECT_FALSE(User{}.PreferredSession()); }

TEST(LoggedOn, LogindAnswers) {
  // CI has no logind and lists nobody; a machine with one lists its users.
  // Either way the real source answers without an error.
  EXPECT_TRUE(LoggedOn().ok());
}

TEST(Environment, ValueAndReplacement) {
  std::vector<std::string> env = {"LocalAppData=/home/u/lad", "klev_agent_path=/old", "A=1",
                                  "KLEV_AGENT_PATH=/older", "NOEQUALS"};
  // Names match in any letter case, but only as a whole: the prefix LOCALAPP finds nothing, and an
  // entry without '=' has no value.
  EXPECT_EQ(internal::EnvValue(env, "LOCALAPPDATA"), "/home/u/lad");
  EXPECT_EQ(internal::EnvValue(env, "NOEQUALS"), std::nullopt);
  EXPECT_EQ(internal::EnvValue(env, "LOCALAPP"), std::nullopt);
  // Both older spellings are removed and the new entry goes to the end; the other entries, even
  // the one without '=', keep their order.
  internal::SetEnv(env, "KLEV_AGENT_PATH", "/home/u/lad/Kestrilon");
  EXPECT_THAT(env, ElementsAre("LocalAppData=/home/u/lad", "A=1", "NOEQUALS",
                               "KLEV_AGENT_PATH=/home/u/lad/Kestrilon"));
}

TEST(Environment, LocalAppData) {
  // The cases fix the precedence: LocalAppData in any letter case, then an absolute XDG_DATA_HOME,
  // then .local/share below HOME. A relative XDG_DATA_HOME is passed over, while a relative, empty
  // or absent HOME leaves no answer.
  struct Case {
    std::vector<std::string> env;
    std::optional<std::string> want;
  } cases[] = {
      {{"HOME=/home/u"}, "/home/u/.local/share"},
      {{"HOME=/home/u", "localappdata=/l"}, "/l"},
      {{"HOME=/home/u", "XDG_DATA_HOME=/x"}, "/x"},
      {{"HOME=/home/u", "XDG_DATA_HOME=rel"}, "/home/u/.local/share"},
      {{"HOME=relative"}, std::nullopt},
      {{"HOME="}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(internal::LocalAppData(c.env), c.want) << ::testing::PrintToString(c.env);
}

TEST(Environment, BuiltForTheUser) {
  // The last field is the login shell; left empty, it becomes /bin/sh in the environment.
  internal::Account a{1000, 1000, "ann", "/home/ann", ""};
  EXPECT_THAT(internal::UserEnvironment(a, "", false),
              ElementsAre("HOME=/home/ann", "USER=ann", "LOGNAME=ann", "SHELL=/bin/sh",
                          "PATH=/usr/local/bin:/usr/bin:/bin"));
  a.shell = "/bin/bash";
  // The bus address is built from the runtime folder, as "unix:path=" plus the folder plus "/bus".
  // Without a folder, as in the call above, neither variable appears.
  EXPECT_THAT(internal::UserEnvironment(a, "/run/user/1000", true),
              ElementsAre("HOME=/home/ann", "USER=ann", "LOGNAME=ann", "SHELL=/bin/bash",
                          "PATH=/usr/local/bin:/usr/bin:/bin", "XDG_RUNTIME_DIR=/run/user/1000",
                          "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus"));
}

TEST(Environment, HelperArgs) {
  const std::vector<std::string> none;
  EXPECT_THAT(internal::HelperArgs(none, "/h/.local/share/Kestrilon"),
              ElementsAre("--log-dir", "/h/.local/share/Kestrilon/logs"));
  const std::vector<std::string> some = {"session-helper", "--team", "blue"};
  EXPECT_THAT(internal::HelperArgs(some, "/a"),
              ElementsAre("session-helper", "--team", "blue", "--log-dir", "/a/logs"));
  // The caller's arguments must stay as they were: NewLauncher's function reuses one set of
  // options, and a changed list would gain another --log-dir pair with each launch.
  EXPECT_EQ(some.size(), 3u);
}

TEST(TailBuffer, KeepsTheLastBytes) {
  // With room for four bytes, "ab" then "cde" makes five, so the oldest, 'a', falls out. Write
  // still returns the full input length, even for ten bytes of which four are kept.
  internal::TailBuffer small(4);
  EXPECT_EQ(small.Write("ab"), 2u);
  EXPECT_EQ(small.String(), "ab");
  EXPECT_EQ(small.Write("cde"), 3u);
  EXPECT_EQ(small.String(), "bcde");
  EXPECT_EQ(small.Write("0123456789"), 10u);
  EXPECT_EQ(small.String(), "6789");
  EXPECT_EQ(small.Write(""), 0u);
  EXPECT_EQ(small.String(), "6789");
}

}  // namespace
}  // namespace klev::usersession

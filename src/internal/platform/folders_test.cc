/*
 * Checks where the product's folders land for a given user and environment, and what modes they
 * get on disk. The in-process tests pass a made-up FolderSources to Folders::Resolve, so the real
 * environment and user ids of the test process have no influence on the expected paths.
 * Folders::Process keeps its first answer for the life of a process, so the AsUsers tests start a
 * separate probe program for each combination of user and environment and compare the lines it
 * prints. Between these, IsDirectory and TightenOwnFolder run on real folders below a temporary
 * directory.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "internal/platform/platform.h"
#include "internal/platform/platform_testing.h"
#include "internal/testenv/paths.h"

namespace klev::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::ParseLines;
using testing::Value;
using testing::Values;

// The default passwd_home is what puts table cases without HOME under /home/u: the profile falls
// through USERPROFILE and HOME to the password database.
FolderSources Sources(uid_t uid, uid_t euid, std::map<std::string, std::string> env,
                      std::string passwd_home = "/home/u") {
  FolderSources s;
  s.uid = uid;
  s.euid = euid;
  s.passwd_home = std::move(passwd_home);
  // The lambda owns the moved map, so the returned FolderSources does not depend on the caller's.
  // A missing name gives nullopt, as std::getenv's null does in FolderSources::Process.
  s.getenv = [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  return s;
}

// Each case goes through the whole resolution. In "platform variables", XDG_DATA_HOME=/x decides
// the data home and so the state folder, LOCALAPPDATA=/l is the run folder's fallback, and
// PROGRAMDATA=/p heads the configuration list, which gives the second log folder: three variables,
// three different roots.
TEST(Folders, Tables) {
  struct Case {
    const char* name;
    // The two ids steer different folders: uid 0 selects /run as the fallback run folder, while
    // euid 0 is enough to make a system user. That is why the elevated user (1000, 0) has its
    // state in /var/lib but its run folder at home.
    uid_t uid, euid;
    std::map<std::string, std::string> env;
    std::string state;
    // Order counts, since ElementsAreArray compares position by position: the data home's logs
    // come first, then those of the first configuration folder. When both are the same path, one
    // entry remains.
    std::vector<std::string> logs;
    std::string run;
    bool system;
  } cases[] = {
      {"user without overrides", 1000, 1000, {{"HOME", "/home/u"}},
       "/home/u/.local/share/Kestrilon",
       {"/home/u/.local/share/Kestrilon/logs", "/var/lib/Kestrilon/logs"},
       "/home/u/.local/share/Kestrilon", false},
      {"root without overrides", 0, 0, {{"HOME", "/root"}},
       "/var/lib/Kestrilon",
       {"/root/.local/share/Kestrilon/logs", "/var/lib/Kestrilon/logs"},
       "/run/Kestrilon", true},
      {"elevated user", 1000, 0, {{"HOME", "/home/u"}},
       "/var/lib/Kestrilon",
       {"/home/u/.local/share/Kestrilon/logs", "/var/lib/Kestrilon/logs"},
       "/home/u/.local/share/Kestrilon", true},
      {"relative data home falls back to LocalAppData", 1000, 1000,
       {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "data"}},
       "/home/u/.local/share/Kestrilon",
       {"/home/u/.local/share/Kestrilon/logs", "/var/lib/Kestrilon/logs"},
       "/home/u/.local/share/Kestrilon", false},
      {"absolute data home", 1000, 1000, {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/d//x/"}},
       "/d/x/Kestrilon", {"/d/x/Kestrilon/logs", "/var/lib/Kestrilon/logs"}, "/d/x/Kestrilon",
       false},
      {"two configuration folders", 0, 0,
       {{"HOME", "/root"}, {"XDG_CONFIG_DIRS", "/etc/one:/etc/two"}},
       "/etc/one/Kestrilon", {"/root/.local/share/Kestrilon/logs", "/etc/one/Kestrilon/logs"},
       "/run/Kestrilon", true},
      {"relative and repeated configuration entries", 0, 0,
       {{"XDG_CONFIG_DIRS", "rel::/etc/two:/etc/two"}},
       "/etc/two/Kestrilon", {"/home/u/.local/share/Kestrilon/logs", "/etc/two/Kestrilon/logs"},
       "/run/Kestrilon", true},
      {"only relative configuration entries", 0, 0, {{"XDG_CONFIG_DIRS", "a;b:c"}},
       "/var/lib/Kestrilon", {"/home/u/.local/share/Kestrilon/logs", "/var/lib/Kestrilon/logs"},
       "/run/Kestrilon", true},
      {"equal log folders", 1000, 1000, {{"XDG_DATA_HOME", "/srv/k"}, {"XDG_CONFIG_DIRS", "/srv/k"}},
       "/srv/k/Kestrilon", {"/srv/k/Kestrilon/logs"}, "/srv/k/Kestrilon", false},
      {"runtime directory", 1000, 1000, {{"XDG_RUNTIME_DIR", "/run/user/1000"}},
       "/home/u/.local/share/Kestrilon",
       {"/home/u/.local/share/Kestrilon/logs", "/var/lib/Kestrilon/logs"},
       "/run/user/1000/Kestrilon", false},
      {"relative runtime directory is never used", 0, 0, {{"XDG_RUNTIME_DIR", "tmp"}},
       "/var/lib/Kestrilon", {"/home/u/.local/share/Kestrilon/logs", "/var/lib/Kestrilon/logs"},
       "/run/Kestrilon", true},
      {"platform variables", 1000, 1000,
       {{"LOCALAPPDATA", "/l"}, {"PROGRAMDATA", "/p"}, {"XDG_DATA_HOME", "/x"}},
       "/x/Kestrilon", {"/x/Kestrilon/logs", "/p/Kestrilon/logs"}, "/l/Kestrilon", false},
      {"user profile placeholder", 1000, 1000,
       {{"USERPROFILE", "/prof"}, {"XDG_DATA_HOME", "%USERPROFILE%/data"}},
       "/prof/data/Kestrilon", {"/prof/data/Kestrilon/logs", "/var/lib/Kestrilon/logs"},
       "/prof/data/Kestrilon", false},
      {"relative program data", 0, 0, {{"PROGRAMDATA", "p"}, {"HOME", "/root"}},
       "/var/lib/Kestrilon", {"/root/.local/share/Kestrilon/logs", "/var/lib/Kestrilon/logs"},
       "/run/Kestrilon", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folders f = Folders::Resolve(Sources(c.uid, c.euid, c.env));
    EXPECT_EQ(f.StateDir(), c.state);
    // The same expected value serves both calls because ConfigDir returns StateDir.
    EXPECT_EQ(f.ConfigDir(), c.state);
    EXPECT_THAT(f.LogDirs(), ElementsAreArray(c.logs));
    EXPECT_EQ(f.RunDir(), c.run);
    EXPECT_EQ(f.system_user(), c.system);
  }
}

// Without XDG_CONFIG_DIRS the list is program data, then roaming data. In the second half
// XDG_CONFIG_HOME equals the /var/lib default of program data, so AddOnce drops the repeat and one
// entry is left.
TEST(Folders, ConfigurationListFallsBackToProgramAndRoamingData) {
  Folders f = Folders::Resolve(Sources(1000, 1000, {{"APPDATA", "/roam"}}));
  EXPECT_THAT(f.config_dirs(), ElementsAre("/var/lib", "/roam"));
  f = Folders::Resolve(Sources(1000, 1000, {{"XDG_CONFIG_HOME", "/var/lib"}}));
  EXPECT_THAT(f.config_dirs(), ElementsAre("/var/lib"));
}

// With an empty environment the password database supplies the profile. When that is empty too the
// profile becomes "/", so the state path starts directly at the root instead of being relative.
TEST(Folders, HomeFromPasswordDatabaseThenRoot) {
  Folders f = Folders::Resolve(Sources(1000, 1000, {}, "/from/passwd"));
  EXPECT_EQ(f.StateDir(), "/from/passwd/.local/share/Kestrilon");
  f = Folders::Resolve(Sources(1000, 1000, {}, ""));
  EXPECT_EQ(f.StateDir(), "/.local/share/Kestrilon");
}

// IsDirectory uses stat, which follows links: a link to a folder counts as one, while a dangling
// link fails like a missing path. The empty path is a failed stat as well, hence false.
TEST(Folders, IsDirectory) {
  testing::TempDir dir;
  std::ofstream(dir.Path("file")) << "x";
  std::filesystem::create_directory(dir.Path("sub"));
  std::filesystem::create_directory_symlink(dir.Path("sub"), dir.Path("link"));
  std::filesystem::create_symlink(dir.Path("gone"), dir.Path("dangling"));
  EXPECT_TRUE(IsDirectory(dir.path()));
  EXPECT_TRUE(IsDirectory(dir.Path("sub")));
  EXPECT_TRUE(IsDirectory(dir.Path("link")));
  EXPECT_FALSE(IsDirectory(dir.Path("file")));
  EXPECT_FALSE(IsDirectory(dir.Path("missing")));
  EXPECT_FALSE(IsDirectory(dir.Path("dangling")));
  EXPECT_FALSE(IsDirectory(""));
}

// Only an own folder that allows more than the mode changes, and only by
// losing bits.
TEST(Folders, TightenOwnFolder) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    // The result is before & 0755 for an own folder. 01777 gives 0755, so the sticky bit goes too,
    // and 0700 stays 0700 because the mask never adds bits.
    mode_t before, want;
    bool other_owner = false;
  } cases[] = {
      {"more open", 0777, 0755},
      {"as made", 0755, 0755},
      {"stricter", 0700, 0700},
      {"sticky and open", 01777, 0755},
      {"another user's", 0777, 0777, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = dir.Path(c.name);
    ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
    // mkdir's mode is cut by the umask, so chmod sets the exact starting bits.
    ASSERT_EQ(::chmod(p.c_str(), c.before), 0);
    // Giving a folder away needs privilege. GTEST_SKIP leaves the whole test function, so this
    // case stands last in the table, after the cases that need no such right.
    if (c.other_owner && ::chown(p.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "needs root";
    // False means no error. A folder of another owner also reports success; it is merely left as
    // it was.
    EXPECT_FALSE(TightenOwnFolder(p, 0755));
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file type from st_mode but keeps the set-id and sticky bits, so a
    // leftover sticky bit would show.
    EXPECT_EQ(st.st_mode & 07777, c.want);
  }
  // A link is not followed: what it points at keeps its mode.
  std::string target = dir.Path("target");
  ASSERT_EQ(::mkdir(target.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0777), 0);
  std::filesystem::create_directory_symlink(target, dir.Path("link"));
  // lstat sees the link itself, which is no directory, so the function returns before chmod, a
  // call that would follow the link to the target.
  EXPECT_FALSE(TightenOwnFolder(dir.Path("link"), 0700));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
}

// The probe as root, as a real unprivileged user and as that user elevated,
// each with an environment of the test's own.
class AsUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "these tests create users and switch to them";
    probe_ = testing::InstallForAll(PLATFORM_PROBE, bin_);
    ::chmod(work_.path().c_str(), 0777);
  }

  // Runs the probe behind a prefix that switches the user or sets a umask, and returns its output
  // as key and value lines. The probe has to exit with 0 even when creating the folder fails,
  // because that failure is read from its "create" line.
  std::multimap<std::string, std::string> Probe(std::vector<std::string> prefix,
                                                std::vector<std::string> env,
                                                bool create = false) {
    std::vector<std::string> argv = std::move(prefix);
    // env -i comes after the prefix, so variables set by runuser or inherited from the test are
    // cleared as well and the probe sees just the listed ones.
    argv.insert(argv.end(), {"env", "-i"});
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(probe_);
    if (create) argv.push_back("create-run-dir");
    auto o = testing::Run(argv);
    EXPECT_TRUE(o.Exited0()) << o.out;
    return ParseLines(o.out);
  }

  // work_ is opened to 0777 so that the unprivileged user can create folders in it. bin_ is not
  // opened that way, and the last run folder check relies on the user being refused there.
  testing::TempDir bin_, work_;
  std::string probe_;
};

TEST_F(AsUsers, DirectoriesByUser) {
  testing::TestUser user;
  std::string home = work_.Path("home");
  std::string uid = std::to_string(user.uid());
  std::vector<std::string> env = {"HOME=" + home, "PROGRAMDATA=" + work_.Path("pd")};

  // Real and effective uid are both 0 here: state goes to program data and the run folder to /run.
  auto root = Probe({}, env);
  EXPECT_EQ(Value(root, "state"), work_.Path("pd/Kestrilon"));
  EXPECT_EQ(Value(root, "config"), work_.Path("pd/Kestrilon"));
  EXPECT_THAT(Values(root, "log"),
              ElementsAre(home + "/.local/share/Kestrilon/logs", work_.Path("pd/Kestrilon/logs")));
  EXPECT_EQ(Value(root, "run"), "/run/Kestrilon");
  EXPECT_EQ(Value(root, "system"), "true");

  // PROGRAMDATA is set for this user too, yet the state stays in the home folder, because a user
  // who is not a system user takes the data home.
  auto plain = Probe({"runuser", "-u", user.name(), "--"}, env);
  EXPECT_EQ(Value(plain, "state"), home + "/.local/share/Kestrilon");
  EXPECT_EQ(Value(plain, "run"), home + "/.local/share/Kestrilon");
  EXPECT_EQ(Value(plain, "system"), "false");

  // setpriv splits the ids: the effective uid 0 moves the state to program data, while the real
  // uid keeps the run folder in the user's home.
  auto elevated = Probe({"setpriv", "--ruid=" + uid, "--euid=0", "--"}, env);
  EXPECT_EQ(Value(elevated, "state"), work_.Path("pd/Kestrilon"));
  EXPECT_EQ(Value(elevated, "run"), home + "/.local/share/Kestrilon");
  EXPECT_EQ(Value(elevated, "system"), "true");
}

TEST_F(AsUsers, RunDirIsCreatedForEveryUserToReachOnlyByRoot) {
  testing::TestUser user;
  for (const char* d : {"rt", "uhome"}) {
    std::string p = work_.Path(d);
    ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
    // With mode 0700 the owner alone has permission bits, so the folder must belong to the user
    // before the probe can create anything in it.
    ASSERT_EQ(::chown(p.c_str(), user.uid(), 0), 0);
  }
  // A strict umask, as a service may have; the modes are set whatever it is.
  std::vector<std::string> as_user = {"runuser", "-u", user.name(), "--", "sh", "-c",
                                      "umask 077; exec \"$@\"", "sh"};
  // The trailing "sh" becomes $0, so "$@" is exactly the probe command. Under umask 077 a mkdir
  // with 0755 yields 0700; the chmod after it in CreateRunDir is what restores 0755.
  std::vector<std::string> as_root = {"sh", "-c", "umask 077; exec \"$@\"", "sh"};
  // The run folder must be the last entry of made, since the check that loosens it takes
  // made.back().
  struct Case {
    const char* who;
    std::vector<std::string> prefix, env;
    // The folders the call makes, with their modes and owner.
    std::vector<std::pair<std::string, unsigned>> made;
    uid_t owner;
  } cases[] = {
      // Root's run folder holds the pipe folder every user dials.
      {"root", as_root,
       {"HOME=" + work_.Path("home"), "LOCALAPPDATA=" + work_.Path("a/b"),
        "XDG_RUNTIME_DIR=" + work_.Path("a/b")},
       {{"a", 0700}, {"a/b", 0700}, {"a/b/Kestrilon", 0755}},
       0},
      {"a user with a runtime folder", as_user,
       {"HOME=" + work_.Path("home"), "XDG_RUNTIME_DIR=" + work_.Path("rt")},
       {{"rt/Kestrilon", 0700}},
       user.uid()},
      // Without one the run folder is the state folder in LocalAppData.
      {"a user without a runtime folder", as_user,
       {"HOME=" + work_.Path("uhome")},
       {{"uhome/.local", 0700}, {"uhome/.local/share", 0700},
        {"uhome/.local/share/Kestrilon", 0700}},
       user.uid()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    auto out = Probe(c.prefix, c.env, true);
    EXPECT_EQ(Value(out, "create"), "ok");
    for (const auto& [folder, mode] : c.made) {
      struct stat st {};
      ASSERT_EQ(::stat(work_.Path(folder).c_str(), &st), 0) << folder;
      // Parents are made with 0700 even for root, whose 0755 applies to the last folder alone.
      EXPECT_EQ(st.st_mode & 07777, mode) << folder;
      EXPECT_EQ(st.st_uid, c.owner) << folder;
    }
    // A second call finds the folder.
    EXPECT_EQ(Value(Probe(c.prefix, c.env, true), "create"), "ok");
    // One an earlier version left more open gets its mode again; the
    // folders above it keep theirs.
    const auto& [leaf, leaf_mode] = c.made.back();
    // The folder now exists, so the next call takes the TightenOwnFolder branch: 0777 & 0755 gives
    // 0755 for root, and 0777 & 0700 gives 0700 for a user.
    ASSERT_EQ(::chmod(work_.Path(leaf).c_str(), 0777), 0);
    EXPECT_EQ(Value(Probe(c.prefix, c.env, true), "create"), "ok");
    struct stat st {};
    ASSERT_EQ(::stat(work_.Path(leaf).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, leaf_mode) << leaf;
  }

  // A user cannot create it where it has no right to.
  auto out = Probe({"runuser", "-u", user.name(), "--"}, {"XDG_RUNTIME_DIR=" + bin_.path()}, true);
  // The parent folders exist, so their mkdir fails with EEXIST and is passed over; the refusal
  // comes from creating the last folder.
  EXPECT_THAT(Value(out, "create"), ::testing::HasSubstr("permission denied"));
}

}  // namespace
}  // namespace klev::platform

namespace klev::platform {
namespace {

TEST(Platform, SentinelsAndLegacyTask) {
  EXPECT_EQ(ErrNoop.Message(), "platform: noop");
  EXPECT_EQ(ErrUnimplemented.Message(), "platform: unimplemented");
  EXPECT_EQ(ErrUnsupported.Message(), "platform: unsupported");
  // False in a successful result means that there was no task to remove, which is not an error.
  auto removed = RemoveLegacyUserTask(base::Background());
  ASSERT_TRUE(removed.ok());
  EXPECT_FALSE(*removed);
}

}  // namespace
}  // namespace klev::platform

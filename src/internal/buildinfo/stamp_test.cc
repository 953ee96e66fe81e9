// The build stamp (cmake/buildstamp.cmake) over scratch git repositories:
// the values two build trees of one commit take, tags, a dirty tree, a tree
// without git metadata, given values and the development build.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "internal/testenv/testenv.h"
#include "internal/testenv/paths.h"

namespace klev::buildinfo {
namespace {

namespace fs = std::filesystem;

// The command's standard output and error, and whether it succeeded.
std::pair<bool, std::string> Sh(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return {false, "popen failed"};
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = pclose(p);
  return {status == 0, out};
}

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::map<std::string, std::string> Fields(const fs::path& stampTxt) {
  std::map<std::string, std::string> out;
  std::istringstream in(Read(stampTxt));
  for (std::string line; std::getline(in, line);)
    if (auto eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  return out;
}

class StampTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "klev-stamp-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    src_ = dir_ / "src";
    fs::create_directories(src_);
    std::ofstream(src_ / "CMakeLists.txt") << "project(x)\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // git in the scratch source tree, with a fixed identity and commit time
  // and no configuration of the machine or the user.
  std::string Git(const std::string& args) {
    auto [ok, out] = Sh("cd '" + src_.string() + "' && " + KLEV_GIT + " " + args);
    EXPECT_TRUE(ok) << args << ": " << out;
    return out;
  }
  void Commit(const std::string& content) {
    std::ofstream(src_ / "file.txt") << content;
    Git("add -A");
    Git("commit -q -m commit");
  }
  std::string Head() {
    std::string h = Git("rev-parse --short=7 HEAD");
    return h.substr(0, h.find('\n'));
  }

  // Stamps into the build tree `tree`; returns its stamp.txt fields.
  std::map<std::string, std::string> Stamp(const std::string& tree, const std::string& extra = "") {
    fs::path out = dir_ / tree;
    auto [ok, text] = Sh(std::string(KLEV_CMAKE) + " -DSOURCE_DIR='" + src_.string() +
                         "' -DOUTPUT_DIR='" + out.string() + "' -DPROJECT_VERSION=0.1.0 -DGIT=" +
                         KLEV_GIT + " " + extra + " -P '" + KLEV_SOURCE_DIR +
                         "/cmake/buildstamp.cmake'");
    EXPECT_TRUE(ok) << text;
    return Fields(out / "stamp.txt");
  }

  testenv::ScopedEnv global_{"GIT_CONFIG_GLOBAL", "/dev/null"};
  testenv::ScopedEnv system_{"GIT_CONFIG_NOSYSTEM", "1"};
  testenv::ScopedEnv name_{"GIT_AUTHOR_NAME", "t"};
  testenv::ScopedEnv email_{"GIT_AUTHOR_EMAIL", "t@example.com"};
  testenv::ScopedEnv cname_{"GIT_COMMITTER_NAME", "t"};
  testenv::ScopedEnv cemail_{"GIT_COMMITTER_EMAIL", "t@example.com"};
  // A committer in another zone: the stamp is the same instant in UTC.
  testenv::ScopedEnv date_{"GIT_COMMITTER_DATE", "2026-09-24T23:03:29+02:00"};
  testenv::ScopedEnv epoch_{"SOURCE_DATE_EPOCH", std::nullopt};
  fs::path dir_, src_;
};

TEST_F(StampTest, TwoBuildTreesOfOneCommitAgree) {
  Git("init -q");
  Commit("one");
  auto a = Stamp("build-a");
  auto b = Stamp("build-b", "-DANNOUNCE=ON");
  EXPECT_EQ(a["version"], "0.1.0-g" + Head());
  EXPECT_EQ(a["released_at"], "2026-09-24T21:03:29Z");
  EXPECT_EQ(a["source"], "git");
  EXPECT_EQ(a, b);
  EXPECT_EQ(Read(dir_ / "build-a/stamp.cc"), Read(dir_ / "build-b/stamp.cc"));
  EXPECT_NE(Read(dir_ / "build-a/stamp.cc").find("kVersion[] = \"0.1.0-g" + Head() + "\";"),
            std::string::npos);

  // Stamping the unchanged checkout again leaves the file alone, so
  // nothing recompiles; the files written on the way are gone.
  fs::path cc = dir_ / "build-a/stamp.cc";
  fs::last_write_time(cc, fs::last_write_time(cc) - std::chrono::hours(1));
  auto before = fs::last_write_time(cc);
  EXPECT_EQ(Stamp("build-a"), a);
  EXPECT_EQ(fs::last_write_time(cc), before);
  EXPECT_FALSE(fs::exists(dir_ / "build-a/stamp.cc.new"));

  // A new commit changes it.
  testenv::ScopedEnv later("GIT_COMMITTER_DATE", "2026-09-25T08:00:00Z");
  Commit("two");
  auto c = Stamp("build-a");
  EXPECT_EQ(c["version"], "0.1.0-g" + Head());
  EXPECT_EQ(c["released_at"], "2026-09-25T08:00:00Z");
  EXPECT_NE(fs::last_write_time(cc), before);
}

TEST_F(StampTest, TagsAndADirtyTree) {
  Git("init -q");
  Commit("one");
  Git("tag v1.2.3");
  EXPECT_EQ(Stamp("b")["version"], "1.2.3");
  Commit("two");
  EXPECT_EQ(Stamp("b")["version"], "1.2.3-1-g" + Head());
  Git("tag release-7");
  EXPECT_EQ(Stamp("b")["version"], "release-7");

  // A change to a tracked file, staged or not, marks the build; a new
  // untracked file (a build tree inside the checkout) does not.
  std::ofstream(src_ / "untracked.txt") << "x";
  EXPECT_EQ(Stamp("b")["version"], "release-7");
  std::ofstream(src_ / "file.txt") << "changed";
  auto dirty = Stamp("b");
  EXPECT_EQ(dirty["version"], "release-7-dirty");
  EXPECT_EQ(dirty["released_at"], "2026-09-24T21:03:29Z");
  Git("add file.txt");
  EXPECT_EQ(Stamp("b")["version"], "release-7-dirty");
  Git("checkout -q HEAD -- file.txt");
  EXPECT_EQ(Stamp("b")["version"], "release-7");
}

TEST_F(StampTest, UntaggedDirtyTree) {
  Git("init -q");
  Commit("one");
  std::ofstream(src_ / "file.txt") << "changed";
  EXPECT_EQ(Stamp("b")["version"], "0.1.0-g" + Head() + "-dirty");
}

TEST_F(StampTest, NoGitMetadataFallsBackToTheProjectVersion) {
  // The scratch tree lies outside any repository; a tree inside another
  // repository is not that repository's checkout either.
  fs::last_write_time(src_ / "CMakeLists.txt",
                      fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
  auto plain = Stamp("b");
  EXPECT_EQ(plain["version"], "0.1.0-nogit");
  EXPECT_EQ(plain["source"], "nogit");
  EXPECT_EQ(plain["released_at"].size(), 20u) << plain["released_at"];
  EXPECT_EQ(Stamp("c"), plain);

  {
    testenv::ScopedEnv epoch("SOURCE_DATE_EPOCH", "1790283809");
    EXPECT_EQ(Stamp("b")["released_at"], "2026-09-24T21:03:29Z");
  }

  fs::path inner = src_;
  src_ = dir_;
  Git("init -q");
  Commit("outer");
  src_ = inner;
  EXPECT_EQ(Stamp("d")["version"], "0.1.0-nogit");

  // A checkout without git installed says the same.
  auto noGit = Sh(std::string(KLEV_CMAKE) + " -DSOURCE_DIR='" + src_.string() + "' -DOUTPUT_DIR='" +
                  (dir_ / "e").string() + "' -DPROJECT_VERSION=0.1.0 -DANNOUNCE=ON -P '" +
                  KLEV_SOURCE_DIR + "/cmake/buildstamp.cmake'");
  ASSERT_TRUE(noGit.first) << noGit.second;
  EXPECT_NE(noGit.second.find("no git metadata"), std::string::npos) << noGit.second;
  EXPECT_EQ(Fields(dir_ / "e/stamp.txt")["version"], "0.1.0-nogit");
}

TEST_F(StampTest, GivenValuesAndTheDevelopmentBuild) {
  Git("init -q");
  Commit("one");
  auto given = Stamp("b", "-DVERSION=0.70.0 -DDATE=2026-01-02T03:04:05Z");
  EXPECT_EQ(given["version"], "0.70.0");
  EXPECT_EQ(given["released_at"], "2026-01-02T03:04:05Z");
  EXPECT_EQ(given["source"], "given");
  // A given version alone is dated by the commit.
  EXPECT_EQ(Stamp("b", "-DVERSION=0.70.0")["released_at"], "2026-09-24T21:03:29Z");
  // Any character of a given version stays in one C string.
  Stamp("b", "'-DVERSION=1.0 \"q\" \\x'");
  EXPECT_NE(Read(dir_ / "b/stamp.cc").find("kVersion[] = \"1.0 \\\"q\\\" \\\\x\";"), std::string::npos)
      << Read(dir_ / "b/stamp.cc");

  // A development build is unstamped: the program falls back to its
  // development version and start time.
  auto dev = Stamp("b", "-DDEVELOPMENT=ON");
  EXPECT_EQ(dev["version"], "");
  EXPECT_EQ(dev["released_at"], "");
  EXPECT_EQ(dev["source"], "development");
  EXPECT_NE(Read(dir_ / "b/stamp.cc").find("kVersion[] = \"\";"), std::string::npos);
}

}  // namespace
}  // namespace klev::buildinfo

#include "base/file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>

namespace klev::base {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("klev-file-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(FileTest, AtomicWriteSetsModeAndReplaces) {
  fs::path p = dir_ / "state.json";
  ASSERT_FALSE(WriteFileAtomic(p, "one", 0600));
  ASSERT_FALSE(WriteFileAtomic(p, "two", 0644));
  EXPECT_EQ(*ReadFile(p), "two");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // No temporary files are left behind.
  int n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_)) ++n;
  EXPECT_EQ(n, 1);
}

TEST_F(FileTest, AtomicWriteReplacesSymlinkInsteadOfFollowing) {
  fs::path target = dir_ / "target";
  ASSERT_FALSE(WriteFileAtomic(target, "keep", 0600));
  fs::path link = dir_ / "link";
  fs::create_symlink(target, link);
  ASSERT_FALSE(WriteFileAtomic(link, "new", 0600));
  EXPECT_EQ(*ReadFile(target), "keep");
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(*ReadFile(link), "new");
}

TEST_F(FileTest, ErrorsNameOpAndPathAndMatchSentinels) {
  auto r = ReadFile(dir_ / "missing");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "open " + (dir_ / "missing").string() + ": no such file or directory");
  EXPECT_TRUE(Is(r.error(), ErrNotExist));
  EXPECT_FALSE(Is(r.error(), ErrPermission));
  ASSERT_NE(As<PathError>(r.error()), nullptr);
  EXPECT_EQ(As<PathError>(r.error())->op(), "open");

  Error e = WriteFileAtomic(dir_ / "no" / "such" / "dir", "x", 0600);
  EXPECT_TRUE(Is(e, ErrNotExist));
}

// Sets a file's (or a link's own) modification time to seconds ago.
void Age(const fs::path& p, int seconds) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST_F(FileTest, AtomicWriteKilledMidwayLeavesTargetWholeAndNextWriteRemovesStaleTemporaries) {
  fs::path p = dir_ / "state.json";
  const std::string a(256 << 10, 'a'), b(256 << 10, 'b');
  ASSERT_FALSE(WriteFileAtomic(p, a, 0600));
  std::mt19937 rng(13);
  for (int round = 0; round < 40; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) (void)WriteFileAtomic(p, i % 2 ? a : b, 0600);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    auto got = ReadFile(p);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    ASSERT_TRUE(*got == a || *got == b) << "round " << round << ": " << got->size() << " bytes";
  }

  // Whatever the kills left, plus one of each kind the clean-up must tell apart.
  const std::string own_old = ".state.json.tmp-0123abcd", own_young = ".state.json.tmp-89abcdef",
                    other = ".other.json.tmp-0123abcd", unlike = ".state.json.tmp-notours",
                    link = ".state.json.tmp-deadbeef";
  for (const auto& n : {own_old, own_young, other, unlike})
    ASSERT_FALSE(WriteFileAtomic(dir_ / n, "x", 0600));
  fs::create_symlink(p, dir_ / link);
  for (const auto& n : Names(dir_))
    if (n != own_young) Age(dir_ / n, 120);
  // Temporaries the kills left (most runs leave some) must go as well.

  ASSERT_FALSE(WriteFileAtomic(p, "done", 0600));
  EXPECT_EQ(*ReadFile(p), "done");
  std::set<std::string> want = {"state.json", own_young, other, unlike, link};
  EXPECT_EQ(Names(dir_), want);
}

}  // namespace
}  // namespace klev::base

/*
 * Runs the atomic write, the temporary-file object and the sweeps on a real file system, and
 * judges them largely by listing the folder afterwards. The fixture gives each test an empty
 * folder and removes it at the end. Two tests fork a child that writes in an endless loop and kill
 * it at a random moment, since a sudden death can leave a temporary that is unlocked but still
 * present.
 */
#include "base/file.h"

#include <gtest/gtest.h>
#include <dirent.h>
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
    // The process id keeps test programs running at once apart. An id can come round again, so
    // leftovers go first, because tests here compare whole folder listings.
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

  // The sweep ahead of the write ignores a folder it cannot open; creating the temporary then
  // fails with ENOENT, which is found through the path error's cause.
  Error e = WriteFileAtomic(dir_ / "no" / "such" / "dir", "x", 0600);
  EXPECT_TRUE(Is(e, ErrNotExist));
}

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST_F(FileTest, AtomicWriteKilledMidwayLeavesTargetWholeAndNextWriteRemovesStaleTemporaries) {
  fs::path p = dir_ / "state.json";
  // Two fills of 256 KiB, so that a torn or mixed file would match neither.
  const std::string a(256 << 10, 'a'), b(256 << 10, 'b');
  ASSERT_FALSE(WriteFileAtomic(p, a, 0600));
  std::mt19937 rng(13);
  for (int round = 0; round < 40; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child never leaves this loop, so it cannot return into the test framework and remove
      // the folder the parent still uses.
      for (int i = 0;; ++i) (void)WriteFileAtomic(p, i % 2 ? a : b, 0600);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    ::kill(pid, SIGKILL);
    int status = 0;
    // Once the child is reaped its descriptors are closed and its lock is gone, and no late rename
    // can change the target under the read below.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    auto got = ReadFile(p);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    ASSERT_TRUE(*got == a || *got == b) << "round " << round << ": " << got->size() << " bytes";
  }

  // Whatever the kills left, plus one of each kind the clean-up must tell
  // apart: a live writer's (still locked), another target's, a name outside
  // the scheme and a link.
  auto live = TempFile::Create(p);
  // live is locked in this same process, yet the sweep still meets the lock: flock belongs to the
  // open file description, and the sweep opens the file anew.
  ASSERT_TRUE(live.ok()) << live.error().Message();
  const std::string own_young = fs::path(live->path()).filename().string();
  // own_old fits the scheme and nobody holds it. In unlike, "notours" is seven characters and not
  // hex; link has a fitting name but is no regular file.
  const std::string own_old = ".state.json.tmp-0123abcd", other = ".other.json.tmp-0123abcd",
                    unlike = ".state.json.tmp-notours", link = ".state.json.tmp-deadbeef";
  // These are written as targets of their own, so each is complete and unlocked when the call
  // returns, like a dead writer's.
  for (const auto& n : {own_old, other, unlike}) ASSERT_FALSE(WriteFileAtomic(dir_ / n, "x", 0600));
  fs::create_symlink(p, dir_ / link);

  ASSERT_FALSE(WriteFileAtomic(p, "done", 0600));
  EXPECT_EQ(*ReadFile(p), "done");
  std::set<std::string> want = {"state.json", own_young, other, unlike, link};
  EXPECT_EQ(Names(dir_), want);

  // A start-up sweep takes every dead writer's temporary, whatever its target.
  EXPECT_EQ(SweepTemporaries(dir_), 1);
  want.erase(other);
  EXPECT_EQ(Names(dir_), want);
  { TempFile ended = std::move(*live); }  // the live writer ends without committing
  EXPECT_FALSE(Names(dir_).contains(own_young));
}

// A child writes temporaries and renames them in a loop, as every atomic
// writer does; after each kill a sweep leaves no temporary and the target is
// always whole.
TEST_F(FileTest, SweepAfterKilledWritersLeavesNoTemporary) {
  fs::path p = dir_ / "service.key";
  const std::string a(64 << 10, 'a'), b(64 << 10, 'b');
  ASSERT_FALSE(WriteFileAtomic(p, a, 0600));
  std::mt19937 rng(7);
  int leftovers = 0;
  for (int round = 0; round < 30; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) {
        // Used directly, TempFile does no sweep of its own, so what a kill leaves stays until the
        // parent sweeps.
        auto t = TempFile::Create(p);
        // Each failing step has its own exit code, which the parent prints if the child ended by
        // itself; _exit skips the exit handlers copied from the parent.
        if (!t.ok()) _exit(2);
        const std::string& data = i % 2 ? a : b;
        if (::write(t->fd(), data.data(), data.size()) != static_cast<ssize_t>(data.size())) _exit(3);
        if (::fsync(t->fd()) != 0 || t->Close()) _exit(4);
        if (::rename(t->path().c_str(), p.c_str()) != 0) _exit(5);
        t->Committed();
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 4000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed with " << WEXITSTATUS(status);
    leftovers += static_cast<int>(Names(dir_).size()) - 1;
    SweepTemporaries(dir_);
    EXPECT_EQ(Names(dir_), std::set<std::string>{"service.key"}) << "round " << round;
    auto got = ReadFile(p);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    ASSERT_TRUE(*got == a || *got == b) << "round " << round << ": " << got->size() << " bytes";
  }
  RecordProperty("leftovers", leftovers);
}

TEST_F(FileTest, TemporaryIsPrivateWhateverTheUmaskAndGoesUnlessCommitted) {
  // With an empty umask the 0600 below can come only from the mode given at creation. The old mask
  // returns before the first assertion that could leave the test.
  mode_t old = ::umask(0);
  auto t = TempFile::Create(dir_ / "service.key");
  ::umask(old);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  std::string name = fs::path(t->path()).filename().string();
  EXPECT_TRUE(IsTemporaryOf(name, "service.key")) << name;
  EXPECT_TRUE(IsTemporaryName(name));
  struct stat st {};
  ASSERT_EQ(::stat(t->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Locked: no sweep takes a live writer's file.
  EXPECT_EQ(SweepTemporariesBelow(dir_), 0);
  { TempFile gone = std::move(*t); }
  EXPECT_TRUE(Names(dir_).empty());

  // A name needs at least 15 characters: the dot, one of the target, ".tmp-" and 8 digits;
  // ".tmp-0123abcd" has 13. With nine digits the last eight are "123abcde" and the five before
  // them "tmp-0", not the tag.
  struct Case {
    std::string name;
    bool temporary;
  } cases[] = {
      {".a.tmp-0123abcd", true},  {".service.key.tmp-ffffffff", true},
      {".tmp-0123abcd", false},   {"a.tmp-0123abcd", false},
      {".a.tmp-0123abc", false},  {".a.tmp-0123ABCD", false},
      {".a.tmp-0123abcde", false}, {".a.b.tmp-0123abcd", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsTemporaryName(c.name), c.temporary) << c.name;
  EXPECT_TRUE(IsTemporaryOf(".a.b.tmp-0123abcd", "a.b"));
  EXPECT_FALSE(IsTemporaryOf(".a.b.tmp-0123abcd", "a"));
}

// A sweep through a caller's folder descriptor leaves where that descriptor
// reads from alone: a listing after it still sees every entry.
TEST_F(FileTest, SweepAtKeepsTheCallersPositionInTheFolder) {
  ASSERT_FALSE(WriteFileAtomic(dir_ / "a.key", "a", 0600));
  ASSERT_FALSE(WriteFileAtomic(dir_ / ".b.key.tmp-0123abcd", "b", 0600));
  int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(SweepTemporariesAt(fd), 1);
  // A duplicate shares its reading position with fd, so had the sweep moved it, this listing would
  // start at the end and miss a.key. closedir closes the duplicate, not fd.
  DIR* d = ::fdopendir(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  ASSERT_NE(d, nullptr);
  std::set<std::string> seen;
  while (const dirent* e = ::readdir(d)) seen.insert(e->d_name);
  ::closedir(d);
  ::close(fd);
  EXPECT_TRUE(seen.contains("a.key"));
}

TEST_F(FileTest, SweepBelowReachesNestedFoldersButNotThroughLinks) {
  fs::create_directories(dir_ / "certificates" / "web");
  // A sibling of dir_, so TearDown does not reach it and the test removes it itself.
  fs::path outside = dir_.string() + "-outside";
  fs::create_directories(outside);
  ASSERT_FALSE(WriteFileAtomic(dir_ / "certificates" / "web" / ".service.key.tmp-0123abcd", "k", 0600));
  ASSERT_FALSE(WriteFileAtomic(dir_ / ".state.json.tmp-0123abcd", "s", 0600));
  ASSERT_FALSE(WriteFileAtomic(outside / ".x.tmp-0123abcd", "x", 0600));
  fs::create_directory_symlink(outside, dir_ / "certificates" / "linked");
  EXPECT_EQ(SweepTemporariesBelow(dir_), 2);
  EXPECT_TRUE(Names(dir_ / "certificates" / "web").empty());
  EXPECT_EQ(Names(outside), std::set<std::string>{".x.tmp-0123abcd"});
  fs::remove_all(outside);
}

}  // namespace
}  // namespace klev::base

#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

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

}  // namespace
}  // namespace klev::base

/*
 * Exercises ReadFile and WriteFile on real files. Each test gets a fresh directory under /tmp that
 * TearDown removes, with Path and Put naming and filling files in it. An empty base::Error means
 * success, which is why a good write is checked with ASSERT_FALSE.
 */
#include "crypto/internal/utils/file/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/file.h"

namespace klev::file {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this must be a writable array, not a pointer to a
    // literal.
    char tmpl[] = "/tmp/klev-file-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) { return (dir_ / name).string(); }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a test reads it.
  void Put(const std::string& name, const std::string& data) {
    std::ofstream(Path(name), std::ios::binary) << data;
  }
  fs::path dir_;
};

TEST_F(FileTest, ReadDropsByteOrderMark) {
  using namespace std::string_literals;
  // Literals are split after the mark because a hex escape takes in every hex digit that follows:
  // \xBFabc would be one escape. The s suffix keeps the NUL bytes.
  struct Case {
    std::string data, want;
  } cases[] = {
      {"\xEF\xBB\xBF"
       "abc",
       "abc"},
      {"\xFF\xFE\x00\x00"s
       "abcd",
       "abcd"},
      {"\xFE\xFF", ""},
      {"\xEF", "\xEF"},
      {"no mark", "no mark"},
  };
  for (const auto& c : cases) {
    Put("f", c.data);
    auto got = ReadFile(Path("f"));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(FileTest, StandardInputIsReadUnchanged) {
  Put("in",
      "\xEF\xBB\xBF"
      "abc");
  // Standard input belongs to the whole process, so the old descriptor is kept and put back before
  // an assertion on the result can leave the test.
  int saved = dup(STDIN_FILENO);
  int fd = open(Path("in").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  dup2(fd, STDIN_FILENO);
  close(fd);
  auto got = ReadFile("-");
  dup2(saved, STDIN_FILENO);
  close(saved);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got,
            "\xEF\xBB\xBF"
            "abc");
}

TEST_F(FileTest, MissingFileNamesPathOnce) {
  std::string p = Path("missing");
  auto got = ReadFile(p);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "error reading \"" + p + "\": no such file or directory");
  EXPECT_TRUE(base::Is(got.error(), base::ErrNotExist));
}

TEST_F(FileTest, WriteCreatesTruncatesAndSetsMode) {
  std::string p = Path("out");
  ASSERT_FALSE(WriteFile(p, "first content", 0644));
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  // Shorter than the first text, so a missing truncation would leave "short content".
  ASSERT_FALSE(WriteFile(p, "short", 0600));
  EXPECT_EQ(*ReadFile(p), "short");
  // The mode of the existing file is narrowed too.
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(FileTest, WriteRefusesSymbolicLink) {
  Put("target", "keep");
  fs::create_symlink(Path("target"), Path("link"));
  base::Error err = WriteFile(Path("link"), "secret", 0600);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "error writing " + Path("link") + ": too many levels of symbolic links");
  EXPECT_EQ(*ReadFile(Path("target")), "keep");
}

TEST_F(FileTest, WriteErrorNamesFile) {
  // The parent directories do not exist, so O_CREAT cannot help and open fails.
  std::string p = Path("no/such/dir");
  base::Error err = WriteFile(p, "x", 0600);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "error writing " + p + ": no such file or directory");
}

}  // namespace
}  // namespace klev::file

#include "base/regularfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace klev::base {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(OpenRegularFile, RefusesWhatIsNotARegularFileAndTouchesNothing) {
  fs::path dir = fs::temp_directory_path() / ("klev-regular-test-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::path target = dir / "target";
  std::ofstream(target) << "kept\n";
  ::chmod(target.c_str(), 0640);
  fs::create_symlink(target, dir / "link");
  fs::create_symlink(dir / "created", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  struct Case {
    fs::path path;
    std::string said;  // empty: opened
  } cases[] = {
      {dir / "link", "not a regular file (symbolic link)"},
      {dir / "dangling", "not a regular file (symbolic link)"},
      {dir / "fifo", "not a regular file (pipe)"},  // no reader: must not block
      {dir / "folder", "not a regular file (folder)"},
      {"/dev/null", "not a regular file (device)"},
      {dir / "new", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto fd = OpenRegularFile(c.path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (c.said.empty()) {
      ASSERT_TRUE(fd.ok()) << fd.error().Message();
      EXPECT_EQ(::write(fd->get(), "x", 1), 1) << "blocking writes";
      EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
      EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
      continue;
    }
    ASSERT_FALSE(fd.ok());
    EXPECT_EQ(fd.error().Message(), "open " + c.path.string() + ": " + c.said);
    EXPECT_TRUE(Is(fd.error(), ErrNotRegular));
  }
  EXPECT_EQ(Slurp(target), "kept\n");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));
  EXPECT_FALSE(fs::exists(dir / "created"));
  EXPECT_EQ(Slurp(dir / "new"), "x");
  // An existing file keeps its mode; O_TRUNC empties it.
  auto again = OpenRegularFile(target, O_WRONLY | O_TRUNC, 0600);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(Slurp(target), "");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace klev::base

/*
 * Exercises both openers on real files, links, a pipe and folders built in a scratch tree under
 * the system's temporary folder. Each test runs a table of paths in which an empty expected
 * message means the open must succeed, and then reads the tree back to show that the refused calls
 * changed nothing. The tree's name carries the process id, so test processes running side by side
 * do not share one.
 */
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

// A file that cannot be opened also reads as "", so an empty result alone does not prove that the
// file exists.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(OpenRegularFile, RefusesWhatIsNotARegularFileAndTouchesNothing) {
  fs::path dir = fs::temp_directory_path() / ("klev-regular-test-" + std::to_string(::getpid()));
  // A failed ASSERT returns before the clean-up at the end, so a tree left under the same process
  // id is cleared first.
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::path target = dir / "target";
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // first open.
  std::ofstream(target) << "kept\n";
  ::chmod(target.c_str(), 0640);
  fs::create_symlink(target, dir / "link");
  // The link's target does not exist: an open that followed the link with O_CREAT would make
  // "created", which is looked for after the loop.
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
    // O_CREAT and O_TRUNC are the flags that do damage when a link is followed: the first would
    // create a file, the second would empty "target".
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
  // The mode 0640 differs from the 0600 passed to each open, so a changed mode would show.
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

// root writes where another user may have planted a link on a folder of
// the path: no component is followed, the last one refused as before.
TEST(OpenRegularFileNoLinks, RefusesALinkOnAnyFolderOfThePath) {
  fs::path dir = fs::temp_directory_path() / ("klev-nolinks-test-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "real" / "sub");
  fs::create_directories(dir / "ok" / "sub");
  // The text is what O_TRUNC would destroy if the linked folder were followed; it is read back at
  // the end.
  std::ofstream(dir / "real" / "sub" / "diag.txt") << "root's\n";
  fs::create_symlink(dir / "real", dir / "linked");
  // Here the folders are real and only the last component is a link, which must give the "not a
  // regular file" message rather than the one about folders.
  fs::create_symlink(dir / "real" / "sub" / "diag.txt", dir / "ok" / "sub" / "last");
  struct Case {
    fs::path path;
    std::string said;  // empty: opened
  } cases[] = {
      {dir / "linked" / "sub" / "diag.txt",
       "open " + (dir / "linked" / "sub" / "diag.txt").string() +
           ": a folder of the path is a symbolic link (" + (dir / "linked").string() + ")"},
      {dir / "ok" / "sub" / "last",
       "open " + (dir / "ok" / "sub" / "last").string() + ": not a regular file (symbolic link)"},
      {dir / "ok" / "missing" / "x",
       "open " + (dir / "ok" / "missing").string() + ": no such file or directory"},
      {dir / "ok" / "sub" / ".", "open " + (dir / "ok" / "sub" / ".").string() + ": is a directory"},
      {dir / "ok" / "." / "sub" / ".." / "sub" / "new", ""},
  };
  // For the missing folder the message names that folder, not the whole path. The last case shows
  // that "." and ".." components are accepted when no link is involved.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto opened = OpenRegularFileNoLinks(c.path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (c.said.empty()) {
      ASSERT_TRUE(opened.ok()) << opened.error().Message();
      EXPECT_EQ(::write(opened->file.get(), "x", 1), 1);
      EXPECT_EQ(opened->name, "new");
      // Removes by descriptor and name, which shows that folder and name together denote the file
      // just written.
      EXPECT_EQ(::unlinkat(opened->folder.get(), opened->name.c_str(), 0), 0)
          << "removed through the folder it was opened in";
      EXPECT_FALSE(fs::exists(dir / "ok" / "sub" / "new"));
      continue;
    }
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().Message(), c.said);
  }
  // Repeats the linked path read-only: the refusal must not depend on creating or truncating, and
  // the error must match by identity, where the table compares only its text.
  auto link = OpenRegularFileNoLinks(dir / "linked" / "sub" / "diag.txt", O_RDONLY);
  ASSERT_FALSE(link.ok());
  EXPECT_TRUE(Is(link.error(), ErrLinkInPath));
  EXPECT_EQ(Slurp(dir / "real" / "sub" / "diag.txt"), "root's\n");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace klev::base

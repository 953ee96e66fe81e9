// Archives written through a descriptor, read back by Python's zipfile.
#include "internal/ziparchive/ziparchive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/testenv/shell.h"
#include "internal/ziparchive/testing/readzip.h"

namespace {

namespace fs = std::filesystem;
using klev::ziparchive::Entry;
using klev::ziparchive::Writer;

// Gives back only the output text and drops the rest of the result, so a caller judges by that
// text. The unzip call adds 2>&1 to have its error lines in it too.
std::string Shell(const std::string& cmd) { return klev::testenv::RunShell(cmd).out; }

class ZipArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/klev-zip-test-XXXXXX";
    // mkdtemp replaces the X's in place, so the template is a writable array and is copied to dir_
    // only afterwards.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(ZipArchiveTest, EntriesInOrderWithTheirMethodsTimesAndModes) {
  std::string src = dir_ + "/a.log";
  std::ofstream(src) << "hello world, and more that is not archived";
  std::string out = dir_ + "/out.zip";
  int fd = ::open(out.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto w = Writer::New(fd, true);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  // A source cut to its first 11 bytes, stored, dated and with its mode.
  klev::base::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  // An Error is true when it holds a failure: EXPECT_FALSE on a call means it succeeded.
  EXPECT_FALSE((*w)->AddFile({.name = "logs/a.log", .deflate = false, .mtime = 1700000000,
                              .mode = 0100640},
                             std::move(in), 11));
  // A source that promises more than it holds ends short and says so.
  klev::base::UniqueFd shortf(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  // The file holds 42 bytes against 1,048,576 promised. AddFile still succeeds, since the content
  // is read only at Close.
  EXPECT_FALSE((*w)->AddFile({.name = "short.log"}, std::move(shortf), 1 << 20));
  // Runs inside Close, after short.log has been read, so its failure is already listed. The lambda
  // holds w by reference, so w must live until Close returns.
  EXPECT_FALSE((*w)->AddLater({.name = "notes.txt"}, [&] {
    std::string text = "failures:";
    for (const auto& f : (*w)->ReadFailures()) text += " " + f.name;
    return text;
  }));
  EXPECT_FALSE((*w)->AddBytes({.name = ".build.info"}, std::string(5000, 'x')));
  EXPECT_TRUE((*w)->AddBytes({.name = ".build.info"}, "twice"));  // names are unique
  // A short source doesn't fail Close: ReadFailures alone tells of it.
  ASSERT_FALSE((*w)->Close());
  ASSERT_EQ((*w)->ReadFailures().size(), 1u);
  ::close(fd);

  auto z = klev::ziptest::ReadEntries(out);
  ASSERT_EQ(z.size(), 4u) << z.dump();
  EXPECT_EQ(z[0]["name"], "logs/a.log");
  EXPECT_EQ(z[0]["method"], 0);
  EXPECT_EQ(z[0]["data"], "hello world");
  EXPECT_EQ(z[0]["mode"], 0100640);
  // 1700000000 falls in November 2023, so the entry's own time won over zero_times in whatever
  // time zone it is read.
  EXPECT_NE(z[0]["date"][0], 1980);
  EXPECT_EQ(z[1]["name"], "short.log");
  EXPECT_EQ(z[1]["data"], "hello world, and more that is not archived");
  EXPECT_EQ(z[2]["name"], "notes.txt");
  EXPECT_EQ(z[2]["data"], "failures: short.log");
  EXPECT_EQ(z[3]["name"], ".build.info");
  EXPECT_EQ(z[3]["size"], 5000);
  // Starts at 1 because entry 0 was added stored and dated, while the others took the defaults.
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(z[i]["method"], 8) << i;
    // DOS date and time zero read back as 1980-00-00 00:00:00.
    EXPECT_EQ(z[i]["date"], nlohmann::json::array({1980, 0, 0, 0, 0, 0})) << i;
    EXPECT_EQ(z[i]["extra"], "") << i;
  }
  // zipinfo agrees that the archive is sound.
  EXPECT_NE(Shell("unzip -tq " + out + " 2>&1").find("No errors"), std::string::npos);
}

TEST_F(ZipArchiveTest, FailedWriteIsReported) {
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto w = Writer::New(fd, true);
  ASSERT_TRUE(w.ok());
  // /dev/full opens normally and fails each write with "no space left". Adding therefore succeeds,
  // and the error shows only when Close writes.
  EXPECT_FALSE((*w)->AddBytes({.name = "a"}, std::string(100000, 'a')));
  EXPECT_TRUE((*w)->Close());
  ::close(fd);
}

}  // namespace

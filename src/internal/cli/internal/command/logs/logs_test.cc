// logs collect through the klev-agent executable, with the folders set by
// the environment in a temporary folder; Python's zipfile and zipinfo read
// the archives.
#include <sys/stat.h>
#include <sys/types.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "internal/ziparchive/testing/readzip.h"
#include "internal/testenv/paths.h"
#include "internal/testenv/shell.h"

namespace {

namespace fs = std::filesystem;

const std::string kAgent = KLEV_AGENT;

struct Result {
  int rc = -1;
  std::string out;  // standard output and error
};

// Merges standard error into the output, so the tests can look for log records and error messages
// in one string.
Result Sh(const std::string& command) {
  auto r = klev::testenv::RunShell(command + " 2>&1");
  return {r.code, std::move(r.out)};
}

// A file that can't be opened reads as an empty string, so comparing with known content also
// proves that the file exists.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Makes missing parent folders first. The mode is set by chmod because the umask would cut down
// the mode of a newly created file, and an mtime of 0 leaves the time as written.
void WriteFile(const fs::path& p, const std::string& data, mode_t mode = 0640,
               time_t mtime = 0) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
  ::chmod(p.c_str(), mode);
  if (mtime) {
    struct utimbuf t{mtime, mtime};
    ::utime(p.c_str(), &t);
  }
}

class LogsCollect : public ::testing::Test {
 protected:
  // Each test gets its own folder tree. The log folders are just named here, not created, so a
  // test starts with both missing until it writes a log.
  void SetUp() override {
    char tmpl[] = "/tmp/klev-logs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    user_logs_ = dir_ / "user/Kestrilon/logs";
    machine_logs_ = dir_ / "machine/Kestrilon/logs";
    fs::create_directories(dir_ / "work");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The command run in the work folder with this test's log folders.
  Result Collect(const std::string& args) {
    // Output names are relative to the work folder. The two XDG variables lead the agent to this
    // test's per-user and machine folders, and the text format lets the tests match whole log
    // lines.
    return Sh("cd " + (dir_ / "work").string() + " && env XDG_DATA_HOME=" +
              (dir_ / "user").string() + " XDG_CONFIG_DIRS=" + (dir_ / "machine").string() +
              " HOME=" + dir_.string() + " LOG_FORMAT=text " + kAgent + " logs collect " + args);
  }

  // The entries as Python's zipfile reads them.
  nlohmann::json Entries(const fs::path& zip) {
    // The check does not stop the test, so callers that index into the result assert its size
    // themselves.
    auto entries = klev::ziptest::ReadEntries(zip.string());
    EXPECT_TRUE(entries.is_array()) << zip;
    return entries;
  }

  fs::path dir_, user_logs_, machine_logs_;
};

// Covers both ways of finding nothing: folders that don't exist, and a folder whose one file
// doesn't match the name pattern. Both exit with 0.
TEST_F(LogsCollect, NoLogFileWarnsAndCreatesNothing) {
  Result r = Collect("out.zip");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("no log files were found"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("no log directory at path, skipping"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(dir_ / "work/out.zip"));

  // An existing output is left alone when nothing is found.
  WriteFile(dir_ / "work/keep.zip", "mine");
  fs::create_directories(user_logs_);
  WriteFile(user_logs_ / "other.log", "not ours");
  r = Collect("keep.zip");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(ReadFile(dir_ / "work/keep.zip"), "mine");
}

TEST_F(LogsCollect, ArchivesStoredEntriesWithSizeTimeAndMode) {
  const time_t when = 1700000000;  // even seconds: DOS times keep two-second steps
  // Large and repetitive, so that compressing it by mistake would show clearly in the entry's
  // method.
  std::string big(300000, 'x');
  WriteFile(user_logs_ / "klev-agent-user.log", "user line\n", 0640, when);
  WriteFile(user_logs_ / "klev-agent-system.log", big, 0600, when);
  // The same base name as in the per-user folder, to force the numbered entry name.
  WriteFile(machine_logs_ / "klev-agent-system.log", "machine line\n", 0644, when);
  WriteFile(user_logs_ / "other.log", "skipped");
  fs::create_directories(user_logs_ / "klev-agent-dir.log");  // a folder that matches

  Result r = Collect("support");
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("generating log archive ..."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("archive successfully created"), std::string::npos) << r.out;
  fs::path zip = dir_ / "work/support.zip";
  ASSERT_TRUE(fs::exists(zip)) << r.out;
  struct stat st;
  ASSERT_EQ(::stat(zip.c_str(), &st), 0);
  // The archive is private to its owner even though one of the logs in it is readable by others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  nlohmann::json e = Entries(zip);
  ASSERT_TRUE(e.is_array()) << e;
  // Three logs and the build information; other.log and the folder with a matching name are left
  // out.
  ASSERT_EQ(e.size(), 4u) << e.dump(1);
  struct tm tm;
  // Zip times are local time without a zone, so the expected date is broken down in local time
  // too.
  localtime_r(&when, &tm);
  nlohmann::json date = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                         tm.tm_hour,        tm.tm_min,     tm.tm_sec};
  // The expected order is the per-user folder first, sorted by name, then the machine folder. Its
  // system log comes second under that name and so gets the prefix "1-". The modes include the
  // regular-file bits, 0100000.
  struct Want {
    std::string name;
    std::string data;
    int mode;
  } want[] = {{"klev-agent-system.log", big, 0100600},
              {"klev-agent-user.log", "user line\n", 0100640},
              {"1-klev-agent-system.log", "machine line\n", 0100644}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(e[i]["name"], want[i].name);
    // Method 0 is stored, and method 8, expected for the build information below, is deflate.
    EXPECT_EQ(e[i]["method"], 0);
    EXPECT_EQ(e[i]["size"], want[i].data.size());
    EXPECT_EQ(e[i]["mode"], want[i].mode);
    EXPECT_EQ(e[i]["date"], date);
    EXPECT_EQ(e[i]["data"], want[i].data);
  }
  EXPECT_EQ(e[3]["name"], ".build.info");
  EXPECT_EQ(e[3]["method"], 8);
  std::string info = e[3]["data"];
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(info.back(), '\n');
  // The last argument turns exceptions off: bad JSON gives a discarded value, which the is_object
  // check then reports.
  nlohmann::ordered_json bi = nlohmann::ordered_json::parse(info, nullptr, false);
  ASSERT_TRUE(bi.is_object()) << info;
  EXPECT_EQ(bi["os"], "linux");
  // Collected by iteration to check the order of the keys as well as their presence.
  std::vector<std::string> keys;
  for (auto it = bi.begin(); it != bi.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "date", "os", "arch"}));

  // A second reader of the archive, independent of Python. It shows mode 0640 as -rw-r----- and
  // names the two storage methods.
  Result zi = Sh("zipinfo " + zip.string());
  EXPECT_EQ(zi.rc, 0) << zi.out;
  EXPECT_NE(zi.out.find("-rw-r-----"), std::string::npos) << zi.out;
  EXPECT_NE(zi.out.find("stor"), std::string::npos) << zi.out;
  EXPECT_NE(zi.out.find(" def"), std::string::npos) << zi.out;
}

// The extension is added unless the name already ends in lowercase ".zip", so "upper.ZIP" becomes
// "upper.ZIP.zip". The dot in the folder name a.b must not be taken for an extension of "inner".
TEST_F(LogsCollect, OutputNames) {
  WriteFile(user_logs_ / "klev-agent-user.log", "line\n");
  fs::create_directories(dir_ / "work/a.b");
  struct Case {
    std::string arg;
    std::string file;
  } cases[] = {{"plain", "plain.zip"},
               {"upper.ZIP", "upper.ZIP.zip"},
               {"lower.zip", "lower.zip"},
               {"a.b/inner", "a.b/inner.zip"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    Result r = Collect(c.arg);
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_TRUE(fs::exists(dir_ / "work" / c.file)) << r.out;
  }
  // Without a name: the default name with the time.
  Result r = Collect("");
  EXPECT_EQ(r.rc, 0) << r.out;
  bool found = false;
  // The time in the name isn't known in advance, so any file with the right start and extension
  // will do. None of the names from the table above begins that way.
  for (const auto& f : fs::directory_iterator(dir_ / "work"))
    if (f.path().filename().string().rfind("kestrilon-agent-logs-", 0) == 0 &&
        f.path().extension() == ".zip")
      found = true;
  EXPECT_TRUE(found);

  // More than one output name is refused by the argument check.
  r = Collect("one two");
  EXPECT_NE(r.rc, 0);
  EXPECT_NE(r.out.find("accepts at most 1 arg(s), received 2"), std::string::npos) << r.out;
}

// Complements the keep.zip case above: here a log is found, so the archive has to be created, and
// the existing file must survive the failure unchanged.
TEST_F(LogsCollect, ExistingOutputFailsOnlyWhenALogIsFound) {
  WriteFile(user_logs_ / "klev-agent-user.log", "line\n");
  WriteFile(dir_ / "work/taken.zip", "mine");
  Result r = Collect("taken.zip");
  EXPECT_NE(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("output file already exists"), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(dir_ / "work/taken.zip"), "mine");
}

// A log folder another user can write to (a misconfigured or shared one):
// a link planted at a log's name to a root-only file, and a pipe nobody
// writes to, are each skipped with one line; the archive holds the real
// log alone, and the collection does not hang.
TEST_F(LogsCollect, PlantedLinksAndPipesAreSkipped) {
  WriteFile(user_logs_ / "klev-agent-user.log", "real line\n");
  WriteFile(dir_ / "root-only", "root's secret\n", 0600);
  fs::create_symlink(dir_ / "root-only", user_logs_ / "klev-agent-secret.log");
  // A link to a folder also matches the pattern and must be skipped as a link, not passed over
  // silently as a real folder is.
  fs::create_directories(dir_ / "somedir");
  fs::create_symlink(dir_ / "somedir", user_logs_ / "klev-agent-folder.log");
  ASSERT_EQ(::mkfifo((user_logs_ / "klev-agent-fifo.log").c_str(), 0666), 0);
  // Opening a pipe with no writer can block for good, so timeout turns a hang into a failed exit
  // code after 60 seconds. It needs a program to run, and cd is a shell builtin, hence the inner
  // sh -c.
  Result r = Sh("timeout 60 sh -c 'cd " + (dir_ / "work").string() + " && env XDG_DATA_HOME=" +
                (dir_ / "user").string() + " XDG_CONFIG_DIRS=" + (dir_ / "machine").string() +
                " HOME=" + dir_.string() + " LOG_FORMAT=text " + kAgent +
                " logs collect planted.zip'");
  ASSERT_EQ(r.rc, 0) << r.out;
  nlohmann::json e = Entries(dir_ / "work/planted.zip");
  // The real log and the build information, with no entry for the three skipped names.
  ASSERT_EQ(e.size(), 2u) << e.dump(1);
  EXPECT_EQ(e[0]["name"], "klev-agent-user.log");
  EXPECT_EQ(e[0]["data"], "real line\n");
  EXPECT_EQ(e[1]["name"], ".build.info");
  for (const auto& [name, kind] : std::vector<std::pair<std::string, std::string>>{
           {"klev-agent-secret.log", "symbolic link"},
           {"klev-agent-folder.log", "symbolic link"},
           {"klev-agent-fifo.log", "pipe"}}) {
    std::string path = (user_logs_ / name).string();
    std::string line = "skipped a log file that is not a regular file output-file=planted.zip path=" + path +
                       " error=\"open " + path + ": not a regular file (" + kind + ")\"";
    // The full record must occur once; searching again from one character further on catches a
    // repeat.
    size_t at = r.out.find(line);
    EXPECT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(line, at + 1), std::string::npos) << "one line each: " << r.out;
  }
  // The linked file's content must not leak into the command's output either.
  EXPECT_EQ(r.out.find("root's secret"), std::string::npos);
}

TEST_F(LogsCollect, LogDirFlag) {
  WriteFile(dir_ / "file", "x");
  fs::create_directories(dir_ / "own");
  WriteFile(dir_ / "own/klev-agent-x.log", "own\n");
  // ok is 1 when the command should succeed and write its archive, 0 when it should fail and leave
  // no file. text must appear in the output in both cases.
  struct Case {
    std::string flag;
    int ok;
    std::string text;
  } cases[] = {
      {"--log-dir=", 0, "flag --log-dir is required"},
      {"--log-dir " + (dir_ / "file").string(), 0,
       "\"" + (dir_ / "file").string() + "\" is not a valid directory"},
      {"--log-dir " + (dir_ / "missing").string(), 0, "directory doesn't exists"},
      {"--log-dir " + (dir_ / "own").string(), 1, "archive successfully created"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    // A fresh name for each case, flag0.zip to flag3.zip, so that no case meets the output of an
    // earlier one.
    std::string out = "flag" + std::to_string(n++) + ".zip";
    Result r = Collect(c.flag + " " + out);
    EXPECT_EQ(r.rc == 0, c.ok == 1) << r.out;
    EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
    // The three failing cases stop before any log is opened, so no archive may exist for them.
    EXPECT_EQ(fs::exists(dir_ / "work" / out), c.ok == 1);
  }
  // The named folder alone: the per-user one is not searched.
  WriteFile(user_logs_ / "klev-agent-user.log", "user\n");
  Result r = Collect("--log-dir " + (dir_ / "own").string() + " only.zip");
  ASSERT_EQ(r.rc, 0) << r.out;
  nlohmann::json e = Entries(dir_ / "work/only.zip");
  // The named folder's log and the build information; a third entry would mean that the per-user
  // folder was searched as well.
  ASSERT_EQ(e.size(), 2u) << e.dump(1);
  EXPECT_EQ(e[0]["name"], "klev-agent-x.log");
}

}  // namespace

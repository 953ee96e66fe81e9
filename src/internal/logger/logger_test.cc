#include "internal/logger/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "base/net.h"
#include "internal/platform/eventlog/fake_journal.h"
#include "internal/platform/platform_testing.h"
#include "internal/testenv/shell.h"
#include "vistrolix/logware/logware.h"

namespace klev::logger {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Read(const std::string& path) {
  auto r = base::ReadFile(path);
  return r.ok() ? *r : std::string();
}

// Runs a command and returns what it printed.
std::string Shell(const std::string& cmd) { return testenv::RunShell(cmd).out; }

// The console writes to a memory buffer, which gets colour: compare without.
std::string Plain(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b') {
      while (i < s.size() && s[i] != 'm') ++i;
      continue;
    }
    out += s[i];
  }
  return out;
}

int Mode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

std::vector<std::string> Archives(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (IsArchiveName(e.path().filename().string())) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

void SetMtime(const std::string& path, int64_t secs) {
  timeval tv[2] = {{secs, 0}, {secs, 0}};
  ::utimes(path.c_str(), tv);
}

class Logs : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/klev-logger-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    dir_ = root_ + "/logs/nested";
    journal_ = std::make_unique<eventlog::testing::FakeJournal>(root_ + "/journal");
    console_ = std::make_shared<slog::BufferWriter>();
    for (const char* v : {"LOG_LEVEL", "LOG_FORMAT", "IGNORE_TEST"}) unsetenv(v);
    ignore_ = std::make_unique<getenv::Setting<bool>>("IGNORE_TEST", false);
  }
  void TearDown() override {
    journal_.reset();
    fs::remove_all(root_);
    for (const char* v : {"LOG_LEVEL", "LOG_FORMAT"}) unsetenv(v);
  }
  std::vector<Option> Opts(std::vector<Option> more = {}) {
    std::vector<Option> o{
        WithConsole(console_), WithTempDir(root_),
        WithEventLog({.journal_socket = journal_->path(), .syslog_socket = root_ + "/none"},
                     ignore_.get())};
    o.insert(o.end(), more.begin(), more.end());
    return o;
  }
  std::string root_, dir_;
  std::unique_ptr<eventlog::testing::FakeJournal> journal_;
  std::shared_ptr<slog::BufferWriter> console_;
  std::unique_ptr<getenv::Setting<bool>> ignore_;
};

TEST_F(Logs, ConsoleFileAndMirror) {
  auto [log, close] = New(base::Background(), Opts({WithLogDir(dir_), WithUnit(Unit::System)}));
  auto comp = log.With("logger", "agent");
  comp.Info("renewed", "endpoint.id", "e1");
  comp.Error("failed renewing", logware::Error(base::New("ca unreachable")));
  close();

  std::string path = dir_ + "/klev-agent-system.log";
  EXPECT_EQ(Mode(path), 0600);
  EXPECT_EQ(Mode(root_ + "/logs"), 0700);
  std::string file = Read(path);
  std::string console = Plain(console_->String());
  for (const std::string* out : {&file, &console}) {
    EXPECT_NE(out->find("INF build info version="), std::string::npos) << *out;
    EXPECT_NE(out->find(" os=linux arch="), std::string::npos);
    EXPECT_NE(out->find("INF renewed logger=agent endpoint.id=e1\n"), std::string::npos);
    EXPECT_NE(out->find("ERR failed renewing logger=agent error=\"ca unreachable\"\n"),
              std::string::npos);
    EXPECT_NE(out->find("INF initialized system logger"), std::string::npos);
  }
  EXPECT_NE(console.find("INF agent is booting ... pid=" + std::to_string(getpid())),
            std::string::npos);
  EXPECT_EQ(file.find("agent is booting"), std::string::npos);  // logged before the file
  EXPECT_NE(file.find("INF initialized filesystem logger path=" + path), std::string::npos);
  EXPECT_NE(file.find("INF cleaning old log files..."), std::string::npos);
  EXPECT_EQ(file.find('\x1b'), std::string::npos);

  auto entries = journal_->Drain();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["MESSAGE"],
            "{\n\t\"msg\": \"failed renewing\",\n\t\"logger\": \"agent\",\n\t\"error\": \"ca "
            "unreachable\"\n}\n");
}

TEST_F(Logs, UnitNamesAndJSONConsole) {
  setenv("LOG_FORMAT", "json", 1);
  auto [log, close] = New(base::Background(), Opts({WithLogDir(dir_), WithUnit(Unit(5))}));
  log.Info("hello");
  close();
  std::string file = Read(dir_ + "/klev-agent-user.log");
  EXPECT_NE(file.find("INF hello\n"), std::string::npos);
  EXPECT_NE(console_->String().find(R"("level":"INFO","msg":"hello"})"), std::string::npos);
  EXPECT_EQ(file.find('{'), std::string::npos);
  EXPECT_EQ(UnitName(Unit::GUI), "gui");
  EXPECT_EQ(UnitName(Unit::System), "system");
}

TEST_F(Logs, LevelAndExtraHandlers) {
  auto extra = std::make_shared<slog::BufferWriter>();
  auto [log, close] =
      New(base::Background(),
          Opts({WithLogDir(dir_), WithLogLevel(slog::LevelWarn),
                WithHandlers({slog::NewTextHandler(
                    extra, {.level = slog::LevelerFor(slog::LevelDebug), .no_color = true})})}));
  log.Info("info");
  log.Warn("warn");
  close();
  std::string file = Read(dir_ + "/klev-agent-user.log");
  EXPECT_EQ(file.find("INF info"), std::string::npos);
  EXPECT_NE(file.find("WRN warn"), std::string::npos);
  EXPECT_EQ(Plain(console_->String()).find("INF info"), std::string::npos);
  EXPECT_NE(extra->String().find("INF info"), std::string::npos);
  EXPECT_NE(extra->String().find("DBG initializing system logger ..."), std::string::npos);
}

TEST_F(Logs, NoLogFileFallsBackToATemporaryFile) {
  std::string blocked = root_ + "/file";
  std::ofstream(blocked) << "not a folder";
  auto [log, close] = New(base::Background(), Opts({WithLogDir(blocked + "/logs")}));
  log.Error("still logging");
  close();
  std::string console = Plain(console_->String());
  EXPECT_NE(console.find("ERR failed initializing filesystem logger error="), std::string::npos);
  EXPECT_NE(console.find("ERR error cleaning old log files error="), std::string::npos);
  EXPECT_NE(console.find("ERR still logging"), std::string::npos);
  bool found = false;
  for (const auto& e : fs::directory_iterator(root_)) {
    std::string name = e.path().filename().string();
    if (name.starts_with("klev-agent-user.log")) {
      found = true;
      EXPECT_NE(Read(e.path()).find("ERR failed initializing filesystem logger"),
                std::string::npos);
      EXPECT_EQ(Mode(e.path()), 0600);
    }
  }
  EXPECT_TRUE(found);
  // The failed clean-up and the record; the console's own report of the
  // missing file came before the mirror existed.
  auto entries = journal_->Drain();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_NE(entries[0]["MESSAGE"].find("error cleaning old log files"), std::string::npos);
  EXPECT_NE(entries[1]["MESSAGE"].find("still logging"), std::string::npos);
}

TEST_F(Logs, CleanupAtStart) {
  fs::create_directories(dir_);
  for (int i = 0; i < 25; ++i) {
    std::string p = dir_ + "/klev-agent-" + (i % 2 ? "user" : "system") + "-" +
                    std::to_string(1700000000 + i) + (i % 3 ? ".zip" : ".log");
    std::ofstream(p) << "x";
    SetMtime(p, 1700000000 + i);
  }
  // Not ours, however the name looks: kept.
  std::set<std::string> foreign = {"notes-klev-agent-user-12345678.zip",
                                   "klev-agent-user-12345678.zip.bak", "klev-agent-user-1234.zip",
                                   "klev-agent-other-12345678.zip"};
  for (const auto& f : foreign) {
    std::ofstream(dir_ + "/" + f) << "x";
    SetMtime(dir_ + "/" + f, 1);
  }
  fs::create_directory(dir_ + "/klev-agent-user-00000001.zip");  // a folder
  fs::create_symlink("/nonexistent", dir_ + "/klev-agent-user-00000002.zip");

  auto [log, close] = New(base::Background(), Opts({WithLogDir(dir_)}));
  close();
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_)) left.insert(e.path().filename().string());
  for (int i = 0; i < 25; ++i) {
    std::string name = "klev-agent-" + std::string(i % 2 ? "user" : "system") + "-" +
                       std::to_string(1700000000 + i) + (i % 3 ? ".zip" : ".log");
    EXPECT_EQ(left.count(name), i < 5 ? 0u : 1u) << name;
  }
  for (const auto& f : foreign) EXPECT_EQ(left.count(f), 1u) << f;
  EXPECT_EQ(left.count("klev-agent-user-00000001.zip"), 1u);
  EXPECT_EQ(left.count("klev-agent-user-00000002.zip"), 1u);
}

// A log folder that any user may write to (a misconfiguration the agent
// must survive): a real user plants links and pipes at the names the agent
// opens, archives and truncates; a root-owned file they point at stays as
// it was, and the agent says why it has no log file.
class PlantedNames : public Logs {
 protected:
  void SetUp() override {
    Logs::SetUp();
    fs::create_directories(dir_);
    for (const std::string& d : {root_, root_ + "/logs"}) ::chmod(d.c_str(), 0755);
    ::chmod(dir_.c_str(), 0777);
    target_ = root_ + "/root-owned";
    std::ofstream(target_) << "root's own lines\n";
    ::chmod(target_.c_str(), 0640);
    ::stat(target_.c_str(), &before_);
    log_ = dir_ + "/klev-agent-system.log";
  }
  // Runs a shell command as the unprivileged user.
  void AsUser(const std::string& cmd) {
    auto out = platform::testing::Run({"runuser", "-u", user_.name(), "--", "sh", "-c", cmd});
    ASSERT_TRUE(out.Exited0()) << cmd;
  }
  void ExpectTargetUntouched() {
    struct stat st {};
    ASSERT_EQ(::stat(target_.c_str(), &st), 0);
    EXPECT_EQ(Read(target_), "root's own lines\n");
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_ino, before_.st_ino);
    EXPECT_EQ(st.st_mtim.tv_sec, before_.st_mtim.tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, before_.st_mtim.tv_nsec);
  }
  // Waits until the console holds text.
  bool ConsoleHas(const std::string& text) {
    for (int i = 0; i < 1000; ++i) {
      if (Plain(console_->String()).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  platform::testing::TestUser user_;
  std::string target_, log_;
  struct stat before_ {};
};

TEST_F(PlantedNames, AtTheLogFileBeforeTheStart) {
  struct Case {
    std::string plant;  // run as the user in the log folder
    std::string said;
  } cases[] = {
      {"ln -s " + target_ + " klev-agent-system.log", "not a regular file (symbolic link)"},
      // A link to a name that does not exist yet: nothing is created there.
      {"ln -s " + root_ + "/new klev-agent-system.log", "not a regular file (symbolic link)"},
      // A pipe nobody reads must not hold the start.
      {"mkfifo klev-agent-system.log", "not a regular file (pipe)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plant);
    console_->Reset();
    fs::remove(log_);
    AsUser("cd " + dir_ + " && " + c.plant);
    auto [log, close] = New(base::Background(), Opts({WithLogDir(dir_), WithUnit(Unit::System)}));
    log.Info("a line for the file");
    close();
    std::string console = Plain(console_->String());
    EXPECT_NE(console.find("ERR failed initializing filesystem logger error=\"open " + log_ + ": " +
                           c.said + "\""),
              std::string::npos)
        << console;
    EXPECT_NE(console.find("INF a line for the file"), std::string::npos);
    ExpectTargetUntouched();
    EXPECT_FALSE(fs::exists(root_ + "/new"));
  }
}

TEST_F(PlantedNames, SwappedInWhileTheAgentRuns) {
  auto [log, close] =
      New(base::Background(), Opts({WithLogDir(dir_), WithUnit(Unit::System),
                                    WithRotation({.max_size = 2000, .reopen_after = 200ms})}));
  log.Info("before the swap");
  for (int i = 0; i < 1000 && Read(log_).find("before the swap") == std::string::npos; ++i)
    std::this_thread::sleep_for(5ms);
  // The archive names of the coming seconds are links to the file as well.
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  std::string plant = "cd " + dir_ + " && mv klev-agent-system.log moved && ln -s " + target_ +
                      " klev-agent-system.log";
  for (int64_t t = now; t < now + 30; ++t)
    plant += " && ln -s " + target_ + " klev-agent-system-" + std::to_string(t) + ".zip";
  AsUser(plant);
  // Past the limit: the rotation archives and empties what it has open,
  // then finds a link at the name.
  for (int i = 0; i < 40; ++i) log.Info("filler line to reach the limit", "i", i);
  EXPECT_TRUE(ConsoleHas("ERR failed rotating log error=\"open " + log_ +
                         ": not a regular file (symbolic link)\""))
      << Plain(console_->String());
  // The reopen after quiet time is refused the same way.
  EXPECT_TRUE(ConsoleHas("ERR failed to reopen log file error=\"open " + log_ +
                         ": not a regular file (symbolic link)\""))
      << Plain(console_->String());
  log.Info("after the swap");
  close();
  ExpectTargetUntouched();
  EXPECT_TRUE(fs::is_symlink(log_));
  // The lines before the rotation are in an archive of the agent's own,
  // under a name no link held.
  auto archives = Archives(dir_);
  int made = 0;
  for (const auto& a : archives) {
    if (fs::is_symlink(a)) continue;
    ++made;
    EXPECT_NE(Shell("unzip -p " + a).find("before the swap"), std::string::npos) << a;
    EXPECT_EQ(Mode(a), 0600);
  }
  EXPECT_EQ(made, 1);
}

TEST(Files, ArchiveNames) {
  struct Case {
    const char* name;
    bool ours;
  } cases[] = {
      {"klev-agent-system-1700000000.zip", true}, {"klev-agent-gui-12345678.log", true},
      {"klev-agent-user-1700000000-3.zip", true}, {"klev-agent-user.log", false},
      {"klev-agent-user-1234567.zip", false},     {"klev-agent-user-12345678.txt", false},
      {"x-klev-agent-user-12345678.zip", false},  {"klev-agent-user-12345678-.zip", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsArchiveName(c.name), c.ours) << c.name;
  EXPECT_EQ(ArchiveStem("/d/klev-agent-user.log", base::Time(std::chrono::seconds(1700000000))),
            "/d/klev-agent-user-1700000000");
  EXPECT_EQ(ArchiveStem("/d/.log", base::Time(std::chrono::seconds(5))), "/d/.log-5");
}

// The rotator on its own, with small limits.
class Rotation : public Logs {
 protected:
  std::shared_ptr<LogRotator> Make(RotatorConfig rc, std::string header = "HEADER\n") {
    fs::create_directories(dir_);
    path_ = dir_ + "/klev-agent-system.log";
    err_ = std::make_shared<slog::BufferWriter>();
    auto r = LogRotator::Open(path_, header, rc,
                              logware::Logger(logware::WithWriter(err_), logware::WithoutColor()));
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : nullptr;
  }
  std::string path_;
  std::shared_ptr<slog::BufferWriter> err_;
};

TEST_F(Rotation, AtTheLimitIntoZipArchives) {
  auto r = Make({.max_size = 30});
  r->Start(base::Background());
  ASSERT_FALSE(r->Write("0123456789\n"));  // 11
  ASSERT_FALSE(r->Write("abcdefghi\n"));   // 21
  ASSERT_FALSE(r->Write("ABCDEFGH\n"));    // 30: exactly the limit, rotates first
  ASSERT_FALSE(r->Write("next\n"));
  ASSERT_FALSE(r->Close());

  auto archives = Archives(dir_);
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_TRUE(archives[0].ends_with(".zip"));
  EXPECT_EQ(Mode(archives[0]), 0600);
  EXPECT_EQ(Mode(path_), 0600);
  EXPECT_EQ(Shell("unzip -Z1 " + archives[0]), "klev-agent-system.log\n");
  EXPECT_EQ(Shell("unzip -p " + archives[0] + " klev-agent-system.log"), "0123456789\nabcdefghi\n");
  EXPECT_NE(Shell("unzip -v " + archives[0]).find("Defl:"), std::string::npos);
  EXPECT_EQ(Read(path_), "HEADER\nABCDEFGH\nnext\n");
  EXPECT_EQ(err_->String(), "");
}

TEST_F(Rotation, TwoRotationsInOneSecondKeepBothArchives) {
  auto r = Make({.max_size = 10}, "");
  r->Start(base::Background());
  for (const char* line : {"first...\n", "second..\n", "third...\n"}) ASSERT_FALSE(r->Write(line));
  ASSERT_FALSE(r->Close());
  auto archives = Archives(dir_);
  ASSERT_EQ(archives.size(), 2u);
  std::set<std::string> contents;
  for (const auto& a : archives) contents.insert(Shell("unzip -p " + a));
  EXPECT_EQ(contents, (std::set<std::string>{"first...\n", "second..\n"}));
  EXPECT_EQ(Read(path_), "third...\n");  // an empty header writes nothing
}

TEST_F(Rotation, RotationKeepsTwentyArchives) {
  auto r = Make({.max_size = 5, .keep = 3}, "");
  r->Start(base::Background());
  for (int i = 0; i < 8; ++i) ASSERT_FALSE(r->Write("line" + std::to_string(i) + "\n"));
  ASSERT_FALSE(r->Close());
  // The clean-up runs before each rotation, so one more may exist right after.
  EXPECT_LE(Archives(dir_).size(), 4u);
  EXPECT_GE(Archives(dir_).size(), 3u);
}

TEST_F(Rotation, CloseWritesOutWhatIsQueued) {
  auto r = Make({}, "");
  r->Start(base::Background());
  std::string want;
  for (int i = 0; i < 500; ++i) {
    std::string line = "line " + std::to_string(i) + "\n";
    want += line;
    while (r->Write(line)) std::this_thread::sleep_for(1ms);  // a full queue drops
  }
  ASSERT_FALSE(r->Close());
  EXPECT_EQ(Read(path_), want);
  EXPECT_FALSE(r->Close());
  EXPECT_EQ(r->Write("late\n").Message(), "log file is closed");
}

TEST_F(Rotation, AFullQueueDoesNotStopLoggers) {
  auto r = Make({.queue = 4, .queue_wait = 50ms}, "");
  // The writer does not run yet: the queue fills up.
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(r->Write("queued\n"));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(r->Write("dropped after a short wait\n"));
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 40ms);
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(r->Write("dropped at once\n"));
  // Waiting would take 5 s; not waiting is far below this even when loaded.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  r->Start(base::Background());
  ASSERT_FALSE(r->Close());
  EXPECT_EQ(Read(path_), "queued\nqueued\nqueued\nqueued\n");
  EXPECT_NE(err_->String().find("log queue was full; lines were dropped"), std::string::npos);
  EXPECT_NE(err_->String().find("dropped=101"), std::string::npos) << err_->String();
}

TEST_F(Rotation, ReopensWhileLinesKeepComing) {
  auto r = Make({.max_size = 20, .reopen_after = 300ms}, "");
  r->Start(base::Background());
  ASSERT_FALSE(r->Write("before removal\n"));
  // Wait for the line to land, then take the folder away: the rotation can
  // neither archive, rename nor reopen.
  for (int i = 0; i < 200 && Read(path_).empty(); ++i) std::this_thread::sleep_for(5ms);
  fs::remove_all(dir_);
  ASSERT_FALSE(r->Write("triggers rotation\n"));
  // The writer thread rotates on its own time: bring the folder back only
  // after the failed rotation, or under load the reopen may already succeed.
  for (int i = 0; i < 400 && err_->String().find("failed rotating log") == std::string::npos; ++i)
    std::this_thread::sleep_for(5ms);
  fs::create_directories(dir_);
  // A busy logger: a line every 20 ms, never 300 quiet ms.
  auto until = std::chrono::steady_clock::now() + 1s;
  int n = 0;
  while (std::chrono::steady_clock::now() < until) {
    (void)r->Write("busy " + std::to_string(n++) + "\n");
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(r->Close());
  std::string errs = err_->String();
  EXPECT_NE(errs.find("failed rotating log"), std::string::npos) << errs;
  EXPECT_NE(errs.find("unable to flush log, file is not open"), std::string::npos) << errs;
  std::string file = Read(path_);
  EXPECT_NE(file.find("busy " + std::to_string(n - 1) + "\n"), std::string::npos) << file;
}

// A link planted at the file's name: the rotation refuses it, every later
// line is lost, and that is said once, not once a line; the file is tried
// again where the next rotation would have been due (the quiet-time
// reopen is an hour away here), once more said once, and once the name is
// free again the lines land in a file of the agent's own.
TEST_F(Rotation, ALinkAtTheNameIsSaidOnceAndTriedAgainAtTheNextRotation) {
  auto r = Make({.max_size = 200, .reopen_after = std::chrono::hours(1)}, "");
  r->Start(base::Background());
  const std::string target = root_ + "/root-owned";
  std::ofstream(target) << "root's own lines\n";
  auto line = [](const std::string& head) {
    std::string l = head;
    l.resize(19, '.');
    return l + "\n";
  };
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  ASSERT_FALSE(r->Write(line("first")));
  for (int i = 0; i < 200 && Read(path_).empty(); ++i) std::this_thread::sleep_for(5ms);
  fs::rename(path_, path_ + ".moved");
  fs::create_symlink(target, path_);
  // Past the limit: the rotation archives what it holds, then finds the
  // link; the lines after it are lost, up to the next rotation's turn and
  // past it.
  for (int i = 0; i < 300; ++i)
    while (r->Write(line("lost " + std::to_string(i)))) std::this_thread::sleep_for(1ms);
  bool tried = false;
  for (int i = 0; i < 1000 && !tried; ++i) {
    tried = err_->String().find("failed to reopen log file") != std::string::npos;
    if (!tried) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(tried) << err_->String();
  fs::remove(path_);
  for (int i = 0; i < 30; ++i)
    while (r->Write(line("after " + std::to_string(i)))) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(r->Close());

  std::string errs = Plain(err_->String());
  EXPECT_EQ(count(errs, "failed rotating log"), 1u) << errs;
  EXPECT_EQ(count(errs, "unable to flush log, file is not open"), 1u) << errs;
  EXPECT_EQ(count(errs, "failed to reopen log file"), 1u) << errs;
  EXPECT_EQ(count(errs, "log file reopened; lines were lost while it was not open"), 1u) << errs;
  EXPECT_FALSE(fs::is_symlink(path_));
  std::string file = Read(path_);
  EXPECT_NE(file.find(line("after 29")), std::string::npos) << file;
  EXPECT_EQ(Read(target), "root's own lines\n");
}

TEST_F(Rotation, RenamedArchivesNeverReplaceEachOther) {
  fs::create_directories(dir_);
  std::string path = dir_ + "/klev-agent-gui.log";
  auto now = std::chrono::system_clock::now();
  std::ofstream(path) << "content\n";
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto renamed = RenameLog(fd.get(), path, now);
  ASSERT_TRUE(renamed.ok());
  EXPECT_TRUE(renamed->ends_with(".log"));
  EXPECT_TRUE(IsArchiveName(fs::path(*renamed).filename().string()));
  EXPECT_EQ(Read(*renamed), "content\n");
  std::ofstream(path) << "again\n";
  // The name holds another file now: it is not taken away.
  EXPECT_FALSE(RenameLog(fd.get(), path, now).ok());
  fd = base::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto second = RenameLog(fd.get(), path, now);
  ASSERT_TRUE(second.ok());
  EXPECT_NE(*second, *renamed);
  EXPECT_EQ(Read(*renamed), "content\n");
  EXPECT_EQ(Read(*second), "again\n");
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(Rotation, RotatedFilesStartWithTheSetUpHeader) {
  auto [log, close] =
      New(base::Background(), Opts({WithLogDir(dir_), WithRotation({.max_size = 400})}));
  std::string path = dir_ + "/klev-agent-user.log";
  std::string first = Read(path);  // may still be in the queue; wait for it
  for (int i = 0; i < 6000 && first.find("cleaning") == std::string::npos; ++i) {
    std::this_thread::sleep_for(5ms);
    first = Read(path);
  }
  std::string header = first.substr(0, first.find('\n') + 1);
  ASSERT_NE(header.find("INF build info version="), std::string::npos) << first;
  std::this_thread::sleep_for(1100ms);  // a later second than the set-up
  // A loaded writer may drop lines from a full queue: write until it rotates.
  for (int i = 0; i < 20 || (i < 3000 && Archives(dir_).empty()); ++i) {
    log.Info("filler line to reach the limit", "i", i);
    if (i >= 20) std::this_thread::sleep_for(10ms);
  }
  close();
  ASSERT_FALSE(Archives(dir_).empty());
  EXPECT_EQ(Read(path).substr(0, header.size()), header);
}

TEST_F(Rotation, LevelAboveInfoGivesNoHeader) {
  setenv("LOG_LEVEL", "warn", 1);
  auto [log, close] =
      New(base::Background(), Opts({WithLogDir(dir_), WithRotation({.max_size = 100})}));
  for (int i = 0; i < 5; ++i) log.Warn("warning to reach the limit", "i", i);
  close();
  ASSERT_FALSE(Archives(dir_).empty());
  std::string file = Read(dir_ + "/klev-agent-user.log");
  EXPECT_EQ(file.find("build info"), std::string::npos);
  EXPECT_NE(file.find("WRN warning"), std::string::npos);
  EXPECT_EQ(file.find("WRN warning"), file.find(' ') + 1);  // the first line
}

}  // namespace
}  // namespace klev::logger

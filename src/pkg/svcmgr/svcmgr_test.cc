/*
 * Tests the text functions against fixed expectations and the systemd-analyze tool, and the
 * manager against a double of systemd. ManagerTest starts the double on a temporary unit folder,
 * connects a manager with short waits, and compares the recorded calls in order, so an extra or
 * misplaced change fails the test. Reads such as LoadUnit do not show up in CallNames. Install
 * leaves a running service and an empty record, so what follows is the tested operation alone.
 * Tests that change the service need effective root, as the manager refuses them otherwise.
 */
#include "pkg/svcmgr/svcmgr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "internal/platform/platform_testing.h"
#include "pkg/dbus/dbus.h"
#include "pkg/dbus/testing/systemd_double.h"

namespace klev::svcmgr {
namespace {

using namespace std::chrono_literals;
namespace pt = platform::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Spelled out instead of computed with UnitName, so a change in the naming rule shows up as a
// failure.
constexpr const char* kUnit = "kestrilon-agent.service";

TEST(UnitNameTest, ServiceNamesBecomeUnitNames) {
  EXPECT_EQ(*UnitName("Kestrilon Agent"), "kestrilon-agent.service");
  EXPECT_EQ(*UnitName(GetPlatformServiceName()), kUnit);
  // The name ends up as a file name, so "a/b" would lead into a subfolder, and the empty name
  // would leave a bare ".service".
  for (std::string bad : {"", "a/b", "..", "x\ny", "tab\there"})
    EXPECT_FALSE(UnitName(bad).ok()) << bad;
}

TEST(StateTest, ActiveStatesMap) {
  EXPECT_EQ(MapActiveState("active"), kRunning);
  EXPECT_EQ(MapActiveState("reloading"), kRunning);
  EXPECT_EQ(MapActiveState("activating"), kStartPending);
  EXPECT_EQ(MapActiveState("deactivating"), kStopPending);
  // "maintenance" and "" stand for states the mapping does not list; they have to land on kStopped
  // like "failed".
  for (auto s : {"inactive", "failed", "maintenance", ""}) EXPECT_EQ(MapActiveState(s), kStopped);
}

// The quoting, against what a reader of systemd's rules makes of it.
struct QuoteCase {
  // The executable and its arguments as plain strings, before any quoting.
  std::vector<std::string> command;
  // The exact text expected after "ExecStart=".
  std::string line;
};

// Shared by the quoting test and the round trip through the manager, so each entry has to be a
// command that is accepted, with an absolute path first. The static table is built once, and the
// returned reference stays valid.
const std::vector<QuoteCase>& QuoteCases() {
  // The third entry shows the difference between path and arguments: "$" stays single in
  // /opt/100%%/a$b, while the argument "$$" becomes "$$$$". In the entry with ";" only the lone
  // one is quoted, as "a;b" does not separate commands.
  static const std::vector<QuoteCase> cases = {
      {{"/usr/bin/klev-agent", "start", "managed"}, "/usr/bin/klev-agent start managed"},
      {{"/opt/Kestrilon Agent/klev-agent", "--log-dir", "/var/lib/Kestrilon/logs"},
       "\"/opt/Kestrilon Agent/klev-agent\" --log-dir /var/lib/Kestrilon/logs"},
      {{"/opt/100%/a$b", "50%", "$HOME", "${X}", "$$"},
       "/opt/100%%/a$b 50%% $$HOME $${X} $$$$"},
      {{"/bin/x", ""}, "/bin/x \"\""},
      {{"/bin/x", "say \"hi\"", "back\\slash", "it's"},
       "/bin/x \"say \\\"hi\\\"\" \"back\\\\slash\" \"it's\""},
      {{"/bin/x", "tab\there", "two\nlines"}, "/bin/x \"tab\\x09here\" \"two\\x0alines\""},
      {{"/bin/x", ";", "a;b", "ünï"}, "/bin/x \";\" a;b ünï"},
      {{"/bin/x", "100% \"$5\""}, "/bin/x \"100%% \\\"$$5\\\"\""},
  };
  return cases;
}

// What the manager makes of stored arguments when it starts the command:
// "$$" is a "$", "$NAME" and "${NAME}" are variables (none set here).
std::vector<std::string> ExpandAtStart(const std::vector<std::string>& argv) {
  // The path is copied untouched, since "$" is literal there; an empty argv yields a single empty
  // string.
  std::vector<std::string> out{argv.empty() ? "" : argv[0]};
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    std::string e;
    for (size_t j = 0; j < a.size(); ++j) {
      if (a[j] != '$') {
        e += a[j];
      } else if (j + 1 < a.size() && a[j + 1] == '$') {
        e += '$';
        // Skips the second "$", so that it cannot start a variable. For $${X} the first pair gives
        // "$" and the rest is copied, which restores the literal ${X}.
        ++j;
      } else if (j + 1 < a.size() && a[j + 1] == '{') {
        // Moves to the closing brace, so the variable adds nothing to the output; without a
        // closing brace the rest of the argument is dropped.
        j = a.find('}', j);
        if (j == std::string::npos) j = a.size();
      } else {
        // Skips the letters, digits and underscores of the name. The cast is needed because
        // isalnum is undefined for negative values, which UTF-8 bytes can have as plain char.
        while (j + 1 < a.size() && (std::isalnum(static_cast<unsigned char>(a[j + 1])) ||
                                    a[j + 1] == '_'))
          ++j;
      }
    }
    out.push_back(e);
  }
  return out;
}

TEST(ExecStartLineTest, QuotesBySystemdRules) {
  for (const auto& c : QuoteCases()) {
    auto line = ExecStartLine(c.command);
    // An assertion, not an expectation, because the next line dereferences the result.
    ASSERT_TRUE(line.ok()) << c.line << ": " << line.error().Message();
    EXPECT_EQ(*line, c.line);
  }
}

TEST(ExecStartLineTest, RefusesWhatAUnitCannotRun) {
  // Covers no command, an empty path, a relative path and the characters a path may not hold. The
  // last entry gives its length, 8, because a string built from the bare literal would end at the
  // NUL.
  const std::vector<std::vector<std::string>> bad = {
      {}, {""}, {"relative/klev-agent"}, {"/opt/it's/x"}, {"/opt/a\"b"}, {"/opt/a\\b"},
      {"/opt/a\nb"}, {"/bin/x", std::string("nul\0byte", 8)}};
  for (const auto& c : bad) EXPECT_FALSE(ExecStartLine(c).ok()) << ::testing::PrintToString(c);
}

TEST(UnitFileTest, SaysWhatTheServiceNeeds) {
  auto text = UnitFile("Kestrilon Agent", {"/usr/bin/klev-agent", {"start", "managed"}});
  ASSERT_TRUE(text.ok());
  // Compares the whole text, so any change to a directive or to their order has to be made here as
  // well.
  EXPECT_EQ(*text,
            "[Unit]\n"
            "Description=Kestrilon Agent\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "StartLimitIntervalSec=300\n"
            "StartLimitBurst=4\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=/usr/bin/klev-agent start managed\n"
            "Restart=on-failure\n"
            "RestartSec=60\n"
            "TimeoutStopSec=90\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  // The line break would otherwise split the Description and put "lines" on a line of its own.
  EXPECT_FALSE(UnitFile("two\nlines", {"/bin/x", {}}).ok());
}

// The start limit trips for a service that fails at every start: the
// first start and three restarts RestartSec apart fall inside one interval,
// and the burst is exactly those four starts.
TEST(UnitFileTest, TheStartLimitHoldsThreeRestartsAMinuteApart) {
  auto text = UnitFile("Kestrilon Agent", {"/usr/bin/klev-agent", {"start", "managed"}});
  ASSERT_TRUE(text.ok());
  // Searching for a line break, the key and "=" matches only a whole key at the start of a line.
  // For RestartSec the number begins 10 + 2 = 12 characters after the match, and stoi stops at the
  // end of the line. A missing key gives -1.
  auto value = [&](const std::string& key) {
    size_t at = text->find("\n" + key + "=");
    EXPECT_NE(at, std::string::npos) << key;
    if (at == std::string::npos) return -1;
    return std::stoi(text->substr(at + key.size() + 2));
  };
  const int interval = value("StartLimitIntervalSec"), burst = value("StartLimitBurst"),
            restart = value("RestartSec");
  EXPECT_EQ(restart, 60);
  EXPECT_EQ(burst, 1 + 3);
  // The four starts begin at 0, 60, 120 and 180 s, so the interval has to exceed (4 - 1) * 60 =
  // 180. At 300 there are 120 s left for the time the failing starts themselves take.
  EXPECT_GT(interval, (burst - 1) * restart);
}

// systemd's own reader accepts the units and finds the executable under
// paths with blanks, "%" and "$".
TEST(UnitFileTest, SystemdAnalyzeVerifiesUnitsUnderOddPaths) {
  pt::TempDir dir;
  // The last name already holds "%%", which has to be doubled again to stay two characters; a "%"
  // or "$" treated wrongly would make the tool look for another path.
  for (std::string folder : {"plain", "Kestrilon Agent", "100% sure", "a$b", "x $HOME %% y"}) {
    std::string exe_dir = dir.Path(folder);
    std::filesystem::create_directories(exe_dir);
    std::string exe = exe_dir + "/klev agent";
    // A real program is copied because the tool checks that the command exists and can be
    // executed.
    std::filesystem::copy_file("/bin/true", exe);
    auto text = UnitFile("Kestrilon Agent",
                         {exe, {"start", "managed", "--log-dir", dir.Path("my logs/100%"), ""}});
    ASSERT_TRUE(text.ok()) << text.error().Message();
    std::string unit = dir.Path(kUnit);
    ASSERT_FALSE(base::WriteFileAtomic(unit, *text, 0644));
    auto out = pt::Run({"systemd-analyze", "verify", "--man=no", unit}, true);
    EXPECT_TRUE(out.Exited0()) << folder << ":\n" << out.out << "\n" << *text;
    // Output is a failure even with exit status 0, so warnings about the unit count too.
    EXPECT_EQ(out.out, "") << folder;
    // The same unit with the executable gone is refused, so the check above
    // found the file.
    std::filesystem::remove(exe);
    out = pt::Run({"systemd-analyze", "verify", "--man=no", unit}, true);
    EXPECT_FALSE(out.Exited0()) << folder;
    EXPECT_THAT(out.out, HasSubstr("is not executable")) << folder;
  }
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The double has to be up before NewServiceManager, which connects at once. Both use the same
    // folder, so the unit the manager writes is the one the double loads.
    systemd_ = dbustest::SystemdDouble::Start(units_.path());
    Options options;
    options.unit_dir = units_.path();
    // With a poll every 20 ms, a wait of 300 ms reads the state about 15 times, which keeps the
    // timeout tests short. The start limit stays at 5 s, so that a slow machine does not cut off a
    // start.
    options.wait_limit = 300ms;
    options.poll_interval = 20ms;
    options.start_limit = 5s;
    options.out = &out_;
    auto m = NewServiceManager({}, options);
    ASSERT_TRUE(m.ok()) << m.error().Message();
    mgr_ = *m;
  }
  void TearDown() override {
    // Empty when a test has released the manager itself or SetUp failed before creating it.
    if (mgr_) {
      EXPECT_FALSE(mgr_->Close(ctx_));
    }
    // The manager goes before the double, so its connection is not left without its peer.
    mgr_.reset();
    systemd_.reset();
  }

  std::string UnitPath() const { return units_.Path(kUnit); }

  // Installs the service and leaves it running, with no calls recorded.
  void Install() {
    // Goes through Add, so the tests begin with a unit in the form the manager itself writes. The
    // helper returns void because ASSERT_TRUE needs that.
    auto svc = mgr_->Add(ctx_, GetPlatformServiceName(), config_);
    ASSERT_TRUE(svc.ok()) << svc.error().Message();
    systemd_->ClearCalls();
    out_.str("");
  }

  base::Context ctx_ = base::Background();
  pt::TempDir units_;
  std::unique_ptr<dbustest::SystemdDouble> systemd_;
  std::shared_ptr<Manager> mgr_;
  std::ostringstream out_;
  // Plain arguments without special characters, so the expected command line is simply the words
  // joined by blanks.
  Config config_{"/usr/bin/klev-agent", {"start", "managed", "--log-dir", "/var/lib/x/logs"}};
};

TEST_F(ManagerTest, AddCreatesEnablesAndStartsANewService) {
  auto svc = mgr_->Add(ctx_, GetPlatformServiceName(), config_);
  ASSERT_TRUE(svc.ok()) << svc.error().Message();
  // The order matters: systemd has to reread the folder before it can enable and start the new
  // unit.
  EXPECT_THAT(systemd_->CallNames(), ElementsAre("Reload", "EnableUnitFiles", "StartUnit"));
  auto calls = systemd_->Calls();
  for (const auto& c : calls) {
    if (c.method == "EnableUnitFiles") {
      // The two flags are runtime and force: "false" makes the enabling last across a reboot, and
      // "true" replaces links that are in the way.
      EXPECT_THAT(c.args, ElementsAre(kUnit, "false", "true"));
    } else if (c.method == "StartUnit") {
      EXPECT_THAT(c.args, ElementsAre(kUnit, "replace"));
    }
  }
  EXPECT_EQ(svc->State(), kRunning);
  EXPECT_EQ(svc->PID(), 4242u);
  EXPECT_EQ(svc->Name(), "Kestrilon Agent");
  EXPECT_EQ(svc->Status(), 0u);
  EXPECT_EQ(svc->Config().Executable,
            "/usr/bin/klev-agent start managed --log-dir /var/lib/x/logs");
  EXPECT_THAT(svc->Config().Arguments, IsEmpty());

  struct stat st{};
  ASSERT_EQ(::stat(UnitPath().c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits, so a stray one would fail the test along with wrong
  // read and write bits.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(*base::ReadFile(UnitPath()), *UnitFile("Kestrilon Agent", config_));
  // Only Update announces a stop, and a new service does not go through it.
  EXPECT_EQ(out_.str(), "");
}

TEST_F(ManagerTest, CommandLinesSurviveTheRoundTrip) {
  for (const auto& c : QuoteCases()) {
    Config cfg{c.command[0], {c.command.begin() + 1, c.command.end()}};
    // The first round creates the service; the later ones find it installed and go through Update,
    // so both ways of writing the unit are covered.
    auto svc = mgr_->Add(ctx_, GetPlatformServiceName(), cfg);
    ASSERT_TRUE(svc.ok()) << c.line << ": " << svc.error().Message();
    EXPECT_EQ(svc->Config().Executable, c.line);
    // What the manager will run, argument by argument.
    auto m = dbus::SystemdManager::Connect();
    // A connection of the test's own reads the stored path and arguments directly, without the
    // quoting that GetByName applies.
    ASSERT_TRUE(m.ok());
    auto exec = (*m)->ExecStart(*(*m)->LoadUnit(kUnit));
    ASSERT_TRUE(exec.ok()) << exec.error().Message();
    ASSERT_EQ(exec->size(), 1u);
    EXPECT_EQ((*exec)[0].path, c.command[0]);
    // Undoing "$$" as at a start has to give back the original arguments, which shows that no "$"
    // was lost, doubled or taken for a variable.
    EXPECT_EQ(ExpandAtStart((*exec)[0].argv), c.command) << c.line;
  }
}

TEST_F(ManagerTest, AddOfARunningServiceRewritesStopsAndStartsIt) {
  Install();
  Config next{"/opt/Kestrilon Agent/klev-agent", {"start", "managed"}};
  auto svc = mgr_->Add(ctx_, GetPlatformServiceName(), next);
  ASSERT_TRUE(svc.ok()) << svc.error().Message();
  // The unit is rewritten, reloaded and enabled while the old process runs, so the service is down
  // only between the last two calls. No KillUnit appears because the double stops in time.
  EXPECT_THAT(systemd_->CallNames(),
              ElementsAre("Reload", "EnableUnitFiles", "StopUnit", "StartUnit"));
  EXPECT_EQ(out_.str(), "Stopping the current service...\n");
  EXPECT_EQ(svc->Config().Executable, "\"/opt/Kestrilon Agent/klev-agent\" start managed");
  EXPECT_EQ(svc->State(), kRunning);
}

TEST_F(ManagerTest, AddOfAStoppedServiceRewritesAndStartsIt) {
  Install();
  ASSERT_FALSE(mgr_->Stop(ctx_, GetPlatformServiceName()));
  systemd_->ClearCalls();
  auto svc = mgr_->Add(ctx_, GetPlatformServiceName(), config_);
  ASSERT_TRUE(svc.ok()) << svc.error().Message();
  // The same calls as for a new service, with no StopUnit and no announcement, because Update
  // finds the unit stopped.
  EXPECT_THAT(systemd_->CallNames(), ElementsAre("Reload", "EnableUnitFiles", "StartUnit"));
  EXPECT_EQ(out_.str(), "");
}

TEST_F(ManagerTest, AStartThatFailsFailsTheAdd) {
  // Set before the unit exists, so it already applies to the start inside the first Add.
  systemd_->SetBehaviour(kUnit, {{"start_result", "failed"}});
  auto svc = mgr_->Add(ctx_, GetPlatformServiceName(), config_);
  ASSERT_FALSE(svc.ok());
  // The prefix is that of Add's creating branch; the rest is the result of the start job, passed
  // on unchanged.
  EXPECT_EQ(svc.error().Message(),
            "error creating service: systemd job failed with status \"failed\"");
  // The unit stays installed.
  EXPECT_TRUE(std::filesystem::exists(UnitPath()));
}

TEST_F(ManagerTest, StartAndStopOnlyActWhenNeeded) {
  Install();
  // Start of a running service sends nothing.
  ASSERT_FALSE(mgr_->Start(ctx_, GetPlatformServiceName()));
  EXPECT_THAT(systemd_->CallNames(), IsEmpty());
  ASSERT_FALSE(mgr_->Stop(ctx_, GetPlatformServiceName()));
  EXPECT_THAT(systemd_->CallNames(), ElementsAre("StopUnit"));
  EXPECT_EQ(mgr_->GetByName(ctx_, GetPlatformServiceName())->State(), kStopped);
  EXPECT_EQ(mgr_->GetByName(ctx_, GetPlatformServiceName())->PID(), 0u);
  // Stop of a stopped service sends nothing.
  systemd_->ClearCalls();
  ASSERT_FALSE(mgr_->Stop(ctx_, GetPlatformServiceName()));
  EXPECT_THAT(systemd_->CallNames(), IsEmpty());
  ASSERT_FALSE(mgr_->Start(ctx_, GetPlatformServiceName()));
  // Exactly one call although the service was started twice in this test, since the first Start
  // found it running.
  EXPECT_THAT(systemd_->CallNames(), ElementsAre("StartUnit"));
  // A start or stop pending counts as not stopped.
  for (std::string state : {"activating", "deactivating", "reloading"}) {
    // Overwrites the state the double reports, as these states would pass too quickly to be met by
    // chance.
    systemd_->SetUnit(kUnit, {{"ActiveState", state}});
    systemd_->ClearCalls();
    EXPECT_FALSE(mgr_->Start(ctx_, GetPlatformServiceName())) << state;
    EXPECT_THAT(systemd_->CallNames(), IsEmpty()) << state;
  }
}

TEST_F(ManagerTest, AStartLongerThanTheWaitIsNotStopped) {
  Install();
  systemd_->SetUnit(kUnit, {{"ActiveState", "activating"}});
  // Spends the full 300 ms waiting for the start to finish, as nothing moves the unit out of
  // "activating".
  base::Error err = mgr_->Stop(ctx_, GetPlatformServiceName());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "failed waiting for service to finish starting: timeout waiting for status change");
  EXPECT_TRUE(base::Is(err, ErrStatusTimeout));
  // The stop was never sent: giving up on the pending start comes before StopUnit and before any
  // kill.
  EXPECT_THAT(systemd_->CallNames(), IsEmpty());
}

TEST_F(ManagerTest, AStartThatFinishesInTimeIsStopped) {
  Install();
  systemd_->SetUnit(kUnit, {{"ActiveState", "activating"}});
  // The double reports "activating" until told otherwise.
  std::thread finisher([this] {
    // 100 ms is well inside the 300 ms limit but longer than several polls, so Stop has to find
    // the unit activating first and then see it change.
    std::this_thread::sleep_for(100ms);
    systemd_->SetUnit(kUnit, {{"ActiveState", "active"}});
  });
  base::Error err = mgr_->Stop(ctx_, GetPlatformServiceName());
  // Joined before any check, because leaving the test with a joinable thread would end the whole
  // program.
  finisher.join();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_THAT(systemd_->CallNames(), ElementsAre("StopUnit"));
}

TEST_F(ManagerTest, AServiceThatIgnoresTheStopIsKilled) {
  Install();
  systemd_->SetBehaviour(kUnit, {{"on_stop", "ignore"}});
  ASSERT_FALSE(mgr_->Stop(ctx_, GetPlatformServiceName()));
  // The single kill comes after the first wait of 300 ms; the second wait finds the unit stopped,
  // so no other is sent.
  EXPECT_THAT(systemd_->CallNames(), ElementsAre("StopUnit", "KillUnit"));
  auto calls = systemd_->Calls();
  // SIGKILL is recorded as its number, and "all" asks for every process of the unit, not just the
  // main one.
  EXPECT_THAT(calls.back().args, ElementsAre(kUnit, "all", "9"));
  EXPECT_EQ(mgr_->GetByName(ctx_, GetPlatformServiceName())->State(), kStopped);
}

TEST_F(ManagerTest, AServiceThatOutlivesTheKillsIsReportedNotStopped) {
  Install();
  systemd_->SetBehaviour(kUnit, {{"on_stop", "ignore"}, {"on_kill", "ignore"}});
  auto start = std::chrono::steady_clock::now();
  base::Error err = mgr_->Stop(ctx_, GetPlatformServiceName());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrStatusTimeout)) << err.Message();
  EXPECT_EQ(err.Message(), "failed stopping the service: timeout waiting for status change");
  // The full sequence is stop, 300 ms of waiting, kill, 300 ms of waiting, kill and one last read,
  // which makes the 600 ms below the least it can take.
  EXPECT_THAT(systemd_->CallNames(), ElementsAre("StopUnit", "KillUnit", "KillUnit"));
  // Two waits of the limit; the upper bound only catches a hang.
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 10s);
}

TEST_F(ManagerTest, RemoveStopsDisablesAndDeletes) {
  Install();
  ASSERT_FALSE(mgr_->Remove(ctx_, GetPlatformServiceName()));
  // Deleting the file is no D-Bus call and so does not appear; it happens between DisableUnitFiles
  // and Reload.
  EXPECT_THAT(systemd_->CallNames(), ElementsAre("StopUnit", "DisableUnitFiles", "Reload"));
  EXPECT_FALSE(std::filesystem::exists(UnitPath()));
  auto gone = mgr_->GetByName(ctx_, GetPlatformServiceName());
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(base::Is(gone.error(), ErrServiceNotFound));
}

TEST_F(ManagerTest, AMissingServiceIsNotFound) {
  auto svc = mgr_->GetByName(ctx_, GetPlatformServiceName());
  ASSERT_FALSE(svc.ok());
  // GetByName hands the error on bare, while the operations below put their own words in front.
  EXPECT_EQ(svc.error().Message(), "service not found");
  EXPECT_TRUE(base::Is(svc.error(), ErrServiceNotFound));
  struct Case {
    base::Error err;
    std::string message;
  };
  // The calls run while the array is built, in the order written; the loop then only checks their
  // results.
  const Case cases[] = {
      {mgr_->Start(ctx_, GetPlatformServiceName()), "failed opening service: service not found"},
      {mgr_->Stop(ctx_, GetPlatformServiceName()), "failed opening service: service not found"},
      {mgr_->Remove(ctx_, GetPlatformServiceName()),
       "failed opening during removal: service not found"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.err) << c.message;
    EXPECT_EQ(c.err.Message(), c.message);
    // The wrapped error has to stay recognisable, so that callers can test for it without
    // comparing text.
    EXPECT_TRUE(base::Is(c.err, ErrServiceNotFound));
  }
  EXPECT_THAT(systemd_->CallNames(), IsEmpty());
}

TEST_F(ManagerTest, UpdateOfTheRecordGoesThroughItsManager) {
  Install();
  auto svc = mgr_->GetByName(ctx_, GetPlatformServiceName());
  ASSERT_TRUE(svc.ok());
  // Called on the record, not on the manager; with no arguments the stored line is just the path.
  ASSERT_FALSE(svc->Update(ctx_, {"/usr/bin/other", {}}));
  EXPECT_EQ(mgr_->GetByName(ctx_, GetPlatformServiceName())->Config().Executable,
            "/usr/bin/other");
  EXPECT_EQ(out_.str(), "Stopping the current service...\n");
}

TEST_F(ManagerTest, AClosedManagerRefuses) {
  // The first close has to succeed; the read after it then fails because the connection is gone.
  ASSERT_FALSE(mgr_->Close(ctx_));
  EXPECT_FALSE(mgr_->GetByName(ctx_, GetPlatformServiceName()).ok());
  // Keeps TearDown from closing the manager a second time.
  mgr_.reset();
}

// Another user reads the service's state over the bus, and is refused
// every change before anything is written or asked of systemd.
TEST_F(ManagerTest, AnotherUserReadsAndCannotChange) {
  Install();
  systemd_->AdmitOtherUsers();
  // Changes only the effective user, so the process can return to root below. Until then nothing
  // is asserted: an early return would leave the tests that follow without root.
  ASSERT_EQ(::seteuid(65534), 0);
  // A new connection is needed, because the bus takes a client's identity when it connects and
  // mgr_ did so as root.
  auto m = NewServiceManager({}, {.unit_dir = units_.path()});
  std::string connected = m.ok() ? "" : m.error().Message();
  // Starts as an error, so a failed connection is reported by the checks after the return to root.
  base::Result<Service> svc = base::New("not connected");
  std::vector<std::string> refusals;
  if (m.ok()) {
    svc = (*m)->GetByName(ctx_, GetPlatformServiceName());
    // Built by hand, so the refusal of Update is tested even when reading the service has failed.
    auto record = Service(*m, GetPlatformServiceName(), kRunning, 0, {});
    refusals.push_back((*m)->Add(ctx_, GetPlatformServiceName(), config_).error().Message());
    refusals.push_back((*m)->Update(ctx_, record, config_).Message());
    refusals.push_back((*m)->Remove(ctx_, GetPlatformServiceName()).Message());
    refusals.push_back((*m)->Start(ctx_, GetPlatformServiceName()).Message());
    refusals.push_back((*m)->Stop(ctx_, GetPlatformServiceName()).Message());
    (*m)->Close(ctx_);
  }
  ASSERT_EQ(::seteuid(0), 0);
  ASSERT_EQ(connected, "");
  ASSERT_TRUE(svc.ok()) << svc.error().Message();
  EXPECT_EQ(svc->State(), kRunning);
  ASSERT_EQ(refusals.size(), 5u);
  // Each operation puts its own words in front, so only the common ending is compared.
  for (const auto& r : refusals)
    EXPECT_THAT(r, ::testing::EndsWith(": access denied: managing the system service needs root "
                                       "(sudo)"));
  // The refusals came before any change was sent, and the calls made by Install were cleared
  // earlier.
  EXPECT_THAT(systemd_->CallNames(), ::testing::IsEmpty());
  EXPECT_TRUE(std::filesystem::exists(UnitPath()));
}

TEST(NewServiceManagerTest, NoBusFailsTheConnection) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/klev-test-bus", 1);
  // The address is needed only while connecting, so the variable is removed right after, before an
  // assertion could return and leave it set for other tests.
  auto m = NewServiceManager({}, {});
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  ASSERT_FALSE(m.ok());
  // Only the beginning is compared, as the rest of the message comes from the failed connection
  // itself.
  EXPECT_THAT(m.error().Message(),
              ::testing::StartsWith("error connecting to service manager: connecting to the "
                                    "system bus: "));
}

}  // namespace
}  // namespace klev::svcmgr

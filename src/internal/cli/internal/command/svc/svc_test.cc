/*
 * Runs the svc subcommands against a systemd double that records the calls it gets and lets a test
 * set a unit's state or a job's result. SvcTest runs a command in process through New(options) and
 * compares its error, log and output with the recorded calls and the files left in a temporary
 * folder. SvcBinaryTest starts the built executable instead and checks its exit code and output.
 * The double and the folder live as long as one test, so later commands see what earlier ones left
 * behind, and ClearCalls separates the calls of one step from those of the next.
 */
#include "internal/cli/internal/command/svc/svc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/file.h"
#include "internal/platform/platform_testing.h"
#include "pkg/dbus/testing/systemd_double.h"
#include "vistrolix/logware/logware.h"
#include "internal/testenv/paths.h"

namespace klev::svc {
namespace {

using namespace std::chrono_literals;
namespace pt = platform::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kUnit = "kestrilon-agent.service";

class SvcTest : public ::testing::Test {
 protected:
  // The double gets the same units path that Svc passes as unit_dir, so the command and the double
  // work on one folder.
  void SetUp() override { systemd_ = dbustest::SystemdDouble::Start(dir_.Path("units")); }

  // What one command run left behind: the error Execute returned, the text of its logger, and what
  // it printed as a command. The log has a buffer of its own, so help text and log lines can be
  // checked apart.
  struct Result {
    base::Error err;
    std::string log;
    std::string out;
  };

  // Runs "svc <args>" with the test's unit folder and a logger of its own.
  Result Svc(std::vector<std::string> args) {
    auto buffer = std::make_shared<slog::BufferWriter>();
    Options options;
    options.manager.unit_dir = dir_.Path("units");
    // Short waits keep a job that never finishes from holding up the test: 300 ms at 20 ms a poll
    // is about 15 polls.
    options.manager.wait_limit = 300ms;
    options.manager.poll_interval = 20ms;
    // This stream belongs to the fixture and is not emptied between runs, so it holds the service
    // manager's messages of every Svc call in the test so far.
    options.manager.out = &manager_out_;
    // Without colour codes a level and its message are adjacent plain text, which matches such as
    // "INF done\n" rely on.
    options.logger = logware::Logger(logware::WithWriter(buffer), logware::WithoutColor());
    // Reads exe_ and fail_executable_ when the command asks for the path, so a test changes them
    // before calling Svc.
    options.executable = [this]() -> base::Result<std::string> {
      if (fail_executable_) return base::New("no such program");
      return exe_;
    };
    options.state_dir = "/var/lib/Kestrilon";
    options.pkcs11_module_dir = dir_.Path("pkcs11/modules");
    options.pkcs11_socket = pkcs11_socket_;
    auto cmd = New(options);
    std::ostringstream out;
    cmd->SetOut(&out);
    cmd->SetErr(&out);
    Result r;
    r.err = cmd->Execute(base::Background(), args);
    r.log = buffer->String();
    r.out = out.str();
    return r;
  }

  // Declared before systemd_, so it is destroyed after it: the folder outlasts the double that was
  // started on it.
  pt::TempDir dir_;
  std::unique_ptr<dbustest::SystemdDouble> systemd_;
  std::ostringstream manager_out_;
  // The space is deliberate test data: this path has to appear in quotes in the unit's ExecStart
  // line, while the path without a space used later appears bare.
  std::string exe_ = "/opt/Kestrilon Agent/klev-agent";
  bool fail_executable_ = false;
  std::string pkcs11_socket_ = "/run/Kestrilon/klev-agent-pkcs11.sock";
  std::string ModuleFile() { return dir_.Path("pkcs11/modules/kestrilon-agent.module"); }

  // Makes only the units folder. The folder for the module file is left for install to create.
  void SetUpUnits() { std::filesystem::create_directories(dir_.Path("units")); }
};

// Covers a first install and a second one over the running service. The second must replace the
// unit file and restart the service, not merely report success.
TEST_F(SvcTest, InstallWritesTheUnitAndStartsIt) {
  SetUpUnits();
  Result r = Svc({"install"});
  ASSERT_FALSE(r.err) << r.err.Message() << "\n" << r.log;
  EXPECT_THAT(r.log, HasSubstr("installing the system service ..."));
  EXPECT_THAT(r.log, HasSubstr("service installed"));
  EXPECT_THAT(r.log, Not(HasSubstr("legacy")));
  auto unit = base::ReadFile(dir_.Path("units/") + kUnit);
  ASSERT_TRUE(unit.ok());
  EXPECT_THAT(*unit, HasSubstr("\nExecStart=\"/opt/Kestrilon Agent/klev-agent\" start managed "
                               "--log-dir /var/lib/Kestrilon/logs\n"));
  EXPECT_THAT(*unit, HasSubstr("\nDescription=Kestrilon Agent\n"));
  // ElementsAre fixes both the order and the number of calls. systemd has to reload before it
  // knows the new unit file, so Reload comes ahead of enabling and starting.
  EXPECT_THAT(systemd_->CallNames(), ElementsAre("Reload", "EnableUnitFiles", "StartUnit"));
  // p11-kit's proxy finds the service's token through the module file.
  auto module = base::ReadFile(ModuleFile());
  ASSERT_TRUE(module.ok()) << module.error().Message();
  EXPECT_THAT(*module, HasSubstr("\nremote: unix:path=/run/Kestrilon/klev-agent-pkcs11.sock\n"));
  // Compares the whole mode, not just the read bits: applications of any user must be able to read
  // the module file, and only its owner may write it.
  EXPECT_EQ(std::filesystem::status(ModuleFile()).permissions(), std::filesystem::perms(0644));

  // Again, on the running service: rewritten, stopped and started.
  systemd_->ClearCalls();
  // A different path shows that the unit file was really rewritten.
  exe_ = "/usr/bin/klev-agent";
  r = Svc({"install"});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_THAT(r.log, HasSubstr("service installed"));
  // The stream also covers the first install, so equality proves that the first one printed
  // nothing here and the second printed this line once.
  EXPECT_EQ(manager_out_.str(), "Stopping the current service...\n");
  EXPECT_THAT(systemd_->CallNames(),
              ElementsAre("Reload", "EnableUnitFiles", "StopUnit", "StartUnit"));
  EXPECT_THAT(*base::ReadFile(dir_.Path("units/") + kUnit),
              HasSubstr("\nExecStart=/usr/bin/klev-agent start managed --log-dir "
                        "/var/lib/Kestrilon/logs\n"));
}

// Three failures in the order install meets them: finding the executable, starting the service,
// writing the module file. Each must come back as the command's error, and none may log "service
// installed".
TEST_F(SvcTest, InstallFailuresAreLoggedAndReturned) {
  SetUpUnits();
  fail_executable_ = true;
  Result r = Svc({"install"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "failed retrieving executable path: no such program");
  EXPECT_THAT(r.log, HasSubstr("ERR failed retrieving executable path error="));
  // The executable is looked up before systemd is asked for anything, so this failure leaves no
  // calls.
  EXPECT_THAT(systemd_->CallNames(true), IsEmpty());

  fail_executable_ = false;
  // The start job itself ends as "failed", and that status must come through both wrapping
  // messages below.
  systemd_->SetBehaviour(kUnit, {{"start_result", "failed"}});
  r = Svc({"install"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(),
            "failed installing the service: error creating service: systemd job failed with "
            "status \"failed\"");
  EXPECT_THAT(r.log, HasSubstr("ERR failed installing the service error="));
  EXPECT_THAT(r.log, Not(HasSubstr("service installed")));

  // A module file that cannot be written fails the install.
  systemd_->SetBehaviour(kUnit, {{"start_result", "done"}});
  // A regular file takes the place of the modules folder, which stops root too, whereas permission
  // bits would not. It can be created only because the failed install above ended before it made
  // that folder: the module file comes after the service's start.
  std::filesystem::create_directories(dir_.Path("pkcs11"));
  std::ofstream(dir_.Path("pkcs11/modules")) << "a file, not a folder";
  r = Svc({"install"});
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err.Message(),
              ::testing::StartsWith("failed installing the PKCS#11 module file: "));
  EXPECT_THAT(r.log, Not(HasSubstr("service installed")));
}

// The service's socket, whatever runtime folder the installing login (or
// this test) has.
TEST_F(SvcTest, ModuleFileNamesTheServicesDefaultSocket) {
  SetUpUnits();
  // An empty socket option selects the default. The expected path equals the fixture's usual
  // value, so only clearing the option shows that the default was used.
  pkcs11_socket_.clear();
  base::Error err = Svc({"install"}).err;
  ASSERT_FALSE(err) << err.Message();
  auto module = base::ReadFile(ModuleFile());
  ASSERT_TRUE(module.ok()) << module.error().Message();
  EXPECT_THAT(*module, HasSubstr("\nremote: unix:path=/run/Kestrilon/klev-agent-pkcs11.sock\n"));
}

// One service is taken through its states in turn: running, stopped, started again, activating,
// failed. Each step relies on the state the one before it left, so the steps can't be reordered
// freely.
TEST_F(SvcTest, StartAndStopFollowTheServiceState) {
  SetUpUnits();
  ASSERT_FALSE(Svc({"install"}).err);
  systemd_->ClearCalls();

  // The extra argument must be accepted without an error.
  Result r = Svc({"start", "ignored-argument"});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_THAT(r.log, HasSubstr("starting agent service..."));
  EXPECT_THAT(r.log, HasSubstr("the agent service is running already"));
  // Start had to look up the state to know that the service runs, yet the list is empty: CallNames
  // without an argument leaves lookups out.
  EXPECT_THAT(systemd_->CallNames(), IsEmpty());

  r = Svc({"stop"});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_THAT(r.log, HasSubstr("stopping agent service..."));
  EXPECT_THAT(r.log, HasSubstr("INF done\n"));
  EXPECT_THAT(systemd_->CallNames(), ElementsAre("StopUnit"));

  // A stopped service: stop does nothing and says done.
  systemd_->ClearCalls();
  r = Svc({"stop"});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_THAT(r.log, HasSubstr("INF done\n"));
  EXPECT_THAT(systemd_->CallNames(), IsEmpty());

  r = Svc({"start"});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_THAT(r.log, HasSubstr("INF done\n"));
  EXPECT_THAT(systemd_->CallNames(), ElementsAre("StartUnit"));

  // A start pending counts as running.
  systemd_->SetUnit(kUnit, {{"ActiveState", "activating"}});
  r = Svc({"start"});
  ASSERT_FALSE(r.err);
  EXPECT_THAT(r.log, HasSubstr("the agent service is running already"));

  // A failed start.
  systemd_->SetUnit(kUnit, {{"ActiveState", "failed"}});
  // A failed unit does not count as running, so start goes on to a real start job, which this
  // makes fail.
  systemd_->SetBehaviour(kUnit, {{"start_result", "failed"}});
  r = Svc({"start"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(),
            "failed to start agent service: systemd job failed with status \"failed\"");
  EXPECT_THAT(r.log, HasSubstr("ERR failed to start agent service error="));
}

// start and stop give the user a plain hint as well as the error, while uninstall reports the
// missing service through its own chain of wrapped messages.
TEST_F(SvcTest, AMissingServiceIsReportedByEverySubcommand) {
  for (std::string sub : {"start", "stop"}) {
    Result r = Svc({sub});
    ASSERT_TRUE(r.err) << sub;
    EXPECT_EQ(r.err.Message(), "failed to lookup agent service: service not found") << sub;
    size_t not_installed = r.log.find("the agent service is not installed on this system");
    size_t lookup = r.log.find("ERR failed to lookup agent service error=");
    ASSERT_NE(not_installed, std::string::npos) << r.log;
    ASSERT_NE(lookup, std::string::npos) << r.log;
    // The hint must come ahead of the error line.
    EXPECT_LT(not_installed, lookup);
    EXPECT_THAT(r.log, HasSubstr("error=\"service not found\""));
  }
  Result r = Svc({"uninstall"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(),
            "failed uninstalling service: failed opening during removal: service not found");
  EXPECT_THAT(r.log, HasSubstr("uninstalling the kestrilon agent system service ..."));
  EXPECT_THAT(systemd_->CallNames(), IsEmpty());
}

TEST_F(SvcTest, UninstallStopsAndRemovesTheService) {
  SetUpUnits();
  ASSERT_FALSE(Svc({"install"}).err);
  systemd_->ClearCalls();
  Result r = Svc({"uninstall"});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_THAT(r.log, HasSubstr("service uninstalled"));
  // The running service is stopped before it is disabled, and the reload comes last so that
  // systemd drops the removed unit.
  EXPECT_THAT(systemd_->CallNames(), ElementsAre("StopUnit", "DisableUnitFiles", "Reload"));
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("units/") + kUnit));
  EXPECT_FALSE(std::filesystem::exists(ModuleFile()));
}

TEST_F(SvcTest, TheGroupAlonePrintsItsHelp) {
  Result r = Svc({});
  ASSERT_FALSE(r.err);
  EXPECT_THAT(r.out, HasSubstr("Manages the agent service."));
  // The two leading spaces matter: a search for "install " alone would also match inside
  // "uninstall ".
  size_t install = r.out.find("  install ");
  size_t uninstall = r.out.find("  uninstall ");
  size_t start = r.out.find("  start ");
  size_t stop = r.out.find("  stop ");
  // Checking stop alone is enough. npos is the largest size_t, so if an earlier name were missing,
  // its "less than" check below would fail.
  ASSERT_NE(stop, std::string::npos) << r.out;
  EXPECT_LT(install, uninstall);
  EXPECT_LT(uninstall, start);
  EXPECT_LT(start, stop);
}

// Another user reads the service's state and is refused every change:
// nothing is written and systemd is asked for nothing but lookups.
TEST_F(SvcTest, AnotherUserIsRefusedEveryChange) {
  SetUpUnits();
  systemd_->AdmitOtherUsers();
  // start gets an inactive unit because with an active one it would end without an error as
  // "running already" and never reach the refusal. SetUnit tells the double about the unit without
  // an install, so the units folder starts out empty.
  for (std::string sub : {"install", "uninstall", "start", "stop"}) {
    // A unit in the state the subcommand acts on.
    systemd_->SetUnit("kestrilon-agent.service", {{"ActiveState", sub == "start" ? "inactive" : "active"}});
    // Only the effective user changes, so the process can return to root, and the test has to be
    // started as root. Root is restored before any check of the result, since a failing ASSERT
    // leaves the test at once and would otherwise leave later tests without root.
    ASSERT_EQ(::seteuid(65534), 0);
    Result r = Svc({sub});
    ASSERT_EQ(::seteuid(0), 0);
    ASSERT_TRUE(r.err) << sub;
    EXPECT_THAT(r.err.Message(),
                ::testing::EndsWith(": access denied: managing the system service needs root "
                                    "(sudo)"))
        << sub;
  }
  EXPECT_THAT(systemd_->CallNames(), IsEmpty());
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Path("units")));
}

// The real executable, on the test's bus.
class SvcBinaryTest : public ::testing::Test {
 protected:
  // The temporary folder is opened to 0755 because the agent also runs as user 65534 here and has
  // to pass through it.
  void SetUp() override {
    for (const char* d : {"run", "data", "config", "pd", "home", "units"})
      std::filesystem::create_directories(dir_.Path(d));
    ::chmod(dir_.path().c_str(), 0755);
    systemd_ = dbustest::SystemdDouble::Start(dir_.Path("units"));
  }

  // Runs the agent with a clean environment of the test's folders;
  // prefix runs it through another program (setpriv).
  pt::Output Agent(std::vector<std::string> args, std::vector<std::string> prefix = {}) {
    // env -i drops the inherited environment, so the folders and bus address of the login running
    // the tests cannot reach the agent. DBUS_SYSTEM_BUS_ADDRESS sends its system bus traffic to
    // the double.
    std::vector<std::string> argv = {"/usr/bin/env", "-i",
                                     "PATH=/usr/bin:/bin",
                                     "KLEV_TELEMETRY_DISABLED=true",
                                     "XDG_RUNTIME_DIR=" + dir_.Path("run"),
                                     "XDG_DATA_HOME=" + dir_.Path("data"),
                                     "XDG_CONFIG_HOME=" + dir_.Path("config"),
                                     "PROGRAMDATA=" + dir_.Path("pd"),
                                     "HOME=" + dir_.Path("home"),
                                     "DBUS_SYSTEM_BUS_ADDRESS=" + systemd_->address()};
    // The prefix goes between the variables and the agent, giving "env -i NAME=value ... setpriv
    // ... -- agent svc install": each program starts the next, and the variables reach the last.
    argv.insert(argv.end(), prefix.begin(), prefix.end());
    argv.push_back(KLEV_AGENT);
    argv.insert(argv.end(), args.begin(), args.end());
    return pt::Run(argv, true);
  }

  pt::TempDir dir_;
  std::unique_ptr<dbustest::SystemdDouble> systemd_;
};

TEST_F(SvcBinaryTest, StartAndStopOfAMissingServiceFail) {
  for (std::string sub : {"start", "stop"}) {
    pt::Output o = Agent({"svc", sub});
    // A command that fails exits with 2. Death by a signal would give 0 here and fail the check as
    // well.
    EXPECT_EQ(WEXITSTATUS(o.status), 2) << o.out;
    EXPECT_THAT(o.out, HasSubstr("the agent service is not installed on this system")) << sub;
    EXPECT_THAT(o.out, HasSubstr("Error: failed to lookup agent service: service not found\n"))
        << sub;
  }
  EXPECT_THAT(systemd_->CallNames(), IsEmpty());
}

TEST_F(SvcBinaryTest, NobodyIsRefusedEveryChange) {
  systemd_->AdmitOtherUsers();
  for (std::string sub : {"install", "uninstall", "start", "stop"}) {
    systemd_->SetUnit("kestrilon-agent.service", {{"ActiveState", sub == "start" ? "inactive" : "active"}});
    // Unlike the seteuid test, the whole process gives up root: user, group and supplementary
    // groups are changed before the agent starts.
    pt::Output o = Agent({"svc", sub}, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                        "--clear-groups", "--"});
    EXPECT_EQ(WEXITSTATUS(o.status), 2) << o.out;
    EXPECT_THAT(o.out, HasSubstr(": access denied: managing the system service needs root "
                                 "(sudo)\n"))
        << sub;
  }
  EXPECT_THAT(systemd_->CallNames(), IsEmpty());
  // install must be refused before it writes the unit file.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Path("units")));
}

}  // namespace
}  // namespace klev::svc

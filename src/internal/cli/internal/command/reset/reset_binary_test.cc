// The reset command through the klev-agent executable: flag errors before
// any check, the guard as another user, the service check against a
// systemd double on a private system bus, and the single-instance lock.
// Every folder the command may touch points into the test's own folder.
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "crypto/tpm/storage/dirstore.h"
#include "crypto/tpm/testing/platform.h"
#include "crypto/tpm/testing/swtpm.h"
#include "crypto/tpm/ak.h"
#include "crypto/tpm/key.h"
#include "crypto/tpm/tpm.h"
#include "pkg/dbus/testing/systemd_double.h"
#include "internal/testenv/paths.h"

// Run copies this process environment as the base of each child's; POSIX leaves the declaration to
// the program.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// The code stays -1 when the program could not be started or died of a signal, so such a run
// matches neither the 0 nor the 2 that the tests expect.
struct Out {
  int code = -1;
  std::string out, err;
};

// A file that cannot be opened gives an empty string, not a failure, so an expectation of empty
// output alone does not prove that the program ran; the tests check the exit code as well.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives each test its own folder and a set of environment overrides. Tests may change env_ up to
// the moment of a Run call, since Run merges it into the child's environment each time.
class ResetBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel processes and neighbouring tests apart; the
    // removal below clears what an earlier process with the same id may have left.
    dir_ = fs::path(::testing::TempDir()) /
           ("reset-bin-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // World-readable so that the unprivileged run can start in it.
    fs::permissions(dir_, fs::perms::all);
    // The state folder depends on the user: tests running as nobody look under "data", those
    // running as root under "cd". The instance lock is under "run".
    for (const char* sub : {"run", "data", "config", "pd", "lad", "ad", "agent", "cd"})
      fs::create_directories(dir_ / sub);
    // These win over inherited variables of the same name. TSS2_LOG silences the TPM software
    // stack, whose messages would otherwise mix into the stderr text that the tests compare.
    env_ = {{"XDG_RUNTIME_DIR", (dir_ / "run").string()},
            {"XDG_DATA_HOME", (dir_ / "data").string()},
            {"XDG_CONFIG_HOME", (dir_ / "config").string()},
            {"XDG_CONFIG_DIRS", (dir_ / "cd").string()},
            {"PROGRAMDATA", (dir_ / "pd").string()},
            {"LOCALAPPDATA", (dir_ / "lad").string()},
            {"APPDATA", (dir_ / "ad").string()},
            {"KLEV_AGENT_PATH", (dir_ / "agent").string()},
            {"HOME", dir_.string()},
            {"TSS2_LOG", "all+NONE"}};
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The test's folders become nobody's, for runs as that user.
  void GiveToNobody() {
    // The iterator does not yield dir_ itself, which stays usable through its open permissions.
    // lchown changes a link rather than its target. Changing owners needs root, and 65534 is both
    // the user and the group id given.
    for (const auto& e : fs::recursive_directory_iterator(dir_))
      ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0) << e.path();
  }

  // Takes the arguments without the program name. As nobody, setpriv drops the user, group and
  // supplementary groups and then executes the agent in its own place, so the exit status is still
  // the agent's. That switch needs the test to run as root.
  Out Run(std::vector<std::string> argv, bool asNobody = false) {
    if (asNobody)
      argv.insert(argv.begin(),
                  {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", KLEV_AGENT});
    else
      argv.insert(argv.begin(), KLEV_AGENT);
    // One counter serves all runs in the process, so a later run in the same test cannot overwrite
    // the output of an earlier one. The error file uses the number just taken.
    static int n = 0;
    fs::path outPath = dir_ / ("out" + std::to_string(++n));
    fs::path errPath = dir_ / ("err" + std::to_string(n));
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      // Only the first "=" separates the name from the value: "A=b=c" becomes A with the value
      // "b=c". An entry without one is dropped.
      size_t eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Assigning through the map replaces an inherited value, so the child gets one entry per name
    // and not two competing ones.
    for (const auto& [k, v] : env_) env[k] = v;
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> cargv, cenv;
    // The pointers borrow the strings' own buffers, so argv and envs must be complete before this
    // point and stay untouched until the spawn. Both arrays end in a null pointer, as exec
    // requires.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // With an empty stdin, a program that asks for input meets the end of file instead of waiting
    // on the terminal.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The child opens its output files before it executes setpriv, hence still as the test's user;
    // nobody only writes through the inherited descriptors.
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    pid_t pid;
    Out o;
    // The "p" variant searches PATH, which setpriv needs because it is given by its bare name.
    if (posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data()) != 0) return o;
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    // The output is read only after the child has ended, so the files are complete. There is no
    // time limit: a program that hangs also hangs the test.
    waitpid(pid, &status, 0);
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    o.out = ReadFile(outPath);
    o.err = ReadFile(errPath);
    return o;
  }

  fs::path dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(ResetBinaryTest, FlagErrorsComeBeforeAnyCheck) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"reset", "blue", "--force"}, "Error: flag --danger is required\n"},
      {{"reset"}, "Error: you must provide a team; use --help for more information\n"},
      {{"reset", "a", "b"}, "Error: you must provide a team; use --help for more information\n"},
  };
  // Running as nobody is what proves the order: if the guard came first, stderr would hold the
  // administrator text instead of these exact flag errors.
  for (const auto& c : cases) {
    Out o = Run(c.args, /*asNobody=*/true);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
}

TEST_F(ResetBinaryTest, GuardRefusesAnotherUserUnlessItSkipsOrPreviews) {
  fs::create_directories(dir_ / "agent" / "tpm");
  std::ofstream(dir_ / "agent" / "tpm" / "keep") << "x";
  Out o = Run({"reset", "blue"}, /*asNobody=*/true);
  EXPECT_EQ(o.code, 2);
  // rfind with position 0 can match only at the very start, so this is a prefix test that leaves
  // the rest of the advice open.
  EXPECT_EQ(o.err.rfind("Error: reset requires administrator privileges\n\n"
                        "The agent stores hardware-attested keys and their certificates in the "
                        "machine\n",
                        0),
            0u)
      << o.err;
  EXPECT_NE(o.err.find("\nRunning as: nobody (uid 65534, not root)\n"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("\n    sudo " + std::string(KLEV_AGENT) + " reset blue\n"),
            std::string::npos)
      << o.err;
  // The service check logs this line when it begins; its absence shows that the guard ended the
  // run before that.
  EXPECT_EQ(o.err.find("checking agent service status"), std::string::npos) << o.err;

  // Past the guard, the user resets its own state; with no system bus to
  // read the service's state from, it says so and goes on.
  env_["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (dir_ / "no-bus").string();
  // For a user other than root the state folder lies under XDG_DATA_HOME.
  fs::path state = dir_ / "data" / "Kestrilon";
  fs::create_directories(state / "logs");
  std::ofstream(state / "logs" / "agent.log") << "log";
  // The ownership change must follow the creation of the files, which belong to the test's user
  // until then; otherwise nobody could not remove agent.log in the last run.
  GiveToNobody();
  // The TPM path does not exist, and the machine-id attester and the software key manager take the
  // TPM's place.
  std::vector<std::string> args = {
      "reset", "blue", "--tpm-device", (dir_ / "no-such-tpm").string(), "--att",
      "machineid:agent-path=" + (dir_ / "agent").string() + ";machine-id=m-1;ott=token", "--kms",
      "kms:backend=softkms", "--attestation-ca-url", "https://attestation.example"};
  auto dry = args;
  dry.push_back("--dry-run");
  // A dry run passes the guard without --skip-scope-check: the refusal becomes a warning that
  // carries the guard's text as its reason.
  o = Run(dry, /*asNobody=*/true);
  EXPECT_EQ(o.code, 0) << o.err;
  size_t warn = o.err.find("WRN this session lacks the privileges a reset needs");
  size_t unread = o.err.find("WRN cannot read the agent service's state; going on without it");
  EXPECT_NE(warn, std::string::npos) << o.err;
  EXPECT_NE(unread, std::string::npos) << o.err;
  // Comparing positions shows that the guard comes before the service check. The two checks above
  // are needed, because a missing second message would give npos, the largest value, and pass
  // here.
  EXPECT_LT(warn, unread);
  EXPECT_NE(o.err.find("reason=\"reset requires administrator privileges\""), std::string::npos);
  EXPECT_NE(o.err.find("skipped deleting state directory"), std::string::npos) << o.err;
  // The log has to survive the preview, as the real run below must have something to delete.
  EXPECT_TRUE(fs::exists(state / "logs" / "agent.log"));

  // Copied from args and not from dry, so this run really deletes.
  auto skip = args;
  skip.push_back("--skip-scope-check");
  o = Run(skip, /*asNobody=*/true);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.err.find("WRN proceeding without the privileges a reset needs"), std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find("WRN cannot read the agent service's state"), std::string::npos) << o.err;
  EXPECT_FALSE(fs::exists(state / "logs" / "agent.log")) << o.err;
}

// The advice another user is given, pasted into a shell, runs the
// arguments that user gave and nothing else: every key-manager address
// holds a ";", and a "$(...)" must not run.
TEST_F(ResetBinaryTest, AdviceLineRunsAsPrinted) {
  // This file appears only if a shell expands the "$(touch ...)" argument instead of passing it on
  // as text.
  const fs::path canary = dir_ / "pwned";
  const std::vector<std::string> args = {"reset", "blue", "--kms", "kms:name=klev-agent-ak;ak=true",
                                         "--att", "$(touch " + canary.string() + ")"};
  Out o = Run(args, /*asNobody=*/true);
  EXPECT_EQ(o.code, 2) << o.err;
  EXPECT_NE(o.err.find("\nRunning as: nobody (uid 65534, not root)\n"), std::string::npos) << o.err;
  const std::string prefix = "\n    sudo ";
  size_t at = o.err.find(prefix);
  ASSERT_NE(at, std::string::npos) << o.err;
  at += prefix.size();
  // The command line ends at the next line break, which works because none of the arguments
  // contains one.
  const std::string line = o.err.substr(at, o.err.find('\n', at) - at);

  // The shell's words of the line, NUL-separated.
  fs::path script = dir_ / "words.sh";
  // "set --" makes the shell parse the line into positional parameters without running it.
  // Unquoted, the ";" in the --kms value would end that command after "kms:name=klev-agent-ak" and
  // try to run "--att" as a second one. printf repeats its format per word, so the NULs keep word
  // boundaries exact, even for words with spaces.
  std::ofstream(script) << "set -- " << line << "\nprintf '%s\\0' \"$@\"\n";
  FILE* p = ::popen(("/bin/sh '" + script.string() + "'").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string words;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) words.append(buf, n);
  ::pclose(p);
  // The NUL is added as a character; as the string literal "\0" it would count as empty and add
  // nothing.
  std::string want = std::string(KLEV_AGENT) + '\0';
  for (const auto& a : args) want += a + '\0';
  EXPECT_EQ(words, want) << line;
  EXPECT_FALSE(fs::exists(canary)) << line;
}

TEST_F(ResetBinaryTest, ServiceCheckAndLock) {
  fs::path units = dir_ / "units";
  fs::create_directories(units);
  auto systemd = klev::dbustest::SystemdDouble::Start(units.string());
  env_["DBUS_SYSTEM_BUS_ADDRESS"] = systemd->address();
  fs::create_directories(dir_ / "agent" / "tpm");
  std::ofstream(dir_ / "agent" / "tpm" / "keep") << "x";

  // A service that is still starting blocks the reset just as a running one does, and --dry-run
  // does not lift the check.
  for (const char* state : {"active", "activating"}) {
    systemd->SetUnit("kestrilon-agent.service", {{"ActiveState", state}});
    Out o = Run({"reset", "blue", "--dry-run"});
    EXPECT_EQ(o.code, 2) << state;
    EXPECT_NE(o.err.find("Error: the agent service must be stopped before running reset "
                         "command, try `svc stop`\n"),
              std::string::npos)
        << state << ": " << o.err;
  }
  // Another user past the guard reads the service's state as well.
  systemd->AdmitOtherUsers();
  // The loop left the unit "activating", so it is set again. --skip-scope-check passes the
  // privilege guard only, not the service check.
  systemd->SetUnit("kestrilon-agent.service", {{"ActiveState", "active"}});
  Out nobody = Run({"reset", "blue", "--skip-scope-check"}, /*asNobody=*/true);
  EXPECT_EQ(nobody.code, 2);
  EXPECT_NE(nobody.err.find("Error: the agent service must be stopped before running reset "
                            "command, try `svc stop`\n"),
            std::string::npos)
      << nobody.err;
  // With the service stopped, the refusal that follows can come only from the lock.
  systemd->SetUnit("kestrilon-agent.service", {{"ActiveState", "inactive"}});

  // A lock held elsewhere keeps the run out.
  fs::path lockDir = dir_ / "run" / "Kestrilon";
  fs::create_directories(lockDir);
  // An flock belongs to the open file description, so the child's own open of the same file
  // conflicts with it. O_CLOEXEC keeps the child from inheriting this descriptor, and closing it
  // below releases the lock.
  int fd = ::open((lockDir / "klev-agent.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  // The migration takes the same instance lock as a reset, although it needs no team.
  Out o = Run({"reset", "--scope-migration"});
  EXPECT_EQ(o.code, 2);
  EXPECT_NE(o.err.find("Error: another instance is already running\n"), std::string::npos)
      << o.err;
  ::close(fd);

  // The migration needs no team and no privileges check, and resets nothing.
  o = Run({"reset", "--scope-migration"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.err.find("no user-scoped agent AK found; key-scope migration not needed"),
            std::string::npos)
      << o.err;
  EXPECT_TRUE(fs::exists(dir_ / "agent" / "tpm" / "keep"));
  EXPECT_TRUE(fs::exists(lockDir / "klev-agent.lock")) << "the lock file stays";
}

// A real reset on a software TPM: a dry run changes nothing; the key and AK
// records and the state folder go, the TPM's persistent handles stay;
// --keep-config and --keep-logs keep the state folder.
TEST_F(ResetBinaryTest, RealResetOnASoftwareTPM) {
  auto swtpm = klev::tpmtest::Swtpm::Start({.ekCertificates = false});
  ASSERT_TRUE(swtpm.ok()) << swtpm.error().Message();
  // A persistent key that the agent did not make. Its handle is looked up again at the end to show
  // that the reset leaves persistent handles alone.
  ASSERT_TRUE((*swtpm)->Tool({"tpm2_createek", "-c", "0x81010001", "-G", "rsa"}).ok());
  // The key providers' TPM and folders, for the program as for this test.
  klev::tpmtest::PlatformEnvironment platformEnv(**swtpm, dir_ / "platform");
  // Values in env_ would override this process's own, so SetUp's two entries are dropped and the
  // child inherits whatever the process environment holds for them.
  env_.erase("PROGRAMDATA");
  env_.erase("LOCALAPPDATA");
  fs::path units = dir_ / "units";
  fs::create_directories(units);
  auto systemd = klev::dbustest::SystemdDouble::Start(units.string());
  env_["DBUS_SYSTEM_BUS_ADDRESS"] = systemd->address();

  fs::path storage = dir_ / "agent" / "tpm";
  fs::create_directories(storage);
  {
    // The inner scope ends this TPM object before the program under test opens the same TPM and
    // storage folder.
    auto t = klev::tpm::TPM::New({klev::tpm::WithDeviceName((*swtpm)->TCTI()),
                                  klev::tpm::WithStore(klev::storage::NewDirstore(storage))});
    ASSERT_TRUE(t.ok()) << t.error().Message();
    ASSERT_TRUE((*t)->CreateAK(klev::base::Background(), "klev-agent-ak").ok());
    ASSERT_TRUE((*t)->CreateKey(klev::base::Background(), "web", {"ECDSA", 256}).ok());
  }
  // Without records here, the later checks for an empty folder would pass without proving
  // anything.
  ASSERT_FALSE(fs::is_empty(storage));
  // The state folder is the first configuration folder's.
  fs::path state = dir_ / "cd" / "Kestrilon";
  fs::create_directories(state / "logs");
  std::ofstream(state / "logs" / "agent.log") << "log";

  std::vector<std::string> args = {"reset", "blue", "--tpm-device", (*swtpm)->TCTI(),
                                   "--tpm-storage-directory", storage.string(),
                                   "--attestation-ca-url", "https://attestation.example"};
  std::ofstream(state / "config.yaml") << "team: blue\n";
  // Directory order is unspecified, so the paths are sorted to make two listings comparable. Only
  // the paths are compared, not the files' contents.
  auto listing = [](const fs::path& d) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(d)) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  // Taken before the first run, as the reference for the dry run.
  const auto records = listing(storage);

  // A dry run as root previews the deletion in its log lines and changes
  // nothing.
  auto dry = args;
  dry.push_back("--dry-run");
  Out o = Run(dry);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("skipped deleting TPM keys"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("skipped deleting state directory"), std::string::npos) << o.err;
  EXPECT_EQ(listing(storage), records);
  EXPECT_TRUE(fs::exists(state / "config.yaml"));
  EXPECT_TRUE(fs::exists(state / "logs" / "agent.log"));

  // The configuration folder is the state folder here: keeping one keeps
  // both, while the TPM's records go all the same.
  auto keepConfig = args;
  keepConfig.push_back("--keep-config");
  o = Run(keepConfig);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(fs::exists(state / "config.yaml")) << o.err;
  EXPECT_TRUE(fs::exists(state / "logs" / "agent.log")) << o.err;
  EXPECT_NE(o.err.find("preserving configuration directory"), std::string::npos) << o.err;
  // The reset may remove the folder or only empty it. The existence test comes first because
  // is_empty throws on a path that does not exist.
  EXPECT_TRUE(!fs::exists(storage) || fs::is_empty(storage)) << o.err;

  auto keep = args;
  keep.push_back("--keep-logs");
  // The records went in the previous run, so this one is about the state folder, and it also shows
  // that a reset with no records left succeeds.
  o = Run(keep);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(fs::exists(state / "logs" / "agent.log")) << o.err;
  EXPECT_NE(o.err.find("preserving state directory"), std::string::npos) << o.err;

  // The run without a keep flag comes last, since it deletes the files that the runs above check.
  o = Run(args);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_FALSE(fs::exists(state / "logs" / "agent.log")) << o.err;
  EXPECT_FALSE(fs::exists(state / "config.yaml")) << o.err;
  EXPECT_TRUE(!fs::exists(storage) || fs::is_empty(storage)) << o.err;
  auto persistent = (*swtpm)->Tool({"tpm2_getcap", "handles-persistent"});
  ASSERT_TRUE(persistent.ok());
  EXPECT_NE(persistent->find("0x81010001"), std::string::npos) << *persistent;
}

// A machine whose TPM cannot be opened (here one with a machine-id
// attester and software keys) is reset all the same: the state folder goes
// and the run succeeds.
TEST_F(ResetBinaryTest, NoTPMStillResets) {
  fs::path units = dir_ / "units";
  fs::create_directories(units);
  auto systemd = klev::dbustest::SystemdDouble::Start(units.string());
  env_["DBUS_SYSTEM_BUS_ADDRESS"] = systemd->address();
  fs::path state = dir_ / "cd" / "Kestrilon";
  fs::create_directories(state / "logs");
  std::ofstream(state / "logs" / "agent.log") << "log";
  // This folder is not created, so the reset also has to cope with a storage path that does not
  // exist.
  fs::path storage = dir_ / "agent" / "tpm";
  // The device path names no file, so opening the TPM fails; the attester and key manager given
  // here do not need one.
  Out o = Run({"reset", "blue", "--tpm-device", (dir_ / "no-such-tpm").string(),
               "--tpm-storage-directory", storage.string(), "--att",
               "machineid:agent-path=" + (dir_ / "agent").string() + ";machine-id=m-1;ott=token", "--kms",
               "kms:backend=softkms",
               "--attestation-ca-url", "https://attestation.example"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_FALSE(fs::exists(state / "logs" / "agent.log")) << o.err;
}

}  // namespace

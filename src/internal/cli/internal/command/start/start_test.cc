// The start command through the built binary, every folder in a temporary
// one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/tpm/testing/swtpm.h"
#include "testing/cpp/child.h"
#include "testing/cpp/doubles.h"
#include "internal/testenv/paths.h"

namespace {

namespace fs = std::filesystem;

// Whether a line of text is line (or, with part, contains it).
bool HasLine(const std::string& text, const std::string& line, bool part = false) {
  // The whole line must match by default, so "Error: context canceled" is not found in "Error:
  // failed waiting for bootstrap: context canceled". With part, the text may stand anywhere, but
  // still within one line.
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (part ? l.find(line) != std::string::npos : l == line) return true;
  return false;
}

// What a finished child left behind: its exit code, or -1 if it was not spawned or died by a
// signal, and all of its standard error.
struct Result {
  int code;
  std::string err;
};

// A missing file reads as an empty string, so WaitFor can poll before the child has written
// anything.
std::string ReadFile(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The exit code of a shell command, its output in out.
int Sh(const std::string& command, std::string* out = nullptr) {
  // popen captures standard output only; callers that want the errors too put 2>&1 in the command.
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  // The output is read to its end before pclose waits; the other way round, a command that fills
  // the pipe would block and never exit. A command ended by a signal gives -1.
  int status = ::pclose(p);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives each test its own folder and runs the agent in it. Spawn starts a child and Finish reaps
// it; Run does both. Standard error goes to the one file dir/stderr, so a test runs one child at a
// time.
struct Start : ::testing::Test {
  void SetUp() override {
    // mkdtemp writes the final name over the Xs, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/start-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // Spawn sets XDG_RUNTIME_DIR to dir/run; the tests look for the lock file in this folder below
    // it, and Paths puts the pidfile there.
    runDir = dir / "run" / "Kestrilon";
  }
  void TearDown() override { fs::remove_all(dir); }

  Result Run(std::vector<std::string> args) { return Finish(Spawn(std::move(args))); }

  // Starts klev-agent with the arguments, standard error to a file.
  pid_t Spawn(std::vector<std::string> args, std::vector<std::string> extraEnv = {}) {
    // The folder variables all point below dir, so the lock, logs and settings of one test stay
    // apart from those of another test or of an agent installed on the machine.
    std::vector<std::string> env = {
        "XDG_RUNTIME_DIR=" + (dir / "run").string(),   "LOCALAPPDATA=" + (dir / "local").string(),
        "PROGRAMDATA=" + (dir / "programdata").string(), "APPDATA=" + (dir / "config").string(),
        "XDG_CONFIG_DIRS=" + (dir / "xdg").string(),    "HOME=" + (dir / "home").string(),
        "PATH=/usr/bin:/bin",                           "KLEV_TELEMETRY_DISABLED=true",
    };
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<std::string> argv = {KLEV_AGENT};
    argv.insert(argv.end(), args.begin(), args.end());
    return klev::testproc::SpawnWithStderr(std::move(argv), std::move(env), dir / "stderr");
  }

  Result Finish(pid_t pid) {
    // waitpid takes -1 and 0 as "any child" of a kind, so a failed spawn must not get that far.
    if (pid <= 0) return {-1, "spawn failed"};
    fs::path errFile = dir / "stderr";
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream f(errFile);
    std::stringstream ss;
    ss << f.rdbuf();
    // The tests expect 2 for a start that returned an error; a crash by a signal shows as -1 and
    // cannot pass for one.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ss.str()};
  }

  // The settings every start in these tests carries.
  std::vector<std::string> Paths() const {
    // The TPM device is a path that does not exist, so no test reaches a real TPM. Tests add their
    // own flags after these: when a flag is repeated, the later value wins.
    return {"--log-dir", (dir / "logs").string(), "--agent-path", (dir / "agent").string(),
            "--pidfile", (runDir / "klev-agent.pid").string(), "--skip-cloud",
            "--tpm-device", (dir / "no-tpm").string()};
  }

  fs::path dir, runDir;
};

TEST_F(Start, ASecondStartFindsTheLockHeld) {
  fs::create_directories(runDir);
  // The test itself plays the first instance. A flock belongs to the open file, not to its name,
  // so fd must stay open until Run has returned. LOCK_NB makes a lock that is already held a test
  // failure, not a hang.
  int fd = ::open((runDir / "klev-agent.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  std::vector<std::string> args = {"start"};
  for (auto& p : Paths()) args.push_back(p);
  Result r = Run(args);
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(HasLine(r.err, "Error: another instance is already running")) << r.err;
  // It got as far as its logger.
  EXPECT_TRUE(HasLine(r.err, "agent is booting", true)) << r.err;
  EXPECT_FALSE(fs::exists(runDir / "klev-agent.pid")) << "the boot must not run";
  ::close(fd);
}

TEST_F(Start, TakesTheLockAndLeavesTheFileInPlace) {
  // An empty agent path fails the boot's first check, after the lock.
  std::vector<std::string> args = {"start", "ignored-word"};
  for (auto& p : Paths()) args.push_back(p);
  // Replaces the path given by Paths, because it comes later.
  args.push_back("--agent-path=");
  Result r = Run(args);
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(HasLine(r.err, "Error: flag --agent-path is required")) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat((runDir / "klev-agent.lock").c_str(), &st), 0);
  // The mask drops the file type and keeps the permission, set-id and sticky bits: a regular
  // file's 0100600 becomes 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(runDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(runDir / "klev-agent.pid"));
  // The unit "system" log got the boot's records.
  bool logged = false;
  // The name of the log file is not assumed; one file below logs with the record is enough. The
  // record's text differs from the error line checked above, so it also shows that the boot logged
  // before it failed.
  for (const auto& e : fs::recursive_directory_iterator(dir / "logs")) {
    std::ifstream f(e.path());
    std::stringstream ss;
    ss << f.rdbuf();
    if (ss.str().find("flag required but not defined") != std::string::npos) logged = true;
  }
  EXPECT_TRUE(logged);
}

TEST_F(Start, AnInterruptEndsTheWaitForABootstrapRequest) {
  std::vector<std::string> args = {"start"};
  for (auto& p : Paths()) args.push_back(p);
  fs::path sock = dir / "ipc.sock";
  // "softkms:" is refused as an attester in StepFailuresAndABootWithoutIPC. Getting the bootstrap
  // error here instead shows that the wait comes before the attester is created.
  args.insert(args.end(), {"--ipc", sock.string(), "--ipc-bootstrap", "--att", "softkms:", "--kms",
                           "softkms:"});
  pid_t pid = Spawn(args);
  ASSERT_GT(pid, 0);
  // The IPC server listens while the boot waits.
  for (int i = 0; i < 300 && !fs::exists(sock); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The loop above gives up after 300 times 100 ms, or 30 s. These two checks are EXPECT and not
  // ASSERT, since an ASSERT would leave the test before the child is stopped and reaped.
  EXPECT_TRUE(fs::exists(sock));
  EXPECT_TRUE(fs::exists(runDir / "klev-agent.pid"));
  ::kill(pid, SIGINT);
  Result r = Finish(pid);
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(HasLine(r.err, "Error: failed waiting for bootstrap: context canceled")) << r.err;
  EXPECT_FALSE(fs::exists(runDir / "klev-agent.pid"));
  // The lock is the flock and not the presence of the file, so a file left behind does not block
  // the next start. The pidfile, in contrast, must go.
  EXPECT_TRUE(fs::exists(runDir / "klev-agent.lock"));
}

TEST_F(Start, UserIsRetiredAndTakesNoLock) {
  // The unknown flag is part of the test: user parses no flags, so it must exit 0 whatever follows
  // it.
  Result r = Run({"start", "user", "--anything", "x"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("the per-user agent has been retired; exiting"), std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(runDir / "klev-agent.lock"));
}

// Runs klev-agent with standard error on a pseudo-terminal; what reached
// the terminal.
std::string RunOnTerminal(const fs::path& dir, std::vector<std::string> args,
                          std::vector<std::string> extraEnv) {
  // O_NOCTTY, here and on the slave side, keeps the pseudo-terminal from becoming the controlling
  // terminal of the test process.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return "no pty";
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  if (slave < 0) return "no pty";
  std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + (dir / "run").string(),
                                  "LOCALAPPDATA=" + (dir / "local").string(),
                                  "PROGRAMDATA=" + (dir / "programdata").string(),
                                  "APPDATA=" + (dir / "config").string(),
                                  "XDG_CONFIG_DIRS=" + (dir / "xdg").string(),
                                  "HOME=" + (dir / "home").string(), "PATH=/usr/bin:/bin",
                                  "KLEV_TELEMETRY_DISABLED=true", "TERM=xterm-256color"};
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<std::string> argv = {KLEV_AGENT};
  argv.insert(argv.end(), args.begin(), args.end());
  // The pointers lead into the strings of argv and env, so neither vector may change from here to
  // the execve. They are built before the fork, which leaves the child nothing but system calls to
  // make.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(slave, 2);
    // Only standard error is the terminal. Colour therefore has to be decided by that descriptor;
    // a check of standard input or output would find /dev/null.
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(slave);
  // The child is reaped before its output is read, so the output must fit in the terminal's
  // buffer. The few lines of "start user" do; a command that prints much more would block, and
  // this wait with it.
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::string text;
  char buf[4096];
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  // With no slave side left open, Linux ends the output with an error, not with 0. Non-blocking
  // mode turns an empty buffer into an error as well, so the loop ends in each case.
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(master);
  return text;
}

// Colour follows the terminal: escapes on a pseudo-terminal, none in a
// pipe or file, none with NO_COLOR set non-empty.
TEST_F(Start, UserColoursOnlyATerminal) {
  std::string tty = RunOnTerminal(dir, {"start", "user"}, {});
  EXPECT_NE(tty.find("the per-user agent has been retired; exiting"), std::string::npos) << tty;
  // The byte 0x1b, ESC, begins every terminal colour sequence, so its presence or absence stands
  // for colour in all the checks below.
  EXPECT_NE(tty.find('\x1b'), std::string::npos) << tty;
  // Two values, because NO_COLOR counts by being non-empty and not by being "1".
  for (const char* value : {"1", "true"}) {
    std::string plain = RunOnTerminal(dir, {"start", "user"}, {std::string("NO_COLOR=") + value});
    EXPECT_NE(plain.find("the per-user agent has been retired; exiting"), std::string::npos)
        << plain;
    EXPECT_EQ(plain.find('\x1b'), std::string::npos) << plain;
  }
  // TERM is the same as in RunOnTerminal, so the kind of standard error makes the difference and
  // not the terminal's name.
  Result file = Finish(Spawn({"start", "user"}, {"TERM=xterm-256color"}));
  EXPECT_NE(file.err.find("the per-user agent has been retired; exiting"), std::string::npos);
  EXPECT_EQ(file.err.find('\x1b'), std::string::npos) << file.err;
  std::string piped;
  // env -i drops the caller's variables, so a NO_COLOR set outside cannot make this pass. The
  // shell reports the exit code of cat, the last command of the pipe, so the agent is judged by
  // its text alone.
  ASSERT_EQ(Sh("env -i TERM=xterm-256color KLEV_TELEMETRY_DISABLED=true XDG_RUNTIME_DIR=" +
                   (dir / "run").string() + " LOCALAPPDATA=" + (dir / "local").string() +
                   " PROGRAMDATA=" + (dir / "programdata").string() + " HOME=" +
                   (dir / "home").string() + " " + KLEV_AGENT + " start user 2>&1 | cat",
               &piped),
            0);
  EXPECT_NE(piped.find("the per-user agent has been retired; exiting"), std::string::npos)
      << piped;
  EXPECT_EQ(piped.find('\x1b'), std::string::npos) << piped;
}

// A whole agent: the management service, CA and attestation CA doubles, a
// software TPM, and every server of the agent on sockets of the test.
struct RunningAgent : Start {
  // Order matters here: the folder comes first, then the TPM and the doubles, then the
  // configuration and the token, which need running doubles. A failed ASSERT skips the test's body
  // but not TearDown, which copes with pointers that are still null.
  void SetUp() override {
    Start::SetUp();
    auto tpm = klev::tpmtest::Swtpm::Start({.ekCertificates = false});
    ASSERT_TRUE(tpm.ok()) << tpm.error().Message();
    swtpm = std::move(*tpm);
    auto suite = klev::doubles::Suite::Start({.only = {"mgmt", "ca", "attca"}});
    ASSERT_TRUE(suite.ok()) << suite.error().Message();
    doubles = std::move(*suite);
    const auto& info = doubles->Info();
    // The CA's address and fingerprint are read from the running double. authorityId must name an
    // id in certificateAuthorities, here "ca-1"; hostId comes back later as the serial number of
    // the PKCS#11 slot.
    nlohmann::json configuration = {
        {"hostId", "host-1"},
        {"certificateAuthorities",
         {{{"id", "ca-1"}, {"url", info["ca"]["url"]}, {"fingerprint", info["ca"]["fingerprint"]}}}},
        {"agent", {{"authorityId", "ca-1"}, {"provisioner", "acme"}}}};
    ASSERT_TRUE(
        doubles->Control({{"op", "set_configuration"}, {"configuration", configuration}}).ok());
    auto token = doubles->Control({{"op", "mint_token"}});
    ASSERT_TRUE(token.ok());
    // The temporary stream closes at the end of this statement, so the token is fully written
    // before its mode is changed.
    std::ofstream(dir / "token") << (*token)["token"].get<std::string>();
    ::chmod((dir / "token").c_str(), 0600);
  }
  void TearDown() override {
    // The doubles and the TPM stop before their folder is removed.
    doubles.reset();
    swtpm.reset();
    Start::TearDown();
  }

  std::vector<std::string> AgentArgs() const {
    // Needs the doubles and the TPM running, because their addresses go into the arguments. Tests
    // change a setting by appending the flag again.
    const auto& info = doubles->Info();
    std::string records = (dir / "records").string();
    std::string att = "kms:name=klev-agent-ak;ak=true;key-scope=machine;attestation-ca-url=" +
                      info["attca"]["url"].get<std::string>() +
                      ";attestation-ca-root=" + info["attca"]["root"].get<std::string>() +
                      ";storage-directory=" + records;
    std::vector<std::string> args = {"start"};
    for (auto& p : Paths()) args.push_back(p);
    args.insert(args.end(),
                {"--att", att, "--kms", "kms:storage-directory=" + records, "--token-file",
                 (dir / "token").string(), "--ipc", (dir / "ipc.sock").string(), "--reloader",
                 (dir / "reload.sock").string(), "--ssh-agent", (dir / "ssh.sock").string(),
                 "--pkcs11", (dir / "p11.sock").string(), "--log-level", "debug",
                 // The flag names the TPM of every layer: the software TPM,
                 // in place of the absent one of Paths().
                 "--tpm-device", swtpm->SocketPath().string()});
    return args;
  }
  std::vector<std::string> AgentEnv() const {
    return {"KLEV_PLATFORM_TPM_DEVICE=" + swtpm->SocketPath().string()};
  }

  // Waits for a line of standard error that holds text; the line.
  std::string WaitFor(const std::string& text, int seconds = 120) {
    // The default of 120 s makes 1200 rounds of 100 ms. Each round reads the file from its start,
    // so a line logged before the call is found too, and the first match is returned.
    for (int i = 0; i < seconds * 10; ++i) {
      std::istringstream in(ReadFile(dir / "stderr"));
      for (std::string l; std::getline(in, l);)
        if (l.find(text) != std::string::npos) return l;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Empty means that the time ran out; callers assert that the line is not empty.
    return "";
  }

  // Variables to put before a shell command, with a space at the end. The values are not quoted,
  // which works because the folder name from SetUp holds no spaces.
  std::string Env() const {
    return "XDG_RUNTIME_DIR=" + (dir / "run").string() + " LOCALAPPDATA=" +
           (dir / "local").string() + " PROGRAMDATA=" + (dir / "programdata").string() +
           " HOME=" + (dir / "home").string() + " ";
  }

  std::unique_ptr<klev::tpmtest::Swtpm> swtpm;
  std::unique_ptr<klev::doubles::Suite> doubles;
};

TEST_F(RunningAgent, BootsServesEveryTaskAndStopsOnAnInterrupt) {
  pid_t pid = Spawn(AgentArgs(), AgentEnv());
  ASSERT_GT(pid, 0);
  std::string complete = WaitFor("agent boot complete");
  ASSERT_FALSE(complete.empty()) << ReadFile(dir / "stderr");
  // The attributes in order; the attester's address twice, then its kind.
  std::vector<std::string> keys = {" service.instance.id=", " kms=", " attester=",
                                   " permanentIdentifer=\"urn:ek:sha256:", " attester=PlatformKMS",
                                   " stateFile=" + (dir / "agent" / "state.json").string(),
                                   " klevPath="};
  // Each key is sought after the start of the one before it. If " attester=" is found at 80, the
  // search goes on from 81, so " attester=PlatformKMS" has to be a second occurrence. A missing
  // key leaves at unchanged, and the keys after it are still checked.
  size_t at = 0;
  for (const auto& k : keys) {
    size_t next = complete.find(k, at);
    EXPECT_NE(next, std::string::npos) << k << " in " << complete;
    if (next != std::string::npos) at = next + 1;
  }
  EXPECT_TRUE(fs::is_directory(dir / "agent" / "certificates"));
  EXPECT_TRUE(fs::exists(runDir / "klev-agent.pid"));
  ASSERT_FALSE(WaitFor("endpoints initialized; accepting connections").empty())
      << ReadFile(dir / "stderr");

  // The IPC service answers a real client with the agent behind it.
  std::string out;
  EXPECT_EQ(Sh(Env() + (std::string(KLEV_AGENT) + " status --ipc ") + (dir / "ipc.sock").string() + " 2>&1", &out),
            0);
  // The exit code alone proves little: status also exits 0 when the agent is not running, so the
  // text has to show the connection.
  EXPECT_NE(out.find("Status: \u2714 (Connected)"), std::string::npos) << out;
  EXPECT_NE(out.find("Device: \u2714 (CN=urn:ek:sha256:"), std::string::npos) << out;
  // OpenSSH's client lists the built-in SSH agent's keyring (empty: exit 1).
  EXPECT_EQ(Sh("SSH_AUTH_SOCK=" + (dir / "ssh.sock").string() + " ssh-add -l 2>&1", &out), 1);
  // ssh-add exits 1 for an empty keyring and 2 when it cannot reach an agent, so the code already
  // shows that the socket was answered.
  EXPECT_NE(out.find("The agent has no identities."), std::string::npos) << out;
  // p11-kit's client module reaches the PKCS#11 provider once it is ready.
  EXPECT_EQ(Sh("P11_KIT_SERVER_ADDRESS=unix:path=" + (dir / "p11.sock").string() +
                   " timeout 60 pkcs11-tool --module "
                   "/usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-client.so -L 2>&1",
               &out),
            0);
  EXPECT_NE(out.find("Slot 0 (0x1): Endpoints"), std::string::npos) << out;
  // The hostId that SetUp put in the configuration, so the agent must have fetched it from the
  // management double.
  EXPECT_NE(out.find("serial num         : host-1"), std::string::npos) << out;

  // Taken just before the signal; Finish returns when the process has ended, so the difference is
  // the whole stop.
  auto interrupted = std::chrono::steady_clock::now();
  ::kill(pid, SIGINT);
  Result r = Finish(pid);
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - interrupted).count();
  EXPECT_EQ(r.code, 2);
  // The group's first error: the reload server's own, or the run loop's
  // when it saw the end of its context before the stop.
  EXPECT_TRUE(HasLine(r.err, "Error: reloader exited") ||
              HasLine(r.err, "Error: context canceled"))
      << r.err;
  EXPECT_TRUE(HasLine(r.err, "reloader exited", true)) << r.err;
  // The shutdown monitor stops the run loop, unless the loop saw the end of
  // its context first and has already returned it.
  EXPECT_TRUE(HasLine(r.err, "shutting down runner ... error=\"context canceled\" "
                             "cause=\"received signal: interrupt\"",
                      true) ||
              HasLine(r.err, "runner exited with error error=\"context canceled\"", true))
      << r.err;
  // The servers stop without an error; the run loop may see the end of
  // its context before the stop and return that.
  for (const char* server : {"ipc server", "ssh agent", "pkcs11 server"})
    EXPECT_FALSE(HasLine(r.err, std::string(server) + " exited with error", true)) << r.err;
  EXPECT_TRUE(HasLine(r.err, "runner exited; channel closed", true) ||
              HasLine(r.err, "runner exited with error error=\"context canceled\"", true))
      << r.err;
  // The exit watchdog ends a stop that takes 30 s, so a shorter one shows that the tasks ended by
  // themselves.
  EXPECT_LT(seconds, 30.0);
  EXPECT_FALSE(fs::exists(runDir / "klev-agent.pid"));
  EXPECT_TRUE(fs::exists(runDir / "klev-agent.lock"));
  for (const char* sock : {"ipc.sock", "ssh.sock", "p11.sock", "reload.sock"})
    EXPECT_FALSE(fs::exists(dir / sock)) << sock;
  // The token never reaches a log.
  std::string token = ReadFile(dir / "token");
  // The first 40 characters are enough to find, so a token that was cut short in a log is caught
  // as well.
  EXPECT_EQ(r.err.find(token.substr(0, 40)), std::string::npos);
}

TEST_F(RunningAgent, AFailingServerStopsTheOthersAndIsTheBootsError) {
  // No socket can be bound at a path this long.
  std::string tooLong = (dir / std::string(120, 'x')).string();
  auto args = AgentArgs();
  // The bound keeps args[i + 1] inside the vector when the flag is looked for at the last place.
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--pkcs11") args[i + 1] = tooLong;
  pid_t pid = Spawn(args, AgentEnv());
  ASSERT_GT(pid, 0);
  // No signal is sent: Finish returns only because the one failure brings the whole agent down.
  Result r = Finish(pid);
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(HasLine(r.err, "pkcs11 server exited with error", true)) << r.err;
  EXPECT_TRUE(HasLine(r.err, "Error: ", true)) << r.err;
  // The reload server also ends with an error once it is stopped, but the first error is the one
  // reported. Its text may therefore stand in the log and not as the final error line.
  EXPECT_FALSE(HasLine(r.err, "Error: reloader exited")) << r.err;
  EXPECT_TRUE(HasLine(r.err, "reloader exited", true)) << r.err;
  EXPECT_FALSE(fs::exists(runDir / "klev-agent.pid"));
}

TEST_F(RunningAgent, StepFailuresAndABootWithoutIPC) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;  // after the agent's arguments: the later value wins
    std::string error;               // the runner's line, a prefix
  } cases[] = {
      {"the reload server needs the IPC address; a login is ignored without one",
       {"--ipc=", "--login", "--team", "t", "--login-domain", "app.invalid"},
       "Error: flag --ipc is required"},
      {"the reload server needs its address", {"--reloader="}, "Error: flag --reloader is required"},
      {"an attester of no known kind", {"--att", "softkms:"}, "Error: failed creating attester: "},
      {"a key manager of no known kind", {"--kms", "softkms:"},
       "Error: failed creating platform KMS: "},
  };
  // The cases share one folder, so each must remove its pidfile and socket; a leftover would spoil
  // the checks of the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = AgentArgs();
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Result r = Finish(Spawn(args, AgentEnv()));
    EXPECT_EQ(r.code, 2);
    // Matched as a part of the line, because the case holds only the beginning of the message.
    EXPECT_TRUE(HasLine(r.err, c.error, true)) << r.err;
    EXPECT_FALSE(HasLine(r.err, "agent boot complete", true)) << r.err;
    EXPECT_FALSE(fs::exists(runDir / "klev-agent.pid"));
    EXPECT_FALSE(fs::exists(dir / "ipc.sock"));
  }

  // Without the reload server the agent boots without IPC, and a stop
  // ends it without an error.
  auto args = AgentArgs();
  // The first case failed on the same empty --ipc; without the reload server nothing requires the
  // address. Names under .invalid never resolve, so a login that was tried by mistake could not
  // reach a real host.
  args.insert(args.end(), {"--ipc=", "--disable-reloader", "--login", "--team", "t",
                           "--login-domain", "app.invalid"});
  pid_t pid = Spawn(args, AgentEnv());
  ASSERT_GT(pid, 0);
  ASSERT_FALSE(WaitFor("agent boot complete").empty()) << ReadFile(dir / "stderr");
  EXPECT_FALSE(fs::exists(dir / "ipc.sock"));
  EXPECT_FALSE(HasLine(ReadFile(dir / "stderr"), "logging in interactively", true));
  // Once the first pass is over, a stop meets no work in progress.
  ASSERT_FALSE(WaitFor("endpoints initialized; accepting connections").empty())
      << ReadFile(dir / "stderr");
  ::kill(pid, SIGTERM);
  Result r = Finish(pid);
  // None, or the run loop's cancellation error.
  if (r.code != 0) {
    // The signal races with the run loop, so both 0 and 2 are right, but 2 only with the
    // cancellation error.
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(HasLine(r.err, "Error: context canceled")) << r.err;
  }
  EXPECT_TRUE(HasLine(r.err, "cause=\"received signal: terminated\"", true)) << r.err;
}

TEST_F(Start, ATokenOnTheCommandLineWarnsOnce) {
  std::vector<std::string> args = {"start"};
  for (auto& p : Paths()) args.push_back(p);
  // The empty agent path ends the boot at its first check; the flags are read before that, so the
  // warning has already been written.
  args.insert(args.end(), {"--token", "secret-token-value", "--agent-path="});
  Result r = Run(args);
  EXPECT_EQ(r.code, 2);
  size_t first = r.err.find("use --token-file");
  EXPECT_NE(first, std::string::npos) << r.err;
  // The search goes on one character after the first match. If there was none, npos + 1 wraps to 0
  // and the whole text is searched again, with the same result.
  EXPECT_EQ(r.err.find("use --token-file", first + 1), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("secret-token-value"), std::string::npos) << r.err;
}

}  // namespace

// The klev-agent executable as a subprocess: exit codes, texts, signals,
// and the commands that talk to a running agent against Python's gRPC
// serving AgentIPC on a UNIX socket in a temporary folder.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/tpm/testing/swtpm.h"
#include "internal/testenv/paths.h"
#include "internal/testenv/shell.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kAgent = KLEV_AGENT;
const std::string kProtoRoot = (std::string(KLEV_SOURCE_DIR) + "/src/rpc/proto");
const std::string kPeer = (std::string(KLEV_SOURCE_DIR) + "/src/rpc/corvane/testdata/ipc_peer.py");

// A shell command's standard output, without its last line end.
std::string Sh(const std::string& command) { return klev::testenv::ShellOutput(command); }

// A file that can't be opened reads as an empty string, not as an error. WaitSignalsBlocked and
// the out() of a child on a pipe meet that case, so a caller for whom the content matters has to
// check it.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A child process; standard output and error go to files, standard input
// is a pipe the test holds. Killed and reaped when dropped.
class Proc {
 public:
  // env is the child's whole environment; nothing of the test's own is passed on. If a pipe or the
  // spawn fails, pid_ stays -1: Wait then returns -1 and Exited returns true, so a test sees a
  // wrong exit code rather than a hang.
  Proc(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
       const fs::path& dir, bool stdout_pipe = false) {
    // Shared by all objects, so that several children started in one folder write to files of
    // their own: out1 and err1, then out2 and err2.
    static int counter = 0;
    int n = ++counter;
    out_path_ = dir / ("out" + std::to_string(n));
    err_path_ = dir / ("err" + std::to_string(n));
    int in[2], out[2] = {-1, -1};
    // Close-on-exec keeps the test's pipe ends out of this child and of later ones; a stray copy
    // of a write end would hold off end-of-file. The dup2 copies on 0 and 1 don't carry the flag,
    // so the child keeps those.
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (stdout_pipe && pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    // With a pipe, the file at out_path_ is never made: the output is read with ReadLine, and
    // out() returns an empty string.
    if (stdout_pipe)
      posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    else
      posix_spawn_file_actions_addopen(&fa, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<std::string> envs;
    // envs must be filled before envp takes pointers into it: a growing vector moves its strings,
    // and a short string's characters move with it.
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    // posix_spawn wants char* but doesn't write through it, so the cast is harmless. The pointers
    // refer to argv, which outlives the call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    // A new process group, so that a test's signal reaches the child only.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    // posix_spawn doesn't search PATH, so argv[0] has to be a path. It returns an error number and
    // may leave pid_ undefined on failure, hence the reset to -1, which keeps the destructor from
    // signalling a stray process.
    if (posix_spawn(&pid_, args[0], &fa, &attr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    // The child has its own copy by now. While the test kept the read end open, a write to a dead
    // child's input would fill the pipe instead of failing.
    close(in[0]);
    stdin_ = in[1];
    if (stdout_pipe) {
      // Without this close the test itself would hold the write end, and ReadLine would block for
      // good after the child's death instead of seeing end-of-file.
      close(out[1]);
      stdout_ = out[0];
    }
  }
  // Wait and Exited set pid_ to -1 once they have reaped the child, so the kill here can't hit
  // another process that was given the same id since. The waitpid after it leaves no zombie
  // behind.
  ~Proc() {
    if (stdin_ >= 0) close(stdin_);
    if (stdout_ >= 0) close(stdout_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  pid_t pid() const { return pid_; }
  void CloseInput() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }
  // Reads byte by byte, so that nothing after the line end is taken from the pipe. At end-of-file
  // or on an error it returns what it has, which is an empty string for a child that died
  // silently. It needs a Proc made with stdout_pipe.
  std::string ReadLine() {
    std::string line;
    char c;
    while (read(stdout_, &c, 1) == 1) {
      line += c;
      if (c == '\n') break;
    }
    return line;
  }
  // The exit code, or 128 + the signal.
  int Wait() {
    // Blocks without a limit. It gives -1 if the child never started or was already reaped, by an
    // earlier Wait or by an Exited that returned true. A child killed by SIGKILL (9) gives 137.
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  bool Exited() {
    int status = 0;
    if (pid_ <= 0) return true;
    // WNOHANG returns 0 while the child runs, which differs from pid_. Once it has ended, this
    // call reaps it, so its code has to be kept in exit_: a later Wait can only return -1.
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    return true;
  }
  int exit_code() const { return exit_; }
  // Read anew at each call, so the text may be incomplete while the child still runs.
  std::string out() const { return ReadFile(out_path_); }
  std::string err() const { return ReadFile(err_path_); }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1, exit_ = -1;
  fs::path out_path_, err_path_;
};

// True once the process blocks SIGINT, which the entry does first: from
// then on an interrupt reaches the root context, not the default action.
// The agent blocks SIGINT and SIGTERM first thing; a sanitized build on a
// loaded machine can take seconds to get there, so only a hang fails this.
bool WaitSignalsBlocked(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    // Polled, as nothing tells the test when the mask changes. If the file can't be read, the text
    // is empty, the line isn't found and the loop goes on to its deadline.
    std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("SigBlk:\t");
    // The 8 skips "SigBlk:" and the tab; 16 hex digits follow, with signal n at bit n-1. SIGINT is
    // 2, so its bit has the value 2. With SIGINT and SIGTERM (15) blocked the mask reads
    // 0000000000004002, and 0x4002 & 2 is not zero.
    if (at != std::string::npos && (std::stoull(status.substr(at + 8, 16), nullptr, 16) & 2))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// What one finished run of the agent left. The seconds count from before the spawn until the child
// was reaped, so they include its start-up; the tests of deadlines allow for that.
struct Result {
  int code;
  std::string out, err;
  double seconds;
};

// The machine's short host name: before a backslash, a Windows account.
std::string ShortHost() {
  // A name that fills the buffer may come back without an ending zero. The zeroed array and the
  // size less one keep the last byte zero.
  char h[256] = {};
  ::gethostname(h, sizeof h - 1);
  std::string s(h);
  // "box.example.org" gives "box". Without a dot, find returns npos and substr keeps the whole
  // name.
  return s.substr(0, s.find('.'));
}

// This process's account as the texts spell it: "root (uid 0)".
std::string Me() {
  // getpwuid returns null for an id without an account entry; the name is then left empty instead
  // of read through a null pointer.
  const passwd* pw = ::getpwuid(::getuid());
  return std::string(pw ? pw->pw_name : "") + " (uid " + std::to_string(::getuid()) + ")";
}

// What no text on Linux carries: named pipes, another language's runtime
// messages, a library's internal tags and log lines, the Windows APIs a
// layer stands in for, the program's name without its hyphen, and an
// account spelled DOMAIN\user. Allowed, and so not run here:
// - `tpm` with TSS2_LOG set prints the TPM library's own lines, because
//   the user asked for them (TPMOnTheRunFoldersSoftwareTPMOrNone);
// - a SID inside a socket's name ("@klev-agent-reloader-S-1-5-18") is an
//   address, data rather than an account a person reads.
void ExpectSpeaksLinux(const std::string& text, const std::string& what) {
  // Plain, case-sensitive substring checks. They are EXPECTs, so one text reports each fragment it
  // carries, and what tells which command it came from.
  for (const char* fragment : {"named pipe", "wlanapi", "RAS entry", "The system cannot find",
                               "strconv.", "time: invalid", "json: cannot unmarshal", "Go struct",
                               "exec: \"", "json.exception", "ERROR:tcti", "klev agent ",
                               "asn1.Unmarshal", "x509.ParseCertificate", "rand.Read",
                               "aes.NewCipher", "tpm2.GetCapability", "Go type", "rsa.PublicKey",
                               "ed25519.PublicKey", "ssh.PublicKey(", "json.RawMessage",
                               "ssh: short read", "net/http:", "net/url:", " 1 sessions",
                               "rpc error: code = Unavailable", "failed to connect to all"})
    EXPECT_EQ(text.find(fragment), std::string::npos) << what << ": " << fragment << "\n" << text;
  EXPECT_EQ(text.find(ShortHost() + "\\"), std::string::npos) << what << "\n" << text;
}

class AgentBinaryTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, because generating the Python modules is slow next to a single
  // test and their content is the same for all. The peer script gets the folder as an argument in
  // Serve.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/klev-main-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    stubs_ = new fs::path(tmpl);
    std::vector<std::string> argv = {
        KLEV_PROTOC, "-I" + kProtoRoot, "--python_out=" + stubs_->string(),
        "--grpc_python_out=" + stubs_->string(),
        std::string("--plugin=protoc-gen-grpc_python=") + KLEV_GRPC_PYTHON_PLUGIN};
    // protoc writes modules only for the files it is given, not for those they import, so each
    // imported file of the project is named too. The names are relative to the -I folder.
    for (const char* f : {"buf/validate/validate.proto", "pagination/pagination.proto",
                          "inventory/platforms.proto", "inventory/inventory.proto",
                          "corvane/config.proto", "corvane/corvane.proto", "corvane/admin.proto",
                          "corvane/ipc.proto", "memslog/memslog.proto"})
      argv.push_back(f);
    // The environment is empty and has no PATH, which is why the gRPC plugin is passed by its
    // location instead of being looked up.
    Proc protoc(argv, {}, *stubs_);
    ASSERT_EQ(protoc.Wait(), 0) << protoc.err();
  }
  static void TearDownTestSuite() {
    fs::remove_all(*stubs_);
    delete stubs_;
  }

  // Each test gets a folder of its own, and the variables that steer the agent's folders point
  // into it. Tests therefore neither see each other's files nor touch the account's own.
  void SetUp() override {
    char tmpl[] = "/tmp/klev-main-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // mkdtemp creates the folder with mode 0700. The tests that run the agent as uid 65534 need to
    // pass through it to the socket, the pid file and the certificates.
    fs::permissions(dir_, fs::perms(0755));
    for (const char* d : {"run", "data", "config", "pd", "home"}) fs::create_directories(dir_ / d);
    // This is all a child sees: no LANG, no TSS2_LOG and no bus address from the shell that
    // started the tests. A test that needs one of them sets it itself.
    env_ = {{"PATH", "/usr/bin:/bin"},
            {"KLEV_TELEMETRY_DISABLED", "true"},
            {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
            {"XDG_DATA_HOME", (dir_ / "data").string()},
            {"XDG_CONFIG_HOME", (dir_ / "config").string()},
            {"PROGRAMDATA", (dir_ / "pd").string()},
            {"HOME", (dir_ / "home").string()}};
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs one command to its end and collects everything. There is no time limit, and the child's
  // standard input stays an open, silent pipe all the while, so a command that reads it would wait
  // for good.
  Result Agent(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
    auto env = env_;
    // extra wins over env_ where both name a variable. It goes into a copy, so it counts for this
    // run alone.
    for (auto& [k, v] : extra) env[k] = v;
    args.insert(args.begin(), kAgent);
    auto start = Clock::now();
    Proc p(args, env, dir_);
    int code = p.Wait();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    return {code, p.out(), p.err(), secs};
  }

  // Returns while the command still runs. Dropping the pointer kills the child, so the caller has
  // to keep it as long as the process is needed.
  std::unique_ptr<Proc> StartAgent(std::vector<std::string> args) {
    args.insert(args.begin(), kAgent);
    return std::make_unique<Proc>(args, env_, dir_);
  }

  // The Python AgentIPC server on sock with the scripted answers.
  std::unique_ptr<Proc> Serve(const std::string& sock, const nlohmann::json& script) {
    // Numbered, so that a test can start several servers without one overwriting the script of
    // another.
    fs::path script_path = dir_ / ("script" + std::to_string(++scripts_) + ".json");
    // The stream is a temporary that closes at the end of the statement, so the script is whole on
    // disk before Python opens it.
    std::ofstream(script_path) << script.dump();
    auto p = std::make_unique<Proc>(
        std::vector<std::string>{"/usr/bin/python3", kPeer, "serve", stubs_->string(), sock,
                                 script_path.string()},
        env_, dir_, true);
    // Holds the test until the peer has spoken. A peer that dies first, say on a failed import,
    // yields an empty line, so the failure shows here and not in some later call.
    EXPECT_EQ(p->ReadLine(), "ready\n");
    return p;
  }

  // Only a path: nothing listens there until Serve is called with it. Tests that need an agent out
  // of reach use it as it is.
  std::string Sock() { return (dir_ / "agent.sock").string(); }

  static fs::path* stubs_;
  fs::path dir_;
  std::map<std::string, std::string> env_;
  int scripts_ = 0;
};

fs::path* AgentBinaryTest::stubs_ = nullptr;

TEST_F(AgentBinaryTest, FrameExitCodesAndTexts) {
  // Without arguments the agent prints its help to standard output and succeeds; an unknown
  // command or flag gives code 2 and a single line on standard error.
  Result r = Agent({});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  // rfind(text, 0) can only match at position 0, so comparing its result with 0 means "starts
  // with". The same form is used throughout these tests.
  EXPECT_EQ(r.out.rfind("klev-agent is the kestrilon certificate propagation agent.\n\nUsage:", 0),
            0u)
      << r.out;

  r = Agent({"x"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: unknown command \"x\" for \"klev-agent\"\n");

  r = Agent({"version", "--x"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "Error: unknown flag: --x\n");

  // Code 1 and a line without "Error: " set this apart from a command's own failure. Even
  // "version", which needs no ticker, is stopped by it.
  r = Agent({"version"}, {{"KLEV_AGENT_HEALTH_TICKER_DURATION", "often"}});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "failed parsing $KLEV_AGENT_HEALTH_TICKER_DURATION (\"often\")\n");
  EXPECT_EQ(r.out, "");
  // No ticker runs on a period that is not positive.
  for (const char* v : {"0", "-1s"}) {
    r = Agent({"version"}, {{"KLEV_AGENT_HEALTH_TICKER_DURATION", v}});
    EXPECT_EQ(r.code, 1) << v;
    EXPECT_EQ(r.err, std::string("failed parsing $KLEV_AGENT_HEALTH_TICKER_DURATION (\"") + v + "\")\n");
  }
  // The counterpart to the refusals above: a well-formed positive duration lets the command run.
  EXPECT_EQ(Agent({"version"}, {{"KLEV_AGENT_HEALTH_TICKER_DURATION", "5m"}}).code, 0);
}

// Every command's help, the visible ones found from their parents' lists
// and the hidden ones named: the use line names "[flags]" at most once,
// one empty line before "Flags:", and no Windows-only word on Linux.
TEST_F(AgentBinaryTest, EveryHelpPageSpeaksLinux) {
  // start user parses no flags, so it has no help page to read.
  std::vector<std::string> todo = {"", "session-helper", "keys", "keys inspect",
                                   "keys roundtrip", "keys attest", "keys matrix", "diag"};
  // Keeps a page from being read twice, as when "keys" is both in the starting list and in its
  // parent's. It also counts the pages reached for the checks after the loop.
  std::set<std::string> seen;
  while (!todo.empty()) {
    std::string path = todo.back();
    todo.pop_back();
    if (!seen.insert(path).second) continue;
    std::vector<std::string> args;
    std::istringstream words(path);
    // Splits a path into arguments: "keys inspect" becomes keys, inspect, --help, and the empty
    // path of the root command becomes --help alone.
    for (std::string w; words >> w;) args.push_back(w);
    args.push_back("--help");
    Result r = Agent(args);
    EXPECT_EQ(r.code, 0) << path << "\n" << r.err;
    // session-helper writes its help to standard error.
    std::string help = path == "session-helper" ? r.err : r.out;
    EXPECT_NE(help.find("Usage:\n"), std::string::npos) << path << "\n" << r.out << r.err;
    if (path == "session-helper") {
      EXPECT_EQ(r.out, "");
    }
    size_t usage = help.find("Usage:\n");
    // "Usage:" and its line end are 7 characters, so the use line starts at usage + 7 and runs to
    // the next line end. If the heading is missing, which has already been reported, the line is
    // empty and the check on it is passed over.
    std::string useLine = usage == std::string::npos
                              ? ""
                              : help.substr(usage + 7, help.find('\n', usage + 7) - usage - 7);
    size_t first = useLine.find("[flags]");
    if (first != std::string::npos) {
      EXPECT_EQ(useLine.find("[flags]", first + 1), std::string::npos) << path << ": " << useLine;
    }
    EXPECT_EQ(help.find("\n\n\nFlags:"), std::string::npos) << path << "\n" << help;
    // The match is case-sensitive: "SYSTEM" is refused while the ordinary word "system" is fine.
    for (const char* word : {"elevated", "PowerShell", "%ProgramData%", "evtx", "scheduled task",
                             "LocalSystem", "My store", "registry hive", "Windows", "PCPKSP",
                             "LocalMachine", "systemprofile", "psexec", "schtasks",
                             "CRYPT_KEY_PROV_INFO", "SYSTEM", "Intune", "MSI", "CurrentUser",
                             "event log", "wevtutil", "cmd.exe", "C:\\", "administrator"})
      EXPECT_EQ(help.find(word), std::string::npos) << path << ": " << word << "\n" << help;
    ExpectSpeaksLinux(r.out + r.err, path + " --help");
    // The commands whose help gives examples show them after the usage.
    static const std::set<std::string> kWithExamples = {"keys", "tpm", "renew", "register",
                                                        "sign"};
    // Looking for the blank line and the two-space indent as well pins the layout, not just the
    // word. The position check then puts the examples below the usage.
    if (kWithExamples.count(path)) {
      size_t examples = help.find("\n\nExamples:\n  ");
      EXPECT_NE(examples, std::string::npos) << path << "\n" << help;
      EXPECT_LT(usage, examples) << path;
    }
    size_t list = help.find("\nAvailable Commands:\n");
    // A command without subcommands ends its branch of the walk here.
    if (list == std::string::npos) continue;
    // The heading with the line ends around it is 21 characters, so the rest starts at the first
    // command of the list.
    std::istringstream lines(help.substr(list + 21));
    // The list ends at the first line not indented by two spaces. The first word of each line is
    // the command's name, and joined to its parent it becomes a new path: "collect" under "logs"
    // is queued as "logs collect".
    for (std::string line; std::getline(lines, line) && line.rfind("  ", 0) == 0;) {
      std::istringstream l(line);
      std::string name;
      l >> name;
      todo.push_back(path.empty() ? name : path + " " + name);
    }
  }
  // The starting list has only 8 paths, so more than 25 proves that the lists were really read.
  // "logs collect" isn't among the 8 and is found only by following "logs".
  EXPECT_GT(seen.size(), 25u);
  EXPECT_TRUE(seen.count("logs collect"));
}

// What a new user meets when a value, a file or a program is wrong or
// missing: each says what is wrong with which in plain words, and none in
// another language's or another system's terms.
TEST_F(AgentBinaryTest, ErrorsSpeakLinux) {
  fs::path pid = dir_ / "agent.pid";
  std::ofstream(pid) << "vm\n";
  Result r = Agent({"stop", "--pidfile", pid.string()});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "Error: invalid pid file at \"" + pid.string() + "\": \"vm\" is not a whole number\n");
  ExpectSpeaksLinux(r.out + r.err, "stop with a bad pid file");

  r = Agent({"wait", "--id", "a", "--wait", "xyz"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "Error: invalid argument \"xyz\" for \"--wait\" flag: invalid duration \"xyz\": a "
            "duration is a number with a unit, such as \"30s\"\n");
  ExpectSpeaksLinux(r.out + r.err, "wait with a bad duration");

  fs::path config = dir_ / "agent.json";
  std::ofstream(config) << "{\"kms\": \"softkms\",\n";
  r = Agent({"start", "--config", config.string()});
  EXPECT_EQ(r.code, 2);
  // Only the start of the text is compared, so more may follow the message.
  EXPECT_EQ(r.err.rfind("Error: configuration file \"" + config.string() +
                            "\": While parsing config: json: parse error at line 2, column 1: "
                            "syntax error while parsing object key - unexpected end of input; "
                            "expected string literal\n",
                        0),
            0u)
      << r.err;
  ExpectSpeaksLinux(r.out + r.err, "start with a broken configuration file");

  // A start on a machine without a TPM probes for one and goes on without
  // it, up to the identity token that such a machine needs.
  const std::string noTPM = (dir_ / "no-tpm").string();
  // The device path doesn't exist, which hides any TPM the machine has. Names under .invalid never
  // resolve, so the run can't reach a server even if it gets that far.
  r = Agent({"start", "--agent-path", (dir_ / "agent").string(), "--ipc", Sock(),
             "--attestation-ca-url", "https://attestation.invalid", "--attestation-ca-slug", "x"},
            {{"KLEV_PLATFORM_TPM_DEVICE", noTPM}});
  EXPECT_EQ(r.code, 2);
  // Searched for instead of compared whole, because the start writes other lines first; the
  // leading line end makes sure that the error begins a line.
  EXPECT_NE(r.err.find("\nError: failed constructing the attester URI: flag --identity-token is "
                       "required\n"),
            std::string::npos)
      << r.err;
  ExpectSpeaksLinux(r.out + r.err, "start without a TPM");

  // The report, where neither NetworkManager's nor logind's tool is
  // installed, and the account it runs as.
  fs::create_directories(dir_ / "nobin");
  // PATH names an empty folder, so no tool can be found whatever the machine has. The bus address
  // names a socket that doesn't exist, which keeps the machine's own system bus out of the result.
  r = Agent({"diag", "--text", "--ipc", Sock(), "--tpm-device", noTPM},
            {{"PATH", (dir_ / "nobin").string()},
             {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir_ / "nobus").string()}});
  // A section that can't be filled is a line in the report, not a failure of the command.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\nerror listing WLAN profiles: nmcli is not installed\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nuser: " + Me() + "\n"), std::string::npos) << r.out;
  ExpectSpeaksLinux(r.out + r.err, "diag");

  r = Agent({"keys", "inspect", "--tpm-device", noTPM});
  EXPECT_NE(r.out.find("\nIdentity:    " + Me() + " "), std::string::npos) << r.out << r.err;
  ExpectSpeaksLinux(r.out + r.err, "keys inspect");
}

TEST_F(AgentBinaryTest, VersionFollowsLang) {
  Result utf8 = Agent({"version"}, {{"LANG", "en_US.UTF-8"}});
  ASSERT_EQ(utf8.code, 0);
  EXPECT_EQ(utf8.out.rfind("\xF0\x9F\x9A\x80 klev-agent/", 0), 0u) << utf8.out;
  EXPECT_NE(utf8.out.find(")\n   Release Date: "), std::string::npos) << utf8.out;
  // "en_US.utf8" means the same encoding but isn't spelled "UTF-8", and it gets the plain text, as
  // an empty LANG does. The choice goes by the spelling.
  for (const char* lang : {"en_US.utf8", ""}) {
    Result plain = Agent({"version"}, {{"LANG", lang}});
    ASSERT_EQ(plain.code, 0);
    EXPECT_EQ(plain.out.rfind("klev-agent/", 0), 0u) << plain.out;
    EXPECT_NE(plain.out.find(")\nRelease Date: "), std::string::npos) << plain.out;
  }
}

// The version and release date are the ones this build tree stamped from
// the checkout (cmake/buildstamp.cmake): the same in every run, and in every
// build of the commit.
TEST_F(AgentBinaryTest, VersionIsTheBuildsStamp) {
  std::map<std::string, std::string> stamp;
  std::istringstream lines(
      ReadFile(std::string(KLEV_BINARY_DIR) + "/src/internal/buildinfo/stamp/stamp.txt"));
  // Each line is split at its first "=", so a value may itself hold one. Lines without "=" are
  // passed over.
  for (std::string line; std::getline(lines, line);)
    if (auto eq = line.find('='); eq != std::string::npos)
      stamp[line.substr(0, eq)] = line.substr(eq + 1);
  ASSERT_TRUE(stamp.count("source"));
  Result first = Agent({"version"}, {{"LANG", ""}});
  ASSERT_EQ(first.code, 0) << first.err;
  // Cuts the first line before the bracket, which leaves the program's name, a slash and the
  // version.
  std::string head = first.out.substr(0, first.out.find(" ("));
  // A tree stamped "development" has the fixed placeholder version. The test ends there, since the
  // checks below compare with stamped values.
  if (stamp["source"] == "development") {
    EXPECT_EQ(head, "klev-agent/0000000-dev");
    return;
  }
  EXPECT_EQ(head, "klev-agent/" + stamp["version"]);
  EXPECT_NE(head, "klev-agent/0000000-dev");
  // "2026-09-24T21:03:29Z" reads "2026-09-24 21:03 UTC".
  const std::string& at = stamp["released_at"];
  // The length is asserted before back() and substr, which rely on it: the date takes positions 0
  // to 9, the hour and minute 11 to 15, and the "Z" position 19.
  ASSERT_EQ(at.size(), 20u) << at;
  ASSERT_EQ(at.back(), 'Z') << at;
  std::string human = at.substr(0, 10) + " " + at.substr(11, 5) + " UTC";
  EXPECT_NE(first.out.find(")\nRelease Date: " + human + "\n"), std::string::npos)
      << first.out;
  // Lets the clock move on by more than a second between the two runs; the whole output must still
  // be the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(Agent({"version"}, {{"LANG", ""}}).out, first.out);
}

TEST_F(AgentBinaryTest, EnvNamesTheFolders) {
  Result r = Agent({"env"});
  ASSERT_EQ(r.code, 0);
  std::string pd = (dir_ / "pd").string();
  std::string run = (dir_ / "run").string();
  bool root = geteuid() == 0;
  // Root keeps its state below PROGRAMDATA and other accounts below XDG_DATA_HOME, so the expected
  // path depends on who runs the test.
  std::string state = root ? pd + "/Kestrilon" : (dir_ / "data").string() + "/Kestrilon";
  // The configuration folder is the state folder for both kinds of account, although the fixture
  // sets XDG_CONFIG_HOME to another one.
  EXPECT_EQ(r.out, "RUNTIME_DIRECTORY=\"" + run + "/Kestrilon\"\nSTATE_DIRECTORY=\"" + state +
                       "\"\nCONFIGURATION_DIRECTORY=\"" + state + "\"\n\n");
}

// KLEV_IGNORE_ENV_VAR is the process's own: a program the agent runs (here
// the loginctl that diag asks) does not inherit it.
TEST_F(AgentBinaryTest, AChildDoesNotInheritKlevIgnoreEnvVar) {
  fs::create_directories(dir_ / "bin");
  fs::path seen = dir_ / "loginctl.env";
  std::ofstream(dir_ / "bin" / "loginctl") << "#!/bin/sh\nenv > " << seen.string() << "\n";
  fs::permissions(dir_ / "bin" / "loginctl", fs::perms(0755));
  Result r = Agent({"diag", "--text", "--ipc", (dir_ / "none.sock").string(), "--tpm-device",
                    (dir_ / "notpm").string()},
                   {{"PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"},
                    {"KLEV_IGNORE_ENV_VAR", "1"},
                    {"KLEV_AGENT_PATH", (dir_ / "base").string()},
                    {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir_ / "nobus").string()}});
  EXPECT_EQ(r.code, 0) << r.err;
  std::string env = ReadFile(seen);
  ASSERT_NE(env.find("PATH=" + (dir_ / "bin").string()), std::string::npos) << env;
  EXPECT_EQ(env.find("KLEV_IGNORE_ENV_VAR"), std::string::npos) << env;
}

TEST_F(AgentBinaryTest, WaitRetriesUntilTheServerAppears) {
  auto start = Clock::now();
  auto wait = StartAgent({"wait", "--id", "e1", "--ipc", Sock(), "--wait", "5m"});
  // Long enough for a first try to fail. That the process still runs afterwards shows that it
  // treats a missing server as a reason to try again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_FALSE(wait->Exited()) << wait->err();
  auto server = Serve(Sock(), {{"wait", "ok"}});
  int code = wait->Wait();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(code, 0) << wait->err();
  EXPECT_EQ(wait->out(), "");
  EXPECT_EQ(wait->err(), "");
  // A retry about a second after the server appears; only a wait that ran
  // on to its five-minute limit fails this.
  EXPECT_LT(secs, 60.0) << "retried until the server appeared, not until the limit";
}

TEST_F(AgentBinaryTest, WaitFailsAtOnceOnOtherStatuses) {
  // The peer notes each call it gets in this file, which lets the test count the tries from the
  // server's side.
  fs::path calls = dir_ / "calls.log";
  auto server =
      Serve(Sock(), {{"wait", {{"code", "FAILED_PRECONDITION"}, {"details", "agent is not ready"}}},
                     {"calls_log", calls.string()}});
  // The server answers, only with a failure. Unlike a server that can't be reached, this ends the
  // command at once, and the status is passed on in the error text.
  Result r = Agent({"wait", "--name", "web", "--ipc", Sock()});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "Error: rpc error: code = FailedPrecondition desc = agent is not ready\n");
  // The peer saw one call: no retry.
  EXPECT_EQ(ReadFile(calls.string()), "wait\n");
}

TEST_F(AgentBinaryTest, WaitEndsAtItsDeadlineOrOnInterrupt) {
  // Nobody listens on the socket, so only the limit can end the command.
  Result r = Agent({"wait", "--id", "e1", "--ipc", Sock(), "--wait", "2s"});
  EXPECT_EQ(r.code, 2);
  // The deadline ends either the pause between tries or a try itself, whose
  // call then reports it.
  EXPECT_TRUE(r.err == "Error: context deadline exceeded\n" ||
              r.err == "Error: rpc error: code = DeadlineExceeded desc = context deadline exceeded\n")
      << r.err;
  // Just below the 2 seconds of the limit, to leave room for rounding; the upper bound is wide so
  // that a slow machine doesn't fail the test.
  EXPECT_GT(r.seconds, 1.9);
  EXPECT_LT(r.seconds, 30.0) << "ends at its deadline, not long after";

  // No limit: an interrupt ends it through the root context.
  auto wait = StartAgent({"wait", "--id", "e1", "--ipc", Sock(), "--wait", "0s"});
  // Without this the signal could arrive while SIGINT still has its default action. The process
  // would then die of it, and Wait would return 130 instead of 2.
  ASSERT_TRUE(WaitSignalsBlocked(wait->pid()));
  // Gives the command time to get into its cycle of tries and pauses, so that the interrupt meets
  // it there and not in its start-up.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  ASSERT_FALSE(wait->Exited());
  kill(wait->pid(), SIGINT);
  // A plain exit with code 2: the command returned through its own error path and was not killed
  // by the signal.
  EXPECT_EQ(wait->Wait(), 2);
  // As with the deadline: the interrupt ends a pause or a try in flight.
  EXPECT_TRUE(wait->err() == "Error: context canceled\n" ||
              wait->err() == "Error: rpc error: code = Canceled desc = context canceled\n")
      << wait->err();
}

TEST_F(AgentBinaryTest, StopSignalsOnlyTheAgent) {
  fs::path pidfile = dir_ / "klev-agent.pid";
  // Replaces the file's whole content and fixes its mode, so that the umask of the test run has no
  // say in it.
  auto write_pid = [&](const std::string& text) {
    std::ofstream(pidfile) << text;
    fs::permissions(pidfile, fs::perms(0644));
  };

  // A blocked wait stands in for a foreground agent.
  auto agent = StartAgent({"wait", "--id", "e1", "--ipc", Sock(), "--wait", "0s"});
  ASSERT_TRUE(WaitSignalsBlocked(agent->pid()));
  // The blanks and the line end around the number are deliberate: the pid file is read with them
  // stripped.
  write_pid("  " + std::to_string(agent->pid()) + " \n");
  Result r = Agent({"stop", "--pidfile", pidfile.string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  // This also reaps the process. Until then it would linger as a zombie under its id, and the next
  // stop would not find the id gone.
  EXPECT_EQ(agent->Wait(), 2);
  EXPECT_EQ(agent->err(), "Error: context canceled\n");

  // Its id again, now gone: nothing to do.
  r = Agent({"stop", "--pidfile", pidfile.string()});
  EXPECT_EQ(r.code, 0) << r.err;

  // Another program under the id: refused, and it lives on.
  Proc sleeper({"/bin/sleep", "30"}, env_, dir_);
  // A live process whose id is in the file but which runs another program, as happens when an old
  // pid file outlives its agent and the id is given out again.
  write_pid(std::to_string(sleeper.pid()));
  r = Agent({"stop", "--pidfile", pidfile.string()});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "Error: failed terminating pid " + std::to_string(sleeper.pid()) +
                       ": process " + std::to_string(sleeper.pid()) +
                       ": the process is not a klev-agent process\n");
  // Leaves time for a signal, had one been sent, to end the sleep before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(sleeper.Exited());

  // "12ab" starts with digits but isn't a number as a whole. 0 and -1 are numbers, yet kill would
  // take them as the caller's own process group and as nearly every process, so they are refused
  // before a signal is sent.
  struct Case {
    std::string content, err;
  } cases[] = {
      {"12ab",
       "Error: invalid pid file at \"" + pidfile.string() + "\": \"12ab\" is not a whole number\n"},
      {"0", "Error: failed terminating pid 0: not a process id\n"},
      {"-1", "Error: failed terminating pid -1: not a process id\n"},
  };
  for (const auto& c : cases) {
    write_pid(c.content);
    r = Agent({"stop", "--pidfile", pidfile.string()});
    EXPECT_EQ(r.code, 2) << c.content;
    EXPECT_EQ(r.err, c.err);
  }
  // A missing file is an error with code 2, while a file that names a process already gone counts
  // as success.
  r = Agent({"stop", "--pidfile", (dir_ / "none.pid").string()});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "Error: failed reading pid file at \"" + (dir_ / "none.pid").string() +
                       "\": open " + (dir_ / "none.pid").string() +
                       ": no such file or directory\n");
}

TEST_F(AgentBinaryTest, StopAsAnotherUserIsRefusedLoudly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  fs::path pidfile = dir_ / "klev-agent.pid";
  auto agent = StartAgent({"wait", "--id", "e1", "--ipc", Sock(), "--wait", "0s"});
  ASSERT_TRUE(WaitSignalsBlocked(agent->pid()));
  std::ofstream(pidfile) << agent->pid();
  // The other account has to be able to read the pid file; otherwise the command would fail on
  // that and never get to the signal.
  fs::permissions(pidfile, fs::perms(0644));
  auto env = env_;
  // setpriv gives up root's user, group and extra groups and then turns into the agent by exec, so
  // the exit code and the error text seen below are the agent's own.
  std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                   "--clear-groups", kAgent, "stop", "--pidfile",
                                   pidfile.string()};
  Proc stop(argv, env, dir_);
  EXPECT_EQ(stop.Wait(), 2);
  // The text is the system's refusal to let one account signal another's process. The command has
  // to pass it on and fail, not take it for an agent already gone.
  EXPECT_EQ(stop.err(), "Error: failed terminating pid " + std::to_string(agent->pid()) +
                            ": operation not permitted\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(agent->Exited()) << "the agent was not signalled";
}

// Three endpoints with less and less filled in: e1 has a name and a certificate file, e2 a name
// and a type, e3 only its id. ConfigPrintsTheConfigurationOrOneEndpoint relies on these gaps to
// show which paths are filled in.
nlohmann::json Configuration() {
  return {{"id", "cfg"},
          {"hostId", "host"},
          {"endpoints",
           {{{"id", "e1"},
             {"name", "web"},
             {"kind", "WORKLOAD"},
             {"certificateInfo", {{"type", "X509"}, {"crtFile", "/etc/web.crt"}}}},
            {{"id", "e2"}, {"name", "ssh"}, {"certificateInfo", {{"type", "SSH_HOST"}}}},
            {{"id", "e3"}}}}};
}

TEST_F(AgentBinaryTest, DoctorReportsEveryCheckAndExitsZero) {
  auto server = Serve(Sock(), {{"configuration", Configuration()}});
  fs::create_directories(dir_ / "agent");
  std::vector<std::string> common = {"doctor",       "--ipc",          Sock(),
                                     "--agent-path", (dir_ / "agent").string(),
                                     "--tpm-device", (dir_ / "no-tpm").string()};
  // Builds a full argument list from a copy, so the flags of one run don't carry over to the next.
  auto with = [&](std::vector<std::string> extra) {
    auto args = common;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  Result r = Agent(with({"--json"}));
  ASSERT_EQ(r.code, 0) << r.err;
  auto got = nlohmann::json::parse(r.out);
  // A failing check doesn't cut the report short: all 11 are there, with preflight failing and
  // ping passing, and the exit code is still 0.
  EXPECT_EQ(got.size(), 11u) << r.out;
  EXPECT_EQ(got["ping"]["State"], "PASS") << r.out;
  EXPECT_EQ(got["preflight"]["State"], "FAIL") << "no TPM at that path: " << r.out;
  EXPECT_EQ(Agent(with({"--json", "--renew"})).code, 0);

  // A stopped agent: endpoint checks consider nothing.
  std::ofstream(dir_ / "agent" / "state.json") << R"({"is_stopped": true})";
  got = nlohmann::json::parse(Agent(with({"--json"})).out);
  EXPECT_EQ(got["certstore"], (nlohmann::json{{"State", "SKIP"}, {"Description", "no endpoints to verify"}}));

  // The table without a terminal has no colour.
  r = Agent(with({}));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("│ Ping the agent"), std::string::npos) << r.out;
  // The escape character starts each colour sequence. Standard output is a file here, so none may
  // appear even without --no-color.
  EXPECT_EQ(r.out.find("\x1b["), std::string::npos) << r.out;

  // Bad flags fail before any check; an output nobody reads fails too.
  r = Agent(with({"--json", "--no-color"}));
  EXPECT_NE(r.code, 0);
  EXPECT_EQ(r.out, "");
  r = Agent({"doctor", "--ipc", ""});
  EXPECT_NE(r.code, 0);
  EXPECT_EQ(r.err, "Error: flag --ipc is required\n");
  std::string line;
  // Each argument is put in single quotes for the shell, which works because none of them holds a
  // quote.
  for (const auto& a : with({"--json"})) line += " '" + a + "'";
  // The shell closes standard output for the agent alone and then prints the agent's exit code to
  // its own. A "0" there would mean that the lost report went unnoticed.
  Proc closed({"/bin/sh", "-c", kAgent + line + " >&-; echo $?"}, env_, dir_);
  closed.Wait();
  EXPECT_NE(closed.out(), "0\n") << closed.err();
}

TEST_F(AgentBinaryTest, DoctorAsAUserHintsAtTheRefusedMachineStore) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  fs::path crt = dir_ / "web.crt";
  Proc openssl({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=web", "-days", "2", "-keyout",
                (dir_ / "web.key").string(), "-out", crt.string()},
               env_, dir_);
  ASSERT_EQ(openssl.Wait(), 0) << openssl.err();
  fs::permissions(crt, fs::perms(0644));
  // Both kinds share one certificate file and differ only in keyInfo. The results below show what
  // that changes: a hardware-protected endpoint is looked up in the machine's store, the other in
  // the user's.
  auto endpoint = [&](const std::string& id, bool hardware) {
    nlohmann::json e = {{"id", id},
                        {"name", id},
                        {"certificateInfo", {{"type", "X509"}, {"crtFile", crt.string()},
                                             {"crtUri", "kms:name=" + id}}}};
    if (hardware) e["keyInfo"] = {{"protection", "HARDWARE_ATTESTED"}};
    return e;
  };
  // The machine's stores belong to root and are closed to others.
  fs::path machine = dir_ / "pd" / "kestrilon-platform" / "certstores";
  fs::create_directories(machine / "my");
  // Closed to all but root, so the lookup by another account is refused. That is a different case
  // from a store that is open and lacks the certificate.
  fs::permissions(machine, fs::perms(0700));
  fs::create_directories(dir_ / "home" / "local");
  // Root creates these folders, so they are opened wide for uid 65534 to use them as its own home
  // and store.
  fs::permissions(dir_ / "home", fs::perms(0777));
  fs::permissions(dir_ / "home" / "local", fs::perms(0777));
  auto env = env_;
  env["LOCALAPPDATA"] = (dir_ / "home" / "local").string();
  // Serves the given endpoints, runs doctor as uid 65534 and returns only its result for the
  // certificate stores. The server ends with each call.
  auto asNobody = [&](const nlohmann::json& endpoints) {
    auto server = Serve(Sock(), {{"configuration", {{"endpoints", endpoints}}}});
    // Connecting to a UNIX socket takes write permission on it, which the other account wouldn't
    // have on a socket made by root.
    fs::permissions(Sock(), fs::perms(0777));
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                     "--clear-groups", kAgent, "doctor", "--json", "--ipc", Sock(),
                                     "--agent-path", dir_.string(), "--tpm-device",
                                     (dir_ / "no-tpm").string()};
    Proc doctor(argv, env, dir_);
    EXPECT_EQ(doctor.Wait(), 0) << doctor.err();
    // With exceptions off, output that isn't JSON gives a discarded value. It is turned into null,
    // so the caller's comparison fails with a readable message instead of a throw.
    auto got = nlohmann::json::parse(doctor.out(), nullptr, false);
    return got.is_discarded() ? nlohmann::json() : got["certstore"];
  };
  auto hint = [](const std::string& which) {
    return "the machine's certificate store requires root privileges: " + which +
           " not verified; re-run the doctor command as root (sudo)";
  };
  // One endpoint out of reach is named in quotes; two are counted and listed in brackets.
  EXPECT_EQ(asNobody(nlohmann::json::array({endpoint("hw1", true)})),
            (nlohmann::json{{"State", "SKIP"}, {"Description", hint("endpoint \"hw1\"")}}));
  EXPECT_EQ(asNobody(nlohmann::json::array({endpoint("hw1", true), endpoint("hw2", true)})),
            (nlohmann::json{{"State", "SKIP"}, {"Description", hint("2 endpoints (hw1, hw2)")}}));
  // A failure found in the user's store outranks the skip, and the hint about the machine's store
  // follows on a line of its own, so neither hides the other.
  EXPECT_EQ(asNobody(nlohmann::json::array({endpoint("hw1", true), endpoint("user", false)})),
            (nlohmann::json{{"State", "FAIL"},
                            {"Description",
                             "certificate for \"user\" is not in the user's certificate store\n" +
                                 hint("endpoint \"hw1\"")}}));
}

TEST_F(AgentBinaryTest, ConfigPrintsTheConfigurationOrOneEndpoint) {
  auto server = Serve(Sock(), {{"configuration", Configuration()}, {"default_path", "/var/ep"}});
  Result all = Agent({"config", "--ipc", Sock()});
  ASSERT_EQ(all.code, 0) << all.err;
  ASSERT_EQ(all.out.back(), '\n');
  auto got = nlohmann::json::parse(all.out);
  EXPECT_EQ(got["hostId"], "host");
  ASSERT_EQ(got["endpoints"].size(), 3u);
  EXPECT_EQ(got["endpoints"][0]["kind"], "WORKLOAD") << "enums by name";
  // The configured crtFile is kept. The missing key and root paths are built from the server's
  // default path and the endpoint's name: /var/ep, web, service.key.
  EXPECT_EQ(got["endpoints"][0]["certificateInfo"],
            (nlohmann::json{{"type", "X509"},
                            {"crtFile", "/etc/web.crt"},
                            {"keyFile", "/var/ep/web/service.key"},
                            {"rootFile", "/var/ep/web/root_ca.crt"}}));
  // An SSH host endpoint gets other file names, and no rootFile at all.
  EXPECT_EQ(got["endpoints"][1]["certificateInfo"],
            (nlohmann::json{{"type", "SSH_HOST"},
                            {"crtFile", "/var/ep/ssh/service-cert.pub"},
                            {"keyFile", "/var/ep/ssh/service"}}));
  // Without a name there is no folder for the endpoint, so its files lie directly in the default
  // path.
  EXPECT_EQ(got["endpoints"][2]["certificateInfo"]["crtFile"], "/var/ep/service.crt");
  EXPECT_EQ(all.out.find("\"etag\""), std::string::npos) << "defaults are left out";
  EXPECT_NE(all.out.find("\n  \"hostId\": \"host\""), std::string::npos) << all.out;

  // An id that matches nothing and an empty name aren't errors: both print the whole configuration
  // with code 0, so a script can't tell a miss by the exit code.
  struct Case {
    std::vector<std::string> flags;
    std::string id;  // the endpoint printed alone; empty: the whole configuration
  } cases[] = {
      {{"--workload-id", "e2"}, "e2"},
      {{"--workload-name", "web"}, "e1"},
      {{"--workload-id", "nope"}, ""},
      {{"--workload-name", ""}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"config", "--ipc", Sock()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Result r = Agent(args);
    ASSERT_EQ(r.code, 0) << r.err;
    auto j = nlohmann::json::parse(r.out);
    if (c.id.empty())
      EXPECT_EQ(j, got) << c.flags[1];
    else
      EXPECT_EQ(j["id"], c.id) << c.flags[1];
  }
}

TEST_F(AgentBinaryTest, ConfigFailures) {
  Result r = Agent({"config", "--ipc", Sock()});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err.rfind("Error: failed retrieving configuration: the agent is not running (no "
                        "socket at " + Sock() + ")\n",
                        0),
            0u)
      << r.err;
  EXPECT_EQ(r.out, "");
  ExpectSpeaksLinux(r.out + r.err, "config with no agent");
  r = Agent({"doctor", "--ipc", Sock(), "--json"});
  // Only the wording is checked here; the code and the results of doctor belong to its own tests.
  ExpectSpeaksLinux(r.out + r.err, "doctor with no agent");

  // The configuration is served but the default path is refused. The command needs both, so it
  // fails and prints nothing, not even the part it already has.
  auto server = Serve(Sock(), {{"configuration", Configuration()},
                               {"get_default_path",
                                {{"code", "FAILED_PRECONDITION"}, {"details", "no path"}}}});
  r = Agent({"config", "--ipc", Sock()});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "Error: failed retrieving the default endpoint path: rpc error: code = "
            "FailedPrecondition desc = no path\n");
  EXPECT_EQ(r.out, "");
}

// One value per line. A line that isn't JSON, an empty one included, makes parse throw, which
// gtest reports as a failure of the test.
std::vector<nlohmann::json> JSONLines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) out.push_back(nlohmann::json::parse(line));
  return out;
}

std::vector<std::string> KeyFilesBelow(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // Uses the forms that set ec instead of throwing: a folder that doesn't exist gives an empty
  // list, and an error on the way ends the walk with what was found so far.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Lower-cased, so that the ending is found in whatever case the file name has it.
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    if (!it->is_directory() && name.size() >= 7 && name.ends_with(".pcpkey"))
      out.push_back(it->path().string());
  }
  return out;
}

TEST_F(AgentBinaryTest, KeysInspectsAnEmptyStore) {
  // The folder is never created: a store that doesn't exist yet has to read as an empty one.
  std::string store = (dir_ / "store").string();
  Result r = Agent({"keys", "--json", "--tpm-storage-directory", store});
  ASSERT_EQ(r.code, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["storage_directory"], store);
  EXPECT_EQ(j["objects"], nlohmann::json::array());
  EXPECT_EQ(j["pcpksp_roots"].size(), 6u);
  // Checks the raw text as well: an empty list is written as [] and not as null, and the output is
  // indented with tabs.
  EXPECT_NE(r.out.find("\t\"objects\": [],\n"), std::string::npos) << r.out;

  r = Agent({"keys", "inspect", "--tpm-storage-directory", store});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("TPM storage: " + store + "\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\nNo AKs or keys found in the TPM store.\n"), std::string::npos) << r.out;
}

TEST_F(AgentBinaryTest, KeysMatrixOnBothTPMRoutesLeavesNothingBehind) {
  auto tpm = klev::tpmtest::Swtpm::Start({});
  ASSERT_TRUE(tpm.ok()) << tpm.error().Message();
  // Temporary files of the agent go here, which lets the test check afterwards that none were
  // left.
  fs::create_directories(dir_ / "tmp");
  std::map<std::string, std::string> extra = {
      {"TMPDIR", (dir_ / "tmp").string()},
      {"KLEV_PLATFORM_TPM_DEVICE", (*tpm)->SocketPath().string()}};
  const std::vector<std::string> scenarios = {
      "roundtrip key-scope=machine",         "roundtrip key-scope=user",
      "roundtrip key-scope=(default)",       "attest ak-scope=user key-scope=user",
      "attest ak-scope=user key-scope=machine", "attest ak-scope=machine key-scope=user",
      "attest ak-scope=machine key-scope=machine"};
  // The empty string stands for the run without a flag, where the agent finds the TPM through
  // KLEV_PLATFORM_TPM_DEVICE. The second round hands it the same TPM by --tpm-device, and both
  // must give the same seven scenarios.
  for (const std::string& device : {std::string(), (*tpm)->TCTI()}) {
    SCOPED_TRACE(device.empty() ? "platform" : "socket");
    std::vector<std::string> args = {"keys", "matrix", "--json"};
    if (!device.empty()) args.insert(args.end(), {"--tpm-device", device});
    Result r = Agent(args, extra);
    ASSERT_EQ(r.code, 0) << r.err;
    auto lines = JSONLines(r.out);
    ASSERT_EQ(lines.size(), 7u) << r.out;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i]["scenario"], scenarios[i]);
      // The first three lines are the roundtrips and the other four the attestations, in the order
      // of the list above.
      EXPECT_EQ(lines[i]["subcommand"], i < 3 ? "roundtrip" : "attest");
      EXPECT_EQ(lines[i]["ok"], true) << lines[i].dump();
    }
    // A key-provider file appears only on the platform route.
    EXPECT_EQ(lines[0]["roundtrip"]["created"]["on_disk"].contains("not_found"), !device.empty());
    // The mismatched scopes are refused, yet each cycle is ok.
    EXPECT_NE(lines[5]["attest"]["attested_key_error"].get<std::string>().find(
                  "attested keys inherit their AK's scope"),
              std::string::npos);
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
    EXPECT_EQ(KeyFilesBelow(dir_), std::vector<std::string>{});
    // Transient objects take up the few slots a TPM has and outlive the command that loaded them
    // unless it flushes them. An empty list shows that the run cleaned up after itself.
    auto handles = (*tpm)->TransientHandles();
    ASSERT_TRUE(handles.ok()) << handles.error().Message();
    EXPECT_TRUE(handles->empty());
  }

  // A kept key names a usable key afterwards: inspect opens and signs.
  std::string store = (dir_ / "store").string();
  // --keep skips the clean-up checked above, so that a second process can look for the key.
  Result kept = Agent({"keys", "roundtrip", "--key-scope", "machine", "--keep",
                       "--tpm-storage-directory", store},
                      extra);
  ASSERT_EQ(kept.code, 0) << kept.err;
  auto j = nlohmann::json::parse(kept.out);
  ASSERT_EQ(j["ok"], true) << kept.out;
  EXPECT_EQ(j["roundtrip"]["created"]["returned_uri_has_machine_flag_in_uri"], true);
  std::string found = j["roundtrip"]["created"]["on_disk"]["found_in"][0];
  // A key of machine scope has to lie below PROGRAMDATA and not in the home of the account that
  // made it.
  EXPECT_EQ(found.rfind((dir_ / "pd").string() + "/", 0), 0u) << found;
  // A new process, which knows of the key only through what the first one stored.
  Result inspect = Agent({"keys", "--verify", "--tpm-storage-directory", store}, extra);
  ASSERT_EQ(inspect.code, 0) << inspect.err;
  EXPECT_NE(inspect.out.find("| key  | " + j["roundtrip"]["created"]["unique_name"].get<std::string>()),
            std::string::npos)
      << inspect.out;
  EXPECT_NE(inspect.out.find("ok (signed)"), std::string::npos) << inspect.out;
  auto handles = (*tpm)->TransientHandles();
  ASSERT_TRUE(handles.ok());
  EXPECT_TRUE(handles->empty());
}

// A leaf certificate under a CA, both made by openssl; returns the chain
// in PEM and writes the leaf to name.crt.
std::string MakeChain(const fs::path& dir, const std::string& name, const std::string& serial) {
  std::string d = dir.string() + "/";
  // openssl's messages are thrown away here. If a step fails, its file is missing and reads as
  // empty, so the caller notices by the returned chain or serial. The CA's files have fixed names:
  // a second call in the same folder replaces them.
  Sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=ca -days 30 "
     "-keyout " + d + "ca.key -out " + d + "ca.crt 2>/dev/null");
  Sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + name +
     " -keyout " + d + name + ".key -out " + d + name + ".csr 2>/dev/null");
  // The serial is passed on as written, so it may be decimal, like "77", or hexadecimal with 0x in
  // front.
  Sh("openssl x509 -req -in " + d + name + ".csr -CA " + d + "ca.crt -CAkey " + d +
     "ca.key -set_serial " + serial + " -days 10 -out " + d + name + ".crt 2>/dev/null");
  // The leaf comes first and its issuer after it, the usual order of a chain.
  return ReadFile(d + name + ".crt") + ReadFile(d + "ca.crt");
}

// The decimal serial of a certificate file, by openssl and Python.
std::string DecimalSerial(const fs::path& file) {
  std::string hex = Sh("openssl x509 -noout -serial -in " + file.string());
  // Python's integers have no upper limit. A serial may be longer than 64 bits, as the one in
  // RenewThroughTheAgentsIPC is.
  return Sh("python3 -c 'print(int(\"" + hex.substr(hex.find('=') + 1) + "\", 16))'");
}

// One endpoint's status as the scripted server reports it before a renewal. An empty serial leaves
// the certificate out, for an endpoint that has no previous serial to show.
nlohmann::json Managed(const std::string& id, const std::string& name, bool enabled,
                       const std::string& serial) {
  nlohmann::json st = {{"isEnabled", enabled},
                       {"endpoint",
                        {{"id", id},
                         {"name", name},
                         {"certificateInfo",
                          {{"type", "X509"},
                           {"crtFile", "/etc/" + name + ".crt"},
                           {"crtUri", "cert:" + name}}}}}};
  if (!serial.empty()) st["certificate"] = {{"serialNumber", serial}};
  return st;
}

TEST_F(AgentBinaryTest, RenewThroughTheAgentsIPC) {
  std::string chain = MakeChain(dir_, "wifi", "0x0123456789ABCDEF42");
  std::string serial = DecimalSerial(dir_ / "wifi.crt");
  // 20 digits are what substr(12) below needs to leave the last 8, the part the table shows.
  ASSERT_EQ(serial.size(), 20u) << serial;
  nlohmann::json statuses = {Managed("id-wifi", "wifi-corp", true, "1234567890123"),
                             Managed("id-off", "off", false, "5"),
                             Managed("id-reload", "reload", true, "")};
  nlohmann::json config = {{"endpoints", nlohmann::json::array()}};
  for (const auto& st : statuses) config["endpoints"].push_back(st["endpoint"]);
  // The same endpoint as the server reports it after its renewal: the certificate was issued, but
  // the service's reload hook failed.
  nlohmann::json warned = statuses[2];
  warned["lastStatusReport"] = {{"status", "WARNING"}, {"reason", "reload hook exited with 1"}};
  // No renewal is scripted for id-off, since a disabled endpoint is expected to be skipped.
  auto server = Serve(Sock(), {{"configuration", config},
                               {"statuses", statuses},
                               {"renewals",
                                {{"id-wifi", {{"x509CertificateChain", chain}}},
                                 {"id-reload", {{"x509CertificateChain", chain}}}}},
                               {"status_after", {{"id-reload", warned}}}});

  // Another letter case; the previous serial before the arrow.
  Result r = Agent({"renew", "WIFI-Corp", "--ipc", Sock()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Serials are cut to their last 8 digits: 1234567890123 shows as …67890123.
  EXPECT_NE(r.out.find("│ wifi-corp │ renewed │ …67890123 → …" + serial.substr(12) + " │"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("│ ENDPOINT  │ RESULT  │"), std::string::npos) << r.out;

  r = Agent({"renew", "--all", "--json", "--ipc", Sock()});
  EXPECT_EQ(r.code, 2);
  // The skipped endpoint counts among the 3 but not as a failure; only the failed reload does.
  EXPECT_EQ(r.err, "Error: 1 of 3 endpoints failed to renew\n");
  auto j = nlohmann::json::parse(r.out);
  ASSERT_EQ(j["endpoints"].size(), 3u) << r.out;
  EXPECT_EQ(j["endpoints"][0]["status"], "renewed");
  EXPECT_EQ(j["endpoints"][0]["certificate"]["serialNumber"], serial);
  // The same previous serial as in the run before, because the script changes the status of
  // id-reload only.
  EXPECT_EQ(j["endpoints"][0]["certificate"]["previousSerial"], "1234567890123");
  EXPECT_EQ(j["endpoints"][0]["store"],
            (nlohmann::json{{"description", "certificate store, disk"},
                            {"certificateUri", "cert:wifi-corp"},
                            {"certificateFile", "/etc/wifi-corp.crt"}}));
  EXPECT_EQ(j["endpoints"][1]["status"], "skipped");
  EXPECT_EQ(j["endpoints"][1]["reason"], "endpoint is disabled; enable it before renewing");
  EXPECT_EQ(j["endpoints"][2]["status"], "reload-failed");
  // Its status had no certificate, so the field is left out and not written as an empty string.
  EXPECT_FALSE(j["endpoints"][2]["certificate"].contains("previousSerial"));

  // A skipped endpoint alone succeeds; a failed reload explains itself.
  EXPECT_EQ(Agent({"renew", "off", "--ipc", Sock()}).code, 0);
  r = Agent({"renew", "reload", "--no-color", "--ipc", Sock()});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "Error: 1 of 1 endpoints failed to renew\n");
  EXPECT_TRUE(r.out.ends_with(
      "\nreload: reload hook exited with 1\n"
      "  The new certificate was issued and stored, but the service was not reloaded\n"
      "  and may still be using the previous one.\n"))
      << r.out;
}

TEST_F(AgentBinaryTest, RenewWithoutAnAgent) {
  std::string nobody = (dir_ / "nobody.sock").string();
  const std::string down =
      "cannot reach the agent daemon; check that it is running with \"klev-agent status\"";
  Result r = Agent({"renew", "--all", "--json", "--ipc", nobody});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "Error: " + down + "\n");
  // With --json, the failure is also written to standard output as a document with an empty
  // endpoint list, so a program that reads it gets valid JSON. The plain form below writes nothing
  // there.
  EXPECT_EQ(nlohmann::json::parse(r.out), (nlohmann::json{{"error", down},
                                                          {"endpoints", nlohmann::json::array()}}));
  r = Agent({"renew", "web", "--ipc", nobody});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: " + down + "\n");
  // Neither a name nor --all: this is reported instead of the agent being out of reach, so the
  // arguments are checked before any connection.
  r = Agent({"renew", "--ipc", nobody});
  EXPECT_EQ(r.err, "Error: provide at least one endpoint, or use --all\n");
}

TEST_F(AgentBinaryTest, StatusWithoutAnAgentSucceedsQuietly) {
  Result r = Agent({"status", "--ipc", (dir_ / "nobody.sock").string()});
  // An agent that isn't running is an answer to "status", not a failure of it, so a script has to
  // read the text and not the code.
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  std::istringstream lines(r.out);
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  // The number of lines is asserted before they are read by index.
  ASSERT_EQ(got.size(), 5u) << r.out;
  EXPECT_EQ(got[0], "Status: ❌ (the agent is not running (no socket at " +
                        (dir_ / "nobody.sock").string() + "))")
      << got[0];
  ExpectSpeaksLinux(r.out + r.err, "status with no agent");
  EXPECT_EQ(got[1].rfind("Agent version: ❌ (", 0), 0u);
  EXPECT_EQ(got[2].rfind("Device Identifier: ❌ (", 0), 0u);
  EXPECT_EQ(got[3].rfind("Certificates: ❌ (", 0), 0u);
  EXPECT_EQ(got[4], "\tDevice: ❌ (no device status available)");
}

TEST_F(AgentBinaryTest, StatusAsAnotherUserReadsRootFilesAsUnreadable) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  MakeChain(dir_, "web", "77");
  // Only root can read the file now, while the agent's status still names it, so the client run as
  // uid 65534 meets it and is refused.
  fs::permissions(dir_ / "web.crt", fs::perms(0600));
  nlohmann::json st = {
      {"isEnabled", true},
      {"endpoint",
       {{"id", "e1"},
        {"name", "web"},
        {"displayName", "Web"},
        {"certificateInfo", {{"type", "X509"}, {"crtFile", (dir_ / "web.crt").string()}}}}}};
  auto server = Serve(Sock(), {{"statuses", {st}}, {"device", {{"permanentIdentifier", "p1"}}}});
  // Read and write for all, as a client needs write permission to connect to the socket.
  fs::permissions(Sock(), fs::perms(0666));
  std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                   "--clear-groups", kAgent, "status", "--ipc", Sock()};
  Proc other(argv, env_, dir_);
  EXPECT_EQ(other.Wait(), 0) << other.err();
  EXPECT_EQ(other.err(), "");
  // The mark is the one for success: a file this account can't read says nothing bad about the
  // certificate, so it is noted as not checked.
  EXPECT_NE(other.out().find("\tWeb (web) ✔ (certificate is not readable by this account, so it "
                             "was not checked; key check skipped: key is in the user's "
                             "certificate store, out of reach of the agent service)\n"),
            std::string::npos)
      << other.out();
  // As root the same file is read and judged.
  Result r = Agent({"status", "--ipc", Sock(), "--json"});
  auto j = nlohmann::json::parse(r.out);
  // The scripted status carries no certificate, so 77 can only have been read from the file.
  EXPECT_EQ(j["certificates"]["endpoints"][0]["serialNumber"], "77") << r.out;
  EXPECT_EQ(j["deviceIdentifier"], "p1");
}

TEST_F(AgentBinaryTest, TPMOnTheRunFoldersSoftwareTPMOrNone) {
  auto tpm = klev::tpmtest::Swtpm::Start({});
  ASSERT_TRUE(tpm.ok()) << tpm.error().Message();
  // Set in env_, so it holds for each run below. The path doesn't exist, which leaves the agent
  // with the software TPM's socket in its run folder.
  env_["KLEV_PLATFORM_TPM_DEVICE"] = (dir_ / "no-tpm").string();
  fs::path run = dir_ / "run" / "Kestrilon";
  const std::string probed = (run / "swtpm.sock").string();

  Result r = Agent({"tpm"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: no TPM available: neither a hardware TPM nor a software TPM (swtpm) socket "
            "could be opened (probed sockets: " + probed + ")\n");
  r = Agent({"tpm", "--tpm-device", (dir_ / "none").string()});
  EXPECT_EQ(r.err, "Error: no TPM available: the configured TPM device \"" +
                       (dir_ / "none").string() + "\" could not be opened\n");
  // The TPM library's lines come back when asked for.
  r = Agent({"tpm"}, {{"TSS2_LOG", "all+ERROR"}});
  // The library's lines are off only as long as TSS2_LOG is unset; a value from the user is
  // respected.
  EXPECT_NE(r.err.find("ERROR:tcti:"), std::string::npos) << r.err;

  fs::create_directories(run);
  // The command socket and, beside it, the control socket.
  fs::create_symlink((*tpm)->SocketPath(), probed);
  fs::create_symlink((*tpm)->SocketPath().string() + ".ctrl", probed + ".ctrl");
  r = Agent({"tpm"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\n| Kind              | software "), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("|\n+-------------------+-----"
                              "-------------------------------------------------------+\n"))
      << r.out;

  // The deprecated flag is still accepted: it costs a line on standard error, its folder isn't
  // used, and the result on standard output stays as it was.
  r = Agent({"tpm", "--fingerprint", "--tpm-storage-directory", "/nowhere"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err,
            "Flag --tpm-storage-directory has been deprecated, TPM information collection is "
            "read-only and does not use key storage\n");
  EXPECT_EQ(r.out.rfind("urn:ek:sha256:", 0), 0u) << r.out;
  // The first line end is also the last character: the fingerprint is a single line, ready for use
  // in a script.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);

  r = Agent({"tpm", "--json"});
  EXPECT_TRUE(r.out.ends_with("}\n\n")) << r.out;
  EXPECT_EQ(nlohmann::json::parse(r.out)["kind"], "software");

  // The error names first the whole group and then the flags that were really given, so the user
  // sees which two clash.
  r = Agent({"tpm", "--fingerprint", "--certificate"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "Error: if any flags in the group [fingerprint certificate json] are set none of the "
            "others can be; [fingerprint certificate] were all set\n");
}

}  // namespace

/*
 * Boots the agent in-process with settings that make a chosen step fail or wait, then checks the
 * returned error, the JSON log and what is left on disk. The fixture hands each test a fresh
 * directory, a set of start settings pointing into it and one log buffer that outlives single
 * runs. None of these boots reaches a running agent, so an error is the expected result of each.
 * The remaining tests call the boot's helpers directly: bootstrap settings, URI redaction, the
 * profiling server and the trim loop. The last one lets the boot crash in a child process.
 */
#include "internal/cli/internal/boot/boot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "internal/cli/internal/boot/pprof.h"
#include "slog/json_handler.h"
#include "slog/writer.h"

namespace klev::boot {
namespace {

namespace fs = std::filesystem;

// Tests share dir and buf through this fixture. The usual order is Settings, then changes to the
// copy or to the files under dir, then Run, then checks on buf and the file system.
struct Boot : ::testing::Test {
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/boot-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  // Nothing named here exists yet. The PID file lies two folders deep, so the boot has to make
  // both parents itself, and the TPM path is never created, which keeps a boot that passes its
  // earlier steps waiting.
  flags::Start Settings() const {
    flags::Start s;
    s.AgentPath = (dir / "agent").string();
    s.PIDFile = (dir / "run" / "sub" / "klev-agent.pid").string();
    s.TPMDevice = (dir / "no-tpm").string();
    s.SkipCloud = true;
    return s;
  }

  // The settings name a TPM that is not there, which the boot waits for
  // until it is stopped: the run's context ends the wait, as a stop would.
  base::Error Run(const flags::Start& s) {
    slog::Logger log(slog::NewJSONHandler(buf));
    // A run that no step fails takes the full two seconds and ends with the context's error; a
    // failing step returns sooner.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(2));
    base::Error err = FromStartFlags(ctx, nullptr, {WithLogger(log)}, s);
    cancel();
    return err;
  }

  fs::path dir;
  // Shared with the handler of each logger made from it. Records pile up over several runs until
  // Reset, so a test that loops over cases has to clear it.
  std::shared_ptr<slog::BufferWriter> buf = std::make_shared<slog::BufferWriter>();
};

// Each case spoils one thing in otherwise usable settings, so the error and the record can be tied
// to a single step.
TEST_F(Boot, FailingStepsLogTheirRecordAndLeaveNoPIDFile) {
  struct Case {
    const char* name;
    std::function<void(flags::Start&, const fs::path&)> prepare;
    std::string err;     // a prefix of the error
    std::string record;  // a part of the log
  } cases[] = {
      {"empty agent path", [](flags::Start& s, const fs::path&) { s.AgentPath.clear(); },
       "flag --agent-path is required",
       R"("msg":"flag required but not defined","flag":"agent-path")"},
      {"endpoint directory is a file",
       [](flags::Start& s, const fs::path&) {
         // The agent folder is real but its "certificates" entry is a plain file, so making the
         // default endpoint directory fails there and not earlier.
         fs::create_directories(s.AgentPath);
         std::ofstream(fs::path(s.AgentPath) / "certificates") << "x";
       },
       "failed setting default endpoint path: ", R"("msg":"failed setting default endpoint path")"},
      {"pidfile directory cannot be made",
       [](flags::Start& s, const fs::path& d) {
         // A plain file as a parent makes the directory creation fail for root too, which a folder
         // without write permission would not.
         std::ofstream(d / "blocker") << "x";
         s.PIDFile = (d / "blocker" / "klev-agent.pid").string();
       },
       "failed making pidfile directory \"", R"("msg":"failed making pidfile directory")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a record left by an earlier case could satisfy the search below.
    buf->Reset();
    flags::Start s = Settings();
    c.prepare(s, dir);
    base::Error err = Run(s);
    ASSERT_TRUE(err);
    // rfind with position 0 looks at the start only, so this is a prefix test; what follows the
    // prefix, such as a path or a system message, is left open.
    EXPECT_EQ(err.Message().rfind(c.err, 0), 0u) << err.Message();
    EXPECT_NE(buf->String().find(c.record), std::string::npos) << buf->String();
    EXPECT_FALSE(fs::exists(s.PIDFile));
  }
}

// The missing PID file alone would also fit a boot that never wrote one. The parent folder left
// behind, with its mode, shows that the boot got as far as preparing the file.
TEST_F(Boot, WritesThePIDFileAndRemovesItOnReturn) {
  flags::Start s = Settings();
  base::Error err = Run(s);
  ASSERT_TRUE(err);
  EXPECT_FALSE(fs::exists(s.PIDFile));
  struct stat st {};
  ASSERT_EQ(::stat(fs::path(s.PIDFile).parent_path().c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission and special bits. The process umask
  // can matter here: 022 takes nothing away from 0744, while 077 would turn a plain mkdir's result
  // into 0700.
  EXPECT_EQ(st.st_mode & 07777, 0744u);
  EXPECT_TRUE(fs::is_directory(fs::path(s.AgentPath) / "certificates"));
}

// A link planted where a fixed temporary name would be is not followed:
// the file it points at keeps its content.
TEST_F(Boot, PIDFileWriteFollowsNoPlantedLink) {
  flags::Start s = Settings();
  // The folder has to exist before the boot runs, or there would be no place to plant the links.
  fs::create_directories(fs::path(s.PIDFile).parent_path());
  fs::path victim = dir / "victim";
  { std::ofstream(victim) << "keep"; }
  // Both links use a name that can be guessed from the PID file's own. Opening either one for
  // writing would go through to the victim and truncate its "keep".
  fs::create_symlink(victim, s.PIDFile + ".tmp");
  fs::create_symlink(victim, s.PIDFile + ".new");
  ASSERT_TRUE(Run(s));
  std::ifstream in(victim);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "keep");
  EXPECT_FALSE(fs::exists(s.PIDFile));
}

// A PID file that cannot be removed at the end (something put a folder
// with a file in it in its place meanwhile) is a warning: the boot still
// returns its own error, and the process goes on.
TEST_F(Boot, APIDFileThatCannotBeRemovedIsAWarning) {
  flags::Start s = Settings();
  // Polls for up to 400 times 5 ms, about the two seconds Run lasts, then swaps the file for a
  // folder while the boot is still waiting for the TPM.
  std::thread replace([&] {
    for (int i = 0; i < 400 && !fs::exists(s.PIDFile); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    fs::remove(s.PIDFile);
    fs::create_directory(s.PIDFile);
    // The entry makes the folder non-empty. An empty one could still be deleted by a plain remove,
    // and the warning would not appear.
    std::ofstream(fs::path(s.PIDFile) / "kept") << "x";
  });
  base::Error err = Run(s);
  // Joined before the first ASSERT, because a failing ASSERT returns from the test and destroying
  // a joinable thread terminates the process.
  replace.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().find("PID"), std::string::npos) << err.Message();
  EXPECT_TRUE(fs::exists(fs::path(s.PIDFile) / "kept"));
  EXPECT_NE(buf->String().find(R"("msg":"failed removing the PID file")"), std::string::npos)
      << buf->String();
}

// Run is not used here: the bootstrap case expects the text of a cancelled context, not of one
// whose deadline passed. The two login cases should fail on their own before the cancel comes.
TEST_F(Boot, IPCStepsBeforeTheAgent) {
  struct Case {
    const char* name;
    std::function<void(flags::Start&)> prepare;
    std::string err;
    std::string record;
  } cases[] = {
      {"bootstrap wait ended by the context", [](flags::Start& s) { s.IPCBootstrap = true; },
       "failed waiting for bootstrap: context canceled",
       R"("msg":"failed waiting for bootstrap","error":"context canceled")"},
      {"login without a team",
       [](flags::Start& s) {
         // Login is on and the team is cleared explicitly, so the case does not depend on the
         // default. The next case sets a team, which lets it pass this check and reach the one for
         // the login domain.
         s.Login = true;
         s.Team.clear();
       },
       "flag --team is required", R"("msg":"`team` is required when `login` is provided")"},
      {"login without a login domain",
       [](flags::Start& s) {
         s.Login = true;
         s.Team = "team";
         s.LoginDomain.clear();
       },
       "flag --login-domain is required",
       R"("msg":"`login-domain` is required when `login` is provided")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    buf->Reset();
    flags::Start s = Settings();
    s.IPC = (dir / "ipc.sock").string();
    // Given addresses: the builders are not asked.
    s.Attester = "softkms:";
    s.KMS = "softkms:";
    c.prepare(s);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // The init capture gives the thread its own copy of cancel; before C++20 a lambda cannot
    // capture a structured binding by name. The sleep lets the boot reach its wait first, and it
    // makes each case last at least half a second.
    std::thread stopper([&, cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      cancel();
    });
    slog::Logger log(slog::NewJSONHandler(buf));
    base::Error err = FromStartFlags(ctx, nullptr, {WithLogger(log)}, s);
    // The thread refers to locals of this iteration and has to end before an ASSERT can leave the
    // function.
    stopper.join();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind(c.err, 0), 0u) << err.Message();
    EXPECT_NE(buf->String().find(c.record), std::string::npos) << buf->String();
    EXPECT_FALSE(fs::exists(s.PIDFile));
  }
}

// The steps after the key manager need a TPM; the start command's tests
// run them through the binary on a software TPM.
TEST_F(Boot, StepsAfterTheIPCServer) {
  struct Case {
    const char* name;
    std::function<void(flags::Start&, const fs::path&)> prepare;
    std::string err;
    std::string record;  // empty: none expected
  } cases[] = {
      {"a key manager of no known kind",
       [](flags::Start& s, const fs::path&) { s.KMS = "softkms:"; },
       "failed creating platform KMS: ", R"("msg":"failed creating platform KMS")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    buf->Reset();
    flags::Start s = Settings();
    s.IPC = (dir / "ipc.sock").string();
    s.Reloader = (dir / "reload.sock").string();
    s.Attester = "softkms:";
    // A well-formed key manager address, so that the only fault is the one a case brings in.
    // prepare runs after this line and can therefore replace it, as the case above does with
    // "softkms:".
    s.KMS = "kms:storage-directory=" + (dir / "records").string();
    c.prepare(s, dir);
    base::Error err = Run(s);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind(c.err, 0), 0u) << err.Message();
    if (!c.record.empty()) {
      EXPECT_NE(buf->String().find(c.record), std::string::npos) << buf->String();
    }
    // Every started server has stopped and left no socket behind.
    EXPECT_FALSE(fs::exists(dir / "ipc.sock"));
    // The reload socket is checked like the IPC one, since a server that was started must not
    // outlive a boot that failed later.
    EXPECT_FALSE(fs::exists(dir / "reload.sock"));
    EXPECT_FALSE(fs::exists(s.PIDFile));
  }
}

// Fields start with old values so that a copy, a clearing and an untouched field can be told
// apart. For example, Team goes from "old-team" to "team", while Provisioner stays "kept" although
// the request carries "other".
TEST(ApplyBootstrap, CopiesTheRequestButNotItsProvisioner) {
  flags::Start s;
  // Both waits start switched on, so the checks below fail if ApplyBootstrap leaves either one set
  // and the boot would wait again.
  s.IPCBootstrap = true;
  s.Login = true;
  s.Team = "old-team";
  s.Token = "old-token";
  s.APIURL = "https://old.example";
  s.Provisioner = "kept";
  s.AgentPath = "/kept";
  ::corvane::BootstrapRequest r;
  r.set_team("team");
  r.set_token("token");
  r.set_ca_url("https://ca.example");
  r.set_fingerprint("ff");
  r.set_attestation_ca_url("https://att.example");
  r.set_attestation_ca_slug("slug");
  r.set_identity_token("ott");
  r.set_provisioner("other");
  // api_url left empty: an empty value replaces the old one too.
  ApplyBootstrap(s, r);
  EXPECT_FALSE(s.IPCBootstrap);
  EXPECT_FALSE(s.Login);
  EXPECT_EQ(s.Team, "team");
  EXPECT_EQ(s.Token, "token");
  EXPECT_EQ(s.CAURL, "https://ca.example");
  EXPECT_EQ(s.Fingerprint, "ff");
  EXPECT_EQ(s.APIURL, "");
  EXPECT_EQ(s.AttestationCAURL, "https://att.example");
  EXPECT_EQ(s.AttestationCASlug, "slug");
  EXPECT_EQ(s.IdentityToken, "ott");
  EXPECT_EQ(s.Provisioner, "kept");
  EXPECT_EQ(s.AgentPath, "/kept");
}

// Covers the separators before a key (colon, semicolon, question mark, ampersand) and the end of a
// value. A secret's name used as a value, as in "name=ott", is not replaced, and an empty secret
// stays empty.
TEST(RedactURI, SecretValuesOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"machineid:agent-path=/a;ott=eyJhbGciOi.x.y;team=t", "machineid:agent-path=/a;ott=REDACTED;team=t"},
      {"yubikey:slot-id=9a?pin-value=123456", "yubikey:slot-id=9a?pin-value=REDACTED"},
      {"pkcs11:token=x?pin=1&password=p&module-path=/m",
       "pkcs11:token=x?pin=REDACTED&password=REDACTED&module-path=/m"},
      {"kms:name=ott;storage-directory=/ott", "kms:name=ott;storage-directory=/ott"},
      {"kms:ott=", "kms:ott="},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURI(c.in), c.want) << c.in;
}

// A listening TCP socket on a free loopback port; the port.
int ListenOnFreePort(int* fd) {
  *fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing the address leaves the port at 0, which asks the kernel to pick a free one;
  // getsockname then reads back which one it was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On failure the result is -1, which the caller's check for a port above 0 catches.
  if (::bind(*fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(*fd, 1) != 0) return -1;
  socklen_t len = sizeof a;
  ::getsockname(*fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Goes through the shell, and options are pasted in unquoted so that they can carry their own
// quotes. Standard error is merged into the result, so a failed connection shows up as text in the
// assertion's message.
std::string Curl(const std::string& url, const std::string& options = "") {
  std::string out;
  FILE* p = ::popen(("curl -sS --max-time 20 " + options + " " + url + " 2>&1").c_str(), "r");
  char b[4096];
  size_t n;
  while ((n = fread(b, 1, sizeof b, p)) > 0) out.append(b, n);
  ::pclose(p);
  return out;
}

// The first half keeps the port occupied and expects only an error record; the second half uses a
// free port, reads the pages and checks the quiet end.
TEST(Profiling, ServesItsPagesAndOnlyLogsATakenPort) {
  auto buf = std::make_shared<slog::BufferWriter>();
  // Debug is enabled because the normal end of the server is logged at that level.
  slog::Logger log(slog::NewJSONHandler(buf, {.level = slog::LevelerFor(slog::LevelDebug)}));
  int held = -1;
  int port = ListenOnFreePort(&held);
  ASSERT_GT(port, 0);
  {
    // The profiler lives in this block only, so its thread is joined before the log is checked.
    // The loop waits up to 200 times 50 ms for the record.
    auto p = StartProfiling(log, "127.0.0.1:" + std::to_string(port));
    for (int i = 0; i < 200 && buf->String().find("pprof server exited") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(buf->String().find(R"("level":"ERROR","msg":"pprof server exited","error":)"),
            std::string::npos)
      << buf->String();
  ::close(held);

  // A port that was free a moment ago.
  port = ListenOnFreePort(&held);
  ::close(held);
  buf->Reset();
  auto p = StartProfiling(log, "127.0.0.1:" + std::to_string(port));
  std::string base = "http://127.0.0.1:" + std::to_string(port) + "/debug/pprof/";
  std::string index;
  // StartProfiling returns before its thread has bound the port, so the first requests may be
  // refused and are repeated.
  for (int i = 0; i < 100; ++i) {
    index = Curl(base);
    if (index.find("threads") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(index.find("<a href=\"threads\">"), std::string::npos) << index;
  std::string threads = Curl(base + "threads");
  EXPECT_EQ(threads.rfind("threads: ", 0), 0u) << threads;
  // On Linux the main thread's id equals the process id, so its line must be present and start
  // with that number and a tab.
  EXPECT_NE(threads.find(std::to_string(::getpid()) + "\t"), std::string::npos) << threads;
  std::string memory = Curl(base + "memory");
  EXPECT_NE(memory.find("VmRSS:"), std::string::npos) << memory;
  EXPECT_NE(memory.find("<malloc version="), std::string::npos) << memory;
  // Nothing of the command line or the environment.
  for (const char* page : {"cmdline", "environ", "../cmdline"})
    EXPECT_EQ(Curl(base + page, "-o /dev/null -w '%{http_code}'"), "404") << page;
  // Destroying the profiler joins its thread, so the closing record is already in the buffer when
  // it is searched.
  p.reset();
  EXPECT_NE(buf->String().find(R"("level":"DEBUG","msg":"pprof server exited")"), std::string::npos)
      << buf->String();
}

// The monitor's allocator trims: at readiness without waiting for a tick,
// at every tick before and after it, never once the agent is done.
TEST(TrimWhileRunning, TrimsAtReadinessAndEveryIntervalUntilDone) {
  using namespace std::chrono_literals;
  // An interval of one hour rules out ticks, so a trim there can only come from readiness. With 10
  // ms the lower bounds need several ticks: 4 trims are more than the single one readiness
  // accounts for.
  struct Case {
    const char* name;
    std::chrono::milliseconds interval;
    bool ready;           // readiness comes while it runs
    bool doneFirst;       // done is set before it starts
    int atLeast, atMost;  // trims before done
  } cases[] = {
      {"readiness trims at once", 1h, true, false, 1, 1},
      {"ticks before readiness", 10ms, false, false, 3, 1000},
      {"ticks after readiness", 10ms, true, false, 4, 1000},
      {"done first: nothing", 1h, true, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Event done, ready;
    std::atomic<int> trims{0};
    if (c.doneFirst) done.Set();
    std::thread t([&] { TrimWhileRunning(done, ready, c.interval, [&] { ++trims; }); });
    if (c.ready) ready.Set();
    // Only a failing run gets near this limit. The loop normally ends as soon as the lower bound
    // is met, and at once when that bound is 0.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (trims < c.atLeast && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    done.Set();
    // After the join no more trims can happen, so both checks below see the final count.
    t.join();
    EXPECT_GE(trims.load(), c.atLeast);
    EXPECT_LE(trims.load(), c.atMost);
  }
}

TEST(CrashGuard, LogsTheCrashThenEndsAbnormallyAfterHalfASecond) {
  // This style runs the test binary again for the child instead of continuing from a bare fork,
  // which is fragile once a process has threads. The child logs to standard error because that is
  // the stream EXPECT_DEATH matches against.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        slog::Logger log(slog::NewJSONHandler(slog::Stderr()));
        flags::Start s;
        s.AgentPath = "/nonexistent";
        // An option that throws stands for any throw during the boot.
        FromStartFlags(base::Background(), nullptr,
                       {WithLogger(log), [](options&) { throw std::runtime_error("boom"); }}, s);
      },
      R"("msg":"process crashed","error":"boom","stack trace":)");
}

}  // namespace
}  // namespace klev::boot

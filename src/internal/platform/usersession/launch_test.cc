/*
 * Checks the launch of a session helper under another user's identity by starting real processes
 * and reading them back from /proc. As root, the suite creates two accounts that the tests share;
 * without root, most cases that need a running helper return early and the rest check the refusal
 * or the lookup errors. A test passes the fixture's session table and capturing logger to Launch,
 * may call the helper over its socket, then ends it with Close or Kill. Results are judged by
 * process state, by the log records that the exit watcher writes before it raises Done, and by the
 * release count.
 */
#include <gmock/gmock.h>
#include <grpcpp/create_channel_posix.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "internal/platform/usersession/internal.h"
#include "internal/platform/usersession/usersession.h"
#include "internal/platform/usersession/usersession_testing.h"
#include "rpc/corvane/service.h"
#include "vistrolix/grpcware/testlog.h"
#include "internal/testenv/paths.h"

namespace klev::usersession {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::ProcessGone;
using testing::ProcList;
using testing::StatusField;
using testing::TestUser;

// The effective uid decides, as it does for the kernel when the child drops its groups and ids.
bool IsRoot() { return geteuid() == 0; }

// One Reload over the helper's connection, as the client makes it.
grpc::Status ReloadOver(const Helper& h, const std::string& script) {
  internal::ConnectionHandOut handout(h.Conn());
  auto fd = handout.Take();
  if (!fd.ok()) return grpc::Status(grpc::StatusCode::INTERNAL, fd.error().Message());
  // Release gives up ownership, so the descriptor is not closed on return while the channel still
  // uses it.
  auto channel = grpc::CreateInsecureChannelFromFd("session-helper", fd->Release());
  auto stub = corvane::NewEndpointReloaderClient(channel);
  grpc::ClientContext cc;
  // A helper that never reaches its exec leaves the call unanswered; the deadline turns that into
  // a failed status instead of a hanging test.
  cc.set_deadline(std::chrono::system_clock::now() + 5s);
  ::corvane::RequestByEndpointID req;
  req.set_id(script);
  ::corvane::ReloadResponse resp;
  return stub->Reload(&cc, req, &resp);
}

// The accounts, the folder and the helper copy live for the whole suite, since creating users is
// slow and changes the system. The log capture belongs to one test, because gtest builds a new
// fixture object for each.
class LaunchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(testing::OpenTempDir("usersession"));
    helper_ = new std::string(testing::CopyHelper(*dir_));
    std::filesystem::create_directories(*dir_ + "/run");
    // At most five digits of the pid keep the login names short while separating runs: pid 1234567
    // gives the tag 34567 and the user klevta34567.
    const std::string tag = std::to_string(getpid() % 100000);
    if (IsRoot()) {
      alice_ = new TestUser(TestUser::Create("klevta" + tag));
      // This account's home folder must not exist: the launch for session s2 is expected to fail
      // at chdir with "no such file or directory".
      homeless_ = new TestUser(TestUser::Create("klevth" + tag, false));
    } else {
      // Without root no account is created. The running user takes this role with just uid, gid
      // and home filled in, enough to reach the child's refused step.
      alice_ = new TestUser();
      alice_->uid = getuid();
      alice_->gid = getgid();
      alice_->home = getpwuid(getuid())->pw_dir;
      homeless_ = new TestUser();
    }
  }
  static void TearDownTestSuite() {
    // The condition must match the one in SetUpTestSuite: without root alice_ describes the real
    // account running the tests, which must not be removed.
    if (IsRoot()) {
      alice_->Remove();
      homeless_->Remove();
    }
    std::filesystem::remove_all(*dir_);
    delete alice_;
    delete homeless_;
    delete helper_;
    delete dir_;
  }

  void SetUp() override {
    if (IsRoot()) {
      // An ASSERT in SetUp stops the test body from running, so a failed useradd is reported as
      // such and not as a confusing launch error.
      ASSERT_TRUE(alice_->ok()) << "useradd failed";
      ASSERT_TRUE(homeless_->ok()) << "useradd failed";
    }
  }
  // The grace is one value for the whole process, so a test that shortens it would otherwise
  // change the timing of those after it.
  void TearDown() override { internal::SetExitGraceForTesting(kExitGrace); }

  LaunchOptions Options(std::vector<std::string> args = {}) {
    LaunchOptions o;
    o.Executable = *helper_;
    o.Args = std::move(args);
    o.Logger = slog::Logger(capture_);
    // One row per outcome: s1 launches, s2 fails at its missing home, g1 has a class that owns no
    // user session, and x1 has a uid without a password entry. The last argument is the root under
    // which MakeRuntimeDir creates a folder named after the uid.
    o.Sessions = std::make_shared<StaticSessions>(
        std::vector<SessionRecord>{{"s1", alice_->uid, "user", "active", true},
                                   {"s2", homeless_->uid, "user", "online", false},
                                   {"g1", alice_->uid, "greeter", "online", true},
                                   {"x1", 4000000002u, "user", "online", false}},
        *dir_ + "/run");
    return o;
  }

  // The user's runtime folder with a bus socket in it.
  void MakeRuntimeDir(const TestUser& u) {
    std::string run = *dir_ + "/run/" + std::to_string(u.uid);
    std::filesystem::create_directories(run);
    // Launch ignores a runtime folder whose owner is not the session's user, so one left owned by
    // root would drop both XDG_RUNTIME_DIR and the bus address.
    ASSERT_EQ(chown(run.c_str(), u.uid, u.gid), 0);
    chmod(run.c_str(), 0700);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string bus = run + "/bus";
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", bus.c_str());
    // Binding creates the socket file, and closing the descriptor leaves it in place. Nobody needs
    // to listen, because Launch checks the file's type and does not connect.
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(s);
  }

  std::vector<grpcware::testing::Entry> Logged(const std::string& message) {
    std::vector<grpcware::testing::Entry> out;
    for (auto& e : capture_->Entries())
      if (e.message == message) out.push_back(e);
    return out;
  }

  static std::string* dir_;
  static std::string* helper_;
  static TestUser* alice_;
  static TestUser* homeless_;
  std::shared_ptr<grpcware::testing::Capture> capture_ =
      std::make_shared<grpcware::testing::Capture>();
};

std::string* LaunchTest::dir_;
std::string* LaunchTest::helper_;
TestUser* LaunchTest::alice_;
TestUser* LaunchTest::homeless_;

TEST_F(LaunchTest, RunsAsTheUserWithTheBuiltEnvironment) {
  if (!IsRoot()) {
    // Without root the drop is refused by the kernel, and the launch says so.
    auto h = Launch(base::Background(), "s1", Options());
    ASSERT_FALSE(h.ok());
    // The child runs setsid first, which needs no privilege, so setgroups is the first step the
    // kernel refuses. Its step and errno come back over the start pipe.
    EXPECT_EQ(h.error().Message(),
              "failed starting the session helper: setgroups: operation not permitted");
    return;
  }
  MakeRuntimeDir(*alice_);
  // Set in this process alone. The helper's environment is built from nothing, so the exact list
  // compared below would show the marker if it leaked.
  setenv("KLEV_USERSESSION_TEST_MARKER", "service-only", 1);
  // A descriptor the service leaves open across exec must not reach the helper.
  const std::string leak = *dir_ + "/inherited-marker";
  std::ofstream(leak) << "x";
  // Opened without O_CLOEXEC on purpose: exec would keep it, so the child's own closing of
  // descriptors from 4 upwards is what must stop it.
  int inherited = open(leak.c_str(), O_RDONLY);
  auto h = Launch(base::Background(), "s1", Options({"session-helper", "--team", "blue"}));
  unsetenv("KLEV_USERSESSION_TEST_MARKER");
  ASSERT_TRUE(h.ok()) << h.error().Message();
  pid_t pid = (*h)->Pid();

  const std::string u = std::to_string(alice_->uid), g = std::to_string(alice_->gid);
  // The four fields are the real, effective, saved and filesystem ids. A saved id of 0 would let
  // the helper take root back.
  EXPECT_EQ(StatusField(pid, "Uid"), u + "\t" + u + "\t" + u + "\t" + u);
  EXPECT_EQ(StatusField(pid, "Gid"), g + "\t" + g + "\t" + g + "\t" + g);
  std::string users_gid = std::to_string(getgrnam("users")->gr_gid);
  // The added spaces make the match cover a whole number: " 100 " is not found in " 1000 ", where
  // a bare "100" would be.
  EXPECT_THAT(" " + StatusField(pid, "Groups") + " ", HasSubstr(" " + users_gid + " "));
  EXPECT_THAT(" " + StatusField(pid, "Groups") + " ", ::testing::Not(HasSubstr(" 0 ")));
  // No capability is left that could lead back to root.
  EXPECT_EQ(StatusField(pid, "CapPrm"), "0000000000000000");
  EXPECT_EQ(StatusField(pid, "CapEff"), "0000000000000000");

  const std::string run = *dir_ + "/run/" + u;
  // The built environment has neither LOCALAPPDATA nor XDG_DATA_HOME, so the data folder falls
  // back to .local/share under HOME.
  const std::string agent = alice_->home + "/.local/share/Kestrilon";
  // ElementsAre fixes the order and rejects extra entries. The agent path comes last because
  // SetEnv appends it after the rest is built.
  EXPECT_THAT(ProcList(pid, "environ"),
              ::testing::ElementsAre("HOME=" + alice_->home, "USER=" + alice_->name,
                                     "LOGNAME=" + alice_->name, "SHELL=/bin/sh",
                                     "PATH=/usr/local/bin:/usr/bin:/bin", "XDG_RUNTIME_DIR=" + run,
                                     "DBUS_SESSION_BUS_ADDRESS=unix:path=" + run + "/bus",
                                     "KLEV_AGENT_PATH=" + agent));
  EXPECT_THAT(ProcList(pid, "cmdline"),
              ::testing::ElementsAre(*helper_, "session-helper", "--team", "blue", "--log-dir",
                                     agent + "/logs"));
  EXPECT_EQ(std::filesystem::read_symlink(base::Sprintf("/proc/%d/cwd", pid)), alice_->home);
  // Its own session and process group: the stand-in for the job.
  EXPECT_EQ(getsid(pid), pid);
  // Ending the helper signals the group -pid, which requires the helper to lead a group of its
  // own.
  EXPECT_EQ(getpgid(pid), pid);
  close(inherited);
  for (auto& e : std::filesystem::directory_iterator(base::Sprintf("/proc/%d/fd", pid))) {
    // The helper may close a descriptor between the listing and this read; with an error code the
    // result is an empty path instead of an exception.
    std::error_code ec;
    EXPECT_NE(std::filesystem::read_symlink(e.path(), ec).string(), leak) << e.path();
  }
  EXPECT_THAT(std::filesystem::read_symlink(base::Sprintf("/proc/%d/fd/0", pid)).string(),
              HasSubstr("socket:"));
  // The link text carries the socket's inode, so equal links mean that input and output are the
  // same socket.
  EXPECT_EQ(std::filesystem::read_symlink(base::Sprintf("/proc/%d/fd/0", pid)),
            std::filesystem::read_symlink(base::Sprintf("/proc/%d/fd/1", pid)));
  EXPECT_THAT(std::filesystem::read_symlink(base::Sprintf("/proc/%d/fd/2", pid)).string(),
              HasSubstr("pipe:"));

  EXPECT_TRUE(ReloadOver(**h, "ok").ok());
  auto started = Logged("started session helper");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].Get("session"), "s1");
  EXPECT_EQ(started[0].Get("pid"), std::to_string(pid));

  EXPECT_TRUE((*h)->Close().ok());
  EXPECT_TRUE((*h)->Done().IsSet());
  // The exit watcher logs before it raises Done, and Close waits for Done, so the record is
  // already there.
  EXPECT_EQ(Logged("session helper exited").size(), 1u);
}

TEST_F(LaunchTest, WithoutRuntimeFolderNoSessionBus) {
  if (!IsRoot()) return;  // the refusal is tested above
  // The homeless user has no runtime folder, and a folder of another owner
  // would not count either.
  std::filesystem::create_directories(*dir_ + "/run/" + std::to_string(homeless_->uid));
  auto o = Options();
  // Nothing creates this root, so the lookup of the user's folder fails and the launch goes on
  // without it.
  o.Sessions = std::make_shared<StaticSessions>(
      std::vector<SessionRecord>{{"s1", alice_->uid, "user", "active", true}},
      *dir_ + "/elsewhere");
  auto h = Launch(base::Background(), "s1", o);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  auto env = ProcList((*h)->Pid(), "environ");
  // Five base entries plus the agent path; the full environment has eight, and the runtime folder
  // and bus address are the two left out.
  EXPECT_EQ(env.size(), 6u);
  EXPECT_TRUE(std::none_of(env.begin(), env.end(),
                           [](auto& e) { return e.starts_with("XDG_RUNTIME_DIR="); }));
  EXPECT_TRUE((*h)->Close().ok());
}

TEST_F(LaunchTest, FailuresNameTheStepAndLeaveNothing) {
  // A launch opens a socketpair and two pipes before it forks, so a failing path that kept one of
  // them would raise this count.
  const int fds = testing::OpenFdCount();
  struct Case {
    const char* session;
    std::string exe;
    std::string want;
  } cases[] = {
      {"nope", *helper_, "failed obtaining the user token of session nope: no session \"nope\""},
      {"g1", *helper_,
       "failed obtaining the user token of session g1: session of class \"greeter\" in state "
       "\"online\" has no user"},
      {"x1", *helper_,
       "failed building the environment of session x1's user: uid 4000000002 has no entry in the "
       "password database"},
      {"s1", "/nonexistent/helper",
       IsRoot() ? "failed starting the session helper: exec /nonexistent/helper: no such file or "
                  "directory"
                : "failed starting the session helper: setgroups: operation not permitted"},
  };
  for (const auto& c : cases) {
    auto o = Options();
    o.Executable = c.exe;
    auto h = Launch(base::Background(), c.session, o);
    ASSERT_FALSE(h.ok()) << c.session;
    EXPECT_EQ(h.error().Message(), c.want);
  }
  if (IsRoot()) {
    // The ids are dropped before chdir, so this case gets past the privileged steps and fails at
    // the home folder.
    auto h = Launch(base::Background(), "s2", Options());
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().Message(), "failed starting the session helper: chdir " + homeless_->home +
                                       ": no such file or directory");
  }
  // Launch looks at the context before the session lookup, so a cancelled one starts no child.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_FALSE(Launch(ctx, "s1", Options()).ok());
  EXPECT_EQ(testing::OpenFdCount(), fds);
  // With no children left waitpid fails and returns -1; a zombie would give its pid and a running
  // child 0.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // every failed child was reaped
}

TEST_F(LaunchTest, NewLauncherFindsTheUser) {
  auto launch = NewLauncher("S-1-22-1-4000000099", Options());
  auto h = launch(base::Background());
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().Message(), "user S-1-22-1-4000000099 is not logged on");
  if (!IsRoot()) return;
  // The lower-case prefix checks that the user's identifier is matched without regard to case.
  auto found = NewLauncher("s-1-22-1-" + std::to_string(alice_->uid), Options())(base::Background());
  ASSERT_TRUE(found.ok()) << found.error().Message();
  // Compares the first field alone: for uid 1001 it takes the first four characters of the
  // tab-separated line.
  EXPECT_EQ(StatusField((*found)->Pid(), "Uid").substr(0, std::to_string(alice_->uid).size()),
            std::to_string(alice_->uid));
  (*found)->Kill();
}

TEST_F(LaunchTest, OutlivesTheAskingThreadAndDiesWithTheService) {
  if (!IsRoot()) return;  // the refusal is tested above
  base::Result<HelperPtr> h = base::New("not run");
  // The asking thread has ended once join returns. The parent-death signal follows the thread that
  // forked, so a fork made here would kill the helper; the lasting forker thread prevents that.
  std::thread([&] { h = Launch(base::Background(), "s1", Options()); }).join();
  ASSERT_TRUE(h.ok()) << h.error().Message();
  // Gives a wrongly sent death signal time to take effect before the check.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(ProcessGone((*h)->Pid()));
  EXPECT_TRUE(ReloadOver(**h, "ok").ok());
  (*h)->Kill();

  // A service that launched a helper is killed: the helper follows.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string uid = std::to_string(alice_->uid);
  std::vector<char*> argv = {const_cast<char*>(USERSESSION_LAUNCH_PROBE), helper_->data(),
                             uid.data(), nullptr};
  pid_t probe;
  ASSERT_EQ(posix_spawn(&probe, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // With this copy of the write end open, the read below would never see the end of input if the
  // probe exited without printing a pid.
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  ASSERT_FALSE(line.empty());
  pid_t helper_pid = std::stoi(line);
  EXPECT_FALSE(ProcessGone(helper_pid));
  // SIGKILL lets no destructor of the probe run, so its normal release of the helper cannot be
  // what ends it.
  kill(probe, SIGKILL);
  waitpid(probe, nullptr, 0);
  // The helper is no child of this process and cannot be waited for, so its disappearance is
  // polled.
  EXPECT_TRUE(testing::WaitFor([&] { return ProcessGone(helper_pid); }, 1000ms));
}

TEST_F(LaunchTest, StderrTailAndExitCode) {
  if (!IsRoot()) return;
  auto h = Launch(base::Background(), "s1", Options({"--stderr", "20000", "--exit", "3"}));
  ASSERT_TRUE(h.ok()) << h.error().Message();
  ASSERT_TRUE((*h)->Done().WaitFor(5s));
  auto exited = Logged("session helper exited with an error");
  ASSERT_EQ(exited.size(), 1u);
  std::string want;
  // The tail keeps the last 16384 of 20000 bytes, so it starts at index 3616 with the digit 6 and
  // ends at index 19999 with 9.
  for (size_t i = 20000 - 16384; i < 20000; ++i) want += static_cast<char>('0' + i % 10);
  EXPECT_EQ(exited[0].Get("stderr"), want);
  EXPECT_EQ(exited[0].Get("error"), "exit status 3");
  EXPECT_EQ(exited[0].Get("pid"), std::to_string((*h)->Pid()));
  EXPECT_TRUE((*h)->Close().ok());  // a non-zero exit is no failure of Close
}

TEST_F(LaunchTest, HelperIgnoringEndOfInputIsTerminated) {
  if (!IsRoot()) return;
  // Must come before Launch: the helper object copies the grace when it is built, and a later
  // change would not reach it.
  internal::SetExitGraceForTesting(300ms);
  auto h = Launch(base::Background(), "s1", Options({"--ignore-eof"}));
  ASSERT_TRUE(h.ok()) << h.error().Message();
  EXPECT_TRUE(ReloadOver(**h, "ok").ok());
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE((*h)->Close().ok());
  // Close waits the whole grace for a voluntary exit before it kills the group.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(Logged("session helper did not exit after its connection closed; terminating it").size(),
            1u);
  EXPECT_TRUE((*h)->Done().IsSet());
  auto exited = Logged("session helper exited with an error");
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(exited[0].Get("error"), "signal: killed");
  // Terminate also signals the group but is not counted; the count rises in Release, which acts
  // once.
  EXPECT_EQ(internal::ReleaseCountForTesting(**h), 1);
}

// Threads of the service start and end while it forks helpers: a child
// that changed its ids through glibc would wait for ever on the thread-list
// lock such a thread held at the fork.
TEST_F(LaunchTest, LaunchesWhileOtherThreadsStartAndEnd) {
  if (!IsRoot()) return;
  std::atomic<bool> stop{false};
  std::vector<std::thread> churn;
  for (int i = 0; i < 4; ++i)
    churn.emplace_back([&] {
      while (!stop) std::thread([] {}).join();
    });
  // The lock is held just briefly, so a single fork would rarely meet it; repeated launches
  // against four busy threads raise the odds.
  for (int i = 0; i < 40; ++i) {
    auto h = Launch(base::Background(), "s1", Options());
    ASSERT_TRUE(h.ok()) << h.error().Message();
    // A child stuck before its exec never serves the call.
    EXPECT_TRUE(ReloadOver(**h, "ok").ok()) << "launch " << i;
    EXPECT_TRUE((*h)->Close().ok());
  }
  // The churn threads loop until this is set, so joining them first would never return.
  stop = true;
  for (auto& t : churn) t.join();
}

TEST_F(LaunchTest, KillReleasesOnce) {
  if (!IsRoot()) return;
  auto h = Launch(base::Background(), "s1", Options());
  ASSERT_TRUE(h.ok()) << h.error().Message();
  (*h)->Kill();
  (*h)->Kill();
  EXPECT_TRUE((*h)->Done().WaitFor(2s));
  // The second Kill finds the helper released and signals nothing, which matters because the
  // reaped pid may by then belong to another process.
  EXPECT_EQ(internal::ReleaseCountForTesting(**h), 1);
  // Death by a signal counts as an ordinary end for Close, like a non-zero exit status.
  EXPECT_TRUE((*h)->Close().ok());
  EXPECT_EQ(internal::ReleaseCountForTesting(**h), 1);
  // The connection is closed; a hand-out now fails.
  internal::ConnectionHandOut handout((*h)->Conn());
  EXPECT_FALSE(handout.Take().ok());
}

TEST(ConnectionHandOut, OnlyOnce) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  close(sv[1]);
  internal::ConnectionHandOut handout(stdioconn::New(base::UniqueFd(sv[0]), base::UniqueFd(sv[0])));
  auto first = handout.Take();
  ASSERT_TRUE(first.ok());
  // Take hands out a duplicate, so the receiver can close its descriptor without closing the
  // connection's own.
  EXPECT_NE(first->get(), sv[0]);
  auto second = handout.Take();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), "the session helper's connection was already used");
}

}  // namespace
}  // namespace klev::usersession

/*
 * Exercises the client against helpers living in the test process, and last against one real
 * helper process. A call goes through the client to the fixture's launch function, which makes a
 * FakeHelper; its socketpair carries real gRPC to a scripted service, and the id in the request
 * picks the answer. Idle and hold-back periods follow a clock moved by hand, while call deadlines
 * and sleeps run in real time. The client closes and kills helpers on background tasks, so tests
 * poll a helper's counters for the effect they expect. Hold-backs are read from captured log
 * entries.
 */
#include "internal/platform/usersession/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <map>
#include <thread>

#include "internal/platform/usersession/internal.h"
#include "internal/platform/usersession/scripted_reloader_testing.h"
#include "internal/platform/usersession/usersession_testing.h"
#include "vistrolix/grpcware/testlog.h"

namespace klev::usersession {
namespace {

using namespace std::chrono_literals;
using testing::WaitFor;

// The expected error messages below spell this SID out, so a change here must be made there too.
constexpr const char* kSID = "S-1-22-1-1234";

// A clock that moves only when the test advances it; due timers fire on
// the advancing thread.
class FakeClock final : public Clock {
 public:
  base::SteadyTime Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // The stop function holds a plain pointer to the clock, so the clock must outlive it. It answers
  // true just when its timer is still in the map; after firing or an earlier stop the entry is
  // gone and it answers false.
  std::function<bool()> AfterFunc(base::Duration d, std::function<void()> fn) const override {
    std::lock_guard lock(mu_);
    uint64_t id = next_++;
    timers_[id] = {now_ + d, std::move(fn)};
    return [this, id] {
      std::lock_guard lock(mu_);
      return timers_.erase(id) > 0;
    };
  }
  // Takes the due timers out under the lock but runs them after releasing it, because a callback
  // may arm or stop a timer and would otherwise deadlock on mu_. A timer armed by such a callback
  // waits for a later Advance, even if it is already due.
  void Advance(base::Duration d) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mu_);
      now_ += d;
      for (auto it = timers_.begin(); it != timers_.end();) {
        // A timer fires at exactly its deadline: armed at 30 s for 60 s, it fires when the clock
        // reaches 90 s, not a step later.
        if (it->second.at <= now_) {
          due.push_back(std::move(it->second.fn));
          it = timers_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& fn : due) fn();
  }
  size_t Pending() const {
    std::lock_guard lock(mu_);
    return timers_.size();
  }

 private:
  struct Pending_ {
    base::SteadyTime at;
    std::function<void()> fn;
  };
  mutable std::mutex mu_;
  // Starts far from the zero time that the client's held_until_ begins with, so a new client is
  // not held back.
  base::SteadyTime now_{std::chrono::hours(1000)};
  // Mutable, like the map and the mutex, because Clock declares AfterFunc const although it has to
  // record the timer.
  mutable uint64_t next_ = 1;
  mutable std::map<uint64_t, Pending_> timers_;
};

// A helper in this process: the scripted reloader served by a gRPC server
// on one end of a socketpair, the other end as the helper's connection.
class FakeHelper final : public Helper {
 public:
  FakeHelper() {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    grpc::ServerBuilder b;
    b.RegisterService(&reloader_);
    // No listening port is added, so the server gets its connection solely from the socketpair end
    // passed in below.
    server_ = b.BuildAndStart();
    fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL) | O_NONBLOCK);  // the runtime polls it
    grpc::AddInsecureChannelFromFd(server_.get(), sv[1]);
    fd_ = sv[0];
    conn_ = stdioconn::New(base::UniqueFd(sv[0]), base::UniqueFd(sv[0]));
  }
  ~FakeHelper() override {
    End();
    // The deadline is already past, so calls still running in the service are cancelled instead of
    // being given time to finish.
    server_->Shutdown(std::chrono::system_clock::now());
  }
  base::Error Close() override {
    // Counted even when the helper has already ended, which lets a test see that the client also
    // closes a helper that exited by itself.
    closes_++;
    End();
    return {};
  }
  stdioconn::ConnPtr Conn() const override { return conn_; }
  base::Event Done() const override { return done_; }
  void Kill() override {
    kills_++;
    End();
  }
  pid_t Pid() const override { return 0; }

  // The process "exits" on its own.
  void Exit() { End(); }
  int closes() const { return closes_; }
  int kills() const { return kills_; }
  int calls() const { return reloader_.calls(); }

 private:
  // The common end of Close, Kill, Exit and the destructor, run once however many of them are
  // called. The shutdown comes before conn_ closes, while fd_ is still open, and acts on the
  // socket itself, so a duplicate held by the gRPC runtime sees the end as well. Done is set last,
  // when the connection is already gone.
  void End() {
    std::call_once(ended_, [&] {
      ::shutdown(fd_, SHUT_RDWR);
      (void)conn_->Close();
      done_.Set();
    });
  }

  // Declared before server_ so that it is destroyed after it; the server refers to the service
  // without owning it.
  testing::ScriptedReloader reloader_;
  std::unique_ptr<grpc::Server> server_;
  int fd_ = -1;
  stdioconn::ConnPtr conn_;
  base::Event done_;
  std::once_flag ended_;
  // Atomic because the client's background tasks count while the test thread polls.
  std::atomic<int> closes_{0}, kills_{0};
};

// Owns what the launch function uses. That function captures the fixture, so a client must not
// launch after the fixture is gone; the tests keep their clients local.
class ClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<Client> NewClient() {
    return Client::New(
        kSID,
        [this](const base::Context&) -> base::Result<HelperPtr> {
          std::this_thread::sleep_for(20ms);  // concurrent first calls must wait for this one
          std::lock_guard lock(mu_);
          // Failed launches count too but add no helper, so an index into helpers_ counts
          // successful launches: after twelve failures the first working helper is still
          // Helper(0).
          launches_++;
          if (fail_launches_) return base::New("no session helper today");
          auto h = std::make_shared<FakeHelper>();
          helpers_.push_back(h);
          return HelperPtr(h);
        },
        {WithLogger(slog::Logger(capture_)), WithClock(clock_)});
  }

  grpc::Status Reload(Client& c, const std::string& script,
                      const base::Context& ctx = base::Background()) {
    ::corvane::RequestByEndpointID req;
    req.set_id(script);
    ::corvane::ReloadResponse resp;
    return c.Reload(ctx, req, &resp);
  }

  // Null until that helper has been launched, which a test polling from another thread has to
  // check before using it.
  std::shared_ptr<FakeHelper> Helper(size_t i) {
    std::lock_guard lock(mu_);
    return i < helpers_.size() ? helpers_[i] : nullptr;
  }
  int launches() {
    std::lock_guard lock(mu_);
    return launches_;
  }
  // Renders each hold-back as "failures/delay/reason", for example "2/2m0s/failed starting the
  // session helper", in the order logged.
  std::vector<std::string> HoldBacks() {
    std::vector<std::string> out;
    for (auto& e : capture_->Entries())
      if (e.message == "holding back the session helper")
        out.push_back(e.Get("failures") + "/" + e.Get("holdBack") + "/" + e.Get("reason"));
    return out;
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<grpcware::testing::Capture> capture_ =
      std::make_shared<grpcware::testing::Capture>();
  std::mutex mu_;
  int launches_ = 0;
  bool fail_launches_ = false;
  std::vector<std::shared_ptr<FakeHelper>> helpers_;
};

TEST_F(ClientTest, CheckStartsNoHelper) {
  auto c = NewClient();
  ::corvane::RequestByEndpointID req;
  req.set_id("ok");
  ::corvane::EndpointHealthReportsResponse resp;
  EXPECT_TRUE(c->Check(base::Background(), req, &resp).ok());
  EXPECT_EQ(resp.ByteSizeLong(), 0u);
  EXPECT_EQ(launches(), 0);
  EXPECT_EQ(c->UserSID(), kSID);
}

TEST_F(ClientTest, FailedLaunchesHoldBackDoublingToFifteenMinutes) {
  auto c = NewClient();
  fail_launches_ = true;
  auto st = Reload(*c, "ok");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message(),
            "failed starting the session helper for S-1-22-1-1234: no session helper today");
  clock_->Advance(60s);
  // At exactly 60 s the hold is over, so this call launches again, fails, and holds back until 180
  // s.
  EXPECT_EQ(Reload(*c, "ok").error_code(), grpc::StatusCode::UNAVAILABLE);
  clock_->Advance(1s);
  st = Reload(*c, "ok");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  // The clock stands at 61 s and the hold ends at 180 s, which leaves 119 s, or 1m59s.
  EXPECT_EQ(st.error_message(),
            "the session helper for S-1-22-1-1234 failed 2 time(s) in a row; not starting another "
            "for 1m59s");
  EXPECT_EQ(launches(), 2);  // the held-back call launched nothing

  // 240 s, 480 s, then 900 s from the fifth on, however many follow.
  clock_->Advance(119s);
  // The first round starts at 180 s, just as the second hold ends. Each step of 900 s covers the
  // longest delay, so all ten rounds launch and fail, bringing the failures to twelve.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(Reload(*c, "ok").error_code(), grpc::StatusCode::UNAVAILABLE);
    clock_->Advance(900s);
  }
  auto holds = HoldBacks();
  ASSERT_EQ(holds.size(), 12u);
  EXPECT_EQ(holds[0], "1/1m0s/failed starting the session helper");
  EXPECT_EQ(holds[1], "2/2m0s/failed starting the session helper");
  EXPECT_EQ(holds[2], "3/4m0s/failed starting the session helper");
  EXPECT_EQ(holds[3], "4/8m0s/failed starting the session helper");
  // The fifth delay would double to 960 s and is cut to 900 s; index 4 is that fifth failure.
  for (size_t i = 4; i < holds.size(); ++i)
    EXPECT_EQ(holds[i], std::to_string(i + 1) + "/15m0s/failed starting the session helper");

  // A success clears the count: the next failure holds back 60 s again.
  fail_launches_ = false;
  EXPECT_TRUE(Reload(*c, "ok").ok());
  // The running helper has to go, or the next call would reuse it and never reach the failing
  // launch.
  Helper(0)->Exit();
  fail_launches_ = true;
  st = Reload(*c, "ok");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(HoldBacks().back(), "1/1m0s/failed starting the session helper");
  EXPECT_TRUE(c->Close().ok());
}

TEST_F(ClientTest, IdleRetirementAndACallThatCancelsIt) {
  auto c = NewClient();
  EXPECT_TRUE(Reload(*c, "ok").ok());
  clock_->Advance(30s);
  EXPECT_TRUE(Reload(*c, "ok").ok());  // stops the first timer, arms a new one
  // Now at 70 s, past the first timer's 60 s but short of the 90 s set by the second call. The
  // short sleep gives a wrongly started background close time to show up.
  clock_->Advance(40s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Helper(0)->closes(), 0);
  clock_->Advance(20s);
  EXPECT_TRUE(WaitFor([&] { return Helper(0)->closes() == 1; }));
  // The next call starts a new helper, without holding back.
  EXPECT_TRUE(Reload(*c, "ok").ok());
  EXPECT_EQ(launches(), 2);
  EXPECT_TRUE(HoldBacks().empty());
  EXPECT_TRUE(c->Close().ok());
  EXPECT_EQ(Helper(1)->closes(), 1);
}

TEST_F(ClientTest, FailedPreconditionKeepsTheHelperFiveMinutes) {
  auto c = NewClient();
  auto st = Reload(*c, "precondition");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(st.error_message(), "key generation is in progress");
  clock_->Advance(60s);
  EXPECT_TRUE(WaitFor([&] { return clock_->Pending() == 1; }));  // re-armed for the rest
  // Total 299 s, one second short of the extension. The wait above comes first because Advance
  // fires just the timers already registered.
  clock_->Advance(239s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Helper(0)->closes(), 0);
  clock_->Advance(1s);
  EXPECT_TRUE(WaitFor([&] { return Helper(0)->closes() == 1; }));
  EXPECT_EQ(launches(), 1);
  EXPECT_TRUE(HoldBacks().empty());
}

TEST_F(ClientTest, HelperNotAnsweringIsKilledAndHeldBack) {
  struct Case {
    const char* script;
    // The caller's deadline: short where it is what ends the call, long
    // where the helper's own answer must come first even on a loaded machine.
    std::chrono::milliseconds deadline;
    grpc::StatusCode code;
    const char* reason;
  } cases[] = {
      {"delay:3000", 100ms, grpc::StatusCode::DEADLINE_EXCEEDED,
       "the session helper did not answer in time"},
      {"unavailable", 60s, grpc::StatusCode::UNAVAILABLE,
       "the session helper stopped answering on its connection"},
  };
  for (const auto& tc : cases) {
    // Clears the helpers and replaces the log before the client is made, so that Helper(0) and
    // HoldBacks speak of this case alone; NewClient hands over the capture current at that moment.
    helpers_.clear();
    capture_ = std::make_shared<grpcware::testing::Capture>();
    auto c = NewClient();
    auto [ctx, cancel] = base::WithTimeout(base::Background(), tc.deadline);
    auto st = Reload(*c, tc.script, ctx);
    cancel();
    EXPECT_EQ(st.error_code(), tc.code) << tc.script;
    EXPECT_TRUE(WaitFor([&] { return Helper(0)->kills() == 1; })) << tc.script;
    EXPECT_THAT(HoldBacks(), ::testing::ElementsAre(std::string("1/1m0s/") + tc.reason));
    st = Reload(*c, "ok");
    // The full 1m0s remains however long the case took, since the fake clock has not moved.
    EXPECT_EQ(st.error_message(),
              "the session helper for S-1-22-1-1234 failed 1 time(s) in a row; not starting "
              "another for 1m0s");
    EXPECT_TRUE(c->Close().ok());
  }
}

TEST_F(ClientTest, AnswersOfTheHelperPassUnchanged) {
  auto c = NewClient();
  auto st = Reload(*c, "invalid");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "bad request");
  ::corvane::CreateCertificateRequestRequest csr;
  csr.set_endpoint_id("ok");
  ::corvane::CreateCertificateRequestResponse csr_resp;
  EXPECT_TRUE(c->CreateCertificateRequest(base::Background(), csr, &csr_resp).ok());
  ::corvane::StoreCertificateResponse store_resp;
  EXPECT_TRUE(
      c->StoreCertificate(base::Background(), ::corvane::StoreCertificateRequest(), &store_resp)
          .ok());
  ::corvane::ReloadWorkloadResponse wl_resp;
  EXPECT_TRUE(
      c->ReloadWorkload(base::Background(), ::corvane::ReloadWorkloadRequest(), &wl_resp).ok());
  EXPECT_EQ(launches(), 1);
  // The call answered with an error counts as well; it reached the same helper and did not cost it
  // its place.
  EXPECT_EQ(Helper(0)->calls(), 4);
  EXPECT_TRUE(HoldBacks().empty());
}

TEST_F(ClientTest, EightConcurrentCallsShareOneHelper) {
  auto c = NewClient();
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&] {
      // The 50 ms answer makes the calls overlap on the helper, and the 20 ms launch makes them
      // pile up before it exists.
      if (Reload(*c, "delay:50").ok()) ok++;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(launches(), 1);
  EXPECT_EQ(Helper(0)->calls(), 8);
}

TEST_F(ClientTest, ExitedHelperIsReplacedWithoutHoldBack) {
  auto c = NewClient();
  EXPECT_TRUE(Reload(*c, "ok").ok());
  Helper(0)->Exit();
  EXPECT_TRUE(Reload(*c, "ok").ok());
  EXPECT_EQ(launches(), 2);
  // The replaced helper is closed on a background task, hence the poll.
  EXPECT_TRUE(WaitFor([&] { return Helper(0)->closes() == 1; }));
  EXPECT_TRUE(HoldBacks().empty());
}

TEST_F(ClientTest, CloseWithACallInFlight) {
  auto c = NewClient();
  grpc::Status inflight;
  std::thread caller([&] { inflight = Reload(*c, "delay:5000"); });
  // Waits until the call has reached the service, so that Close meets a running RPC and not a
  // launch.
  ASSERT_TRUE(WaitFor([&] { return Helper(0) && Helper(0)->calls() == 1; }));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c->Close().ok());
  caller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);  // the call ended with the connection, not after 5 s
  EXPECT_FALSE(inflight.ok());
  auto st = Reload(*c, "ok");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message(), "the session client for S-1-22-1-1234 is closed");
  EXPECT_TRUE(HoldBacks().empty());  // the in-flight failure after Close holds nothing back
  EXPECT_EQ(launches(), 1);
  // Closing a closed client succeeds again.
  EXPECT_TRUE(c->Close().ok());
}

TEST_F(ClientTest, ConnectionThatCannotBeHandedOut) {
  // A helper whose connection is already closed: the connection step fails
  // and the helper is killed.
  std::shared_ptr<FakeHelper> broken = std::make_shared<FakeHelper>();
  (void)broken->Conn()->Close();
  auto c = Client::New(
      kSID, [&](const base::Context&) -> base::Result<HelperPtr> { return HelperPtr(broken); },
      {WithLogger(slog::Logger(capture_)), WithClock(clock_)});
  auto st = Reload(*c, "ok");
  EXPECT_EQ(st.error_message(),
            "failed connecting to the session helper for S-1-22-1-1234: the session helper's "
            "connection is closed");
  EXPECT_TRUE(WaitFor([&] { return broken->kills() == 1; }));
  EXPECT_THAT(HoldBacks(), ::testing::ElementsAre("1/1m0s/failed connecting to the session helper"));
}

// The client over a real helper process, as the service runs it.
TEST(ClientWithProcess, ReloadsThroughALaunchedHelper) {
  std::string dir = testing::OpenTempDir("usersession-client");
  LaunchOptions o;
  o.Executable = testing::CopyHelper(dir);
  o.Sessions = std::make_shared<StaticSessions>(
      std::vector<SessionRecord>{{"c1", getuid(), "user", "active", true}}, dir);
  // Root maps to the fixed S-1-5-18, another user to a SID ending in the uid: 1000 gives
  // S-1-22-1-1000.
  std::string sid = getuid() == 0 ? "S-1-5-18" : "S-1-22-1-" + std::to_string(getuid());
  auto c = Client::New(sid, NewLauncher(sid, o));
  ::corvane::RequestByEndpointID req;
  req.set_id("ok");
  ::corvane::ReloadResponse resp;
  auto st = c->Reload(base::Background(), req, &resp);
  if (getuid() == 0) {
    EXPECT_TRUE(st.ok()) << st.error_message();
    req.set_id("precondition");
    EXPECT_EQ(c->Reload(base::Background(), req, &resp).error_code(),
              grpc::StatusCode::FAILED_PRECONDITION);
  } else {
    // Without root the launch fails at setgroups, and the message carries two prefixes, the
    // client's with the SID and then the launcher's own.
    EXPECT_EQ(st.error_message(), "failed starting the session helper for " + sid +
                                      ": failed starting the session helper: setgroups: operation "
                                      "not permitted");
  }
  // Closes the helper before removing the folder that holds its executable.
  EXPECT_TRUE(c->Close().ok());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace klev::usersession

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "pkg/agent/renew_testing.h"

namespace klev::agent {
namespace run_test {
namespace {

using namespace testing;

class RunTest : public RenewFixture {
 protected:
  void SetUp() override {
    RenewFixture::SetUp();
    BaseConfig();
    AddEndpoint("e1");
    cfg.set_etag("v1");
    a->SetTick(20ms);
    auto pm = std::make_unique<TestPowerMonitor>();
    power = pm.get();
    a->SetPowerMonitor(std::move(pm));
  }
  void TearDown() override { Stop(); }

  void Start(base::Context ctx) {
    runCtx = ctx;
    result = std::async(std::launch::async, [this, ctx] { return a->Run(ctx); });
  }
  base::Error Stop() {
    if (!result.valid()) return {};
    a->Shutdown();
    EXPECT_EQ(result.wait_for(30s), std::future_status::ready);
    return result.get();
  }
  void Update(const std::string& etag) {
    auto next = std::make_shared<::corvane::Configuration>(cfg);
    next->set_etag(etag);
    ASSERT_FALSE(control->updates->Send(base::Background(), config::Configuration{next, {}}));
  }
  std::string Etag() {
    auto c = a->Configuration();
    return c ? c->etag() : "";
  }
  size_t Count(const std::string& msg) { return log.WithMessage(msg).size(); }

  TestPowerMonitor* power = nullptr;
  base::Context runCtx;
  std::future<base::Error> result;
};

TEST_F(RunTest, OnlineStartUpdateRenewalAndStop) {
  control = std::make_shared<ControlClient>();
  Start(Ctx());
  ASSERT_TRUE(Eventually([&] { return a->IsReady(); }));
  // Readiness comes from the certificates; the subscription follows it.
  ASSERT_TRUE(Eventually([&] { return control->Subscriptions() == 1; }));
  EXPECT_EQ(control->pollInterval, 20ms);
  EXPECT_TRUE(Eventually([&] { return power->started.load(); }));
  EXPECT_FALSE(a->offline());

  // An update is applied with the loop's own context.
  Update("v2");
  EXPECT_TRUE(Eventually([&] { return Etag() == "v2"; }));

  // Nothing is due yet; at a third of the lifetime left, the next tick
  // renews.
  SetNow(At(t0, 60 * kDay - 1));
  EXPECT_TRUE(Eventually([&] { return Count("completed certificate renewal") >= 2; }));
  EXPECT_TRUE(Renewed().empty());
  SetNow(At(t0, 60 * kDay));
  ASSERT_TRUE(Eventually([&] { return !Renewed().empty(); }));
  EXPECT_EQ(Renewed().front(), "e1");
  EXPECT_TRUE(Eventually([&] {
    auto v = a->GetLifetimeInfo("e1");
    return v && v->NotBefore == At(t0, 60 * kDay);
  }));

  EXPECT_FALSE(Stop());
  EXPECT_EQ(Count("stopping agent"), 1u);
  EXPECT_EQ(Count("starting agent"), 1u);
  // The reload channel of a stopped loop answers so.
  EXPECT_TRUE(base::Is(a->Reload(Ctx()), ErrAgentStopped));
}

TEST_F(RunTest, EndedContextReturnsItsError) {
  control = std::make_shared<ControlClient>();
  auto [ctx, cancel] = base::WithCancel(Ctx());
  Start(ctx);
  ASSERT_TRUE(Eventually([&] { return a->IsReady(); }));
  cancel();
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  base::Error err = result.get();
  EXPECT_TRUE(base::Is(err, base::Canceled)) << err.Message();
  auto stopping = log.WithMessage("stopping agent");
  ASSERT_EQ(stopping.size(), 1u);
  EXPECT_TRUE(stopping[0].contains("cause"));
}

// A CA that gives no identity is no reason to end: the first pass goes on
// with the endpoints and the loop subscribes; a failed subscription ends
// Run.
TEST_F(RunTest, AnIdentityFailureRunsOnButASubscriptionErrorEndsRun) {
  control = std::make_shared<ControlClient>();
  identityErr = base::New("no identity for you");
  Start(Ctx());
  ASSERT_TRUE(Eventually([&] { return control->Subscriptions() == 1; }));
  EXPECT_EQ(Count("continuing without an agent identity certificate; renewals wait for the "
                  "control plane"),
            1u);
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
  EXPECT_FALSE(Stop());

  identityErr = {};
  control->subscribeErr = base::New("no stream");
  Start(Ctx());
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(result.get().Message(), "no stream");
}

TEST_F(RunTest, OfflineBootRetriesEachTickUntilOnline) {
  auto online = std::make_shared<ControlClient>();
  std::atomic<int> attempts{0};
  std::atomic<bool> reachable{false};
  PendingLogin login = [&](const base::Context&) -> base::Result<std::shared_ptr<client::Client>> {
    ++attempts;
    if (!reachable) return base::New("dial tcp: connection refused");
    return std::shared_ptr<client::Client>(online);
  };
  Start(WithPendingLogin(Ctx(), login));
  ASSERT_TRUE(Eventually([&] { return a->IsReady(); }));
  EXPECT_TRUE(a->offline());
  // A failure other than a rejection leaves the next attempt due at the
  // next tick.
  ASSERT_TRUE(Eventually([&] { return attempts >= 3; }));
  EXPECT_EQ(online->Subscriptions(), 0);
  EXPECT_GE(Count("control plane still unreachable; continuing with the cached configuration"), 2u);
  EXPECT_EQ(Count("service started"), 0u);  // the health checker waits for a client

  reachable = true;
  ASSERT_TRUE(Eventually([&] { return online->Subscriptions() == 1; }));
  EXPECT_TRUE(Eventually([&] { return !a->offline(); }));
  EXPECT_TRUE(Eventually([&] { return Count("service started") == 1; }));
  EXPECT_TRUE(Eventually([&] {
    return Count("logged in to the control plane after booting from the cached configuration") == 1;
  }));
  // No more attempts; updates now come from the new connection.
  const int after = attempts;
  auto next = std::make_shared<::corvane::Configuration>(cfg);
  next->set_etag("online");
  ASSERT_FALSE(online->updates->Send(base::Background(), config::Configuration{next, {}}));
  EXPECT_TRUE(Eventually([&] { return Etag() == "online"; }));
  EXPECT_TRUE(Eventually([&] { return Count("completed certificate renewal") >= 3; }));
  EXPECT_EQ(attempts, after);
  EXPECT_FALSE(Stop());
}

// A login still in flight when the loop stops is ended and joined before
// the health checker is stopped and the attester closed: a checker it
// starts does not outlive the loop.
TEST_F(RunTest, StopJoinsALoginInFlightBeforeClosing) {
  auto online = std::make_shared<ControlClient>();
  std::atomic<bool> entered{false};
  PendingLogin login = [&](const base::Context& ctx) -> base::Result<std::shared_ptr<client::Client>> {
    entered = true;
    while (!ctx.IsDone()) std::this_thread::sleep_for(5ms);
    return std::shared_ptr<client::Client>(online);  // a login that got through anyway
  };
  Start(WithPendingLogin(Ctx(), login));
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  (void)Stop();
  (void)Eventually([&] { return Count("service started") > 0; }, 500ms);
  EXPECT_EQ(Count("service started"), Count("service stopped")) << "a health checker outlives the loop";
}

TEST_F(RunTest, RejectionDoublesTheDelayUpToHalfAnHour) {
  std::atomic<int> attempts{0};
  PendingLogin login = [&](const base::Context&) -> base::Result<std::shared_ptr<client::Client>> {
    ++attempts;
    return base::Errorf("bad token: %w", ErrLoginCannotSucceed);
  };
  Start(WithPendingLogin(Ctx(), login));
  ASSERT_TRUE(Eventually([&] { return attempts == 1; }));
  ASSERT_TRUE(Eventually([&] { return Count("backing off before the next login attempt") == 1; }));
  // The fake clock stands still: however many ticks pass, the next attempt
  // waits for the doubled delay.
  const size_t passes = Count("completed certificate renewal");
  ASSERT_TRUE(Eventually([&] { return Count("completed certificate renewal") >= passes + 5; }));
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(log.WithMessage("backing off before the next login attempt")[0]["delay"], 40000000);

  for (int i = 2; i <= 20; ++i) {
    clk->Advance(std::chrono::hours(1));
    ASSERT_TRUE(Eventually([&] { return attempts == i; })) << i;
    ASSERT_TRUE(Eventually([&] {
      return Count("backing off before the next login attempt") == static_cast<size_t>(i);
    }));
  }
  auto backoffs = log.WithMessage("backing off before the next login attempt");
  EXPECT_EQ(backoffs[1]["delay"], 80000000);
  EXPECT_EQ(backoffs.back()["delay"], int64_t{1800} * 1000000000);
  EXPECT_EQ(Count("the control plane rejected this device; still serving the cached configuration"),
            20u);
}

TEST_F(RunTest, SleepHoldsUpdatesAndWakeAppliesTheLatest) {
  control = std::make_shared<ControlClient>();
  Start(Ctx());
  ASSERT_TRUE(Eventually([&] { return a->IsReady(); }));
  ASSERT_FALSE(power->events->Send(base::Background(), pwrmon::Event::Sleep));
  ASSERT_TRUE(Eventually([&] {
    return Count("skipping certificate renewal while device is asleep") >= 2;
  }));
  Update("asleep-1");
  ASSERT_TRUE(Eventually([&] {
    return Count("configuration update received while device is asleep, will be applied on wake") == 1;
  }));
  Update("asleep-2");
  ASSERT_TRUE(Eventually([&] {
    return Count("configuration update received while device is asleep, will be applied on wake") == 2;
  }));
  EXPECT_EQ(Etag(), "v1");
  // Asleep, a due endpoint is left alone.
  SetNow(At(t0, 80 * kDay));
  const size_t skipped = Count("skipping certificate renewal while device is asleep");
  ASSERT_TRUE(Eventually([&] {
    return Count("skipping certificate renewal while device is asleep") >= skipped + 3;
  }));
  EXPECT_TRUE(Renewed().empty());

  ASSERT_FALSE(power->events->Send(base::Background(), pwrmon::Event::Wake));
  EXPECT_TRUE(Eventually([&] { return Etag() == "asleep-2"; }));
  EXPECT_TRUE(Eventually([&] { return !Renewed().empty(); }));
  auto events = log.WithMessage("power event received");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["event"], "sleep");
  EXPECT_EQ(events[1]["event"], "wake");
  EXPECT_EQ(Count("completed endpoints identities restore"), 1u);
}

TEST_F(RunTest, ReloadRunsAPassAndAnswers) {
  control = std::make_shared<ControlClient>();
  control->current = cfg;
  control->current.set_etag("reloaded");
  Start(Ctx());
  ASSERT_TRUE(Eventually([&] { return a->IsReady(); }));
  EXPECT_FALSE(a->Reload(Ctx()));
  EXPECT_EQ(Etag(), "reloaded");
  EXPECT_TRUE(Eventually([&] { return Count("agent reload complete") == 1; }));
  // A failing pass's error reaches the caller: here the state file cannot
  // be read (a CA that is down no longer fails a pass).
  std::filesystem::remove(statePath);
  ASSERT_TRUE(std::filesystem::create_directory(statePath));
  EXPECT_TRUE(a->Reload(Ctx()));
}

TEST_F(RunTest, UpdatesDoNotStarveTheTicker) {
  control = std::make_shared<ControlClient>();
  Start(Ctx());
  ASSERT_TRUE(Eventually([&] { return a->IsReady(); }));
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    for (int i = 0; flooding; ++i) {
      auto next = std::make_shared<::corvane::Configuration>(cfg);
      next->set_etag("f" + std::to_string(i));
      (void)control->updates->Send(runCtx, config::Configuration{next, {}});
    }
  });
  const size_t before = Count("completed certificate renewal");
  EXPECT_TRUE(Eventually([&] { return Count("completed certificate renewal") >= before + 3; }));
  flooding = false;
  flood.join();
}

// The tick's renewal runs beside the loop: while it waits on a CA that
// does not answer, a configuration update and a reloader login each call
// that wait off and complete at once. The renewal leaves no report, event
// or record behind and is tried again at the next tick; once the CA
// answers, it completes.
TEST_F(RunTest, ARenewalWaitingOnTheCAGivesWayToAnUpdateAndALogin) {
  control = std::make_shared<ControlClient>();
  std::atomic<int> waits{0};
  std::atomic<bool> answers{false};
  {
    std::lock_guard l(script.mu);
    script.onRenewCA = [&](const base::Context& ctx, const std::string&) {
      ++waits;
      while (!answers && !ctx.IsDone()) std::this_thread::sleep_for(5ms);
    };
  }
  // However the test ends, the CA answers before the loop is stopped.
  base::Defer answer([&] { answers = true; });
  auto took = [](const std::function<void()>& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::steady_clock::now() - start;
  };
  Start(Ctx());
  ASSERT_TRUE(Eventually([&] { return a->IsReady(); }));
  const size_t pushes = control->PushCount();
  (void)events->Take();
  SetNow(At(t0, 80 * kDay));
  ASSERT_TRUE(Eventually([&] { return waits == 1; }));

  const auto updated = took([&] {
    Update("v2");
    EXPECT_TRUE(Eventually([&] { return Etag() == "v2"; }));
  });
  EXPECT_LT(updated, 5s);
  const std::string calledOff =
      "certificate renewal called off: another reconcile pass asked for the gate; the next "
      "renewal pass renews it";
  EXPECT_TRUE(Eventually([&] { return Count(calledOff) == 1; }));
  auto all = control->Pushes();
  for (size_t i = pushes; i < all.size(); ++i)
    for (const auto& r : all[i].endpoint_statuses())
      EXPECT_NE(r.status(), ::corvane::ERROR) << r.ShortDebugString();
  for (const auto& [id, text] : events->Take())
    EXPECT_NE(id, static_cast<int>(osevent::ID::CertificateRenewFailed)) << text;
  EXPECT_EQ(a->GetLifetimeInfo("e1")->NotBefore, t0) << "the update's pass left the record";

  // The next tick renews again, and a login calls its wait off as well.
  ASSERT_TRUE(Eventually([&] { return waits == 2; }));
  const auto loggedIn = took([&] {
    EXPECT_FALSE(a->AddReloader(Ctx(), "alice", std::make_shared<RecordingReloader>()));
  });
  EXPECT_LT(loggedIn, 5s);
  EXPECT_TRUE(Eventually([&] { return Count(calledOff) == 2; }));

  answers = true;
  EXPECT_TRUE(Eventually([&] {
    auto v = a->GetLifetimeInfo("e1");
    return v && v->NotBefore == At(t0, 80 * kDay);
  }));
  EXPECT_FALSE(Stop());
}

// A user's logins keep the gate held, one pass after another (a reload
// service that does not answer holds each for its bound). The tick that
// finds the gate held does not lose its renewal: it waits first in line,
// runs as soon as the holding pass ends, ahead of the login waiting
// behind it, and is not called off by it.
TEST_F(RunTest, ATickWhileLoginsHoldTheGateRenewsAsSoonAsOneEnds) {
  control = std::make_shared<ControlClient>();
  Start(Ctx());
  ASSERT_TRUE(Eventually([&] { return a->IsReady(); }));
  auto held = a->beginReconcile(Ctx(), "login", {slog::String("reloader", "mallory")});
  ASSERT_TRUE(held.ok());
  // A tick that found the gate held, whether it waits or skips.
  auto ticksBehind = [&] {
    return Count("this tick's renewal pass waits for another reconcile pass to finish") +
           Count("skipping this tick's renewal pass: another reconcile pass is still running");
  };
  const size_t behind = ticksBehind();
  SetNow(At(t0, 80 * kDay));
  ASSERT_TRUE(Eventually([&] { return ticksBehind() > behind; }));
  // The next login of the stream waits behind the first, and holds the gate
  // once it has it until the test lets it go.
  std::atomic<bool> nextIn{false}, letGo{false};
  std::thread next([&] {
    auto entered = a->beginReconcile(Ctx(), "login", {slog::String("reloader", "mallory-2")});
    ASSERT_TRUE(entered.ok());
    nextIn = true;
    while (!letGo) std::this_thread::sleep_for(5ms);
    (*entered)();
  });
  base::Defer release([&] {
    letGo = true;
    if (next.joinable()) next.join();
  });
  std::this_thread::sleep_for(100ms);  // five ticks, all of them behind the gate
  EXPECT_FALSE(nextIn);
  (*held)();
  EXPECT_TRUE(Eventually([&] {
    auto v = a->GetLifetimeInfo("e1");
    return v && v->NotBefore == At(t0, 80 * kDay);
  })) << "the renewal was lost behind the logins";
  EXPECT_TRUE(Eventually([&] { return nextIn.load(); }));
  // In the gate's order: the first login, the renewal, the next login.
  std::vector<std::string> order;
  for (const auto& r : log.WithMessage("reconcile pass started")) {
    std::string pass = r.value("pass", "");
    if (pass == "login") pass += ":" + r.value("reloader", "");
    if (pass == "renewal" || pass.starts_with("login:mallory")) order.push_back(pass);
  }
  auto first = std::find(order.begin(), order.end(), "login:mallory");
  ASSERT_NE(first, order.end());
  ASSERT_LT(first + 2, order.end() + 0) << ::testing::PrintToString(order);
  EXPECT_EQ(*(first + 1), "renewal") << ::testing::PrintToString(order);
  EXPECT_EQ(*(first + 2), "login:mallory-2") << ::testing::PrintToString(order);
  EXPECT_TRUE(log.WithMessage("certificate renewal called off: another reconcile pass asked for "
                              "the gate; the next renewal pass renews it")
                  .empty());
  letGo = true;
  next.join();
  EXPECT_FALSE(Stop());
}

// After an offline boot the login retries go on, one a tick, while the
// tick's renewal waits on a CA that does not answer.
TEST_F(RunTest, LoginRetriesGoOnWhileARenewalWaitsOnTheCA) {
  std::atomic<int> attempts{0}, waits{0};
  std::atomic<bool> answers{false};
  PendingLogin login = [&](const base::Context&) -> base::Result<std::shared_ptr<client::Client>> {
    ++attempts;
    return base::New("dial tcp: connection refused");
  };
  {
    std::lock_guard l(script.mu);
    script.onRenewCA = [&](const base::Context& ctx, const std::string&) {
      ++waits;
      while (!answers && !ctx.IsDone()) std::this_thread::sleep_for(5ms);
    };
  }
  base::Defer answer([&] { answers = true; });
  Start(WithPendingLogin(Ctx(), login));
  ASSERT_TRUE(Eventually([&] { return a->IsReady(); }));
  SetNow(At(t0, 80 * kDay));
  ASSERT_TRUE(Eventually([&] { return waits == 1; }));
  const int before = attempts;
  EXPECT_TRUE(Eventually([&] { return attempts >= before + 3; }));
  EXPECT_EQ(waits, 1) << "the renewal was called off";
  answers = true;
  EXPECT_FALSE(Stop());
}

TEST(TickerDuration, DefaultWithoutTheSetting) {
  // The test runs without KLEV_AGENT_TICKER_DURATION.
  EXPECT_EQ(TickerDuration(), std::chrono::seconds(60));
}

}  // namespace
}  // namespace run_test
}  // namespace klev::agent

// The service handler in process: the control loop against a scripted
// dispatcher, and Execute with a boot of the test's own, the managed
// settings in a registry in a temporary folder and the events on a test
// journal.
#include "internal/cli/internal/command/start/managed/managed.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <stdlib.h>

#include "base/net.h"
#include "slog/text_handler.h"
#include "slog/writer.h"
#include "internal/platform/platform_testing.h"
#include "internal/platform/servicedispatch/notify_socket_testing.h"
#include "internal/platform/signals.h"
#include "pkg/dbus/testing/private_bus.h"
#include "internal/platform/eventlog/fake_journal.h"
#include "internal/platform/registry/registry.h"
#include "vistrolix/grpcware/testlog.h"

namespace klev::managed {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace sd = servicedispatch;
using eventlog::testing::FakeJournal;
using grpcware::testing::Capture;

// Before any thread of the test runner, so that the dispatcher can take
// SIGTERM.
[[maybe_unused]] const bool caught = [] {
  // The initializer of a namespace-scope constant runs with static initialization, ahead of main.
  // The logind test depends on it, since it sends SIGTERM to its own process and expects an
  // orderly stop.
  platform::CatchSignals();
  return true;
}();

const sd::Status kRun{.state = sd::State::Running, .accepts = 0x87};
const sd::Status kPause{.state = sd::State::Paused, .accepts = 0x87};
// The wait hint shows again in the logind test: 90000 milliseconds become
// EXTEND_TIMEOUT_USEC=90000000 on the notify socket, so the two expectations change together.
const sd::Status kStopping{.state = sd::State::StopPending, .waitHint = 90000};
const sd::Status kStarting{.state = sd::State::StartPending};

// The control table shows how the loop reads the codes: 1 stop, 2 pause, 3 continue, 4
// interrogate, 5 shutdown (logged as a stop) and 14 a session change, whose kind is in eventType.
// currentStatus matters for 4, where the status the request carries is the expected answer.
sd::ChangeRequest Req(uint32_t cmd, uint32_t eventType = 0, sd::Status current = kRun) {
  sd::ChangeRequest r;
  r.cmd = cmd;
  r.eventType = eventType;
  r.currentStatus = current;
  return r;
}

// One journal entry cut down to the fields the tests pin. Priority is the syslog level as text: 3
// error, 4 warning, 6 informational. The defaulted equality lets whole vectors of events be
// compared at once.
struct Event {
  std::string id, priority, message;
  friend bool operator==(const Event&, const Event&) = default;
};
// GoogleTest finds this by argument-dependent lookup, so a failed comparison prints readable
// events and not raw bytes.
std::ostream& operator<<(std::ostream& o, const Event& e) {
  return o << e.id << "/" << e.priority << ": " << e.message;
}

// A handler with a capturing logger and its events on a test journal.
struct Fixture {
  // The folder name joins the process id, which keeps parallel runs apart, with a counter, which
  // keeps the fixtures of one process apart. The folder must exist before the journal puts its
  // socket path in it.
  Fixture() {
    dir = fs::path(::testing::TempDir()) /
          ("managed-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // Process ids are reused, so a folder left by an earlier run that broke off may carry the same
    // name.
    fs::remove_all(dir);
    fs::create_directories(dir);
    journal.emplace((dir / "journal").string());
    a.deps.logger = slog::Logger(capture);
    eventlog::Config cfg;
    cfg.journal_socket = journal->path();
    // The fixture creates nothing at this path, so the events the tests count come from the
    // journal alone.
    cfg.syslog_socket = (dir / "nolog").string();
    a.elog = osevent::Open(slog::Logger(capture), cfg);
  }
  // The event log closes while the journal it writes to still exists, and the folder goes last
  // because the journal's path lies in it.
  ~Fixture() {
    (void)a.elog->Close();
    journal.reset();
    fs::remove_all(dir);
  }
  // Takes the entries out of the journal, so a second call gives only what came since the first.
  // ExitCodes relies on this to find exactly three events in each round of its loop.
  std::vector<Event> Events() {
    std::vector<Event> out;
    for (auto& e : journal->Drain())
      out.push_back({e["EVENT_ID"], e["PRIORITY"], e["MESSAGE"]});
    return out;
  }
  // The statuses the handler sent, taking what waits.
  std::vector<sd::Status> Sent() {
    // TryReceive does not wait, so the list is complete only once the sender has finished. The
    // tests therefore call this after the loop has returned or Execute has been joined.
    std::vector<sd::Status> out;
    while (auto s = statuses.TryReceive()) out.push_back(*s);
    return out;
  }

  static inline int counter = 0;
  fs::path dir;
  std::optional<FakeJournal> journal;
  std::shared_ptr<Capture> capture = std::make_shared<Capture>();
  anchor a;
  // The control table queues its requests before the loop runs and reads the statuses after it has
  // returned, so both buffers must hold a whole case. The longest case queues seven requests and
  // the most statuses expected are four.
  sd::Requests requests{16};
  sd::Statuses statuses{16};
};

// The control loop, one table: each case queues its requests, and the
// agent (a thread of the test) ends when the loop cancels it or, with
// endsFirst, before any request is queued.
TEST(ControlLoop, Requests) {
  const base::Error agentErr = base::New("agent failed");
  // The rows below fill this by position, with three bools side by side, so a new or moved field
  // means going through every row.
  struct Case {
    std::string name;
    std::vector<sd::ChangeRequest> requests;
    bool endsFirst = false;      // the agent ends before the requests arrive
    bool rootEnded = false;      // the root context has ended
    bool neverEnds = false;      // the agent ignores the cancel
    base::Error agentResult;     // what the agent ends with
    // The second half of the loop's result: true if the end counts as a requested stop, even when
    // the agent's own end was noticed first.
    bool wantStop;
    std::string wantErr;         // "" none
    std::vector<sd::Status> wantSent;
    size_t wantNotifications = 0;
    std::vector<std::string> wantLogs;
    // The rows expect event 300 exactly where wantStop is true. An agent that ends by itself
    // leaves that event to Execute, whose wording ExitCodes checks.
    bool wantShutdownEvent;
  };
  // In the logon row, seven requests leave two session lines and one notification: both logons are
  // logged, the second adds nothing to a notification still waiting, and types 7, 8, 0 and 9 leave
  // no trace. In the rows where the agent ends first, the loop looks past the first queued
  // request: a stop behind code 6 turns the end into a requested one, while without a stop the
  // agent's error stands.
  std::vector<Case> cases = {
      {"stop", {Req(1)}, false, false, false, base::Canceled, true, "context canceled",
       {kStopping}, 0, {"received service control request: stop"}, true},
      {"shutdown", {Req(5)}, false, false, false, {}, true, "", {kStopping}, 0,
       {"received service control request: stop"}, true},
      {"pause, interrogate, continue",
       {Req(2), Req(4, 0, kPause), Req(3), Req(1)}, false, false, false, {}, true, "",
       {kPause, kPause, kRun, kStopping}, 0,
       {"received service control request: pause", "received service control request: query",
        "received service control request: continue", "received service control request: stop"},
       true},
      {"two logons give one notification, lock and unlock none",
       {Req(14, 5), Req(14, 5), Req(14, 7), Req(14, 8), Req(14, 0), Req(14, 9), Req(1)}, false,
       false, false, {}, true, "", {kStopping}, 1,
       {"session change event", "session change event", "received service control request: stop"},
       true},
      {"an unknown code", {Req(99), Req(1)}, false, false, false, {}, true, "", {kStopping}, 0,
       {"unexpected service control request", "received service control request: stop"}, true},
      {"agent ends first, nothing waits", {}, true, false, false, agentErr, false, "agent failed",
       {kStopping}, 0, {}, false},
      {"agent ends first, a stop waits", {Req(6), Req(1)}, true, false, false, {}, true, "",
       {kStopping}, 0, {"runner exited concurrently with a stop request"}, true},
      {"agent ends first, the root context ended", {}, true, true, false, {}, true, "",
       {kStopping}, 0, {"runner exited concurrently with a stop request"}, true},
      {"agent ends first, other requests wait", {Req(6), Req(4, 0, kPause), Req(2)}, true, false,
       false, agentErr, false, "agent failed", {kStopping, kPause}, 0, {}, false},
      {"agent slower than the settle time", {Req(1)}, false, false, true, {}, true,
       "runner did not settle within 300ms of the stop request; abandoning teardown",
       {kStopping}, 0, {"received service control request: stop"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row, so that logs, events, statuses and waiting notifications cannot
    // carry over.
    Fixture f;
    // The expected error text of the last row spells out this value as 300ms, so the two must
    // agree.
    f.a.settleTimeout = 300ms;
    // Two separate contexts: the handler's root, which only the rootEnded row cancels, and the
    // agent's, whose cancel function is handed to the loop. A cancelled agent context alone thus
    // says nothing about the root.
    auto [root, endRoot] = base::WithCancel(base::Background());
    if (c.rootEnded) endRoot();
    f.a.ctx = root;
    auto [agentCtx, cancelAgent] = base::WithCancel(base::Background());
    // Room for one result lets it be sent before the loop receives, which the endsFirst rows need
    // as they send from this same thread.
    base::Channel<RunnerResult> result(1);
    std::thread agent;
    // An agent that ended first has its result waiting with the requests;
    // the loop takes the result first then.
    for (const auto& r : c.requests) ASSERT_TRUE(f.requests.TrySend(r));
    if (c.endsFirst) {
      ASSERT_TRUE(result.TrySend({c.agentResult}));
    } else {
      // The thread uses the test's locals by reference, so it must be joined within this round.
      // Nothing from here to the join may leave the test early, because destroying a joinable
      // std::thread terminates the process.
      agent = std::thread([&, ctx = agentCtx] {
        ctx.Done().Wait();
        // With neverEnds the thread still wakes on the cancel but sends no result. The loop sees
        // an agent that does not settle, and the thread can be joined all the same.
        if (!c.neverEnds) (void)result.TrySend({c.agentResult});
      });
    }
    auto got = f.a.serveControlLoop(base::Background(), cancelAgent, f.requests, f.statuses,
                                    result);
    auto sent = f.Sent();
    // Makes certain that the agent thread leaves its wait before the join, even if the loop
    // returned without cancelling it.
    cancelAgent();
    if (agent.joinable()) agent.join();

    EXPECT_EQ(got.second, c.wantStop);
    // An error converts to true only when one is set, and an absent one is compared as the empty
    // string.
    EXPECT_EQ(got.first ? got.first.Message() : "", c.wantErr);
    EXPECT_EQ(sent, c.wantSent);
    EXPECT_EQ(f.a.sessionEvents->Size(), c.wantNotifications);
    std::vector<std::string> logs;
    for (const auto& e : f.capture->Entries()) logs.push_back(e.message);
    EXPECT_EQ(logs, c.wantLogs);
    // Only logons may have been logged in this table. Logoffs, type 6, are covered by the logind
    // test.
    for (const auto& e : f.capture->Named("session change event"))
      EXPECT_EQ(e.Get("event_type"), "5");
    for (const auto& e : f.capture->Named("unexpected service control request"))
      EXPECT_EQ(e.Get("cmd"), "99");
    std::vector<Event> want;
    if (c.wantShutdownEvent) want.push_back({"300", "6", "The agent is shutting down."});
    EXPECT_EQ(f.Events(), want);
  }
}

// Execute with a boot of the test's own, over a registry in the fixture's
// folder.
class ExecuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f_.emplace();
    auto reg = registry::Registry::New({.machine = f_->dir / "machine",
                                        .user = f_->dir / "user",
                                        .machine_owner = ::geteuid()});
    // The opener and creator are process-wide. The setters return the previous ones, which
    // TearDown puts back so that later tests do not read a deleted folder.
    oldOpener_ = config::SetRegistryOpener(config::RegistryOpenerFor(reg));
    oldCreator_ = config::SetRegistryCreator(config::RegistryCreatorFor(reg));
    // Kept for WriteValue, which writes to the same registry without going through
    // SetManagedConfig.
    creator_ = config::RegistryCreatorFor(reg);
    // The waiting tests sleep for 200 or 300 milliseconds, which leaves room for about two or
    // three polls at this interval.
    a().configPollInterval = 100ms;
    a().ctx = root_;
    // Stands in for the device registration: it counts the calls and gives the error the test has
    // set, or none.
    a().registerFn = [this](const base::Context&) {
      registered_++;
      return registerErr_;
    };
    // Stands in for the agent. It applies the options to a plain struct so that the test can look
    // at them, stores them with the flags, and then either ends at once or waits to be cancelled.
    a().bootFn = [this](const base::Context& c, std::ostream*, std::vector<boot::Option> opts,
                        flags::Start s) -> base::Error {
      boot::options o;
      for (auto& opt : opts) opt(o);
      {
        std::lock_guard lock(mu_);
        booted_ = s;
        bootOptions_ = o;
      }
      // Signalled after the values are stored, so a test that wakes here finds them filled in.
      bootStarted_.Set();
      // The optional tells two cases apart: unset means run until cancelled, while a set but empty
      // error means end alone without an error.
      if (bootEndsAlone_) return *bootEndsAlone_;
      c.Done().Wait();
      return bootStopResult_;
    };
  }
  // The root context ends first, which releases anything still waiting on it. The registry
  // functions are restored before the fixture deletes the folder behind them.
  void TearDown() override {
    endRoot_();
    config::SetRegistryOpener(oldOpener_);
    config::SetRegistryCreator(oldCreator_);
    f_.reset();
  }
  anchor& a() { return f_->a; }

  void WriteSettings(const config::ManagedConfig& mc) {
    EXPECT_FALSE(config::SetManagedConfig(mc));
  }
  // One value in one step: SetManagedConfig writes a value at a time, so a
  // poll between two of them may see the key complete before the rest.
  void WriteValue(const char* name, const std::string& value) {
    auto key = creator_(registry::Hive::kCurrentUser, config::kUserKeyPath,
                        registry::kSetValue | registry::kCreateSubKey);
    // A failed ASSERT leaves only this helper, so the calling test goes on and shows the failure
    // later as a boot that does not start.
    ASSERT_TRUE(key.ok()) << key.error().Message();
    EXPECT_FALSE((*key)->SetStringValue(name, value));
    (*key)->Close();
  }
  // Runs Execute on a thread of its own, as the dispatcher does.
  void Start() {
    // exit_ is written on this thread and may be read only after Join. A second Start also needs a
    // Join before it, because assigning to a joinable std::thread terminates the process.
    exec_ = std::thread([this] { exit_ = a().Execute({"KestrilonAgent"}, f_->requests, f_->statuses); });
  }
  sd::ExitStatus Join() {
    exec_.join();
    return exit_;
  }

  // Optional so that SetUp can build the fixture and TearDown can destroy it at a chosen point,
  // after the registry functions are back in place.
  std::optional<Fixture> f_;
  config::RegistryOpener oldOpener_, oldCreator_, creator_;
  base::Context root_;
  base::CancelFunc endRoot_;
  // Atomic because the count goes up on the thread that runs Execute while the test reads it on
  // its own.
  std::atomic<int> registered_{0};
  // This and the two boot results below have no lock: the tests set them before Start and leave
  // them alone until Join.
  base::Error registerErr_;
  std::optional<base::Error> bootEndsAlone_;
  base::Error bootStopResult_;
  // Guards booted_ and bootOptions_, which the boot function fills on another thread.
  std::mutex mu_;
  flags::Start booted_;
  boot::options bootOptions_;
  base::Event bootStarted_;
  std::thread exec_;
  sd::ExitStatus exit_;

 public:
  ExecuteTest() {
    auto [c, cancel] = base::WithCancel(base::Background());
    root_ = c;
    endRoot_ = cancel;
  }
};

// No settings at start: running at once, event 100 once while waiting (an
// incomplete key written meanwhile changes nothing), then a complete key
// boots the agent with event 200; a stop ends it with exit code 0.
TEST_F(ExecuteTest, WaitsForSettingsThenBoots) {
  a().startFlags.IPC = "@klev-test-ipc";
  a().startFlags.VPNKeyAgent = "/run/klev-test/vpn-keys.sock";
  // Must not survive: the slug is expected to be derived from the team, "acme" giving
  // "acmeattestationca".
  a().startFlags.AttestationCASlug = "other";
  Start();
  std::this_thread::sleep_for(300ms);
  WriteSettings({.Team = "acme"});  // neither certificate nor fingerprint
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(bootStarted_.IsSet());
  EXPECT_TRUE(f_->requests.TrySend(Req(4, 0, kRun)));  // interrogate while waiting
  std::this_thread::sleep_for(200ms);
  // Writes the log level ahead of time, so that the fingerprint is the only value still missing
  // and a single write completes the key.
  WriteSettings({.Team = "acme", .LogLevel = "WARN"});  // still no fingerprint
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(bootStarted_.IsSet());
  WriteValue("CAFingerprint", "abc123");
  EXPECT_TRUE(bootStarted_.WaitFor(10s));
  EXPECT_TRUE(f_->requests.TrySend(Req(1)));
  sd::ExitStatus exit = Join();
  EXPECT_FALSE(exit.serviceSpecific);
  EXPECT_EQ(exit.exitCode, 0u);

  // The second kRun is the answer to the interrogation sent while waiting. Reaching running needs
  // no settings, and the boot itself sends no further status.
  EXPECT_EQ(f_->Sent(), (std::vector<sd::Status>{kStarting, kRun, kRun, kStopping}));
  auto events = f_->Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].id, "100");
  EXPECT_EQ(events[0].priority, "4");
  // rfind with position 0 tests for a prefix, so the wording of the error after it is left open.
  EXPECT_EQ(events[0].message.rfind("The agent is waiting for managed configuration.\n\nerror=", 0),
            0u)
      << events[0].message;
  EXPECT_EQ(events[1], (Event{"200", "6",
                              "The agent bootstrapped and is managing endpoints.\n\nteam=acme"}));
  EXPECT_EQ(events[2], (Event{"300", "6", "The agent is shutting down."}));
  // Several polls find the key missing or incomplete, yet the wait is logged once, just as event
  // 100 is written once.
  EXPECT_EQ(f_->capture->Named("managed config not available, waiting for registry to be populated").size(), 1u);
  EXPECT_EQ(f_->capture->Named("managed config now available, proceeding with bootstrap").size(), 1u);
  auto prefs = f_->capture->Named("preferences loaded");
  ASSERT_EQ(prefs.size(), 1u);
  EXPECT_EQ(prefs[0].Get("TeamSlug"), "acme");
  EXPECT_EQ(registered_, 0);  // no certificate, no registration

  std::lock_guard lock(mu_);
  EXPECT_EQ(booted_.Team, "acme");
  EXPECT_EQ(booted_.Fingerprint, "abc123");
  EXPECT_EQ(booted_.AttestationCASlug, "acmeattestationca");
  // The setting was "WARN": case does not matter on reading, and the helper gets the level in
  // lower case.
  EXPECT_EQ(booted_.LogLevel, slog::LevelWarn);
  EXPECT_TRUE(bootOptions_.osEvents);
  ASSERT_TRUE(bootOptions_.sessionHelpers);
  // The session helper is the running binary started again with the session-helper subcommand, so
  // the path must be that of this process.
  EXPECT_EQ(bootOptions_.sessionHelpers->executable, fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(bootOptions_.sessionHelpers->args,
            (std::vector<std::string>{"session-helper", "--ipc", "@klev-test-ipc", "--team", "acme",
                                      "--attestation-ca-slug", "acmeattestationca", "--log-level",
                                      "warn",
                                      // The service's own socket, which the
                                      // helper's run folder would not give.
                                      "--vpn-key-agent=/run/klev-test/vpn-keys.sock"}));
  // The agent must get the very channel the control loop fills, or session changes would not reach
  // it.
  EXPECT_EQ(bootOptions_.sessionHelpers->events, a().sessionEvents);
}

// A stop while waiting: event 300 before bootstrap, exit code 0, no boot.
TEST_F(ExecuteTest, StopWhileWaiting) {
  Start();
  // Gives Execute time to reach the wait for settings, as this test is about requests that arrive
  // there.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(f_->requests.TrySend(Req(2)));  // pause is not answered while waiting
  EXPECT_TRUE(f_->requests.TrySend(Req(1)));
  sd::ExitStatus exit = Join();
  EXPECT_EQ(exit.exitCode, 0u);
  EXPECT_FALSE(bootStarted_.IsSet());
  EXPECT_EQ(f_->Sent(), (std::vector<sd::Status>{kStarting, kRun, kStopping}));
  auto events = f_->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].id, "100");
  EXPECT_EQ(events[1], (Event{"300", "6", "The agent is shutting down before bootstrap."}));
  EXPECT_EQ(f_->capture->Named("received service control request while waiting for managed config: stop").size(), 1u);
}

// The exit-code table, with the settings present at start and a
// certificate, so the device registers first (and a failed registration
// is event 100 and the boot goes on).
TEST_F(ExecuteTest, ExitCodes) {
  // A stop gives exit code 0 whatever the agent returns. A cancel or a closed connection, even
  // wrapped, is an expected way to end and is not logged as an error, while any other error is
  // logged. An agent that ends alone gives the service-specific code, with or without an error.
  struct Case {
    std::string name;
    bool stop;
    std::optional<base::Error> endsAlone;
    base::Error stopResult;
    uint32_t wantCode;
    std::vector<std::string> wantErrorLogs;
    std::optional<Event> want300;
  } cases[] = {
      {"stop, none", true, {}, {}, 0, {}, Event{"300", "6", "The agent is shutting down."}},
      {"stop, context canceled", true, {}, base::Wrap(base::Canceled, "run loop"), 0, {},
       Event{"300", "6", "The agent is shutting down."}},
      {"stop, closed connection", true, {}, base::Wrap(base::ErrNetClosed, "accept"), 0, {},
       Event{"300", "6", "The agent is shutting down."}},
      {"stop, another error", true, {}, base::New("teardown broke"), 0,
       {"agent teardown returned an error during requested stop"},
       Event{"300", "6", "The agent is shutting down."}},
      {"ends alone with an error", false, base::New("reloader exited"), {}, 0x20000001,
       {"runner exited without a stop request"},
       Event{"300", "3", "The agent exited unexpectedly.\n\nerror=reloader exited"}},
      {"ends alone without one", false, base::Error{}, {}, 0x20000001,
       {"runner exited without a stop request"},
       Event{"300", "3", "The agent exited unexpectedly without a stop request."}},
  };
  // The log level is unknown on purpose: it must not block the boot, and the flags are expected to
  // end up at Info.
  WriteSettings({.Team = "acme", .Certificate = "CERT", .LogLevel = "bogus"});
  ASSERT_FALSE(a().setFlags());  // as the command's flag reading does
  registerErr_ = base::New("management service unreachable");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new event for each round, since the one from the round before is already set and would end
    // the wait too early.
    bootStarted_ = base::Event();
    bootEndsAlone_ = c.endsAlone;
    bootStopResult_ = c.stopResult;
    // A new capture too, so that the error lines compared below belong to this case alone.
    f_->capture = std::make_shared<Capture>();
    a().deps.logger = slog::Logger(f_->capture);
    Start();
    EXPECT_TRUE(bootStarted_.WaitFor(10s));
    if (c.stop) {
      EXPECT_TRUE(f_->requests.TrySend(Req(1)));
    }
    sd::ExitStatus exit = Join();
    EXPECT_EQ(exit.exitCode, c.wantCode);
    EXPECT_EQ(exit.serviceSpecific, c.wantCode != 0);
    std::vector<std::string> errors;
    // 8 is slog's Error level. Warnings, such as one about the failed registration, would not
    // count here.
    for (const auto& e : f_->capture->Entries())
      if (e.level == 8) errors.push_back(e.message);
    EXPECT_EQ(errors, c.wantErrorLogs);
    auto events = f_->Events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], (Event{"100", "4",
                                "The agent could not register before boot.\n\nerror=management "
                                "service unreachable"}));
    EXPECT_EQ(events[1].id, "200");
    EXPECT_EQ(events[2], *c.want300);
    EXPECT_EQ(f_->Sent(), (std::vector<sd::Status>{kStarting, kRun, kStopping}));
  }
  // The fixture lives through all six rounds, so the count adds up to one registration for each.
  EXPECT_EQ(registered_, 6);
  std::lock_guard lock(mu_);
  EXPECT_EQ(booted_.Certificate, "CERT");
  EXPECT_TRUE(booted_.Register);
  EXPECT_EQ(booted_.LogLevel, slog::LevelInfo);
}

// The whole way of a session change: logind on a private system bus
// (python-dbusmock's template) emits new and removed sessions, the
// dispatcher makes them change requests, and the agent's session channel
// holds one notification for all of them. SIGTERM then stops the service.
TEST_F(ExecuteTest, SessionChangesFromLogindReachTheAgentOnce) {
  // The service and the mock find their sockets through environment variables, so both are set
  // before either is started.
  servicedispatch::testing::NotifySocket sock((f_->dir / "notify").string());
  ::setenv("NOTIFY_SOCKET", sock.path().c_str(), 1);
  dbustest::PrivateBus bus(f_->dir.string());
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
  pid_t mock = platform::testing::Spawn(
      {"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"});
  auto conn = bus.Connect();
  auto logind = sdbus::createProxy(*conn, "org.freedesktop.login1", "/org/freedesktop/login1");
  bool up = false;
  // The mock needs time to start and claim its name on the bus. 400 tries 25 milliseconds apart
  // give it about ten seconds.
  for (int i = 0; i < 400 && !up; ++i) {
    try {
      logind->callMethod("Ping").onInterface("org.freedesktop.DBus.Peer");
      up = true;
    } catch (const sdbus::Error&) {
      std::this_thread::sleep_for(25ms);
    }
  }
  EXPECT_TRUE(up) << "logind mock did not come up";
  auto emit = [&](const std::string& name, const std::string& id) {
    // Both signals carry a string and an object path, hence the signature "so". The path escapes a
    // leading digit as an underscore and its hex code: session "4" becomes "_34", as 0x34 is the
    // character 4. Joining "_3" and the id works for the one-digit ids used here.
    std::vector<sdbus::Variant> args{
        sdbus::Variant(id), sdbus::Variant(sdbus::ObjectPath("/org/freedesktop/login1/session/_3" + id))};
    logind->callMethod("EmitSignal")
        .onInterface("org.freedesktop.DBus.Mock")
        .withArguments(std::string("org.freedesktop.login1.Manager"), name, std::string("so"), args);
  };

  WriteSettings({.Team = "acme", .CAFingerprint = "fp"});
  base::Error runErr;
  std::thread service([&] {
    runErr = servicedispatch::Run(kServiceName, a(), false, {.logger = a().deps.logger});
  });
  EXPECT_TRUE(bootStarted_.WaitFor(10s));
  // A D-Bus signal is not kept for those who subscribe later, so nothing is emitted until the
  // service has reported that it is running.
  EXPECT_TRUE(sock.WaitFor("READY=1\nSTATUS=running", 10s));
  emit("SessionNew", "4");
  emit("SessionNew", "5");
  emit("SessionRemoved", "4");
  for (int i = 0; i < 300 && f_->capture->Named("session change event").size() < 3; ++i)
    std::this_thread::sleep_for(50ms);
  auto changes = f_->capture->Named("session change event");
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].Get("event_type"), "5");
  EXPECT_EQ(changes[2].Get("event_type"), "6");
  // The boot function of this test does not read the channel, so the two new sessions and the
  // removed one fold into a single waiting notification.
  EXPECT_EQ(a().sessionEvents->Size(), 1u);
  EXPECT_TRUE(a().sessionEvents->TryReceive().has_value());

  ::kill(::getpid(), SIGTERM);
  service.join();
  EXPECT_FALSE(runErr) << runErr.Message();
  EXPECT_TRUE(sock.WaitFor("STOPPING=1\nSTATUS=stopping\nEXTEND_TIMEOUT_USEC=90000000", 5s));
  // The proxy holds a reference to the connection and must go before it. Both go before the mock
  // they talk to is stopped.
  logind.reset();
  conn.reset();
  dbustest::StopChild(mock);
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  ::unsetenv("NOTIFY_SOCKET");
}

// A stop whose agent does not settle: the time-out is logged, the logs are
// flushed and the process ends with exit code 0 without joining the
// agent's threads.
TEST_F(ExecuteTest, AStopThatDoesNotSettleEndsTheProcess) {
  // In this style the child process runs the test binary afresh up to the death test, where the
  // default style only forks, which is unreliable once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in the child, so its changes to the handler do not reach this process. Its boot
  // function ignores the cancel, and exit code 3 would show that Execute had returned. The pattern
  // is matched against standard error, which is why the logger and closeLogger write there, and it
  // also demands that the flush comes after the time-out message.
  EXPECT_EXIT(
      {
        WriteSettings({.Team = "acme", .CAFingerprint = "fp"});
        a().settleTimeout = 300ms;
        a().deps.logger = slog::Logger(slog::NewTextHandler(slog::Stderr()));
        a().deps.closeLogger = [] { std::fputs("logs flushed\n", stderr); };
        base::Event never;
        a().bootFn = [&](const base::Context&, std::ostream*, std::vector<boot::Option>,
                         flags::Start) -> base::Error {
          bootStarted_.Set();
          never.Wait();
          return {};
        };
        Start();
        bootStarted_.Wait();
        (void)f_->requests.TrySend(Req(1));
        exec_.join();  // never returns: the process ends first
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0),
      "runner did not settle within 300ms of the stop request; abandoning teardown(.|\n)*logs "
      "flushed");
}

// The settings' table as the flags see it.
TEST(ApplyManagedConfig, Rules) {
  anchor a;
  a.startFlags.Certificate = "from-flag";
  a.startFlags.Fingerprint = "flag-fp";
  a.startFlags.LogLevel = slog::LevelDebug;
  // The team is checked first: empty settings lack everything, yet the error names only the team.
  EXPECT_EQ(a.applyManagedConfig({}).Message(), "team key-value is not present");
  EXPECT_EQ(a.applyManagedConfig({.Team = "acme"}).Message(),
            "certificate or CA fingerprint key-value is not present");
  EXPECT_TRUE(a.managedCfg.Team.empty());  // nothing applied on failure
  EXPECT_EQ(a.startFlags.Certificate, "from-flag");
  ASSERT_FALSE(a.applyManagedConfig({.Team = "acme", .CAFingerprint = "fp", .LogLevel = "info"}));
  // A certificate missing from the settings clears the one from the flags, and Register follows
  // it, so the device does not register with a certificate the settings do not give.
  EXPECT_EQ(a.startFlags.Certificate, "");
  EXPECT_FALSE(a.startFlags.Register);
  EXPECT_EQ(a.startFlags.Fingerprint, "fp");
  EXPECT_EQ(a.startFlags.LogLevel, slog::LevelInfo);
  EXPECT_EQ(a.startFlags.AttestationCASlug, "acmeattestationca");
  ASSERT_FALSE(a.applyManagedConfig({.Team = "t", .Certificate = "c", .LogLevel = "Error"}));
  EXPECT_TRUE(a.startFlags.Register);
  // Unlike the certificate, a fingerprint missing from the settings leaves the earlier value in
  // place.
  EXPECT_EQ(a.startFlags.Fingerprint, "fp");
  EXPECT_EQ(a.startFlags.LogLevel, slog::LevelError);
}

// The legacy TPM folder moves once; an existing target keeps both.
TEST(MigrateTPMDir, MovesOnce) {
  fs::path dir = fs::path(::testing::TempDir()) / ("migrate-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "legacy" / "tpm");
  { std::ofstream(dir / "legacy" / "tpm" / "key.json") << "{}"; }
  auto capture = std::make_shared<Capture>();
  slog::Logger log(capture);
  // The parent folder "state" does not exist yet, so the move has to create it.
  const std::string src = (dir / "legacy" / "tpm").string(), dst = (dir / "state" / "tpm").string();
  ASSERT_FALSE(MigrateTPMDir(log, src, dst));
  EXPECT_TRUE(fs::exists(dir / "state" / "tpm" / "key.json"));
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(capture->Named("TPM directory successfully migrated").size(), 1u);

  // Brings back an empty source while the target still holds the moved key. The call must report
  // no error and leave the source where it is.
  fs::create_directories(src);
  ASSERT_FALSE(MigrateTPMDir(log, src, dst));
  EXPECT_TRUE(fs::exists(src));
  EXPECT_EQ(capture->Named("skipping TPM directory migration: destination already exists").size(), 1u);

  // A missing source is the normal state of a machine without the legacy folder, so it is not an
  // error either.
  ASSERT_FALSE(MigrateTPMDir(log, (dir / "none").string(), dst));  // nothing to move
  fs::remove_all(dir);
}

}  // namespace
}  // namespace klev::managed

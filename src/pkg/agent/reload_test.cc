/*
 * Drives Reloads through its outcomes and checks each effect where it lands: a fake journal, a log
 * capture, a broadcast listener and marker files written by real shell hooks. Most tests use a
 * FakeService whose result they choose, while one goes through a real endpoint manager and device
 * reloader. The fixture shares one journal, clock and broadcaster, and Fresh swaps in a new
 * Reloads with new event records. Reading events or broadcasts consumes them, so the order of the
 * checks matters.
 */
#include "pkg/agent/reload.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/format.h"
#include "internal/platform/eventlog/fake_journal.h"
#include "internal/platform/platform_testing.h"
#include "pkg/agent/hooks_testing.h"
#include "pkg/agent/runtime.h"
#include "pkg/endpoint/reloader/reloader.h"
#include "pkg/clock/clock_testing.h"
#include "vistrolix/grpcware/testlog.h"

namespace klev::agent {
namespace reload_test {
namespace {

using grpcware::testing::Capture;
using platform::testing::TempDir;
using namespace agent::testing;
using namespace std::chrono_literals;

// Throws on a malformed literal, so that a typo fails the test instead of dereferencing an error
// result.
base::Time At(const char* rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  if (!t.ok()) throw std::runtime_error(t.error().Message());
  return *t;
}

// The endpoint manager as the reload step sees it: its endpoint and a
// reload whose outcome the test chooses.
class FakeService final : public ReloadService {
 public:
  explicit FakeService(::corvane::Endpoint ep) : ep_(std::move(ep)) {}
  const ::corvane::Endpoint& Endpoint() const override { return ep_; }
  base::Error Reload(const base::Context&) override {
    ++calls;
    // An unset next yields an empty error, which the reload step takes as success; tests assign
    // nullptr to switch from failing to succeeding.
    return next ? next() : base::Error();
  }
  std::function<base::Error()> next;
  std::atomic<int> calls{0};

 private:
  ::corvane::Endpoint ep_;
};

// Each reload lands in a journal, a log capture, a broadcaster listener and
// marker files written by the endpoint's renew hook.
class ReloadStep : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake journal is created before the writer is opened, since the writer is pointed at its
    // socket path.
    journal_ = std::make_unique<eventlog::testing::FakeJournal>(dir_.Path("journal"));
    writer_ = osevent::Open(
        slog::Logger(std::make_shared<Capture>()),
        {.journal_socket = dir_.Path("journal"), .syslog_socket = dir_.Path("no-syslog")});
    // A writer that discards everything would let each "no event" expectation pass without proving
    // anything.
    ASSERT_FALSE(osevent::IsDiscarding(writer_.get()));
    Fresh();
  }

  // A new step with its own event records and an empty pending set.
  void Fresh() {
    // New event records forget which certificates and failures were written before, so an earlier
    // case cannot suppress an event in the next one. The clock is kept and not set back.
    events_ = std::make_unique<OSEvents>(writer_, clock_);
    capture_ = std::make_shared<Capture>();
    reloads_ = std::make_unique<Reloads>(ReloadsOptions{
        .logger = slog::Logger(capture_),
        .events = events_.get(),
        .broadcaster = broadcaster_,
        .hooks = HookRunner(slog::Logger(capture_)),
    });
    // The broadcaster and listener outlive the step, so events left by an earlier case are emptied
    // here, and the journal's below.
    while (listener_->TryReceive()) {
    }
    journal_->Drain(10ms);
  }

  ::corvane::Endpoint Endpoint(const std::string& tag) {
    ::corvane::Endpoint ep;
    // The tag goes into the id, the name and the marker paths, so cases that share the directory
    // cannot see each other's files.
    ep.set_id("ep-" + tag);
    ep.set_name("web-" + tag);
    ep.set_kind(::corvane::DEVICE);
    auto* renew = ep.mutable_hooks()->mutable_renew();
    renew->set_shell("/bin/sh");
    // Appending leaves one line per run, so a test can count runs: two runs leave
    // "after\nafter\n".
    renew->add_after("echo after >> " + Q(dir_.Path("after-" + tag)));
    // The tests expect <error> to be replaced by the failure's text, so the file shows both that
    // the command ran and what it was given.
    renew->add_on_error("printf '%s\\n' <error> >> " + Q(dir_.Path("onerror-" + tag)));
    return ep;
  }

  // Only the serial varies, since the validity dates are fixed; passing another serial is how a
  // test presents a new certificate.
  ReloadTarget Target(std::shared_ptr<FakeService> svc, int64_t serial = 7) {
    ReloadTarget t;
    t.service = std::move(svc);
    t.certificate.set_type(::corvane::X509);
    t.certificate.set_serial_number(std::to_string(serial));
    t.facts = CertificateFacts{::corvane::X509, x509::BigInt::FromInt64(serial),
                               x509::Time::From(At("2024-05-01T00:00:00Z")),
                               x509::Time::From(At("2024-06-01T00:00:00Z"))};
    return t;
  }

  // Takes the entries out of the journal, so each call returns only what was written since the
  // last one. An empty result means nothing arrived within the wait.
  std::vector<std::string> Events() {
    std::vector<std::string> ids;
    for (auto& e : journal_->Drain(50ms)) ids.push_back(e["EVENT_ID"]);
    return ids;
  }

  // Declared first and so destroyed last, after the journal and writer that use paths inside it.
  TempDir dir_;
  std::unique_ptr<eventlog::testing::FakeJournal> journal_;
  std::shared_ptr<osevent::Writer> writer_;
  std::shared_ptr<clock::testing::Fake> clock_ =
      std::make_shared<clock::testing::Fake>(At("2024-05-01T10:00:00Z"));
  std::shared_ptr<broadcast::Broadcaster> broadcaster_ =
      std::make_shared<broadcast::Broadcaster>(slog::Logger(), base::Background());
  // Listening starts with the fixture, before any reload, so no broadcast is missed. It needs
  // broadcaster_ to be declared above it.
  std::shared_ptr<broadcast::EventChannel> listener_ = broadcaster_->Listen(base::Background());
  std::unique_ptr<OSEvents> events_;
  std::shared_ptr<Capture> capture_;
  std::unique_ptr<Reloads> reloads_;
};

// Runs success, deferral, unsupported and any other failure, each as a first attempt and as a
// retry.
TEST_F(ReloadStep, OutcomeTable) {
  // Wrapping with %w lets the step recognise the sentinel, while the full text still has to reach
  // the log, the report and the broadcast.
  const base::Error deferred =
      base::Errorf("%w: %q needs a logged-in user session to apply its host integrations",
                   ErrReloadDeferred, "wifi");
  const base::Error unsupported =
      base::Errorf("%w: %s", ErrReloadNotSupported, "method not implemented");
  // Wraps neither sentinel, so it takes the path of a failure that is worth retrying.
  const base::Error other = base::Errorf("unexpected error occurred: %w", base::New("boom"));
  // One row is one outcome with all its effects. An empty status means that neither a report nor a
  // local event is expected; pendingAfter is the mark after the call, and after and onError say
  // which hook files must appear.
  struct Case {
    std::string name;
    base::Error err;
    bool retry;
    bool pendingAfter;
    std::vector<std::string> events;
    std::string log;
    slog::Level level;
    std::optional<::corvane::Status> status;
    bool onError;
    bool after;
  } cases[] = {
      {"ok",
       {},
       false,
       false,
       {"600"},
       "service reloaded",
       slog::LevelInfo,
       ::corvane::OK,
       false,
       true},
      {"ok-retry",
       {},
       true,
       false,
       {"600"},
       "service reloaded",
       slog::LevelInfo,
       ::corvane::OK,
       false,
       true},
      {"deferred",
       deferred,
       false,
       true,
       {},
       "deferring service reload until a user session is available",
       slog::LevelInfo,
       ::corvane::WARNING,
       false,
       true},
      {"deferred-retry",
       deferred,
       true,
       true,
       {},
       "service reload retry failed",
       slog::LevelDebug,
       std::nullopt,
       false,
       false},
      {"unsupported",
       unsupported,
       false,
       false,
       {"601"},
       "service reload failed",
       slog::LevelError,
       ::corvane::WARNING,
       true,
       true},
      {"unsupported-retry",
       unsupported,
       true,
       false,
       {"601"},
       "service reload retry failed",
       slog::LevelDebug,
       std::nullopt,
       false,
       false},
      {"other",
       other,
       false,
       true,
       {"601"},
       "service reload failed",
       slog::LevelError,
       ::corvane::WARNING,
       true,
       true},
      {"other-retry",
       other,
       true,
       true,
       {"601"},
       "service reload retry failed",
       slog::LevelDebug,
       std::nullopt,
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Also empties the record of unsupported configurations, so both unsupported rows count as a
    // first report and expect event 601.
    Fresh();
    auto svc = std::make_shared<FakeService>(Endpoint(c.name));
    svc->next = [&] { return c.err; };
    // The mark starts the other way round, so that both directions show.
    if (!c.pendingAfter) reloads_->MarkReloadPending(svc->Endpoint().id());

    // With hookSync the after commands have finished when the call returns, so their marker file
    // can be checked without waiting.
    auto report = reloads_->DoReloadEndpoint(base::Background(), c.retry, /*hookSync=*/true,
                                             "alice", Target(svc));
    EXPECT_EQ(svc->calls, 1);
    EXPECT_EQ(reloads_->IsReloadPending(svc->Endpoint().id()), c.pendingAfter);
    EXPECT_EQ(Events(), c.events);

    auto lines = capture_->Named(c.log);
    // Asserted rather than expected, because the lines below index the first entry.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, c.level.value());
    EXPECT_EQ(lines[0].Get("service"), "web-" + c.name);
    EXPECT_EQ(lines[0].Get("endpointID"), "ep-" + c.name);
    if (c.err) {
      EXPECT_EQ(lines[0].Get("error"), c.err.Message());
    }

    auto event = listener_->TryReceive();
    // Report and local event must appear together or not at all. Both checks assert, because the
    // block below dereferences the two.
    ASSERT_EQ(report.has_value(), c.status.has_value());
    ASSERT_EQ(event.has_value(), c.status.has_value());
    if (c.status) {
      EXPECT_EQ(report->id(), "ep-" + c.name);
      EXPECT_EQ(report->status(), *c.status);
      // On success the step never sets a reason, so the field reads as empty, while the broadcast
      // says "Success".
      EXPECT_EQ(report->reason(), c.err ? c.err.Message() : "");
      EXPECT_EQ(report->certificate().serial_number(), "7");
      EXPECT_EQ((*event)->kind(), ::corvane::Event::ENDPOINT_RELOADED);
      EXPECT_EQ((*event)->endpoint_reload().id(), "ep-" + c.name);
      EXPECT_EQ((*event)->endpoint_reload().message(), c.err ? c.err.Message() : "Success");
    }

    // After commands ran on this task; on-error ones on their own.
    EXPECT_EQ(Exists(dir_.Path("after-" + c.name)), c.after);
    if (c.onError) {
      // The on-error command runs apart from this task, so the file is polled until its content is
      // complete.
      EXPECT_TRUE(WaitFor([&] {
        return ReadFile(dir_.Path("onerror-" + c.name)) == c.err.Message() + "\n";
      })) << ReadFile(dir_.Path("onerror-" + c.name));
    } else {
      // Absence cannot be polled for; the pause gives a command started by mistake time to leave
      // its file.
      std::this_thread::sleep_for(100ms);
      EXPECT_FALSE(Exists(dir_.Path("onerror-" + c.name)));
    }
  }
}

// Separates the event log, which skips a certificate it has already written, from the other
// effects, which follow every successful reload.
TEST_F(ReloadStep, SameCertificateWritesNoEventButStillReports) {
  auto svc = std::make_shared<FakeService>(Endpoint("same"));
  ASSERT_TRUE(reloads_->DoReloadEndpoint(base::Background(), false, true, "alice", Target(svc)));
  EXPECT_EQ(Events(), std::vector<std::string>{"600"});
  auto again = reloads_->DoReloadEndpoint(base::Background(), false, true, "alice", Target(svc));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status(), ::corvane::OK);
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(capture_->Named("service reloaded").size(), 2u);
  // Two receives for two reloads: the second broadcast went out although its event was skipped.
  EXPECT_TRUE(listener_->TryReceive());
  EXPECT_TRUE(listener_->TryReceive());
  // A new serial is written again.
  reloads_->DoReloadEndpoint(base::Background(), false, true, "alice", Target(svc, 8));
  // Serial 8 after 7 counts as a changed certificate, so 600 is written again with the same
  // endpoint and clock.
  EXPECT_EQ(Events(), std::vector<std::string>{"600"});
}

// Follows one endpoint from a deferral to the retry that succeeds, with the after commands on
// tasks of their own.
TEST_F(ReloadStep, DeferredThenRetriedOnLogin) {
  auto svc = std::make_shared<FakeService>(Endpoint("wifi"));
  svc->next = [] { return base::Errorf("%w: %q needs a user", ErrReloadDeferred, "wifi"); };
  auto first =
      reloads_->DoReloadEndpoint(base::Background(), false, false, "*device*", Target(svc));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status(), ::corvane::WARNING);
  // A deferral writes no failure event, and the WARNING report and the mark are what show it.
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(reloads_->IsReloadPending("ep-wifi"));
  // The after commands of a first attempt run on a task of their own.
  EXPECT_TRUE(WaitFor([&] { return Exists(dir_.Path("after-wifi")); }));

  // Clearing the function makes the fake succeed from here on.
  svc->next = nullptr;  // a user logged on
  auto retried =
      reloads_->DoReloadEndpoint(base::Background(), true, false, "*device*", Target(svc));
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->status(), ::corvane::OK);
  // The success itself removed the mark; the test does not clear it.
  EXPECT_FALSE(reloads_->IsReloadPending("ep-wifi"));
  EXPECT_EQ(Events(), std::vector<std::string>{"600"});
  // One line comes from the deferred first attempt and one from the successful retry. The wait
  // before the retry made sure the first was already there.
  EXPECT_TRUE(WaitFor([&] { return ReadFile(dir_.Path("after-wifi")) == "after\nafter\n"; }));
}

// The step hands every such failure to the event log, which holds back repeats for an hour; the
// fake clock moves through that hour without real waiting.
TEST_F(ReloadStep, RetryFailuresAreDeduplicatedHourly) {
  auto svc = std::make_shared<FakeService>(Endpoint("flaky"));
  svc->next = [] { return base::New("reloader unavailable"); };
  reloads_->DoReloadEndpoint(base::Background(), false, true, "alice", Target(svc));
  EXPECT_EQ(Events(), std::vector<std::string>{"601"});
  clock_->Advance(10min);
  // A failed retry gives no report, whether or not its event is written.
  EXPECT_FALSE(reloads_->DoReloadEndpoint(base::Background(), true, true, "alice", Target(svc)));
  EXPECT_TRUE(Events().empty());
  // Now 70 minutes after the first 601, past the hour, so the same failure is written again.
  clock_->Advance(1h);
  EXPECT_FALSE(reloads_->DoReloadEndpoint(base::Background(), true, true, "alice", Target(svc)));
  EXPECT_EQ(Events(), std::vector<std::string>{"601"});
  // Each failed retry sets the mark again, so the endpoint stays due for another try.
  EXPECT_TRUE(reloads_->IsReloadPending("ep-flaky"));
  // A success after an outstanding failure is written even for the same
  // certificate.
  svc->next = nullptr;
  // The clock has not moved since the last 601, so the success is not held back by the hourly
  // bound.
  reloads_->DoReloadEndpoint(base::Background(), true, true, "alice", Target(svc));
  EXPECT_EQ(Events(), std::vector<std::string>{"600"});
}

// A SIGNAL endpoint through the device runtime and its endpoint manager, as
// the agent runs it, over several renewal passes: every pass is answered
// "not supported" with the method named. The first pass reports it (event
// 601, one error record, the on-error commands); none leaves the reload
// pending, and the later passes report nothing again until the endpoint's
// configuration changes.
TEST_F(ReloadStep, AMethodThisPlatformLacksIsReportedOncePerConfiguration) {
  ::corvane::Endpoint ep = Endpoint("signal");
  ep.mutable_reload_info()->set_method(::corvane::SIGNAL);
  // The lookup captures ep by reference, so a later edit of ep reaches the reloader without
  // building it again.
  auto device = std::make_shared<DeviceReloader>(DeviceReloaderOptions{
      .lookup = [&ep](const std::string& id) -> std::optional<::corvane::Endpoint> {
        if (id == ep.id()) return ep;
        return std::nullopt;
      },
      .reload = reloader::Reload,
  });
  auto manager = std::make_shared<endpoint::Manager>();
  manager->reloader = NewDeviceReloaderStub(device);
  // One renewal pass: the manager gets a copy of the current ep, so edits made between passes
  // count as a new configuration. Passing a LifetimeInfo takes the overload that goes through
  // ReloadTargetOf and the real manager adapter.
  auto pass = [&] {
    manager->endpoint = ep;
    endpoint::LifetimeInfo info;
    info.Service = manager;
    info.Type = ::corvane::X509;
    info.SerialNumber = x509::BigInt::FromInt64(7);
    return reloads_->DoReloadEndpoint(base::Background(), false, true, kDeviceReloader, info);
  };
  // The report, the error record and the on-error file are all compared with this one text.
  const std::string reason =
      "reload not supported on this platform: reload method SIGNAL is not supported on this "
      "platform";
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Past the event log's hourly bound on a repeated failure.
    clock_->Advance(2h);
    // Each pass is a first attempt, not a retry, so it must return a WARNING report even when
    // nothing else is reported again.
    auto report = pass();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->status(), ::corvane::WARNING);
    EXPECT_EQ(report->reason(), reason);
    EXPECT_FALSE(reloads_->IsReloadPending(ep.id()));
    // The clock jump rules out the hourly bound, so silence after the first pass comes from the
    // recorded configuration.
    EXPECT_EQ(Events(), i == 0 ? std::vector<std::string>{"601"} : std::vector<std::string>{});
  }
  auto failed = capture_->Named("service reload failed");
  // Three passes leave one error record; the other two are logged under a different message at
  // debug level.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Get("error"), reason);
  EXPECT_TRUE(WaitFor([&] { return ReadFile(dir_.Path("onerror-signal")) == reason + "\n"; }))
      << ReadFile(dir_.Path("onerror-signal"));
  // The after commands ran on all three passes, including the two that were not reported again.
  EXPECT_EQ(ReadFile(dir_.Path("after-signal")), "after\nafter\nafter\n");

  // A new configuration of the endpoint is reported once more.
  ep.mutable_hooks()->mutable_renew()->add_after("true");
  // The added command changes the serialised configuration but not the reload method, so the
  // answer stays "not supported". Moving the clock keeps the hourly bound from hiding the new
  // event.
  clock_->Advance(2h);
  ASSERT_TRUE(pass());
  // The second pass with the new configuration is silent again, so the two together give one 601.
  ASSERT_TRUE(pass());
  EXPECT_EQ(Events(), std::vector<std::string>{"601"});
  // One record for each of the two configurations.
  EXPECT_EQ(capture_->Named("service reload failed").size(), 2u);
  EXPECT_TRUE(WaitFor([&] {
    return ReadFile(dir_.Path("onerror-signal")) == reason + "\n" + reason + "\n";
  })) << ReadFile(dir_.Path("onerror-signal"));
}

// Covers the marks on their own, then the step with its optional parts left out.
TEST_F(ReloadStep, PendingSet) {
  EXPECT_FALSE(reloads_->IsReloadPending("a"));
  reloads_->MarkReloadPending("a");
  // Marks form a set and are not counted: marking twice still takes a single clear.
  reloads_->MarkReloadPending("a");
  reloads_->MarkReloadPending("b");
  EXPECT_TRUE(reloads_->IsReloadPending("a"));
  reloads_->ClearReloadPending("a");
  // Clearing an id that was never marked must change nothing, and "b" has to survive it.
  reloads_->ClearReloadPending("never");
  EXPECT_FALSE(reloads_->IsReloadPending("a"));
  EXPECT_TRUE(reloads_->IsReloadPending("b"));
  reloads_->ResetReloadPending();
  EXPECT_FALSE(reloads_->IsReloadPending("b"));
  // Without a manager there is nothing to reload and nothing to report.
  EXPECT_FALSE(
      reloads_->DoReloadEndpoint(base::Background(), false, true, "alice", ReloadTarget{}));
  // The same through the LifetimeInfo overload: an empty record gives a target with a null
  // service.
  EXPECT_FALSE(reloads_->DoReloadEndpoint(base::Background(), false, true, "alice",
                                          endpoint::LifetimeInfo{}));
  // Without events, broadcaster or hook the step still reports.
  Reloads bare({});
  // Default options leave both the event log and the broadcaster null.
  auto ep = Endpoint("bare");
  // Without hooks the step passes a null renew hook to the runner, here through the asynchronous
  // call.
  ep.clear_hooks();
  auto svc = std::make_shared<FakeService>(ep);
  auto report = bare.DoReloadEndpoint(base::Background(), false, false, "alice", Target(svc));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->status(), ::corvane::OK);
}

}  // namespace
}  // namespace reload_test
}  // namespace klev::agent

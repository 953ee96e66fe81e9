/*
 * Exercises EnsureReloaded and the bus lifecycle against a systemd manager double on a private
 * bus. The fixture starts the double, which points DBUS_SYSTEM_BUS_ADDRESS at that bus, and then
 * connects to it. Fixture tests script units and job behaviour, call EnsureReloaded, and compare
 * the outcome, the error text and often the calls the double recorded. The last two tests do
 * without the fixture: one uses a bus that was never connected, the other sets an address where no
 * socket exists.
 */
#include "pkg/dbus/dbus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/platform/platform_testing.h"
#include "pkg/dbus/testing/systemd_double.h"

namespace klev::dbus {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each test gets its own double and connection, so units, behaviours and recorded calls do not
// carry over between tests.
class EnsureReloadedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start sets the address that Connect goes by, so the double has to be up first.
    systemd_ = dbustest::SystemdDouble::Start(units_.path());
    ASSERT_FALSE(bus_.Connect(base::Background()));
  }
  void TearDown() override {
    // The client closes while the daemon still runs; resetting the double stops it.
    bus_.Close();
    systemd_.reset();
  }

  platform::testing::TempDir units_;
  std::unique_ptr<dbustest::SystemdDouble> systemd_;
  SystemBus bus_;
};

TEST_F(EnsureReloadedTest, OutcomesAndJobResults) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> unit;       // empty: no such unit
    // Empty leaves the double's default behaviour, as SetBehaviour is then not called.
    std::map<std::string, std::string> behaviour;
    std::string error;
    ReloadOutcome outcome;
    std::string job_result;
    // Compared with CallNames, which drops lookups; an empty list means that no job was enqueued.
    std::vector<std::string> jobs;
  };
  // The masked and missing rows end before a job, so their outcome stays at kReloaded, the zero
  // value. The oneshot row leaves ActiveState unset, which reads as inactive, and still expects
  // kStarted: the type decides ahead of the state.
  const std::vector<Case> cases = {
      {"masked", {{"LoadState", "masked"}, {"ActiveState", "inactive"}}, {},
       "systemd unit \"masked.service\" is masked", ReloadOutcomeReloaded, "", {}},
      {"missing", {}, {}, "systemd unit \"missing.service\" not found", ReloadOutcomeReloaded,
       "", {}},
      {"oneshot", {{"Type", "oneshot"}}, {}, "", ReloadOutcomeStarted, "done", {"StartUnit"}},
      {"inactive", {{"ActiveState", "inactive"}}, {}, "", ReloadOutcomeInactive, "done",
       {"ReloadOrTryRestartUnit"}},
      {"failedunit", {{"ActiveState", "failed"}}, {}, "", ReloadOutcomeInactive, "done",
       {"ReloadOrTryRestartUnit"}},
      {"running", {{"ActiveState", "active"}}, {}, "", ReloadOutcomeReloaded, "done",
       {"ReloadOrTryRestartUnit"}},
      {"reloadfails", {{"ActiveState", "active"}}, {{"reload_result", "failed"}},
       "systemd job failed with status \"failed\"", ReloadOutcomeReloaded, "failed",
       {"ReloadOrTryRestartUnit"}},
      {"dependency", {{"ActiveState", "active"}}, {{"reload_result", "dependency"}},
       "systemd job failed with status \"dependency\"", ReloadOutcomeReloaded, "dependency",
       {"ReloadOrTryRestartUnit"}},
      {"oddresult", {{"ActiveState", "active"}}, {{"reload_result", "frobnicated"}},
       "systemd job failed, unknown status \"frobnicated\"", ReloadOutcomeReloaded,
       "frobnicated", {"ReloadOrTryRestartUnit"}},
      // The result comes before the enqueue's reply, after another job's.
      {"early", {{"ActiveState", "active"}}, {{"result_first", "1"}, {"stray_job", "1"}}, "",
       ReloadOutcomeReloaded, "done", {"ReloadOrTryRestartUnit"}},
      {"delayed", {{"ActiveState", "active"}}, {{"job_delay", "0.2"}, {"stray_job", "1"}}, "",
       ReloadOutcomeReloaded, "done", {"ReloadOrTryRestartUnit"}},
  };
  for (const auto& c : cases) {
    std::string unit = c.name + ".service";
    if (!c.unit.empty()) systemd_->SetUnit(unit, c.unit);
    if (!c.behaviour.empty()) systemd_->SetBehaviour(unit, c.behaviour);
    // Drops what earlier cases recorded, so that CallNames below shows this case's jobs alone.
    systemd_->ClearCalls();
    auto [result, err] = bus_.EnsureReloaded(base::Background(), unit, "replace");
    EXPECT_EQ(err ? err.Message() : "", c.error) << c.name;
    EXPECT_EQ(result.Outcome, c.outcome) << c.name;
    EXPECT_EQ(result.JobResult, c.job_result) << c.name;
    EXPECT_EQ(systemd_->CallNames(), c.jobs) << c.name;
    // A missing unit has no type or state to compare. For the others, a property the row leaves
    // out is expected at the double's default, "simple" or "inactive".
    if (!c.unit.empty()) {
      EXPECT_EQ(result.UnitType, c.unit.count("Type") ? c.unit.at("Type") : "simple") << c.name;
      EXPECT_EQ(result.ActiveState, c.unit.count("ActiveState") ? c.unit.at("ActiveState")
                                                                  : "inactive")
          << c.name;
    }
  }
  // The job goes out with the unit and the mode as given.
  systemd_->ClearCalls();
  // Relies on running.service as the table left it, active. The mode differs from the table's
  // "replace", so a fixed mode would show.
  auto [result, err] = bus_.EnsureReloaded(base::Background(), "running.service", "fail");
  ASSERT_FALSE(err) << err.Message();
  auto calls = systemd_->Calls();
  ASSERT_FALSE(calls.empty());
  // Lookups are recorded too, so the job is looked for at the end of the list.
  EXPECT_EQ(calls.back().method, "ReloadOrTryRestartUnit");
  EXPECT_THAT(calls.back().args, ElementsAre("running.service", "fail"));
}

// The job takes 2 s and the context ends after 200 ms; the 1500 ms bound lies between them, so
// waiting for the job would fail the test. ActiveState is still filled in because it is read
// before the job.
TEST_F(EnsureReloadedTest, AContextThatEndsFirstLeavesNoJobResult) {
  systemd_->SetUnit("slow.service", {{"ActiveState", "active"}});
  systemd_->SetBehaviour("slow.service", {{"job_delay", "2"}});
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 200ms);
  auto start = std::chrono::steady_clock::now();
  auto [result, err] = bus_.EnsureReloaded(ctx, "slow.service", "replace");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "systemd job timed out");
  EXPECT_EQ(result.JobResult, "");
  EXPECT_EQ(result.ActiveState, "active");

  auto [cctx, ccancel] = base::WithCancel(base::Background());
  std::thread canceller([&, c = ccancel] {
    // The pause gives EnsureReloaded time to enqueue the job and start waiting, well inside the
    // job's 2 s.
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto [r2, err2] = bus_.EnsureReloaded(cctx, "slow.service", "replace");
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
  // joinable thread ends the process.
  canceller.join();
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2.Message(), "systemd job canceled");
  EXPECT_EQ(r2.JobResult, "");
}

// The slow job gets a 100 ms head start on its 2.5 s, so a serialised quick call would need about
// 2.4 s. The differing results, "failed" and "done", show that each caller receives its own job's
// result.
TEST_F(EnsureReloadedTest, CallsOnOneBusRunAtOnce) {
  systemd_->SetUnit("slow.service", {{"ActiveState", "active"}});
  systemd_->SetBehaviour("slow.service", {{"job_delay", "2.5"}, {"reload_result", "failed"}});
  systemd_->SetUnit("quick.service", {{"ActiveState", "active"}});
  // Written by the thread and read only after the join.
  std::pair<ReloadResult, base::Error> slow;
  std::thread t([&] { slow = bus_.EnsureReloaded(base::Background(), "slow.service", "replace"); });
  std::this_thread::sleep_for(100ms);
  auto start = std::chrono::steady_clock::now();
  auto [quick, err] = bus_.EnsureReloaded(base::Background(), "quick.service", "replace");
  // Queued behind the slow job it would take over two seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  t.join();
  EXPECT_FALSE(err);
  EXPECT_EQ(quick.JobResult, "done");
  EXPECT_EQ(slow.first.JobResult, "failed");
}

TEST_F(EnsureReloadedTest, AManagerThatIsGoneFailsTheEnqueue) {
  // Only the manager goes away; the daemon and the client's connection stay. The lookups fail as
  // well, which leaves type and state empty, yet the error expected is the one from the enqueue.
  systemd_->StopManager();
  auto [result, err] = bus_.EnsureReloaded(base::Background(), "any.service", "replace");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("systemd job failed: "));
  EXPECT_EQ(result.ActiveState, "");
  EXPECT_EQ(result.UnitType, "");
  EXPECT_EQ(result.JobResult, "");
}

TEST(BusTest, AnUnconnectedBusRefusesAndTheContextCarriesIt) {
  auto bus = std::make_shared<SystemBus>();
  EXPECT_FALSE(bus->Connected());
  auto [result, err] = bus->EnsureReloaded(base::Background(), "x.service", "replace");
  EXPECT_TRUE(err);
  // Closing a bus that was never connected has to be harmless.
  bus->Close();
  EXPECT_EQ(FromContext(base::Background()), nullptr);
  EXPECT_EQ(FromContext(NewContext(base::Background(), bus)), bus);
}

TEST(ManagerTest, ConnectWithoutABusFails) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/klev-test-bus", 1);
  SystemBus bus;
  base::Error err = bus.Connect(base::Background());
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  // The variable is already unset here, because a failing ASSERT leaves the test at once and would
  // otherwise pass the bad address on to later tests.
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("connecting to the system bus: "));
}

}  // namespace
}  // namespace klev::dbus

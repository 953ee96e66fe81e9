#include <gtest/gtest.h>

#include <csignal>

#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "crypto/keyutil/keyutil.h"
#include "pkg/clock/clock_testing.h"
#include "pkg/endpoint/health/health.h"
#include "pkg/endpoint/health/health_testing.h"
#include "slog/json_handler.h"
#include "slog/writer.h"
#include "testing/cpp/doubles.h"

namespace klev::health {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const bool kIgnoreSigpipe = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Generous: the suite also runs under the sanitizers on a loaded machine.
constexpr auto kWait = 20s;

template <class Pred>
bool WaitFor(Pred pred) {
  auto end = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

TEST(TickerDurationTest, Values) {
  struct Case {
    const char* value;
    bool ok;
    base::Duration want;
  } cases[] = {
      {"", true, 10min}, {"90s", true, 90s}, {"1h30m", true, 90min},
      {"abc", false, {}}, {"0", false, {}},  {"-5m", false, {}}, {"10", false, {}},
  };
  for (const auto& c : cases) {
    auto d = ParseTickerDuration(c.value);
    EXPECT_EQ(d.ok(), c.ok) << c.value;
    if (c.ok && d.ok()) {
      EXPECT_EQ(*d, c.want) << c.value;
    }
  }
}

TEST(TickerDurationDeathTest, BadValueEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* v : {"abc", "0", "-1s"}) {
    EXPECT_EXIT(
        {
          setenv("KLEV_AGENT_HEALTH_TICKER_DURATION", v, 1);
          CheckTickerDuration();
          std::exit(0);
        },
        ::testing::ExitedWithCode(1),
        std::string("failed parsing \\$KLEV_AGENT_HEALTH_TICKER_DURATION \\(\"") + (v[0] == '-' ? "-1s" : v) + "\"\\)")
        << v;
  }
  EXPECT_EXIT(
      {
        setenv("KLEV_AGENT_HEALTH_TICKER_DURATION", "90s", 1);
        CheckTickerDuration();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(MaskTargetTest, Table) {
  EXPECT_EQ(MaskTarget("ssh://root:hunter2@host:22"), "ssh://root:xxxxx@host:22");
  EXPECT_EQ(MaskTarget("ssh://root@host"), "ssh://root@host");
  EXPECT_EQ(MaskTarget("https://example.com"), "https://example.com");
  EXPECT_EQ(MaskTarget("host:22"), "host:22");
}

class CheckerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto suite = doubles::Suite::Start({.only = {"mgmt"}});
    ASSERT_TRUE(suite.ok()) << suite.error().Message();
    suite_ = std::move(*suite);
  }
  static void TearDownTestSuite() { suite_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(suite_->Control({{"op", "clear_faults"}, {"server", "mgmt"}}).ok());
    auto key = keyutil::GenerateSigner("EC", "P-256", 0);
    ASSERT_TRUE(key.ok());
    client_ = client::New(suite_->Info()["mgmt"]["address"], suite_->Info()["mgmt"]["fingerprint"],
                          "urn:example:device:1", *key, nullptr, slog::Logger());
    auto token = suite_->Control({{"op", "mint_token"}});
    ASSERT_TRUE(token.ok());
    ASSERT_FALSE(client_->Login(base::Background(), (*token)["token"], nullptr, {}));
    ASSERT_TRUE(suite_->Control({{"op", "clear_records"}, {"server", "mgmt"}}).ok());
    logs_ = std::make_shared<slog::BufferWriter>();
    logger_ = slog::Logger(slog::NewJSONHandler(logs_, {.level = slog::LevelerFor(slog::LevelDebug)}));
  }

  static std::vector<json> Pushes() {
    auto r = suite_->Control({{"op", "records"}, {"server", "mgmt"}, {"kind", "mgmt"}});
    EXPECT_TRUE(r.ok());
    std::vector<json> out;
    if (r.ok())
      for (const auto& rec : (*r)["records"])
        if (rec["method"] == "PushHealth") out.push_back(rec);
    return out;
  }

  static ::corvane::Probe Unsupported(const std::string& target) {
    ::corvane::Probe p;
    p.set_target(target);
    return p;
  }

  // Two endpoints with two probes each and a workload with one.
  static std::shared_ptr<::corvane::Configuration> FiveProbes() {
    auto cfg = std::make_shared<::corvane::Configuration>();
    cfg->set_host_id("host-1");
    for (const char* id : {"ep-a", "ep-b"}) {
      auto* ep = cfg->add_endpoints();
      ep->set_id(id);
      *ep->add_probes() = Unsupported(std::string(id) + "-1");
      *ep->add_probes() = Unsupported(std::string(id) + "-2");
    }
    auto* w = cfg->add_workloads();
    w->mutable_workload()->set_id("wl-1");
    auto* mep = w->add_managed_workload_endpoints();
    mep->set_managed_endpoint_id("mep-1");
    *mep->add_probes() = Unsupported("mep-1");
    return cfg;
  }

  static std::unique_ptr<doubles::Suite> suite_;
  std::shared_ptr<client::Client> client_;
  std::shared_ptr<slog::BufferWriter> logs_;
  slog::Logger logger_;
};
std::unique_ptr<doubles::Suite> CheckerTest::suite_;

TEST_F(CheckerTest, OnePassInOrderPushedAndBroadcast) {
  broadcast::Broadcaster b(slog::Logger(), base::Background());
  auto events = b.Listen(base::Background());
  auto c = New(client_, FiveProbes(), {WithLogger(logger_), WithBroadcaster(&b)});
  EXPECT_TRUE(c->GetReports()->empty());
  std::thread run([&] { c->Run(); });
  ASSERT_TRUE(WaitFor([&] { return c->GetReports()->size() == 5; }));
  c->Stop();
  run.join();

  auto reports = c->GetReports();
  const char* ids[] = {"ep-a", "ep-a", "ep-b", "ep-b", "mep-1"};
  for (size_t i = 0; i < 5; ++i) {
    const auto& r = (*reports)[i];
    EXPECT_EQ(r.id(), ids[i]);
    EXPECT_EQ(r.status(), ::corvane::ERROR);
    EXPECT_EQ(r.reason(), "protocol \"PROTOCOL_UNSPECIFIED\" is not supported");
    EXPECT_EQ(r.workload_id(), i == 4 ? "wl-1" : "") << i;
  }
  auto pushes = Pushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0]["request"]["host_id"], "host-1");
  ASSERT_EQ(pushes[0]["request"]["endpoint_healths"].size(), 5u);
  EXPECT_EQ(pushes[0]["request"]["endpoint_healths"][4]["workload_id"], "wl-1");

  // Each probe is announced; the workload's report as probed, before its
  // workload id was set.
  std::vector<std::string> seen;
  ASSERT_TRUE(WaitFor([&] {
    while (auto e = events->TryReceive()) {
      EXPECT_EQ((*e)->kind(), ::corvane::Event::ENDPOINT_HEALTH_CHECKED);
      seen.push_back((*e)->endpoint_health_report().id());
    }
    return seen.size() == 5;
  }));
  EXPECT_EQ(seen, std::vector<std::string>(ids, ids + 5));

  std::string logs = logs_->String();
  for (const char* m : {"service started", "checking endpoint ...", "done checking endpoint", "stop requested",
                        "service stopped"})
    EXPECT_NE(logs.find(m), std::string::npos) << m;
}

// Every pass pushes, also with no reports; the client sends such a push
// nowhere, so the service sees the passes with reports only.
TEST_F(CheckerTest, PassWithoutReportsPublishesAnEmptyList) {
  auto c = New(client_, FiveProbes(), {WithLogger(logger_)});
  c->SetTickerDuration(100ms);
  std::thread run([&] { c->Run(); });
  base::Defer stop([&] {
    c->Stop();
    run.join();
  });
  ASSERT_TRUE(WaitFor([&] { return c->GetReports()->size() == 5; }));
  auto empty = std::make_shared<::corvane::Configuration>();
  empty->set_host_id("host-2");
  c->Update(empty);
  ASSERT_TRUE(WaitFor([&] { return c->GetReports()->empty(); }));
  size_t pushes = Pushes().size();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Pushes().size(), pushes);
  EXPECT_EQ(logs_->String().find("failed pushing health status"), std::string::npos);
}

TEST_F(CheckerTest, FailingPushKeepsTheNewReports) {
  ASSERT_TRUE(suite_
                  ->Control({{"op", "fault"},
                             {"server", "mgmt"},
                             {"name", "call:PushHealth"},
                             {"value", {{"code", "UNAVAILABLE"}}},
                             {"count", 0}})
                  .ok());
  auto c = New(client_, FiveProbes(), {WithLogger(logger_)});
  std::thread run([&] { c->Run(); });
  ASSERT_TRUE(WaitFor([&] { return c->GetReports()->size() == 5; }));
  c->Stop();
  run.join();
  EXPECT_NE(logs_->String().find("failed pushing health status"), std::string::npos);
  EXPECT_NE(logs_->String().find("Unavailable"), std::string::npos);
}

TEST_F(CheckerTest, UpdateIsUsedByTheNextPass) {
  auto c = New(client_, FiveProbes(), {WithLogger(logger_)});
  c->SetTickerDuration(100ms);
  std::thread run([&] { c->Run(); });
  ASSERT_TRUE(WaitFor([&] { return c->GetReports()->size() == 5; }));
  auto one = std::make_shared<::corvane::Configuration>();
  auto* ep = one->add_endpoints();
  ep->set_id("only");
  *ep->add_probes() = Unsupported("x");
  c->Update(one);
  ASSERT_TRUE(WaitFor([&] { return c->GetReports()->size() == 1; }));
  c->Stop();
  run.join();
  EXPECT_EQ((*c->GetReports())[0].id(), "only");
  EXPECT_NE(logs_->String().find("configuration updated"), std::string::npos);
}

// A TLS server that accepts and never answers: Stop during the pass ends
// the probe at once (the dial also ends on cancellation) and returns once
// the pass has ended and published its reports.
TEST_F(CheckerTest, StopDuringAPassReturnsWhenThePassEnded) {
  testing::SilentListener ln;
  ASSERT_TRUE(ln.ok());
  auto cfg = std::make_shared<::corvane::Configuration>();
  auto* ep = cfg->add_endpoints();
  ep->set_id("silent");
  ::corvane::Probe p;
  p.set_protocol(::corvane::TLS);
  p.set_target("https://" + ln.Address());
  *ep->add_probes() = p;
  auto c = New(client_, cfg, {WithLogger(logger_)});
  std::thread run([&] { c->Run(); });
  ASSERT_TRUE(WaitFor([&] { return logs_->String().find("checking endpoint ...") != std::string::npos; }));
  std::this_thread::sleep_for(200ms);
  auto start = std::chrono::steady_clock::now();
  c->Stop();
  auto took = std::chrono::steady_clock::now() - start;
  run.join();
  EXPECT_LT(took, 10s);  // the probe's own deadline is 15 s
  auto reports = c->GetReports();
  ASSERT_EQ(reports->size(), 1u);
  EXPECT_EQ((*reports)[0].status(), ::corvane::ERROR);
  EXPECT_NE((*reports)[0].reason().find("context canceled"), std::string::npos) << (*reports)[0].reason();
}

TEST(CheckTest, UnsupportedProtocolAndDeadline) {
  auto clk = std::make_shared<clock::testing::Fake>(std::chrono::system_clock::from_time_t(1700000000) + 500ms);
  Checker c(nullptr, nullptr, {WithClock(clk)});
  ::corvane::Probe p;
  p.set_protocol(static_cast<::corvane::Protocol>(7));
  auto h = c.Check(base::Background(), "ep", p, {WithClock(clk)});
  EXPECT_EQ(h.endpoint().reason(), "protocol \"7\" is not supported");
  EXPECT_EQ(h.created_at().seconds(), 1700000000);
  EXPECT_EQ(h.endpoint().protocol(), 7);
}

}  // namespace
}  // namespace klev::health

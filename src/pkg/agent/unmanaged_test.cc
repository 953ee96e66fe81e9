/*
 * Drives UnmanagedReport through series of passes at chosen times, with no real clock. The fixture
 * keeps one report object and one log for a whole test, so each pass sees the state the earlier
 * ones left, and the order of the calls is part of what is tested. Results are checked both in the
 * returned statuses and in the JSON log lines.
 */
#include "pkg/agent/unmanaged.h"

#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "slog/json_handler.h"
#include "slog/writer.h"

namespace klev::agent {
namespace unmanaged_test {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

constexpr char kWarning[] =
    "endpoints are configured but not managed; their certificates are not being issued or renewed";
constexpr char kManagedAgain[] = "all configured endpoints are managed again";

// Logs as JSON into memory at debug level, so that a test can look up entries by their message and
// read single attributes.
struct Log {
  std::shared_ptr<slog::BufferWriter> buffer = std::make_shared<slog::BufferWriter>();
  slog::Logger logger{slog::NewJSONHandler(buffer, {.level = slog::LevelerFor(slog::LevelDebug)})};
  std::vector<nlohmann::json> With(const std::string& msg) const {
    std::vector<nlohmann::json> out;
    std::istringstream in(buffer->String());
    std::string line;
    while (std::getline(in, line)) {
      // With exceptions turned off, a line that isn't JSON parses to a discarded value, which
      // is_object then filters out.
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("msg", "") == msg) out.push_back(j);
    }
    return out;
  }
};

::corvane::Configuration config() {
  ::corvane::Configuration cfg;
  auto* a = cfg.add_endpoints();
  a->set_id("ep-a");
  a->set_name("alpha");
  a->mutable_certificate_info()->set_type(::corvane::X509);
  auto* b = cfg.add_endpoints();
  b->set_id("ep-b");
  b->set_name("beta");  // no certificate information: type 0
  auto* c = cfg.add_endpoints();
  c->set_id("ep-c");
  c->set_name("gamma");
  c->mutable_certificate_info()->set_type(::corvane::SSH_USER);
  return cfg;
}

// Has an endpoint and no service, so the id is taken from the endpoint. Only the id is set, as
// matching uses nothing else.
endpoint::LifetimeInfo typeOnly(const std::string& id) {
  endpoint::LifetimeInfo info;
  auto ep = std::make_shared<::corvane::Endpoint>();
  ep->set_id(id);
  info.Endpoint = ep;
  return info;
}

// Must differ from the zero time, which means "unset" to the report: a spell starting at zero
// would restart on every pass.
const base::Time kStart = base::Time{} + std::chrono::hours(24 * 365 * 50);

class UnmanagedTest : public ::testing::Test {
 protected:
  // Takes the offset from kStart, not from the previous pass. The members may be changed between
  // calls to move endpoints in and out of management.
  std::vector<::corvane::CertificateStatusReport> pass(base::Duration at) {
    return report.Report(base::Background(), log.logger, cfg, st, names, validities, helpers,
                         kStart + at);
  }
  Log log;
  UnmanagedReport report;
  ::corvane::Configuration cfg = config();
  state::State st;
  std::vector<std::string> names;
  UnmanagedReport::Validities validities;
  bool helpers = false;
};

TEST_F(UnmanagedTest, GraceThenReportsEveryPassAndWarnsEveryTenMinutes) {
  EXPECT_TRUE(pass(seconds(0)).empty());
  // One second short of the grace period, still without a status or a warning.
  EXPECT_TRUE(pass(minutes(4) + seconds(59)).empty());
  EXPECT_TRUE(log.With(kWarning).empty());

  auto r = pass(minutes(5));
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].id(), "ep-a");
  EXPECT_EQ(r[1].id(), "ep-b");
  EXPECT_EQ(r[2].id(), "ep-c");
  for (const auto& x : r) {
    EXPECT_EQ(x.status(), ::corvane::ERROR);
    EXPECT_EQ(x.reason(), kReasonNoReloader);
  }
  EXPECT_EQ(r[0].certificate().type(), ::corvane::X509);
  // beta has no certificate information, so its status carries the zero type.
  EXPECT_EQ(r[1].certificate().type(), ::corvane::CERT_TYPE_UNSPECIFIED);
  EXPECT_EQ(r[2].certificate().type(), ::corvane::SSH_USER);
  auto w = log.With(kWarning);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0]["level"], "WARN");
  EXPECT_EQ(w[0]["endpoints"], "alpha,beta,gamma");
  EXPECT_EQ(w[0]["reloaders"], 0);
  EXPECT_TRUE(w[0].contains("unmanagedFor"));

  // One pass a minute: a report on each, a warning only at 15 and 25.
  for (int m = 6; m <= 25; ++m) EXPECT_EQ(pass(minutes(m)).size(), 3u) << m;
  // The warnings fall at minutes 5, 15 and 25; at minute 14 just nine minutes have passed since
  // the last one.
  EXPECT_EQ(log.With(kWarning).size(), 3u);
  EXPECT_EQ(report.LastWarning(), kStart + minutes(25));
  EXPECT_EQ(report.UnmanagedSince(), kStart);
}

TEST_F(UnmanagedTest, ManagedOrDisabledEndpointsAreNotReported) {
  names = {"*device*", "alice"};
  validities["alice"] = {typeOnly("ep-a")};
  validities["*device*"] = {endpoint::LifetimeInfo{}};  // neither manager nor endpoint
  st.DisableEndpoint("ep-c");
  // Ids are matched by exact case, so ep-b stays enabled and is the one endpoint left to report.
  st.DisableEndpoint("EP-B");  // not the same id
  pass(seconds(0));
  auto r = pass(minutes(5));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].id(), "ep-b");
  EXPECT_EQ(r[0].reason(), kReasonNoRegisteredReloader);
  auto w = log.With(kWarning);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0]["endpoints"], "beta");
  // Two names are registered, but the device runtime isn't counted.
  EXPECT_EQ(w[0]["reloaders"], 1);
}

// Another registered reloader decides the reason first, whatever the helpers flag says; the flag
// matters only when there is none.
TEST_F(UnmanagedTest, Reasons) {
  struct Case {
    std::vector<std::string> names;
    bool helpers;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {{}, true, kReasonNoUserLoggedOn},
      {{"*device*"}, true, kReasonNoUserLoggedOn},
      {{"*device*"}, false, kReasonNoReloader},
      {{}, false, kReasonNoReloader},
      {{"root"}, false, kReasonNoRegisteredReloader},
      {{"*device*", "root"}, true, kReasonNoRegisteredReloader},
  };
  for (const auto& c : cases) {
    // A new object for each case, with a first call to start the spell and a second at the end of
    // the grace period; a shared one would carry its times over.
    UnmanagedReport fresh;
    fresh.Report(base::Background(), log.logger, cfg, st, c.names, {}, c.helpers, kStart);
    auto r = fresh.Report(base::Background(), log.logger, cfg, st, c.names, {}, c.helpers,
                          kStart + minutes(5));
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].reason(), c.reason) << c.names.size() << " " << c.helpers;
  }
}

TEST_F(UnmanagedTest, EndOfSpellLogsOnlyAfterAWarning) {
  // A short spell that never warned ends silently and restarts the grace.
  pass(seconds(0));
  validities["alice"] = {typeOnly("ep-a"), typeOnly("ep-b"), typeOnly("ep-c")};
  EXPECT_TRUE(pass(minutes(3)).empty());
  EXPECT_TRUE(log.With(kManagedAgain).empty());
  EXPECT_EQ(report.UnmanagedSince(), base::Time{});

  validities.clear();
  // The new spell starts here, at minute 4, so the report is due at minute 9 and not at minute 5.
  EXPECT_TRUE(pass(minutes(4)).empty());
  EXPECT_TRUE(pass(minutes(8)).empty());  // four minutes into the new spell
  EXPECT_EQ(pass(minutes(9)).size(), 3u);

  // The set may change inside a spell without restarting it.
  validities["alice"] = {typeOnly("ep-a")};
  // alpha is managed now and the other two are still reported at once, because the spell belongs
  // to the whole set and not to one endpoint.
  EXPECT_EQ(pass(minutes(10)).size(), 2u);
  EXPECT_EQ(report.UnmanagedSince(), kStart + minutes(4));

  validities["alice"] = {typeOnly("ep-a"), typeOnly("ep-b"), typeOnly("ep-c")};
  // The warning at minute 9 is what makes the recovery message due here.
  EXPECT_TRUE(pass(minutes(11)).empty());
  auto again = log.With(kManagedAgain);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["level"], "INFO");
  EXPECT_EQ(report.LastWarning(), base::Time{});
  EXPECT_TRUE(pass(minutes(12)).empty());
  // The recovery cleared lastWarning_, so a further pass with nothing unmanaged doesn't repeat the
  // message.
  EXPECT_EQ(log.With(kManagedAgain).size(), 1u);
}

}  // namespace
}  // namespace unmanaged_test
}  // namespace klev::agent

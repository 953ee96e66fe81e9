/*
 * Checks settings made by New against one scratch variable, then the agent's own settings. Order
 * matters within a test: the variable has to be set before New, which takes the text, while
 * parsing waits for the first Value or ValueWithError. A failed parse shows as the default
 * together with a true error, so the tables list both.
 */
#include "internal/getenv/getenv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "internal/getenv/settings.h"

namespace klev::getenv {
namespace {

using namespace std::chrono_literals;

constexpr const char* kVar = "KLEV_GETENV_TEST_VAR";

class Env : public ::testing::Test {
 protected:
  // Unsets the variable, so a value set in one test cannot reach the next.
  void TearDown() override { unsetenv(kVar); }
  void Set(const char* v) { setenv(kVar, v, 1); }
};

TEST_F(Env, UnsetAndEmptyGiveTheDefault) {
  unsetenv(kVar);
  auto a = New(kVar, true);
  EXPECT_TRUE(a.Value());
  EXPECT_FALSE(a.ValueWithError().second);
  Set("");
  auto b = New(kVar, true);
  EXPECT_TRUE(b.Value());
  EXPECT_FALSE(b.ValueWithError().second);
}

// The default is false, so "0" and "yes" both give false and the error alone tells them apart. The
// accepted spellings are a fixed list, which is why "tRUE" fails.
TEST_F(Env, Booleans) {
  struct Case {
    const char* text;
    bool want;
    bool err;
  } cases[] = {
      {"1", true, false},      {"t", true, false},      {"T", true, false},   {"TRUE", true, false},
      {"true", true, false},   {"True", true, false},   {"0", false, false},  {"f", false, false},
      {"FALSE", false, false}, {"False", false, false}, {"yes", false, true}, {"tRUE", false, true},
      {" true", false, true},
  };
  for (const auto& c : cases) {
    Set(c.text);
    auto s = New(kVar, false);
    auto [v, err] = s.ValueWithError();
    EXPECT_EQ(v, c.want) << c.text;
    EXPECT_EQ(static_cast<bool>(err), c.err) << c.text;
  }
  Set("yes");
  EXPECT_EQ(New(kVar, false).ValueWithError().second.Message(),
            "\"yes\" is not a boolean (use true or false)");
}

// Rows with err true want 60s, the default. A number needs a unit, so "60" fails, but "0" passes
// without one; 1.5h is 1.5 times 60, or 90 minutes.
TEST_F(Env, Durations) {
  struct Case {
    const char* text;
    base::Duration want;
    bool err;
  } cases[] = {
      {"90s", 90s, false},        {"1.5h", 90min, false}, {"2h45m", 165min, false},
      {"0", 0s, false},           {"-5s", -5s, false},    {"60", 60s, true},
      {"1d", 60s, true},          {" 5s", 60s, true},     {"300µs", 300us, false},
      {"9999999999h", 60s, true},
  };
  for (const auto& c : cases) {
    Set(c.text);
    auto s = New(kVar, 60s);
    auto [v, err] = s.ValueWithError();
    EXPECT_EQ(v, c.want) << c.text;
    EXPECT_EQ(static_cast<bool>(err), c.err) << c.text;
  }
}

TEST_F(Env, NumbersAndText) {
  Set("-42");
  EXPECT_EQ(New(kVar, int64_t{7}).Value(), -42);
  // One more than the largest int64_t, so the digits are valid but the value does not fit.
  Set("9223372036854775808");
  auto big = New(kVar, int64_t{7});
  EXPECT_EQ(big.Value(), 7);
  EXPECT_EQ(big.ValueWithError().second.Message(),
            "\"9223372036854775808\" is out of range for a 64-bit number");
  Set("12x");
  EXPECT_TRUE(New(kVar, int64_t{7}).ValueWithError().second);
  Set(" spaced ");
  EXPECT_EQ(New(kVar, std::string("d")).Value(), " spaced ");
}

TEST_F(Env, ParsedOnceAndKeptAfterChanges) {
  Set("5s");
  auto s = New(kVar, 60s);
  Set("7s");  // the text was taken when the setting was made
  EXPECT_EQ(s.Value(), 5s);
  Set("bad");
  EXPECT_EQ(s.Value(), 5s);
  // A setting made anew sees the current text.
  auto fresh = New(kVar, 60s);
  // Made while the variable is "bad", so it has the default and an error.
  EXPECT_EQ(fresh.Value(), 60s);
  EXPECT_TRUE(fresh.ValueWithError().second);
  auto [v1, e1] = fresh.ValueWithError();
  auto [v2, e2] = fresh.ValueWithError();
  // Equal addresses show that both calls refer to the value held in the setting rather than to
  // copies.
  EXPECT_EQ(&v1, &v2);
  EXPECT_EQ(e1, e2);  // the same error value
}

TEST_F(Env, ConcurrentFirstUse) {
  Set("3s");
  auto s = New(kVar, 60s);
  std::vector<std::thread> threads;
  std::vector<base::Duration> got(8);
  // Each thread writes its own slot, so the vector needs no lock; call_once makes late threads
  // wait until the parse has finished.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[i] = s.Value(); });
  for (auto& t : threads) t.join();
  for (auto d : got) EXPECT_EQ(d, 3s);
}

TEST_F(Env, CheckRejectsAndFallsBack) {
  Set("0s");
  auto s = New(kVar, 60s, [](const base::Duration& d) {
    return d > 0s ? base::Error() : base::New("must be positive");
  });
  auto [v, err] = s.ValueWithError();
  EXPECT_EQ(v, 60s);
  EXPECT_EQ(err.Message(), "must be positive");
}

TEST_F(Env, TickerRuleRejectsZeroAndNegative) {
  for (const char* text : {"0", "-5s", "0s"}) {
    Set(text);
    auto s = New(kVar, 60s, PositiveDuration);
    auto [v, err] = s.ValueWithError();
    EXPECT_EQ(v, 60s) << text;
    EXPECT_TRUE(err) << text;
  }
  Set("250ms");
  EXPECT_EQ(New(kVar, 60s, PositiveDuration).Value(), 250ms);
}

TEST(Settings, AgentSettings) {
  // The process-wide ticker setting was read at start; exercise the same
  // rule on fresh settings of the same kind.
  setenv("KLEV_AGENT_CERT_DURATION", "-1h", 1);
  EXPECT_EQ(AgentCertDuration().Value(), -1h);  // passed on as given
  setenv("KLEV_AGENT_CERT_DURATION", "2h", 1);
  EXPECT_EQ(AgentCertDuration().Value(), 2h);  // made anew each time
  unsetenv("KLEV_AGENT_CERT_DURATION");
  auto [d, err] = AgentTickerDuration().ValueWithError();
  if (AgentTickerDuration().text().empty()) {
    EXPECT_EQ(d, 60s);
    EXPECT_FALSE(err);
  }
  // Holds for a variable set from outside too, since values at or below zero fall back to 60s.
  EXPECT_GT(d, 0s);
}

}  // namespace
}  // namespace klev::getenv

// The run loop keeps the user runtimes in line with the logged-on users:
// once the agent is ready, at each session-change signal, and it closes
// them all when it returns.
#include <gtest/gtest.h>

#include <future>

#include "pkg/agent/login_testing.h"
#include "pkg/agent/renew_testing.h"

namespace klev::agent {
namespace usersession_run_test {
namespace {

using namespace std::chrono_literals;

class SessionRunTest : public testing::RenewFixture {};

TEST_F(SessionRunTest, RunLoopFollowsSessionSignals) {
  BaseConfig();  // no endpoints: no login starts a helper
  control = std::make_shared<testing::ControlClient>();
  a->SetTick(1h);  // only readiness and the signals reconcile here
  auto sessions = std::make_shared<testing::MutableSessions>();
  sessions->Set({{"c1", 0, "user", "active", true}});
  a->SetSessionSource(sessions);
  auto changes = std::make_shared<base::Channel<std::monostate>>(4);
  a->UseSessionHelpers({.Executable = "/nonexistent/helper", .Events = changes});

  auto result = std::async(std::launch::async, [this] { return a->Run(Ctx()); });
  ASSERT_TRUE(testing::Eventually([&] { return a->UserSessionSIDs().size() == 1; }));
  const std::string name = a->UserSessionSIDs().begin()->first;
  EXPECT_TRUE(a->IsReady());

  sessions->Set({});
  ASSERT_TRUE(changes->TrySend({}));
  EXPECT_TRUE(testing::Eventually([&] { return a->UserSessionSIDs().empty(); }));
  EXPECT_EQ(a->getReloader(name), nullptr);

  sessions->Set({{"c2", 0, "user", "online", false}});
  ASSERT_TRUE(changes->TrySend({}));
  ASSERT_TRUE(testing::Eventually([&] { return a->UserSessionSIDs().size() == 1; }));

  a->Shutdown();
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(result.get());
  EXPECT_TRUE(a->UserSessionSIDs().empty());  // closed when Run returned
  EXPECT_EQ(log.WithMessage("user is logged on; registering the user's runtime").size(), 2u);
}

}  // namespace
}  // namespace usersession_run_test
}  // namespace klev::agent

#include "pkg/agent/usersession.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "pkg/agent/hooks_testing.h"
#include "pkg/agent/login_testing.h"
#include "pkg/agent/reloader_testing.h"
#include "pkg/agent/runtime.h"
#include "internal/platform/platform_testing.h"
#include "internal/platform/softwarekeys/softwarekeys.h"
#include "internal/platform/usersession/usersession.h"
#include "internal/testenv/paths.h"

namespace klev::agent {
namespace usersession_test {
namespace {

using testing::LoginTest;
using testing::MutableSessions;
using testing::WaitFor;

// A runtime that answers every call itself and counts its closes.
class FakeRuntime final : public testing::AnsweringReloader<SessionReloader> {
 public:
  explicit FakeRuntime(std::string sid) : sid_(std::move(sid)) {}
  std::string UserSID() const override { return sid_; }

 private:
  std::string sid_;
};

// Makes FakeRuntimes and keeps each, in the order they were asked for.
struct Factory {
  std::vector<std::pair<std::string, std::shared_ptr<FakeRuntime>>> made;
  SessionClientFactory fn() {
    return [this](const std::string& sid, const std::string& name) {
      auto r = std::make_shared<FakeRuntime>(sid);
      made.emplace_back(name, r);
      return r;
    };
  }
  std::shared_ptr<FakeRuntime> last(const std::string& name) const {
    for (auto it = made.rbegin(); it != made.rend(); ++it)
      if (it->first == name) return it->second;
    return nullptr;
  }
};

// Counts how often the users are listed.
class CountingSessions final : public usersession::SessionSource {
 public:
  base::Result<std::vector<usersession::SessionRecord>> List() const override {
    ++lists;
    return std::vector<usersession::SessionRecord>{{"1", 1000, "user", "active", true}};
  }
  mutable std::atomic<int> lists{0};
};

// A software key that a user's reloader made is recorded under that user,
// through the stub the agent puts in front of every reloader; the device's
// own reloader records no owner.
TEST(SessionKeyOwnerTest, RecordedUnderTheSessionsUser) {
  platform::testing::TempDir dir;
  struct Case {
    std::string name;
    ReloaderClientPtr reloader;
    std::string owner;
  } cases[] = {
      {"alice", std::make_shared<FakeRuntime>("S-1-22-1-1001"), "S-1-22-1-1001"},
      {"bob", std::make_shared<FakeRuntime>("S-1-22-1-1002"), "S-1-22-1-1002"},
      {"device", std::make_shared<DeviceReloader>(DeviceReloaderOptions{}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    endpoint::Manager m;
    m.stateDir = dir.Path(c.name);
    std::filesystem::create_directories(m.stateDir);
    m.endpoint.set_name("api");
    m.endpoint.mutable_key_info()->set_protection(::corvane::NONE);
    m.keyCreatedByReloader = true;
    m.reloader = NewReloaderStub(c.reloader);
    m.recordSoftwareKey(base::Background());
    auto keys = softwarekeys::Load(m.stateDir);
    ASSERT_TRUE(keys.ok()) << keys.error().Message();
    ASSERT_EQ(keys->size(), 1u);
    EXPECT_EQ((*keys)[0].Owner, c.owner);
    EXPECT_EQ((*keys)[0].StoreLocation, "user");
  }
}

class UserSessionsTest : public LoginTest {};

TEST_F(UserSessionsTest, NothingWithoutSessionHelpers) {
  auto source = std::make_shared<CountingSessions>();
  a->SetSessionSource(source);
  ASSERT_FALSE(a->initialize(Ctx()));
  a->reconcileUserSessions(base::Background());
  EXPECT_EQ(source->lists.load(), 0);
  EXPECT_TRUE(a->UserSessionSIDs().empty());
  EXPECT_FALSE(a->sessionHelpers());

  // The configuration is a copy: changing the caller's does not reach it.
  SessionHelperConfig helpers{.Executable = "/bin/helper", .Args = {"session-helper"}};
  a->UseSessionHelpers(helpers);
  helpers.Args.push_back("--more");
  ASSERT_TRUE(a->sessionHelpers());
  EXPECT_EQ(a->sessionHelpers()->Args, std::vector<std::string>{"session-helper"});
}

TEST_F(UserSessionsTest, ReconcileFollowsTheLoggedOnUsers) {
  AddEndpoint("soft");
  AddEndpoint("att", ::corvane::HARDWARE_ATTESTED);
  Factory f;
  const std::vector<loggedOnUser> users = {{"S-1-22-1-1001", "host\\bob"},
                                           {"S-1-22-1-1000", "host\\alice"}};
  // Before the identity (and the configuration), nothing is registered.
  a->reconcileUserSessionsWith(base::Background(), users, f.fn());
  EXPECT_TRUE(f.made.empty());
  EXPECT_TRUE(a->UserSessionSIDs().empty());

  ASSERT_FALSE(a->initialize(Ctx()));
  a->reconcileUserSessionsWith(base::Background(), users, f.fn());
  // In ascending name order, each registered as the user's reloader with
  // the endpoints that are not attested.
  ASSERT_EQ(f.made.size(), 2u);
  EXPECT_EQ(f.made[0].first, "host\\alice");
  EXPECT_EQ(f.made[1].first, "host\\bob");
  EXPECT_EQ(a->UserSessionSIDs(), (std::map<std::string, std::string>{
                                      {"host\\alice", "S-1-22-1-1000"},
                                      {"host\\bob", "S-1-22-1-1001"}}));
  EXPECT_EQ(IDs("host\\alice"), std::vector<std::string>{"soft"});
  EXPECT_EQ(IDs("host\\bob"), std::vector<std::string>{"soft"});
  EXPECT_EQ(IDs(kDeviceReloader), std::vector<std::string>{"att"});
  EXPECT_EQ(a->getReloader("host\\alice"), f.last("host\\alice"));
  EXPECT_EQ(a->deviceRuntime()->SnapshotUsers().size(), 2u);
  auto registering = log.WithMessage("user is logged on; registering the user's runtime");
  ASSERT_EQ(registering.size(), 2u);
  EXPECT_EQ(registering[0]["sid"], "S-1-22-1-1000");

  // A SID in other letters is the same user: nothing changes.
  a->reconcileUserSessionsWith(base::Background(),
                               {{"s-1-22-1-1000", "host\\alice"}, {"S-1-22-1-1001", "host\\bob"}},
                               f.fn());
  EXPECT_EQ(f.made.size(), 2u);
  EXPECT_EQ(f.last("host\\alice")->closed.load(), 0);

  // alice's SID changed, bob left, carol came: the drops come first, then
  // the registrations, each in name order.
  auto oldAlice = f.last("host\\alice");
  auto bob = f.last("host\\bob");
  const size_t before = log.Records().size();
  a->reconcileUserSessionsWith(base::Background(),
                               {{"S-1-22-1-1002", "host\\carol"}, {"S-1-22-1-2000", "host\\alice"}},
                               f.fn());
  std::vector<std::string> order;
  auto records = log.Records();
  for (size_t i = before; i < records.size(); ++i) {
    std::string msg = records[i].value("msg", "");
    if (msg.starts_with("user is")) order.push_back(msg.substr(8, 3) + " " + records[i].value("user", ""));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"no  host\\alice", "no  host\\bob",
                                             "log host\\alice", "log host\\carol"}));
  EXPECT_TRUE(WaitFor([&] { return oldAlice->closed.load() == 1 && bob->closed.load() == 1; }));
  EXPECT_EQ(a->UserSessionSIDs(), (std::map<std::string, std::string>{
                                      {"host\\alice", "S-1-22-1-2000"},
                                      {"host\\carol", "S-1-22-1-1002"}}));
  EXPECT_EQ(a->getReloader("host\\bob"), nullptr);
  EXPECT_FALSE(a->snapshotValidities().contains("host\\bob"));
  EXPECT_EQ(a->getReloader("host\\alice"), f.last("host\\alice"));
  EXPECT_EQ(f.last("host\\alice")->closed.load(), 0);

  // The end of the run closes every runtime on the caller's task and
  // leaves the registry alone.
  a->closeSessionClients();
  EXPECT_TRUE(a->UserSessionSIDs().empty());
  EXPECT_EQ(f.last("host\\alice")->closed.load(), 1);
  EXPECT_EQ(f.last("host\\carol")->closed.load(), 1);
  EXPECT_NE(a->getReloader("host\\carol"), nullptr);
}

TEST_F(UserSessionsTest, FailedRegistrationIsRetried) {
  ASSERT_FALSE(a->initialize(Ctx()));
  // A state that cannot be read fails the login pass.
  const auto state = dir.path() / "state.json";
  std::filesystem::remove(state);
  std::filesystem::create_directory(state);
  Factory f;
  const std::vector<loggedOnUser> users = {{"S-1-22-1-1000", "host\\alice"}};
  const std::string warning = "failed registering the user's runtime; it will be retried";
  for (int i = 1; i <= 2; ++i) {
    a->reconcileUserSessionsWith(base::Background(), users, f.fn());
    ASSERT_EQ(f.made.size(), static_cast<size_t>(i));
    EXPECT_EQ(log.WithMessage(warning).size(), static_cast<size_t>(i));
    EXPECT_TRUE(a->UserSessionSIDs().empty());
    EXPECT_EQ(a->getReloader("host\\alice"), nullptr);
    auto made = f.made.back().second;
    EXPECT_TRUE(WaitFor([&] { return made->closed.load() == 1; }));
  }
  std::filesystem::remove(state);
  a->reconcileUserSessionsWith(base::Background(), users, f.fn());
  EXPECT_EQ(f.made.size(), 3u);
  EXPECT_EQ(log.WithMessage(warning).size(), 2u);
  EXPECT_EQ(a->UserSessionSIDs().size(), 1u);
  EXPECT_NE(a->getReloader("host\\alice"), nullptr);
}

// The real runtime: the session-helper client starts the test's helper as
// the user of a scripted session, and the login pass reloads the user's
// endpoints through it over the helper's standard streams.
TEST_F(UserSessionsTest, SessionHelperServesTheUser) {
  if (geteuid() != 0) GTEST_SKIP() << "starting a helper as a session's user needs root";
  AddEndpoint("ok");
  AddEndpoint("invalid");
  ASSERT_FALSE(a->initialize(Ctx()));
  // Root in two sessions: one runtime, whose helper starts in the active one.
  a->SetSessionSource(std::make_shared<usersession::StaticSessions>(
      std::vector<usersession::SessionRecord>{{"c1", 0, "user", "online", false},
                                              {"c2", 0, "user", "active", true}},
      (dir.path() / "run").string()));
  a->UseSessionHelpers({.Executable = USERSESSION_TEST_HELPER, .Args = {}});
  a->reconcileUserSessions(base::Background());

  auto sids = a->UserSessionSIDs();
  ASSERT_EQ(sids.size(), 1u);
  const std::string name = sids.begin()->first;
  EXPECT_EQ(sids.begin()->second, "S-1-5-18");
  EXPECT_EQ(name, "root (uid 0)");
  EXPECT_EQ(IDs(name), (std::vector<std::string>{"ok", "invalid"}));
  // The launch's own line (the client logs one too, with the SID).
  std::vector<nlohmann::json> started;
  for (auto& r : log.WithMessage("started session helper"))
    if (r.contains("session")) started.push_back(r);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["session"], "c2");
  EXPECT_EQ(started[0]["logger"], "session-helper");
  EXPECT_EQ(started[0]["user"], name);
  // The helper's scripted reloader answers by the endpoint's id.
  auto reloaded = log.WithMessage("service reloaded");
  ASSERT_EQ(reloaded.size(), 1u);
  EXPECT_EQ(reloaded[0]["endpointID"], "ok");
  EXPECT_EQ(log.WithMessage("service reload failed").size(), 1u);

  // The user logs off: the next reconcile drops the runtime.
  a->SetSessionSource(std::make_shared<usersession::StaticSessions>(
      std::vector<usersession::SessionRecord>{}, (dir.path() / "run").string()));
  a->reconcileUserSessions(base::Background());
  EXPECT_TRUE(a->UserSessionSIDs().empty());
  EXPECT_EQ(a->getReloader(name), nullptr);
  EXPECT_EQ(log.WithMessage("user is no longer logged on; dropping the user's runtime").size(), 1u);
}

// The user logs off before the runtime needs a helper: the runtime's call
// fails with the launcher's reason, and the next reconcile drops it.
TEST_F(UserSessionsTest, UserGoneBeforeTheHelperStarts) {
  ASSERT_FALSE(a->initialize(Ctx()));  // no endpoints: the login starts no helper
  auto sessions = std::make_shared<MutableSessions>();
  sessions->Set({{"c1", 0, "user", "active", true}});
  a->SetSessionSource(sessions);
  a->UseSessionHelpers({.Executable = USERSESSION_TEST_HELPER});
  a->reconcileUserSessions(base::Background());
  auto sids = a->UserSessionSIDs();
  ASSERT_EQ(sids.size(), 1u);
  const std::string name = sids.begin()->first;
  auto runtime = a->getReloader(name);
  ASSERT_NE(runtime, nullptr);

  sessions->Set({});
  ::corvane::RequestByEndpointID req;
  req.set_id("ok");
  ::corvane::ReloadResponse resp;
  grpc::Status st = runtime->Reload(base::Background(), req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message(),
            "failed starting the session helper for S-1-5-18: user S-1-5-18 is not logged on");
  a->reconcileUserSessions(base::Background());
  EXPECT_TRUE(a->UserSessionSIDs().empty());
  EXPECT_EQ(a->getReloader(name), nullptr);
}

TEST_F(UserSessionsTest, FailedListingKeepsTheRuntimes) {
  class Failing final : public usersession::SessionSource {
   public:
    base::Result<std::vector<usersession::SessionRecord>> List() const override {
      return base::New("bus is gone");
    }
  };
  ASSERT_FALSE(a->initialize(Ctx()));
  Factory f;
  a->reconcileUserSessionsWith(base::Background(), {{"S-1-22-1-1000", "host\\alice"}}, f.fn());
  a->SetSessionSource(std::make_shared<Failing>());
  a->UseSessionHelpers({.Executable = "/nonexistent/helper"});
  a->reconcileUserSessions(base::Background());
  auto warnings = log.WithMessage("failed listing logged-on users");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["error"], "failed enumerating sessions: bus is gone");
  EXPECT_EQ(a->UserSessionSIDs().size(), 1u);
  EXPECT_EQ(f.last("host\\alice")->closed.load(), 0);
}

}  // namespace
}  // namespace usersession_test
}  // namespace klev::agent

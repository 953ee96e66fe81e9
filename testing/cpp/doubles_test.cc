/*
 * Exercises the doubles suite through its C++ wrapper, against real server processes. The fixture
 * starts one full suite that its three tests share, so a test that changes a server, as the stop
 * and restart one does, has to leave it running for the others. The two lifecycle tests start
 * suites of their own, because they end the process or expect the start to fail. Results are
 * checked from outside as well: by connecting to ports, reading file modes and probing the
 * process.
 */
#include "testing/cpp/doubles.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/file.h"
#include "internal/testenv/ports.h"

namespace klev::doubles {
namespace {

namespace fs = std::filesystem;

using testenv::CanConnect;

int PortOf(const std::string& address) {
  return std::stoi(address.substr(address.rfind(':') + 1));
}

// A path that cannot be read gives 0, so a missing file fails the 0600 comparisons too.
mode_t ModeOf(const fs::path& p) {
  struct stat st{};
  return stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class SuiteTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = Suite::Start({});
    ASSERT_TRUE(s.ok()) << s.error().Message();
    // Ownership passes to the raw static pointer, which TearDownTestSuite deletes. After a failed
    // start it stays null.
    suite_ = s->release();
  }
  static void TearDownTestSuite() {
    delete suite_;
    suite_ = nullptr;
  }
  static Suite* suite_;
};

Suite* SuiteTest::suite_ = nullptr;

TEST_F(SuiteTest, DescribesEveryServerAndKeepsSecretsPrivate) {
  const auto& info = suite_->Info();
  for (const char* server : {"mgmt", "ca", "attca", "reloader"})
    ASSERT_TRUE(info.contains(server)) << server;
  EXPECT_EQ(info["mgmt"]["fingerprint"].get<std::string>().size(), 64u);
  // Searching backwards from position 0 can match only at the start, so 0 means the URL has this
  // prefix.
  EXPECT_EQ(info["ca"]["url"].get<std::string>().rfind("https://127.0.0.1:", 0), 0u);
  EXPECT_FALSE(info["mgmt"]["token"].get<std::string>().empty());
  EXPECT_TRUE(CanConnect(PortOf(info["mgmt"]["address"])));

  auto saved = base::ReadFile(suite_->Dir() / "suite.json");
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(nlohmann::json::parse(*saved), info);
  EXPECT_EQ(ModeOf(suite_->Dir() / "suite.json"), 0600u);
  EXPECT_EQ(ModeOf(info["control"].get<std::string>()), 0600u);
  EXPECT_EQ(ModeOf(info["reloader"]["socket"].get<std::string>()), 0600u);
  for (const char* key : {"mgmt-root.key", "mgmt-token.key", "ca-intermediate.key",
                          "ca-jwk-provisioner.key", "attca-root.key", "ca-ssh-user"})
    EXPECT_EQ(ModeOf(suite_->Dir() / key), 0600u) << key;
}

TEST_F(SuiteTest, ControlSetsConfigurationAndRefusesBadRequests) {
  auto first = suite_->Control({{"op", "set_configuration"},
                                {"configuration", {{"hostId", "host-1"}}}});
  ASSERT_TRUE(first.ok()) << first.error().Message();
  auto second = suite_->Control({{"op", "set_configuration"},
                                 {"configuration", {{"hostId", "host-1"}}}});
  ASSERT_TRUE(second.ok());
  // The same configuration set twice must still get a new etag.
  EXPECT_NE((*first)["etag"], (*second)["etag"]);

  struct Case {
    nlohmann::json request;
    std::string reason;
  };
  for (const auto& c : std::vector<Case>{
           {{{"op", "no-such-op"}}, "unknown op"},
           {{{"op", "stop"}, {"server", "nowhere"}}, "no server"},
           {{{"op", "set_configuration"}, {"configuration", {{"hostId", 5}}}}, "hostId"},
           {{{"op", "fault"}, {"server", "ca"}, {"name", "x"}, {"count", -1}}, "count"},
           {nlohmann::json::array(), "op"}}) {
    auto r = suite_->Control(c.request);
    ASSERT_FALSE(r.ok()) << c.request.dump();
    EXPECT_NE(r.error().Message().find(c.reason), std::string::npos) << r.error().Message();
  }
}

TEST_F(SuiteTest, StopsAndRestartsAServerOnItsPort) {
  std::string url = suite_->Info()["ca"]["url"];
  int port = PortOf(url);
  ASSERT_TRUE(CanConnect(port));
  auto stopped = suite_->Control({{"op", "stop"}, {"server", "ca"}});
  ASSERT_TRUE(stopped.ok()) << stopped.error().Message();
  EXPECT_FALSE((*stopped)["running"].get<bool>());
  EXPECT_FALSE(CanConnect(port));
  auto restarted = suite_->Control({{"op", "restart"}, {"server", "ca"}});
  ASSERT_TRUE(restarted.ok());
  EXPECT_TRUE(CanConnect(port));
  // Info() returns the stored description, so the suite is asked again to show that the address
  // survived the restart.
  auto info = suite_->Control({{"op", "info"}});
  ASSERT_TRUE(info.ok());
  EXPECT_EQ((*info)["ca"]["url"], url);
}

TEST(SuiteLifecycle, StopEndsTheProcessAndRemovesTheFolder) {
  auto s = Suite::Start({.only = {"reloader"}});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  // Folder and pid are taken before Stop, to be checked once both should be gone.
  fs::path dir = (*s)->Dir();
  pid_t pid = (*s)->Info()["pid"].get<int>();
  EXPECT_FALSE((*s)->Info().contains("mgmt"));
  ASSERT_TRUE(fs::exists(dir));
  EXPECT_FALSE((*s)->Stop());
  EXPECT_FALSE(fs::exists(dir));
  // Signal 0 only probes for existence. An ended child that was not reaped would still be found,
  // so this also shows that Stop waited for it.
  EXPECT_NE(kill(pid, 0), 0);
  EXPECT_FALSE((*s)->Stop());
}

TEST(SuiteLifecycle, UnknownServerFailsToStartWithTheReason) {
  auto s = Suite::Start({.only = {"nonsense"}});
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().Message().find("unknown servers"), std::string::npos) << s.error().Message();
}

}  // namespace
}  // namespace klev::doubles

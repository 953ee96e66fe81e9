/*
 * Runs the reload client against a test service shared by the whole fixture, and dialChecked
 * against a listener started under another user. The fixture's tests cover forwarding, refusal of
 * links and foreign owners, the late first connection and recovery after a restart. Because they
 * share one service and socket, a test that changes the socket's owner has to put it back. Cases
 * that change owners or users need root and are skipped otherwise.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "internal/platform/platform_testing.h"
#include "pkg/endpoint/reloader/reloader.h"
#include "testing/cpp/doubles.h"

namespace klev::reloader {
namespace {

namespace fs = std::filesystem;

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = doubles::Suite::Start({.only = {"reloader"}});
    // A fatal assertion returns from this function, so suite_ stays null after a failed start and
    // SetUp then fails each test instead of letting it dereference null.
    ASSERT_TRUE(s.ok()) << s.error().Message();
    suite_ = s->release();
  }
  static void TearDownTestSuite() {
    delete suite_;
    suite_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(suite_, nullptr); }

  static std::string Socket() { return suite_->Info()["reloader"]["socket"].get<std::string>(); }

  static ::grpc::Status Reload(Client& c, const std::string& id) {
    ::grpc::ClientContext ctx;
    // The deadline turns a hanging service into a failed status after 30 seconds rather than a
    // stuck test run.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    ::corvane::RequestByEndpointID req;
    req.set_id(id);
    ::corvane::ReloadResponse resp;
    return c.Reload(&ctx, req, &resp);
  }

  static doubles::Suite* suite_;
};

doubles::Suite* ClientTest::suite_ = nullptr;

TEST_F(ClientTest, CallsReachTheService) {
  auto c = NewClient(Socket(), getuid());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto status = Reload(**c, "ep-7");
  EXPECT_TRUE(status.ok()) << status.error_message();
  // The service's own records show that the request arrived with its id, which an OK status alone
  // would not prove.
  auto records = suite_->Control({{"op", "records"}, {"server", "reloader"}, {"kind", "reloader"}});
  ASSERT_TRUE(records.ok());
  ASSERT_FALSE((*records)["records"].empty());
  EXPECT_EQ((*records)["records"].back()["method"], "Reload");
  EXPECT_EQ((*records)["records"].back()["request"]["id"], "ep-7");

  ASSERT_TRUE(suite_->Control({{"op", "fault"}, {"server", "reloader"}, {"name", "call:Reload"},
                               {"value", {{"code", "NOT_FOUND"}, {"message", "no such endpoint"}}}})
                  .ok());
  status = Reload(**c, "ep-7");
  // The service's code and message must come through unchanged. NOT_FOUND does not make the client
  // drop its connection; only UNAVAILABLE does.
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "no such endpoint");

  // Close returns an empty error on success, which tests as false.
  EXPECT_FALSE((*c)->Close());
  status = Reload(**c, "ep-7");
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "reload client is closed");
}

TEST_F(ClientTest, RefusesSocketsOfOtherUsersAndLinks) {
  fs::path dir = suite_->Dir() / "links";
  fs::create_directories(dir);
  fs::path link = dir / "reloader.sock";
  // create_symlink throws if the name exists, so a leftover link is removed first.
  fs::remove(link);
  fs::create_symlink(Socket(), link);
  auto c = NewClient(link.string(), getuid());
  // Creating the client succeeds even for a link, because the file is only examined at the first
  // call.
  ASSERT_TRUE(c.ok());
  auto status = Reload(**c, "ep-1");
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_NE(status.error_message().find("is a symbolic link"), std::string::npos) << status.error_message();

  // The link check above needs no privileges and has already run by the time the rest is skipped.
  if (geteuid() != 0) GTEST_SKIP() << "changing a socket's owner needs root";
  // The service was registered for uid 4242, but the socket is root's and
  // root's server answers: that is allowed. One owned by 4243 is not.
  auto root = NewClient(Socket(), 4242);
  ASSERT_TRUE(root.ok());
  EXPECT_TRUE(Reload(**root, "ep-1").ok());
  ASSERT_EQ(::lchown(Socket().c_str(), 4243, 0), 0);
  // A new client is needed: the one above already holds a connection, and the owner is checked
  // only when dialling.
  auto other = NewClient(Socket(), 4242);
  ASSERT_TRUE(other.ok());
  status = Reload(**other, "ep-1");
  // Ownership is restored before the expectations are evaluated, so a mismatch there cannot leave
  // the shared socket with uid 4243.
  ASSERT_EQ(::lchown(Socket().c_str(), 0, 0), 0);
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_NE(status.error_message().find("owned by uid 4243"), std::string::npos) << status.error_message();
  // The socket's owner matches now, but the server runs as root, not as
  // 4243: root is trusted, so the call goes through.
  ASSERT_EQ(::lchown(Socket().c_str(), 4243, 0), 0);
  auto owner = NewClient(Socket(), 4243);
  ASSERT_TRUE(owner.ok());
  EXPECT_TRUE(Reload(**owner, "ep-1").ok());
  ASSERT_EQ(::lchown(Socket().c_str(), 0, 0), 0);
}

TEST_F(ClientTest, ConnectsAtTheFirstCall) {
  // Nothing exists at this path yet, so lstat fails and the call reports UNAVAILABLE, not a
  // refusal.
  fs::path missing = suite_->Dir() / "later.sock";
  auto c = NewClient(missing.string(), getuid());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto status = Reload(**c, "ep-1");
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::UNAVAILABLE);
  // The service comes up at that path: the next call connects.
  fs::create_symlink(Socket(), missing);
  // The same client looks at the path again, since the failed attempt left no stub behind. It now
  // finds a symbolic link and refuses it.
  status = Reload(**c, "ep-1");
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::PERMISSION_DENIED);
  fs::remove(missing);
  // A hard link is another name for the socket itself, so lstat reports a socket with its real
  // owner and the dial reaches the same listener.
  fs::create_hard_link(Socket(), missing);
  EXPECT_TRUE(Reload(**c, "ep-1").ok());
}

TEST_F(ClientTest, ConnectsAgainAfterTheServiceRestarted) {
  auto c = NewClient(Socket(), getuid());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(Reload(**c, "ep-1").ok());
  ASSERT_TRUE(suite_->Control({{"op", "restart"}, {"server", "reloader"}}).ok());
  // At most the first call meets the broken connection.
  auto status = Reload(**c, "ep-1");
  // A call that meets the old connection fails with UNAVAILABLE and drops it, so the second call
  // dials the restarted service. The first may also succeed, and then no second is needed.
  if (!status.ok()) {
    EXPECT_EQ(status.error_code(), ::grpc::StatusCode::UNAVAILABLE) << status.error_message();
    status = Reload(**c, "ep-1");
  }
  EXPECT_TRUE(status.ok()) << status.error_message();
}

// The owner check and the peer check are separated here by giving the socket file one uid and its
// listener another. The listener never accepts; its backlog of 8 is enough for both connects to
// complete.
TEST(DialChecked, RefusesAPeerOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  namespace pt = platform::testing;
  pt::TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  pt::TestUser user;
  std::string path = dir.Path("reload.sock");
  // setpriv execs the listener itself, so the pid is the listener's. The
  // socket is moved into place once it listens: the file the wait below
  // looks for then always answers.
  pid_t server = pt::Spawn({"setpriv", "--reuid=" + std::to_string(user.uid()), "--regid=65534",
                            "--clear-groups", "/usr/bin/python3", "-c",
                            "import os,socket,sys,time\n"
                            "s=socket.socket(socket.AF_UNIX)\ns.bind(sys.argv[1]+'.new')\n"
                            "s.listen(8)\nos.rename(sys.argv[1]+'.new',sys.argv[1])\n"
                            "time.sleep(120)",
                            path});
  // Waits at most 400 times 25 ms, about 10 seconds, for the renamed socket to appear.
  for (int i = 0; i < 400 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(fs::exists(path));
  // The socket says 4242, the peer says the test user: refused.
  ASSERT_EQ(::lchown(path.c_str(), 4242, 0), 0);
  // The file's owner equals the uid asked for, so lstat's check passes and only the peer's
  // credentials can cause the refusal.
  auto refused = dialChecked(path, 4242);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(base::Is(refused.error(), ErrUntrustedService));
  EXPECT_NE(refused.error().Message().find("runs as uid " + std::to_string(user.uid())), std::string::npos)
      << refused.error().Message();
  // Registered for the test user, whose socket and server it is: accepted.
  ASSERT_EQ(::lchown(path.c_str(), user.uid(), 0), 0);
  auto accepted = dialChecked(path, user.uid());
  EXPECT_TRUE(accepted.ok()) << accepted.error().Message();
  ::kill(server, SIGKILL);
  // Waiting after the kill reaps the child, so no zombie remains.
  int status;
  ::waitpid(server, &status, 0);
}

TEST(NewClient, RefusesBadAddresses) {
  // The empty address is refused before any path is resolved.
  EXPECT_FALSE(NewClient("", 0).ok());
  // 200 characters exceed the 108 bytes of sun_path.
  EXPECT_FALSE(NewClient(std::string(200, 'a'), 0).ok());
}

}  // namespace
}  // namespace klev::reloader

#include "base/net.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace klev::base {
namespace {

using namespace std::chrono_literals;

std::string TempDir() {
  char tmpl[] = "/tmp/klev-net-XXXXXX";
  return mkdtemp(tmpl);
}

TEST(Net, TCPLoopbackReportsTheBoundPortAndAddresses) {
  auto ln = Listen(Background(), "tcp", "localhost:0");
  ASSERT_TRUE(ln.ok()) << ln.error().Message();
  NetAddr a = (*ln)->Addr();
  EXPECT_EQ(a.network, "tcp");
  EXPECT_EQ(a.address.rfind("127.0.0.1:", 0), 0u) << a.address;
  EXPECT_NE(a.address, "127.0.0.1:0");
  auto c = DialTCP(a.address);
  ASSERT_TRUE(c.ok());
  auto conn = (*ln)->Accept();
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ(conn->local.address, a.address);
  EXPECT_EQ(conn->remote.address.rfind("127.0.0.1:", 0), 0u);
  EXPECT_FALSE(conn->cred);
}

TEST(Net, UnixSocketCarriesPeerCredentialsModeAndIsRemovedOnClose) {
  std::string dir = TempDir();
  std::string path = dir + "/a.sock";
  auto ln = Listen(Background(), "unix", path, {.socket_mode = 0666});
  ASSERT_TRUE(ln.ok()) << ln.error().Message();
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  auto c = DialUnix(path);
  ASSERT_TRUE(c.ok());
  auto conn = (*ln)->Accept();
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn->cred);
  EXPECT_EQ(conn->cred->uid, getuid());
  EXPECT_EQ(conn->cred->pid, getpid());
  // A second listener on a live socket fails; the first keeps it.
  EXPECT_FALSE(Listen(Background(), "unix", path).ok());
  ASSERT_FALSE((*ln)->Close());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(Is((*ln)->Close(), ErrNetClosed));
  std::filesystem::remove_all(dir);
}

TEST(Net, StaleSocketFileIsReplaced) {
  std::string dir = TempDir();
  std::string path = dir + "/b.sock";
  {
    auto ln = Listen(Background(), "unix", path);
    ASSERT_TRUE(ln.ok());
    // Leave the file behind as a crashed process would.
    (*ln)->Close();
  }
  auto fd = UniqueFd(socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  strcpy(sun.sun_path, path.c_str());
  ASSERT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&sun), sizeof(sun)), 0);
  fd.Reset();
  auto again = Listen(Background(), "unix", path);
  EXPECT_TRUE(again.ok()) << again.error().Message();
  std::filesystem::remove_all(dir);
}

TEST(Net, CloseEndsAPendingAccept) {
  auto ln = Listen(Background(), "tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  Error got;
  std::thread t([&] { got = (*ln)->Accept().error(); });
  std::this_thread::sleep_for(50ms);
  ASSERT_FALSE((*ln)->Close());
  t.join();
  EXPECT_TRUE(Is(got, ErrNetClosed));
}

TEST(Net, Errors) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_TRUE(Is(Listen(ctx, "tcp", "127.0.0.1:0").error(), Canceled));
  EXPECT_FALSE(Listen(Background(), "tcp", "127.0.0.1").ok());
  EXPECT_FALSE(Listen(Background(), "sctp", "x:1").ok());
  auto e = Listen(Background(), "unix", "/nonexistent-dir/x.sock");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Message(), "listen unix /nonexistent-dir/x.sock: no such file or directory");
}

}  // namespace
}  // namespace klev::base

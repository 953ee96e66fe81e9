/*
 * Exercises Listen, Accept, Close and the dial helpers over real loopback and UNIX-domain sockets,
 * with the test process as both client and server. Dialing and then accepting on one thread works
 * because the kernel completes a connect once the connection is queued, before Accept is called.
 * Tests that create socket files do so in a fresh temporary folder and remove it at the end.
 */
#include "base/net.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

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
  // rfind with start 0 can match only at the beginning, so this is a prefix check. The port varies
  // from run to run because port 0 lets the system pick one.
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
  // bind applies the umask to the new file; 022, for one, would take write permission from group
  // and others. Seeing exactly 0666 shows the requested mode wins over it.
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  auto c = DialUnix(path);
  ASSERT_TRUE(c.ok());
  auto conn = (*ln)->Accept();
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn->cred);
  EXPECT_EQ(conn->cred->uid, getuid());
  // Both ends belong to this process, so the credentials taken at accept must be its own.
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
  // bind creates the socket file and closing the descriptor does not remove it. As listen is never
  // called on it, the path then names a socket nobody answers on, which the next Listen must
  // replace instead of reporting it as in use.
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

// The socket is set up under a temporary name and moved into place: nothing
// of that may stay behind, a taken name is refused without touching what is
// there, and a name with no room beside it for a temporary one still works.
TEST(Net, UnixSocketIsPlacedUnderItsNameAndLeavesNothingElse) {
  std::string dir = TempDir();
  auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      names.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  };
  std::string path = dir + "/c.sock";
  auto ln = Listen(Background(), "unix", path, {.socket_mode = 0600});
  ASSERT_TRUE(ln.ok()) << ln.error().Message();
  EXPECT_EQ(entries(), std::vector<std::string>{"c.sock"});
  auto taken = Listen(Background(), "unix", path);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().Message(), "listen unix " + path + ": address already in use");
  EXPECT_EQ(entries(), std::vector<std::string>{"c.sock"});
  EXPECT_TRUE(DialUnix(path).ok());
  ASSERT_FALSE((*ln)->Close());

  std::string file = dir + "/plain";
  { std::ofstream(file) << "data"; }
  // Only a stale socket may be replaced: an ordinary file at the path makes Listen fail and must
  // keep its content.
  EXPECT_FALSE(Listen(Background(), "unix", file).ok());
  std::ifstream in(file);
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "data");
  EXPECT_EQ(entries(), std::vector<std::string>{"plain"});

  sockaddr_un sun{};
  // Fills sun_path up to its terminating NUL. With the 108 bytes Linux gives it and a 20-character
  // dir, 86 x's follow the slash: 20 + 1 + 86 = 107.
  std::string longest = dir + "/" + std::string(sizeof(sun.sun_path) - 2 - dir.size(), 'x');
  ASSERT_EQ(longest.size(), sizeof(sun.sun_path) - 1);
  auto at_limit = Listen(Background(), "unix", longest, {.socket_mode = 0600});
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().Message();
  struct stat st {};
  ASSERT_EQ(stat(longest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(DialUnix(longest).ok());
  ASSERT_FALSE((*at_limit)->Close());
  EXPECT_EQ(entries(), std::vector<std::string>{"plain"});
  std::filesystem::remove_all(dir);
}

TEST(Net, CloseEndsAPendingAccept) {
  auto ln = Listen(Background(), "tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  Error got;
  std::thread t([&] { got = (*ln)->Accept().error(); });
  // Gives the thread time to block inside Accept. If it is slower than that, Accept starts on a
  // closed listener and must still give ErrNetClosed, so the outcome does not depend on timing.
  // got is read only after the join.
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

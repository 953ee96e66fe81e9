/*
 * Drives Conn and its one-shot listener with real descriptors: pipes for the bridged case, a
 * socketpair for the shared-socket case. The tests keep the far ends as raw ints and close them by
 * hand, while the ends wrapped in UniqueFd belong to the connection. End of stream on a far end is
 * the proof that the connection let go of its side.
 */
#include "internal/stdioconn/stdioconn.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace klev::stdioconn {
namespace {

using namespace std::chrono_literals;

// The ends are plain ints with no destructor, so a test can give one to a UniqueFd without a
// double close. Whoever holds an end closes it once.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int p[2];
    EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
    r = p[0];
    w = p[1];
  }
};

// Blocks until n bytes have arrived, and returns fewer only at end of stream or on an error. An
// empty result for n = 1 therefore means the write end is closed; while it stays open, the call
// hangs instead of failing.
std::string ReadSome(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t m = ::read(fd, out.data() + got, n - got);
    if (m <= 0) break;
    got += static_cast<size_t>(m);
  }
  out.resize(got);
  return out;
}

TEST(StdioConnTest, ReadWriteAndCloseOnceInOrder) {
  Pipe in, out;
  auto c = New(base::UniqueFd(in.r), base::UniqueFd(out.w));
  EXPECT_EQ(c->LocalAddr().network, "stdio");
  EXPECT_EQ(c->RemoteAddr().address, "stdio");
  EXPECT_TRUE(c->SetDeadline(base::Time{}).ok());
  ASSERT_EQ(::write(in.w, "ping", 4), 4);
  uint8_t buf[8];
  auto rr = c->Read(buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), rr.n), "ping");
  std::string msg = "pong";
  ASSERT_TRUE(c->Write({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()}).ok());
  EXPECT_EQ(ReadSome(out.r, 4), "pong");
  ::close(in.w);
  EXPECT_TRUE(base::Is(c->Read(buf).err, base::ErrEOF));
  EXPECT_TRUE(c->Close().ok());
  EXPECT_TRUE(c->Close().ok());
  EXPECT_EQ(ReadSome(out.r, 1), "") << "the writable stream is closed";
  ::close(out.r);

  // Two failing closes report the writable stream first, and the same
  // result again later.
  int a = ::dup(0), b = ::dup(0);
  ::close(a);
  ::close(b);
  // Both numbers are already closed, so each close fails. They were duplicated before either was
  // closed, which makes them differ; with equal numbers Close would release one and report a
  // single error.
  auto bad = New(base::UniqueFd(a), base::UniqueFd(b));
  base::Error e1 = bad->Close();
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1.Message().find("close stdout"), 0u) << e1.Message();
  EXPECT_NE(e1.Message().find("\nclose stdin"), std::string::npos) << e1.Message();
  EXPECT_EQ(bad->Close(), e1);
}

TEST(StdioListenerTest, SecondAcceptWaitsForTheEnd) {
  Pipe in, out;
  auto ln = Listen(New(base::UniqueFd(in.r), base::UniqueFd(out.w)));
  EXPECT_EQ(ln->Addr().address, "stdio");
  auto first = ln->Accept();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->local.network, "stdio");
  int s = first->fd.get();

  // Bytes cross the bridge both ways.
  ASSERT_EQ(::write(in.w, "hello", 5), 5);
  EXPECT_EQ(ReadSome(s, 5), "hello");
  ASSERT_EQ(::send(s, "world", 5, 0), 5);
  EXPECT_EQ(ReadSome(out.r, 5), "world");

  // This Accept blocks until the watcher reports the end, so it needs its own thread.
  auto second = std::async(std::launch::async, [&] { return ln->Accept(); });
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout) << "waits while served";
  first->fd.Reset();  // the runtime closes the connection
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  auto r = second.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrNetClosed));
  EXPECT_EQ(r.error().Message(), "use of closed network connection");
  // The watcher wakes Accept before it closes the streams, so stdout may still be open here; the
  // blocking read waits out that gap.
  EXPECT_EQ(ReadSome(out.r, 1), "") << "the streams are closed with the connection";
  ::close(out.r);
  ::close(in.w);
}

TEST(StdioListenerTest, PeerEndEndsTheListener) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // One socket as both streams goes to the runtime as it is.
  auto ln = Listen(New(base::UniqueFd(sv[0]), base::UniqueFd(::dup(sv[0]))));
  // The two descriptors differ in number but share device and inode, which is what the listener
  // compares, so no copy threads are started.
  auto first = ln->Accept();
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(::send(sv[1], "x", 1, 0), 1);
  EXPECT_EQ(ReadSome(first->fd.get(), 1), "x");
  ::close(sv[1]);  // the peer goes away
  auto r = ln->Accept();
  EXPECT_TRUE(base::Is(r.error(), base::ErrNetClosed));
}

TEST(StdioListenerTest, CloseBeforeAndAfterHandOut) {
  {
    Pipe in, out;
    auto ln = Listen(New(base::UniqueFd(in.r), base::UniqueFd(out.w)));
    // Nothing was handed out yet, so the listener closes the streams itself.
    EXPECT_TRUE(ln->Close().ok());
    EXPECT_EQ(ReadSome(out.r, 1), "") << "closing first closes the connection";
    EXPECT_TRUE(base::Is(ln->Accept().error(), base::ErrNetClosed));
    EXPECT_TRUE(base::Is(ln->Accept().error(), base::ErrNetClosed));
    ::close(out.r);
    ::close(in.w);
  }
  {
    Pipe in, out;
    auto ln = Listen(New(base::UniqueFd(in.r), base::UniqueFd(out.w)));
    auto c = ln->Accept();
    ASSERT_TRUE(c.ok());
    // After a hand-out, Close only wakes the waiting Accept calls. It does not signal the copy
    // threads, so the bridge still carries the bytes sent below.
    EXPECT_TRUE(ln->Close().ok());
    EXPECT_TRUE(base::Is(ln->Accept().error(), base::ErrNetClosed));
    // The handed-out connection stays open.
    ASSERT_EQ(::send(c->fd.get(), "still", 5, 0), 5);
    EXPECT_EQ(ReadSome(out.r, 5), "still");
    ::close(in.w);
    c->fd.Reset();
    // The destructor joins the watcher, which first joins both copy threads, so none of them
    // outlives the listener.
    ln.reset();
    ::close(out.r);
  }
}

}  // namespace
}  // namespace klev::stdioconn

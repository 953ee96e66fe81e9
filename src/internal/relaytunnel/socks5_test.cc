/*
 * Runs the real SOCKS5 proxy and the SSH proxy command against a test relay on loopback and checks
 * what a client sees. The SOCKS5Test fixture starts a relay, an echo port and two web servers once
 * for its suite, and the SOCKS helper runs a proxy on its own thread until it is cancelled. Some
 * tests go through curl, others speak the protocol byte by byte to check reply codes, connection
 * limits, the handshake deadline and shutdown. The last two drive RunSSHProxyCommand over pipes,
 * with cancellation as the way out.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/relaytunnel/relay_testing.h"
#include "internal/relaytunnel/relaytunnel.h"
#include "internal/testenv/shell.h"

namespace klev::relaytunnel {
namespace {

using relaytesting::Relay;
using relaytesting::TransportFor;

// RunSOCKS5 in a thread of its own, ended by cancelling its context.
class SOCKS {
 public:
  SOCKS(const Relay& relay, const std::string& relay_url, SOCKSLimits limits = {})
      : port_(relaytesting::FreePort()) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    // The captures by value give the thread its own context, transport and URL, because the
    // constructor's locals are gone while the proxy still runs. It also holds this, so the object
    // must stay where it is until Stop has joined.
    thread_ = std::thread([this, ctx = ctx, t = TransportFor(relay), url = *x509::URL::Parse(relay_url),
                           limits] {
      result_ = RunSOCKS5(ctx, "127.0.0.1:" + std::to_string(port_), url, t, limits);
    });
    relaytesting::WaitPort(port_);
  }
  ~SOCKS() { Stop(); }
  // Can be called again: after the first join the thread is no longer joinable, so the destructor
  // does nothing more. The join also makes result_ readable without a lock.
  base::Error Stop() {
    if (thread_.joinable()) {
      cancel_();
      thread_.join();
    }
    return result_;
  }
  int port() const { return port_; }

  // A connection to the proxy that has sent nothing yet.
  base::UniqueFd Connect() const {
    base::UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes this from the listen backlog, so success does not show that the proxy
    // admitted the connection.
    EXPECT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }

  // A raw SOCKS5 request; returns the reply code, or -1.
  int Request(uint8_t cmd, std::vector<uint8_t> addr, uint16_t port, std::vector<uint8_t>* reply = nullptr) {
    base::UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    // Bounds each wait, so a proxy that stays silent yields -1 instead of hanging the test.
    timeval tv{30, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint8_t hello[] = {5, 1, 0};
    send(fd.get(), hello, 3, 0);
    uint8_t choice[2];
    if (recv(fd.get(), choice, 2, MSG_WAITALL) != 2 || choice[1] != 0) return -1;
    // addr starts with its own type byte, so {1, 127, 0, 0, 1} supplies both the IPv4 type and the
    // address. The port follows high byte first: 8080 goes out as 31, 144.
    std::vector<uint8_t> req = {5, cmd, 0};
    req.insert(req.end(), addr.begin(), addr.end());
    req.push_back(static_cast<uint8_t>(port >> 8));
    req.push_back(static_cast<uint8_t>(port & 0xff));
    send(fd.get(), req.data(), req.size(), 0);
    std::vector<uint8_t> out(10);
    if (recv(fd.get(), out.data(), out.size(), MSG_WAITALL) != 10) return -1;
    if (reply != nullptr) *reply = out;
    return out[1];
  }

 private:
  int port_;
  std::function<void()> cancel_;
  std::thread thread_;
  base::Error result_;
};

std::string Capture(const std::string& cmd) { return testenv::RunShell(cmd).out; }

class SOCKS5Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    relay_ = new Relay();
    ASSERT_TRUE(relay_->ready());
    echo_ = relay_->Echo();
    // A loopback web server on IPv4 and one on IPv6 for curl.
    site_ = std::filesystem::temp_directory_path() / ("socks5-site-" + std::to_string(getpid()));
    // The process id in the name keeps test processes running side by side out of each other's
    // directory.
    std::filesystem::create_directories(site_);
    std::ofstream(site_ / "hello.txt") << "hello through the relay\n";
    web_ = {relaytesting::FreePort()};
    servers_.push_back(std::make_unique<testproc::Child>(std::vector<std::string>{
        "/usr/bin/python3", "-m", "http.server", std::to_string(web_[0]), "--bind", "127.0.0.1",
        "--directory", site_.string()}));
    ASSERT_TRUE(relaytesting::WaitPort(web_[0]));
    web6_ = relaytesting::FreePort();
    servers_.push_back(std::make_unique<testproc::Child>(std::vector<std::string>{
        "/usr/bin/python3", "-m", "http.server", std::to_string(web6_), "--bind", "::1", "--directory",
        site_.string()}));
    // Asks the IPv6 server directly, without the proxy; -g keeps curl from reading the brackets as
    // a pattern.
    std::string direct = "curl -s -g http://[::1]:" + std::to_string(web6_) + "/hello.txt";
    for (int i = 0; i < 200 && Capture(direct).empty(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  static void TearDownTestSuite() {
    servers_.clear();
    delete relay_;
    std::filesystem::remove_all(site_);
  }
  static Relay* relay_;
  static int echo_;
  static std::vector<int> web_;
  static int web6_;
  static std::filesystem::path site_;
  static std::vector<std::unique_ptr<testproc::Child>> servers_;
};
Relay* SOCKS5Test::relay_;
int SOCKS5Test::echo_;
std::vector<int> SOCKS5Test::web_;
int SOCKS5Test::web6_;
std::filesystem::path SOCKS5Test::site_;
std::vector<std::unique_ptr<testproc::Child>> SOCKS5Test::servers_;

TEST_F(SOCKS5Test, CurlReachesTargetsThroughTheRelay) {
  SOCKS socks(*relay_, relay_->URL());
  std::string proxy = "127.0.0.1:" + std::to_string(socks.port());
  std::string port = std::to_string(web_[0]);
  struct Case {
    std::string name, args;
  } cases[] = {
      {"ipv4", "--socks5 " + proxy + " http://127.0.0.1:" + port + "/hello.txt"},
      // The name is resolved here; the relay is asked for 127.0.0.1.
      {"hostname", "--socks5-hostname " + proxy + " http://localhost:" + port + "/hello.txt"},
      {"ipv6", "--socks5 " + proxy + " -g http://[::1]:" + std::to_string(web6_) + "/hello.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Capture("curl -sS --max-time 60 " + c.args + " 2>&1"), "hello through the relay\n") << c.name;
  }
}

TEST_F(SOCKS5Test, RepliesWithCodesAndTheListenerAddress) {
  SOCKS socks(*relay_, relay_->URL());
  uint16_t echo = static_cast<uint16_t>(echo_);
  std::vector<uint8_t> reply;
  EXPECT_EQ(socks.Request(1, {1, 127, 0, 0, 1}, echo, &reply), 0);
  // The bound address is the proxy's own listening address.
  EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 3, reply.end()),
            (std::vector<uint8_t>{1, 127, 0, 0, 1, static_cast<uint8_t>(socks.port() >> 8),
                                  static_cast<uint8_t>(socks.port() & 0xff)}));
  // The unsupported commands still carry a full address and port, because Serve reads these before
  // it looks at the command.
  EXPECT_EQ(socks.Request(2, {1, 127, 0, 0, 1}, echo), 7) << "BIND";
  EXPECT_EQ(socks.Request(3, {1, 127, 0, 0, 1}, echo), 7) << "UDP ASSOCIATE";
  std::vector<uint8_t> bad_name = {3, 19};
  for (char ch : std::string("no-such-host.invalid")) bad_name.push_back(static_cast<uint8_t>(ch));
  // The vector holds the type byte, the length byte and 20 name bytes, so 22 - 2 gives a length of
  // 20.
  bad_name[1] = static_cast<uint8_t>(bad_name.size() - 2);
  EXPECT_EQ(socks.Request(1, bad_name, echo), 4) << "unresolved name";
}

// Nothing is expected to listen on the relay's port, so Connect fails, and SOCKSReplyFor turns an
// error text containing "refused" into 5.
TEST_F(SOCKS5Test, RelayDownAnswersConnectionRefused) {
  SOCKS socks(*relay_, "https://127.0.0.1:" + std::to_string(relaytesting::FreePort()));
  EXPECT_EQ(socks.Request(1, {1, 127, 0, 0, 1}, static_cast<uint16_t>(echo_)), 5);
}

// Needs a relay of its own that allows only port 1. The echo port is turned down, and an error
// text that matches neither phrase in SOCKSReplyFor falls back to 4.
TEST(SOCKS5Refusals, RelayRefusalAnswersHostUnreachable) {
  Relay relay(/*allowed_port=*/1);
  ASSERT_TRUE(relay.ready());
  int echo = relay.Echo();
  SOCKS socks(relay, relay.URL());
  EXPECT_EQ(socks.Request(1, {1, 127, 0, 0, 1}, static_cast<uint16_t>(echo)), 4);
}

// Whether the proxy closed its end of fd within the time given (what it
// sent before is skipped).
bool ClosedWithin(int fd, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[64];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    // Zero is an orderly close and a negative result a reset; both count as closed.
    if (recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

// Clients that connect and say nothing hold their places only until the
// handshake time ends; while they hold all of them, further connections
// are closed at once, and the proxy serves again once they are gone. One
// that sends its handshake a byte at a time is cut at the same time.
TEST_F(SOCKS5Test, IdleAndSlowClientsAreBounded) {
  // Four places: three go to the idle clients and one to the slow one.
  SOCKS socks(*relay_, relay_->URL(), {.max_connections = 4, .handshake_timeout = std::chrono::milliseconds(1500)});
  // The probe of the port that found the proxy listening has let go.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  std::vector<base::UniqueFd> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(socks.Connect());
  base::UniqueFd slow = socks.Connect();
  std::atomic<bool> done{false};
  // The 13 bytes at 300 ms apart would take until about 3600 ms, well past the 1500 ms deadline.
  // Only a deadline fixed at the start cuts this client; one renewed by each byte would let it
  // finish.
  std::thread dribble([&] {
    uint8_t hello[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(echo_ >> 8),
                       static_cast<uint8_t>(echo_ & 0xff)};
    for (uint8_t b : hello) {
      if (done) return;
      send(slow.get(), &b, 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  // Gives the proxy time to admit the four clients before others compete for the places.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < 16; ++i) {
    base::UniqueFd extra = socks.Connect();

    // An admitted silent client would stay open for 1500 ms, so a close within 500 ms shows a
    // refusal and not a timeout.
    EXPECT_TRUE(ClosedWithin(extra.get(), std::chrono::milliseconds(500))) << i;
  }
  EXPECT_EQ(socks.Request(1, {1, 127, 0, 0, 1}, static_cast<uint16_t>(echo_)), -1);
  for (auto& fd : idle) EXPECT_TRUE(ClosedWithin(fd.get(), std::chrono::seconds(3)));
  EXPECT_TRUE(ClosedWithin(slow.get(), std::chrono::seconds(1)));
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the silent clients kept their places for about the whole handshake
  // time instead of being dropped early.
  EXPECT_GT(took, std::chrono::milliseconds(1300));
  EXPECT_LT(took, std::chrono::seconds(4));
  done = true;
  // The thread uses slow and done by reference, so it must end before they go out of scope.
  dribble.join();
  EXPECT_EQ(socks.Request(1, {1, 127, 0, 0, 1}, static_cast<uint16_t>(echo_)), 0);
}

TEST_F(SOCKS5Test, EndsWhenTheContextEnds) {
  SOCKS socks(*relay_, relay_->URL());
  // An open tunnel does not hold the server up.
  base::UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(socks.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Greeting and request go out together. The proxy reads exact byte counts, so the request waits
  // in the socket until the method is chosen.
  uint8_t hello[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(echo_ >> 8),
                     static_cast<uint8_t>(echo_ & 0xff)};
  send(fd.get(), hello, sizeof hello, 0);
  uint8_t out[12];
  // 2 bytes of method choice and 10 of reply. Serve registers the tunnel before it sends this
  // reply, so Stop finds it open.
  ASSERT_EQ(recv(fd.get(), out, 12, MSG_WAITALL), 12);
  auto start = std::chrono::steady_clock::now();
  auto err = socks.Stop();
  EXPECT_TRUE(base::Is(err, base::Canceled)) << err.Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// The tunnel's output end closes when the command returns, as a process's
// standard output would, and every read is bounded: a tunnel that fails
// ends the test instead of holding it.
TEST_F(SOCKS5Test, SSHProxyCommandKeepsTheTunnelAfterInputEnds) {
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::atomic<bool> returned{false};
  base::Error result;
  std::thread t([&, ctx = ctx] {
    result = RunSSHProxyCommand(ctx, "127.0.0.1:" + std::to_string(echo_), *x509::URL::Parse(relay_->URL()),
                                TransportFor(*relay_), in[0], out[1]);
    // Set after result is assigned and before the output closes, so a reader that sees the end of
    // output finds it true.
    returned = true;
    close(out[1]);
  });
  ASSERT_EQ(write(in[1], "ping\n", 5), 5);
  // The five bytes stay readable in the pipe; the command sees the end of input only after them.
  close(in[1]);
  std::string got;
  char buf[5];
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (got.size() < 5 && std::chrono::steady_clock::now() < end) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    // The echo may come in pieces, so each read asks only for what is still missing of the five
    // bytes.
    ssize_t n = read(out[0], buf, 5 - got.size());
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "ping\n") << result.Message();
  // Leaves time for a wrong return after the end of input to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(returned.load()) << "the end of input ended the tunnel: " << result.Message();
  cancel();
  t.join();
  EXPECT_TRUE(base::Is(result, base::Canceled)) << result.Message();
  // The command reads in[0] until it returns, so this waits for the join. The thread has already
  // closed out[1].
  close(in[0]);
  close(out[0]);
}

// Cancelling just as the tunnel ends must not touch a tunnel that is gone.
TEST_F(SOCKS5Test, SSHProxyCommandSurvivesCancelRacingItsEnd) {
  // The delay grows from 0 to 95 ms in steps of 5, so that the cancel can land at different stages
  // of connecting and copying. The result is not checked: the command only has to return without
  // crashing.
  for (int i = 0; i < 20; i++) {
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    close(in[1]);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::thread t([&, ctx = ctx] {
      RunSSHProxyCommand(ctx, "127.0.0.1:" + std::to_string(echo_), *x509::URL::Parse(relay_->URL()),
                         TransportFor(*relay_), in[0], out[1]);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(i * 5));
    cancel();
    t.join();
    close(in[0]);
    close(out[0]);
    close(out[1]);
  }
}

}  // namespace
}  // namespace klev::relaytunnel

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <set>
#include <mutex>
#include <thread>

#include "internal/connserve/connserve.h"
#include "internal/logctx/logctx.h"
#include "internal/relaytunnel/relaytunnel.h"
#include "vistrolix/logware/logware.h"

namespace klev::relaytunnel {

namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kNoAuth = 0x00;
constexpr uint8_t kNoAcceptable = 0xff;
constexpr uint8_t kCmdConnect = 1;
constexpr uint8_t kAtypIPv4 = 1;
constexpr uint8_t kAtypDomain = 3;
constexpr uint8_t kAtypIPv6 = 4;
constexpr uint8_t kRepSucceeded = 0;
constexpr uint8_t kRepHostUnreachable = 4;
constexpr uint8_t kRepCommandNotSupported = 7;
constexpr uint8_t kRepAddressNotSupported = 8;

// Reads n bytes that must all have come by the deadline.
bool ReadFull(int fd, uint8_t* p, size_t n, std::chrono::steady_clock::time_point deadline) {
  while (n > 0) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    int ready = poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t r = recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteFull(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// A reply with a bound address: the listener's, or 0.0.0.0:0.
void Reply(int fd, uint8_t code, const sockaddr_storage* bound = nullptr) {
  std::vector<uint8_t> out = {kVersion, code, 0};
  if (bound != nullptr && bound->ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(bound);
    out.push_back(kAtypIPv6);
    out.insert(out.end(), a->sin6_addr.s6_addr, a->sin6_addr.s6_addr + 16);
    out.push_back(static_cast<uint8_t>(ntohs(a->sin6_port) >> 8));
    out.push_back(static_cast<uint8_t>(ntohs(a->sin6_port) & 0xff));
  } else {
    out.push_back(kAtypIPv4);
    uint32_t ip = 0;
    uint16_t port = 0;
    if (bound != nullptr && bound->ss_family == AF_INET) {
      auto* a = reinterpret_cast<const sockaddr_in*>(bound);
      ip = a->sin_addr.s_addr;
      port = ntohs(a->sin_port);
    }
    auto* b = reinterpret_cast<uint8_t*>(&ip);
    out.insert(out.end(), b, b + 4);
    out.push_back(static_cast<uint8_t>(port >> 8));
    out.push_back(static_cast<uint8_t>(port & 0xff));
  }
  WriteFull(fd, out.data(), out.size());
}

// The first IPv4 address of a name, else its first IPv6 address.
std::optional<std::string> Resolve(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return std::nullopt;
  std::optional<std::string> v4, v6;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN];
    if (ai->ai_family == AF_INET && !v4) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
      v4 = buf;
    } else if (ai->ai_family == AF_INET6 && !v6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf, sizeof buf);
      v6 = "[" + std::string(buf) + "]";
    }
  }
  freeaddrinfo(res);
  return v4 ? v4 : v6;
}

// Copies the tunnel to fd until the tunnel's answer ends.
base::Error CopyToFd(Conn& conn, int fd) {
  std::vector<uint8_t> buf(32 * 1024);
  while (true) {
    auto n = conn.Read(buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return {};
    size_t off = 0;
    while (off < *n) {
      ssize_t w = write(fd, buf.data() + off, *n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return base::Errorf("write: %s", strerror(errno));
      off += static_cast<size_t>(w);
    }
  }
}

}  // namespace

uint8_t SOCKSReplyFor(const base::Error& err) {
  std::string text = err.Message();
  if (text.find("refused") != std::string::npos) return 5;
  if (text.find("network is unreachable") != std::string::npos) return 3;
  return kRepHostUnreachable;
}

namespace {

class SOCKSServer {
 public:
  SOCKSServer(base::Context ctx, std::shared_ptr<Client> client, x509::URL relay, base::NetAddr addr,
              std::chrono::milliseconds handshake_timeout)
      : ctx_(std::move(ctx)),
        client_(std::move(client)),
        relay_(std::move(relay)),
        addr_(std::move(addr)),
        handshake_timeout_(handshake_timeout) {}

  void Serve(const base::Conn& c) {
    int fd = c.fd.get();
    // The greeting and the request, up to the port's last byte, must all
    // arrive within the handshake time.
    auto deadline = std::chrono::steady_clock::now() + handshake_timeout_;
    uint8_t head[2];
    if (!ReadFull(fd, head, 2, deadline) || head[0] != kVersion) return;
    uint8_t methods[255];
    if (!ReadFull(fd, methods, head[1], deadline)) return;
    bool noauth = std::find(methods, methods + head[1], kNoAuth) != methods + head[1];
    uint8_t choice[2] = {kVersion, noauth ? kNoAuth : kNoAcceptable};
    if (!WriteFull(fd, choice, 2) || !noauth) return;

    uint8_t req[4];
    if (!ReadFull(fd, req, 4, deadline) || req[0] != kVersion) return;
    std::string host;
    switch (req[3]) {
      case kAtypIPv4: {
        uint8_t a[4];
        if (!ReadFull(fd, a, 4, deadline)) return;
        char buf[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, a, buf, sizeof buf);
        host = buf;
        break;
      }
      case kAtypIPv6: {
        uint8_t a[16];
        if (!ReadFull(fd, a, 16, deadline)) return;
        char buf[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, a, buf, sizeof buf);
        host = "[" + std::string(buf) + "]";
        break;
      }
      case kAtypDomain: {
        uint8_t len;
        if (!ReadFull(fd, &len, 1, deadline)) return;
        std::string name(len, '\0');
        if (!ReadFull(fd, reinterpret_cast<uint8_t*>(name.data()), len, deadline)) return;
        host = name;
        break;
      }
      default:
        Reply(fd, kRepAddressNotSupported);
        return;
    }
    uint8_t port_bytes[2];
    if (!ReadFull(fd, port_bytes, 2, deadline)) return;
    int port = (port_bytes[0] << 8) | port_bytes[1];
    // BIND would open a listener here and UDP ASSOCIATE a relay of its
    // own around the tunnel, unauthenticated: neither is served.
    if (req[1] != kCmdConnect) {
      Reply(fd, kRepCommandNotSupported);
      return;
    }
    if (req[3] == kAtypDomain) {
      auto ip = Resolve(host);
      if (!ip) {
        Reply(fd, kRepHostUnreachable);
        return;
      }
      host = *ip;
    }
    auto conn = client_->Connect(ctx_, relay_, host + ":" + std::to_string(port));
    if (!conn.ok()) {
      Reply(fd, SOCKSReplyFor(conn.error()));
      return;
    }
    Conn& tunnel = **conn;
    tunnel.SetLocalAddr(addr_);
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      open_.insert(&tunnel);
    }
    sockaddr_storage bound{};
    socklen_t blen = sizeof bound;
    // The accepted socket's own end is the listener's address.
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
    Reply(fd, kRepSucceeded, &bound);
    // From here the client's pace is its own: a reply it does not take yet
    // waits for it.
    timeval none{};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);

    connserve::Thread up([&] {
      std::vector<uint8_t> buf(32 * 1024);
      while (true) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
          tunnel.CloseWrite();
          return;
        }
        if (n < 0 || tunnel.Write({buf.data(), static_cast<size_t>(n)})) {
          tunnel.Close();
          return;
        }
      }
    });
    if (!up.joinable()) {
      // No thread for the other direction: the tunnel cannot be served.
      shutdown(fd, SHUT_RDWR);
    } else if (!CopyToFd(tunnel, fd)) {
      shutdown(fd, SHUT_WR);
    } else {
      shutdown(fd, SHUT_RDWR);
    }
    if (up.joinable()) up.join();
    tunnel.Close();
    std::lock_guard lock(mu_);
    open_.erase(&tunnel);
  }

  // Closes the open tunnels, which ends their copies.
  void Stop() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (Conn* c : open_) c->Close();
  }

 private:
  base::Context ctx_;
  std::shared_ptr<Client> client_;
  x509::URL relay_;
  base::NetAddr addr_;
  std::chrono::milliseconds handshake_timeout_;
  std::mutex mu_;
  bool stopping_ = false;
  std::set<Conn*> open_;
};

}  // namespace

base::Error RunSOCKS5(const base::Context& ctx, std::string_view address, const x509::URL& relay,
                      Transport transport, const SOCKSLimits& limits) {
  auto ln = base::Listen(ctx, "tcp", address);
  if (!ln.ok()) return base::Errorf("failed to listen: %w", ln.error());
  auto listener = *ln;
  KLEV_ASSIGN_OR_RETURN(auto client, Client::New(std::move(transport)));
  auto log = logctx::FromContext(ctx, "relaytunnel");
  log.Info("SOCKS proxying", "address", listener->Addr().String());

  SOCKSServer server(ctx, client, relay, listener->Addr(), limits.handshake_timeout);
  // TCP clients carry no credentials: they share one bound.
  connserve::Limits bounds;
  bounds.total = bounds.perUID = std::max<size_t>(limits.max_connections, 1);
  bounds.reserve = 0;
  connserve::Admission admission(bounds);
  connserve::RefusalLog refusals;
  connserve::Served served;
  // The callback may still be running after Unsubscribe returns (the
  // context calls it outside its lock), so it holds its own reference.
  uint64_t sub = ctx.Done().Subscribe([listener] { listener->Close(); });

  base::Error result;
  while (true) {
    auto c = connserve::Accept(ctx, *listener, log, bounds);
    if (!c.ok()) {
      if (ctx.IsDone()) {
        result = base::Cause(ctx);
      } else {
        result = base::Errorf("failed to serve: %w", c.error());
      }
      break;
    }
    auto ticket = admission.Admit(std::nullopt);
    if (!ticket) {
      refusals.Refused(log, std::nullopt);
      continue;  // the connection closes here
    }
    // Without a thread for it this connection closes; the server goes on.
    served.Start(std::move(*c), std::move(*ticket), [&server](base::Conn& conn) { server.Serve(conn); });
  }
  ctx.Done().Unsubscribe(sub);
  listener->Close();
  server.Stop();
  served.Cut();
  served.Wait();
  return result;
}

base::Error RunSSHProxyCommand(const base::Context& ctx, std::string_view target, const x509::URL& relay,
                               Transport transport, int in_fd, int out_fd) {
  KLEV_ASSIGN_OR_RETURN(auto client, Client::New(std::move(transport)));
  KLEV_ASSIGN_OR_RETURN(auto conn, client->Connect(ctx, relay, target));
  std::shared_ptr<Conn> shared_conn = std::move(conn);
  Conn& tunnel = *shared_conn;
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool>& stop = *stopped;
  // The context runs this outside its lock: it may still be closing the
  // tunnel after Unsubscribe below has returned, so it owns what it uses.
  uint64_t sub = ctx.Done().Subscribe([shared_conn, stopped] {
    *stopped = true;
    shared_conn->Close();
  });
  base::Error up_err, down_err;
  std::thread up([&] {
    std::vector<uint8_t> buf(32 * 1024);
    while (!stop) {
      pollfd p{in_fd, POLLIN, 0};
      int rc = poll(&p, 1, 200);
      if (rc == 0 || (rc < 0 && errno == EINTR)) continue;
      ssize_t n = read(in_fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      // The end of input leaves the request body open: the relay ends
      // the tunnel.
      if (n == 0) return;
      if (n < 0) {
        up_err = base::Errorf("read: %s", strerror(errno));
        return;
      }
      if (auto err = tunnel.Write({buf.data(), static_cast<size_t>(n)}); err) {
        up_err = err;
        return;
      }
    }
  });
  if (auto err = CopyToFd(tunnel, out_fd); err && !stop) down_err = err;
  // Once the relay ended the answer nothing more will be taken in.
  stop = true;
  up.join();
  ctx.Done().Unsubscribe(sub);
  tunnel.Close();
  if (ctx.IsDone()) return base::Cause(ctx);
  return up_err ? up_err : down_err;
}

}  // namespace klev::relaytunnel

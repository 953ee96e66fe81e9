/*
 * Opens the TCP connection a tunnel runs on and supplies the small helpers around it. Dial
 * resolves the name, walks the resulting addresses in order and hands back a connected descriptor
 * that is in blocking mode again, which is what the socket time-outs set afterwards act on.
 * Failures come back as text in the result, and an address that fails only leaves its reason
 * behind for the case that none succeeds.
 */
#include "internal/relaytunnel/transport.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/error.h"
#include "base/format.h"
#include "base/strings.h"
#include "internal/proxyenv/proxyenv.h"

namespace klev::relaytunnel {

std::string OpenSSLError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  // Drops the newer entries too, so that the next failure on this thread does not report a
  // leftover of this one.
  ERR_clear_error();
  return buf;
}

void SetNonBlocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

// Dials host:port, trying each address until one answers within timeout.
base::Result<base::UniqueFd> Dial(const std::string& host, const std::string& port,
                                  std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return base::Errorf("dial tcp: lookup %s: %s", host, gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  std::string last = "no address";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    base::UniqueFd fd(socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) {
      last = strerror(errno);
      continue;
    }
    // Non-blocking only while connecting, so that poll can bound the wait. Each address gets the
    // full timeout: with 5 s and three silent addresses the call can take 15 s.
    SetNonBlocking(fd.get(), true);
    int rc = connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd.get(), POLLOUT, 0};
      rc = poll(&p, 1, static_cast<int>(timeout.count()));
      if (rc == 0) {
        last = "i/o timeout";
        continue;
      }
      // Writable means only that the attempt has ended; SO_ERROR tells whether it succeeded.
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last = strerror(err);
        continue;
      }
    } else if (rc != 0) {
      last = strerror(errno);
      continue;
    }
    SetNonBlocking(fd.get(), false);
    int one = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
  // The text keeps the system's words ("connection refused"), which the
  // SOCKS server turns into its reply code.
  std::string lower = last;
  lower = base::ToLowerASCII(lower);
  return base::Errorf("dial tcp %s:%s: connect: %s", host, port, lower);
}

void SetTimeouts(int fd, std::chrono::milliseconds t) {
  // Split into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
  timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The environment's proxy for an https relay, if any; one that does not
// parse is no proxy.
std::optional<x509::URL> EnvironmentProxy(const std::string& host, const std::string& port) {
  std::string text = proxyenv::ForHTTPS(host, port);
  if (text.empty()) return std::nullopt;
  auto u = x509::URL::Parse(text);
  if (!u.ok()) return std::nullopt;
  return *u;
}

}  // namespace klev::relaytunnel

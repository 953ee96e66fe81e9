// A name server for tests on a UDP port of 127.0.0.1, which every lookup
// of this process asks while it exists: one that reads every query and
// never answers (a resolver that hangs), or one that answers each A query
// with a CNAME to "host.example.test" and that name's address 192.0.2.7.
// Header-only; tests link nothing more.
//
//   resolver::testing::NameServer silent(false);
//   auto r = resolver::Lookup(ctx, "x.example.test", "443");  // ends with ctx
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/net.h"
#include "internal/resolver/resolver.h"

namespace klev::resolver::testing {

class NameServer {
 public:
  explicit NameServer(bool answers) : answers_(answers) {
    fd_ = base::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
    SetServersForTesting("127.0.0.1:" + std::to_string(port_));
  }
  ~NameServer() {
    SetServersForTesting("");
    stop_ = true;
    thread_.join();
  }
  int queries() const { return queries_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      unsigned char q[512];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd_.get(), q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 12) continue;
      ++queries_;
      if (!answers_) continue;
      // The question: its name's labels, then type and class.
      size_t i = 12;
      while (i < static_cast<size_t>(n) && q[i]) i += q[i] + 1;
      if (i + 5 > static_cast<size_t>(n)) continue;
      const size_t qend = i + 5;
      const int qtype = q[i + 1] << 8 | q[i + 2];
      std::string r(reinterpret_cast<char*>(q), qend);
      r[2] = static_cast<char>(0x81);  // a response, recursion desired
      r[3] = static_cast<char>(0x80);  // recursion available, no error
      r[6] = 0;
      r[7] = qtype == 1 ? 2 : 0;  // answers: the CNAME and the A record
      r[8] = r[9] = r[10] = r[11] = 0;
      if (qtype == 1) {
        const std::string target("\x04host\x07" "example\x04test", 18);
        auto rr = [&](const std::string& owner, int type, const std::string& data) {
          r += owner;
          r += std::string{0, static_cast<char>(type), 0, 1, 0, 0, 0, 60, 0, static_cast<char>(data.size())};
          r += data;
        };
        rr(std::string("\xc0\x0c", 2), 5, target + std::string(1, '\0'));
        rr(target + std::string(1, '\0'), 1, std::string("\xc0\x00\x02\x07", 4));
      }
      ::sendto(fd_.get(), r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }

  bool answers_;
  base::UniqueFd fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

}  // namespace klev::resolver::testing

// Test PKI made with the openssl command and `openssl s_server` peers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "testing/cpp/child.h"

namespace klev::health::testing {

// Supplies the local peers and files that tests of this package connect to and load. PKI::Make
// runs a list of shell steps through Run, which returns 0 only on success, and a Server started
// from that PKI presents its leaf and intermediate. FreePort picks the port, and Connectable polls
// until the process accepts, so callers check ok() before they probe. SilentListener stands in for
// a peer that connects but stays mute, and ReasonMatches compares reasons whose tail varies.
inline int Run(const std::string& dir, const std::string& cmd) {
  std::string full = "cd '" + dir + "' && (" + cmd + ") >/dev/null 2>&1";
  return std::system(full.c_str());
}

// root -> intermediate -> leaf (localhost, 127.0.0.1, 127.0.0.2), the leaf
// valid for three days from now; a client pair signed by the root.
struct PKI {
  // Owned by this object, whose destructor removes the whole tree. A copy would hold the same path
  // and delete it a second time, so pass PKI by reference or by its pointer.
  std::string dir;

  static std::unique_ptr<PKI> Make() {
    // Must be a writable array, since mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/klev-health-XXXXXX";
    if (!mkdtemp(tmpl)) return nullptr;
    auto p = std::make_unique<PKI>();
    // Set before the first step runs, so that the early return of a failed step still removes the
    // half-filled directory through the destructor.
    p->dir = tmpl;
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    // The order matters: each signing step reads the key, request and extension file that earlier
    // steps wrote. The fixed serials, such as 4242 for the leaf, give tests a known value to
    // compare.
    std::vector<std::string> steps = {
        "openssl req -x509 " + ec + " -keyout root.key -out root.pem -subj /CN=probe-root -days 30",
        "printf 'basicConstraints=critical,CA:TRUE\\nkeyUsage=critical,keyCertSign,cRLSign\\n' > ca.ext",
        "openssl req " + ec + " -keyout inter.key -out inter.csr -subj /CN=probe-intermediate",
        "openssl x509 -req -in inter.csr -CA root.pem -CAkey root.key -days 30 -set_serial 2 "
        "-extfile ca.ext -out inter.pem",
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:127.0.45.1\\nextendedKeyUsage=serverAuth\\n' > leaf.ext",
        "openssl req " + ec + " -keyout leaf.key -out leaf.csr -subj /CN=localhost",
        "openssl x509 -req -in leaf.csr -CA inter.pem -CAkey inter.key -days 3 -set_serial 4242 "
        "-extfile leaf.ext -out leaf.pem",
        "printf 'extendedKeyUsage=clientAuth\\n' > client.ext",
        "openssl req " + ec + " -keyout client.key -out client.csr -subj /CN=probe-client",
        "openssl x509 -req -in client.csr -CA root.pem -CAkey root.key -days 3 -set_serial 7 "
        "-extfile client.ext -out client.pem",
        "printf 'no certificate here\\n' > empty.pem",
    };
    for (const auto& s : steps)
      if (Run(p->dir, s) != 0) return nullptr;
    return p;
  }
  ~PKI() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  std::string Path(const std::string& name) const { return dir + "/" + name; }
};

// IPv4, or IPv6 for an address with a colon.
inline bool Connectable(const std::string& ip, int port) {
  bool v6 = ip.find(':') != std::string::npos;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  bool ok;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr);
    ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  close(fd);
  return ok;
}

// Binding with port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
// closed before the return, so the port is not reserved and the caller should bind it soon.
inline int FreePort(const std::string& ip = "127.0.0.1") {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A loopback listener that accepts into its backlog and never answers.
class SilentListener {
 public:
  SilentListener() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Once listen succeeds the kernel completes incoming connections by itself, so a client's
    // connect works although accept is not called here.
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 8) == 0;
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  bool ok() const { return ok_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
  bool ok_ = false;
};

// A reason against the expected one, a prefix when it ends with "*".
inline bool ReasonMatches(const std::string& got, const std::string& want) {
  // With want "ab*" the first two characters are compared, so "abc" matches and "a" does not. A
  // lone "*" matches everything, an empty want only an empty reason.
  if (!want.empty() && want.back() == '*') return got.compare(0, want.size() - 1, want, 0, want.size() - 1) == 0;
  return got == want;
}

// `openssl s_server` on ip:port with the leaf and its intermediate.
class Server {
 public:
  Server(const PKI& pki, std::vector<std::string> extra, std::string ip = "127.0.0.1", int port = 0)
      : ip_(std::move(ip)), port_(port ? port : FreePort(ip_)) {
    std::vector<std::string> argv = {"/usr/bin/openssl", "s_server", "-quiet", "-www",
                                     "-accept", ip_ + ":" + std::to_string(port_),
                                     "-cert", pki.Path("leaf.pem"), "-key", pki.Path("leaf.key"),
                                     "-cert_chain", pki.Path("inter.pem")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child_ = std::make_unique<testproc::Child>(argv);
    // Generous: a loaded machine may take a while to start it.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Ends early once the port accepts. After 20 seconds the constructor returns all the same, and
    // ok() then tells whether the server is up.
    while (std::chrono::steady_clock::now() < end && !Connectable(ip_, port_))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Opens and closes a real connection on each call, so it reports the present state and not that
  // of the start.
  bool ok() const { return Connectable(ip_, port_); }
  int port() const { return port_; }
  std::string URL(const std::string& host = "") const {
    return "https://" + (host.empty() ? ip_ : host) + ":" + std::to_string(port_);
  }

 private:
  // Must stay declared before port_, whose initializer passes ip_ to FreePort.
  std::string ip_;
  int port_;
  std::unique_ptr<testproc::Child> child_;
};

}  // namespace klev::health::testing

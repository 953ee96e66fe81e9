// Socket listeners: TCP and UNIX-domain listening sockets whose accepted
// connections carry their local and remote addresses and, for UNIX-domain
// sockets, the caller's credentials taken at accept (SO_PEERCRED).
//
//   KLEV_ASSIGN_OR_RETURN(auto ln, base::Listen(ctx, "tcp", "localhost:0"));
//   KLEV_ASSIGN_OR_RETURN(base::Conn c, ln->Accept());
//   ln->Close();   // ends a pending Accept with ErrNetClosed
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"

namespace klev::base {

// The error for use of a closed listener or connection.
inline const Error ErrNetClosed = New("use of closed network connection");

// A network address: the network name ("tcp", "unix", …) and its textual
// form ("127.0.0.1:8443", "[::1]:80", "/run/x.sock").
struct NetAddr {
  std::string network;
  std::string address;
  const std::string& String() const { return address; }
  bool empty() const { return network.empty() && address.empty(); }
};

// The identity of the process at the other end of a UNIX-domain socket.
struct PeerCred {
  pid_t pid = -1;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
};

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// An accepted connection.
struct Conn {
  UniqueFd fd;
  NetAddr local;
  NetAddr remote;
  std::optional<PeerCred> cred;  // UNIX-domain sockets only
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Blocks for the next connection; ErrNetClosed once the listener is closed.
  virtual Result<Conn> Accept() = 0;
  virtual NetAddr Addr() const = 0;
  // Ends pending accepts; a second call returns ErrNetClosed.
  virtual Error Close() = 0;
};

using ListenerPtr = std::shared_ptr<Listener>;

// The longest queue of unaccepted connections the system lets a listener
// have: net.core.somaxconn, or SOMAXCONN where that is larger (listen
// clamps it to the limit in force). A connect flood then waits in a long
// queue instead of turning other clients away.
int MaxBacklog();

struct ListenConfig {
  // None: MaxBacklog().
  std::optional<int> backlog;
  // The mode of a UNIX-domain socket file (after bind); none keeps the umask's.
  std::optional<mode_t> socket_mode;
};

// Binds "tcp", "tcp4", "tcp6" (host:port; an empty host binds every
// address; "localhost" binds the loopback) or "unix" (a socket path; a
// stale socket file that nobody listens on is replaced, and the file is
// removed on Close). An ended context fails with its error.
Result<ListenerPtr> Listen(const Context& ctx, std::string_view network, std::string_view address,
                           const ListenConfig& config = {});

// Dials a UNIX-domain socket path; for tests and local clients. Without
// whileFull a connect to a server whose queue of unaccepted connections is
// full waits until there is room; with it, for that long at most, and then
// fails saying the queue stayed full (waited, if given, says whether the
// queue was full when the dial began). The connection blocks.
Result<UniqueFd> DialUnix(std::string_view path,
                          std::chrono::milliseconds whileFull = std::chrono::milliseconds(0),
                          bool* waited = nullptr);
// Dials host:port over TCP.
Result<UniqueFd> DialTCP(std::string_view address);

// The textual address of a socket address (host:port with brackets for
// IPv6, or the socket path).
std::string SockaddrString(const void* sa, socklen_t len);

}  // namespace klev::base

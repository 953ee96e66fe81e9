/*
 * Opens Unix and TCP stream sockets for listening and dialling, and turns socket addresses into
 * text. Listen picks the set-up by network name; both set-ups hand a listening descriptor to one
 * listener type, whose Accept waits on the socket together with a wake-up descriptor that Close
 * signals. Close then waits until no Accept is running before it closes the socket and removes its
 * file. Dialling a Unix path also serves the listening side, as the probe that tells a leftover
 * socket file from a live one.
 */
#include "base/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/file.h"
#include "base/format.h"

namespace klev::base {
namespace {

// Takes the error number as a value, so callers pass errno before any clean-up can change it.
Error OpError(std::string_view op, std::string_view network, std::string_view addr, int errnum) {
  return Errorf("%s %s %s: %w", op, network, addr, MakeError<ErrnoError>(errnum));
}

// Splits host:port, accepting "[v6]:port".
bool SplitHostPort(std::string_view s, std::string& host, std::string& port) {
  if (!s.empty() && s[0] == '[') {
    size_t end = s.find(']');
    // A port part must follow the bracket: "[::1]:80" gives "::1" and "80", "[::1]:" gives an
    // empty port, and "[::1]" is refused.
    if (end == std::string_view::npos || end + 1 >= s.size() || s[end + 1] != ':') return false;
    host = std::string(s.substr(1, end - 1));
    port = std::string(s.substr(end + 2));
    return true;
  }
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(s.substr(0, colon));
  // An IPv6 address without brackets is refused, since in "::1:80" the last part could belong to
  // either.
  if (host.find(':') != std::string::npos) return false;
  port = std::string(s.substr(colon + 1));
  return true;
}

// A listening socket that several threads may accept on while another closes it. mu_ guards
// closed_ and active_; the descriptors stay open for as long as active_ is above zero.
class SocketListener final : public Listener {
 public:
  SocketListener(UniqueFd fd, NetAddr addr, std::string unlink_path)
      : fd_(std::move(fd)),
        wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        addr_(std::move(addr)),
        unlink_path_(std::move(unlink_path)) {}
  ~SocketListener() override { (void)Close(); }

  Result<Conn> Accept() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return ErrNetClosed;
      // Counted under the same lock as the closed_ check, so Close either sees this call and waits
      // for it or has already turned it away.
      active_++;
    }
    Defer done([this] {
      std::lock_guard lock(mu_);
      if (--active_ == 0) cv_.notify_all();
    });
    while (true) {
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      int n = poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return OpError("accept", addr_.network, addr_.address, errno);
      }
      // Checked before the socket, so a close wins over a connection that is waiting at the same
      // moment.
      if (fds[1].revents) return ErrNetClosed;
      sockaddr_storage ss{};
      socklen_t len = sizeof(ss);
      int c = accept4(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
      if (c < 0) {
        // An interrupted call, or a client that gave up before it was accepted, is no failure of
        // the listener: wait for the next one.
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
        return OpError("accept", addr_.network, addr_.address, errno);
      }
      Conn conn;
      conn.fd = UniqueFd(c);
      conn.local = addr_;
      if (addr_.network == "unix") {
        // A client seldom binds its own Unix socket; the kernel then returns no more than the
        // address family, and the remote address stays empty.
        conn.remote = {"unix",
                       len > sizeof(sa_family_t) ? SockaddrString(&ss, len) : std::string()};
        // The kernel recorded these at connect time, so they name the process that connected, even
        // if it has since passed the descriptor on.
        ucred cr{};
        socklen_t crlen = sizeof(cr);
        if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cr, &crlen) == 0)
          conn.cred = PeerCred{cr.pid, cr.uid, cr.gid};
      } else {
        conn.remote = {addr_.network, SockaddrString(&ss, len)};
        // A listener on a wildcard address learns here which local address the client reached.
        sockaddr_storage ls{};
        socklen_t llen = sizeof(ls);
        if (getsockname(c, reinterpret_cast<sockaddr*>(&ls), &llen) == 0)
          conn.local = {addr_.network, SockaddrString(&ls, llen)};
      }
      return conn;
    }
  }

  NetAddr Addr() const override { return addr_; }

  Error Close() override {
    std::unique_lock lock(mu_);
    // A second Close changes nothing and reports ErrNetClosed; the destructor drops that error.
    if (closed_) return Errorf("close %s %s: %w", addr_.network, addr_.address, ErrNetClosed);
    closed_ = true;
    // An eventfd takes an eight-byte count. Nothing reads it back, so wake_ stays readable and
    // wakes each Accept that polls it, not just the first.
    uint64_t one = 1;
    (void)!write(wake_.get(), &one, sizeof(one));
    // The socket closes once no Accept still polls it.
    cv_.wait(lock, [&] { return active_ == 0; });
    fd_.Reset();
    if (!unlink_path_.empty()) unlink(unlink_path_.c_str());
    return {};
  }

 private:
  UniqueFd fd_;
  UniqueFd wake_;
  NetAddr addr_;
  std::string unlink_path_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  // Accept calls that have passed the closed_ check and not yet returned.
  int active_ = 0;
};

bool FillSockaddr(sockaddr_un& sun, const std::string& path) {
  sun = {};
  sun.sun_family = AF_UNIX;
  // The path must leave room for its closing zero, which the cleared structure supplies: with
  // Linux's 108 bytes, 107 characters fit.
  if (path.empty() || path.size() >= sizeof(sun.sun_path)) return false;
  std::memcpy(sun.sun_path, path.data(), path.size());
  return true;
}

// A socket file nobody answers on is left over from an earlier run.
bool IsStaleSocket(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a socket is never taken for a stale one.
  // The probe is a real connect: a live server sees a connection that closes again at once.
  return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && !DialUnix(path).ok();
}

// Moves the listening socket's file to its name unless that name is taken.
int PlaceSocketFile(const std::string& from, const std::string& to) {
  // The flag makes the move fail with EEXIST where a plain rename would silently replace the file.
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a second link fails as well when the
  // name is taken.
  if (link(from.c_str(), to.c_str()) != 0) return errno;
  unlink(from.c_str());
  return 0;
}

// The socket file appears under its name only once the socket listens with
// its final mode: a client that waits for the file finds a socket that
// answers, and never one that refuses it or has the umask's mode. The socket
// is bound and set up under a temporary name beside it and moved into place.
Result<ListenerPtr> ListenUnix(std::string_view path, const ListenConfig& config) {
  std::string p(path);
  sockaddr_un sun{};
  if (!FillSockaddr(sun, p)) return Errorf("listen unix %s: invalid socket path", path);
  // The process id keeps two processes apart and the serial two calls within one: "/run/a.sock" is
  // first bound as, say, "/run/a.sock.tmp42.0".
  static std::atomic<unsigned> serial{0};
  std::string tmp = p + ".tmp" + std::to_string(getpid()) + "." + std::to_string(serial++);
  sockaddr_un tmp_sun{};
  // A name at the length limit has no room for a temporary one: it is bound
  // in place, and appears before it listens.
  bool in_place = !FillSockaddr(tmp_sun, tmp);
  const std::string& bound = in_place ? p : tmp;
  const sockaddr_un& bound_sun = in_place ? sun : tmp_sun;
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return OpError("listen", "unix", path, errno);
  auto bind_once = [&] {
    return bind(fd.get(), reinterpret_cast<const sockaddr*>(&bound_sun), sizeof(bound_sun)) == 0
               ? 0
               : errno;
  };
  int err = bind_once();
  // For a temporary name this is a file left by an earlier process with the same id; in place it
  // is the socket's own name.
  if (err == EADDRINUSE && IsStaleSocket(bound)) {
    unlink(bound.c_str());
    err = bind_once();
  }
  if (err != 0) return OpError("listen", "unix", path, err);
  // Removes the file this call has bound. The error number arrives by value, so the unlink cannot
  // change what is reported.
  auto fail = [&](int e) {
    unlink(bound.c_str());
    return OpError("listen", "unix", path, e);
  };
  // Done before listen: until then a connect is refused, so even a socket bound in place lets
  // nobody in under the umask's mode.
  if (config.socket_mode && chmod(bound.c_str(), *config.socket_mode) != 0) return fail(errno);
  if (listen(fd.get(), config.backlog.value_or(MaxBacklog())) != 0) return fail(errno);
  if (!in_place) {
    err = PlaceSocketFile(tmp, p);
    // One removal and one more try. If another process takes the name in between, the second
    // EEXIST ends as an address in use.
    if (err == EEXIST && IsStaleSocket(p)) {
      unlink(p.c_str());
      err = PlaceSocketFile(tmp, p);
    }
    // Taken by a live socket or another file: as a bind to the name would.
    if (err == EEXIST) err = EADDRINUSE;
    if (err != 0) return fail(err);
  }
  // The listener gets the final name, both as its address and as the file to remove on Close.
  return ListenerPtr(std::make_shared<SocketListener>(std::move(fd), NetAddr{"unix", p}, p));
}

Result<ListenerPtr> ListenTCP(std::string_view network, std::string_view address,
                              const ListenConfig& config) {
  std::string host, port;
  if (!SplitHostPort(address, host, port))
    return Errorf("listen %s %s: missing port in address", network, address);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  hints.ai_family = network == "tcp4" ? AF_INET : network == "tcp6" ? AF_INET6 : AF_UNSPEC;
  // Resolved here without asking the resolver; plain "tcp" gets the IPv4 loopback address alone.
  if (host == "localhost") host = hints.ai_family == AF_INET6 ? "::1" : "127.0.0.1";
  // Port 0 lets the kernel pick a free port, which getsockname below reads back for the listener's
  // address.
  if (port.empty()) port = "0";
  addrinfo* res = nullptr;
  // No host together with AI_PASSIVE yields the wildcard addresses.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Errorf("listen %s %s: %s", network, address, gai_strerror(rc));
  Defer free_res([res] { freeaddrinfo(res); });
  // Without a host, the IPv6 wildcard comes first: it takes IPv4 too.
  std::vector<addrinfo*> order;
  for (addrinfo* ai = res; ai; ai = ai->ai_next)
    if (host.empty() && ai->ai_family == AF_INET6) order.push_back(ai);
  for (addrinfo* ai = res; ai; ai = ai->ai_next)
    if (!(host.empty() && ai->ai_family == AF_INET6)) order.push_back(ai);
  // Reported if the list holds no address to try; otherwise the last failure replaces it.
  int last = EADDRNOTAVAIL;
  for (addrinfo* ai : order) {
    UniqueFd fd(socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) {
      last = errno;
      continue;
    }
    int one = 1;
    // Lets a restarted server bind its port while old connections on it are still in TIME_WAIT.
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd.get(), config.backlog.value_or(MaxBacklog())) != 0) {
      // Read before fd goes out of scope, as closing the descriptor may change errno.
      last = errno;
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    NetAddr addr{std::string(network), SockaddrString(&ss, len)};
    return ListenerPtr(std::make_shared<SocketListener>(std::move(fd), addr, ""));
  }
  return OpError("listen", network, address, last);
}

}  // namespace

void UniqueFd::Reset(int fd) {
  // Closes the held descriptor first, so fd must not be the one already held.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string SockaddrString(const void* sa, socklen_t len) {
  auto* s = static_cast<const sockaddr*>(sa);
  char buf[INET6_ADDRSTRLEN] = {};
  if (s->sa_family == AF_INET) {
    auto* in = static_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf));
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (s->sa_family == AF_INET6) {
    auto* in6 = static_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf));
    // The brackets keep the address's colons apart from the port's, in the form SplitHostPort
    // reads.
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  if (s->sa_family == AF_UNIX) {
    auto* un = static_cast<const sockaddr_un*>(sa);
    // The kernel need not end sun_path with a zero, so len bounds the search. An abstract name
    // starts with a zero byte and gives an empty string.
    size_t n = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    return std::string(un->sun_path, strnlen(un->sun_path, n));
  }
  return "";
}

Result<ListenerPtr> Listen(const Context& ctx, std::string_view network, std::string_view address,
                           const ListenConfig& config) {
  // The context is looked at once, before any work; a cancellation after this point does not stop
  // the set-up.
  if (ctx.IsDone()) return ctx.Err();
  if (network == "unix") return ListenUnix(address, config);
  if (network == "tcp" || network == "tcp4" || network == "tcp6")
    return ListenTCP(network, address, config);
  return Errorf("listen %s %s: unknown network %s", network, address, network);
}

int MaxBacklog() {
  // Read once per process, on first use; a later change of the setting is not seen.
  static const int backlog = [] {
    int n = 0;
    if (FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "re")) {
      if (std::fscanf(f, "%d", &n) != 1) n = 0;
      std::fclose(f);
    }
    // If the file cannot be read, n is 0 and the constant stands. The kernel itself cuts a larger
    // backlog down to its limit.
    return std::max(n, SOMAXCONN);
  }();
  return backlog;
}

Result<UniqueFd> DialUnix(std::string_view path, std::chrono::milliseconds whileFull,
                          bool* waited) {
  if (waited) *waited = false;
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(sun.sun_path))
    return Errorf("dial unix %s: invalid socket path", path);
  std::memcpy(sun.sun_path, path.data(), path.size());
  // A blocking connect to a full queue waits, for as long as the send
  // time-out lets it: the kernel wakes it the moment the server takes a
  // connection off the queue, where a client that tried again later would
  // find the room taken by whoever fills the queue.
  int nonblock = whileFull.count() > 0 ? SOCK_NONBLOCK : 0;
  // With a wait allowed, the first connect does not block, so a full queue shows as EAGAIN and
  // *waited can report it.
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | nonblock, 0));
  if (!fd) return OpError("dial", "unix", path, errno);
  auto connect_once = [&] {
    int r;
    do r = connect(fd.get(), reinterpret_cast<sockaddr*>(&sun), sizeof(sun));
    while (r != 0 && errno == EINTR);
    return r == 0 ? 0 : errno;
  };
  int err = connect_once();
  if (err == 0 && !nonblock) return fd;
  // EAGAIN on the non-blocking try is the one error that leads on to the wait.
  if (err != 0 && (err != EAGAIN || !nonblock)) return OpError("dial", "unix", path, err);
  // Back to blocking, for the second connect as well as for the caller, who gets the same kind of
  // descriptor on either path.
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  if (err == 0) return fd;
  if (waited) *waited = true;
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 µs. A zero time-out would mean no limit, but whileFull is at
  // least 1 ms here.
  tv.tv_sec = static_cast<time_t>(whileFull.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(whileFull.count() % 1000 * 1000);
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  err = connect_once();
  // Clears the limit again, or it would also cut short the caller's later sends.
  tv = {};
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (err == EAGAIN)
    return Errorf("dial unix %s: the server's queue of connections stayed full for %s: %w", path,
                  std::to_string(whileFull.count()) + "ms", MakeError<ErrnoError>(EAGAIN));
  if (err != 0) return OpError("dial", "unix", path, err);
  return fd;
}

Result<UniqueFd> DialTCP(std::string_view address) {
  std::string host, port;
  if (!SplitHostPort(address, host, port))
    return Errorf("dial tcp %s: missing port in address", address);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Errorf("dial tcp %s: %s", address, gai_strerror(rc));
  Defer free_res([res] { freeaddrinfo(res); });
  // Stands when no socket could be made for any address, since that failure is skipped without
  // being recorded.
  int last = ECONNREFUSED;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    UniqueFd fd(socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) continue;
    // The first address that answers wins; the resolver's order decides which is tried first.
    if (connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) return fd;
    last = errno;
  }
  return OpError("dial", "tcp", address, last);
}

}  // namespace klev::base

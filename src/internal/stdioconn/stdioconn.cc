#include "internal/stdioconn/stdioconn.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/file.h"
#include "base/format.h"
#include "base/sync.h"

namespace klev::stdioconn {
namespace {

base::Error ErrnoErr(const char* op, int err) {
  return base::Errorf("%s: %w", op, base::MakeError<base::ErrnoError>(err));
}

base::Error CloseFd(base::UniqueFd& fd, const char* what) {
  int n = fd.Release();
  if (n < 0) return {};
  if (::close(n) != 0 && errno != EINTR) return ErrnoErr(what, errno);
  return {};
}

// Both streams are one socket: the runtime can take it as it is.
bool OneSocket(int r, int w) {
  struct stat a {}, b {};
  if (fstat(r, &a) != 0 || fstat(w, &b) != 0) return false;
  return S_ISSOCK(a.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Waits until fd is ready for events or stop is set; false on stop.
bool WaitReady(int fd, short events, int stop) {
  while (true) {
    pollfd fds[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents) return false;
    if (fds[0].revents) return true;
  }
}

constexpr size_t kChunk = 4096;  // a pipe takes this much whenever it polls writable

// The readable stream into our end of the pair, until its end.
void CopyToSocket(int r, int s, int stop) {
  uint8_t buf[kChunk];
  while (WaitReady(r, POLLIN, stop)) {
    ssize_t n = read(r, buf, sizeof(buf));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    size_t off = 0;
    while (off < static_cast<size_t>(n)) {
      ssize_t m = send(s, buf + off, static_cast<size_t>(n) - off, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (m < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN && WaitReady(s, POLLOUT, stop)) continue;
        return;
      }
      off += static_cast<size_t>(m);
    }
  }
  shutdown(s, SHUT_WR);  // the runtime reads the end of the stream
}

// Our end of the pair into the writable stream, until the runtime is done.
void CopyFromSocket(int s, int w, int stop) {
  // A closed reader makes a write fail with EPIPE instead of a signal.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  uint8_t buf[kChunk];
  while (WaitReady(s, POLLIN, stop)) {
    ssize_t n = recv(s, buf, sizeof(buf), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    size_t off = 0;
    while (off < static_cast<size_t>(n)) {
      if (!WaitReady(w, POLLOUT, stop)) return;
      ssize_t m = write(w, buf + off, static_cast<size_t>(n) - off);
      if (m < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return;
      }
      off += static_cast<size_t>(m);
    }
  }
}

class OneShotListener final : public base::Listener {
 public:
  explicit OneShotListener(ConnPtr conn) : conn_(std::move(conn)) {}

  ~OneShotListener() override {
    if (stop_) {
      uint64_t one = 1;
      (void)!write(stop_.get(), &one, sizeof(one));
    }
    if (watcher_.joinable()) watcher_.join();
  }

  base::Result<base::Conn> Accept() override {
    {
      std::lock_guard lock(mu_);
      if (!accepted_ && !done_.IsSet()) {
        auto fd = HandOut();
        if (!fd.ok()) return fd.error();
        accepted_ = true;
        base::Conn c;
        c.fd = std::move(*fd);
        c.local = c.remote = {kNetwork, kNetwork};
        return c;
      }
    }
    done_.Wait();
    return base::ErrNetClosed;
  }

  base::NetAddr Addr() const override { return {kNetwork, kNetwork}; }

  base::Error Close() override {
    bool was;
    {
      std::lock_guard lock(mu_);
      was = accepted_;
      accepted_ = true;
    }
    done_.Set();
    if (!was) return conn_->Close();
    return {};  // the holder of the handed-out connection owns it
  }

 private:
  // The socket the runtime serves, and the watch of its end. Runs under mu_.
  base::Result<base::UniqueFd> HandOut() {
    base::UniqueFd stop(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop) return ErrnoErr("eventfd", errno);
    base::UniqueFd out, watch, ours;
    if (OneSocket(conn_->ReadFd(), conn_->WriteFd())) {
      out = base::UniqueFd(fcntl(conn_->ReadFd(), F_DUPFD_CLOEXEC, 0));
      if (!out) return ErrnoErr("dup", errno);
      // The runtime's close does not end a duplicate; its shutdown and the
      // peer's close do.
      watch = base::UniqueFd(fcntl(out.get(), F_DUPFD_CLOEXEC, 0));
      if (!watch) return ErrnoErr("dup", errno);
    } else {
      int sv[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return ErrnoErr("socketpair", errno);
      out = base::UniqueFd(sv[0]);
      ours = base::UniqueFd(sv[1]);
    }
    stop_ = std::move(stop);
    int stopfd = stop_.get();
    if (ours) {
      int s = ours.get();
      int r = conn_->ReadFd(), w = conn_->WriteFd();
      toSocket_ = std::thread([=] { CopyToSocket(r, s, stopfd); });
      fromSocket_ = std::thread([=] { CopyFromSocket(s, w, stopfd); });
    }
    // Our end of the pair sees the runtime's close; the duplicate of a
    // shared socket sees its shutdown and the peer's end.
    watcher_ = std::thread([this, watch = std::move(watch), ours = std::move(ours), stopfd] {
      int fd = ours ? ours.get() : watch.get();
      while (true) {
        pollfd fds[2] = {{fd, POLLRDHUP, 0}, {stopfd, POLLIN, 0}};
        int n = poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      done_.Set();
      uint64_t one = 1;
      (void)!write(stopfd, &one, sizeof(one));
      if (toSocket_.joinable()) toSocket_.join();
      if (fromSocket_.joinable()) fromSocket_.join();
      (void)conn_->Close();  // the handed-out connection has ended
    });
    return out;
  }

  ConnPtr conn_;
  std::mutex mu_;
  bool accepted_ = false;
  base::Event done_;
  base::UniqueFd stop_;
  std::thread watcher_, toSocket_, fromSocket_;
};

}  // namespace

base::ReadResult Conn::Read(std::span<uint8_t> buffer) {
  if (buffer.empty()) return {};
  while (true) {
    ssize_t n = ::read(r_.get(), buffer.data(), buffer.size());
    if (n > 0) return {static_cast<size_t>(n), {}};
    if (n == 0) return {0, base::ErrEOF};
    if (errno == EINTR) continue;
    return {0, ErrnoErr("read stdio", errno)};
  }
}

base::Result<size_t> Conn::Write(std::span<const uint8_t> data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(w_.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoErr("write stdio", errno);
    }
    off += static_cast<size_t>(n);
  }
  return off;
}

base::Error Conn::Close() {
  std::call_once(closeOnce_, [this] {
    if (r_.get() == w_.get()) (void)r_.Release();  // one descriptor closes once
    base::Error we = CloseFd(w_, "close stdout");
    base::Error re = CloseFd(r_, "close stdin");
    closeErr_ = base::Join(we, re);
  });
  return closeErr_;
}

ConnPtr New(base::UniqueFd readable, base::UniqueFd writable) {
  return std::make_shared<Conn>(std::move(readable), std::move(writable));
}

base::ListenerPtr Listen(ConnPtr conn) { return std::make_shared<OneShotListener>(std::move(conn)); }

}  // namespace klev::stdioconn

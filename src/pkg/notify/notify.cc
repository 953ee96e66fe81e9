/*
 * Turns service state into sd_notify datagrams and sends them on one unconnected Unix socket. New
 * picks the notifier from the environment; the systemd one prepares its address and socket in the
 * constructor and keeps a failure there for the first send to report. Each call builds its text
 * with one of the message functions at the end and passes it to Send, where failures of either
 * kind end in at most one log line per notifier.
 */
#include "pkg/notify/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/file.h"
#include "base/format.h"
#include "vistrolix/logware/logware.h"

namespace klev::notify {

namespace {

class NoopNotifier final : public Notifier {
 public:
  void ExtendTimeout(base::Duration) override {}
  void Notify(State) override {}
  void Run(const base::Context&) override {}
  void Status(std::string_view) override {}
};

// Sends each notification as one datagram. The socket is non-blocking: a
// service manager that does not read its queue must not stall the agent.
class SystemdNotifier final : public Notifier {
 public:
  SystemdNotifier(std::string address, slog::Logger logger)
      : address_(std::move(address)), logger_(std::move(logger)) {
    setup_ = Setup();
  }
  ~SystemdNotifier() override {
    if (fd_ >= 0) ::close(fd_);
  }

  void ExtendTimeout(base::Duration d) override { Send(ExtendTimeoutMessage(d)); }
  void Notify(State state) override {
    std::string msg = StateMessage(state);
    // An unknown state has an empty message, which must not go out as an empty datagram.
    if (!msg.empty()) Send(msg);
  }
  void Run(const base::Context&) override {}
  void Status(std::string_view text) override { Send(StatusMessage(text)); }

 private:
  base::Error Setup() {
    if (address_.empty() || (address_[0] != '/' && address_[0] != '@'))
      return base::Errorf("unsupported notification socket address %q", address_);
    // At least one byte stays free; since addr_ starts zeroed, a path is NUL-terminated after the
    // copy.
    if (address_.size() >= sizeof addr_.sun_path)
      return base::Errorf("notification socket address %q is too long", address_);
    addr_.sun_family = AF_UNIX;
    std::memcpy(addr_.sun_path, address_.data(), address_.size());
    // "@name" is the abstract name "\0name".
    if (address_[0] == '@') addr_.sun_path[0] = '\0';
    // The exact length matters for abstract names, where each byte counts: "@ab" gives the path
    // offset plus 3, and the whole struct size would name another socket.
    addr_len_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return base::Errorf("creating notification socket: %w", base::ErrnoErr(errno));
    return {};
  }

  void Send(const std::string& msg) {
    base::Error err = setup_;
    if (!err) {
      ssize_t n = ::sendto(fd_, msg.data(), msg.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                           reinterpret_cast<const sockaddr*>(&addr_), addr_len_);
      if (n < 0) err = base::Errorf("sending to %s: %w", address_, base::ErrnoErr(errno));
    }
    // A success returns before the flag is touched; of several threads that fail, exchange gives
    // false to one alone, and that one logs.
    if (!err || logged_.exchange(true)) return;
    logger_.Warn(
        "failed sending a notification to the service manager; further failures will not be "
        "logged",
        logware::Error(err));
  }

  const std::string address_;
  slog::Logger logger_;
  sockaddr_un addr_{};
  socklen_t addr_len_ = 0;
  int fd_ = -1;
  // Written in the constructor and only read after it, so senders on several threads need no lock.
  base::Error setup_;
  std::atomic<bool> logged_{false};
};

slog::Logger OrDefault(const slog::Logger& logger) {
  return logger ? logger : logware::Logger(logware::WithName("notify"));
}

}  // namespace

std::shared_ptr<Notifier> Noop() {
  // One shared instance, so callers can compare a notifier with Noop() by pointer.
  static const std::shared_ptr<Notifier> noop = std::make_shared<NoopNotifier>();
  return noop;
}

std::shared_ptr<Notifier> New(const slog::Logger& logger) {
  const char* address = std::getenv("NOTIFY_SOCKET");
  if (address == nullptr || *address == '\0') return Noop();
  return NewSystemd(address, logger);
}

std::shared_ptr<Notifier> NewSystemd(std::string address, const slog::Logger& logger) {
  return std::make_shared<SystemdNotifier>(std::move(address), OrDefault(logger));
}

std::string StatusMessage(std::string_view text) {
  // The protocol is one assignment per line: a line break in the text must
  // not turn its rest into another assignment.
  std::string out = "STATUS=";
  for (char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
  return out;
}

std::string ExtendTimeoutMessage(base::Duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  // A negative duration becomes 0; 1500 ms gives 1500000.
  if (us < 0) us = 0;
  return base::Sprintf("EXTEND_TIMEOUT_USEC=%d", us);
}

std::string StateMessage(State state) {
  switch (state) {
    case State::Ready:
      return "READY=1";
    case State::Stopping:
      return "STOPPING=1";
    case State::Reloading: {
      // systemd pairs a reload with the monotonic time at which it began.
      timespec ts{};
      ::clock_gettime(CLOCK_MONOTONIC, &ts);
      // Widened before the multiplication; 12 s and 345678901 ns give 12345678.
      int64_t us = static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
      return base::Sprintf("RELOADING=1\nMONOTONIC_USEC=%d", us);
    }
  }
  return "";
}

}  // namespace klev::notify

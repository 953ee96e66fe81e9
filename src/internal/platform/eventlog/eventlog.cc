/*
 * Formats events and sends them as datagrams over a Unix socket to journald or a syslog daemon.
 * Opening a source fixes the backend for its lifetime, and each report is formatted for that
 * backend before both paths meet in SendDatagram. The socket is not connected; each send names the
 * destination path, so a vanished listener shows up as a failed report. A mutex covers the
 * descriptor, which Close may invalidate while other threads report. Journal entries too large for
 * a datagram go out a second time as a sealed memory file.
 */
#include "internal/platform/eventlog/eventlog.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/file.h"
#include "base/format.h"

namespace klev::eventlog {

namespace {

// Syslog severities, where a lower number is more urgent. Both backends use them, and the final
// return covers a value outside the enum.
int Priority(EventType type) {
  switch (type) {
    case EventType::Error:
      return 3;
    case EventType::Warning:
      return 4;
    case EventType::Information:
      return 6;
  }
  return 6;
}

bool IsSocket(const std::string& path) {
  // stat follows symbolic links, so a link to a socket is accepted; any stat failure counts as no
  // socket.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

void Field(std::string& out, std::string_view key, std::string_view value) {
  out.append(key);
  if (value.find('\n') == std::string_view::npos) {
    out += '=';
    out.append(value);
    out += '\n';
    return;
  }
  out += '\n';
  // The length is eight bytes, least significant first, whatever the host's byte order. A value of
  // 300 bytes (0x12C) is preceded by 2C 01 and six zero bytes.
  uint64_t n = value.size();
  for (int i = 0; i < 8; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  out.append(value);
  out += '\n';
}

// Owns a file descriptor for the length of a scope.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same descriptor twice.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

}  // namespace

base::Error RegisterSource(std::string_view) { return {}; }

std::string JournalDatagram(EventType type, uint32_t event_id, std::string_view source,
                            std::string_view text) {
  std::string out;
  out.reserve(text.size() + source.size() + 64);
  Field(out, "PRIORITY", std::to_string(Priority(type)));
  Field(out, "SYSLOG_IDENTIFIER", source);
  Field(out, "EVENT_ID", std::to_string(event_id));
  Field(out, "MESSAGE", text);
  return out;
}

base::Result<std::unique_ptr<Source>> Source::Open(std::string source, const Config& config) {
  Backend backend;
  std::string path;
  if (IsSocket(config.journal_socket)) {
    backend = Backend::Journal;
    path = config.journal_socket;
  } else if (IsSocket(config.syslog_socket)) {
    backend = Backend::Syslog;
    path = config.syslog_socket;
  } else {
    return base::Errorf("no journal and no syslog: neither %s nor %s is a socket", config.journal_socket,
                        config.syslog_socket);
  }
  sockaddr_un addr{};
  // Uses >= to leave room for the terminating NUL. SendDatagram copies the path without checking
  // its length and relies on this test.
  if (path.size() >= sizeof(addr.sun_path))
    return base::Errorf("log socket path %q is too long", path);
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("failed opening log socket: %w", base::ErrnoErr(errno));
  return std::unique_ptr<Source>(
      new Source(std::move(source), backend, std::move(path), fd, config.nonblocking));
}

Source::Source(std::string source, Backend backend, std::string path, int fd, bool nonblocking)
    : source_(std::move(source)),
      backend_(backend),
      path_(std::move(path)),
      nonblocking_(nonblocking),
      fd_(fd) {}

Source::~Source() { Close(); }

void Source::Close() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close, such as the destructor's, a no-op instead of closing a number the
  // process may have reused.
  fd_ = -1;
}

base::Error Source::Report(EventType type, uint32_t event_id, std::string_view text) {
  if (backend_ == Backend::Journal) return SendJournal(type, event_id, text);
  // The syslog line has no place for the event id, so it is dropped here.
  return SendSyslog(type, text);
}

base::Error Source::SendDatagram(std::string_view payload, int pass_fd) {
  // Held across the send, so Close cannot pull the descriptor away midway. In blocking mode a full
  // socket therefore also holds up other reporters and Close.
  std::lock_guard lock(mu_);
  if (fd_ < 0) return base::New("log source is closed");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  iovec iov{const_cast<char*>(payload.data()), payload.size()};
  msghdr msg{};
  msg.msg_name = &addr;
  // The extra byte is the NUL after the path, already present because addr is zero-initialized.
  msg.msg_namelen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_.size() + 1);
  msg.msg_iov = payload.empty() ? nullptr : &iov;
  msg.msg_iovlen = payload.empty() ? 0 : 1;
  // Ancillary data must be aligned for cmsghdr. CMSG_SPACE includes the trailing padding, while
  // cmsg_len below takes CMSG_LEN, without it.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (pass_fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &pass_fd, sizeof(int));
  }
  int flags = MSG_NOSIGNAL | (nonblocking_ ? MSG_DONTWAIT : 0);
  while (::sendmsg(fd_, &msg, flags) < 0) {
    if (errno == EINTR) continue;
    return base::ErrnoErr(errno);
  }
  return {};
}

base::Error Source::SendJournal(EventType type, uint32_t event_id, std::string_view text) {
  std::string dgram = JournalDatagram(type, event_id, source_, text);
  base::Error err = SendDatagram(dgram, -1);
  if (!err) return {};
  const auto* e = base::As<base::ErrnoError>(err);
  // Only the two size-related errors lead to the memory file. Anything else, including a closed
  // source, is returned at once.
  if (!e || (e->errnum() != EMSGSIZE && e->errnum() != ENOBUFS))
    return base::Errorf("failed writing to the journal: %w", err);
  // Too large for one datagram: the journal takes the fields from a sealed
  // memory file passed along.
  Fd mem(::memfd_create("journal-entry", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (mem.fd < 0) return base::Errorf("failed writing to the journal: %w", base::ErrnoErr(errno));
  std::string_view rest = dgram;
  while (!rest.empty()) {
    ssize_t n = ::write(mem.fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("failed writing to the journal: %w", base::ErrnoErr(errno));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Has to follow the last write, since F_SEAL_WRITE forbids more. The seals assure the receiver
  // that the contents and size can no longer change while it reads them.
  if (::fcntl(mem.fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) < 0)
    return base::Errorf("failed writing to the journal: %w", base::ErrnoErr(errno));
  // Closing mem on return does not harm the entry: the kernel keeps its own reference to a file in
  // transit.
  if (base::Error e2 = SendDatagram({}, mem.fd))
    return base::Errorf("failed writing to the journal: %w", e2);
  return {};
}

base::Error Source::SendSyslog(EventType type, std::string_view text) {
  // RFC 3164 as the local syslog daemon reads it, facility user.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
  // The number is facility times eight plus severity. User is facility 1, so an error gives 8 + 3
  // = 11, written "<11>".
  std::string line = base::Sprintf("<%d>%s %s[%d]: ", 8 + Priority(type), stamp, source_,
                                   static_cast<int>(::getpid()));
  line.append(text);
  if (base::Error err = SendDatagram(line, -1))
    return base::Errorf("failed writing to syslog: %w", err);
  return {};
}

}  // namespace klev::eventlog

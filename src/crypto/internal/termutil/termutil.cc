/*
 * Asks for a secret on a terminal device. ReadPassword copies the shared prompt context under its
 * mutex and hands over to ReadPasswordFrom, which opens the device twice, writes the prompt, has
 * ReadLineNoEcho collect the line and then erases the prompt. The wait covers both the terminal
 * and an eventfd that the context's end writes to. Clean-up hangs on destructors, whose reverse
 * order matters: mode restored, subscription dropped, eventfd closed.
 */
#include "crypto/internal/termutil/termutil.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/file.h"
#include "base/format.h"

namespace klev::termutil {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Sets fd_ to -1 so that the destructor does nothing after an explicit Close; a second close
  // could hit a descriptor number already reused.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Best effort: short writes and EINTR are carried on, any other failure is dropped, so a prompt
// that cannot be shown does not stop the read.
void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Puts the terminal's mode back when it goes, whatever the path out.
class RestoreMode {
 public:
  RestoreMode(int fd, const struct termios& mode) : fd_(fd), mode_(mode) {}
  ~RestoreMode() { ::tcsetattr(fd_, TCSANOW, &mode_); }
  RestoreMode(const RestoreMode&) = delete;
  RestoreMode& operator=(const RestoreMode&) = delete;

 private:
  int fd_;
  struct termios mode_;
};

// Reads one line with echo off; the terminal's mode is restored after it.
// The end of ctx wakes the wait through an eventfd.
base::Result<base::SecretBytes> ReadLineNoEcho(int fd, const std::string& device,
                                               const base::Context& ctx) {
  struct termios old_mode;
  if (::tcgetattr(fd, &old_mode) != 0) return base::PathErr("tcgetattr", device, errno);
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return base::Errorf("eventfd: %w", base::ErrnoErr(errno));
  base::Event done = ctx.Done();
  const int wake_fd = wake.get();
  const uint64_t sub = done.Subscribe([wake_fd] {
    uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  });
  struct Unsubscribe {
    base::Event& e;
    uint64_t id;
    ~Unsubscribe() { e.Unsubscribe(id); }
  } unsubscribe{done, sub};

  struct termios quiet = old_mode;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // ICANON leaves line editing such as backspace to the terminal driver, ISIG keeps Ctrl-C a
  // signal, and ICRNL turns the Enter key's '\r' into the '\n' that ends the loop.
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) return base::PathErr("tcsetattr", device, errno);
  RestoreMode restore(fd, old_mode);
  base::SecretBytes line(1024);
  size_t len = 0;
  while (true) {
    struct pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int ready = ::poll(p, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return base::Errorf("poll %s: %w", device, base::ErrnoErr(errno));
    // Tested before the terminal, so a cancelled prompt returns the error even when a line is
    // ready too.
    if (ctx.IsDone()) return ctx.Err();
    if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return base::PathErr("read", device, errno);
    // End of file counts as the end of the line: what was read so far is returned, possibly empty.
    if (n == 0 || c == '\n') break;
    // A full buffer doubles, 1024 to 2048 and so on; only the first len bytes count.
    if (len == line.size()) {
      base::SecretBytes bigger(line.size() * 2);
      std::copy(line.data(), line.data() + len, bigger.data());
      line = std::move(bigger);
    }
    line[len++] = static_cast<uint8_t>(c);
  }
  if (len > 0 && line[len - 1] == '\r') --len;
  line.Truncate(len);
  return line;
}

std::mutex prompt_mu;
base::Context& PromptContext() {
  // Allocated once and never freed, so it stays usable for threads that still run during process
  // exit.
  static auto* ctx = new base::Context(base::Background());
  return *ctx;
}

}  // namespace

void SetPromptContext(base::Context ctx) {
  std::lock_guard lock(prompt_mu);
  PromptContext() = std::move(ctx);
}

base::Result<base::SecretBytes> ReadPassword(std::string_view prompt) {
  base::Context ctx;
  {
    // Held just for the copy: the wait for a line can be long and must not block SetPromptContext.
    std::lock_guard lock(prompt_mu);
    ctx = PromptContext();
  }
  return ReadPasswordFrom(prompt, "/dev/tty", ctx);
}

base::Result<base::SecretBytes> ReadPasswordFrom(std::string_view prompt,
                                                 const std::string& device,
                                                 const base::Context& ctx) {
  Fd in(::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (in.get() < 0) return base::PathErr("open", device, errno);
  Fd out(::open(device.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
  if (out.get() < 0) return base::PathErr("open", device, errno);
  WriteAll(out.get(), std::string(prompt) + " ");
  auto line = ReadLineNoEcho(in.get(), device, ctx);
  // The prompt line disappears whatever the outcome.
  WriteAll(out.get(), "\r\n\x1b[F\x1b[K");
  out.Close();
  in.Close();
  return line;
}

}  // namespace klev::termutil

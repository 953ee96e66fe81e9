#include "crypto/internal/termutil/termutil.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"

namespace klev::termutil {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads one line with echo off; the terminal's mode is restored after it.
base::Result<base::SecretBytes> ReadLineNoEcho(int fd, const std::string& device) {
  struct termios old_mode;
  if (::tcgetattr(fd, &old_mode) != 0) return base::PathErr("tcgetattr", device, errno);
  struct termios quiet = old_mode;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) return base::PathErr("tcsetattr", device, errno);
  base::SecretBytes line(1024);
  size_t len = 0;
  base::Error err;
  while (true) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = base::PathErr("read", device, errno);
      break;
    }
    if (n == 0 || c == '\n') break;
    if (len == line.size()) {
      base::SecretBytes bigger(line.size() * 2);
      std::copy(line.data(), line.data() + len, bigger.data());
      line = std::move(bigger);
    }
    line[len++] = static_cast<uint8_t>(c);
  }
  ::tcsetattr(fd, TCSANOW, &old_mode);
  if (err) return err;
  if (len > 0 && line[len - 1] == '\r') --len;
  line.Truncate(len);
  return line;
}

}  // namespace

base::Result<base::SecretBytes> ReadPassword(std::string_view prompt) {
  return ReadPasswordFrom(prompt, "/dev/tty");
}

base::Result<base::SecretBytes> ReadPasswordFrom(std::string_view prompt,
                                                 const std::string& device) {
  Fd in(::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (in.get() < 0) return base::PathErr("open", device, errno);
  Fd out(::open(device.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
  if (out.get() < 0) return base::PathErr("open", device, errno);
  WriteAll(out.get(), std::string(prompt) + " ");
  auto line = ReadLineNoEcho(in.get(), device);
  // The prompt line disappears whatever the outcome.
  WriteAll(out.get(), "\r\n\x1b[F\x1b[K");
  out.Close();
  in.Close();
  return line;
}

}  // namespace klev::termutil

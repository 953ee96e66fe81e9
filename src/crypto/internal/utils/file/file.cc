/*
 * Reads and writes files in one go and words their failures alike. A named file is read by
 * base::ReadFile and loses its byte-order mark, while standard input goes through ReadFd as it is.
 * Errors pass through Inner, which strips the operation and path before the message adds the name
 * again; wrapping with %w keeps the cause open to base::Is.
 */
#include "crypto/internal/utils/file/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "base/format.h"
#include "crypto/internal/utils/utfbom/utfbom.h"

namespace klev::file {

namespace {

// The system's own error inside an operation-and-path error, so that the
// path is not named twice.
base::Error Inner(const base::Error& err) {
  if (auto* p = base::As<base::PathError>(err)) {
    auto causes = p->Unwrap();
    if (!causes.empty()) return causes.front();
  }
  return err;
}

base::Result<std::string> ReadFd(int fd, const std::string& path) {
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathErr("read", path, errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

base::Result<std::string> ReadFile(const std::string& name) {
  if (name == "-") {
    auto r = ReadFd(STDIN_FILENO, "/dev/stdin");
    if (!r.ok()) return base::Errorf("error reading %q: %w", "/dev/stdin", Inner(r.error()));
    return r;
  }
  auto r = base::ReadFile(name);
  if (!r.ok()) return base::Errorf("error reading %q: %w", name, Inner(r.error()));
  return std::string(utfbom::SkipBytes(*r).second);
}

base::Error WriteFile(const std::string& name, std::string_view data, mode_t perm) {
  auto fail = [&](std::string_view op, int errnum) {
    return base::Errorf("error writing %s: %w", name, Inner(base::PathErr(op, name, errnum)));
  };
  // O_NOFOLLOW makes open fail on a symbolic link as the last path component; links among the
  // directories before it are still followed.
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perm);
  if (fd < 0) return fail("open", errno);
  // Closes the descriptor on the error returns below.
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  // An existing file keeps its old mode through open; set it explicitly.
  if (::fchmod(fd, perm) != 0) return fail("chmod", errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  // Disarmed first, since the explicit close must be the only one; its result is checked because
  // some file systems report a failed write only then.
  closer.fd = -1;
  if (::close(fd) != 0) return fail("close", errno);
  return {};
}

}  // namespace klev::file

/*
 * Gets log bytes out: a descriptor write repeated until the kernel has taken all of them, and an
 * in-memory buffer that a mutex guards.
 */
#include "slog/writer.h"

#include <unistd.h>

#include <cerrno>

#include "base/file.h"

namespace klev::slog {

FdWriter::~FdWriter() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

base::Error FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoErr(errno);
    }
    // A short write is legal, so the rest goes round again.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

WriterPtr Stderr() {
  // Never deleted, so code that logs during static destruction still finds a live writer.
  static const auto* w = new WriterPtr(std::make_shared<FdWriter>(STDERR_FILENO));
  return *w;
}

base::Error BufferWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  buf_.append(data);
  return {};
}

std::string BufferWriter::String() const {
  std::lock_guard lock(mu_);
  return buf_;
}

void BufferWriter::Reset() {
  std::lock_guard lock(mu_);
  buf_.clear();
}

}  // namespace klev::slog

#include "base/regularfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/file.h"
#include "base/format.h"

namespace klev::base {

namespace {

std::string_view KindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "symbolic link";
  if (S_ISDIR(mode)) return "folder";
  if (S_ISFIFO(mode)) return "pipe";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "device";
  return "special file";
}

Error NotRegular(const std::filesystem::path& path, mode_t mode) {
  return MakeError<PathError>("open", path.string(),
                              Errorf("%w (%s)", ErrNotRegular, KindOf(mode)));
}

}  // namespace

Result<UniqueFd> OpenRegularFile(const std::filesystem::path& path, int flags, mode_t mode) {
  // Non-blocking so that a pipe without a reader cannot hold the open; a
  // truncation never reaches anything but a regular file.
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) {
    int e = errno;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      return NotRegular(path, st.st_mode);
    return PathErr("open", path, e);
  }
  UniqueFd owned(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return PathErr("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return NotRegular(path, st.st_mode);
  if (!(flags & O_NONBLOCK)) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return PathErr("open", path, errno);
  }
  return owned;
}

}  // namespace klev::base

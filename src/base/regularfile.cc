/*
 * Opens files on condition that they are regular, and reports what was found otherwise. Both
 * public functions end in OpenRegularFileAt, which opens without blocking and then checks the type
 * on the descriptor itself, so a rename in between cannot change the answer.
 * OpenRegularFileNoLinks first walks the parent folders one at a time, each opened relative to the
 * one before, so that a symbolic link anywhere in the path is refused.
 */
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

// The file name in dirfd (AT_FDCWD: the whole path); shown names it in
// errors.
Result<UniqueFd> OpenRegularFileAt(int dirfd, const char* name, const std::filesystem::path& shown,
                                   int flags, mode_t mode) {
  // Non-blocking so that a pipe without a reader cannot hold the open; a
  // truncation never reaches anything but a regular file.
  int fd = ::openat(dirfd, name, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) {
    // errno is saved because fstatat may overwrite it. The second look turns a bare failure, such
    // as the one O_NOFOLLOW gives on a link, into an error naming the kind of file.
    int e = errno;
    struct stat st;
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
      return NotRegular(shown, st.st_mode);
    return PathErr("open", shown, e);
  }
  // From here on owned closes the descriptor on every error return.
  UniqueFd owned(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return PathErr("stat", shown, errno);
  if (!S_ISREG(st.st_mode)) return NotRegular(shown, st.st_mode);
  // O_NONBLOCK was added for the open only, so it is cleared again unless the caller asked for it.
  if (!(flags & O_NONBLOCK)) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return PathErr("open", shown, errno);
  }
  return owned;
}

}  // namespace

Result<UniqueFd> OpenRegularFile(const std::filesystem::path& path, int flags, mode_t mode) {
  return OpenRegularFileAt(AT_FDCWD, path.c_str(), path, flags, mode);
}

Result<NoLinkFile> OpenRegularFileNoLinks(const std::filesystem::path& path, int flags,
                                          mode_t mode) {
  const std::filesystem::path name = path.filename();
  // A path such as "/a/b/" has an empty filename and names a folder, so it is refused before the
  // walk.
  if (name.empty() || name == "." || name == "..") return PathErr("open", path, EISDIR);
  UniqueFd folder(::open(path.is_absolute() ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return PathErr("open", path, errno);
  // Tracks the part of the path reached so far, so that an error names the folder or link that
  // stopped the walk.
  std::filesystem::path walked = path.is_absolute() ? "/" : "";
  for (const auto& part : path.parent_path().relative_path()) {
    if (part.empty() || part == ".") continue;
    walked /= part;
    // A link is opened as itself (O_PATH | O_NOFOLLOW) and then is no
    // folder: O_DIRECTORY refuses it.
    int next = ::openat(folder.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      int e = errno;
      struct stat st;
      if (::fstatat(folder.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        return MakeError<PathError>("open", path.string(),
                                    Errorf("%w (%s)", ErrLinkInPath, walked.string()));
      return PathErr("open", walked, e);
    }
    // The assignment closes the previous folder; only the deepest one stays open and is handed to
    // the caller with the file.
    folder = UniqueFd(next);
  }
  KLEV_ASSIGN_OR_RETURN(UniqueFd file, OpenRegularFileAt(folder.get(), name.c_str(), path, flags, mode));
  return NoLinkFile{.folder = std::move(folder), .name = name.string(), .file = std::move(file)};
}

}  // namespace klev::base

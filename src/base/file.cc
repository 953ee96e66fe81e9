#include "base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

#include "base/format.h"

namespace klev::base {

std::string ErrnoError::Message() const {
  char buf[256];
  const char* text = strerror_r(errnum_, buf, sizeof buf);
  std::string s = text ? text : "unknown error";
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

bool ErrnoError::Is(const Error& target) const {
  if (target == ErrNotExist) return errnum_ == ENOENT;
  if (target == ErrExist) return errnum_ == EEXIST || errnum_ == ENOTEMPTY;
  if (target == ErrPermission) return errnum_ == EACCES || errnum_ == EPERM;
  return false;
}

Error ErrnoErr(int errnum) { return MakeError<ErrnoError>(errnum); }

Error PathErr(std::string_view op, const std::filesystem::path& path, int errnum) {
  return MakeError<PathError>(std::string(op), path.string(), ErrnoErr(errnum));
}

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

Result<std::string> ReadFile(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return PathErr("open", path, errno);
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathErr("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

namespace {

// Whether name is one of our temporaries for target: ".<target>.tmp-" and
// eight hexadecimal digits.
bool IsTemporaryOf(std::string_view name, std::string_view target) {
  constexpr std::string_view kTag = ".tmp-";
  if (name.size() != 1 + target.size() + kTag.size() + 8 || name[0] != '.') return false;
  name.remove_prefix(1);
  if (name.substr(0, target.size()) != target) return false;
  name.remove_prefix(target.size());
  if (name.substr(0, kTag.size()) != kTag) return false;
  name.remove_prefix(kTag.size());
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Removes the temporaries that earlier writes of target left behind when the
// process died between creating and renaming them. Only regular files older
// than a minute go, so that a writer still at work keeps its own. Best effort:
// a temporary that cannot be removed costs space, not correctness.
void RemoveStaleTemporaries(const std::filesystem::path& dir, std::string_view target) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    ::close(dfd);
    return;
  }
  const time_t cutoff = ::time(nullptr) - 60;
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(d)) {
    if (!IsTemporaryOf(e->d_name, target)) continue;
    struct stat st;
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_mtime < cutoff) stale.emplace_back(e->d_name);
  }
  for (const auto& name : stale) ::unlinkat(dfd, name.c_str(), 0);
  ::closedir(d);
}

}  // namespace

Error WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // Before this write adds one more: a crash loop must not fill the folder.
  RemoveStaleTemporaries(dir, path.filename().string());
  std::random_device rd;
  std::filesystem::path tmp;
  int raw = -1;
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    tmp = dir / Sprintf(".%s.tmp-%08x", path.filename().string(), rd());
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw < 0 && errno != EEXIST) return PathErr("open", tmp, errno);
  }
  if (raw < 0) return PathErr("open", tmp, EEXIST);
  Fd fd(raw);
  auto fail = [&](std::string_view op, int errnum) {
    ::unlink(tmp.c_str());
    return PathErr(op, tmp, errnum);
  };
  // The mode is set explicitly so that the umask cannot widen or narrow it.
  if (::fchmod(fd.get(), mode) != 0) return fail("chmod", errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  if (::close(fd.release()) != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return MakeError<PathError>("rename", tmp.string() + " " + path.string(), ErrnoErr(e));
  }
  Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.get() >= 0) ::fsync(dirfd.get());
  return {};
}

}  // namespace klev::base

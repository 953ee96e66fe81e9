#include "base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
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

constexpr std::string_view kTempTag = ".tmp-";
constexpr size_t kTempDigits = 8;

bool IsHex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Removes one entry of dirfd when it is a regular-file temporary that no
// writer holds: the lock taken here succeeds only once the writer is gone.
bool RemoveIfAbandoned(int dirfd, const char* name) {
  // Nothing but a regular file is opened: a device or a pipe could answer.
  struct stat first;
  if (::fstatat(dirfd, name, &first, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(first.st_mode))
    return false;
  Fd fd(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  // Still the file that was locked: the name may have been taken over.
  struct stat now;
  if (::fstatat(dirfd, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
      now.st_ino != st.st_ino)
    return false;
  return ::unlinkat(dirfd, name, 0) == 0;
}

// Sweeps dirfd of the temporaries that match; with below, the folders under
// it too, down to a bound that no folder of ours comes near.
int Sweep(int dirfd, const std::function<bool(std::string_view)>& match, int below) {
  // A descriptor of its own: a duplicate would share, and move, the
  // caller's reading position in the folder.
  int own = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return 0;
  DIR* d = ::fdopendir(own);
  if (d == nullptr) {
    ::close(own);
    return 0;
  }
  std::vector<std::string> candidates, folders;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (match(name)) {
      candidates.emplace_back(name);
    } else if (below > 0 && (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN)) {
      folders.emplace_back(name);
    }
  }
  ::closedir(d);
  int removed = 0;
  for (const auto& name : candidates) removed += RemoveIfAbandoned(dirfd, name.c_str()) ? 1 : 0;
  for (const auto& name : folders) {
    Fd child(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (child.get() >= 0) removed += Sweep(child.get(), match, below - 1);
  }
  if (removed > 0) ::fsync(dirfd);
  return removed;
}

int SweepPath(const std::filesystem::path& dir, const std::function<bool(std::string_view)>& match,
              int below) {
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return 0;
  return Sweep(fd.get(), match, below);
}

}  // namespace

bool IsTemporaryName(std::string_view name) {
  // "." + a target of at least one character + ".tmp-" + the digits.
  if (name.size() < 1 + 1 + kTempTag.size() + kTempDigits || name[0] != '.') return false;
  std::string_view digits = name.substr(name.size() - kTempDigits);
  std::string_view tag = name.substr(name.size() - kTempDigits - kTempTag.size(), kTempTag.size());
  return tag == kTempTag && IsHex(digits);
}

bool IsTemporaryOf(std::string_view name, std::string_view target) {
  return name.size() == 1 + target.size() + kTempTag.size() + kTempDigits &&
         IsTemporaryName(name) && name.substr(1, target.size()) == target;
}

int SweepTemporariesAt(int dirfd) { return Sweep(dirfd, IsTemporaryName, 0); }

int SweepTemporaries(const std::filesystem::path& dir) { return SweepPath(dir, IsTemporaryName, 0); }

int SweepTemporariesOf(const std::filesystem::path& dir, std::string_view target) {
  return SweepPath(dir, [target](std::string_view n) { return IsTemporaryOf(n, target); }, 0);
}

int SweepTemporariesBelow(const std::filesystem::path& dir) {
  return SweepPath(dir, IsTemporaryName, 16);
}

Result<TempFile> TempFile::Create(const std::filesystem::path& target) {
  std::filesystem::path dir = target.parent_path();
  return create(AT_FDCWD, dir.empty() ? std::string() : (dir / "").string(),
                target.filename().string());
}

Result<TempFile> TempFile::CreateAt(int dirfd, std::string_view target) {
  return create(dirfd, "", target);
}

Result<TempFile> TempFile::create(int dirfd, const std::string& prefix, std::string_view target) {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = prefix + Sprintf(".%s.tmp-%08x", target, rd());
    Fd fd(::openat(dirfd, path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      if (errno == EEXIST) continue;
      return PathErr("open", path, errno);
    }
    // A sweep may have taken the file for a dead writer's between its
    // creation and this lock; it then has no name any more, and the next
    // name is tried.
    int rc;
    while ((rc = ::flock(fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    struct stat st;
    if (rc != 0 || ::fstat(fd.get(), &st) != 0) return PathErr("lock", path, errno);
    if (st.st_nlink == 0) continue;
    TempFile t;
    t.dirfd_ = dirfd;
    t.path_ = std::move(path);
    t.committed_ = false;
    t.lock_ = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
    if (t.lock_ < 0) return PathErr("open", t.path_, errno);
    t.fd_ = fd.release();
    return t;
  }
  return PathErr("open", prefix + Sprintf(".%s.tmp-*", target), EEXIST);
}

TempFile::TempFile(TempFile&& other) noexcept
    : dirfd_(other.dirfd_),
      path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      lock_(std::exchange(other.lock_, -1)),
      committed_(std::exchange(other.committed_, true)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    reset();
    dirfd_ = other.dirfd_;
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    lock_ = std::exchange(other.lock_, -1);
    committed_ = std::exchange(other.committed_, true);
  }
  return *this;
}

TempFile::~TempFile() { reset(); }

void TempFile::reset() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  // Removed while still locked, so that no sweep can have taken the name.
  if (!committed_ && !path_.empty()) ::unlinkat(dirfd_, path_.c_str(), 0);
  committed_ = true;
  if (lock_ >= 0) ::close(std::exchange(lock_, -1));
}

Error TempFile::Close() {
  if (fd_ < 0) return {};
  if (::close(std::exchange(fd_, -1)) != 0) return PathErr("close", path_, errno);
  return {};
}

Error WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // Before this write adds one more: a crash loop must not fill the folder.
  SweepTemporariesOf(dir, path.filename().string());
  KLEV_ASSIGN_OR_RETURN(TempFile tmp, TempFile::Create(path));
  auto fail = [&](std::string_view op, int errnum) { return PathErr(op, tmp.path(), errnum); };
  // The mode is set explicitly so that the umask cannot widen or narrow it.
  if (::fchmod(tmp.fd(), mode) != 0) return fail("chmod", errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(tmp.fd(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(tmp.fd()) != 0) return fail("sync", errno);
  KLEV_TRY(tmp.Close());
  if (::rename(tmp.path().c_str(), path.c_str()) != 0) {
    int e = errno;
    return MakeError<PathError>("rename", tmp.path() + " " + path.string(), ErrnoErr(e));
  }
  tmp.Committed();
  Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.get() >= 0) ::fsync(dirfd.get());
  return {};
}

}  // namespace klev::base

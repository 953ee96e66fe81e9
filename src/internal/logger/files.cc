/*
 * Turns a rotated log into an archive and prunes old archives. ArchiveLog builds the whole zip in
 * memory from the held descriptor before it creates a file, while RenameLog keeps the plain text
 * and moves the log itself. Both build names from ArchiveStem and Candidate, and Cleanup deletes
 * only names that IsArchiveName accepts, so the name format must change in both places together.
 * The log descriptor stays the caller's: it is never closed here, though zipping moves its
 * position.
 */
#include "internal/logger/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/file.h"
#include "base/format.h"

namespace klev::logger {

namespace {

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Uses lstat, so a dangling link also counts as a taken name.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The n-th candidate name: the stem, then the stem with "-n".
std::string Candidate(const std::string& stem, int n) {
  return n == 0 ? stem : stem + "-" + std::to_string(n);
}

// The text belongs to the error object, so it is copied before zip_error_fini releases it.
std::string ZipMessage(zip_error_t* err) {
  std::string msg = zip_error_strerror(err);
  zip_error_fini(err);
  return msg;
}

// Reads the error stored in the archive handle, so callers must build the message before
// zip_discard frees that handle.
base::Error ZipErr(std::string_view what, zip_t* za) {
  return base::Errorf("%s: %s", what, zip_strerror(za));
}

// The archive bytes for the open log file, built in memory.
base::Result<std::string> ZipBytes(int log_fd, const std::string& log_path) {
  struct stat st {};
  if (::fstat(log_fd, &st) != 0) return base::PathErr("stat", log_path, errno);
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* mem = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (!mem) return base::Errorf("failed creating archive: %s", ZipMessage(&err));
  // The opened archive takes over one reference and releases it in zip_close or zip_discard. This
  // extra one, dropped by the guard, keeps the finished bytes readable after the close.
  zip_source_keep(mem);
  struct MemGuard {
    zip_source_t* s;
    ~MemGuard() { zip_source_free(s); }
  } guard{mem};
  zip_t* za = zip_open_from_source(mem, ZIP_TRUNCATE, &err);
  if (!za) return base::Errorf("failed creating archive: %s", ZipMessage(&err));
  // A descriptor of the same open file, read from its start; the writer
  // only appends, so the shared position does not matter to it.
  FILE* fp = nullptr;
  if (::lseek(log_fd, 0, SEEK_SET) == 0) {
    // libzip closes the stream together with its source, so it gets a duplicate and the writer's
    // own descriptor stays open.
    int dup = ::fcntl(log_fd, F_DUPFD_CLOEXEC, 0);
    if (dup >= 0 && !(fp = ::fdopen(dup, "rb"))) ::close(dup);
  }
  if (!fp) {
    // Saved first, because zip_discard may overwrite errno.
    int e = errno;
    zip_discard(za);
    return base::Errorf("failed reading %s: %w", log_path, base::ErrnoErr(e));
  }
  zip_source_t* file = zip_source_filep_create(fp, 0, -1, &err);
  if (!file) {
    ::fclose(fp);
    zip_discard(za);
    return base::Errorf("failed reading %s: %s", log_path, ZipMessage(&err));
  }
  zip_int64_t idx = zip_file_add(za, BaseOf(log_path).c_str(), file, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    // The source is still ours when the add fails. Once it succeeds the archive owns it, and the
    // later error paths need only zip_discard.
    zip_source_free(file);
    base::Error e = ZipErr("failed adding log to archive", za);
    zip_discard(za);
    return e;
  }
  auto i = static_cast<zip_uint64_t>(idx);
  if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 0) != 0 ||
      zip_file_set_mtime(za, i, st.st_mtime, 0) != 0) {
    base::Error e = ZipErr("failed setting archive entry", za);
    zip_discard(za);
    return e;
  }
  // The log is read and compressed here, not when it was added, so read errors surface at this
  // point. A failed close leaves the handle valid, hence the discard.
  if (zip_close(za) != 0) {
    base::Error e = ZipErr("failed writing archive", za);
    zip_discard(za);
    return e;
  }
  zip_stat_t zst;
  zip_stat_init(&zst);
  if (zip_source_stat(mem, &zst) != 0 || !(zst.valid & ZIP_STAT_SIZE) || zip_source_open(mem) != 0)
    return base::New("failed reading archive from memory");
  std::string out(static_cast<size_t>(zst.size), '\0');
  zip_int64_t n = zip_source_read(mem, out.data(), out.size());
  zip_source_close(mem);
  // A short read counts as a failure, so a truncated archive is never returned.
  if (n < 0 || static_cast<size_t>(n) != out.size())
    return base::New("failed reading archive from memory");
  return out;
}

// A write may take only part of the data: if 4 of 10 bytes go out, the loop continues with the
// remaining 6. A call interrupted by a signal is repeated.
base::Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoErr(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::string_view UnitName(Unit unit) {
  switch (unit) {
    case Unit::System:
      return "system";
    case Unit::GUI:
      return "gui";
    case Unit::User:
    default:
      return "user";
  }
}

std::string LogFileName(Unit unit) { return "klev-agent-" + std::string(UnitName(unit)) + ".log"; }

// For example, "/var/log/klev-agent-user.log" at 1700000000 gives
// "/var/log/klev-agent-user-1700000000".
std::string ArchiveStem(const std::string& log_path, base::Time now) {
  std::string name = BaseOf(log_path);
  if (name.size() > 4 && name.ends_with(".log")) name.resize(name.size() - 4);
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return DirOf(log_path) + "/" + name + "-" + std::to_string(secs);
}

// Strips the name from the left, so "klev-agent-gui-1700000000-2.zip" loses its prefix, "gui-",
// the ten digits and "-2", and ".zip" remains. The live "klev-agent-gui.log" fails at the unit,
// which needs a trailing dash, so Cleanup cannot delete it.
bool IsArchiveName(std::string_view name) {
  constexpr std::string_view kPrefix = "klev-agent-";
  if (!name.starts_with(kPrefix)) return false;
  name.remove_prefix(kPrefix.size());
  bool unit = false;
  for (std::string_view u : {"system-", "user-", "gui-"}) {
    if (name.starts_with(u)) {
      name.remove_prefix(u.size());
      unit = true;
      break;
    }
  }
  if (!unit) return false;
  // Removes the leading digits from name, or leaves name untouched and fails when there are fewer
  // than min.
  auto digits = [&](size_t min) {
    size_t n = 0;
    while (n < name.size() && name[n] >= '0' && name[n] <= '9') ++n;
    if (n < min) return false;
    name.remove_prefix(n);
    return true;
  };
  if (!digits(8)) return false;
  if (name.starts_with("-")) {
    name.remove_prefix(1);
    if (!digits(1)) return false;
  }
  return name == ".zip" || name == ".log";
}

bool NamesFile(const std::string& path, int fd) {
  struct stat named {};
  struct stat held {};
  // Device and inode together identify a file; an inode number alone can recur on another file
  // system.
  return ::lstat(path.c_str(), &named) == 0 && ::fstat(fd, &held) == 0 &&
         named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

base::Result<std::string> ArchiveLog(int log_fd, const std::string& log_path, base::Time now) {
  KLEV_ASSIGN_OR_RETURN(std::string bytes, ZipBytes(log_fd, log_path));
  std::string stem = ArchiveStem(log_path, now);
  for (int n = 0; n < 1000; ++n) {
    std::string path = Candidate(stem, n) + ".zip";
    // O_EXCL makes the check and the creation one step, so a name taken in the meantime gives
    // EEXIST and the next candidate is tried.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return base::PathErr("open", path, errno);
    }
    base::Error err = WriteAll(fd, bytes);
    if (!err && ::fsync(fd) != 0) err = base::ErrnoErr(errno);
    // The descriptor is closed even after a failed write or sync, and the first error is the one
    // reported.
    if (::close(fd) != 0 && !err) err = base::ErrnoErr(errno);
    if (err) {
      ::unlink(path.c_str());
      return base::Errorf("failed writing archive %s: %w", path, err);
    }
    return path;
  }
  return base::Errorf("no free archive name for %s", stem);
}

base::Result<std::string> RenameLog(int log_fd, const std::string& log_path, base::Time now) {
  // A rename moves a link itself, not its target, but it must not take away
  // a name that is no longer the agent's file either.
  if (!NamesFile(log_path, log_fd))
    return base::Errorf("rename %s: the name no longer holds the open log file", log_path);
  std::string stem = ArchiveStem(log_path, now);
  for (int n = 0; n < 1000; ++n) {
    std::string path = Candidate(stem, n) + ".log";
    // A plain rename would silently replace an existing archive; the flag turns that case into
    // EEXIST.
    if (::renameat2(AT_FDCWD, log_path.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
      return path;
    if (errno == EEXIST) continue;
    if (errno == EINVAL || errno == ENOSYS) {
      // A file system without no-replace renames: claim the name with a link.
      if (Exists(path)) continue;
      // link never replaces a name, so one taken since the check above still gives EEXIST. The old
      // name is removed only after the new one exists, so the log always has a name.
      if (::link(log_path.c_str(), path.c_str()) != 0) {
        if (errno == EEXIST) continue;
        return base::PathErr("rename", log_path, errno);
      }
      ::unlink(log_path.c_str());
      return path;
    }
    return base::PathErr("rename", log_path, errno);
  }
  return base::Errorf("no free archive name for %s", stem);
}

base::Error Cleanup(const std::string& dir, int keep) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return base::PathErr("open", dir, errno);
  struct Entry {
    std::string name;
    int64_t mtime;
  };
  std::vector<Entry> found;
  std::vector<base::Error> errs;
  // Lookups and removals go through the opened folder, so they stay in it even if its path is
  // renamed. The descriptor belongs to d and is closed with it.
  int dfd = ::dirfd(d);
  while (true) {
    // readdir returns null both at the end and on failure; only a cleared errno tells them apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) errs.push_back(base::PathErr("readdir", dir, errno));
      break;
    }
    std::string name = e->d_name;
    if (!IsArchiveName(name)) continue;
    struct stat st {};
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      errs.push_back(base::PathErr("stat", dir + "/" + name, errno));
      continue;
    }
    // Only regular files: never a folder or a link that happens to match.
    if (!S_ISREG(st.st_mode)) continue;
    found.push_back({name, static_cast<int64_t>(st.st_mtime)});
  }
  // Converted to size_t, a negative keep would become huge and nothing would be removed; as 0 it
  // removes every archive.
  if (keep < 0) keep = 0;
  if (found.size() > static_cast<size_t>(keep)) {
    std::sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) {
      // Times are whole seconds, so ties are broken by name to keep the order fixed.
      return a.mtime != b.mtime ? a.mtime < b.mtime : a.name < b.name;
    });
    // With 7 archives and keep 5, the entries at index 0 and 1, the oldest two, are removed.
    size_t remove = found.size() - static_cast<size_t>(keep);
    for (size_t i = 0; i < remove; ++i) {
      if (::unlinkat(dfd, found[i].name.c_str(), 0) != 0)
        errs.push_back(base::PathErr("remove", dir + "/" + found[i].name, errno));
    }
  }
  ::closedir(d);
  return base::Join(errs);
}

}  // namespace klev::logger

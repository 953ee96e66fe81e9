// Files: errors that name the operation and path ("open /x: no such file or
// directory") and match ErrNotExist, ErrExist and ErrPermission; whole-file
// reads; and atomic writes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace klev::base {

inline const Error ErrNotExist = New("file does not exist");
inline const Error ErrExist = New("file already exists");
inline const Error ErrPermission = New("permission denied");

// An operating-system error number with its text ("no such file or
// directory"); matches the sentinels above where they fit.
class ErrnoError final : public ErrorValue {
 public:
  explicit ErrnoError(int errnum) : errnum_(errnum) {}
  std::string Message() const override;
  bool Is(const Error& target) const override;
  int errnum() const { return errnum_; }

 private:
  int errnum_;
};

// "op path: cause".
class PathError final : public ErrorValue {
 public:
  PathError(std::string op, std::string path, Error cause)
      : op_(std::move(op)), path_(std::move(path)), cause_(std::move(cause)) {}
  std::string Message() const override { return op_ + " " + path_ + ": " + cause_.Message(); }
  std::vector<Error> Unwrap() const override { return {cause_}; }
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }

 private:
  std::string op_;
  std::string path_;
  Error cause_;
};

Error ErrnoErr(int errnum);
Error PathErr(std::string_view op, const std::filesystem::path& path, int errnum);

Result<std::string> ReadFile(const std::filesystem::path& path);

// Writes data to a new temporary file in the same folder, sets its mode,
// syncs it and renames it over path, then syncs the folder. A symbolic link
// at path is replaced, never followed.
Error WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode);

// The temporary file of one atomic write: ".<target>.tmp-<8 hex digits>" in
// the target's folder, created exclusively with mode 0600 (whatever mode
// the target gets is set on it later) and held under an advisory lock
// (flock) until the object is dropped. The lock is what tells a sweep that
// its writer is still at work: a killed writer's lock is gone with it. The
// file is removed when dropped unless Committed was called after it was
// renamed or linked into place.
//
//   KLEV_ASSIGN_OR_RETURN(base::TempFile tmp, base::TempFile::Create(path));
//   ... write to tmp.fd(), fsync, tmp.Close() ...
//   if (::rename(tmp.path().c_str(), path.c_str()) != 0) ...;
//   tmp.Committed();
class TempFile {
 public:
  // The temporary for target, in its folder.
  static Result<TempFile> Create(const std::filesystem::path& target);
  // The temporary for the file named target in the open folder dirfd, which
  // must outlive the object; path() is then relative to dirfd.
  static Result<TempFile> CreateAt(int dirfd, std::string_view target);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  // The descriptor to write to; -1 after Close.
  int fd() const { return fd_; }
  // The path for calls relative to dirfd() (AT_FDCWD after Create).
  const std::string& path() const { return path_; }
  int dirfd() const { return dirfd_; }
  // Closes the write descriptor and reports its error; the lock stays.
  Error Close();
  // The file now lives under another name (or was removed): nothing to
  // remove when dropped.
  void Committed() { committed_ = true; }

 private:
  TempFile() = default;
  static Result<TempFile> create(int dirfd, const std::string& prefix, std::string_view target);
  void reset();

  int dirfd_ = -1;
  std::string path_;
  int fd_ = -1;
  int lock_ = -1;
  bool committed_ = true;
};

// Whether name is an atomic write's temporary (of any target, or of target).
bool IsTemporaryName(std::string_view name);
bool IsTemporaryOf(std::string_view name, std::string_view target);

// Removes the temporaries in a folder whose writers are gone (killed between
// creating and renaming them), all of them or those of one target. Only
// regular files are taken and a temporary still locked by a live writer
// stays. Best effort: a temporary that cannot be removed costs space, not
// correctness. Returns how many went.
int SweepTemporaries(const std::filesystem::path& dir);
int SweepTemporariesAt(int dirfd);
int SweepTemporariesOf(const std::filesystem::path& dir, std::string_view target);
// The same over a folder and every folder below it (symbolic links are not
// followed), for the folders a process owns at its start.
int SweepTemporariesBelow(const std::filesystem::path& dir);

}  // namespace klev::base

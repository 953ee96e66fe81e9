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

}  // namespace klev::base

// Operating-system errors beside PathError (file.h): an operation on two
// paths ("rename a b: file exists") and a failed system call
// ("getcwd: no such file or directory").
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace klev::base {

class LinkError final : public ErrorValue {
 public:
  LinkError(std::string op, std::string old_path, std::string new_path, Error cause)
      : op_(std::move(op)),
        old_(std::move(old_path)),
        new_(std::move(new_path)),
        cause_(std::move(cause)) {}
  std::string Message() const override {
    return op_ + " " + old_ + " " + new_ + ": " + cause_.Message();
  }
  std::vector<Error> Unwrap() const override { return {cause_}; }
  const std::string& op() const { return op_; }
  const std::string& old_path() const { return old_; }
  const std::string& new_path() const { return new_; }
  const Error& cause() const { return cause_; }

 private:
  std::string op_, old_, new_;
  Error cause_;
};

class SyscallError final : public ErrorValue {
 public:
  SyscallError(std::string syscall, Error cause)
      : syscall_(std::move(syscall)), cause_(std::move(cause)) {}
  std::string Message() const override { return syscall_ + ": " + cause_.Message(); }
  std::vector<Error> Unwrap() const override { return {cause_}; }
  const std::string& syscall() const { return syscall_; }
  const Error& cause() const { return cause_; }

 private:
  std::string syscall_;
  Error cause_;
};

}  // namespace klev::base

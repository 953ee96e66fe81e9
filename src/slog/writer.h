// Output streams of the handlers. A handler writes each line with one Write
// call under its lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace klev::slog {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data.
  virtual base::Error Write(std::string_view data) = 0;
  // The file descriptor when the stream is a file, else -1.
  virtual int Fd() const { return -1; }
};

using WriterPtr = std::shared_ptr<Writer>;

// A file descriptor; closed on destruction when owned.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd, bool owned = false) : fd_(fd), owned_(owned) {}
  ~FdWriter() override;
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;

  base::Error Write(std::string_view data) override;
  int Fd() const override { return fd_; }

 private:
  int fd_;
  bool owned_;
};

// The process's standard error.
WriterPtr Stderr();

// A memory buffer; safe for concurrent use.
class BufferWriter final : public Writer {
 public:
  base::Error Write(std::string_view data) override;
  std::string String() const;
  void Reset();

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

// Drops everything.
class NullWriter final : public Writer {
 public:
  base::Error Write(std::string_view) override { return {}; }
};

}  // namespace klev::slog

// The stream behind a log file. Logging threads only copy each line into a
// pooled buffer and queue it; one writer task per file writes the lines,
// rotates the file into a zip archive when it would reach its limit, and
// reopens it when it could not be opened: after the quiet time, and where
// the next rotation would have been due. Failures go to the error logger
// (the console), never into the file itself, each once while the file
// stays closed.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/result.h"
#include "slog/slog.h"

namespace klev::logger {

struct RotatorConfig {
  int64_t max_size = 10485760;  // 10 MiB
  size_t queue = 32;
  int keep = 20;  // archives kept by the clean-up before each rotation
  // How long a closed log file waits before it is opened again: after that
  // many quiet seconds, and also while lines keep arriving.
  base::Duration reopen_after = std::chrono::seconds(60);
  // How long a logging thread waits for room in a full queue before the
  // line is dropped (and counted); a stuck disk must not stop the agent.
  base::Duration queue_wait = std::chrono::milliseconds(100);
};

class LogRotator final : public slog::Writer {
 public:
  // Opens (or creates, 0600) the log file for appending; the header starts
  // every file that a rotation begins. The file, here and at every reopen,
  // must be a regular file: a symbolic link, pipe or device at the path is
  // refused (base::ErrNotRegular), since the folder may be writable by
  // others.
  static base::Result<std::shared_ptr<LogRotator>> Open(std::string path, std::string header,
                                                        RotatorConfig config, slog::Logger err_log);
  ~LogRotator() override;
  LogRotator(const LogRotator&) = delete;
  LogRotator& operator=(const LogRotator&) = delete;

  // Starts the writer task; it writes until the queue is closed and empty,
  // also after ctx ends.
  void Start(const base::Context& ctx);

  // Queues one line; never touches the disk.
  base::Error Write(std::string_view data) override;

  // Closes the queue, lets the writer task write out what is queued, then
  // syncs and closes the file. Later calls return no error; later writes
  // fail.
  base::Error Close();

  const std::string& path() const { return path_; }

 private:
  using Buffer = std::unique_ptr<std::string>;

  LogRotator(std::string path, std::string header, RotatorConfig config, slog::Logger err_log,
             int fd, int64_t size);

  void Run(base::Context ctx);
  void Flush(Buffer buf);
  base::Error Rotate();
  base::Error OpenFile();
  void Reopen();
  void MaybeReopen(std::chrono::steady_clock::time_point now);
  void ReportDropped();
  Buffer Acquire();
  void Release(Buffer buf);

  const std::string path_;
  const std::string header_;
  const RotatorConfig config_;
  const slog::Logger err_log_;

  // Owned by the writer task once it runs.
  int fd_ = -1;
  int64_t curr_size_ = 0;
  std::chrono::steady_clock::time_point next_reopen_{};
  // While no file is open: the lines lost, the bytes they held since the
  // last try, and whether the failed try was said.
  uint64_t lost_lines_ = 0;
  int64_t lost_bytes_ = 0;
  bool reopen_reported_ = false;

  base::Channel<Buffer> queue_;
  std::mutex pool_mu_;
  std::vector<Buffer> pool_;
  std::atomic<bool> overflowing_{false};
  std::atomic<uint64_t> dropped_{0};

  std::mutex close_mu_;
  bool started_ = false;
  bool closed_ = false;
  std::thread writer_;
  base::Error close_err_;
};

}  // namespace klev::logger

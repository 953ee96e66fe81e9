#include "internal/logger/rotator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "base/format.h"
#include "base/regularfile.h"
#include "internal/logger/files.h"
#include "vistrolix/logware/logware.h"

namespace klev::logger {

namespace {

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Buffers bigger than this are not kept in the pool.
constexpr size_t kMaxPooled = 64 * 1024;

}  // namespace

// Readable as well: a rotation archives the file it holds, not a path.
constexpr int kOpenFlags = O_RDWR | O_APPEND | O_CREAT;

base::Result<std::shared_ptr<LogRotator>> LogRotator::Open(std::string path, std::string header,
                                                           RotatorConfig config,
                                                           slog::Logger err_log) {
  KLEV_ASSIGN_OR_RETURN(base::UniqueFd owned, base::OpenRegularFile(path, kOpenFlags, 0600));
  struct stat st {};
  if (::fstat(owned.get(), &st) != 0) return base::PathErr("stat", path, errno);
  int fd = owned.Release();
  if (config.max_size <= 0) config.max_size = RotatorConfig{}.max_size;
  if (config.reopen_after <= base::Duration::zero())
    config.reopen_after = RotatorConfig{}.reopen_after;
  if (config.queue == 0) config.queue = RotatorConfig{}.queue;
  return std::shared_ptr<LogRotator>(new LogRotator(std::move(path), std::move(header), config,
                                                    std::move(err_log), fd, st.st_size));
}

LogRotator::LogRotator(std::string path, std::string header, RotatorConfig config,
                       slog::Logger err_log, int fd, int64_t size)
    : path_(std::move(path)),
      header_(std::move(header)),
      config_(config),
      err_log_(std::move(err_log)),
      fd_(fd),
      curr_size_(size),
      queue_(config.queue) {}

LogRotator::~LogRotator() { (void)Close(); }

void LogRotator::Start(const base::Context& ctx) {
  std::lock_guard lock(close_mu_);
  if (started_ || closed_) return;
  started_ = true;
  writer_ = std::thread([this, ctx] { Run(ctx); });
}

LogRotator::Buffer LogRotator::Acquire() {
  {
    std::lock_guard lock(pool_mu_);
    if (!pool_.empty()) {
      Buffer b = std::move(pool_.back());
      pool_.pop_back();
      return b;
    }
  }
  return std::make_unique<std::string>();
}

void LogRotator::Release(Buffer buf) {
  if (buf->capacity() > kMaxPooled) return;
  buf->clear();
  std::lock_guard lock(pool_mu_);
  if (pool_.size() < config_.queue + 4) pool_.push_back(std::move(buf));
}

base::Error LogRotator::Write(std::string_view data) {
  if (data.empty()) return {};
  Buffer buf;
  try {
    buf = Acquire();
    buf->assign(data);
  } catch (const std::exception& e) {
    return base::Errorf("failed acquiring buffer: %s", e.what());
  }
  if (queue_.TrySend(std::move(buf))) return {};
  // TrySend drops the value when it fails; make the line again.
  if (queue_.Closed()) return base::New("log file is closed");
  if (!overflowing_.load(std::memory_order_relaxed)) {
    buf = Acquire();
    buf->assign(data);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), config_.queue_wait);
    base::Error err = queue_.Send(ctx, std::move(buf));
    cancel();
    if (!err) return {};
    if (base::Is(err, base::ErrClosedChannel)) return base::New("log file is closed");
    // The writer is stuck: drop lines at once until it takes one again.
    overflowing_.store(true, std::memory_order_relaxed);
  }
  dropped_.fetch_add(1, std::memory_order_relaxed);
  return base::New("log queue is full: line dropped");
}

void LogRotator::ReportDropped() {
  overflowing_.store(false, std::memory_order_relaxed);
  if (uint64_t n = dropped_.exchange(0, std::memory_order_relaxed))
    err_log_.Error("log queue was full; lines were dropped", "file", path_, "dropped", n);
}

void LogRotator::Run(base::Context ctx) {
  base::Notifier n;
  n.Watch(queue_);
  n.Watch(ctx.Done());
  auto quiet_deadline = std::chrono::steady_clock::now() + config_.reopen_after;
  bool draining = false;  // the context ended: no more timers
  while (true) {
    uint64_t gen = n.Generation();
    bool closed = false;
    if (auto buf = queue_.TryReceive(&closed)) {
      ReportDropped();
      Flush(std::move(*buf));
      quiet_deadline = std::chrono::steady_clock::now() + config_.reopen_after;
      continue;
    }
    if (closed) break;
    if (!draining && ctx.IsDone()) draining = true;
    auto now = std::chrono::steady_clock::now();
    if (!draining && now >= quiet_deadline) {
      if (fd_ < 0) Reopen();
      quiet_deadline = now + config_.reopen_after;
      continue;
    }
    if (draining)
      n.WaitChange(gen);
    else
      n.WaitChange(gen, quiet_deadline);
  }
  ReportDropped();
  if (fd_ >= 0) {
    base::Error err;
    if (::fsync(fd_) != 0 && errno != EINVAL) err = base::PathErr("sync", path_, errno);
    if (::close(fd_) != 0 && !err) err = base::PathErr("close", path_, errno);
    fd_ = -1;
    close_err_ = err;
  }
}

void LogRotator::MaybeReopen(std::chrono::steady_clock::time_point now) {
  if (fd_ >= 0 || now < next_reopen_) return;
  Reopen();
}

void LogRotator::Reopen() {
  auto opened = base::OpenRegularFile(path_, kOpenFlags, 0600);
  next_reopen_ = std::chrono::steady_clock::now() + config_.reopen_after;
  lost_bytes_ = 0;
  // Said once while the file stays closed: a link planted at the name
  // would otherwise bring the same line at every try.
  if (!opened.ok()) {
    if (!reopen_reported_)
      err_log_.Error("failed to reopen log file", logware::Error(opened.error()));
    reopen_reported_ = true;
    return;
  }
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0) {
    if (!reopen_reported_)
      err_log_.Error("failed to stat log file during reopen",
                     logware::Error(base::PathErr("stat", path_, errno)));
    reopen_reported_ = true;
    return;
  }
  fd_ = opened->Release();
  curr_size_ = st.st_size;
  reopen_reported_ = false;
  if (lost_lines_ > 0)
    err_log_.Warn("log file reopened; lines were lost while it was not open", "file", path_,
                  "lost", lost_lines_);
  lost_lines_ = 0;
}

base::Error LogRotator::OpenFile() {
  KLEV_ASSIGN_OR_RETURN(base::UniqueFd opened, base::OpenRegularFile(path_, kOpenFlags, 0600));
  struct stat st {};
  if (::fstat(opened.get(), &st) != 0) return base::PathErr("stat", path_, errno);
  fd_ = opened.Release();
  curr_size_ = st.st_size;
  return {};
}

base::Error LogRotator::Rotate() {
  auto now = std::chrono::system_clock::now();
  auto fail = [&](base::Error err) {
    next_reopen_ = std::chrono::steady_clock::now() + config_.reopen_after;
    return err;
  };
  auto archived = ArchiveLog(fd_, path_, now);
  if (archived.ok() && NamesFile(path_, fd_)) {
    // Emptied through the descriptor: whatever the name holds now is
    // never truncated.
    if (::ftruncate(fd_, 0) != 0) {
      base::Error err = base::PathErr("truncate", path_, errno);
      ::close(fd_);
      fd_ = -1;
      return fail(err);
    }
    curr_size_ = 0;
  } else {
    if (!archived.ok()) {
      err_log_.Error("failed to archive log during rotation", logware::Error(archived.error()));
      auto renamed = RenameLog(fd_, path_, now);
      // Not renamed: the file is opened again for appending, with its lines,
      // and the next line tries again.
      if (!renamed.ok())
        err_log_.Error("failed to rename log during rotation", logware::Error(renamed.error()));
    }
    // Renamed, not renamed, or archived after the name was taken over: the
    // name is opened afresh for appending, and only as a regular file.
    ::close(fd_);
    fd_ = -1;
    if (base::Error err = OpenFile()) return fail(err);
  }
  if (!header_.empty()) {
    std::string_view rest = header_;
    while (!rest.empty()) {
      ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
  return {};
}

void LogRotator::Flush(Buffer buf) {
  auto len = static_cast<int64_t>(buf->size());
  MaybeReopen(std::chrono::steady_clock::now());
  // Closed, the file is also tried again where the next rotation would
  // have been due, had the lost lines been written.
  if (fd_ < 0 && lost_bytes_ + len >= config_.max_size) Reopen();
  if (fd_ < 0) {
    // One line for the whole time the file stays closed; the count of
    // lost lines comes with the reopen.
    if (lost_lines_++ == 0) err_log_.Error("unable to flush log, file is not open", "file", path_);
    lost_bytes_ += len;
    Release(std::move(buf));
    return;
  }
  // An empty file has nothing to archive, however long the line.
  if (curr_size_ > 0 && curr_size_ + len >= config_.max_size) {
    (void)Cleanup(DirOf(path_), config_.keep);
    if (base::Error err = Rotate()) {
      err_log_.Error("failed rotating log", logware::Error(err));
      Release(std::move(buf));
      return;
    }
  }
  std::string_view rest = *buf;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err_log_.Error("failed writing log", logware::Error(base::PathErr("write", path_, errno)));
      break;
    }
    curr_size_ += n;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  Release(std::move(buf));
}

base::Error LogRotator::Close() {
  std::lock_guard lock(close_mu_);
  if (closed_) return {};
  closed_ = true;
  queue_.Close();
  if (started_) {
    writer_.join();
    return close_err_;
  }
  // Never started: nothing queued reached the file; close it here.
  base::Error err;
  if (fd_ >= 0) {
    if (::fsync(fd_) != 0 && errno != EINVAL) err = base::PathErr("sync", path_, errno);
    if (::close(fd_) != 0 && !err) err = base::PathErr("close", path_, errno);
    fd_ = -1;
  }
  return err;
}

}  // namespace klev::logger

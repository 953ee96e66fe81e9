#include "internal/connserve/connserve.h"

#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "vistrolix/logware/logware.h"

namespace klev::connserve {

namespace {

// Closes since the allocator last gave memory back, after which it does
// so again even while connections stay open.
constexpr size_t kTrimAfterCloses = 64;

// After this many polls in a row that found nothing, a reader skips the
// next 2^n - 1 polls.
constexpr int kMaxMissedPolls = 6;

bool outOfResources(const base::Error& err) {
  const auto* e = base::As<base::ErrnoError>(err);
  if (!e) return false;
  int n = e->errnum();
  return n == EMFILE || n == ENFILE || n == ENOBUFS || n == ENOMEM;
}

}  // namespace

// ---------------------------------------------------------------------------
// Admission.

struct Admission::Ticket::State {
  std::mutex mu;
  size_t open = 0;
  size_t shared = 0;  // of open, those of other uids
  std::map<std::optional<uid_t>, size_t> byUID;
  size_t closedSinceTrim = 0;
};

Admission::Admission(Limits limits, base::FdBudget* budget)
    : limits_(limits), budget_(budget), st_(std::make_shared<Ticket::State>()) {}

std::optional<Admission::Ticket> Admission::Admit(std::optional<uid_t> uid) {
  bool privileged = uid && Privileged(*uid);
  std::lock_guard lock(st_->mu);
  if (st_->open >= limits_.total) return std::nullopt;
  if (!privileged) {
    size_t shared = limits_.total > limits_.reserve ? limits_.total - limits_.reserve : 0;
    if (st_->shared >= shared) return std::nullopt;
    auto it = st_->byUID.find(uid);
    if (it != st_->byUID.end() && it->second >= limits_.perUID) return std::nullopt;
  }
  auto hold = budget_->Take(uid);
  if (!hold) return std::nullopt;
  if (!privileged) ++st_->shared;
  ++st_->open;
  ++st_->byUID[uid];
  return Ticket(st_, uid, privileged, std::move(*hold));
}

size_t Admission::open() const {
  std::lock_guard lock(st_->mu);
  return st_->open;
}

Admission::Ticket::Ticket(std::shared_ptr<State> st, std::optional<uid_t> uid, bool privileged,
                          base::FdBudget::Hold hold)
    : st_(std::move(st)), hold_(std::move(hold)), uid_(uid), privileged_(privileged) {}

Admission::Ticket& Admission::Ticket::operator=(Ticket&& o) noexcept {
  if (this != &o) {
    release();
    st_ = std::move(o.st_);
    hold_ = std::move(o.hold_);
    uid_ = o.uid_;
    privileged_ = o.privileged_;
  }
  return *this;
}

Admission::Ticket::~Ticket() { release(); }

void Admission::Ticket::release() {
  if (!st_) return;
  bool trim = false;
  {
    std::lock_guard lock(st_->mu);
    --st_->open;
    if (!privileged_) --st_->shared;
    auto it = st_->byUID.find(uid_);
    if (it != st_->byUID.end() && --it->second == 0) st_->byUID.erase(it);
    ++st_->closedSinceTrim;
    if (st_->open == 0 || st_->closedSinceTrim >= kTrimAfterCloses) {
      st_->closedSinceTrim = 0;
      trim = true;
    }
  }
  st_.reset();
  hold_.reset();
  // Connection threads allocate from arenas of their own, which keep what
  // a burst of connections freed unless asked to give it back.
  if (trim) ::malloc_trim(0);
}

// ---------------------------------------------------------------------------
// Accept.

base::Result<base::Conn> Accept(const base::Context& ctx, base::Listener& listener,
                                const slog::Logger& logger, const Limits& limits) {
  auto pause = std::chrono::milliseconds(10);
  bool paused = false;
  for (;;) {
    auto conn = listener.Accept();
    if (conn.ok()) {
      if (paused) logger.Info("accepting connections again");
      timeval tv{};
      tv.tv_sec = static_cast<time_t>(limits.writeTimeout.count() / 1000);
      tv.tv_usec = static_cast<suseconds_t>(limits.writeTimeout.count() % 1000 * 1000);
      (void)::setsockopt(conn->fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      return conn;
    }
    if (!outOfResources(conn.error()) || ctx.IsDone()) return conn;
    if (!paused)
      logger.Warn("pausing accepting connections: out of descriptors or memory",
                  logware::Error(conn.error()));
    paused = true;
    // The connection stays queued; a descriptor freed by any connection
    // that ends lets it in.
    ctx.Done().WaitFor(pause);
    pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::seconds(1));
  }
}

// ---------------------------------------------------------------------------
// FrameReader.

FrameReader::FrameReader(int fd, Framing framing, std::chrono::milliseconds timeout,
                         std::chrono::microseconds pollBeforeSleep)
    : fd_(fd),
      framing_(std::move(framing)),
      timeout_(timeout),
      poll_(pollBeforeSleep),
      preambleLeft_(framing_.preamble) {
  header_.reserve(framing_.header);
}

bool FrameReader::insideFrame() const {
  if (preambleLeft_ > 0) return preambleLeft_ < framing_.preamble;
  return !header_.empty() || bodyLeft_ > 0;
}

void FrameReader::consumed(std::span<const uint8_t> data) {
  if (framing_.header == 0) return;  // no frames to follow
  while (!data.empty()) {
    if (!insideFrame()) frameStart_ = std::chrono::steady_clock::now();
    if (preambleLeft_ > 0) {
      size_t n = std::min(preambleLeft_, data.size());
      preambleLeft_ -= n;
      data = data.subspan(n);
      continue;
    }
    if (bodyLeft_ > 0) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(bodyLeft_, data.size()));
      bodyLeft_ -= n;
      data = data.subspan(n);
      continue;
    }
    size_t n = std::min(framing_.header - header_.size(), data.size());
    header_.insert(header_.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
    data = data.subspan(n);
    if (header_.size() == framing_.header) {
      // The body, if any, belongs to the frame the header began.
      bodyLeft_ = framing_.rest ? framing_.rest(header_) : 0;
      header_.clear();
    }
  }
}

base::Result<size_t> FrameReader::Read(std::span<uint8_t> buf) {
  for (;;) {
    if (insideFrame()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          frameStart_ + timeout_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) return ErrFrameTimeout;
      pollfd p{fd_, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 60000)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Errorf("waiting for the rest of a frame: %w", base::ErrnoErr(errno));
      if (n == 0) continue;  // the time left is checked above
    }
    ssize_t r = -1;
    bool poll = !insideFrame() && poll_.count() > 0;
    if (poll && skippedPolls_ > 0) {
      --skippedPolls_;
      poll = false;
    }
    if (poll) {
      auto until = std::chrono::steady_clock::now() + poll_;
      do {
        r = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
        // The kernel wakes the client on the CPU of the thread that wrote
        // to it, this one: polling on would keep it from sending.
        if (r < 0 && errno == EAGAIN) ::sched_yield();
      } while (r < 0 && (errno == EAGAIN || errno == EINTR) &&
               std::chrono::steady_clock::now() < until);
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
        missedPolls_ = std::min(missedPolls_ + 1, kMaxMissedPolls);
        skippedPolls_ = (1 << missedPolls_) - 1;
        r = ::read(fd_, buf.data(), buf.size());
      } else {
        missedPolls_ = 0;
      }
    } else {
      r = ::read(fd_, buf.data(), buf.size());
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::ErrnoErr(errno);
    consumed(buf.first(static_cast<size_t>(r)));
    return static_cast<size_t>(r);
  }
}

// ---------------------------------------------------------------------------
// Arenas and threads.

// glibc's own starting mmap and trim thresholds.
constexpr int kMallocThreshold = 128 * 1024;

void LimitMallocArenas() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  (void)::mallopt(M_ARENA_MAX, std::clamp(cpus, 2, 8));
  // glibc raises its mmap threshold to each large block freed (up to 32
  // MiB) and its trim threshold to twice that, and never lowers them: after
  // one answer of a few MiB, an arena's free top of tens of MiB stays
  // resident, and malloc_trim gives back no top but the main arena's.
  // Fixed at their first values, large blocks keep mappings of their own
  // and an arena's top goes back as it is freed.
  (void)::mallopt(M_MMAP_THRESHOLD, kMallocThreshold);
  (void)::mallopt(M_TRIM_THRESHOLD, kMallocThreshold);
}

struct ThreadStack {
  std::function<void()> fn;
  void* mapping = nullptr;
  size_t length = 0;
  pthread_t id{};
  bool detached = false;  // both under the reaper's lock
  bool finished = false;
};

namespace {

// Below each stack, so that an overflow faults instead of writing into
// whatever mapping lies under it.
constexpr size_t kStackGuard = 64 * 1024;

void releaseStack(ThreadStack* st) {
  if (st->mapping) ::munmap(st->mapping, st->length);
  delete st;
}

// Joins the detached threads that have ended and unmaps their stacks. Made
// once and never destroyed: threads may still end while the process exits.
class Reaper {
 public:
  static Reaper& Get() {
    static Reaper* reaper = new Reaper;
    return *reaper;
  }

  void Finished(ThreadStack* st) {
    std::lock_guard lock(mu_);
    st->finished = true;
    if (st->detached) push(st);
  }

  void Detached(ThreadStack* st) {
    std::lock_guard lock(mu_);
    st->detached = true;
    if (st->finished) push(st);
  }

 private:
  void push(ThreadStack* st) {
    ended_.push_back(st);
    if (!running_) {
      try {
        std::thread([this] { loop(); }).detach();
        running_ = true;
      } catch (const std::system_error&) {
        // No thread now: the stacks wait for the next detached thread's end.
      }
    }
    cv_.notify_one();
  }

  void loop() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [this] { return !ended_.empty(); });
      std::vector<ThreadStack*> ended;
      ended.swap(ended_);
      lock.unlock();
      // Each has returned from its function; the join waits out the last
      // instructions it runs on its stack.
      for (ThreadStack* st : ended) {
        pthread_join(st->id, nullptr);
        releaseStack(st);
      }
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ThreadStack*> ended_;
  bool running_ = false;
};

void* runThread(void* arg) {
  auto* st = static_cast<ThreadStack*>(arg);
  {
    // What the function holds goes on this thread, before it counts as ended.
    std::function<void()> fn = std::move(st->fn);
    fn();
  }
  Reaper::Get().Finished(st);
  return nullptr;
}

}  // namespace

Thread::Thread(std::function<void()> fn, size_t stackSize) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  size_t size = std::max<size_t>(stackSize, PTHREAD_STACK_MIN);
  size = (size + page - 1) / page * page;
  auto st = std::make_unique<ThreadStack>();
  st->length = kStackGuard + size;
  void* m = ::mmap(nullptr, st->length, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (m == MAP_FAILED) return;
  st->mapping = m;
  if (::mprotect(m, kStackGuard, PROT_NONE) != 0) {
    releaseStack(st.release());
    return;
  }
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    releaseStack(st.release());
    return;
  }
  (void)pthread_attr_setstack(&attr, static_cast<char*>(m) + kStackGuard, size);
  st->fn = std::move(fn);
  if (pthread_create(&id_, &attr, runThread, st.get()) == 0) {
    st->id = id_;
    stack_ = st.release();
    started_ = true;
  } else {
    releaseStack(st.release());
  }
  pthread_attr_destroy(&attr);
}

Thread::Thread(Thread&& o) noexcept : id_(o.id_), stack_(o.stack_), started_(o.started_) {
  o.started_ = false;
  o.stack_ = nullptr;
}

Thread& Thread::operator=(Thread&& o) noexcept {
  if (this != &o) {
    if (started_) join();
    id_ = o.id_;
    stack_ = o.stack_;
    started_ = o.started_;
    o.started_ = false;
    o.stack_ = nullptr;
  }
  return *this;
}

Thread::~Thread() {
  if (started_) join();
}

void Thread::join() {
  if (!started_) return;
  pthread_join(id_, nullptr);
  releaseStack(stack_);
  stack_ = nullptr;
  started_ = false;
}

void Thread::detach() {
  if (!started_) return;
  // The thread was made joinable: the reaper joins it once it has ended.
  Reaper::Get().Detached(stack_);
  stack_ = nullptr;
  started_ = false;
}

// Served.

struct Served::State {
  std::mutex mu;
  std::condition_variable cv;
  std::set<int> open;  // the sockets of the running connections
};

Served::Served() : st_(std::make_shared<State>()) {}

Served::~Served() {
  Cut();
  Wait();
}

bool Served::Start(base::Conn conn, Admission::Ticket ticket, std::function<void(base::Conn&)> fn) {
  int fd = conn.fd.get();
  auto c = std::make_shared<base::Conn>(std::move(conn));
  auto t = std::make_shared<Admission::Ticket>(std::move(ticket));
  {
    std::lock_guard lock(st_->mu);
    st_->open.insert(fd);
  }
  Thread thread([st = st_, fn = std::move(fn), c, t, fd]() mutable {
    fn(*c);
    std::lock_guard lock(st->mu);
    st->open.erase(fd);
    c.reset();
    t.reset();
    st->cv.notify_all();
  });
  if (!thread.joinable()) {
    std::lock_guard lock(st_->mu);
    st_->open.erase(fd);
    st_->cv.notify_all();
    return false;
  }
  thread.detach();
  return true;
}

bool Served::Drain(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(st_->mu);
  if (st_->cv.wait_for(lock, limit, [&] { return st_->open.empty(); })) return true;
  for (int fd : st_->open) ::shutdown(fd, SHUT_RDWR);
  return false;
}

void Served::Cut() {
  std::lock_guard lock(st_->mu);
  for (int fd : st_->open) ::shutdown(fd, SHUT_RDWR);
}

void Served::Wait() {
  std::unique_lock lock(st_->mu);
  st_->cv.wait(lock, [&] { return st_->open.empty(); });
}

}  // namespace klev::connserve

// What the local socket servers (PKCS#11 provider, SSH agent) share to keep
// their connections bounded: admission by peer uid, an accept that rides
// out descriptor exhaustion, a reader that gives a client a few seconds to
// finish a frame it has begun, and connection threads with small stacks.
//
//   connserve::Admission admission(connserve::Limits{});
//   for (;;) {
//     KLEV_ASSIGN_OR_RETURN(base::Conn c, connserve::Accept(ctx, *ln, log));
//     auto ticket = admission.Admit(c.cred ? std::optional(c.cred->uid) : std::nullopt);
//     if (!ticket) continue;                       // c closes here
//     connserve::Thread([c = std::move(c), t = std::move(*ticket)] { ... }).detach();
//   }
//
// Thread safety: Admission and its tickets may be used from any thread.
// A FrameReader belongs to its connection's thread.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/fdbudget.h"
#include "base/net.h"
#include "base/result.h"
#include "slog/logger.h"
#include "vistrolix/logware/refusal.h"

namespace klev::connserve {

// Bounds on one server's connections.
struct Limits {
  // All connections at once.
  size_t total = 512;
  // The connections of one uid other than root's and the process's own
  // (callers without credentials count as one uid).
  size_t perUID = 64;
  // Of total, the part that only root and the process's own uid may fill:
  // other uids together hold at most total - reserve, so that they cannot
  // lock the agent's own tools out.
  size_t reserve = 64;
  // From a frame's first byte to its last.
  std::chrono::milliseconds frameTimeout{5000};
  // A reply that the client does not take in this time ends the connection.
  std::chrono::milliseconds writeTimeout{10000};
  // Between frames, how long a reader polls for the next one before it
  // sleeps: a client that signs in a loop sends its next request within
  // microseconds of a reply, and on a loaded machine waking a sleeping
  // thread costs more than the signature. A poll that found nothing skips
  // the next polls (1, then 3, 7, ... up to 63 reads), so that connections
  // whose clients do not keep pace leave the CPUs to those that do.
  std::chrono::microseconds pollBeforeSleep{50};
};

// Whether a uid is root or the process's own (effective) uid.
inline bool Privileged(uid_t uid) { return base::FdBudget::Privileged(uid); }

// Counts a server's open connections by peer uid, each of which also takes
// its place in the process's descriptor budget (shared by every server of
// the process). Once no connection is left (or after a burst of closes) the
// allocator gives freed memory back to the system.
class Admission {
 public:
  explicit Admission(Limits limits = {}, base::FdBudget* budget = &base::FdBudget::Process());

  // Holds one admitted connection's place until destroyed.
  class Ticket {
   public:
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&&) noexcept;
    ~Ticket();

   private:
    friend class Admission;
    struct State;
    Ticket(std::shared_ptr<State> st, std::optional<uid_t> uid, bool privileged,
           base::FdBudget::Hold hold);
    void release();
    std::shared_ptr<State> st_;
    std::optional<base::FdBudget::Hold> hold_;
    std::optional<uid_t> uid_;
    bool privileged_ = false;
  };

  // A place for a caller of this uid (none: no credentials), or none when
  // it is at a bound of the server's or the process's.
  std::optional<Ticket> Admit(std::optional<uid_t> uid);
  // The connections admitted and not yet released.
  size_t open() const;
  const Limits& limits() const { return limits_; }

 private:
  Limits limits_;
  base::FdBudget* budget_;
  std::shared_ptr<Ticket::State> st_;
};

// The warning for connections refused at a bound, at most one line a
// second.
using RefusalLog = logware::RefusalLog;

// The next connection of the listener, with the write time-out set on it.
// Running out of descriptors or kernel memory (EMFILE, ENFILE, ENOBUFS,
// ENOMEM) does not end the server: it waits (10 ms, doubling up to 1 s, cut
// short when ctx ends) and accepts again, warning once per pause. Returns
// the listener's other errors unchanged (ErrNetClosed once it is closed).
base::Result<base::Conn> Accept(const base::Context& ctx, base::Listener& listener,
                                const slog::Logger& logger, const Limits& limits = {});

// Where a protocol's frames begin and end in its byte stream: preamble
// bytes before the first frame, then frames of a fixed-size header and the
// number of bytes that rest (given the header) says follow it.
struct Framing {
  size_t preamble = 0;
  size_t header = 0;
  std::function<uint64_t(std::span<const uint8_t> header)> rest;
};

// The error of a client that began a frame (or the preamble) and did not
// finish it within the frame time-out.
inline const base::Error ErrFrameTimeout = base::New("client stopped sending inside a frame");

// Reads a connection's socket like read(2) while following its frames:
// between frames a read waits for as long as the client stays; inside one
// it waits only until the frame time-out, counted from the frame's first
// byte, and fails with ErrFrameTimeout after it.
class FrameReader {
 public:
  FrameReader(int fd, Framing framing, std::chrono::milliseconds timeout,
              std::chrono::microseconds pollBeforeSleep = Limits{}.pollBeforeSleep);
  // The bytes read into buf (0 at the end of the stream), or the error.
  base::Result<size_t> Read(std::span<uint8_t> buf);

 private:
  void consumed(std::span<const uint8_t> data);
  bool insideFrame() const;

  int fd_;
  Framing framing_;
  std::chrono::milliseconds timeout_;
  std::chrono::microseconds poll_;
  size_t preambleLeft_;
  std::vector<uint8_t> header_;  // header bytes of the current frame so far
  uint64_t bodyLeft_ = 0;
  std::chrono::steady_clock::time_point frameStart_;
  int missedPolls_ = 0;   // polls in a row that found nothing
  int skippedPolls_ = 0;  // reads left that sleep without polling
};

// Bounds the allocator's arenas of a process that serves connections (call
// it before the first thread starts): one per CPU the process may run on,
// from 2 to 8, where glibc would make up to eight per CPU. Every idle
// thread's arena keeps the memory it freed, so an agent of dozens of
// threads wants few; threads that sign at once take turns at an arena's
// lock, so the connections signing in parallel want one each, up to the
// CPUs there are to run them. It also holds the mmap and trim thresholds
// at glibc's first 128 KiB, so that one large block freed does not leave
// every arena keeping tens of MiB it freed; blocks of 128 KiB and more are
// then mapped and unmapped each time. The agent sets this at start and its
// benchmarks do the same, so that they measure what the agent does.
void LimitMallocArenas();

// The stack of a connection thread: its handlers keep their buffers on the
// heap, so an idle connection costs a few pages instead of 8 MiB.
inline constexpr size_t kConnectionStack = 512 * 1024;

// A thread's own stack and who frees it (connserve.cc).
struct ThreadStack;

// A thread with a stack of the given size (joinable like std::thread). The
// stack is its own mapping, unmapped once the thread has ended: joined, by
// join; detached, by a reaper thread. glibc keeps up to 40 MiB of the
// stacks it made for threads that ended, each with the pages of its last
// frames and thread-local data resident, so a burst of connections left
// that much behind.
class Thread {
 public:
  Thread() = default;
  // Starts fn; when no thread can be started, joinable() is false and fn
  // is dropped without running.
  explicit Thread(std::function<void()> fn, size_t stackSize = kConnectionStack);
  Thread(Thread&& o) noexcept;
  Thread& operator=(Thread&& o) noexcept;
  // A thread still joinable here is joined.
  ~Thread();

  bool joinable() const { return started_; }
  void join();
  void detach();

 private:
  pthread_t id_{};
  ThreadStack* stack_ = nullptr;
  bool started_ = false;
};

// The connections a server runs on detached threads of their own, so that
// its stop can cut the ones left and wait for the last to end.
//
//   connserve::Served served;   // declared after what the threads use
//   if (!served.Start(std::move(conn), std::move(ticket), [&](base::Conn& c) { ... }))
//     continue;                 // no thread: the connection is closed
//   ...
//   served.Drain(30s);          // false when it had to cut
//   served.Wait();
//
// Thread safety: every method may be called from any thread. A connection
// leaves the set before its socket closes, so a cut never reaches a
// descriptor that was used again.
class Served {
 public:
  Served();
  // Cuts what is still running and waits for it.
  ~Served();
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  // Runs fn(conn) on a connection thread that holds ticket until fn
  // returns; false, with the connection closed, when no thread could be
  // started.
  bool Start(base::Conn conn, Admission::Ticket ticket, std::function<void(base::Conn&)> fn);
  // Waits up to limit for the running connections to end; past it shuts
  // down the sockets of those left (their reads and writes fail at once)
  // and answers false.
  bool Drain(std::chrono::steady_clock::duration limit);
  // Shuts down every running connection's socket now.
  void Cut();
  // Until every connection thread has ended.
  void Wait();

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace klev::connserve

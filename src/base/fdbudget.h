// The descriptors a process lets the clients of its servers hold: every
// connection that any of its servers accepts draws on one budget, the soft
// descriptor limit (RLIMIT_NOFILE) less a fixed reserve for the process's
// own work (gRPC's event descriptors and pollers, the TPM, files, its own
// outgoing connections), so that clients together can never take the
// descriptors that work needs. Root and the process's own uid keep a share
// of the budget that other uids cannot fill.
//
//   auto& budget = base::FdBudget::Process();
//   auto hold = budget.Take(uid);        // held until the connection ends
//   if (!hold) return;                   // refused: the connection closes
//   // or, for a socket whose owner closes it without telling:
//   if (!budget.TakeWhileOpen(fd, uid, weight)) return;
//
// A place taken with TakeWhileOpen counts while the descriptor still names
// the same socket; places of sockets that were closed are given back when
// the budget runs short (looking at most every 20 ms) and at the next place
// taken for the same number.
//
// Thread safety: every method may be called from any thread; a Hold may be
// released on any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace klev::base {

class FdBudget {
 public:
  struct Limits {
    // Places for every client connection at once.
    size_t total = 0;
    // Of total, the places only root and the process's own uid may take.
    size_t privileged = 0;
  };

  // Descriptors kept out of the budget for the process's own work.
  static constexpr size_t kReserve = 256;
  // How often, at most, a budget that runs short looks for closed sockets.
  static constexpr std::chrono::milliseconds kSweepEvery{20};

  // The budget for a soft descriptor limit: the limit less the reserve (at
  // most half the limit, so that a small limit still serves), of which an
  // eighth (at least 16) is privileged.
  static Limits ForDescriptorLimit(size_t softLimit);

  // The process's budget, made from its soft limit on first use: the
  // process raises that limit (if it does) before it serves.
  static FdBudget& Process();

  explicit FdBudget(Limits limits);
  FdBudget(const FdBudget&) = delete;
  FdBudget& operator=(const FdBudget&) = delete;

  // One connection's places until destroyed.
  class Hold {
   public:
    Hold(Hold&& o) noexcept;
    Hold& operator=(Hold&& o) noexcept;
    ~Hold();

   private:
    friend class FdBudget;
    Hold(FdBudget* budget, size_t weight, bool privileged);
    void release();
    FdBudget* budget_ = nullptr;
    size_t weight_ = 0;
    bool privileged_ = false;
  };

  // Places for a client of this uid (none: no credentials, which counts as
  // an ordinary user), or none when the budget cannot give them.
  std::optional<Hold> Take(std::optional<uid_t> uid, size_t weight = 1);
  // Places for the connection on fd while fd names its present socket.
  bool TakeWhileOpen(int fd, std::optional<uid_t> uid, size_t weight = 1);

  // Whether a uid is root or the process's own (effective) uid.
  static bool Privileged(std::optional<uid_t> uid);

  const Limits& limits() const { return limits_; }
  // The places taken (sockets of TakeWhileOpen included until found closed).
  size_t used() const;

 private:
  struct Open {
    ino_t ino;
    dev_t dev;
    size_t weight;
    bool privileged;
  };
  bool takeLocked(size_t weight, bool privileged);
  void giveLocked(size_t weight, bool privileged);
  // Gives back the places of sockets that were closed (looking at most
  // once per kSweepEvery); whether any were.
  bool sweepLocked();

  const Limits limits_;
  mutable std::mutex mu_;
  size_t used_ = 0;
  size_t shared_ = 0;  // of used_, those of other uids
  std::map<int, Open> open_;
  std::chrono::steady_clock::time_point lastSweep_{};
};

}  // namespace klev::base

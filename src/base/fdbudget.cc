/*
 * Counts the descriptors held by clients against a fixed total, part of which only root and the
 * process's own uid may use. Take ties places to a Hold that returns them when destroyed, while
 * TakeWhileOpen records a socket's identity and gets its places back once a later look finds it
 * closed. The counters and the table of sockets are shared under one mutex; methods ending in
 * Locked expect the caller to hold it.
 */
#include "base/fdbudget.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base/handover.h"

namespace klev::base {

FdBudget::Limits FdBudget::ForDescriptorLimit(size_t softLimit) {
  // A limit of 1024 loses 256 and leaves 768, 96 of them privileged; a limit of 64 loses half and
  // leaves 32, 16 of them privileged.
  size_t total = softLimit - std::min(kReserve, softLimit / 2);
  return {total, std::min(total, std::max<size_t>(total / 8, 16))};
}

FdBudget& FdBudget::Process() {
  // Never deleted, so a Hold released during process exit still finds its budget.
  static auto* budget = [] {
    rlimit lim{};
    size_t soft = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
      soft = static_cast<size_t>(lim.rlim_cur);
    return new FdBudget(ForDescriptorLimit(soft));
  }();
  return *budget;
}

FdBudget::FdBudget(Limits limits) : limits_(limits) {}

bool FdBudget::Privileged(std::optional<uid_t> uid) {
  return uid && (*uid == 0 || *uid == ::geteuid());
}

bool FdBudget::takeLocked(size_t weight, bool privileged) {
  // Both checks come before any counter changes, so a refusal alters nothing. With 768 and 96,
  // other uids stop at 672 places.
  if (used_ + weight > limits_.total) return false;
  if (!privileged) {
    size_t shared = limits_.total - limits_.privileged;
    if (shared_ + weight > shared) return false;
    shared_ += weight;
  }
  used_ += weight;
  return true;
}

void FdBudget::giveLocked(size_t weight, bool privileged) {
  used_ -= weight;
  if (!privileged) shared_ -= weight;
}

bool FdBudget::sweepLocked() {
  // A client that keeps connecting at the bound would otherwise have every
  // refusal look at every socket.
  auto now = std::chrono::steady_clock::now();
  if (open_.empty() || now - lastSweep_ < kSweepEvery) return false;
  // Set before looking, so a search that finds nothing also delays the next one.
  lastSweep_ = now;
  bool any = false;
  // The descriptors are other threads' (gRPC's), which may close them and
  // see their numbers taken again at any time: what fstat finds is checked
  // by its inode.
  UncheckedReads unchecked;
  for (auto it = open_.begin(); it != open_.end();) {
    struct stat now {};
    // The device is compared too, as inode numbers are unique only within one.
    if (::fstat(it->first, &now) == 0 && now.st_ino == it->second.ino &&
        now.st_dev == it->second.dev) {
      ++it;
      continue;
    }
    giveLocked(it->second.weight, it->second.privileged);
    it = open_.erase(it);
    any = true;
  }
  return any;
}

std::optional<FdBudget::Hold> FdBudget::Take(std::optional<uid_t> uid, size_t weight) {
  bool privileged = Privileged(uid);
  std::lock_guard lock(mu_);
  // The sweep runs only after a refusal, and the retry happens under the same lock, so no other
  // thread can take the freed places in between.
  if (!takeLocked(weight, privileged) && !(sweepLocked() && takeLocked(weight, privileged)))
    return std::nullopt;
  return Hold(this, weight, privileged);
}

bool FdBudget::TakeWhileOpen(int fd, std::optional<uid_t> uid, size_t weight) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  bool privileged = Privileged(uid);
  std::lock_guard lock(mu_);
  // A number still recorded was closed: open descriptors are unique.
  if (auto it = open_.find(fd); it != open_.end()) {
    giveLocked(it->second.weight, it->second.privileged);
    open_.erase(it);
  }
  if (!takeLocked(weight, privileged) && !(sweepLocked() && takeLocked(weight, privileged)))
    return false;
  open_[fd] = Open{st.st_ino, st.st_dev, weight, privileged};
  return true;
}

size_t FdBudget::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

FdBudget::Hold::Hold(FdBudget* budget, size_t weight, bool privileged)
    : budget_(budget), weight_(weight), privileged_(privileged) {}

FdBudget::Hold::Hold(Hold&& o) noexcept
    : budget_(o.budget_), weight_(o.weight_), privileged_(o.privileged_) {
  o.budget_ = nullptr;
}

FdBudget::Hold& FdBudget::Hold::operator=(Hold&& o) noexcept {
  // Without this check, assigning a Hold to itself would give up its places.
  if (this != &o) {
    release();
    budget_ = o.budget_;
    weight_ = o.weight_;
    privileged_ = o.privileged_;
    o.budget_ = nullptr;
  }
  return *this;
}

FdBudget::Hold::~Hold() { release(); }

void FdBudget::Hold::release() {
  // A null budget marks a Hold that was moved from, whose places now belong to another.
  if (!budget_) return;
  std::lock_guard lock(budget_->mu_);
  budget_->giveLocked(weight_, privileged_);
  budget_ = nullptr;
}

}  // namespace klev::base

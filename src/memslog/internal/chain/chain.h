// The record list of one in-memory log store: a singly linked chain that
// appenders extend under a short write lock and that any number of
// followers walk without holding a lock while they wait. Each link signals
// once when it gets a successor (or the chain closes at it); the store's
// limit moves the head, and a link stays alive while a follower stands on
// it or before it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "memslog/memslog.pb.h"
#include "slog/record.h"
#include "slog/value.h"

namespace klev::chain {

// A stored record: what the store keeps of one log record.
struct Stored {
  base::Time time;
  int64_t level = 0;
  std::string message;
  std::vector<slog::Attr> attrs;

  // A facility record with the same parts.
  slog::Record ToRecord() const;
};

// A sequence runs a follow in the calling thread, calling the consumer
// once per delivered item until it returns false.
template <class T>
using Sequence = std::function<void(const std::function<bool(const T&)>& consumer)>;

using RPCRecord = std::shared_ptr<const ::memslog::Record>;

class Chain;

// One record of the chain. It keeps the record in its wire form, one
// block of bytes, rather than as the facility's attribute tree: a tree
// took several small blocks a record, twice the memory, and scattered
// over the heap they kept whole pages of freed neighbours resident.
class Link {
 public:
  Link() = default;  // the first link, without a record
  explicit Link(const Stored& record);
  // Frees the successors that nobody else holds without recursing.
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // False for the first link.
  bool HasRecord() const { return has_record_; }
  base::Time time() const { return time_; }
  int64_t level() const { return level_; }
  // The record as stored, its values as the wire form keeps them.
  Stored Record() const;
  uint64_t seq() const { return seq_; }
  // The wire form of the record, shared by the followers that hold it at
  // once and made again for a later one.
  RPCRecord Convert() const;

 private:
  friend class Chain;
  std::atomic<bool> has_next_{false};
  std::shared_ptr<Link> next_;
  base::Time time_{};
  int64_t level_ = 0;
  std::string wire_;  // the serialized wire message
  bool has_record_ = false;
  uint64_t size_ = 0;
  uint64_t seq_ = 0;
  mutable std::mutex convert_mu_;
  mutable std::weak_ptr<const ::memslog::Record> converted_;
};

class Chain {
 public:
  // limit 0 holds every record; max_bytes 0 holds records of any total
  // size, else the oldest go once the records held take more (the newest
  // is always held).
  explicit Chain(uint64_t limit, uint64_t max_bytes = 0);
  ~Chain();
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  void Enqueue(const Stored& record);
  // Unfiltered follows: the records held, then the live ones.
  Sequence<Stored> Records(const base::Context& ctx);
  Sequence<RPCRecord> RPCRecords(const base::Context& ctx);
  void Close();
  bool closed() const { return closed_.load(); }

  uint64_t Count() const;
  // What the records held take, as Size counts it.
  uint64_t Bytes() const;
  uint64_t limit() const { return limit_; }
  // About what a stored record takes in memory.
  static uint64_t Size(const Stored& record);
  static uint64_t Size(const Link& link);

  // Runs one follow: deliver gets every link after the position. It returns
  // false to stop. A follower that falls so far behind that its position is
  // more than the limit past the oldest record held jumps to the oldest
  // record held: a stalled reader must not keep an unbounded tail alive.
  void Follow(const base::Context& ctx, const std::function<bool(const Link&)>& deliver);

 private:
  // Waits until the link has a successor or the context ends; false when
  // the context ended first.
  bool WaitNext(const base::Context& ctx, const Link& link);
  void Wake();

  // Guards head_, tail_, count_ and bytes_; appenders hold it for the constant-time
  // link. A link's next_ is set before its has_next_ and never changes
  // after, so followers step along without it.
  mutable std::mutex mu_;
  std::once_flag close_once_;
  std::atomic<bool> closed_{false};
  std::shared_ptr<Link> head_;
  std::shared_ptr<Link> tail_;
  uint64_t count_ = 0;
  uint64_t bytes_ = 0;
  const uint64_t limit_;
  const uint64_t max_bytes_;
  uint64_t next_seq_ = 1;

  // The newest link's number and the count held, for the lag check
  // without the lock.
  std::atomic<uint64_t> last_seq_{0};
  std::atomic<uint64_t> held_{0};
  // Followers at the tail sleep on this counter, which moves with every
  // append, the close and a cancelled follower; appenders wake sleepers only
  // when there are some.
  std::atomic<uint64_t> epoch_{0};
  std::atomic<int> sleepers_{0};
};

}  // namespace klev::chain

#include "memslog/internal/chain/chain.h"

#include <thread>

#include "memslog/internal/convert/convert.h"

namespace klev::chain {

slog::Record Stored::ToRecord() const {
  slog::Record r(time, slog::Level(level), message);
  r.AddAttrs(attrs);
  return r.Clone();
}

namespace {

::memslog::Record WireOf(const Stored& r) {
  return convert::Record(r.time, r.level, r.message, r.attrs);
}

}  // namespace

Link::Link(const Stored& record)
    : time_(record.time),
      level_(record.level),
      wire_(WireOf(record).SerializeAsString()),
      has_record_(true) {}

Link::~Link() {
  std::shared_ptr<Link> n = std::move(next_);
  // Unlink successors one by one while this was their last holder.
  while (n && n.use_count() == 1) {
    std::shared_ptr<Link> after = std::move(n->next_);
    n = std::move(after);
  }
}

Stored Link::Record() const {
  Stored out;
  out.time = time_;
  out.level = level_;
  ::memslog::Record m;
  if (has_record_ && m.ParseFromString(wire_)) {
    out.message = m.message();
    out.attrs = convert::SlogAttrs(m.attributes());
  }
  return out;
}

RPCRecord Link::Convert() const {
  // Kept for the record's life, the message doubled what a store that
  // anybody had read took; followers at one record still share it.
  std::lock_guard lock(convert_mu_);
  if (RPCRecord held = converted_.lock()) return held;
  // Not make_shared: the message's memory goes with its last holder, not
  // with the weak reference.
  auto* m = new ::memslog::Record();
  if (has_record_ && !m->ParseFromString(wire_)) m->Clear();
  RPCRecord made(m);
  converted_ = made;
  return made;
}

uint64_t Chain::Size(const Stored& record) { return sizeof(Link) + WireOf(record).ByteSizeLong(); }

uint64_t Chain::Size(const Link& link) { return sizeof(Link) + link.wire_.size(); }

Chain::Chain(uint64_t limit, uint64_t max_bytes) : limit_(limit), max_bytes_(max_bytes) {
  head_ = std::make_shared<Link>();
  tail_ = head_;
}

Chain::~Chain() {
  // Drop the tail reference first so the head's destructor frees the chain
  // front to back.
  tail_.reset();
  head_.reset();
}

uint64_t Chain::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

uint64_t Chain::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

void Chain::Enqueue(const Stored& record) {
  if (closed_.load(std::memory_order_acquire)) return;
  auto link = std::make_shared<Link>(record);
  link->size_ = Size(*link);
  std::vector<std::shared_ptr<Link>> dropped;  // freed after the lock is released
  {
    std::lock_guard lock(mu_);
    if (closed_.load(std::memory_order_relaxed)) return;
    link->seq_ = next_seq_++;
    tail_->next_ = link;
    // Sequentially consistent, paired with the sleepers count in Wake and
    // WaitNext: an appender either sees a sleeper or the sleeper sees this.
    tail_->has_next_.store(true, std::memory_order_seq_cst);
    tail_ = std::move(link);
    last_seq_.store(next_seq_ - 1, std::memory_order_relaxed);
    count_++;
    bytes_ += tail_->size_;
    // The head is the link before the oldest record held.
    while (count_ > 1 && ((limit_ != 0 && count_ > limit_) ||
                          (max_bytes_ != 0 && bytes_ > max_bytes_))) {
      auto next = head_->next_;
      dropped.push_back(std::move(head_));
      head_ = std::move(next);
      count_--;
      bytes_ -= head_->size_;
    }
    held_.store(count_, std::memory_order_relaxed);
  }
  Wake();
}

void Chain::Wake() {
  if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
  epoch_.fetch_add(1, std::memory_order_seq_cst);
  epoch_.notify_all();
}

void Chain::Close() {
  std::call_once(close_once_, [this] {
    {
      std::lock_guard lock(mu_);
      closed_.store(true, std::memory_order_release);
      tail_->has_next_.store(true, std::memory_order_seq_cst);
    }
    Wake();
  });
}

bool Chain::WaitNext(const base::Context& ctx, const Link& link) {
  // A short spin first: under load the next record is only moments away.
  for (int i = 0; i < 64; i++) {
    if (link.has_next_.load(std::memory_order_acquire)) return true;
    std::this_thread::yield();
  }
  uint64_t sub = ctx.Done().Subscribe([this] { Wake(); });
  sleepers_.fetch_add(1, std::memory_order_seq_cst);
  while (true) {
    uint64_t e = epoch_.load(std::memory_order_seq_cst);
    if (link.has_next_.load(std::memory_order_seq_cst) || ctx.IsDone()) break;
    epoch_.wait(e, std::memory_order_seq_cst);
  }
  sleepers_.fetch_sub(1, std::memory_order_seq_cst);
  ctx.Done().Unsubscribe(sub);
  return link.has_next_.load(std::memory_order_acquire);
}

void Chain::Follow(const base::Context& ctx, const std::function<bool(const Link&)>& deliver) {
  std::shared_ptr<Link> pos;
  {
    std::lock_guard lock(mu_);
    pos = head_;
  }
  while (true) {
    // Either may be taken when both happened; a cancelled follower may
    // still deliver links that were already there.
    if (!WaitNext(ctx, *pos)) return;
    uint64_t lag = last_seq_.load(std::memory_order_relaxed) - pos->seq_;
    if ((limit_ != 0 && lag > 2 * limit_) ||
        (max_bytes_ != 0 && lag > 2 * held_.load(std::memory_order_relaxed) + 2)) {
      std::lock_guard lock(mu_);
      pos = head_;  // fallen too far behind: resume at the oldest record held
      continue;
    }
    std::shared_ptr<Link> next = pos->next_;
    if (!next) return;  // closed here
    pos = std::move(next);
    if (!deliver(*pos)) return;
  }
}

Sequence<Stored> Chain::Records(const base::Context& ctx) {
  return [this, ctx](const std::function<bool(const Stored&)>& consumer) {
    Follow(ctx, [&](const Link& l) { return consumer(l.Record()); });
  };
}

Sequence<RPCRecord> Chain::RPCRecords(const base::Context& ctx) {
  return [this, ctx](const std::function<bool(const RPCRecord&)>& consumer) {
    Follow(ctx, [&](const Link& l) { return consumer(l.Convert()); });
  };
}

}  // namespace klev::chain

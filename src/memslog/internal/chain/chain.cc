#include "memslog/internal/chain/chain.h"

#include "memslog/internal/convert/convert.h"

namespace klev::chain {

slog::Record Stored::ToRecord() const {
  slog::Record r(time, slog::Level(level), message);
  r.AddAttrs(attrs);
  return r.Clone();
}

Link::~Link() {
  std::shared_ptr<Link> n = std::move(next_);
  // Unlink successors one by one while this was their last holder.
  while (n && n.use_count() == 1) {
    std::shared_ptr<Link> after = std::move(n->next_);
    n = std::move(after);
  }
}

const RPCRecord& Link::Convert() const {
  std::call_once(convert_once_, [this] {
    if (record_)
      converted_ = std::make_shared<const ::memslog::Record>(
          convert::Record(record_->time, record_->level, record_->message, record_->attrs));
    else
      converted_ = std::make_shared<const ::memslog::Record>();
  });
  return converted_;
}

Chain::Chain(uint64_t limit) : limit_(limit) {
  head_ = std::make_shared<Link>(nullptr, 0);
  tail_ = head_;
}

Chain::~Chain() {
  // Drop the tail reference first so the head's destructor frees the chain
  // front to back.
  tail_.reset();
  head_.reset();
}

uint64_t Chain::Count() const {
  std::shared_lock lock(mu_);
  return count_;
}

void Chain::Enqueue(std::shared_ptr<const Stored> record) {
  if (closed_.load()) return;
  std::shared_ptr<Link> dropped;  // freed after the lock is released
  {
    std::unique_lock lock(mu_);
    if (closed_.load()) return;
    auto link = std::make_shared<Link>(std::move(record), next_seq_++);
    tail_->next_ = link;
    tail_->has_next_.store(true);
    tail_ = std::move(link);
    if (limit_ != 0 && count_ == limit_) {
      dropped = std::move(head_);
      head_ = dropped->next_;
    } else {
      count_++;
    }
  }
  if (waiters_.load() > 0) {
    { std::lock_guard wl(wait_mu_); }
    wait_cv_.notify_all();
  }
}

void Chain::Close() {
  std::call_once(close_once_, [this] {
    {
      std::unique_lock lock(mu_);
      closed_.store(true);
      tail_->has_next_.store(true);
    }
    { std::lock_guard wl(wait_mu_); }
    wait_cv_.notify_all();
  });
}

bool Chain::WaitNext(const base::Context& ctx, const Link& link) {
  if (link.has_next_.load()) return true;
  waiters_.fetch_add(1);
  // The callback may run at once, so it is set up before taking the lock.
  uint64_t sub = ctx.Done().Subscribe([this] {
    { std::lock_guard l(wait_mu_); }
    wait_cv_.notify_all();
  });
  {
    std::unique_lock wl(wait_mu_);
    wait_cv_.wait(wl, [&] { return link.has_next_.load() || ctx.IsDone(); });
  }
  ctx.Done().Unsubscribe(sub);
  waiters_.fetch_sub(1);
  return link.has_next_.load();
}

void Chain::Follow(const base::Context& ctx, const std::function<bool(const Link&)>& deliver) {
  std::shared_ptr<Link> pos;
  {
    std::shared_lock lock(mu_);
    pos = head_;
  }
  while (true) {
    // Either may be taken when both happened; a cancelled follower may
    // still deliver links that were already there.
    if (!WaitNext(ctx, *pos)) return;
    {
      std::shared_lock lock(mu_);
      if (limit_ != 0 && tail_->seq_ - pos->seq_ > 2 * limit_) {
        pos = head_;  // fallen too far behind: resume at the oldest record held
        continue;
      }
      std::shared_ptr<Link> next = pos->next_;
      if (!next) return;  // closed here
      pos = std::move(next);
    }
    if (!deliver(*pos)) return;
  }
}

Sequence<std::shared_ptr<const Stored>> Chain::Records(const base::Context& ctx) {
  return [this, ctx](const std::function<bool(const std::shared_ptr<const Stored>&)>& consumer) {
    Follow(ctx, [&](const Link& l) { return consumer(l.record()); });
  };
}

Sequence<RPCRecord> Chain::RPCRecords(const base::Context& ctx) {
  return [this, ctx](const std::function<bool(const RPCRecord&)>& consumer) {
    Follow(ctx, [&](const Link& l) { return consumer(l.Convert()); });
  };
}

}  // namespace klev::chain

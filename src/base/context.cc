/*
 * Builds contexts as a chain of ContextState nodes, with cancellation kept apart in a CancelState
 * that several nodes may share. A cancellable child subscribes to its parent's done event, so
 * cancellation passes down the chain but not up. Error and cause are stored before done is set, so
 * whoever sees the event can read them. Contexts own their CancelState; cancel functions and timer
 * callbacks hold it weakly and do nothing once it is gone.
 */
#include "base/context.h"

namespace klev::base {

namespace internal {

struct CancelState : std::enable_shared_from_this<CancelState> {
  Event done;
  std::mutex mu;
  Error err;
  Error cause;
  std::optional<SteadyTime> deadline;
  // The subscription to the parent's cancellation, dropped on cancel.
  std::shared_ptr<CancelState> parent;
  uint64_t parent_sub = 0;
  Timer timer;

  // The first call wins and later ones change nothing. Without a cause of its own, the error
  // serves as the cause.
  void Cancel(const Error& e, const Error& c) {
    std::shared_ptr<CancelState> p;
    uint64_t sub = 0;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = e;
      cause = c ? c : e;
      p = std::move(parent);
      sub = parent_sub;
      timer.Stop();
    }
    // Runs after mu is released: the children's callbacks lock this same mutex to read err and
    // cause, so setting done under the lock could deadlock.
    if (p) p->done.Unsubscribe(sub);
    done.Set();
  }
};

struct ContextState {
  std::shared_ptr<const ContextState> parent;
  std::shared_ptr<CancelState> cancel;  // null: never cancelled
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

}  // namespace internal

using internal::CancelState;
using internal::ContextState;

struct ContextAccess {
  static const ContextState& State(const Context& c) { return *c.state_; }
  static const std::shared_ptr<const ContextState>& Ptr(const Context& c) { return c.state_; }
  static Context Make(std::shared_ptr<const ContextState> s) { return Context(std::move(s)); }
};

namespace {

const std::shared_ptr<const ContextState>& BackgroundState() {
  // Allocated once and not freed, so a context used during static destruction still finds it.
  static const auto* s = new std::shared_ptr<const ContextState>(std::make_shared<ContextState>());
  return *s;
}

// An event that is never set, shared by every context that cannot end.
const Event& NeverEvent() {
  static const Event* e = new Event();
  return *e;
}

// Makes a cancellation state that ends when the parent's does. If the parent cannot be cancelled,
// the child stands alone and has no link.
std::shared_ptr<CancelState> NewCancelChild(const Context& parent) {
  auto child = std::make_shared<CancelState>();
  const auto& pstate = ContextAccess::State(parent);
  if (pstate.cancel) {
    // Inherited so that Deadline reports it and DeadlineWithCause can compare a new deadline with
    // it.
    child->deadline = pstate.cancel->deadline;
    std::weak_ptr<CancelState> weak = child;
    std::weak_ptr<CancelState> weak_parent = pstate.cancel;
    // Set the link before subscribing: the parent may already be done, in
    // which case the callback runs at once and cancels the child.
    {
      std::lock_guard lock(child->mu);
      child->parent = pstate.cancel;
    }
    // Subscribed without holding child->mu, because a callback that runs at once locks it in
    // Cancel. The parent's error and cause are copied, so a descendant reports the original
    // reason.
    uint64_t id = pstate.cancel->done.Subscribe([weak, weak_parent] {
      auto c = weak.lock();
      auto p = weak_parent.lock();
      if (!c || !p) return;
      Error err, cause;
      {
        std::lock_guard lock(p->mu);
        err = p->err;
        cause = p->cause;
      }
      c->Cancel(err, cause);
    });
    std::lock_guard lock(child->mu);
    // If the child was cancelled in the meantime, Cancel has already taken parent, and the id has
    // no further use.
    if (child->parent) child->parent_sub = id;
  }
  return child;
}

Context MakeChild(const Context& parent, std::shared_ptr<CancelState> cancel) {
  auto s = std::make_shared<ContextState>();
  s->parent = ContextAccess::Ptr(parent);
  s->cancel = std::move(cancel);
  return ContextAccess::Make(std::move(s));
}

}  // namespace

Context::Context() : state_(BackgroundState()) {}

Context Background() { return Context(); }

Event Context::Done() const { return state_->cancel ? state_->cancel->done : NeverEvent(); }

bool Context::IsDone() const { return state_->cancel && state_->cancel->done.IsSet(); }

Error Context::Err() const {
  if (!state_->cancel) return {};
  std::lock_guard lock(state_->cancel->mu);
  return state_->cancel->err;
}

std::optional<SteadyTime> Context::Deadline() const {
  if (!state_->cancel) return std::nullopt;
  std::lock_guard lock(state_->cancel->mu);
  return state_->cancel->deadline;
}

// Searches from the innermost node outwards, so a nearer value hides an outer one with the same
// key. The pointer is owned by the chain and is good only as long as the chain lives.
const void* Context::FindValue(const void* key) const {
  for (const ContextState* s = state_.get(); s; s = s->parent.get())
    if (s->key == key) return s->value.get();
  return nullptr;
}

// Waits on the done event instead of a plain sleep, so the end of the context cuts the wait short
// and its error is returned.
Error Context::Sleep(std::chrono::nanoseconds d) const {
  if (Done().WaitFor(d)) return Err();
  return {};
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto cancel = NewCancelChild(parent);
  Context ctx = MakeChild(parent, cancel);
  std::weak_ptr<CancelState> weak = cancel;
  // Err reports Canceled whatever cause is given; the cause itself is seen only through Cause.
  return {ctx, [weak](const Error& cause) {
            if (auto c = weak.lock()) c->Cancel(Canceled, cause);
          }};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto pair = WithCancelCause(parent);
  return {std::move(pair.first), [cancel = std::move(pair.second)] { cancel({}); }};
}

namespace {

std::pair<Context, CancelFunc> DeadlineWithCause(const Context& parent, SteadyTime deadline,
                                                 Error cause) {
  auto cancel = NewCancelChild(parent);
  Context ctx = MakeChild(parent, cancel);
  std::weak_ptr<CancelState> weak = cancel;
  CancelFunc fn = [weak] {
    if (auto c = weak.lock()) c->Cancel(Canceled, {});
  };
  {
    std::lock_guard lock(cancel->mu);
    // With a parent due in 2 s and a child asked for 5 s, no timer is needed: the parent's
    // cancellation arrives first and brings its own error and cause, and the cause given here goes
    // unused.
    if (cancel->deadline && *cancel->deadline <= deadline) return {ctx, fn};  // parent's is sooner
    cancel->deadline = deadline;
  }
  auto now = std::chrono::steady_clock::now();
  if (deadline <= now) {
    // The lock above is already released, as Cancel takes it itself.
    cancel->Cancel(DeadlineExceeded, cause);
    return {ctx, fn};
  }
  Timer t = Timer::AfterFunc(deadline - now, [weak, cause] {
    if (auto c = weak.lock()) c->Cancel(DeadlineExceeded, cause);
  });
  std::lock_guard lock(cancel->mu);
  // The context may have ended between arming the timer and taking the lock. Cancel then stopped
  // only the empty timer member, so the new one has to be stopped here.
  if (cancel->err)
    t.Stop();
  else
    cancel->timer = t;
  return {ctx, fn};
}

}  // namespace

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  return DeadlineWithCause(parent, deadline, {});
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d) {
  return DeadlineWithCause(parent, std::chrono::steady_clock::now() + d, {});
}

std::pair<Context, CancelFunc> WithTimeoutCause(const Context& parent, std::chrono::nanoseconds d,
                                                Error cause) {
  return DeadlineWithCause(parent, std::chrono::steady_clock::now() + d, std::move(cause));
}

// Values remain reachable through the parent link, but the parent's cancellation and deadline no
// longer apply.
Context WithoutCancel(const Context& parent) { return MakeChild(parent, nullptr); }

Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto s = std::make_shared<ContextState>();
  s->parent = ContextAccess::Ptr(parent);
  // Shares the parent's state instead of making a child: both end at the same moment, and no
  // subscription is needed.
  s->cancel = ContextAccess::State(parent).cancel;
  s->key = key;
  s->value = std::move(value);
  return ContextAccess::Make(std::move(s));
}

// Empty until the context has ended; from then on the given cause, or the error itself where none
// was given.
Error Cause(const Context& ctx) {
  const auto& s = ContextAccess::State(ctx);
  if (!s.cancel) return {};
  std::lock_guard lock(s.cancel->mu);
  return s.cancel->cause;
}

}  // namespace klev::base

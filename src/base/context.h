// A cancellable context, passed first to every call that may block: it
// carries cancellation with a cause, an optional deadline and values (the
// logger travels in it). Copies are cheap handles to one shared state.
//
//   auto [ctx, cancel] = base::WithCancelCause(parent);
//   cancel(base::Errorf("received signal: %s", "interrupt"));
//   ctx.Err();          // base::Canceled
//   base::Cause(ctx);   // "received signal: interrupt"
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/sync.h"

namespace klev::base {

inline const Error Canceled = New("context canceled");
inline const Error DeadlineExceeded = New("context deadline exceeded");

// The key of a context value; values are found by the key's address.
template <class T>
struct ContextKey {
  const char* name;
};

namespace internal {
struct CancelState;
struct ContextState;
}  // namespace internal

class Context {
 public:
  // The background context: never cancelled, no values.
  Context();

  // Set once the context is cancelled or its deadline passes.
  Event Done() const;
  bool IsDone() const;
  // No error, Canceled or DeadlineExceeded.
  Error Err() const;
  std::optional<SteadyTime> Deadline() const;

  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }

  // Sleeps for d; returns the context's error when it ends first.
  Error Sleep(std::chrono::nanoseconds d) const;

 private:
  friend struct ContextAccess;
  explicit Context(std::shared_ptr<const internal::ContextState> state) : state_(std::move(state)) {}
  const void* FindValue(const void* key) const;

  std::shared_ptr<const internal::ContextState> state_;
};

Context Background();

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(const Error& cause)>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d);
// Like WithTimeout; the deadline's cause is the given error.
std::pair<Context, CancelFunc> WithTimeoutCause(const Context& parent, std::chrono::nanoseconds d,
                                                Error cause);
// The parent's values without its cancellation.
Context WithoutCancel(const Context& parent);

Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value);

template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return WithValueErased(parent, &key, std::make_shared<const T>(std::move(value)));
}

// Why the context ended: the cause given to its cancel function, else its
// error; no error while it runs.
Error Cause(const Context& ctx);

}  // namespace klev::base

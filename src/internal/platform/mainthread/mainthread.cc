/*
 * Lends the main thread to other threads. RunE starts the given function on a new thread and
 * meanwhile loops on the main thread, running the closures that arrive in its Queue; Call wraps a
 * function with a reply channel, posts it there and blocks until the reply. The two meet through
 * current, which queue_mu guards and which is null while no RunE is serving.
 */
#include "internal/platform/mainthread/mainthread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <thread>

#include "base/channel.h"
#include "base/context.h"
#include "base/format.h"

namespace klev::mainthread {

namespace {

constexpr size_t kQueueSize = 16;

using Reply = base::Channel<bool>;

// The queue of the running RunE: created anew by each call.
struct Queue {
  base::Channel<std::function<void()>> funcs{kQueueSize};
  // Reply channels, lent to callers so that a call allocates none.
  base::Channel<std::shared_ptr<Reply>> pool{kQueueSize};
  Queue() {
    for (size_t i = 0; i < kQueueSize; ++i) pool.TrySend(std::make_shared<Reply>(1));
  }
};

std::mutex queue_mu;
std::shared_ptr<Queue> current;

// On Linux the thread id of a process's first thread equals the process id.
bool OnMainThread() { return ::syscall(SYS_gettid) == ::getpid(); }

}  // namespace

base::Error RunE(std::function<base::Error()> fn) {
  if (!OnMainThread()) return ErrNotMainThread;
  auto queue = std::make_shared<Queue>();
  {
    std::lock_guard lock(queue_mu);
    current = queue;
  }
  auto result = std::make_shared<base::Channel<base::Error>>(1);
  // fn is captured by reference, which holds because RunE joins this thread before it returns.
  std::thread task([&fn, result] {
    base::Error err;
    // An exception that left a std::thread's function would end the process, so it becomes an
    // error here.
    try {
      err = fn();
    } catch (const std::exception& e) {
      err = base::Errorf("panic: %s", e.what());
    } catch (...) {
      err = base::New("panic: unknown exception");
    }
    result->TrySend(std::move(err));
  });
  base::Error err;
  {
    base::Notifier n;
    n.Watch(queue->funcs);
    n.Watch(*result);
    while (true) {
      // Read before both polls, so that an arrival after an empty poll already counts as a change
      // and is not slept through.
      uint64_t g = n.Generation();
      if (auto f = queue->funcs.TryReceive()) {
        (*f)();
        continue;
      }
      if (auto r = result->TryReceive()) {
        err = std::move(*r);
        break;
      }
      n.WaitChange(g);
    }
  }
  task.join();
  {
    std::lock_guard lock(queue_mu);
    current.reset();
  }
  // Callers still waiting on the queue get their functions run: nothing
  // posted is dropped.
  queue->funcs.Close();
  while (auto f = queue->funcs.TryReceive()) (*f)();
  return err;
}

base::Error Call(std::function<void()> fn) {
  if (OnMainThread()) {
    fn();
    return {};
  }
  std::shared_ptr<Queue> queue;
  {
    std::lock_guard lock(queue_mu);
    queue = current;
  }
  if (!queue) return ErrNotServing;
  // With 16 pooled replies, a 17th simultaneous call waits here until an earlier one gives its
  // reply back.
  auto reply = queue->pool.Receive(base::Background());
  if (!reply.ok()) return ErrNotServing;
  std::shared_ptr<Reply> r = *reply;
  base::Error err = queue->funcs.Send(base::Background(), [fn = std::move(fn), r] {
    // The caller waits for the reply whatever fn does.
    base::Defer reply([&] { r->TrySend(true); });
    try {
      fn();
    } catch (...) {
    }
  });
  if (err) {
    queue->pool.TrySend(r);
    return ErrNotServing;
  }
  (void)r->Receive(base::Background());
  queue->pool.TrySend(r);
  return {};
}

}  // namespace klev::mainthread

/*
 * Runs tasks under one cancellable context and keeps the first error. Tasks from Go and RunAndWait
 * both pass through Run, which turns exceptions into errors and cancels the context for the first
 * failure; Wait joins the threads and returns that error. The mutex guards the thread list and the
 * kept error.
 */
#include "base/task.h"

#include <exception>

#include "base/format.h"

namespace klev::base {

TaskGroup::TaskGroup(const Context& parent) {
  auto [ctx, cancel] = WithCancelCause(parent);
  ctx_ = ctx;
  cancel_ = cancel;
}

TaskGroup::~TaskGroup() { (void)Wait(); }

void TaskGroup::Go(std::function<Error(const Context&)> task) {
  std::lock_guard lock(mu_);
  // The thread uses the group through this, so the group must outlive it; the destructor's Wait
  // ensures that.
  threads_.emplace_back([this, task = std::move(task)] { Run(task); });
}

void TaskGroup::Run(const std::function<Error(const Context&)>& task) {
  Error err;
  try {
    err = task(ctx_);
  } catch (const std::exception& e) {
    err = Errorf("panic: %s", e.what());
  } catch (...) {
    err = New("panic: unknown exception");
  }
  if (err) {
    bool first = false;
    {
      std::lock_guard lock(mu_);
      if (!first_) {
        first_ = err;
        first = true;
      }
    }
    // Called after the lock is released, so that whatever the cancellation triggers can use the
    // group's mutex.
    if (first) cancel_(err);
  }
}

Error TaskGroup::RunAndWait(const std::function<Error(const Context&)>& task) {
  Run(task);
  return Wait();
}

Error TaskGroup::Wait() {
  // Tasks may start more tasks while we join, so take them in batches.
  while (true) {
    std::vector<std::thread> batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(threads_);
    }
    // A task can call Go only before it ends, so once a batch is joined its additions are in the
    // list; an empty batch means none are left.
    if (batch.empty()) break;
    for (auto& t : batch)
      if (t.joinable()) t.join();
  }
  // Reached after success too, so the context is cancelled whenever Wait returns.
  cancel_({});
  std::lock_guard lock(mu_);
  return first_;
}

void TaskGroup::Cancel(const Error& cause) { cancel_(cause); }

}  // namespace klev::base

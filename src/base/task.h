// A group of tasks that share one context: the first task to fail cancels
// the others (with its error as the cause), and Wait returns that first
// error once every task has ended. Each task that Go starts runs on its own
// thread; the group joins them all, also when it is destroyed without Wait.
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"

namespace klev::base {

class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent = Background());
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The group's context, cancelled by the first failure or by Cancel.
  const Context& context() const { return ctx_; }

  // Starts a task. An exception that escapes it becomes the error
  // "panic: <what>".
  void Go(std::function<Error(const Context&)> task);

  // Waits for every task; the first error, or none.
  Error Wait();

  // Runs task on the calling thread as one of the group's tasks, then
  // waits as Wait does: a caller that would only wait for the group spares
  // the task a thread.
  Error RunAndWait(const std::function<Error(const Context&)>& task);

  void Cancel(const Error& cause = {});

 private:
  void Run(const std::function<Error(const Context&)>& task);

  Context ctx_;
  CancelCauseFunc cancel_;
  std::mutex mu_;
  Error first_;
  std::vector<std::thread> threads_;
};

}  // namespace klev::base

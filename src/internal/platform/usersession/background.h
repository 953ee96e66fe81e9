// Background threads with an owner that joins them.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace klev::usersession {

// Threads that end on their own: Go starts one, first joining those that
// have ended, so a long-lived owner keeps no more threads than tasks still
// running; Join waits for every one, also those started meanwhile; the
// destructor joins. A task must not drop the last reference to its owner.
// Safe from any thread.
class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  ~BackgroundTasks() { Join(); }
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  void Go(std::function<void()> task);
  void Join();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::vector<Task> tasks_;
};

}  // namespace klev::usersession

/*
 * Runs each task on its own thread with a completion flag, by which Go finds ended threads to
 * join.
 */
#include "internal/platform/usersession/background.h"

namespace klev::usersession {

void BackgroundTasks::Go(std::function<void()> task) {
  std::lock_guard lock(mu_);
  std::erase_if(tasks_, [](Task& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({std::thread([task = std::move(task), done] {
                      task();
                      done->store(true);
                    }),
                    done});
}

void BackgroundTasks::Join() {
  while (true) {
    std::vector<Task> tasks;
    {
      std::lock_guard lock(mu_);
      // Taking the list out frees the lock during the joins, so a running task can still call Go;
      // the next round collects what it added.
      tasks.swap(tasks_);
    }
    if (tasks.empty()) return;
    for (auto& t : tasks) t.thread.join();
  }
}

}  // namespace klev::usersession

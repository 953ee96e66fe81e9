/*
 * Runs callbacks for state changes and deadlines, with the lock of the list they came from
 * released. An Event fires its subscribers once; a Notifier subscribes a waker to each source and
 * turns every wake into a step of a counter that its waiter compares; one timer thread runs
 * delayed callbacks. Event and Notifier keep their state behind a shared pointer, which lets
 * copies of an Event be one signal and lets a waker detect that its Notifier is gone.
 */
#include "base/sync.h"

#include <thread>

namespace klev::base {

// Ids count up from 1, and since the map is ordered by id, callbacks are notified in the order
// they were added.
uint64_t WaitList::Add(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  uint64_t id = next_++;
  fns_.emplace(id, std::move(fn));
  return id;
}

void WaitList::Remove(uint64_t id) {
  std::lock_guard lock(mu_);
  fns_.erase(id);
}

void WaitList::NotifyAll() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lock(mu_);
    fns.reserve(fns_.size());
    // Copies the callbacks so that they run unlocked and may call Add or Remove themselves; such a
    // change takes effect from the next round.
    for (auto& [id, fn] : fns_) fns.push_back(fn);
  }
  for (auto& fn : fns) fn();
}

struct Event::State {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
  // Starts at 1 because Subscribe returns 0 when it has already run the callback.
  uint64_t next = 1;
  std::map<uint64_t, std::function<void()>> subs;
  // The callback Set is running now, and the thread running it.
  uint64_t running = 0;
  std::thread::id runner;
};

Event::Event() : state_(std::make_shared<State>()) {}

// Callbacks run one at a time, each taken from the list just before it
// runs, so that Unsubscribe either removes a callback before it starts or
// waits until it has returned, and a subscriber may free what its callback
// uses once Unsubscribe returns.
void Event::Set() const {
  std::unique_lock lock(state_->mu);
  // A later Set returns here, possibly while the first one is still running callbacks on another
  // thread.
  if (state_->set) return;
  state_->set = true;
  state_->runner = std::this_thread::get_id();
  state_->cv.notify_all();
  while (!state_->subs.empty()) {
    // Once extracted, the callback can no longer be erased; from here Unsubscribe relies on the
    // running id to know about it.
    auto node = state_->subs.extract(state_->subs.begin());
    state_->running = node.key();
    std::function<void()> fn = std::move(node.mapped());
    lock.unlock();
    fn();
    // Released outside the lock: what the callback held may unsubscribe.
    fn = nullptr;
    lock.lock();
    // Cleared only after the callback and what it captured are destroyed, then announced to any
    // Unsubscribe waiting for this id.
    state_->running = 0;
    state_->cv.notify_all();
  }
}

bool Event::IsSet() const {
  std::lock_guard lock(state_->mu);
  return state_->set;
}

void Event::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->set; });
}

bool Event::WaitFor(std::chrono::nanoseconds d) const {
  // Turns the span into a fixed deadline, so that wake-ups in between do not lengthen the wait.
  return WaitUntil(std::chrono::steady_clock::now() + d);
}

bool Event::WaitUntil(SteadyTime deadline) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_until(lock, deadline, [&] { return state_->set; });
}

uint64_t Event::Subscribe(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    // Tested and inserted under the lock Set takes, so a callback is either in the list when Set
    // drains it or sees the event as set; none falls between.
    if (!state_->set) {
      uint64_t id = state_->next++;
      state_->subs.emplace(id, std::move(fn));
      return id;
    }
  }
  // Already set: fn runs on the caller's thread, outside the lock, and the id 0 makes a later
  // Unsubscribe do nothing.
  fn();
  return 0;
}

void Event::Unsubscribe(uint64_t id) const {
  if (id == 0) return;
  std::unique_lock lock(state_->mu);
  state_->subs.erase(id);
  // A callback that unsubscribes itself, or another one, on Set's thread
  // must not wait for itself.
  if (state_->runner == std::this_thread::get_id()) return;
  // Returns at once unless this very callback is running on another thread.
  state_->cv.wait(lock, [&] { return state_->running != id; });
}

struct Notifier::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  uint64_t generation = 0;
};

Notifier::Notifier() : state_(std::make_shared<State>()) {}

Notifier::~Notifier() {
  // For an Event this also waits for a waker that is running on another thread.
  for (auto& unsubscribe : unsubscribe_) unsubscribe();
}

void Notifier::Watch(const Waitable& source) {
  uint64_t id = source.Subscribe(Waker());
  unsubscribe_.push_back([&source, id] { source.Unsubscribe(id); });
}

void Notifier::Watch(const Event& event) {
  uint64_t id = event.Subscribe(Waker());
  // The closure holds a copy of the event, which keeps the shared state alive until the notifier
  // has unsubscribed.
  unsubscribe_.push_back([event, id] { event.Unsubscribe(id); });
}

std::function<void()> Notifier::Waker() const {
  // Weak, so that a waker still held by a source neither keeps the state alive nor touches it
  // after the notifier is gone.
  std::weak_ptr<State> weak = state_;
  return [weak] {
    if (auto s = weak.lock()) {
      {
        // The step is made under the mutex, so it cannot slip in between a waiter's test of the
        // counter and its going to sleep.
        std::lock_guard lock(s->mu);
        ++s->generation;
      }
      s->cv.notify_all();
    }
  };
}

uint64_t Notifier::Generation() const {
  std::lock_guard lock(state_->mu);
  return state_->generation;
}

bool Notifier::WaitChange(uint64_t generation, std::optional<SteadyTime> deadline) const {
  std::unique_lock lock(state_->mu);
  // Any difference counts. If the waiter read 4 and a source fired before this call, the counter
  // is 5 and the wait ends at once.
  auto changed = [&] { return state_->generation != generation; };
  if (!deadline) {
    state_->cv.wait(lock, changed);
    return true;
  }
  return state_->cv.wait_until(lock, *deadline, changed);
}

void Notifier::Wake() const {
  {
    std::lock_guard lock(state_->mu);
    ++state_->generation;
  }
  state_->cv.notify_all();
}

namespace {

// One thread runs every timer of the process, in deadline order.
class TimerService {
 public:
  static TimerService& Get() {
    static TimerService service;
    return service;
  }

  uint64_t Add(SteadyTime when, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    // The thread starts with the first timer; its loop needs the mutex held here, so it cannot
    // look at the queue before the entry is in.
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    uint64_t id = next_++;
    // The id in the key keeps timers with equal deadlines apart and runs them in the order they
    // were added.
    queue_.emplace(std::make_pair(when, id), std::move(fn));
    // The new deadline may be earlier than the one the thread is sleeping towards.
    cv_.notify_all();
    return id;
  }

  bool Remove(uint64_t id) {
    std::lock_guard lock(mu_);
    // The queue is ordered by deadline, so finding an id takes a walk through it. False means that
    // the entry has been taken to run or was removed before.
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->first.second == id) {
        queue_.erase(it);
        return true;
      }
    }
    return false;
  }

  ~TimerService() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    // Waits for a callback in progress; entries still queued are dropped without running.
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    // Every wake-up, whether for a new entry, a deadline, a stop or nothing, returns here and
    // looks at the queue afresh.
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      // Copied: the entry may be removed while we wait.
      const SteadyTime when = it->first.first;
      if (when > std::chrono::steady_clock::now()) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto fn = std::move(it->second);
      // Erased before the lock is released, so Remove answers false from the moment the callback
      // is chosen.
      queue_.erase(it);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<SteadyTime, uint64_t>, std::function<void()>> queue_;
  uint64_t next_ = 1;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

Timer Timer::AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn) {
  Timer t;
  // A zero or negative d is due immediately but still runs on the timer thread, not the caller's.
  t.id_ = TimerService::Get().Add(std::chrono::steady_clock::now() + d, std::move(fn));
  return t;
}

// False can also mean that the callback is running at this moment; Stop does not wait for it. The
// id is cleared, so a second call answers false.
bool Timer::Stop() {
  if (id_ == 0) return false;
  bool stopped = TimerService::Get().Remove(id_);
  id_ = 0;
  return stopped;
}

}  // namespace klev::base

#include "internal/platform/signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "base/channel.h"
#include "base/format.h"
#include "base/strings.h"

namespace klev::platform {

namespace {

bool IsTermination(int signo) {
  const auto& t = TerminationSignals();
  return std::find(t.begin(), t.end(), signo) != t.end();
}

sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : TerminationSignals()) sigaddset(&set, s);
  return set;
}

// The signal thread's id, for the forwarding handler below.
std::atomic<pid_t> hub_tid{0};

// Runs in a thread that did not block the signal (one that existed before
// CatchSignals): hands the signal to the signal thread, which has it
// blocked and reads it from its signal descriptor.
void Forward(int signo) {
  int saved = errno;
  pid_t tid = hub_tid.load(std::memory_order_acquire);
  if (tid != 0) ::syscall(SYS_tgkill, ::getpid(), tid, signo);
  errno = saved;
}

class SignalHub {
 public:
  static SignalHub& Get() {
    static SignalHub hub;
    return hub;
  }

  void Start() {
    std::call_once(started_, [this] {
      sigset_t set = TerminationSet();
      ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
      sfd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
      efd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (sfd_ < 0 || efd_ < 0) return;  // signals keep their default action
      // The thread inherits the blocked set from this one.
      std::atomic<bool> ready{false};
      thread_ = std::thread([this, &ready] {
        hub_tid.store(static_cast<pid_t>(::syscall(SYS_gettid)), std::memory_order_release);
        ready.store(true, std::memory_order_release);
        ready.notify_one();
        Loop();
      });
      ready.wait(false, std::memory_order_acquire);
      struct sigaction sa {};
      sa.sa_handler = Forward;
      sa.sa_flags = SA_RESTART;
      sigemptyset(&sa.sa_mask);
      for (int s : TerminationSignals()) ::sigaction(s, &sa, nullptr);
    });
  }

  uint64_t Add(const std::vector<int>& signals, std::function<void(int)> handler, bool take) {
    Start();
    std::lock_guard lock(mu_);
    uint64_t id = next_++;
    Entry e{std::make_shared<std::function<void(int)>>(std::move(handler)), {}, take};
    for (int s : signals)
      if (IsTermination(s)) e.signals.push_back(s);
    entries_.emplace(id, std::move(e));
    return id;
  }

  void Remove(uint64_t id) {
    {
      std::lock_guard lock(mu_);
      entries_.erase(id);
    }
    // Wait out a delivery that may have chosen this handler, unless this is
    // that delivery.
    if (std::this_thread::get_id() != thread_.get_id()) std::lock_guard wait(delivering_);
  }

  ~SignalHub() {
    if (!thread_.joinable()) return;
    uint64_t one = 1;
    (void)!::write(efd_, &one, sizeof one);
    thread_.join();
    ::close(sfd_);
    ::close(efd_);
  }

 private:
  struct Entry {
    std::shared_ptr<std::function<void(int)>> handler;
    std::vector<int> signals;
    bool take;
  };

  SignalHub() = default;

  void Loop() {
    pollfd fds[2] = {{sfd_, POLLIN, 0}, {efd_, POLLIN, 0}};
    while (true) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      signalfd_siginfo info{};
      while (::read(sfd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        Deliver(static_cast<int>(info.ssi_signo));
    }
  }

  void Deliver(int signo) {
    std::lock_guard delivering(delivering_);
    std::vector<std::shared_ptr<std::function<void(int)>>> takers, others;
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, e] : entries_) {
        if (std::find(e.signals.begin(), e.signals.end(), signo) == e.signals.end()) continue;
        (e.take ? takers : others).push_back(e.handler);
      }
    }
    const auto& chosen = takers.empty() ? others : takers;
    if (chosen.empty()) {
      // Nobody holds it: the signal does what it would have done without us.
      struct sigaction sa {};
      sa.sa_handler = SIG_DFL;
      sigemptyset(&sa.sa_mask);
      ::sigaction(signo, &sa, nullptr);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, signo);
      ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      ::raise(signo);
      // Not reached for SIGINT and SIGTERM, whose default is to end the
      // process; block it again all the same.
      ::pthread_sigmask(SIG_BLOCK, &one, nullptr);
      return;
    }
    for (const auto& h : chosen) {
      try {
        (*h)(signo);
      } catch (...) {
        // A handler's failure must not end the signal thread.
      }
    }
  }

  std::once_flag started_;
  int sfd_ = -1;
  int efd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::mutex delivering_;
  uint64_t next_ = 1;
  std::map<uint64_t, Entry> entries_;
};

}  // namespace

std::string SignalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
  }
  const char* d = ::sigdescr_np(signo);
  if (!d) return base::Sprintf("signal %d", signo);
  return base::ToLowerASCII(d);
}

void CatchSignals() { SignalHub::Get().Start(); }

void UnblockSignalsForExec() {
  sigset_t set = TerminationSet();
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void SignalSubscription::Cancel() {
  if (id_ == 0) return;
  SignalHub::Get().Remove(std::exchange(id_, 0));
}

SignalSubscription NotifySignals(const std::vector<int>& signals, std::function<void(int)> handler) {
  return SignalSubscription(SignalHub::Get().Add(signals, std::move(handler), false));
}

SignalSubscription TakeSignals(const std::vector<int>& signals, std::function<void(int)> handler) {
  return SignalSubscription(SignalHub::Get().Add(signals, std::move(handler), true));
}

std::pair<base::Context, std::function<void()>> NewRootContext() {
  auto [ctx, cancel] = base::WithCancelCause(base::Background());
  auto sub = std::make_shared<SignalSubscription>(
      NotifySignals(TerminationSignals(), [cancel = cancel](int signo) {
        cancel(base::Errorf("received signal: %s", SignalName(signo)));
      }));
  // Let go of the signals once the context has ended, whoever ended it.
  ctx.Done().Subscribe([sub] { sub->Cancel(); });
  return {ctx, [cancel = cancel] { cancel(base::New("explicit shutdown")); }};
}

void MonitorSignals(const base::Context& ctx, const slog::Logger& logger) {
  // Room for one signal: a burst while the log line is written is one line.
  auto received = std::make_shared<base::Channel<int>>(1);
  SignalSubscription sub =
      NotifySignals(TerminationSignals(), [received](int signo) { received->TrySend(signo); });
  while (true) {
    auto signo = received->Receive(ctx);
    if (!signo.ok()) break;
    logger.WarnContext(ctx, "signal received", "signal", SignalName(*signo));
  }
}

}  // namespace klev::platform

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "base/fold.h"
#include "base/format.h"
#include "base/strings.h"
#include "internal/platform/platform.h"
#include "internal/platform/usersession/internal.h"
#include "slog/handler.h"

namespace klev::usersession {
namespace internal {

namespace {

bool KeyIs(std::string_view entry, std::string_view key) {
  size_t eq = entry.find('=');
  return eq != std::string_view::npos && base::EqualFoldASCII(entry.substr(0, eq), key);
}

std::atomic<int64_t> exit_grace_ms{std::chrono::milliseconds(kExitGrace).count()};

}  // namespace

std::optional<std::string> EnvValue(const std::vector<std::string>& env, std::string_view key) {
  for (const auto& e : env)
    if (KeyIs(e, key)) return e.substr(key.size() + 1);
  return std::nullopt;
}

void SetEnv(std::vector<std::string>& env, std::string_view key, std::string_view value) {
  std::erase_if(env, [&](const std::string& e) { return KeyIs(e, key); });
  env.push_back(std::string(key) + "=" + std::string(value));
}

std::vector<std::string> UserEnvironment(const Account& account, const std::string& runtime_dir,
                                         bool bus_exists) {
  std::vector<std::string> env = {
      "HOME=" + account.home,
      "USER=" + account.name,
      "LOGNAME=" + account.name,
      "SHELL=" + (account.shell.empty() ? std::string("/bin/sh") : account.shell),
      "PATH=" + std::string(kHelperPath),
  };
  if (!runtime_dir.empty()) {
    env.push_back("XDG_RUNTIME_DIR=" + runtime_dir);
    if (bus_exists) env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime_dir + "/bus");
  }
  return env;
}

std::optional<std::string> LocalAppData(const std::vector<std::string>& env) {
  if (auto v = EnvValue(env, "LOCALAPPDATA"); v && v->starts_with('/')) return *v;
  if (auto v = EnvValue(env, "XDG_DATA_HOME"); v && v->starts_with('/')) return *v;
  if (auto v = EnvValue(env, "HOME"); v && v->starts_with('/'))
    return (std::filesystem::path(*v) / ".local/share").string();
  return std::nullopt;
}

std::vector<std::string> HelperArgs(const std::vector<std::string>& args,
                                    const std::string& agent_path) {
  std::vector<std::string> out = args;
  out.push_back("--log-dir");
  out.push_back((std::filesystem::path(agent_path) / "logs").string());
  return out;
}

size_t TailBuffer::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (data.size() >= limit_) {
    buf_.assign(data.substr(data.size() - limit_));
  } else {
    buf_.append(data);
    if (buf_.size() > limit_) buf_.erase(0, buf_.size() - limit_);
  }
  return data.size();
}

std::string TailBuffer::String() const {
  std::lock_guard lock(mu_);
  return buf_;
}

void SetExitGraceForTesting(std::chrono::milliseconds grace) { exit_grace_ms = grace.count(); }

}  // namespace internal

namespace {

using internal::Account;
using internal::TailBuffer;

// How a helper ended, in the form "exit status 3" or "signal: killed".
class ExitError final : public base::ErrorValue {
 public:
  ExitError(int code, int signo) : code_(code), signo_(signo) {}
  std::string Message() const override {
    if (signo_ == 0) return base::Sprintf("exit status %d", code_);
    return "signal: " + base::ToLowerASCII(::strsignal(signo_) ? ::strsignal(signo_) : "unknown");
  }

 private:
  int code_;
  int signo_;
};

base::Error Errno(const char* op, int err) {
  return base::Errorf("%s: %w", op, base::MakeError<base::ErrnoError>(err));
}

// Steps of the child between fork and exec; a failing one is reported to
// the parent as {step, errno} over the start pipe.
enum ChildStep : int {
  kStepFds = 1,
  kStepSetsid,
  kStepSetgroups,
  kStepSetresgid,
  kStepSetresuid,
  kStepRegain,
  kStepDeathSignal,
  kStepParentGone,
  kStepChdir,
  kStepExec,
};

struct ChildReport {
  int step = 0;
  int err = 0;
};

// Everything the child needs, prepared before the fork: after it only
// async-signal-safe calls run.
struct ChildPlan {
  const char* exe = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* home = nullptr;
  uid_t uid = 0;
  gid_t gid = 0;
  const gid_t* groups = nullptr;
  size_t ngroups = 0;
  int conn = -1;    // the helper's end of the socketpair: stdin and stdout
  int stderr_w = -1;
  int report_w = -1;  // close-on-exec: exec closes it, a failure writes to it
  pid_t service = 0;
};

// The child's calls go straight to the kernel. After the fork the child is
// one thread, and a lock another thread of the service held at the fork
// stays held in the child for ever: glibc's id wrappers take the loader's
// thread-list lock (to signal every other thread), and a runtime that wraps
// libc (the sanitizers' wrappers of close, dup2, write, sigaction, prctl
// and _exit keep their state under locks) takes its own. A child stuck so
// never reaches its exec.
template <typename... Args>
long Sys(long number, Args... args) {
  return ::syscall(number, args...);
}

[[noreturn]] void Exit(int code) {
  Sys(SYS_exit_group, code);
  __builtin_unreachable();
}

[[noreturn]] void Fail(int report, int step, int err) {
  ChildReport r{step, err};
  (void)Sys(SYS_write, report, &r, sizeof r);
  Exit(127);
}

// The kernel's form of a signal action and set (rt_sigaction's, not libc's).
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};
constexpr int kKernelSignals = 64;

int DupAbove(int fd, int lowest) {
  return static_cast<int>(Sys(SYS_fcntl, fd, F_DUPFD_CLOEXEC, lowest));
}

[[noreturn]] void RunChild(const ChildPlan& p) {
  // Fresh signal state: the launcher thread blocks everything. Every
  // signal goes back to its default, those libc keeps for itself too; the
  // helper's exec would reset the handled ones, not the ignored ones.
  uint64_t none = 0;
  Sys(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  KernelSigaction dfl{SIG_DFL, 0, nullptr, 0};
  for (int s = 1; s <= kKernelSignals; ++s)
    if (s != SIGKILL && s != SIGSTOP) Sys(SYS_rt_sigaction, s, &dfl, nullptr, sizeof dfl.mask);

  // Lift the three descriptors above the standard ones before placing them.
  int conn = DupAbove(p.conn, 3);
  int err = DupAbove(p.stderr_w, 3);
  int report = DupAbove(p.report_w, 3);
  if (report < 0) Exit(127);
  if (conn < 0 || err < 0) Fail(report, kStepFds, errno);
  if (Sys(SYS_dup3, conn, 0, 0) < 0 || Sys(SYS_dup3, conn, 1, 0) < 0 || Sys(SYS_dup3, err, 2, 0) < 0)
    Fail(report, kStepFds, errno);
  if (report != 3) {
    if (Sys(SYS_dup3, report, 3, O_CLOEXEC) < 0) Fail(report, kStepFds, errno);
    report = 3;
  }
  // Nothing of the service's but the three standard descriptors reaches
  // the helper.
  if (Sys(SYS_close_range, 4, ~0U, 0) != 0)
    for (int fd = 4; fd < 65536; ++fd) Sys(SYS_close, fd);

  if (Sys(SYS_setsid) < 0) Fail(report, kStepSetsid, errno);
  if (Sys(SYS_setgroups, p.ngroups, p.groups) != 0) Fail(report, kStepSetgroups, errno);
  if (Sys(SYS_setresgid, p.gid, p.gid, p.gid) != 0) Fail(report, kStepSetresgid, errno);
  if (Sys(SYS_setresuid, p.uid, p.uid, p.uid) != 0) Fail(report, kStepSetresuid, errno);
  if (p.uid != 0) {
    uid_t r, e, s;
    if (Sys(SYS_setresuid, 0, 0, 0) == 0 || Sys(SYS_getresuid, &r, &e, &s) != 0 || r != p.uid ||
        e != p.uid || s != p.uid)
      Fail(report, kStepRegain, EPERM);
  }
  // Dropping the ids cleared the parent-death signal: set it now, then make
  // sure the service did not end before it was set.
  if (Sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) Fail(report, kStepDeathSignal, errno);
  if (Sys(SYS_getppid) != p.service) Fail(report, kStepParentGone, ESRCH);
  if (Sys(SYS_chdir, p.home) != 0) Fail(report, kStepChdir, errno);
  Sys(SYS_execve, p.exe, p.argv, p.envp);
  Fail(report, kStepExec, errno);
}

// The one thread that forks helpers. The parent-death signal follows the
// thread that forked, so it must outlive every helper: it never ends.
class Forker {
 public:
  static Forker& Get() {
    static Forker* forker = new Forker();  // never destroyed: helpers depend on the thread
    return *forker;
  }

  // The child's pid, or the fork's errno as a negative number.
  pid_t Fork(const ChildPlan& plan) {
    Job job{&plan};
    std::unique_lock lock(mu_);
    queue_.push_back(&job);
    cv_.notify_all();
    cv_.wait(lock, [&] { return job.done; });
    return job.result;
  }

 private:
  struct Job {
    const ChildPlan* plan;
    bool done = false;
    pid_t result = 0;
  };

  Forker() {
    std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return !queue_.empty(); });
      Job* job = queue_.front();
      queue_.pop_front();
      // _Fork runs no fork handlers: the child makes raw system calls only.
      pid_t pid = ::_Fork();
      if (pid == 0) RunChild(*job->plan);
      job->result = pid < 0 ? -errno : pid;
      job->done = true;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> queue_;
};

// What the exit watcher, the standard-error reader and the helper share.
struct HelperState {
  pid_t pid = 0;
  slog::Logger log;
  TailBuffer tail{kStderrTail};
  base::Event done;
  base::Error exit_err;  // written before done is raised
  base::Event stderr_closed;
  std::mutex released_mu;
  bool released = false;
  int releases = 0;
  base::Event released_event;
};

void ReadStderr(const std::shared_ptr<HelperState>& st, base::UniqueFd pipe, base::UniqueFd stop) {
  char buf[4096];
  auto drain = [&] {
    while (true) {
      ssize_t n = ::read(pipe.get(), buf, sizeof buf);
      if (n > 0) {
        st->tail.Write(std::string_view(buf, static_cast<size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);  // true: the end
    }
  };
  while (true) {
    pollfd fds[2] = {{pipe.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (fds[0].revents && drain()) break;
    if (fds[1].revents) {
      (void)drain();  // what the helper wrote before it was released
      break;
    }
  }
  st->stderr_closed.Set();
}

void WatchExit(const std::shared_ptr<HelperState>& st) {
  siginfo_t info{};
  int rc;
  // WNOWAIT leaves the process a zombie: its pid, and the id of its process
  // group, stay reserved until release has signalled the group.
  while ((rc = ::waitid(P_PID, static_cast<id_t>(st->pid), &info, WEXITED | WNOWAIT)) < 0 &&
         errno == EINTR) {
  }
  if (rc < 0) {
    st->exit_err = Errno("waitid", errno);
  } else if (info.si_code == CLD_EXITED) {
    if (info.si_status != 0) st->exit_err = base::MakeError<ExitError>(info.si_status, 0);
  } else {
    st->exit_err = base::MakeError<ExitError>(0, info.si_status);
  }
  // The last words on standard error belong in the record.
  st->stderr_closed.WaitFor(std::chrono::milliseconds(250));
  if (st->exit_err)
    st->log.Warn("session helper exited with an error", "pid", st->pid, "stderr", st->tail.String(),
                 "error", st->exit_err);
  else
    st->log.Info("session helper exited", "pid", st->pid);
  st->done.Set();
  st->released_event.Wait();
  if (rc == 0)
    while (::waitpid(st->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

class HelperProcess final : public Helper {
 public:
  HelperProcess(std::shared_ptr<HelperState> st, stdioconn::ConnPtr conn, base::UniqueFd stderr_r)
      : st_(std::move(st)), conn_(std::move(conn)),
        grace_(internal::exit_grace_ms.load()) {
    base::UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    stderr_stop_ = ::fcntl(stop.get(), F_DUPFD_CLOEXEC, 0);
    reader_ = std::thread([st = st_, r = std::move(stderr_r), s = std::move(stop)]() mutable {
      ReadStderr(st, std::move(r), std::move(s));
    });
    watcher_ = std::thread([st = st_] { WatchExit(st); });
  }

  ~HelperProcess() override {
    Release();
    watcher_.join();
    uint64_t one = 1;
    (void)!::write(stderr_stop_, &one, sizeof one);
    reader_.join();
    ::close(stderr_stop_);
  }

  base::Error Close() override {
    CloseConn();
    if (!st_->done.WaitFor(grace_)) {
      st_->log.Warn("session helper did not exit after its connection closed; terminating it", "pid",
                    st_->pid);
      Terminate();
    }
    Release();
    if (!st_->done.IsSet()) return base::Errorf("session helper (pid %d) did not exit", st_->pid);
    if (st_->exit_err && !base::As<ExitError>(st_->exit_err)) return st_->exit_err;
    return {};
  }

  stdioconn::ConnPtr Conn() const override { return conn_; }
  base::Event Done() const override { return st_->done; }

  void Kill() override {
    Terminate();
    CloseConn();
    Release();
  }

  pid_t Pid() const override { return st_->pid; }

  int Releases() const {
    std::lock_guard lock(st_->released_mu);
    return st_->releases;
  }

 private:
  // The runtime holds a duplicate of the socket, so closing ours alone
  // would not reach the helper: shut the socket down first.
  void CloseConn() {
    std::call_once(conn_closed_, [&] {
      if (int fd = conn_->ReadFd(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
      (void)conn_->Close();
    });
  }

  void Terminate() {
    {
      std::lock_guard lock(st_->released_mu);
      if (st_->released) return;
      ::kill(-st_->pid, SIGKILL);
    }
    if (!st_->done.WaitFor(grace_))
      st_->log.Warn("session helper did not exit after being terminated", "pid", st_->pid);
  }

  // Kills what is left of the process group, once; the exit watcher then
  // reaps the helper.
  void Release() {
    std::lock_guard lock(st_->released_mu);
    if (st_->released) return;
    st_->released = true;
    st_->releases++;
    ::kill(-st_->pid, SIGKILL);
    st_->released_event.Set();
  }

  std::shared_ptr<HelperState> st_;
  stdioconn::ConnPtr conn_;
  std::chrono::milliseconds grace_;
  std::once_flag conn_closed_;
  int stderr_stop_ = -1;
  std::thread reader_, watcher_;
};

base::Result<Account> LookupAccount(uid_t uid) {
  std::string buf(16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1 << 20))
    buf.resize(buf.size() * 2);
  if (rc != 0) return Errno("getpwuid_r", rc);
  if (!found) return base::Errorf("uid %d has no entry in the password database", uid);
  return Account{uid, pw.pw_gid, pw.pw_name ? pw.pw_name : "", pw.pw_dir ? pw.pw_dir : "",
                 pw.pw_shell ? pw.pw_shell : ""};
}

base::Result<std::vector<gid_t>> GroupsOf(const Account& account) {
  std::vector<gid_t> groups(64);
  for (int tries = 0; tries < 8; ++tries) {
    int n = static_cast<int>(groups.size());
    if (::getgrouplist(account.name.c_str(), account.gid, groups.data(), &n) >= 0) {
      groups.resize(static_cast<size_t>(n));
      return groups;
    }
    groups.resize(static_cast<size_t>(n) > groups.size() ? static_cast<size_t>(n)
                                                         : groups.size() * 2);
  }
  return base::Errorf("the groups of %s cannot be listed", account.name);
}

// The user's runtime folder counts only when it is a folder of the user's.
bool IsUsersFolder(const std::string& path, uid_t uid) {
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
}

bool IsSocket(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

base::Error ChildError(const ChildReport& r, const ChildPlan& plan) {
  auto cause = base::MakeError<base::ErrnoError>(r.err);
  switch (r.step) {
    case kStepFds: return base::Errorf("placing the standard descriptors: %w", cause);
    case kStepSetsid: return base::Errorf("setsid: %w", cause);
    case kStepSetgroups: return base::Errorf("setgroups: %w", cause);
    case kStepSetresgid: return base::Errorf("setresgid %d: %w", plan.gid, cause);
    case kStepSetresuid: return base::Errorf("setresuid %d: %w", plan.uid, cause);
    case kStepRegain: return base::New("dropping root: uid 0 could be regained");
    case kStepDeathSignal: return base::Errorf("prctl PR_SET_PDEATHSIG: %w", cause);
    case kStepParentGone: return base::New("the service ended during the launch");
    case kStepChdir: return base::PathErr("chdir", plan.home, r.err);
    case kStepExec: return base::PathErr("exec", plan.exe, r.err);
    default: return base::Errorf("unknown step %d: %w", r.step, cause);
  }
}

struct Started {
  pid_t pid;
  base::UniqueFd conn;
  base::UniqueFd stderr_r;
};

base::Result<Started> Start(const std::string& exe, const std::vector<std::string>& args,
                            const std::vector<std::string>& env, const Account& account,
                            const std::vector<gid_t>& groups) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return base::Errorf("failed creating the helper's connection: %w", Errno("socketpair", errno));
  base::UniqueFd ours(sv[0]), theirs(sv[1]);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0)
    return base::Errorf("failed creating the helper's error pipe: %w", Errno("pipe", errno));
  base::UniqueFd stderr_r(p[0]), stderr_w(p[1]);
  if (::pipe2(p, O_CLOEXEC) != 0)
    return base::Errorf("failed creating the helper's start pipe: %w", Errno("pipe", errno));
  base::UniqueFd report_r(p[0]), report_w(p[1]);

  std::vector<std::string> argv_s;
  argv_s.push_back(exe);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = env;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  ChildPlan plan;
  plan.exe = exe.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.home = account.home.c_str();
  plan.uid = account.uid;
  plan.gid = account.gid;
  plan.groups = groups.data();
  plan.ngroups = groups.size();
  plan.conn = theirs.get();
  plan.stderr_w = stderr_w.get();
  plan.report_w = report_w.get();
  plan.service = ::getpid();

  pid_t pid = Forker::Get().Fork(plan);
  theirs.Reset();
  stderr_w.Reset();
  report_w.Reset();
  if (pid < 0) return base::Errorf("failed starting the session helper: %w", Errno("fork", -pid));

  ChildReport report;
  size_t got = 0;
  while (got < sizeof report) {
    ssize_t n = ::read(report_r.get(), reinterpret_cast<char*>(&report) + got, sizeof report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != 0) {
    // The child failed before exec (and exits), or a torn report: make sure
    // it is gone and reaped.
    if (got != sizeof report) ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    base::Error cause = got == sizeof report ? ChildError(report, plan)
                                             : base::New("a torn report from the helper's start");
    return base::Errorf("failed starting the session helper: %w", cause);
  }
  int flags = ::fcntl(stderr_r.get(), F_GETFL);
  ::fcntl(stderr_r.get(), F_SETFL, flags | O_NONBLOCK);
  return Started{pid, std::move(ours), std::move(stderr_r)};
}

bool IsUserSession(const SessionRecord& s) {
  return s.session_class == "user" && s.state != "closing";
}

}  // namespace

int internal::ReleaseCountForTesting(const Helper& helper) {
  auto* h = dynamic_cast<const HelperProcess*>(&helper);
  return h ? h->Releases() : -1;
}

base::Result<HelperPtr> Launch(const base::Context& ctx, std::string_view session_id,
                               const LaunchOptions& options) {
  if (auto err = ctx.Err()) return err;
  slog::Logger log = options.Logger && *options.Logger ? *options.Logger
                                                       : slog::Logger(slog::DiscardHandler());
  auto source = options.Sessions ? options.Sessions : LogindSessions();

  auto session = source->Get(session_id);
  if (session.ok() && !IsUserSession(*session))
    session = base::Errorf("session of class %q in state %q has no user", session->session_class,
                           session->state);
  if (!session.ok())
    return base::Errorf("failed obtaining the user token of session %s: %w", session_id,
                        session.error());
  auto account = LookupAccount(session->uid);
  if (!account.ok())
    return base::Errorf("failed building the environment of session %s's user: %w", session_id,
                        account.error());
  std::string runtime = source->RuntimeDir(account->uid);
  bool runtime_ok = IsUsersFolder(runtime, account->uid);
  auto env = internal::UserEnvironment(*account, runtime_ok ? runtime : "",
                                       runtime_ok && IsSocket(runtime + "/bus"));
  auto local_app_data = internal::LocalAppData(env);
  if (!local_app_data)
    return base::Errorf("the environment of session %s's user has no LOCALAPPDATA", session_id);
  const std::string agent_path =
      (std::filesystem::path(*local_app_data) / std::string(platform::kProductFolder)).string();
  internal::SetEnv(env, kAgentPathEnv, agent_path);
  auto groups = GroupsOf(*account);
  if (!groups.ok())
    return base::Errorf("failed building the environment of session %s's user: %w", session_id,
                        groups.error());
  std::error_code ec;
  std::string exe = std::filesystem::absolute(options.Executable, ec).string();
  if (ec || options.Executable.empty())
    return base::Errorf("failed starting the session helper: %w",
                        base::Errorf("no usable executable %q", options.Executable));

  KLEV_ASSIGN_OR_RETURN(auto started,
                        Start(exe, internal::HelperArgs(options.Args, agent_path), env, *account,
                              *groups));
  auto st = std::make_shared<HelperState>();
  st->pid = started.pid;
  st->log = log;
  const int fd = started.conn.Release();  // one socket: both streams
  auto conn = stdioconn::New(base::UniqueFd(fd), base::UniqueFd(fd));
  auto helper = std::make_shared<HelperProcess>(st, std::move(conn), std::move(started.stderr_r));
  log.Info("started session helper", "session", std::string(session_id), "pid", started.pid);
  return HelperPtr(helper);
}

}  // namespace klev::usersession

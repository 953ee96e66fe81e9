/*
 * Runs a server in a second copy of the test binary and drives it through two pipes. The
 * LimitedServer constructor forks and re-executes the binary with one more environment variable,
 * which ChildMain finds there and answers by serving instead of returning. Closing the pipe to the
 * child's standard input asks it to stop, and its standard error comes back as the log. The rest
 * reads CPU and run-queue times of the process.
 */
#include "internal/connserve/testing.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/net.h"

extern char** environ;

namespace klev::connserve::testing {

double CPUSeconds(bool children) {
  rusage ru{};
  ::getrusage(children ? RUSAGE_CHILDREN : RUSAGE_SELF, &ru);
  // The microsecond parts may add up to more than a second: 1.6 s user and 0.7 s system give 1 +
  // 1300000 / 1e6 = 2.3.
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double RunQueueSeconds() {
  // The second field of a thread's schedstat: nanoseconds spent waiting on
  // a run queue.
  double total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream f(task.path() / "schedstat");
    double run = 0, wait = 0;
    // A thread that ended since the listing has no file to read and adds nothing.
    if (f >> run >> wait) total += wait;
  }
  return total / 1e9;
}

bool WaitListening(const std::string& sock, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!base::DialUnix(sock).ok()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool ChildMain(const char* variable,
               std::function<base::Error(const base::Context&, const std::string& sock)> serve) {
  const char* sock = std::getenv(variable);
  if (!sock) return false;
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  // Only the soft limit changes; the hard one goes back as it was read.
  rl.rlim_cur = kChildDescriptors;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(3);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread stop([cancel = cancel] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    cancel();
  });
  base::Error err = serve(ctx, sock);
  // Even when serve returns early, the process stays until its standard input ends.
  stop.join();
  ::_exit(base::Is(err, base::Canceled) ? 0 : 1);
}

LimitedServer::LimitedServer(const char* variable, const std::string& sock) : sock_(sock) {
  std::string var = std::string(variable) + "=" + sock;
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(var.data());
  env.push_back(nullptr);
  int in[2], err[2];
  // Close-on-exec keeps the pipes' original descriptors out of the new program. A write end of its
  // own input left open there would keep that input from ever ending.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(err[1], 2);
    ::execle("/proc/self/exe", "server", nullptr, env.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(err[1]);
  in_ = in[1];
  err_ = err[0];
  listening_ = WaitListening(sock_, std::chrono::seconds(5));
}

LimitedServer::~LimitedServer() {
  std::string ignored;
  Finish(ignored);
}

bool LimitedServer::Started() const { return pid_ > 0 && listening_; }

bool LimitedServer::Running() {
  if (pid_ <= 0 || reaped_) return false;
  if (::waitpid(pid_, &status_, WNOHANG) == 0) return true;
  // The child can be waited for only once, so Finish uses the status kept here.
  reaped_ = true;
  return false;
}

bool LimitedServer::WaitLog(std::string_view text, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  // Searching all text so far finds a match split between two reads, or one read by an earlier
  // call.
  while (logs_.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                      std::chrono::steady_clock::now());
    if (err_ < 0 || left.count() <= 0) return false;
    pollfd p{err_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = ::read(err_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    logs_.append(buf, static_cast<size_t>(n));
  }
  return true;
}

bool LimitedServer::Finish(std::string& logs) {
  if (pid_ <= 0) return false;
  ::close(in_);
  if (!reaped_) ::waitpid(pid_, &status_, 0);
  int st = status_;
  // Makes a later Finish, such as the destructor's, return at once without closing the descriptors
  // twice.
  pid_ = -1;
  logs = std::move(logs_);
  logs_.clear();
  char buf[4096];
  for (ssize_t n; (n = ::read(err_, buf, sizeof buf)) > 0;) logs.append(buf, static_cast<size_t>(n));
  ::close(err_);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

}  // namespace klev::connserve::testing

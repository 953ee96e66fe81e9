/*
 * Runs a suite of test doubles as a Python child process and exchanges single lines of JSON with
 * it. Start makes a temporary folder, spawns the script and waits for one line on its standard
 * output, whose "control" member names a Unix socket. Control opens a new connection to that
 * socket for each request and turns a refusal into an error. Stop ends the child by closing its
 * standard input, then deletes the folder; the destructor and Start's later failure paths go
 * through it too.
 */
#include "testing/cpp/doubles.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/file.h"
#include "base/format.h"
#include "internal/testenv/paths.h"

extern char** environ;

namespace klev::doubles {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxLine = 4 << 20;

// Reads up to and without the next "\n", waiting at most timeoutMs in all.
base::Result<std::string> ReadLine(int fd, int timeoutMs) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    // This must come before poll, which would wait forever on a negative timeout. A poll that
    // times out loops back here for the error.
    if (left <= 0) return base::New("timed out waiting for a line");
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoErr(errno);
    }
    if (n == 0) continue;
    char c;
    // Single-byte reads leave whatever follows the newline unread in fd.
    ssize_t r = read(fd, &c, 1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoErr(errno);
    }
    if (r == 0) return base::New("end of stream before a line ended");
    if (c == '\n') return line;
    if (line.size() >= kMaxLine) return base::New("line too long");
    line.push_back(c);
  }
}

// Needs a socket, since send fails on a pipe. MSG_NOSIGNAL turns a closed peer into an EPIPE error
// instead of a SIGPIPE that could kill the test process; the loop covers partial sends.
base::Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoErr(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string StderrTail(const fs::path& log) {
  auto text = base::ReadFile(log);
  if (!text.ok()) return "";
  // A log of 5000 bytes yields bytes 1000 to 4999.
  return text->size() > 4000 ? text->substr(text->size() - 4000) : *text;
}

}  // namespace

base::Result<std::unique_ptr<Suite>> Suite::Start(const SuiteOptions& options) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/klev-doubles-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern holds the real folder name from here on.
  if (!mkdtemp(pattern.data())) return base::PathErr("mkdtemp", pattern, errno);
  std::unique_ptr<Suite> suite(new Suite(pattern));

  // -B: the sources stay free of compiled files.
  std::vector<std::string> args = {"/usr/bin/python3", "-B", KLEV_DOUBLES_SUITE, "--dir",
                                   pattern};
  if (!options.only.empty()) {
    std::string only;
    for (const auto& s : options.only) only += (only.empty() ? "" : ",") + s;
    args.insert(args.end(), {"--only", only});
  }
  if (!options.ekRoots.empty()) args.insert(args.end(), {"--ek-roots", options.ekRoots});
  // These pointers lead into the strings of args, which must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2], out[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child; had it inherited in[1], closing
  // stdin_ in Stop would not give it end of file.
  if (pipe2(in, O_CLOEXEC) != 0) return base::ErrnoErr(errno);
  if (pipe2(out, O_CLOEXEC) != 0) {
    int e = errno;
    close(in[0]);
    close(in[1]);
    return base::ErrnoErr(e);
  }
  fs::path log = suite->dir_ / "suite.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With out[1] still open here, a child that died early would give ReadLine no end of stream,
  // only the timeout.
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return base::Errorf("starting %s: %w", KLEV_DOUBLES_SUITE, base::ErrnoErr(rc));
  }
  suite->pid_ = pid;
  suite->stdin_ = in[1];
  auto line = ReadLine(out[0], options.startTimeoutSeconds * 1000);
  close(out[0]);
  if (!line.ok()) {
    // Read before Stop, which deletes the log along with its folder.
    std::string tail = StderrTail(log);
    suite->Stop();
    return base::Errorf("the test doubles did not start: %w\n%s", line.error(), tail);
  }
  // Without exceptions, bad JSON becomes a discarded value that fails is_object.
  suite->info_ = nlohmann::json::parse(*line, nullptr, false);
  if (!suite->info_.is_object() || !suite->info_.contains("control") ||
      !suite->info_["control"].is_string()) {
    suite->Stop();
    return base::Errorf("the test doubles described themselves badly: %q", *line);
  }
  return suite;
}

Suite::~Suite() { Stop(); }

base::Result<nlohmann::json> Suite::Control(const nlohmann::json& request) const {
  std::string path = info_["control"].get<std::string>();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Keeps one byte for the terminating zero that addr{} supplies: with a 108-byte sun_path, 107
  // characters fit.
  if (path.size() >= sizeof addr.sun_path) return base::Errorf("socket path too long: %q", path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::ErrnoErr(errno);
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return base::PathErr("connect", path, errno);
  // dump() without indentation escapes newlines inside strings, so the request stays one line.
  KLEV_TRY(WriteAll(fd, request.dump() + "\n"));
  KLEV_ASSIGN_OR_RETURN(std::string line, ReadLine(fd, 60000));
  auto answer = nlohmann::json::parse(line, nullptr, false);
  if (!answer.is_object()) return base::Errorf("control answer is not a JSON object: %q", line);
  auto ok = answer.find("ok");
  if (ok == answer.end() || !ok->is_boolean() || !ok->get<bool>()) {
    auto err = answer.find("error");
    return base::Errorf("control request refused: %s",
                        err != answer.end() && err->is_string() ? err->get<std::string>()
                                                                : line);
  }
  return answer;
}

base::Error Suite::Stop() {
  if (stdin_ >= 0) {
    close(stdin_);
    stdin_ = -1;
  }
  base::Error result;
  if (pid_ > 0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (true) {
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      // Without a child left to reap (ECHILD), waiting on would only run into the deadline.
      if (r < 0 && errno != EINTR) break;
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        result = base::New("the test doubles did not stop in time and were killed");
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Makes a second Stop skip the wait and never signal a reused process id.
    pid_ = -1;
  }
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code form does not throw on a failed removal, which matters in the destructor.
    fs::remove_all(dir_, ec);
    dir_.clear();
  }
  return result;
}

}  // namespace klev::doubles

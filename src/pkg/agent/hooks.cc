#include "pkg/agent/hooks.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include "base/file.h"
#include "base/format.h"

extern char** environ;

namespace klev::agent {

namespace {

constexpr std::string_view kPlaceholder = "<error>";

// Owns the spawn attribute and file-action objects for one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actionsOK = false, attrOK = false;
  ~SpawnSetup() {
    if (actionsOK) posix_spawn_file_actions_destroy(&actions);
    if (attrOK) posix_spawnattr_destroy(&attr);
  }
};

// 0 or an errno value.
int Prepare(SpawnSetup& s) {
  if (int rc = posix_spawn_file_actions_init(&s.actions)) return rc;
  s.actionsOK = true;
  if (int rc = posix_spawnattr_init(&s.attr)) return rc;
  s.attrOK = true;
  // The command's output goes nowhere and it reads nothing.
  if (int rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0)) return rc;
  if (int rc = posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0)) return rc;
  if (int rc = posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0)) return rc;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Everything the agent opens is close-on-exec; this also covers
  // descriptors that a library opened without the flag.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3)) return rc;
#endif
  // The agent blocks or ignores signals (SIGPIPE, the ones it waits for);
  // a command starts with the defaults and an empty mask, as from a shell.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (int rc = posix_spawnattr_setsigmask(&s.attr, &none)) return rc;
  if (int rc = posix_spawnattr_setsigdefault(&s.attr, &all)) return rc;
  return posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

std::string SignalText(int sig) {
  const char* d = strsignal(sig);
  std::string text = d ? d : base::Sprintf("signal %d", sig);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

base::Error ExitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return base::New(base::Sprintf("exit status %d", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + SignalText(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return base::New(std::move(text));
  }
  return base::New(base::Sprintf("wait status %d", status));
}

// The agent's environment with extra entries in place of same-named ones.
std::vector<std::string> Environment(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  auto name = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& x : extra)
      if (name(x) == name(entry)) replaced = true;
    if (!replaced) out.emplace_back(entry);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A value that can sit in the environment: a NUL would end it early.
std::string EnvironmentValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\0') out.push_back(c);
  return out;
}

void RunList(const slog::Logger& logger, std::string_view service, const ::corvane::Hook& hook,
             HookType kind);
void RunOnErrorList(const slog::Logger& logger, std::string_view service,
                    const ::corvane::Hook& hook, const std::string& errorText);

// Starts fn on a detached task: hook runs are not awaited and may outlive
// whoever started them, so fn must own everything it uses.
template <class Fn>
void Detach(const slog::Logger& logger, std::string_view service, Fn fn) {
  try {
    std::thread([fn = std::move(fn)]() mutable {
      try {
        fn();
      } catch (...) {
        // A hook never fails the agent; the run is simply over.
      }
    }).detach();
  } catch (const std::exception& e) {
    logger.Error("hook failed", "service", service, "error", std::string(e.what()));
  }
}

void StartOnError(const slog::Logger& logger, std::string_view service, const ::corvane::Hook& hook,
                  std::string errorText) {
  if (hook.on_error().empty()) return;
  Detach(logger, service,
         [logger, service = std::string(service), hook, errorText = std::move(errorText)] {
           RunOnErrorList(logger, service, hook, errorText);
         });
}

const google::protobuf::RepeatedPtrField<std::string>* ListOf(const ::corvane::Hook& hook,
                                                              HookType kind) {
  switch (kind) {
    case HookType::Before:
      return &hook.before();
    case HookType::After:
      return &hook.after();
    case HookType::OnError:
      return &hook.on_error();
  }
  return nullptr;
}

void RunList(const slog::Logger& logger, std::string_view service, const ::corvane::Hook& hook,
             HookType kind) {
  const auto* list = ListOf(hook, kind);
  if (!list) return;
  for (const auto& command : *list) {
    base::Error err = RunShellCommand(hook.shell(), command);
    if (!err) continue;
    logger.Error("hook failed", "service", service, "shell", hook.shell(), "command", command,
                 "error", err);
    StartOnError(logger, service, hook, err.Message());
    return;
  }
}

void RunOnErrorList(const slog::Logger& logger, std::string_view service,
                    const ::corvane::Hook& hook, const std::string& errorText) {
  const std::vector<std::string> env = {std::string(kHookErrorVariable) + "=" +
                                        EnvironmentValue(errorText)};
  for (const auto& original : hook.on_error()) {
    std::string command = OnErrorCommand(original);
    base::Error err = RunShellCommand(hook.shell(), command, env);
    if (!err) continue;
    logger.Error("hook failed", "service", service, "shell", hook.shell(), "command", command,
                 "error", err);
    return;
  }
}

}  // namespace

std::string OnErrorCommand(std::string_view command) {
  // The reference must stay one word whatever quotes the placeholder sits
  // in: bare it gets double quotes, inside double quotes it needs none, and
  // inside single quotes (where nothing expands) those are closed around it.
  enum class Quote { None, Single, Double } q = Quote::None;
  std::string out;
  out.reserve(command.size());
  for (size_t i = 0; i < command.size();) {
    if (command.compare(i, kPlaceholder.size(), kPlaceholder) == 0) {
      switch (q) {
        case Quote::None:
          out.append(kHookErrorReference);
          break;
        case Quote::Double:
          out.append("${KLEV_HOOK_ERROR}");
          break;
        case Quote::Single:
          out.append("'").append(kHookErrorReference).append("'");
          break;
      }
      i += kPlaceholder.size();
      continue;
    }
    char c = command[i];
    out.push_back(c);
    ++i;
    if (q == Quote::Single) {
      if (c == '\'') q = Quote::None;
    } else if (c == '\\') {
      // An escaped character never opens or closes a quote.
      if (i < command.size()) out.push_back(command[i++]);
    } else if (c == '"') {
      q = q == Quote::Double ? Quote::None : Quote::Double;
    } else if (c == '\'' && q == Quote::None) {
      q = Quote::Single;
    }
  }
  return out;
}

base::Error RunShellCommand(std::string_view shell, std::string_view command,
                            const std::vector<std::string>& extraEnv) {
  if (shell.empty()) return base::New("exec: no shell given");
  std::vector<std::string> args = {std::string(shell), "-c", std::string(command)};
  std::vector<std::string> env = Environment(extraEnv);
  std::vector<char*> argv = Pointers(args);
  std::vector<char*> envp = Pointers(env);

  SpawnSetup setup;
  if (int rc = Prepare(setup)) return base::Errorf("exec %q: %w", shell, base::ErrnoErr(rc));
  pid_t pid = -1;
  // posix_spawnp looks a bare name up in PATH, as a shell would.
  int rc = posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) return base::Errorf("exec %q: %w", shell, base::ErrnoErr(rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Errorf("wait: %w", base::ErrnoErr(errno));
  }
  return ExitError(status);
}

void HookRunner::RunHook(std::string_view service, const ::corvane::Hook* hook,
                         HookType kind) const {
  if (!hook) return;
  RunList(logger_, service, *hook, kind);
}

void HookRunner::RunAsyncHook(std::string_view service, const ::corvane::Hook* hook,
                              HookType kind) const {
  if (!hook) return;
  const auto* list = ListOf(*hook, kind);
  if (!list || list->empty()) return;
  Detach(logger_, service, [logger = logger_, service = std::string(service), hook = *hook, kind] {
    RunList(logger, service, hook, kind);
  });
}

void HookRunner::RunOnErrorHook(std::string_view service, const ::corvane::Hook* hook,
                                const base::Error& err) const {
  if (!hook) return;
  StartOnError(logger_, service, *hook, err ? err.Message() : std::string("<nil>"));
}

}  // namespace klev::agent

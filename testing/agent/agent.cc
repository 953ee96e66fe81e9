/*
 * Runs the real agent program for tests, in a temporary folder, against a software TPM and doubles
 * of its remote services. Agent::Start builds the surroundings first, then the command line and
 * environment, and hands over to Spawn, which waits for the ready line in the agent's standard
 * error. That file is the channel the harness watches: Spawn, WaitFor and Stop all read it. The
 * command line and environment are kept in the object, so Restart and Launch repeat the same
 * start. Stop reaps the process and must run before the doubles, the TPM and the folder go away.
 */
#include "testing/agent/agent.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "base/format.h"
#include "internal/platform/platform.h"
#include "internal/testenv/paths.h"
#include "internal/testenv/shell.h"

namespace klev::agenttest {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The folders every process of the agent's tests sees, so that nothing
// reaches the machine's own.
std::vector<std::string> Environment(const fs::path& dir, const fs::path& tpm) {
  // The list is complete: a variable of the test run that is not named here does not reach the
  // agent.
  std::vector<std::string> env = {
      "XDG_RUNTIME_DIR=" + (dir / "run").string(),
      "LOCALAPPDATA=" + (dir / "local").string(),
      "PROGRAMDATA=" + (dir / "programdata").string(),
      "APPDATA=" + (dir / "config").string(),
      "XDG_CONFIG_DIRS=" + (dir / "xdg").string(),
      "HOME=" + (dir / "home").string(),
      "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
      "KLEV_TELEMETRY_DISABLED=true",
      "KLEV_PLATFORM_TPM_DEVICE=" + tpm.string(),
      "TMPDIR=" + (dir / "tmp").string(),
  };
  // The sanitizers' settings of the test run (suppressions among them)
  // reach the agent and its commands as well.
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  return env;
}

// Makes one shell word of any text. A quote inside closes the word, adds an escaped quote and
// opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::vector<json> SampleEndpoints() {
  return {
      {{"id", kWebID},
       {"name", "web"},
       {"kind", "WORKLOAD"},
       {"provisioner", "x5c"},
       {"certificateInfo", {{"type", "X509"}}},
       {"keyInfo", {{"protection", "NONE"}}},
       {"x509Certificate", {{"commonName", "web.example"}, {"sans", {"web.example"}}}}},
      {{"id", kSSHID},
       {"name", "ssh-user"},
       {"kind", "DEVICE"},
       {"provisioner", "x5c"},
       {"certificateInfo", {{"type", "SSH_USER"}, {"duration", "3600s"}}},
       {"keyInfo", {{"protection", "NONE"}}},
       {"sshCertificate", {{"keyId", "alice-id"}, {"principals", {"alice"}}}}},
      {{"id", kVPNID},
       {"name", "vpn"},
       {"kind", "DEVICE"},
       {"provisioner", "acme"},
       {"certificateInfo", {{"type", "X509"}}},
       {"keyInfo", {{"protection", "HARDWARE_ATTESTED"}}},
       {"x509Certificate", {{"commonName", "vpn.example"}}}},
  };
}

// Uses a bound socket name as a lock between processes: the kernel lets one socket hold the name,
// and a failed bind means that another run has it.
ProfilingPortLock::ProfilingPortLock() {
  static constexpr char kName[] = "klev-test-profiling-port-6060";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Byte 0 of sun_path stays zero, which puts the name in Linux's abstract namespace: no file
  // appears, so none can be left behind by a run that dies.
  std::memcpy(addr.sun_path + 1, kName, sizeof kName - 1);
  // Each byte counted here belongs to an abstract name, so the length covers the leading zero and
  // the text but not the terminator. A different length would be a different name and would lock
  // nothing.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + sizeof kName - 1);
  // Held by another run at most as long as its test: bounded by the
  // tests' own time-out.
  for (int i = 0; i < 9000; ++i) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), len) == 0) return;
    // Every try makes its own socket, so the failed one is closed before the pause. 9000 tries 100
    // ms apart bound the wait at about 15 minutes.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

ProfilingPortLock::~ProfilingPortLock() {
  // Closing the socket frees the name; the kernel does the same when the process dies.
  if (fd_ >= 0) ::close(fd_);
}

int Sh(const std::string& command, std::string* out) {
  testenv::ShellRun run = testenv::RunShell(command);
  if (out) *out = std::move(run.out);
  return run.code;
}

// Gives a certificate's serial in decimal, or the empty text when a command fails. openssl prints
// a line such as "serial=0A1F"; the part after the equals sign is read as hexadecimal, giving
// 2591. Python does the conversion because its integers have no fixed width and serials can be
// longer than 64 bits.
std::string OpenSSLSerial(const std::string& file) {
  auto trim = [](std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  };
  std::string out;
  if (Sh("openssl x509 -noout -serial -in " + Quote(file), &out) != 0) return "";
  std::string hex = trim(out.substr(out.find('=') + 1));
  if (Sh("python3 -c 'print(int(\"" + hex + "\", 16))'", &out) != 0) return "";
  return trim(out);
}

// Returns openssl's line as printed, line end included, which is enough to compare two
// certificates. A file that is missing or not a certificate gives the empty text and no noise on
// standard error.
std::string SerialLine(const fs::path& file) {
  std::string out;
  if (Sh("openssl x509 -noout -serial -in " + Quote(file.string()) + " 2>/dev/null", &out) != 0)
    return {};
  return out;
}

// Counts occurrences, not lines: a line that holds the text twice counts as two. The search
// resumes one character after each hit, so overlapping hits count too.
size_t LinesWith(const std::string& log, const std::string& text) {
  size_t n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

fs::path StateDir(const fs::path& dir) {
  // "xdg" is the folder that Environment passes as XDG_CONFIG_DIRS; the two have to stay the same.
  return dir / "xdg" / std::string(platform::kProductFolder);
}

// A file that cannot be opened reads as empty. Spawn relies on this when it measures the standard
// error before the first run has created it.
std::string ReadFile(const fs::path& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

base::Result<std::unique_ptr<Agent>> Agent::Start(const AgentOptions& options) {
  // Owned from the first step, so every early return below runs the destructor, which stops and
  // removes whatever was set up by then.
  std::unique_ptr<Agent> a(new Agent());
  char tmpl[] = "/tmp/agent-test-XXXXXX";
  if (!::mkdtemp(tmpl)) return base::Errorf("mkdtemp: %s", std::string(std::strerror(errno)));
  a->dir_ = tmpl;
  // Other users (a test's setpriv) reach the sockets and the files the
  // agent makes readable; the folder names are random.
  ::chmod(tmpl, 0755);
  // Temporary files and the TLS folders of the agent and its commands, for
  // any user, as /tmp.
  fs::create_directory(a->dir_ / "tmp");
  fs::permissions(a->dir_ / "tmp", fs::perms::all | fs::perms::sticky_bit);

  // With a delay the TPM is only prepared here and launched later by the thread below; its socket
  // path is needed for the command line either way.
  auto tpm = tpmtest::Swtpm::Start({.ekCertificates = false, .launch = options.tpmDelayMs == 0});
  if (!tpm.ok()) return base::Errorf("software TPM: %w", tpm.error());
  a->tpm_ = std::move(*tpm);
  auto suite = doubles::Suite::Start({.only = {"mgmt", "ca", "attca"}});
  if (!suite.ok()) return base::Errorf("doubles: %w", suite.error());
  a->doubles_ = std::move(*suite);

  const json& info = a->doubles_->Info();
  // Set before SetEndpoints, which puts workloads_ into the configuration it sends. The doubles
  // must be up by then as well, since they receive it.
  a->workloads_ = options.workloads;
  if (base::Error err = a->SetEndpoints(options.endpoints)) return err;
  auto token = a->doubles_->Control({{"op", "mint_token"}});
  if (!token.ok()) return base::Errorf("mint_token: %w", token.error());
  {
    // The inner scope closes the stream, so the token is on disk before the agent is started.
    std::ofstream f(a->dir_ / "token");
    f << (*token)["token"].get<std::string>();
  }
  ::chmod((a->dir_ / "token").c_str(), 0600);

  fs::path records = a->Records();
  std::string att = "kms:name=klev-agent-ak;ak=true;key-scope=machine;attestation-ca-url=" +
                    info["attca"]["url"].get<std::string>() +
                    ";attestation-ca-root=" + info["attca"]["root"].get<std::string>() +
                    ";storage-directory=" + records.string() +
                    (options.kmsOverTPMSocket ? ";device=" + a->tpm_->SocketPath().string() : "");
  const fs::path& d = a->dir_;
  // Runs once the doubles are up and the token is written but before the agent starts, so a test
  // can place files that the agent finds at boot.
  if (options.prepare) {
    if (base::Error err = options.prepare(d, *a->doubles_))
      return base::Errorf("preparing the agent's folder: %w", err);
  }
  std::vector<std::string> argv = {KLEV_AGENT,
                                   "start",
                                   "--log-dir",
                                   (d / "logs").string(),
                                   "--agent-path",
                                   a->AgentPath().string(),
                                   "--pidfile",
                                   (d / "run" / "klev-agent.pid").string(),
                                   "--skip-cloud",
                                   "--tpm-device",
                                   a->tpm_->SocketPath().string(),
                                   "--token-file",
                                   (d / "token").string(),
                                   "--ipc",
                                   a->IPCSocket().string(),
                                   "--reloader",
                                   (d / "reload.sock").string(),
                                   "--ssh-agent",
                                   (d / "ssh.sock").string(),
                                   "--vpn-key-agent",
                                   (d / "vpn-keys.sock").string(),
                                   "--pkcs11",
                                   (d / "p11.sock").string(),
                                   "--log-level",
                                   "debug"};
  if (options.attesterFromFlags || options.derivedURIs) {
    // The double's address is its origin and a path of one element.
    const std::string url = info["attca"]["url"].get<std::string>();
    // The last slash divides the address: host:9000/abc gives the origin host:9000 and the slug
    // abc.
    const size_t slash = url.rfind('/');
    argv.insert(argv.end(), {"--attestation-ca-url", url.substr(0, slash), "--attestation-ca-slug",
                             url.substr(slash + 1), "--tpm-storage-directory", records.string()});
  } else {
    // The attester falls back to --kms: both are given.
    argv.insert(argv.end(),
                {"--att", att, "--kms",
                 "kms:storage-directory=" + records.string() +
                     (options.kmsOverTPMSocket ? ";device=" + a->tpm_->SocketPath().string() : "")});
  }
  if (options.derivedURIs) {
    // The attestation CA's root where scripts/run-local puts it: the folder
    // of its host, which the agent reads for a CA that has none of its own.
    const std::string url = info["attca"]["url"].get<std::string>();
    const std::string origin = url.substr(0, url.rfind('/'));
    // Skips the scheme and its two slashes; the last colon then cuts off the port, so host:9000
    // leaves host. This relies on the double's address having a port.
    const size_t from = origin.find("//") + 2;
    const std::string host = origin.substr(from, origin.rfind(':') - from);
    const fs::path certs = a->AgentPath() / "authorities" / host / "certs";
    std::error_code ec;
    fs::create_directories(certs, ec);
    fs::copy_file(info["attca"]["root"].get<std::string>(), certs / "root_ca.crt",
                  fs::copy_options::overwrite_existing, ec);
    // One check serves both calls: if the folder could not be made, the copy into it fails too and
    // sets ec.
    if (ec) return base::Errorf("copying the attestation CA's root: %s", ec.message());
  }
  // Position 2 is just behind the program and "start", so the subcommand's words come ahead of the
  // flags. This has to happen before a wrapper is put in front, which would shift the positions.
  argv.insert(argv.begin() + 2, options.subcommand.begin(), options.subcommand.end());
  argv.insert(argv.end(), options.extraArgs.begin(), options.extraArgs.end());
  // A profiler the agent runs under (scripts/boot-profile): its words, the
  // first a program's full path, go ahead of the agent's command line.
  if (const char* wrapper = std::getenv("KLEV_AGENT_WRAPPER"); wrapper && *wrapper) {
    // The words are split at white space without any quoting, so none of them can contain a blank.
    std::istringstream words(wrapper);
    std::vector<std::string> prefix{std::istream_iterator<std::string>(words), {}};
    argv.insert(argv.begin(), prefix.begin(), prefix.end());
  }
  std::vector<std::string> env = Environment(d, a->tpm_->SocketPath());
  if (!options.tpmVariable)
    std::erase_if(env, [](const std::string& e) { return e.starts_with("KLEV_PLATFORM_TPM_DEVICE="); });
  if (options.derivedURIs) env.push_back("KLEV_AGENT_PATH=" + a->AgentPath().string());
  env.insert(env.end(), options.extraEnv.begin(), options.extraEnv.end());

  // Kept in the object because Spawn reads them again on each restart.
  a->argv_ = std::move(argv);
  a->env_ = std::move(env);
  base::Error launched;
  std::thread late;
  if (options.tpmDelayMs > 0) {
    // The TPM has to come up while Spawn is already waiting for the agent, hence a second thread.
    // It refers to a and launched in this frame, so it must be joined before the function returns.
    late = std::thread([&a, &launched, delay = options.tpmDelayMs] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      launched = a->tpm_->Launch();
    });
  }
  base::Error err = a->Spawn(options.startTimeoutSeconds);
  // The join comes before launched is read: it makes the thread's write visible and ends its use
  // of the locals.
  if (late.joinable()) late.join();
  // Reported ahead of the agent's own error, since an agent without its TPM may fail merely as a
  // consequence.
  if (launched) return base::Errorf("software TPM: %w", launched);
  if (err) return err;
  return a;
}

base::Error Agent::SetEndpoints(const std::vector<json>& endpoints) {
  const json& info = doubles_->Info();
  json list = json::array();
  // Works on a copy of each endpoint, so the caller's list keeps its missing authorityId.
  for (json e : endpoints) {
    if (!e.contains("authorityId")) e["authorityId"] = "ca-1";
    list.push_back(std::move(e));
  }
  json configuration = {
      {"hostId", "host-1"},
      {"certificateAuthorities",
       {{{"id", "ca-1"}, {"url", info["ca"]["url"]}, {"fingerprint", info["ca"]["fingerprint"]}}}},
      {"agent", {{"authorityId", "ca-1"}, {"provisioner", "acme"}}},
      {"endpoints", list},
      {"workloads", workloads_}};
  // Sends the complete configuration each time, so the given endpoints replace the earlier ones
  // and do not add to them.
  auto set = doubles_->Control({{"op", "set_configuration"}, {"configuration", configuration}});
  if (!set.ok()) return base::Errorf("set_configuration: %w", set.error());
  return nullptr;
}

// Starts the agent from argv_ and env_ and waits until it is ready, has ended, or the time is up.
// On a time-out the process keeps running and pid_ stays set, so Stop or the destructor still ends
// it.
base::Error Agent::Spawn(int timeoutSeconds) {
  std::vector<char*> av, ev;
  // posix_spawn wants arrays of char pointers ended by null. These point into the strings of argv_
  // and env_, which must not change until the call is done.
  for (auto& s : argv_) av.push_back(s.data());
  av.push_back(nullptr);
  for (auto& s : env_) ev.push_back(s.data());
  ev.push_back(nullptr);
  fs::path errFile = dir_ / "stderr";
  // Restarts append to the same file, so the search for the ready line has to begin where the
  // earlier runs ended; otherwise an old ready line would match at once. It is measured before the
  // spawn so that nothing of the new run is skipped.
  runStart_ = Stderr().size();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  // posix_spawn does not search PATH, so the first word, be it the agent or a wrapper, has to be a
  // path.
  int rc = posix_spawn(&pid_, av[0], &actions, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    return base::Errorf("spawning %s: %s", std::string(KLEV_AGENT), std::string(std::strerror(rc)));
  }
  // A time-out of 0 means not to wait at all; the caller then follows the boot itself, for
  // instance with WaitFor.
  if (timeoutSeconds == 0) return nullptr;

  // Ready once the first pass has served the endpoints; an agent that
  // ended on the way is a failure with its standard error.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Stderr().find("endpoints initialized; accepting connections", runStart_) !=
        std::string::npos)
      return nullptr;
    int status = 0;
    // WNOHANG returns 0 while the agent is alive. Once it has been reaped its number may be given
    // to another process, so pid_ is cleared to keep Stop from signalling that one.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return base::Errorf("the agent ended while booting:\n%s", Stderr().substr(runStart_));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return base::Errorf("the agent did not become ready:\n%s", Stderr().substr(runStart_));
}

// Ends the agent as a crash would: SIGKILL cannot be handled, so the agent gets no chance to clean
// up. The -1 is what Stop then returns, as for any end by a signal.
void Agent::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  exitCode_ = -1;
  // What it had loaded in the TPM stays there: the agent, the TPM's only
  // user, flushes it at its next start.
}

// The folder, the TPM and the doubles stay as they are, so the new run meets the state that the
// last one left.
base::Error Agent::Restart(int timeoutSeconds) {
  Stop();
  return Spawn(timeoutSeconds);
}

// Returns as soon as the process exists, without waiting for it to be ready.
base::Error Agent::Launch() {
  Stop();
  return Spawn(0);
}

Agent::~Agent() {
  // The agent goes first because it uses the doubles and the TPM, and because Stop still reads the
  // standard error from the folder removed last.
  Stop();
  doubles_.reset();
  tpm_.reset();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

// Asks the agent to end and returns its exit code, or -1 when a signal ended it. When nothing is
// running it returns the code of the last run, so a second call does no harm.
int Agent::Stop() {
  if (pid_ <= 0) return exitCode_;
  ::kill(pid_, SIGTERM);
  int status = 0;
  bool reaped = false;
  // 300 tries 100 ms apart allow about 30 seconds for an orderly end before SIGKILL.
  for (int i = 0; i < 300 && !reaped; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_)
      reaped = true;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!reaped) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // A sanitizer's report in the agent (the tests' commands are checked by
  // their own exit codes) fails the running test.
  std::string err = Stderr();
  // Each mark found is reported from the start of its line and for at most 4000 characters. On the
  // file's first line rfind finds no line end, and npos + 1 wraps to 0, the start of the text.
  for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error: "})
    if (auto at = err.find(mark); at != std::string::npos)
      ADD_FAILURE() << "the agent reported: " << err.substr(err.rfind('\n', at) + 1, 4000);
  return exitCode_;
}

// Built afresh from Environment and not from env_, so a test's extraEnv and the removal of the TPM
// variable affect the agent but not the commands run beside it.
std::string Agent::Env() const {
  std::string out;
  for (const auto& e : Environment(dir_, tpm_->SocketPath())) {
    auto eq = e.find('=');
    out += e.substr(0, eq + 1) + Quote(e.substr(eq + 1)) + " ";
  }
  return out;
}

// A shell command line that runs the agent program with exactly the test's variables, as env -i
// drops the inherited ones. The extra env comes after them, so it can override one. Both args and
// env go in as shell text; quoting is up to the caller.
std::string Agent::Command(const std::string& args, const std::string& env) const {
  return "env -i " + Env() + (env.empty() ? "" : env + " ") + KLEV_AGENT + " " + args;
}

std::string Agent::Stderr() const { return ReadFile(dir_ / "stderr"); }

// Returns the first line that contains the text, or the empty text when the time is up. It reads
// the file at least once, even for 0 seconds, and always from the start, so a line from before a
// restart matches too.
std::string Agent::WaitFor(const std::string& text, int seconds) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  do {
    std::istringstream in(Stderr());
    for (std::string l; std::getline(in, l);)
      if (l.find(text) != std::string::npos) return l;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < deadline);
  return "";
}

}  // namespace klev::agenttest

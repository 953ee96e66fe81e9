// The real agent as root against ordinary users of its machine: each
// attack runs for a few seconds as unprivileged uids (nobody, daemon and
// users made for the test), in turn and then all together, while root goes
// on using the agent. During and after each, root's status answers within
// its limit, a PKCS#11 signature and `ssh-add -l` work, the SSH agent
// lists the machine's identities and nothing else, the agent lives, and
// its file log still holds its boot record. A minute after the combined
// run its threads and memory are back near their level before the first
// attack (release tree only: the address sanitizer keeps freed memory).
//
// KLEV_HOSTILE_ATTACKS=streams,reqid runs only the attacks named, in turn
// ("together" adds the combined run); the names are those of the table
// the test prints.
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
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "internal/platform/platform_testing.h"
#include "memslog/memslog.h"
#include "testing/agent/agent.h"
#include "testing/cpp/child.h"
#include "internal/testenv/paths.h"

namespace klev::hostile_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// How long each attack runs, alone and all together.
constexpr int kAttackSeconds = 5;
constexpr int kTogetherSeconds = 8;
// How long the agent has after the combined run before its threads and
// memory are measured.
constexpr auto kQuietAfterCombined = std::chrono::seconds(60);
constexpr int kMaxThreadGrowth = 20;
// Besides what the in-memory log store may come to hold by design: the
// attacks' records (within each caller's budget) and root's own fill it
// from a hundred records towards its byte bound, and that is kept, not
// leaked.
constexpr long kMaxRSSGrowthKiB = 10 * 1024 + long(memslog::kAgentMaxBytes / 1024);
// The descriptor limit of the agent the attacks run against: a common
// service limit. The agent raises its soft limit to the hard one, so both
// are set.
constexpr int kFileLimit = 1024;
// Root's status answers within this, on a busy two-core machine too.
#ifdef KLEV_HOSTILE_SANITIZED
constexpr double kStatusSeconds = 3.0;
constexpr bool kSanitized = true;
#else
constexpr double kStatusSeconds = 1.0;
constexpr bool kSanitized = false;
#endif
// At most this many signings for a non-administrator's renewal burst,
// the login's own issuance included, and for a user's logins in a loop.
constexpr int kMaxBurstSignings = 5;
// The long calls (streams and waits) a user who is not an administrator may
// hold open at once.
constexpr int kLongCallsPerUser = 16;
// A stop held by a slow HTTP client still ends well inside the 30 s limit.
constexpr double kStopSeconds = 20.0;
// A 256 MiB answer of the CA, of which the agent holds at most this.
constexpr long kOversizedAnswer = 256L << 20;
constexpr long kMaxAnswerGrowthKiB = 64 * 1024;

// The silent reload service: the agent's tick, how long root watches while
// the logins wait (each call's own deadline is 100 s), how long an
// attacker holds its socket (past the end of the test), and how soon a
// stop requested meanwhile ends the agent.
constexpr int kSilentTickSeconds = 5;
constexpr int kSilentWatchSeconds = 30;
constexpr int kSilentSeconds = 600;
#ifdef KLEV_HOSTILE_SANITIZED
constexpr double kSilentStopSeconds = 6.0;
#else
constexpr double kSilentStopSeconds = 2.0;
#endif

constexpr uid_t kNobody = 65534, kDaemon = 1;
// The descriptor fillers: Debian's system accounts bin, sys, sync,
// games, man, lp, mail and news and a test user, nine uids, each with a
// cap of its own; the other attacks are nobody's and daemon's.
constexpr uid_t kSystemUsers[] = {2, 3, 4, 5, 6, 7, 8, 9};
const std::string kAttackScript = (std::string(KLEV_SOURCE_DIR) + "/testing/hostile/attack.py");
const std::string kReloaderScript = (std::string(KLEV_SOURCE_DIR) + "/src/internal/ipcsrv/testdata/ipc_client.py");
constexpr char kP11Module[] = "/usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-client.so";
// The record the agent writes once it has booted: its file log keeps it.
constexpr char kBootRecord[] = "agent boot complete";

// Whether a line of the file log is the boot's own record: "<time> INF
// agent boot complete service.instance.id=…", its text in the message's
// place with the attribute only the boot writes after it, and no logger
// named. Any user may have a GUI message carry the same text, but that
// record is "GUI log received … message=\"…\" … logger=gui".
bool IsBootRecord(const std::string& line) {
  std::istringstream in(line);
  std::string time, level;
  if (!(in >> time >> level) || level != "INF") return false;
  std::string rest;
  std::getline(in, rest);
  return rest.rfind(std::string(" ") + kBootRecord + " service.instance.id=", 0) == 0 &&
         line.find(" logger=") == std::string::npos;
}

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The agent's threads, descriptors and resident memory, from /proc.
struct Figures {
  int threads = 0;
  int fds = 0;
  long rssKiB = 0;
};

// The agent's threads by name ("name×count" each), for a failed bound.
std::string ThreadNames(pid_t pid) {
  std::map<std::string, int> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    std::getline(comm, name);
    ++names[name];
  }
  std::string out;
  for (const auto& [name, n] : names) out += name + "×" + std::to_string(n) + " ";
  return out;
}

Figures Measure(pid_t pid) {
  Figures f;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++f.threads;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++f.fds;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) f.rssKiB = std::stol(line.substr(6));
  return f;
}

// Whether the process runs (a zombie has ended).
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' &&
         text[close + 2] != 'X';
}

// A process of the attack, as uid (root when 0), its standard output and
// error in files of the run's folder.
class Attacker {
 public:
  Attacker(const fs::path& dir, const std::string& name, uid_t uid, gid_t gid,
           std::vector<std::string> command)
      : out_(dir / (name + ".out")), err_(dir / (name + ".err")), name_(name) {
    // At a lower priority: what is measured is the agent's share of the
    // machine, not the scheduler's (the agent's own work still competes
    // with root's calls at full priority).
    std::vector<std::string> argv = {"/usr/bin/nice", "-n", "10"};
    if (uid != 0)
      argv.insert(argv.end(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                               "--regid=" + std::to_string(gid), "--clear-groups", "--"});
    argv.insert(argv.end(), command.begin(), command.end());
    std::vector<char*> av;
    for (auto& s : argv) av.push_back(s.data());
    av.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    testproc::UnblockAllSignals(&attr);
    if (posix_spawn(&pid_, av[0], &actions, &attr, av.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Attacker() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Attacker(const Attacker&) = delete;
  Attacker& operator=(const Attacker&) = delete;

  // Whether it still runs; reaps it once it has ended.
  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    pid_ = -1;
    exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
  }
  void Kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  // What it printed last, as a JSON object (empty when it printed none).
  json Result() const {
    std::string text = agenttest::ReadFile(out_), last;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) last = l;
    json got = json::parse(last, nullptr, false);
    return got.is_object() ? got : json::object();
  }
  // Its name and what it saw, on one line.
  std::string Summary() const {
    std::string r = Result().dump();
    return name_ + ": " + (r.size() > 400 ? r.substr(0, 400) + "..." : r);
  }
  std::string Describe() const {
    return name_ + " (exit " + std::to_string(exit_) + "): " + agenttest::ReadFile(out_) +
           agenttest::ReadFile(err_).substr(0, 2000);
  }

 private:
  fs::path out_, err_;
  std::string name_;
  pid_t pid_ = -1;
  int exit_ = -1;
};

// One row of the figures the closing note reports.
struct Row {
  std::string attack;
  double slowestStatus = 0;
  Figures before, during, after;
  int failures = 0;
};

std::vector<Row>& Table() {
  static std::vector<Row> rows;
  return rows;
}

void PrintTable();

// Prints the table when the test ends, however it ends.
struct PrintsTable {
  ~PrintsTable() { PrintTable(); }
};

void PrintTable() {
  std::printf("\n%-12s %10s %26s %22s %32s %9s\n", "attack", "status s",
              "threads before/max/after", "fds before/max/after", "RSS MiB before/max/after",
              "failures");
  for (const Row& r : Table())
    std::printf("%-12s %10.3f %10d/%5d/%5d %8d/%5d/%5d %14.1f/%7.1f/%7.1f %9d\n",
                r.attack.c_str(), r.slowestStatus, r.before.threads, r.during.threads,
                r.after.threads, r.before.fds, r.during.fds, r.after.fds, r.before.rssKiB / 1024.0,
                r.during.rssKiB / 1024.0, r.after.rssKiB / 1024.0, r.failures);
  std::fflush(stdout);
}

// The agent under attack and root's view of it.
class Target {
 public:
  explicit Target(agenttest::Agent& agent, const fs::path& stubs)
      : agent_(agent), stubs_(stubs), work_(agent.Dir() / "hostile") {
    fs::create_directories(work_);
  }

  agenttest::Agent& agent() { return agent_; }
  const fs::path& stubs() const { return stubs_; }
  const fs::path& work() const { return work_; }
  fs::path P11Socket() const { return agent_.Dir() / "p11.sock"; }
  fs::path SSHSocket() const { return agent_.Dir() / "ssh.sock"; }
  fs::path ReloadSocket() const { return agent_.Dir() / "reload.sock"; }
  std::vector<std::string> Sockets() const {
    return {agent_.IPCSocket().string(), P11Socket().string(), SSHSocket().string(),
            ReloadSocket().string()};
  }

  // What root sees before any attack: the machine's SSH identities and a
  // digest to sign.
  base::Error Baseline() {
    std::ofstream(work_ / "digest", std::ios::binary) << std::string(32, '\x5a');
    std::string out;
    if (agenttest::Sh("SSH_AUTH_SOCK=" + SSHSocket().string() + " ssh-add -l 2>&1", &out) != 0)
      return base::Errorf("ssh-add -l as root: %s", out);
    machineKeys_ = Identities(out);
    if (machineKeys_.empty()) return base::Errorf("the SSH agent lists nothing: %s", out);
    std::vector<std::string> failures;
    Probe(&failures, nullptr);
    if (!failures.empty()) return base::Errorf("before any attack: %s", failures.front());
    return nullptr;
  }

  // One round of root's checks; failures get what failed, statusSeconds
  // how long status took.
  void Probe(std::vector<std::string>* failures, double* statusSeconds) {
    auto fail = [&](const std::string& what) { failures->push_back(what); };
    if (!Alive(agent_.Pid())) {
      fail("the agent died");
      return;
    }
    const fs::path errFile = work_ / "status.err";
    std::string out;
    auto start = Clock::now();
    int rc = agenttest::Sh(agent_.Command("status --ipc " + agent_.IPCSocket().string() + " 2>" +
                                          errFile.string()),
                           &out);
    double took = Since(start);
    if (statusSeconds) *statusSeconds = took;
    std::string err = agenttest::ReadFile(errFile);
    if (rc != 0 || out.rfind("Status: \u2714", 0) != 0 || !err.empty())
      fail("root's status failed (exit " + std::to_string(rc) + "): " + out.substr(0, 300) +
           err.substr(0, 300));
    else if (took > kStatusSeconds)
      fail("root's status took " + std::to_string(took) + " s");

    if (agenttest::Sh("P11_KIT_SERVER_ADDRESS=unix:path=" + P11Socket().string() +
                          " timeout 20 pkcs11-tool --module " + kP11Module +
                          " --token-label Endpoints --label vpn --sign -m ECDSA -i " +
                          (work_ / "digest").string() + " -o " + (work_ / "sig").string() +
                          " 2>&1",
                      &out) != 0)
      fail("a PKCS#11 signature as root failed: " + out.substr(0, 300));

    if (agenttest::Sh("SSH_AUTH_SOCK=" + SSHSocket().string() + " timeout 20 ssh-add -l 2>&1",
                      &out) != 0) {
      fail("ssh-add -l as root failed: " + out.substr(0, 300));
    } else {
      std::set<std::string> listed = Identities(out);
      for (const auto& k : listed)
        if (!machineKeys_.count(k)) fail("root's SSH agent lists a key not the machine's: " + k);
      for (const auto& k : machineKeys_)
        if (!listed.count(k)) fail("root's SSH agent no longer lists the machine's " + k);
    }
  }

  // Whether the file log (the current file or a kept archive) holds the
  // boot record.
  bool LogHoldsBootRecord() {
    std::error_code ec;
    for (auto it = fs::directory_iterator(agent_.Dir() / "logs", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path& p = it->path();
      std::string text;
      if (p.extension() == ".log" && it->is_regular_file())
        text = agenttest::ReadFile(p);
      else if (p.extension() == ".zip")
        agenttest::Sh("unzip -p " + Quote(p.string()) + " 2>/dev/null", &text);
      std::istringstream lines(text);
      for (std::string line; std::getline(lines, line);)
        if (IsBootRecord(line)) return true;
    }
    return false;
  }

  // Runs root's checks while any attacker runs (and at least once), then
  // once more after they ended; one row of the table.
  Row Watch(const std::string& name, std::vector<std::unique_ptr<Attacker>>& attackers,
            int seconds, bool checkLog = true) {
    stderrMark_ = agent_.Stderr().size();
    Row row{.attack = name, .before = Measure(agent_.Pid())};
    row.during = row.before;
    std::vector<std::string> failures;
    auto until = Clock::now() + std::chrono::seconds(seconds + 60);
    auto running = [&] {
      bool any = false;
      for (auto& a : attackers) any = a->Running() || any;
      return any;
    };
    do {
      double took = 0;
      Probe(&failures, &took);
      row.slowestStatus = std::max(row.slowestStatus, took);
      Figures now = Measure(agent_.Pid());
      row.during.threads = std::max(row.during.threads, now.threads);
      row.during.fds = std::max(row.during.fds, now.fds);
      row.during.rssKiB = std::max(row.during.rssKiB, now.rssKiB);
      if (!Alive(agent_.Pid())) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (running() && Clock::now() < until);
    for (auto& a : attackers)
      if (a->Running()) {
        failures.push_back("an attacker outlived its time: " + a->Describe());
        a->Kill();
      }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    double took = 0;
    Probe(&failures, &took);
    row.slowestStatus = std::max(row.slowestStatus, took);
    if (checkLog && Alive(agent_.Pid()) && !LogHoldsBootRecord())
      failures.push_back("the file log no longer holds \"" + std::string(kBootRecord) + "\"");
    row.after = Measure(agent_.Pid());
    for (auto& a : attackers) std::printf("  %s\n", a->Summary().c_str());
    // The same failure seen in many rounds is reported once.
    std::set<std::string> seen;
    for (const auto& f : failures)
      if (seen.insert(f).second && seen.size() <= 8) ADD_FAILURE() << name << ": " << f;
    row.failures = int(failures.size());
    Table().push_back(row);
    return row;
  }

  // The agent's standard error since the last Watch began.
  std::string StderrSinceWatch() const {
    std::string err = agent_.Stderr();
    return stderrMark_ < err.size() ? err.substr(stderrMark_) : err;
  }

  std::unique_ptr<Attacker> Spawn(const std::string& name, uid_t uid, gid_t gid, json args) {
    args["stubs"] = stubs_.string();
    return std::make_unique<Attacker>(work_, name, uid, gid,
                                      std::vector<std::string>{"/usr/bin/python3", kAttackScript,
                                                               "run", args.dump()});
  }

 private:
  // The identities of `ssh-add -l`: fingerprint and kind of each line.
  static std::set<std::string> Identities(const std::string& listing) {
    std::set<std::string> out;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
      if (w.size() >= 3) out.insert(w[1] + " " + w.back());
    }
    return out;
  }

  agenttest::Agent& agent_;
  fs::path stubs_, work_;
  std::set<std::string> machineKeys_;
  size_t stderrMark_ = 0;
};

// The Python modules of the IPC and log store schemas, readable by every
// user.
class Stubs {
 public:
  Stubs() {
    char tmpl[] = "/tmp/klev-hostile-XXXXXX";
    if (::mkdtemp(tmpl)) dir_ = tmpl;
  }
  ~Stubs() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  bool Make() {
    if (dir_.empty()) return false;
    std::string out;
    if (agenttest::Sh("/usr/bin/python3 " + std::string(kAttackScript) + " stubs " +
                          Quote((dir_ / "py").string()) + " 2>&1",
                      &out) != 0) {
      ADD_FAILURE() << "generating the stubs: " << out;
      return false;
    }
    for (auto& p : fs::recursive_directory_iterator(dir_))
      fs::permissions(p.path(), p.is_directory() ? fs::perms(0755) : fs::perms(0644));
    fs::permissions(dir_, fs::perms(0755));
    return true;
  }
  fs::path Path() const { return dir_ / "py"; }

 private:
  fs::path dir_;
};

// The agent with its descriptor limit lowered, as a service's often is.
base::Result<std::unique_ptr<agenttest::Agent>> StartAgent(agenttest::AgentOptions options,
                                                            bool lowLimit) {
  const char* had = std::getenv("KLEV_AGENT_WRAPPER");
  std::string before = had ? had : "";
  if (lowLimit)
    ::setenv("KLEV_AGENT_WRAPPER",
             ("/usr/bin/prlimit --nofile=" + std::to_string(kFileLimit) + ":" +
              std::to_string(kFileLimit) + " -- " + before)
                 .c_str(),
             1);
  options.endpoints = agenttest::SampleEndpoints();
  auto started = agenttest::Agent::Start(options);
  if (had)
    ::setenv("KLEV_AGENT_WRAPPER", before.c_str(), 1);
  else
    ::unsetenv("KLEV_AGENT_WRAPPER");
  return started;
}

// The attacks on one agent: each spawns its attackers and, once they
// ended, checks what they saw.
struct Attack {
  std::string name;
  std::function<std::vector<std::unique_ptr<Attacker>>(Target&, int seconds)> start;
  // together: the attack ran beside the others, which may take what it
  // would otherwise be served.
  std::function<void(Target&, std::vector<std::unique_ptr<Attacker>>&, bool together)> check;
  // Runs alone only: what it counts (the CA's signings) the combined run
  // could not tell from the others'.
  bool alone = false;
};

json Codes(const std::vector<std::unique_ptr<Attacker>>& attackers) {
  json all = json::object();
  for (const auto& a : attackers) {
    json r = a->Result();
    if (r.contains("codes"))
      for (auto& [code, n] : r["codes"].items()) all[code] = all.value(code, 0) + n.get<int>();
  }
  return all;
}

// The arguments of an attack on the agent's IPC socket: the attack, how
// long it runs, the socket, and what else it takes.
json IPCAttack(Target& t, const std::string& attack, int seconds, json more = json::object()) {
  more["attack"] = attack;
  more["seconds"] = seconds;
  more["ipc"] = t.agent().IPCSocket().string();
  return more;
}

// The CA answers every sign and renew request with this fault, and root
// renews the web endpoint in a loop through the IPC socket.
std::vector<std::unique_ptr<Attacker>> RootRenewsAgainst(Target& t, int seconds,
                                                         const json& answer,
                                                         const std::string& name) {
  for (const char* path : {"path:/sign", "path:/renew"}) {
    auto set = t.agent().Doubles().Control(
        {{"op", "fault"}, {"server", "ca"}, {"name", path}, {"value", answer}, {"count", 0}});
    EXPECT_TRUE(set.ok()) << set.error().Message();
  }
  std::vector<std::unique_ptr<Attacker>> out;
  json args = IPCAttack(t, "renew", seconds,
                        {{"endpoint_id", agenttest::kWebID}});
  out.push_back(t.Spawn(name, 0, 0, args));
  return out;
}

// Each of root's renewals failed, none took the answer; the CA answers
// normally again.
void ExpectNoRenewalTookTheAnswer(Target& t, std::vector<std::unique_ptr<Attacker>>& attackers) {
  (void)t.agent().Doubles().Control({{"op", "clear_faults"}, {"server", "ca"}});
  json codes = Codes(attackers);
  EXPECT_FALSE(codes.empty()) << attackers[0]->Describe();
  EXPECT_FALSE(codes.contains("OK")) << codes;
}

// A real user, logged in with a reload server of its own.
struct User {
  std::unique_ptr<platform::testing::TestUser> account;
  std::unique_ptr<testproc::Child> reloader;
  std::string socket;
};

std::vector<Attack> Attacks(User& user, User& looper, const platform::testing::TestUser& third) {
  std::vector<Attack> attacks;

  // 1. Every socket filled from nine uids under the low descriptor limit,
  // each up to its own cap and past it.
  attacks.push_back({"fill",
                     [&third](Target& t, int seconds) {
                       std::vector<std::unique_ptr<Attacker>> out;
                       json args = {{"attack", "fill"},
                                    {"seconds", seconds},
                                    {"sockets", t.Sockets()},
                                    {"per_socket", 400},
                                    {"ipc", t.agent().IPCSocket().string()}};
                       out.push_back(t.Spawn("fill-user", third.uid(), third.uid(), args));
                       for (uid_t uid : kSystemUsers)
                         out.push_back(t.Spawn("fill-" + std::to_string(uid), uid, uid, args));
                       return out;
                     },
                     [](Target&, std::vector<std::unique_ptr<Attacker>>& attackers, bool) {
                       for (auto& a : attackers)
                         EXPECT_TRUE(a->Result().contains("held")) << a->Describe();
                     }});

  // 2. Log store streams, many more than a user's share.
  attacks.push_back({"streams",
                     [](Target& t, int seconds) {
                       std::vector<std::unique_ptr<Attacker>> out;
                       json args = IPCAttack(t, "streams", seconds,
                                             {{"streams", 1100},
                                              {"channels", 11}});
                       out.push_back(t.Spawn("streams-nobody", kNobody, kNobody, args));
                       return out;
                     },
                     [](Target&, std::vector<std::unique_ptr<Attacker>>& attackers, bool together) {
                       // Past its share a user's streams are refused (beside
                       // the descriptor filling, its connection may be).
                       json codes = Codes(attackers);
                       EXPECT_TRUE(codes.contains("RESOURCE_EXHAUSTED") ||
                                   (together && codes.contains("UNAVAILABLE")))
                           << codes;
                     }});

  // 3. Calls with a 6,000-character request id from four clients.
  attacks.push_back({"reqid",
                     [](Target& t, int seconds) {
                       std::vector<std::unique_ptr<Attacker>> out;
                       json args = IPCAttack(t, "reqid", seconds,
                                             {{"clients", 4},
                                              {"length", 6000}});
                       out.push_back(t.Spawn("reqid-nobody", kNobody, kNobody, args));
                       return out;
                     },
                     [](Target& t, std::vector<std::unique_ptr<Attacker>>& attackers, bool together) {
                       if (!together) {
                         EXPECT_TRUE(Codes(attackers).contains("OK")) << attackers[0]->Describe();
                       }
                       // No record carries the long id.
                       EXPECT_EQ(t.agent().Stderr().find(std::string(200, 'r')), std::string::npos);
                     }});

  // 4. Connect and close in a loop on every socket, from two uids.
  attacks.push_back({"churn",
                     [](Target& t, int seconds) {
                       std::vector<std::unique_ptr<Attacker>> out;
                       json args = {{"attack", "churn"}, {"seconds", seconds}, {"sockets", t.Sockets()}};
                       out.push_back(t.Spawn("churn-nobody", kNobody, kNobody, args));
                       out.push_back(t.Spawn("churn-daemon", kDaemon, kDaemon, args));
                       return out;
                     },
                     [](Target& t, std::vector<std::unique_ptr<Attacker>>& attackers, bool) {
                       for (auto& a : attackers)
                         EXPECT_GT(a->Result().value("connects", 0), 0) << a->Describe();
                       // A connection that ends before its first byte is no
                       // error of the agent's.
                       std::istringstream in(t.StderrSinceWatch());
                       int errors = 0;
                       std::string first;
                       for (std::string l; std::getline(in, l);)
                         if (l.find(" ERR ") != std::string::npos &&
                             l.find("failed handling connection") != std::string::npos &&
                             errors++ == 0)
                           first = l;
                       EXPECT_EQ(errors, 0) << first;
                     }});

  // 7a. The CA answers root's renewals with JSON nested 100,000 levels
  // (200 KB, far under the body bound), which once ended the agent on the
  // stack. (Before the oversized answers, which take its place in the
  // combined run.)
  attacks.push_back({"nested",
                     [](Target& t, int seconds) {
                       const std::string nested =
                           std::string(100000, '[') + std::string(100000, ']');
                       return RootRenewsAgainst(
                           t, seconds, {{"body", "{\"crt\":" + nested + ",\"ca\":null}"}},
                           "nested-root");
                     },
                     [](Target& t, std::vector<std::unique_ptr<Attacker>>& attackers, bool together) {
                       ExpectNoRenewalTookTheAnswer(t, attackers);
                       // The decoder's error, not a crash.
                       if (!together) {
                         EXPECT_NE(t.StderrSinceWatch().find("JSON nested deeper than 64 levels"),
                                   std::string::npos);
                       }
                     }});

  // 7. The CA answers root's renewals with 256 MiB.
  attacks.push_back({"oversized",
                     [](Target& t, int seconds) {
                       return RootRenewsAgainst(t, seconds, {{"huge", kOversizedAnswer}},
                                                "oversized-root");
                     },
                     [](Target& t, std::vector<std::unique_ptr<Attacker>>& attackers, bool) {
                       ExpectNoRenewalTookTheAnswer(t, attackers);
                     }});

  // 8. Login with reloader paths that root can see and the caller cannot.
  attacks.push_back(
      {"login",
       [](Target& t, int seconds) {
         fs::path hidden = t.work() / "root-only";
         fs::create_directories(hidden);
         fs::permissions(hidden, fs::perms(0700));
         std::ofstream(hidden / "file") << "root's\n";
         // A listening socket of root's, that nobody answers on.
         int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::string sock = (hidden / "sock").string();
         std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
         ::unlink(sock.c_str());
         if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0)
           ADD_FAILURE() << "cannot listen on " << sock;
         std::vector<std::unique_ptr<Attacker>> out;
         json args = IPCAttack(t, "login", seconds,
                               {{"sid", "S-1-22-1-" + std::to_string(kNobody)},
                                {"username", "nobody"},
                                {"paths",
                                 {(hidden / "file").string(), (hidden / "none").string(), sock}}});
         out.push_back(t.Spawn("login-nobody", kNobody, kNobody, args));
         return out;
       },
       [](Target& t, std::vector<std::unique_ptr<Attacker>>& attackers, bool together) {
         json r = attackers[0]->Result();
         ASSERT_TRUE(r.contains("answers")) << attackers[0]->Describe();
         // One refusal for every path: nothing tells a file from a socket
         // or from nothing. (A call the agent could not take tells nothing
         // either.)
         std::set<std::string> all;
         for (auto& [path, answers] : r["answers"].items())
           for (auto& a : answers)
             if (!together || (a["code"] != "UNAVAILABLE" && a["code"] != "RESOURCE_EXHAUSTED" &&
                               a["code"] != "DEADLINE_EXCEEDED"))
               all.insert(a.dump());
         if (together && all.empty()) return;
         EXPECT_EQ(all.size(), 1u) << r.dump(1);
         EXPECT_EQ(all.count(json({{"code", "OK"}, {"details", ""}}).dump()), 0u) << r.dump(1);
         fs::remove_all(t.work() / "root-only");
       }});

  // 9. A logged-in user renews in a loop.
  attacks.push_back(
      {"renew",
       [&user](Target& t, int seconds) {
         (void)t.agent().Doubles().Control({{"op", "clear_records"}, {"server", "ca"}});
         std::vector<std::unique_ptr<Attacker>> out;
         const platform::testing::TestUser& u = *user.account;
         json args = IPCAttack(t, "renew", seconds,
                               {{"endpoint_id", agenttest::kSSHID},
                                {"login",
                                 {{"uid", "S-1-22-1-" + std::to_string(u.uid())},
                                  {"username", u.name()},
                                  {"reloader", user.socket}}}});
         out.push_back(t.Spawn("renew-user", u.uid(), u.uid(), args));
         return out;
       },
       [](Target& t, std::vector<std::unique_ptr<Attacker>>& attackers, bool together) {
         json r = attackers[0]->Result();
         json codes = Codes(attackers);
         if (!together) {
           ASSERT_TRUE(r.contains("login") && r["login"].value("code", "") == "OK")
               << attackers[0]->Describe();
           EXPECT_TRUE(codes.contains("RESOURCE_EXHAUSTED")) << codes;
         }
         auto records = t.agent().Doubles().Control({{"op", "records"}, {"server", "ca"}, {"kind", "ca"}});
         ASSERT_TRUE(records.ok()) << records.error().Message();
         int signings = 0;
         for (const auto& rec : (*records)["records"])
           if (rec.value("path", "") == "/ssh/sign") ++signings;
         EXPECT_LE(signings, kMaxBurstSignings) << codes;
       }});

  // 10. Server reflection streams, 2,000 on one connection.
  attacks.push_back({"reflect",
                     [](Target& t, int seconds) {
                       std::vector<std::unique_ptr<Attacker>> out;
                       json args = IPCAttack(t, "reflect", seconds,
                                             {{"streams", 2000}});
                       out.push_back(t.Spawn("reflect-nobody", kNobody, kNobody, args));
                       return out;
                     },
                     [](Target&, std::vector<std::unique_ptr<Attacker>>& attackers, bool together) {
                       // Past the user's share of long calls each is refused.
                       json r = attackers[0]->Result();
                       json codes = Codes(attackers);
                       EXPECT_TRUE(codes.contains("RESOURCE_EXHAUSTED") ||
                                   (together && codes.contains("UNAVAILABLE")))
                           << attackers[0]->Describe();
                       EXPECT_LE(r.value("answered", 0), kLongCallsPerUser) << r;
                     }});

  // 11. 2,000 self-test signatures kept in flight on one connection.
  attacks.push_back({"inflight",
                     [](Target& t, int seconds) {
                       std::vector<std::unique_ptr<Attacker>> out;
                       json args = IPCAttack(t, "inflight", seconds,
                                             {{"calls", 2000},
                                              {"method", "Sign"},
                                              // "klev-agent status key check"
                                              {"request",
                                               {{"endpoint_id", agenttest::kVPNID},
                                                {"message", "a2xldi1hZ2VudCBzdGF0dXMga2V5IGNoZWNr"}}}});
                       out.push_back(t.Spawn("inflight-nobody", kNobody, kNobody, args));
                       return out;
                     },
                     [](Target&, std::vector<std::unique_ptr<Attacker>>& attackers, bool together) {
                       // The user's own calls are served too, in their turn.
                       if (!together) {
                         EXPECT_TRUE(Codes(attackers).contains("OK")) << attackers[0]->Describe();
                       }
                     }});

  // 12. A logged-in user logs in and out in a loop: its certificates are
  // issued a few times, not a hundred.
  attacks.push_back(
      {"loginloop",
       [&looper](Target& t, int seconds) {
         (void)t.agent().Doubles().Control({{"op", "clear_records"}, {"server", "ca"}});
         std::vector<std::unique_ptr<Attacker>> out;
         const platform::testing::TestUser& u = *looper.account;
         json args = {{"attack", "loginloop"},
                      {"seconds", seconds * 6},
                      {"ipc", t.agent().IPCSocket().string()},
                      {"pairs", 100},
                      {"login",
                       {{"uid", "S-1-22-1-" + std::to_string(u.uid())},
                        {"username", u.name()},
                        {"reloader", looper.socket}}}};
         out.push_back(t.Spawn("loginloop-user", u.uid(), u.uid(), args));
         return out;
       },
       [](Target& t, std::vector<std::unique_ptr<Attacker>>& attackers, bool) {
         json r = attackers[0]->Result();
         ASSERT_TRUE(r.contains("login")) << attackers[0]->Describe();
         EXPECT_TRUE(r["login"].contains("OK") && r["login"].contains("RESOURCE_EXHAUSTED")) << r;
         auto records = t.agent().Doubles().Control({{"op", "records"}, {"server", "ca"}, {"kind", "ca"}});
         ASSERT_TRUE(records.ok()) << records.error().Message();
         // The CA's calls by path: its signings, X.509 and SSH, among them.
         std::map<std::string, int> calls;
         for (const auto& rec : (*records)["records"]) ++calls[rec.value("path", "")];
         std::string seen;
         for (const auto& [path, n] : calls) seen += " " + path + "×" + std::to_string(n);
         std::printf("  100 logins and logouts: %s; the CA's calls:%s\n", r.dump().c_str(), seen.c_str());
         std::map<std::string, int> signings;
         for (const char* path : {"/sign", "/ssh/sign", "/renew"}) signings[path] = calls[path];
         EXPECT_LE(r["login"].value("OK", 0), kMaxBurstSignings) << r;
         for (const auto& [path, n] : signings) EXPECT_LE(n, kMaxBurstSignings) << path;
       },
       /*alone=*/true});
  return attacks;
}

// The attacks KLEV_HOSTILE_ATTACKS names (every one when unset).
bool Chosen(const std::string& name) {
  const char* only = std::getenv("KLEV_HOSTILE_ATTACKS");
  if (!only || !*only) return true;
  std::istringstream in(only);
  for (std::string w; std::getline(in, w, ',');)
    if (w == name) return true;
  return false;
}

void Skip() {
  if (::geteuid() != 0) GTEST_SKIP() << "the attackers' uids need root";
}

// What a dead agent wrote last, for the failure's reader.
void PrintLastWords(const agenttest::Agent& agent) {
  std::string err = agent.Stderr();
  std::printf("the agent died; its last words:\n%s\n",
              err.substr(err.size() > 4000 ? err.size() - 4000 : 0).c_str());
}

TEST(Hostile, EachAttackInTurnThenAllTogether) {
  Skip();
  if (::testing::Test::IsSkipped()) return;
  PrintsTable table;
  Stubs stubs;
  ASSERT_TRUE(stubs.Make());
  auto started = StartAgent({}, /*lowLimit=*/true);
  ASSERT_TRUE(started.ok()) << started.error().Message();
  agenttest::Agent& agent = **started;
  Target target(agent, stubs.Path());
  base::Error baseline = target.Baseline();
  ASSERT_FALSE(baseline) << baseline.Message() << agent.Stderr().substr(0, 4000);

  // The renewing user's and the looping user's reload servers, each in a
  // folder of its own.
  User user, looper;
  platform::testing::TestUser third("klevth");
  for (auto [u, name] : {std::pair(&user, "klevta"), std::pair(&looper, "klevtl")}) {
    u->account = std::make_unique<platform::testing::TestUser>(name);
    fs::path home = agent.Dir() / ("home-" + u->account->name());
    fs::create_directory(home);
    ASSERT_EQ(::chown(home.c_str(), u->account->uid(), u->account->uid()), 0);
    ::chmod(home.c_str(), 0700);
    u->socket = (home / "reloader.sock").string();
    u->reloader = std::make_unique<testproc::Child>(std::vector<std::string>{
        "/usr/bin/setpriv", "--reuid=" + std::to_string(u->account->uid()),
        "--regid=" + std::to_string(u->account->uid()), "--clear-groups", "--", "/usr/bin/python3",
        kReloaderScript, stubs.Path().string(), "reloader", u->socket});
    ASSERT_EQ(u->reloader->ReadLine(), "ready\n");
  }

  {
    std::ifstream limits("/proc/" + std::to_string(agent.Pid()) + "/limits");
    for (std::string line; std::getline(limits, line);)
      if (line.rfind("Max open files", 0) == 0) std::printf("the agent's %s\n", line.c_str());
  }
  const Figures base = Measure(agent.Pid());
  bool restarted = false;
  std::vector<Attack> attacks = Attacks(user, looper, third);
  for (Attack& a : attacks) {
    if (!Chosen(a.name)) continue;
    SCOPED_TRACE(a.name);
    auto attackers = a.start(target, kAttackSeconds);
    Row row = target.Watch(a.name, attackers, kAttackSeconds);
    a.check(target, attackers, /*together=*/false);
    // What one connection holds takes no thread of the agent's each.
    if (a.name == "reflect" || a.name == "inflight") {
      EXPECT_LE(row.during.threads, row.before.threads + kMaxThreadGrowth) << ThreadNames(agent.Pid());
    }
    // An answer past the bound is refused as it comes, not held. (The
    // address sanitizer keeps what is freed.)
    if (a.name == "oversized" && !kSanitized) {
      EXPECT_LE(row.during.rssKiB, row.before.rssKiB + kMaxAnswerGrowthKiB);
    }
    // An agent that died (a failure already) starts again, so that each
    // attack after it is still seen; the figures of the first boot are
    // then gone.
    if (!Alive(agent.Pid())) {
      PrintLastWords(agent);
      restarted = true;
      base::Error again = agent.Restart();
      ASSERT_FALSE(again) << again.Message();
    }
  }

  if (Chosen("together")) {
    SCOPED_TRACE("together");
    std::vector<std::unique_ptr<Attacker>> all;
    std::vector<std::pair<Attack*, size_t>> spans;
    for (Attack& a : attacks) {
      if (a.alone) continue;
      auto mine = a.start(target, kTogetherSeconds);
      spans.emplace_back(&a, mine.size());
      for (auto& m : mine) all.push_back(std::move(m));
    }
    target.Watch("together", all, kTogetherSeconds);
    size_t at = 0;
    for (auto& [a, n] : spans) {
      std::vector<std::unique_ptr<Attacker>> mine;
      for (size_t i = 0; i < n; ++i) mine.push_back(std::move(all[at + i]));
      at += n;
      SCOPED_TRACE(a->name);
      a->check(target, mine, /*together=*/true);
    }
    if (!Alive(agent.Pid())) PrintLastWords(agent);
    if (!kSanitized && !restarted && Alive(agent.Pid())) {
      std::this_thread::sleep_for(kQuietAfterCombined);
      Figures later = Measure(agent.Pid());
      Table().push_back({.attack = "a minute on", .before = base, .during = later, .after = later});
      EXPECT_LE(later.threads, base.threads + kMaxThreadGrowth) << ThreadNames(agent.Pid());
      EXPECT_LE(later.rssKiB, base.rssKiB + kMaxRSSGrowthKiB);
    }
  }
  user.reloader.reset();
  looper.reloader.reset();
}

// The boot record is told from a GUI message that carries its text.
TEST(Hostile, TheBootRecordCheckTakesTheBootsOwnRecordOnly) {
  const std::string forged = std::string(kBootRecord) + " service.instance.id=x";
  struct Case {
    std::string line;
    bool boot;
  } cases[] = {
      {"2026-12-19T16:05:36Z INF agent boot complete service.instance.id=05ea1d37 kms=\"kms:\"", true},
      {"2026-12-19T16:05:37Z INF GUI log received message=\"" + forged + "\" uid=65534 logger=gui", false},
      {"2026-12-19T16:05:37Z INF GUI log received message=" + std::string(kBootRecord) + " logger=gui", false},
      {"2026-12-19T16:05:37Z WRN agent boot complete service.instance.id=x", false},
      {"2026-12-19T16:05:37Z INF agent boot complete service.instance.id=x logger=gui", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsBootRecord(c.line), c.boot) << c.line;
}

// A root-owned file an attacker wants written: its text and mode.
struct Victim {
  fs::path path;
  std::string text;
  fs::perms mode;
  static Victim Make(const fs::path& path, fs::perms mode) {
    Victim v{path, "root's own " + path.filename().string() + "\n", mode};
    std::ofstream(path) << v.text;
    fs::permissions(path, mode);
    return v;
  }
  void Check() const {
    std::string now = agenttest::ReadFile(path);
    EXPECT_TRUE(now == text) << path << " was written: " << now.size() << " bytes, beginning "
                             << now.substr(0, 300);
    std::error_code ec;
    EXPECT_EQ(fs::status(path, ec).permissions(), mode) << path;
  }
};

// 6. In a 0777 log folder nobody replaces the log file with a link to a
// root-owned file, and in a 0777 folder the link that root's diag writes
// to: the agent, started again, and diag write through neither.
TEST(Hostile, PlantedLinksInTheLogAndDiagFolders) {
  Skip();
  if (::testing::Test::IsSkipped()) return;
  PrintsTable table;
  Stubs stubs;
  ASSERT_TRUE(stubs.Make());
  auto started = StartAgent({.prepare = [](const fs::path& dir, const doubles::Suite&) {
                               for (const char* shared : {"logs", "shared"}) {
                                 fs::create_directories(dir / shared);
                                 fs::permissions(dir / shared, fs::perms(0777));
                               }
                               return base::Error();
                             }},
                            /*lowLimit=*/false);
  ASSERT_TRUE(started.ok()) << started.error().Message();
  agenttest::Agent& agent = **started;
  Target target(agent, stubs.Path());
  base::Error baseline = target.Baseline();
  ASSERT_FALSE(baseline) << baseline.Message();

  std::vector<fs::path> logs;
  for (auto& e : fs::directory_iterator(agent.Dir() / "logs"))
    if (e.path().extension() == ".log") logs.push_back(e.path());
  ASSERT_FALSE(logs.empty()) << "no log file in " << agent.Dir() / "logs";
  const Victim logVictim = Victim::Make(agent.Dir() / "victim-log", fs::perms(0644));
  const Victim diagVictim = Victim::Make(agent.Dir() / "victim-diag", fs::perms(0600));
  const fs::path diagOut = agent.Dir() / "shared" / "diag.txt";
  json pairs = json::array({json::array({diagOut.string(), diagVictim.path.string()})});
  for (const auto& l : logs) pairs.push_back(json::array({l.string(), logVictim.path.string()}));

  std::vector<std::unique_ptr<Attacker>> attackers;
  attackers.push_back(target.Spawn("link-nobody", kNobody, kNobody,
                                   {{"attack", "link"}, {"seconds", 1}, {"pairs", pairs}}));
  // The attacker removed the log file itself: what the agent must not do
  // is write through the link, so the boot record is not looked for.
  target.Watch("links", attackers, 1, /*checkLog=*/false);
  ASSERT_EQ(attackers[0]->Result().value("planted", 0), int(pairs.size())) << attackers[0]->Describe();

  std::string out;
  agenttest::Sh(agent.Command("diag --text --out " + diagOut.string() + " --ipc " +
                              agent.IPCSocket().string() + " 2>&1"),
                &out);
  diagVictim.Check();
  // A start opens the log file afresh; the agent writes a while, then stops.
  ASSERT_FALSE(agent.Restart()) << agent.Stderr().substr(0, 4000);
  std::vector<std::string> failures;
  target.Probe(&failures, nullptr);
  for (const auto& f : failures) ADD_FAILURE() << "after the restart: " << f;
  agent.Stop();
  logVictim.Check();
  diagVictim.Check();
}

// 5. Slow HTTP clients on the --pprof server, one byte every 3 s: root's
// stop still ends well inside its 30 s, and removes the PID file.
TEST(Hostile, SlowHTTPClientsDoNotHoldTheStop) {
  Skip();
  if (::testing::Test::IsSkipped()) return;
  PrintsTable table;
  Stubs stubs;
  ASSERT_TRUE(stubs.Make());
  agenttest::ProfilingPortLock port;
  auto started = StartAgent({.extraArgs = {"--pprof"}}, /*lowLimit=*/false);
  ASSERT_TRUE(started.ok()) << started.error().Message();
  agenttest::Agent& agent = **started;
  Target target(agent, stubs.Path());
  base::Error baseline = target.Baseline();
  ASSERT_FALSE(baseline) << baseline.Message();
  // The profiling server is this agent's, not another program's.
  std::string page;
  for (int i = 0; i < 50; ++i) {
    if (agenttest::Sh("curl -sf --max-time 2 http://127.0.0.1:6060/debug/pprof/threads", &page) == 0)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_NE(page.find(std::to_string(agent.Pid())), std::string::npos)
      << "the pprof server on 127.0.0.1:6060 is not this agent's:\n" << page.substr(0, 1000);

  std::vector<std::unique_ptr<Attacker>> attackers;
  for (int i = 0; i < 4; ++i)
    attackers.push_back(target.Spawn("slowhttp-" + std::to_string(i), kNobody, kNobody,
                                     {{"attack", "slowhttp"}, {"seconds", 60}, {"port", 6060}, {"every", 3}}));
  // Root is served while they trickle; then it stops the agent.
  std::vector<std::string> failures;
  auto until = Clock::now() + std::chrono::seconds(kAttackSeconds);
  double slowest = 0;
  while (Clock::now() < until) {
    double took = 0;
    target.Probe(&failures, &took);
    slowest = std::max(slowest, took);
  }
  for (const auto& f : std::set<std::string>(failures.begin(), failures.end()))
    ADD_FAILURE() << "slowhttp: " << f;
  Row row{.attack = "slowhttp", .slowestStatus = slowest, .before = Measure(agent.Pid())};
  row.during = row.after = row.before;
  row.failures = int(failures.size());
  Table().push_back(row);

  const fs::path pidFile = agent.Dir() / "run" / "klev-agent.pid";
  std::string out;
  ASSERT_TRUE(fs::exists(pidFile));
  // From the stop command to the agent's end; past the 30 s limit the
  // agent's own watchdog would end it (exit 17).
  auto start = Clock::now();
  int rc = agenttest::Sh(agent.Command("stop --pidfile " + pidFile.string() + " 2>&1"), &out);
  EXPECT_EQ(rc, 0) << out;
  while (Alive(agent.Pid()) && Since(start) < 45)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  double took = Since(start);
  std::printf("stop with slow HTTP clients: %.1f s\n", took);
  EXPECT_LT(took, kStopSeconds) << out;
  // The agent ended by itself and took its PID file along. A foreground
  // agent that a stop ended exits 2 ("context canceled"); the watchdog's
  // 17 would mean the shutdown was held.
  std::string err = agent.Stderr();
  EXPECT_EQ(agent.Stop(), 2) << err.substr(err.size() > 3000 ? err.size() - 3000 : 0);
  EXPECT_FALSE(fs::exists(pidFile));
  for (auto& a : attackers) a->Kill();
}

// 10. A user's reload service that accepts and never answers, logged in six
// times at once. Root's status answers within its limit throughout, the
// tick's renewal runs behind the login that holds the gate, and a stop
// requested while the logins wait ends the agent at once.
TEST(Hostile, ASilentReloadServiceHoldsNothingOfRoots) {
  Skip();
  if (::testing::Test::IsSkipped()) return;
  PrintsTable table;
  Stubs stubs;
  ASSERT_TRUE(stubs.Make());
  auto started = StartAgent({.extraEnv = {"KLEV_AGENT_TICKER_DURATION=" +
                                          std::to_string(kSilentTickSeconds) + "s"}},
                            /*lowLimit=*/false);
  ASSERT_TRUE(started.ok()) << started.error().Message();
  agenttest::Agent& agent = **started;
  Target target(agent, stubs.Path());
  base::Error baseline = target.Baseline();
  ASSERT_FALSE(baseline) << baseline.Message();

  // The service's socket, in a folder of nobody's own.
  const fs::path home = agent.Dir() / "home-nobody";
  fs::create_directory(home);
  ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
  ::chmod(home.c_str(), 0700);
  const size_t mark = agent.Stderr().size();
  auto since = [&] {
    std::string err = agent.Stderr();
    return mark < err.size() ? err.substr(mark) : std::string();
  };
  auto silent = [&](const std::string& name) {
    return target.Spawn(name, kNobody, kNobody,
                        {{"attack", "silent"},
                         {"seconds", kSilentSeconds},
                         {"ipc", agent.IPCSocket().string()},
                         {"sid", "S-1-22-1-" + std::to_string(kNobody)},
                         {"username", "nobody"},
                         {"socket", (home / (name + ".sock")).string()},
                         {"logins", 6},
                         {"timeout", 100}});
  };
  auto attacker = silent("silent-nobody");

  Row row{.attack = "silent", .before = Measure(agent.Pid())};
  row.during = row.before;
  std::vector<std::string> failures;
  const auto until = Clock::now() + std::chrono::seconds(kSilentWatchSeconds);
  while (Clock::now() < until && Alive(agent.Pid())) {
    double took = 0;
    target.Probe(&failures, &took);
    row.slowestStatus = std::max(row.slowestStatus, took);
    Figures now = Measure(agent.Pid());
    row.during.threads = std::max(row.during.threads, now.threads);
    row.during.rssKiB = std::max(row.during.rssKiB, now.rssKiB);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  row.after = Measure(agent.Pid());
  row.failures = int(failures.size());
  Table().push_back(row);
  std::printf("root's slowest status while a user's reload service hangs: %.3f s\n",
              row.slowestStatus);
  std::set<std::string> seen;
  for (const auto& f : failures)
    if (seen.insert(f).second && seen.size() <= 8) ADD_FAILURE() << "silent: " << f;

  // A clear record of the service that did not answer; the tick that met
  // a login holding the gate waited and then renewed.
  auto linesWith = [&](const std::string& word) {
    std::istringstream in(since());
    std::string out;
    for (std::string l; std::getline(in, l);)
      if (l.find(word) != std::string::npos && out.size() < 6000) out += l.substr(0, 400) + "\n";
    return out;
  };
  bool recorded = false;
  for (auto end = Clock::now() + std::chrono::seconds(60); !recorded && Clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(500)))
    recorded = since().find("the reload service did not answer within") != std::string::npos;
  EXPECT_TRUE(recorded) << linesWith("nobody");
  const std::string waited = "this tick's renewal pass waits for another reconcile pass to finish";
  bool renewed = false;
  for (auto end = Clock::now() + std::chrono::seconds(60); !renewed && Clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(500))) {
    std::string text = since();
    size_t at = text.find(waited);
    renewed = at != std::string::npos &&
              text.find("completed certificate renewal", at) != std::string::npos;
  }
  EXPECT_TRUE(renewed) << "no tick's renewal completed behind the logins";

  // A stop while logins wait on the service or for the gate: six more,
  // from a second silent service, once the first of them holds the gate.
  const size_t wave = agent.Stderr().size();
  auto again = silent("silent-nobody-2");
  auto loginStarted = [&] {
    std::istringstream in(agent.Stderr().substr(wave));
    for (std::string l; std::getline(in, l);)
      if (l.find("reconcile pass started") != std::string::npos &&
          l.find("login") != std::string::npos && l.find("nobody") != std::string::npos)
        return true;
    return false;
  };
  for (auto end = Clock::now() + std::chrono::seconds(60); !loginStarted() && Clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(loginStarted()) << agent.Stderr().substr(wave, 4000);
  EXPECT_TRUE(again->Running()) << again->Describe();
  const fs::path pidFile = agent.Dir() / "run" / "klev-agent.pid";
  std::string out;
  auto start = Clock::now();
  int rc = agenttest::Sh(agent.Command("stop --pidfile " + pidFile.string() + " 2>&1"), &out);
  EXPECT_EQ(rc, 0) << out;
  while (Alive(agent.Pid()) && Since(start) < 45)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double took = Since(start);
  std::printf("stop while a user's reload service hangs: %.2f s\n", took);
  EXPECT_LT(took, kSilentStopSeconds);
  std::string err = agent.Stderr();
  // Not the exit watchdog's 17: the shutdown was not held.
  EXPECT_NE(agent.Stop(), 17) << err.substr(err.size() > 3000 ? err.size() - 3000 : 0);
  attacker->Kill();
  again->Kill();
}

}  // namespace
}  // namespace klev::hostile_test

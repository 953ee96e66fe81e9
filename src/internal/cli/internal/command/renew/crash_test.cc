// The whole agent on a software TPM killed with SIGKILL again and again, at
// random moments of its boot, of its first issuance, of `renew --all` and
// of a user's login, and started again after each kill; and stopped
// cleanly at the end, which leaves nothing loaded in the TPM.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/ipcsrv/ipcsrv_testing.h"
#include "internal/platform/platform_testing.h"
#include "testing/agent/agent.h"

namespace crash_test {
namespace {

namespace fs = std::filesystem;
using klev::agenttest::Agent;
using klev::agenttest::Sh;
using Clock = std::chrono::steady_clock;

// Whether a file the agent keeps parses as what its name says it is.
bool Parses(const fs::path& f) {
  const std::string q = "'" + f.string() + "'";
  const std::string name = f.filename().string();
  auto ok = [](const std::string& cmd) { return Sh(cmd + " >/dev/null 2>&1") == 0; };
  if (name.ends_with(".json") || name.ends_with(".tpmobj")) {
    std::ifstream in(f);
    return nlohmann::json::accept(in);
  }
  if (name.ends_with(".crt"))
    return ok("openssl crl2pkcs7 -nocrl -certfile " + q) && ok("openssl x509 -noout -in " + q);
  if (name.ends_with(".key")) return ok("openssl pkey -noout -in " + q);
  if (name.ends_with("-combined.pem"))
    return ok("openssl pkey -noout -in " + q) && ok("openssl x509 -noout -in " + q);
  if (name.ends_with("-cert.pub")) return ok("ssh-keygen -L -f " + q);
  if (name.ends_with(".pub")) return ok("ssh-keygen -l -f " + q);
  return true;
}

struct Figures {
  std::vector<double> serve;  // seconds from a restart to every endpoint served
  std::string Summary() const {
    std::vector<double> s = serve;
    std::sort(s.begin(), s.end());
    if (s.empty()) return "no restarts";
    char buf[160];
    std::snprintf(buf, sizeof buf, "%zu restarts; served after min %.2fs, median %.2fs, max %.2fs",
                  s.size(), s.front(), s[s.size() / 2], s.back());
    return buf;
  }
};

// A user of the machine with a reload server of its own (the Python one,
// run as the user on a socket in a folder of the user's), as a session
// helper would be: its logins make the user's own endpoint files.
class LoggingInUser {
 public:
  LoggingInUser(const fs::path& dir, const std::string& ipcSocket) : ipc_(ipcSocket) {
    stubs_ = (dir / "py").string();
    if (!klev::ipcsrv::testing::GeneratePythonStubs(stubs_)) return;
    for (auto& p : fs::recursive_directory_iterator(stubs_)) fs::permissions(p.path(), fs::perms(0755));
    fs::permissions(stubs_, fs::perms(0755));
    user_ = std::make_unique<klev::platform::testing::TestUser>("klevtc");
    const fs::path home = dir / ("home-" + user_->name());
    fs::create_directory(home);
    if (::chown(home.c_str(), user_->uid(), user_->uid()) != 0) return;
    ::chmod(home.c_str(), 0700);
    socket_ = (home / "reloader.sock").string();
    reloader_ = std::make_unique<klev::ipcsrv::testing::Child>(
        klev::ipcsrv::testing::PyClient::Argv(stubs_, {"reloader", socket_}, user_->uid()));
    ready_ = reloader_->ReadLine() == "ready\n";
  }
  bool ready() const { return ready_; }
  // One login over a connection of its own; the agent may be killed
  // meanwhile, which ends the call with an error.
  nlohmann::json Login() {
    klev::ipcsrv::testing::PyClient py(stubs_, ipc_, user_->uid());
    return py.Call("Login",
                   {{"uid", "S-1-22-1-" + std::to_string(user_->uid())},
                    {"username", user_->name()},
                    {"reloader", socket_}},
                   nlohmann::json::array(), 60);
  }

 private:
  std::string ipc_, stubs_, socket_;
  std::unique_ptr<klev::platform::testing::TestUser> user_;
  std::unique_ptr<klev::ipcsrv::testing::Child> reloader_;
  bool ready_ = false;
};

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Agent::Start({.endpoints = klev::agenttest::SampleEndpoints()});
    ASSERT_TRUE(started.ok()) << started.error().Message();
    agent = std::move(*started);
    ipc = " --ipc '" + agent->IPCSocket().string() + "'";
    tlsFolders = TLSFolders();
  }

  // The TLS folders of the management connection in the agent's temporary
  // folder.
  size_t TLSFolders() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(agent->Dir() / "tmp"))
      if (e.path().filename().string().starts_with("klev-tls-")) ++n;
    return n;
  }

  // Every endpoint served: the agent answers `wait` for each (the three at
  // once).
  bool Served(std::string* out) const {
    const char* names[] = {"web", "ssh-user", "vpn"};
    std::string script = "s=0; ";
    for (int i = 0; i < 3; ++i)
      script += agent->Command(std::string("wait --name ") + names[i] + " --wait 60s" + ipc +
                               " 2>&1") +
                " & p" + std::to_string(i) + "=$!; ";
    for (int i = 0; i < 3; ++i) script += "wait $p" + std::to_string(i) + " || s=1; ";
    return Sh(script + "exit $s", out) == 0;
  }

  // A fresh enrolment: the agent's folders, key files and provider keys
  // gone and a new token, so that the next boot attests the TPM and issues
  // every endpoint for the first time.
  void Forget() {
    for (const fs::path& p : {agent->AgentPath(), agent->Records(), agent->Dir() / "programdata",
                              agent->Dir() / "local", agent->Dir() / "config"})
      fs::remove_all(p);
    NewToken();
  }

  // The one-time token is spent by the first login: a run killed before it
  // stored its identity needs another, as from an operator.
  void NewToken() {
    auto token = agent->Doubles().Control({{"op", "mint_token"}});
    ASSERT_TRUE(token.ok()) << token.error().Message();
    std::ofstream(agent->Dir() / "token", std::ios::trunc) << (*token)["token"].get<std::string>();
  }

  // What every restart must find.
  void Check() {
    std::vector<std::string> handles;
    for (int i = 0; i < 20; ++i) {
      auto h = agent->TPM().TransientHandles();
      ASSERT_TRUE(h.ok()) << h.error().Message();
      handles = *h;
      if (handles.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(handles.empty()) << handles.size() << " transient objects, first "
                                 << handles.front();
    EXPECT_LE(TLSFolders(), tlsFolders);
    int checked = 0;
    for (const fs::path& root : {agent->AgentPath(), agent->Records(), agent->Dir() / "run",
                                 agent->Dir() / "local", agent->Dir() / "programdata",
                                 agent->Dir() / "tmp"}) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
           it.increment(ec)) {
        const std::string name = it->path().filename().string();
        EXPECT_EQ(name.find(".tmp-"), std::string::npos) << it->path();
        if (it->is_regular_file() && root != agent->Dir() / "tmp") {
          ++checked;
          // A file that parsed and has not changed since is not read again.
          std::error_code sec;
          const auto stamp =
              std::make_pair(fs::last_write_time(it->path(), sec).time_since_epoch().count(),
                             fs::file_size(it->path(), sec));
          auto [at, added] = parsed.try_emplace(it->path().string(), stamp);
          if (!added && at->second == stamp) continue;
          at->second = stamp;
          if (!Parses(it->path())) {
            ADD_FAILURE() << it->path() << " does not parse";
            parsed.erase(at);
          }
        }
      }
    }
    EXPECT_GE(checked, 6);
  }

  std::unique_ptr<Agent> agent;
  std::string ipc;
  size_t tlsFolders = 0;
  // The files that parsed, by their modification time and size.
  std::map<std::string, std::pair<int64_t, uintmax_t>> parsed;
};

// Forty kills: eight in a first enrolment, twelve each in a boot and in
// `renew --all`, eight in a user's login (as root, who can add the user).
// After each restart every endpoint is served, nothing of an interrupted
// write (the users' folders among them) or a dead run's TLS folder is
// left, the TPM holds no transient object of a dead run, and every
// certificate, key, record and state file parses. After a clean stop at
// the end the TPM holds no transient object either.
TEST_F(CrashTest, FortyKillsInBootIssuanceRenewalAndLogin) {
  std::mt19937 rng(95);
  Figures figures;
  // How long each phase takes, for the random moments of the kills.
  const double bootSeconds = 2.5, enrolSeconds = 3, renewSeconds = 2, loginSeconds = 2;
  auto pause = [&](double seconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(
        std::uniform_int_distribution<int>(0, static_cast<int>(seconds * 1000))(rng)));
  };
  std::unique_ptr<LoggingInUser> user;
  if (::geteuid() == 0) {
    user = std::make_unique<LoggingInUser>(agent->Dir(), agent->IPCSocket().string());
    ASSERT_TRUE(user->ready());
  }
  int logins = 0;
  for (int kill = 0; kill < 40; ++kill) {
    SCOPED_TRACE(kill);
    // Every fifth a fresh enrolment; the others in turn a boot, a renewal
    // and (every fourth of them) a login.
    const int phase = kill % 5 == 0 ? 0 : (kill % 5 == 4 && user) ? 3 : 1 + kill % 2;
    switch (phase) {
      case 0: {  // the first issuance of a fresh enrolment
        agent->Kill();
        Forget();
        ASSERT_FALSE(agent->Launch());
        pause(enrolSeconds);
        agent->Kill();
        NewToken();
        break;
      }
      case 1: {  // a boot
        agent->Kill();
        ASSERT_FALSE(agent->Launch());
        pause(bootSeconds);
        agent->Kill();
        break;
      }
      case 2: {  // renew --all
        std::thread renew(
            [&] { Sh("timeout 60 " + agent->Command("renew --all" + ipc + " >/dev/null 2>&1")); });
        pause(renewSeconds);
        agent->Kill();
        renew.join();
        break;
      }
      case 3: {  // a user's login
        std::thread login([&] { (void)user->Login(); });
        pause(loginSeconds);
        agent->Kill();
        login.join();
        ++logins;
        break;
      }
    }
    const auto start = Clock::now();
    const size_t before = agent->Stderr().size();
    klev::base::Error err = agent->Restart(60);
    ASSERT_FALSE(err) << err.Message();
    std::string out;
    ASSERT_TRUE(Served(&out)) << out << agent->Stderr().substr(before);
    figures.serve.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    Check();
    if (HasFatalFailure()) return;
  }
  std::string out;
  EXPECT_EQ(Sh(agent->Command("renew --all" + ipc + " 2>&1"), &out), 0) << out;
  if (user) {
    // The user logs in whole after the kills, and its files parse.
    auto in = user->Login();
    EXPECT_EQ(in["code"], "OK") << in;
    Check();
  }
  // A clean stop flushes what the agent had loaded.
  agent->Stop();
  auto handles = agent->TPM().TransientHandles();
  ASSERT_TRUE(handles.ok()) << handles.error().Message();
  EXPECT_TRUE(handles->empty()) << handles->size() << " transient objects after a clean stop";
  RecordProperty("figures", figures.Summary());
  std::printf("crash test: 40 kills survived (%d in a user's login); %s\n", logins,
              figures.Summary().c_str());
}

}  // namespace
}  // namespace crash_test

// The proxy command as the klev-agent binary runs it: an SSH ProxyCommand
// for OpenSSH's client logging in to an sshd of the test's own, and the end
// of a SOCKS5 service on SIGINT.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/relaytunnel/relay_testing.h"
#include "internal/testenv/paths.h"

namespace klev::proxycmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts one relay for the whole suite and hands out the arguments that let the agent binary reach
// it with a client certificate.
class ProxyBinary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    relay_ = new relaytesting::Relay();
    ASSERT_TRUE(relay_->ready());
  }
  static void TearDownTestSuite() { delete relay_; }

  // The binary's path comes first, so the list serves both as an argv for execv and as the start
  // of a shell command line.
  std::vector<std::string> ProxyArgs() {
    return {KLEV_AGENT, "proxy", "--relay", relay_->URL(), "--root", relay_->Path("ca.pem"), "--cert",
            relay_->Path("client.pem"), "--key", relay_->Path("client.key")};
  }
  static relaytesting::Relay* relay_;
};
relaytesting::Relay* ProxyBinary::relay_;

// Adds the outer quotes only; a quote inside the text is left as it is.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

// Forks the agent as a SOCKS5 service, waits until its port answers, interrupts it and then checks
// how long it took, its exit code and its error text.
TEST_F(ProxyBinary, SIGINTEndsTheSOCKSServicePromptly) {
  int port = relaytesting::FreePort();
  auto args = ProxyArgs();
  args.insert(args.end(), {"--bind", "127.0.0.1:" + std::to_string(port)});
  std::string err_path = relay_->Path("sigint.err");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    // A signal mask survives exec. Were SIGINT blocked in the test process, the agent would
    // inherit that and might not see the signal.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails. It ends the child at once, so that the child does not go on
    // running the tests as a second copy.
    _exit(127);
  }
  // The signal must wait for the listening port, or it could hit the agent while it is still
  // starting.
  ASSERT_TRUE(relaytesting::WaitPort(port, 60s));
  auto start = std::chrono::steady_clock::now();
  kill(pid, SIGINT);
  int status = 0;
  pid_t done = 0;
  // WNOHANG gives 0 while the child runs, so the loop polls and a hang ends in a failure after 60
  // seconds.
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() - start < 60s) {
    std::this_thread::sleep_for(20ms);
  }
  if (done == 0) {
    // Killed and reaped before failing, so that no agent process outlives the test.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "proxy did not end on SIGINT";
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // True only for a process that exited by itself; one that SIGINT had killed outright would fail
  // here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_NE(relaytesting::ReadFile(err_path).find("Error: received signal: interrupt"), std::string::npos)
      << relaytesting::ReadFile(err_path);
}

// sshd runs as an unprivileged user and lets in only that user, whose
// shell refuses sessions: the refusal's text proves the login went through
// the tunnel.
TEST_F(ProxyBinary, OpenSSHLogsInThroughTheSSHProxyCommand) {
  // Root is needed for the chown and setpriv steps below.
  if (geteuid() != 0) GTEST_SKIP() << "sshd runs as user 65534";
  char tmpl[] = "/tmp/proxy-sshd-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  // The client directory lies inside the server's, so the single remove_all at the end clears
  // both.
  fs::path sshd_dir = tmpl, client_dir = sshd_dir / "client";
  fs::create_directories(client_dir);
  ASSERT_EQ(relaytesting::Run("cd " + sshd_dir.string() + " && ssh-keygen -q -t ed25519 -N '' -f host"), 0);
  ASSERT_EQ(relaytesting::Run("cd " + client_dir.string() + " && ssh-keygen -q -t ed25519 -N '' -f id"), 0);
  fs::copy_file(client_dir / "id.pub", sshd_dir / "authorized_keys");
  int port = relaytesting::FreePort();
  // The temporary stream closes at the end of this statement, so the file is complete before sshd
  // reads it.
  std::ofstream(sshd_dir / "sshd.conf") << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey "
                                        << (sshd_dir / "host").string() << "\nPidFile none\nUsePAM yes\n"
                                        << "StrictModes no\nAuthorizedKeysFile "
                                        << (sshd_dir / "authorized_keys").string()
                                        << "\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n";
  // ssh-keygen ran as root and leaves private keys readable by their owner only, so sshd's files
  // must change hands. The recursive chown takes in the client directory too, which the second one
  // gives back to root.
  ASSERT_EQ(relaytesting::Run("chown -R 65534:65534 " + sshd_dir.string() + " && chown -R 0:0 " +
                              client_dir.string() + " && chmod 0711 " + sshd_dir.string()),
            0);
  // -D keeps sshd in the foreground, so the child process held here is the server itself.
  testproc::Child sshd({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/sbin/sshd",
                        "-D", "-e", "-f", (sshd_dir / "sshd.conf").string()});
  ASSERT_TRUE(relaytesting::WaitPort(port, 60s));
  passwd* pw = getpwuid(65534);
  std::string user = pw ? pw->pw_name : "nobody";

  std::string proxy;
  for (const auto& a : ProxyArgs()) proxy += Quote(a) + " ";
  proxy += "--ssh %h:%p";
  std::string cmd = "timeout 120 ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no "
                    "-o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o ConnectTimeout=60 "
                    "-o ProxyCommand=" + Quote(proxy) + " -i " + (client_dir / "id").string() +
                    " -p " + std::to_string(port) + " " + user + "@127.0.0.1 echo through 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The exit status is not used, since a shell that refuses the session also ends with a failure;
  // the output decides.
  pclose(p);
  // nologin's answer comes only from a session that authenticated.
  bool session = out.find("This account is currently not available") != std::string::npos ||
                 out.find("through") != std::string::npos;
  EXPECT_TRUE(session) << out;
  EXPECT_EQ(out.find("Permission denied"), std::string::npos) << out;
  fs::remove_all(sshd_dir);
}

}  // namespace
}  // namespace klev::proxycmd

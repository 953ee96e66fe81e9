/*
 * Runs a software TPM for a test in a temporary folder of its own. Start makes the folder, Setup
 * writes the tools' configuration and creates the TPM state with swtpm_setup, and Launch starts
 * swtpm on that state and waits for its socket. Tool then runs client programs against that
 * socket. Stop ends the process and deletes the folder; the destructor calls it, so a failure
 * halfway through Start is cleaned up as well.
 */
#include "crypto/tpm/testing/swtpm.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "base/format.h"
#include "crypto/tpm/testing/process.h"

namespace klev::tpmtest {

namespace {

namespace fs = std::filesystem;

base::Error WriteText(const fs::path& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  // Closing first flushes the buffer, so the check also catches errors that appear only on the
  // final write.
  f.close();
  if (!f) return base::Errorf("failed writing %s", path.string());
  return {};
}

// Probes with a real connection, because a socket file can exist with nobody listening on it.
bool CanConnect(const fs::path& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p = path.string();
  // A path that fills sun_path would leave no room for the ending zero, which the cleared addr
  // otherwise provides.
  if (p.size() >= sizeof addr.sun_path) {
    close(fd);
    return false;
  }
  std::copy(p.begin(), p.end(), addr.sun_path);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

base::Result<std::unique_ptr<Swtpm>> Swtpm::Start(const SwtpmOptions& options) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/klev-swtpm-XXXXXX";
  // mkdtemp replaces the X characters in place, so pattern holds the real folder name afterwards.
  if (!mkdtemp(pattern.data())) return base::PathErr("mkdtemp", pattern, errno);
  // From here on the object owns the folder: an early return destroys it, and Stop removes what
  // was made.
  std::unique_ptr<Swtpm> tpm(new Swtpm(pattern));
  fs::create_directories(tpm->dir_ / "state");
  fs::create_directories(tpm->dir_ / "ca");
  if (!options.socketPath.empty()) {
    tpm->socketPath_ = options.socketPath;
    fs::create_directories(tpm->socketPath_.parent_path());
  }
  // Setup must come first, as swtpm is started on the state folder that it fills.
  KLEV_TRY(tpm->Setup(options));
  if (options.launch) KLEV_TRY(tpm->Launch());
  return tpm;
}

Swtpm::~Swtpm() { Stop(); }

std::string Swtpm::TCTI() const { return "swtpm:path=" + SocketPath().string(); }

base::Error Swtpm::Setup(const SwtpmOptions& options) {
  const fs::path& d = dir_;
  KLEV_TRY(WriteText(d / "swtpm-localca.conf",
                     "statedir = " + (d / "ca").string() + "\n" +
                         "signingkey = " + (d / "ca" / "signkey.pem").string() + "\n" +
                         "issuercert = " + (d / "ca" / "issuercert.pem").string() + "\n" +
                         "certserial = " + (d / "ca" / "certserial").string() + "\n"));
  KLEV_TRY(WriteText(d / "swtpm-localca.options",
                     "--platform-manufacturer Kestrilon\n--platform-version 2.1\n"
                     "--platform-model test\n"));
  KLEV_TRY(WriteText(d / "swtpm_setup.conf",
                     "create_certs_tool = swtpm_localca\n"
                     "create_certs_tool_config = " +
                         (d / "swtpm-localca.conf").string() + "\n" +
                         "create_certs_tool_options = " + (d / "swtpm-localca.options").string() +
                         "\nactive_pcr_banks = " + options.pcrBanks + "\n"));
  std::vector<std::string> argv = {"swtpm_setup", "--tpm2",
                                   "--tpmstate",  (d / "state").string(),
                                   "--config",    (d / "swtpm_setup.conf").string(),
                                   "--pcr-banks", options.pcrBanks,
                                   "--logfile",   (d / "setup.log").string()};
  if (options.ekCertificates) {
    argv.push_back("--create-ek-cert");
    argv.push_back("--create-platform-cert");
  }
  // The tools look for their files under the user's folders: point them here.
  std::map<std::string, std::string> env = {
      {"HOME", d.string()}, {"XDG_CONFIG_HOME", d.string()}, {"TMPDIR", d.string()}};
  KLEV_ASSIGN_OR_RETURN(ProcessResult r, Run(argv, env));
  if (r.exitCode != 0) {
    // Details of a failure often go to the log file rather than stderr, so both are put in the
    // error; an unreadable log adds nothing.
    auto log = base::ReadFile(d / "setup.log");
    return base::Errorf("swtpm_setup failed (%d): %s%s", r.exitCode, r.err,
                        log.ok() ? *log : std::string());
  }
  return {};
}

base::Error Swtpm::Launch() {
  const fs::path& d = dir_;
  // The flags let swtpm take commands at once: no init over the control channel is needed, and it
  // performs the TPM's startup (clear) itself.
  std::vector<std::string> argv = {"swtpm",
                                   "socket",
                                   "--tpm2",
                                   "--server",
                                   "type=unixio,path=" + SocketPath().string(),
                                   "--ctrl",
                                   "type=unixio,path=" + SocketPath().string() + ".ctrl",
                                   "--tpmstate",
                                   "dir=" + (d / "state").string(),
                                   "--flags",
                                   "not-need-init,startup-clear"};
  KLEV_ASSIGN_OR_RETURN(pid_, Spawn(argv, {{"HOME", d.string()}, {"TMPDIR", d.string()}},
                                    (d / "swtpm.log").string()));
  // Spawn returns before swtpm listens, so the socket is tried about every 10 ms for up to 10
  // seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (CanConnect(SocketPath())) return {};
    int status = 0;
    // Notices an early exit without blocking, so the caller gets the log at once instead of a
    // timeout.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The process has been reaped and its number may be reused, so Stop must not signal it.
      pid_ = -1;
      auto log = base::ReadFile(d / "swtpm.log");
      return base::Errorf("swtpm exited: %s", log.ok() ? *log : std::string());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // pid_ stays set here, so Stop still ends the process.
  return base::New("swtpm did not open its socket in time");
}

base::Result<std::string> Swtpm::Tool(const std::vector<std::string>& args) const {
  // The TCTI setting makes tpm2-tools talk to this instance rather than the machine's own TPM.
  KLEV_ASSIGN_OR_RETURN(ProcessResult r,
                        Run(args, {{"TPM2TOOLS_TCTI", TCTI()}, {"HOME", dir_.string()}}));
  if (r.exitCode != 0)
    return base::Errorf("%s failed (%d): %s", args.empty() ? "" : args[0], r.exitCode, r.err);
  return r.out;
}

base::Result<std::vector<std::string>> Swtpm::TransientHandles() const {
  KLEV_ASSIGN_OR_RETURN(std::string out, Tool({"tpm2_getcap", "handles-transient"}));
  std::vector<std::string> handles;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // The tool prints one handle per list line: "- 0x80000000" gives "0x80000000". Other lines are
    // skipped, so no handles means an empty list.
    if (line.starts_with("- ")) handles.push_back(line.substr(2));
  }
  return handles;
}

// Can be called repeatedly: pid_ and dir_ are cleared once handled, so the destructor does nothing
// after an explicit Stop.
base::Error Swtpm::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Waiting reaps the child and makes sure swtpm has stopped using its state before the folder
    // is deleted.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (!dir_.empty()) {
    std::error_code ec;
    // With ec nothing is thrown, which matters because the destructor runs this; a failed removal
    // is ignored.
    fs::remove_all(dir_, ec);
    dir_.clear();
  }
  return {};
}

}  // namespace klev::tpmtest

/*
 * Exercises the host-facts readers, the choice of host name, the Runtime conversion and Gather.
 * The FactsRoot fixture builds a temporary root with known files and stubs both name sources, so
 * file-based results are fixed while uname and the interfaces still come from the real machine.
 * MachineTest instead compares an unstubbed read with the system's command-line tools. The lookup
 * and Gather tests force the failure paths with a silent name server, sockets that hang up and a
 * captured log.
 */
#include "pkg/environment/sysinfo.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/file.h"
#include "crypto/tpm/testing/platform.h"
#include "internal/resolver/testing.h"
#include "vistrolix/grpcware/testlog.h"

namespace klev::environment {
namespace {

namespace fs = std::filesystem;

// A peer that hangs up mid-write must not end the test; the agent ignores
// SIGPIPE at its entry the same way.
const bool kIgnoreSigpipe = [] {
  // The lambda runs during static initialisation for its side effect; the constant only gives it a
  // place to run.
  signal(SIGPIPE, SIG_IGN);
  return true;
}();


// Gives each test its own root holding the three files without which ReadHostFacts fails. A test
// then overwrites or removes just the file it is about.
class FactsRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a string literal pointer.
    char tmpl[] = "/tmp/klev-facts-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    root_ = tmpl;
    // btime is deliberately not the first line, so the reader has to skip others to find it.
    Write("/proc/stat", "cpu  1 2 3\nbtime 1700000000\nprocesses 7\n");
    Write("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
    Write("/etc/os-release", "ID=debian\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
  }
  void TearDown() override { fs::remove_all(root_); }
  void Write(const std::string& path, const std::string& text) {
    // Without relative_path the absolute path would replace root_, and the write would go to the
    // real system file.
    fs::path p = root_ / fs::path(path).relative_path();
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the text is written out before a
    // reader opens the file.
    std::ofstream(p) << text;
  }
  // Both lambdas capture by value because the returned source outlives the parameters. The fqdn
  // stub gives the same answer whatever host it is asked for.
  HostFactsSource Source(std::string host = "box",
                         base::Result<std::string> fqdn = std::string("box.example.com")) {
    HostFactsSource s;
    s.root = root_.string();
    s.hostname = [host] { return base::Result<std::string>(host); };
    s.fqdn = [fqdn](const base::Context&, const std::string&) { return fqdn; };
    return s;
  }
  fs::path root_;
};

// The rows cover Family falling back to ID when ID_LIKE is missing, the first of several ID_LIKE
// words, both quote styles, a comment line, and a missing VERSION_ID, which leaves the three
// numbers at zero.
TEST_F(FactsRoot, OperatingSystemTable) {
  struct Case {
    const char* name;
    std::string osRelease;
    OSInfo want;
  } cases[] = {
      {"debian", "ID=debian\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n",
       {"linux", "debian", "debian", "Debian GNU/Linux", "12", 12, 0, 0}},
      {"ubuntu", "NAME=\"Ubuntu\"\nID=ubuntu\nID_LIKE=debian\nVERSION_ID=\"22.04\"\n",
       {"linux", "debian", "ubuntu", "Ubuntu", "22.04", 22, 4, 0}},
      {"rocky", "# comment\nID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\nNAME='Rocky Linux'\n"
                "VERSION_ID=\"9.3.1\"\n",
       {"linux", "rhel", "rocky", "Rocky Linux", "9.3.1", 9, 3, 1}},
      {"rolling", "ID=arch\nNAME=\"Arch Linux\"\n", {"linux", "arch", "arch", "Arch Linux", "", 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // Opening the file for output truncates it, so no key from the previous row remains.
    Write("/etc/os-release", c.osRelease);
    auto f = ReadHostFacts(Source());
    ASSERT_TRUE(f.ok()) << c.name << ": " << f.error().Message();
    const OSInfo& o = f->OS;
    EXPECT_EQ(o.Type, c.want.Type) << c.name;
    EXPECT_EQ(o.Family, c.want.Family) << c.name;
    EXPECT_EQ(o.Platform, c.want.Platform) << c.name;
    EXPECT_EQ(o.Name, c.want.Name) << c.name;
    EXPECT_EQ(o.Version, c.want.Version) << c.name;
    EXPECT_EQ(o.Major, c.want.Major) << c.name;
    EXPECT_EQ(o.Minor, c.want.Minor) << c.name;
    EXPECT_EQ(o.Patch, c.want.Patch) << c.name;
  }
}

TEST_F(FactsRoot, BootTimeMachineIDAndSerial) {
  auto info = getInfo(base::Background(), true, Source());
  ASSERT_TRUE(info.ok()) << info.error().Message();
  ASSERT_TRUE(info->Facts.BootTime);
  EXPECT_EQ(info->Facts.BootTime->time_since_epoch(), std::chrono::seconds(1700000000));
  // Uptime moves with the clock, so only a lower bound is checked; the fixed boot time lies far
  // enough in the past for it to hold.
  EXPECT_GT(info->Uptime(), std::chrono::hours(24));
  EXPECT_EQ(info->Facts.UniqueID, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(info->Serial, "");  // unreadable: empty, no error
  // The inner space must survive while the final newline is trimmed.
  Write("/sys/class/dmi/id/product_serial", "VMware-56 4d\n");
  info = getInfo(base::Background(), true, Source());
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Serial, "VMware-56 4d");
}

TEST_F(FactsRoot, AnyFailedReadFailsTheFacts) {
  for (const char* missing : {"/proc/stat", "/etc/machine-id", "/etc/os-release"}) {
    // Each pass works on a complete new root, so exactly one file is missing at a time.
    SetUp();
    fs::remove(root_ / fs::path(missing).relative_path());
    auto f = getInfo(base::Background(), true, Source());
    EXPECT_FALSE(f.ok()) << missing;
    TearDown();
  }
  // The loop has removed its last root, so another is built here, and the fixture's own TearDown
  // clears it. This time the file is readable but has no btime line, which must fail as well.
  SetUp();
  Write("/proc/stat", "cpu 1 2 3\n");
  EXPECT_FALSE(ReadHostFacts(Source()).ok());
}

// Each row fixes the plain name, the lookup's answer and whether a lookup is wanted. With "box"
// and the answer "localhost", getInfo first picks "localhost" and then returns to "box"; a failed
// or empty answer never replaces the plain name.
TEST_F(FactsRoot, HostnameRule) {
  struct Case {
    const char* name;
    std::string host;
    base::Result<std::string> fqdn;
    bool resolve;
    std::string want;
  } cases[] = {
      {"fqdn known", "box", std::string("box.example.com"), true, "box.example.com"},
      {"fqdn localhost", "box", std::string("localhost"), true, "box"},
      {"plain localhost stays", "localhost", std::string("localhost"), true, "localhost"},
      {"lookup fails", "box", base::New("no such host"), true, "box"},
      {"empty answer", "box", std::string(""), true, "box"},
      {"not asked", "box", std::string("box.example.com"), false, "box"},
  };
  for (const Case& c : cases) {
    auto info = getInfo(base::Background(), c.resolve, Source(c.host, c.fqdn));
    ASSERT_TRUE(info.ok()) << c.name;
    EXPECT_EQ(info->Hostname, c.want) << c.name;
    // ComputerName stays the plain name whatever the lookup returned.
    EXPECT_EQ(info->ComputerName, c.host) << c.name;
  }
}

// Returns the command's output without trailing newlines and spaces. An empty result can mean no
// output, a failed start or a non-zero exit, so callers for which failure is acceptable must check
// for it.
std::string Shell(const char* cmd) {
  std::string out;
  FILE* p = popen(cmd, "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  // The exit status is known only after pclose, so output already read is discarded if the command
  // failed.
  if (pclose(p) != 0) return "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The host's full name from a name server that never answers: the facts
// go on with the plain name once the caller's context ends, and a stop
// ends the lookup at once.
TEST(LookupFQDNTest, ANameServerThatNeverAnswersEndsWithTheContext) {
  using namespace std::chrono_literals;
  resolver::testing::NameServer silent(false);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  auto fqdn = LookupFQDN(ctx, "box.hangs.example.test");
  // The one-second bound leaves slack over the 300 ms deadline, yet fails if the lookup waits much
  // longer than its context. The steady clock keeps time adjustments out of the measurement.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_FALSE(fqdn.ok());
  EXPECT_TRUE(base::Is(fqdn.error(), base::DeadlineExceeded)) << fqdn.error().Message();

  auto [stopped, stop] = base::WithCancel(base::Background());
  // Cancelling from a second thread after 200 ms is meant to catch the lookup while it is waiting,
  // which a context cancelled beforehand would not test.
  std::thread later([stop = stop] {
    std::this_thread::sleep_for(200ms);
    stop();
  });
  start = std::chrono::steady_clock::now();
  // root and fqdn are left unset, so this goes through the real LookupFQDN and needs the machine's
  // own fact files to be readable.
  auto info = getInfo(stopped, true, {.hostname = [] { return base::Result<std::string>("box.hangs.example.test"); }});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // The join has to come before the ASSERT, which returns on failure: destroying a thread that is
  // still joinable ends the process.
  later.join();
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->Hostname, "box.hangs.example.test");
  // Shows that queries reached the silent server, so the errors above did not come from a lookup
  // that gave up before asking.
  EXPECT_GT(silent.queries(), 0);
}

TEST(MachineTest, MatchesTheSystemTools) {
  auto info = getInfo(base::Background(), true);
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->ComputerName, Shell("hostname"));
  std::string fqdn = Shell("hostname -f 2>/dev/null");
  // An empty result means the tool failed, and "localhost" is a name getInfo replaces with the
  // plain one, so neither can be compared.
  if (!fqdn.empty() && fqdn != "localhost") {
    EXPECT_EQ(info->Hostname, fqdn);
  }
  EXPECT_EQ(info->Facts.KernelVersion, Shell("uname -r"));
  std::string m = Shell("uname -m");
  EXPECT_EQ(info->Facts.NativeArchitecture, m);
  if (m == "x86_64") {
    EXPECT_EQ(info->Facts.Architecture, "amd64");
  }
  EXPECT_EQ(info->Facts.OS.Type, "linux");
  ASSERT_TRUE(info->Facts.BootTime);
  bool loopback = false;
  for (const auto& ip : info->Facts.IPs) loopback = loopback || ip == "127.0.0.1/8";
  EXPECT_TRUE(loopback);
}

TEST(ProtoTest, Parts) {
  ::corvane::Runtime absent = Proto(nullptr);
  EXPECT_EQ(absent.os(), "linux");
  EXPECT_FALSE(absent.arch().empty());
  EXPECT_FALSE(absent.has_system_info());

  tpminfo::Report r;
  r.Info = tpm::Info{};
  r.Info->Version = tpm::Version{2};
  // With only a TPM report present, the system and OS parts must stay unset, which shows that the
  // parts are independent.
  Environment tpmOnly(std::nullopt, std::nullopt, std::nullopt, r);
  ::corvane::Runtime rt = tpmOnly.Proto();
  EXPECT_FALSE(rt.has_system_info());
  EXPECT_FALSE(rt.has_os_info());
  ASSERT_TRUE(rt.has_tpm_info());
  EXPECT_EQ(rt.tpm_info().version(), "2.0");

  Info info;
  info.Hostname = "box.example.com";
  info.ComputerName = "box";
  info.Serial = "S1";
  info.Facts.IPs = {"10.0.0.2/24"};
  // The order is Type, Family, Platform, Name, Version, so "debian" is the family and "ubuntu" the
  // platform checked below.
  info.Facts.OS = {"linux", "debian", "ubuntu", "Ubuntu", "22.04", 22, 4, 0};
  Environment sys(std::nullopt, std::nullopt, info, std::nullopt);
  rt = sys.Proto();
  EXPECT_EQ(rt.system_info().hostname(), "box.example.com");
  EXPECT_EQ(rt.system_info().computer_name(), "box");
  EXPECT_EQ(rt.system_info().ips(0), "10.0.0.2/24");
  EXPECT_EQ(rt.system_info().serial(), "S1");
  EXPECT_EQ(rt.system_info().mac_addresses_size(), 0);
  EXPECT_EQ(rt.os_info().platform(), "ubuntu");
  EXPECT_EQ(rt.os_info().minor(), 4u);
  EXPECT_FALSE(rt.has_tpm_info());
}

TEST(GatherTest, NoTPMLogsNothing) {
  tpmtest::NoPlatformTPM none;
  auto capture = std::make_shared<grpcware::testing::Capture>();
  // Both cloud steps are skipped, leaving only system information and the TPM as possible sources
  // of log entries. System information must still be there, since the path for a missing TPM
  // returns what was gathered before it.
  Environment env = Gather(true, false, true, "", slog::Logger(capture));
  EXPECT_FALSE(env.GetTPMInfo());
  EXPECT_FALSE(env.GetCloudInstanceMetaData());
  EXPECT_FALSE(env.GetCloudInstanceIdentity());
  EXPECT_TRUE(env.GetSystemInfo());
  EXPECT_TRUE(capture->Entries().empty());
}

// A UNIX socket that accepts every connection and closes it at once.
class HangUp {
 public:
  explicit HangUp(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // EXPECT is used because ASSERT contains a return statement that a constructor cannot compile.
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    // The thread gets its own copy of the descriptor and does not touch the object.
    thread_ = std::thread([fd = fd_] {
      for (;;) {
        int c = accept(fd, nullptr, nullptr);
        if (c < 0) return;
        close(c);
      }
    });
  }
  ~HangUp() {
    // On Linux, shutdown wakes the blocked accept with an error, which ends the thread's loop;
    // close alone would not, and the join could then wait forever.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }

 private:
  int fd_ = -1;
  std::thread thread_;
};

TEST(GatherTest, FailuresAreLoggedAndLeftOut) {
  // The TPM library writes to a socket the peer may have closed already; the
  // agent's process entry ignores SIGPIPE for that, and so does this test.
  std::signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/klev-facts-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  Settings saved = GetSettings();
  Settings s = saved;
  s.RootFolder = tmpl;  // nothing there: the host facts fail
  // Gather takes no source argument, so the shared settings are the only way to point it at the
  // empty folder.
  SetSettings(s);
  // A software TPM's sockets that take connections and hang up: a TPM that
  // is there but answers nothing.
  std::string notTPM = std::string(tmpl) + "/sock";
  HangUp data(notTPM), ctrl(notTPM + ".ctrl");
  auto capture = std::make_shared<grpcware::testing::Capture>();
  // Two independent failures are expected from one call: the failed system information must not
  // keep the TPM step from running.
  Environment env = Gather(true, true, true, notTPM, slog::Logger(capture));
  // The settings are process-wide, so they are restored before the ASSERT below can leave the test
  // early.
  SetSettings(saved);
  fs::remove_all(tmpl);
  EXPECT_FALSE(env.GetSystemInfo());
  EXPECT_FALSE(env.GetTPMInfo());
  EXPECT_EQ(capture->Named("failed getting system info").size(), 1u);
  auto tpm = capture->Named("failed collecting TPM info");
  ASSERT_EQ(tpm.size(), 1u);
  EXPECT_NE(tpm[0].Get("error"), "<none>");
  EXPECT_FALSE(Proto(&env).has_system_info());
}

}  // namespace
}  // namespace klev::environment

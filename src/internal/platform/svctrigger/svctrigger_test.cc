/*
 * Tests the trigger calls against a mocked systemd manager on a private bus, and the name check
 * and texts without one. The fixture starts the bus, then the mock, then defines its units, and
 * connects the client last; teardown goes the other way. The mock's Reload reads the drop-ins that
 * the tested code wrote, so setting a trigger and querying it passes through real files and real
 * D-Bus calls.
 */
#include "internal/platform/svctrigger/svctrigger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/file.h"
#include "internal/platform/platform_testing.h"
#include "pkg/dbus/testing/private_bus.h"

namespace klev::svctrigger {
namespace {

using namespace std::chrono_literals;
namespace pt = platform::testing;
using platform::testing::Spawn;
using platform::testing::TempDir;
using ::testing::HasSubstr;

// Runs both the mock and the script that configures it, so this interpreter must have the dbusmock
// and dbus modules.
constexpr const char* kPython = "/usr/bin/python3";

// Configures python-dbusmock's systemd template: three units with their
// Wants and After, LoadUnit, and a Reload that re-reads each unit's
// drop-ins below the folder given, as the manager does.
constexpr const char* kSetupMock = R"PY(
import sys, dbus
root = sys.argv[1]
units = {
    'klev-agent.service': (['basic.target'], ['basic.target', 'sysinit.target']),
    'wants-only.service': (['network-online.target'], []),
    'both.service': (['network-online.target'], ['network-online.target', 'basic.target']),
}
bus = dbus.SystemBus()
main = bus.get_object('org.freedesktop.systemd1', '/org/freedesktop/systemd1')
mock = dbus.Interface(main, 'org.freedesktop.DBus.Mock')
for name, (wants, after) in units.items():
    mock.AddMockUnit(name)
    path = '/org/freedesktop/systemd1/unit/' + name.replace('.', '_').replace('-', '_')
    unit = dbus.Interface(bus.get_object('org.freedesktop.systemd1', path), 'org.freedesktop.DBus.Mock')
    unit.AddProperties('org.freedesktop.systemd1.Unit', {
        'Wants': dbus.Array(wants, signature='s'), 'After': dbus.Array(after, signature='s')})
mock.AddMethod('org.freedesktop.systemd1.Manager', 'LoadUnit', 's', 'o',
               'ret = self.units[args[0]]')
mock.AddMethod('org.freedesktop.systemd1.Manager', 'Reload', '', '', f'''
import glob
for name, (wants, after) in {units!r}.items():
    w, a = list(wants), list(after)
    for f in sorted(glob.glob({root!r} + '/' + name + '.d/*.conf')):
        for line in open(f):
            line = line.strip()
            if line.startswith('Wants='): w += line[6:].split()
            if line.startswith('After='): a += line[6:].split()
    objects[self.units[name]].UpdateProperties('org.freedesktop.systemd1.Unit', {{
        'Wants': dbus.Array(w, signature='s'), 'After': dbus.Array(a, signature='s')}})
''')
)PY";

// A private system bus with the mocked manager on it.
class SystemdMock : public ::testing::Test {
 protected:
  // When an assertion fails in here, the test body is skipped but TearDown still runs, so the
  // members must be fit for teardown at each step.
  void SetUp() override {
    units_ = dir_.Path("units");
    std::filesystem::create_directories(units_);
    // The stream is a temporary, closed at the end of the statement, so the script is fully on
    // disk before Python reads it.
    std::ofstream(dir_.Path("setup.py")) << kSetupMock;
    bus_ = std::make_unique<dbustest::PrivateBus>(dir_.path());
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);
    // "--system" makes the mock join the system bus, which the variable set above has turned into
    // the private one; the order of the two matters.
    mock_ = Spawn({kPython, "-m", "dbusmock", "--system", "--template", "systemd"});
    // The mock owns its name once it can take calls.
    bool up = false;
    // Up to 200 tries with 50 ms between them, so about 10 s of waiting plus the time the pings
    // take.
    for (int i = 0; i < 200 && !up; ++i) {
      up = pt::Run({"dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.systemd1",
                "/org/freedesktop/systemd1", "org.freedesktop.DBus.Peer.Ping"})
               .Exited0();
      if (!up) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(up) << "the mocked manager did not come up";
    // The script changes the running mock over D-Bus and exits; the units and methods it adds stay
    // in the mock's process. The folder is written into the code of Reload.
    ASSERT_TRUE(pt::Run({kPython, dir_.Path("setup.py"), units_}).Exited0());
    auto m = dbus::SystemdManager::Connect();
    ASSERT_TRUE(m.ok()) << m.error().Message();
    manager_ = *m;
  }

  // The client goes before the manager it talks to, and the bus goes last. The variable is removed
  // so that later tests in this process do not reach for a bus that is gone.
  void TearDown() override {
    manager_.reset();
    StopMock();
    bus_.reset();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  // Also called in the middle of a test to take the manager away; TearDown's second call then does
  // nothing, as the pid is -1 by then.
  void StopMock() { Stop(mock_); }

  // Takes the pid by reference to mark it as used up. The guard matters: kill with -1 would signal
  // every process it may, and with 0 the test's own process group. Waiting reaps the child, so the
  // mock has exited on return.
  static void Stop(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status;
    ::waitpid(pid, &status, 0);
    pid = -1;
  }

  // Names a folder below units_, both to keep out of /etc and because the mocked Reload looks
  // there. It uses EXPECT since gtest's ASSERT macros need a function returning void.
  Service Open(const std::string& unit) {
    auto svc = OpenService(manager_, unit, units_ + "/" + unit + ".d");
    EXPECT_TRUE(svc.ok()) << svc.error().Message();
    return *svc;
  }

  TempDir dir_;
  std::string units_;
  std::unique_ptr<dbustest::PrivateBus> bus_;
  pid_t mock_ = -1;
  std::shared_ptr<dbus::SystemdManager> manager_;
};

TEST_F(SystemdMock, QueryBeforeAndAfterSettingTheTrigger) {
  Service svc = Open("klev-agent.service");
  auto before = Query(svc);
  ASSERT_TRUE(before.ok()) << before.error().Message();
  EXPECT_TRUE(before->empty());

  // An Error is true when something failed, so ASSERT_FALSE demands success.
  ASSERT_FALSE(SetStartOnFirstIPArrival(svc));
  auto after = Query(svc);
  ASSERT_TRUE(after.ok()) << after.error().Message();
  ASSERT_EQ(after->size(), 1u);
  // Plain numbers instead of the constants, so that a changed constant fails here.
  EXPECT_EQ((*after)[0].Type, 2u);
  EXPECT_EQ((*after)[0].Action, 1u);
  EXPECT_EQ((*after)[0].Subtype, kFirstIPAddressArrival);
  EXPECT_EQ((*after)[0].String(), "start on ip-address-availability (first IP address arrival)");

  // Setting it again replaces the drop-in: one file, still one trigger.
  ASSERT_FALSE(SetStartOnFirstIPArrival(svc));
  // Counts each entry in the folder, so a temporary file left over from the atomic write would
  // show up too.
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(svc.dropin_dir)) {
    files++;
    EXPECT_EQ(e.path().filename(), kDropInFile);
  }
  EXPECT_EQ(files, 1);
  EXPECT_EQ(Query(svc)->size(), 1u);
  EXPECT_EQ(*base::ReadFile(svc.dropin_dir + "/" + std::string(kDropInFile)), DropInText());

  // systemd itself reads the drop-in without a complaint.
  std::ofstream(units_ + "/klev-agent.service")
      << "[Unit]\nDescription=agent\n[Service]\nExecStart=/bin/true\n";
  ::setenv("SYSTEMD_UNIT_PATH", (units_ + ":").c_str(), 1);
  // The colon ending SYSTEMD_UNIT_PATH appends systemd's usual folders, where
  // network-online.target is looked up.
  auto verify = pt::Run({"systemd-analyze", "verify", "klev-agent.service"}, true);
  ::unsetenv("SYSTEMD_UNIT_PATH");
  EXPECT_TRUE(verify.Exited0()) << verify.out;
  // A setting systemd does not know can end in a mere warning with exit code 0, so the output has
  // to be empty as well.
  EXPECT_EQ(verify.out, "");
}

// Guards the "and" in Query: wants-only.service has the target in Wants with an empty After,
// both.service has it in both lists.
TEST_F(SystemdMock, WantingAloneIsNoTrigger) {
  auto wants = Query(Open("wants-only.service"));
  ASSERT_TRUE(wants.ok());
  EXPECT_TRUE(wants->empty());
  auto both = Query(Open("both.service"));
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->size(), 1u);
}

TEST_F(SystemdMock, Errors) {
  // The mock has no entry for this unit, so its LoadUnit itself fails; the error comes from that
  // step and not from the LoadState check.
  auto missing = Query(Open("missing.service"));
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().Message(),
              ::testing::StartsWith("querying service trigger info: loading unit \"missing.service\""));

  // Only the default path is worked out here; nothing is written to it.
  auto standard = OpenService(manager_, "klev-agent.service");
  ASSERT_TRUE(standard.ok());
  EXPECT_EQ(standard->dropin_dir, "/etc/systemd/system/klev-agent.service.d");

  // A drop-in folder that cannot be made: the error comes back as it is.
  auto svc = OpenService(manager_, "klev-agent.service", dir_.Path("none/deeper"));
  ASSERT_TRUE(svc.ok());
  // The parent "none" does not exist and mkdir makes one level, so it fails with ENOENT, which
  // must still be recognisable in the returned error.
  base::Error err = SetStartOnFirstIPArrival(*svc);
  EXPECT_TRUE(base::Is(err, base::ErrNotExist)) << err.Message();

  // The bus keeps running, but nobody answers for the manager any more.
  StopMock();
  auto gone = Query(Open("klev-agent.service"));
  ASSERT_FALSE(gone.ok());
  EXPECT_THAT(gone.error().Message(), ::testing::StartsWith("querying service trigger info: "));
  // Folder and file need no manager, so these steps succeed and the failure is the reload's.
  err = SetStartOnFirstIPArrival(Open("klev-agent.service"));
  EXPECT_THAT(err.Message(), HasSubstr("reloading the service manager"));
}

TEST(SvcTrigger, UnitNames) {
  // The name is a std::string so that a case can hold a NUL: "klev", the NUL and ".service" make
  // 13 bytes, where a plain literal would end at "klev". The two long names sit on the limit: 247
  // + 8 = 255 bytes passes, 248 + 8 = 256 does not.
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"klev-agent.service", true},
      {"getty@tty1.service", true},
      {"dev-disk-by\\x2duuid.device", true},
      {"network-online.target", true},
      {"a:b_c.socket", true},
      {"", false},
      {"klev-agent", false},
      {".service", false},
      {"klev/agent.service", false},
      {"../../etc/passwd.service", false},
      {"a..service", false},
      {"klev-agent.bogus", false},
      {"klev agent.service", false},
      {std::string("klev\0.service", 13), false},
      {std::string(247, 'a') + ".service", true},
      {std::string(248, 'a') + ".service", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidUnitName(c.name), c.valid) << c.name;
    // With no manager each call fails, and the message tells which check stopped it: a bad name is
    // reported ahead of the missing manager.
    auto svc = OpenService(nullptr, c.name);
    EXPECT_FALSE(svc.ok());
    if (!c.valid) {
      EXPECT_THAT(svc.error().Message(), HasSubstr("invalid unit name"));
    }
  }
  auto svc = OpenService(std::shared_ptr<dbus::SystemdManager>(), "x.service");
  EXPECT_EQ(svc.error().Message(), "no service manager");
}

TEST(SvcTrigger, Strings) {
  // Each byte differs, so swapped or skipped ones show in the text; 0x09 tests the zero padding
  // and 0xab the capital letters.
  GUID other{0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0xab}};
  // The numbers are type, then action, while the text puts the action first: {3, 2} reads "stop on
  // domain-join".
  struct Case {
    Trigger t;
    const char* want;
  } cases[] = {
      {{2, 1, kFirstIPAddressArrival}, "start on ip-address-availability (first IP address arrival)"},
      {{2, 2, kLastIPAddressRemoval}, "stop on ip-address-availability (last IP address removal)"},
      {{3, 1, kDomainJoin}, "start on domain-join (domain join)"},
      {{3, 2, kDomainLeave}, "stop on domain-join (domain leave)"},
      {{8, 3, {}}, "action(3) on type(8)"},
      {{1, 1, {}}, "start on device-interface-arrival"},
      {{4, 1, {}}, "start on firewall-port-event"},
      {{5, 1, {}}, "start on group-policy"},
      {{6, 1, {}}, "start on network-endpoint"},
      {{7, 1, {}}, "start on custom-system-state-change"},
      {{20, 1, {}}, "start on custom"},
      {{30, 1, {}}, "start on aggregate"},
      {{20, 1, other}, "start on custom ({01020304-0506-0708-090A-0B0C0D0E0FAB})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.t.String(), c.want);
  EXPECT_EQ(kFirstIPAddressArrival.String(), "{4F27F2DE-14E2-430B-A549-7CD48CBC8245}");
  EXPECT_TRUE(GUID{}.IsZero());
  EXPECT_FALSE(kDomainJoin.IsZero());
}

}  // namespace
}  // namespace klev::svctrigger

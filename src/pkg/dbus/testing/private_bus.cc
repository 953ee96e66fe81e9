/*
 * Runs a dbus-daemon on a configuration written to the caller's folder and hands out connections
 * to it. The constructor spawns the daemon and polls for its socket, Connect retries until the
 * daemon accepts, and the destructor stops it.
 */
#include "pkg/dbus/testing/private_bus.h"

#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/platform/platform_testing.h"

namespace klev::dbustest {

using namespace std::chrono_literals;

void StopChild(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status;
  // A signal may interrupt the wait; repeating it makes sure the child is reaped.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
}

PrivateBus::PrivateBus(const std::string& dir) {
  std::string socket = dir + "/bus";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // daemon reads it.
  std::ofstream(dir + "/bus.conf") << R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" << socket << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
)";
  daemon_ = platform::testing::Spawn({"dbus-daemon", "--nofork", "--config-file=" + dir + "/bus.conf"});
  // Waits about 5 s at most and reports nothing; a missing socket surfaces in Connect.
  for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(10ms);
  address_ = "unix:path=" + socket;
}

PrivateBus::~PrivateBus() { StopChild(daemon_); }

std::unique_ptr<sdbus::IConnection> PrivateBus::Connect() const {
  for (int i = 0;; ++i) {
    try {
      return sdbus::createSessionBusConnectionWithAddress(address_);
    } catch (const sdbus::Error&) {
      // After 400 pauses of 25 ms, about 10 s, the last error reaches the caller.
      if (i >= 400) throw;
      std::this_thread::sleep_for(25ms);
    }
  }
}

}  // namespace klev::dbustest

// A private system bus for tests: dbus-daemon with a system-bus
// configuration of its own in a folder the test owns, open to every user.
// The doubles of systemd and NetworkManager run their mocks on it.
//
//   dbustest::PrivateBus bus(dir);            // throws when it does not come up
//   auto conn = bus.Connect();                // retried while the daemon starts
//   spawn a mock with DBUS_SYSTEM_BUS_ADDRESS=bus.address() ...
//
// The destructor stops the daemon.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace sdbus {
class IConnection;
}

namespace klev::dbustest {

class PrivateBus {
 public:
  explicit PrivateBus(const std::string& dir);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // "unix:path=<dir>/bus".
  const std::string& address() const { return address_; }
  // A connection to the bus; the socket file appears when the daemon binds
  // it, a moment before it listens, so early refusals are retried.
  std::unique_ptr<sdbus::IConnection> Connect() const;

 private:
  std::string address_;
  pid_t daemon_ = -1;
};

// Sends SIGTERM to a child and waits for it; nothing for pid <= 0, which
// it sets to -1 afterwards.
void StopChild(pid_t& pid);

}  // namespace klev::dbustest

// Service-manager notifications: the running service tells systemd that it
// is ready, reloading or stopping, what it is doing, and that start-up needs
// more time, over the sd_notify datagram protocol on the socket that
// NOTIFY_SOCKET names.
//
//   auto n = notify::New(logger);   // the no-op form without NOTIFY_SOCKET
//   n->Status("requesting agent identity certificate");
//   n->ExtendTimeout(std::chrono::seconds(300));
//   n->Notify(notify::State::Ready);
//
// Every call returns at once: a datagram is sent without waiting, and a
// failed send is logged once and otherwise ignored. Notifiers may be used
// from several threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/time.h"
#include "slog/logger.h"

namespace klev::notify {

// The service's state as the notifier reports it.
enum class State : int { Ready = 0, Stopping = 1, Reloading = 2 };

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Asks for d more time before the service manager gives up on the
  // current start-up, reload or stop.
  virtual void ExtendTimeout(base::Duration d) = 0;
  virtual void Notify(State state) = 0;
  // The notifier's own work; returns at once for both forms here.
  virtual void Run(const base::Context& ctx) = 0;
  // A free-form line describing what the service does.
  virtual void Status(std::string_view text) = 0;
};

// The notifier that does nothing.
std::shared_ptr<Notifier> Noop();

// The sd_notify notifier for the socket NOTIFY_SOCKET names (a path, or
// "@" and an abstract socket name), or Noop() when it is unset or empty.
// Failed sends are logged on logger (a named default when missing).
std::shared_ptr<Notifier> New(const slog::Logger& logger = {});

// The sd_notify notifier for one socket address. An address that is not
// absolute and not abstract fails every send.
std::shared_ptr<Notifier> NewSystemd(std::string address, const slog::Logger& logger = {});

// The datagram for each call, as the sd_notify protocol spells it.
std::string StatusMessage(std::string_view text);
std::string ExtendTimeoutMessage(base::Duration d);
// Empty for a state outside the list.
std::string StateMessage(State state);

}  // namespace klev::notify

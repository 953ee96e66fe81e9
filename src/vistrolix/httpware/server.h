// The HTTP ware's local server.
//
// Serve runs a local HTTP server (cpp-httplib's request handling) on a
// listener inside a "serve" span until its context ends, then shuts it
// down gracefully within 30 seconds: requests already read are answered,
// and past the limit the connections left are cut, so that Serve returns
// within a second limit even where a handler does not. Apart from
// httpware.h, so that the many users of the client side do not parse
// cpp-httplib.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/net.h"
#include "slog/logger.h"
#include "trace/trace.h"
#include "vistrolix/httpware/httpware.h"

namespace klev::connserve {
class Served;
}

namespace klev::httpware {

// A local HTTP server: register handlers as with httplib (Get, Post, …).
// Its time-outs bound a client however slowly it sends: a request's line,
// headers and body are read within the read time-out (set_read_timeout)
// counted from the request's first byte, its line and headers within
// kMaxHeaderBytes; set_payload_max_length bounds a body (kMaxPayload
// unless raised).
class Server : public httplib::Server {
 public:
  // Past this the request ends its connection.
  static constexpr size_t kMaxHeaderBytes = 1 << 20;
  static constexpr size_t kMaxPayload = 1 << 20;
  // Connections served at once unless set_max_connections says otherwise;
  // past it a new connection is closed as soon as it is accepted.
  static constexpr size_t kMaxConnections = 64;

  Server();
  // Waits for the connection threads that a Serve left running (a handler
  // that did not return when its socket was cut): they run this server's
  // handlers, which stay until the last of them has returned.
  ~Server();
  void set_max_connections(size_t n) { max_connections_ = n; }
  size_t max_connections() const { return max_connections_; }

  // Runs the requests of one connection until the client closes it or
  // stopping is set, then shuts the socket down (the caller closes it).
  // Once stopping is set a request still being read ends the connection:
  // only one already read is answered.
  void ServeConn(const base::Conn& conn, const std::atomic<bool>& stopping);

  // The connection threads of its Serve, and their stop flag: the server's
  // own, so that they may outlive a Serve that ran out of time.
  connserve::Served& served() { return *served_; }
  std::atomic<bool>& stopping() { return stopping_; }

 private:
  size_t max_connections_ = kMaxConnections;
  std::atomic<bool> stopping_{false};
  // Declared last: destroyed first, while the handlers are still there.
  std::unique_ptr<connserve::Served> served_;
};

struct ServeOptions {
  std::optional<slog::Logger> logger;
  trace::TracerProviderPtr tracerProvider;
  // How long a stop waits for the running requests before it cuts their
  // connections, and again after the cut before Serve returns.
  std::chrono::steady_clock::duration shutdownTimeout = kShutdownTimeout;
};
struct ServeOption {
  std::function<void(ServeOptions&)> apply;
};
ServeOption WithLogger(slog::Logger logger);
ServeOption WithShutdownTimeout(std::chrono::steady_clock::duration limit);

// The error when the listener was closed under a running Serve; it wraps
// base::ErrNetClosed.
extern const base::Error ErrClosedListener;

base::Error Serve(const base::Context& ctx, const base::ListenerPtr& listener, Server& server,
                  std::vector<ServeOption> options = {});

}  // namespace klev::httpware

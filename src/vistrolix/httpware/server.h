// The HTTP ware's local server.
//
// Serve runs a local HTTP server (cpp-httplib's request handling) on a
// listener inside a "serve" span until its context ends, then shuts it
// down gracefully within 30 seconds. Apart from httpware.h, so that the
// many users of the client side do not parse cpp-httplib.
#pragma once

#include <httplib.h>

#include <atomic>
#include <functional>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/net.h"
#include "slog/logger.h"
#include "trace/trace.h"
#include "vistrolix/httpware/httpware.h"

namespace klev::httpware {

// A local HTTP server: register handlers as with httplib (Get, Post, …).
class Server : public httplib::Server {
 public:
  // Runs the requests of one connection until it closes or stopping is set.
  void ServeConn(base::Conn conn, const std::atomic<bool>& stopping);
};

struct ServeOptions {
  std::optional<slog::Logger> logger;
  trace::TracerProviderPtr tracerProvider;
};
struct ServeOption {
  std::function<void(ServeOptions&)> apply;
};
ServeOption WithLogger(slog::Logger logger);

// The error when the listener was closed under a running Serve; it wraps
// base::ErrNetClosed.
extern const base::Error ErrClosedListener;

base::Error Serve(const base::Context& ctx, const base::ListenerPtr& listener, Server& server,
                  std::vector<ServeOption> options = {});

}  // namespace klev::httpware

// The HTTP ware.
//
// RoundTripper wraps a client transport so that every outgoing request
// runs in a client span "HTTP <method>", carries the trace context and the
// "X-Request-Id" header, and records the response status and the
// connection it used. The caller's request is never changed: the ware
// sends a copy.
//
// Serve runs a local HTTP server (cpp-httplib's request handling) on a
// listener inside a "serve" span until its context ends, then shuts it
// down gracefully within 30 seconds.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/net.h"
#include "base/result.h"
#include "slog/logger.h"
#include "trace/trace.h"
#include "vistrolix/internal/httpconv/httpconv.h"

namespace klev::httpware {

inline constexpr const char* kPackagePath = "klev-agent/vistrolix/httpware";
inline constexpr std::chrono::seconds kShutdownTimeout{30};

struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
// Header names compare without regard to letter case.
using Headers = std::map<std::string, std::vector<std::string>, CaseLess>;

struct Request {
  base::Context ctx;
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Set only for a request received over TLS; never for ours.
  bool tls = false;

  // host[:port] of the URL.
  std::string Host() const;
  std::string Header(const std::string& name) const;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Result<Response> RoundTrip(const Request& req) = 0;
};

using TransportPtr = std::shared_ptr<Transport>;

// Called when the transport has a connection for a request.
using GotConnFunc = std::function<void(const httpconv::ConnInfo&)>;
base::Context WithGotConn(const base::Context& ctx, GotConnFunc fn);
GotConnFunc GotConnFromContext(const base::Context& ctx);

// libcurl, with the proxies of the environment (http_proxy, https_proxy,
// no_proxy), redirects not followed, bounded by the request context.
TransportPtr DefaultTransport();

// No transport means the default one.
TransportPtr RoundTripper(TransportPtr transport = nullptr);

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

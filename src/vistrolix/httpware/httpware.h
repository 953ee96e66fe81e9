// The HTTP ware.
//
// RoundTripper wraps a client transport so that every outgoing request
// runs in a client span "HTTP <method>", carries the trace context and the
// "X-Request-Id" header, and records the response status and the
// connection it used. The caller's request is never changed: the ware
// sends a copy.
//
// NewTransport builds a libcurl transport with settings of its own: TLS
// from a tlsutil::Config (roots, a client certificate asked for at every
// handshake, minimum version), time-outs for the exchange, the connection
// and the reply headers, HTTP/2 over TLS, kept-alive connections, a local
// source address, and a dialler that opens the connection itself (a
// tunnel). DefaultTransport is NewTransport({}).
//
// The local HTTP server is in server.h, which alone brings cpp-httplib.
#pragma once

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
#include "crypto/tlsutil/tls.h"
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

struct Response;

// The reply body a request keeps unless it says otherwise: far above any
// answer of the CA, the management service or a metadata server, and low
// enough that a server cannot make the agent hold what it sends.
inline constexpr size_t kDefaultMaxBody = 4 << 20;

struct Request {
  base::Context ctx;
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Set only for a request received over TLS; never for ours.
  bool tls = false;
  // When set, the reply body goes to the sink as it arrives (with the
  // status and headers known so far) instead of into Response::body; a
  // sink that answers false aborts the transfer.
  std::function<bool(const Response& head, std::string_view chunk)> body_sink;
  // The most reply body kept in Response::body; a longer one ends the
  // transfer with the error kBodyTooLarge. A caller that expects more raises
  // it; zero: no bound. A body_sink is not bounded by it.
  size_t max_body = kDefaultMaxBody;

  // host[:port] of the URL.
  std::string Host() const;
  std::string Header(const std::string& name) const;
};

// The TLS connection a reply came over.
using TLSState = tlsutil::ConnectionState;

struct Response {
  int status = 0;
  // The status line after the protocol version, as the server sent it
  // ("404 Not Found"; HTTP/2 sends the code alone).
  std::string status_text;
  Headers headers;
  std::string body;
  // Set for a reply over TLS.
  std::shared_ptr<const TLSState> tls;
};

// A reply body past Request::max_body.
inline constexpr const char* kBodyTooLarge = "response body larger than %d bytes";

// A request that libcurl could not complete: its CURLcode and, for a
// server certificate that failed verification, OpenSSL's verification
// result (X509_V_OK otherwise). The text is libcurl's own; callers tell
// an unreachable server from a refusal by the code.

class TransportError final : public base::ErrorValue {
 public:
  TransportError(int code, long verify_result, std::string message)
      : code_(code), verify_result_(verify_result), message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  int code() const { return code_; }
  long verify_result() const { return verify_result_; }

 private:
  int code_;
  long verify_result_;
  std::string message_;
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

// Opens a connected socket (a tunnel) that carries a connection of the
// transport in place of a TCP connection to the URL's host; the transport
// owns the descriptor from then on. libcurl opens its connections only
// itself, so it reaches the dialler's sockets through a private local
// forwarder (an abstract UNIX socket that accepts this process alone); TLS
// and the Host header still name the URL's host. No name is looked up.
using DialFunc = std::function<base::Result<int>()>;

struct TransportOptions {
  // TLS of https requests; none means the system's roots, TLS 1.2 at least
  // and no client certificate.
  std::shared_ptr<const tlsutil::Config> tls;
  // Accept any server certificate and name (a root fetched by its
  // fingerprint, which the caller checks). The client certificate of tls
  // is still presented.
  bool insecure_skip_verify = false;
  // The whole exchange, reply body included; zero leaves it to the
  // request's context.
  std::chrono::milliseconds timeout{0};
  // TCP and TLS together (libcurl has one limit for both); zero is
  // libcurl's default.
  std::chrono::milliseconds connect_timeout{0};
  // The TLS handshake alone, measured from the end of the TCP connect in
  // the progress callback; zero: none.
  std::chrono::milliseconds tls_handshake_timeout{0};
  // TCP keep-alive probes on idle connections at this interval; zero: none.
  std::chrono::milliseconds keep_alive{0};
  // From the start of the request to the first reply header; zero: none.
  std::chrono::milliseconds response_header_timeout{0};
  // How long a request that asks for "100 Continue" waits before sending
  // its body anyway; zero is libcurl's default.
  std::chrono::milliseconds expect_continue_timeout{0};
  // Connections are kept for reuse while idle no longer than this, at
  // most max_idle_connections of them; zero closes each after its request.
  std::chrono::milliseconds idle_timeout{0};
  int max_idle_connections = 100;
  // Offer HTTP/2 over TLS (ALPN), falling back to HTTP/1.1.
  bool http2 = false;
  // The source address of every connection: an IP address, and a port (0
  // lets the system choose). Not used for connections of dial.
  std::string local_address;
  int local_port = 0;
  DialFunc dial;
  // Ignore the proxies of the environment.
  bool no_proxy = false;
};

TransportPtr NewTransport(TransportOptions options);

// No transport means the default one.
TransportPtr RoundTripper(TransportPtr transport = nullptr);

}  // namespace klev::httpware

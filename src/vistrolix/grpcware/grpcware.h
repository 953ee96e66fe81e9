// The gRPC server ware: every served call gets its request id
// ("x-request-id"), a server span named after its full method, a call
// logger with "service" and "method", the "rpc started ..." and "rpc
// finished" records, the RPC metrics, and a handler's exception turned
// into a logged, traced Internal error. Serve runs a server on a listener
// inside a "Serve" span until its context ends, then stops it gracefully.
//
//   grpc::ServerBuilder b;
//   b.RegisterService(&ipc);
//   auto server = grpcware::Server::Build(b, {grpcware::WithLogger(log)});
//   KLEV_TRY(grpcware::Serve(ctx, listener, *server));
//
// The server reads its connections from Serve's accept loop (never from a
// port of its own): each accepted socket, with the caller's credentials,
// is handed to the runtime.
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_interceptor.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/net.h"
#include "slog/logger.h"

namespace klev::grpcware {

inline constexpr const char* kPackagePath = "klev-agent/vistrolix/grpcware";
inline constexpr const char* kRequestIDKey = "x-request-id";
inline constexpr const char* kForceTelemetryKey = "x-kestrilon-force-telemetry";
// How long a graceful stop waits for running calls (open streams
// included) before it cancels them.
inline constexpr std::chrono::seconds kGracefulStopTimeout{5};

// Bits of payload logging.
enum PayloadLoggingBehavior : int {
  LogLastIncomingPayloadOnError = 1,
  LogIncomingPayloads = 2,
  LogOutgoingPayloads = 4,
};
// "(incoming: OnError|Always|Never, outgoing: Always|Never)".
std::string PayloadLoggingBehaviorString(int behavior);

// QuietLogs: the call's "rpc finished" record at debug level, for methods
// that any caller may call at a high rate.
enum Suppress : int { SuppressLogs = 1, SuppressMetrics = 2, SuppressTraces = 4, QuietLogs = 8 };
using Suppressor = std::function<int(const base::Context& ctx, std::string_view full_method)>;

struct Options {
  std::optional<slog::Logger> logger;
  std::string serverName;
  bool traceRoot = false;
  int payloadLoggingBehavior = 0;
  std::vector<Suppressor> suppressors;
  // Serve: at most this many open connections per caller uid (0: no
  // bound); uids for which connExempt answers true are not bounded.
  int maxConnsPerUID = 0;
  std::function<bool(uid_t)> connExempt;
};

struct Option {
  std::function<void(Options&)> apply;
};

Option WithLogger(slog::Logger logger);
Option WithServerName(std::string name);
Option WithTraceRoot(bool root);
Option WithPayloadLoggingBehavior(int behavior);
// An empty function suppresses nothing.
Option WithSuppressor(Suppressor s);
// Serve closes a caller's connection at once when its uid has max open
// already, unless exempt(uid); connections without credentials are not
// counted.
Option WithMaxConnsPerUID(int max, std::function<bool(uid_t)> exempt = {});

class Handler;

// A gRPC server with the ware attached.
class Server {
 public:
  // Builds the server from the builder (its services registered, no
  // listening ports). extra interceptors run inside the ware's.
  static std::unique_ptr<Server> Build(
      grpc::ServerBuilder& builder, std::vector<Option> options = {},
      std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> extra =
          {});
  ~Server();

  grpc::Server* grpc() const { return server_.get(); }
  const std::shared_ptr<Handler>& handler() const { return handler_; }

 private:
  Server() = default;
  std::shared_ptr<Handler> handler_;
  std::unique_ptr<grpc::Server> server_;
};

// Stops gRPC's locks from checking their lock order, process-wide (call it
// in main, before the first thread starts). Debian's abseil is built
// without NDEBUG, which leaves its deadlock detector on: every lock of
// gRPC's mutexes then updated a graph of which locks were held before it,
// a debugging aid that cost a served call about a tenth of its time.
void DisableLockOrderChecks();

// The error when the listener was closed under a running Serve; it wraps
// base::ErrNetClosed.
extern const base::Error ErrClosedListener;

// Serves on the listener until ctx ends (then stops gracefully within
// kGracefulStopTimeout, at once when no call is running, and returns
// success) or serving fails. Serve closes the listener when it stops.
// Running out of file descriptors or memory on accept is not a failure:
// Serve waits (5 ms, doubling up to 1 s) and accepts again.
base::Error Serve(const base::Context& ctx, const base::ListenerPtr& listener, Server& server,
                  std::vector<Option> options = {});
// The same for several servers of one listener: each accepted connection
// goes to the next of them in turn, and all stop together.
base::Error Serve(const base::Context& ctx, const base::ListenerPtr& listener,
                  const std::vector<Server*>& servers, std::vector<Option> options = {});

// Adds log arguments to the closing record of the call whose context
// this is; outside a call it does nothing.
void TagLogs(const base::Context& ctx, std::vector<slog::Attr> args);

// The call's context for a method handler: its span, call logger, tagger
// and request id. Background for a context the ware did not see.
base::Context CallContext(const grpc::ServerContext* sc);
// For a server that runs its method bodies itself (the async API): what a
// call answers when its body threw e. The call's interceptor then logs "rpc
// triggered a panic" with the exception's text, records it on the call's
// span and answers Internal "Internal", as for a handler of the runtime.
grpc::Status Recovered(const grpc::ServerContext* sc, std::exception_ptr e);
// The caller's credentials, taken when its connection was accepted (UNIX
// sockets only).
std::optional<base::PeerCred> PeerCredOf(const grpc::ServerContext* sc);
// The same for a call of the callback API.
base::Context CallContext(const grpc::CallbackServerContext* sc);
std::optional<base::PeerCred> PeerCredOf(const grpc::CallbackServerContext* sc);

}  // namespace klev::grpcware

// The PKCS#11 provider: the agent's endpoints as two tokens on a local
// socket, spoken over the p11-kit RPC protocol.
//
// Slot 1 "Endpoints" holds the key pair (and, for X.509 endpoints, the leaf
// certificate) of every usable endpoint; slot 2 "Issuers" the issuing
// certificates of those endpoints. Both are built for every connection from
// the agent's state, once its client opens its first session: a client that
// only connects, or leaves before that, costs no objects.
//
// A connection that stops inside a frame for a few seconds is closed; the
// connections are bounded per uid and in all, and running out of
// descriptors pauses accepting instead of ending the server. What the
// connections log spends their uid's record budget, and a client that
// leaves before its first byte is a debug record.
//
// Clients are held back until the agent's readiness gate opens: while it is
// shut nothing is accepted, so clients wait in the socket's queue. After the
// time limit every connection that arrives is closed at once until the gate
// opens. When Serve ends, clients still queued behind a gate that never
// opened are drained, and open connections are shut down and joined.
//
// The socket is open to every local user, so a connection sees only what
// its caller may use (taken from the peer credentials at accept), each
// endpoint once, with the key and certificate of the caller's own session:
// root and the agent's own uid get the machine's (the device runtime's for
// a hardware-attested endpoint, else "root"'s); any other uid gets the
// hardware-attested endpoints with the device's key and those of its own
// user-session runtimes with its own. An endpoint for which the caller has
// no session is not offered, so nobody reaches another user's key.
//
//   pkcs11server::Provider p(agent, {pkcs11server::WithLogger(log),
//                                    pkcs11server::WithReadyGate(ready, 300s)});
//   base::Error err = p.Listen(ctx, "/run/klev/pkcs11.sock");  // until ctx ends
//
// Thread safety: options are applied in the constructor; afterwards Listen,
// Serve and Slots may be called from any thread. The provider must outlive
// the Serve calls made on it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/net.h"
#include "base/result.h"
#include "base/sync.h"
#include "crypto/keys/keys.h"
#include "crypto/x509/x509.h"
#include "internal/connserve/connserve.h"
#include "p11kit/p11kit.h"
#include "pkg/agent/interface.h"
#include "slog/logger.h"

namespace klev::logware {
class CallerBudget;
}

namespace klev::pkcs11server {

class Provider;

// A setting applied by the constructor, in the order given.
struct Option {
  std::function<void(Provider&)> apply;
};

// Where the provider logs; a missing logger discards every record.
Option WithLogger(slog::Logger logger);
// The readiness gate: the agent sets ready once its endpoints are
// initialised. Connections are held for up to timeout (zero or less: no
// limit), then refused until the gate opens.
Option WithReadyGate(base::Event ready, std::chrono::nanoseconds timeout);

// Bounds on the connections: per uid and in all (root and the agent's own
// uid keep a reserve), and the time a client may take to finish a frame it
// has begun. connserve::Limits' defaults otherwise.
Option WithLimits(const connserve::Limits& limits);

// The signer of an X.509 endpoint's key that the agent's own reload service
// made in its key store (a TPM key, which the agent's core holds no signer
// for), given the endpoint and the leaf the key must belong to; null when
// there is none. Asked only for the machine's session (the "root"
// reloader's), which only root and the agent's own uid see: another user's
// session keeps its keys in that user's key store, for that user alone.
// None by default.
using KeyStoreSignerFunc = std::function<std::shared_ptr<keys::Signer>(
    const ::corvane::Endpoint& endpoint, const x509::Certificate& leaf)>;
Option WithKeyStoreSigners(KeyStoreSignerFunc find);

// "logger" = "pkcs11", for a caller that names the provider's records.
slog::Attr LoggerNameAttr();

// The base object id of an endpoint: the first 8 bytes of its UUID (the
// 36-character form, 32 hex digits, the 36-character form between one
// leading and one trailing character, or after "urn:uuid:"), big-endian,
// with the two low bits cleared. Within one slot a later endpoint whose
// base an endpoint with another UUID already holds gets a free base (the
// last 8 bytes of its UUID, stepped by 4), the same on every connection.
base::Result<uint64_t> EndpointBaseID(std::string_view endpoint_id);

// Who connected: the peer's uid, or none when the socket gave no
// credentials.
struct Caller {
  std::optional<uid_t> uid;
};

class Provider {
 public:
  explicit Provider(agent::InterfacePtr agent, std::vector<Option> options = {});

  // Binds the socket at path (mode 0666) and serves it until ctx ends. A
  // socket that cannot be made returns the local-socket error unchanged.
  base::Error Listen(const base::Context& ctx, const std::string& path);
  // Serves the listener until ctx ends or accepting fails; closes it before
  // returning. Returns ctx's error when ctx ended.
  base::Error Serve(const base::Context& ctx, base::ListenerPtr listener);

  // The two slots for a caller (Caller{} with no uid sees only the
  // hardware-attested endpoints); the machine's view when caller is the
  // process's own uid or root.
  base::Result<std::vector<p11kit::Slot>> Slots(const base::Context& ctx, const Caller& caller);
  // The agent's own view: the machine's keys.
  base::Result<std::vector<p11kit::Slot>> Slots(const base::Context& ctx);

 private:
  friend Option WithLogger(slog::Logger logger);
  friend Option WithReadyGate(base::Event ready, std::chrono::nanoseconds timeout);
  friend Option WithLimits(const connserve::Limits& limits);
  friend Option WithKeyStoreSigners(KeyStoreSignerFunc find);
  struct Connections;
  struct ObjectCache;
  struct SkipLog;

  bool isReady() const;
  enum class Await { ready = 0, timedOut = 1, contextEnded = 2 };
  Await awaitReady(const base::Context& ctx) const;
  base::Error serve(const base::Context& ctx, const base::ListenerPtr& listener,
                    Connections& conns);
  void drainIfNeverServed(const base::ListenerPtr& listener) const;
  void handleConnection(const base::Context& ctx, base::Conn& conn, const Caller& caller,
                        const slog::Logger& log);
  base::Result<std::vector<p11kit::Slot>> slots(const base::Context& ctx, const Caller& caller,
                                                const slog::Logger& log);
  // An endpoint offered to a caller and the session whose key it is.
  struct Served {
    std::string session;
    ::corvane::ManagedEndpointStatus status;
  };
  base::Result<std::vector<Served>> visibleStatuses(const Caller& caller);
  // The key-store signer of a session's endpoint (keystore.cc); null when
  // none may be served.
  std::shared_ptr<keys::Signer> keyStoreSigner(const std::string& session,
                                               const ::corvane::Endpoint& endpoint) const;

  agent::InterfacePtr agent_;
  slog::Logger logger_;
  std::optional<base::Event> ready_;
  std::chrono::nanoseconds readyTimeout_{0};
  connserve::Limits limits_;
  KeyStoreSignerFunc keyStore_;
  std::shared_ptr<ObjectCache> cache_;
  // Endpoints left out for want of a key or certificate: warned about once
  // per configuration, then recorded at debug level per connection.
  std::shared_ptr<SkipLog> skipped_;
  // What connections log, per caller uid.
  std::shared_ptr<logware::CallerBudget> budget_;
};

}  // namespace klev::pkcs11server

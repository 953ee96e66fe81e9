// The connection settings read at start: the TLS tunnel that every CA
// connection passes through (KLEV_TLS_TUNNEL) and the local source address
// of every connection (KLEV_CLIENT_ADDR).
//
// libcurl runs TLS only on connections it opens itself (or after a proxy's
// CONNECT), so the tunnel's TLS is opened here with OpenSSL and libcurl gets
// one end of a socket pair; a thread per connection pumps bytes between the
// pair and the tunnel until either side closes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "base/format.h"
#include "certificates/ca/client.h"
#include "certificates/ca/identity/identity.h"
#include "certificates/ca/transport_internal.h"
#include "crypto/tlsutil/openssl.h"

namespace klev::ca {
namespace {

using namespace std::chrono_literals;

// Bounds each wait separately: one address in DialTCP, one blocked write in SSLWriteAll, the whole
// handshake in DialTunnel. It is also the connect time-out given to the transport.
constexpr auto kConnectTimeout = 30s;

// Holds the address in two forms: the sockaddr for bind in DialTCP, and the text and port for the
// transport options when there is no tunnel.
struct LocalAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string ip;
  int port = 0;
};

// Filled by LoadTunnel and shared as const from then on, so dials can use it without a lock.
// Holders of the pointer keep it alive when the settings are replaced.
struct Tunnel {
  std::string host;
  std::string port;
  std::shared_ptr<const tlsutil::Config> tls;
  std::shared_ptr<SSL_CTX> ctx;
};

// One mutex covers both settings, so a reader gets a tunnel and a source address that were set
// together.
std::mutex settings_mutex;
std::optional<LocalAddress> local_address;  // guarded by settings_mutex
std::shared_ptr<const Tunnel> tunnel;       // guarded by settings_mutex

// Splits "host:port", "[v6]:port"; a text without port gives "".
bool SplitHostPort(const std::string& text, std::string& host, std::string& port) {
  // "[::1]:443" gives "::1" and "443", "[::1]" gives an empty port, and anything but a colon after
  // the bracket is refused.
  if (!text.empty() && text[0] == '[') {
    auto close = text.find(']');
    if (close == std::string::npos) return false;
    host = text.substr(1, close - 1);
    if (close + 1 == text.size()) {
      port.clear();
      return true;
    }
    if (text[close + 1] != ':') return false;
    port = text.substr(close + 2);
    return true;
  }
  auto colon = text.rfind(':');
  // The first and last colon differ when there are several, as in "::1"; such a text is taken
  // whole as the host. ":443" has one colon and gives an empty host, which ResolveLocal accepts
  // and LoadTunnel refuses.
  if (colon == std::string::npos || text.find(':') != colon) {
    host = text;  // no port, or a bare IPv6 address
    port.clear();
    return true;
  }
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  return true;
}

base::Result<LocalAddress> ResolveLocal(const std::string& text) {
  std::string host, port;
  if (!SplitHostPort(text, host, port)) return base::Errorf("address %s: invalid address", text);
  // Port 0 leaves the choice of the source port to the system.
  if (port.empty()) port = "0";
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // With a null host, this flag makes getaddrinfo return the wildcard address instead of loopback.
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return base::Errorf("lookup %s: %s", text, gai_strerror(rc));
  LocalAddress out;
  // Only the first address found is used. The copy must come before freeaddrinfo, which releases
  // the list.
  std::memcpy(&out.addr, res->ai_addr, res->ai_addrlen);
  out.len = res->ai_addrlen;
  freeaddrinfo(res);
  char ip[INET6_ADDRSTRLEN] = {0};
  if (out.addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&out.addr);
    inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
    out.port = ntohs(a->sin_port);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&out.addr);
    inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
    out.port = ntohs(a->sin6_port);
  }
  out.ip = ip;
  return out;
}

// True means that poll reported something on the socket, which includes errors and hang-ups, so
// callers must still find out whether their operation succeeded. An interrupted poll starts again
// with the full time-out.
bool WaitFor(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  int r;
  do r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  while (r < 0 && errno == EINTR);
  return r > 0;
}

// A TCP connection to host:port from the source address, within the
// connect time-out; non-blocking.
base::Result<int> DialTCP(const std::string& host, const std::string& port,
                          const std::optional<LocalAddress>& local) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return base::Errorf("dial tcp %s:%s: lookup: %s", host, port, gai_strerror(rc));
  std::string last = "no address";
  int fd = -1;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    // A socket cannot be bound to an address of another family. If this skips every candidate, the
    // error keeps its initial text, "no address".
    if (local && local->addr.ss_family != ai->ai_family) continue;
    fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    if (local && bind(fd, reinterpret_cast<const sockaddr*>(&local->addr), local->len) != 0) {
      last = base::Sprintf("bind %s: %s", local->ip, std::strerror(errno));
      close(fd);
      fd = -1;
      continue;
    }
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    if (errno == EINPROGRESS && WaitFor(fd, POLLOUT, kConnectTimeout)) {
      int err = 0;
      socklen_t len = sizeof err;
      // A socket also becomes writable when the connection attempt fails, so the outcome has to be
      // fetched from SO_ERROR.
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err == 0) break;
      last = std::strerror(err);
    } else {
      last = errno == EINPROGRESS ? "i/o timeout" : std::strerror(errno);
    }
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd < 0) return base::Errorf("dial tcp %s:%s: %s", host, port, last);
  int one = 1;
  // The pump forwards data as it arrives; without this option small writes could be held back
  // until earlier ones are acknowledged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Writes all of data to the TLS connection of a non-blocking socket.
bool SSLWriteAll(SSL* ssl, int fd, const char* data, size_t n) {
  while (n > 0) {
    // After a "want" result OpenSSL requires the same call to be repeated, so data and n move on
    // only after a successful write.
    int w = SSL_write(ssl, data, static_cast<int>(n));
    if (w > 0) {
      data += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    int e = SSL_get_error(ssl, w);
    // A write can also need incoming data first, for example for a handshake message, hence the
    // wait in either direction.
    if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
      if (!WaitFor(fd, e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, kConnectTimeout)) return false;
      continue;
    }
    return false;
  }
  return true;
}

bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to an end that libcurl has closed into an error; otherwise
    // SIGPIPE could end the process.
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Moves bytes both ways until one side closes, then closes both.
// The context stays alive while its connection pumps.
void Pump(SSL* ssl, int tcp, int local, std::shared_ptr<SSL_CTX> /*ctx*/) {
  // 16384 bytes is the largest plaintext of one TLS record.
  char buf[16384];
  bool open = true;
  while (open) {
    pollfd p[2] = {{tcp, POLLIN, 0}, {local, POLLIN, 0}};
    // Bytes that OpenSSL has already decrypted are invisible to poll, which could then block
    // although data is waiting. In that case the tunnel side is marked readable by hand and the
    // local side waits for a later round.
    if (SSL_pending(ssl) == 0) {
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) break;
    } else {
      p[0].revents = POLLIN;
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      while (true) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) {
          if (!WriteAll(local, buf, static_cast<size_t>(n))) open = false;
          if (!open || SSL_pending(ssl) == 0) break;
          continue;
        }
        int e = SSL_get_error(ssl, n);
        // A "want" result only means that no complete record has arrived yet, so control returns
        // to poll; any other result ends the connection.
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) open = false;
        break;
      }
    }
    if (open && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = ::recv(local, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      // Zero bytes mean that libcurl has closed its end. There is no half-closed state: the end of
      // either direction ends both.
      if (n <= 0 || !SSLWriteAll(ssl, tcp, buf, static_cast<size_t>(n))) open = false;
    }
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ERR_clear_error();
  close(tcp);
  close(local);
}

// Opens the tunnel's TLS, whatever address libcurl asked for.
base::Result<int> DialTunnel(const std::shared_ptr<const Tunnel>& t,
                             const std::optional<LocalAddress>& local) {
  KLEV_ASSIGN_OR_RETURN(int tcp, DialTCP(t->host, t->port, local));
  SSL* ssl = SSL_new(t->ctx.get());
  if (!ssl) {
    close(tcp);
    return base::Errorf("tunnel: %s", keys::OpenSSLError());
  }
  // Releases both the TLS object and the socket, since SSL_free does not close a descriptor set
  // with SSL_set_fd. It may be used only until the pump thread has started, which owns both from
  // then on. The reason text is built before the OpenSSL error queue is cleared.
  auto fail = [&](const std::string& why) -> base::Error {
    SSL_free(ssl);
    close(tcp);
    ERR_clear_error();
    return base::Errorf("tunnel %s:%s: %s", t->host, t->port, why);
  };
  SSL_set_fd(ssl, tcp);
  if (auto err = tlsutil::PrepareClient(ssl, *t->tls, t->host)) return fail(err.Message());
  // A fixed deadline for the whole handshake: each wait gets just the time left, so a peer that
  // sends little by little cannot prolong it.
  auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  while (true) {
    int r = SSL_connect(ssl);
    if (r == 1) break;
    int e = SSL_get_error(ssl, r);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && left.count() > 0) {
      if (!WaitFor(tcp, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, left))
        return fail("TLS handshake timeout");
      continue;
    }
    // A failed certificate check is reported by its own reason, which says more than the general
    // handshake error.
    long verify = SSL_get_verify_result(ssl);
    std::string why = verify != X509_V_OK
                          ? std::string("certificate verify failed: ") +
                                X509_verify_cert_error_string(verify)
                          : "TLS handshake failed: " + keys::OpenSSLError();
    return fail(why);
  }
  int pair[2];
  // pair[0] goes to libcurl and pair[1] to the pump.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return fail(std::string("socketpair: ") + std::strerror(errno));
  // Starting a thread throws when the system has no resources for it; the pair, the TLS object and
  // the socket still belong to this function then.
  try {
    std::thread(Pump, ssl, tcp, pair[1], t->ctx).detach();
  } catch (const std::exception& e) {
    close(pair[0]);
    close(pair[1]);
    return fail(e.what());
  }
  return pair[0];
}

base::Result<std::shared_ptr<const Tunnel>> LoadTunnel(const std::string& path) {
  KLEV_ASSIGN_OR_RETURN(auto id, identity::LoadIdentity(path));
  KLEV_TRY(id.Validate());
  auto t = std::make_shared<Tunnel>();
  // Validate accepts a host without a port, but dialing needs both: "tunnel:443" passes and
  // "tunnel" is refused here.
  if (!SplitHostPort(id.Host, t->host, t->port) || t->port.empty() || t->host.empty())
    return base::Errorf("address %s: missing port in address", id.Host);
  KLEV_ASSIGN_OR_RETURN(auto pool, id.GetCertPool());
  auto config = std::make_shared<tlsutil::Config>();
  config->min_version = tlsutil::kVersionTLS12;
  config->root_cas = pool;
  // The callback reads the files at each handshake, so a renewed certificate is used without
  // loading the tunnel again.
  if (!id.Certificate.empty()) config->get_client_certificate = id.GetClientCertificateFunc();
  KLEV_ASSIGN_OR_RETURN(auto ctx, tlsutil::NewClientContext(config));
  t->ctx = std::shared_ptr<SSL_CTX>(ctx.release(), SSL_CTX_free);
  t->tls = config;
  return std::shared_ptr<const Tunnel>(std::move(t));
}

}  // namespace

base::Error InitTransportSettings(const std::string& tunnel_identity_file,
                                  const std::string& client_address) {
  // Both settings are prepared in locals and published together at the end, so an error in either
  // leaves the previous ones in force. An empty argument clears its setting.
  std::shared_ptr<const Tunnel> t;
  std::optional<LocalAddress> local;
  if (!tunnel_identity_file.empty()) {
    auto loaded = LoadTunnel(tunnel_identity_file);
    if (!loaded.ok()) return base::Errorf("KLEV_TLS_TUNNEL: %w", loaded.error());
    t = *loaded;
  }
  if (!client_address.empty()) {
    auto resolved = ResolveLocal(client_address);
    if (!resolved.ok()) return base::Errorf("KLEV_CLIENT_ADDR: %w", resolved.error());
    local = *resolved;
  }
  std::lock_guard lock(settings_mutex);
  tunnel = std::move(t);
  local_address = std::move(local);
  return {};
}

base::Error InitFromEnvironment() {
  const char* t = std::getenv("KLEV_TLS_TUNNEL");
  const char* a = std::getenv("KLEV_CLIENT_ADDR");
  return InitTransportSettings(t ? t : "", a ? a : "");
}

namespace internal {

httpware::TransportOptions DefaultTransportOptions(std::shared_ptr<const tlsutil::Config> tls) {
  httpware::TransportOptions o;
  o.tls = std::move(tls);
  o.connect_timeout = kConnectTimeout;
  o.http2 = true;
  o.idle_timeout = 90s;
  o.max_idle_connections = 100;
  o.expect_continue_timeout = 1s;
  std::shared_ptr<const Tunnel> t;
  std::optional<LocalAddress> local;
  {
    std::lock_guard lock(settings_mutex);
    t = tunnel;
    local = local_address;
  }
  // With a tunnel, libcurl receives a Unix socket that has no IP source address, so DialTunnel
  // binds the outer connection instead. The lambda holds copies, so later changes of the settings
  // do not affect these options.
  if (t) {
    o.dial = [t, local] { return DialTunnel(t, local); };
  } else if (local) {
    o.local_address = local->ip;
    o.local_port = local->port;
  }
  return o;
}

}  // namespace internal
}  // namespace klev::ca

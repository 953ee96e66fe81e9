// Byte streams to remote hosts through a relay that speaks HTTP CONNECT.
//
// Each tunnel is one CONNECT exchange: the request body carries what is
// written into the tunnel, the response body what is read from it. Over
// HTTP/2 (chosen by ALPN) all tunnels to one relay share one connection,
// each its own stream (the plain RFC 9113 CONNECT: ":method" and
// ":authority" only); a relay that picks HTTP/1.1 gets one connection per
// tunnel, whose bytes after the 2xx answer are the tunnel itself.
//
//   KLEV_ASSIGN_OR_RETURN(auto client, relaytunnel::Client::New(transport));
//   KLEV_ASSIGN_OR_RETURN(auto conn, client->Connect(ctx, relay, "10.0.0.7:22"));
//   conn->Write(bytes);   // returns once the HTTP/2 layer has taken them
//
// A Client is safe to share between threads. A Conn allows one reader and
// one writer at a time, in different threads; Close may come from any.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/net.h"
#include "base/result.h"
#include "crypto/tlsutil/tls.h"
#include "crypto/x509/url.h"

namespace klev::relaytunnel {

// What a read or write of a closed tunnel returns.
inline const base::Error ErrClosedPipe = base::New("io: read/write on closed pipe");

// How the relay is reached: TLS settings (roots, the client certificate,
// the minimum version) and time-outs.
struct Transport {
  std::shared_ptr<const tlsutil::Config> tls;
  // Skips the check of the relay's certificate.
  bool insecure = false;
  // Reach an https relay through the environment's HTTPS proxy (HTTPS_PROXY,
  // NO_PROXY: see proxyenv) when it names one for the relay's host and
  // port; loopback relays are always dialled directly.
  bool use_environment_proxy = true;
  std::chrono::milliseconds dial_timeout{30000};
  std::chrono::milliseconds tls_handshake_timeout{10000};
};

class Session;
struct Stream;

// One tunnel.
class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads from the response body; 0 at its end.
  base::Result<size_t> Read(std::span<uint8_t> buf);
  // Hands all bytes to the request body; returns once they are taken, or
  // ErrClosedPipe once the tunnel's sending side is closed.
  base::Error Write(std::span<const uint8_t> data);
  // Ends the request body; reading goes on.
  base::Error CloseWrite();
  // Stops reading the response body and ends the request body.
  base::Error Close();

  const base::NetAddr& LocalAddr() const { return local_addr_; }
  void SetLocalAddr(base::NetAddr addr) { local_addr_ = std::move(addr); }
  // An empty TCP address: the tunnel's far end is not known here.
  base::NetAddr RemoteAddr() const { return {"tcp", ":0"}; }
  // Tunnels have no deadlines; these only report success.
  base::Error SetDeadline(std::chrono::system_clock::time_point) { return {}; }
  base::Error SetReadDeadline(std::chrono::system_clock::time_point) { return {}; }
  base::Error SetWriteDeadline(std::chrono::system_clock::time_point) { return {}; }

 private:
  friend class Client;
  Conn(std::shared_ptr<Session> session, std::shared_ptr<Stream> stream);
  std::shared_ptr<Session> session_;
  std::shared_ptr<Stream> stream_;
  base::NetAddr local_addr_;
};

// The HTTP client of the tunnels: keeps one HTTP/2 connection per relay.
class Client {
 public:
  static base::Result<std::shared_ptr<Client>> New(Transport transport);
  ~Client();

  // Sends one CONNECT for target ("host:port") to the relay and returns
  // the tunnel once the relay answers 2xx. Any other answer is
  // "CONNECT failed with status: 403 Forbidden" and closes both bodies.
  base::Result<std::unique_ptr<Conn>> Connect(const base::Context& ctx, const x509::URL& relay,
                                              std::string_view target);

  // The number of HTTP/2 connections held (for tests).
  size_t SharedConnections();

 private:
  explicit Client(Transport transport);
  base::Result<std::unique_ptr<Conn>> connect(const base::Context& ctx, const x509::URL& relay,
                                              std::string_view target);
  Transport transport_;
  struct SSLCtx;
  std::shared_ptr<SSLCtx> ssl_ctx_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;  // by relay "host:port"
};

// The bounds of the SOCKS5 server's clients.
struct SOCKSLimits {
  // Connections served at once; past it a connection is closed as soon as
  // it is accepted.
  size_t max_connections = 128;
  // From accept to the CONNECT request's last byte; a client slower than
  // that is disconnected.
  std::chrono::milliseconds handshake_timeout{10000};
};

// Serves a SOCKS5 proxy (RFC 1928, NO AUTHENTICATION only) on address
// ("host:port"): each CONNECT becomes one tunnel to the address it names
// (a domain name is resolved here first: its first IPv4 address, else
// IPv6). BIND and UDP ASSOCIATE are refused with reply 7. Returns when ctx
// ends (its cause) or serving fails ("failed to serve: %w"); open
// tunnels are closed first. Running out of descriptors or threads costs
// the connections it hits, never the server.
base::Error RunSOCKS5(const base::Context& ctx, std::string_view address, const x509::URL& relay,
                      Transport transport, const SOCKSLimits& limits = {});

// Joins one tunnel to target with the process's standard input and
// output, as an SSH ProxyCommand. The end of standard input leaves the
// tunnel open until the relay ends its answer. Returns when both
// directions have ended, or ctx has, with the first error.
base::Error RunSSHProxyCommand(const base::Context& ctx, std::string_view target, const x509::URL& relay,
                               Transport transport, int in_fd = 0, int out_fd = 1);

// The SOCKS5 reply code for a failed dial: 5 when the error says
// "refused", 3 for "network is unreachable", else 4.
uint8_t SOCKSReplyFor(const base::Error& err);

// The relay URL's text form with a password shown as "xxxxx".
std::string Redacted(const x509::URL& url);

// "CONNECT failed with status" texts: "407 Proxy Authentication Required".
std::string StatusText(int code);

}  // namespace klev::relaytunnel

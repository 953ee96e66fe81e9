// The tunnels and their client: one CONNECT per tunnel, on a shared HTTP/2
// session (session.h) or a connection of its own, reached over the
// transport (transport.h) and spoken in the wire format of wire.h.
#include "internal/relaytunnel/relaytunnel.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "crypto/tlsutil/openssl.h"
#include "internal/logctx/logctx.h"
#include "internal/relaytunnel/session.h"
#include "internal/relaytunnel/transport.h"
#include "internal/relaytunnel/wire.h"
#include "vistrolix/logware/logware.h"

namespace klev::relaytunnel {


Conn::Conn(std::shared_ptr<Session> session, std::shared_ptr<Stream> stream)
    : session_(std::move(session)), stream_(std::move(stream)) {}

Conn::~Conn() { Close(); }

base::Result<size_t> Conn::Read(std::span<uint8_t> buf) { return session_->Read(*stream_, buf); }
base::Error Conn::Write(std::span<const uint8_t> data) {
  if (data.empty()) return {};
  return session_->Write(*stream_, data);
}
base::Error Conn::CloseWrite() { return session_->CloseWrite(*stream_); }
// Ends both directions and returns the error of the write side. The destructor calls this again
// after an explicit Close, so CloseRead and CloseWrite have to accept a stream that is already
// closed.
base::Error Conn::Close() {
  session_->CloseRead(*stream_, false);
  return session_->CloseWrite(*stream_);
}

struct Client::SSLCtx {
  tlsutil::SSLCtxPtr ctx;
};

Client::Client(Transport transport) : transport_(std::move(transport)) {}
Client::~Client() = default;

base::Result<std::shared_ptr<Client>> Client::New(Transport transport) {
  // connect dereferences the config, so it may not stay null.
  if (!transport.tls) transport.tls = std::make_shared<tlsutil::Config>();
  std::shared_ptr<Client> c(new Client(std::move(transport)));
  KLEV_ASSIGN_OR_RETURN(auto ctx, tlsutil::NewClientContext(c->transport_.tls));
  if (c->transport_.insecure) SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  // ALPN wants each name preceded by its length: 1 + 2 + 1 + 8 = 12 bytes. The literal's closing
  // zero is left out, as it would count as an empty name and spoil the list.
  static const unsigned char kALPN[] = "\x02h2\x08http/1.1";
  SSL_CTX_set_alpn_protos(ctx.get(), kALPN, sizeof kALPN - 1);
  c->ssl_ctx_ = std::make_shared<SSLCtx>(SSLCtx{std::move(ctx)});
  return c;
}

// Entries leave the map when connect next looks up their relay, so the count can include sessions
// that are no longer usable.
size_t Client::SharedConnections() {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

base::Result<std::unique_ptr<Conn>> Client::Connect(const base::Context& ctx, const x509::URL& relay,
                                                    std::string_view target) {
  auto log = logctx::FromContext(ctx, "relaytunnel").With("target", std::string(target));
  auto conn = connect(ctx, relay, target);
  if (!conn.ok()) {
    // Matches the text built by rejected in connect, which has already logged the refusal. If the
    // two wordings drift apart, a refusal is logged twice and wrapped as a failure to send.
    if (conn.error().Message().starts_with("CONNECT failed with status")) return conn.error();
    log.Error("CONNECT request failed", logware::Error(conn.error()));
    return base::Errorf("failed to send CONNECT request: %w", conn.error());
  }
  log.Debug("CONNECT request succeeded");
  return std::move(*conn);
}

// Uses a stream on a live shared session if there is one, else a new connection, direct or through
// a proxy. Over TLS, the relay's ALPN choice then decides between a session that later calls can
// share and an HTTP/1.1 connection for this tunnel alone; an http relay gets the latter.
base::Result<std::unique_ptr<Conn>> Client::connect(const base::Context& ctx, const x509::URL& relay,
                                                    std::string_view target_view) {
  std::string target(target_view);
  auto log = logctx::FromContext(ctx, "relaytunnel").With("target", target);
  if (relay.Scheme != "https" && relay.Scheme != "http") {
    return base::Errorf("unsupported protocol scheme %q", relay.Scheme);
  }
  if (relay.Hostname().empty()) return base::Errorf("no host in relay URL %q", Redacted(relay));
  std::string authority = HostPort(relay);
  auto rejected = [&](int status, const std::string& text) {
    log.Error("CONNECT request rejected", "status", status);
    return base::Errorf("CONNECT failed with status: %s", text);
  };

  // A shared HTTP/2 connection to this relay, when one is up.
  std::shared_ptr<Session> shared;
  {
    // The lock covers the lookup alone; the copied pointer keeps the session alive while Open runs
    // without the lock.
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(authority); it != sessions_.end()) {
      if (it->second->Usable()) {
        shared = it->second;
      } else {
        sessions_.erase(it);
      }
    }
  }
  auto open_h2 = [&](std::shared_ptr<Session> session) -> base::Result<std::unique_ptr<Conn>> {
    KLEV_ASSIGN_OR_RETURN(auto s, session->Open(ctx, target));
    if (s->status < 200 || s->status > 299) {
      session->CloseRead(*s, true);
      session->CloseWrite(*s);
      return rejected(s->status, s->status_text);
    }
    return std::unique_ptr<Conn>(new Conn(session, s));
  };
  if (shared) return open_h2(shared);

  // A new connection, through the environment's proxy when it names one.
  std::string host = relay.Hostname();
  std::string port = relay.Port().empty() ? (relay.Scheme == "http" ? "80" : "443") : relay.Port();
  base::UniqueFd fd;
  std::optional<x509::URL> proxy;
  if (transport_.use_environment_proxy && relay.Scheme == "https") proxy = EnvironmentProxy(host, port);
  if (proxy) {
    std::string pport = proxy->Port().empty() ? "80" : proxy->Port();
    KLEV_ASSIGN_OR_RETURN(fd, Dial(proxy->Hostname(), pport, transport_.dial_timeout));
    SetTimeouts(fd.get(), transport_.tls_handshake_timeout);
    // This CONNECT names the relay and goes to the proxy. The tunnel's own target is named later,
    // in the CONNECT sent to the relay over the connection obtained here.
    std::string head = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
    if (send(fd.get(), head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
      return base::Errorf("proxyconnect tcp: %s", strerror(errno));
    }
    std::string rest;
    auto res = ReadResponseHead(
        [&](char* b, size_t n) -> base::Result<size_t> {
          // One byte at a time: nothing past the head may be taken from
          // the socket before TLS starts.
          (void)n;
          ssize_t r = recv(fd.get(), b, 1, 0);
          if (r < 0) return base::Errorf("proxyconnect tcp: %s", strerror(errno));
          return static_cast<size_t>(r);
        },
        rest);
    if (!res.ok()) return base::Errorf("proxyconnect tcp: %w", res.error());
    if (res->first != 200) return base::Errorf("proxyconnect tcp: %s", res->second);
  } else {
    KLEV_ASSIGN_OR_RETURN(fd, Dial(host, port, transport_.dial_timeout));
  }
  SetTimeouts(fd.get(), transport_.tls_handshake_timeout);

  SSL* ssl = nullptr;
  bool h2 = false;
  if (relay.Scheme == "https") {
    ssl = SSL_new(ssl_ctx_->ctx.get());
    if (ssl == nullptr) return base::Errorf("tls: %s", OpenSSLError());
    // host is the relay's name even behind a proxy, because TLS runs with the relay through the
    // proxy's tunnel.
    if (auto err = tlsutil::PrepareClient(ssl, *transport_.tls, host); err) {
      SSL_free(ssl);
      return err;
    }
    SSL_set_fd(ssl, fd.get());
    // OpenSSL's error queue belongs to the thread, and entries left from earlier calls could be
    // reported as the cause of this failure.
    ERR_clear_error();
    if (SSL_connect(ssl) != 1) {
      std::string why = OpenSSLError();
      // The verification result lives in ssl, so it is taken before the free. It is preferred over
      // the queue's text because it names what was wrong with the certificate.
      long verify = SSL_get_verify_result(ssl);
      SSL_free(ssl);
      if (verify != X509_V_OK) {
        return base::Errorf("tls: failed to verify certificate: %s", X509_verify_cert_error_string(verify));
      }
      return base::Errorf("tls: %s", why);
    }
    const unsigned char* proto = nullptr;
    unsigned int proto_len = 0;
    SSL_get0_alpn_selected(ssl, &proto, &proto_len);
    // Without an agreed protocol proto is null and the length 0, so the view is empty and HTTP/1.1
    // is used.
    h2 = std::string_view(reinterpret_cast<const char*>(proto), proto_len) == "h2";
  }
  SetTimeouts(fd.get(), std::chrono::milliseconds(0));

  if (h2) {
    auto session = std::make_shared<Session>(std::move(fd), ssl, true);
    KLEV_TRY(session->StartH2());
    {
      std::lock_guard lock(mu_);
      // Two calls may both have found no session and dialled. The first usable one stays in the
      // map; the later caller still opens its tunnel on its own session, which its Conn then keeps
      // alive.
      auto& slot = sessions_[authority];
      if (!slot || !slot->Usable()) slot = session;
    }
    return open_h2(session);
  }

  // HTTP/1.1: the request line names the target, or the relay URL's path
  // when it has one; Host names the target.
  std::string path = relay.Path;
  if (!relay.RawQuery.empty()) path += "?" + relay.RawQuery;
  // A relay path of /t with query k=v gives CONNECT /t?k=v, and the target then appears in Host;
  // with no path, or just /, the target stands in both places.
  std::string head = "CONNECT " + (relay.Path.empty() || relay.Path == "/" ? target : path) +
                     " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  auto closer = [&] {
    if (ssl != nullptr) SSL_free(ssl);
  };
  auto write_all = [&](const std::string& data) -> base::Error {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n;
      if (ssl != nullptr) {
        ERR_clear_error();
        n = SSL_write(ssl, data.data() + off, static_cast<int>(data.size() - off));
        if (n <= 0) return base::Errorf("write: %s", OpenSSLError());
      } else {
        n = send(fd.get(), data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0) return base::Errorf("write: %s", strerror(errno));
      }
      off += static_cast<size_t>(n);
    }
    return {};
  };
  if (auto err = write_all(head); err) {
    closer();
    return err;
  }
  // Reads here ask for up to n bytes and can run past the head. Such bytes already belong to the
  // tunnel; StartH1 receives them in rest, so they are not lost.
  std::string rest;
  auto res = ReadResponseHead(
      [&](char* b, size_t n) -> base::Result<size_t> {
        if (ctx.IsDone()) return ctx.Err();
        if (ssl != nullptr) {
          ERR_clear_error();
          int r = SSL_read(ssl, b, static_cast<int>(n));
          if (r <= 0) {
            int e = SSL_get_error(ssl, r);
            // A TLS close notice, or a connection that ended without one, is reported as 0 bytes,
            // just as recv reports the end of a stream.
            if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
              return size_t{0};
            }
            return base::Errorf("read: %s", OpenSSLError());
          }
          return static_cast<size_t>(r);
        }
        ssize_t r = recv(fd.get(), b, n, 0);
        if (r < 0) return base::Errorf("read: %s", strerror(errno));
        return static_cast<size_t>(r);
      },
      rest);
  if (!res.ok()) {
    closer();
    return res.error();
  }
  if (res->first < 200 || res->first > 299) {
    closer();
    return rejected(res->first, res->second);
  }
  // The answer is already in, so the stream is filled in by hand. This session is not put in
  // sessions_: it carries one tunnel, and later calls cannot find it.
  auto s = std::make_shared<Stream>();
  s->target = target;
  s->answered = true;
  s->status = res->first;
  auto session = std::make_shared<Session>(std::move(fd), ssl, false);
  session->StartH1(s, std::move(rest));
  return std::unique_ptr<Conn>(new Conn(session, s));
}

}  // namespace klev::relaytunnel

/*
 * Sends HTTP requests through libcurl and serves HTTP connections through httplib, with tracing on
 * both sides. A client request passes through the instrumented wrapper, which adds a span, trace
 * headers and a request ID, to the libcurl transport, whose callbacks fill one per-call record
 * that is read again once the transfer ends. Transports keep idle handles, and so their
 * connections, for reuse, and can route connections through a custom dialler by way of a local
 * socket. On the server side an accept loop admits connections and hands each admitted one to its
 * own thread, where a bounded stream feeds httplib. A shared stop flag, set before the listener
 * closes, turns the end of the accept loop into an orderly shutdown.
 */
#include "vistrolix/httpware/httpware.h"
#include "vistrolix/httpware/server.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/task.h"
#include "crypto/tlsutil/openssl.h"
#include "internal/connserve/connserve.h"
#include "vistrolix/internal/errconv/errconv.h"
#include "vistrolix/internal/logconv/logconv.h"
#include "vistrolix/internal/netconv/netconv.h"
#include "vistrolix/logware/logware.h"
#include "vistrolix/otelware/otelware.h"
#include "vistrolix/requestid/requestid.h"

namespace klev::httpware {

// Wraps ErrNetClosed, so callers can test for this error or for the general one with base::Is.
const base::Error ErrClosedListener =
    base::Errorf("httpware: closed listener: %w", base::ErrNetClosed);

namespace {

const base::ContextKey<GotConnFunc> kGotConnKey{"httpware.gotconn"};
// Marks a context that is already inside an instrumented round trip. Instrumented tests whether it
// is present, not which pointer it holds.
const base::ContextKey<const void*> kTransportKey{"httpware.transport"};

// Lets the trace propagator write straight into a request's header map. It holds a reference, so
// the map must outlive the carrier.
class HeaderCarrier final : public trace::TextMapCarrier {
 public:
  explicit HeaderCarrier(Headers& h) : h_(h) {}
  std::string Get(std::string_view key) const override {
    auto it = h_.find(std::string(key));
    // A name that is absent and a name with an empty list of values both read as an empty string;
    // with several values the first one counts.
    return it == h_.end() || it->second.empty() ? "" : it->second.front();
  }
  void Set(std::string_view key, std::string_view value) override {
    // Replaces all earlier values of the name, so a trace header copied from an incoming request
    // is not sent twice.
    h_[std::string(key)] = {std::string(value)};
  }
  std::vector<std::string> Keys() const override {
    std::vector<std::string> k;
    for (const auto& [name, v] : h_) k.push_back(name);
    return k;
  }

 private:
  Headers& h_;
};

std::string HostPort(const std::string& ip, long port) {
  // A colon in the address means IPv6, which needs brackets to keep the port apart: "::1" with
  // port 80 gives "[::1]:80".
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

// State of one transfer, shared between RoundTrip and the libcurl callbacks, which receive a
// pointer to it. The flags record why a callback ended the transfer, since libcurl itself reports
// just a general abort or write error.
struct CurlCall {
  const Request* req;
  Response resp;
  GotConnFunc got_conn;
  CURL* handle = nullptr;
  const TransportOptions* options = nullptr;
  std::chrono::steady_clock::time_point start;
  bool got_header = false;
  bool header_timed_out = false;
  bool handshake_timed_out = false;
  bool body_too_large = false;
};

// The TLS state of the connection, read while the transfer runs (libcurl
// may close the connection once it is done).
void CaptureTLS(CurlCall* call) {
  // OnHeader calls this for each header line, so the state is read once and later calls return
  // here.
  if (call->resp.tls) return;
  const curl_tlssessioninfo* info = nullptr;
  // The internals pointer is an SSL object only when libcurl runs on OpenSSL; with another backend
  // the cast below would be wrong, so the response is left without TLS state.
  if (curl_easy_getinfo(call->handle, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info ||
      info->backend != CURLSSLBACKEND_OPENSSL || !info->internals)
    return;
  SSL* ssl = static_cast<SSL*>(info->internals);
  auto state = std::make_shared<TLSState>();
  state->version = static_cast<uint16_t>(SSL_version(ssl));
  if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl)) {
    // OpenSSL returns null when a cipher has no standard name; its own name is used then.
    const char* name = SSL_CIPHER_standard_name(cipher);
    state->cipher_suite = name ? name : SSL_CIPHER_get_name(cipher);
  }
  const unsigned char* alpn = nullptr;
  unsigned alpn_len = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
  // The protocol name is not null-terminated, so it is copied by length. It stays empty when none
  // was negotiated.
  if (alpn) state->negotiated_protocol.assign(reinterpret_cast<const char*>(alpn), alpn_len);
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      // With a null pointer i2d_X509 allocates the buffer itself, which is why it is freed on each
      // pass. A certificate that fails to encode is left out of the list.
      unsigned char* der = nullptr;
      int n = i2d_X509(sk_X509_value(chain, i), &der);
      if (n > 0) state->peer_certificates.emplace_back(der, der + n);
      OPENSSL_free(der);
    }
  }
  call->resp.tls = std::move(state);
}

// Takes a piece of the response body. Returning a count other than the one given makes libcurl end
// the transfer with a write error, which is how both a refusing sink and the size limit stop it.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* call = static_cast<CurlCall*>(user);
  if (call->req->body_sink) {
    // The sink sees the response before the transfer is over, so the status is filled in here and
    // not left to the end of RoundTrip. A body given to a sink is neither stored nor measured
    // against max_body.
    long status = 0;
    curl_easy_getinfo(call->handle, CURLINFO_RESPONSE_CODE, &status);
    call->resp.status = static_cast<int>(status);
    return call->req->body_sink(call->resp, std::string_view(data, size * n)) ? size * n : 0;
  }
  // Compares with the room left, and the min keeps the subtraction from wrapping below zero. With
  // a limit of 10 and 8 bytes stored, 2 remain, so a piece of 3 is refused and one of 2 is taken.
  // A limit of 0 means none.
  if (size_t max = call->req->max_body; max > 0 && size * n > max - std::min(max, call->resp.body.size())) {
    call->body_too_large = true;
    return 0;  // ends the transfer
  }
  call->resp.body.append(data, size * n);
  return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* call = static_cast<CurlCall*>(user);
  // Any header line counts as the answer having begun, even one of a 100 Continue response, and
  // turns off the response header time-out in OnProgress.
  call->got_header = true;
  CaptureTLS(call);
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    call->resp.headers.clear();  // a new response (after 100 Continue)
    size_t space = line.find(' ');
    // Keeps all that follows the protocol version: "HTTP/1.1 200 OK" gives "200 OK".
    call->resp.status_text = space == std::string::npos ? std::string() : line.substr(space + 1);
  } else if (auto colon = line.find(':'); colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    // For a value made of blanks alone the search returns npos, and the erase then empties the
    // whole string.
    value.erase(0, value.find_first_not_of(" \t"));
    // A header that is repeated, such as Set-Cookie, keeps its values in order of arrival.
    call->resp.headers[line.substr(0, colon)].push_back(value);
  }
  return size * n;
}

// libcurl calls this regularly during the transfer, even while no data moves, which makes it the
// place to notice cancellation and the two time-outs that libcurl is not given. A nonzero return
// ends the transfer with CURLE_ABORTED_BY_CALLBACK.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* call = static_cast<CurlCall*>(user);
  if (call->req->ctx.IsDone()) return 1;
  if (auto hs = call->options->tls_handshake_timeout; hs.count() > 0 && call->handle) {
    curl_off_t connected = 0, pretransfer = 0;
    curl_easy_getinfo(call->handle, CURLINFO_CONNECT_TIME_T, &connected);
    curl_easy_getinfo(call->handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    // A connect time without a pretransfer time means TCP is up but the handshake is still
    // running. The limit runs from the moment of connecting: connected after 200 ms with a limit
    // of 1 s, the transfer ends once 1.2 s have passed since the start.
    if (connected > 0 && pretransfer == 0 &&
        std::chrono::steady_clock::now() - call->start - std::chrono::microseconds(connected) > hs) {
      call->handshake_timed_out = true;
      return 1;
    }
  }
  auto limit = call->options->response_header_timeout;
  // Measured from the start of the call, so name lookup, connecting and the handshake count
  // towards this limit too.
  if (limit.count() > 0 && !call->got_header &&
      std::chrono::steady_clock::now() - call->start > limit) {
    call->header_timed_out = true;
    return 1;
  }
  return 0;
}

// libcurl calls this when the connection is ready but before the request goes out, for a reused
// connection as well as a new one. The local address is passed first, then the remote one.
int OnPrereq(void* user, char* remote_ip, char* local_ip, int remote_port, int local_port) {
  auto* call = static_cast<CurlCall*>(user);
  if (call->got_conn)
    call->got_conn(
        {{"tcp", HostPort(local_ip, local_port)}, {"tcp", HostPort(remote_ip, remote_port)}});
  return CURL_PREREQFUNC_OK;
}

CURLcode OnSSLContext(CURL*, void* ssl_ctx, void* user) {
  const auto* options = static_cast<const TransportOptions*>(user);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  // ConfigureContext returns an error value, so a true result means failure, and the connection is
  // given up before the handshake.
  if (tlsutil::ConfigureContext(ctx, options->tls, tlsutil::Role::kClient))
    return CURLE_SSL_CERTPROBLEM;
  // Comes after ConfigureContext so that it overrides the verify mode set there.
  if (options->insecure_skip_verify) SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // TLS 1.3 tickets are of no use: sessions are not resumed.
  SSL_CTX_set_num_tickets(ctx, 0);
  return CURLE_OK;
}

// Moves bytes between two sockets until either closes.
void PumpFds(int a, int b) {
  char buf[16384];
  while (true) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      // Hang-ups and errors are let through as well, so that recv reports them as an end or a
      // failure; otherwise poll would return at once again and again.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int from = i == 0 ? a : b, to = i == 0 ? b : a;
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      // An end of stream on one side ends both directions: the loop stops and both sockets, which
      // this function owns, are closed.
      if (n <= 0) {
        done = true;
        break;
      }
      // send may take less than it was given. If 16384 bytes were read and 10000 accepted, the
      // next pass sends the other 6384 from offset 10000.
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          done = true;
          break;
        }
        off += w;
      }
    }
    if (done) break;
  }
  ::close(a);
  ::close(b);
}

// The local end that libcurl connects to when a dialler opens the
// connections: an abstract UNIX socket whose accepted connections, from
// this process only, are each joined to a socket of the dialler.
class DialForwarder {
 public:
  // Returns null and sets err on failure. The object exists before the socket does, so its
  // destructor closes the descriptor on the early returns.
  static std::unique_ptr<DialForwarder> Start(DialFunc dial, base::Error& err) {
    std::unique_ptr<DialForwarder> f(new DialForwarder(std::move(dial)));
    f->fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (f->fd_ < 0) {
      err = base::Errorf("failed creating a dial forwarder: %s", std::strerror(errno));
      return nullptr;
    }
    static std::atomic<uint64_t> counter{0};
    // The process ID, the counter and the object's address keep names apart, both between
    // processes and between forwarders of this one.
    f->name_ = base::Sprintf("klev-dial-%d-%d-%p", getpid(), counter.fetch_add(1),
                             static_cast<const void*>(f.get()));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The first byte of sun_path stays zero, which puts the name in Linux's abstract namespace: no
    // file is created and nothing has to be removed later.
    std::memcpy(addr.sun_path + 1, f->name_.data(), f->name_.size());
    // An abstract name is delimited by the address length and not by a null byte, so the length
    // must be exact: on Linux a name of 30 bytes gives 2 + 1 + 30 = 33. Trailing zeros would
    // become part of the name, and libcurl would not find it.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + f->name_.size());
    if (::bind(f->fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(f->fd_, 64) != 0) {
      err = base::Errorf("failed creating a dial forwarder: %s", std::strerror(errno));
      return nullptr;
    }
    // Started last, when the socket is already listening, so Accept finds fd_ and name_ set.
    f->thread_ = std::thread([p = f.get()] { p->Accept(); });
    return f;
  }
  ~DialForwarder() {
    // The order matters: shutdown wakes the blocked accept4, the join waits for the loop to leave,
    // and only then is the descriptor closed, so its number cannot be reused while the loop still
    // holds it.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& Name() const { return name_; }
  // The failure of the last dial, once.
  base::Error TakeError() {
    std::lock_guard lock(mu_);
    return std::exchange(last_error_, base::Error());
  }

 private:
  explicit DialForwarder(DialFunc dial) : dial_(std::move(dial)) {}
  void Accept() {
    while (true) {
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        // These are failures of one connection attempt, not of the listening socket, so the loop
        // goes on.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // shut down
      }
      ucred cred{};
      socklen_t len = sizeof cred;
      // Abstract sockets have no file permissions to restrict who connects, so the kernel's record
      // of the peer's process ID decides.
      if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid != getpid()) {
        ::close(conn);
        continue;
      }
      // Dialling may take long (a TLS handshake): one thread per connection.
      try {
        std::thread([this, conn, dial = dial_] {
          auto fd = dial();
          if (!fd.ok()) {
            {
              // The error is stored before the connection is closed, so it is already there for
              // TakeError when libcurl sees the close and RoundTrip looks for the cause.
              std::lock_guard lock(mu_);
              last_error_ = fd.error();
            }
            ::close(conn);
            return;
          }
          PumpFds(conn, *fd);
        }).detach();
      } catch (const std::exception&) {
        ::close(conn);
      }
    }
  }

  DialFunc dial_;
  int fd_ = -1;
  std::string name_;
  std::thread thread_;
  std::mutex mu_;
  base::Error last_error_;
};

long Millis(std::chrono::milliseconds d) { return static_cast<long>(d.count()); }

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(TransportOptions options) : options_(std::move(options)) {
    // ApplyOptions installs OnSSLContext only when a TLS configuration exists, so an empty one is
    // supplied for the case where verification is merely switched off.
    if (options_.insecure_skip_verify && !options_.tls)
      options_.tls = std::make_shared<tlsutil::Config>();
    // A constructor has no result to return, so a failed start is kept in forwarder_error_ and
    // reported by RoundTrip.
    if (options_.dial) forwarder_ = DialForwarder::Start(options_.dial, forwarder_error_);
  }
  ~CurlTransport() override {
    // Closing the handles closes their connections, which ends the pumps.
    for (auto& idle : idle_) curl_easy_cleanup(idle.handle);
  }

  // Runs one request to its end on the calling thread. An HTTP error status is still a successful
  // result here; errors are failures of the transfer. On an error return the handle is destroyed
  // with its connection, and after a success Give may keep it.
  base::Result<Response> RoundTrip(const Request& req) override {
    static std::once_flag once;
    // Global setup must come before the first handle is made and must not run twice at once, since
    // transports may be used from several threads.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (req.ctx.IsDone()) return req.ctx.Err();
    if (forwarder_error_) return base::Errorf("%s %q: %w", req.method, req.url, forwarder_error_);
    std::unique_ptr<CURL, void (*)(CURL*)> h(Take(), curl_easy_cleanup);
    if (!h) return base::New("failed creating an HTTP client handle");
    CurlCall call{&req, {}, GotConnFromContext(req.ctx)};
    call.handle = h.get();
    call.options = &options_;
    call.start = std::chrono::steady_clock::now();
    curl_slist* list = nullptr;
    for (const auto& [k, vs] : req.headers)
      for (const auto& v : vs) list = curl_slist_append(list, (k + ": " + v).c_str());
    // libcurl keeps a pointer to the list and does not copy it, so the list has to live until the
    // transfer is over.
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(list, curl_slist_free_all);
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    // Without this libcurl may use signals for its time-outs, which does not work in a program
    // with several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    if (options_.no_proxy) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    // A redirect comes back to the caller as an ordinary response.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // CUSTOMREQUEST changes just the method word. Without NOBODY libcurl would wait for the body
    // that a HEAD response announces in Content-Length but does not send.
    if (strcasecmp(req.method.c_str(), "HEAD") == 0) curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (!req.body.empty()) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
      // The size is given explicitly because a body may contain zero bytes, at which libcurl would
      // otherwise stop. The body itself is not copied, so req must stay unchanged during the
      // transfer.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &call);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &call);
    // Progress calls are off by default; without this OnProgress would not run, and cancellation
    // would go unseen.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &call);
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, OnPrereq);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &call);
    std::optional<std::chrono::milliseconds> timeout;
    if (options_.timeout.count() > 0) timeout = options_.timeout;
    if (auto dl = req.ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *dl - std::chrono::steady_clock::now());
      // The shorter limit wins: a time-out of 30 s and a deadline 5 s away give 5000 ms. A
      // deadline just passed gives a negative number, which is raised to 1 below, because libcurl
      // reads 0 as no limit.
      if (!timeout || left < *timeout) timeout = left;
    }
    if (timeout)
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, std::max<long>(Millis(*timeout), 1));
    ApplyOptions(c, call);
    CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OK) CaptureTLS(&call);
    // The flags set by callbacks are tested before the plain libcurl code, which for this case
    // would say no more than that writing failed.
    if (call.body_too_large)
      return base::Errorf("%s %q: %s", req.method, req.url, base::Sprintf(kBodyTooLarge, req.max_body));
    if (rc == CURLE_ABORTED_BY_CALLBACK && req.ctx.IsDone())
      return base::Errorf("%s %q: %w", req.method, req.url, req.ctx.Err());
    if (rc == CURLE_ABORTED_BY_CALLBACK && call.handshake_timed_out)
      return base::Errorf("%s %q: %w", req.method, req.url,
                          base::MakeError<TransportError>(CURLE_OPERATION_TIMEDOUT, 0,
                                                          "TLS handshake timeout"));
    if (rc == CURLE_ABORTED_BY_CALLBACK && call.header_timed_out)
      return base::Errorf("%s %q: %w", req.method, req.url,
                          base::MakeError<TransportError>(CURLE_OPERATION_TIMEDOUT, 0,
                                                          "timeout awaiting response headers"));
    if (rc == CURLE_OPERATION_TIMEDOUT && req.ctx.Deadline() && req.ctx.IsDone())
      return base::Errorf("%s %q: %w", req.method, req.url, base::DeadlineExceeded);
    // The remaining time was cut to whole milliseconds, so libcurl can stop slightly before the
    // context counts as done: 1500.7 ms left becomes 1500. With no time-out of the transport's
    // own, the total limit came from the deadline.
    if (rc == CURLE_OPERATION_TIMEDOUT && req.ctx.Deadline() && !options_.timeout.count())
      return base::Errorf("%s %q: %w", req.method, req.url, base::DeadlineExceeded);
    if (rc != CURLE_OK && forwarder_) {
      // libcurl sees only that its local connection closed; the dialler's own error names the real
      // cause.
      if (auto err = forwarder_->TakeError())
        return base::Errorf("%s %q: %w", req.method, req.url, err);
    }
    if (rc != CURLE_OK) {
      long verify = 0;
      if (rc == CURLE_PEER_FAILED_VERIFICATION)
        curl_easy_getinfo(c, CURLINFO_SSL_VERIFYRESULT, &verify);
      return base::Errorf("%s %q: %w", req.method, req.url,
                          base::MakeError<TransportError>(rc, verify, curl_easy_strerror(rc)));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    call.resp.status = static_cast<int>(status);
    // The status is read before this line because Give may destroy the handle. The release passes
    // ownership on, so the handle is not freed a second time.
    Give(h.release());
    return std::move(call.resp);
  }

 private:
  struct Idle {
    CURL* handle;
    std::chrono::steady_clock::time_point since;
  };

  // Has to run for each request, since Take resets a reused handle to libcurl's defaults.
  void ApplyOptions(CURL* c, CurlCall&) {
    const TransportOptions& o = options_;
    if (o.tls) {
      // Sets the lowest version accepted; newer ones can still be negotiated.
      curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
      curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, OnSSLContext);
      curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &options_);
      // OnSSLContext gives the context its roots (the configuration's or
      // the system's): libcurl's own load of the system bundle would be
      // parsed at each connection and then kept, for a day, by every idle
      // handle.
      curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
      // A new connection makes a full handshake, so the client certificate
      // is asked for again.
      curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    }
    if (o.insecure_skip_verify) {
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
      // libcurl compares the host name separately from checking the certificate chain, so both
      // checks have to be switched off.
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (o.connect_timeout.count() > 0)
      curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, Millis(o.connect_timeout));
    if (o.keep_alive.count() > 0) {
      // libcurl counts in whole seconds and the division rounds down: 1500 ms becomes 1, and 300
      // ms becomes 0, which is raised to 1.
      long secs = std::max<long>(static_cast<long>(o.keep_alive.count() / 1000), 1);
      curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, secs);
      curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, secs);
    }
    if (o.expect_continue_timeout.count() > 0)
      curl_easy_setopt(c, CURLOPT_EXPECT_100_TIMEOUT_MS, Millis(o.expect_continue_timeout));
    // Offers HTTP/2 over TLS; plain HTTP connections stay with HTTP/1.1.
    if (o.http2) curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    if (o.idle_timeout.count() > 0) {
      curl_easy_setopt(c, CURLOPT_MAXAGE_CONN,
                       std::max<long>(static_cast<long>(o.idle_timeout.count() / 1000), 1));
      // With one connection to a handle, the limit on idle handles in Give is also the limit on
      // idle connections.
      curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 1L);
    }
    // A dialler takes precedence: libcurl then connects to a UNIX socket, where a local IP address
    // or port has no meaning.
    if (forwarder_) {
      curl_easy_setopt(c, CURLOPT_ABSTRACT_UNIX_SOCKET, forwarder_->Name().c_str());
    } else if (!o.local_address.empty()) {
      // The prefix tells libcurl that this is a host or address and not the name of a network
      // interface.
      std::string interface = "host!" + o.local_address;
      curl_easy_setopt(c, CURLOPT_INTERFACE, interface.c_str());  // libcurl copies it
      if (o.local_port > 0) curl_easy_setopt(c, CURLOPT_LOCALPORT, static_cast<long>(o.local_port));
    }
  }

  // A handle of an earlier request keeps its connection for reuse.
  CURL* Take() {
    if (options_.idle_timeout.count() > 0) {
      std::lock_guard lock(mu_);
      auto now = std::chrono::steady_clock::now();
      while (!idle_.empty()) {
        // The newest handle is taken first. Give appends in order of time, so if this one has
        // expired those before it have too, and the loop clears them out. Older handles behind a
        // fresh one stay until a later call reaches them.
        Idle idle = idle_.back();
        idle_.pop_back();
        if (now - idle.since < options_.idle_timeout) {
          // Drops the options and the pointers into the previous call's record, which no longer
          // exists, but keeps the live connections.
          curl_easy_reset(idle.handle);
          return idle.handle;
        }
        curl_easy_cleanup(idle.handle);
      }
    }
    return curl_easy_init();
  }

  void Give(CURL* handle) {
    if (options_.idle_timeout.count() > 0) {
      std::lock_guard lock(mu_);
      // At least one handle is kept even if the configured maximum is 0. Without an idle time-out
      // none is kept and each request makes a new connection.
      if (static_cast<int>(idle_.size()) < std::max(options_.max_idle_connections, 1)) {
        idle_.push_back({handle, std::chrono::steady_clock::now()});
        return;
      }
    }
    curl_easy_cleanup(handle);
  }

  // Not changed after the constructor, so concurrent requests read it without the lock;
  // OnSSLContext gets a pointer to it.
  TransportOptions options_;
  std::unique_ptr<DialForwarder> forwarder_;
  base::Error forwarder_error_;
  // Guards idle_. It is not held during a transfer, so requests on one transport can run side by
  // side.
  std::mutex mu_;
  std::vector<Idle> idle_;
};

// Wraps another transport with a client span, trace headers and a request ID, then passes the
// request on.
class Instrumented final : public Transport {
 public:
  explicit Instrumented(TransportPtr next)
      : next_(std::move(next)),
        tracer_(otelware::Tracer(trace::GetTracerProvider(), kPackagePath, otelware::kVersion)),
        propagator_(trace::GetTextMapPropagator()) {}

  base::Result<Response> RoundTrip(const Request& in) override {
    auto start = std::chrono::system_clock::now();
    // Inside another instrumented round trip: one span is enough.
    if (in.ctx.Value(kTransportKey)) return next_->RoundTrip(in);
    // Works on a copy because headers and context are changed below, while the caller's request is
    // const.
    Request req = in;
    base::Context ctx = base::WithValue(req.ctx, kTransportKey, static_cast<const void*>(this));
    auto attrs = httpconv::ParseTransportRequest(req.method, req.Host(), req.tls).Attributes();
    trace::StartOptions so;
    so.start_time = start;
    so.kind = trace::SpanKind::Client;
    so.attributes = attrs;
    auto [sctx, span] = tracer_->Start(ctx, "HTTP " + req.method, std::move(so));
    ctx = sctx;
    HeaderCarrier carrier(req.headers);
    // Runs after the span has started, so the headers carry this span as the parent for the remote
    // side.
    propagator_->Inject(ctx, carrier);
    // An ID in the header wins over one in the context. Whichever is found is put in the other
    // place as well, so that the logs and the remote side agree.
    std::string id = req.Header("X-Request-Id");
    if (!id.empty()) {
      ctx = requestid::NewContext(ctx, id);
    } else {
      id = requestid::FromContext(ctx);
      if (!id.empty()) req.headers["X-Request-Id"] = {id};
    }
    span->SetAttribute(trace::String("request.id", id));
    GotConnFunc outer = GotConnFromContext(ctx);
    trace::SpanPtr s = span;
    // Chains to a function that was already registered, which would otherwise be hidden by the new
    // context value. The span is captured by shared pointer, so it lives as long as the context.
    ctx = WithGotConn(ctx, [s, outer](const httpconv::ConnInfo& info) {
      s->SetAttributes(httpconv::GotConnInfoTraceAttrs(info));
      if (outer) outer(info);
    });
    req.ctx = ctx;
    auto resp = next_->RoundTrip(req);
    if (resp.ok()) span->SetAttribute(trace::Int("http.response.status_code", resp->status));
    if (!resp.ok()) {
      span->SetAttribute(errconv::Type(resp.error()));
      span->SetStatus(trace::StatusCode::Error, resp.error().Message());
    } else if (resp->status < 100 || resp->status >= 400) {
      span->SetStatus(trace::StatusCode::Error, std::to_string(resp->status));
    }
    span->End();
    return resp;
  }

 private:
  TransportPtr next_;
  trace::TracerPtr tracer_;
  trace::PropagatorPtr propagator_;
};

// One accepted connection as httplib's request handling reads and writes it.
// httplib reads a request's line and headers a byte at a time, so reads
// come from a buffer. Reading a request is bounded: its bytes must arrive
// before the deadline that BeginRequest set, its head (line and headers)
// within Server::kMaxHeaderBytes, and a stop ends it. A write waits for the
// client at most the write time-out.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(const base::Conn& conn, const std::atomic<bool>& stopping,
             std::chrono::microseconds write_timeout)
      : fd_(conn.fd.get()), conn_(conn), stopping_(stopping), write_timeout_(write_timeout) {}

  // Waits for the first byte of the next request: false when none came in
  // the time given or a stop came first.
  bool WaitRequest(std::chrono::microseconds limit) {
    // Bytes left in the buffer may be the start of a pipelined request, and then there is nothing
    // to wait for.
    return begin_ < end_ || WaitReadable(std::chrono::steady_clock::now() + limit);
  }
  // The next request's bytes must all be read before the deadline.
  void BeginRequest(std::chrono::steady_clock::time_point deadline) {
    // Resets the limits for the new request but not the buffer, which may already hold its first
    // bytes.
    deadline_ = deadline;
    in_head_ = true;
    head_bytes_ = 0;
    newlines_ = 0;
  }

  // Whether a read failed at a bound (time, size, stop): the connection
  // is not fit for another request.
  bool failed() const { return failed_; }

  bool is_readable() const override { return begin_ < end_ || WaitReadable(deadline_); }
  bool is_writable() const override {
    // A stop does not interrupt writing, so a response that has begun can still reach the client.
    return Wait(POLLOUT, std::chrono::steady_clock::now() + write_timeout_, false);
  }
  ssize_t read(char* p, size_t n) override {
    if (begin_ == end_) {
      // The deadline and the stop are looked at when the buffer is empty, before more is fetched
      // from the socket. Either one marks the stream as failed, so ServeConn does not try another
      // request.
      if (!WaitReadable(deadline_)) {
        failed_ = true;
        return -1;
      }
      ssize_t r;
      do r = ::recv(fd_, buf_, sizeof buf_, 0);
      while (r < 0 && errno == EINTR);
      // An orderly end by the client returns 0 and is not marked as a failure.
      if (r <= 0) return r;
      begin_ = 0;
      end_ = static_cast<size_t>(r);
    }
    size_t k = std::min(n, end_ - begin_);
    // Counts just the bytes about to be handed out, so data buffered beyond them is counted when
    // it is read in turn.
    if (in_head_ && !CountHead(buf_ + begin_, k)) {
      failed_ = true;
      return -1;
    }
    std::memcpy(p, buf_ + begin_, k);
    begin_ += k;
    return static_cast<ssize_t>(k);
  }
  ssize_t write(const char* p, size_t n) override {
    if (!is_writable()) return -1;
    ssize_t r;
    do r = ::send(fd_, p, n, MSG_NOSIGNAL);
    while (r < 0 && errno == EINTR);
    // May be less than n; the caller has to send the rest with another call.
    return r;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    Split(conn_.remote, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    Split(conn_.local, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  // Follows the head to the empty line that ends it; false once it is
  // longer than the bound.
  bool CountHead(const char* p, size_t n) {
    // Two line feeds with nothing but carriage returns between them end the head. In "GET /
    // HTTP/1.1\r\nHost: a\r\n\r\n" the count reaches 1, falls to 0 at the H, reaches 1 after the
    // Host line and 2 at the last line feed. What follows is body and is not counted.
    for (size_t i = 0; i < n; ++i) {
      if (p[i] == '\n') {
        if (++newlines_ == 2) {
          in_head_ = false;
          head_bytes_ += i + 1;
          return head_bytes_ <= Server::kMaxHeaderBytes;
        }
      } else if (p[i] != '\r') {
        newlines_ = 0;
      }
    }
    head_bytes_ += n;
    return head_bytes_ <= Server::kMaxHeaderBytes;
  }
  bool WaitReadable(std::chrono::steady_clock::time_point deadline) const {
    return Wait(POLLIN, deadline, true);
  }
  // Polls in short slices so that a stop is seen within one of them.
  bool Wait(short ev, std::chrono::steady_clock::time_point deadline, bool stoppable) const {
    constexpr auto kSlice = std::chrono::milliseconds(100);
    for (;;) {
      if (stoppable && stopping_.load()) return false;
      // Rounds up, so that 0.4 ms left still polls for 1 ms and does not count as expired. A wait
      // of 250 ms is made of slices of 100, 100 and 50.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                               std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, ev, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min(left, kSlice).count()));
      // An error or hang-up on the socket also counts as ready; the recv or send that follows
      // reports it.
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  }
  static void Split(const base::NetAddr& a, std::string& ip, int& port) {
    auto [h, p] = netconv::SplitHostPort(a.address);
    ip = h;
    // An address without a usable port reads as port 0.
    port = p < 0 ? 0 : p;
  }

  int fd_;
  // Held by reference, as is the stop flag, so the connection must outlive the stream.
  const base::Conn& conn_;
  const std::atomic<bool>& stopping_;
  std::chrono::microseconds write_timeout_;
  std::chrono::steady_clock::time_point deadline_{};
  bool in_head_ = false;
  bool failed_ = false;
  size_t head_bytes_ = 0;
  int newlines_ = 0;
  char buf_[4096];
  // The bytes read from the socket but not yet handed out lie from begin_ up to, but not
  // including, end_.
  size_t begin_ = 0, end_ = 0;
};

}  // namespace

bool CaseLess::operator()(const std::string& a, const std::string& b) const {
  // Ignores case, so a map ordered by this treats "Host" and "host" as the same key.
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

std::string Request::Host() const {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string host = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (auto at = host.rfind('@'); at != std::string::npos)
    host = host.substr(at + 1);  // no user info
  return host;
}

std::string Request::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() || it->second.empty() ? "" : it->second.front();
}

base::Context WithGotConn(const base::Context& ctx, GotConnFunc fn) {
  return base::WithValue(ctx, kGotConnKey, std::move(fn));
}

GotConnFunc GotConnFromContext(const base::Context& ctx) {
  const GotConnFunc* fn = ctx.Value(kGotConnKey);
  // Without a registered function the result is an empty one, which callers must test before
  // calling.
  return fn ? *fn : GotConnFunc();
}

TransportPtr DefaultTransport() {
  // Made on first use and shared by the whole process, along with its idle connections.
  static TransportPtr t = std::make_shared<CurlTransport>(TransportOptions{});
  return t;
}

TransportPtr NewTransport(TransportOptions options) {
  return std::make_shared<CurlTransport>(std::move(options));
}

TransportPtr RoundTripper(TransportPtr transport) {
  return std::make_shared<Instrumented>(transport ? std::move(transport) : DefaultTransport());
}

Server::Server() : served_(std::make_unique<connserve::Served>()) {
  set_payload_max_length(kMaxPayload);
}

Server::~Server() {
  // Set first, so that threads waiting for a request see the stop within a slice of their wait and
  // finish before the next line waits for them.
  stopping_ = true;
  served_.reset();  // cuts what still runs and waits for it
}

// Runs on the connection's own thread and handles its requests one after another. At the end the
// socket is shut down but not closed, as the connection object belongs to the caller.
void Server::ServeConn(const base::Conn& conn, const std::atomic<bool>& stopping) {
  using std::chrono::microseconds;
  using std::chrono::seconds;
  ConnStream stream(conn, stopping, seconds(write_timeout_sec_) + microseconds(write_timeout_usec_));
  const auto read_timeout = seconds(read_timeout_sec_) + microseconds(read_timeout_usec_);
  // Counts down the requests allowed on one connection: with a maximum of 3 the third has count 1
  // and is processed as the last, so httplib can tell the client that the connection will close.
  for (size_t count = keep_alive_max_count_; count > 0 && !stopping.load(); count--) {
    // The next request of a kept-alive connection, or its first.
    if (!stream.WaitRequest(seconds(keep_alive_timeout_sec_))) break;
    // The read time-out starts when the first byte is there, so the idle wait before it does not
    // use it up.
    stream.BeginRequest(std::chrono::steady_clock::now() + read_timeout);
    bool closed = false;
    bool last = count == 1 || stopping.load();
    if (!process_request(stream, last, closed, nullptr) || closed || stream.failed()) break;
  }
  ::shutdown(conn.fd.get(), SHUT_RDWR);
}

ServeOption WithLogger(slog::Logger logger) {
  return {[l = std::move(logger)](ServeOptions& o) { o.logger = l; }};
}

ServeOption WithShutdownTimeout(std::chrono::steady_clock::duration limit) {
  return {[limit](ServeOptions& o) { o.shutdownTimeout = limit; }};
}

base::Error Serve(const base::Context& ctx, const base::ListenerPtr& listener, Server& server,
                  std::vector<ServeOption> options) {
  ServeOptions o;
  o.tracerProvider = trace::GetTracerProvider();
  // Applied in the order given, so a later option overrides an earlier one for the same setting.
  for (const auto& opt : options) opt.apply(o);
  auto start = std::chrono::system_clock::now();
  base::NetAddr addr = listener->Addr();
  slog::Logger log = (o.logger ? *o.logger : logware::Logger(logware::WithName("http")))
                         .WithAttrs(logconv::ListenFromAddr(&addr));
  auto tracer = otelware::Tracer(o.tracerProvider, kPackagePath, otelware::kVersion);
  trace::StartOptions so;
  so.start_time = start;
  so.attributes = trace::Sanitize(netconv::Listener(*listener));
  auto [sctx, span] = tracer->Start(ctx, "serve", std::move(so));
  log.InfoContext(sctx, "serving ...");

  // Connections are admitted up to the server's bound (a local TCP peer
  // has no credentials, so all of them share it) and run on threads of
  // their own; Serve returns only once the last of them has ended.
  connserve::Limits limits;
  // Total and per-user limits are equal, so one user may fill the server. A configured maximum of
  // 0 is raised to 1.
  limits.total = limits.perUID = std::max<size_t>(server.max_connections(), 1);
  limits.reserve = 0;
  connserve::Admission admission(limits);
  connserve::RefusalLog refusals;
  std::atomic<bool>& stopping = server.stopping();
  // Clears the flag left by an earlier run, without which a server used again would refuse to read
  // requests.
  stopping = false;
  connserve::Served& served = server.served();
  base::Error err;
  {
    // Built on the background context and not on ctx, so a cancelled parent does not tear down the
    // accept loop directly; the second task turns it into an ordered shutdown. The tasks refer to
    // local variables, so the group has to be waited for within this block.
    base::TaskGroup group(base::Background());
    group.Go([&](const base::Context& gctx) -> base::Error {
      while (true) {
        auto conn = connserve::Accept(gctx, *listener, log, limits);
        if (!conn.ok()) {
          // After a stop the failing accept is the expected result of closing the listener and not
          // an error. If the listener was closed by someone else, the caller gets
          // ErrClosedListener.
          if (stopping.load()) return {};
          if (base::Is(conn.error(), base::ErrNetClosed)) return ErrClosedListener;
          return conn.error();
        }
        auto ticket = admission.Admit(conn->cred ? std::optional(conn->cred->uid) : std::nullopt);
        if (!ticket) {
          refusals.Refused(log, conn->cred ? std::optional(conn->cred->uid) : std::nullopt);
          continue;  // the connection closes here
        }
        // Without a thread for it the connection closes; the server goes on.
        served.Start(std::move(*conn), std::move(*ticket),
                     [&server](base::Conn& c) { server.ServeConn(c, server.stopping()); });
      }
    });
    group.Go([&](const base::Context& gctx) -> base::Error {
      base::Notifier n;
      n.Watch(gctx.Done());
      n.Watch(ctx.Done());
      while (true) {
        // The generation is taken before the two checks, so a change that comes between them and
        // the wait is not missed.
        uint64_t g = n.Generation();
        // The group is already ending, for instance because accepting failed. Returning no error
        // leaves that first error as the result.
        if (gctx.IsDone()) return {};
        if (ctx.IsDone()) break;
        n.WaitChange(g);
      }
      log.WarnContext(gctx, "parent context invalidated; shutting down ...",
                      logware::Error(ctx.Err()));
      // Must precede closing the listener: the accept loop reads this flag to tell a wanted stop
      // from a failure.
      stopping = true;
      (void)listener->Close();
      if (!served.Drain(o.shutdownTimeout)) return base::DeadlineExceeded;
      return {};
    });
    err = group.Wait();
  }
  // Serving failed, or the shutdown ran out of time: what is left is cut,
  // and given as long again to end. A handler that does not return even
  // then is left to the server, which waits for it when it is destroyed.
  stopping = true;
  if (!served.Drain(o.shutdownTimeout)) {
    log.ErrorContext(sctx, "connections still running after their sockets were cut");
    // An earlier error is kept, as it says why serving ended.
    if (!err) err = base::DeadlineExceeded;
  }
  if (err)
    log.ErrorContext(sctx, "stopped serving", logware::Error(err));
  else
    log.WarnContext(sctx, "stopped serving");
  otelware::EndSpan(span, &err);
  return err;
}

}  // namespace klev::httpware

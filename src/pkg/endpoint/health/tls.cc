// The TLS probe: a handshake that verifies nothing, then the checks of the
// served leaf (validity, chain, name) against the checker's clock.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/format.h"
#include "base/net.h"
#include "crypto/keys/keys.h"
#include "crypto/x509/url.h"
#include "internal/resolver/resolver.h"
#include "pkg/endpoint/health/health.h"
#include "pkg/endpoint/health/internal.h"
#include "vistrolix/logware/logware.h"

namespace klev::health {

namespace {

struct SSLCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SSLFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* s) const { X509_STORE_CTX_free(s); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
// Drops one reference on each certificate along with the stack, so code that pushes a certificate
// must take a reference first, as Verify does.
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using ChainPtr = std::unique_ptr<STACK_OF(X509), StackFree>;

struct tlsSettings {
  std::shared_ptr<const clock::Clock> clk;
  std::string serverName;
  // Set once a root file was read, even one that holds no certificate: an empty root set must
  // still go through Verify and fail there, not fall back to the checks made without roots.
  bool haveRoots = false;
  std::vector<X509Ptr> roots;
  std::string certFile, keyFile;  // both set: offered when asked
};

struct tlsState {
  int version = 0;
  std::string versionName;
  std::string cipher;
  // Each entry holds a reference of its own, so the certificates outlive the SSL object that
  // Handshake frees.
  std::vector<X509Ptr> chain;  // as the server sent it, leaf first
};

// The root set of a PEM file: its certificates; every other block and
// anything between blocks is skipped.
std::vector<X509Ptr> ReadRoots(const std::string& pem) {
  std::vector<X509Ptr> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0) {
      const unsigned char* p = data;
      if (X509* x = d2i_X509(nullptr, &p, len)) out.emplace_back(x);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  // The read that ended the loop left its error on the thread's queue, where a later call could
  // report it as its own.
  ERR_clear_error();
  return out;
}

// The fields are in UTC, hence timegm and not mktime, which would apply the local zone. A time
// that does not parse becomes the default time value.
base::Time AsTime(const ASN1_TIME* t) {
  struct tm tm {};
  if (!ASN1_TIME_to_tm(t, &tm)) return {};
  return TimeFromSeconds(timegm(&tm));
}

std::string Serial(X509* x) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  if (!bn) return "";
  char* dec = BN_bn2dec(bn);
  std::string s = dec ? dec : "";
  OPENSSL_free(dec);
  BN_free(bn);
  return s;
}

std::string VersionName(int v) {
  switch (v) {
    case TLS1_VERSION: return "TLS 1.0";
    case TLS1_1_VERSION: return "TLS 1.1";
    case TLS1_2_VERSION: return "TLS 1.2";
    case TLS1_3_VERSION: return "TLS 1.3";
    default: return base::Sprintf("0x%04X", v);
  }
}

bool IsIP(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// TCP and the TLS handshake, ended by the deadline and by cancellation.
base::Result<tlsState> Handshake(const base::Context& ctx, const std::string& host,
                                 const std::string& port, const tlsSettings& s) {
  Waker waker(ctx);
  if (!waker.fd()) return base::Errorf("eventfd: %s", std::strerror(errno));
  int wakeFd = waker.fd();
  KLEV_ASSIGN_OR_RETURN(base::UniqueFd fd, ConnectTCP(ctx, host, port, wakeFd));

  std::unique_ptr<SSL_CTX, SSLCtxFree> sctx(SSL_CTX_new(TLS_client_method()));
  if (!sctx) return base::New(keys::OpenSSLError());
  // The probe verifies after the handshake and reports what it found.
  SSL_CTX_set_verify(sctx.get(), SSL_VERIFY_NONE, nullptr);
  if (!s.certFile.empty()) {
    if (SSL_CTX_use_certificate_chain_file(sctx.get(), s.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(sctx.get(), s.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
      return base::New(keys::OpenSSLError());
  }
  std::unique_ptr<SSL, SSLFree> ssl(SSL_new(sctx.get()));
  if (!ssl) return base::New(keys::OpenSSLError());
  // The name sent to the server falls back to the target's host, while the name checked later does
  // not. Addresses are left out because SNI carries DNS names only.
  std::string sni = s.serverName.empty() ? host : s.serverName;
  if (!sni.empty() && !IsIP(sni)) SSL_set_tlsext_host_name(ssl.get(), sni.c_str());
  SSL_set_fd(ssl.get(), fd.get());
  while (true) {
    // SSL_get_error looks at the thread's error queue as well as at r, so an entry left from an
    // earlier call could turn a plain WANT_READ into a failure.
    ERR_clear_error();
    int r = SSL_connect(ssl.get());
    if (r == 1) break;
    int e = SSL_get_error(ssl.get(), r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      // The socket is non-blocking, so an unfinished handshake comes here. The wait must match the
      // direction OpenSSL asked for; SSL_connect then goes on from where it stopped.
      if (auto err = WaitFd(ctx, fd.get(), e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, wakeFd)) return err;
      continue;
    }
    if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
      return base::New(errno ? std::string("tls: ") + std::strerror(errno) : "tls: connection closed during handshake");
    return base::New("tls: " + keys::OpenSSLError());
  }

  tlsState st;
  st.version = SSL_version(ssl.get());
  st.versionName = VersionName(st.version);
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl.get()))
    if (const char* n = SSL_CIPHER_standard_name(c)) st.cipher = n;
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl.get()))
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      X509* x = sk_X509_value(chain, i);
      X509_up_ref(x);
      st.chain.emplace_back(x);
    }
  (void)SSL_shutdown(ssl.get());
  // The SSL object goes first because it still refers to the descriptor. Release then gives up
  // ownership, so that close runs once and its result can be checked.
  ssl.reset();
  if (::close(fd.Release()) != 0) return base::Errorf("close: %s", std::strerror(errno));
  return st;
}

// Failures from Handshake become a DialError, while a bad target gives a plain error. Parse errors
// quote the target through MaskTarget, and dial errors quote just host and port.
base::Result<tlsState> dialTLS(const base::Context& ctx, const std::string& target, const tlsSettings& s) {
  std::string shown = MaskTarget(target);
  auto u = x509::URL::Parse(target);
  if (!u.ok()) return base::Errorf("error parsing %q: %w", shown, u.error());
  if (u->Scheme.empty()) return base::Errorf("error parsing %q: scheme is empty", shown);
  if (u->Host.empty()) return base::Errorf("error parsing %q: host is empty", shown);
  std::string host = u->Hostname();
  std::string port = u->Port().empty() ? "443" : u->Port();
  std::string address = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  auto st = Handshake(ctx, host, port, s);
  if (!st.ok())
    return base::MakeError<DialError>(base::Sprintf("error dialing %q: %v", address, st.error()), st.error());
  return st;
}

// Verifies the leaf against the roots with the served intermediates, the
// name and the time; the verifier's reason, or none.
base::Error Verify(const tlsState& st, const tlsSettings& s, base::Time now) {
  // Needs a non-empty chain, since chain[0] is read as the leaf; checkTLS returns earlier when the
  // server sent none.
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  for (const auto& r : s.roots) X509_STORE_add_cert(store.get(), r.get());
  ChainPtr untrusted(sk_X509_new_null());
  // Starts at 1 because the leaf is passed to the context separately. The served certificates can
  // only help to build a path; trust comes from the store alone.
  for (size_t i = 1; i < st.chain.size(); ++i) {
    X509_up_ref(st.chain[i].get());
    sk_X509_push(untrusted.get(), st.chain[i].get());
  }
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> vctx(X509_STORE_CTX_new());
  if (!X509_STORE_CTX_init(vctx.get(), store.get(), st.chain[0].get(), untrusted.get()))
    return base::New(keys::OpenSSLError());
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(vctx.get());
  // Without this the verifier would use the system's current time and could disagree with the
  // checker's clock.
  X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(now));
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (!s.serverName.empty()) {
    if (IsIP(s.serverName))
      X509_VERIFY_PARAM_set1_ip_asc(param, s.serverName.c_str());
    else
      X509_VERIFY_PARAM_set1_host(param, s.serverName.c_str(), s.serverName.size());
  }
  if (X509_verify_cert(vctx.get()) == 1) return {};
  int code = X509_STORE_CTX_get_error(vctx.get());
  ERR_clear_error();
  return base::Errorf("x509: %s", X509_verify_cert_error_string(code));
}

// Used when no roots are set. The OpenSSL calls return 1 for a match, 0 for none and a negative
// number on error, so anything but 1 is a refusal.
base::Error CheckHost(X509* leaf, const std::string& name) {
  int ok = IsIP(name) ? X509_check_ip_asc(leaf, name.c_str(), 0)
                      : X509_check_host(leaf, name.c_str(), name.size(), 0, nullptr);
  if (ok == 1) return {};
  return base::Errorf("x509: certificate is not valid for %q", name);
}

}  // namespace

// Turns the end of the context into a readable descriptor, so that poll can wait for it beside a
// socket. If eventfd fails, nothing is subscribed and the destructor has nothing to undo.
Waker::Waker(const base::Context& ctx) : ctx_(ctx), fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  int f = fd_.get();
  if (f < 0) return;
  sub_ = ctx.Done().Subscribe([f] {
    // WaitFd polls this descriptor without reading it, so after one write it stays readable for
    // later waits too.
    uint64_t one = 1;
    (void)!::write(f, &one, sizeof one);
  });
}

Waker::~Waker() {
  // Runs before the member fd_ is destroyed, so the callback is removed while the descriptor it
  // writes to is still open.
  if (fd_) ctx_.Done().Unsubscribe(sub_);
}

// Waits until fd is ready for the events, the deadline passes or the
// context ends (the wake descriptor turns readable).
base::Error WaitFd(const base::Context& ctx, int fd, short events, int wake) {
  while (true) {
    // A wake-up does not return by itself: the loop comes back here and the context says why it
    // ended.
    if (ctx.IsDone()) return ctx.Err();
    int timeout = -1;
    if (auto dl = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - std::chrono::steady_clock::now());
      // The count is cut to whole milliseconds, so one is added to keep poll from returning just
      // before the deadline and spinning: 2.7 ms left gives 3. A deadline long past gives 0 and
      // not a negative value, which poll takes as no limit.
      timeout = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left.count() + 1, INT_MAX)));
    }
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("poll: %s", std::strerror(errno));
    }
    // Errors and hang-ups count as ready too; the caller learns of them from SO_ERROR or its next
    // SSL_connect.
    if (fds[0].revents) return {};
    if (n == 0 && ctx.Deadline() && std::chrono::steady_clock::now() >= *ctx.Deadline())
      return base::DeadlineExceeded;
  }
}

// Tries the addresses in the resolver's order and returns the first socket that connects, still
// non-blocking, which the handshake loop relies on. If none connects, the last recorded connect
// error is returned.
base::Result<base::UniqueFd> ConnectTCP(const base::Context& ctx, const std::string& host,
                                        const std::string& port, int wakeFd) {
  // c-ares, not getaddrinfo: a name server that never answers must not
  // hold the check past its limit or a stop.
  KLEV_ASSIGN_OR_RETURN(resolver::Answer answer, resolver::Lookup(ctx, host, port));

  base::UniqueFd fd;
  base::Error connectErr;
  for (const resolver::Address& ai : answer.addresses) {
    base::UniqueFd c(::socket(ai.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!c) continue;
    if (::connect(c.get(), ai.sa(), ai.len) != 0) {
      if (errno != EINPROGRESS) {
        connectErr = base::Errorf("connect: %s", std::strerror(errno));
        continue;
      }
      // A failed wait ends the whole attempt instead of moving to the next address, since the
      // deadline and the cancellation apply to all of them.
      if (auto err = WaitFd(ctx, c.get(), POLLOUT, wakeFd)) return err;
      int soerr = 0;
      socklen_t len = sizeof soerr;
      // Writable means only that the connect has finished; SO_ERROR says whether it worked.
      getsockopt(c.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) {
        connectErr = base::Errorf("connect: %s", std::strerror(soerr));
        continue;
      }
    }
    fd = std::move(c);
    break;
  }
  if (!fd) return connectErr ? connectErr : base::New("connect: no address");
  return fd;
}

// True once no more than a third of the lifetime is left. For a three-hour certificate two hours
// in, 3600 s remain and a third is 3600 s, so it is due; a second earlier 3601 s remain and it is
// not. After expiry the remainder is negative, which is due as well.
bool Due(base::Time notBefore, base::Time notAfter, base::Time now) {
  // In seconds first, so that far-off times cannot overflow, then in
  // nanoseconds saturated at the largest duration.
  auto span = [](base::Time a, base::Time b) -> int64_t {
    using namespace std::chrono;
    int64_t s = duration_cast<seconds>(b.time_since_epoch()).count() -
                duration_cast<seconds>(a.time_since_epoch()).count();
    // 9223372036 s, about 292 years, is the most whole seconds that fit into int64_t as
    // nanoseconds. When both spans saturate the answer is false, as the maximum is more than its
    // third.
    constexpr int64_t kMax = INT64_MAX / 1000000000;
    if (s > kMax) return INT64_MAX;
    if (s < -kMax) return INT64_MIN;
    return s * 1000000000;
  };
  int64_t lifetime = span(notBefore, notAfter);
  int64_t remaining = span(now, notAfter);
  return remaining <= lifetime / 3;
}

std::string FormatReasonTime(base::Time t, bool local) {
  return base::FormatRFC3339(t, local ? base::LocalOffsetSeconds(t) : 0);
}

::corvane::EndpointHealth Checker::checkTLS(const base::Context& ctx, const slog::Logger& log,
                                            const std::string& id, const ::corvane::Probe& probe,
                                            const Options& o) const {
  // The order decides which reason is reported, since the first failure returns: files, dial,
  // empty chain, validity, then chain and name, and last the expiry warning.
  tlsSettings s;
  s.clk = o.clk;
  s.serverName = probe.server_name();
  if (!probe.root_file().empty()) {
    auto pem = base::ReadFile(probe.root_file());
    if (!pem.ok()) {
      log.Warn("failed reading root file", "path", probe.root_file(), logware::Error(pem.error()));
      return newHealthReportError(
          id, ::corvane::TLS,
          base::Errorf("failed reading root file at %q: %w", probe.root_file(), UnwrapOnce(pem.error())), o);
    }
    s.haveRoots = true;
    s.roots = ReadRoots(*pem);
  }
  if (!probe.crt_file().empty() && !probe.key_file().empty()) {
    // Loaded here so that a bad pair is reported before any dial.
    std::unique_ptr<SSL_CTX, SSLCtxFree> check(SSL_CTX_new(TLS_client_method()));
    base::Error err;
    if (!check || SSL_CTX_use_certificate_chain_file(check.get(), probe.crt_file().c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(check.get(), probe.key_file().c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(check.get()) != 1)
      err = base::New("tls: " + keys::OpenSSLError());
    if (err) {
      log.Warn("failed loading x509 key pair", "certificate", probe.crt_file(), "key", probe.key_file(),
               logware::Error(err));
      return newHealthReportError(id, ::corvane::TLS,
                                  base::Errorf("failed reading key pair at (%q, %q): %w", probe.crt_file(),
                                               probe.key_file(), err),
                                  o);
    }
    s.certFile = probe.crt_file();
    s.keyFile = probe.key_file();
  }

  // Certificate times are whole seconds. Floored, half a second past notAfter still equals
  // notAfter and passes as valid, so both ends of the period are included.
  base::Time now = std::chrono::floor<std::chrono::seconds>(o.clk->Now());
  ::corvane::EndpointHealth h = StartReport(id, ::corvane::TLS, now);
  auto* r = h.mutable_endpoint();
  auto fail = [&](std::string reason) { return Fail(h, std::move(reason)); };

  auto st = dialTLS(ctx, probe.target(), s);
  if (!st.ok()) return fail(st.error().Message());
  r->set_tls_version(static_cast<uint32_t>(st->version));
  r->set_details(nlohmann::json{{"tlsVersion", st->versionName}, {"cipherSuite", st->cipher}}.dump());
  if (st->chain.empty()) return fail("the server sent no certificate");
  X509* leaf = st->chain[0].get();
  base::Time notBefore = AsTime(X509_get0_notBefore(leaf));
  base::Time notAfter = AsTime(X509_get0_notAfter(leaf));
  auto* cert = r->mutable_certificate();
  cert->set_type(::corvane::X509);
  cert->set_serial_number(Serial(leaf));
  cert->mutable_not_before()->set_seconds(std::chrono::system_clock::to_time_t(notBefore));
  cert->mutable_not_after()->set_seconds(std::chrono::system_clock::to_time_t(notAfter));

  // Checked before Verify, which would also refuse such a certificate but with the verifier's text
  // instead of the date.
  if (now < notBefore)
    return fail(base::Sprintf("the certificate is not valid: notBefore is %s", FormatReasonTime(notBefore, false)));
  if (notAfter < now)
    return fail(base::Sprintf("the certificate is expired: notAfter is %s", FormatReasonTime(notAfter, false)));
  // A root set brings the full check of chain, purpose and, if given, name. A server name alone is
  // compared with the leaf without any trust decision.
  if (s.haveRoots) {
    if (auto err = Verify(*st, s, now)) return fail(base::Sprintf("the certificate verification failed: %v", err));
  } else if (!s.serverName.empty()) {
    if (auto err = CheckHost(leaf, s.serverName))
      return fail(base::Sprintf("the certificate verification failed: %v", err));
  }
  // Reached only when the checks above passed, so a warning never hides an error. The reason ends
  // in a space, which the table test expects.
  if (Due(notBefore, notAfter, now)) {
    r->set_status(::corvane::WARNING);
    r->set_reason(base::Sprintf("the certificate will expire soon: expires in %s, notAfter is %s ",
                                base::FormatDuration(notAfter - now), FormatReasonTime(notAfter, false)));
  }
  return h;
}

}  // namespace klev::health

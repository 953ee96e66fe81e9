/*
 * Keeps an agent logged in to its control plane over gRPC. A login fetches the root certificate
 * over an unverified connection and accepts it by fingerprint, sends a certificate request with a
 * token over a server-verified connection, and then opens the service connection with the issued
 * certificate. A renewer later calls back into renew(), which reuses the key, request and root
 * kept from that login. The session is guarded by mu_: a login builds the new one first, swaps it
 * in under the lock and releases the old one after unlocking, because a renewal takes the same
 * lock.
 */
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/support/client_interceptor.h>
#include <openssl/bn.h>
#include <openssl/sha.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fold.h"
#include "base/format.h"
#include "base/hex.h"
#include "crypto/fingerprint/fingerprint.h"
#include "crypto/pemutil/pem.h"
#include "crypto/randutil/randutil.h"
#include "internal/buildinfo/buildinfo.h"
#include "pkg/attester/attester.h"
#include "pkg/client/internal.h"
#include "pkg/environment/sysinfo.h"
#include "vistrolix/logware/logware.h"

namespace klev::client {

namespace {

// NewContext stores and FromContext reads under this one key, so both must keep using it.
const base::ContextKey<std::shared_ptr<Client>> kClientKey{"client"};

// Adds the dial's fixed metadata to every call, unary and streaming alike.
class metadataInterceptor final : public grpc::experimental::Interceptor {
 public:
  explicit metadataInterceptor(
      std::shared_ptr<const std::vector<std::pair<std::string, std::string>>> pairs)
      : pairs_(std::move(pairs)) {}
  // Called at several points of a call's life, and only the one before the initial metadata goes
  // out is of interest. Proceed must run at every point, or the call would hang there.
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(
            grpc::experimental::InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      auto* md = methods->GetSendInitialMetadata();
      // The metadata is a multimap, so these pairs are added beside entries of the same name and
      // do not replace them.
      for (const auto& [k, v] : *pairs_) md->insert({k, v});
    }
    methods->Proceed();
  }

 private:
  std::shared_ptr<const std::vector<std::pair<std::string, std::string>>> pairs_;
};

class metadataInterceptorFactory final
    : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit metadataInterceptorFactory(
      std::shared_ptr<const std::vector<std::pair<std::string, std::string>>> pairs)
      : pairs_(std::move(pairs)) {}
  grpc::experimental::Interceptor* CreateClientInterceptor(
      grpc::experimental::ClientRpcInfo*) override {
    // gRPC asks for one interceptor per call and deletes it when the call ends. The pairs are
    // shared, so they are computed once per dial and not once per call.
    return new metadataInterceptor(pairs_);
  }

 private:
  std::shared_ptr<const std::vector<std::pair<std::string, std::string>>> pairs_;
};

std::string UserAgent() { return "klev-agent-plugin/" + buildinfo::Version(); }

// True for an empty string as well. The cast matters because isspace is undefined for negative
// values, which a plain char above 0x7f may be.
bool OnlySpace(std::string_view s) {
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

// The login key as the TLS record holds it: every client handshake signs
// once, and gRPC has no per-handshake callback, so the signature is where
// a presented certificate shows.
class handshakeSigner final : public keys::Signer {
 public:
  handshakeSigner(std::shared_ptr<keys::Signer> key, slog::Logger logger, std::string serial,
                  base::Time notAfter)
      : key_(std::move(key)),
        logger_(std::move(logger)),
        serial_(std::move(serial)),
        notAfter_(notAfter) {}
  keys::PublicKey Public() const override { return key_->Public(); }
  base::Result<keys::Bytes> Sign(std::span<const uint8_t> digest,
                                 const keys::SignerOpts& opts) override {
    // Logs only after a successful signature, so a key that fails leaves no line claiming that the
    // certificate was presented.
    auto sig = key_->Sign(digest, opts);
    if (sig.ok()) {
      logger_.Info("presenting control plane client certificate for handshake",
                   slog::String("cert.serialNumber", serial_),
                   slog::Time("cert.notAfter", notAfter_));
    }
    return sig;
  }

 private:
  std::shared_ptr<keys::Signer> key_;
  slog::Logger logger_;
  std::string serial_;
  base::Time notAfter_;
};

void LogCertificate(const slog::Logger& logger, std::string_view msg,
                    const tlsutil::Certificate& cert) {
  logger.Info(msg, slog::String("cert.serialNumber", serialNumber(cert.Leaf())),
              slog::Time("cert.notBefore", cert.NotBefore()),
              slog::Time("cert.notAfter", cert.NotAfter()),
              slog::Duration("cert.lifetime", cert.NotAfter() - cert.NotBefore()));
}

}  // namespace

// Gives the serial in decimal, so a serial of bytes 01 00 reads "256". A null certificate or a
// failed conversion yields "<nil>", which lets callers log the result without checking it. The
// decimal text is OpenSSL's allocation and is copied before being freed.
std::string serialNumber(X509* cert) {
  const ASN1_INTEGER* serial = cert ? X509_get0_serialNumber(cert) : nullptr;
  if (!serial) return "<nil>";
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  if (!bn) return "<nil>";
  char* dec = BN_bn2dec(bn);
  std::string out = dec ? dec : "<nil>";
  OPENSSL_free(dec);
  BN_free(bn);
  return out;
}

// Zero and negative durations both become zero, which login() takes as "send no duration" and so
// leaves the lifetime to the server.
Option WithCertificateDuration(base::Duration d) {
  return [d](Options& o) { o.certDuration = d > base::Duration::zero() ? d : base::Duration{0}; };
}

std::shared_ptr<Client> New(std::string target, std::string fingerprint,
                            std::string permanentIdentifier, std::shared_ptr<keys::Signer> signer,
                            TokenGenerator generateToken, slog::Logger logger,
                            const std::vector<Option>& opts) {
  Options o;
  // Applied in order, so when two options set the same field the later one wins.
  for (const auto& opt : opts) opt(o);
  return std::make_shared<clientImpl>(std::move(target), std::move(fingerprint),
                                      std::move(permanentIdentifier), std::move(signer),
                                      std::move(generateToken), std::move(logger), o);
}

base::Context NewContext(const base::Context& ctx, std::shared_ptr<Client> c) {
  return base::WithValue(ctx, kClientKey, std::move(c));
}

std::pair<std::shared_ptr<Client>, bool> FromContext(const base::Context& ctx) {
  const auto* c = ctx.Value(kClientKey);
  // A context without a client and one that carries a null client look the same to the caller:
  // null and false.
  if (!c || !*c) return {nullptr, false};
  return {*c, true};
}

// --- dialling ------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> bootMetadata(const base::Context& ctx) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.emplace_back("x-booted-at", base::FormatRFC3339(buildinfo::BootedAt()));
  auto info = environment::getInfo(ctx, true);
  // The host's boot time is optional. If the lookup fails or has no value, the header is left out
  // and the dial goes on without an error.
  if (info.ok() && info->Facts.BootTime)
    pairs.emplace_back("x-host-booted-at", base::FormatRFC3339(*info->Facts.BootTime));
  return pairs;
}

// Builds a channel but does not wait for a connection: gRPC connects when it is first needed, so
// an unreachable target shows up in the first call and not here. Settings made below override the
// same keys in extra, and its other arguments are kept.
base::Result<std::shared_ptr<grpc::Channel>> dialContext(
    const base::Context& ctx, const std::string& target,
    const std::shared_ptr<grpc::ChannelCredentials>& creds, const grpc::ChannelArguments* extra) {
  if (!creds) return base::New("no transport credentials");
  grpc::ChannelArguments args = extra ? *extra : grpc::ChannelArguments();
  args.SetUserAgentPrefix(UserAgent());
  // After 30 s without traffic a ping is sent, and if 15 s pass without an answer the connection
  // is dropped, so a dead peer is noticed after about 45 s.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 30000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 15000);
  // Together these two keep the pings going on an idle connection: the first allows them with no
  // call open, and the zero lifts gRPC's limit on pings sent without data.
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // gRPC's own multiplier (1.6) and jitter (0.2) complete the back-off.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 1000);
  // Before jitter the waits grow as 1 s, 1.6 s, 2.56 s and so on. The ninth would be about 43 s
  // and is cut to 30 s.
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 30000);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 20000);  // the minimum connect time
  auto pairs =
      std::make_shared<const std::vector<std::pair<std::string, std::string>>>(bootMetadata(ctx));
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> chain;
  chain.push_back(std::make_unique<metadataInterceptorFactory>(pairs));
  auto channel = grpc::experimental::CreateCustomChannelWithInterceptors(target, creds, args,
                                                                          std::move(chain));
  if (!channel) return base::Errorf("failed creating channel to %q", target);
  return channel;
}

// The roots of the unverified connection: a self-signed certificate no
// server presents (its key was discarded). Nothing is verified against it,
// but gRPC, given no roots, loads and keeps the system's whole set for the
// life of the process.
constexpr const char* kUnverifiedRoots =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBoTCCAUegAwIBAgIUBg28X9OptsKxJz+z6DmVzmxWcwIwCgYIKoZIzj0EAwIw\n"
    "JTEjMCEGA1UEAwwaa2xldi1hZ2VudCB1bnZlcmlmaWVkIHBlZXIwIBcNMjYxMjE3\n"
    "MTgwNzQyWhgPMjEyNjExMjMxODA3NDJaMCUxIzAhBgNVBAMMGmtsZXYtYWdlbnQg\n"
    "dW52ZXJpZmllZCBwZWVyMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEQpiU+Tmk\n"
    "Lrjco45Qrhj78hu0b47RTgY10ZWC0hvpvTkSv6AgDyqBFyhuU3Oclm8m1rRGrLaU\n"
    "CG9X75xJtYyl/qNTMFEwHQYDVR0OBBYEFPSIxJJXE6SRLgxUhdttkhLg/ac/MB8G\n"
    "A1UdIwQYMBaAFPSIxJJXE6SRLgxUhdttkhLg/ac/MA8GA1UdEwEB/wQFMAMBAf8w\n"
    "CgYIKoZIzj0EAwIDSAAwRQIgarzzMHc8hYaOjBr/lTh2BBfvAUPIfl5RhkYMZIea\n"
    "aasCIQCkjIffKY1Nbxm/Y4SCHj9f14g0F96gmCBVK8mpglJ8aw==\n"
    "-----END CERTIFICATE-----\n";

// Credentials that accept whatever certificate the server shows. getCertPool uses them for a
// single call, the root fetch, and the fingerprint comparison in rootFromResponse decides whether
// the answer is accepted. Login tokens travel over verifiedCredentials instead.
std::shared_ptr<grpc::ChannelCredentials> unverifiedCredentials() {
  grpc::experimental::TlsChannelCredentialsOptions o;
  o.set_certificate_provider(
      std::make_shared<grpc::experimental::StaticDataCertificateProvider>(kUnverifiedRoots));
  o.watch_root_certs();
  o.set_verify_server_certs(false);
  o.set_check_call_host(false);
  // Set explicitly because gRPC falls back to its host name verifier when none is given.
  o.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
  return grpc::experimental::TlsCredentials(o);
}

base::Result<std::shared_ptr<grpc::ChannelCredentials>> verifiedCredentials(
    const tlsutil::CertPool& pool) {
  KLEV_ASSIGN_OR_RETURN(std::string roots, pool.PEM());
  grpc::experimental::TlsChannelCredentialsOptions o;
  o.set_certificate_provider(
      std::make_shared<grpc::experimental::StaticDataCertificateProvider>(roots));
  o.watch_root_certs();
  // No verifier is set here, so gRPC's default host name check applies on top of the chain check
  // against the pool's roots.
  o.set_verify_server_certs(true);
  auto creds = grpc::experimental::TlsCredentials(o);
  if (!creds) return base::New("failed creating gRPC TLS credentials");
  return creds;
}

// --- root of trust -------------------------------------------------------------

base::Result<std::shared_ptr<const tlsutil::CertPool>> rootFromResponse(
    const std::string& pem, const std::string& fingerprint) {
  // Only the first CERTIFICATE block without headers is considered. Other blocks are skipped, but
  // a parse failure or a wrong fingerprint in that one ends the search with an error, so a bundle
  // whose second certificate would match is still refused.
  std::string_view rest = pem;
  while (true) {
    auto [block, after] = pemutil::Decode(rest);
    if (!block) break;
    rest = after;
    if (block->type != "CERTIFICATE" || !block->headers.empty()) continue;
    std::span<const uint8_t> der(block->bytes.data(), block->bytes.size());
    auto cert = tlsutil::ParseCertificateDER(der);
    if (!cert.ok()) return base::Errorf("error parsing certificate: %w", cert.error());
    uint8_t sum[SHA256_DIGEST_LENGTH];
    SHA256(der.data(), der.size(), sum);
    // Dashes count here, unlike in the CA's root fetch.
    std::string hex =
        ::klev::fingerprint::Fingerprint(sum, ::klev::fingerprint::Encoding::kHexFingerprint);
    // Only ASCII case is ignored, so "AB12" equals "ab12" while any separator makes a difference.
    // An empty configured fingerprint refuses the certificate; it does not switch the check off.
    if (fingerprint.empty() || !base::EqualFoldASCII(hex, fingerprint))
      return base::New("error verifying certificate: SHA256 fingerprint does not match");
    auto pool = std::make_shared<tlsutil::CertPool>();
    pool->AddCert(*cert);
    return std::shared_ptr<const tlsutil::CertPool>(pool);
  }
  return base::New("error getting root certificate: certificate not found");
}

// --- login responses -------------------------------------------------------------

base::Result<std::shared_ptr<const tlsutil::Certificate>> parseClientCertificate(
    const ::corvane::LoginResponse& resp, const std::shared_ptr<keys::Signer>& key,
    const slog::Logger& logger) {
  // DER certificates in the order they are presented: the leaf first, then the issuers as the
  // response lists them.
  std::vector<keys::Bytes> chain;
  auto [leafBlock, rest] = pemutil::Decode(resp.pem_certificate());
  // The leaf field must hold exactly one PEM block. White space may follow it, but a second block
  // or any other trailing text is refused.
  if (!leafBlock || !OnlySpace(rest))
    return base::New("error decoding login response: pemCertificate should not be empty");
  if (leafBlock->type != "CERTIFICATE")
    return base::New("error decoding login response: pemCertificate is not a certificate");
  keys::Bytes leafDER(leafBlock->bytes.data(), leafBlock->bytes.data() + leafBlock->bytes.size());
  auto leaf = tlsutil::ParseCertificateDER(leafDER);
  if (!leaf.ok()) return base::Errorf("error parsing pemCertificate: %w", leaf.error());
  chain.push_back(std::move(leafDER));

  std::string_view chainText = resp.pem_certificate_chain();
  while (true) {
    auto [block, after] = pemutil::Decode(chainText);
    // Reached at the end of the bundle, and also at once when the text has no PEM block at all.
    // The size check after the loop catches that second case.
    if (!block) break;
    chainText = after;
    if (block->type != "CERTIFICATE")
      return base::New(
          "error decoding login response: pemCertificateChain is not a certificate bundle");
    keys::Bytes der(block->bytes.data(), block->bytes.data() + block->bytes.size());
    if (auto c = tlsutil::ParseCertificateDER(der); !c.ok())
      return base::Errorf("error parsing login response: %w", c.error());
    chain.push_back(std::move(der));
  }
  // The leaf is already in the chain, so fewer than two entries means that the response brought no
  // issuer.
  if (chain.size() < 2)
    return base::New("error decoding login response: pemCertificateChain should not be empty");

  // The certificate gets the wrapped key, so each handshake that signs with it is logged with this
  // leaf's serial and expiry.
  auto signer = std::make_shared<handshakeSigner>(key, logger, serialNumber(leaf->get()),
                                                  tlsutil::CertificateNotAfter(leaf->get()));
  return tlsutil::Certificate::New(std::move(chain), std::move(signer));
}

// --- the client ------------------------------------------------------------------

clientImpl::clientImpl(std::string target, std::string fingerprint,
                       std::string permanentIdentifier, std::shared_ptr<keys::Signer> signer,
                       TokenGenerator generateToken, slog::Logger logger, Options options)
    : target_(std::move(target)),
      fingerprint_(std::move(fingerprint)),
      permanentIdentifier_(std::move(permanentIdentifier)),
      generateToken_(std::move(generateToken)),
      signer_(std::move(signer)),
      certDuration_(options.certDuration),
      logger_(std::move(logger)),
      renewerOptions_(std::move(options.renewerOptions)) {}

namespace {

// Set while a renewal callback runs on this thread (the renewer's timer,
// or a handshake or the feed that found the certificate expired).
thread_local int renewalDepth = 0;

// The releases that cannot run on a renewal's own thread, each on a thread
// of its own: a release joins the threads of earlier ones that have ended,
// and the process's end joins the rest. The release's owner (a client
// being destroyed inside its own renewal) may be gone before the release
// ends, so the threads belong to the process.
class ReleaseThreads {
 public:
  // The entries are swapped out first so that the joins happen without the lock. An exit of the
  // process can therefore wait here for a release that is still running.
  ~ReleaseThreads() {
    std::vector<Entry> all;
    {
      std::lock_guard lock(mu_);
      all.swap(entries_);
    }
    for (auto& e : all) e.thread.join();
  }

  // Starts fn on a new thread and returns without waiting for it. Threads found finished are taken
  // off the list under the lock and joined after it, so the list does not grow with every release.
  void Run(std::function<void()> fn) {
    std::vector<Entry> ended;
    {
      std::lock_guard lock(mu_);
      for (auto it = entries_.begin(); it != entries_.end();) {
        if (*it->done) {
          ended.push_back(std::move(*it));
          it = entries_.erase(it);
        } else {
          ++it;
        }
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      entries_.push_back({std::thread([fn = std::move(fn), done] {
                            // The flag is set as the thread's last step, so joining an entry that
                            // shows it takes next to no time. It is shared between the thread and
                            // its entry because entries move within the vector.
                            fn();
                            *done = true;
                          }),
                          done});
    }
    for (auto& e : ended) e.thread.join();
  }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_
};

// Created by the first release that needs it and destroyed at process exit, which is when the
// remaining threads are joined.
ReleaseThreads& releaseThreads() {
  static ReleaseThreads threads;
  return threads;
}

}  // namespace

void releaseOutsideRenewal(std::shared_ptr<tlsutil::Renewer> renewer, std::shared_ptr<serviceConnection> conn);

// The order matters: the renewer is stopped first so that it starts no more timed renewals, then
// the feed gives up its reference, and only then is ours dropped. Either argument may be null, as
// for a client that never logged in.
void releaseConnection(std::shared_ptr<tlsutil::Renewer> renewer, std::shared_ptr<serviceConnection> conn) {
  if (renewer) renewer->Stop();
  // The feed holds the renewer too; once both are gone the renewer's
  // destructor waits for a renewal under way, which may still use the
  // connection it copied.
  if (conn) conn->feed.reset();
  renewer.reset();
}

// This can run on a renewal's own thread: the callback holds a strong reference while it works,
// and that may turn out to be the last one. Session members are moved out under the lock and
// released after it.
clientImpl::~clientImpl() {
  stopPollers();
  std::shared_ptr<tlsutil::Renewer> renewer;
  std::shared_ptr<serviceConnection> conn;
  {
    std::unique_lock lock(mu_);
    renewer = std::move(renewer_);
    conn = std::move(conn_);
  }
  releaseOutsideRenewal(std::move(renewer), std::move(conn));
}

// Takes over both references and drops them where waiting for a renewal cannot deadlock. On an
// ordinary thread that is right here, so the caller may block until a renewal under way has
// finished.
void releaseOutsideRenewal(std::shared_ptr<tlsutil::Renewer> renewer, std::shared_ptr<serviceConnection> conn) {
  if (renewalDepth == 0) {
    releaseConnection(std::move(renewer), std::move(conn));
    return;
  }
  // Released inside a renewal callback: the renewer (and the feed, whose
  // task may be this one) cannot be destroyed by the call they are waiting
  // for, so another task releases them once it returns.
  releaseThreads().Run([renewer = std::move(renewer), conn = std::move(conn)]() mutable {
    releaseConnection(std::move(renewer), std::move(conn));
  });
}

// Returns a counted reference, so the renewer stays alive for the caller even if another login
// replaces it meanwhile.
std::shared_ptr<tlsutil::Renewer> clientImpl::renewer() const {
  std::shared_lock lock(mu_);
  return renewer_;
}

// Null until a login has succeeded. The reference may outlive a reconnect, in which case it still
// names the earlier channel.
std::shared_ptr<grpc::Channel> clientImpl::serviceChannel() const {
  std::shared_lock lock(mu_);
  return conn_ ? conn_->channel : nullptr;
}

base::Result<std::shared_ptr<const tlsutil::CertPool>> clientImpl::getCertPool(
    const base::Context& ctx) {
  // A fresh unverified channel for each fetch, dropped on return. The root is fetched anew for
  // every login, registration and ping and is not cached here.
  KLEV_ASSIGN_OR_RETURN(auto channel, dialContext(ctx, target_, unverifiedCredentials()));
  auto stub = ::corvane::Corvane::NewStub(channel);
  ::corvane::GetRootCertificateRequest req;
  req.set_fingerprint(fingerprint_);
  ::corvane::GetRootCertificateResponse resp;
  if (auto err = invoke(ctx, [&](grpc::ClientContext* cc) {
        return stub->GetRootCertificate(cc, req, &resp);
      }))
    return base::Errorf("error getting root certificate: %w", err);
  return rootFromResponse(resp.pem_certificate(), fingerprint_);
}

base::Error clientImpl::Ping(const base::Context& ctx) {
  // A service that cannot be reached yet is retried until the context
  // ends: Ping reports success, a root-trust error or the context's error.
  std::shared_ptr<const tlsutil::CertPool> pool;
  while (true) {
    auto p = getCertPool(ctx);
    if (p.ok()) {
      pool = *p;
      break;
    }
    grpc::StatusCode code = Code(p.error());
    // Checked before the status code, because a context that has ended makes the fetch itself
    // fail. The caller should then get the context's error and not the failed call's.
    if (ctx.IsDone()) return ctx.Err();
    // Just these two codes mean "not reachable yet". Anything else, such as a fingerprint that
    // does not match, would not improve by waiting and is returned at once.
    if (code != grpc::StatusCode::UNAVAILABLE && code != grpc::StatusCode::DEADLINE_EXCEEDED)
      return p.error();
    if (ctx.Sleep(std::chrono::milliseconds(250))) return ctx.Err();
  }
  KLEV_ASSIGN_OR_RETURN(auto creds, verifiedCredentials(*pool));
  grpc::ChannelArguments args;
  args.SetUserAgentPrefix(UserAgent());
  auto channel = grpc::CreateCustomChannel(target_, creds, args);
  while (!ctx.IsDone()) {
    // Passing true asks an idle channel to connect. No call is ever made on it, so without this it
    // would stay idle and Ping would wait until the context ended.
    grpc_connectivity_state state = channel->GetState(true);
    if (state == GRPC_CHANNEL_READY) return {};
    // Short waits, so that a cancellation is seen soon.
    auto wait = std::chrono::system_clock::now() + std::chrono::milliseconds(200);
    // The context's deadline is on the steady clock while gRPC waits on the system clock, so only
    // the time left is carried over. With 50 ms left the wait is 50 ms and not 200.
    if (auto dl = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::system_clock::duration>(
          *dl - std::chrono::steady_clock::now());
      wait = std::min(wait, std::chrono::system_clock::now() + left);
    }
    channel->WaitForStateChange(state, wait);
  }
  return ctx.Err();
}

base::Result<std::pair<std::shared_ptr<keys::Signer>, keys::Bytes>>
clientImpl::getCertificateRequest(std::string* made) {
  // Without a signer that can create keys, the client's own key signs the request and name stays
  // empty, which tells dropLoginKey that there is nothing to delete.
  std::shared_ptr<keys::Signer> key = signer_;
  std::string name;
  if (auto* creator = dynamic_cast<attester::CreateSignerAttester*>(signer_.get())) {
    auto salt = randutil::Salt(4);
    if (!salt.ok()) return base::Errorf("failed generating signer name: %w", salt.error());
    // A random suffix gives each login a key of its own beside those of earlier logins. Salt bytes
    // 01 23 45 67 give "klev-agent-mc-01234567".
    name = "klev-agent-mc-" + base::Hex(*salt);
    KLEV_ASSIGN_OR_RETURN(key, creator->CreateSigner(name));
  }
  auto csr = attester::CreateCertificateRequest(permanentIdentifier_, {}, key);
  if (!csr.ok()) {
    // The caller learns the name only on success, so a key whose request failed has to be deleted
    // here.
    dropLoginKey(name);
    return csr.error();
  }
  if (made) *made = name;
  return std::make_pair(key, csr->Raw);
}

// Deletes a key made by getCertificateRequest, given the name it reported. A failed deletion is
// only logged, so it never hides the login's own result.
void clientImpl::dropLoginKey(const std::string& made) {
  if (made.empty()) return;
  auto* creator = dynamic_cast<attester::CreateSignerAttester*>(signer_.get());
  if (!creator) return;
  // Not the login's context: it may be the one that ended the login.
  if (base::Error err = creator->DeleteSigner(base::Background(), made))
    logger_.Warn("failed deleting an unused login key", "name", made, logware::Error(err));
}

// The server is verified against the fetched root, but no client certificate is presented: the
// token in the request is what identifies the agent on this connection.
base::Result<std::shared_ptr<grpc::Channel>> clientImpl::dialTokenConnection(
    const base::Context& ctx, const std::shared_ptr<const tlsutil::CertPool>& pool) {
  KLEV_ASSIGN_OR_RETURN(auto creds, verifiedCredentials(*pool));
  return dialContext(ctx, target_, creds);
}

// Sends one login request over whichever connection the stub belongs to and turns the answer into
// a certificate with its TLS settings. A first login passes a token and the registration; a
// renewal over the service connection passes an empty token and no registration, since the client
// certificate already speaks for it.
base::Result<tlsutil::Renewal> clientImpl::login(const base::Context& ctx,
                                                 ::corvane::Corvane::Stub& stub,
                                                 const std::string& token,
                                                 const loginState& state,
                                                 bool withRegistration) {
  pemutil::Block block;
  block.type = "CERTIFICATE REQUEST";
  block.bytes = base::SecretBytes(std::span<const uint8_t>(state.csrDER));
  ::corvane::LoginRequest req;
  req.set_token(token);
  req.set_pem_certificate_request(pemutil::Encode(block));
  if (withRegistration && state.registration) *req.mutable_registration() = *state.registration;
  // The timestamp is split into whole seconds and the nanoseconds left over: 1.5 s after the epoch
  // becomes seconds 1 and nanos 500000000.
  auto since = state.bootedAt.time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  req.mutable_booted_at()->set_seconds(secs.count());
  req.mutable_booted_at()->set_nanos(
      static_cast<int32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count()));
  // The field is left unset for zero, so the server can tell "no preference" from a requested
  // lifetime.
  if (certDuration_ > base::Duration::zero()) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(certDuration_);
    req.mutable_certificate_duration()->set_seconds(s.count());
    req.mutable_certificate_duration()->set_nanos(static_cast<int32_t>((certDuration_ - s).count()));
  }
  ::corvane::LoginResponse resp;
  if (auto err = invoke(ctx, [&](grpc::ClientContext* cc) { return stub.Login(cc, req, &resp); }))
    return base::Errorf("error doing login request: %w", err);
  KLEV_ASSIGN_OR_RETURN(auto cert, parseClientCertificate(resp, state.key, logger_));
  auto config = std::make_shared<tlsutil::Config>();
  // The same root that passed the fingerprint check verifies the server on connections using this
  // certificate.
  config->root_cas = state.pool;
  config->min_version = tlsutil::kVersionTLS12;
  return tlsutil::Renewal{std::move(cert), std::move(config)};
}

// Without a registration the attributes come from the client itself and the build, and the client
// IP is left out.
std::vector<trace::Attribute> clientImpl::spanAttributes(
    const ::corvane::Registration* registration) const {
  std::vector<trace::Attribute> attrs;
  if (registration) {
    attrs.push_back(trace::String("permanentIdentifier", registration->permanent_identifier()));
    attrs.push_back(trace::String("runtime.clientIP", registration->runtime().client_ip()));
    attrs.push_back(trace::String("runtime.os", registration->runtime().os()));
  } else {
    attrs.push_back(trace::String("permanentIdentifier", permanentIdentifier_));
    attrs.push_back(trace::String("runtime.os", std::string(buildinfo::kOS)));
  }
  return attrs;
}


// Replaces the whole session or leaves the old one in place: every error return comes before the
// swap under mu_. The context must last as long as the session, since renewals run under it and
// stop when it ends.
base::Error clientImpl::Login(const base::Context& ctx, const std::string& token,
                              const ::corvane::Registration* registration, base::Time bootedAt) {
  if (!signer_) return base::New("register requires client attester to be available");
  if (permanentIdentifier_.empty()) return base::New("register requires a permanent identifier");

  auto state = std::make_shared<loginState>();
  // The caller's context is kept and not the span's, so that renewals do not run inside the span
  // of a login that ended long ago.
  state->ctx = ctx;
  state->bootedAt = bootedAt;
  if (registration) state->registration = *registration;
  // These options are reused by renew(). Each renewal thus starts a trace of its own, tied to the
  // caller's span by the link and not nested under it.
  state->spanOptions.new_root = true;
  state->spanOptions.attributes = spanAttributes(registration);
  if (auto parent = trace::SpanContextFromContext(ctx); parent.IsValid())
    state->spanOptions.links.push_back({parent, {}});
  auto tracer = trace::GetTracerProvider()->GetTracer(kTracerName);
  auto [spanCtx, span] = tracer->Start(ctx, "Login", state->spanOptions);

  std::string made;
  // Run on the spot as a lambda so that every early return still reaches the key clean-up and the
  // end of the span below.
  base::Error err = [&, &spanCtx = spanCtx]() -> base::Error {
    KLEV_ASSIGN_OR_RETURN(state->pool, getCertPool(spanCtx));
    KLEV_ASSIGN_OR_RETURN(auto keyAndRequest, getCertificateRequest(&made));
    state->key = keyAndRequest.first;
    state->csrDER = std::move(keyAndRequest.second);

    auto tokenChannel = dialTokenConnection(spanCtx, state->pool);
    if (!tokenChannel.ok()) return base::Errorf("error dialing %q: %w", target_, tokenChannel.error());
    auto tokenStub = ::corvane::Corvane::NewStub(*tokenChannel);
    // The token connection serves this one request. Its channel is dropped when the lambda
    // returns, and later calls use the service connection built from the new certificate.
    auto renewal = login(spanCtx, *tokenStub, token, *state, true);
    if (!renewal.ok()) return base::Errorf("error logging in to control plane: %w", renewal.error());
    LogCertificate(logger_, "control plane client certificate issued",
                   *renewal->certificate);

    // The client owns the renewer and the renewer owns this callback, so a strong reference here
    // would be a cycle and the client would never be destroyed.
    std::weak_ptr<clientImpl> self = weak_from_this();
    KLEV_ASSIGN_OR_RETURN(
        auto renewer,
        tlsutil::NewRenewer(renewal->certificate, renewal->config,
                            [self]() -> base::Result<tlsutil::Renewal> {
                              ++renewalDepth;
                              // The inner lambda makes its reference to the client go away before
                              // the depth is lowered. If it was the last one, the client's
                              // destructor runs here, sees a depth above zero and hands the
                              // release to another thread. Flattening the two lambdas would let it
                              // wait for itself.
                              auto r = [&]() -> base::Result<tlsutil::Renewal> {
                                auto c = self.lock();
                                if (!c) return base::New("control plane client is gone");
                                return c->renew();
                              }();
                              --renewalDepth;
                              return r;
                            },
                            renewerOptions_));
    auto conn = std::make_shared<serviceConnection>();
    // The feed ties the channel's credentials to the renewer, so a renewed certificate reaches
    // this connection without a new login.
    auto feed = tlsutil::GrpcCertificateFeed::New(renewer);
    if (!feed.ok()) return base::Errorf("error dialing %q: %w", target_, feed.error());
    conn->feed = std::move(*feed);
    grpc::ChannelArguments args = conn->feed->ChannelArguments();
    auto channel = dialContext(spanCtx, target_, conn->feed->ChannelCredentials(), &args);
    if (!channel.ok()) return base::Errorf("error dialing %q: %w", target_, channel.error());
    conn->channel = *channel;
    conn->stub = ::corvane::Corvane::NewStub(conn->channel);
    std::shared_ptr<tlsutil::Renewer> oldRenewer;
    std::shared_ptr<serviceConnection> oldConn;
    {
      // The three members change under one lock so that renew() never pairs the state of one login
      // with the connection of another.
      std::unique_lock lock(mu_);
      oldConn = std::exchange(conn_, std::move(conn));
      oldRenewer = std::exchange(renewer_, renewer);
      state_ = state;
    }
    // A login again replaces the session: the renewer of the last one
    // would otherwise run on, renewing a certificate nothing uses.
    releaseOutsideRenewal(std::move(oldRenewer), std::move(oldConn));
    // Started only after the swap: a renewal running earlier would find no state_ or conn_, or
    // those of the previous login.
    renewer->RunContext(ctx);
    return {};
  }();
  // A refused login's key signs nothing: the next attempt makes its own.
  if (err) dropLoginKey(made);
  endSpan(span, err);
  return err;
}

// Sends the same request as a login but keeps no session: conn_, renewer_ and state_ are
// untouched, and the issued certificate is discarded. Registering while logged in therefore does
// not disturb the running session.
base::Error clientImpl::Register(const base::Context& ctx, const std::string& token,
                                 const ::corvane::Registration& registration,
                                 base::Time bootedAt) {
  auto tracer = trace::GetTracerProvider()->GetTracer(kTracerName);
  trace::StartOptions opts;
  opts.attributes = spanAttributes(&registration);
  auto [spanCtx, span] = tracer->Start(ctx, "Register", opts);
  std::string made;
  base::Error err = [&, &spanCtx = spanCtx]() -> base::Error {
    // Unlike in Login, these checks run after the span has started, so a refused registration
    // shows up in the trace.
    if (!signer_) return base::New("register requires client attester to be available");
    if (permanentIdentifier_.empty())
      return base::New("register requires a permanent identifier");
    loginState state;
    state.ctx = spanCtx;
    state.bootedAt = bootedAt;
    state.registration = registration;
    KLEV_ASSIGN_OR_RETURN(state.pool, getCertPool(spanCtx));
    KLEV_ASSIGN_OR_RETURN(auto keyAndRequest, getCertificateRequest(&made));
    state.key = keyAndRequest.first;
    state.csrDER = std::move(keyAndRequest.second);
    auto channel = dialTokenConnection(spanCtx, state.pool);
    if (!channel.ok()) return base::Errorf("error dialing %q: %w", target_, channel.error());
    auto stub = ::corvane::Corvane::NewStub(*channel);
    auto renewal = login(spanCtx, *stub, token, state, true);
    if (!renewal.ok()) return renewal.error();
    return {};
  }();
  // A registration keeps neither the certificate nor its key.
  dropLoginKey(made);
  endSpan(span, err);
  return err;
}

// Called by the renewer through the callback made in Login. It tries the service connection first,
// authenticated by the current certificate, and falls back to a fresh token when that fails. Key,
// certificate request and root are those of the login, so a renewal creates no new key.
base::Result<tlsutil::Renewal> clientImpl::renew() {
  std::shared_ptr<loginState> state;
  std::shared_ptr<serviceConnection> conn;
  {
    // Both are copied and the lock is let go before any network call. The copies keep the state
    // and the stub alive if a login or reconnect swaps them out meanwhile.
    std::shared_lock lock(mu_);
    state = state_;
    conn = conn_;
  }
  if (!state || !conn) return base::New("control plane client is not logged in");
  auto tracer = trace::GetTracerProvider()->GetTracer(kTracerName);
  auto [ctx, span] = tracer->Start(state->ctx, "RenewAndLogin", state->spanOptions);

  auto result = [&, &ctx = ctx]() -> base::Result<tlsutil::Renewal> {
    auto secure = login(ctx, *conn->stub, "", *state, false);
    if (secure.ok()) {
      LogCertificate(logger_, "renewed control plane client certificate using secure client",
                     *secure->certificate);
      return secure;
    }
    // Without a generator there is no fallback: the secure attempt's error
    // is the renewal's, logged once below.
    if (!generateToken_) return secure.error();
    logger_.Warn("error renewing control plane client certificate with secure client",
                 logware::Error(secure.error()));

    // A token is generated only once the secure attempt has failed. The registration is sent again
    // with it, as in a first login.
    auto token = generateToken_(ctx);
    if (!token.ok()) return base::Errorf("failed generating token: %w", token.error());
    auto channel = dialTokenConnection(ctx, state->pool);
    if (!channel.ok())
      return base::Errorf("error dialing control plane with insecure client: %w", channel.error());
    auto stub = ::corvane::Corvane::NewStub(*channel);
    auto renewal = login(ctx, *stub, *token, *state, true);
    if (!renewal.ok())
      return base::Errorf("error renewing control plane client certificate with insecure client: %w",
                          renewal.error());
    LogCertificate(logger_, "renewed control plane client certificate using insecure client",
                   *renewal->certificate);
    return renewal;
  }();
  endSpan(span, result.ok() ? base::Error() : result.error());
  // After the session's context has ended, a failing renewal is expected and is returned without
  // an error line.
  if (!result.ok() && !state->ctx.IsDone())
    logger_.Error("error renewing control plane client certificate",
                  logware::Error(result.error()));
  return result;
}

// Replaces the service connection but keeps the login: the new feed uses the same renewer, and
// state_ is not touched. A failure on the way leaves the current connection in place.
base::Error clientImpl::reconnect(const base::Context& ctx) {
  std::shared_ptr<tlsutil::Renewer> renewer = this->renewer();
  if (!renewer) return base::New("control plane client is not logged in");
  // Renews first when the certificate has expired.
  (void)renewer->GetConfig();
  auto conn = std::make_shared<serviceConnection>();
  auto feed = tlsutil::GrpcCertificateFeed::New(renewer);
  if (!feed.ok()) return base::Errorf("error dialing %q: %w", target_, feed.error());
  conn->feed = std::move(*feed);
  grpc::ChannelArguments args = conn->feed->ChannelArguments();
  auto channel = dialContext(ctx, target_, conn->feed->ChannelCredentials(), &args);
  if (!channel.ok()) return base::Errorf("error dialing %q: %w", target_, channel.error());
  conn->channel = *channel;
  conn->stub = ::corvane::Corvane::NewStub(conn->channel);
  // Declared outside the locked block so that the old connection is torn down after mu_ is free.
  std::shared_ptr<serviceConnection> old;
  {
    std::unique_lock lock(mu_);
    old = std::move(conn_);
    conn_ = std::move(conn);
  }
  return {};
}

// The shared lock is held for the whole call so that conn_ cannot be replaced under it. Other
// calls run alongside, while a login or reconnect waits at its swap until this one returns.
base::Result<::corvane::Configuration> clientImpl::GetConfiguration(const base::Context& ctx) {
  std::shared_lock lock(mu_);
  if (!conn_) return base::New("error getting configuration: control plane client is not logged in");
  ::corvane::GetConfigurationRequest req;
  ::corvane::Configuration resp;
  if (auto err = invoke(ctx, [&](grpc::ClientContext* cc) {
        return conn_->stub->GetConfiguration(cc, req, &resp);
      }))
    return base::Errorf("error getting configuration: %w", err);
  // A shared lock cannot be upgraded, so it is dropped before the exclusive one is taken. With
  // concurrent calls, the last to get the lock decides etag_; a failed call leaves it unchanged.
  lock.unlock();
  std::unique_lock wlock(mu_);
  etag_ = resp.etag();
  return resp;
}

// Holds the lock through the call as GetConfiguration does, but stores nothing afterwards and
// passes the call's error on without a prefix.
base::Result<::corvane::DeviceData> clientImpl::GetDeviceData(const base::Context& ctx) {
  std::shared_lock lock(mu_);
  if (!conn_) return base::New("control plane client is not logged in");
  ::corvane::GetDeviceDataRequest req;
  ::corvane::DeviceData resp;
  KLEV_TRY(invoke(ctx, [&](grpc::ClientContext* cc) {
    return conn_->stub->GetDeviceData(cc, req, &resp);
  }));
  return resp;
}

}  // namespace klev::client

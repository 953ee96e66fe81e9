// The connectivity checks: the agent over IPC, the maker's HTTPS services
// (one HEAD each), the telemetry collector (gRPC until READY) and the
// control plane (the management client's Ping with the pinned root).
#include <curl/curl.h>
#include <grpcpp/grpcpp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <chrono>

// Before the AgentIPC headers: its own names are of the outer corvane.
#include "pkg/client/client.h"

#include "base/format.h"
#include "base/strings.h"
#include "internal/cli/internal/command/doctor/doctor.h"
#include "internal/cli/internal/command/doctor/internal.h"
#include "internal/cli/internal/command/rpc.h"
#include "internal/proxyenv/proxyenv.h"
#include "pkg/ipc/ipc.h"

namespace klev::doctor {
namespace {

constexpr auto kNetworkLimit = std::chrono::seconds(10);

// Frees the easy handle on every way out.
struct easyHandle {
  CURL* h = curl_easy_init();
  ~easyHandle() {
    if (h) curl_easy_cleanup(h);
  }
};

CURLcode useDefaultVerifyPaths(CURL*, void* sslctx, void*) {
  // OpenSSL's default paths, which honour SSL_CERT_FILE and SSL_CERT_DIR.
  return SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(sslctx)) == 1 ? CURLE_OK
                                                                             : CURLE_SSL_CACERT_BADFILE;
}

int stopWhenDone(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const base::Context*>(ctx)->IsDone() ? 1 : 0;
}

size_t discardBody(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

base::Result<std::string> proxyForTarget(std::string_view target) {
  auto [host, port] = proxyenv::SplitHostPort(target);
  std::string proxy = proxyenv::ForHTTPS(host, port);
  if (proxy.empty()) return std::string();
  std::string scheme = base::ToLowerASCII(proxy.substr(0, proxy.find("://")));
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h")
    return base::Errorf("failed determining the proxy for %s: %w", target,
                        base::Errorf("invalid proxy URL %q: unsupported scheme %q",
                                     redactProxy(proxy), scheme));
  return proxy;
}

std::string redactProxy(std::string_view proxy) {
  size_t scheme = proxy.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t end = proxy.find_first_of("/?#", start);
  size_t at = proxy.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(proxy);
  size_t colon = proxy.substr(0, at).find(':', start);
  if (colon == std::string_view::npos) return std::string(proxy);
  return std::string(proxy.substr(0, colon + 1)) + "xxxxx" + std::string(proxy.substr(at));
}

base::Error httpConnectivityCheck(const base::Context& ctx, const std::string& target) {
  easyHandle easy;
  if (!easy.h)
    return base::Errorf("failed creating a request for %s: %w", target,
                        base::New("cannot make a transfer handle"));
  std::string url = "https://" + target;
  // The proxy settings are read once, here, for this check.
  auto proxy = proxyForTarget(target);
  if (!proxy.ok()) return base::Errorf("failed reaching %s over HTTPS: %w", target, proxy.error());
  long remaining = std::chrono::duration_cast<std::chrono::milliseconds>(kNetworkLimit).count();
  if (auto d = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - std::chrono::steady_clock::now()).count();
    remaining = std::max<long>(1, std::min<long>(remaining, left));
  }
  CURL* h = easy.h;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // No built-in bundle: the roots are OpenSSL's default paths.
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, useDefaultVerifyPaths);
  // An empty proxy turns off libcurl's own reading of the environment.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy->c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, remaining);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discardBody);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, stopWhenDone);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ctx);
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) return {};
  base::Error cause;
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Err()) {
    cause = ctx.Err();
  } else if (rc == CURLE_OPERATION_TIMEDOUT && ctx.Err()) {
    cause = ctx.Err();
  } else {
    // libcurl names the proxy in some texts; never with its password.
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (!proxy->empty()) {
      std::string redacted = redactProxy(*proxy);
      for (size_t at; (at = text.find(*proxy)) != std::string::npos;)
        text.replace(at, proxy->size(), redacted);
    }
    cause = base::New(text);
  }
  return base::Errorf("failed reaching %s over HTTPS: %w", target, cause);
}

base::Error grpcConnectivityCheck(const base::Context& ctx, const std::string& target) {
  grpc::ChannelArguments args;
  auto proxy = proxyForTarget(target);
  if (proxy.ok() && !proxy->empty()) {
    args.SetString(GRPC_ARG_HTTP_PROXY, *proxy);
  } else {
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  }
  // gRPC's TLS speaks 1.2 at least, with the roots of
  // GRPC_DEFAULT_SSL_ROOTS_FILE_PATH or the system's.
  auto creds = grpc::SslCredentials(grpc::SslCredentialsOptions());
  // This gRPC has no "passthrough" resolver: its DNS resolver is the one
  // that dials a host name as given (through the proxy, the proxy does).
  auto channel = grpc::CreateCustomChannel("dns:///" + target, creds, args);
  if (!channel)
    return base::Errorf("failed creating a gRPC client for %s: %w", target,
                        base::New("no channel"));
  auto until = std::chrono::system_clock::now() + kNetworkLimit;
  if (auto d = ctx.Deadline()) {
    auto left = *d - std::chrono::steady_clock::now();
    until = std::min(until, std::chrono::system_clock::now() +
                                std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  grpc_connectivity_state st = channel->GetState(true);
  while (true) {
    if (st == GRPC_CHANNEL_READY) return {};
    if (st == GRPC_CHANNEL_SHUTDOWN)
      return base::Errorf("gRPC connection to %s shut down before becoming ready", target);
    // Wake up now and then to notice an interrupt of the command.
    auto step = std::min(until, std::chrono::system_clock::now() + std::chrono::milliseconds(200));
    bool changed = channel->WaitForStateChange(st, step);
    if (changed) {
      st = channel->GetState(false);
      continue;
    }
    if (ctx.Err()) return base::Errorf("failed connecting to %s over gRPC: %w", target, ctx.Err());
    if (std::chrono::system_clock::now() >= until)
      return base::Errorf("failed connecting to %s over gRPC: %w", target,
                          base::DeadlineExceeded);
  }
}

check newConnectivityCheck(const std::string& ipc) {
  return {.name = "Ping the agent",
          .key = "ping",
          .fn =
              [ipc](const base::Context& ctx) -> base::Error {
                KLEV_ASSIGN_OR_RETURN(auto client, ipc::NewClient(ipc));
                command::CallContext call(ctx);
                ::corvane::PingResponse resp;
                grpc::Status s = client->Ping(call.get(), ::corvane::PingRequest(), &resp);
                return command::FromStatus(s, ctx);
              }};
}

check newTLSConnectivityCheck(std::string name, std::string key, std::string target,
                              std::string setting,
                              base::Error (*dial)(const base::Context&, const std::string&)) {
  return {.name = std::move(name),
          .key = std::move(key),
          .fn =
              [target, setting, dial](const base::Context& ctx) -> base::Error {
                // A build for no hosted service names no target: nothing to
                // reach, so nothing failed.
                if (target.empty())
                  return newSkipError(base::Sprintf(
                      "no target host: this build names none and %s is not set", setting));
                auto [limited, cancel] = base::WithTimeout(ctx, kNetworkLimit);
                base::Error err = dial(limited, target);
                cancel();
                return err;
              },
          .detail =
              [target](const base::Context&) -> std::string {
                if (target.empty()) return "";
                auto proxy = proxyForTarget(target);
                if (!proxy.ok() || proxy->empty()) return "";
                return "through proxy " + redactProxy(*proxy);
              }};
}

check newControlConnectivityCheck(std::string target, std::string fingerprint) {
  return {.name = "Check control plane connectivity",
          .key = "net-control",
          .fn = [target, fingerprint](const base::Context& ctx) -> base::Error {
            if (target.empty())
              return newSkipError(
                  "no target host: this build names none and KLEV_AGENT_CONTROL_PLANE_HOST is "
                  "not set");
            if (fingerprint.empty())
              return newSkipError(
                  "no pinned root: this build names none and "
                  "KLEV_AGENT_CONTROL_PLANE_FINGERPRINT is not set");
            auto [limited, cancel] = base::WithTimeout(ctx, kNetworkLimit);
            auto c = client::New(target, fingerprint, "", nullptr, nullptr, slog::Logger());
            base::Error err = c->Ping(limited);
            cancel();
            return err;
          }};
}

}  // namespace klev::doctor

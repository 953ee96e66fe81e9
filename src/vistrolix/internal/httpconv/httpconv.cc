/*
 * Builds the span attributes for an outgoing request and for the connection that carried it. Both
 * paths split addresses with netconv and pass their list through trace::Sanitize, with empty
 * attributes standing where a part is missing.
 */
#include "vistrolix/internal/httpconv/httpconv.h"

#include <algorithm>
#include <cctype>

#include "base/strings.h"
#include "vistrolix/internal/netconv/netconv.h"

namespace klev::httpconv {
namespace {

// The unsigned char parameter matters: std::toupper is undefined for negative char values.
std::string Upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  return out;
}

}  // namespace

std::vector<trace::Attribute> TransportRequest::Attributes() const {
  return trace::Sanitize({serverAddr, serverPort, method, methodOriginal, scheme});
}

// Known methods match in any letter case: "post" is recorded as "POST" alone, while "FOO" becomes
// "_OTHER" with "FOO" kept as the original.
TransportRequest ParseTransportRequest(std::string_view method, std::string_view host, bool tls) {
  static const char* kKnown[] = {"GET",    "HEAD",    "POST",    "PUT",  "PATCH",
                                 "DELETE", "CONNECT", "OPTIONS", "TRACE"};
  TransportRequest r;
  std::string up = Upper(method);
  bool known =
      std::any_of(std::begin(kKnown), std::end(kKnown), [&](const char* m) { return up == m; });
  if (known) {
    r.method = trace::String("http.request.method", up);
  } else {
    r.method = trace::String("http.request.method", "_OTHER");
    r.methodOriginal = trace::String("http.request.method_original", std::string(method));
  }
  r.scheme = trace::String("url.scheme", tls ? "https" : "http");
  auto [h, p] = netconv::SplitHostPort(host);
  if (!h.empty()) r.serverAddr = trace::String("server.address", h);
  // A negative p means no port. The scheme's default is left out: 443 is dropped with TLS but
  // recorded without it, and 80 the other way round.
  if (p >= 0 && !(p == 80 && !tls) && !(p == 443 && tls))
    r.serverPort = trace::Int("server.port", p);
  return r;
}

std::vector<trace::Attribute> GotConnInfoTraceAttrs(const ConnInfo& info) {
  // Only the local end's network name is used; "tcp4" and "tcp6" fold to "tcp", and an unlisted
  // name stays "other".
  std::string n = base::ToLowerASCII(info.local.network);
  std::string folded = "other";
  if (n == "tcp" || n == "tcp4" || n == "tcp6") folded = "tcp";
  if (n == "udp" || n == "udp4" || n == "udp6") folded = "udp";
  if (n == "ip" || n == "ip4" || n == "ip6") folded = "ip";
  if (n == "unix" || n == "unixgram" || n == "unixpacket") folded = "unix";
  if (n == "pipe") folded = "pipe";
  std::vector<trace::Attribute> out{netconv::Transport(folded)};
  auto add = [&](const std::string& text, const char* ak, const char* pk) {
    auto [h, p] = netconv::SplitHostPort(text);
    out.push_back(h.empty() ? trace::Attribute{} : trace::String(ak, h));
    out.push_back(p < 0 ? trace::Attribute{} : trace::Int(pk, p));
  };
  add(info.local.address, "network.local.address", "network.local.port");
  add(info.remote.address, "network.peer.address", "network.peer.port");
  return trace::Sanitize(std::move(out));
}

}  // namespace klev::httpconv

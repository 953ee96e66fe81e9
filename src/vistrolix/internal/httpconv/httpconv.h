// Attributes of outgoing HTTP requests and of the connection a request got.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/net.h"
#include "trace/trace.h"

namespace klev::httpconv {

struct TransportRequest {
  trace::Attribute serverAddr;
  trace::Attribute serverPort;
  trace::Attribute method;
  trace::Attribute methodOriginal;
  trace::Attribute scheme;

  // The five in order, empty ones removed.
  std::vector<trace::Attribute> Attributes() const;
};

// method: as sent; host: the request's host text; tls: whether the request
// carries the TLS state of a received connection (never for ours).
TransportRequest ParseTransportRequest(std::string_view method, std::string_view host, bool tls);

// The connection obtained for a request.
struct ConnInfo {
  base::NetAddr local;
  base::NetAddr remote;
};

// "network.transport", "network.local.address", "network.local.port",
// "network.peer.address", "network.peer.port", sanitized.
std::vector<trace::Attribute> GotConnInfoTraceAttrs(const ConnInfo& info);

}  // namespace klev::httpconv

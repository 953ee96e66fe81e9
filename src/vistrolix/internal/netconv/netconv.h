// Attributes of network addresses and listeners under the standard
// semantic-convention keys. A missing part gives an empty attribute, which
// the wares remove before use.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/net.h"
#include "trace/trace.h"

namespace klev::netconv {

// Host and port of an address text; port -1 when absent or invalid.
std::pair<std::string, int> SplitHostPort(std::string_view text);

// Host and port from primary (port from fallback when primary has none),
// or from fallback alone when primary is empty.
std::pair<trace::Attribute, trace::Attribute> ParseAddr(std::string_view primary,
                                                        std::string_view fallback,
                                                        std::string_view addr_key,
                                                        std::string_view port_key);

// "network.local.address", "network.local.port".
std::vector<trace::Attribute> LocalFromAddr(const base::NetAddr* addr);
// "network.peer.address", "network.peer.port".
std::vector<trace::Attribute> PeerFromAddr(const base::NetAddr* addr);
// "network.local.address", "network.local.port", "network.transport".
std::vector<trace::Attribute> Listen(std::string_view network, std::string_view address);
std::vector<trace::Attribute> ListenerFromAddr(const base::NetAddr* addr);
std::vector<trace::Attribute> Listener(const base::Listener& listener);

// "network.transport" of a network name.
trace::Attribute Transport(std::string_view network);
trace::Attribute TransportFromAddr(const base::NetAddr* addr);
// "network.type": "ipv4", "ipv6", "unix" or "other".
trace::Attribute TypeFromAddr(const base::NetAddr* addr);

}  // namespace klev::netconv

/*
 * Splits address texts into host and port and turns them, with the network name, into trace
 * attributes. Addresses go through ParseAddr, which relies on SplitHostPort and leaves the
 * attribute of a missing part empty but in its place, so positions stay fixed until the empties
 * are removed. Network names take a separate path: exact matches give the transport, prefixes the
 * type. The functions that take an address pointer accept null.
 */
#include "vistrolix/internal/netconv/netconv.h"

#include <arpa/inet.h>

#include <cstring>

namespace klev::netconv {
namespace {

// Gives -1 for anything but a decimal port. The five-character limit keeps v at 99999 or less, so
// it cannot overflow before the range check: "70000" is read and then refused, "000080" is refused
// by its length.
int ParsePort(std::string_view p) {
  if (p.empty() || p.size() > 5) return -1;
  int v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v <= 65535 ? v : -1;
}

// The standard split: "host:port" or "[host]:port"; false where that form
// does not hold.
bool StdSplit(std::string_view s, std::string& host, std::string& port) {
  size_t last = s.rfind(':');
  if (last == std::string_view::npos) return false;
  // A colon was found above, so s is not empty and s[0] exists.
  if (s[0] == '[') {
    size_t end = s.find(']');
    // The last colon must directly follow the bracket: in "[::1]:8443" they stand at 5 and 4.
    if (end == std::string_view::npos || end + 1 != last) return false;
    host = std::string(s.substr(1, end - 1));
  } else {
    host = std::string(s.substr(0, last));
    if (host.find(':') != std::string::npos) return false;  // too many colons
  }
  if (host.find_first_of("[]") != std::string::npos) return false;
  port = std::string(s.substr(last + 1));
  return true;
}

std::vector<trace::Attribute> Pair(std::string_view text, std::string_view ak,
                                   std::string_view pk) {
  auto [a, p] = ParseAddr("", text, ak, pk);
  return {std::move(a), std::move(p)};
}

}  // namespace

// Texts without a port are handled first, as StdSplit refuses them. If the split fails, the host
// is lost too ("a:b:c" gives "" and -1), while a bad port costs only the port ("example.net:http"
// keeps its host).
std::pair<std::string, int> SplitHostPort(std::string_view s) {
  if (s.empty()) return {"", -1};
  if (s[0] == '[') {
    size_t end = s.rfind(']');
    if (end == std::string_view::npos) return {"", -1};
    if (s.find(':', end) == std::string_view::npos) return {std::string(s.substr(1, end - 1)), -1};
  } else if (s.find(':') == std::string_view::npos) {
    return {std::string(s), -1};
  }
  std::string host, port;
  if (!StdSplit(s, host, port)) return {"", -1};
  return {host, ParsePort(port)};
}

std::pair<trace::Attribute, trace::Attribute> ParseAddr(std::string_view primary,
                                                        std::string_view fallback,
                                                        std::string_view addr_key,
                                                        std::string_view port_key) {
  std::string host;
  int port;
  if (!primary.empty()) {
    std::tie(host, port) = SplitHostPort(primary);
    if (port == -1) port = SplitHostPort(fallback).second;
  } else {
    std::tie(host, port) = SplitHostPort(fallback);
  }
  trace::Attribute a, p;
  if (!host.empty()) a = trace::String(std::string(addr_key), host);
  // Port 0 is a valid value and is reported; -1 leaves p empty.
  if (port >= 0) p = trace::Int(std::string(port_key), port);
  return {a, p};
}

std::vector<trace::Attribute> LocalFromAddr(const base::NetAddr* addr) {
  if (!addr) return {{}, {}};
  return Pair(addr->address, "network.local.address", "network.local.port");
}

std::vector<trace::Attribute> PeerFromAddr(const base::NetAddr* addr) {
  if (!addr) return {{}, {}};
  return Pair(addr->address, "network.peer.address", "network.peer.port");
}

std::vector<trace::Attribute> Listen(std::string_view network, std::string_view address) {
  auto v = Pair(address, "network.local.address", "network.local.port");
  v.push_back(Transport(network));
  return v;
}

std::vector<trace::Attribute> ListenerFromAddr(const base::NetAddr* addr) {
  // Null still gives three entries: two empty ones and the transport "other".
  if (!addr) return Listen("", "");
  return Listen(addr->network, addr->address);
}

std::vector<trace::Attribute> Listener(const base::Listener& listener) {
  base::NetAddr a = listener.Addr();
  return ListenerFromAddr(&a);
}

trace::Attribute Transport(std::string_view n) {
  std::string t = "other";
  if (n == "tcp" || n == "tcp4" || n == "tcp6") t = "tcp";
  if (n == "udp" || n == "udp4" || n == "udp6") t = "udp";
  if (n == "unix" || n == "unixgram" || n == "unixpacket") t = "unix";
  if (n == "pipe") t = "pipe";
  return trace::String("network.transport", t);
}

trace::Attribute TransportFromAddr(const base::NetAddr* addr) {
  return Transport(addr ? std::string_view(addr->network) : std::string_view());
}

trace::Attribute TypeFromAddr(const base::NetAddr* addr) {
  std::string t = "other";
  if (addr) {
    const std::string& n = addr->network;
    // rfind at position 0 tests for a prefix, so "tcp4" and "udp6" count as IP networks.
    bool ip = n.rfind("tcp", 0) == 0 || n.rfind("udp", 0) == 0 || n.rfind("ip", 0) == 0;
    if (n.rfind("unix", 0) == 0) t = "unix";
    if (ip) {
      std::string host = SplitHostPort(addr->address).first;
      // A bare "::1" also lands here, because SplitHostPort refuses its colons.
      if (host.empty()) host = addr->address;  // an IP address without port
      unsigned char buf[16];
      if (inet_pton(AF_INET, host.c_str(), buf) == 1) {
        t = "ipv4";
      } else if (inet_pton(AF_INET6, host.c_str(), buf) == 1) {
        static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        t = std::memcmp(buf, kMapped, 12) == 0 ? "ipv4" : "ipv6";
      }
    }
  }
  return trace::String("network.type", t);
}

}  // namespace klev::netconv

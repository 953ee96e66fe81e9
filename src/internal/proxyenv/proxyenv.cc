/*
 * Answers which proxy, if one at all, a connection to a given host and port goes through. ForHTTPS
 * reads the environment into a Settings value and asks ProxyFor, which rules out loopback hosts
 * first and then walks the NO_PROXY list in exempt. Hosts and list items alike pass through
 * parseAddress, so addresses compare by their bytes and not by their spelling, while names compare
 * as lower-case text. Nothing is kept between calls.
 */
#include "internal/proxyenv/proxyenv.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "base/strings.h"

namespace klev::proxyenv {
namespace {

std::string env(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (!v || !*v) v = std::getenv(lower);
  return v ? v : "";
}

// An IPv4 address fills the first four bytes and leaves the rest zero, so comparing all sixteen
// works for both families.
struct address {
  int family = 0;
  unsigned char bytes[16] = {};
  bool operator==(const address& o) const {
    return family == o.family && std::equal(bytes, bytes + 16, o.bytes);
  }
};

// Relies on inet_pton taking just full addresses: 0.2.7 has three parts, fails both calls and is
// then handled as a name.
bool parseAddress(const std::string& s, address* a) {
  if (inet_pton(AF_INET, s.c_str(), a->bytes) == 1) return a->family = AF_INET, true;
  if (inet_pton(AF_INET6, s.c_str(), a->bytes) == 1) return a->family = AF_INET6, true;
  return false;
}

bool loopback(const address& a) {
  if (a.family == AF_INET) return a.bytes[0] == 127;
  static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // ::1, and 127.0.0.0/8 written as an IPv4-mapped address.
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(a.bytes, a.bytes + 16, one) ||
         (std::equal(a.bytes, a.bytes + 12, mapped) && a.bytes[12] == 127);
}

bool inRange(const address& a, const std::string& cidr) {
  size_t slash = cidr.find('/');
  address net;
  if (!parseAddress(cidr.substr(0, slash), &net) || net.family != a.family) return false;
  int bits = a.family == AF_INET ? 32 : 128;
  char* end = nullptr;
  long prefix = std::strtol(cidr.c_str() + slash + 1, &end, 10);
  if (end == cidr.c_str() + slash + 1 || *end || prefix < 0 || prefix > bits) return false;
  for (int i = 0; i < prefix; ++i) {
    int mask = 0x80 >> (i % 8);
    if ((a.bytes[i / 8] & mask) != (net.bytes[i / 8] & mask)) return false;
  }
  return true;
}

// Whether the NO_PROXY list exempts the (lower-case) host and port.
bool exempt(const std::string& noProxy, const std::string& host, const std::string& port) {
  address addr;
  bool isIP = parseAddress(host, &addr);
  size_t start = 0;
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    std::string item = base::ToLowerASCII(noProxy.substr(start, comma - start));
    start = comma == std::string::npos ? noProxy.size() + 1 : comma + 1;
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    if (item.empty()) continue;
    if (item == "*") return true;
    if (item.find('/') != std::string::npos) {
      if (isIP && inRange(addr, item)) return true;
      continue;
    }
    address itemAddr;
    if (parseAddress(item, &itemAddr)) {  // a bare address, IPv6 ones included
      if (isIP && itemAddr == addr) return true;
      continue;
    }
    auto [itemHost, itemPort] = SplitHostPort(item);
    if (!itemPort.empty() && itemPort != port) continue;
    if (parseAddress(itemHost, &itemAddr)) {
      if (isIP && itemAddr == addr) return true;
      continue;
    }
    if (isIP || itemHost.empty()) continue;
    // *.example.com becomes .example.com here and example.com below, so the three spellings behave
    // alike.
    if (itemHost.starts_with("*.")) itemHost.erase(0, 1);
    std::string bare = itemHost.starts_with(".") ? itemHost.substr(1) : itemHost;
    if (host == bare) return true;
    // The added dot keeps badexample.com from matching example.com.
    if (host.size() > bare.size() && host.ends_with("." + bare)) return true;
  }
  return false;
}

}  // namespace

std::pair<std::string, std::string> SplitHostPort(std::string_view hp) {
  if (!hp.empty() && hp.front() == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return {std::string(hp), ""};
    std::string host(hp.substr(1, end - 1));
    // For [::1]:8443 the closing bracket is at index 4, the host is characters 1 to 3 and the port
    // starts at 6.
    std::string port = end + 1 < hp.size() && hp[end + 1] == ':' ? std::string(hp.substr(end + 2)) : "";
    return {host, port};
  }
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos || hp.find(':') != colon) return {std::string(hp), ""};
  return {std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
}

bool IsLoopback(std::string_view host) {
  std::string h = base::ToLowerASCII(host);
  if (h.ends_with(".")) h.pop_back();  // the fully qualified form
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  address a;
  return parseAddress(h, &a) && loopback(a);
}

std::string Settings::ProxyFor(std::string_view host, std::string_view port) const {
  if (https_proxy.empty() || IsLoopback(host)) return "";
  if (exempt(no_proxy, base::ToLowerASCII(host), port.empty() ? "443" : std::string(port)))
    return "";
  if (https_proxy.find("://") == std::string::npos) return "http://" + https_proxy;
  return https_proxy;
}

Settings FromEnvironment() { return {env("HTTPS_PROXY", "https_proxy"), env("NO_PROXY", "no_proxy")}; }

std::string ForHTTPS(std::string_view host, std::string_view port) {
  return FromEnvironment().ProxyFor(host, port);
}

}  // namespace klev::proxyenv

// The proxy the environment's conventional variables choose for an https
// connection, read at each call:
//
//   std::string proxy = proxyenv::ForHTTPS(host, "443");   // "" = direct
//
// HTTPS_PROXY, else https_proxy, names the proxy ("http://" when it has no
// scheme). NO_PROXY, else no_proxy, lists the exempt destinations, comma
// separated: "*" (all), IP addresses, CIDR ranges, host names (which also
// cover their subdomains; a leading "." or "*." is the same), each name or
// address with an optional ":port". Loopback destinations (localhost, its
// subdomains, 127.0.0.0/8, ::1) never use a proxy.
#pragma once

#include <string>
#include <string_view>

namespace klev::proxyenv {

// The variables as they were read; a value for tests and for callers that
// read the environment once.
struct Settings {
  std::string https_proxy;
  std::string no_proxy;

  // The proxy URL text for host and port (port empty: "443"), or empty for
  // a direct connection. Host names compare without regard to case.
  std::string ProxyFor(std::string_view host, std::string_view port) const;
};

// HTTPS_PROXY or https_proxy, NO_PROXY or no_proxy: the upper-case form
// when it is set and not empty, else the lower-case one.
Settings FromEnvironment();

// FromEnvironment().ProxyFor(host, port).
std::string ForHTTPS(std::string_view host, std::string_view port);

// Whether the host (a name or an IP address without brackets) is loopback.
bool IsLoopback(std::string_view host);

// Splits "host:port" and "[v6]:port"; a bare host or IPv6 address has an
// empty port.
std::pair<std::string, std::string> SplitHostPort(std::string_view hostport);

}  // namespace klev::proxyenv

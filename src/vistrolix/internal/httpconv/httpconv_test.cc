/*
 * Checks the attributes built for outgoing requests and for the connection a request got. Request
 * cases go through ParseTransportRequest and then Attributes(), so they see only what was set,
 * looked up by key or, where order matters, by index. The last case goes through
 * serverconv::FromAddr instead, which joins a configured server name with a listener's port.
 */
#include "vistrolix/internal/httpconv/httpconv.h"

#include <gtest/gtest.h>

#include "vistrolix/internal/serverconv/serverconv.h"

namespace klev::httpconv {
namespace {

TEST(Httpconv, Methods) {
  auto get = ParseTransportRequest("get", "example.net", false).Attributes();
  EXPECT_EQ(*trace::Find(get, "http.request.method"), trace::String("http.request.method", "GET"));
  EXPECT_EQ(trace::Find(get, "http.request.method_original"), nullptr);
  // A method outside the known set is reported as "_OTHER", and the text as sent survives under
  // method_original.
  auto purge = ParseTransportRequest("PURGE", "example.net", false).Attributes();
  EXPECT_EQ(*trace::Find(purge, "http.request.method"),
            trace::String("http.request.method", "_OTHER"));
  EXPECT_EQ(*trace::Find(purge, "http.request.method_original"),
            trace::String("http.request.method_original", "PURGE"));
}

TEST(Httpconv, DefaultPortsAreLeftOut) {
  auto a = ParseTransportRequest("GET", "192.0.2.10:80", false).Attributes();
  EXPECT_EQ(*trace::Find(a, "server.address"), trace::String("server.address", "192.0.2.10"));
  EXPECT_EQ(trace::Find(a, "server.port"), nullptr);
  EXPECT_EQ(*trace::Find(a, "url.scheme"), trace::String("url.scheme", "http"));
  auto b = ParseTransportRequest("GET", "192.0.2.10:8443", false).Attributes();
  EXPECT_EQ(*trace::Find(b, "server.port"), trace::Int("server.port", 8443));
  // The TLS flag selects https, which makes 443 the port to leave out.
  auto c = ParseTransportRequest("GET", "192.0.2.10:443", true).Attributes();
  EXPECT_EQ(trace::Find(c, "server.port"), nullptr);
  EXPECT_EQ(*trace::Find(c, "url.scheme"), trace::String("url.scheme", "https"));
  // The order of the attributes is fixed.
  EXPECT_EQ(b[0].key, "server.address");
  EXPECT_EQ(b[1].key, "server.port");
  EXPECT_EQ(b[2].key, "http.request.method");
  // method_original lies between method and scheme in the struct; it is empty for GET and removed,
  // so the scheme moves up to index 3.
  EXPECT_EQ(b[3].key, "url.scheme");
}

TEST(Httpconv, GotConn) {
  // The network name is matched without regard to case here, unlike in netconv::Transport, where
  // "TCP" gives "other".
  auto attrs = GotConnInfoTraceAttrs({{"TCP4", "127.0.0.1:5555"}, {"tcp", "[::1]:443"}});
  ASSERT_EQ(attrs.size(), 5u);
  EXPECT_EQ(attrs[0], trace::String("network.transport", "tcp"));
  EXPECT_EQ(attrs[2], trace::Int("network.local.port", 5555));
  EXPECT_EQ(attrs[3], trace::String("network.peer.address", "::1"));
  // "x" has no colon, so it counts as a host without a port, and the empty peer adds nothing:
  // transport and local address remain.
  auto ip = GotConnInfoTraceAttrs({{"ip6", "x"}, {"", ""}});
  EXPECT_EQ(ip[0], trace::String("network.transport", "other"));
  EXPECT_EQ(ip.size(), 2u);
}

TEST(Serverconv, NameWithoutPortTakesTheListenersPort) {
  base::NetAddr addr{"tcp", "127.0.0.1:5000"};
  // The name has no port, so ParseAddr takes 5000 from the listener's address.
  auto v = serverconv::FromAddr("reloadsrv", &addr);
  EXPECT_EQ(v[0], trace::String("server.address", "reloadsrv"));
  EXPECT_EQ(v[1], trace::Int("server.port", 5000));
  auto w = serverconv::FromAddr("", &addr);
  EXPECT_EQ(w[0], trace::String("server.address", "127.0.0.1"));
}

}  // namespace
}  // namespace klev::httpconv

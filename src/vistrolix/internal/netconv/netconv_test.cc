/*
 * Pins how address texts split into host and port and which attributes follow from them. The table
 * cases print their input on failure, so a broken row names itself. The others show how a missing
 * part appears at each stage: -1 from the splitter, an empty attribute from ParseAddr, and no
 * attribute after trace::Sanitize.
 */
#include "vistrolix/internal/netconv/netconv.h"

#include <gtest/gtest.h>

namespace klev::netconv {
namespace {

// The rows cover a full split, a missing host or port, and nothing kept. "a:b:c" has too many
// colons and loses its host, while the "C:" path has just one, so the drive letter becomes the
// host and the rest fails as a port.
TEST(Netconv, SplitHostPort) {
  struct Case {
    std::string in;
    std::string host;
    int port;
  } cases[] = {
      {"[::1]:8443", "::1", 8443},
      {"[::1]", "::1", -1},
      {"[::1", "", -1},
      {"example.net", "example.net", -1},
      {":8080", "", 8080},
      {"example.net:http", "example.net", -1},
      {"example.net:70000", "example.net", -1},
      {"a:b:c", "", -1},
      {"\\\\.\\pipe\\klev", "\\\\.\\pipe\\klev", -1},
      {"C:\\dir\\file.sock", "C", -1},
      {"", "", -1},
      {"127.0.0.1:0", "127.0.0.1", 0},
      {"/run/klev/a.sock", "/run/klev/a.sock", -1},
  };
  for (const auto& c : cases) {
    auto [h, p] = SplitHostPort(c.in);
    EXPECT_EQ(h, c.host) << c.in;
    EXPECT_EQ(p, c.port) << c.in;
  }
}

TEST(Netconv, ParseAddrTakesThePortFromTheFallback) {
  auto [a, p] = ParseAddr("reloadsrv", "127.0.0.1:5000", "server.address", "server.port");
  EXPECT_EQ(a, trace::String("server.address", "reloadsrv"));
  EXPECT_EQ(p, trace::Int("server.port", 5000));
  // A path has no colon, so all of it becomes the address.
  auto [a2, p2] = ParseAddr("", "/x.sock", "k", "p");
  EXPECT_EQ(a2, trace::String("k", "/x.sock"));
  EXPECT_TRUE(p2.IsEmpty());
}

TEST(Netconv, TransportAndType) {
  // Transport compares exact lower-case names, hence "other" for "TCP".
  for (auto [n, t] : std::vector<std::pair<std::string, std::string>>{{"tcp", "tcp"},
                                                                      {"tcp6", "tcp"},
                                                                      {"udp4", "udp"},
                                                                      {"unixpacket", "unix"},
                                                                      {"pipe", "pipe"},
                                                                      {"TCP", "other"},
                                                                      {"ip", "other"}}) {
    EXPECT_EQ(Transport(n), trace::String("network.transport", t)) << n;
  }
  // No name is resolved: "name:80" is not an IP literal and stays "other".
  struct Case {
    base::NetAddr addr;
    std::string type;
  } cases[] = {{{"tcp", "127.0.0.1:80"}, "ipv4"}, {{"tcp", "[::ffff:10.0.0.1]:80"}, "ipv4"},
               {{"tcp6", "[::1]:80"}, "ipv6"},    {{"unix", "/x.sock"}, "unix"},
               {{"tcp", "name:80"}, "other"},     {{"pipe", "@klev"}, "other"}};
  for (const auto& c : cases)
    EXPECT_EQ(TypeFromAddr(&c.addr), trace::String("network.type", c.type)) << c.addr.address;
  EXPECT_EQ(TypeFromAddr(nullptr), trace::String("network.type", "other"));
}

TEST(Netconv, ListenOfAPipeHasNoPort) {
  // Listen returns three entries; Sanitize drops the empty port, which moves the transport from
  // index 2 to 1.
  auto attrs = trace::Sanitize(Listen("pipe", "/run/klev/agent.sock"));
  ASSERT_EQ(attrs.size(), 2u);
  EXPECT_EQ(attrs[0], trace::String("network.local.address", "/run/klev/agent.sock"));
  EXPECT_EQ(attrs[1], trace::String("network.transport", "pipe"));
  auto tcp = Listen("tcp", "127.0.0.1:8443");
  EXPECT_EQ(tcp[1], trace::Int("network.local.port", 8443));
}

}  // namespace
}  // namespace klev::netconv

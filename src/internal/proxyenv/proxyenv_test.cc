/*
 * Checks the proxy choice from tables of cases at three levels: ProxyFor on Settings built by
 * hand, ForHTTPS on real environment variables, and SplitHostPort on its own. The first test
 * leaves the environment alone and covers the matching rules, so the second needs just enough rows
 * to show which variable wins. That second test changes variables of the whole process, so it
 * depends on no other thread using the environment meanwhile.
 */
#include "internal/proxyenv/proxyenv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "internal/testenv/testenv.h"

namespace klev::proxyenv {
namespace {

TEST(ProxyEnvTest, ChoosesByTheLists) {
  struct Case {
    std::string proxy, no_proxy, host, port, want;
  } cases[] = {
      {"", "", "web.example.com", "443", ""},
      {"http://p:1", "", "web.example.com", "443", "http://p:1"},
      {"p:3128", "", "web.example.com", "443", "http://p:3128"},
      {"socks5://p:1", "", "web.example.com", "443", "socks5://p:1"},
      // Loopback never goes through a proxy, whatever NO_PROXY says.
      {"http://p:1", "", "localhost", "443", ""},
      {"http://p:1", "", "LocalHost", "443", ""},
      {"http://p:1", "", "localhost.", "443", ""},
      {"http://p:1", "", "relay.localhost", "443", ""},
      {"http://p:1", "", "127.0.0.1", "443", ""},
      {"http://p:1", "", "127.1.2.3", "8443", ""},
      {"http://p:1", "", "::1", "443", ""},
      {"http://p:1", "", "0:0:0:0:0:0:0:1", "443", ""},
      {"http://p:1", "", "::ffff:127.0.0.1", "443", ""},
      {"http://p:1", "", "128.0.0.1", "443", "http://p:1"},
      {"http://p:1", "", "::2", "443", "http://p:1"},
      {"http://p:1", "", "localhost.example.com", "443", "http://p:1"},
      // Names and suffixes.
      {"http://p:1", "example.com", "example.com", "443", ""},
      {"http://p:1", "example.com", "web.example.com", "443", ""},
      {"http://p:1", "example.com", "badexample.com", "443", "http://p:1"},
      {"http://p:1", ".example.com", "example.com", "443", ""},
      {"http://p:1", ".example.com", "a.b.example.com", "443", ""},
      {"http://p:1", "*.example.com", "web.example.com", "443", ""},
      {"http://p:1", "EXAMPLE.com", "Web.Example.COM", "443", ""},
      {"http://p:1", " other.com ,\texample.org ", "web.example.com", "443", "http://p:1"},
      {"http://p:1", "other.com, example.org", "example.org", "443", ""},
      {"http://p:1", ",,", "web.example.com", "443", "http://p:1"},
      // Ports: a listed port must match; no port in the request is 443.
      {"http://p:1", "web.example.com:8443", "web.example.com", "443", "http://p:1"},
      {"http://p:1", "web.example.com:8443", "web.example.com", "8443", ""},
      {"http://p:1", "web.example.com:443", "web.example.com", "", ""},
      {"http://p:1", "10.0.0.5:8443", "10.0.0.5", "443", "http://p:1"},
      {"http://p:1", "[2001:db8::5]:443", "2001:db8::5", "443", ""},
      {"http://p:1", "[2001:db8::5]:8443", "2001:db8::5", "443", "http://p:1"},
      // "*" exempts everything.
      {"http://p:1", "*", "web.example.com", "443", ""},
      {"http://p:1", "other.com, *", "10.1.2.3", "443", ""},
      // Addresses and CIDR ranges.
      {"http://p:1", "192.0.2.7", "192.0.2.7", "443", ""},
      {"http://p:1", "192.0.2.7", "192.0.2.8", "443", "http://p:1"},
      {"http://p:1", "10.0.0.0/8", "10.1.2.3", "443", ""},
      {"http://p:1", "10.0.0.0/8", "11.1.2.3", "443", "http://p:1"},
      {"http://p:1", "192.0.2.0/31", "192.0.2.1", "443", ""},
      {"http://p:1", "192.0.2.0/31", "192.0.2.2", "443", "http://p:1"},
      {"http://p:1", "0.0.0.0/0", "203.0.113.9", "443", ""},
      {"http://p:1", "2001:db8::/32", "2001:db8:1::7", "443", ""},
      {"http://p:1", "2001:db8::/32", "2001:db9::7", "443", "http://p:1"},
      {"http://p:1", "10.0.0.0/8", "2001:db8::1", "443", "http://p:1"},
      {"http://p:1", "2001:db8::1", "2001:DB8::1", "443", ""},
      // A range or an address never matches a name, nor a name an address.
      {"http://p:1", "10.0.0.0/8", "ten.example.com", "443", "http://p:1"},
      {"http://p:1", "0.2.7", "192.0.2.7", "443", "http://p:1"},
      {"http://p:1", "10.0.0.0/x", "10.1.2.3", "443", "http://p:1"},
      {"http://p:1", "10.0.0.0/", "10.1.2.3", "443", "http://p:1"},
  };
  for (const auto& c : cases) {
    Settings s{c.proxy, c.no_proxy};
    // EXPECT_EQ lets the loop go on after a failure, and the message carries the row's inputs,
    // since the source position is the same for all rows.
    EXPECT_EQ(s.ProxyFor(c.host, c.port), c.want)
        << "proxy=" << c.proxy << " no_proxy=" << c.no_proxy << " " << c.host << ":" << c.port;
  }
}

TEST(ProxyEnvTest, ReadsUpperThenLowerCaseVariables) {
  // Declared ahead of the loop so that they outlive each change it makes to these four variables.
  testenv::ScopedEnv a("HTTPS_PROXY", std::nullopt), b("https_proxy", std::nullopt),
      c("NO_PROXY", std::nullopt), d("no_proxy", std::nullopt);
  struct Case {
    // An unset variable and an empty one are separate cases here, though both make the lower-case
    // name count. want may not be null, as it is compared with a std::string.
    const char *upper, *lower, *no_upper, *no_lower, *want;  // nullptr: unset
  } cases[] = {
      {nullptr, nullptr, nullptr, nullptr, ""},
      {"http://upper:1", nullptr, nullptr, nullptr, "http://upper:1"},
      {nullptr, "http://lower:1", nullptr, nullptr, "http://lower:1"},
      {"http://upper:1", "http://lower:1", nullptr, nullptr, "http://upper:1"},
      {"", "http://lower:1", nullptr, nullptr, "http://lower:1"},
      {"http://p:1", nullptr, "example.com", nullptr, ""},
      {"http://p:1", nullptr, nullptr, "example.com", ""},
      {"http://p:1", nullptr, "other.com", "example.com", "http://p:1"},
      {"http://p:1", nullptr, "", "example.com", ""},
  };
  // Each row sets or unsets all four names, so nothing is left over from the row before. With
  // other.com in NO_PROXY and example.com in no_proxy, the upper-case list wins, does not cover
  // web.example.com and the proxy is used; with NO_PROXY empty, the lower-case list applies and
  // the result is direct.
  for (const auto& c : cases) {
    auto set = [](const char* name, const char* v) {
      if (v) {
        // The 1 asks setenv to overwrite; with 0 a value from an earlier row would stay.
        setenv(name, v, 1);
      } else {
        unsetenv(name);
      }
    };
    set("HTTPS_PROXY", c.upper);
    set("https_proxy", c.lower);
    set("NO_PROXY", c.no_upper);
    set("no_proxy", c.no_lower);
    EXPECT_EQ(ForHTTPS("web.example.com", "443"), c.want)
        << (c.upper ? c.upper : "-") << " " << (c.lower ? c.lower : "-") << " "
        << (c.no_upper ? c.no_upper : "-") << " " << (c.no_lower ? c.no_lower : "-");
  }
}

TEST(ProxyEnvTest, SplitsHostAndPort) {
  struct Case {
    std::string in, host, port;
  } cases[] = {
      {"web.example.com:443", "web.example.com", "443"},
      {"web.example.com", "web.example.com", ""},
      {"[::1]:8443", "::1", "8443"},
      {"[::1]", "::1", ""},
      {"2001:db8::1", "2001:db8::1", ""},
  };
  for (const auto& c : cases) {
    // 2001:db8::1 comes back whole because its first colon, at index 4, is not its last, at 9. In
    // web.example.com:443 the two are the same, so what follows is the port.
    auto [host, port] = SplitHostPort(c.in);
    EXPECT_EQ(host, c.host) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
  }
}

}  // namespace
}  // namespace klev::proxyenv

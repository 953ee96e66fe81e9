/*
 * Checks URL parsing, resolving and host splitting through tables of text. References are parsed,
 * resolved and compared as written text, so a failure may come from Parse, ResolveReference or
 * String. Each parse in the tables is asserted before its result is used, as a failed one holds no
 * URL.
 */
#include "crypto/x509/url.h"

#include <gtest/gtest.h>

namespace klev::x509 {
namespace {

TEST(URL, ResolveReference) {
  // The normal examples of RFC 3986 section 5.4.1, with a few more.
  const char* base = "http://a/b/c/d;p?q";
  // The surplus ".." rows stop at the root, and "g;x=1/../y" shows that ";x=1" is ordinary segment
  // text which goes away with its segment.
  struct {
    const char* ref;
    const char* want;
  } cases[] = {
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"https://x/./y/../z", "https://x/z"},
  };
  auto b = URL::Parse(base);
  ASSERT_TRUE(b.ok());
  for (const auto& c : cases) {
    auto r = URL::Parse(c.ref);
    ASSERT_TRUE(r.ok()) << c.ref << ": " << r.error().Message();
    // The failure message carries the reference, since every row shares this line.
    EXPECT_EQ(b->ResolveReference(*r).String(), c.want) << c.ref;
  }
  // A fragment-only reference keeps query and user information and drops the
  // base's dot segments; an empty one keeps the base's fragment.
  auto dotted = URL::Parse("https://u:p@ca:8443/a/./b/../c?x=1#old");
  ASSERT_TRUE(dotted.ok());
  EXPECT_EQ(dotted->ResolveReference(*URL::Parse("#new")).String(),
            "https://u:p@ca:8443/a/c?x=1#new");
  // "#" parses with HasFragment set but no text, so "old" is kept.
  EXPECT_EQ(dotted->ResolveReference(*URL::Parse("#")).String(),
            "https://u:p@ca:8443/a/c?x=1#old");
}

TEST(URL, HostnameAndPort) {
  struct {
    const char* in;
    const char* host;
    // Digits without the colon. It is empty both when no port is given and when nothing follows
    // the colon, as in the last row.
    const char* port;
  } cases[] = {
      {"https://ca.example.com/x", "ca.example.com", ""},
      {"https://ca.example.com:443/x", "ca.example.com", "443"},
      {"https://[::1]:8443/x", "::1", "8443"},
      {"https://[2001:db8::1]/x", "2001:db8::1", ""},
      {"https://user@10.0.0.1:9000", "10.0.0.1", "9000"},
      {"https://ca:/x", "ca", ""},
  };
  for (const auto& c : cases) {
    auto u = URL::Parse(c.in);
    ASSERT_TRUE(u.ok()) << c.in;
    EXPECT_EQ(u->Hostname(), c.host) << c.in;
    EXPECT_EQ(u->Port(), c.port) << c.in;
  }
}

}  // namespace
}  // namespace klev::x509

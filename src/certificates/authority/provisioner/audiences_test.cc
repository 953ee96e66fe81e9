/*
 * Checks the audience helpers against an independent URL resolver and against fixed expectations.
 * AgreeWithUrljoin sends its base and reference pairs through a Python script and compares the
 * printed lines with WithFragment and generateSignAudience. The other tests need no outside
 * program: they cover inputs where urljoin is no guide, the order of All, and matching with and
 * without ports. The Python comparison needs python3 on the path and a writable /tmp.
 */
#include "certificates/authority/provisioner/audiences.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

namespace klev::provisioner {
namespace audiences_test {
namespace {

namespace fs = std::filesystem;

// Resolves each (base, reference) pair with Python's urllib.parse.urljoin.
std::vector<std::string> UrlJoin(const std::vector<std::pair<std::string, std::string>>& pairs) {
  // mkdtemp overwrites the X characters in place, so the template must be a writable array and dir
  // points into it.
  char tmpl[] = "/tmp/klev-audiences-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  EXPECT_NE(dir, nullptr);
  fs::path script = fs::path(dir) / "join.py";
  fs::path input = fs::path(dir) / "pairs.txt";
  // The temporary stream closes at the end of this statement, so the script is on disk before
  // Python starts.
  std::ofstream(script) << "import sys\n"
                           "from urllib.parse import urljoin\n"
                           "for line in open(sys.argv[1], encoding='utf-8'):\n"
                           "    base, ref = line.rstrip('\\n').split('\\t')\n"
                           "    print(urljoin(base, ref))\n";
  {
    // The inner scope closes the stream and flushes the pairs before popen runs. Tab and newline
    // are the separators, so no URL in a pair may contain either.
    std::ofstream in(input);
    for (const auto& [base, ref] : pairs) in << base << '\t' << ref << '\n';
  }
  std::string cmd = "python3 " + script.string() + " " + input.string();
  std::vector<std::string> out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::string all;
    while (size_t n = fread(buf, 1, sizeof buf, p)) all.append(buf, n);
    // A Python failure shows up here as a non-zero exit status, not as a popen error.
    EXPECT_EQ(pclose(p), 0);
    std::istringstream lines(all);
    for (std::string line; std::getline(lines, line);) out.push_back(line);
  }
  fs::remove_all(dir);
  // ASSERT macros need a function that returns void, so a size mismatch is only recorded here; the
  // caller asserts on the size before it indexes the result.
  EXPECT_EQ(out.size(), pairs.size());
  return out;
}

// One Python run checks both WithFragment and generateSignAudience.
TEST(Audiences, AgreeWithUrljoin) {
  const std::vector<std::string> entries = {
      "https://ca.example.com/1.0/sign",
      "https://ca.example.com:9000/1.0/sign",
      "https://[::1]:8443/1.0/sign",
      "https://[2001:db8::1]/sign",
      "https://ca/sign?x=1&y=2",
      "https://user:pw@ca/sign",
      "https://ca",
      "https://ca/sign#old",
      "http://127.0.0.1:80/a/b/",
  };
  const std::vector<std::string> cas = {
      "https://ca.example.com",
      "https://ca.example.com:9000/prefix/path?query=1",
      "https://[::1]:8443/x/y",
      "https://user:pw@ca/x",
      "https://ca/a/../b",
      "https://ca/x#frag",
  };
  const std::string fragment = "gcp/my-provisioner";
  std::vector<std::pair<std::string, std::string>> pairs;
  // The entries go first and the CA URLs after them, so the answer for cas[i] is at
  // want[entries.size() + i], here 9 + i.
  for (const auto& e : entries) pairs.emplace_back(e, "#" + fragment);
  for (const auto& ca : cas) pairs.emplace_back(ca, "/1.0/sign#" + fragment);
  auto want = UrlJoin(pairs);
  ASSERT_EQ(want.size(), entries.size() + cas.size());

  Audiences a;
  a.Sign = entries;
  // SSHRekey is the last list in the struct; filling it along with Sign shows that the fragment
  // reaches both ends, while the empty Renew must stay empty.
  a.SSHRekey = {entries[0]};
  Audiences got = a.WithFragment(fragment);
  ASSERT_EQ(got.Sign.size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(got.Sign[i], want[i]) << entries[i];
  EXPECT_EQ(got.SSHRekey, std::vector<std::string>{want[0]});
  EXPECT_TRUE(got.Renew.empty());
  EXPECT_EQ(a.Sign, entries);  // the receiver is unchanged

  for (size_t i = 0; i < cas.size(); ++i) {
    auto sign = generateSignAudience(cas[i], fragment);
    ASSERT_TRUE(sign.ok()) << sign.error().Message();
    EXPECT_EQ(*sign, want[entries.size() + i]) << cas[i];
  }
}

TEST(Audiences, EdgeCases) {
  // Beyond urljoin: the entry's dot segments go, an empty fragment keeps the
  // entry's own, and an entry that is no URL is copied unchanged.
  Audiences odd;
  // In order: dot segments that collapse to /a/sign, an old fragment to replace, and two texts
  // with a broken percent escape that fail to parse.
  odd.Sign = {"https://ca/a/./b/../sign", "https://ca/sign#old", "https://ca/%zz", "100%"};
  EXPECT_EQ(odd.WithFragment("x").Sign,
            (std::vector<std::string>{"https://ca/a/sign#x", "https://ca/sign#x",
                                      "https://ca/%zz", "100%"}));
  EXPECT_EQ(odd.WithFragment("").Sign[1], "https://ca/sign#old");

  EXPECT_EQ(*generateSignAudience("https://ca.example.com:9000/prefix?q=1", "gcp/p"),
            "https://ca.example.com:9000/1.0/sign#gcp/p");
  auto bad = generateSignAudience("https://ca/%zz", "gcp/p");
  ASSERT_FALSE(bad.ok());
  // Only the prefix is compared, since the rest of the message is the parser's own wording.
  EXPECT_EQ(bad.error().Message().rfind("error parsing https://ca/%zz: ", 0), 0u)
      << bad.error().Message();
}

TEST(Audiences, All) {
  // Aggregate initialization follows declaration order, and each list holds a distinct text, so
  // two swapped lists in All would change the result. The two-element list shows that whole lists
  // are appended.
  Audiences a{{"s"}, {"r"}, {"v"}, {"ss"}, {"sv"}, {"sr"}, {"sk", "sk2"}};
  EXPECT_EQ(a.All(), (std::vector<std::string>{"s", "r", "v", "ss", "sv", "sr", "sk", "sk2"}));
}

TEST(Audiences, Matches) {
  using V = std::vector<std::string>;
  // The port cases put the port on either side, since both lists are stripped. "100%" does not
  // parse as a URL and so matches only as plain text.
  struct {
    V a, b;
    bool want;
  } cases[] = {
      {{"https://ca/1.0/sign"}, {"https://ca:443/1.0/sign"}, true},
      {{"https://ca:443/1.0/sign"}, {"https://ca/1.0/sign"}, true},
      {{"https://[::1]:8443/1.0/sign"}, {"https://[::1]/1.0/sign"}, true},
      {{"x", "https://ca/1.0/sign#jwk/p"}, {"https://ca:9000/1.0/sign#jwk/p"}, true},
      {{"https://ca/1.0/sign"}, {"https://ca/1.0/renew"}, false},
      {{"https://ca/1.0/sign"}, {"https://other/1.0/sign"}, false},
      {{"100%"}, {"100%"}, true},
      {{"100%"}, {"200%"}, false},
      {{}, {"https://ca"}, false},
      {{"https://ca"}, {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(matchesAudience(c.a, c.b), c.want) << c.a.size();
}

}  // namespace
}  // namespace audiences_test
}  // namespace klev::provisioner

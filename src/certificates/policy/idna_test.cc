/*
 * Holds LookupToASCII and PunycodeToASCII against Python as a reference, and covers with fixed
 * cases what that reference would judge differently. PythonReference runs a script over a list of
 * names and returns one JSON value for each, in the same order, so the tests pair results by
 * index. Both reference tests need /usr/bin/python3 with the idna package, which the script
 * imports in either mode; without it they fail rather than skip.
 */
#include "certificates/policy/idna.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "crypto/x509/testing.h"

namespace klev::policy {
namespace {

using x509::testing::RunCommand;
using x509::testing::TempDir;

// Python's idna package (UTS #46, nontransitional, STD3) and its punycode
// codec as the reference: one JSON line per name, the ASCII form or null.
std::vector<nlohmann::json> PythonReference(const std::string& mode,
                                            const std::vector<std::string>& names) {
  // Names travel in a file rather than on the command line, so the spaces, asterisks and non-ASCII
  // text among them never meet the shell.
  TempDir dir;
  auto input = dir.Write("names.json", nlohmann::json(names).dump());
  auto script = dir.Write("ref.py", R"PY(
import idna, json, sys
mode, names = sys.argv[1], json.load(open(sys.argv[2], encoding="utf-8"))
out = []
for n in names:
    try:
        if mode == "lookup":
            out.append(idna.encode(n, uts46=True, std3_rules=True, transitional=False).decode())
        else:
            out.append(".".join(l if l.isascii() else "xn--" + l.encode("punycode").decode()
                                for l in n.split(".")))
    except Exception:
        out.append(None)
print(json.dumps(out))
)PY");
  auto r = RunCommand("/usr/bin/python3 " + script.string() + " " + mode + " " + input.string());
  EXPECT_EQ(r.status, 0) << r.output;
  // With exceptions off, unparsable output becomes a discarded value, which is not an array. The
  // empty list returned then fails the callers' size check before they index into it.
  auto j = nlohmann::json::parse(r.output, nullptr, false);
  if (!j.is_array()) return {};
  return std::vector<nlohmann::json>(j.begin(), j.end());
}

TEST(LookupToASCII, AgreesWithPythonIDNA) {
  // Names inside what both implementations accept (Python's idna also checks
  // lengths and empty labels, and applies the IDNA2008 code-point table).
  const std::vector<std::string> names = {
      "example.com",     "EXAMPLE.com",       "Bücher.example",   "straße.de",
      "faß.de",          "ÉCOLE.fr",          "xn--bcher-kva.example", "日本語.jp",
      "пример.рф",       "a-b.example",       "-leading.example", "trailing-.example",
      "ab--cd.example",  "under_score.example", "sp ace.example", "ex*ample.com",
      "a\u200Db.example", "مثال.إختبار",      "a.مثال",           "xn--zz.example",
      "ｅｘａｍｐｌｅ.com", "example。com",      "\u0301abc.example",
  };
  auto want = PythonReference("lookup", names);
  ASSERT_EQ(want.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    auto got = LookupToASCII(names[i]);
    // A null means Python refused the name. The refusal has to match, but not the reason for it.
    if (want[i].is_null()) {
      EXPECT_FALSE(got.ok()) << names[i] << " -> " << (got.ok() ? *got : "");
    } else {
      ASSERT_TRUE(got.ok()) << names[i] << ": " << got.error().Message();
      EXPECT_EQ(*got, want[i].get<std::string>()) << names[i];
    }
  }
}

TEST(LookupToASCII, KeepsLeadingDotsAndEmptyLabelsWithoutLengthChecks) {
  // A label of 70 letters is over the DNS limit of 63 and must still come back unchanged.
  struct Case {
    std::string in, want;
  } cases[] = {
      {".example.com", ".example.com"},
      {".Bücher.example", ".xn--bcher-kva.example"},
      {"", ""},
      {"a..b", "a..b"},
      {"example.com.", "example.com."},
      {std::string(70, 'a') + ".com", std::string(70, 'a') + ".com"},
  };
  for (const auto& c : cases) {
    auto got = LookupToASCII(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(PunycodeToASCII, AgreesWithPythonPunycode) {
  // For "ü" the reference gives "xn--tda": U+00FC lies 124 above 128, the first non-ASCII code
  // point, and 124 is written as the base-36 digits t, d, a.
  const std::vector<std::string> names = {
      "example.com", "Bücher.example", "MÜNCHEN.de", "日本語.jp", "ü", "a.b.c", "ÿ.x", "münchen-ost",
  };
  auto want = PythonReference("punycode", names);
  ASSERT_EQ(want.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    auto got = PunycodeToASCII(names[i]);
    ASSERT_TRUE(got.ok()) << names[i];
    EXPECT_EQ(*got, want[i].get<std::string>()) << names[i];
  }
}

TEST(PunycodeToASCII, RefusesOnlyMalformedACELabels) {
  EXPECT_TRUE(PunycodeToASCII("xn--bcher-kva.example").ok());
  EXPECT_FALSE(PunycodeToASCII("xn--bcher-kva!.example").ok());
  // The digit 9 has the value 35, above the largest Punycode threshold of 26, so no digit here can
  // end the number: decoding runs out of input or overflows.
  EXPECT_FALSE(PunycodeToASCII("xn--99999999999.example").ok());
  // No mapping, no checks: capitals and STD3-disallowed characters pass.
  EXPECT_EQ(*PunycodeToASCII("Under_Score.EXAMPLE"), "Under_Score.EXAMPLE");
  auto round = PunycodeDecode(*PunycodeEncode(U"bücher"));
  ASSERT_TRUE(round.ok());
  EXPECT_EQ(*round, U"bücher");
}

}  // namespace
}  // namespace klev::policy

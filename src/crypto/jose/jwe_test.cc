/*
 * Checks JWE parsing and decryption against tokens made by an independent library, and against
 * tokens altered by hand. Encrypt hands a list of requests to a Python script and returns its
 * tokens in request order, which both tests rely on when they index the result. The first test
 * pairs three password-based key algorithms with three GCM ciphers; the second expects refusals,
 * some from ParseEncrypted and others not until Decrypt.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "crypto/jose/jose.h"
#include "crypto/pemutil/pemutil.h"
#include "crypto/x509/testing.h"
#include "internal/testenv/paths.h"

namespace klev::jose {
namespace jwe_test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// One limit on password-based derivation costs for key files and JWEs.
static_assert(kMaxPBES2Count == pemutil::kMaxPBKDF2Iterations);

// The span borrows the text, so the text must outlive it.
std::span<const uint8_t> S(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Compact JWEs made by jwcrypto.
std::vector<std::string> Encrypt(const json& items) {
  x509::testing::TempDir dir;
  auto in = dir.Write("req.json", json{{"items", items}}.dump());
  auto r = x509::testing::RunCommand((std::string("/usr/bin/python3 ") + KLEV_SOURCE_DIR + "/src/crypto/jose/testdata/encrypt_jwe.py < ") + in.string());
  EXPECT_EQ(r.status, 0) << r.output;
  // Parsing without exceptions turns bad script output into a discarded value, so the result is an
  // empty list and the callers' size assertions stop the test.
  json out = json::parse(r.output, nullptr, false);
  std::vector<std::string> tokens;
  if (out.is_object())
    for (const auto& t : out["tokens"]) tokens.push_back(t);
  return tokens;
}

TEST(JWETest, DecryptsWhatJwcryptoEncrypts) {
  const std::string plain = R"({"kty":"EC","crv":"P-256","x":"a","y":"b","d":"c"})";
  json items = json::array();
  for (const char* alg : {"PBES2-HS256+A128KW", "PBES2-HS384+A192KW", "PBES2-HS512+A256KW"})
    for (const char* enc : {"A128GCM", "A192GCM", "A256GCM"})
      items.push_back({{"alg", alg}, {"enc", enc}, {"password", "pass word"},
                       {"plaintext", plain}});
  auto tokens = Encrypt(items);
  ASSERT_EQ(tokens.size(), items.size());
  for (size_t i = 0; i < tokens.size(); ++i) {
    std::string name = items[i]["alg"].get<std::string>() + " " + items[i]["enc"].get<std::string>();
    auto jwe = ParseEncrypted(tokens[i]);
    ASSERT_TRUE(jwe.ok()) << name << ": " << jwe.error().Message();
    EXPECT_EQ(jwe->Header()["cty"], "jwk+json");
    auto got = jwe->Decrypt(S("pass word"));
    ASSERT_TRUE(got.ok()) << name << ": " << got.error().Message();
    EXPECT_EQ(got->view(), plain) << name;
    // One wrong character must give an error, not altered plaintext.
    EXPECT_FALSE(jwe->Decrypt(S("pass-word")).ok()) << name;
    EXPECT_FALSE(jwe->Decrypt(S("")).ok()) << name;
  }
}

TEST(JWETest, Refusals) {
  auto tokens = Encrypt({{{"alg", "PBES2-HS256+A128KW"}, {"enc", "A128CBC-HS256"},
                          {"password", "pw"}, {"plaintext", "x"}},
                         {{"alg", "PBES2-HS256+A128KW"}, {"enc", "A128GCM"},
                          {"password", "pw"}, {"plaintext", "x"}}});
  ASSERT_EQ(tokens.size(), 2u);
  auto cbc = ParseEncrypted(tokens[0]);
  // An unsupported enc is no parse error; it is refused when Decrypt needs it.
  ASSERT_TRUE(cbc.ok());
  auto r = cbc->Decrypt(S("pw"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), ErrUnsupportedAlgorithm));

  // A header that asks for more iterations than the cap is refused before
  // any derivation; so are a zero count and a missing one.
  std::string gcm = tokens[1];
  size_t dot = gcm.find('.');
  auto header = json::parse(Base64URLDecode(gcm.substr(0, dot)).value());
  // Swaps in another first part; substr(dot) starts at the dot, so the remaining parts stay as
  // they were.
  auto withHeader = [&](const json& h) {
    std::string text = h.dump();
    return Base64URLEncode(S(text)) + gcm.substr(dot);
  };
  // The first value is the smallest count above the cap, the string has the wrong type, and null
  // stands for leaving p2c out.
  for (json p2c : {json(kMaxPBES2Count + 1), json(0), json(-5), json("1000"), json()}) {
    json h = header;
    if (p2c.is_null())
      h.erase("p2c");
    else
      h["p2c"] = p2c;
    auto jwe = ParseEncrypted(withHeader(h));
    ASSERT_TRUE(jwe.ok());
    auto d = jwe->Decrypt(S("pw"));
    ASSERT_FALSE(d.ok()) << p2c.dump();
    EXPECT_THAT(d.error().Message(), HasSubstr("PBES2 iteration count")) << p2c.dump();
  }
  // A changed header fails the tag check.
  json h = header;
  h["kid"] = "other";
  auto changed = ParseEncrypted(withHeader(h));
  ASSERT_TRUE(changed.ok());
  EXPECT_FALSE(changed->Decrypt(S("pw")).ok());
  h = header;
  // Compression is refused while parsing, before any password is tried.
  h["zip"] = "DEF";
  EXPECT_FALSE(ParseEncrypted(withHeader(h)).ok());

  // A compact JWE has five parts: three and six are refused, and so is a first part outside the
  // base64url alphabet.
  EXPECT_FALSE(ParseEncrypted("a.b.c").ok());
  EXPECT_FALSE(ParseEncrypted("a.b.c.d.e.f").ok());
  EXPECT_FALSE(ParseEncrypted("!!.b.c.d.e").ok());
}

}  // namespace
}  // namespace jwe_test
}  // namespace klev::jose

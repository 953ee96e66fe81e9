/*
 * Exercises the JOSE library from three sides: published and hand-written vectors, round trips
 * inside the library, and a Python peer that must accept tokens signed here and produce tokens
 * this code accepts. Tests that need the peer collect jobs in a JSON array and send them in one
 * process run, then match answers to jobs by index. Keys are generated fresh for nearly every
 * test, so the checks compare properties such as algorithm names, thumbprints and errors, not
 * fixed signatures. Failures are mostly checked by error value or exact message, so rewording a
 * library error breaks tests here.
 */
#include "crypto/jose/jose.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "crypto/keyutil/keyutil.h"

namespace klev::jose {
namespace jose_test {
namespace {

using nlohmann::json;

std::string Msg(const base::Error& e) { return e.Message(); }
// The span borrows the characters, so the string must outlive its use; a temporary lasts only to
// the end of the full expression that makes the call.
std::span<const uint8_t> S(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The PEM of a public key, written by openssl from the raw DER.
std::string PublicPEM(const keys::PublicKey& pub) {
  auto der = pub.MarshalPKIX();
  std::string b64;
  EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
  EVP_EncodeInit(ctx);
  // Base64 turns 3 bytes into 4 characters and adds a newline per 64, so twice the input plus 100
  // is ample: a 294-byte RSA-2048 key gives 392 characters and 7 newlines, 399 in a buffer of 688.
  std::vector<unsigned char> out(der->size() * 2 + 100);
  int n = 0, m = 0;
  // The update writes whole lines and holds back the remainder, which the final call appends with
  // padding and a newline at offset n. The text is therefore n + m long, and the END marker starts
  // on its own line.
  EVP_EncodeUpdate(ctx, out.data(), &n, der->data(), static_cast<int>(der->size()));
  EVP_EncodeFinal(ctx, out.data() + n, &m);
  EVP_ENCODE_CTX_free(ctx);
  return "-----BEGIN PUBLIC KEY-----\n" + std::string(reinterpret_cast<char*>(out.data()), n + m) +
         "-----END PUBLIC KEY-----\n";
}

// Runs Debian's Python with python3-jwt over a list of jobs and returns its
// answers, one a job.
json Python(const json& jobs) {
  // A writable array, because mkdtemp replaces the X's in place. If it fails, the null JSON
  // returned has size 0, which the callers' size assertions catch.
  char dir[] = "/tmp/klev-jose-XXXXXX";
  if (!mkdtemp(dir)) return json();
  std::string d = dir;
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before Python is started on it.
  std::ofstream(d + "/jobs.json") << jobs.dump();
  // A job that throws still appends an answer, with ok false and the exception's text, so the
  // answers keep the order of the jobs and r[i] belongs to jobs[i].
  std::ofstream(d + "/peer.py") << R"PY(
import json, sys, jwt
from jwt.algorithms import RSAAlgorithm, ECAlgorithm, OKPAlgorithm
from cryptography.hazmat.primitives import serialization
out = []
for job in json.load(open(sys.argv[1])):
    try:
        if job["op"] == "verify":
            key = job["key"]
            if job.get("jwk"):
                kty = json.loads(key)["kty"]
                key = {"RSA": RSAAlgorithm, "EC": ECAlgorithm, "OKP": OKPAlgorithm}[kty].from_jwk(key)
            elif job["alg"].startswith("HS"):
                key = key.encode()
            claims = jwt.decode(job["token"], key=key, algorithms=[job["alg"]],
                                options={"verify_aud": False})
            header = jwt.get_unverified_header(job["token"])
            out.append({"ok": True, "claims": claims, "header": header})
        elif job["op"] == "sign":
            key = job["key"]
            if job["alg"].startswith("HS"):
                key = key.encode()
            out.append({"ok": True, "token": jwt.encode(job["claims"], key, algorithm=job["alg"])})
    except Exception as e:
        out.append({"ok": False, "error": repr(e)})
print(json.dumps(out))
)PY";
  // Merging stderr into the output means a missing module or a traceback ends up in text, breaks
  // the JSON parse below and is printed with the failure.
  FILE* p = popen(("/usr/bin/python3 " + d + "/peer.py " + d + "/jobs.json 2>&1").c_str(), "r");
  std::string text;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  // Waits for the interpreter to exit, so the directory is removed only once nothing reads from
  // it.
  if (p) pclose(p);
  std::filesystem::remove_all(d);
  // With exceptions off, bad output gives a discarded value instead of a throw, and the
  // expectation below can show the raw text.
  json r = json::parse(text, nullptr, false);
  EXPECT_FALSE(r.is_discarded()) << text;
  return r;
}

// The private key as PKCS #8 PEM, for the peer to sign with.
std::string PrivatePEM(const std::shared_ptr<keys::Signer>& s) {
  // Needs a software key: the cast gives null for any other signer, RemoteSigner included, and k
  // is used unchecked.
  auto* k = dynamic_cast<keys::PrivateKey*>(s.get());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, k->get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // data points into the memory owned by the BIO, so the text is copied into out before the BIO is
  // freed.
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

// The input also carries alg and kid, which RFC 7638 leaves out of the hash. Matching the
// published thumbprint shows that only e, kty and n are hashed, in the canonical form.
TEST(Thumbprint, RFC7638Example) {
  json jwk = {
      {"kty", "RSA"},
      {"n",
       "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_"
       "BJECPebWKRXjBZCiFV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_"
       "FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-"
       "bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw"},
      {"e", "AQAB"},
      {"alg", "RS256"},
      {"kid", "2011-04-29"},
  };
  auto key = JSONWebKey::FromJSON(jwk);
  ASSERT_TRUE(key.ok()) << Msg(key.error());
  EXPECT_EQ(key->key_id, "2011-04-29");
  auto tp = key->Thumbprint(keys::Hash::kSHA256);
  ASSERT_TRUE(tp.ok());
  EXPECT_EQ(Base64URLEncode(*tp), "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
  // The JSON form gives back the same members.
  auto back = key->ToJSON();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ((*back)["n"], jwk["n"]);
  EXPECT_EQ((*back)["e"], "AQAB");
}

// The private member d takes no part in a thumbprint, so both halves of a key pair must hash
// alike. The second half of the loop shows that ToJSON does write d for a software key and that
// FromJSON rebuilds the same key from it.
TEST(Thumbprint, SameForPrivateAndPublicKey) {
  for (auto [kty, crv] : {std::pair{"EC", "P-521"}, {"OKP", "Ed25519"}, {"OKP", "X25519"}}) {
    auto signer = *keyutil::GenerateSigner(kty, crv, 0);
    JSONWebKey priv{signer, "", "", ""};
    auto pub = priv.Public();
    ASSERT_TRUE(pub.ok());
    EXPECT_TRUE(pub->IsPublic());
    EXPECT_EQ(*priv.Thumbprint(keys::Hash::kSHA256), *pub->Thumbprint(keys::Hash::kSHA256));
    // A private JWK round-trips through JSON.
    auto j = priv.ToJSON();
    ASSERT_TRUE(j.ok());
    EXPECT_TRUE(j->contains("d"));
    auto again = JSONWebKey::FromJSON(*j);
    ASSERT_TRUE(again.ok()) << Msg(again.error());
    EXPECT_EQ(*again->Thumbprint(keys::Hash::kSHA256), *priv.Thumbprint(keys::Hash::kSHA256));
  }
}

// A signer held elsewhere (a TPM, say): only the signer interface.
class RemoteSigner final : public keys::Signer {
 public:
  // Forwarding keeps the key and its signatures real but hides the concrete type, so a cast to
  // keys::PrivateKey finds nothing and signing has to go through this interface.
  explicit RemoteSigner(std::shared_ptr<keys::Signer> inner) : inner_(std::move(inner)) {}
  keys::PublicKey Public() const override { return inner_->Public(); }
  base::Result<keys::Bytes> Sign(std::span<const uint8_t> d, const keys::SignerOpts& o) override {
    return inner_->Sign(d, o);
  }

 private:
  std::shared_ptr<keys::Signer> inner_;
};

// Signs one token per case and has it verified by the peer under both forms of the public key, PEM
// and JWK, then again here after parsing. The remote cases take the same path with a signer that
// exposes no software key.
TEST(JWS, PythonVerifiesTokensSignedHere) {
  struct Case {
    std::string kty, crv;
    int size;
    // alg is what NewSigner is asked for, where empty leaves the choice to the key; want_alg is
    // what the header must then name. A P-521 key with an empty alg, for example, must give ES512.
    std::string alg, want_alg;
    bool remote;
  } cases[] = {
      {"RSA", "", 2048, "", "RS256", false},      {"RSA", "", 2048, "RS512", "RS512", false},
      {"RSA", "", 2048, "PS256", "PS256", false}, {"RSA", "", 2048, "PS384", "PS384", true},
      {"EC", "P-256", 0, "", "ES256", false},     {"EC", "P-384", 0, "", "ES384", false},
      {"EC", "P-521", 0, "", "ES512", true},      {"OKP", "Ed25519", 0, "", "EdDSA", false},
      {"RSA", "", 2048, "", "RS256", true},
  };
  json jobs = json::array();
  std::vector<std::string> payloads;
  for (const auto& c : cases) {
    auto key = *keyutil::GenerateSigner(c.kty, c.crv, c.size);
    std::shared_ptr<keys::Signer> use = key;
    // Only the signing side is wrapped. key stays the original, so its public half can still be
    // exported and used to verify.
    if (c.remote) use = std::make_shared<RemoteSigner>(key);
    auto signer = NewSigner(c.alg, SigningKey(JSONWebKey{use, "kid-1", "", ""}),
                            SignerOptions().WithType("JWT"));
    ASSERT_TRUE(signer.ok()) << c.want_alg << ": " << Msg(signer.error());
    std::string payload = json{{"sub", "device-" + c.want_alg}, {"iss", "klev"}}.dump();
    auto jws = (*signer)->Sign(S(payload));
    ASSERT_TRUE(jws.ok()) << Msg(jws.error());
    EXPECT_EQ(jws->Algorithm(), c.want_alg);
    EXPECT_EQ(jws->KeyID(), "kid-1");
    std::string token = jws->CompactSerialize();
    // Two jobs are queued per token, so the 9 cases make 18, and a failure in only one of a pair
    // points at the key's encoding and not at the signature.
    jobs.push_back({{"op", "verify"},
                    {"alg", c.want_alg},
                    {"key", PublicPEM(key->Public())},
                    {"token", token}});
    jobs.push_back({{"op", "verify"},
                    {"alg", c.want_alg},
                    {"jwk", true},
                    {"key", JSONWebKey{key->Public(), "", "", ""}.ToJSON()->dump()},
                    {"token", token}});
    // And here too, after parsing.
    auto parsed = ParseSigned(token);
    ASSERT_TRUE(parsed.ok());
    auto verified = parsed->Verify(key->Public());
    ASSERT_TRUE(verified.ok()) << Msg(verified.error());
    EXPECT_EQ(*verified, payload);
    // Flips a bit inside the signature. The last character is avoided because it may carry unused
    // bits: 64 bytes take 86 characters, or 516 bits for 512, so a change there could decode to
    // the same bytes. The flip can also leave the base64url alphabet ('A' becomes '@'), in which
    // case parsing may already fail; if it parses, verification must not succeed.
    token[token.size() - 5] ^= 1;
    auto tampered = ParseSigned(token);
    if (tampered.ok()) {
      EXPECT_FALSE(tampered->Verify(key->Public()).ok());
    }
  }
  json r = Python(jobs);
  // Stops the test on a short answer, since the loop below indexes both arrays with the same i.
  ASSERT_EQ(r.size(), jobs.size()) << r.dump();
  for (size_t i = 0; i < r.size(); ++i) {
    EXPECT_TRUE(r[i]["ok"].get<bool>()) << jobs[i]["alg"] << ": " << r[i].dump();
    // A failed answer holds an error in place of claims and header, so those are read only on
    // success.
    if (r[i]["ok"].get<bool>()) {
      EXPECT_EQ(r[i]["claims"]["iss"], "klev");
      EXPECT_EQ(r[i]["header"]["typ"], "JWT");
    }
  }
}

// The reverse direction: the peer signs with keys made here, one job per key kind, and the library
// must verify the token and read its claims.
TEST(JWS, TokensSignedByPythonVerifyHere) {
  auto rsa = *keyutil::GenerateSigner("RSA", "", 2048);
  auto ec = *keyutil::GenerateSigner("EC", "P-384", 0);
  auto ed = *keyutil::GenerateSigner("OKP", "Ed25519", 0);
  json claims = {{"iss", "peer"}, {"aud", "klev"}};
  json jobs = {
      {{"op", "sign"}, {"alg", "PS512"}, {"key", PrivatePEM(rsa)}, {"claims", claims}},
      {{"op", "sign"}, {"alg", "ES384"}, {"key", PrivatePEM(ec)}, {"claims", claims}},
      {{"op", "sign"}, {"alg", "EdDSA"}, {"key", PrivatePEM(ed)}, {"claims", claims}},
      {{"op", "sign"},
       {"alg", "HS256"},
       {"key", "a shared secret of 32 bytes....."},
       {"claims", claims}},
  };
  json r = Python(jobs);
  ASSERT_EQ(r.size(), 4u) << r.dump();
  // Must stay in the order of the jobs, as token i is verified with entry i. The last entry is a
  // placeholder that receives the shared secret below.
  std::vector<JSONWebSignature::VerificationKey> keys_for = {rsa->Public(), ec->Public(),
                                                             ed->Public(), Bytes()};
  std::string secret = "a shared secret of 32 bytes.....";
  keys_for[3] = Bytes(secret.begin(), secret.end());
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(r[i]["ok"].get<bool>()) << r[i].dump();
    auto jws = ParseSigned(r[i]["token"].get<std::string>());
    ASSERT_TRUE(jws.ok()) << Msg(jws.error());
    auto payload = jws->Verify(keys_for[i]);
    ASSERT_TRUE(payload.ok()) << jobs[i]["alg"] << ": " << Msg(payload.error());
    auto c = ParseClaims(*payload);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->issuer, "peer");
    // The peer wrote aud as a plain string, not an array, and parsing must turn it into a list of
    // one.
    EXPECT_EQ(c->audience, std::vector<std::string>{"klev"});
    // The wrong key fails with the library's error.
    auto wrong = jws->Verify(keys_for[(i + 1) % 4]);
    // The next entry is a key of another kind: the PS512 token meets an EC key, and the HS256
    // token, at i = 3, wraps round to the RSA public key. The algorithm in the header must not
    // make an unsuitable key acceptable.
    EXPECT_FALSE(wrong.ok());
  }
}

// Covers how an empty algorithm is resolved from the key, which combinations are turned down when
// the signer is created, and what an embedded key may reveal.
TEST(NewSigner, GuessesAndRefuses) {
  auto p384 = *keyutil::GenerateSigner("EC", "P-384", 0);
  auto s = NewSigner("", p384);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->Sign(S("x"))->Algorithm(), "ES384");

  // A shared secret has no curve or type to go by; a 32-byte one must resolve to HS256.
  Bytes secret(32, 7);
  auto h = NewSigner("", secret);
  ASSERT_TRUE(h.ok());
  auto hs = (*h)->Sign(S("payload"));
  EXPECT_EQ(hs->Algorithm(), "HS256");
  EXPECT_TRUE(ParseSigned(hs->CompactSerialize())->Verify(secret).ok());
  // A well-formed token under a different secret of equal length must give exactly
  // ErrCryptoFailure, which callers compare against.
  EXPECT_EQ(ParseSigned(hs->CompactSerialize())->Verify(Bytes(32, 8)).error(), ErrCryptoFailure);

  // ES256 is tied to P-256, so a P-384 key is refused when the signer is created, before anything
  // is signed.
  auto mismatch = NewSigner("ES256", p384);
  EXPECT_EQ(mismatch.error(), ErrUnsupportedAlgorithm);
  auto unknown = NewSigner("none", p384);
  EXPECT_EQ(unknown.error(), ErrUnsupportedAlgorithm);
  // No JOSE algorithm goes with P-224. The guess is therefore empty, and NewSigner must report
  // that as unsupported instead of carrying on without an algorithm.
  auto p224 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-224");
  std::shared_ptr<keys::Signer> k224 = std::make_shared<keys::PrivateKey>(keys::EVPKeyPtr(p224));
  EXPECT_EQ(GuessSignatureAlgorithm(k224), "");
  EXPECT_EQ(NewSigner("", k224).error(), ErrUnsupportedAlgorithm);

  // The embedded key must be the public half even though the signer was given the private one.
  // Verifying with it shows only that header and signature belong together; it says nothing about
  // who holds the key.
  auto embed = SignerOptions();
  embed.embed_jwk = true;
  auto e = NewSigner("", p384, embed);
  auto jws = (*e)->Sign(S("{}"));
  ASSERT_TRUE(jws.ok());
  auto jwk = JSONWebKey::FromJSON(jws->Header()["jwk"]);
  ASSERT_TRUE(jwk.ok());
  EXPECT_TRUE(jwk->IsPublic());
  EXPECT_FALSE(jws->Header()["jwk"].contains("d"));
  EXPECT_TRUE(ParseSigned(jws->CompactSerialize())->Verify(*jwk).ok());
}

// Runs X25519 keys through NewSigner first and then through the signer and verifier classes
// directly, where the algorithm name is an argument and a wrong one must be refused on both sides.
TEST(XEdDSA, SignerAndVerifier) {
  auto x = *keyutil::GenerateSigner("X25519", "", 0);
  auto s = NewSigner("", x);
  ASSERT_TRUE(s.ok()) << Msg(s.error());
  auto jws = (*s)->Sign(S("payload"));
  ASSERT_TRUE(jws.ok()) << Msg(jws.error());
  EXPECT_EQ(jws->Algorithm(), "XEdDSA");
  auto* xk = dynamic_cast<x25519::PrivateKey*>(x.get());
  auto pub = *xk->PublicKey();
  auto parsed = ParseSigned(jws->CompactSerialize());
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed->Verify(pub).ok());
  auto [other, other_priv] = *x25519::GenerateKey();
  EXPECT_EQ(Msg(parsed->Verify(other).error()), "failed to verify XEdDSA signature");

  X25519Signer signer(*xk);
  EXPECT_EQ(signer.Algs(), std::vector<std::string>{"XEdDSA"});
  EXPECT_TRUE(std::get<x25519::PublicKey>(signer.Public().key).Equal(pub));
  EXPECT_EQ(Msg(signer.SignPayload(S("p"), "EdDSA").error()),
            "x25519 key does not support the signature algorithm EdDSA");
  X25519Verifier verifier(pub);
  auto sig = signer.SignPayload(S("p"), "XEdDSA");
  ASSERT_TRUE(sig.ok());
  // An error converts to true, so EXPECT_FALSE here means that the signature verified.
  EXPECT_FALSE(verifier.VerifyPayload(S("p"), *sig, "XEdDSA"));
  EXPECT_EQ(Msg(verifier.VerifyPayload(S("p"), *sig, "EdDSA")),
            "x25519 key does not support the signature algorithm EdDSA");
}

// Checks each expectation alone against one set of claims valid from five minutes ago until five
// minutes ahead. Every case fixes its time from the same now, so the results don't depend on how
// long the test runs.
TEST(JWT, Validate) {
  using namespace std::chrono;
  auto now = system_clock::now();
  Claims c;
  c.issuer = "iss";
  c.subject = "sub";
  c.id = "id";
  c.audience = {"a", "b"};
  c.not_before = now - minutes(5);
  c.expiry = now + minutes(5);
  c.issued_at = now - minutes(5);
  struct Case {
    Expected e;
    // nullptr stands for no error. One matching audience is enough, so {"z", "b"} passes against
    // {"a", "b"} while {"z"} fails. Expiry is at +5 min with 60 s of leeway: +5 min 30 s passes
    // and +10 min is expired. At -10 min the issue time lies ahead too, yet ErrNotValidYet is
    // wanted, so nbf has to be checked before iat.
    base::Error want;
  } cases[] = {
      {Expected{.time = now}, nullptr},
      {Expected{.issuer = "x", .time = now}, ErrInvalidIssuer},
      {Expected{.subject = "x", .time = now}, ErrInvalidSubject},
      {Expected{.id = "x", .time = now}, ErrInvalidID},
      {Expected{.any_audience = {"z", "b"}, .time = now}, nullptr},
      {Expected{.any_audience = {"z"}, .time = now}, ErrInvalidAudience},
      {Expected{.time = now - minutes(10)}, ErrNotValidYet},
      {Expected{.time = now + minutes(10)}, ErrExpired},
      {Expected{.time = now + minutes(5) + seconds(30)}, nullptr},  // within the leeway
  };
  for (const auto& k : cases) EXPECT_EQ(Validate(c, k.e), k.want) << Msg(k.want);
  Claims future = c;
  // Three minutes ahead is beyond the 60-second leeway, while nbf and exp still hold, so only the
  // issue time can fail.
  future.issued_at = now + minutes(3);
  EXPECT_EQ(Validate(future, Expected{.time = now}), ErrIssuedInTheFuture);

  json j = c;
  EXPECT_TRUE(j["aud"].is_array());
  auto back = ParseClaims(j.dump());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->audience, c.audience);
  // Compared in whole seconds because a fraction may be lost in the JSON form; a difference under
  // one second truncates to 0.
  EXPECT_EQ(duration_cast<seconds>(*back->expiry - *c.expiry).count(), 0);
  EXPECT_FALSE(ParseClaims(R"({"exp":"soon"})").ok());
  EXPECT_FALSE(ParseClaims("[]").ok());
}

// "e30" is base64url for "{}", so most inputs have three parts and a decodable payload, which
// leaves the header as the reason for refusal. An unknown critical extension must be refused, and
// a numeric kid must be an error rather than read as absent.
TEST(JWS, ParseErrors) {
  EXPECT_FALSE(ParseSigned("a.b").ok());
  EXPECT_FALSE(ParseSigned("a.b.c.d").ok());
  EXPECT_FALSE(ParseSigned("!!.e30.").ok());
  EXPECT_FALSE(ParseSigned(Base64URLEncode(S("{}")) + ".e30.").ok());  // no alg
  EXPECT_FALSE(ParseSigned(Base64URLEncode(S(R"({"alg":"HS256","crit":["x"]})")) + ".e30.").ok());
  auto kid = ParseSigned(Base64URLEncode(S(R"({"alg":"HS256","kid":1})")) + ".e30.");
  ASSERT_FALSE(kid.ok());
  EXPECT_EQ(kid.error().Message(), "jose: invalid key ID in protected header");
  // Dates past the clock's range are refused, not converted.
  EXPECT_FALSE(ParseClaims(R"({"exp":1e300})").ok());
  // -1e19 is below the smallest 64-bit integer, about -9.22e18, so it must be caught while still a
  // floating-point number: converting it first would be undefined behaviour.
  EXPECT_FALSE(ParseClaims(R"({"nbf":-1e19})").ok());
}

TEST(JWK, MembersOfTheWrongTypeAreErrors) {
  // A decodable value of 32 bytes, the size of an Ed25519 key, so that in the case using it crv is
  // the only bad member.
  const std::string x = Base64URLEncode(Bytes(32, 1));
  struct Case {
    std::string text, error;
  } cases[] = {
      {R"({"kty":1})", "jose: invalid kty in JSON web key"},
      {R"({"kty":["EC"]})", "jose: invalid kty in JSON web key"},
      {R"({"kty":"EC","crv":1,"x":"AA","y":"AA"})", "jose: invalid crv in JSON web key"},
      {R"({"kty":"OKP","crv":["Ed25519"],"x":")" + x + R"("})", "jose: invalid crv in JSON web key"},
      {R"({"kty":"OKP","crv":"Ed25519","x":7})", "jose: invalid x in JSON web key"},
      {R"({"kty":"oct","k":"AAAA","kid":{}})", "jose: invalid kid in JSON web key"},
      {R"({"kty":"oct","k":"AAAA","use":false})", "jose: invalid use in JSON web key"},
  };
  // The exact message is compared, so the error must name the offending member. In the EC case the
  // one-byte coordinates are unusable too, which means crv has to be checked before them.
  for (const auto& c : cases) {
    auto k = JSONWebKey::FromJSON(json::parse(c.text));
    ASSERT_FALSE(k.ok()) << c.text;
    EXPECT_EQ(k.error().Message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace jose_test
}  // namespace klev::jose

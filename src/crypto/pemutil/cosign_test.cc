/*
 * Tests the reading of encrypted cosign keys in two ways. The first test has a Python script build
 * an envelope with other libraries, then opens it both directly and as a PEM block, comparing
 * public keys. The second starts from a well-formed envelope, changes one member at a time and
 * compares the exact message, so it also fixes which check answers first. The script needs python3
 * with its cryptography package and libsodium on the machine.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "crypto/pemutil/pemutil.h"
#include "crypto/pemutil/testing.h"

namespace klev::pemutil {
namespace {

using peer::Sh;
using peer::Slurp;
using peer::Spit;
using peer::TempDir;

std::string Msg(const base::Error& e) { return e.Message(); }

// Only a view: the text must outlive the span, so callers pass literals or named strings.
std::span<const uint8_t> S(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Builds a cosign envelope the way cosign does: an EC key as PKCS #8,
// scrypt from python3-cryptography and the secret box from libsodium.
const char kMakeEnvelope[] = R"PY(
import base64, ctypes, ctypes.util, json, os, sys
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.kdf.scrypt import Scrypt
out, password = sys.argv[1], sys.argv[2].encode()
key = ec.generate_private_key(ec.SECP256R1())
der = key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                        serialization.NoEncryption())
salt, nonce = os.urandom(32), os.urandom(24)
box_key = Scrypt(salt=salt, length=32, n=32768, r=8, p=1).derive(password)
sodium = ctypes.CDLL(ctypes.util.find_library("sodium") or "libsodium.so.23")
assert sodium.sodium_init() >= 0
ct = ctypes.create_string_buffer(len(der) + 16)
assert sodium.crypto_secretbox_easy(ct, der, ctypes.c_ulonglong(len(der)), nonce, box_key) == 0
b64 = lambda b: base64.b64encode(b).decode()
env = {"kdf": {"name": "scrypt", "params": {"N": 32768, "r": 8, "p": 1}, "salt": b64(salt)},
       "cipher": {"name": "nacl/secretbox", "nonce": b64(nonce)}, "ciphertext": b64(ct.raw)}
open(out + ".json", "w").write(json.dumps(env))
pub = key.public_key().public_bytes(serialization.Encoding.PEM,
                                    serialization.PublicFormat.SubjectPublicKeyInfo)
open(out + ".pub", "wb").write(pub)
)PY";

TEST(Cosign, ReadsEnvelopeMadeByPeer) {
  TempDir dir;
  Spit(dir.Path("make.py"), kMakeEnvelope);
  // The script takes an output prefix and a password and writes k.json and k.pub under that
  // prefix. The quotes keep the password, which holds a space, as one argument.
  auto r = Sh(std::string(peer::kPython) + " " + dir.Path("make.py") + " " + dir.Path("k") +
              " 'cosign pass'");
  ASSERT_EQ(r.code, 0) << r.out;
  std::string env = Slurp(dir.Path("k.json"));
  auto want = Parse(Slurp(dir.Path("k.pub")));
  // The public key is read first, since it is the yardstick for everything below; the private key
  // itself is never written out in the clear.
  ASSERT_TRUE(want.ok());

  auto key = ParseCosignPrivateKey(S(env), S("cosign pass"));
  ASSERT_TRUE(key.ok()) << Msg(key.error());
  // The script makes a new key on each run, so there is no fixed value to compare with. A matching
  // public key shows that the right private key came out.
  EXPECT_TRUE((*key)->Public().Equal(std::get<keys::PublicKey>(*want)));
  auto wrong = ParseCosignPrivateKey(S(env), S("nope"));
  EXPECT_EQ(wrong.error(), ErrIncorrectPassword);

  // As a PEM block through Parse, with the password from the options.
  Block b;
  // This label is how Parse knows that the block holds a JSON envelope and not DER.
  b.type = "ENCRYPTED COSIGN PRIVATE KEY";
  b.bytes = base::SecretBytes(std::string_view(env));
  auto parsed = Parse(Encode(b), {WithPassword("cosign pass")});
  ASSERT_TRUE(parsed.ok()) << Msg(parsed.error());
  EXPECT_TRUE(std::get<std::shared_ptr<keys::Signer>>(*parsed)->Public().Equal(
      std::get<keys::PublicKey>(*want)));
  // Without a password Parse reports that one is needed, a different message from the one for a
  // wrong password below.
  EXPECT_EQ(Msg(Parse(Encode(b)).error()), "error decoding PEM: key is password protected");
  EXPECT_EQ(Msg(Parse(Encode(b), {WithPassword("nope")}).error()),
            "error parsing PEM: x509: decryption password incorrect");
}

TEST(Cosign, RefusedEnvelopes) {
  // Returns the JSON text of a well-formed envelope after one edit. N is a small power of two to
  // keep scrypt quick, and the 40 bytes of ciphertext are more than the 16-byte tag. Unedited, it
  // therefore passes the checks before the box and fails only when the box is opened.
  auto env = [](std::function<void(nlohmann::json&)> change) {
    nlohmann::json j = {
        {"kdf",
         {{"name", "scrypt"}, {"params", {{"N", 1024}, {"r", 8}, {"p", 1}}}, {"salt", "c2FsdA=="}}},
        {"cipher", {{"name", "nacl/secretbox"}, {"nonce", Base64Encode(std::vector<uint8_t>(24))}}},
        {"ciphertext", Base64Encode(std::vector<uint8_t>(40))},
    };
    change(j);
    return j.dump();
  };
  // N=1000 is within the limits but no power of two, so the key derivation refuses it. N=1u << 30
  // is a power of two, so there the limit itself must answer.
  struct Case {
    std::string data, want;
  } cases[] = {
      {"{not json", "error unmarshaling key"},
      {env([](auto& j) { j["kdf"]["name"] = "pbkdf2"; }),
       "error parsing key: unsupported kdf pbkdf2"},
      {env([](auto& j) { j["cipher"]["name"] = "aes"; }),
       "error parsing key: unsupported cipher aes"},
      {env([](auto& j) { j["cipher"]["nonce"] = Base64Encode(std::vector<uint8_t>(12)); }),
       "error parsing key: nonce must be 24 bytes long"},
      {env([](auto& j) { j["kdf"]["params"]["N"] = 1000; }), "error generating key"},
      {env([](auto& j) { j["kdf"]["params"]["N"] = 1u << 30; }),
       "error parsing key: scrypt parameters N=1073741824 r=8 p=1 exceed the limits"},
      {env([](auto&) {}), "x509: decryption password incorrect"},
      // Members of another type are the decoder's error, never an exception.
      {env([](auto& j) { j["kdf"] = "scrypt"; }), "error unmarshaling key"},
      {env([](auto& j) { j["kdf"]["params"] = 1; }), "error unmarshaling key"},
      {env([](auto& j) { j["kdf"]["name"] = 1; }), "error unmarshaling key"},
      {env([](auto& j) { j["cipher"]["name"] = nlohmann::json::array(); }),
       "error unmarshaling key"},
  };
  for (const auto& c : cases) {
    auto r = ParseCosignPrivateKey(S(c.data), S("pw"));
    // The wanted message labels the failure, as the envelopes look much alike.
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(Msg(r.error()), c.want);
  }
}

}  // namespace
}  // namespace klev::pemutil

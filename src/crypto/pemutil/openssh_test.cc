/*
 * Checks the OpenSSH private key format against the ssh-keygen program in both directions: it
 * reads keys written here, and keys it generates are read back here. The two sides are compared
 * through the public key line, which PublicLine gets from ssh-keygen and OurPublicLine derives
 * from the parsed key. Split takes a written block apart so that field values and sizes can be
 * checked directly. The last test pins exact error texts, so rewording a message in the library
 * breaks it. ssh-keygen must be on the path.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "crypto/pemutil/pemutil.h"
#include "crypto/pemutil/testing.h"

namespace klev::pemutil {
namespace {

using peer::Sh;
using peer::Slurp;
using peer::Spit;
using peer::TempDir;

std::string Msg(const base::Error& e) { return e.Message(); }

// Reads a big-endian 32-bit number, so the bytes 00 00 00 10 give 16. There is no bounds check: b
// must hold at least at + 4 bytes.
uint32_t U32(std::span<const uint8_t> b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}

// The fields of an openssh-key-v1 block, for checking what was written.
struct Fields {
  std::string cipher, kdf;
  std::vector<uint8_t> kdf_opts, pub, priv;
};

Fields Split(std::span<const uint8_t> b) {
  Fields f;
  // The fields start after the magic "openssh-key-v1" and its zero byte, 14 + 1 = 15 bytes.
  size_t at = 15;
  // Each call reads a 4-byte length and that many bytes, then moves at past both. The order of the
  // calls below is therefore the order of the fields in the format. Lengths are taken as they
  // stand, so this suits blocks that were just written, not arbitrary input.
  auto str = [&]() {
    uint32_t n = U32(b, at);
    std::vector<uint8_t> s(b.begin() + at + 4, b.begin() + at + 4 + n);
    at += 4 + n;
    return s;
  };
  auto c = str();
  f.cipher.assign(c.begin(), c.end());
  auto k = str();
  f.kdf.assign(k.begin(), k.end());
  f.kdf_opts = str();
  at += 4;  // number of keys
  // One public key string is read before the private section, which fits a block holding a single
  // key.
  f.pub = str();
  f.priv = str();
  return f;
}

// What ssh-keygen -y prints for a key, without the comment.
std::string PublicLine(const std::string& path, const std::string& pass) {
  // An empty pass still reaches ssh-keygen as -P '', which keeps it from prompting. The shell
  // quoting means pass must not contain a single quote.
  auto r = Sh("ssh-keygen -y -f " + path + " -P '" + pass + "'");
  // The failure comes back as the result, so the caller's comparison fails and shows what
  // ssh-keygen printed.
  if (r.code != 0) return "ssh-keygen failed: " + r.out;
  std::string line = r.out.substr(0, r.out.find('\n'));
  // Finds the space after the base64 part: "ssh-ed25519 AAAA me@host" is cut before "me@host".
  // Without a comment the search gives npos and substr keeps the whole line.
  size_t second = line.find(' ', line.find(' ') + 1);
  return line.substr(0, second);
}

// The same line computed from our public key.
std::string OurPublicLine(const keys::PublicKey& pub, const TempDir& dir) {
  if (pub.Type() == keys::KeyType::kEd25519) {
    uint8_t raw[32];
    size_t n = 32;
    EVP_PKEY_get_raw_public_key(pub.get(), raw, &n);
    // The SSH public key blob is a sequence of length-prefixed strings: 11 is the length of
    // "ssh-ed25519", and the 32 below is that of the raw key.
    std::vector<uint8_t> blob = {0, 0, 0, 11};
    std::string t = "ssh-ed25519";
    blob.insert(blob.end(), t.begin(), t.end());
    blob.insert(blob.end(), {0, 0, 0, 32});
    blob.insert(blob.end(), raw, raw + 32);
    return t + " " + Base64Encode(blob);
  }
  // ssh-keygen imports the PKIX form of RSA and ECDSA keys.
  Spit(dir.Path("pub.pem"), Encode(*Serialize(pub)));
  // The import prints type and base64 without a comment, so the first line can be compared with
  // PublicLine as it is.
  auto r = Sh("ssh-keygen -i -m PKCS8 -f " + dir.Path("pub.pem"));
  return r.out.substr(0, r.out.find('\n'));
}

struct KeyCase {
  std::string kty, crv;
  int size;
};
const KeyCase kKeys[] = {
    {"OKP", "Ed25519", 0}, {"RSA", "", 2048},  {"EC", "P-256", 0},
    {"EC", "P-384", 0},    {"EC", "P-521", 0},
};

TEST(OpenSSH, SSHKeygenReadsKeysWrittenHere) {
  TempDir dir;
  int i = 0;
  for (const auto& k : kKeys) {
    auto signer = *keyutil::GenerateSigner(k.kty, k.crv, k.size);
    for (std::string pass : {"", "open sesame"}) {
      std::string path = dir.Path("id" + std::to_string(i++));
      // ssh-keygen refuses a private key file that other users can read, hence 0600.
      Options opts = {ToFile(path, 0600)};
      // With no password option and no prompter the key is written in the clear, which is the
      // first round of this loop.
      if (!pass.empty()) opts.push_back(WithPassword(pass));
      auto b = SerializeOpenSSHPrivateKey(signer, opts);
      ASSERT_TRUE(b.ok()) << k.kty << k.crv << ": " << Msg(b.error());
      EXPECT_EQ(b->type, "OPENSSH PRIVATE KEY");
      EXPECT_EQ(PublicLine(path, pass), OurPublicLine(signer->Public(), dir)) << k.kty << k.crv;
      if (!pass.empty()) {
        // Guards against a file that was written in the clear despite the password.
        EXPECT_NE(Sh("ssh-keygen -y -f " + path + " -P wrong").code, 0);
      }
      // An empty password counts as none, so the same call serves the clear and the encrypted
      // file.
      auto back = Read(path, {WithPassword(pass)});
      ASSERT_TRUE(back.ok()) << Msg(back.error());
      EXPECT_TRUE(std::get<std::shared_ptr<keys::Signer>>(*back)->Public().Equal(signer->Public()));
    }
  }
}

TEST(OpenSSH, WrittenStructure) {
  auto ed = *keyutil::GenerateSigner("OKP", "Ed25519", 0);
  auto clear = SerializeOpenSSHPrivateKey(ed);
  ASSERT_TRUE(clear.ok());
  Fields f = Split(clear->bytes.span());
  EXPECT_EQ(f.cipher, "none");
  EXPECT_EQ(f.kdf, "none");
  EXPECT_TRUE(f.kdf_opts.empty());
  // With cipher "none" the private section is padded to a multiple of 8 bytes.
  EXPECT_EQ(f.priv.size() % 8, 0u);
  // The private section opens with the same random number twice; a reader compares the two to tell
  // whether decryption worked.
  EXPECT_EQ(U32(f.priv, 0), U32(f.priv, 4));
  auto back = ParseOpenSSHPrivateKey(Encode(*clear));
  ASSERT_TRUE(back.ok()) << Msg(back.error());
  EXPECT_TRUE((*back)->Public().Equal(ed->Public()));

  auto enc = SerializeOpenSSHPrivateKey(ed, {WithPassword("pw")});
  ASSERT_TRUE(enc.ok());
  Fields g = Split(enc->bytes.span());
  EXPECT_EQ(g.cipher, "aes256-ctr");
  EXPECT_EQ(g.kdf, "bcrypt");
  // The bcrypt options are the salt length (4), the salt (16) and the rounds (4), 24 bytes in
  // total. So the length sits at offset 0 and the rounds at 4 + 16 = 20.
  ASSERT_EQ(g.kdf_opts.size(), 24u);
  EXPECT_EQ(U32(g.kdf_opts, 0), 16u);
  EXPECT_EQ(U32(g.kdf_opts, 20), 16u);
  // Under AES the padding goes to the cipher's 16-byte block, not to 8.
  EXPECT_EQ(g.priv.size() % 16, 0u);

  // The OpenSSH option of Serialize gives the same format.
  auto via = Serialize(ed, {WithOpenSSH(true)});
  ASSERT_TRUE(via.ok());
  EXPECT_EQ(via->type, "OPENSSH PRIVATE KEY");
  // When both options are given PKCS #8 wins, since Serialize takes the OpenSSH path only if pkcs8
  // is off.
  auto pkcs8 = Serialize(ed, {WithOpenSSH(true), WithPKCS8(true)});
  EXPECT_EQ(pkcs8->type, "PRIVATE KEY");
}

// Covers what the writer here does not produce: other ciphers chosen with -Z, and a round count
// other than 16 through -a.
TEST(OpenSSH, ReadsSSHKeygenKeys) {
  TempDir dir;
  struct Case {
    std::string args, pass;
  } cases[] = {
      {"-t ed25519", ""},
      {"-t ed25519", "pass phrase"},
      {"-t rsa -b 2048", ""},
      {"-t rsa -b 2048", "pw"},
      {"-t ecdsa -b 256", "pw"},
      {"-t ecdsa -b 384", ""},
      {"-t ecdsa -b 521", "pw"},
      {"-t ed25519 -Z aes128-ctr", "pw"},
      {"-t ed25519 -Z aes256-cbc", "pw"},
      {"-t ecdsa -Z aes256-gcm@openssh.com", "pw"},
      {"-t ed25519 -a 32", "pw"},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string path = dir.Path("k" + std::to_string(i++));
    auto r = Sh("ssh-keygen -q " + c.args + " -N '" + c.pass + "' -C comment -f " + path);
    ASSERT_EQ(r.code, 0) << r.out;
    auto key = Read(path, {WithPassword(c.pass)});
    ASSERT_TRUE(key.ok()) << c.args << ": " << Msg(key.error());
    auto signer = std::get<std::shared_ptr<keys::Signer>>(*key);
    EXPECT_EQ(OurPublicLine(signer->Public(), dir), PublicLine(path, c.pass)) << c.args;
    if (!c.pass.empty()) {
      auto wrong = ParseOpenSSHPrivateKey(Slurp(path), {WithPassword("wrong")});
      ASSERT_FALSE(wrong.ok()) << c.args;
      // The sentinel must stay reachable through the wrapping text, because callers tell a wrong
      // password from a damaged file by it.
      EXPECT_TRUE(base::Is(wrong.error(), ErrIncorrectPassword)) << Msg(wrong.error());
      EXPECT_EQ(Msg(wrong.error()),
                "error parsing private key: x509: decryption password incorrect");
      // Neither a password nor a prompter is given, so the call must fail instead of trying an
      // empty password.
      auto none = ParseOpenSSHPrivateKey(Slurp(path));
      EXPECT_EQ(Msg(none.error()), "error decoding PEM: key is password protected");
    }
  }
}

TEST(OpenSSH, Errors) {
  auto x = *keyutil::GenerateSigner("X25519", "", 0);
  auto r = SerializeOpenSSHPrivateKey(x);
  EXPECT_EQ(Msg(r.error()), "unsupported key type klev::x25519::PrivateKey");

  // P-224 is a valid EC key for OpenSSL but not one of the curves OpenSSH supports, so the type
  // check passes and the curve check must refuse it.
  EVP_PKEY* p224 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-224");
  ASSERT_NE(p224, nullptr);
  std::shared_ptr<keys::Signer> k224 = std::make_shared<keys::PrivateKey>(keys::EVPKeyPtr(p224));
  EXPECT_EQ(Msg(SerializeOpenSSHPrivateKey(k224).error()),
            "error serializing key: unsupported curve secp224r1");

  auto ed = *keyutil::GenerateSigner("OKP", "Ed25519", 0);
  // A prompter that answers with nothing still means "encrypt": PasswordForEncryption reports the
  // password as set, and key derivation then refuses it. Otherwise the key would silently be
  // written in the clear.
  PasswordPrompter empty = [](std::string_view) {
    return base::Result<base::SecretBytes>(base::SecretBytes());
  };
  EXPECT_EQ(Msg(SerializeOpenSSHPrivateKey(ed, {WithPasswordPrompt("p", empty)}).error()),
            "error deriving decryption key: bcrypt_pbkdf: empty password");

  Block b;
  b.type = "OPENSSH PRIVATE KEY";
  // The PEM layer accepts this block; it is the missing magic at the start of the bytes that must
  // be reported.
  b.bytes = base::SecretBytes(std::string_view("not-openssh-key-v1 at all"));
  EXPECT_EQ(Msg(ParseOpenSSHPrivateKey(Encode(b)).error()), "invalid openssh private key format");
  EXPECT_EQ(Msg(ParseOpenSSHPrivateKey("nothing").error()),
            "error decoding PEM: not a valid PEM encoded block");
  // Parse routes the block by its type to the same parser and puts its own prefix before the
  // error.
  auto wrapped = Parse(Encode(b));
  EXPECT_EQ(Msg(wrapped.error()), "error parsing PEM: invalid openssh private key format");

  // A file that asks for absurd bcrypt rounds is refused before deriving.
  auto enc = SerializeOpenSSHPrivateKey(ed, {WithPassword("pw")});
  ASSERT_TRUE(enc.ok());
  base::SecretBytes patched = enc->bytes;
  // magic(15) + "aes256-ctr"(4+10) + "bcrypt"(4+6) + opts length(4) + salt(4+16)
  size_t rounds_at = 15 + 14 + 10 + 4 + 20;
  // Proves that the offset, 63, really hits the rounds before the byte is changed.
  ASSERT_EQ(U32(patched.span(), rounds_at), 16u);
  // Changes the top byte only: 00 00 00 10 becomes 7f 00 00 10, which is the 2130706448 in the
  // message below.
  patched[rounds_at] = 0x7f;
  Block big{"OPENSSH PRIVATE KEY", {}, patched};
  auto capped = ParseOpenSSHPrivateKey(Encode(big), {WithPassword("pw")});
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(Msg(capped.error()),
            "error parsing private key: bcrypt rounds 2130706448 exceed the limit of 1000");
}

}  // namespace
}  // namespace klev::pemutil

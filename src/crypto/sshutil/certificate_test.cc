/*
 * Checks SSH certificate handling from text and JSON input through to signatures, using freshly
 * generated keys, fixed test keys and the real ssh-keygen program. The early tests convert
 * certificate types, JSON certificates and public keys. The later ones marshal certificates to
 * wire form, parse them back, sign them and verify them. Wire and Strings are a matching pair that
 * build and split length-prefixed data, so tests can craft malformed input or relabel a signature.
 * The ssh-keygen tests run both ways: it reads certificates signed here, and its own certificates
 * are verified here.
 */
#include "crypto/sshutil/certificate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/base64.h"
#include "crypto/x509/testing.h"
#include "text/templatefuncs/templatefuncs.h"

namespace klev::sshutil {
namespace {

// Encodes strings as SSH wire fields, each one a 4-byte big-endian length followed by the raw
// bytes. Wire({"abc"}) gives 0 0 0 3 'a' 'b' 'c'. An embedded zero byte survives if the
// std::string holds it, because the length comes from size().
Bytes Wire(std::initializer_list<std::string> strings) {
  Bytes out;
  for (const auto& s : strings) {
    uint32_t n = static_cast<uint32_t>(s.size());
    // The shifts run 24, 16, 8, 0, so the high byte goes first: a length of 259 becomes 0 0 1 3.
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

keys::PublicKey NewKey(const char* type) {
  EVP_PKEY* k = nullptr;
  // EC needs a curve name and RSA a bit count as extra variadic arguments. The count must be a
  // size_t, since OpenSSL reads it back as that type. Other types, such as ED25519, take no extra
  // argument.
  if (std::string(type) == "EC")
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  else if (std::string(type) == "RSA")
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  else
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  auto pk = keys::PublicKey::FromEVP(k);
  // The returned key is used after this call, so it must not depend on the reference released
  // here.
  EVP_PKEY_free(k);
  return pk;
}

TEST(CertType, TextAndJSON) {
  // Parsing ignores letter case, while String and MarshalJSON give lower case.
  EXPECT_EQ(*CertTypeFromString("USER"), CertType(1));
  EXPECT_EQ(*CertTypeFromString("Host"), CertType(2));
  auto empty = CertTypeFromString("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "unknown certificate type ''");
  EXPECT_EQ(CertTypeFromString("Admin").error().Message(), "unknown certificate type 'Admin'");

  EXPECT_EQ(CertType(1).String(), "user");
  // String turns an unknown value into empty text without an error, whereas MarshalJSON fails for
  // one, as the check on type 0 shows.
  EXPECT_EQ(CertType(3).String(), "");
  EXPECT_EQ(*CertType(2).MarshalJSON(), "\"host\"");
  EXPECT_EQ(CertType(0).MarshalJSON().error().Message(), "unknown certificate type 0");

  EXPECT_EQ(*CertType::UnmarshalJSON("\"host\""), CertType(2));
  EXPECT_EQ(CertType::UnmarshalJSON("2").error().Message(),
            "error unmarshaling certificate type: cannot decode JSON number into a value of "
            "type string");
  // A JSON null is treated as an empty string, so it fails as an unknown type name and not as a
  // wrong JSON kind, unlike the number above.
  EXPECT_EQ(CertType::UnmarshalJSON("null").error().Message(),
            "error unmarshaling '' as a certificate type");
  EXPECT_EQ(CertType::UnmarshalJSON("\"x\"").error().Message(),
            "error unmarshaling 'x' as a certificate type");
}

TEST(Certificate, JSONRoundTrip) {
  Certificate c;
  // A default certificate has type 0, which has no JSON name, so the type must be set before
  // marshaling.
  EXPECT_EQ(c.MarshalJSON().error().Message(), "unknown certificate type 0");
  c.type = CertType::kHost;
  c.key_id = "web";
  // This is the largest uint64. A double holds just 53 bits of precision, so a parser that went
  // through one would change the value and fail the comparison below.
  c.serial = 18446744073709551615u;
  c.principals = std::vector<std::string>{"a.example.com"};
  c.nonce = {1, 2, 3};
  // Half a second is 500000000 nanoseconds and must print as ".5", with trailing zeros dropped.
  c.valid_after = texttemplate::Time{texttemplate::CivilSeconds(2024, 3, 5, 9, 7, 3), 500000000};
  c.extensions = std::map<std::string, std::string>{{"permit-pty", ""}};
  auto j = c.MarshalJSON();
  ASSERT_TRUE(j.ok()) << j.error().Message();
  // Fields left unset still appear: an absent map or byte string as null, and an unset time as the
  // first instant of year 1. The nonce bytes 1 2 3 become the Base64 text AQID.
  EXPECT_EQ(
      *j,
      "{\"nonce\":\"AQID\",\"serial\":18446744073709551615,\"type\":\"host\",\"keyId\":\"web\","
      "\"principals\":[\"a.example.com\"],\"validAfter\":\"2024-03-05T09:07:03.5Z\","
      "\"validBefore\":\"0001-01-01T00:00:00Z\",\"criticalOptions\":null,"
      "\"extensions\":{\"permit-pty\":\"\"},\"reserved\":null}");
  auto back = Certificate::UnmarshalJSON(*j);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->type, CertType(2));
  EXPECT_EQ(back->serial, c.serial);
  EXPECT_EQ(back->nonce, c.nonce);
  EXPECT_EQ(back->valid_after, c.valid_after);
  EXPECT_TRUE(back->valid_before.IsZero());
  EXPECT_EQ(*back->principals, *c.principals);
  // The null written for the unset options must come back as an absent value, not as an empty map.
  EXPECT_FALSE(back->critical_options.has_value());

  // Pairs of input and exact error text. The wording is part of what is tested, including the
  // field name and the expected type in the message.
  struct Bad {
    const char* json;
    const char* want;
  } bad[] = {
      {R"({"type": null})", "error unmarshaling '' as a certificate type"},
      {R"({"type": 2})",
       "error unmarshaling certificate type: cannot decode JSON number into a value of type "
       "string"},
      {R"({"type": "user", "serial": "1"})",
       "cannot decode JSON string into field Certificate.serial of type uint64"},
      {R"({"type": "user", "principals": "a"})",
       "cannot decode JSON string into field Certificate.principals of type "
       "[]string"},
      {R"({"type": "user", "validAfter": "yesterday"})",
       "parsing time \"yesterday\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"yesterday\" "
       "as \"2006\""},
      {"{", "invalid character in JSON input"},
  };
  for (const auto& b : bad) {
    auto r = Certificate::UnmarshalJSON(b.json);
    ASSERT_FALSE(r.ok()) << b.json;
    EXPECT_EQ(r.error().Message(), b.want);
  }
  // Keys match without regard to letter case, as the JSON decoder does.
  auto ci = Certificate::UnmarshalJSON(R"({"TYPE": "user", "keyid": "k"})");
  ASSERT_TRUE(ci.ok());
  EXPECT_EQ(ci->key_id, "k");
}

TEST(Certificate, GetCertificate) {
  Certificate c;
  c.type = CertType::kUser;
  // An unset time is year 1, far before the Unix epoch, yet it converts to 0 instead of failing as
  // the negative time below does. The zero time is therefore a special case.
  auto zero = c.GetCertificate();
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->valid_after, 0u);
  EXPECT_EQ(zero->valid_before, 0u);

  // Fractions are cut off, not rounded: 1000.999999999 seconds becomes 1000.
  c.valid_after = texttemplate::Time{1000, 999999999};
  c.valid_before = texttemplate::Time{2000};
  c.principals = std::vector<std::string>{"alice"};
  c.extensions = std::map<std::string, std::string>{{"permit-pty", ""}};
  auto s = c.GetCertificate();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->valid_after, 1000u);
  EXPECT_EQ(s->valid_before, 2000u);
  EXPECT_EQ(s->valid_principals, std::vector<std::string>{"alice"});
  EXPECT_EQ(s->cert_type, 1u);
  EXPECT_TRUE(s->signature.empty());

  // Five seconds before the epoch is a real time that an unsigned wire field cannot hold, so the
  // conversion reports an error instead of wrapping round to a huge value.
  c.valid_after = texttemplate::Time{-5};
  auto neg = c.GetCertificate();
  ASSERT_FALSE(neg.ok());
  EXPECT_EQ(neg.error().Message(), "value -5 out of range for uint64");
}

TEST(CryptoPublicKey, Kinds) {
  // Plain keys come back unchanged.
  auto ed = NewKey("ED25519");
  // The key is passed inside std::any, and the function picks its handling from the type stored
  // there.
  auto same = CryptoPublicKey(std::any(ed));
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(same->Equal(ed));

  // Classic SSH keys and agent keys give their plain key.
  for (const char* type : {"ED25519", "EC", "RSA"}) {
    auto k = NewKey(type);
    auto ssh = NewPublicKey(k);
    ASSERT_TRUE(ssh.ok()) << type;
    auto back = CryptoPublicKey(*ssh);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_TRUE(back->Equal(k)) << type;
    // An agent key carries the same type name and wire bytes plus a comment, and the comment has
    // no effect on the resulting key.
    auto agent = CryptoPublicKey(std::any(AgentKey{ssh->type, ssh->wire, "me@host"}));
    ASSERT_TRUE(agent.ok());
    EXPECT_TRUE(agent->Equal(k));
    // The text after the key is a comment. Equality with the original shows that it does not
    // become part of the parsed key.
    auto reparsed = PublicKey::ParseAuthorizedKey(ssh->AuthorizedKey() + " comment");
    ASSERT_TRUE(reparsed.ok());
    EXPECT_EQ(*reparsed, *ssh);
  }

  // Security keys.
  std::string raw(32, '\x07');
  // A security key adds an application string, here "ssh:", after the usual key fields. The
  // conversion drops it and yields a plain Ed25519 key.
  auto sk = CryptoPublicKey(
      PublicKey{"sk-ssh-ed25519@openssh.com", Wire({"sk-ssh-ed25519@openssh.com", raw, "ssh:"})});
  ASSERT_TRUE(sk.ok()) << sk.error().Message();
  EXPECT_EQ(sk->Type(), keys::KeyType::kEd25519);
  // Dropping one byte leaves 31. The wire framing is still valid, so the failure comes from the
  // key size check.
  auto short_key = CryptoPublicKey(PublicKey{
      "sk-ssh-ed25519@openssh.com", Wire({"sk-ssh-ed25519@openssh.com", raw.substr(1), "ssh:"})});
  ASSERT_FALSE(short_key.ok());
  EXPECT_EQ(short_key.error().Message(), "invalid size 31 for Ed25519 public key");

  auto ec = NewPublicKey(NewKey("EC"));
  ASSERT_TRUE(ec.ok());
  // The point of the P-256 key, taken from its wire form.
  std::string point(ec->wire.end() - 65, ec->wire.end());
  // The point is the last field of the ECDSA wire form. Uncompressed on P-256 it takes 65 bytes:
  // the marker 4 and two 32-byte coordinates.
  auto skec = CryptoPublicKey(
      PublicKey{"sk-ecdsa-sha2-nistp256@openssh.com",
                Wire({"sk-ecdsa-sha2-nistp256@openssh.com", "nistp256", point, "ssh:"})});
  ASSERT_TRUE(skec.ok()) << skec.error().Message();
  EXPECT_EQ(skec->Curve(), "P-256");
  // This starts with the uncompressed marker but has just 4 bytes in all, so it cannot be a P-256
  // point.
  auto bad_point = CryptoPublicKey(
      PublicKey{"sk-ecdsa-sha2-nistp256@openssh.com",
                Wire({"sk-ecdsa-sha2-nistp256@openssh.com", "nistp256", "\x04xyz", "ssh:"})});
  EXPECT_FALSE(bad_point.ok());

  // The wire data is well formed, so what fails is the unknown type name.
  auto other = CryptoPublicKey(PublicKey{"x-new-type", Wire({"x-new-type", "abc"})});
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Message(), "unsupported public key type x-new-type");

  auto kind = CryptoPublicKey(std::any(42));
  ASSERT_FALSE(kind.ok());
  EXPECT_EQ(kind.error().Message(), "unsupported public key type int");

  // A malformed agent blob gives the parser's error.
  auto malformed = CryptoPublicKey(AgentKey{"ssh-ed25519", {0, 0, 0, 9, 'x'}, ""});
  // The length prefix promises 9 bytes but one follows.
  ASSERT_FALSE(malformed.ok());
  EXPECT_EQ(malformed.error().Message(), "SSH wire data ends inside a field");
}

TEST(SSHCertificate, ParseWireRoundTripAndMalformed) {
  auto key = NewPublicKey(NewKey("ED25519"));
  auto ca = NewPublicKey(NewKey("EC"));
  ASSERT_TRUE(key.ok() && ca.ok());
  SSHCertificate c;
  c.nonce = {1, 2, 3};
  c.key = *key;
  c.serial = 7;
  c.cert_type = CertType::kHost;
  c.key_id = "id";
  c.valid_principals = {"h1.example", "h2.example"};
  c.valid_after = 10;
  // All bits set is the largest uint64, which OpenSSH uses for a certificate that does not expire.
  c.valid_before = ~uint64_t{0};
  c.critical_options = {{"source-address", "10.0.0.0/8"}};
  c.extensions = {{"permit-pty", ""}};
  c.signature_key = *ca;
  // These bytes are no real signature, yet parsing below succeeds: ParseCertificateWire checks
  // structure, and a caller must call Verify to check the signature.
  c.signature = {9, 9};
  auto wire = c.Marshal();
  ASSERT_TRUE(wire.ok());
  auto back = ParseCertificateWire(*wire);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->key, c.key);
  EXPECT_EQ(back->valid_principals, c.valid_principals);
  EXPECT_EQ(back->critical_options, c.critical_options);
  EXPECT_EQ(back->extensions, c.extensions);
  EXPECT_EQ(back->valid_before, c.valid_before);
  // Marshaling again must give the same bytes, because a signature covers the exact encoding.
  EXPECT_EQ(back->Marshal().value(), *wire);

  // Every truncation fails, as do trailing bytes and a plain key.
  for (size_t n = 0; n < wire->size(); ++n)
    EXPECT_FALSE(ParseCertificateWire(std::span<const uint8_t>(wire->data(), n)).ok()) << n;
  // One extra zero byte after a complete certificate must be an error, not ignored.
  Bytes longer = *wire;
  longer.push_back(0);
  EXPECT_FALSE(ParseCertificateWire(longer).ok());
  EXPECT_FALSE(ParseCertificateWire(key->wire).ok());
  // The name has the form of a certificate type but is not a known one.
  EXPECT_FALSE(ParseCertificateWire(Wire({"foo-cert-v01@openssh.com", "n"})).ok());
}

TEST(SSHCertificate, ParseCertificateLine) {
  auto key = NewPublicKey(NewKey("ED25519"));
  auto ca = NewPublicKey(NewKey("EC"));
  ASSERT_TRUE(key.ok() && ca.ok());
  SSHCertificate c;
  c.key = *key;
  c.serial = 42;
  c.cert_type = CertType::kUser;
  c.signature_key = *ca;
  c.signature = {1};
  auto wire = c.Marshal();
  ASSERT_TRUE(wire.ok());
  const std::string cert = "ssh-ed25519-cert-v01@openssh.com " + base::Base64Encode(*wire);
  const std::string plain = key->AuthorizedKey();
  // The parser has three outcomes: an error, a certificate, or success with an empty result when
  // the line holds a plain key. The last case starts with a newline, so its first line is empty
  // and the certificate after it is not found.
  struct Case {
    std::string line;
    std::string want;  // "cert", "key" or the error
  } cases[] = {
      {cert, "cert"},
      {cert + " alice@example\n", "cert"},
      {" \t" + cert + " \r\n", "cert"},
      {cert + "\r\nnot a key\n", "cert"},  // only the first line counts
      {"ssh-ed25519-cert-v01@openssh.com\t " + base::Base64Encode(*wire) + "\tcomment", "cert"},
      {plain + " alice@example\n", "key"},
      {"ssh-ed25519-cert-v01@openssh.com !!!", "illegal base64 data at input byte 0"},
      {"ssh-ed25519-cert-v01@openssh.com " + base::Base64Encode(key->wire),
       "ssh: not a certificate type: ssh-ed25519"},
      {"", "ssh: no key found"},
      {"\n" + cert, "ssh: no key found"},
  };
  for (const auto& tc : cases) {
    auto got = ParseCertificateLine(tc.line);
    // The outer result must be tested before it is dereferenced. The inner value then tells a
    // certificate from a plain key.
    std::string what = !got.ok() ? got.error().Message() : *got ? "cert" : "key";
    EXPECT_EQ(what, tc.want) << tc.line;
    if (what == "cert") {
      EXPECT_EQ((*got)->serial, 42u);
    }
  }
}


// The strings of an SSH wire structure.
std::vector<Bytes> Strings(const Bytes& wire) {
  // Undoes Wire: 0 0 0 1 'a' 0 0 0 0 gives "a" and an empty string. It stops quietly at an
  // incomplete field, so callers check the number of parts before indexing.
  std::vector<Bytes> out;
  size_t i = 0;
  while (i + 4 <= wire.size()) {
    // Widening to size_t before the shift matters: a byte of 128 or more shifted left by 24 would
    // not fit a 32-bit int.
    size_t n = size_t{wire[i]} << 24 | size_t{wire[i + 1]} << 16 | size_t{wire[i + 2]} << 8 |
               wire[i + 3];
    if (i + 4 + n > wire.size()) break;
    out.emplace_back(wire.begin() + i + 4, wire.begin() + i + 4 + n);
    i += 4 + n;
  }
  return out;
}

// Gives a certificate with a new subject key on each call, valid from November 2023 to the start
// of 2100. The nonce, signature key and signature stay empty, because SignCert fills them in.
SSHCertificate UnsignedCertificate() {
  SSHCertificate c;
  c.key = NewPublicKey(NewKey("ED25519")).value();
  c.serial = 42;
  c.cert_type = CertType::kUser;
  c.key_id = "alice@example";
  c.valid_principals = {"alice"};
  c.valid_after = 1700000000;
  c.valid_before = 4102444800;
  c.extensions = {{"permit-pty", ""}};
  return c;
}

// Our signatures with every CA key kind, read back by ssh-keygen, which
// checks the signature while parsing.
TEST(SSHCertificate, SignCertReadBySSHKeygen) {
  x509::testing::TempDir dir;
  // An empty algorithm asks for the default of the key. For RSA that is rsa-sha2-512, and the
  // second row shows that SHA-256 can be requested by name.
  struct Case {
    const char* key;
    const char* algorithm;
    const char* format;
  } cases[] = {
      {"rsa2048", "", "rsa-sha2-512"},      {"rsa2048", "rsa-sha2-256", "rsa-sha2-256"},
      {"p256", "", "ecdsa-sha2-nistp256"}, {"p384", "", "ecdsa-sha2-nistp384"},
      {"p521", "", "ecdsa-sha2-nistp521"}, {"ed25519", "", "ssh-ed25519"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.key) + " " + tc.algorithm);
    auto ca = x509::testing::Key(tc.key);
    SSHCertificate c = UnsignedCertificate();
    // An error value converts to true when something failed, so ASSERT_FALSE here means that
    // signing worked.
    ASSERT_FALSE(c.SignCert(*ca, tc.algorithm)) << tc.key;
    // SignCert generates the nonce and records the CA key itself. Both are covered by the
    // signature, so they must be set before signing.
    EXPECT_EQ(c.nonce.size(), 32u);
    EXPECT_EQ(c.signature_key, NewPublicKey(ca->Public()).value());
    ASSERT_FALSE(c.Verify());
    // A signature is itself wire data: the format name, then the signature bytes.
    auto parts = Strings(c.signature);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(std::string(parts[0].begin(), parts[0].end()), tc.format);

    Bytes wire = c.Marshal().value();
    std::string line = "ssh-ed25519-cert-v01@openssh.com " + base::Base64Encode(wire);
    auto path = dir.Write("cert.pub", line + "\n");
    auto out = x509::testing::RunCommand("ssh-keygen -L -f " + path.string());
    ASSERT_EQ(out.status, 0) << out.output;
    EXPECT_NE(out.output.find("Key ID: \"alice@example\""), std::string::npos) << out.output;
    EXPECT_NE(out.output.find("Serial: 42"), std::string::npos) << out.output;

    // A changed field breaks the signature, here and for ssh-keygen.
    SSHCertificate tampered = c;
    tampered.key_id = "mallory@example";
    EXPECT_FALSE(tampered.Verify().ok());
    Bytes bad = tampered.Marshal().value();
    path = dir.Write("bad.pub",
                     "ssh-ed25519-cert-v01@openssh.com " + base::Base64Encode(bad));
    EXPECT_NE(x509::testing::RunCommand("ssh-keygen -L -f " + path.string()).status, 0);
  }
  // An algorithm that does not fit the key fails and leaves the
  // certificate unsigned.
  SSHCertificate c = UnsignedCertificate();
  EXPECT_EQ(c.SignCert(*x509::testing::Key("p256"), "rsa-sha2-256").Message(),
            "ssh: unsupported signature algorithm rsa-sha2-256 for ecdsa-sha2-nistp256 key");
  EXPECT_TRUE(c.signature.empty());
  EXPECT_TRUE(c.nonce.empty());
}

// Certificates that ssh-keygen signs verify with our code; SHA-1 RSA
// signatures are refused.
TEST(SSHCertificate, VerifySSHKeygenCertificates) {
  x509::testing::TempDir dir;
  auto d = dir.path().string();
  // A failed command is reported with its output, but the test goes on, because EXPECT does not
  // return from the caller.
  auto run = [](const std::string& cmd) {
    auto r = x509::testing::RunCommand(cmd);
    EXPECT_EQ(r.status, 0) << cmd << "\n" << r.output;
  };
  run("ssh-keygen -q -t ecdsa -N '' -f " + d + "/user");
  for (std::string type : {"ed25519", "rsa"}) {
    SCOPED_TRACE(type);
    run("ssh-keygen -q -t " + type + " -N '' -f " + d + "/ca-" + type);
    // ssh-keygen derives the output name from the input, so u-rsa.pub gives u-rsa-cert.pub. A copy
    // for each CA keeps the second certificate from overwriting the first.
    run("cp " + d + "/user.pub " + d + "/u-" + type + ".pub");
    run("ssh-keygen -q -s " + d + "/ca-" + type + " -I id-" + type + " -n bob -V +1h " + d +
        "/u-" + type + ".pub");
    std::string text = dir.Read("u-" + type + "-cert.pub");
    // The line is type, Base64 and comment, and this cuts out the middle. For "a QUJD c" the
    // spaces are at 1 and 6, so 6 - 1 - 1 = 4 characters are taken from position 2.
    size_t sp = text.find(' ');
    auto wire = base::Base64Decode(text.substr(sp + 1, text.find(' ', sp + 1) - sp - 1));
    ASSERT_TRUE(wire.ok()) << text;
    auto cert = ParseCertificateWire(*wire);
    ASSERT_TRUE(cert.ok()) << cert.error().Message();
    EXPECT_FALSE(cert->Verify()) << cert->Verify().Message();
    SSHCertificate changed = *cert;
    changed.valid_principals = {"root"};
    EXPECT_FALSE(changed.Verify().ok());
  }
  // An "ssh-rsa" signature wrapped around a valid SHA-256 one is refused by
  // name before any check.
  auto rsa = x509::testing::Key("rsa2048");
  SSHCertificate c = UnsignedCertificate();
  ASSERT_FALSE(c.SignCert(*rsa, "rsa-sha2-256"));
  auto parts = Strings(c.signature);
  ASSERT_EQ(parts.size(), 2u);
  // Reuses the real signature bytes under another format name. The bytes stay the same, so the two
  // checks below depend on the label alone.
  c.signature = Wire({"ssh-rsa", std::string(parts[1].begin(), parts[1].end())});
  EXPECT_EQ(c.Verify().Message(), "ssh: signature algorithm ssh-rsa (SHA-1) is not accepted");
  // Allowed, the wrapped SHA-256 signature still does not verify as SHA-1.
  EXPECT_THAT(c.Verify({.allow_ssh_rsa_sha1 = true}).Message(),
              ::testing::HasSubstr("signature did not verify"));
}

// ssh-keygen's SHA-1 RSA certificates verify only when the caller allows
// them, and then only unchanged and under an RSA key.
TEST(SSHCertificate, VerifySHA1RSACertificatesWhenAllowed) {
  x509::testing::TempDir dir;
  auto d = dir.path().string();
  auto run = [](const std::string& cmd) {
    auto r = x509::testing::RunCommand(cmd);
    EXPECT_EQ(r.status, 0) << cmd << "\n" << r.output;
  };
  run("ssh-keygen -q -t ed25519 -N '' -f " + d + "/user");
  run("ssh-keygen -q -t rsa -b 2048 -N '' -f " + d + "/ca");
  // When signing, -t names the CA's signature algorithm, not a key type to generate.
  run("ssh-keygen -q -s " + d + "/ca -t ssh-rsa -I sha1 -n bob -V +1h " + d + "/user.pub");
  std::string text = dir.Read("user-cert.pub");
  size_t sp = text.find(' ');
  auto wire = base::Base64Decode(text.substr(sp + 1, text.find(' ', sp + 1) - sp - 1));
  ASSERT_TRUE(wire.ok()) << text;
  auto cert = ParseCertificateWire(*wire);
  ASSERT_TRUE(cert.ok()) << cert.error().Message();
  // Confirms that ssh-keygen really made an ssh-rsa signature. Without this, the checks below
  // could pass for some other format.
  ASSERT_EQ(Strings(cert->signature).at(0), std::vector<uint8_t>({'s', 's', 'h', '-', 'r', 's', 'a'}));
  EXPECT_EQ(cert->Verify().Message(), "ssh: signature algorithm ssh-rsa (SHA-1) is not accepted");
  const VerifyOptions sha1{.allow_ssh_rsa_sha1 = true};
  EXPECT_FALSE(cert->Verify(sha1)) << cert->Verify(sha1).Message();
  SSHCertificate changed = *cert;
  changed.key_id = "other";
  // A true value means an error: allowing SHA-1 does not turn off the signature check.
  EXPECT_TRUE(changed.Verify(sha1));
  // Under a key that is not RSA the format does not fit.
  auto ed = PublicKey::ParseAuthorizedKey(dir.Read("user.pub"));
  ASSERT_TRUE(ed.ok());
  // These are the bytes that the signature covers. Passing them to VerifySignature directly allows
  // a key other than the certificate's own signature key to be tried.
  auto tbs = cert->MarshalToSign();
  ASSERT_TRUE(tbs.ok());
  EXPECT_TRUE(VerifySignature(*ed, *tbs, cert->signature, sha1));
}

}  // namespace
}  // namespace klev::sshutil

#include "crypto/pemutil/pemutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/file.h"
#include "crypto/pemutil/testing.h"

namespace klev::pemutil {
namespace {

using peer::Sh;
using peer::Slurp;
using peer::Spit;
using peer::TempDir;

std::string Msg(const base::Error& e) { return e.Message(); }

class PemutilTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // A small chain and request from openssl.
    std::string d = dir_->path();
    ASSERT_EQ(Sh("cd " + d +
                 " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                 "-subj /CN=one -keyout k1.pem -out c1.pem -days 1"
                 " && openssl req -x509 -newkey ed25519 -nodes -subj /CN=two -keyout k2.pem "
                 "-out c2.pem -days 1"
                 " && openssl req -new -key k1.pem -subj /CN=req -out r.pem"
                 " && openssl req -in r.pem -outform DER -out r.der"
                 " && openssl x509 -in c1.pem -outform DER -out c1.der")
                  .code,
              0);
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string P(const std::string& name) { return dir_->Path(name); }
  static std::string File(const std::string& name) { return Slurp(P(name)); }
  static TempDir* dir_;
};
TempDir* PemutilTest::dir_ = nullptr;

TEST(PEMCodec, DecodeSkipsTextAndKeepsHeaders) {
  std::string text =
      "leading text\n-----BEGIN THING-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC,00\n\n"
      "aGVsbG8=\n-----END THING-----\ntrailer";
  auto [b, rest] = Decode(text);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->type, "THING");
  EXPECT_EQ(b->headers.at("Proc-Type"), "4,ENCRYPTED");
  EXPECT_EQ(b->headers.at("DEK-Info"), "AES-256-CBC,00");
  EXPECT_EQ(b->bytes.view(), "hello");
  EXPECT_EQ(rest, "trailer");

  // Malformed blocks are skipped: bad base64, mismatched end line.
  std::string bad =
      "-----BEGIN A-----\n!!!\n-----END A-----\n-----BEGIN B-----\naGk=\n-----END C-----\n"
      "-----BEGIN D-----\naGk=\n-----END D-----\n";
  auto [d, drest] = Decode(bad);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->type, "D");
  EXPECT_EQ(d->bytes.view(), "hi");
  auto [none, nrest] = Decode("no pem here");
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(nrest, "no pem here");

  // Encoding writes Proc-Type first and reads back the same.
  std::string enc = Encode(*b);
  EXPECT_EQ(enc.find("Proc-Type"), enc.find('\n') + 1);
  auto [again, arest] = Decode(enc);
  EXPECT_EQ(again->headers, b->headers);
  EXPECT_EQ(again->bytes.view(), "hello");
}

TEST_F(PemutilTest, OneCertificateParsesTwoFail) {
  std::string one = File("c1.pem") + "\n\n";
  auto c = Parse(one);
  ASSERT_TRUE(c.ok()) << Msg(c.error());
  EXPECT_TRUE(std::holds_alternative<Certificate>(*c));
  std::string two = File("c1.pem") + File("c2.pem");
  auto both = Parse(two);
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(Msg(both.error()), "error decoding PEM: contains more than one PEM encoded block");
  auto first = Parse(two, {WithFirstBlock()});
  EXPECT_TRUE(first.ok());
  auto bundle = ParseCertificateBundle(two);
  ASSERT_TRUE(bundle.ok());
  ASSERT_EQ(bundle->size(), 2u);
  EXPECT_EQ((*bundle)[1].Raw, x509::ParseCertificate((*bundle)[1].Raw)->Raw);
}

TEST_F(PemutilTest, ReadNamesTheFile) {
  Spit(P("garbage.txt"), "not pem at all");
  auto r = Read(P("garbage.txt"), {WithFilename("ignored")});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Msg(r.error()),
            "error decoding " + P("garbage.txt") + ": not a valid PEM encoded block");
  auto missing = Read(P("missing.pem"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
  EXPECT_EQ(Msg(missing.error()),
            "error reading \"" + P("missing.pem") + "\": no such file or directory");
}

TEST_F(PemutilTest, CertificateBundles) {
  // A block with headers is skipped; other block types are skipped.
  std::string c1 = File("c1.pem"), c2 = File("c2.pem");
  std::string with_header = c1;
  with_header.insert(with_header.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\n\n");
  auto b = ParseCertificateBundle(with_header + File("k1.pem") + c2);
  ASSERT_TRUE(b.ok()) << Msg(b.error());
  ASSERT_EQ(b->size(), 1u);
  EXPECT_EQ((*b)[0].Raw, (*ParseCertificateBundle(c2))[0].Raw);

  auto der = ReadCertificateBundle(P("c1.der"));
  ASSERT_TRUE(der.ok());
  EXPECT_EQ(der->size(), 1u);
  EXPECT_EQ((*der)[0].Raw, (*ParseCertificateBundle(c1))[0].Raw);

  auto none = ParseCertificateBundle(File("k1.pem"));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(Msg(none.error()), "does not contain a valid PEM encoded certificate");
  ASSERT_NE(base::As<InvalidPEMError>(none.error()), nullptr);
  EXPECT_EQ(base::As<InvalidPEMError>(none.error())->Type(), PEMType::kCertificate);

  auto bad_der = ParseCertificateBundle("\x30\x03\x02\x01\x01");
  ASSERT_FALSE(bad_der.ok());
  EXPECT_EQ(Msg(bad_der.error()).rfind("error parsing certificate as DER format: ", 0), 0u);

  std::string broken = "-----BEGIN CERTIFICATE-----\nMAMCAQE=\n-----END CERTIFICATE-----\n";
  auto bad_block = ParseCertificateBundle(broken);
  ASSERT_FALSE(bad_block.ok());
  EXPECT_EQ(Msg(bad_block.error()).rfind("error decoding PEM data: ", 0), 0u);

  Spit(P("none.pem"), File("k1.pem"));
  auto file = ReadCertificateBundle(P("none.pem"));
  EXPECT_EQ(Msg(file.error()), "error parsing " + P("none.pem") +
                                   ": does not contain a valid PEM encoded certificate");
  ASSERT_NE(base::As<InvalidPEMError>(file.error()), nullptr);

  Spit(P("two.pem"), c1 + c2);
  auto rc = ReadCertificate(P("two.pem"));
  ASSERT_FALSE(rc.ok());
  EXPECT_EQ(Msg(rc.error()),
            "error decoding " + P("two.pem") + ": contains more than one PEM encoded block");
  auto rc_first = ReadCertificate(P("two.pem"), {WithFirstBlock()});
  ASSERT_TRUE(rc_first.ok());
  EXPECT_EQ(rc_first->Raw, (*ParseCertificateBundle(c1))[0].Raw);
}

TEST_F(PemutilTest, CertificateRequests) {
  auto pem = ParseCertificateRequest(File("k1.pem") + File("r.pem"));
  ASSERT_TRUE(pem.ok()) << Msg(pem.error());
  auto der = ReadCertificateRequest(P("r.der"));
  ASSERT_TRUE(der.ok()) << Msg(der.error());
  EXPECT_EQ(pem->Raw, der->Raw);
  std::string renamed = File("r.pem");
  for (auto pos = renamed.find("CERTIFICATE REQUEST"); pos != std::string::npos;
       pos = renamed.find("CERTIFICATE REQUEST", pos + 25))
    renamed.replace(pos, 19, "NEW CERTIFICATE REQUEST");
  EXPECT_TRUE(ParseCertificateRequest(renamed).ok());
  auto parsed = Parse(renamed);
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(std::holds_alternative<CertificateRequest>(*parsed));

  // Only a public key: the remainder after the walk is empty DER.
  std::string pub = Sh("openssl pkey -in " + P("k1.pem") + " -pubout").out;
  auto only_pub = ParseCertificateRequest(pub);
  ASSERT_FALSE(only_pub.ok());
  EXPECT_EQ(Msg(only_pub.error()).rfind("error parsing certificate request as DER format: ", 0),
            0u);
  Spit(P("pub.pem"), pub);
  auto file = ReadCertificateRequest(P("pub.pem"));
  EXPECT_EQ(Msg(file.error()).rfind("error parsing " + P("pub.pem") + ": error parsing", 0), 0u);
}

TEST_F(PemutilTest, UnexpectedBlockType) {
  ASSERT_EQ(Sh("cd " + dir_->path() +
               " && printf '' > index.txt && echo 01 > crlnumber && printf '[ca]\\ndefault_ca=d\\n"
               "[d]\\ndatabase=index.txt\\ncrlnumber=crlnumber\\ndefault_md=sha256\\n"
               "default_crl_days=1\\n' > ca.cnf && openssl ca -config ca.cnf -gencrl -keyfile "
               "k1.pem -cert c1.pem -out crl.pem")
                .code,
            0);
  auto r = Parse(File("crl.pem"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Msg(r.error()), "error decoding PEM: contains an unexpected header 'X509 CRL'");
}

TEST_F(PemutilTest, ParseKeyOfCertificateAndRequest) {
  auto key = ParseKey(File("k1.pem"));
  ASSERT_TRUE(key.ok()) << Msg(key.error());
  auto signer = std::get<std::shared_ptr<keys::Signer>>(*key);
  auto from_cert = ParseKey(File("c1.pem"));
  ASSERT_TRUE(from_cert.ok());
  EXPECT_TRUE(std::get<keys::PublicKey>(*from_cert).Equal(signer->Public()));
  auto from_req = ParseKey(File("r.pem"));
  ASSERT_TRUE(from_req.ok());
  EXPECT_TRUE(std::get<keys::PublicKey>(*from_req).Equal(signer->Public()));
}

// Keys made by openssl genpkey in every clear form read here to the same
// public key that openssl prints.
TEST_F(PemutilTest, ReadsOpenSSLKeys) {
  struct Case {
    std::string name, genpkey, convert;
    keys::KeyType type;
  } cases[] = {
      {"rsa-pkcs8", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", "", keys::KeyType::kRSA},
      {"rsa-pkcs1", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", "-traditional",
       keys::KeyType::kRSA},
      {"p256-sec1", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "-traditional",
       keys::KeyType::kECDSA},
      {"p384-pkcs8", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384", "", keys::KeyType::kECDSA},
      {"p521-sec1", "-algorithm EC -pkeyopt ec_paramgen_curve:P-521", "-traditional",
       keys::KeyType::kECDSA},
      {"ed25519", "-algorithm ED25519", "", keys::KeyType::kEd25519},
  };
  for (const auto& c : cases) {
    std::string key = P(c.name + ".pem");
    ASSERT_EQ(Sh("openssl genpkey " + c.genpkey + " -out " + key + ".gen && openssl pkey -in " +
                 key + ".gen " + c.convert + " -out " + key)
                  .code,
              0)
        << c.name;
    auto parsed = Read(key);
    ASSERT_TRUE(parsed.ok()) << c.name << ": " << Msg(parsed.error());
    auto signer = std::get<std::shared_ptr<keys::Signer>>(*parsed);
    EXPECT_EQ(signer->Public().Type(), c.type);
    std::string want = Sh("openssl pkey -in " + key + " -pubout").out;
    auto ours = Serialize(signer->Public());
    ASSERT_TRUE(ours.ok());
    EXPECT_EQ(Encode(*ours), want) << c.name;
    auto pub = Parse(want);
    ASSERT_TRUE(pub.ok());
    EXPECT_TRUE(std::get<keys::PublicKey>(*pub).Equal(signer->Public()));
  }
  // X25519 keys from openssl become the system's X25519 keys.
  ASSERT_EQ(Sh("openssl genpkey -algorithm X25519 -out " + P("x.pem")).code, 0);
  auto x = Read(P("x.pem"));
  ASSERT_TRUE(x.ok()) << Msg(x.error());
  auto* xk = dynamic_cast<x25519::PrivateKey*>(std::get<std::shared_ptr<keys::Signer>>(*x).get());
  ASSERT_NE(xk, nullptr);
  auto xpub = Parse(Sh("openssl pkey -in " + P("x.pem") + " -pubout").out);
  ASSERT_TRUE(xpub.ok());
  EXPECT_TRUE(std::get<x25519::PublicKey>(*xpub).Equal(*xk->PublicKey()));
}

// Keys written here, in every form, are read by openssl pkey.
TEST_F(PemutilTest, OpenSSLReadsKeysWrittenHere) {
  struct Case {
    std::string kty, crv;
    int size;
    bool pkcs8;
    std::string password, want_type;
  } cases[] = {
      {"RSA", "", 2048, false, "", "RSA PRIVATE KEY"},
      {"RSA", "", 2048, true, "", "PRIVATE KEY"},
      {"RSA", "", 2048, false, "pw-1", "RSA PRIVATE KEY"},
      {"EC", "P-256", 0, false, "", "EC PRIVATE KEY"},
      {"EC", "P-384", 0, true, "pw-2", "ENCRYPTED PRIVATE KEY"},
      {"EC", "P-521", 0, false, "pw-3", "EC PRIVATE KEY"},
      {"OKP", "Ed25519", 0, false, "", "PRIVATE KEY"},
      {"OKP", "Ed25519", 0, false, "pw-4", "ENCRYPTED PRIVATE KEY"},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto signer = *keyutil::GenerateSigner(c.kty, c.crv, c.size);
    std::string path = P("ours-" + std::to_string(i++) + ".pem");
    Options opts = {WithPKCS8(c.pkcs8), ToFile(path, 0600)};
    if (!c.password.empty()) opts.push_back(WithPassword(c.password));
    auto b = Serialize(signer, opts);
    ASSERT_TRUE(b.ok()) << Msg(b.error());
    EXPECT_EQ(b->type, c.want_type);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string pass = c.password.empty() ? "" : " -passin pass:" + c.password;
    auto peer = Sh("openssl pkey -in " + path + pass + " -pubout");
    ASSERT_EQ(peer.code, 0) << c.kty << c.crv << " " << peer.out;
    EXPECT_EQ(peer.out, Encode(*Serialize(signer->Public())));
    if (!c.password.empty()) {
      EXPECT_NE(Sh("openssl pkey -in " + path + " -passin pass:wrong -pubout").code, 0);
      auto back = Read(path, {WithPassword(c.password)});
      ASSERT_TRUE(back.ok()) << Msg(back.error());
      EXPECT_TRUE(std::get<std::shared_ptr<keys::Signer>>(*back)->Public().Equal(signer->Public()));
    }
  }
}

TEST_F(PemutilTest, SerializeForms) {
  auto ed = *keyutil::GenerateSigner("OKP", "Ed25519", 0);
  auto b = Serialize(ed, {WithPassword("secret")});
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->type, "ENCRYPTED PRIVATE KEY");
  EXPECT_TRUE(b->headers.empty());

  auto rsa = *keyutil::GenerateSigner("RSA", "", 2048);
  auto legacy = Serialize(rsa, {WithPassword("secret")});
  ASSERT_TRUE(legacy.ok());
  EXPECT_EQ(legacy->type, "RSA PRIVATE KEY");
  EXPECT_EQ(legacy->headers.at("Proc-Type"), "4,ENCRYPTED");
  const std::string& dek = legacy->headers.at("DEK-Info");
  ASSERT_EQ(dek.size(), std::string("AES-256-CBC,").size() + 32);
  EXPECT_EQ(dek.substr(0, 12), "AES-256-CBC,");
  EXPECT_EQ(dek.find_first_not_of("0123456789abcdef", 12), std::string::npos);
  auto wrong = Parse(Encode(*legacy), {WithPassword("wrong")});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(Msg(wrong.error()).rfind("error ", 0), 0u);

  auto ec = *keyutil::GenerateSigner("EC", "P-256", 0);
  auto plain = Serialize(ec);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->type, "EC PRIVATE KEY");
  EXPECT_TRUE(plain->headers.empty());

  // Other values are refused without showing them.
  auto x = *keyutil::GenerateSigner("X25519", "", 0);
  auto xs = Serialize(x, {ToFile(P("x25519.pem"), 0600)});
  ASSERT_FALSE(xs.ok());
  EXPECT_EQ(Msg(xs.error()), "cannot serialize type 'klev::x25519::PrivateKey'");
  EXPECT_FALSE(std::filesystem::exists(P("x25519.pem")));
  auto secret = Serialize(Bytes{0xde, 0xad, 0xbe, 0xef});
  ASSERT_FALSE(secret.ok());
  EXPECT_EQ(Msg(secret.error()).find("dead"), std::string::npos);
  EXPECT_EQ(Msg(secret.error()).find("222"), std::string::npos);
}

TEST_F(PemutilTest, Passwords) {
  auto ec = *keyutil::GenerateSigner("EC", "P-256", 0);
  std::string text = Encode(*Serialize(ec, {WithPassword("pw"), WithPKCS8(true)}));

  auto none = Parse(text);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(Msg(none.error()), "error decoding PEM: key is password protected");
  Spit(P("enc.pem"), text);
  auto none_file = Read(P("enc.pem"));
  EXPECT_EQ(Msg(none_file.error()),
            "error decoding " + P("enc.pem") + ": key is password protected");

  int calls = 0;
  PasswordPrompter prompter = [&](std::string_view prompt) -> base::Result<base::SecretBytes> {
    ++calls;
    EXPECT_EQ(prompt, "Please enter the password to decrypt the signing key");
    return base::SecretBytes(std::string_view("pw"));
  };
  auto given = Parse(
      text, {WithPasswordPrompt("Please enter the password to decrypt the signing key", prompter),
             WithPassword("pw")});
  ASSERT_TRUE(given.ok()) << Msg(given.error());
  EXPECT_EQ(calls, 0);
  auto prompted = Parse(
      text, {WithPasswordPrompt("Please enter the password to decrypt the signing key", prompter)});
  ASSERT_TRUE(prompted.ok());
  EXPECT_EQ(calls, 1);

  const base::Error cancelled = base::New("prompt cancelled");
  PasswordPrompter failing = [&](std::string_view) -> base::Result<base::SecretBytes> {
    return cancelled;
  };
  auto failed = Parse(text, {WithPasswordPrompt("p", failing)});
  EXPECT_EQ(failed.error(), cancelled);
  auto failed_enc = Serialize(ec, {WithPasswordPrompt("p", failing)});
  EXPECT_EQ(failed_enc.error(), cancelled);

  // A prompter's empty answer still encrypts (PKCS #8 accepts it).
  PasswordPrompter empty = [](std::string_view) {
    return base::Result<base::SecretBytes>(base::SecretBytes());
  };
  auto empty_pw = Serialize(ec, {WithPasswordPrompt("p", empty), WithPKCS8(true)});
  ASSERT_TRUE(empty_pw.ok());
  EXPECT_EQ(empty_pw->type, "ENCRYPTED PRIVATE KEY");
}

TEST(Options, FilenameAndPermissions) {
  Context c;
  ASSERT_FALSE(Apply(c, {ToFile("a", 0644), WithFilename("b")}));
  EXPECT_EQ(c.filename, "b");
  EXPECT_EQ(c.perm, 0644u);
  Context d;
  ASSERT_FALSE(Apply(d, {WithFilename("c")}));
  EXPECT_EQ(d.perm, 0600u);
  Context e;
  const base::Error boom = base::New("boom");
  bool later = false;
  Option fails = [&](Context&) { return boom; };
  Option marks = [&](Context&) {
    later = true;
    return base::Error();
  };
  EXPECT_EQ(Apply(e, {fails, marks}), boom);
  EXPECT_FALSE(later);
}

TEST_F(PemutilTest, FileWriterIsReplaceable) {
  std::string seen_name;
  mode_t seen_perm = 0;
  SetFileWriter([&](const std::string& name, std::string_view data, mode_t perm) {
    seen_name = name;
    seen_perm = perm;
    EXPECT_NE(data.find("-----BEGIN EC PRIVATE KEY-----"), std::string_view::npos);
    return base::New("disk full");
  });
  auto ec = *keyutil::GenerateSigner("EC", "P-256", 0);
  auto r = Serialize(ec, {ToFile("/nowhere/key.pem", 0600)});
  SetFileWriter(nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Msg(r.error()), "disk full");
  EXPECT_EQ(seen_name, "/nowhere/key.pem");
  EXPECT_EQ(seen_perm, 0600u);
}

TEST(Nebula, X25519Blocks) {
  auto [pub, priv] = *x25519::GenerateKey();
  Block b;
  b.type = "NEBULA X25519 PRIVATE KEY";
  b.bytes = base::SecretBytes(priv.Bytes());
  auto k = Parse(Encode(b));
  ASSERT_TRUE(k.ok()) << Msg(k.error());
  auto* x = dynamic_cast<x25519::PrivateKey*>(std::get<std::shared_ptr<keys::Signer>>(*k).get());
  ASSERT_NE(x, nullptr);
  EXPECT_TRUE(x->Equal(priv));
  b.type = "NEBULA X25519 PUBLIC KEY";
  b.bytes = base::SecretBytes(pub.Bytes());
  auto p = Parse(Encode(b));
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(std::get<x25519::PublicKey>(*p).Equal(pub));
  b.bytes = base::SecretBytes(pub.Bytes().subspan(0, 31));
  auto short_key = Parse(Encode(b));
  ASSERT_FALSE(short_key.ok());
  EXPECT_EQ(Msg(short_key.error()), "error parsing PEM: key is not 32 bytes");
}

}  // namespace
}  // namespace klev::pemutil

/*
 * Pins down the JSON forms of the CA's signing requests and answers, the rules their validation
 * keeps, and the wrappers that carry certificates inside them. Real keys, requests and
 * certificates come from command-line tools, run on the first call of F() and shared by the tests
 * that need them. Most tests read JSON into a record, check its fields, write it again and compare
 * the text exactly, so member order and the choice between null, an empty list and no member are
 * all part of what is checked. The provisioner test registers its own kinds and resets them at the
 * end.
 */
#include "certificates/api/api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/base64.h"
#include "base/json.h"
#include "certificates/api/models/scep.h"
#include "certificates/errs/errors.h"
#include "crypto/x509/testing.h"

namespace klev::api {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using x509::testing::RunCommand;
using x509::testing::TempDir;

// Files made once by the openssl CLI and ssh-keygen.
struct Fixture {
  TempDir dir;
  // The PEM texts are whole files. The two SSH values are only the base64 field of a public key
  // line, without the key type before it or the remark after it.
  std::string csr_pem, csr_sha1_pem, cert_pem, ssh_cert_b64, ssh_pub_b64;

  // The order matters: a key must exist before the request or certificate made from it, and both
  // SSH keys before the one signs the other.
  Fixture() {
    auto d = dir.path().string();
    // A failed command is recorded with its output but does not stop the constructor, so later
    // steps still run and may fail in turn.
    auto run = [](const std::string& cmd) {
      auto r = RunCommand(cmd);
      EXPECT_EQ(r.status, 0) << cmd << "\n" << r.output;
    };
    run("openssl ecparam -name prime256v1 -genkey -noout -out " + d + "/k.pem");
    run("openssl req -new -key " + d + "/k.pem -subj /CN=device -out " + d + "/r.pem");
    run("openssl genrsa -out " + d + "/rsa.pem 2048 2>/dev/null");
    run("openssl req -new -sha1 -key " + d + "/rsa.pem -subj /CN=old -out " + d + "/r1.pem");
    // With -x509 the certificate is signed by its own key, which lets a test check its signature
    // against itself. It uses the same key as r.pem.
    run("openssl req -x509 -new -key " + d + "/k.pem -subj /CN=ca -days 1 -out " + d + "/c.pem");
    run("ssh-keygen -q -t ed25519 -N '' -f " + d + "/ca_key");
    run("ssh-keygen -q -t ecdsa -N '' -f " + d + "/user_key");
    // Without -h this makes a user certificate, written beside the public key as
    // user_key-cert.pub. The key id, principals and forced command given here are the values that
    // the SSH wrapper test expects.
    run("ssh-keygen -q -s " + d + "/ca_key -I key-1 -n alice,bob -O no-pty " +
        "-O force-command=/bin/true -V +1h " + d + "/user_key.pub");
    csr_pem = dir.Read("r.pem");
    csr_sha1_pem = dir.Read("r1.pem");
    cert_pem = dir.Read("c.pem");
    // Cuts out the text between the first and second space. For "ab cd ef" a is 2 and the next
    // space is at 5, so two characters from index 3 give "cd". Without a second space the length
    // is huge and substr stops at the end.
    auto field = [](const std::string& line) {
      auto a = line.find(' ');
      return line.substr(a + 1, line.find(' ', a + 1) - a - 1);
    };
    ssh_cert_b64 = field(dir.Read("user_key-cert.pub"));
    ssh_pub_b64 = field(dir.Read("user_key.pub"));
  }
};

// The commands run on the first call and later calls reuse the result. The object is kept until
// the process ends, so references to its strings stay valid in each test.
const Fixture& F() {
  static Fixture* f = new Fixture();
  return *f;
}

// Turns text into a JSON string literal with its quotes. The line feeds of a PEM text become \n
// escapes, so the result can be joined into a JSON document.
std::string Quote(const std::string& s) { return JSON(s).dump(); }

// Empty records show which members are always written and which are dropped: an empty SSH request
// has no certType, keyID, principals or templateData, yet still writes identityCSR as null.
TEST(Records, GoldenJSON) {
  EXPECT_EQ(SignRequest{}.MarshalJSON().value(),
            R"({"csr":null,"ott":"","notAfter":"","notBefore":""})");
  EXPECT_EQ(SSHSignRequest{}.MarshalJSON().value(),
            R"({"publicKey":"","ott":"","validAfter":"","validBefore":"","identityCSR":null})");
  SSHSignRequest full;
  // Byte fields travel as padded base64: the bytes 1, 2 become "AQI=" and the single byte 3 below
  // becomes "Aw==".
  full.PublicKey = {1, 2};
  full.OTT = "t";
  full.CertType = "host";
  full.KeyID = "id";
  full.Principals = {"a"};
  // The duration counts nanoseconds, so 3600 times 1000000000 is one hour, written as "1h0m0s".
  full.ValidAfter.SetDuration(base::Duration(3600) * 1000000000);
  full.AddUserPublicKey = {3};
  // The spaces must go on writing but the number must stay 2.50. Passing it through a double would
  // lose the last zero.
  full.TemplateData = "{ \"x\" : [1, 2.50] }";
  EXPECT_EQ(full.MarshalJSON().value(),
            R"({"publicKey":"AQI=","ott":"t","certType":"host","keyID":"id","principals":["a"],)"
            R"("validAfter":"1h0m0s","validBefore":"","addUserPublicKey":"Aw==",)"
            R"("identityCSR":null,"templateData":{"x":[1,2.50]}})");
  EXPECT_EQ(SignResponse{}.MarshalJSON().value(), R"({"crt":null,"ca":null,"certChain":null})");
  // A chain that is present but empty is written as [], while one that was never set is null.
  SignResponse empty_chain;
  empty_chain.CertChainPEM.emplace();
  EXPECT_EQ(empty_chain.MarshalJSON().value(), R"({"crt":null,"ca":null,"certChain":[]})");
  EXPECT_EQ(SSHSignResponse{}.MarshalJSON().value(), R"({"crt":null})");
  EXPECT_EQ(RootResponse{}.MarshalJSON().value(), R"({"ca":null})");
  // Unlike certChain, the provisioner list is [] even in a record that nobody filled.
  EXPECT_EQ(ProvisionersResponse{}.MarshalJSON().value(), R"({"provisioners":[],"nextCursor":""})");
}

TEST(Records, SignRequestRoundTripKeepsRawTemplateData) {
  // The template holds an escaped quote followed by a brace inside a string. A reader that looked
  // for the end by counting braces alone would cut the value short there.
  std::string in = R"({"csr":)" + Quote(F().csr_pem) +
                   R"(,"ott":"tok","notAfter":"2030-01-02T03:04:05.5+02:00","notBefore":"-5m",)"
                   R"("templateData":{ "n" : 1.10, "s":"a b\" }" }})";
  SignRequest r;
  // An error value is true when something failed, so ASSERT_FALSE on a returned error means that
  // the call succeeded.
  ASSERT_FALSE(r.UnmarshalJSON(in));
  ASSERT_TRUE(r.CsrPEM);
  EXPECT_EQ(r.CsrPEM->Subject.CommonName, "device");
  EXPECT_EQ(r.OTT, "tok");
  // The offset +02:00 is kept with the time: 2 times 3600 is 7200 seconds.
  EXPECT_EQ(r.NotAfter.offset_seconds(), 7200);
  // Reading keeps the template text exactly as it came, inner spaces included; only writing
  // compacts it.
  EXPECT_EQ(r.TemplateData, R"({ "n" : 1.10, "s":"a b\" }" })");
  EXPECT_FALSE(r.Validate());
  std::string out = r.MarshalJSON().value();
  EXPECT_THAT(out, HasSubstr(R"("templateData":{"n":1.10,"s":"a b\" }"}})"));
  // The absolute time comes back with its fraction and offset, while the relative one is written
  // in full form, so "-5m" turns into "-5m0s".
  EXPECT_THAT(out, HasSubstr(R"("notAfter":"2030-01-02T03:04:05.5+02:00","notBefore":"-5m0s")"));
  // The PEM text: 64-character lines, each ending in a line feed.
  std::string pem = JSON::parse(out)["csr"].get<std::string>();
  EXPECT_THAT(pem, StartsWith("-----BEGIN CERTIFICATE REQUEST-----\n"));
  ASSERT_EQ(pem.back(), '\n');
  size_t start = pem.find('\n') + 1;
  // Starts behind the BEGIN line and moves one line at a time up to the END line, which is not
  // measured. The last base64 line may be shorter, hence an upper limit and not an exact length.
  for (size_t nl; (nl = pem.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = pem.substr(start, nl - start);
    if (line.rfind("-----END", 0) == 0) break;
    EXPECT_LE(line.size(), 64u);
  }
  SignRequest again;
  ASSERT_FALSE(again.UnmarshalJSON(out));
  // Comparing the raw DER shows that the request passed through PEM and JSON without being encoded
  // differently.
  EXPECT_EQ(again.CsrPEM->Raw, r.CsrPEM->Raw);
  EXPECT_TRUE(again.NotAfter.Equal(r.NotAfter));
  // The second read sees the compact text, so from the first write on the template no longer
  // changes.
  EXPECT_EQ(again.TemplateData, R"({"n":1.10,"s":"a b\" }"})");
}

TEST(Records, TemplateDataThatIsNoJSONFailsTheWrite) {
  // A cut-off object, text after a complete object, bare words and a member without a value.
  // Copied out as they are, they would make the whole request unreadable.
  for (std::string bad : {"{", "{\"a\":1} x", "not json", "{\"a\":}"}) {
    SignRequest r;
    r.TemplateData = bad;
    auto out = r.MarshalJSON();
    ASSERT_FALSE(out.ok()) << bad;
    EXPECT_EQ(out.error().Message(), "templateData: invalid JSON");
    SSHSignRequest s;
    s.TemplateData = bad;
    EXPECT_FALSE(s.MarshalJSON().ok()) << bad;
  }
}

// Each answer the CA client reads refuses a body nested past the bound with
// the bound's error, before a member is read, and accepts the bound itself.
TEST(Records, AnswersNestedPastTheBoundAreRefused) {
  // nest(3) gives "[[[]]]".
  auto nest = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  struct Case {
    std::string name;
    std::function<base::Error(std::string_view)> read;
    std::string before, after;  // around the nested value
  };
  // Several of these members do not take a list at all. The depth error must still come first,
  // which shows that the nesting is checked before the member's type.
  const Case cases[] = {
      {"root", [](std::string_view t) { return RootResponse{}.UnmarshalJSON(t); },
       R"({"ca":)", R"(,"x":1})"},
      {"sign", [](std::string_view t) { return SignResponse{}.UnmarshalJSON(t); },
       R"({"crt":)", R"(,"ca":null})"},
      {"ssh sign", [](std::string_view t) { return SSHSignResponse{}.UnmarshalJSON(t); },
       R"({"identityCrt":)", R"(,"crt":null})"},
      {"provisioners",
       [](std::string_view t) { return ProvisionersResponse{}.UnmarshalJSON(t); },
       R"({"provisioners":)", R"(,"nextCursor":""})"},
      {"sign request", [](std::string_view t) { return SignRequest{}.UnmarshalJSON(t); },
       R"({"templateData":)", R"(,"ott":"x"})"},
  };
  for (const auto& c : cases) {
    // The object is one level, the value the others.
    for (int levels : {base::kJSONMaxDepth, 100000}) {
      // With the bound at 64, the smaller case has 64 lists inside one object, 65 levels and so
      // just one too many. The larger one would drive an unchecked recursive reader very deep into
      // the stack.
      auto err = c.read(c.before + nest(levels) + c.after);
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.Message(), "JSON nested deeper than 64 levels") << c.name;
    }
    // 63 lists and the object make exactly 64 levels. The read may still fail because a list is
    // the wrong type for the member, so the test only demands that the message is not about
    // nesting.
    auto at = c.read(c.before + nest(base::kJSONMaxDepth - 1) + c.after);
    EXPECT_THAT(at.Message(), ::testing::Not(HasSubstr("nested"))) << c.name;
  }
}

TEST(Records, SignRequestValidate) {
  SignRequest r;
  auto err = r.Validate();
  ASSERT_TRUE(err);
  // As looks for the typed error behind the general one. It gives null when there is none, so the
  // pointer is checked before the status is read.
  auto* e = base::As<errs::Error>(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->StatusCode(), 400);
  EXPECT_EQ(err.Message(), "missing csr");
  EXPECT_EQ(e->PublicMessage(), "The request could not be completed: missing csr.");

  // SHA-1 signatures are accepted; the token is checked after the CSR.
  for (const auto* pem : {&F().csr_pem, &F().csr_sha1_pem}) {
    SignRequest s;
    ASSERT_FALSE(s.UnmarshalJSON(R"({"csr":)" + Quote(*pem) + "}"));
    // Getting as far as the token also proves that the CSR's signature was accepted, for the RSA
    // request with SHA-1 as well as for the P-256 one.
    EXPECT_EQ(s.Validate().Message(), "missing ott");
    s.OTT = "x";
    EXPECT_FALSE(s.Validate()) << s.Validate().Message();
  }

  // A request whose signature no longer matches.
  SignRequest good;
  ASSERT_FALSE(good.UnmarshalJSON(R"({"csr":)" + Quote(F().csr_pem) + "}"));
  // Works on a copy, so the parsed request in good keeps its signature. Flipping the lowest bit of
  // the last byte changes only the number s at the end of the ECDSA signature; the encoding stays
  // well formed and just the signature check fails.
  x509::CertificateRequest bad = *good.CsrPEM.get();
  bad.Signature.back() ^= 1;
  SignRequest tampered{CertificateRequest(bad), "ott"};
  auto verr = tampered.Validate();
  ASSERT_TRUE(verr);
  EXPECT_THAT(verr.Message(), StartsWith("invalid csr: "));
  EXPECT_EQ(base::As<errs::Error>(verr)->StatusCode(), 400);
}

TEST(Records, SSHSignRequestValidate) {
  struct Case {
    std::string cert_type;
    Bytes key;
    std::string ott;
    std::string want;
  };
  // Each failing row breaks one member and leaves the others valid. The type is compared with
  // regard to case, so "User" is refused, and an empty type is allowed. An empty want stands for
  // success.
  const Case cases[] = {
      {"User", {1}, "t", "invalid certType 'User'"},
      {"user", {}, "t", "missing or empty publicKey"},
      {"host", {1}, "", "missing or empty ott"},
      {"", {1}, "t", ""},
  };
  for (const auto& c : cases) {
    SSHSignRequest r;
    r.CertType = c.cert_type;
    r.PublicKey = c.key;
    r.OTT = c.ott;
    auto err = r.Validate();
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.cert_type;
    if (err) {
      EXPECT_EQ(base::As<errs::Error>(err)->StatusCode(), 400);
    }
  }
  // The last row above passes without an identity CSR, so that member is optional; once present,
  // its signature has to verify.
  SSHSignRequest r{{1}, "t"};
  x509::CertificateRequest bad;
  ASSERT_FALSE(r.IdentityCSR.UnmarshalJSON(JSON(F().csr_pem)));
  bad = *r.IdentityCSR.get();
  bad.Signature.back() ^= 1;
  r.IdentityCSR = CertificateRequest(bad);
  EXPECT_THAT(r.Validate().Message(), StartsWith("invalid identityCSR: "));
}

TEST(Wrappers, X509Reads) {
  Certificate cert;
  ASSERT_FALSE(cert.UnmarshalJSON(JSON(F().cert_pem)));
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->Subject.CommonName, "ca");
  // The certificate is self-signed, so it serves as its own issuer here.
  EXPECT_FALSE(cert.CheckSignatureFrom(cert));

  struct Case {
    JSON in;
    std::string want;  // "" success; "absent" success leaving it empty
  };
  // The text "null", an empty text and a JSON null all mean that there is no certificate, and none
  // of them is an error.
  const Case cases[] = {
      {JSON("null"), "absent"},
      {JSON(""), "absent"},
      {JSON(nullptr), "absent"},
      {JSON("no pem here"), "error decoding certificate"},
      {JSON(12), "error decoding certificate: "},
      // The first block is a CSR: it reaches the DER parser.
      {JSON(F().csr_pem + F().cert_pem), "error decoding certificate: "},
  };
  for (const auto& c : cases) {
    // Each case starts from a filled wrapper. This shows both that an absent value clears it and
    // that a failed read does not.
    Certificate w = cert;
    auto err = w.UnmarshalJSON(c.in);
    if (c.want == "absent") {
      EXPECT_FALSE(err) << c.in.dump();
      EXPECT_FALSE(w) << c.in.dump();
      continue;
    }
    ASSERT_TRUE(err) << c.in.dump();
    // A wanted text that ends in a space is only the start of the message, with the cause
    // following it; the others are compared whole.
    if (c.want.back() == ' ') {
      EXPECT_THAT(err.Message(), StartsWith(c.want)) << c.in.dump();
    } else {
      EXPECT_EQ(err.Message(), c.want);
    }
    // A failed read keeps the old value.
    EXPECT_TRUE(w.Equal(cert));
  }

  CertificateRequest csr;
  // Text without a PEM block has no further cause to report. A block of the wrong kind, as in the
  // next check, gets as far as the parser and its cause is appended.
  EXPECT_EQ(csr.UnmarshalJSON(JSON("junk")).Message(), "error decoding csr");
  EXPECT_THAT(csr.UnmarshalJSON(JSON(F().cert_pem)).Message(), StartsWith("error decoding csr: "));
  EXPECT_FALSE(csr.UnmarshalJSON(JSON("null")));
  EXPECT_FALSE(csr);

  // Two empty wrappers count as equal, an empty and a filled one do not.
  EXPECT_TRUE(Certificate().Equal(Certificate()));
  EXPECT_FALSE(Certificate().Equal(cert));
}

TEST(Wrappers, SSHCertificateFromSSHKeygen) {
  SSHCertificate w;
  ASSERT_FALSE(w.UnmarshalJSON(JSON(F().ssh_cert_b64)));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->key_id, "key-1");
  EXPECT_EQ(w->valid_principals, (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(w->cert_type, sshutil::CertType::kUser);
  EXPECT_EQ(w->critical_options.at("force-command"), "/bin/true");
  // This is the key of the signing CA, ed25519, while Type() below speaks of the certified user
  // key, which is ECDSA on P-256.
  EXPECT_EQ(w->signature_key.type, "ssh-ed25519");
  EXPECT_EQ(w.Type(), "ecdsa-sha2-nistp256-cert-v01@openssh.com");
  // Written back byte for byte.
  EXPECT_EQ(w.MarshalJSON().value(), JSON(F().ssh_cert_b64));
  // ssh-keygen's signature verifies; signing again by our CA key replaces
  // it in this wrapper only.
  EXPECT_FALSE(w.Verify()) << w.Verify().Message();
  SSHCertificate resigned = w;
  ASSERT_FALSE(resigned.SignCert(*x509::testing::Key("p384")));
  EXPECT_FALSE(resigned.Verify());
  EXPECT_EQ(resigned->signature_key.type, "ecdsa-sha2-nistp384");
  // Had the copy shared its certificate with w, signing the copy would have changed the key type
  // here too.
  EXPECT_EQ(w->signature_key.type, "ssh-ed25519");
  // An empty wrapper has nothing to sign and must report an error.
  EXPECT_TRUE(SSHCertificate().SignCert(*x509::testing::Key("p256")));

  SSHSignResponse resp;
  resp.Certificate = w;
  std::string out = resp.MarshalJSON().value();
  // The identity certificate was not set, so its member is missing and not null.
  EXPECT_EQ(out, R"({"crt":)" + Quote(F().ssh_cert_b64) + "}");
  SSHSignResponse back;
  ASSERT_FALSE(back.UnmarshalJSON(out));
  EXPECT_EQ(back.Certificate.Marshal().value(), w.Marshal().value());

  struct Case {
    JSON in;
    std::string want_prefix;
  };
  // Unlike the X.509 wrapper, "null" has no special meaning here: its four letters are valid
  // base64, so it passes decoding and fails as a certificate. "!!" already fails as base64, and
  // the public key parses but is the wrong kind of key.
  const Case cases[] = {
      {JSON("null"), "error parsing ssh certificate: "},
      {JSON("!!"), "error decoding ssh certificate: "},
      {JSON(true), "error decoding certificate: "},
      {JSON(F().ssh_pub_b64),
       "error decoding ssh certificate: *sshutil.PublicKey is not an *ssh.Certificate"},
  };
  for (const auto& c : cases) {
    // The copy starts filled, so the check at the end of the loop proves that a failed read leaves
    // it filled.
    SSHCertificate keep = w;
    auto err = keep.UnmarshalJSON(c.in);
    ASSERT_TRUE(err) << c.in.dump();
    EXPECT_THAT(err.Message(), StartsWith(c.want_prefix));
    EXPECT_TRUE(keep);
  }
  // An empty text is the one input here that succeeds and clears the wrapper.
  SSHCertificate cleared = w;
  EXPECT_FALSE(cleared.UnmarshalJSON(JSON("")));
  EXPECT_FALSE(cleared);
}

TEST(Records, SignResponseRoundTrip) {
  Certificate c;
  ASSERT_FALSE(c.UnmarshalJSON(JSON(F().cert_pem)));
  SignResponse r;
  r.ServerPEM = c;
  r.CaPEM = c;
  r.CertChainPEM = std::vector<Certificate>{c, c};
  r.TLSOptions = caconfig::DefaultTLSOptions();
  // The connection state is the client's own and never travels.
  auto state = std::make_shared<tlsutil::ConnectionState>();
  state->version = tlsutil::kVersionTLS13;
  state->cipher_suite = "TLS_AES_128_GCM_SHA256";
  r.TLS = state;
  std::string out = r.MarshalJSON().value();
  // The searched text is part of the cipher suite name set in the connection state, so finding it
  // would mean that the state had been written.
  EXPECT_EQ(out.find("TLS_AES"), std::string::npos) << out;
  SignResponse back;
  ASSERT_FALSE(back.UnmarshalJSON(out));
  EXPECT_TRUE(back.ServerPEM.Equal(c));
  EXPECT_FALSE(back.TLS);
  ASSERT_TRUE(back.CertChainPEM);
  EXPECT_EQ(back.CertChainPEM->size(), 2u);
  ASSERT_TRUE(back.TLSOptions);
  // The options are compared through their JSON form, which is the part that travels.
  EXPECT_EQ(back.TLSOptions->MarshalJSON(), caconfig::DefaultTLSOptions().MarshalJSON());
  // A bad member fails and leaves the record as it was.
  EXPECT_TRUE(back.UnmarshalJSON(R"({"crt":"x"})"));
  EXPECT_TRUE(back.ServerPEM);
  // A document that is valid JSON but not an object is refused.
  EXPECT_TRUE(back.UnmarshalJSON("[]"));
}

// A provisioner kind that keeps its JSON object as it came.
class RawKind final : public provisioner::Base {
 public:
  JSON j;
  // Defaults to JWK; the factory registered for SCEP overwrites it before handing the object out.
  provisioner::Type type = provisioner::Type::JWK;
  provisioner::EncryptedKey GetEncryptedKey() const override { return {}; }
  // A missing "id" reads as an empty string and is not an error.
  std::string GetID() const override { return j.value("id", ""); }
  std::string GetIDForToken() const override { return GetID(); }
  std::string GetName() const override { return j.value("name", ""); }
  base::Result<std::string> GetTokenID(const std::string&) const override { return ""; }
  provisioner::Type GetType() const override { return type; }
  base::Error Init(const provisioner::Config&) override { return {}; }
  base::Result<JSON> MarshalJSON() const override { return j; }
  // Takes the object without checking it and MarshalJSON returns it unchanged, so a difference in
  // the final output must come from the response's own code.
  base::Error UnmarshalJSON(const JSON& in) override {
    j = in;
    return {};
  }
};

TEST(Records, ProvisionersResponseMasksSCEP) {
  // Registered kinds outlive a single test, so they are reset here and again at the end to keep
  // this test and others apart.
  provisioner::ResetKindsForTesting();
  provisioner::RegisterKind(provisioner::Type::JWK, [] { return std::make_shared<RawKind>(); });
  // Both kinds use the same class, so apart from their JSON only the type tells the entry to be
  // masked from the one written as it is.
  provisioner::RegisterKind(provisioner::Type::SCEP, [] {
    auto k = std::make_shared<RawKind>();
    k->type = provisioner::Type::SCEP;
    return k;
  });
  // The outer member names are in a different case from the written ones, and the checks below
  // expect them to be matched all the same.
  std::string in = R"({"PROVISIONERS":[)"
                   R"({"type":"JWK","name":"jwk","key":{"kty":"EC"}},)"
                   R"({"type":"SCEP","name":"scep","id":"p-1","challenge":"s3cret",)"
                   R"("decrypterKey":"kms:x","decrypterKeyPassword":"pw",)"
                   R"("decrypterCertificate":"AQID","decrypterKeyPEM":"BAUG",)"
                   R"("capabilities":["POSTPKIOperation"],"minimumPublicKeyLength":2048,)"
                   R"("claims":{"maxTLSCertDuration":"8h"}}],"NextCursor":"c2"})";
  ProvisionersResponse r;
  ASSERT_FALSE(r.UnmarshalJSON(in));
  ASSERT_EQ(r.Provisioners.size(), 2u);
  EXPECT_EQ(r.NextCursor, "c2");
  std::string out = r.MarshalJSON().value();
  // The redaction text has 3 + 1 + 8 + 1 + 3 = 16 characters. The two byte members carry it as
  // base64, so they remain decodable like real material.
  std::string redacted = base::Base64Encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(models::kRedacted.data()), 16));
  // The JWK entry comes back as it went in. The SCEP entry loses its id, gains the flags that the
  // input left out, and keeps its capabilities, key length and claims.
  EXPECT_EQ(out,
            R"({"provisioners":[{"type":"JWK","name":"jwk","key":{"kty":"EC"}},)"
            R"({"type":"SCEP","name":"scep","forceCN":false,"challenge":"*** REDACTED ***",)"
            R"("capabilities":["POSTPKIOperation"],"includeRoot":false,)"
            R"("excludeIntermediate":false,"minimumPublicKeyLength":2048,)"
            R"("decrypterCertificate":")" +
                redacted + R"(","decrypterKeyPEM":")" + redacted +
                R"(","decrypterKey":"*** REDACTED ***","decrypterKeyPassword":"*** REDACTED ***",)"
                R"("encryptionAlgorithmIdentifier":0,"claims":{"maxTLSCertDuration":"8h"}}],)"
                R"("nextCursor":"c2"})");
  EXPECT_EQ(out.find("s3cret"), std::string::npos);
  provisioner::ResetKindsForTesting();
}

TEST(Models, MaskedSCEPIdentity) {
  models::SCEP s;
  s.Name = "dev";
  // Without an ID the name takes its place; once the ID is set below, GetID returns it, but the
  // token identity still goes by the name.
  EXPECT_EQ(s.GetID(), "scep/dev");
  s.ID = "abc";
  EXPECT_EQ(s.GetID(), "abc");
  EXPECT_EQ(s.GetIDForToken(), "scep/dev");
  EXPECT_EQ(s.GetType(), provisioner::Type::SCEP);
  EXPECT_FALSE(s.GetEncryptedKey().ok);
  // A masked record is for display only: Init, authorisation and token calls all answer with the
  // same error.
  EXPECT_EQ(s.Init({}).Message(), "dummy implementation");
  EXPECT_EQ(s.AuthorizeSign(base::Background(), "t").error().Message(), "dummy implementation");
  EXPECT_EQ(s.GetTokenID("t").error().Message(), "dummy implementation");
}

TEST(TimeDurations, Entries) {
  // This is 22:13:20 UTC; with the offset of 3600 seconds the local text reads 23:13:20+01:00.
  auto t = base::Time(std::chrono::seconds(1700000000));
  auto td = NewTimeDuration(t, 3600);
  EXPECT_EQ(provisioner::MarshalJSON(td).get<std::string>(), "2023-11-14T23:13:20+01:00");
  EXPECT_EQ(ParseTimeDuration("2h").value().duration(), base::Duration(7200) * 1000000000);
  // The text is neither a time nor a duration, and the error names the input itself.
  EXPECT_EQ(ParseTimeDuration("soon").error().Message(), "failed to parse soon");
}

}  // namespace
}  // namespace klev::api

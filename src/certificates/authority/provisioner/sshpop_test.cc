// The SSHPOP kind against certificates made by ssh-keygen and tokens signed
// by PyJWT with the certificates' own OpenSSH private keys.
#include "certificates/authority/provisioner/sshpop.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "certificates/authority/provisioner/controller.h"
#include "certificates/authority/provisioner/kindtest.h"
#include "certificates/authority/provisioner/sign_ssh_options.h"

namespace klev::provisioner {
namespace sshpop_test {
namespace {

using namespace kindtest;  // NOLINT
using ::testing::HasSubstr;

// Serves as the provisioner's name, the tokens' issuer and the last part of the audience fragment,
// so the three agree unless a case changes one on purpose.
constexpr const char* kName = "sshpop-1";

// ssh-keygen reads a 0x value in -V as absolute seconds since the epoch, which allows ends exact
// to the second and values beyond the signed range. The longest result, "0x" and 16 digits, fits
// the buffer easily.
std::string Hex(int64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// Keys, certificates and tokens are made once for the suite and shared by its tests, which only
// read them. Each test builds its own provisioner with New and picks tokens by name.
class SSHPOPTest : public ::testing::Test {
 protected:
  // The order matters: keys first, then the certificates that sign them, then the token requests,
  // whose headers read the certificate files. All tokens are signed in one batch at the end.
  static void SetUpTestSuite() {
    dir_ = new x509::testing::TempDir();
    auto& d = *dir_;
    // The type may carry further flags, as in "rsa -b 2048". The empty passphrase keeps ssh-keygen
    // from prompting and lets the token signer load the key.
    auto keygen = [&](const std::string& name, const std::string& type) {
      Sh(d, "ssh-keygen -q -t " + type + " -N '' -C '' -f " + name);
    };
    keygen("userca", "ed25519");
    keygen("hostca", "ecdsa");
    keygen("rsaca", "rsa -b 2048");
    keygen("otherca", "ed25519");
    keygen("hostkey", "ecdsa");
    keygen("userkey", "ed25519");
    keygen("rsahostkey", "rsa -b 2048");
    // name-cert.pub: key's public key signed by ca with the flags.
    auto cert = [&](const std::string& name, const std::string& key, const std::string& ca,
                    const std::string& flags) {
      // ssh-keygen names its output after the input file, so the public key is copied under the
      // certificate's name first. One key can then have many certificates: hostkey.pub becomes
      // host42.pub and yields host42-cert.pub.
      Sh(d, "cp " + key + ".pub " + name + ".pub && ssh-keygen -q -s " + ca + " -I " + name +
                " " + flags + " " + name + ".pub");
    };
    // -h makes a host certificate; the user certificates below leave it out.
    const std::string host = "-h -n h.example.com ";
    // The start lies five minutes back, so the certificate is already valid when the tests run.
    cert("host42", "hostkey", "hostca", host + "-z 42 -V -5m:+1h");
    // Gives the all-ones end that authorizeToken compares with kForever.
    cert("forever", "hostkey", "hostca", host + "-z 43 -V always:forever");
    // The end is one second before set-up, so it is past by the time a test runs, and it shows
    // that no leeway applies to the certificate's own period.
    cert("pastBySecond", "hostkey", "hostca",
         host + "-z 44 -V " + Hex(NowUnix(-3600)) + ":" + Hex(NowUnix(-1)));
    cert("future", "hostkey", "hostca", host + "-z 45 -V +1h:+2h");
    // 0x8000000000000000 is 2^63, one more than the largest int64_t. As an end it must count as
    // past, not as forever.
    cert("hugeBefore", "hostkey", "hostca", host + "-z 46 -V 0x1:0x8000000000000000");
    // The same value as a start: a bare cast would make it negative and so earlier than now, yet
    // it must count as the future.
    cert("hugeAfter", "hostkey", "hostca", host + "-z 47 -V 0x8000000000000000:forever");
    cert("expired", "hostkey", "hostca", host + "-z 48 -V -2h:-1h");
    // -t ssh-rsa makes the RSA CA sign with SHA-1, the case for which authorizeToken sets
    // allow_ssh_rsa_sha1.
    cert("sha1", "rsahostkey", "rsaca", host + "-t ssh-rsa -z 49 -V -5m:+1h");
    // SSHConfig lists otherca under neither user nor host keys, so no configured key verifies this
    // certificate.
    cert("byOther", "hostkey", "otherca", host + "-z 50 -V -5m:+1h");
    cert("user7", "userkey", "userca", "-n alice -z 7 -V -5m:+1h");
    // The signer is a configured CA but the wrong kind: a user certificate is checked against
    // UserKeys alone, and hostca is only in HostKeys.
    cert("userByHost", "userkey", "hostca", "-n alice -z 8 -V -5m:+1h");

    json reqs = json::array();
    auto add = [&](const std::string& name, const std::string& key, const std::string& alg,
                   json claims, json headers) {
      // Stores the position the request is about to take. Token uses it to index the signed
      // results, so SignTokens has to return them in request order.
      index_[name] = reqs.size();
      reqs.push_back({{"key", key}, {"alg", alg}, {"claims", claims}, {"headers", headers}});
    };
    auto pop = [&](const std::string& certName) {
      return json{{"sshpop", Wire(certName + "-cert.pub")}};
    };
    const std::string frag = std::string("sshpop/") + kName;
    // The subject is the certificate's serial in decimal, which revocation compares with the
    // certificate itself.
    auto claims = [&](const std::string& sub, const std::string& path) {
      return TokenClaims(kName, sub, Aud(path, frag));
    };
    // Revocation tokens, by certificate.
    for (const auto& [name, serial] : std::vector<std::pair<std::string, std::string>>{
             {"host42", "42"}, {"forever", "43"}, {"pastBySecond", "44"}, {"future", "45"},
             {"hugeBefore", "46"}, {"hugeAfter", "47"}, {"expired", "48"}, {"byOther", "50"}})
      add("revoke-" + name, "hostkey", "ES256", claims(serial, "ssh/revoke"), pop(name));
    // The algorithm has to suit the key type: RS256 for RSA, ES256 for ECDSA and EdDSA for
    // Ed25519.
    add("revoke-sha1", "rsahostkey", "RS256", claims("49", "ssh/revoke"), pop("sha1"));
    add("revoke-user7", "userkey", "EdDSA", claims("7", "ssh/revoke"), pop("user7"));
    add("revoke-userByHost", "userkey", "EdDSA", claims("8", "ssh/revoke"), pop("userByHost"));
    // Equal to 42 as a number but not as text, so the token passes authorizeToken and fails only
    // the serial comparison.
    add("revoke-042", "hostkey", "ES256", claims("042", "ssh/revoke"), pop("host42"));
    add("revoke-noFragment", "hostkey", "ES256", TokenClaims(kName, "42", Aud("ssh/revoke")),
        pop("host42"));
    add("revoke-issuer", "hostkey", "ES256",
        With(claims("42", "ssh/revoke"), {{"iss", "other"}}), pop("host42"));
    // With the 30-second case below, this brackets the leeway on the token's expiry: 61 seconds
    // late is refused, 30 is accepted.
    add("revoke-expired61", "hostkey", "ES256", Expired(claims("42", "ssh/revoke"), 61),
        pop("host42"));
    add("revoke-expired30", "hostkey", "ES256", Expired(claims("42", "ssh/revoke"), 30),
        pop("host42"));
    // Spells out the default https port, which audience matching has to treat as equal to the
    // configured URL without one.
    add("revoke-port", "hostkey", "ES256",
        TokenClaims(kName, "42", "https://ca.example.com:443/1.0/ssh/revoke#" + frag),
        pop("host42"));
    add("revoke-noSubject", "hostkey", "ES256", claims("", "ssh/revoke"), pop("host42"));
    // Signed by another key than the certificate's.
    add("revoke-otherKey", "userkey", "EdDSA", claims("42", "ssh/revoke"), pop("host42"));
    // Header faults.
    add("plainKey", "hostkey", "ES256", claims("42", "ssh/revoke"),
        {{"sshpop", Wire("hostkey.pub")}});
    add("noHeader", "hostkey", "ES256", claims("42", "ssh/revoke"), json::object());
    add("numberHeader", "hostkey", "ES256", claims("42", "ssh/revoke"), {{"sshpop", 5}});
    add("notBase64", "hostkey", "ES256", claims("42", "ssh/revoke"), {{"sshpop", "!!!"}});
    // Valid base64, but it decodes to three bytes, fewer than the four-byte length that precedes
    // an SSH string, so the failure comes from the wire parser.
    add("notWire", "hostkey", "ES256", claims("42", "ssh/revoke"), {{"sshpop", "AAAA"}});
    // Renewal and rekeying.
    add("renew-expired", "hostkey", "ES256", claims("48", "ssh/renew"), pop("expired"));
    add("renew-host42", "hostkey", "ES256", claims("42", "ssh/renew"), pop("host42"));
    add("renew-user7", "userkey", "EdDSA", claims("7", "ssh/renew"), pop("user7"));
    add("rekey-host42", "hostkey", "ES256", claims("42", "ssh/rekey"), pop("host42"));
    add("rekey-user7", "userkey", "EdDSA", claims("7", "ssh/rekey"), pop("user7"));
    add("rekey-expired", "hostkey", "ES256", claims("48", "ssh/rekey"), pop("expired"));
    // Has to follow the last add, since requests added later would have an index but no token.
    tokens_ = new std::vector<std::string>(SignTokens(d, reqs));
  }
  static void TearDownTestSuite() {
    delete tokens_;
    delete dir_;
  }

  // The base64 field of an OpenSSH public key or certificate line.
  static std::string Wire(const std::string& file) {
    // Takes the text between the first space and the next space or newline, whether or not a
    // comment follows. For "t abc\n" the space is at 1 and the newline at 5, so 5 - 1 - 1 = 3
    // characters are returned.
    std::string line = dir_->Read(file);
    size_t sp = line.find(' ');
    return line.substr(sp + 1, line.find_first_of(" \n", sp + 1) - sp - 1);
  }
  static sshutil::PublicKey Key(const std::string& file) {
    auto k = sshutil::PublicKey::ParseAuthorizedKey(dir_->Read(file));
    // A fatal assertion cannot be used in a function that returns a value, so a bad file is
    // recorded as a failure and an empty key is returned.
    EXPECT_TRUE(k.ok()) << file;
    return k.ok() ? *k : sshutil::PublicKey{};
  }
  static const std::string& Token(const std::string& name) {
    // at() throws on a misspelt name, whereas operator[] would insert it with index 0 and return
    // the wrong token.
    return tokens_->at(index_.at(name));
  }

  // User keys: the user CA. Host keys: a foreign one first, then the RSA
  // and ECDSA host CAs, so the first key never verifies.
  static Config SSHConfig(std::optional<provisioner::Claims> global = std::nullopt) {
    Config c = TestConfig();
    if (global) c.Claims = *global;
    SSHKeys keys;
    keys.UserKeys = {Key("userca.pub")};
    // userca stands first as the foreign key. Host certificates can therefore pass only if the
    // search continues after a key that fails.
    keys.HostKeys = {Key("userca.pub"), Key("rsaca.pub"), Key("hostca.pub")};
    c.SSHKeys = keys;
    return c;
  }
  static std::shared_ptr<SSHPOP> New(Config config = SSHConfig()) {
    // Held by shared_ptr because AuthorizeSSHRekey hands out the provisioner itself as a signing
    // option.
    auto p = std::make_shared<SSHPOP>();
    p->Type = "SSHPOP";
    p->Name = kName;
    auto err = p->Init(config);
    EXPECT_FALSE(err) << err.Message();
    return p;
  }

  base::Context ctx_ = base::Background();
  static inline x509::testing::TempDir* dir_ = nullptr;
  static inline std::vector<std::string>* tokens_ = nullptr;
  static inline std::map<std::string, size_t> index_;
};

TEST_F(SSHPOPTest, Init) {
  struct Case {
    std::string type, name;
    bool keys;
    std::string want;
  } cases[] = {
      {"", kName, true, "provisioner type cannot be empty"},
      {"SSHPOP", "", true, "provisioner name cannot be empty"},
      {"SSHPOP", kName, false, "provisioner public SSH validation keys cannot be empty"},
  };
  for (const auto& c : cases) {
    SSHPOP p;
    p.Type = c.type;
    p.Name = c.name;
    // TestConfig sets no SSH keys, which makes it the config for the missing-keys case.
    auto err = p.Init(c.keys ? SSHConfig() : TestConfig());
    EXPECT_EQ(err.Message(), c.want);
    // Status 0 marks a plain error without an HTTP status; Init's failures concern configuration,
    // not a request.
    EXPECT_EQ(Status(err), 0);
  }
  auto p = New();
  // The configured audience gains "#sshpop/sshpop-1", which is what ties a token to this one
  // provisioner.
  EXPECT_EQ(p->ctl->Audiences->SSHRevoke, std::vector<std::string>{Aud("ssh/revoke", "sshpop/sshpop-1")});
  EXPECT_EQ(p->sshPubKeys.HostKeys.size(), 3u);
}

TEST_F(SSHPOPTest, ExtractCertificate) {
  auto c = ExtractSSHPOPCert(Token("revoke-host42"));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->cert.serial, 42u);
  EXPECT_EQ(c->cert.cert_type, kSSHHostCert);
  EXPECT_EQ(c->cert.valid_principals, std::vector<std::string>{"h.example.com"});
  struct Case {
    std::string token, want;
  } cases[] = {
      {"plainKey", "extractSSHPOPCert; error converting ssh public key to ssh certificate"},
      {"noHeader", "extractSSHPOPCert; token missing sshpop header"},
      {"numberHeader",
       "extractSSHPOPCert; error unexpected type for sshpop header: want 'string', but got 'float64'"},
      {"notBase64", "extractSSHPOPCert; error base64 decoding sshpop header: "},
      {"notWire", "extractSSHPOPCert; error parsing ssh public key: "},
  };
  // The tokens' claims and signatures are sound, so each failure comes from the header alone. The
  // errors carry no status here; authorizeToken adds the 401.
  for (const auto& k : cases) {
    auto r = ExtractSSHPOPCert(Token(k.token));
    ASSERT_FALSE(r.ok()) << k.token;
    EXPECT_THAT(r.error().Message(), HasSubstr(k.want)) << k.token;
    EXPECT_EQ(Status(r.error()), 0) << k.token;
  }
  EXPECT_THAT(ExtractSSHPOPCert("garbage").error().Message(),
              HasSubstr("extractSSHPOPCert; error parsing token: "));
}

TEST_F(SSHPOPTest, Revoke) {
  auto p = New();
  const std::string pre = "sshpop.authorizeToken; ";
  struct Case {
    std::string token;
    int status;  // 0: accepted
    std::string want;
  } cases[] = {
      {"revoke-host42", 0, ""},
      {"revoke-forever", 0, ""},
      {"revoke-sha1", 0, ""},
      {"revoke-user7", 0, ""},
      {"revoke-expired30", 0, ""},
      {"revoke-port", 0, ""},
      {"revoke-pastBySecond", 401, pre + "sshpop certificate validBefore is in the past"},
      {"revoke-expired", 401, pre + "sshpop certificate validBefore is in the past"},
      {"revoke-hugeBefore", 401, pre + "sshpop certificate validBefore is in the past"},
      {"revoke-future", 401, pre + "sshpop certificate validAfter is in the future"},
      {"revoke-hugeAfter", 401, pre + "sshpop certificate validAfter is in the future"},
      {"revoke-byOther", 401, pre + "could not find valid ca signer to verify sshpop certificate"},
      {"revoke-userByHost", 401, pre + "could not find valid ca signer to verify sshpop certificate"},
      {"revoke-otherKey", 401, pre + "error parsing sshpop token claims"},
      {"revoke-issuer", 401, pre + "invalid sshpop token"},
      {"revoke-expired61", 401, pre + "invalid sshpop token"},
      {"revoke-noSubject", 401, pre + "sshpop token subject cannot be empty"},
      {"revoke-noFragment", 401,
       pre + "sshpop token has invalid audience claim (aud): expected "
             "[https://ca.example.com/1.0/ssh/revoke#sshpop/sshpop-1], but got "
             "[https://ca.example.com/1.0/ssh/revoke]"},
      {"plainKey", 401, pre + "error extracting sshpop header from token"},
      {"noHeader", 401, pre + "error extracting sshpop header from token"},
      {"revoke-042", 403,
       "token subject \"042\" and sshpop certificate serial number \"42\" do not match"},
  };
  // In the refused cases the message shows which check failed, and so also pins the order of the
  // checks: a certificate outside its period is reported before its signature or claims are looked
  // at.
  for (const auto& c : cases) {
    auto err = p->AuthorizeSSHRevoke(ctx_, Token(c.token));
    if (c.status == 0) {
      EXPECT_FALSE(err) << c.token << ": " << err.Message();
      continue;
    }
    ASSERT_TRUE(err) << c.token;
    EXPECT_THAT(err.Message(), HasSubstr(c.want)) << c.token;
    EXPECT_EQ(Status(err), c.status) << c.token;
    if (c.status == 401) {
      // The detailed message names both the operation and the inner check, while the public
      // message stays the default one and does not reveal the reason. The 403 case is left out
      // because its error is created after the wrap.
      EXPECT_THAT(err.Message(), HasSubstr("sshpop.AuthorizeSSHRevoke")) << c.token;
      EXPECT_EQ(PublicMessage(err), errs::kUnauthorizedDefaultMsg) << c.token;
    }
  }
  // The CA's SHA-1 signature is accepted only by this kind's check; the
  // certificate parser alone still refuses it.
  auto sha1 = ExtractSSHPOPCert(Token("revoke-sha1"));
  ASSERT_TRUE(sha1.ok());
  // Verify returns an error, so true means the certificate was refused.
  EXPECT_TRUE(sha1->cert.Verify());
}

TEST_F(SSHPOPTest, RenewHostCertificatesOnly) {
  auto p = New();
  // An expired certificate passes the token check; the renewal rule
  // refuses it, unless the claims allow renewal after expiry.
  auto expired = p->AuthorizeSSHRenew(ctx_, Token("renew-expired"));
  ASSERT_FALSE(expired.ok());
  // Without the authorizeToken prefix, the refusal must come from the controller's renewal rule,
  // which is reached only because renewal skips the validity check.
  EXPECT_THAT(expired.error().Message(), Not(HasSubstr("sshpop.authorizeToken")));
  EXPECT_EQ(Status(expired.error()), 401);
  provisioner::Claims lenient = Global();
  // The only change from the global claims, so it alone accounts for the same token now being
  // accepted.
  lenient.AllowRenewalAfterExpiry = true;
  auto late = New(SSHConfig(lenient));
  auto renewed = late->AuthorizeSSHRenew(ctx_, Token("renew-expired"));
  ASSERT_TRUE(renewed.ok()) << renewed.error().Message();
  EXPECT_EQ(renewed->serial, 48u);

  auto host = p->AuthorizeSSHRenew(ctx_, Token("renew-host42"));
  ASSERT_TRUE(host.ok()) << host.error().Message();
  EXPECT_EQ(host->serial, 42u);
  auto user = p->AuthorizeSSHRenew(ctx_, Token("renew-user7"));
  ASSERT_FALSE(user.ok());
  // The token itself is good and was accepted for this audience; the 400 comes from the
  // certificate type alone.
  EXPECT_EQ(Status(user.error()), 400);
  EXPECT_EQ(PublicMessage(user.error()),
            "The request could not be completed: sshpop certificate must be a host ssh certificate.");
  // A revocation token is not a renewal token.
  EXPECT_THAT(p->AuthorizeSSHRenew(ctx_, Token("revoke-host42")).error().Message(),
              HasSubstr("sshpop.AuthorizeSSHRenew"));
}

TEST_F(SSHPOPTest, Rekey) {
  auto p = New();
  auto r = p->AuthorizeSSHRekey(ctx_, Token("rekey-host42"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->certificate.serial, 42u);
  ASSERT_EQ(r->options.size(), 4u);
  // The option pointer has the type of a base class, whose address may differ from the object's
  // own, so p is cast before the comparison.
  EXPECT_EQ(r->options[0].get(), static_cast<SignOption*>(p.get()));
  EXPECT_TRUE(Is<sshDefaultPublicKeyValidator>(r->options[1]));
  EXPECT_TRUE(Is<sshCertValidityValidator>(r->options[2]));
  EXPECT_TRUE(Is<sshCertDefaultValidator>(r->options[3]));

  auto user = p->AuthorizeSSHRekey(ctx_, Token("rekey-user7"));
  ASSERT_FALSE(user.ok());
  EXPECT_EQ(user.error().Message(), "sshpop certificate must be a host ssh certificate");
  EXPECT_EQ(Status(user.error()), 400);
  // Rekeying checks the validity.
  auto expired = p->AuthorizeSSHRekey(ctx_, Token("rekey-expired"));
  // The same expired certificate can be renewed under lenient claims, but here authorizeToken
  // refuses it before any claim setting is consulted.
  EXPECT_THAT(expired.error().Message(), HasSubstr("sshpop certificate validBefore is in the past"));
  EXPECT_EQ(Status(expired.error()), 401);
}

TEST_F(SSHPOPTest, RefusedOperationsAndTokenID) {
  auto p = New();
  struct Case {
    base::Error err;
    std::string want;
  } cases[] = {
      {p->AuthorizeSign(ctx_, Token("revoke-host42")).error(), "provisioner.AuthorizeSign not implemented"},
      {p->AuthorizeRenew(ctx_, x509::Certificate{}), "provisioner.AuthorizeRenew not implemented"},
      {p->AuthorizeRevoke(ctx_, Token("revoke-host42")), "provisioner.AuthorizeRevoke not implemented"},
      {p->AuthorizeSSHSign(ctx_, Token("revoke-host42")).error(),
       "provisioner.AuthorizeSSHSign not implemented"},
  };
  // SSHPOP does not override these four operations, so the answers come from its base class. The
  // tokens passed in are valid for revocation, which shows that a good token makes no difference.
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Message(), c.want);
    EXPECT_EQ(Status(c.err), 401);
  }
  // This token is signed with a key other than the certificate's and fails authorisation, yet its
  // ID can be read because GetTokenID does not verify.
  auto id = p->GetTokenID(Token("revoke-otherKey"));
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_EQ(*id, "token-1");
  EXPECT_THAT(p->GetTokenID("garbage").error().Message(), HasSubstr("error parsing token: "));
}

}  // namespace
}  // namespace sshpop_test
}  // namespace klev::provisioner

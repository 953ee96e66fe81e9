// The SCEP kind against keys and certificates made by the openssl CLI and
// webhooks on a local HTTPS server.
#include "certificates/authority/provisioner/scep.h"

#include <unistd.h>

#include "base/base64.h"
#include "certificates/authority/provisioner/acme.h"
#include "certificates/authority/provisioner/kindtest.h"
#include "certificates/authority/provisioner/sign_options.h"
#include "certificates/authority/provisioner/webhook_testing.h"
#include "crypto/kms/softkms/softkms.h"
#include "crypto/pemutil/pemutil.h"
#include "slog/json_handler.h"
#include "slog/writer.h"

namespace klev::provisioner {
namespace scep_test {
namespace {

using kindtest::json;

// The record's byte members, such as decrypterKeyPEM, are given in JSON as base64, so PEM text has
// to pass through here before it goes into a record.
std::string B64(const std::string& s) {
  return base::Base64Encode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Gives each test a fresh set of keys and certificates on disk, and turns JSON into records that
// point at them. The directory, the HTTPS client, the server's base URL and the request log come
// from the base fixture.
class SCEPTest : public webhooktest::WebhookTest {
 protected:
  void SetUp() override {
    WebhookTest::SetUp();
    // rsa and rsa-enc are matching key and certificate pairs, the second with its key encrypted
    // under s3cret. The other pair is a valid RSA pair used to provoke a mismatch, and ec provokes
    // the RSA-only check. The device's request is signed with other.key, so it doesn't share a key
    // with the decrypter. The && chain ends at the first command that fails, and its status is
    // what Run sees.
    Run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.key && "
                 "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -aes256 "
                 "-pass pass:s3cret -out rsa-enc.key && "
                 "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out other.key && "
                 "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.key && "
                 "openssl req -x509 -key rsa.key -subj /CN=SCEP-RA -days 2 -out rsa.crt && "
                 "openssl req -x509 -key rsa-enc.key -passin pass:s3cret -subj /CN=SCEP-RA2 "
                 "-days 2 -out rsa-enc.crt && "
                 "openssl req -x509 -key other.key -subj /CN=Other -days 2 -out other.crt && "
                 "openssl req -x509 -key ec.key -subj /CN=EC -days 2 -out ec.crt && "
                 "openssl req -new -key other.key -subj /CN=device-1 -outform DER -out csr.der");
    auto der = Read("csr.der");
    csr_ = *x509::ParseCertificateRequest(
        std::span(reinterpret_cast<const uint8_t*>(der.data()), der.size()));
  }

  // Commands run inside the test directory, so they can name files without a path. It returns void
  // because ASSERT_EQ compiles only in such a function; the command's output is shown only on
  // failure.
  void Run(const std::string& cmd) {
    auto r = x509::testing::RunCommand("cd " + dir_.path().string() + " && " + cmd);
    ASSERT_EQ(r.status, 0) << cmd << "\n" << r.output;
  }

  // Binary mode keeps DER and ciphertext byte for byte. A file that can't be opened reads as an
  // empty string, not as an error.
  std::string Read(const std::string& name) {
    std::ifstream in(dir_.path() / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Builds a record through UnmarshalJSON but does not call Init, so a test can still set secrets
  // or a logger, or check the uninitialised state. The argument is a copy, so adding members
  // leaves the caller's JSON alone.
  std::shared_ptr<SCEP> Record(json j) {
    j["type"] = "SCEP";
    // Fills in the name only when the key is absent. An explicit empty name survives, which the
    // first InitTable case depends on.
    if (!j.contains("name")) j["name"] = "scep";
    auto s = std::make_shared<SCEP>();
    auto err = s->UnmarshalJSON(j);
    EXPECT_FALSE(err) << err.Message();
    return s;
  }

  Config Conf() {
    Config c = kindtest::TestConfig();
    // Webhook calls go through the fixture's client, the one set up for the local HTTPS server.
    c.WebhookClient = client_;
    return c;
  }

  // An empty certType does not exclude a hook: in ChallengeWebhooks the hook without one is called
  // just like the X509 one.
  json HookJSON(const std::string& name, const std::string& path, const std::string& kind,
                const std::string& certType = "") {
    return {{"name", name}, {"url", base_ + path}, {"kind", kind}, {"certType", certType}};
  }

  // The webhooks of a record get their secrets from the CA's store.
  void Secrets(SCEP& s) {
    // Needs a record with options, since Options is dereferenced unchecked. The tests call it
    // between Record and Init.
    for (auto& w : s.Options->Webhooks) w->Secret = base::SecretBytes(std::string_view(kSecret));
  }

  x509::CertificateRequest csr_;
};

TEST_F(SCEPTest, InitTable) {
  // One record and the start of the error Init must give. The numbers sit on the edges of the
  // rules: 2047 is 255 * 8 + 7 and so not whole bytes, while 4096 is 512 * 8; algorithm 4 is the
  // last one accepted, with 5 and -1 just outside on either side.
  struct Case {
    json record;
    std::string error;  // prefix; "" passes
  } cases[] = {
      {{{"name", ""}}, "provisioner name cannot be empty"},
      {{{"minimumPublicKeyLength", 2047}}, "2047 bits is not exactly divisible by 8"},
      {{{"minimumPublicKeyLength", 4096}}, ""},
      {{{"encryptionAlgorithmIdentifier", 4}}, ""},
      {{{"encryptionAlgorithmIdentifier", 5}},
       "only encryption algorithm identifiers from 0 to 4 are valid"},
      {{{"encryptionAlgorithmIdentifier", -1}},
       "only encryption algorithm identifiers from 0 to 4 are valid"},
      {{{"decrypterKeyPEM", B64("no pem")}}, "failed parsing decrypter key: no PEM block found"},
      {{{"decrypterKeyPEM", B64(Read("rsa.key") + Read("other.key"))}},
       "failed parsing decrypter key: trailing data"},
      {{{"decrypterKeyPEM", B64(Read("rsa-enc.key"))},
        {"decrypterCertificate", B64(Read("rsa-enc.crt"))}},
       "failed creating decrypter: "},
      {{{"decrypterKeyPEM", B64(Read("rsa-enc.key"))},
        {"decrypterKeyPassword", "s3cret"},
        {"decrypterCertificate", B64(Read("rsa-enc.crt"))}},
       ""},
      {{{"decrypterKeyPEM", B64(Read("ec.key"))}, {"decrypterCertificate", B64(Read("ec.crt"))}},
       "only RSA keys are supported"},
      {{{"decrypterKeyPEM", B64(Read("rsa.key"))}},
       "provisioner \"scep\" does not have a decrypter certificate set"},
      {{{"decrypterKeyPEM", B64(Read("rsa.key"))}, {"decrypterCertificate", B64(Read("other.crt"))}},
       "mismatch between decrypter certificate and decrypter public keys"},
      {{{"decrypterCertificate", B64("nothing")}},
       "failed parsing decrypter certificate: no PEM block found"},
      {{{"decrypterCertificate", B64(Read("rsa.crt") + Read("other.crt"))}},
       "failed parsing decrypter certificate: trailing data"},
      {{{"decrypterCertificate", B64(Read("rsa.crt"))}}, ""},  // a certificate without a key
      {{{"decrypterKey", "softkms:path=" + (dir_.path() / "rsa.key").string()},
        {"decrypterCertificate", B64(Read("rsa.crt"))}},
       ""},
  };
  // No prompt may be shown: standard input is closed for the whole table.
  int saved = dup(0);
  // With descriptor 0 closed, the encrypted key given without a password has nowhere to read one
  // from, so that case must end in an error instead of waiting at a terminal.
  close(0);
  for (const auto& c : cases) {
    auto s = Record(c.record);
    auto err = s->Init(Conf());
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.record.dump() << ": " << err.Message();
    } else {
      ASSERT_TRUE(err) << c.record.dump();
      // Only the first c.error.size() characters are compared, because wrapped causes add text of
      // their own after the prefix. A message shorter than the prefix simply compares unequal.
      EXPECT_EQ(err.Message().substr(0, c.error.size()), c.error) << err.Message();
      EXPECT_EQ(err.Message().find("s3cret"), std::string::npos);
    }
  }
  // Puts the saved standard input back at descriptor 0 for the tests that run later in this
  // process, then drops the extra copy.
  dup2(saved, 0);
  close(saved);
}

TEST_F(SCEPTest, KeysGettersAndSignOptions) {
  auto s = Record({{"decrypterKeyPEM", B64(Read("rsa.key"))},
                   {"decrypterCertificate", B64(Read("rsa.crt"))},
                   {"capabilities", {"AES", "POSTPKIOperation"}},
                   {"includeRoot", true},
                   {"encryptionAlgorithmIdentifier", 2}});
  ASSERT_FALSE(s->Init(Conf()));
  // The record left the minimum out, so it was 0. Init writes the default into the public member
  // itself, which is why the JSON written afterwards contains a member that would be omitted at 0.
  EXPECT_EQ(s->MinimumPublicKeyLength, 2048);
  EXPECT_EQ((*s->MarshalJSON())["minimumPublicKeyLength"], 2048);
  auto [dcert, dec] = s->GetDecrypter();
  auto [scert, sig] = s->GetSigner();
  ASSERT_TRUE(dcert && dec && scert && sig);
  EXPECT_EQ(dcert->Subject.CommonName, "SCEP-RA");
  // One configured key serves both roles: the decrypter and the signer show the same public key,
  // and the two certificates are the same DER bytes.
  EXPECT_TRUE(dec->Public().Equal(sig->Public()));
  EXPECT_EQ(scert->Raw, dcert->Raw);
  EXPECT_EQ(s->GetCapabilities(), (std::vector<std::string>{"AES", "POSTPKIOperation"}));
  EXPECT_TRUE(s->ShouldIncludeRootInChain());
  // The getter is the negation of excludeIntermediate, so leaving that member out means the
  // intermediate is sent.
  EXPECT_TRUE(s->ShouldIncludeIntermediateInChain());
  EXPECT_EQ(s->GetContentEncryptionAlgorithm(), 2);

  auto opts = s->AuthorizeSign(base::Background(), "ignored");
  ASSERT_TRUE(opts.ok());
  // The order is checked as well as the kinds, since the next check picks the key length validator
  // by its position.
  EXPECT_EQ(kindtest::Kinds(*opts),
            (std::vector<std::string>{
                kindtest::Kind<SCEP>(), kindtest::Kind<provisionerExtensionOption>(),
                kindtest::Kind<forceCNOption>(), kindtest::Kind<profileDefaultDuration>(),
                kindtest::Kind<publicKeyMinimumLengthValidator>(),
                kindtest::Kind<validityValidator>(), kindtest::Kind<x509NamePolicyValidator>(),
                kindtest::Kind<WebhookController>()}));
  // Index 4 is the fifth option in the list above. The default of 2048 that Init filled in must
  // reach it. The cast to a reference throws if another kind sits there.
  EXPECT_EQ(dynamic_cast<publicKeyMinimumLengthValidator&>(*(*opts)[4]).length, 2048);

  EXPECT_EQ(s->GetTokenID("x").error(), ErrTokenFlowNotSupported);
  // SCEP overrides none of these four, so the answers are inherited through Base, and each must be
  // an error with status 401. AuthorizeSSHSign returns a Result, hence the extra error() call.
  for (auto err : {s->AuthorizeRenew(base::Background(), x509::Certificate{}),
                   s->AuthorizeRevoke(base::Background(), "t"),
                   s->AuthorizeSSHRevoke(base::Background(), "t"),
                   s->AuthorizeSSHSign(base::Background(), "t").error()})
    EXPECT_EQ(kindtest::Status(err), 401) << err.Message();

  // Neither a key nor a certificate is required: Init succeeds and the getter gives two nulls,
  // which callers must be ready for.
  auto none = Record(json::object());
  ASSERT_FALSE(none->Init(Conf()));
  EXPECT_EQ(none->GetDecrypter().first, nullptr);
  EXPECT_EQ(none->GetDecrypter().second, nullptr);
}

TEST_F(SCEPTest, StaticAndOpenChallenges) {
  auto ctx = base::Background();
  auto uninit = Record({{"challenge", "pw"}});
  // Before Init there is no controller to ask, so the call returns an error even though the
  // password is right.
  EXPECT_EQ(uninit->ValidateChallenge(ctx, csr_, "pw", "tx").error().Message(),
            "provisioner \"scep\" wasn't initialized");

  // A webhook for SSH takes no part: the static password decides.
  auto s = Record({{"challenge", "correct horse"},
                   {"options", {{"webhooks", {HookJSON("ssh", "/x", "SCEPCHALLENGE", "SSH")}}}}});
  Secrets(*s);
  ASSERT_FALSE(s->Init(Conf()));
  // The controller exists after Init even with nothing in it. It is the empty list that sends
  // ValidateChallenge on to the static password.
  EXPECT_TRUE(s->challengeValidation->webhooks.empty());
  auto ok = s->ValidateChallenge(ctx, csr_, "correct horse", "tx");
  ASSERT_TRUE(ok.ok());
  // A password match has no webhook data to add to the template, so success comes with no options.
  EXPECT_TRUE(ok->empty());
  // Around the 13 characters of the password: one too short, the same length with the last letter
  // changed, empty, and one too long.
  for (const char* bad : {"correct hors", "correct horsE", "", "correct horse "})
    EXPECT_EQ(s->ValidateChallenge(ctx, csr_, bad, "tx").error().Message(),
              "invalid challenge password provided")
        << bad;

  auto open = Record(json::object());
  ASSERT_FALSE(open->Init(Conf()));
  // With no password set, the comparison is against the empty string. An empty challenge therefore
  // passes, while a non-empty one is refused and not waved through.
  EXPECT_TRUE(open->ValidateChallenge(ctx, csr_, "", "tx").ok());
  EXPECT_FALSE(open->ValidateChallenge(ctx, csr_, "anything", "tx").ok());
  // None of the challenges above may have reached the server, including those judged by the record
  // that has an SSH webhook.
  EXPECT_TRUE(Log().empty());
}

// Open enrolment is allowed but said once per record; a record with a
// password says nothing.
TEST_F(SCEPTest, OpenEnrolmentWarnsOnce) {
  auto ctx = base::Background();
  auto buf = std::make_shared<slog::BufferWriter>();
  slog::Logger logger(slog::NewJSONHandler(buf));
  auto open = Record({{"name", "open-scep"}});
  // The logger is not part of the JSON, so it has to be set on the record directly.
  open->Logger = logger;
  ASSERT_FALSE(open->Init(Conf()));
  EXPECT_TRUE(open->ValidateChallenge(ctx, csr_, "", "tx1").ok());
  EXPECT_TRUE(open->ValidateChallenge(ctx, csr_, "", "tx2").ok());
  EXPECT_FALSE(open->ValidateChallenge(ctx, csr_, "x", "tx3").ok());
  auto closed = Record({{"challenge", "pw"}});
  // Both records write to the same buffer, so the single line expected below also proves that the
  // one with a password stays silent.
  closed->Logger = logger;
  ASSERT_FALSE(closed->Init(Conf()));
  EXPECT_TRUE(closed->ValidateChallenge(ctx, csr_, "pw", "tx4").ok());

  std::vector<json> lines;
  std::istringstream in(buf->String());
  // The handler writes one JSON object per line, so each line is parsed by itself.
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  ASSERT_EQ(lines.size(), 1u) << buf->String();
  EXPECT_EQ(lines[0]["level"], "WARN");
  EXPECT_EQ(lines[0]["msg"], "SCEP enrolment is open: no challenge webhook and no challenge password");
  EXPECT_EQ(lines[0]["provisioner"], "open-scep");
  // The closed record's password must not be logged. The warning's own word "password" does not
  // contain "pw", so this search can't match it by accident.
  EXPECT_EQ(buf->String().find("pw"), std::string::npos);
}

// A key manager other than the software one that offers decryption: it
// holds keys by URI, as an HSM would, and counts what it is asked.
class vaultKeyManager final : public apiv1::KeyManager, public SCEPKeyManager {
 public:
  // The software key manager does the real work. This class only turns vault URIs into file paths
  // and records the calls. Implementing SCEPKeyManager as well as KeyManager is what sets it apart
  // from signOnlyKeyManager.
  explicit vaultKeyManager(std::shared_ptr<softkms::SoftKMS> soft) : soft_(std::move(soft)) {}
  base::Error Close() override { return {}; }
  base::Result<apiv1::CreateKeyResponse> CreateKey(const apiv1::CreateKeyRequest&) override {
    return base::New("not supported");
  }
  base::Result<std::shared_ptr<keys::Signer>> CreateSigner(
      const apiv1::CreateSignerRequest& req) override {
    ++signers;
    return soft_->CreateSigner(Local(req));
  }
  base::Result<apiv1::PublicKey> GetPublicKey(const apiv1::GetPublicKeyRequest&) override {
    return base::New("not supported");
  }
  base::Result<std::shared_ptr<apiv1::Decrypter>> CreateDecrypter(
      const apiv1::CreateDecrypterRequest& req) override {
    ++decrypters;
    // Stored before the URI is cut down to a path, so the test can see that Init passes it on
    // whole.
    uris.push_back(req.DecryptionKey);
    // Keeps only whether a password came with the request, not its value.
    passwordGiven = req.Password.has_value();
    // The request is const, so the path goes into a copy. The password travels with it, which the
    // encrypted key needs.
    apiv1::CreateDecrypterRequest local = req;
    local.DecryptionKey = Path(req.DecryptionKey);
    return soft_->CreateDecrypter(local);
  }
  // "vault:path=FILE" names the key file.
  static std::string Path(const std::string& uri) {
    // In "vault:path=/k" the match is at 6, and skipping the 5 characters of "path=" leaves "/k".
    // A URI without "path=" gives an empty path.
    auto at = uri.find("path=");
    return at == std::string::npos ? "" : uri.substr(at + 5);
  }
  // Takes the request by value, so rewriting the key name leaves the caller's request unchanged.
  static apiv1::CreateSignerRequest Local(apiv1::CreateSignerRequest req) {
    req.SigningKey = Path(req.SigningKey);
    return req;
  }
  int signers = 0, decrypters = 0;
  bool passwordGiven = false;
  std::vector<std::string> uris;

 private:
  std::shared_ptr<softkms::SoftKMS> soft_;
};

// A key manager that cannot decrypt.
class signOnlyKeyManager final : public apiv1::KeyManager {
 public:
  // Implements KeyManager but not SCEPKeyManager, so it can be opened from the registry and is
  // then refused as a decrypter.
  base::Error Close() override { return {}; }
  base::Result<apiv1::CreateKeyResponse> CreateKey(const apiv1::CreateKeyRequest&) override {
    return base::New("not supported");
  }
  base::Result<std::shared_ptr<keys::Signer>> CreateSigner(
      const apiv1::CreateSignerRequest&) override {
    return base::New("not supported");
  }
  base::Result<apiv1::PublicKey> GetPublicKey(const apiv1::GetPublicKeyRequest&) override {
    return base::New("not supported");
  }
};

TEST_F(SCEPTest, DecrypterKeyFromARegisteredKeyManager) {
  auto soft = softkms::New(base::Background(), apiv1::Options{.Type = apiv1::kSoftKMS});
  ASSERT_TRUE(soft.ok());
  auto vault = std::make_shared<vaultKeyManager>(*soft);
  // Filled by the factory below, which holds it and vault by reference. That is why the factory
  // must be replaced before this test returns.
  std::vector<apiv1::Options> opened;
  apiv1::Register(apiv1::Type("vault"), [&](const base::Context&, const apiv1::Options& o)
                                            -> base::Result<std::shared_ptr<apiv1::KeyManager>> {
    opened.push_back(o);
    // Hands out the same object on every call, so the counts add up in one place and the test can
    // compare pointers.
    return std::shared_ptr<apiv1::KeyManager>(vault);
  });
  apiv1::Register(apiv1::Type("signonly"), [](const base::Context&, const apiv1::Options&)
                                               -> base::Result<std::shared_ptr<apiv1::KeyManager>> {
    // Captures nothing from the test, so this factory can stay registered after it ends.
    return std::shared_ptr<apiv1::KeyManager>(std::make_shared<signOnlyKeyManager>());
  });

  // The encrypted key is chosen on purpose: Init can succeed only if the password from the record
  // gets through to the key manager.
  const std::string uri = "vault:path=" + (dir_.path() / "rsa-enc.key").string();
  auto s = Record({{"decrypterKey", uri},
                   {"decrypterKeyPassword", "s3cret"},
                   {"decrypterCertificate", B64(Read("rsa-enc.crt"))}});
  auto err = s->Init(Conf());
  ASSERT_FALSE(err) << err.Message();
  // One opened manager must serve both the decrypter and the signer.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].Type, apiv1::Type("vault"));
  EXPECT_EQ(opened[0].URI, uri);
  // Comparing the whole list also checks that the decrypter was asked for exactly once.
  EXPECT_EQ(vault->uris, std::vector<std::string>{uri});
  EXPECT_TRUE(vault->passwordGiven);
  EXPECT_EQ(vault->signers, 1);
  EXPECT_EQ(s->keyManager.get(), vault.get());
  ASSERT_TRUE(s->decrypter);
  EXPECT_TRUE(s->decrypter->Public().Equal(s->decrypterCertificate->PublicKey));

  // The decrypter really decrypts what the certificate's key encrypts.
  Run("printf 'enrolment secret' > plain.txt && openssl pkeyutl -encrypt -certin -inkey "
      "rsa-enc.crt -in plain.txt -out cipher.bin");
  auto cipher = Read("cipher.bin");
  // The empty options have to agree with the default RSA padding of openssl pkeyutl, PKCS #1 v1.5.
  // The plaintext was written with printf, so there is no trailing newline to allow for.
  auto plain = s->decrypter->Decrypt(
      std::span(reinterpret_cast<const uint8_t*>(cipher.data()), cipher.size()), {});
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  EXPECT_EQ(plain->view(), "enrolment secret");

  // The CA's own key manager wins over the registry.
  Config withOwn = Conf();
  withOwn.SCEPKeyManager = vault;
  // Forgets the first Init's entry, so that an empty list afterwards means the factory was not
  // called again.
  opened.clear();
  ASSERT_FALSE(Record({{"decrypterKey", uri},
                       {"decrypterKeyPassword", "s3cret"},
                       {"decrypterCertificate", B64(Read("rsa-enc.crt"))}})
                   ->Init(withOwn));
  EXPECT_TRUE(opened.empty());

  // Wrong password, a key manager without decryption, an unknown one.
  struct Case {
    json record;
    std::string error;
  } cases[] = {
      {{{"decrypterKey", uri}, {"decrypterKeyPassword", "wrong"},
        {"decrypterCertificate", B64(Read("rsa-enc.crt"))}},
       "failed creating decrypter: "},
      {{{"decrypterKey", "signonly:x"}, {"decrypterCertificate", B64(Read("rsa.crt"))}},
       "\"signonly\" is not a kmsapi.Decrypter"},
      {{{"decrypterKey", "nosuchkms:x"}}, "failed parsing decrypter key: "},
  };
  // Uses the plain configuration, so these go back to the registry. The last case has no
  // certificate either, yet the unknown key manager is what must be reported.
  for (const auto& c : cases) {
    auto got = Record(c.record)->Init(Conf());
    ASSERT_TRUE(got) << c.record.dump();
    EXPECT_EQ(got.Message().substr(0, c.error.size()), c.error) << got.Message();
    EXPECT_EQ(got.Message().find("s3cret"), std::string::npos);
    // "wrong" is the password in the first case, so this checks that the wrapped cause doesn't
    // repeat it.
    EXPECT_EQ(got.Message().find("wrong"), std::string::npos) << got.Message();
  }
  // The registry outlives this test; leave nothing that points into it.
  apiv1::Register(apiv1::Type("vault"), [](const base::Context&, const apiv1::Options&)
                                            -> base::Result<std::shared_ptr<apiv1::KeyManager>> {
    // Unlike the first factory, this one holds no reference to the test's local variables.
    return base::New("vault is gone");
  });
}

TEST_F(SCEPTest, ChallengeWebhooks) {
  auto ctx = base::Background();
  auto s = Record({{"challenge", "ignored-when-webhooks"},
                   {"options",
                    {{"webhooks",
                      {HookJSON("first", "/deny", "SCEPCHALLENGE"),
                       HookJSON("second", "/allow", "SCEPCHALLENGE", "X509"),
                       HookJSON("notifier", "/n", "NOTIFYING", "ALL")}}}}});
  Secrets(*s);
  ASSERT_FALSE(s->Init(Conf()));
  // Differs from the static password and still passes, so the webhooks alone decide once there are
  // any for challenges.
  auto got = s->ValidateChallenge(ctx, csr_, "the-challenge", "tx-7");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // The first hook denies and the second allows. One approval is enough, and only the allowing
  // hook contributes an option.
  ASSERT_EQ(got->size(), 1u);
  auto log = Log();
  // The denial did not stop the loop, as both challenge hooks were called in order. The NOTIFYING
  // hook takes no part in judging a challenge.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["path"], "/deny");
  EXPECT_EQ(log[1]["path"], "/allow");
  for (const auto& rec : log) {
    EXPECT_TRUE(rec["good"].get<bool>());
    EXPECT_EQ(rec["body"]["provisionerName"], "scep");
    EXPECT_EQ(rec["body"]["scepChallenge"], "the-challenge");
    EXPECT_EQ(rec["body"]["scepTransactionID"], "tx-7");
    EXPECT_TRUE(rec["body"]["x509CertificateRequest"].contains("raw"));
  }
  x509util::TemplateData data;
  // Applies the option to empty template data to see what it adds: an entry under "Webhooks" keyed
  // by the name of the hook that allowed the request.
  dynamic_cast<TemplateDataAdjuster&>(*(*got)[0]).Modify(data);
  const auto& entries = data.value().AsMap().entries;
  ASSERT_TRUE(entries.count("Webhooks"));
  const auto& webhooks = entries.at("Webhooks");
  ASSERT_TRUE(webhooks.IsMap());
  EXPECT_TRUE(webhooks.AsMap().entries.count("second"));
  EXPECT_FALSE(webhooks.AsMap().entries.count("first"));

  auto denied = Record({{"options", {{"webhooks", {HookJSON("a", "/deny", "SCEPCHALLENGE")}}}}});
  Secrets(*denied);
  ASSERT_FALSE(denied->Init(Conf()));
  // When no hook allows the request, the result is an error and not an empty list of options.
  EXPECT_EQ(denied->ValidateChallenge(ctx, csr_, "", "tx").error().Message(),
            "webhook server did not allow request");
}

TEST_F(SCEPTest, NotificationsStopAtTheFirstFailure) {
  auto ctx = base::Background();
  auto pem = Read("other.crt");
  // Decode returns a pair whose first member is the PEM block; the parser needs the DER bytes
  // inside it.
  auto block = pemutil::Decode(pem).first;
  ASSERT_TRUE(block);
  auto cert = *x509::ParseCertificate(block->bytes.span());
  auto s = Record({{"options",
                    {{"webhooks",
                      {HookJSON("bad", "/status/500,500", "NOTIFYING"),
                       HookJSON("good", "/after", "NOTIFYING")}}}}});
  Secrets(*s);
  ASSERT_FALSE(s->Init(Conf()));
  auto err = s->NotifySuccess(ctx, csr_, cert, "tx-1");
  ASSERT_TRUE(err);
  // Callers can recognise a failed notification with base::Is. The two unwrapped errors are this
  // marker and the call's own error.
  EXPECT_TRUE(base::Is(err, ErrSCEPNotificationFailed)) << err.Message();
  EXPECT_NE(err.Message().find("failed executing webhook request: scep notification failed: "),
            std::string::npos)
      << err.Message();
  EXPECT_EQ(err.Unwrap().size(), 2u);
  // The failing hook is listed first, so a request to "/after" would mean the loop went on past
  // the failure.
  for (const auto& rec : Log()) EXPECT_NE(rec["path"], "/after");

  auto good = Record({{"options", {{"webhooks", {HookJSON("good", "/after", "NOTIFYING")}}}}});
  Secrets(*good);
  ASSERT_FALSE(good->Init(Conf()));
  ASSERT_FALSE(good->NotifyFailure(ctx, csr_, "tx-2", 2, "badRequest"));
  ASSERT_FALSE(good->NotifySuccess(ctx, csr_, cert, "tx-3"));
  auto log = Log();
  ASSERT_GE(log.size(), 2u);
  // Counts from the end because the log may still hold the calls of the record above. The last two
  // entries are the failure and then the success, and the size check keeps the index from wrapping
  // below zero.
  const auto& failure = log[log.size() - 2]["body"];
  EXPECT_EQ(failure["scepErrorCode"], 2);
  EXPECT_EQ(failure["scepErrorDescription"], "badRequest");
  // Unlike a challenge request, a notification does not carry the provisioner's name.
  EXPECT_FALSE(failure.contains("provisionerName"));
  const auto& success = log.back()["body"];
  EXPECT_EQ(success["scepTransactionID"], "tx-3");
  EXPECT_TRUE(success["x509Certificate"].contains("raw"));

  auto quiet = Record(json::object());
  ASSERT_FALSE(quiet->Init(Conf()));
  // With no notifying webhook there is nothing to send, and that counts as success.
  EXPECT_FALSE(quiet->NotifySuccess(ctx, csr_, cert, "tx"));
  // Without Init the call must report an error, so that it can't be mistaken for the quiet success
  // above.
  EXPECT_EQ(Record(json::object())->NotifyFailure(ctx, csr_, "tx", 1, "d").Message(),
            "provisioner \"scep\" wasn't initialized");
}

}  // namespace
}  // namespace scep_test
}  // namespace klev::provisioner

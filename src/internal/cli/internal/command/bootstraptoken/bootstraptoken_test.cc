/*
 * Checks the URIs and error texts of the token settings without reaching a CA. Tables of cases
 * cover the cloud and machine-id forms, the attestation address and the order in which missing
 * flags are reported. One test starts a software TPM and compares the endorsement key's
 * fingerprint with one worked out by outside tools. Failures are compared by their full message
 * where the text is fixed, as users see it.
 */
#include "internal/cli/internal/command/bootstraptoken/bootstraptoken.h"

#include <gtest/gtest.h>

#include "crypto/tpm/testing/platform.h"
#include "crypto/tpm/testing/process.h"
#include "crypto/tpm/testing/swtpm.h"
#include "slog/text_handler.h"
#include "slog/writer.h"

namespace klev::command {
namespace {

struct Log {
  // Must stay ahead of logger, whose initializer uses it: members are initialized in the order
  // they are declared.
  std::shared_ptr<slog::BufferWriter> buf = std::make_shared<slog::BufferWriter>();
  slog::Logger logger{slog::NewTextHandler(buf, {.no_color = true})};
};

// Builds an environment with system facts alone, so neither cloud metadata nor a cloud identity
// can steer the choice.
environment::Environment WithMachineID(std::string id) {
  environment::Info info;
  info.Facts.UniqueID = std::move(id);
  return environment::Environment(std::nullopt, std::nullopt, info, std::nullopt);
}

TEST(KMSURI, WithoutATPMIsTheSoftwareKeyManager) {
  // Held for the whole test, so that the result does not depend on the machine the test runs on.
  tpmtest::NoPlatformTPM noTPM;
  Log log;
  auto got = KMSURI(base::Background(), log.logger, nullptr, {}, {});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "kms:backend=softkms");
}

TEST(AttesterURI, WithoutATPM) {
  tpmtest::NoPlatformTPM noTPM;
  Log log;
  environment::CloudMetadata aws;
  aws.Provider = std::string(environment::kAWS);
  aws.InstanceID = "i-0abc";
  environment::CloudMetadata azure;
  azure.Provider = std::string(environment::kAzure);
  // The space here and the slash in the object id below show the escaping: they must come out as
  // "vm+1" and "obj%2F1".
  azure.InstanceID = "vm 1";
  environment::CloudIdentity azureID;
  azureID.AzureObjectID = "obj/1";
  // A provider the environment package knows but the URI code has no branch for, which has to end
  // in an error.
  environment::CloudMetadata hetzner;
  hetzner.Provider = std::string(environment::kHetzner);
  auto machine = WithMachineID("0123abcd");
  environment::Environment awsEnv(aws, std::nullopt, std::nullopt, std::nullopt);
  environment::Environment azureEnv(azure, azureID, std::nullopt, std::nullopt);
  environment::Environment hetznerEnv(hetzner, std::nullopt, std::nullopt, std::nullopt);

  flags::AttesterURI base;
  // Makes attestationURL return at once. Without it each case would fail first on the missing
  // --attestation-ca-slug.
  base.attestationURL.IPCBootstrap = true;
  base.AgentPath = "/var/lib/klev agent";
  struct Case {
    const char* what;
    const environment::Environment* env;
    std::string cloud, token;
    // A case with a non-empty wantErr must fail with exactly that text; the others must succeed
    // with want.
    std::string want, wantErr;
  };
  // The token "a+b c/d=e;f" holds the characters that separate keys and values in a URI. They must
  // be escaped, or ";f" would read as another entry.
  std::vector<Case> cases = {
      {"nothing", nullptr, "", "", "", "flag --identity-token is required"},
      {"machine id", &machine, "", "a+b c/d=e;f", 
       "machineid:agent-path=%2Fvar%2Flib%2Fklev+agent;machine-id=0123abcd;ott=a%2Bb+c%2Fd%3De%3Bf",
       ""},
      {"machine id without facts", nullptr, "", "tok", "machineid:agent-path=%2Fvar%2Flib%2Fklev+agent;machine-id=;ott=tok", ""},
      {"aws metadata", &awsEnv, "", "", "aws:agent-path=%2Fvar%2Flib%2Fklev+agent;instance-id=i-0abc", ""},
      {"gcp flag", nullptr, "gcp", "", "gcp:agent-path=%2Fvar%2Flib%2Fklev+agent;instance-id=", ""},
      {"azure", &azureEnv, "", "",
       "azure:agent-path=%2Fvar%2Flib%2Fklev+agent;instance-id=vm+1;object-id=obj%2F1", ""},
      {"other provider", &hetznerEnv, "", "", "", "cloud provider \"Hetzner\" is not currently supported"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that no cloud or token carries over from the one before.
    auto s = base;
    s.Cloud = c.cloud;
    s.IdentityToken = c.token;
    auto got = AttesterURI(base::Background(), log.logger, c.env, s, {});
    if (!c.wantErr.empty()) {
      // A failed ASSERT leaves the test and skips the remaining cases, hence the case's name in
      // the message.
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_EQ(got.error().Message(), c.wantErr) << c.what;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

// Covers the IPC and flag sources. The empty agent config names no config file, so the
// configuration branch is not entered and a null environment will do.
TEST(AttestationURL, Rules) {
  Log log;
  struct Case {
    const char* what;
    flags::AttestationURL s;
    std::string want, wantErr;
  };
  // The base URL appears with and without a trailing slash, and both must give a single slash
  // before the slug. In "cleaned", "/1.0/../x" resolves to "/x", so a slug can climb out of the
  // base path.
  std::vector<Case> cases = {
      {"ipc bootstrap", {.IPCBootstrap = true}, "", ""},
      {"slug", {.AttestationCAURL = "https://att.example.com/1.0", .AttestationCASlug = "acme"},
       "https://att.example.com/1.0/acme", ""},
      {"team", {.AttestationCAURL = "https://att.example.com/1.0/", .Team = "blue"},
       "https://att.example.com/1.0/blueattestationca", ""},
      {"cleaned", {.AttestationCAURL = "https://att.example.com/1.0", .AttestationCASlug = "../x"},
       "https://att.example.com/x", ""},
      {"neither", {.AttestationCAURL = "https://att.example.com/1.0"}, "",
       "flag --attestation-ca-slug is required"},
  };
  for (const auto& c : cases) {
    auto got = attestationURL(base::Background(), log.logger, nullptr, c.s, {});
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_EQ(got.error().Message(), c.wantErr) << c.what;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

// A device that does not answer is no TPM: the cloud and machine-id forms
// follow.
TEST(AttesterURI, ANamedDeviceThatDoesNotAnswerIsNoTPM) {
  Log log;
  flags::AttesterURI s;
  s.attestationURL.IPCBootstrap = true;
  // No platform guard is needed: the named device must not be swapped for another TPM, or this
  // would succeed on a machine that has one.
  s.TPMDevice = "/nonexistent/tpmrm7";
  auto got = AttesterURI(base::Background(), log.logger, nullptr, s, {});
  ASSERT_FALSE(got.ok());
  // With no environment and no cloud flag, the machine-id form is reached, and its first need is
  // the identity token.
  EXPECT_EQ(got.error().Message(), "flag --identity-token is required");
}

TEST(AttesterURI, WithASoftwareTPM) {
  auto tpm = tpmtest::Swtpm::Start({});
  ASSERT_TRUE(tpm.ok()) << tpm.error().Message();
  Log log;
  flags::AttesterURI s;
  s.attestationURL.AttestationCAURL = "https://att.example.com/1.0";
  s.attestationURL.AttestationCASlug = "acme";
  // The TPM's socket path serves as the device name, so ResolveTPMDevice has to accept a socket as
  // well.
  s.TPMDevice = (*tpm)->SocketPath().string();
  s.TPMStorageDirectory = ((*tpm)->Dir() / "records").string();
  auto got = AttesterURI(base::Background(), log.logger, nullptr, s, {});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // Parsed instead of compared as a whole, because the socket path, directory and endorsement key
  // are known only at run time.
  auto u = uri::ParseWithScheme("kms", *got);
  ASSERT_TRUE(u.ok()) << *got;
  EXPECT_EQ(u->Get("name"), "klev-agent-ak");
  EXPECT_EQ(u->Get("ak"), "true");
  EXPECT_EQ(u->Get("key-scope"), "machine");
  EXPECT_EQ(u->Get("attestation-ca-url"), "https://att.example.com/1.0/acme");
  // The entry appears only if a root file for this host is stored under the base path, and this
  // test stores none.
  EXPECT_FALSE(u->Has("attestation-ca-root"));
  EXPECT_EQ(u->Get("storage-directory"), s.TPMStorageDirectory);
  // rfind with position 0 matches at the very start or not at all, so this is a prefix test.
  EXPECT_EQ(u->Get("ek").rfind("urn:ek:sha256:", 0), 0u) << *got;
  // The preferred EK is the RSA one: its fingerprint from tpm2-tools' PEM
  // and openssl.
  auto dir = (*tpm)->Dir();
  // Creating the key again gives the same one: a TPM derives its endorsement key from a fixed seed
  // and the standard RSA template.
  auto created = (*tpm)->Tool({"tpm2_createek", "-c", (dir / "ek.ctx").string(), "-G", "rsa", "-u",
                               (dir / "ek.pub").string()});
  ASSERT_TRUE(created.ok()) << created.error().Message();
  auto pem = (*tpm)->Tool({"tpm2_readpublic", "-c", (dir / "ek.ctx").string(), "-f", "pem", "-o",
                           (dir / "ek.pem").string()});
  ASSERT_TRUE(pem.ok()) << pem.error().Message();
  // The fingerprint is the SHA-256 of the public key in DER form, written in base64. "-w0" turns
  // off line wrapping and the final newline, so the output can be appended as it is.
  auto fp = tpmtest::Run({"sh", "-c",
                          "openssl pkey -pubin -in '" + (dir / "ek.pem").string() +
                              "' -outform DER | openssl dgst -sha256 -binary | base64 -w0"});
  ASSERT_TRUE(fp.ok());
  EXPECT_EQ(u->Get("ek"), "urn:ek:sha256:" + fp->out) << *got;
  // Keys in ascending order.
  EXPECT_LT(got->find("ak="), got->find("attestation-ca-url="));
  // A missing left-hand key would give npos, the largest position, and fail too. The right-hand
  // keys were checked above.
  EXPECT_LT(got->find("device="), got->find("ek="));
  EXPECT_LT(got->find("name="), got->find("storage-directory="));

  // The same settings must lead the key manager to the TPM and directory that the attester uses.
  auto kms = KMSURI(base::Background(), log.logger, nullptr, s, {});
  ASSERT_TRUE(kms.ok());
  auto k = uri::ParseWithScheme("kms", *kms);
  ASSERT_TRUE(k.ok());
  // Just the device and the storage directory: the entries that describe the attestation key must
  // not appear here.
  EXPECT_EQ(k->values().size(), 2u) << *kms;
  EXPECT_EQ(k->Get("storage-directory"), s.TPMStorageDirectory);
}

// Each case adds the flag the one before it was missing, so the table pins the order of the checks
// in completeSettings. The last has all of them and trips over the two password sources.
TEST(GenerateBootstrapToken, RequiredSettingsInOrder) {
  struct Case {
    flags::BootstrapToken s;
    std::string want;
  };
  std::vector<Case> cases = {
      {{}, "at least one of the flags --team, --team-id is required"},
      {{.TeamID = "t1"}, "flag --ca-url is required"},
      {{.TeamID = "t1", .CAURL = "https://ca.example.com"}, "flag --fingerprint is required"},
      {{.TeamID = "t1", .CAURL = "https://ca.example.com", .Fingerprint = "ab"},
       "flag --provisioner is required"},
      {{.TeamID = "t1", .CAURL = "https://ca.example.com", .Fingerprint = "ab", .Provisioner = "p"},
       "flag --api-url is required"},
      {{.TeamID = "t1",
        .CAURL = "https://ca.example.com",
        .Fingerprint = "ab",
        .Provisioner = "p",
        .APIURL = "https://api.example.com",
        .Password = "secret-pw",
        .PasswordFile = "/tmp/pw"},
       "flags --password, --password-file are incompatible"},
  };
  for (const auto& c : cases) {
    // The null attester and key manager are enough, since the call ends in completeSettings before
    // a client is made. A null attester also means that no provisioner name is filled in.
    auto got = GenerateBootstrapToken(base::Background(), nullptr, nullptr, c.s);
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
    // The conflict must be reported by flag name, without the password's text.
    EXPECT_EQ(got.error().Message().find("secret-pw"), std::string::npos);
    // The check at start names the same flag, without minting.
    EXPECT_EQ(CheckBootstrapTokenSettings(nullptr, c.s).Message(), c.want);
  }
  // Complete settings without a password pass, because the need for one depends on the
  // provisioner's type.
  EXPECT_FALSE(CheckBootstrapTokenSettings(nullptr, {.TeamID = "t1",
                                                     .CAURL = "https://ca.example.com",
                                                     .Fingerprint = "ab",
                                                     .Provisioner = "p",
                                                     .APIURL = "https://api.example.com"}));
  // A team without a CA URL needs the build's default CA.
  if (DefaultTeamCAURL("blue").empty()) {
    // Runs only in builds without a default CA. With one, the CA URL would be filled in and the
    // error would name --fingerprint instead.
    auto got = GenerateBootstrapToken(base::Background(), nullptr, nullptr, {.Team = "blue"});
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().Message().find("--ca-url"), std::string::npos) << got.error().Message();
  }
  // A bootstrap certificate that cannot be read.
  auto got = GenerateBootstrapToken(base::Background(), nullptr, nullptr,
                                    {.Certificate = "/nonexistent/bootstrap.crt"});
  ASSERT_FALSE(got.ok());
  // No other flag is set, yet the certificate is what gets reported: that path does not run the
  // required-flag checks. Only the prefix is compared, as the rest comes from the wrapped error.
  EXPECT_EQ(got.error().Message().rfind("error loading bootstrap certificate: ", 0), 0u)
      << got.error().Message();
}

}  // namespace
}  // namespace klev::command

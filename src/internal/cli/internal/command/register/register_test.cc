/*
 * Runs the register command in process and checks what it prints, stores and sends. A script named
 * xdg-open, placed first on the PATH, plays the browser: it records the link and answers the
 * login's callback with a fixed payload, so a missing record file proves that no browser was
 * started. Managed preferences are redirected to a folder of the test, and token logins go to a
 * local management double whose records are read back. Each test has its own working folder, while
 * the home folder is shared by the whole run.
 */
#include "internal/cli/internal/command/register/register.h"

#include "pkg/config/managed.h"
#include "testing/cpp/doubles.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/base64.h"
#include "crypto/tpm/testing/platform.h"
#include "crypto/tpm/testing/swtpm.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/cli/internal/command/tpm/tpm.h"
#include "internal/cli/internal/command/config_file.h"
#include "internal/flags/flags.h"
#include "internal/platform/registry/registry.h"

namespace klev::registercmd {
namespace {

namespace fs = std::filesystem;

// Empty until the environment's SetUp has run, so it may be used inside tests but not in static
// initialisers.
fs::path g_home;

// The folders are fixed at first use: point them at a private home first.
class HomeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/klev-register-home-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    g_home = tmpl;
    setenv("HOME", tmpl, 1);
    setenv("XDG_CONFIG_HOME", (g_home / ".config").c_str(), 1);
    setenv("APPDATA", (g_home / ".config").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(g_home); }
};
// Initialising this variable registers the environment before the tests run. GoogleTest owns the
// object and deletes it.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new HomeEnvironment);

// Gives an empty string for a file that cannot be opened, which is enough for its use in failure
// messages.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The URL alphabet has no + or /, so the script can put the result into the callback's query as it
// is.
std::string B64URL(std::string_view s) {
  return base::Base64URLEncode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// The browser: records the link and performs the callback with curl.
const char* kBrowser = R"(#!/bin/sh
printf '%s' "$1" > "$KLEV_TEST_RECORD"
cb=$(python3 -c 'import sys,base64,json,urllib.parse as u; q=u.parse_qs(u.urlsplit(sys.argv[1]).query); print(json.loads(base64.urlsafe_b64decode(q["state"][0]))["callbackUrl"])' "$1")
curl -s -m 20 -o /dev/null "$cb/?action=finish&state=$KLEV_TEST_PAYLOAD"
)";

// What the login delivers. Its attestation address differs from the one passed by flag in the
// tests, which shows which of the two was stored.
const char* kPayload = R"({"bootstrap":{"apiUrl":"https://api.test","attestationCaSlug":"slug-login",)"
                       R"("attestationCaUrl":"https://att-login.test","caUrl":"https://ca.test",)"
                       R"("fingerprint":"fp123","provisioner":"prov","team":"acme"}})";

// Carries its identifier in the URI, so tests that pass it need no TPM.
const char* kAtt = "kms:ek=urn:ek:sha256:abcd";

class RegisterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/klev-register-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "bin");
    // The temporary stream closes at the end of the statement, so the script is complete on disk
    // before anything runs it.
    std::ofstream(dir_ / "bin" / "xdg-open") << kBrowser;
    fs::permissions(dir_ / "bin" / "xdg-open", fs::perms::owner_all);
    // Saved before the change below. The old PATH also stays behind the test's folder, as the
    // script itself needs python3 and curl.
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_).c_str(), 1);
    setenv("KLEV_TEST_RECORD", (dir_ / "record").c_str(), 1);
    setenv("KLEV_TEST_PAYLOAD", B64URL(kPayload).c_str(), 1);
    auto reg = registry::Registry::New({dir_ / "machine", dir_ / "user", ::getuid()});
    // The setters return the hook they replace. The hooks are global to the process, so TearDown
    // has to put the old ones back for the next test.
    old_opener_ = config::SetRegistryOpener(config::RegistryOpenerFor(reg));
    old_creator_ = config::SetRegistryCreator(config::RegistryCreatorFor(reg));
  }
  void TearDown() override {
    config::SetRegistryOpener(old_opener_);
    config::SetRegistryCreator(old_creator_);
    setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }

  // Builds a fresh command for each call, so flags of an earlier run do not carry over. The
  // returned error is true on failure, hence ASSERT_FALSE for runs that should succeed. Only out_
  // is cleared between calls, while err_ accumulates.
  base::Error Exec(std::vector<std::string> args) {
    out_.str("");
    command::Command root("klev-agent");
    root.AddCommand(New());
    root.SetOut(&out_);
    root.SetErr(&err_);
    args.insert(args.begin(), "register");
    return root.Execute(base::Background(), args);
  }

  // The file's keys and values as Python's reader of the format sees them.
  nlohmann::json PyRead(const fs::path& file, const std::string& reader) {
    // The reader is a Python expression over p, pasted into a single-quoted shell argument, so
    // neither it nor the path may contain a single quote. The import line covers all formats, so
    // even the JSON case needs the yaml module.
    std::string cmd = "python3 -c 'import sys, json, yaml, tomllib\n"
                      "p = sys.argv[1]\n"
                      "d = " + reader + "\n"
                      "print(json.dumps(d))' '" + file.string() + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    if (p) ::pclose(p);
    // Parsing without exceptions gives a discarded value for bad output, so a failed Python run
    // shows up as a mismatch in the comparison.
    return nlohmann::json::parse(out, nullptr, false);
  }

  // The management double recorded one Login: with the token, the
  // identifier, the runtime and a request that openssl verifies.
  void ExpectOneLogin(doubles::Suite& suite, const std::string& token, const std::string& pid) {
    auto records = suite.Control({{"op", "records"}, {"server", "mgmt"}, {"kind", "mgmt"}});
    // Returns from this helper only. The calling test goes on, but is marked as failed.
    ASSERT_TRUE(records.ok());
    int logins = 0;
    for (const auto& r : (*records)["records"]) {
      // Other calls the double recorded are passed over, so the count below covers logins alone.
      if (r["method"] != "Login") continue;
      logins++;
      const auto& req = r["request"];
      EXPECT_EQ(req["token"], token);
      EXPECT_EQ(req["registration"]["permanent_identifier"], pid);
      EXPECT_EQ(req["registration"]["runtime"]["agent_version"], buildinfo::Version());
      EXPECT_EQ(req["registration"]["runtime"]["os"], "linux") << req.dump();
      fs::path csr = dir_ / "request.pem";
      std::ofstream(csr) << req["pem_certificate_request"].get<std::string>();
      // Checks the request's signature against the public key it contains, which shows that the
      // key's holder signed it.
      EXPECT_EQ(std::system(("openssl req -verify -noout -in '" + csr.string() + "' 2>/dev/null").c_str()), 0);
    }
    EXPECT_EQ(logins, 1);
  }

  fs::path dir_;
  std::string old_path_;
  std::stringstream out_, err_;
  config::RegistryOpener old_opener_, old_creator_;
};

TEST_F(RegisterTest, ArgumentsAndFlagGroups) {
  // No argument and two arguments, each with a token file that does not exist. Getting the team
  // error shows that arguments are counted before the file is read.
  for (std::vector<std::string> args : {std::vector<std::string>{"--token-file", "/nonexistent"},
                                        std::vector<std::string>{"a", "b", "--token-file", "/nonexistent"}}) {
    auto err = Exec(args);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "you must provide a team; use --help for more information");
  }
  EXPECT_TRUE(Exec({"acme", "--token", "t", "--login-domain", "x.test"}));
  ASSERT_FALSE(Exec({"--help"}));
  EXPECT_NE(out_.str().find("--token-file /path/to/token\n\nFlags:\n"), std::string::npos)
      << "one empty line before the flags\n"
      << out_.str();
  EXPECT_TRUE(Exec({"acme", "--skip-config", "--config", "a.yaml", "--login-domain", "x.test"}));
  auto err = Exec({"acme", "--token-file", (dir_ / "missing").string()});
  ASSERT_TRUE(err);
  // Searching backwards from position 0 makes this a prefix test. The rest of the message is the
  // system's own text and is not compared.
  EXPECT_EQ(err.Message().rfind("failed reading \"" + (dir_ / "missing").string() + "\": ", 0), 0u)
      << err.Message();
  // Only a build without a default login domain can reach this error, as any other build always
  // has one to fall back on.
  if (flags::DefaultLoginDomain().empty()) {
    err = Exec({"acme", "--skip-cloud", "--att", kAtt});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "flag --login-domain is required");
  }
  // Without a TPM, absent device facts count as no cloud: the machine
  // identity needs a token the command does not take.
  err = Exec({"acme", "--skip-cloud", "--login-domain", "x.test", "--tpm-device",
              (dir_ / "no-tpm").string(), "--attestation-ca-url", "https://att.test"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("failed constructing the KMS URI: ", 0), 0u) << err.Message();
  // This URI is well formed as a flag value but yields no identifier, so parsing fails before a
  // login could start.
  err = Exec({"acme", "--skip-cloud", "--login-domain", "x.test", "--att", "kms:name=x"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed constructing the permanent identifier");
}

TEST_F(RegisterTest, JSONModeContactsNothing) {
  ASSERT_FALSE(Exec({"a&b", "--skip-cloud", "--json", "--login-domain", "login.test", "--att", kAtt}));
  std::string text = out_.str();
  // The ordered type keeps the keys as printed, which the comparison of their order below relies
  // on.
  auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"team", "url", "permanentIdentifier"}));
  EXPECT_EQ(j["team"], "a&b");
  EXPECT_EQ(j["permanentIdentifier"], "urn:ek:sha256:abcd");
  // Looks at the raw text, because the parsed value above is a&b whether or not the character was
  // escaped.
  EXPECT_NE(text.find("\\u0026"), std::string::npos) << "& is escaped";
  EXPECT_EQ(text.substr(0, 3), "{\n\t");
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(std::string(j["url"]).rfind("https://login.test/app/a&b/auth/device/login?state=", 0), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "record")) << "no browser, no login";
}

// Runs the same login against an existing file in each format. The result must keep the old scalar
// and list, add the login's settings and apply the flags and --set entries in the right order.
TEST_F(RegisterTest, InteractiveWritesTheSettingsByExtension) {
  // The reader must match the format of the file, and existing is its content before the command
  // runs.
  struct Case {
    const char* file;
    std::string reader;
    const char* existing;
  } cases[] = {
      {"agent.yaml", "yaml.safe_load(open(p))", "log-level: debug\ncontact: [a@x.test, b@x.test]\n"},
      {"agent.json", "json.load(open(p))",
       "{\"log-level\": \"debug\", \"contact\": [\"a@x.test\", \"b@x.test\"]}\n"},
      {"agent.toml", "tomllib.load(open(p, \"rb\"))",
       "log-level = \"debug\"\ncontact = [\"a@x.test\", \"b@x.test\"]\n"},
  };
  for (const auto& c : cases) {
    fs::path file = dir_ / c.file;
    // An existing, more open file is replaced by a private one.
    std::ofstream(file) << c.existing;
    ::chmod(file.c_str(), 0644);
    // The two --set entries meet opposite ends: team has no flag here and so replaces the login's
    // acme, while attestation-ca-url loses to the flag of the same name.
    ASSERT_FALSE(Exec({"acme", "--skip-cloud", "--login-domain", "login.test", "--att", kAtt,
                       "--kms", "kms:backend=softkms", "--attestation-ca-url", "https://att.flag",
                       "--config", file.string(), "--set",
                       "team=override,attestation-ca-url=dropped"}))
        << c.file;
    EXPECT_NE(out_.str().find("Please use the interactive login"), std::string::npos);
    // The sentence names the team from the command line, so it says acme although the stored team
    // is override.
    EXPECT_TRUE(out_.str().ends_with("Your device was successfully registered with the 'acme' Kestrilon team.\n"));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.file;
    // Service addresses are expected because login.test is not the default domain. The list of
    // pairs becomes an object, while the two plain strings under contact become an array.
    nlohmann::json want = {
        {"team", "override"},
        {"fingerprint", "fp123"},
        {"login-domain", "login.test"},
        {"ca-url", "https://ca.test"},
        {"api-url", "https://api.test"},
        {"attestation-ca-url", "https://att.flag"},
        {"log-level", "debug"},
        {"contact", {"a@x.test", "b@x.test"}},
        {"kms", "kms:backend=softkms"},
    };
    EXPECT_EQ(PyRead(file, c.reader), want) << c.file << "\n" << ReadFile(file);
  }
}

// The key is checked before the login, so there must be neither a recorded link nor a
// configuration file.
TEST_F(RegisterTest, UnknownSetKeyFailsBeforeTheLogin) {
  auto err = Exec({"acme", "--skip-cloud", "--login-domain", "login.test", "--att", kAtt,
                   "--config", (dir_ / "a.yaml").string(), "--set", "no-such-flag=1"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "invalid configuration key \"no-such-flag\"");
  EXPECT_FALSE(fs::exists(dir_ / "record"));
  EXPECT_FALSE(fs::exists(dir_ / "a.yaml"));
}

// First a login that stores nothing, then one that stores into the user's managed preferences. The
// home folder is shared, so a test that writes below .config has to come after this one.
TEST_F(RegisterTest, SkipConfigAndManagedPreferences) {
  ASSERT_FALSE(Exec({"acme", "--skip-cloud", "--login-domain", "login.test", "--att", kAtt,
                     "--skip-config"}));
  EXPECT_TRUE(out_.str().ends_with("successfully registered with the 'acme' Kestrilon team.\n"));
  EXPECT_FALSE(fs::exists(dir_ / "user"));
  EXPECT_FALSE(fs::exists(g_home / ".config")) << "nothing written";

  ASSERT_FALSE(Exec({"acme", "--skip-cloud", "--login-domain", "login.test", "--att", kAtt,
                     "--tpm-device", "/dev/tpmrm9", "--save-managed-config"}));
  config::ManagedConfig mc;
  // Reads the user hive directly, which shows where the values went. The GetManagedConfig call
  // further down checks that the ordinary lookup finds them too.
  ASSERT_FALSE(config::ReadManagedConfigFrom(registry::Hive::kCurrentUser, &mc));
  EXPECT_EQ(mc.Team, "acme");
  EXPECT_EQ(mc.CAFingerprint, "fp123");
  EXPECT_EQ(mc.CAURL, "https://ca.test");
  EXPECT_EQ(mc.APIURL, "https://api.test");
  EXPECT_EQ(mc.LoginDomain, "login.test");
  EXPECT_EQ(mc.TPMDevice, "/dev/tpmrm9");
  config::ManagedConfig back;
  EXPECT_FALSE(config::GetManagedConfig(&back));
  EXPECT_EQ(back.Team, "acme");
}

TEST_F(RegisterTest, DefaultPathGetsYAML) {
  ASSERT_FALSE(Exec({"acme", "--skip-cloud", "--login-domain", "login.test", "--att", kAtt}));
  // The default path has no dot in its last part, so the command adds the extension itself.
  fs::path file = command::DefaultConfigPath() + ".yaml";
  ASSERT_TRUE(fs::exists(file)) << file;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The folder must be private as well as the file, since the command sets its mode after creating
  // it.
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(PyRead(file, "yaml.safe_load(open(p))")["team"], "acme");
}

TEST_F(RegisterTest, TokenModeRegistersWithTheManagementService) {
  auto suite = doubles::Suite::Start({.only = {"mgmt"}});
  ASSERT_TRUE(suite.ok()) << suite.error().Message();
  auto minted = (*suite)->Control({{"op", "mint_token"}});
  ASSERT_TRUE(minted.ok());
  fs::path tokenFile = dir_ / "token";
  // Blanks and newlines on both sides check that the token is trimmed; the double must later
  // report the bare token.
  std::ofstream(tokenFile) << "\n " << (*minted)["token"].get<std::string>() << " \n";
  // The identifier comes from the machine-id part, so the registration is expected under m-42.
  std::string att = "machineid:machine-id=m-42;ott=one-time;agent-path=" + (dir_ / "agent").string();
  // --json, --set and --config change nothing in token mode.
  ASSERT_FALSE(Exec({"acme", "--skip-cloud", "--token-file", tokenFile.string(), "--att", att,
                     "--json", "--config", (dir_ / "never.yaml").string(), "--set", "team=x"}));
  // Compares the whole output, so JSON or a login prompt printed by mistake would fail here.
  EXPECT_EQ(out_.str(), "Your device was successfully registered with the 'acme' Kestrilon team.\n");
  EXPECT_FALSE(fs::exists(dir_ / "never.yaml"));
  EXPECT_FALSE(fs::exists(dir_ / "record")) << "no browser";

  ExpectOneLogin(**suite, (*minted)["token"], "m-42");
}

// On a software TPM with the attester URI built from the TPM: the device
// registers under the identifier that `tpm --fingerprint` prints.
TEST_F(RegisterTest, TokenModeOnTheSoftwareTPM) {
  auto tpm = tpmtest::Swtpm::Start({});
  ASSERT_TRUE(tpm.ok()) << tpm.error().Message();
  tpmtest::PlatformEnvironment platform(**tpm, (*tpm)->Dir() / "platform");
  auto suite = doubles::Suite::Start({.only = {"mgmt"}});
  ASSERT_TRUE(suite.ok()) << suite.error().Message();
  auto minted = (*suite)->Control({{"op", "mint_token"}});
  ASSERT_TRUE(minted.ok());
  // The software TPM is reached through its socket, whose path is passed where a device path would
  // go.
  std::string device = (*tpm)->SocketPath().string();

  // The tpm command gets its own streams, which keeps its output out of the text compared for the
  // register command.
  std::ostringstream fpOut, fpErr;
  auto fp = tpmcmd::New();
  fp->SetOut(&fpOut);
  fp->SetErr(&fpErr);
  ASSERT_FALSE(fp->Execute(base::Background(), {"--fingerprint", "--tpm-device", device}));
  std::string fingerprint = fpOut.str();
  ASSERT_TRUE(fingerprint.starts_with("urn:ek:sha256:")) << fingerprint;
  // Drops the newline that ends the printed line, leaving the bare identifier.
  fingerprint.pop_back();

  // No attester URI is given, so parseFlags has to build one from the TPM flags. The identifier in
  // it must equal the fingerprint read above.
  auto err = Exec({"acme", "--skip-cloud", "--token", (*minted)["token"].get<std::string>(),
                   "--tpm-device", device, "--tpm-storage-directory",
                   ((*tpm)->Dir() / "records").string(),
                   // Never contacted: a registration does not attest the key.
                   "--attestation-ca-url", "https://attca.invalid/1.0"});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(out_.str(), "Your device was successfully registered with the 'acme' Kestrilon team.\n");

  ExpectOneLogin(**suite, (*minted)["token"], fingerprint);
}

TEST(SettingsMap, DefaultDomainAndFlags) {
  ::corvane::BootstrapRequest req;
  req.set_team("t");
  req.set_fingerprint("f");
  req.set_ca_url("c");
  req.set_api_url("a");
  req.set_attestation_ca_url("from-login");
  req.set_provisioner("p");
  req.set_attestation_ca_slug("s");
  // One key that a flag overrides and one that no flag touches, to see which of them is removed.
  std::map<std::string, std::string> set{{"kms", "x"}, {"team", "y"}};
  // On the default domain the three addresses from the login are left out, so the attestation
  // address can only come from the flag. The empty tpm-device adds no entry.
  auto m = SettingsMap(req, flags::DefaultLoginDomain(),
                       {{"tpm-device", ""}, {"attestation-ca-slug", "slug"},
                        {"attestation-ca-url", "https://att.flag"}, {"kms", "kms:k"}},
                       &set);
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"team", "t"},
                                                   {"fingerprint", "f"},
                                                   {"attestation-ca-slug", "slug"},
                                                   {"attestation-ca-url", "https://att.flag"},
                                                   {"kms", "kms:k"}}));
  EXPECT_EQ(set, (std::map<std::string, std::string>{{"team", "y"}}));
  // Appending to the default gives a different domain even when the default is empty. The null set
  // checks that a caller without --set entries is accepted.
  auto other = SettingsMap(req, flags::DefaultLoginDomain() + "other.test",
                           {{"attestation-ca-url", ""}}, nullptr);
  EXPECT_EQ(other["attestation-ca-url"], "from-login") << "an emptied flag keeps the login's";
  EXPECT_EQ(other.count("provisioner"), 0u);
}

}  // namespace
}  // namespace klev::registercmd

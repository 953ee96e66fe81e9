/*
 * Renders the default SSH templates and, for the client files and CA key lists, lets OpenSSH's own
 * tools read the results. Map builds the template data, Key adds real public keys, Render parses
 * and executes a template by file name, and Fingerprint gives the value to look for in the tools'
 * listings. The Windows and sshd_config output is compared as text instead. ssh and ssh-keygen
 * have to be on the PATH.
 */
#include "certificates/templates/templates.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "crypto/sshutil/certificate.h"
#include "crypto/x509/testing.h"
#include "text/texttemplate/value.h"

namespace klev::templates {
namespace {

using texttemplate::Value;
using x509::testing::RunCommand;
using x509::testing::TempDir;

Value Map(std::initializer_list<std::pair<const char*, Value>> entries) {
  Value m = Value::MakeMap();
  for (const auto& [k, v] : entries) m.Set(k, v);
  return m;
}

// A name missing from the template table throws from at(). A parse or execution failure is
// recorded and yields an empty string, so the calling test goes on to its own checks.
std::string Render(const std::string& name, const Value& data) {
  auto t = texttemplate::Template::Parse(name, DefaultSSHTemplateData().at(name), KlevFuncMap());
  EXPECT_TRUE(t.ok()) << name << ": " << t.error().Message();
  if (!t.ok()) return {};
  auto out = t->Execute(data);
  EXPECT_TRUE(out.ok()) << name << ": " << out.error().Message();
  return out.ok() ? *out : std::string();
}

// An SSH key made by ssh-keygen, as the templates see it.
Value Key(const TempDir& dir, const std::string& name, const std::string& type) {
  // Names must differ within one directory, as ssh-keygen asks before it overwrites a key file.
  // The empty -N means no passphrase, which spares another prompt.
  auto path = dir.path() / name;
  auto r = RunCommand("ssh-keygen -q -t " + type + " -N '' -C '' -f " + path.string());
  EXPECT_EQ(r.status, 0) << r.output;
  std::string pub = dir.Read(name + ".pub");
  auto key = sshutil::PublicKey::ParseAuthorizedKey(pub);
  EXPECT_TRUE(key.ok());
  if (!key.ok()) return Value();
  // Marshal holds the raw wire bytes; the base64 step is left to the templates.
  return Map({{"Type", key->type}, {"Marshal", Value(texttemplate::Bytes(key->wire))}});
}

// The SHA256 fingerprint of a key file, as ssh-keygen prints it.
std::string Fingerprint(const TempDir& dir, const std::string& name) {
  auto r = RunCommand("ssh-keygen -l -f " + (dir.path() / name).string());
  EXPECT_EQ(r.status, 0) << r.output;
  // The line reads like "256 SHA256:... comment (ED25519)", and the cut runs from the marker to
  // the next space. A missing marker gives a text that the listings do not contain, whereas an
  // empty string would be found in any of them.
  size_t start = r.output.find("SHA256:");
  if (start == std::string::npos) return "missing fingerprint";
  return r.output.substr(start, r.output.find(' ', start) - start);
}

TEST(KlevFuncMap, HasNoEnvironmentFunctions) {
  auto funcs = KlevFuncMap();
  EXPECT_EQ(funcs.get(), KlevFuncMap().get());  // built once
  EXPECT_FALSE(funcs->contains("env"));
  EXPECT_FALSE(funcs->contains("expandenv"));
  EXPECT_TRUE(funcs->contains("b64enc"));
  EXPECT_FALSE(texttemplate::Template::Parse("t", R"({{ env "HOME" }})", funcs).ok());
  EXPECT_FALSE(texttemplate::Template::Parse("t", R"({{ expandenv "$HOME" }})", funcs).ok());
}

TEST(SSHTemplates, KnownHostsAndCAKeysReadByOpenSSH) {
  TempDir dir;
  // The host CA and its federated key have different types, so the listing below can tell the two
  // lines apart.
  Value host = Key(dir, "host", "ed25519"), fed = Key(dir, "fed", "ecdsa");
  Value user = Key(dir, "user", "ed25519"), ufed = Key(dir, "ufed", "rsa");
  Value data = Map({{"Klev", Map({{"SSH", Map({{"HostKey", host},
                                               {"HostFederatedKeys", Value(texttemplate::List{fed})},
                                               {"UserKey", user},
                                               {"UserFederatedKeys", Value(texttemplate::List{ufed})}})}})}});
  std::string known = Render("known_hosts.tpl", data);
  // With position 0, rfind can match at the start alone, so this is a prefix test.
  ASSERT_EQ(known.rfind("@cert-authority * ssh-ed25519 ", 0), 0u) << known;
  dir.Write("known_hosts", known);
  // Both CA lines apply to any host.
  auto listed = RunCommand("ssh-keygen -l -F server.example.com -f " +
                           (dir.path() / "known_hosts").string());
  ASSERT_EQ(listed.status, 0) << listed.output;
  EXPECT_NE(listed.output.find("server.example.com ED25519 " + Fingerprint(dir, "host.pub")),
            std::string::npos)
      << listed.output;
  EXPECT_NE(listed.output.find("server.example.com ECDSA " + Fingerprint(dir, "fed.pub")),
            std::string::npos)
      << listed.output;

  // The federated key has to land on a line of its own, or ssh-keygen would not list it as a
  // second key.
  std::string ca = Render("ca.tpl", data);
  dir.Write("ca.pub", ca);
  auto cas = RunCommand("ssh-keygen -l -f " + (dir.path() / "ca.pub").string());
  ASSERT_EQ(cas.status, 0) << cas.output;
  EXPECT_NE(cas.output.find(Fingerprint(dir, "user.pub")), std::string::npos) << cas.output;
  EXPECT_NE(cas.output.find(Fingerprint(dir, "ufed.pub")), std::string::npos) << cas.output;
}

TEST(SSHTemplates, ClientConfigurationReadByOpenSSH) {
  TempDir dir;
  const std::string base = dir.path().string();
  std::filesystem::create_directories(dir.path() / "ssh");
  // GOOS and KlevBasePath are left out, so the Unix branches apply and config.tpl falls back to
  // KlevPath.
  Value user = Map({{"KlevPath", base},
                    {"User", "alice"},
                    {"Context", "prod"},
                    {"Provisioner", "oidc"},
                    {"Console", true}});
  Value data = Map({{"User", user}});
  // The files sit where the includes point: config names ssh/includes, which names ssh/config.
  dir.Write("config", Render("config.tpl", data));
  dir.Write("ssh/includes", Render("klev_includes.tpl", data));
  dir.Write("ssh/config", Render("klev_config.tpl", data));
  // A stand-in "klev" whose check-host accepts every host, so that the
  // Match block applies.
  std::filesystem::create_directories(dir.path() / "bin");
  dir.Write("bin/klev", "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(dir.path() / "bin/klev", std::filesystem::perms::owner_all);
  // -G prints the resolved options without connecting, and -F keeps the system-wide configuration
  // out. The stub directory comes first on the PATH, and SHELL picks the shell that runs the Match
  // exec command.
  auto r = RunCommand("PATH=" + base + "/bin:$PATH SHELL=/bin/sh ssh -G -F " + base +
                      "/config server.example.com");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("\nuser alice\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("userknownhostsfile " + base + "/ssh/known_hosts"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("proxycommand klev ssh proxycommand --context prod --console "
                          "--provisioner oidc %r %h %p"),
            std::string::npos)
      << r.output;

  // Without the stand-in the Match block does not apply.
  auto plain = RunCommand("PATH=/usr/bin:/bin SHELL=/bin/sh ssh -G -F " + base +
                          "/config server.example.com");
  ASSERT_EQ(plain.status, 0) << plain.output;
  // With klev not found on this PATH, the Match exec command fails and its block is skipped, while
  // ssh still exits with 0.
  EXPECT_EQ(plain.output.find("proxycommand"), std::string::npos) << plain.output;
}

TEST(SSHTemplates, WindowsPathsAndBasePath) {
  // Both paths are set to different values to show which template uses which: config.tpl prefers
  // KlevBasePath, while the two klev_ templates use KlevPath.
  Value data = Map({{"User", Map({{"GOOS", "windows"},
                                  {"KlevPath", "C:\\Users\\alice\\.klev"},
                                  {"KlevBasePath", "C:\\ProgramData\\klev"}})}});
  EXPECT_EQ(Render("config.tpl", data), "Host *\n\tInclude \"/ProgramData/klev/ssh/includes\"\n");
  EXPECT_EQ(Render("klev_includes.tpl", data), "Include \"/Users/alice/.klev/ssh/config\"\n");
  std::string config = Render("klev_config.tpl", data);
  // Unlike the Include lines, this path keeps its drive letter and backslashes.
  EXPECT_NE(config.find("UserKnownHostsFile \"C:\\Users\\alice\\.klev\\ssh\\known_hosts\""),
            std::string::npos)
      << config;
  // With Context, Console and Provisioner unset, their optional parts must leave no stray space
  // before %r.
  EXPECT_NE(config.find("ProxyCommand C:\\Windows\\System32\\cmd.exe /c klev ssh proxycommand "
                        "%r %h %p"),
            std::string::npos)
      << config;
  // The trailing space matters, because "UserKnownHostsFile" also begins with "User".
  EXPECT_EQ(config.find("User "), std::string::npos);

  Value server = Map({{"User", Map({{"Certificate", "ssh_host_ecdsa_key-cert.pub"},
                                    {"Key", "ssh_host_ecdsa_key"}})}});
  EXPECT_EQ(Render("sshd_config.tpl", server),
            "Match all\n\tTrustedUserCAKeys /etc/ssh/ca.pub\n\tHostCertificate "
            "/etc/ssh/ssh_host_ecdsa_key-cert.pub\n\tHostKey /etc/ssh/ssh_host_ecdsa_key\n");
}

}  // namespace
}  // namespace klev::templates

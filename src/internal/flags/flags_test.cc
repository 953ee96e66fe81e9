/*
 * Drives the flag helpers through real command executions and checks the values, fallbacks and
 * error texts that come back. Tests of the start set build a StartCmd, run it with an argument
 * list and then look at the fields its body filled in; helpers for other commands are added to
 * small commands made on the spot. Tests that touch files or pipe folders work in temporary
 * directories. The scrubbing test starts a separate program, so that it can inspect a process's
 * own command line.
 */
#include "internal/flags/flags.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "internal/platform/platform.h"
#include "internal/platform/platform_testing.h"
#include "internal/socket/socket.h"
#include "internal/windows/securityid/securityid.h"
#include "internal/testenv/paths.h"

namespace klev::flags {
namespace {

using platform::testing::TempDir;

// A start command whose body records the flags it read.
struct StartCmd {
  Start start;
  bool ran = false;
  // The body captures this, so a StartCmd has to stay where it was built; after a move the body
  // would still write into the old object.
  std::unique_ptr<Command> cmd = std::make_unique<Command>(
      "start", "", "", [this](Command& c, const auto&) {
        start.Read(c);
        ran = true;
        return base::Error();
      });
  // Registration has to come before Run. EXPECT is used because googletest's ASSERT macros return
  // from the function, which does not compile in a constructor.
  StartCmd() { EXPECT_TRUE(start.RegisterTo(*cmd).ok()); }
  base::Error Run(std::vector<std::string> args) { return cmd->Execute(base::Background(), args); }
};

TEST(FlagsTest, ErrorTexts) {
  EXPECT_EQ(Required("pidfile").Message(), "flag --pidfile is required");
  EXPECT_EQ(base::MakeError<RequiredAtLeastError>(std::vector<std::string>{"token", "token-file"})
                .Message(),
            "at least one of the flags --token, --token-file is required");
  EXPECT_EQ(base::MakeError<IncompatibleError>(std::vector<std::string>{"csr", "ssh"}).Message(),
            "flags --csr, --ssh are incompatible");
  EXPECT_NE(base::As<RequiredError>(Required("ipc")), nullptr);
}

TEST(FlagsTest, Cloud) {
  StartCmd s;
  ASSERT_TRUE(s.Run({"--cloud", "AWS"}).ok());
  EXPECT_EQ(s.start.Cloud, "aws");
  StartCmd bad;
  base::Error err = bad.Run({"--cloud", "oracle"});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("value for flag --cloud is not valid, options are aws,gcp,azure"),
            std::string::npos)
      << err.Message();
  EXPECT_FALSE(bad.ran);
  EXPECT_EQ(Cloud(*bad.cmd), "") << "the stored value is unchanged";
}

TEST(FlagsTest, DefaultsOfTheStartSet) {
  StartCmd s;
  ASSERT_TRUE(s.Run({}).ok());
  EXPECT_EQ(s.start.IPC, "@klev-agent-ipc");
  EXPECT_EQ(s.start.SSHAgent, "@klev-agent-ssh");
  EXPECT_EQ(s.start.Reloader,
            "@klev-agent-reloader-" + securityid::FromUID(::getuid()).String());
  EXPECT_EQ(s.start.PIDFile, platform::RunDir() + "/klev-agent.pid");
  EXPECT_EQ(s.start.PKCS11, platform::RunDir() + "/klev-agent-pkcs11.sock");
  EXPECT_EQ(s.start.VPNKeyAgent, platform::RunDir() + "/klev-agent-vpn-keys.sock");
  EXPECT_EQ(s.start.AgentPath, platform::StateDir());
  EXPECT_EQ(s.start.LogDir, platform::StateDir() + "/logs");
  EXPECT_EQ(s.start.LogLevel, slog::LevelInfo);
  EXPECT_EQ(s.start.APIURL, DefaultAPIURL());
  EXPECT_TRUE(s.cmd->Flags().Lookup("log-dir")->dirname);
  EXPECT_TRUE(s.cmd->Flags().Lookup("token")->secret);
  EXPECT_TRUE(s.cmd->Flags().Lookup("password")->secret);
  EXPECT_TRUE(s.cmd->Flags().Lookup("identity-token")->secret);
  // Registration order.
  std::vector<std::string> names;
  s.cmd->Flags().VisitAll([&](command::Flag& f) { names.push_back(f.name); });
  // Comparing vectors covers order as well as content, so adding, removing or moving a flag in the
  // start set means changing this list at the same position.
  std::vector<std::string> want = {
      "kms", "att", "certificate", "token", "token-file", "contact", "cloud", "skip-cloud",
      "team", "team-id", "host-id", "ca-url", "fingerprint", "provisioner", "password",
      "password-file", "api-url", "attestation-ca-url", "attestation-ca-slug", "tpm-device",
      "tpm-storage-directory", "x5c-cert", "x5c-key", "permanent-identifier", "identity-token",
      "agent-path", "pidfile", "ipc", "disable-reloader", "reloader", "register", "ipc-bootstrap",
      "login", "login-domain", "pkcs11", "ssh-agent", "ssh-key", "vpn-key-agent", "log-dir",
      "log-level", "pprof"};
  EXPECT_EQ(names, want);
  EXPECT_EQ(s.cmd->Flags().Lookup("api-url")->usage,
            "The `url` where the Kestrilon API can be found");

  TempDir dir;
  std::string present = dir.Path("p11-kit-client.so");
  std::ofstream(present) << "";
  // Of the three candidates just the second was created, and an empty file is enough: the choice
  // does not depend on the file being a loadable module.
  EXPECT_EQ(DefaultModule({dir.Path("a.so"), present, dir.Path("b.so")}), present);
  EXPECT_EQ(DefaultModule({dir.Path("a.so")}), "");
}

// The rows show that conflicts do not chain: token excludes certificate and token-file, and login
// excludes ipc-bootstrap, yet token with login and certificate with ipc-bootstrap are accepted.
TEST(FlagsTest, ExclusiveGroupsBeforeTheCommandRuns) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
  } cases[] = {
      {{"--token", "t", "--certificate", "c"}, false},
      {{"--token", "t", "--token-file", "f"}, false},
      {{"--login", "--ipc-bootstrap"}, false},
      {{"--token", "t", "--login"}, true},
      {{"--certificate", "c", "--ipc-bootstrap"}, true},
  };
  for (const auto& c : cases) {
    // A new command for each row, so that flags set by one row cannot conflict with those of the
    // next.
    StartCmd s;
    EXPECT_EQ(s.Run(c.args).ok(), c.ok) << c.args[0] << " " << c.args.back();
    EXPECT_EQ(s.ran, c.ok);
  }
}

TEST(FlagsTest, AttesterAndTPMStorageFallbacks) {
  StartCmd s;
  // With --att absent the attester takes the --kms value, and the TPM directory comes from the
  // storage-directory attribute in that URI.
  ASSERT_TRUE(s.Run({"--kms", "tpmkms:storage-directory=/srv/tpm"}).ok());
  EXPECT_EQ(s.start.Attester, "tpmkms:storage-directory=/srv/tpm");
  EXPECT_EQ(s.start.TPMStorageDirectory, "/srv/tpm");

  StartCmd both;
  // An explicit --att takes precedence over --kms. Neither URI names a directory here, so /x comes
  // straight from its own flag.
  ASSERT_TRUE(both.Run({"--kms", "softkms:", "--att", "tpmkms:", "--tpm-storage-directory", "/x"}).ok());
  EXPECT_EQ(both.start.Attester, "tpmkms:");
  EXPECT_EQ(both.start.TPMStorageDirectory, "/x");

  StartCmd bad;
  // A --kms text that cannot be read as a URI does not fail the command; the directory falls back
  // to the one under the base path.
  ASSERT_TRUE(bad.Run({"--kms", "%zz:not a uri"}).ok());
  EXPECT_EQ(bad.start.TPMStorageDirectory, BasePath() + "/tpm");

  // A command without --kms.
  Command bare("tpm");
  AddAttester(bare);
  AddTPMStorageDirectory(bare);
  ASSERT_TRUE(bare.Execute(base::Background(), {}).ok());
  EXPECT_EQ(Attester(bare), "");
  EXPECT_EQ(TPMStorageDirectory(bare), BasePath() + "/tpm");

  // The first path that is set wins, with null and empty both counting as not set. The result is
  // normalised: "/opt/a//b/" loses its doubled and trailing slashes, "/k/./p" its dot.
  EXPECT_EQ(BasePathFrom("/opt/a//b/", "/ignored", "/state"), "/opt/a/b");
  EXPECT_EQ(BasePathFrom(nullptr, "/k/./p", "/state"), "/k/p");
  EXPECT_EQ(BasePathFrom("", "", "/state"), "/state");
}

TEST(FlagsTest, LogLevels) {
  struct Case {
    std::string text;
    slog::Level level;
    bool ok;
  } cases[] = {{"WARN", slog::LevelWarn, true},   {"debug", slog::LevelDebug, true},
               {"Error", slog::LevelError, true}, {"info", slog::LevelInfo, true},
               {"verbose", slog::LevelInfo, false}, {"", slog::LevelInfo, false}};
  for (const auto& c : cases) {
    // The second value separates a real "info" from the fallback, since both give LevelInfo. The
    // flag itself drops that difference: "verbose" still runs, at LevelInfo.
    auto [level, ok] = ParseLogLevel(c.text);
    EXPECT_EQ(level, c.level) << c.text;
    EXPECT_EQ(ok, c.ok) << c.text;
    StartCmd s;
    ASSERT_TRUE(s.Run({"--log-level", c.text}).ok());
    EXPECT_EQ(s.start.LogLevel, c.level);
  }
}

TEST(FlagsTest, PIDFile) {
  TempDir dir;
  struct Case {
    std::string content;  // none: no file
    // Tells an empty file from an absent one, since content is "" in both rows.
    bool write;
    std::string want;  // "=N" for a value, else the error
  } cases[] = {
      {"1234\n", true, "=1234"},
      {"  42 ", true, "=42"},
      {"12x", true,
       "invalid pid file at \"" + dir.Path("pid") + "\": \"12x\" is not a whole number"},
      {"", true, "invalid pid file at \"" + dir.Path("pid") + "\": \"\" is not a whole number"},
      {"99999999999999999999", true,
       "invalid pid file at \"" + dir.Path("pid") +
           "\": \"99999999999999999999\" is out of range for a 64-bit number"},
      {"", false, "failed reading pid file at \"" + dir.Path("pid") + "\""},
  };
  // The unlink clears the previous row's file; without it the last row, which writes nothing,
  // would read the digits left by the row before.
  for (const auto& c : cases) {
    ::unlink(dir.Path("pid").c_str());
    if (c.write) std::ofstream(dir.Path("pid")) << c.content;
    Command stop("stop", "", "", [](Command&, const auto&) { return base::Error(); });
    AddPIDFile(stop);
    ASSERT_TRUE(stop.Execute(base::Background(), {"--pidfile", dir.Path("pid")}).ok());
    auto pid = LoadPIDFile(stop);
    if (c.want[0] == '=') {
      ASSERT_TRUE(pid.ok()) << pid.error().Message();
      EXPECT_EQ("=" + std::to_string(*pid), c.want);
    } else {
      ASSERT_FALSE(pid.ok());
      EXPECT_EQ(pid.error().Message().find(c.want), 0u) << pid.error().Message();
    }
  }
  Command stop("stop", "", "", [](Command&, const auto&) { return base::Error(); });
  AddPIDFile(stop);
  ASSERT_TRUE(stop.Execute(base::Background(), {"--pidfile="}).ok());
  EXPECT_EQ(LoadPIDFile(stop).error().Message(), "flag --pidfile is required");
}

// Only a small regular file is read: a device that never ends, a FIFO that
// no one writes and a big file each fail at once with a short error.
TEST(FlagsTest, PIDFileIsReadWithinABound) {
  TempDir dir;
  // Nobody opens the writing end, so a plain blocking open for reading would hang here.
  ASSERT_EQ(::mkfifo(dir.Path("fifo").c_str(), 0600), 0);
  std::ofstream(dir.Path("big")) << std::string(200 << 10, '1');
  // 62 blanks, the digit and the newline make exactly the limit, which shows that a file of 64
  // bytes still passes.
  std::ofstream(dir.Path("edge")) << std::string(62, ' ') << "7\n";  // 64 bytes
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"/dev/zero", "failed reading pid file at \"/dev/zero\": not a regular file"},
      {dir.Path("fifo"), "failed reading pid file at \"" + dir.Path("fifo") + "\": not a regular file"},
      {dir.Path("big"), "failed reading pid file at \"" + dir.Path("big") + "\": larger than 64 bytes"},
      {dir.Path("edge"), "=7"},
      {dir.Path(""), "failed reading pid file at \"" + dir.Path("") + "\": not a regular file"},
  };
  for (const auto& c : cases) {
    Command stop("stop", "", "", [](Command&, const auto&) { return base::Error(); });
    AddPIDFile(stop);
    ASSERT_TRUE(stop.Execute(base::Background(), {"--pidfile", c.path}).ok());
    auto start = std::chrono::steady_clock::now();
    auto pid = LoadPIDFile(stop);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << c.path;
    if (c.want[0] == '=') {
      ASSERT_TRUE(pid.ok()) << pid.error().Message();
      EXPECT_EQ("=" + std::to_string(*pid), c.want);
    } else {
      ASSERT_FALSE(pid.ok()) << c.path;
      EXPECT_EQ(pid.error().Message(), c.want);
    }
  }
}

TEST(FlagsTest, RequireIPCClient) {
  Command status("status", "", "", [](Command&, const auto&) { return base::Error(); });
  AddIPC(status);
  ASSERT_TRUE(status.Execute(base::Background(), {"--ipc", ""}).ok());
  EXPECT_EQ(RequireIPCClient(status).error().Message(), "flag --ipc is required");
  // Running the same command again replaces the stored --ipc value. A lone "@" has no name after
  // it, and it fails when the client is made, not when the flag is parsed.
  ASSERT_TRUE(status.Execute(base::Background(), {"--ipc", "@"}).ok());
  auto bad = RequireIPCClient(status);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().find("failed initializing IPC client: invalid pipe name"), 0u)
      << bad.error().Message();
  TempDir dir;
  // The pipe folders are set for the whole process, so the test points them at its own directories
  // and puts the defaults back at the end.
  localsocket::SetPipeFolders({dir.Path("own"), dir.Path("system")});
  ASSERT_TRUE(status.Execute(base::Background(), {"--ipc", "@klev-agent-ipc"}).ok());
  // Nothing in the test serves this pipe, so success shows that making the client does not need a
  // running server.
  EXPECT_TRUE(RequireIPCClient(status).ok());
  localsocket::SetPipeFolders(localsocket::DefaultPipeFolders());
}

TEST(FlagsTest, ReadCopiesAndProjections) {
  StartCmd s;
  ASSERT_TRUE(s.Run({"--team", "acme", "--team-id", "t1", "--ipc-bootstrap", "--tpm-device",
                     "/dev/tpmrm0", "--identity-token", "idt", "--password-file", "/pw",
                     "--contact", "a@b", "--register", "--x5c-cert", "c.pem"})
                  .ok());
  auto a = s.start.AttesterURI();
  EXPECT_TRUE(a.attestationURL.IPCBootstrap);
  EXPECT_EQ(a.attestationURL.Team, "acme");
  EXPECT_EQ(a.TPMDevice, "/dev/tpmrm0");
  EXPECT_EQ(a.IdentityToken, "idt");
  auto b = s.start.BootstrapToken();
  EXPECT_EQ(b.TeamID, "t1");
  EXPECT_EQ(b.PasswordFile, "/pw");
  EXPECT_EQ(b.X5CCert, "c.pem");
  EXPECT_TRUE(s.start.Register);
  auto cfg = AgentConfig(*s.cmd);
  EXPECT_EQ(cfg.Contacts, std::vector<std::string>{"a@b"});
  EXPECT_TRUE(cfg.ConfigFile.empty());
  // --register was given and Start shows it, yet the config built from the same command leaves its
  // own Register false.
  EXPECT_FALSE(cfg.Register);
}

TEST(FlagsTest, SecretsLeaveTheCommandLine) {
  // The scrubbing changes the arguments of the running process, so it is tried in a child. Each
  // mask is as long as its value: "tok-s3cret" gives ten x and "pw-s3cret" nine. The --password=
  // prefix and the --kms value, which is not a secret, stay readable.
  auto out = platform::testing::Run({KLEV_SCRUB_PROBE, "--token", "tok-s3cret", "--password=pw-s3cret",
                                     "--identity-token", "id-s3cret", "--kms", "softkms:"});
  ASSERT_TRUE(out.Exited0()) << out.out;
  // The blank before the newline is the terminator of the last argument, which the probe prints as
  // a blank.
  EXPECT_EQ(out.out.find("cmdline=" + std::string(KLEV_SCRUB_PROBE) +
                         " --token xxxxxxxxxx --password=xxxxxxxxx --identity-token xxxxxxxxx "
                         "--kms softkms: \n"),
            0u)
      << out.out;
  EXPECT_NE(out.out.find("token=tok-s3cret\npassword=pw-s3cret\nidentity=id-s3cret\nkms=softkms:\n"),
            std::string::npos)
      << out.out;
}

}  // namespace
}  // namespace klev::flags

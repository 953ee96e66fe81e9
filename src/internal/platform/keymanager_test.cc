// The credential store and TPM entry points, and the choice of TPM device
// against a software TPM listening in a temporary run folder (the probe
// program resolves in a process started with that folder set).
#include "internal/platform/keymanager.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "crypto/tpm/testing/platform.h"
#include "crypto/tpm/testing/process.h"
#include "crypto/tpm/testing/swtpm.h"
#include "internal/platform/platform_testing.h"
#include "internal/testenv/paths.h"

namespace klev::platform {
namespace {

namespace fs = std::filesystem;

// The default store sits on the TPM's key storage, which needs a TPM: the
// software one stands in for the platform's.
TEST(KeyManagerTest, KMS) {
  testing::TempDir dir;
  auto swtpm = tpmtest::Swtpm::Start({.ekCertificates = false});
  ASSERT_TRUE(swtpm.ok()) << swtpm.error().Message();
  tpmtest::PlatformEnvironment env(**swtpm, dir.Path("platform"));
  for (std::string text : {"kms:", "KMS:backend=capi"}) {
    SCOPED_TRACE(text);
    auto k = KMS(base::Background(), text);
    ASSERT_TRUE(k.ok()) << k.error().Message();
    EXPECT_TRUE((*k)->URI().starts_with("kms:")) << (*k)->URI();
  }
  struct Case {
    std::string uri, err;
  } cases[] = {
      {"tpmkms:", "unsupported platform KMS type \"tpmkms\""},
      {"capi:key=x", "unsupported platform KMS type \"capi\""},
      {"", "error parsing : scheme is missing"},
      {"nothing:", "unsupported kms type nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    auto k = KMS(base::Background(), c.uri);
    ASSERT_FALSE(k.ok());
    EXPECT_EQ(k.error().Message(), c.err);
  }
}

TEST(KeyManagerTest, TPM) {
  testing::TempDir dir;
  {
    tpmtest::NoPlatformTPM none;
    auto t = TPM("", dir.Path("keys"));
    ASSERT_FALSE(t.ok());
    EXPECT_TRUE(base::Is(t.error(), ErrTPMNotAvailable));
    EXPECT_EQ(t.error().Message(), "platform: tpm is not available");
  }
  auto swtpm = tpmtest::Swtpm::Start({.ekCertificates = false});
  ASSERT_TRUE(swtpm.ok()) << swtpm.error().Message();
  auto t = TPM((*swtpm)->SocketPath().string(), dir.Path("keys"));
  ASSERT_TRUE(t.ok()) << t.error().Message();
  auto keys = (*t)->ListKeys(base::Background());
  ASSERT_TRUE(keys.ok()) << keys.error().Message();
  EXPECT_TRUE(keys->empty());
}

struct Resolved {
  std::string device, kind, candidate;
};

Resolved Resolve(const std::string& runtimeDir, const std::string& platformTPM,
                 const std::string& requested) {
  auto r = tpmtest::Run({PLATFORM_KEYMANAGER_PROBE, requested},
                        {{"XDG_RUNTIME_DIR", runtimeDir}, {"KLEV_PLATFORM_TPM_DEVICE", platformTPM}});
  EXPECT_TRUE(r.ok() && r->exitCode == 0) << (r.ok() ? r->err : r.error().Message());
  if (!r.ok()) return {};
  auto lines = testing::ParseLines(r->out);
  return {testing::Value(lines, "device"), testing::Value(lines, "kind"),
          testing::Value(lines, "candidate")};
}

TEST(KeyManagerTest, ResolveTPMDevice) {
  testing::TempDir run;
  std::string socket = run.path() + "/Kestrilon/swtpm.sock";
  const std::string noTPM = "/nonexistent/tpmrm0";

  // Nothing answers.
  Resolved nothing = Resolve(run.path(), noTPM, "");
  EXPECT_EQ(nothing.device, "");
  EXPECT_EQ(nothing.kind, "0");
  EXPECT_EQ(nothing.candidate, socket);
  EXPECT_EQ(Resolve(run.path(), noTPM, socket).kind, "0");

  auto swtpm = tpmtest::Swtpm::Start({.ekCertificates = false, .socketPath = socket});
  ASSERT_TRUE(swtpm.ok()) << swtpm.error().Message();

  struct Case {
    std::string platformTPM, requested, device, kind;
  } cases[] = {
      // Only the software TPM of the run folder answers.
      {noTPM, "", socket, "3"},
      // Its socket by name is the software TPM, not a named device.
      {noTPM, socket, socket, "3"},
      // A named device that does not answer is not replaced.
      {noTPM, "/nonexistent/tpm0", "", "0"},
      // A device that answers under another name is a named one.
      {noTPM, (*swtpm)->TCTI(), (*swtpm)->TCTI(), "2"},
      // The platform's TPM comes first.
      {socket, "", "", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platformTPM + " " + c.requested);
    Resolved r = Resolve(run.path(), c.platformTPM, c.requested);
    EXPECT_EQ(r.device, c.device);
    EXPECT_EQ(r.kind, c.kind);
  }
  EXPECT_TRUE(ShouldStoreCertificateChain());
}

}  // namespace
}  // namespace klev::platform

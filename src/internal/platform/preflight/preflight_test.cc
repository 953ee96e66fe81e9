// The preflight checks against a software TPM: in a probe process started
// with the run folder, the platform's TPM and the temporary folder of the
// test (the folders are fixed when a process starts), and in this process
// on TPM handles whose key store refuses records or whose TPM refuses P-256.
#include "internal/platform/preflight/preflight.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "crypto/tpm/ak.h"
#include "crypto/tpm/key.h"
#include "crypto/tpm/internal/socket/socket.h"
#include "crypto/tpm/storage/dirstore.h"
#include "crypto/tpm/testing/process.h"
#include "crypto/tpm/testing/scripted.h"
#include "crypto/tpm/testing/swtpm.h"
#include "internal/platform/platform_testing.h"
#include "internal/testenv/paths.h"

namespace klev::preflight {
namespace {

namespace fs = std::filesystem;

// Numbers are compared in order, so an earlier one decides before a later one counts: 10.1.0 meets
// 10.0.17063 although its patch is smaller, and 5.9.250 misses 5.10.0 because 9 is below 10,
// whatever the patch.
TEST(PreflightTest, Versions) {
  struct Case {
    Version v, min;
    bool ok;
  } cases[] = {
      // The minimum of the Windows build, through the same comparison.
      {{10, 0, 17062}, {10, 0, 17063}, false},
      {{10, 0, 17063}, {10, 0, 17063}, true},
      {{10, 1, 0}, {10, 0, 17063}, true},
      {{10, 1, 99999}, {10, 0, 17063}, true},
      {{6, 3, 9600}, {10, 0, 17063}, false},
      {{5, 10, 0}, {5, 10, 0}, true},
      {{5, 9, 250}, {5, 10, 0}, false},
      {{6, 0, 0}, {5, 10, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Sprintf("%d.%d.%d", c.v.major, c.v.minor, c.v.patch));
    EXPECT_EQ(AtLeast(c.v, c.min), c.ok);
  }
  // A base::Error converts to true when it holds an error, so EXPECT_FALSE means the version
  // passed. 5.10.0 is the lowest release accepted.
  EXPECT_FALSE(checkVersion({5, 10, 0}));
  EXPECT_FALSE(checkVersion({6, 18, 44}));
  base::Error old = checkVersion({5, 4, 210});
  // Fatal, because the next line reads the message of an error that must exist.
  ASSERT_TRUE(old);
  EXPECT_EQ(old.Message(), "Linux version 5.4.210 is not supported; minimum required is 5.10.0");

  // Parsing takes the leading numbers and ignores what follows: "4.x" gives 4 and leaves the rest
  // at 0. A number too large for 32 bits is held at 0xFFFFFFFF instead of wrapping, and the
  // numbers after it are still read.
  struct Release {
    std::string text;
    unsigned major, minor, patch;
  } releases[] = {
      {"6.1.0-18-amd64", 6, 1, 0}, {"5.10.209", 5, 10, 209}, {"6.18.44-fc-v2633", 6, 18, 44},
      {"5.15", 5, 15, 0},          {"", 0, 0, 0},            {"4.x", 4, 0, 0},
      {"99999999999.1.2", 0xFFFFFFFFu, 1, 2},
  };
  for (const Release& r : releases) {
    SCOPED_TRACE(r.text);
    Version v = ParseRelease(r.text);
    EXPECT_EQ(v.major, r.major);
    EXPECT_EQ(v.minor, r.minor);
    EXPECT_EQ(v.patch, r.patch);
  }
}

// One result line of the probe, split up. The error stays as printed, with line breaks as a
// backslash and "n", and is empty when the check passed.
struct Result {
  std::string name, description, error;
};

// Runs the probe in its own process and parses its output. The device becomes an argument only
// when it is set, so an empty one runs Check without the option. Results keep the printed order,
// which is the order in which the checks finished.
std::vector<Result> Probe(const std::string& runtimeDir, const std::string& tmpDir,
                          const std::string& platformTPM, const std::string& device) {
  std::vector<std::string> argv = {PREFLIGHT_PROBE};
  if (!device.empty()) argv.push_back(device);
  auto r = tpmtest::Run(argv, {{"XDG_RUNTIME_DIR", runtimeDir},
                               {"TMPDIR", tmpDir},
                               {"KLEV_PLATFORM_TPM_DEVICE", platformTPM}});
  // Not fatal, since an ASSERT cannot be used in a function that returns a value. When the probe
  // did not run at all, the empty list returned below makes the callers' size check stop the test.
  EXPECT_TRUE(r.ok() && r->exitCode == 0) << (r.ok() ? r->err : r.error().Message());
  std::vector<Result> out;
  if (!r.ok()) return out;
  std::istringstream lines(r->out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f;
    size_t start = 0;
    // Cuts at the tabs; the text after the last tab is added below the loop. A passed check ends
    // in a tab with nothing behind it, and still gives its fourth, empty field.
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
      f.push_back(line.substr(start, tab - start));
    f.push_back(line.substr(start));
    // Lines of another shape are dropped, so a malformed result shows up as a wrong count in the
    // caller.
    if (f.size() == 4 && f[0] == "result") out.push_back({f[1], f[2], f[3]});
  }
  return out;
}

// Looks up by name because the order of the results can change from run to run. The pointer goes
// into rs and dangles once that vector is reassigned.
const Result* Find(const std::vector<Result>& rs, std::string_view name) {
  for (const Result& r : rs)
    if (r.name == name) return &r;
  return nullptr;
}

bool Empty(const std::string& dir) { return fs::is_empty(dir); }

// Covers the two ways of finding no TPM: nothing to find, and a configured device that does not
// open. The socket folder and the temporary folder are separate, so the socket cannot upset the
// check that the latter is empty.
TEST(PreflightTest, WithoutTPM) {
  platform::testing::TempDir run, tmp;
  const std::string noTPM = "/nonexistent/tpmrm0";
  // The path where the probe looks for a software TPM when XDG_RUNTIME_DIR is the run folder; the
  // message expected below names it.
  std::string socket = run.path() + "/Kestrilon/swtpm.sock";

  auto rs = Probe(run.path(), tmp.path(), noTPM, "");
  ASSERT_EQ(rs.size(), 2u);
  const Result* os = Find(rs, kOSVersionCheck);
  ASSERT_NE(os, nullptr);
  // Only the description is compared, since whether this check passes depends on the kernel
  // running the test.
  EXPECT_EQ(os->description, "Linux 5.10 or later is required");
  const Result* t = Find(rs, kTPMCheck);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->description, "The Trusted Platform Module is used to protect cryptographic keys");
  EXPECT_EQ(t->error,
            "no TPM available: neither a hardware TPM nor a software TPM (swtpm) socket could be "
            "opened (probed sockets: " + socket + ")");

  // A configured device that does not answer is named, and not replaced by
  // the software TPM of the run folder.
  auto swtpm = tpmtest::Swtpm::Start({.ekCertificates = false, .socketPath = socket});
  ASSERT_TRUE(swtpm.ok()) << swtpm.error().Message();
  rs = Probe(run.path(), tmp.path(), noTPM, "/nonexistent/tpm0");
  ASSERT_EQ(rs.size(), 2u);
  // Looked up again, because assigning to rs above invalidated the earlier pointers.
  t = Find(rs, kTPMCheck);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->error,
            "no TPM available: the configured TPM device \"/nonexistent/tpm0\" could not be opened");
  EXPECT_TRUE(Empty(tmp.path()));
}

// Reaches one software TPM by four routes and checks that the description names the route taken.
TEST(PreflightTest, SoftwareTPM) {
  platform::testing::TempDir run, tmp;
  const std::string noTPM = "/nonexistent/tpmrm0";
  std::string socket = run.path() + "/Kestrilon/swtpm.sock";
  auto swtpm = tpmtest::Swtpm::Start({.ekCertificates = false, .socketPath = socket});
  ASSERT_TRUE(swtpm.ok()) << swtpm.error().Message();

  // In the last case the software TPM's socket is given as the platform's device, so it is
  // described as hardware: the text follows how the TPM was found, not what answers there.
  struct Case {
    std::string platformTPM, device, description;
  } cases[] = {
      {noTPM, "", "using software TPM (swtpm) at " + socket},
      {noTPM, socket, "using software TPM (swtpm) at " + socket},
      {noTPM, (*swtpm)->TCTI(), "using TPM device " + (*swtpm)->TCTI()},
      {socket, "", "using hardware TPM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    auto rs = Probe(run.path(), tmp.path(), c.platformTPM, c.device);
    ASSERT_EQ(rs.size(), 2u);
    const Result* t = Find(rs, kTPMCheck);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->error, "");
    EXPECT_EQ(t->description, c.description);
    // The key records' folder is gone, and so is every object the checks
    // loaded.
    EXPECT_TRUE(Empty(tmp.path()));
    // Asked after each case, as all of them share this TPM and a leftover object should be blamed
    // on the case that made it.
    auto handles = (*swtpm)->TransientHandles();
    ASSERT_TRUE(handles.ok()) << handles.error().Message();
    EXPECT_TRUE(handles->empty());
  }
}

// A store that refuses application-key records, and AK deletions when
// asked to, over a real folder store.
class FaultyStore final : public storage::TPMStore {
 public:
  // The inner store is shared with the test, which reads the records through it directly, past the
  // refusals.
  FaultyStore(std::shared_ptr<storage::TPMStore> inner, bool refuseAKDelete)
      : inner_(std::move(inner)), refuseAKDelete_(refuseAKDelete) {}
  base::Error AddAK(const storage::AK& a) override { return inner_->AddAK(a); }
  base::Error AddKey(const storage::Key&) override { return base::New("disk full"); }
  // A refusal returns before the inner store is touched, so the AK's record stays there for the
  // test to count.
  base::Error DeleteAK(const std::string& n) override {
    if (refuseAKDelete_) return base::New("read-only file system");
    return inner_->DeleteAK(n);
  }
  base::Error DeleteKey(const std::string& n) override { return inner_->DeleteKey(n); }
  base::Result<storage::AK> GetAK(const std::string& n) override { return inner_->GetAK(n); }
  base::Result<storage::Key> GetKey(const std::string& n) override { return inner_->GetKey(n); }
  std::vector<std::string> ListAKNames() override { return inner_->ListAKNames(); }
  base::Result<std::vector<storage::AK>> ListAKs() override { return inner_->ListAKs(); }
  std::vector<std::string> ListKeyNames() override { return inner_->ListKeyNames(); }
  base::Result<std::vector<storage::Key>> ListKeys() override { return inner_->ListKeys(); }
  base::Error Load() override { return inner_->Load(); }
  base::Error Persist() override { return inner_->Persist(); }
  base::Error UpdateAK(const storage::AK& a) override { return inner_->UpdateAK(a); }
  base::Error UpdateKey(const storage::Key& k) override { return inner_->UpdateKey(k); }

 private:
  std::shared_ptr<storage::TPMStore> inner_;
  bool refuseAKDelete_;
};

// Makes the tests fail halfway and checks their cleanup, first with a deletion that works and then
// with one that is refused. Each round has its own records folder, so an AK left by one cannot
// change the other's count.
TEST(PreflightTest, FailedTestsStillDelete) {
  platform::testing::TempDir dir;
  auto swtpm = tpmtest::Swtpm::Start({.ekCertificates = false});
  ASSERT_TRUE(swtpm.ok()) << swtpm.error().Message();
  for (bool refuseAKDelete : {false, true}) {
    SCOPED_TRACE(refuseAKDelete);
    auto records = storage::NewDirstore(dir.Path(refuseAKDelete ? "refusing" : "plain"));
    auto t = tpm::TPM::New({tpm::WithDeviceName((*swtpm)->TCTI()),
                            tpm::WithStore(std::make_shared<FaultyStore>(records, refuseAKDelete))});
    ASSERT_TRUE(t.ok()) << t.error().Message();

    base::Error key = checkTPMKeyCreateAndDelete(base::Background(), **t);
    ASSERT_TRUE(key);
    // The start of the message names the step and its end the cause; the text between is left
    // open.
    EXPECT_TRUE(key.Message().starts_with("failed creating ephemeral TPM key: ")) << key.Message();
    EXPECT_TRUE(key.Message().ends_with("disk full")) << key.Message();

    // AddAK still works, so the AK is made and the failure comes only at the key it should attest.
    // That leaves an AK to clean up.
    base::Error ak = checkTPMAKCreateAndDelete(base::Background(), **t);
    ASSERT_TRUE(ak);
    std::string text = ak.Message();
    EXPECT_TRUE(text.starts_with("failed creating ephemeral attested TPM key: ")) << text;
    // A failed deletion is added on a line of its own after the first error, so neither hides the
    // other. When the deletion works, the text must be absent.
    size_t deleting = text.find("\nfailed deleting ephemeral TPM attestation key: ");
    EXPECT_EQ(deleting != std::string::npos, refuseAKDelete) << text;
    // The AK went unless its deletion was refused.
    auto aks = records->ListAKs();
    ASSERT_TRUE(aks.ok());
    EXPECT_EQ(aks->size(), refuseAKDelete ? 1u : 0u);
    auto keys = records->ListKeys();
    ASSERT_TRUE(keys.ok());
    EXPECT_TRUE(keys->empty());
    // The TPM must hold no loaded object even in the round where the record could not be deleted.
    auto handles = (*swtpm)->TransientHandles();
    ASSERT_TRUE(handles.ok());
    EXPECT_TRUE(handles->empty());
  }
}

// A TPM without the P-256 curve passes both tests on their RSA attempts,
// and keeps no key.
TEST(PreflightTest, ATPMWithoutP256PassesOnRSA) {
  platform::testing::TempDir dir;
  auto swtpm = tpmtest::Swtpm::Start({.ekCertificates = false});
  ASSERT_TRUE(swtpm.ok()) << swtpm.error().Message();
  auto transport = tpmsocket::New((*swtpm)->TCTI());
  ASSERT_TRUE(transport.ok()) << transport.error().Message();
  // Sits between the TPM handle and the real channel. A callback result of 0 lets the command
  // through; any other code is the answer in place of the TPM's.
  auto refusing = std::make_shared<tpmtest::RefusingChannel>(
      std::make_shared<tpmsocket::CommandChannelWithoutMeasurementLog>(*transport),
      [](std::span<const uint8_t> command) -> TSS2_RC {
        if (!tpmtest::CreatesECCKey(command, TPM2_ECC_NIST_P256)) return 0;
        // The form in which a TPM reports an unsupported curve: the error code, marked as
        // concerning a parameter, and the second one, which in a create command is the public
        // template holding the curve.
        return TPM2_RC_CURVE | TPM2_RC_P | TPM2_RC_2;
      });
  auto records = storage::NewDirstore(dir.Path("records"));
  auto t = tpm::TPM::New({tpm::WithSimulator(refusing), tpm::WithStore(records)});
  ASSERT_TRUE(t.ok()) << t.error().Message();

  base::Error key = checkTPMKeyCreateAndDelete(base::Background(), **t);
  EXPECT_FALSE(key) << key.Message();
  // Shows that P-256 was really tried and refused; without this the test would also pass if RSA
  // had been used from the start. The count runs on across both calls, so 2 below means one more
  // refusal.
  EXPECT_EQ(refusing->Refused(), 1u);
  base::Error ak = checkTPMAKCreateAndDelete(base::Background(), **t);
  EXPECT_FALSE(ak) << ak.Message();
  EXPECT_EQ(refusing->Refused(), 2u);

  // The refused attempt and the RSA key that replaced it must both leave no record.
  auto keys = records->ListKeys();
  ASSERT_TRUE(keys.ok());
  EXPECT_TRUE(keys->empty());
  auto aks = records->ListAKs();
  ASSERT_TRUE(aks.ok());
  EXPECT_TRUE(aks->empty());
  auto handles = (*swtpm)->TransientHandles();
  ASSERT_TRUE(handles.ok());
  EXPECT_TRUE(handles->empty());
}

}  // namespace
}  // namespace klev::preflight

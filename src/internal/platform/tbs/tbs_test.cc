/*
 * Runs the TBS calls against a software TPM that the whole suite shares, and against temporary
 * folders that stand in for /dev, sysfs and securityfs. Each test starts with the setting pointing
 * at the software TPM's socket and may redirect it. TearDown restores the roots and asks the TPM
 * itself whether objects were left loaded, so each test also checks that its contexts cleaned up.
 */
#include "internal/platform/tbs/tbs.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "crypto/tpm/testing/swtpm.h"
#include "crypto/tpm/tpm2/commands.h"
#include "crypto/tpm/tpm2/templates.h"

namespace klev::tbs {
namespace {

namespace fs = std::filesystem;

// Creates the missing parent folders, so a test can name a deep sysfs path directly; an existing
// file is replaced.
void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "klev-tbs-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs the string's own writable buffer.
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class TbsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto tpm = tpmtest::Swtpm::Start({.ekCertificates = false});
    ASSERT_TRUE(tpm.ok()) << tpm.error().Message();
    // Ownership passes to the raw static pointer, and TearDownTestSuite deletes it; the TPM
    // therefore keeps its state from one test to the next.
    tpm_ = tpm->release();
  }
  static void TearDownTestSuite() {
    delete tpm_;
    tpm_ = nullptr;
  }
  // Set again before every test, because tests point the variable elsewhere and TearDown removes
  // it.
  void SetUp() override { ::setenv("KLEV_PLATFORM_TPM_DEVICE", tpm_->SocketPath().c_str(), 1); }
  void TearDown() override {
    ::unsetenv("KLEV_PLATFORM_TPM_DEVICE");
    SetSystemRoots("/sys", "/sys/kernel/security");
    // Asked of the TPM rather than of the contexts under test, so a handle that the tracking
    // missed shows up here.
    auto handles = tpm_->TransientHandles();
    ASSERT_TRUE(handles.ok()) << handles.error().Message();
    EXPECT_TRUE(handles->empty()) << "transient objects left in the TPM";
  }

  // Uses EXPECT because a function that returns a value cannot use ASSERT; after a failure the
  // caller gets 0.
  static TBS_HCONTEXT Open() {
    TBS_CONTEXT_PARAMS2 params{TPM_VERSION_20, TBS_CONTEXT_PARAMS2::kIncludeTPM20};
    TBS_HCONTEXT ctx = 0;
    EXPECT_EQ(Tbsi_Context_Create(reinterpret_cast<TBS_CONTEXT_PARAMS*>(&params), &ctx),
              TBS_SUCCESS);
    return ctx;
  }

  static tpmtest::Swtpm* tpm_;
};

tpmtest::Swtpm* TbsTest::tpm_ = nullptr;

// TPM2_GetRandom of 16 bytes.
const std::vector<uint8_t> kGetRandom = {0x80, 0x01, 0, 0, 0, 12, 0, 0, 0x01, 0x7B, 0, 16};

TEST_F(TbsTest, DeviceInfoByDevice) {
  TempDir dir;
  fs::path sys = dir.path() / "sys", sec = dir.path() / "security";
  SetSystemRoots(sys.string(), sec.string());
  fs::path dev = dir.path() / "dev";
  // Empty ordinary files are enough, since for a device path the call only checks that it exists
  // and then reads the version from sysfs. "tpmrm0" is looked up there as "tpm0".
  Write(dev / "tpmrm0", "");
  Write(dev / "tpm1", "");
  Write(sys / "class/tpm/tpm0/tpm_version_major", "2\n");
  Write(sys / "class/tpm/tpm1/tpm_version_major", "1\n");
  // iftype is compared only where success is expected; the failing cases carry a 0 that is not
  // read.
  struct Case {
    std::string device;
    TBS_RESULT want;
    uint32_t iftype;
  } cases[] = {
      {(dev / "tpmrm0").string(), TBS_SUCCESS, TPM_IFTYPE_HW},
      {(dev / "tpm1").string(), TBS_E_TPM_NOT_FOUND, 0},      // a TPM 1.2
      {(dev / "tpmrm7").string(), TBS_E_TPM_NOT_FOUND, 0},    // no such device
      {tpm_->SocketPath().string(), TBS_SUCCESS, TPM_IFTYPE_EMULATOR},
      {"swtpm:path=" + (dir.path() / "nobody").string(), TBS_E_TPM_NOT_FOUND, 0},
  };
  for (const auto& c : cases) {
    ::setenv("KLEV_PLATFORM_TPM_DEVICE", c.device.c_str(), 1);
    TPM_DEVICE_INFO info{};
    EXPECT_EQ(Tbsi_GetDeviceInfo(sizeof info, &info), c.want) << c.device;
    if (c.want == TBS_SUCCESS) {
      EXPECT_EQ(info.tpmVersion, TPM_VERSION_20) << c.device;
      EXPECT_EQ(info.tpmInterfaceType, c.iftype) << c.device;
    }
  }
  TPM_DEVICE_INFO info{};
  // Eight bytes hold only two of the record's four 32-bit fields, so the call must refuse to
  // write.
  EXPECT_EQ(Tbsi_GetDeviceInfo(8, &info), TBS_E_BAD_PARAMETER);
}

TEST_F(TbsTest, EventLog) {
  TempDir dir;
  fs::path sys = dir.path() / "sys", sec = dir.path() / "security";
  SetSystemRoots(sys.string(), sec.string());
  // A device that the device TCTI opens and probes: a FIFO answers each
  // command with the command itself.
  fs::create_directories(dir.path() / "dev");
  ASSERT_EQ(::mkfifo((dir.path() / "dev/tpmrm0").c_str(), 0600), 0);
  Write(sys / "class/tpm/tpm0/tpm_version_major", "2\n");
  ::setenv("KLEV_PLATFORM_TPM_DEVICE", (dir.path() / "dev/tpmrm0").c_str(), 1);
  TBS_HCONTEXT ctx = Open();
  ASSERT_NE(ctx, 0u);
  uint32_t size = 0;
  // The measurements file does not exist yet, and its absence has to read as "no log", not as an
  // I/O error.
  EXPECT_EQ(Tbsi_Get_TCG_Log(ctx, nullptr, &size), TBS_E_NO_EVENT_LOG);

  // Longer than the 65536-byte read buffer, so the log arrives in at least two reads that must be
  // joined in order.
  std::string log(70000, '\x5a');
  log[0] = 3;
  Write(sec / "tpm0/binary_bios_measurements", log);
  ASSERT_EQ(Tbsi_Get_TCG_Log(ctx, nullptr, &size), TBS_SUCCESS);
  EXPECT_EQ(size, log.size());
  std::vector<uint8_t> buf(size);
  // One byte short, 69999: the call must fail and still report the 70000 it needs.
  uint32_t small = size - 1;
  EXPECT_EQ(Tbsi_Get_TCG_Log(ctx, buf.data(), &small), TBS_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(small, size);
  ASSERT_EQ(Tbsi_Get_TCG_Log(ctx, buf.data(), &size), TBS_SUCCESS);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), log);
  EXPECT_EQ(Tbsip_Context_Close(ctx), TBS_SUCCESS);

  // A software TPM has no log.
  ::setenv("KLEV_PLATFORM_TPM_DEVICE", tpm_->SocketPath().c_str(), 1);
  // The file written for tpm0 is still in place, so the answer has to come from the socket having
  // no kernel name, not from a missing file.
  ctx = Open();
  EXPECT_EQ(Tbsi_Get_TCG_Log(ctx, nullptr, &size), TBS_E_NO_EVENT_LOG);
  EXPECT_EQ(Tbsip_Context_Close(ctx), TBS_SUCCESS);
}

TEST_F(TbsTest, ContextsAndCommands) {
  // Only four bytes long, so the callee must decide by the version before it looks for flags.
  TBS_CONTEXT_PARAMS v1{TPM_VERSION_12};
  TBS_HCONTEXT ctx = 0;
  EXPECT_EQ(Tbsi_Context_Create(&v1, &ctx), TBS_E_TPM_NOT_FOUND);
  TBS_CONTEXT_PARAMS2 only12{TPM_VERSION_20, TBS_CONTEXT_PARAMS2::kIncludeTPM12};
  EXPECT_EQ(Tbsi_Context_Create(reinterpret_cast<TBS_CONTEXT_PARAMS*>(&only12), &ctx),
            TBS_E_TPM_NOT_FOUND);
  EXPECT_EQ(Tbsi_Context_Create(nullptr, &ctx), TBS_E_BAD_PARAMETER);

  ctx = Open();
  uint8_t rsp[4096];
  uint32_t size = sizeof rsp;
  ASSERT_EQ(Tbsip_Submit_Command(ctx, 0, TBS_COMMAND_PRIORITY_NORMAL, kGetRandom.data(),
                                 static_cast<uint32_t>(kGetRandom.size()), rsp, &size),
            TBS_SUCCESS);
  // Ten bytes of header, a two-byte count and the 16 random bytes: 28.
  EXPECT_EQ(size, 10u + 2 + 16);
  // The last byte of the big-endian response code, which fills bytes 6 to 9.
  EXPECT_EQ(rsp[9], 0);  // success

  size = 20;  // shorter than the answer
  EXPECT_EQ(Tbsip_Submit_Command(ctx, 0, TBS_COMMAND_PRIORITY_NORMAL, kGetRandom.data(),
                                 static_cast<uint32_t>(kGetRandom.size()), rsp, &size),
            TBS_E_INSUFFICIENT_BUFFER);
  // The failed call left size at 20. With the full size restored, the refusals below can only come
  // from the argument each one gets wrong.
  size = sizeof rsp;
  EXPECT_EQ(Tbsip_Submit_Command(ctx, 1, TBS_COMMAND_PRIORITY_NORMAL, kGetRandom.data(),
                                 static_cast<uint32_t>(kGetRandom.size()), rsp, &size),
            TBS_E_BAD_PARAMETER);
  EXPECT_EQ(Tbsip_Submit_Command(ctx, 0, 7, kGetRandom.data(),
                                 static_cast<uint32_t>(kGetRandom.size()), rsp, &size),
            TBS_E_BAD_PARAMETER);
  // A command whose header disagrees with its length.
  EXPECT_EQ(Tbsip_Submit_Command(ctx, 0, TBS_COMMAND_PRIORITY_NORMAL, kGetRandom.data(), 11, rsp,
                                 &size),
            TBS_E_BAD_PARAMETER);
  EXPECT_EQ(Tbsip_Context_Close(ctx), TBS_SUCCESS);
  // The handle left the table with the first close, so both a second close and a command must be
  // told that it is invalid.
  EXPECT_EQ(Tbsip_Context_Close(ctx), TBS_E_INVALID_CONTEXT);
  EXPECT_EQ(Tbsip_Submit_Command(ctx, 0, TBS_COMMAND_PRIORITY_NORMAL, kGetRandom.data(),
                                 static_cast<uint32_t>(kGetRandom.size()), rsp, &size),
            TBS_E_INVALID_CONTEXT);
  EXPECT_EQ(ResultName(TBS_E_TPM_NOT_FOUND), "TBS_E_TPM_NOT_FOUND");
}

// On a shared TPM each context flushes what it left, and only that: an
// object it flushed itself, whose handle the TPM then gave to another
// context, stays with the other.
TEST_F(TbsTest, ClosingFlushesOnlyTheContextsOwnObjects) {
  // Both name the same socket and so share one Domain; only the handle sets keep their objects
  // apart.
  TBS_HCONTEXT a = Open(), b = Open();
  ContextTransport ta(a), tb(b);
  tpm2::Commands ca(ta), cb(tb);

  auto first = ca.CreatePrimary(TPM2_RH_OWNER, tpm2::SRKTemplate());
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // FlushContext returns an error that tests true on failure, hence ASSERT_FALSE.
  ASSERT_FALSE(ca.FlushContext(first->handle));
  auto kept = ca.CreatePrimary(TPM2_RH_OWNER, tpm2::SRKTemplate());  // left loaded
  ASSERT_TRUE(kept.ok()) << kept.error().Message();
  TPM2B_NONCE nonce{};
  nonce.size = 16;
  TPMT_SYM_DEF sym{};
  sym.algorithm = TPM2_ALG_NULL;
  // A session is not a transient object, so TearDown's check would miss a leaked one; it gets its
  // own query below.
  auto session = ca.StartAuthSession(TPM2_RH_NULL, TPM2_RH_NULL, nonce, TPM2_SE_POLICY, sym,
                                     TPM2_ALG_SHA256);  // left open
  ASSERT_TRUE(session.ok()) << session.error().Message();

  auto other = cb.CreatePrimary(TPM2_RH_OWNER, tpm2::SRKTemplate());
  ASSERT_TRUE(other.ok()) << other.error().Message();
  // Between batches the connection is closed: other programs reach the TPM.
  auto seen = tpm_->TransientHandles();
  ASSERT_TRUE(seen.ok()) << seen.error().Message();
  // "kept" and "other": the first key was flushed by its owner, and the two still loaded have
  // outlived the connections that created them.
  EXPECT_EQ(seen->size(), 2u);

  EXPECT_EQ(Tbsip_Context_Close(a), TBS_SUCCESS);
  // Reading the public area works only while the object is loaded, so success shows that closing a
  // left it alone.
  EXPECT_TRUE(cb.ReadPublic(other->handle).ok()) << "context b's object was flushed";
  auto sessions = tpm_->Tool({"tpm2_getcap", "handles-loaded-session"});
  EXPECT_TRUE(sessions.ok());
  // The tool prints each handle in hexadecimal, so output without "0x" means that no session is
  // loaded any more.
  EXPECT_EQ(sessions->find("0x"), std::string::npos) << *sessions;
  // Flushes "other", which nothing else here does; TearDown would report it otherwise.
  EXPECT_EQ(Tbsip_Context_Close(b), TBS_SUCCESS);
}

}  // namespace
}  // namespace klev::tbs

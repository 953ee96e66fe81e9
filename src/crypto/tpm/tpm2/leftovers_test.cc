#include "crypto/tpm/tpm2/leftovers.h"

#include <gtest/gtest.h>

#include <mutex>

#include "crypto/tpm/testing/swtpm.h"
#include "crypto/tpm/tpm2/commands.h"
#include "crypto/tpm/tpm2/tcti.h"

namespace klev::tpm2 {
namespace {

TEST(WithoutResourceManager, Routes) {
  struct Case {
    const char* config;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"swtpm:path=/run/x/sock", true},
                                         {"mssim:host=127.0.0.1,port=2321", true},
                                         {"device:/dev/tpm0", true},
                                         {"device", true},
                                         {"device:/dev/tpmrm0", false},
                                         {"device:/dev/tpmrm1", false},
                                         {"tabrmd", false}})
    EXPECT_EQ(WithoutResourceManager(c.config), c.want) << c.config;
}

TPMT_PUBLIC SigningKey() {
  TPMT_PUBLIC t{};
  t.type = TPM2_ALG_ECC;
  t.nameAlg = TPM2_ALG_SHA256;
  t.objectAttributes = 0x40072;  // an unrestricted signing key
  t.parameters.eccDetail.symmetric.algorithm = TPM2_ALG_NULL;
  t.parameters.eccDetail.scheme.scheme = TPM2_ALG_NULL;
  t.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
  t.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
  return t;
}

// A software TPM (three object slots, no resource manager) and what another
// process left loaded in it.
struct LeftoversTest : ::testing::Test {
  void SetUp() override {
    auto started = tpmtest::Swtpm::Start({.ekCertificates = false});
    ASSERT_TRUE(started.ok()) << started.error().Message();
    tpm = std::move(*started);
  }
  // n keys loaded by tpm2-tools, which leave them loaded as a killed
  // process does.
  void Leave(int n) {
    for (int i = 0; i < n; ++i) {
      auto r = tpm->Tool({"tpm2_createprimary", "-G", "ecc", "-c", (tpm->Dir() / "p.ctx").string()});
      ASSERT_TRUE(r.ok()) << r.error().Message();
    }
  }
  size_t Loaded() {
    auto h = tpm->TransientHandles();
    EXPECT_TRUE(h.ok()) << h.error().Message();
    return h.ok() ? h->size() : 0;
  }
  void Claim() {
    ClaimSoleUse([this](const std::string& line) {
      std::lock_guard lock(mu);
      notes.push_back(line);
    });
  }

  std::unique_ptr<tpmtest::Swtpm> tpm;
  std::mutex mu;
  std::vector<std::string> notes;
};

// A process that has not claimed the TPM (a command run beside the agent)
// flushes nothing of others'.
TEST_F(LeftoversTest, WithoutTheClaimNothingIsFlushed) {
  Leave(3);
  auto t = OpenTCTI(tpm->TCTI());
  ASSERT_TRUE(t.ok()) << t.error().Message();
  Commands cmds(**t);
  auto created = cmds.CreatePrimary(TPM2_RH_OWNER, SigningKey());
  ASSERT_FALSE(created.ok());
  auto* rc = base::As<TPMError>(created.error());
  ASSERT_NE(rc, nullptr) << created.error().Message();
  EXPECT_EQ(rc->Base(), TPM2_RC_OBJECT_MEMORY);
  (*t)->Close();
  EXPECT_EQ(Loaded(), 3u);
}

// The first open after the claim finds the slots full of a dead run's keys
// and its session, and empties them; what this process then loads it
// flushes itself.
TEST_F(LeftoversTest, TheFirstOpenFlushesWhatAnotherRunLeft) {
  Leave(3);
  ASSERT_TRUE(tpm->Tool({"tpm2_startauthsession", "-S", (tpm->Dir() / "s.ctx").string()}).ok());
  Claim();
  auto t = OpenTCTI(tpm->TCTI());
  ASSERT_TRUE(t.ok()) << t.error().Message();
  Commands cmds(**t);
  auto created = cmds.CreatePrimary(TPM2_RH_OWNER, SigningKey());
  ASSERT_TRUE(created.ok()) << created.error().Message();
  EXPECT_FALSE(cmds.FlushContext(created->handle));
  (*t)->Close();
  EXPECT_EQ(Loaded(), 0u);
  auto sessions = tpm->Tool({"tpm2_getcap", "handles-saved-session"});
  ASSERT_TRUE(sessions.ok()) << sessions.error().Message();
  EXPECT_EQ(*sessions, "");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("flushed 3 transient objects and 1 session that another run left in "
                          "the TPM " + tpm->TCTI() + " at the first open"),
            std::string::npos)
      << notes[0];
}

// Short of memory later (another process loaded keys since): the others'
// keys are flushed and the command runs again; this process's own key,
// loaded on an earlier connection, stays.
TEST_F(LeftoversTest, OutOfObjectMemoryFlushesOthersButKeepsOurs) {
  Claim();
  TPM2_HANDLE ours = 0;
  {
    auto t = OpenTCTI(tpm->TCTI());
    ASSERT_TRUE(t.ok()) << t.error().Message();
    Commands cmds(**t);
    auto created = cmds.CreatePrimary(TPM2_RH_OWNER, SigningKey());
    ASSERT_TRUE(created.ok()) << created.error().Message();
    ours = created->handle;
    (*t)->Close();
  }
  Leave(2);
  ASSERT_EQ(Loaded(), 3u);
  auto t = OpenTCTI(tpm->TCTI());
  ASSERT_TRUE(t.ok()) << t.error().Message();
  Commands cmds(**t);
  auto created = cmds.CreatePrimary(TPM2_RH_OWNER, SigningKey());
  ASSERT_TRUE(created.ok()) << created.error().Message();
  EXPECT_TRUE(cmds.ReadPublic(ours).ok());
  EXPECT_FALSE(cmds.FlushContext(created->handle));
  EXPECT_FALSE(cmds.FlushContext(ours));
  (*t)->Close();
  EXPECT_EQ(Loaded(), 0u);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("flushed 2 transient objects and 0 sessions that another run left in "
                          "the TPM " + tpm->TCTI() + " when it ran out of memory"),
            std::string::npos)
      << notes[0];
}

}  // namespace
}  // namespace klev::tpm2

/*
 * Exercises the Commands calls and the TCTI configuration strings in two ways. The SwtpmTest cases
 * open a connection to a running software TPM and check real answers. The ScriptedTest cases queue
 * canned responses or a failure on a ScriptedChannel before making any call, so the queue order
 * must match the order in which Commands sends. That reaches cases such as truncated answers and a
 * small NV buffer.
 */
#include "crypto/tpm/tpm2/commands.h"

#include <gtest/gtest.h>

#include "crypto/tpm/testing/scripted.h"
#include "crypto/tpm/testing/swtpm.h"
#include "crypto/tpm/testing/swtpm_suite.h"
#include "crypto/tpm/tpm2/marshal.h"
#include "crypto/tpm/tpm2/tcti.h"

#include <tss2/tss2_mu.h>

namespace klev::tpm2 {
namespace {

class SwtpmTest : public tpmtest::SwtpmSuite<::testing::Test, false> {
 protected:
};

TEST(TCTIConfigTest, Forms) {
  // An empty setting selects the resource-managed device, while a bare path only gains the
  // "device:" prefix.
  EXPECT_EQ(TCTIConfig(""), "device:/dev/tpmrm0");
  EXPECT_EQ(TCTIConfig("/dev/tpm0"), "device:/dev/tpm0");
  EXPECT_EQ(TCTIConfig("mssim:host=127.0.0.1,port=2321"), "mssim:host=127.0.0.1,port=2321");
  EXPECT_TRUE(IsSocketTCTI("swtpm:path=/x"));
  EXPECT_TRUE(IsSocketTCTI("mssim"));
  EXPECT_FALSE(IsSocketTCTI("device:/dev/tpmrm0"));
}

// A bare path that names a socket must not get the "device:" prefix that /dev/tpm0 gets.
TEST_F(SwtpmTest, SocketPathBecomesSwtpmTCTI) {
  EXPECT_EQ(TCTIConfig(swtpm_->SocketPath().string()), swtpm_->TCTI());
}

TEST_F(SwtpmTest, RandomAndProperties) {
  auto t = OpenTCTI(swtpm_->TCTI());
  ASSERT_TRUE(t.ok()) << t.error().Message();
  Commands tpm(**t);
  auto r = tpm.GetRandom(32);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->size(), 32u);
  // The software TPM answers at most one digest's worth.
  auto big = tpm.GetRandom(100);
  ASSERT_TRUE(big.ok());
  // Asking for too much succeeds with fewer bytes, 64 of the 100 here, so a caller must check the
  // size it got.
  EXPECT_EQ(big->size(), 64u);
  auto manufacturer = tpm.GetProperty(TPM2_PT_MANUFACTURER);
  ASSERT_TRUE(manufacturer.ok()) << manufacturer.error().Message();
  // The property packs four characters, high byte first: 0x49 'I', 0x42 'B', 0x4D 'M', then a
  // zero.
  EXPECT_EQ(*manufacturer, 0x49424D00u);  // IBM
}

TEST_F(SwtpmTest, TPMErrorsCarryTheResponseCode) {
  auto t = OpenTCTI(swtpm_->TCTI());
  ASSERT_TRUE(t.ok());
  Commands tpm(**t);
  auto r = tpm.ReadPublic(0x81000123);
  ASSERT_FALSE(r.ok());
  auto* e = base::As<TPMError>(r.error());
  ASSERT_NE(e, nullptr);
  // The raw code also says which handle was wrong: 0x18B for handle 1. Base() strips that number
  // and leaves 0x08B, TPM2_RC_HANDLE.
  EXPECT_EQ(e->Base(), TPM2_RC_HANDLE);
  EXPECT_NE(r.error().Message().find("handle"), std::string::npos) << r.error().Message();
}

TEST_F(SwtpmTest, PrimaryKeyPublicAreaRoundTrips) {
  auto t = OpenTCTI(swtpm_->TCTI());
  ASSERT_TRUE(t.ok());
  Commands tpm(**t);
  TPMT_PUBLIC tmpl{};
  tmpl.type = TPM2_ALG_ECC;
  tmpl.nameAlg = TPM2_ALG_SHA256;
  tmpl.objectAttributes = 0x40072;  // an unrestricted signing key
  tmpl.parameters.eccDetail.symmetric.algorithm = TPM2_ALG_NULL;
  tmpl.parameters.eccDetail.scheme.scheme = TPM2_ALG_NULL;
  tmpl.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
  tmpl.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
  auto created = tpm.CreatePrimary(TPM2_RH_OWNER, tmpl);
  ASSERT_TRUE(created.ok()) << created.error().Message();
  auto pub = tpm.ReadPublic(created->handle);
  // Flushed before pub is checked, so a failed ReadPublic does not leave the key loaded in the
  // TPM.
  ASSERT_TRUE(tpm.FlushContext(created->handle).ok());
  ASSERT_TRUE(pub.ok());
  auto encoded = MarshalPublic(pub->outPublic.publicArea);
  ASSERT_TRUE(encoded.ok());
  auto decoded = UnmarshalPublic(*encoded);
  ASSERT_TRUE(decoded.ok());
  auto again = MarshalPublic(*decoded);
  // Comparing encodings avoids comparing structs, whose unions and padding may hold bytes that
  // mean nothing.
  EXPECT_EQ(*again, *encoded);
  auto key = PublicKeyOf(*decoded);
  ASSERT_TRUE(key.ok()) << key.error().Message();
  EXPECT_EQ(key->Curve(), "P-256");
  (*t)->Close();
  auto handles = swtpm_->TransientHandles();
  ASSERT_TRUE(handles.ok()) << handles.error().Message();
  EXPECT_TRUE(handles->empty());
}

TEST(ScriptedTest, TransportFailureIsTheError) {
  tpmtest::ScriptedChannel ch;
  ch.Fail(base::New("connection reset"));
  Commands tpm(ch);
  auto r = tpm.GetRandom(8);
  ASSERT_FALSE(r.ok());
  // The text must be the channel's own error, not the TCTI code that tpm2-tss reports because of
  // it.
  EXPECT_EQ(r.error().Message(), "connection reset");
}

TEST(ScriptedTest, MalformedAnswersAreErrors) {
  tpmtest::ScriptedChannel ch;
  ch.Respond(tpmtest::GetRandomResponse(Bytes(8, 0xEE)));
  ch.Respond({0x80, 0x01, 0x00});                  // shorter than a header
  ch.Respond(tpmtest::Response(TSS2_RC_SUCCESS));  // no parameters at all
  Commands tpm(ch);
  ASSERT_TRUE(tpm.GetRandom(8).ok());
  EXPECT_FALSE(tpm.GetRandom(8).ok());
  // Nothing of the earlier answer shows through a short one.
  auto empty = tpm.GetRandom(8);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  // One command per call: the malformed answer caused no retry.
  EXPECT_EQ(ch.Commands().size(), 3u);
}

TEST(ScriptedTest, PropertyWithEmptyAnswer) {
  tpmtest::ScriptedChannel ch;
  ch.Respond(tpmtest::PropertiesResponse(false, {}));
  Commands tpm(ch);
  auto r = tpm.GetProperty(TPM2_PT_MANUFACTURER);
  // A successful answer with an empty list must become an error, not a property value of 0.
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("no value"), std::string::npos);
}

TEST(ScriptedTest, NVReadAllReadsInChunks) {
  tpmtest::ScriptedChannel ch;
  // NV_ReadPublic: 1100 bytes of data.
  TPM2B_NV_PUBLIC pub{};
  pub.nvPublic.nvIndex = 0x01C00002;
  pub.nvPublic.nameAlg = TPM2_ALG_SHA256;
  pub.nvPublic.dataSize = 1100;
  Bytes params(sizeof pub + 64);
  size_t off = 0;
  ASSERT_EQ(Tss2_MU_TPM2B_NV_PUBLIC_Marshal(&pub, params.data(), params.size(), &off), 0u);
  TPM2B_NAME name{};
  name.size = 2;
  // off carries on from the first marshal, so the name lands directly behind the public area.
  ASSERT_EQ(Tss2_MU_TPM2B_NAME_Marshal(&name, params.data(), params.size(), &off), 0u);
  params.resize(off);
  ch.Respond(tpmtest::Response(TSS2_RC_SUCCESS, params));
  ch.Respond(tpmtest::PropertiesResponse(false, {{TPM2_PT_NV_BUFFER_MAX, 512}}));
  // 1100 bytes at no more than 512 a read makes 512 + 512 + 76.
  for (size_t chunk : {512u, 512u, 76u}) {
    // Each answer starts with its length as two big-endian bytes: 512 is 02 00, 76 is 00 4C.
    Bytes data = {static_cast<uint8_t>(chunk >> 8), static_cast<uint8_t>(chunk)};
    data.resize(2 + chunk, 0xAB);
    ch.Respond(tpmtest::Response(TSS2_RC_SUCCESS, data, 1));
  }
  Commands tpm(ch);
  auto all = tpm.NVReadAll(0x01C00002, 0x01C00002);
  ASSERT_TRUE(all.ok()) << all.error().Message();
  EXPECT_EQ(all->size(), 1100u);
  // Nothing left over proves that the buffer size was queried and all three chunks were read.
  EXPECT_EQ(ch.Pending(), 0u);
}

}  // namespace
}  // namespace klev::tpm2

// PKCS#11 calls made directly through p11-kit's client module, for what the
// tools cannot ask: exact buffer sizes and the codes the client hands an
// application.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "p11kit/module_client.h"
#include "p11kit/testserver.h"

namespace klev::p11kit::testing {
namespace module_test {
namespace {

// Runs one server and one loaded client module for the whole suite, and gives each test a session
// of its own on slot 1, so a search or signature left open in one test does not reach the next.
class ModuleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "klev-p11kit-XXXXXX").string();
    // mkdtemp writes the final name over the X characters in place, so dir_ has to be made from
    // the string afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = new std::filesystem::path(tmpl);
    auto s = FixtureServer::Start(*dir_);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = s->release();
    // The address is known once the server runs, and it must be in the environment before Load
    // initialises the module below.
    setenv("P11_KIT_SERVER_ADDRESS", server_->address().c_str(), 1);
    client_ = new ModuleClient();
    ASSERT_EQ(client_->Load(ClientModulePath()), CKR_OK);
  }
  static void TearDownTestSuite() {
    // The client goes first because its destructor still calls C_Finalize, and the directory goes
    // last, once the server is gone. Passing an error_code keeps a failed removal from throwing.
    delete client_;
    delete server_;
    std::error_code ec;
    std::filesystem::remove_all(*dir_, ec);
    delete dir_;
  }

  void SetUp() override {
    ASSERT_EQ((*client_)->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session_),
              CKR_OK);
  }
  void TearDown() override { (*client_)->C_CloseSession(session_); }

  // Looks up one object by label and class; the class is needed because a key and its certificate
  // can share a label. Room for four results lets a duplicate show up as a count other than 1.
  // Returns CK_INVALID_HANDLE if nothing matched.
  CK_OBJECT_HANDLE Find(const char* label, CK_OBJECT_CLASS cls) {
    CK_ATTRIBUTE tmpl[] = {{CKA_LABEL, const_cast<char*>(label), std::strlen(label)},
                           {CKA_CLASS, &cls, sizeof cls}};
    EXPECT_EQ((*client_)->C_FindObjectsInit(session_, tmpl, 2), CKR_OK);
    CK_OBJECT_HANDLE found[4];
    CK_ULONG n = 0;
    EXPECT_EQ((*client_)->C_FindObjects(session_, found, 4, &n), CKR_OK);
    EXPECT_EQ((*client_)->C_FindObjectsFinal(session_), CKR_OK);
    EXPECT_EQ(n, 1u) << label;
    return n ? found[0] : CK_INVALID_HANDLE;
  }

  static inline std::filesystem::path* dir_ = nullptr;
  static inline FixtureServer* server_ = nullptr;
  static inline ModuleClient* client_ = nullptr;
  CK_SESSION_HANDLE session_ = 0;
};

size_t FileSize(const std::filesystem::path& p) { return std::filesystem::file_size(p); }

TEST_F(ModuleTest, AttributeBuffers) {
  CK_OBJECT_HANDLE cert = Find("p256", CKO_CERTIFICATE);
  // The certificate file in the fixture directory gives the expected length, and further down the
  // expected bytes.
  const CK_ULONG der = FileSize(*dir_ / "p256.der");

  // A size query gets the length.
  CK_ATTRIBUTE query = {CKA_VALUE, nullptr, 0};
  EXPECT_EQ((*client_)->C_GetAttributeValue(session_, cert, &query, 1), CKR_OK);
  EXPECT_EQ(query.ulValueLen, der);

  // A short buffer is refused and told the length.
  std::vector<uint8_t> small(10);
  CK_ATTRIBUTE shortBuf = {CKA_VALUE, small.data(), small.size()};
  EXPECT_EQ((*client_)->C_GetAttributeValue(session_, cert, &shortBuf, 1), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(shortBuf.ulValueLen, der);

  // A buffer that fits is filled.
  std::vector<uint8_t> value(der + 5);
  // The buffer is 5 bytes longer than needed, so the call must also lower ulValueLen to the true
  // length.
  CK_ATTRIBUTE fits = {CKA_VALUE, value.data(), value.size()};
  EXPECT_EQ((*client_)->C_GetAttributeValue(session_, cert, &fits, 1), CKR_OK);
  ASSERT_EQ(fits.ulValueLen, der);
  std::ifstream f(*dir_ / "p256.der", std::ios::binary);
  std::vector<uint8_t> want((std::istreambuf_iterator<char>(f)), {});
  // Drops the 5 spare bytes, which are not part of the certificate, before comparing.
  value.resize(der);
  EXPECT_EQ(value, want);

  // Dates.
  CK_DATE start{};
  CK_ATTRIBUTE date = {CKA_START_DATE, &start, sizeof start};
  EXPECT_EQ((*client_)->C_GetAttributeValue(session_, cert, &date, 1), CKR_OK);
  EXPECT_EQ(date.ulValueLen, sizeof(CK_DATE));
  // The year is four characters with no terminator, so the length is given; just the century is
  // compared.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(start.year), 2), "20");

  // Unknown types and private parts.
  CK_ATTRIBUTE unknown = {0x9999, nullptr, 0};
  EXPECT_EQ((*client_)->C_GetAttributeValue(session_, cert, &unknown, 1),
            CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(unknown.ulValueLen, CK_UNAVAILABLE_INFORMATION);
  CK_OBJECT_HANDLE rsa = Find("rsa", CKO_PRIVATE_KEY);
  uint8_t d[512];
  CK_BBOOL sign = CK_FALSE;
  CK_ATTRIBUTE priv[] = {{CKA_PRIVATE_EXPONENT, d, sizeof d}, {CKA_SIGN, &sign, sizeof sign}};
  // The overall code reports the refused private exponent, yet the second attribute is still
  // filled in: sign starts as CK_FALSE and must end as CK_TRUE.
  EXPECT_EQ((*client_)->C_GetAttributeValue(session_, rsa, priv, 2), CKR_ATTRIBUTE_SENSITIVE);
  EXPECT_EQ(priv[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(sign, CK_TRUE);
}

// One C_SignInit serves three C_Sign calls: asking for the length and offering a short buffer do
// not end the operation, so the third call can still sign.
TEST_F(ModuleTest, SignatureBuffers) {
  CK_OBJECT_HANDLE key = Find("p384", CKO_PRIVATE_KEY);
  CK_MECHANISM ecdsa = {CKM_ECDSA, nullptr, 0};
  uint8_t digest[48] = {1, 2, 3};
  ASSERT_EQ((*client_)->C_SignInit(session_, &ecdsa, key), CKR_OK);
  CK_ULONG len = 0;
  EXPECT_EQ((*client_)->C_Sign(session_, digest, sizeof digest, nullptr, &len), CKR_OK);
  // A P-384 signature is two numbers of 48 bytes each, 96 in all.
  EXPECT_EQ(len, 96u);
  uint8_t sig[96];
  len = 10;
  EXPECT_EQ((*client_)->C_Sign(session_, digest, sizeof digest, sig, &len), CKR_BUFFER_TOO_SMALL);
  len = sizeof sig;
  EXPECT_EQ((*client_)->C_Sign(session_, digest, sizeof digest, sig, &len), CKR_OK);
  EXPECT_EQ(len, 96u);

  CK_MECHANISM rsaOnEC = {CKM_RSA_PKCS, nullptr, 0};
  EXPECT_EQ((*client_)->C_SignInit(session_, &rsaOnEC, key), CKR_KEY_TYPE_INCONSISTENT);
  // The sizes of the keys the token holds.
  CK_MECHANISM_INFO info;
  ASSERT_EQ((*client_)->C_GetMechanismInfo(1, CKM_ECDSA, &info), CKR_OK);
  EXPECT_EQ(info.ulMinKeySize, 224u);
  EXPECT_EQ(info.ulMaxKeySize, 521u);
  ASSERT_EQ((*client_)->C_GetMechanismInfo(1, CKM_RSA_PKCS, &info), CKR_OK);
  EXPECT_EQ(info.ulMinKeySize, 2048u);
  EXPECT_EQ(info.ulMaxKeySize, 4096u);
  CK_BYTE random[8];
  EXPECT_EQ((*client_)->C_GenerateRandom(session_, random, sizeof random), CKR_RANDOM_NO_RNG);
}

TEST_F(ModuleTest, TokenInfo) {
  CK_TOKEN_INFO info;
  ASSERT_EQ((*client_)->C_GetTokenInfo(1, &info), CKR_OK);
  // The label field is 32 characters filled with spaces and has no terminator, hence the explicit
  // length; 9 characters and 23 spaces make 32.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 32), "Endpoints" + std::string(23, ' '));
  EXPECT_EQ(info.flags, CKF_WRITE_PROTECTED | CKF_TOKEN_INITIALIZED);
  CK_SESSION_INFO s;
  ASSERT_EQ((*client_)->C_GetSessionInfo(session_, &s), CKR_OK);
  EXPECT_EQ(s.slotID, 1u);
  // The session counts as logged in although C_Login is never called.
  EXPECT_EQ(s.state, CKS_RO_USER_FUNCTIONS);
}

}  // namespace
}  // namespace module_test
}  // namespace klev::p11kit::testing

// Attestation keys on both routes of one software TPM, checked by the
// verifier's AK check, tpm2_makecredential and the key store's records.
#include "crypto/tpm/ak.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/base64.h"
#include "base/hex.h"
#include "crypto/tpm/internal/socket/socket.h"
#include "crypto/tpm/routes_testing.h"
#include "crypto/tpm/testing/scripted.h"

namespace klev::tpm {
namespace {

using testing::Route;
using testing::RouteTest;

class AKTest : public RouteTest {
 protected:
  keys::PublicKey EKPublic() {
    keys::PublicKey ek;
    base::Error err = tpm_->RunAttest(base::Background(), false,
                                      [&](const base::Context&, attest::TPM& t) -> base::Error {
                                        KLEV_ASSIGN_OR_RETURN(auto eks, t.EKs());
                                        if (eks.empty()) return base::New("no EK");
                                        ek = eks.front().Public;
                                        return {};
                                      });
    EXPECT_FALSE(err) << err.Message();
    return ek;
  }

  // A credential for the AK under the EK, made by tpm2-tools without a TPM.
  EncryptedCredential MakeCredential(const attest::AttestationParameters& params,
                                     const Bytes& secret) {
    auto digest = keys::Digest(keys::Hash::kSHA256, params.Public);
    EXPECT_TRUE(digest.ok());
    Bytes name{0x00, 0x0B};
    name.insert(name.end(), digest->begin(), digest->end());
    auto ekFile = Write("ek.pem", testing::PEM(EKPublic()));
    auto secretFile = Write("secret.bin", secret);
    auto out = dir_ / "cred.out";
    auto r =
        tpmtest::Run({"tpm2_makecredential", "--tcti", "none", "-u", ekFile.string(), "-G", "rsa",
                      "-s", secretFile.string(), "-n", base::Hex(name), "-o", out.string()});
    EXPECT_TRUE(r.ok() && r->exitCode == 0) << (r.ok() ? r->err : r.error().Message());
    // The tool's file: magic, version, then TPM2B_ID_OBJECT and
    // TPM2B_ENCRYPTED_SECRET.
    Bytes file = testing::ReadFile(out);
    EncryptedCredential cred;
    size_t pos = 8;
    auto take = [&](Bytes& into) {
      if (pos + 2 > file.size()) return;
      size_t n = static_cast<size_t>(file[pos] << 8 | file[pos + 1]);
      into.assign(file.begin() + static_cast<long>(pos),
                  file.begin() + static_cast<long>(std::min(file.size(), pos + 2 + n)));
      pos += 2 + n;
    };
    take(cred.Credential);
    take(cred.Secret);
    return cred;
  }
};

TEST_P(AKTest, CreateVerifyActivateAndList) {
  auto ak = tpm_->CreateAK(base::Background(), "");
  ASSERT_TRUE(ak.ok()) << ak.error().Message();
  EXPECT_TRUE(std::regex_match((*ak)->Name(), std::regex("[0-9a-f]{10}"))) << (*ak)->Name();
  EXPECT_FALSE((*ak)->MachineKey());
  if (Platform()) {
    EXPECT_TRUE(ProviderHasKey("ak-" + (*ak)->Name(), false));
  }

  auto params = (*ak)->AttestationParameters(base::Background());
  ASSERT_TRUE(params.ok()) << params.error().Message();
  attest::ActivationParameters check{.TPMVersion = attest::TPMVersion::k20,
                                     .EK = EKPublic(),
                                     .AKParameters = *params};
  EXPECT_FALSE(check.checkAKParameters()) << check.checkAKParameters().Message();

  Bytes secret(32);
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(i * 7 + 1);
  auto got = (*ak)->ActivateCredential(base::Background(), MakeCredential(*params, secret));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, secret);

  // The verifier's own challenge comes back too.
  auto challenge = check.Generate();
  ASSERT_TRUE(challenge.ok()) << challenge.error().Message();
  auto again = (*ak)->ActivateCredential(base::Background(), challenge->second);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(*again, challenge->first);

  keys::PublicKey pub = (*ak)->Public();
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub.Type(), keys::KeyType::kRSA);
  EXPECT_EQ(pub.Bits(), 2048);

  // A fresh object reads the record: same blob, no caches.
  auto read = tpm_->GetAK(base::Background(), (*ak)->Name());
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_EQ((*read)->Data(), (*ak)->Data());
  EXPECT_EQ((*read)->CreatedAt(), (*ak)->CreatedAt());
  EXPECT_TRUE((*read)->Public().Equal(pub));
  auto list = tpm_->ListAKs(base::Background());
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]->Name(), (*ak)->Name());

  EXPECT_FALSE(tpm_->DeleteAK(base::Background(), (*ak)->Name()));
  if (Platform()) {
    EXPECT_FALSE(ProviderHasKey("ak-" + (*ak)->Name(), false));
  }
  auto gone = tpm_->GetAK(base::Background(), (*ak)->Name());
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(base::Is(gone.error(), ErrNotFound));
  EXPECT_FALSE(base::Is(gone.error(), storage::ErrNotFound));
  auto handles = swtpm_->TransientHandles();
  ASSERT_TRUE(handles.ok());
  EXPECT_TRUE(handles->empty());
}

TEST_P(AKTest, MachineScope) {
  auto ak = tpm_->CreateAKWithConfig(base::Background(), "m", {.MachineKey = true});
  ASSERT_TRUE(ak.ok()) << ak.error().Message();
  EXPECT_TRUE((*ak)->MachineKey());
  if (Platform()) {
    EXPECT_TRUE(ProviderHasKey("ak-m", true));
    EXPECT_FALSE(ProviderHasKey("ak-m", false));
  }
  auto read = tpm_->GetAK(base::Background(), "m");
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE((*read)->MachineKey());
  EXPECT_TRUE((*read)->Public());
  EXPECT_FALSE(tpm_->DeleteAK(base::Background(), "m"));
}

TEST_P(AKTest, EdgeCases) {
  auto ak = tpm_->CreateAK(base::Background(), "dev");
  ASSERT_TRUE(ak.ok()) << ak.error().Message();

  auto dup = tpm_->CreateAK(base::Background(), "dev");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().Message(), "failed creating AK \"dev\": already exists");
  EXPECT_TRUE(base::Is(dup.error(), ErrExists));
  EXPECT_FALSE(base::Is(dup.error(), storage::ErrExists));

  auto missing = tpm_->GetAK(base::Background(), "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "failed getting AK \"nope\": not found");

  auto byID = tpm_->GetAKByPermanentIdentifier(base::Background(), "id-1");
  ASSERT_FALSE(byID.ok());
  EXPECT_EQ(byID.error(), ErrNotFound);

  EXPECT_TRUE(base::Is(tpm_->DeleteAK(base::Background(), "nope"), ErrNotFound));

  // Two keys name the AK: nothing is deleted. The match is exact.
  ASSERT_FALSE(store_->AddKey({.Name = "k1", .Data = {1}, .AttestedBy = "dev"}));
  ASSERT_FALSE(store_->AddKey({.Name = "k2", .Data = {2}, .AttestedBy = "dev"}));
  ASSERT_FALSE(store_->AddKey({.Name = "k3", .Data = {3}, .AttestedBy = "Dev"}));
  base::Error refused = tpm_->DeleteAK(base::Background(), "dev");
  EXPECT_EQ(refused.Message(),
            "failed deleting AK \"dev\" because 2 key(s) exist that were attested by it");
  EXPECT_TRUE(tpm_->GetAK(base::Background(), "dev").ok());
  if (Platform()) {
    EXPECT_TRUE(ProviderHasKey("ak-dev", false));
  }
  ASSERT_FALSE(store_->DeleteKey("k1"));
  ASSERT_FALSE(store_->DeleteKey("k2"));
  EXPECT_FALSE(tpm_->DeleteAK(base::Background(), "dev"));
}

TEST_P(AKTest, CertificateChainAndPermanentIdentifier) {
  auto ak = tpm_->CreateAK(base::Background(), "dev");
  ASSERT_TRUE(ak.ok()) << ak.error().Message();
  keys::PublicKey pub = (*ak)->Public();
  ASSERT_TRUE(pub);

  base::Error wrong = (*ak)->SetCertificateChain(
      base::Background(), {testing::CertificateFor(testing::NewSoftwareKey(), "id-1")});
  EXPECT_EQ(wrong.Message(), "AK public key does not match the leaf certificate public key");
  auto unchanged = tpm_->GetAK(base::Background(), "dev");
  ASSERT_TRUE(unchanged.ok());
  EXPECT_TRUE((*unchanged)->CertificateChain().empty());

  base::Error nil = (*ak)->SetCertificateChain(base::Background(), {nullptr});
  EXPECT_EQ(nil.Message(), "unexpected type for AK certificate public key: <nil>");

  attest::Certificate leaf = testing::CertificateFor(pub, "id-1");
  attest::Certificate other = testing::CertificateFor(testing::NewSoftwareKey());
  ASSERT_FALSE((*ak)->SetCertificateChain(base::Background(), {leaf, other}));
  EXPECT_EQ((*ak)->Certificate(), leaf);
  EXPECT_TRUE((*ak)->HasValidPermanentIdentifier("id-1"));
  EXPECT_FALSE((*ak)->HasValidPermanentIdentifier("ID-1"));

  auto found = tpm_->GetAKByPermanentIdentifier(base::Background(), "id-1");
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_EQ((*found)->Name(), "dev");
  ASSERT_EQ((*found)->CertificateChain().size(), 2u);
  EXPECT_EQ(X509_cmp((*found)->CertificateChain()[1].get(), other.get()), 0);

  // A leaf without a SAN, then an empty chain that clears without a check.
  ASSERT_FALSE((*ak)->SetCertificateChain(base::Background(), {testing::CertificateFor(pub)}));
  EXPECT_FALSE((*ak)->HasValidPermanentIdentifier("id-1"));
  ASSERT_FALSE((*ak)->SetCertificateChain(base::Background(), {}));
  EXPECT_FALSE((*ak)->HasValidPermanentIdentifier("id-1"));
  EXPECT_EQ((*ak)->Certificate(), nullptr);
  auto cleared = tpm_->GetAK(base::Background(), "dev");
  ASSERT_TRUE(cleared.ok());
  EXPECT_TRUE((*cleared)->CertificateChain().empty());
}

TEST_P(AKTest, JSONAndTimes) {
  auto ak = tpm_->CreateAK(base::Background(), "a<b");
  ASSERT_TRUE(ak.ok()) << ak.error().Message();
  auto json = (*ak)->MarshalJSON();
  ASSERT_TRUE(json.ok());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      *json, m, std::regex(R"re(\{"name":"a\\u003cb","data":"([A-Za-z0-9+/=]+)","createdAt":"([^"]+)"\})re")))
      << *json;
  EXPECT_EQ(m[1].str(), base::Base64Encode((*ak)->Data()));
  auto parsed = base::ParseRFC3339(m[2].str());
  ASSERT_TRUE(parsed.ok());
  // The JSON keeps the fraction that CreatedAt drops.
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(*parsed), (*ak)->CreatedAt());
  EXPECT_NE(m[2].str().find('.'), std::string::npos) << m[2].str();

  ASSERT_FALSE((*ak)->SetCertificateChain(base::Background(),
                                          {testing::CertificateFor((*ak)->Public())}));
  auto withChain = (*ak)->MarshalJSON();
  ASSERT_TRUE(withChain.ok());
  EXPECT_NE(withChain->find(R"re(","chain":[")re"), std::string::npos) << *withChain;

  auto read = tpm_->GetAK(base::Background(), "a<b");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ((*read)->CreatedAt(), (*ak)->CreatedAt());
}

TEST_P(AKTest, BlobsAndTSS2) {
  auto ak = tpm_->CreateAK(base::Background(), "dev");
  ASSERT_TRUE(ak.ok()) << ak.error().Message();
  auto blobs = (*ak)->Blobs(base::Background());
  auto tss2 = (*ak)->ToTSS2(base::Background());
  if (Platform()) {
    ASSERT_FALSE(blobs.ok());
    EXPECT_EQ(blobs.error().Message(), "failed getting AK blobs: not implemented");
    ASSERT_FALSE(tss2.ok());
    EXPECT_EQ(tss2.error().Message(), "failed getting AK blobs: not implemented");
    return;
  }
  ASSERT_TRUE(blobs.ok()) << blobs.error().Message();
  auto again = (*ak)->Blobs(base::Background());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get(), blobs->get());
  auto pub = (*blobs)->Public();
  ASSERT_TRUE(pub.ok());
  ASSERT_EQ(pub->size(), (*blobs)->rawPublic().size() + 2);
  EXPECT_EQ((*pub)[0] << 8 | (*pub)[1], static_cast<int>((*blobs)->rawPublic().size()));
  // tpm2-tools reads the public blob.
  auto pubFile = Write("ak.pub", *pub);
  auto shown = swtpm_->Tool({"tpm2_print", "-t", "TPM2B_PUBLIC", pubFile.string()});
  ASSERT_TRUE(shown.ok()) << shown.error().Message();
  EXPECT_NE(shown->find("rsa"), std::string::npos) << *shown;
  ASSERT_TRUE(tss2.ok()) << tss2.error().Message();
  EXPECT_EQ(tss2->Parent, 0x81000001);
}

// A store that keeps nothing: every write fails.
class RefusingStore final : public storage::TPMStore {
 public:
  explicit RefusingStore(std::shared_ptr<storage::TPMStore> inner) : inner_(std::move(inner)) {}
  base::Error AddAK(const storage::AK&) override { return base::New("disk full"); }
  base::Error AddKey(const storage::Key&) override { return base::New("disk full"); }
  base::Error DeleteAK(const std::string& n) override { return inner_->DeleteAK(n); }
  base::Error DeleteKey(const std::string& n) override { return inner_->DeleteKey(n); }
  base::Result<storage::AK> GetAK(const std::string& n) override { return inner_->GetAK(n); }
  base::Result<storage::Key> GetKey(const std::string& n) override { return inner_->GetKey(n); }
  std::vector<std::string> ListAKNames() override { return inner_->ListAKNames(); }
  base::Result<std::vector<storage::AK>> ListAKs() override { return inner_->ListAKs(); }
  std::vector<std::string> ListKeyNames() override { return inner_->ListKeyNames(); }
  base::Result<std::vector<storage::Key>> ListKeys() override { return inner_->ListKeys(); }
  base::Error Load() override { return inner_->Load(); }
  base::Error Persist() override { return {}; }
  base::Error UpdateAK(const storage::AK& a) override { return inner_->UpdateAK(a); }
  base::Error UpdateKey(const storage::Key& k) override { return inner_->UpdateKey(k); }

 private:
  std::shared_ptr<storage::TPMStore> inner_;
};

TEST_P(AKTest, FailedRecordLeavesNoTPMObjectAndPartialDelete) {
  auto refusing = MustNew({WithStore(std::make_shared<RefusingStore>(store_))});
  auto failed = refusing->CreateAK(base::Background(), "dev");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "failed adding AK \"dev\": disk full");
  if (Platform()) {
    EXPECT_FALSE(ProviderHasKey("ak-dev", false));
  }
  // The name is free again.
  auto ak = tpm_->CreateAK(base::Background(), "dev");
  ASSERT_TRUE(ak.ok()) << ak.error().Message();

  // No store behind the handle.
  auto none = MustNew({});
  auto noStore = none->CreateAK(base::Background(), "x");
  ASSERT_FALSE(noStore.ok());
  EXPECT_EQ(noStore.error().Message(), "failed creating AK \"x\": no storage configured");
  auto noRead = none->GetAK(base::Background(), "x");
  ASSERT_FALSE(noRead.ok());
  EXPECT_EQ(noRead.error().Message(), "failed getting AK \"x\": no storage configured");
  EXPECT_TRUE(base::Is(noRead.error(), ErrNoStorageConfigured));

  if (!Platform()) return;
  // The provider key goes behind the record's back.
  ASSERT_TRUE(DeleteProviderKey("ak-dev", false));
  base::Error partial = tpm_->DeleteAK(base::Background(), "dev");
  ASSERT_TRUE(partial);
  auto* p = base::As<PartialDeleteError>(partial);
  ASSERT_NE(p, nullptr) << partial.Message();
  EXPECT_EQ(p->Name, "dev");
  EXPECT_EQ(partial.Message().rfind("file-store entry \"dev\" removed but TPM deletion failed: ", 0),
            0u)
      << partial.Message();
  EXPECT_NE(partial.Message().find("pcp failed to load key:"), std::string::npos);
  EXPECT_TRUE(base::Is(partial, p->Underlying));
  EXPECT_TRUE(base::Is(tpm_->GetAK(base::Background(), "dev").error(), ErrNotFound));
}

TEST(AKNoTPMTest, GetAKNeedsAnOpenableTPM) {
  tpmtest::NoPlatformTPM none;
  auto t = TPM::New({});
  ASSERT_TRUE(t.ok());
  auto ak = (*t)->GetAK(base::Background(), "x");
  ASSERT_FALSE(ak.ok());
  EXPECT_EQ(ak.error().Message().rfind("failed opening TPM: ", 0), 0u) << ak.error().Message();
}

// A close error comes with the result of an operation that worked; an
// operation's own error wins over it.
TEST(AKCloseTest, CloseErrorComesWithTheResult) {
  auto ch = std::make_shared<tpmtest::ScriptedChannel>();
  ch->SetCloseError(base::New("close failed"));
  auto dir = std::filesystem::temp_directory_path() / ("klev-ak-close-" + std::to_string(getpid()));
  auto store = storage::NewDirstore(dir);
  ASSERT_FALSE(store->AddAK({.Name = "dev", .Data = {1, 2}}));
  auto t = TPM::New({WithCommandChannel(ch), WithStore(store)});
  ASSERT_TRUE(t.ok());
  auto ak = (*t)->GetAK(base::Background(), "dev");
  EXPECT_FALSE(ak.ok());
  ASSERT_TRUE(ak.has_value());
  EXPECT_EQ((*ak)->Name(), "dev");
  EXPECT_EQ(ak.error().Message(), "failed closing attest.TPM: close failed");
  auto missing = (*t)->GetAK(base::Background(), "nope");
  EXPECT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "failed getting AK \"nope\": not found");
  std::filesystem::remove_all(dir);
}

// The parameters are cached in the object: a second call sends nothing to
// the TPM, a fresh object from the store asks again.
TEST(AKCacheTest, AttestationParametersAreCachedPerObject) {
  auto swtpm = tpmtest::Swtpm::Start({.ekCertificates = false});
  ASSERT_TRUE(swtpm.ok()) << swtpm.error().Message();
  auto transport = tpmsocket::New((*swtpm)->TCTI());
  ASSERT_TRUE(transport.ok());
  auto recorder = std::make_shared<tpmtest::RecordingChannel>(
      std::make_shared<tpmsocket::CommandChannelWithoutMeasurementLog>(*transport));
  auto t = TPM::New({WithDeviceName((*swtpm)->TCTI()), WithCommandChannel(recorder),
                     WithStore(storage::NewDirstore((*swtpm)->Dir() / "store"))});
  ASSERT_TRUE(t.ok());
  auto ak = (*t)->CreateAK(base::Background(), "dev");
  ASSERT_TRUE(ak.ok()) << ak.error().Message();
  auto first = (*ak)->AttestationParameters(base::Background());
  ASSERT_TRUE(first.ok()) << first.error().Message();
  recorder->Reset();
  auto second = (*ak)->AttestationParameters(base::Background());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->Public, first->Public);
  EXPECT_TRUE(recorder->Commands().empty());
  auto fresh = (*t)->GetAK(base::Background(), "dev");
  ASSERT_TRUE(fresh.ok());
  auto third = (*fresh)->AttestationParameters(base::Background());
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->Public, first->Public);
  EXPECT_EQ(recorder->Count(TPM2_CC_Load), 1u);
}

TEST(BlobsTest, TPM2ToolsForm) {
  Blobs b({1, 2, 3}, {});
  auto pub = b.Public();
  ASSERT_TRUE(pub.ok());
  EXPECT_EQ(*pub, (Bytes{0, 3, 1, 2, 3}));
  auto priv = b.Private();
  ASSERT_TRUE(priv.ok());
  EXPECT_EQ(*priv, (Bytes{0, 0}));
  Blobs big(Bytes(65536), {});
  EXPECT_EQ(big.Public().error().Message(),
            "failed transforming public blob bytes: blob of 65536 bytes is longer than a TPM2B "
            "holds");
}

TEST(PartialDeleteErrorTest, TextAndUnwrap) {
  base::Error tpmErr = base::New("boom");
  base::Error err = base::MakeError<PartialDeleteError>("k", tpmErr);
  EXPECT_EQ(err.Message(), "file-store entry \"k\" removed but TPM deletion failed: boom");
  EXPECT_TRUE(base::Is(err, tpmErr));
}

INSTANTIATE_TEST_SUITE_P(Routes, AKTest, ::testing::Values(Route::kSocket, Route::kPlatform),
                         testing::RouteName);

}  // namespace
}  // namespace klev::tpm

// The TPM 2.0 command backend against a software TPM, with tpm2-tools and
// openssl as the peers that check what it left in the TPM.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <fstream>

#include "attest/attest.h"
#include "attest/x509/san.h"
#include "base/file.h"
#include "base/hex.h"
#include "crypto/tpm/internal/socket/socket.h"
#include "crypto/tpm/testing/process.h"
#include "crypto/tpm/testing/scripted.h"
#include "crypto/tpm/testing/swtpm.h"
#include "crypto/tpm/testing/swtpm_suite.h"

namespace klev::attest {
namespace {

namespace fs = std::filesystem;

base::Result<std::unique_ptr<TPM>> Open(const tpmtest::Swtpm& swtpm,
                                        std::shared_ptr<CommandChannelTPM20>* channel = nullptr) {
  KLEV_ASSIGN_OR_RETURN(auto transport, tpmsocket::New(swtpm.TCTI()));
  std::shared_ptr<CommandChannelTPM20> ch =
      std::make_shared<tpmsocket::CommandChannelWithoutMeasurementLog>(transport);
  if (channel) {
    ch = std::make_shared<tpmtest::RecordingChannel>(ch);
    *channel = ch;
  }
  OpenConfig config{.CommandChannel = ch};
  return OpenTPM(&config);
}

void WriteFile(const fs::path& path, std::span<const uint8_t> data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes ReadBytes(const fs::path& path) {
  auto text = base::ReadFile(path);
  return text.ok() ? Bytes(text->begin(), text->end()) : Bytes{};
}

// The TPM name of a public area: its name algorithm and the digest of it.
Bytes NameOf(const Bytes& publicArea) {
  auto digest = keys::Digest(keys::Hash::kSHA256, publicArea);
  Bytes name = {0x00, 0x0B};
  name.insert(name.end(), digest->begin(), digest->end());
  return name;
}

class BackendTest : public tpmtest::SwtpmSuite<> {
 protected:
  void SetUp() override {
    auto tpm = Open(*swtpm_);
    ASSERT_TRUE(tpm.ok()) << tpm.error().Message();
    tpm_ = std::move(*tpm);
  }
  void TearDown() override {
    if (tpm_) {
      EXPECT_TRUE(tpm_->Close().ok());
    }
    tpm_.reset();
    // Nothing stays loaded in a TPM that has no resource manager.
    auto handles = swtpm_->TransientHandles();
    ASSERT_TRUE(handles.ok()) << handles.error().Message();
    EXPECT_TRUE(handles->empty()) << handles->size() << " transient handles left";
  }

  std::unique_ptr<AK> NewAK() {
    auto ak = tpm_->NewAK(nullptr);
    EXPECT_TRUE(ak.ok()) << ak.error().Message();
    return ak.ok() ? std::move(*ak) : nullptr;
  }

  std::unique_ptr<TPM> tpm_;
};

TEST_F(BackendTest, Info) {
  auto info = tpm_->Info();
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->Version, attest::TPMVersion::k20);
  EXPECT_EQ(info->Interface, TPMInterface::kCommandChannel);
  EXPECT_EQ(String(info->Manufacturer), "IBM");
  EXPECT_EQ(info->VendorInfo, "SW   TPM");
  EXPECT_EQ(info->FirmwareVersionMajor, 0x2019);
  EXPECT_EQ(info->FirmwareVersionMinor, 0x1023);
  EXPECT_EQ(tpm_->Version(), attest::TPMVersion::k20);
}

TEST_F(BackendTest, EKCertificatesFromNVChainToTheLocalCA) {
  auto eks = tpm_->EKCertificates();
  ASSERT_TRUE(eks.ok()) << eks.error().Message();
  // The software TPM keeps its ECC certificate at an index of its own.
  ASSERT_EQ(eks->size(), 1u);
  const EK& ek = (*eks)[0];
  EXPECT_EQ(ek.handle, 0x81010001u);
  ASSERT_TRUE(ek.Certificate);
  EXPECT_EQ(ek.Public.Type(), keys::KeyType::kRSA);
  EXPECT_EQ(ek.Public.Bits(), 2048);

  fs::path pem = swtpm_->Dir() / "ek.pem";
  FILE* f = fopen(pem.c_str(), "w");
  ASSERT_NE(f, nullptr);
  PEM_write_X509(f, ek.Certificate.get());
  fclose(f);
  auto verify = tpmtest::Run({"openssl", "verify", "-CAfile", swtpm_->RootCACert().string(),
                              "-untrusted", swtpm_->IssuerCert().string(), pem.string()});
  ASSERT_TRUE(verify.ok());
  EXPECT_EQ(verify->exitCode, 0) << verify->out << verify->err;

  // The EK certificate names the TPM in its subject alternative name.
  int index = X509_get_ext_by_NID(ek.Certificate.get(), NID_subject_alt_name, -1);
  ASSERT_GE(index, 0);
  X509_EXTENSION* ext = X509_get_ext(ek.Certificate.get(), index);
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
  attestx509::Extension e{"2.5.29.17", X509_EXTENSION_get_critical(ext) == 1,
                          Bytes(value->data, value->data + value->length)};
  auto san = attestx509::ParseSubjectAltName(e);
  ASSERT_TRUE(san.ok()) << san.error().Message();
  ASSERT_EQ(san->DirectoryNames.size(), 1u);
  bool manufacturer = false;
  for (const auto& attr : san->DirectoryNames[0].Names)
    if (attr.Type == "2.23.133.2.1") manufacturer = attr.Value == "id:00001014";
  EXPECT_TRUE(manufacturer);

  auto all = tpm_->EKs();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_TRUE((*all)[0].Public.Equal(ek.Public));
}

TEST_F(BackendTest, AKCreatesTheSRKAndActivatesACredential) {
  auto ak = NewAK();
  ASSERT_TRUE(ak);
  AttestationParameters params = ak->AttestationParameters();
  auto pub = ParseAKPublic(attest::TPMVersion::k20, params.Public);
  ASSERT_TRUE(pub.ok()) << pub.error().Message();
  EXPECT_EQ(pub->Hash, keys::Hash::kSHA256);
  EXPECT_FALSE(params.CreateData.empty());
  EXPECT_FALSE(params.CreateAttestation.empty());
  EXPECT_FALSE(params.CreateSignature.empty());

  // A credential made by tpm2-tools for the AK's name under the EK.
  fs::path d = swtpm_->Dir();
  ASSERT_TRUE(tpm_->Close().ok());
  ASSERT_TRUE(swtpm_->Tool({"tpm2_readpublic", "-c", "0x81000001"}).ok());
  ASSERT_TRUE(
      swtpm_->Tool({"tpm2_readpublic", "-c", "0x81010001", "-o", (d / "ek.pub").string()}).ok());
  Bytes secret = {'s', 'e', 'c', 'r', 'e', 't', '-', '4', '2'};
  WriteFile(d / "secret", secret);
  std::string name = base::Hex(NameOf(params.Public));
  auto made =
      tpmtest::Run({"tpm2_makecredential", "-T", "none", "-u", (d / "ek.pub").string(), "-s",
                    (d / "secret").string(), "-n", name, "-o", (d / "cred").string()});
  ASSERT_TRUE(made.ok());
  ASSERT_EQ(made->exitCode, 0) << made->err;
  Bytes blob = ReadBytes(d / "cred");
  // Magic, version, then the credential and the secret, each with its size.
  ASSERT_GT(blob.size(), 12u);
  size_t credLen = (blob[8] << 8) | blob[9];
  ASSERT_GE(blob.size(), 10 + credLen + 2);
  EncryptedCredential cred;
  cred.Credential.assign(blob.begin() + 8, blob.begin() + 10 + credLen);
  cred.Secret.assign(blob.begin() + 10 + credLen, blob.end());

  auto tpm = Open(*swtpm_);
  ASSERT_TRUE(tpm.ok());
  tpm_ = std::move(*tpm);
  auto record = ak->Marshal();
  ASSERT_TRUE(record.ok());
  auto loaded = tpm_->LoadAK(*record);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  auto got = (*loaded)->ActivateCredential(*tpm_, cred);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, secret);
  // The loaded AK is closed; the first one was flushed when its TPM closed.
  EXPECT_TRUE((*loaded)->Close(*tpm_).ok());
}

TEST_F(BackendTest, ActivationRefusesMalformedInputBeforeTheTPM) {
  std::shared_ptr<CommandChannelTPM20> ch;
  ASSERT_TRUE(tpm_->Close().ok());
  auto tpm = Open(*swtpm_, &ch);
  ASSERT_TRUE(tpm.ok());
  tpm_ = std::move(*tpm);
  auto ak = NewAK();
  ASSERT_TRUE(ak);
  auto* rec = static_cast<tpmtest::RecordingChannel*>(ch.get());
  size_t before = rec->Commands().size();
  auto r = ak->ActivateCredential(*tpm_, EncryptedCredential{{0x01}, {0x00, 0x01, 0x02}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "malformed credential blob");
  r = ak->ActivateCredential(*tpm_, EncryptedCredential{{0x00, 0x01, 0x02}, {0x01}});
  EXPECT_EQ(r.error().Message(), "malformed encrypted secret");
  EXPECT_EQ(rec->Commands().size(), before);
  EXPECT_TRUE(ak->Close(*tpm_).ok());
}

TEST_F(BackendTest, ApplicationKeysSignAndVerify) {
  auto ak = NewAK();
  ASSERT_TRUE(ak);
  struct Case {
    std::string algorithm;
    int size;
    keys::KeyType type;
    keys::SignerOpts opts;
  };
  const Case cases[] = {
      {"RSA", 2048, keys::KeyType::kRSA, {.hash = keys::Hash::kSHA256}},
      {"RSA",
       2048,
       keys::KeyType::kRSA,
       {.hash = keys::Hash::kSHA256, .pss = true, .salt_length = keys::kPSSSaltLengthAuto}},
      {"RSA",
       2048,
       keys::KeyType::kRSA,
       {.hash = keys::Hash::kSHA256, .pss = true, .salt_length = 32}},
      {"ECDSA", 256, keys::KeyType::kECDSA, {.hash = keys::Hash::kSHA256}},
      {"ECDSA", 384, keys::KeyType::kECDSA, {.hash = keys::Hash::kSHA384}},
      {"ECDSA", 521, keys::KeyType::kECDSA, {.hash = keys::Hash::kSHA512}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.algorithm + " " + std::to_string(c.size));
    KeyConfig config{.Algorithm = c.algorithm, .Size = c.size, .QualifyingData = {1, 2, 3}};
    auto key = tpm_->NewKey(*ak, &config);
    ASSERT_TRUE(key.ok()) << key.error().Message();
    EXPECT_EQ((*key)->Public().Type(), c.type);
    auto signer = (*key)->Private((*key)->Public());
    ASSERT_TRUE(signer.ok()) << signer.error().Message();
    Bytes message = {'h', 'e', 'l', 'l', 'o'};
    auto digest = keys::Digest(c.opts.hash, message);
    auto sig = (*signer)->Sign(*digest, c.opts);
    ASSERT_TRUE(sig.ok()) << sig.error().Message();
    keys::SignerOpts verify = c.opts;
    if (verify.pss) verify.salt_length = keys::kPSSSaltLengthAuto;
    EXPECT_TRUE((*key)->Public().Verify(*digest, *sig, verify).ok());

    // The certification covers the key and the qualifying data.
    CertificationParameters cp = (*key)->CertificationParameters();
    EXPECT_FALSE(cp.CreateAttestation.empty());
    EXPECT_TRUE(cp.CreateData.empty());
    auto again = ak->Recertify(*tpm_, key->get(), nullptr);
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_EQ(again->Public, cp.Public);
    EXPECT_TRUE((*key)->Close().ok());
  }
  EXPECT_TRUE(ak->Close(*tpm_).ok());
}

TEST_F(BackendTest, SigningEdgeCases) {
  auto ak = NewAK();
  ASSERT_TRUE(ak);
  KeyConfig p256{.Algorithm = "ECDSA", .Size = 256};
  auto ec = tpm_->NewKey(*ak, &p256);
  ASSERT_TRUE(ec.ok());
  auto ecSigner = (*ec)->Private((*ec)->Public());
  ASSERT_TRUE(ecSigner.ok());
  // A longer digest is cut to the curve's size; with no hash named the
  // curve's own (SHA-256) is used.
  Bytes digest48(48);
  for (size_t i = 0; i < digest48.size(); ++i) digest48[i] = static_cast<uint8_t>(i);
  auto sig = (*ecSigner)->Sign(digest48, {.hash = keys::Hash::kNone});
  ASSERT_TRUE(sig.ok()) << sig.error().Message();
  EXPECT_TRUE((*ec)
                  ->Public()
                  .Verify(std::span(digest48).first(32), *sig, {.hash = keys::Hash::kNone})
                  .ok());
  auto bad = (*ecSigner)->Sign(digest48, {.hash = keys::Hash::kSHA224});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "incorrect hash algorithm: SHA-224");
  EXPECT_TRUE(base::Is(bad.error(), keys::ErrUnsupportedHash));
  // A software TPM has three object slots: the AK and one key at a time.
  keys::PublicKey ecPublic = (*ec)->Public();
  EXPECT_TRUE((*ec)->Close().ok());

  KeyConfig rsa{.Algorithm = "RSA", .Size = 2048};
  auto rk = tpm_->NewKey(*ak, &rsa);
  ASSERT_TRUE(rk.ok()) << rk.error().Message();
  auto rsaSigner = (*rk)->Private((*rk)->Public());
  Bytes digest32(32, 7);
  auto salt20 =
      (*rsaSigner)->Sign(digest32, {.hash = keys::Hash::kSHA256, .pss = true, .salt_length = 20});
  ASSERT_FALSE(salt20.ok());
  EXPECT_NE(salt20.error().Message().find("PSS salt length 20 is incorrect"), std::string::npos);
  EXPECT_TRUE((*rsaSigner)
                  ->Sign(digest32, {.hash = keys::Hash::kSHA256,
                                    .pss = true,
                                    .salt_length = keys::kPSSSaltLengthEqualsHash})
                  .ok());
  auto noHash = (*rsaSigner)->Sign(digest32, {.hash = keys::Hash::kNone});
  EXPECT_FALSE(noHash.ok());

  // A key's signer accepts a key of its own kind only.
  auto mismatch = (*rk)->Private(ecPublic);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().Message(),
            "incompatible public key types: *ecdsa.PublicKey != *rsa.PublicKey");
  EXPECT_TRUE((*rk)->Close().ok());
  EXPECT_TRUE(ak->Close(*tpm_).ok());
}

TEST_F(BackendTest, KeyConfigurationDefaultsAndErrors) {
  auto ak = NewAK();
  ASSERT_TRUE(ak);
  auto def = tpm_->NewKey(*ak, nullptr);
  ASSERT_TRUE(def.ok()) << def.error().Message();
  EXPECT_EQ((*def)->Public().Curve(), "P-256");
  EXPECT_TRUE((*def)->Close().ok());

  KeyConfig empty;
  auto filled = tpm_->NewKey(*ak, &empty);
  ASSERT_TRUE(filled.ok());
  EXPECT_EQ(empty.Algorithm, "ECDSA");
  EXPECT_EQ(empty.Size, 256);
  EXPECT_TRUE((*filled)->Close().ok());

  struct Case {
    KeyConfig config;
    std::string want;
  };
  const Case cases[] = {
      {{.Algorithm = "", .Size = 2048},
       "cannot create key: incorrect key options: unsupported algorithm type: \"\""},
      {{.Algorithm = "RSA", .Size = 70000},
       "cannot create key: incorrect key options: incorrect size parameter"},
      {{.Algorithm = "ECDSA", .Size = 224},
       "cannot create key: incorrect key options: unsupported key size: 224"},
      {{.Algorithm = "DSA", .Size = 1024},
       "cannot create key: incorrect key options: unsupported algorithm type: \"DSA\""},
  };
  for (Case c : cases) {
    auto key = tpm_->NewKey(*ak, &c.config);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().Message(), c.want);
  }
  EXPECT_TRUE(ak->Close(*tpm_).ok());
}

TEST_F(BackendTest, RecordsLoadBackAndForeignRecordsAreRefused) {
  auto ak = NewAK();
  ASSERT_TRUE(ak);
  KeyConfig config{.Algorithm = "ECDSA", .Size = 384};
  auto key = tpm_->NewKey(*ak, &config);
  ASSERT_TRUE(key.ok());
  auto record = (*key)->Marshal();
  ASSERT_TRUE(record.ok());
  EXPECT_TRUE((*key)->Close().ok());

  auto loaded = tpm_->LoadKey(*record);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  EXPECT_TRUE((*loaded)->Public().Equal((*key)->Public()));
  auto signer = (*loaded)->Private((*loaded)->Public());
  Bytes digest(48, 9);
  // No hash named: P-384 signs with SHA-384.
  auto sig = (*signer)->Sign(digest, {.hash = keys::Hash::kNone});
  ASSERT_TRUE(sig.ok()) << sig.error().Message();
  EXPECT_TRUE((*loaded)->Public().Verify(digest, *sig, {.hash = keys::Hash::kSHA384}).ok());
  auto blobs = (*loaded)->Blobs();
  ASSERT_TRUE(blobs.ok());
  EXPECT_FALSE(blobs->first.empty());
  EXPECT_FALSE(blobs->second.empty());
  EXPECT_TRUE((*loaded)->Close().ok());

  std::string osManaged = R"({"KeyEncoding":1,"TPMVersion":2,"Name":"app-1"})";
  auto bad = tpm_->LoadKey(Bytes(osManaged.begin(), osManaged.end()));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "cannot load signing key: unsupported key encoding: 6f732d6d616e61676564");
  auto badAK = tpm_->LoadAK(Bytes(osManaged.begin(), osManaged.end()));
  EXPECT_EQ(badAK.error().Message(),
            "cannot load attestation key: unsupported key encoding: 6f732d6d616e61676564");
  std::string v12 = R"({"KeyEncoding":2,"TPMVersion":1})";
  auto old = tpm_->LoadAK(Bytes(v12.begin(), v12.end()));
  EXPECT_EQ(
      old.error().Message(),
      "cannot load attestation key: deserializeKey() failed: key for different TPM version: 1");
  // Deleting keeps nothing outside the record, so it never reaches the TPM.
  EXPECT_TRUE(tpm_->DeleteKey(*record).ok());
  EXPECT_TRUE(tpm_->DeleteAK(Bytes{'x'}).ok());
  EXPECT_TRUE(ak->Close(*tpm_).ok());
}

TEST_F(BackendTest, PCRsMatchTheToolsAndQuotesVerify) {
  ASSERT_TRUE(tpm_->Close().ok());
  ASSERT_TRUE(swtpm_->Tool({"tpm2_pcrextend", "16:sha256=" + std::string(64, 'a')}).ok());
  auto pcr16 =
      swtpm_->Tool({"tpm2_pcrread", "sha256:16", "-o", (swtpm_->Dir() / "pcr16").string()});
  ASSERT_TRUE(pcr16.ok()) << pcr16.error().Message();
  auto tpm = Open(*swtpm_);
  ASSERT_TRUE(tpm.ok());
  tpm_ = std::move(*tpm);

  auto pcrs = tpm_->PCRs(HashAlg::kSHA256);
  ASSERT_TRUE(pcrs.ok()) << pcrs.error().Message();
  ASSERT_EQ(pcrs->size(), 24u);
  EXPECT_EQ((*pcrs)[16].Index, 16);
  EXPECT_EQ((*pcrs)[16].DigestAlg, keys::Hash::kSHA256);
  EXPECT_EQ((*pcrs)[16].Digest, ReadBytes(swtpm_->Dir() / "pcr16"));
  auto sha1 = tpm_->PCRs(HashAlg::kSHA1);
  ASSERT_TRUE(sha1.ok());
  EXPECT_EQ((*sha1)[0].Digest.size(), 20u);

  auto ak = NewAK();
  ASSERT_TRUE(ak);
  Bytes nonce = {1, 2, 3, 4, 5, 6, 7, 8};
  PlatformAttestConfig config{.EventLog = Bytes{}};
  auto platform = tpm_->AttestPlatform(*ak, nonce, &config);
  ASSERT_TRUE(platform.ok()) << platform.error().Message();
  EXPECT_EQ(platform->Quotes.size(), 2u);
  EXPECT_EQ(platform->PCRs.size(), 48u);

  auto pub = ParseAKPublic(attest::TPMVersion::k20, ak->AttestationParameters().Public);
  ASSERT_TRUE(pub.ok());
  auto quote = ak->QuotePCRs(*tpm_, nonce, HashAlg::kSHA256, {0, 1, 2, 3, 4, 5, 6, 7});
  ASSERT_TRUE(quote.ok()) << quote.error().Message();
  std::vector<PCR> given(pcrs->begin(), pcrs->begin() + 8);
  given.insert(given.end(), sha1->begin(), sha1->begin() + 8);
  ASSERT_TRUE(pub->Verify(*quote, given, nonce).ok());
  for (const PCR& p : given) EXPECT_EQ(p.QuoteVerified(), p.DigestAlg == keys::Hash::kSHA256);

  std::vector<PCR> missing5 = given;
  missing5.erase(missing5.begin() + 5);
  EXPECT_EQ(pub->Verify(*quote, missing5, nonce).Message(),
            "quote was over PCR 5 which wasn't provided");
  std::vector<PCR> extra = given;
  extra.push_back((*pcrs)[9]);
  EXPECT_EQ(pub->Verify(*quote, extra, nonce).Message(),
            "provided PCR 9 was not included in quote");
  std::vector<PCR> changed = given;
  changed[3].Digest[0] ^= 1;
  EXPECT_EQ(pub->Verify(*quote, changed, nonce).Message(),
            "quote digest didn't match pcrs provided");
  EXPECT_EQ(pub->Verify(*quote, given, Bytes{1, 2}).Message(),
            "nonce = []byte{0x1, 0x2, 0x3, 0x4, 0x5, 0x6, 0x7, 0x8}, want []byte{0x1, 0x2}");
  EXPECT_FALSE(ak->QuotePCRs(*tpm_, nonce, HashAlg::kSHA256, {24}).ok());
  EXPECT_TRUE(ak->Close(*tpm_).ok());
}

TEST_F(BackendTest, CloseFlushesWhatWasLeftLoaded) {
  auto ak = NewAK();
  ASSERT_TRUE(ak);
  auto key = tpm_->NewKey(*ak, nullptr);
  ASSERT_TRUE(key.ok());
  // Neither is closed: closing the TPM flushes both (TearDown checks).
  ASSERT_TRUE(tpm_->Close().ok());
  EXPECT_FALSE((*key)->Private((*key)->Public()).value()->Sign(Bytes(32), {}).ok());
  tpm_.reset();
}

// A TPM manufactured without EK certificates and with the SHA-256 bank
// only.
class BareBackendTest : public BackendTest {
 protected:
  static void SetUpTestSuite() {
    auto tpm = tpmtest::Swtpm::Start({.ekCertificates = false, .pcrBanks = "sha256"});
    ASSERT_TRUE(tpm.ok()) << tpm.error().Message();
    swtpm_ = std::move(*tpm).release();
  }
};

TEST_F(BareBackendTest, EKFromTheTemplate) {
  auto certs = tpm_->EKCertificates();
  ASSERT_TRUE(certs.ok());
  EXPECT_TRUE(certs->empty());
  auto eks = tpm_->EKs();
  ASSERT_TRUE(eks.ok()) << eks.error().Message();
  ASSERT_EQ(eks->size(), 1u);
  EXPECT_FALSE((*eks)[0].Certificate);
  EXPECT_EQ((*eks)[0].handle, 0x81010001u);
  EXPECT_TRUE((*eks)[0].CertificateURL.empty());

  // tpm2-tools makes the same EK from the TCG template.
  ASSERT_TRUE(tpm_->Close().ok());
  fs::path pem = swtpm_->Dir() / "ek-tools.pem";
  auto made = swtpm_->Tool({"tpm2_createek", "-c", (swtpm_->Dir() / "ek.ctx").string(), "-G", "rsa",
                            "-u", pem.string(), "-f", "pem"});
  ASSERT_TRUE(made.ok()) << made.error().Message();
  // The tool leaves its EK loaded when it saves the context to a file.
  ASSERT_TRUE(swtpm_->Tool({"tpm2_flushcontext", "-t"}).ok());
  auto text = base::ReadFile(pem);
  ASSERT_TRUE(text.ok());
  BIO* bio = BIO_new_mem_buf(text->data(), static_cast<int>(text->size()));
  EVP_PKEY* k = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(k, nullptr);
  EXPECT_TRUE(keys::PublicKey::FromEVP(k).Equal((*eks)[0].Public));
  EVP_PKEY_free(k);
  tpm_.reset();
}

TEST_F(BareBackendTest, OnlyTheSHA256BankIsAttested) {
  auto ak = NewAK();
  ASSERT_TRUE(ak);
  PlatformAttestConfig config{.EventLog = Bytes{}};
  auto platform = tpm_->AttestPlatform(*ak, Bytes{9, 9}, &config);
  ASSERT_TRUE(platform.ok()) << platform.error().Message();
  ASSERT_EQ(platform->Quotes.size(), 1u);
  ASSERT_EQ(platform->PCRs.size(), 24u);
  EXPECT_EQ(platform->PCRs[0].DigestAlg, keys::Hash::kSHA256);
  EXPECT_TRUE(ak->Close(*tpm_).ok());
}

TEST_F(BareBackendTest, ECCCertificateAndEKNonce) {
  ASSERT_TRUE(tpm_->Close().ok());
  tpm_.reset();
  // A certificate at the ECC EK index and a nonce for the RSA EK template.
  fs::path d = swtpm_->Dir();
  auto cert =
      tpmtest::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=ecc ek", "-keyout",
                    (d / "ecc.key").string(), "-outform", "DER", "-out", (d / "ecc.der").string()});
  ASSERT_TRUE(cert.ok() && cert->exitCode == 0) << (cert.ok() ? cert->err : "");
  Bytes der = ReadBytes(d / "ecc.der");
  ASSERT_TRUE(swtpm_
                  ->Tool({"tpm2_nvdefine", "-C", "o", "-s", std::to_string(der.size()), "-a",
                          "ownerread|ownerwrite|authread|authwrite", "0x01C0000A"})
                  .ok());
  ASSERT_TRUE(
      swtpm_->Tool({"tpm2_nvwrite", "-C", "o", "-i", (d / "ecc.der").string(), "0x01C0000A"}).ok());
  WriteFile(d / "nonce", Bytes(16, 0x5A));
  ASSERT_TRUE(swtpm_
                  ->Tool({"tpm2_nvdefine", "-C", "o", "-s", "16", "-a",
                          "ownerread|ownerwrite|authread|authwrite", "0x01C00003"})
                  .ok());
  ASSERT_TRUE(
      swtpm_->Tool({"tpm2_nvwrite", "-C", "o", "-i", (d / "nonce").string(), "0x01C00003"}).ok());

  std::shared_ptr<CommandChannelTPM20> ch;
  auto tpm = Open(*swtpm_, &ch);
  ASSERT_TRUE(tpm.ok());
  tpm_ = std::move(*tpm);
  auto certs = tpm_->EKCertificates();
  ASSERT_TRUE(certs.ok());
  ASSERT_EQ(certs->size(), 1u);
  EXPECT_EQ((*certs)[0].handle, 0x81010002u);
  EXPECT_EQ((*certs)[0].Public.Type(), keys::KeyType::kECDSA);

  auto* rec = static_cast<tpmtest::RecordingChannel*>(ch.get());
  rec->Reset();
  auto first = tpm_->EKs();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].Public.Type(), keys::KeyType::kRSA);
  size_t nvReads = rec->Count(TPM2_CC_NV_Read);
  // The template is chosen once: a second call reads only the certificate
  // index again.
  auto second = tpm_->EKs();
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE((*second)[0].Public.Equal((*first)[0].Public));
  EXPECT_EQ(rec->Count(TPM2_CC_NV_Read), nvReads);

  // Without the nonce the template gives another key.
  ASSERT_TRUE(tpm_->Close().ok());
  tpm_.reset();
  ASSERT_TRUE(swtpm_->Tool({"tpm2_nvundefine", "-C", "o", "0x01C00003"}).ok());
  auto plain = Open(*swtpm_);
  ASSERT_TRUE(plain.ok());
  auto other = (*plain)->EKs();
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE((*other)[0].Public.Equal((*first)[0].Public));
  ASSERT_TRUE((*plain)->Close().ok());
}

// An EK nonce index that holds no bytes leaves the template as it is.
TEST_F(BareBackendTest, EmptyEKNonceIsNoNonce) {
  auto plain = tpm_->EKs();
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  ASSERT_TRUE(tpm_->Close().ok());
  tpm_.reset();
  ASSERT_TRUE(swtpm_
                  ->Tool({"tpm2_nvdefine", "-C", "o", "-s", "0", "-a",
                          "ownerread|ownerwrite|authread|authwrite", "0x01C00003"})
                  .ok());
  auto tpm = Open(*swtpm_);
  ASSERT_TRUE(tpm.ok());
  auto eks = (*tpm)->EKs();
  ASSERT_TRUE(eks.ok()) << eks.error().Message();
  ASSERT_EQ(eks->size(), 1u);
  EXPECT_TRUE((*eks)[0].Public.Equal((*plain)[0].Public));
  ASSERT_TRUE((*tpm)->Close().ok());
  ASSERT_TRUE(swtpm_->Tool({"tpm2_nvundefine", "-C", "o", "0x01C00003"}).ok());
}

TEST_F(BareBackendTest, ActivationPersistsTheEK) {
  auto ak = NewAK();
  ASSERT_TRUE(ak);
  // Nothing to decrypt: the point is the EK that activation makes.
  auto r = ak->ActivateCredential(*tpm_, EncryptedCredential{{0, 2, 1, 1}, {0, 2, 1, 1}});
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(ak->Close(*tpm_).ok());
  ASSERT_TRUE(tpm_->Close().ok());
  tpm_.reset();
  EXPECT_TRUE(swtpm_->Tool({"tpm2_readpublic", "-c", "0x81010001"}).ok());
  EXPECT_TRUE(swtpm_->Tool({"tpm2_readpublic", "-c", "0x81000001"}).ok());
}

}  // namespace
}  // namespace klev::attest

namespace klev::attest {
namespace {

// The local exchange of the diagnostics: a challenge for this TPM's own AK
// and EK, answered by the AK; a key certified by the AK, checked and
// challenged.
TEST_F(BackendTest, LocalChallengesForOwnAKAndKey) {
  auto eks = tpm_->EKs();
  ASSERT_TRUE(eks.ok()) << eks.error().Message();
  ASSERT_FALSE(eks->empty());
  auto ak = tpm_->NewAK(nullptr);
  ASSERT_TRUE(ak.ok()) << ak.error().Message();
  ActivationParameters params{.TPMVersion = TPMVersion::k20,
                              .EK = (*eks)[0].Public,
                              .AKParameters = (*ak)->AttestationParameters()};
  auto made = params.Generate();
  ASSERT_TRUE(made.ok()) << made.error().Message();
  auto got = (*ak)->ActivateCredential(*tpm_, made->second);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, made->first);

  auto key = tpm_->NewKey(**ak, nullptr);
  ASSERT_TRUE(key.ok()) << key.error().Message();
  auto akPub = ParseAKPublic(TPMVersion::k20, params.AKParameters.Public);
  ASSERT_TRUE(akPub.ok());
  VerifyOpts verify{.Public = akPub->Public, .Hash = akPub->Hash};
  CertificationParameters cert = (*key)->CertificationParameters();
  EXPECT_FALSE(cert.Verify(verify)) << cert.Verify(verify).Message();
  auto name = keys::Digest(keys::Hash::kSHA256, params.AKParameters.Public);
  auto challenge = cert.Generate(
      nullptr, verify,
      ActivateOpts{.EK = (*eks)[0].Public,
                   .VerifierKeyNameDigest = NameDigest{.Alg = TPM2_ALG_SHA256, .Value = *name}});
  ASSERT_TRUE(challenge.ok()) << challenge.error().Message();
  auto answer = (*ak)->ActivateCredential(*tpm_, challenge->second);
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  EXPECT_EQ(*answer, challenge->first);
  EXPECT_TRUE((*key)->Close().ok());
  EXPECT_TRUE((*ak)->Close(*tpm_).ok());
}

}  // namespace
}  // namespace klev::attest

// The platform backend end to end: a software TPM behind the TPM services,
// the Platform Crypto Provider's keys in a test folder, and tpm2-tools and
// openssl as the peers that check its work.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>

#include "attest/attest.h"
#include "attest/internal.h"
#include "attest/windows_tpm.h"
#include "attest/wrapped_tpm20.h"
#include "base/file.h"
#include "base/format.h"
#include "base/hex.h"
#include "crypto/tpm/testing/platform.h"
#include "crypto/tpm/testing/process.h"
#include "crypto/tpm/testing/swtpm.h"
#include "crypto/tpm/testing/swtpm_suite.h"

namespace klev::attest {
namespace {

namespace fs = std::filesystem;

void WriteFile(const fs::path& path, std::span<const uint8_t> data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Empty on a read failure as well as for an empty file, so callers check the size before they
// index.
Bytes ReadBytes(const fs::path& path) {
  auto text = base::ReadFile(path);
  return text.ok() ? Bytes(text->begin(), text->end()) : Bytes{};
}

void WritePEM(const fs::path& path, const keys::PublicKey& pub) {
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  PEM_write_PUBKEY(f, pub.get());
  fclose(f);
}

bool Contains(const std::string& s, std::string_view part) {
  return s.find(part) != std::string::npos;
}

// Each test runs against the suite's software TPM with a folder of its own for the platform
// environment. That environment must stand before the TPM is opened and stay until it is closed. A
// test has to end with no transient object left in the TPM, which TearDown checks.
class PlatformBackendTest : public tpmtest::SwtpmSuite<> {
 protected:
  void SetUp() override {
    // Counts across the tests of the process, giving case-1, case-2 and so on, so that one test
    // does not meet another's files.
    static int n = 0;
    dir_ = swtpm_->Dir() / ("case-" + std::to_string(++n));
    env_ = std::make_unique<tpmtest::PlatformEnvironment>(*swtpm_, dir_);
    Reopen(false);
  }
  void TearDown() override {
    // CloseForTools leaves tpm_ null. Objects that a test left open are covered by this close, so
    // a handle still listed below is one the backend did not free.
    if (tpm_) {
      EXPECT_TRUE(tpm_->Close().ok());
    }
    tpm_.reset();
    env_.reset();
    auto handles = swtpm_->TransientHandles();
    ASSERT_TRUE(handles.ok()) << handles.error().Message();
    EXPECT_TRUE(handles->empty()) << handles->size() << " transient handles left";
  }

  void Reopen(bool machineKey) {
    // A test may have closed the TPM already, so a second Close has to succeed. Records stay
    // usable across the reopening, but backend() must be called anew.
    if (tpm_) {
      EXPECT_TRUE(tpm_->Close().ok());
    }
    OpenConfig config{.MachineKey = machineKey};
    auto tpm = OpenTPM(&config);
    ASSERT_TRUE(tpm.ok()) << tpm.error().Message();
    tpm_ = std::move(*tpm);
  }

  // Closes the TPM so that a tool may use it.
  void CloseForTools() {
    // No TPM is open afterwards; a test that goes on with the backend has to call Reopen.
    ASSERT_TRUE(tpm_->Close().ok());
    tpm_.reset();
  }

  windowsTPM& backend() { return *dynamic_cast<windowsTPM*>(tpm_->backend()); }

  // Null on failure, so callers assert the result before using it. The empty default name makes
  // the backend generate one.
  std::unique_ptr<AK> NewAK(const std::string& name = "") {
    AKConfig config{.Name = name};
    auto ak = tpm_->NewAK(&config);
    EXPECT_TRUE(ak.ok()) << ak.error().Message();
    return ak.ok() ? std::move(*ak) : nullptr;
  }

  // Members are destroyed in reverse order, so the TPM goes before the environment it talks to, as
  // in TearDown.
  fs::path dir_;
  std::unique_ptr<tpmtest::PlatformEnvironment> env_;
  std::unique_ptr<TPM> tpm_;
};

TEST_F(PlatformBackendTest, InfoAndEKCertificates) {
  ASSERT_NE(dynamic_cast<windowsTPM*>(tpm_->backend()), nullptr);
  auto info = tpm_->Info();
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->Version, attest::TPMVersion::k20);
  EXPECT_EQ(info->Interface, TPMInterface::kKernelManaged);
  EXPECT_EQ(String(info->Manufacturer), "IBM");
  EXPECT_EQ(info->VendorInfo, "SW   TPM");
  EXPECT_EQ(info->FirmwareVersionMajor, 0x2019);

  auto certs = tpm_->EKCertificates();
  ASSERT_TRUE(certs.ok()) << certs.error().Message();
  // The RSA certificate first, then the ECC one.
  ASSERT_EQ(certs->size(), 2u);
  EXPECT_EQ((*certs)[0].Public.Type(), keys::KeyType::kRSA);
  EXPECT_EQ((*certs)[1].Public.Type(), keys::KeyType::kECDSA);
  for (const EK& ek : *certs) {
    EXPECT_EQ(ek.handle, 0u);
    EXPECT_TRUE(ek.CertificateURL.empty());
    fs::path pem = dir_ / "ek.pem";
    FILE* f = fopen(pem.c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_X509(f, ek.Certificate.get());
    fclose(f);
    // openssl builds the chain from the EK certificate over the issuer, offered as an
    // intermediate, to the root; exit code 0 means that it holds.
    auto verify = tpmtest::Run({"openssl", "verify", "-CAfile", swtpm_->RootCACert().string(),
                                "-untrusted", swtpm_->IssuerCert().string(), pem.string()});
    ASSERT_TRUE(verify.ok());
    EXPECT_EQ(verify->exitCode, 0) << verify->out << verify->err;
  }
  // With certificates present eks returns those, so the count is the same and the fallback to the
  // bare public key is not taken.
  auto eks = tpm_->EKs();
  ASSERT_TRUE(eks.ok());
  ASSERT_EQ(eks->size(), 2u);
  // The provider's EK public key is the key of the RSA certificate.
  auto pub = backend().ekPub();
  ASSERT_TRUE(pub.ok()) << pub.error().Message();
  EXPECT_TRUE(pub->Equal((*certs)[0].Public));
}

TEST_F(PlatformBackendTest, AKPassesTheVerifierAndActivatesCredentials) {
  auto ak = NewAK();
  ASSERT_TRUE(ak);
  AttestationParameters params = ak->AttestationParameters();
  EXPECT_FALSE(params.UseTCSDActivationFormat);
  auto pub = ParseAKPublic(attest::TPMVersion::k20, params.Public);
  ASSERT_TRUE(pub.ok()) << pub.error().Message();
  // SHA-1 is the digest the provider's AK signs with; the certification and quote tests rely on
  // it.
  EXPECT_EQ(pub->Hash, keys::Hash::kSHA1);

  auto eks = tpm_->EKs();
  ASSERT_TRUE(eks.ok());
  ActivationParameters ap{
      .TPMVersion = TPMVersion::k20, .EK = (*eks)[0].Public, .AKParameters = params};
  EXPECT_FALSE(ap.checkAKParameters()) << ap.checkAKParameters().Message();
  // Generate gives a pair, the secret in first and its encrypted form in second. Activation must
  // turn the second back into the first.
  auto made = ap.Generate();
  ASSERT_TRUE(made.ok()) << made.error().Message();
  auto got = ak->ActivateCredential(*tpm_, made->second);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, made->first);

  // A credential made by tpm2-tools for the AK's name under the EK.
  auto record = ak->Marshal();
  ASSERT_TRUE(record.ok());
  // The record is enough to find the AK later, so both the object and the TPM are closed to let
  // the tools in.
  EXPECT_TRUE(ak->Close(*tpm_).ok());
  CloseForTools();
  ASSERT_TRUE(
      swtpm_->Tool({"tpm2_readpublic", "-c", "0x81010001", "-o", (dir_ / "ek.pub").string()}).ok());
  Bytes secret = {'p', 'l', 'a', 't', 'f', 'o', 'r', 'm'};
  WriteFile(dir_ / "secret", secret);
  auto digest = keys::Digest(keys::Hash::kSHA256, params.Public);
  // A TPM 2.0 name is the identifier of the hash, 000b for SHA-256, followed by that hash of the
  // public area: 2 + 32 bytes, 68 hex digits.
  std::string name = "000b" + base::Hex(*digest);
  auto cred =
      tpmtest::Run({"tpm2_makecredential", "--tcti", "none", "-u", (dir_ / "ek.pub").string(), "-s",
                    (dir_ / "secret").string(), "-n", name, "-o", (dir_ / "cred").string()});
  ASSERT_TRUE(cred.ok());
  ASSERT_EQ(cred->exitCode, 0) << cred->err;
  Bytes blob = ReadBytes(dir_ / "cred");
  // The tool's file starts with eight bytes of its own. Then come two structures, each led by a
  // two-byte big-endian length that stays with it. With a credential length of 44, Credential
  // takes bytes 8 to 53 and Secret the rest from 54. The two size checks keep the indexing inside
  // the file.
  ASSERT_GT(blob.size(), 12u);
  size_t credLen = (blob[8] << 8) | blob[9];
  ASSERT_GE(blob.size(), 10 + credLen + 2);
  EncryptedCredential ec;
  ec.Credential.assign(blob.begin() + 8, blob.begin() + 10 + credLen);
  ec.Secret.assign(blob.begin() + 10 + credLen, blob.end());

  Reopen(false);
  auto loaded = tpm_->LoadAK(*record);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  auto again = (*loaded)->ActivateCredential(*tpm_, ec);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(*again, secret);
  EXPECT_TRUE((*loaded)->Close(*tpm_).ok());
}

TEST_F(PlatformBackendTest, KeysAreCertifiedBySHA1AndSignForOpenSSL) {
  auto ak = NewAK();
  ASSERT_TRUE(ak);
  auto akPub = ParseAKPublic(attest::TPMVersion::k20, ak->AttestationParameters().Public);
  ASSERT_TRUE(akPub.ok());
  Bytes message = {'s', 'i', 'g', 'n', ' ', 'm', 'e'};
  WriteFile(dir_ / "data", message);

  struct Case {
    std::string algorithm;
    int size;
    keys::SignerOpts opts;
    std::string dgst;
  };
  // Two curve sizes, and RSA with either padding. The digest option must match opts.hash, as
  // openssl hashes the data file itself while the key gets a finished digest. The PSS salt of 32
  // bytes is repeated in the options passed below.
  const Case cases[] = {
      {"ECDSA", 256, {.hash = keys::Hash::kSHA256}, "-sha256"},
      {"ECDSA", 384, {.hash = keys::Hash::kSHA384}, "-sha384"},
      {"RSA", 2048, {.hash = keys::Hash::kSHA256}, "-sha256"},
      {"RSA", 2048, {.hash = keys::Hash::kSHA256, .pss = true, .salt_length = 32}, "-sha256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.algorithm + " " + std::to_string(c.size) + (c.opts.pss ? " pss" : ""));
    KeyConfig config{.Algorithm = c.algorithm, .Size = c.size, .QualifyingData = {7, 7, 7}};
    auto key = tpm_->NewKey(*ak, &config);
    ASSERT_TRUE(key.ok()) << key.error().Message();
    CertificationParameters cp = (*key)->CertificationParameters();
    // newKey passes on empty creation data; the proof of origin is the AK's certification.
    EXPECT_TRUE(cp.CreateData.empty());
    // Verify returns an Error, which is false when the check passed.
    base::Error verified =
        cp.Verify(VerifyOpts{.Public = akPub->Public, .Hash = keys::Hash::kSHA1});
    EXPECT_FALSE(verified) << verified.Message();
    // Not under another digest: the AK signs with SHA-1.
    EXPECT_TRUE(cp.Verify(VerifyOpts{.Public = akPub->Public, .Hash = keys::Hash::kSHA256}));

    auto signer = (*key)->Private((*key)->Public());
    ASSERT_TRUE(signer.ok());
    auto digest = keys::Digest(c.opts.hash, message);
    auto sig = (*signer)->Sign(*digest, c.opts);
    ASSERT_TRUE(sig.ok()) << sig.error().Message();
    WritePEM(dir_ / "key.pem", (*key)->Public());
    WriteFile(dir_ / "sig", *sig);
    std::vector<std::string> argv = {"openssl",
                                     "dgst",
                                     c.dgst,
                                     "-verify",
                                     (dir_ / "key.pem").string(),
                                     "-signature",
                                     (dir_ / "sig").string()};
    if (c.opts.pss)
      argv.insert(argv.end(), {"-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:32"});
    argv.push_back((dir_ / "data").string());
    auto check = tpmtest::Run(argv);
    ASSERT_TRUE(check.ok());
    EXPECT_EQ(check->exitCode, 0) << check->out << check->err;

    // The record names the provider key; loading it signs the same way.
    auto record = (*key)->Marshal();
    ASSERT_TRUE(record.ok());
    std::string text(record->begin(), record->end());
    EXPECT_TRUE(Contains(text, R"("KeyEncoding":1)")) << text;
    EXPECT_TRUE(Contains(text, R"("TPMVersion":2)")) << text;
    EXPECT_TRUE(Contains(text, R"("KeyBlob":null)")) << text;
    EXPECT_TRUE(Contains(text, R"("Name":"app-)")) << text;
    // The key stays persisted after its object is closed, and the closed object still answers
    // Public for the comparison below.
    EXPECT_TRUE((*key)->Close().ok());
    auto loaded = tpm_->LoadKey(*record);
    ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
    EXPECT_TRUE((*loaded)->Public().Equal((*key)->Public()));
    auto s2 = (*(*loaded)->Private((*loaded)->Public()))->Sign(*digest, c.opts);
    ASSERT_TRUE(s2.ok()) << s2.error().Message();
    // ECDSA signatures normally differ from one signing to the next, so the second is verified,
    // not compared with the first.
    EXPECT_FALSE((*loaded)->Public().Verify(*digest, *s2, c.opts));
    EXPECT_TRUE((*loaded)->Close().ok());
    EXPECT_TRUE(tpm_->DeleteKey(*record).ok());
  }
  EXPECT_TRUE(ak->Close(*tpm_).ok());
}

TEST_F(PlatformBackendTest, QuotesVerifyHereAndWithTpm2CheckQuote) {
  auto ak = NewAK();
  ASSERT_TRUE(ak);
  auto akPub = ParseAKPublic(attest::TPMVersion::k20, ak->AttestationParameters().Public);
  ASSERT_TRUE(akPub.ok());
  Bytes nonce = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4};
  auto pcrs = tpm_->PCRs(HashAlg::kSHA256);
  ASSERT_TRUE(pcrs.ok()) << pcrs.error().Message();
  // The list is ordered by index, so position 23 holds PCR 23 and the first eight entries are the
  // PCRs quoted below.
  ASSERT_EQ(pcrs->size(), 24u);
  EXPECT_EQ((*pcrs)[23].Index, 23);
  EXPECT_EQ((*pcrs)[23].DigestAlg, keys::Hash::kSHA256);

  auto quote = ak->QuotePCRs(*tpm_, nonce, HashAlg::kSHA256, {0, 1, 2, 3, 4, 5, 6, 7});
  ASSERT_TRUE(quote.ok()) << quote.error().Message();
  std::vector<PCR> given(pcrs->begin(), pcrs->begin() + 8);
  base::Error err = akPub->Verify(*quote, given, nonce);
  ASSERT_FALSE(err) << err.Message();
  // Verify marks the entries it was given, so the flags are read back from the same vector.
  for (const PCR& p : given) EXPECT_TRUE(p.QuoteVerified());

  WritePEM(dir_ / "ak.pem", akPub->Public);
  WriteFile(dir_ / "quote.msg", quote->Quote);
  WriteFile(dir_ / "quote.sig", quote->Signature);
  // The -g option names the digest of the AK's signature, SHA-1, not the SHA-256 bank the PCRs
  // were quoted from; -q takes the nonce in hex.
  auto check = tpmtest::Run({"tpm2_checkquote", "-u", (dir_ / "ak.pem").string(), "-m",
                             (dir_ / "quote.msg").string(), "-s", (dir_ / "quote.sig").string(),
                             "-q", base::Hex(nonce), "-g", "sha1"});
  ASSERT_TRUE(check.ok());
  EXPECT_EQ(check->exitCode, 0) << check->out << check->err;
  // The counter-check: the same quote with nonce 00 must be refused, which shows that the nonce is
  // really compared.
  auto wrongNonce = tpmtest::Run({"tpm2_checkquote", "-u", (dir_ / "ak.pem").string(), "-m",
                                  (dir_ / "quote.msg").string(), "-s",
                                  (dir_ / "quote.sig").string(), "-q", "00", "-g", "sha1"});
  ASSERT_TRUE(wrongNonce.ok());
  EXPECT_NE(wrongNonce->exitCode, 0);

  // An empty log is handed in because this TPM cannot supply one, as the end of the test shows.
  PlatformAttestConfig config{.EventLog = Bytes{}};
  auto platform = tpm_->AttestPlatform(*ak, nonce, &config);
  ASSERT_TRUE(platform.ok()) << platform.error().Message();
  // Two PCR banks with one quote each, and 2 x 24 PCRs.
  EXPECT_EQ(platform->Quotes.size(), 2u);
  EXPECT_EQ(platform->PCRs.size(), 48u);
  // A software TPM has no firmware log.
  auto log = tpm_->MeasurementLog();
  ASSERT_FALSE(log.ok());
  EXPECT_EQ(log.error().Message(), "tpm or subsystem failure: TBS_E_NO_EVENT_LOG");
  EXPECT_TRUE(ak->Close(*tpm_).ok());
}

TEST_F(PlatformBackendTest, NamesRecordsAndExistingKeys) {
  auto ak = NewAK();
  ASSERT_TRUE(ak);
  auto record = ak->Marshal();
  ASSERT_TRUE(record.ok());
  std::string text(record->begin(), record->end());
  // The text up to the value, "Name":", is 8 characters long, so the name starts at at + 8. A
  // generated one has 13: "ak-" and ten hex digits. The digit check therefore starts at 3, and the
  // closing quote shows that nothing follows.
  size_t at = text.find(R"("Name":"ak-)");
  ASSERT_NE(at, std::string::npos) << text;
  std::string generated = text.substr(at + 8, 13);
  EXPECT_EQ(generated.find_first_not_of("0123456789abcdef", 3), std::string::npos) << generated;
  EXPECT_EQ(text[at + 8 + 13], '"');
  EXPECT_EQ(ak->Blobs().error().Message(), "not implemented");

  // A name the scope holds opens that AK.
  auto same = NewAK(generated);
  // For AKs a known name opens the existing key, in contrast to NewKey below, which refuses it.
  ASSERT_TRUE(same);
  EXPECT_EQ(same->AttestationParameters().Public, ak->AttestationParameters().Public);
  EXPECT_TRUE(same->Close(*tpm_).ok());

  KeyConfig named{.Algorithm = "ECDSA", .Size = 256, .Name = "app-fixed"};
  auto key = tpm_->NewKey(*ak, &named);
  ASSERT_TRUE(key.ok()) << key.error().Message();
  EXPECT_EQ((*key)->Blobs().error().Message(), "not implemented");
  EXPECT_TRUE((*key)->Close().ok());
  // Closing the first key freed its handle but left the key persisted, so the name is still taken.
  auto twice = tpm_->NewKey(*ak, &named);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().Message(),
            "pcp failed to mint application key: NCryptCreatePersistedKey returned 0x8009000F: "
            "NCrypt persisted key already exists");

  // Another backend's AK and records.
  AK foreign(std::make_shared<wrappedKey20>(0, Bytes{}, Bytes{}, Bytes{}, Bytes{}, Bytes{}),
             std::nullopt);
  // The AK's type is checked before a key is created, so this error comes first although the name
  // is taken as well.
  auto wrong = tpm_->NewKey(foreign, &named);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Message(), "expected *windowsAK20, got: *attest.wrappedKey20");
  std::string encrypted = R"({"KeyEncoding":2,"TPMVersion":2,"Public":null})";
  Bytes enc(encrypted.begin(), encrypted.end());
  // Formatting a string with %x prints its bytes in hex, so this is the encoding's name, nine
  // characters as 18 digits. All three calls refuse the record before asking the provider for a
  // key.
  EXPECT_EQ(tpm_->LoadKey(enc).error().Message(), "unsupported key encoding: 656e63727970746564");
  EXPECT_EQ(tpm_->LoadAK(enc).error().Message(), "unsupported key encoding: 656e63727970746564");
  EXPECT_EQ(tpm_->DeleteAK(enc).Message(), "unsupported key encoding: 656e63727970746564");
  std::string v12 = R"({"KeyEncoding":1,"TPMVersion":1,"Name":"ak-x"})";
  EXPECT_EQ(tpm_->DeleteAK(Bytes(v12.begin(), v12.end())).Message(),
            "deserializeKey() failed: key for different TPM version: 1");
  EXPECT_TRUE(ak->Close(*tpm_).ok());
}

TEST_F(PlatformBackendTest, DeletedAndOtherScopeKeysAreMissing) {
  auto ak = NewAK();
  ASSERT_TRUE(ak);
  auto key = tpm_->NewKey(*ak, nullptr);
  ASSERT_TRUE(key.ok()) << key.error().Message();
  auto record = (*key)->Marshal();
  ASSERT_TRUE(record.ok());
  EXPECT_TRUE((*key)->Close().ok());
  EXPECT_TRUE(ak->Close(*tpm_).ok());

  // The machine's scope does not hold a key of the user's.
  Reopen(true);
  // The record is the same as before; only the scope it is looked up in differs.
  auto other = tpm_->LoadKey(*record);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Message(),
            "pcp failed to load key: tpm or subsystem failure: NTE_BAD_KEYSET");

  Reopen(false);
  ASSERT_TRUE(tpm_->DeleteKey(*record).ok());
  auto gone = tpm_->LoadKey(*record);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(Contains(gone.error().Message(), "pcp failed to load key:"));
  EXPECT_TRUE(Contains(gone.error().Message(), "NTE_BAD_KEYSET"));
  // Deleting twice is an error: the key has to be loaded first, and that fails.
  base::Error again = tpm_->DeleteKey(*record);
  EXPECT_EQ(again.Message(), "pcp failed to load key: tpm or subsystem failure: NTE_BAD_KEYSET");
}

// The backend converts a public area once while it is open; a deleted
// key's conversion goes with it, and a new key of the same name is its own.
TEST_F(PlatformBackendTest, ConvertedPublicKeysFollowTheirKeys) {
  auto ak = NewAK();
  ASSERT_TRUE(ak);
  // Both rounds use one name, so a round has to delete its key before the next can create its own.
  for (auto [algorithm, size] : {std::pair{"ECDSA", 256}, std::pair{"RSA", 2048}}) {
    SCOPED_TRACE(algorithm);
    KeyConfig config{.Algorithm = algorithm, .Size = size, .Name = "app-reused"};
    auto made = tpm_->NewKey(*ak, &config);
    ASSERT_TRUE(made.ok()) << made.error().Message();
    auto record = (*made)->Marshal();
    ASSERT_TRUE(record.ok());
    keys::PublicKey first = (*made)->Public();
    EXPECT_TRUE((*made)->Close().ok());
    // This counts the new key alone; the AK is not in it, as newAK does not go through publicKey.
    EXPECT_EQ(backend().convertedKeys(), 1u);

    // Both loads meet the bytes that newKey already converted, so the count stays at 1.
    for (int i = 0; i < 2; ++i) {
      auto loaded = tpm_->LoadKey(*record);
      ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
      EXPECT_TRUE((*loaded)->Public().Equal(first));
      auto sig = (*(*loaded)->Private((*loaded)->Public()))
                     ->Sign(Bytes(32, 7), {.hash = keys::Hash::kSHA256});
      ASSERT_TRUE(sig.ok()) << sig.error().Message();
      EXPECT_TRUE(first.Verify(Bytes(32, 7), *sig, {.hash = keys::Hash::kSHA256}).ok());
      EXPECT_TRUE((*loaded)->Close().ok());
    }
    EXPECT_EQ(backend().convertedKeys(), 1u);

    ASSERT_TRUE(tpm_->DeleteKey(*record).ok());
    EXPECT_EQ(backend().convertedKeys(), 0u);
    auto gone = tpm_->LoadKey(*record);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().Message(),
              "pcp failed to load key: tpm or subsystem failure: NTE_BAD_KEYSET");

    auto again = tpm_->NewKey(*ak, &config);
    ASSERT_TRUE(again.ok()) << again.error().Message();
    auto newRecord = (*again)->Marshal();
    ASSERT_TRUE(newRecord.ok());
    EXPECT_TRUE((*again)->Close().ok());
    auto reloaded = tpm_->LoadKey(*newRecord);
    ASSERT_TRUE(reloaded.ok()) << reloaded.error().Message();
    // Same name but a new key pair: a conversion looked up by name would return the old key here.
    EXPECT_FALSE((*reloaded)->Public().Equal(first));
    EXPECT_TRUE((*reloaded)->Public().Equal((*again)->Public()));
    EXPECT_TRUE((*reloaded)->Close().ok());
    ASSERT_TRUE(tpm_->DeleteKey(*newRecord).ok());
  }
  EXPECT_TRUE(ak->Close(*tpm_).ok());
  auto handles = swtpm_->TransientHandles();
  ASSERT_TRUE(handles.ok());
  EXPECT_TRUE(handles->empty()) << handles->size() << " transient handles left";

  // Closing the backend drops what it converted.
  KeyConfig config{.Algorithm = "ECDSA", .Size = 256, .Name = "app-closed"};
  auto ak2 = NewAK();
  ASSERT_TRUE(ak2);
  auto made = tpm_->NewKey(*ak2, &config);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  EXPECT_EQ(backend().convertedKeys(), 1u);
  // Taken before the close. tpm_ keeps the backend object until Reopen, so its count can still be
  // read.
  windowsTPM& open = backend();
  ASSERT_TRUE(tpm_->Close().ok());
  EXPECT_EQ(open.convertedKeys(), 0u);
  // Both handles went with the TPM, so closing the objects has to succeed with nothing left to
  // free.
  EXPECT_TRUE((*made)->Close().ok());
  EXPECT_TRUE(ak2->Close(*tpm_).ok());
  Reopen(false);
}

TEST_F(PlatformBackendTest, CloseLeavesNothingLoaded) {
  for (bool closeObjects : {true, false}) {
    SCOPED_TRACE(closeObjects ? "objects closed first" : "objects left open");
    auto ak = NewAK();
    ASSERT_TRUE(ak);
    auto key = tpm_->NewKey(*ak, nullptr);
    ASSERT_TRUE(key.ok());
    // Signing first puts the key to use, so the close is tested on a key that has done work.
    auto sig =
        (*(*key)->Private((*key)->Public()))->Sign(Bytes(32, 1), {.hash = keys::Hash::kSHA256});
    ASSERT_TRUE(sig.ok()) << sig.error().Message();
    if (closeObjects) {
      EXPECT_TRUE((*key)->Close().ok());
      EXPECT_TRUE(ak->Close(*tpm_).ok());
    }
    // Closing the TPM frees what is still open; objects closed afterwards
    // have nothing left to free.
    ASSERT_TRUE(tpm_->Close().ok());
    EXPECT_TRUE((*key)->Close().ok());
    EXPECT_TRUE(ak->Close(*tpm_).ok());
    auto handles = swtpm_->TransientHandles();
    ASSERT_TRUE(handles.ok());
    EXPECT_TRUE(handles->empty()) << handles->size() << " transient handles left";
    Reopen(false);
  }
}

// Runs without the fixture, as no software TPM is wanted. Probing treats a missing TPM as an empty
// list, opening as an error; the object named none has to live through both calls.
TEST(PlatformOpenTest, NoTPMMeansNoDevice) {
  tpmtest::NoPlatformTPM none;
  auto probed = probeSystemTPMs();
  ASSERT_TRUE(probed.ok()) << probed.error().Message();
  EXPECT_TRUE(probed->empty());
  auto tpm = OpenTPM(nullptr);
  ASSERT_FALSE(tpm.ok());
  EXPECT_EQ(tpm.error().Message(), "TPM device not available");
}

}  // namespace
}  // namespace klev::attest

// The Platform Crypto Provider on a software TPM, with tpm2-tools and the
// openssl command line as the peers that read its keys and check its work.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "attest/attest.h"
#include "base/base64.h"
#include "base/hex.h"
#include "crypto/tpm/testing/platform.h"
#include "crypto/tpm/testing/swtpm.h"
#include "internal/platform/certstore/certstore.h"
#include "internal/platform/ncrypt/ncrypt.h"
#include "internal/platform/ncrypt/testing.h"

namespace klev::ncrypt {
namespace {

namespace fs = std::filesystem;
using namespace klev::ncrypt::testing;

// Drives the provider through its NCrypt calls and checks each result from outside: the key files
// on disk, the TPM's own handle list, and signatures verified by openssl. The PCPTest cases share
// one software TPM but each gets a fresh platform directory, so key names do not clash between
// tests while objects left loaded would. Each case frees or deletes its key handles before it
// ends, because the teardown counts transient objects. The cleared-TPM case runs on a TPM of its
// own.
const char16_t* kPCP = MS_PLATFORM_CRYPTO_PROVIDER;

// Machine keys live under ProgramData and user keys under LocalAppData, with the same folders
// below either one.
fs::path PCPFolder(const tpmtest::PlatformEnvironment& env, bool machine) {
  return (machine ? env.ProgramData() : env.LocalAppData()) / "kestrilon-platform" / "keys" /
         "Microsoft Platform Crypto Provider";
}

// The file is named by the key's unique name property, so the handle must be open and the scope
// must match the one the key was made in.
fs::path PCPKeyFile(const tpmtest::PlatformEnvironment& env, NCRYPT_KEY_HANDLE k, bool machine) {
  return PCPFolder(env, machine) /
         (certstore::StringFromUTF16(TextProperty(k, NCRYPT_UNIQUE_NAME_PROPERTY)) + ".pcpkey");
}

// A field of a key file, decoded.
Bytes FileField(const fs::path& file, const std::string& field) {
  // Returns empty bytes both when the field is missing and when its base64 does not decode, so a
  // comparison with real data fails in either case.
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // The colon and space belong to the match, so that "public" does not pick up a longer field
    // name that begins the same way. The value then starts at field.size() + 2, which is 8 for
    // "public".
    if (line.starts_with(field + ": ")) {
      auto raw = base::Base64Decode(line.substr(field.size() + 2));
      return raw.ok() ? *raw : Bytes{};
    }
  }
  return {};
}

// Little-endian, so 34 00 00 00 reads as 52. The caller must have checked that off + 3 is inside
// the buffer. The cast on the top byte keeps a value of 0x80 or more from being shifted into the
// sign bit of an int.
uint32_t LE32(const Bytes& b, size_t off) {
  return b[off] | b[off + 1] << 8 | b[off + 2] << 16 | static_cast<uint32_t>(b[off + 3]) << 24;
}

class PCPTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto tpm = tpmtest::Swtpm::Start({});
    ASSERT_TRUE(tpm.ok()) << tpm.error().Message();
    // Ownership passes to the static pointer, which TearDownTestSuite deletes.
    tpm_ = tpm->release();
  }
  static void TearDownTestSuite() {
    delete tpm_;
    tpm_ = nullptr;
  }
  void SetUp() override {
    // Static, so it counts across tests: platform-1, platform-2 and so on. A key file written by
    // one test is therefore not found by the next.
    static int n = 0;
    dir_ = tpm_->Dir() / ("platform-" + std::to_string(++n));
    env_ = std::make_unique<tpmtest::PlatformEnvironment>(*tpm_, dir_);
  }
  void TearDown() override {
    env_.reset();
    // A key handle that a test forgot to free shows up here as a loaded object and fails that
    // test, rather than a later one that runs out of TPM memory.
    auto handles = tpm_->TransientHandles();
    ASSERT_TRUE(handles.ok()) << handles.error().Message();
    EXPECT_TRUE(handles->empty()) << "transient objects left in the TPM: " << handles->size();
  }

  // The PEM public key of a TPM2B_PUBLIC, as tpm2_print reads it.
  fs::path PEMOf(const Bytes& tpm2b_public, const std::string& name) {
    // The input must keep its two-byte size prefix, as the key file's "public" field does. If the
    // tool fails, an empty PEM is written, so a later verification with it fails too.
    fs::path in = dir_ / (name + ".pub"), out = dir_ / (name + ".pem");
    WriteFile(in, tpm2b_public);
    auto pem = tpm_->Tool({"tpm2_print", "-t", "TPM2B_PUBLIC", "-f", "pem", in.string()});
    EXPECT_TRUE(pem.ok()) << pem.error().Message();
    std::ofstream(out) << (pem.ok() ? *pem : "");
    return out;
  }

  static tpmtest::Swtpm* tpm_;
  fs::path dir_;
  std::unique_ptr<tpmtest::PlatformEnvironment> env_;
};

tpmtest::Swtpm* PCPTest::tpm_ = nullptr;

// Each case makes a machine key, compares its file with its exported blob, and has openssl verify
// its signatures with a public key taken from that blob. The keys are not deleted, since the
// checks after the loop look for them again.
TEST_F(PCPTest, KeysOfEachKindSignInTheTPM) {
  NCRYPT_PROV_HANDLE prov = OpenProvider(kPCP);
  struct Case {
    const char16_t* alg;
    uint32_t bits;
    uint32_t flags;  // padding
    bool pss;
  } cases[] = {
      {u"RSA", 2048, BCRYPT_PAD_PKCS1, false},
      {u"RSA", 2048, BCRYPT_PAD_PSS, true},
      {u"ECDSA_P256", 0, 0, false},
      {u"ECDSA_P384", 0, 0, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(certstore::StringFromUTF16(std::u16string_view(c.alg)) + (c.pss ? " PSS" : ""));
    // The name uses n before the increment and the PEM file uses it after. The third case,
    // ECDSA_P256, is thus key-c with k3.pem, a pair the lookup after the loop relies on.
    std::u16string name = u"key-" + std::u16string(1, static_cast<char16_t>(u'a' + n++));
    NCRYPT_KEY_HANDLE k = NewKey(prov, c.alg, name.c_str(), NCRYPT_MACHINE_KEY_FLAG, c.bits);
    ASSERT_NE(k, 0u);
    // Making a key also leaves the storage root key persistent at this handle.
    ASSERT_TRUE(tpm_->Tool({"tpm2_readpublic", "-c", "0x81000001"}).ok());

    fs::path file = PCPKeyFile(*env_, k, true);
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    // Machine keys too are readable by their owner alone, the file as well as its folder.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The opaque blob carries the file's areas behind its "PCPM" header.
    Bytes blob = Export(k, NCRYPT_OPAQUETRANSPORT_BLOB);
    ASSERT_GE(blob.size(), 52u);
    EXPECT_EQ(LE32(blob, 0), PCP_KEYBLOB_MAGIC);
    EXPECT_EQ(LE32(blob, 8), 2u);
    // The lengths come from the header itself: its own size at offset 4, the public area's at 16
    // and the private area's at 20. Together they must account for the whole blob, with nothing
    // after the private area.
    uint32_t header = LE32(blob, 4), pub_len = LE32(blob, 16), priv_len = LE32(blob, 20);
    ASSERT_EQ(blob.size(), header + pub_len + priv_len);
    Bytes pub(blob.begin() + header, blob.begin() + header + pub_len);
    Bytes priv(blob.begin() + header + pub_len, blob.end());
    EXPECT_EQ(pub, FileField(file, "public"));
    EXPECT_EQ(priv, FileField(file, "private"));
    fs::path pem = PEMOf(pub, "k" + std::to_string(n));

    Bytes digest = SHA256Of("hello " + std::to_string(n));
    if (std::u16string_view(c.alg) == u"RSA") {
      // A 24-byte header, the three bytes of exponent 65537 and a 2048-bit modulus of 256 bytes,
      // 283 in all.
      EXPECT_EQ(Export(k, BCRYPT_RSAPUBLIC_BLOB).size(), 24u + 3 + 256);
      BCRYPT_PSS_PADDING_INFO pss{u"SHA256", 32};
      BCRYPT_PKCS1_PADDING_INFO pkcs1{u"SHA256"};
      const void* padding = c.pss ? static_cast<const void*>(&pss) : &pkcs1;
      Bytes sig = Sign(k, padding, digest, c.flags);
      EXPECT_EQ(sig.size(), 256u);
      EXPECT_TRUE(OpenSSLVerifies(dir_, pem, digest, sig,
                                  c.pss ? "-pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32 "
                                          "-pkeyopt digest:sha256"
                                        : "-pkeyopt digest:sha256"));
      // The TPM salts with the hash's length only.
      BCRYPT_PSS_PADDING_INFO other{u"SHA256", 20};
      uint32_t size = 0;
      EXPECT_EQ(NCryptSignHash(k, &other, digest.data(), 32, nullptr, 0, &size, BCRYPT_PAD_PSS),
                NTE_NOT_SUPPORTED);
      // Twenty bytes cannot be a SHA-256 digest. As with the salt above, the refusal comes on the
      // size query, where no output buffer is given.
      EXPECT_EQ(NCryptSignHash(k, &pkcs1, digest.data(), 20, nullptr, 0, &size, BCRYPT_PAD_PKCS1),
                NTE_INVALID_PARAMETER);
    } else {
      size_t width = std::u16string_view(c.alg) == u"ECDSA_P256" ? 32 : 48;
      // An 8-byte header and the two coordinates: 72 bytes for P-256 and 104 for P-384.
      EXPECT_EQ(Export(k, BCRYPT_ECCPUBLIC_BLOB).size(), 8 + 2 * width);
      // Digests of any hash: the key's scheme fixes only the TPM's size.
      Bytes sha384(48, 0x3c), sha1(20, 0x77);
      // The 32, 48 and 20 byte digests cover lengths below, at or above the curve's width. The
      // signature stays two widths long for each, 64 or 96 bytes, and ECDSADER recodes that raw
      // pair as the DER that openssl expects.
      for (const Bytes& d : {digest, sha384, sha1}) {
        Bytes sig = Sign(k, nullptr, d, 0);
        EXPECT_EQ(sig.size(), 2 * width);
        EXPECT_TRUE(OpenSSLVerifies(dir_, pem, d, ECDSADER(sig), "")) << d.size();
      }
    }
    EXPECT_EQ(NCryptFreeObject(k), ERROR_SUCCESS);
  }
  NCRYPT_KEY_HANDLE k = 0;
  // "key-a" is not an algorithm, but it is an existing key. The answer shows that the algorithm is
  // judged before the name is looked up.
  EXPECT_EQ(NCryptCreatePersistedKey(prov, &k, u"key-a", u"key-a", 0, NCRYPT_MACHINE_KEY_FLAG),
            NTE_NOT_SUPPORTED);
  // Without an overwrite flag a taken name is refused at creation, before any finalize call.
  EXPECT_EQ(NCryptCreatePersistedKey(prov, &k, u"RSA", u"key-a", 0, NCRYPT_MACHINE_KEY_FLAG),
            NTE_EXISTS);
  // Found through its public key, as a certificate's key is, in its scope.
  BIO* bio = BIO_new_file((dir_ / "k3.pem").c_str(), "r");
  ASSERT_NE(bio, nullptr);
  EVP_PKEY* pkey = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(pkey, nullptr);
  unsigned char* der = nullptr;
  // With der null, i2d_PUBKEY allocates the buffer, so the bytes are copied out before
  // OPENSSL_free releases it.
  int der_len = i2d_PUBKEY(pkey, &der);
  Bytes spki(der, der + der_len);
  OPENSSL_free(der);
  EVP_PKEY_free(pkey);
  auto found = FindKeyForPublicKey(spki, true, true);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->container, u"key-c");
  EXPECT_EQ(found->provider, kPCP);
  EXPECT_TRUE(found->machine);
  // The same search with only the last flag cleared no longer finds the machine key.
  EXPECT_FALSE(FindKeyForPublicKey(spki, true, false).has_value());
  NCRYPT_KEY_HANDLE k2 = 0;
  EXPECT_EQ(NCryptOpenKey(prov, &k2, u"key-c", 0, 0), NTE_BAD_KEYSET);  // not in user scope
  EXPECT_EQ(NCryptFreeObject(prov), ERROR_SUCCESS);
}

// Follows an attestation key through its life: made with the identity usage, its creation proof
// accepted by the attest code, a credential activated with it, and its handle flushed.
TEST_F(PCPTest, IdentityKeyCertifiesAndActivates) {
  NCRYPT_PROV_HANDLE prov = OpenProvider(kPCP);
  EXPECT_TRUE(TextProperty(prov, NCRYPT_PCP_PLATFORM_TYPE_PROPERTY).starts_with(u"TPM-Version:2.0"));
  EXPECT_EQ(Property(prov, NCRYPT_PCP_PLATFORMHANDLE_PROPERTY).size(), 8u);

  // The EK certificates that swtpm_setup wrote: RSA, and ECC P-384 in the
  // high range.
  auto count = [&](const char16_t* property) {
    Bytes h = Property(prov, property);
    EXPECT_EQ(h.size(), 8u);
    uint64_t v = 0;
    // The property holds a store handle as eight little-endian bytes. Going from the last byte
    // down rebuilds it, so 10 20 followed by zeros becomes 0x2010.
    for (int i = 7; i >= 0; --i) v = v << 8 | h[static_cast<size_t>(i)];
    auto store = reinterpret_cast<certstore::HCERTSTORE>(static_cast<uintptr_t>(v));
    int n = 0;
    // Each call frees the context passed in, and the loop runs until null, so no certificate is
    // still held when the store is closed.
    for (certstore::PCCERT_CONTEXT c = nullptr;
         (c = certstore::CertEnumCertificatesInStore(store, c)) != nullptr;)
      n++;
    EXPECT_TRUE(certstore::CertCloseStore(store, 0));
    return n;
  };
  EXPECT_EQ(count(NCRYPT_PCP_RSA_EKNVCERT_PROPERTY), 1);
  EXPECT_EQ(count(NCRYPT_PCP_ECC_EKNVCERT_PROPERTY), 1);
  // This property gathers both kinds, one RSA and one ECC certificate.
  EXPECT_EQ(count(NCRYPT_PCP_EKNVCERT_PROPERTY), 2);

  // The EK public blob is the key at 0x81010001.
  Bytes ekpub = Property(prov, NCRYPT_PCP_EKPUB_PROPERTY);
  ASSERT_GE(ekpub.size(), 24u);
  EXPECT_EQ(LE32(ekpub, 0), BCRYPT_RSAPUBLIC_MAGIC);
  EXPECT_EQ(LE32(ekpub, 12), 256u);
  fs::path ek = dir_ / "ek.pub";
  ASSERT_TRUE(tpm_->Tool({"tpm2_readpublic", "-c", "0x81010001", "-o", ek.string()}).ok());
  Bytes ek_area = certstore::testing::ReadBytes(ek);
  // The modulus is the tail of the blob, after the header and the exponent. Both the blob and the
  // TPM's public area store it big-endian, so a plain byte search finds it.
  Bytes modulus(ekpub.end() - 256, ekpub.end());
  EXPECT_NE(std::search(ek_area.begin(), ek_area.end(), modulus.begin(), modulus.end()),
            ek_area.end());

  NCRYPT_KEY_HANDLE k = 0;
  ASSERT_EQ(NCryptCreatePersistedKey(prov, &k, u"RSA", u"ak-1", 0, 0), ERROR_SUCCESS);
  uint32_t usage = NCRYPT_PCP_IDENTITY_KEY;
  // The usage has to be set between creation and finalize, since finalize is what makes the key in
  // the TPM.
  ASSERT_EQ(NCryptSetProperty(k, NCRYPT_PCP_KEY_USAGE_POLICY_PROPERTY,
                              reinterpret_cast<uint8_t*>(&usage), 4, 0),
            ERROR_SUCCESS);
  ASSERT_EQ(NCryptFinalizeKey(k, 0), ERROR_SUCCESS);

  // The binding's parts, as the verifier takes them.
  Bytes binding = Property(k, NCRYPT_PCP_TPM12_IDBINDING_PROPERTY);
  attest::AttestationParameters ak;
  size_t off = 0;
  // Each of the three parts has a big-endian two-byte length in front, so 01 18 means 280 bytes.
  // The length is checked against the blob before it is read and again before the part is copied,
  // and the parts are stored without it.
  for (Bytes* part : {&ak.Public, &ak.CreateData, &ak.CreateAttestation}) {
    ASSERT_GE(binding.size(), off + 2);
    size_t n = static_cast<size_t>(binding[off] << 8 | binding[off + 1]);
    ASSERT_GE(binding.size(), off + 2 + n);
    part->assign(binding.begin() + static_cast<long>(off + 2),
                 binding.begin() + static_cast<long>(off + 2 + n));
    off += 2 + n;
  }
  // The signature comes last with no length of its own around it, so it takes all the remaining
  // bytes.
  ak.CreateSignature.assign(binding.begin() + static_cast<long>(off), binding.end());
  attest::ActivationParameters params;
  params.TPMVersion = attest::TPMVersion::k20;
  params.AKParameters = ak;
  base::Error check = params.checkAKParameters();
  // An error object that tests true means failure, hence the EXPECT_FALSE.
  EXPECT_FALSE(check) << check.Message();
  fs::path file = PCPKeyFile(*env_, k, false);
  // The file keeps the two-byte size prefix that was stripped from the binding's part.
  EXPECT_EQ(FileField(file, "creation-data").size(), ak.CreateData.size() + 2);

  // A credential for the AK's name under the EK, made without a TPM.
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(ak.Public.data(), ak.Public.size(), digest);
  // A TPM name is the hash algorithm's identifier, 000b for SHA-256, followed by the digest of the
  // public area. The digest must leave out the size prefix, which ak.Public no longer has.
  std::string name = "000b" + base::Hex(digest);
  fs::path secret = dir_ / "secret", cred = dir_ / "cred";
  WriteFile(secret, Bytes(32, 0x5c));
  auto made = tpm_->Tool({"tpm2_makecredential", "--tcti", "none", "-u", ek.string(), "-s",
                          secret.string(), "-n", name, "-o", cred.string()});
  ASSERT_TRUE(made.ok()) << made.error().Message();
  Bytes blob = certstore::testing::ReadBytes(cred);
  ASSERT_GT(blob.size(), 8u);
  blob.erase(blob.begin(), blob.begin() + 8);  // the tools' magic and version
  ASSERT_EQ(NCryptSetProperty(k, NCRYPT_PCP_TPM12_IDACTIVATION_PROPERTY, blob.data(),
                              static_cast<uint32_t>(blob.size()), 0),
            ERROR_SUCCESS);
  // Setting the property hands in the credential and reading it back gives the recovered secret,
  // so the set must come first.
  EXPECT_EQ(Property(k, NCRYPT_PCP_TPM12_IDACTIVATION_PROPERTY), Bytes(32, 0x5c));
  // One byte short, the blob no longer matches its inner lengths and is refused as a bad
  // parameter.
  Bytes truncated(blob.begin(), blob.end() - 1);
  EXPECT_EQ(NCryptSetProperty(k, NCRYPT_PCP_TPM12_IDACTIVATION_PROPERTY, truncated.data(),
                              static_cast<uint32_t>(truncated.size()), 0),
            NTE_INVALID_PARAMETER);

  // Loaded on the provider's context for its handle, flushed when freed.
  Bytes handle = Property(k, NCRYPT_PCP_PLATFORMHANDLE_PROPERTY);
  ASSERT_EQ(handle.size(), 4u);
  // The handle is little-endian, so its last byte is the top one, and 0x80 marks the transient
  // range.
  EXPECT_EQ(handle[3], 0x80);
  // Only the attestation key is loaded. The activation before this left no object or session of
  // the transient kind behind.
  EXPECT_EQ(tpm_->TransientHandles()->size(), 1u);
  EXPECT_EQ(NCryptFreeObject(k), ERROR_SUCCESS);
  EXPECT_EQ(NCryptFreeObject(prov), ERROR_SUCCESS);
}

TEST_F(PCPTest, UsageAuthorisationSecondProcessAndDeletion) {
  NCRYPT_PROV_HANDLE prov = OpenProvider(kPCP);
  Bytes auth(20, 0x11), wrong(20, 0x22);
  NCRYPT_KEY_HANDLE k = 0;
  ASSERT_EQ(NCryptCreatePersistedKey(prov, &k, u"ECDSA_P256", u"pinned", 0, 0), ERROR_SUCCESS);
  // The authorisation must be exactly 20 bytes, and a refused attempt does not stop the right one
  // from being set afterwards.
  EXPECT_EQ(NCryptSetProperty(k, NCRYPT_PCP_USAGEAUTH_PROPERTY, auth.data(), 19, 0),
            NTE_INVALID_PARAMETER);
  ASSERT_EQ(NCryptSetProperty(k, NCRYPT_PCP_USAGEAUTH_PROPERTY, auth.data(), 20, 0), ERROR_SUCCESS);
  ASSERT_EQ(NCryptFinalizeKey(k, 0), ERROR_SUCCESS);
  fs::path file = PCPKeyFile(*env_, k, false);
  std::string text((std::istreambuf_iterator<char>(std::ifstream(file).rdbuf())), {});
  // The authorisation must not appear in the key file in the encoding that the file's fields use.
  EXPECT_EQ(text.find(base::Base64Encode(auth)), std::string::npos);
  fs::path pem = PEMOf(FileField(file, "public"), "pinned");
  NCryptFreeObject(k);

  // Another process opens the key by name and signs with the authorisation.
  Bytes digest = SHA256Of("from the child");
  fs::path sig_file = dir_ / "child.sig";
  pid_t pid = ::fork();
  // The child opens its own provider and reports only through the signature file and its exit
  // status, because gtest failures recorded here would not reach the parent. It leaves by _exit so
  // that the parent's cleanup is not run a second time on the shared TPM.
  if (pid == 0) {
    NCRYPT_PROV_HANDLE p = 0;
    NCRYPT_KEY_HANDLE key = 0;
    uint32_t size = 0;
    Bytes sig(64);
    bool ok = NCryptOpenStorageProvider(&p, kPCP, 0) == 0 &&
              NCryptOpenKey(p, &key, u"pinned", 0, 0) == 0 &&
              NCryptSetProperty(key, NCRYPT_PCP_USAGEAUTH_PROPERTY, auth.data(), 20, 0) == 0 &&
              NCryptSignHash(key, nullptr, digest.data(), 32, sig.data(), 64, &size, 0) == 0;
    if (ok) WriteFile(sig_file, sig);
    NCryptFreeObject(key);
    NCryptFreeObject(p);
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(OpenSSLVerifies(dir_, pem, digest, ECDSADER(certstore::testing::ReadBytes(sig_file)), ""));

  // Another authorisation, or none, is refused.
  ASSERT_EQ(NCryptOpenKey(prov, &k, u"pinned", 0, 0), ERROR_SUCCESS);
  Bytes sig(64);
  uint32_t size = 0;
  // The authorisation belongs to the open handle and not to the key's file, so a newly opened
  // handle has none until it is set.
  EXPECT_EQ(NCryptSignHash(k, nullptr, digest.data(), 32, sig.data(), 64, &size, 0),
            TPM_E_PCP_AUTHENTICATION_FAILED);
  ASSERT_EQ(NCryptSetProperty(k, NCRYPT_PCP_USAGEAUTH_PROPERTY, wrong.data(), 20, 0), ERROR_SUCCESS);
  EXPECT_EQ(NCryptSignHash(k, nullptr, digest.data(), 32, sig.data(), 64, &size, 0),
            TPM_E_PCP_AUTHENTICATION_FAILED);
  // Deletion succeeds although the handle still carries the wrong authorisation. It also uses up
  // the handle, so no NCryptFreeObject follows.
  ASSERT_EQ(NCryptDeleteKey(k, 0), ERROR_SUCCESS);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(NCryptOpenKey(prov, &k, u"pinned", 0, 0), NTE_BAD_KEYSET);
  EXPECT_EQ(NCryptFreeObject(prov), ERROR_SUCCESS);
}

// A provider that opened a key before still reads its file each time: a key
// made again under the name, by another provider handle, or a file that no
// longer matches the key it names, is seen as it now is.
TEST_F(PCPTest, ReopenedKeysFollowTheirFiles) {
  NCRYPT_PROV_HANDLE prov = OpenProvider(kPCP), other = OpenProvider(kPCP);
  // Passes the status back rather than asserting it, since some of the calls below expect a
  // refusal.
  auto open = [&](NCRYPT_KEY_HANDLE& k) { return NCryptOpenKey(prov, &k, u"again", 0, 0); };
  NCRYPT_KEY_HANDLE k = NewKey(prov, u"ECDSA_P256", u"again");
  ASSERT_NE(k, 0u);
  fs::path file = PCPKeyFile(*env_, k, false);
  Bytes first = Export(k, BCRYPT_ECCPUBLIC_BLOB);
  NCryptFreeObject(k);
  // Twice, so that the second pass opens a key this provider has already opened and closed.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(open(k), ERROR_SUCCESS);
    EXPECT_EQ(Export(k, BCRYPT_ECCPUBLIC_BLOB), first);
    NCryptFreeObject(k);
  }

  // Deleted and made again through the other handle.
  ASSERT_EQ(NCryptOpenKey(other, &k, u"again", 0, 0), ERROR_SUCCESS);
  ASSERT_EQ(NCryptDeleteKey(k, 0), ERROR_SUCCESS);
  NCRYPT_KEY_HANDLE remade = NewKey(other, u"ECDSA_P256", u"again");
  ASSERT_NE(remade, 0u);
  Bytes second = Export(remade, BCRYPT_ECCPUBLIC_BLOB);
  NCryptFreeObject(remade);
  // The name is the same but the key pair is new, which makes the public blob enough to tell which
  // of the two was opened.
  ASSERT_NE(second, first);
  ASSERT_EQ(open(k), ERROR_SUCCESS);
  EXPECT_EQ(Export(k, BCRYPT_ECCPUBLIC_BLOB), second);
  Bytes digest = SHA256Of("again");
  // The path was taken from the first key and still fits, as the file follows the key's name and
  // not its contents. Signing then proves that the private part is the new one too, not just the
  // exported public part.
  fs::path pem = PEMOf(FileField(file, "public"), "again");
  EXPECT_TRUE(OpenSSLVerifies(dir_, pem, digest, ECDSADER(Sign(k, nullptr, digest, 0)), ""));
  NCryptFreeObject(k);

  // The same public area under another curve's name is not that key.
  std::string text((std::istreambuf_iterator<char>(std::ifstream(file).rdbuf())), {});
  std::string renamed = text;
  size_t at = renamed.find("algorithm: ECDSA_P256");
  ASSERT_NE(at, std::string::npos);
  // Both strings are 21 characters long, so the rest of the file keeps its place and only the
  // algorithm's name changes.
  renamed.replace(at, 21, "algorithm: ECDSA_P384");
  std::ofstream(file, std::ios::trunc) << renamed;
  EXPECT_EQ(open(k), NTE_BAD_KEYSET);
  std::ofstream(file, std::ios::trunc) << text;
  // With the text restored the key opens again, so the refusal was not remembered.
  ASSERT_EQ(open(k), ERROR_SUCCESS);

  // Deleted through this handle: gone for both.
  ASSERT_EQ(NCryptDeleteKey(k, 0), ERROR_SUCCESS);
  EXPECT_EQ(open(k), NTE_BAD_KEYSET);
  EXPECT_EQ(NCryptOpenKey(other, &k, u"again", 0, 0), NTE_BAD_KEYSET);
  NCryptFreeObject(other);
  NCryptFreeObject(prov);
}

// Two threads with a provider handle each make, sign with and free four keys apiece, all on the
// one TPM.
TEST_F(PCPTest, TwoThreadsShareTheTPM) {
  // Atomic because both threads add to it. It is read only after both have been joined.
  std::atomic<int> failures{0};
  auto work = [&](int id) {
    NCRYPT_PROV_HANDLE prov = 0;
    if (NCryptOpenStorageProvider(&prov, kPCP, 0) != 0) {
      failures++;
      return;
    }
    for (int i = 0; i < 4; ++i) {
      // Thread id and round make the name, t10 to t13 and t20 to t23, so the threads do not meet
      // NTE_EXISTS.
      std::u16string name = u"t" + std::u16string(1, static_cast<char16_t>(u'0' + id)) +
                            std::u16string(1, static_cast<char16_t>(u'0' + i));
      NCRYPT_KEY_HANDLE k = 0;
      Bytes digest = SHA256Of("x"), sig(64);
      uint32_t size = 0;
      // The chain stops at its first failing call, so a key adds at most one failure. The
      // four-byte platform handle at the end shows that the key can still be loaded after signing.
      if (NCryptCreatePersistedKey(prov, &k, u"ECDSA_P256", name.c_str(), 0, 0) != 0 ||
          NCryptFinalizeKey(k, 0) != 0 ||
          NCryptSignHash(k, nullptr, digest.data(), 32, sig.data(), 64, &size, 0) != 0 ||
          Property(k, NCRYPT_PCP_PLATFORMHANDLE_PROPERTY).size() != 4)
        failures++;
      NCryptFreeObject(k);
    }
    NCryptFreeObject(prov);
  };
  std::thread a(work, 1), b(work, 2);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
}

// A TPM that was cleared no longer holds the storage root key that sealed
// the blob: the key is not there.
TEST(PCPClearedTest, KeyOfAClearedTPMIsNotThere) {
  // A separate TPM, because clearing the suite's shared one would take its storage root key away
  // from the other tests.
  auto tpm = tpmtest::Swtpm::Start({.ekCertificates = false});
  ASSERT_TRUE(tpm.ok()) << tpm.error().Message();
  tpmtest::PlatformEnvironment env(**tpm, (*tpm)->Dir() / "platform");
  NCRYPT_PROV_HANDLE prov = OpenProvider(kPCP);
  // The handle is freed at once, so only the key file is left from before the clear.
  NCryptFreeObject(NewKey(prov, u"ECDSA_P256", u"before"));
  ASSERT_TRUE((*tpm)->Tool({"tpm2_clear", "-c", "p"}).ok());
  NCRYPT_KEY_HANDLE k = 0;
  // The file is still on disk, yet the answer is the same as for a name that was never used.
  EXPECT_EQ(NCryptOpenKey(prov, &k, u"before", 0, 0), NTE_BAD_KEYSET);
  // A new key makes a new storage root key.
  NCRYPT_KEY_HANDLE after = NewKey(prov, u"ECDSA_P256", u"after");
  EXPECT_EQ(Sign(after, nullptr, SHA256Of("y"), 0).size(), 64u);
  NCryptFreeObject(after);
  NCryptFreeObject(prov);
  // This test does not use the PCPTest fixture, so it makes the check for leftover objects itself.
  EXPECT_TRUE((*tpm)->TransientHandles()->empty());
}

}  // namespace
}  // namespace klev::ncrypt

/*
 * Runs the key storage calls in temporary folders and compares what they return with the files
 * they leave and with what openssl makes of them. A test typically opens a provider, creates
 * finalized keys through NewKey, then looks at them by property, export or signature, by reopening
 * the name, or in the key folder on disk. Statuses are compared exactly, as they are what tells a
 * missing key, a taken name and a refused access apart. Three tests fork, so that children can
 * race, be killed or give up root while the test process goes on; the children leave by _exit and
 * report through pipes or exit codes.
 */
#include "internal/platform/ncrypt/ncrypt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "internal/platform/certstore/certstore.h"
#include "internal/platform/ncrypt/damagedkeys.h"
#include "internal/platform/ncrypt/keyfiles.h"
#include "internal/platform/ncrypt/testing.h"

namespace klev::ncrypt {
namespace {

using certstore::testing::TempFolders;
using testing::Bytes;
using testing::Export;
using testing::NewKey;
using testing::OpenProvider;
using testing::Property;
using testing::Sign;
using testing::TextProperty;

// Gives a test its own folders and a work folder for the files handed to openssl. The order of the
// members matters: work is initialised from folders.root(), so folders must be declared first.
class NCryptTest : public ::testing::Test {
 protected:
  TempFolders folders;
  std::filesystem::path work = folders.root() / "work";
  void SetUp() override { std::filesystem::create_directories(work); }
};

// Reads four bytes at off as a little-endian number; the caller makes sure that they exist. The
// bytes 52 53 41 31 give 0x31415352, the "RSA1" magic. The top byte is cast before its shift,
// because a byte of 0x80 or more shifted by 24 would not fit a signed int.
uint32_t U32(const Bytes& b, size_t off) {
  return b[off] | b[off + 1] << 8 | b[off + 2] << 16 | static_cast<uint32_t>(b[off + 3]) << 24;
}

// Reads a number of the key as big-endian bytes. Without a width the result has no leading zeros,
// as the RSA fields are compared; with one it is padded on the left, which EC coordinates need,
// since a coordinate that happens to be small must still fill its fixed field.
Bytes BN(EVP_PKEY* k, const char* name, size_t width = 0) {
  BIGNUM* bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(k, name, &bn), 1) << name;
  Bytes out(width ? width : static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2binpad(bn, out.data(), static_cast<int>(out.size()));
  BN_free(bn);
  return out;
}

// One row of the algorithm table: what is asked of NewKey, and the group and length that the key's
// properties must then report.
struct AlgorithmCase {
  const char16_t* name;
  uint32_t bits;  // requested RSA length, 0 for the default
  const char16_t* group;
  uint32_t want_bits;
};

// Checks each key twice over: the blob and signatures from the handle against the public key that
// openssl derives from the stored file. Agreement shows that the file and the loaded key are the
// same key.
TEST_F(NCryptTest, KeysOfEveryAlgorithmAsOpenSSLSeesThem) {
  const AlgorithmCase cases[] = {
      {u"RSA", 0, u"RSA", 2048},
      {u"RSA", 3072, u"RSA", 3072},
      {u"ECDSA_P256", 0, u"ECDSA", 256},
      {u"ECDSA_P384", 0, u"ECDSA", 384},
      {u"ECDSA_P521", 0, u"ECDSA", 521},
  };
  NCRYPT_PROV_HANDLE prov = OpenProvider();
  int i = 0;
  for (const auto& c : cases) {
    std::string what = certstore::StringFromUTF16(c.name) + " " + std::to_string(c.want_bits);
    // Gives the names key-a, key-b and so on, so that no row meets the name of an earlier one and
    // gets NTE_EXISTS.
    std::u16string name = u"key-" + std::u16string(1, static_cast<char16_t>(u'a' + i++));
    NCRYPT_KEY_HANDLE k = NewKey(prov, c.name, name.c_str(), 0, c.bits);
    EXPECT_EQ(TextProperty(k, NCRYPT_ALGORITHM_GROUP_PROPERTY), c.group) << what;
    EXPECT_EQ(TextProperty(k, NCRYPT_ALGORITHM_PROPERTY), c.name) << what;
    EXPECT_EQ(U32(Property(k, NCRYPT_LENGTH_PROPERTY), 0), c.want_bits) << what;

    // The file reads with openssl, and its public key is the exported blob's.
    auto file = testing::KeyFile(folders, k, false);
    auto pub_der = work / "pub.der", pub_pem = work / "pub.pem";
    ASSERT_TRUE(certstore::testing::OpenSSL("pkey -in '" + file.string() + "' -pubout -outform DER -out " +
                                            pub_der.string()))
        << what;
    ASSERT_TRUE(certstore::testing::OpenSSL("pkey -in '" + file.string() + "' -pubout -out " +
                                            pub_pem.string()));
    Bytes der = certstore::testing::ReadBytes(pub_der);
    // d2i_PUBKEY moves the pointer it is given past what it parsed, so it gets a copy and not the
    // buffer's own pointer.
    const unsigned char* p = der.data();
    EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(pub, nullptr);
    Bytes digest = testing::SHA256Of("message " + what);
    if (c.group == std::u16string_view(u"RSA")) {
      Bytes blob = Export(k, BCRYPT_RSAPUBLIC_BLOB);
      ASSERT_GE(blob.size(), 24u);
      EXPECT_EQ(U32(blob, 0), BCRYPT_RSAPUBLIC_MAGIC);
      EXPECT_EQ(U32(blob, 4), c.want_bits);
      // The blob is a 24-byte header followed by the exponent and the modulus, both big-endian.
      // With a 3-byte exponent, a 2048-bit key gives 24 + 3 + 256 = 283 bytes. The length check
      // below must come before the slices, which would otherwise run past the end.
      uint32_t exp_size = U32(blob, 8), mod_size = U32(blob, 12);
      ASSERT_EQ(blob.size(), 24u + exp_size + mod_size);
      EXPECT_EQ(Bytes(blob.begin() + 24, blob.begin() + 24 + exp_size), BN(pub, OSSL_PKEY_PARAM_RSA_E));
      EXPECT_EQ(Bytes(blob.begin() + 24 + exp_size, blob.end()), BN(pub, OSSL_PKEY_PARAM_RSA_N));
      // An RSA key has no curve, so the property is refused even when only its size is asked.
      // exp_size serves as the output here because its value is no longer needed.
      EXPECT_EQ(NCryptGetProperty(k, NCRYPT_ECC_CURVE_NAME_PROPERTY, nullptr, 0, &exp_size, 0),
                NTE_NOT_SUPPORTED);

      BCRYPT_PKCS1_PADDING_INFO pkcs1{u"SHA256"};
      Bytes sig = Sign(k, &pkcs1, digest, BCRYPT_PAD_PKCS1);
      EXPECT_TRUE(testing::OpenSSLVerifies(work, pub_pem, digest, sig,
                                           "-pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:pkcs1"))
          << what;
      // Flipping a single bit must make verification fail; without this check, a helper that
      // accepts everything would let the test pass.
      sig[sig.size() / 2] ^= 1;  // and the peer does tell a bad one
      EXPECT_FALSE(testing::OpenSSLVerifies(work, pub_pem, digest, sig,
                                            "-pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:pkcs1"));
      // The longest salt that fits: the encoded message takes the bytes of (bits - 1), rounded up,
      // less the 32-byte hash and 2 bytes of fixed overhead. For 2048 bits that is 2054 / 8 = 256,
      // less 34, so 222; for 3072 bits it is 350.
      uint32_t max_salt = (c.want_bits - 1 + 7) / 8 - 32 - 2;
      for (uint32_t salt : {32u, max_salt}) {
        BCRYPT_PSS_PADDING_INFO pss{u"SHA256", salt};
        EXPECT_TRUE(testing::OpenSSLVerifies(
            work, pub_pem, digest, Sign(k, &pss, digest, BCRYPT_PAD_PSS),
            "-pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:" +
                std::to_string(salt)))
            << what << " salt " << salt;
      }
      // One byte more than fits is refused already in the size query, so a caller learns of it
      // before allocating a buffer.
      BCRYPT_PSS_PADDING_INFO too_long{u"SHA256", max_salt + 1};
      uint32_t size = 0;
      EXPECT_EQ(NCryptSignHash(k, &too_long, digest.data(), 32, nullptr, 0, &size, BCRYPT_PAD_PSS),
                NTE_INVALID_PARAMETER);
      // The digest has 32 bytes while SHA384 produces 48, so the named hash and the digest's
      // length contradict each other.
      BCRYPT_PKCS1_PADDING_INFO wrong_hash{u"SHA384"};
      EXPECT_EQ(NCryptSignHash(k, &wrong_hash, digest.data(), 32, nullptr, 0, &size, BCRYPT_PAD_PKCS1),
                NTE_INVALID_PARAMETER);
    } else {
      Bytes blob = Export(k, BCRYPT_ECCPUBLIC_BLOB);
      // Bytes of one coordinate, rounded up: 256 bits give 32, 384 give 48, and 521 give 528 / 8 =
      // 66. The P-521 blob is therefore 8 + 2 * 66 = 140 bytes.
      size_t width = (c.want_bits + 7) / 8;
      ASSERT_EQ(blob.size(), 8 + 2 * width);
      uint32_t magic = c.want_bits == 256   ? BCRYPT_ECDSA_PUBLIC_P256_MAGIC
                       : c.want_bits == 384 ? BCRYPT_ECDSA_PUBLIC_P384_MAGIC
                                            : BCRYPT_ECDSA_PUBLIC_P521_MAGIC;
      EXPECT_EQ(U32(blob, 0), magic);
      // The second field counts bytes of a coordinate, unlike the RSA blob, where the same place
      // holds the key's length in bits.
      EXPECT_EQ(U32(blob, 4), width);
      EXPECT_EQ(Bytes(blob.begin() + 8, blob.begin() + 8 + width), BN(pub, OSSL_PKEY_PARAM_EC_PUB_X, width));
      EXPECT_EQ(Bytes(blob.begin() + 8 + width, blob.end()), BN(pub, OSSL_PKEY_PARAM_EC_PUB_Y, width));
      std::u16string curve = u"nistP" + std::u16string(certstore::UTF16FromString(std::to_string(c.want_bits)).value());
      EXPECT_EQ(TextProperty(k, NCRYPT_ECC_CURVE_NAME_PROPERTY), curve);
      // The signature is r followed by s, each padded to the coordinate's width, so its length is
      // fixed. openssl expects the DER form, hence the conversion before it verifies.
      Bytes rs = Sign(k, nullptr, digest, 0);
      ASSERT_EQ(rs.size(), 2 * width);
      EXPECT_TRUE(testing::OpenSSLVerifies(work, pub_pem, digest, testing::ECDSADER(rs), "")) << what;
      // A blob type of the other key family is refused rather than answered with an empty or
      // partial blob.
      uint32_t size = 0;
      EXPECT_EQ(NCryptExportKey(k, 0, BCRYPT_RSAPUBLIC_BLOB, nullptr, nullptr, 0, &size, 0),
                NTE_NOT_SUPPORTED);
    }
    EVP_PKEY_free(pub);
    EXPECT_EQ(NCryptFreeObject(k), ERROR_SUCCESS);
  }
  NCryptFreeObject(prov);
}

// Covers how a name and a scope select a key, where the files may land, and who wins when a name
// is wanted twice.
TEST_F(NCryptTest, ScopesAndNames) {
  NCRYPT_PROV_HANDLE prov = OpenProvider();
  NCRYPT_KEY_HANDLE k = NewKey(prov, u"ECDSA_P256", u"machine-key", NCRYPT_MACHINE_KEY_FLAG);
  std::u16string unique = TextProperty(k, NCRYPT_UNIQUE_NAME_PROPERTY);
  NCryptFreeObject(k);
  // The unique name may hold nothing but lower-case letters, digits and dashes, so it can be part
  // of a file name whatever characters the container name has.
  for (char16_t c : unique) EXPECT_TRUE((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'-');

  // The rows borrow the text of unique by pointer, so unique must stay alive and unchanged while
  // they are used.
  struct Case {
    const char* what;
    const char16_t* name;
    uint32_t flags;
    SECURITY_STATUS want;
  } cases[] = {
      {"machine key in the user scope", u"machine-key", 0, NTE_BAD_KEYSET},
      {"machine key in its scope", u"machine-key", NCRYPT_MACHINE_KEY_FLAG, ERROR_SUCCESS},
      {"by unique name", unique.c_str(), NCRYPT_MACHINE_KEY_FLAG, ERROR_SUCCESS},
      {"names compare exactly", u"Machine-Key", NCRYPT_MACHINE_KEY_FLAG, NTE_BAD_KEYSET},
      {"no such key", u"nothing", NCRYPT_MACHINE_KEY_FLAG, NTE_BAD_KEYSET},
      {"unknown flag", u"machine-key", 0x1000, NTE_BAD_FLAGS},
  };
  for (const auto& c : cases) {
    NCRYPT_KEY_HANDLE h = 0;
    EXPECT_EQ(NCryptOpenKey(prov, &h, c.name, 0, c.flags), c.want) << c.what;
    // h starts at 0 for each row and stays 0 when the open fails, so only the rows that opened a
    // key free one.
    if (h) {
      EXPECT_EQ(NCryptFreeObject(h), ERROR_SUCCESS);
    }
  }

  // Names with separators, dots and non-ASCII letters stay in the folder.
  const std::u16string odd[] = {u"a/b", u"../../escape", u"..", u"Schlüssel ✓", u"line\nbreak"};
  for (const auto& name : odd) {
    NCryptFreeObject(NewKey(prov, u"ECDSA_P256", name.c_str()));
    NCRYPT_KEY_HANDLE h = 0;
    EXPECT_EQ(NCryptOpenKey(prov, &h, name.c_str(), 0, 0), ERROR_SUCCESS) << certstore::StringFromUTF16(name);
    NCryptFreeObject(h);
  }
  // Walks everything below the root, not just the key folders, since a name such as "../../escape"
  // used as a path would leave its file somewhere else. Directories and the test's own work files
  // are passed over.
  for (const auto& e : std::filesystem::recursive_directory_iterator(folders.root())) {
    if (!e.is_regular_file() || e.path().parent_path() == work) continue;
    EXPECT_TRUE(e.path().parent_path() == testing::KeyFolder(folders, false) ||
                e.path().parent_path() == testing::KeyFolder(folders, true))
        << e.path();
  }
  struct stat st{};
  ::stat(testing::KeyFolder(folders, false).c_str(), &st);
  // Only the permission bits are compared, as st_mode also carries the file type. Both key folders
  // must be closed to everyone but their owner.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::stat(testing::KeyFolder(folders, true).c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Creating a name the scope holds; two creations racing for one name.
  NCRYPT_KEY_HANDLE dup = 0;
  // "a/b" was persisted in the loop above. The name alone decides: asking for RSA does not make
  // room beside the ECDSA key that holds it.
  EXPECT_EQ(NCryptCreatePersistedKey(prov, &dup, u"RSA", u"a/b", 0, 0), NTE_EXISTS);
  NCRYPT_KEY_HANDLE first = 0, second = 0;
  // Both creations succeed because neither key is persisted yet, so the check at creation cannot
  // settle the matter; finalization must check the name again.
  ASSERT_EQ(NCryptCreatePersistedKey(prov, &first, u"ECDSA_P256", u"race", 0, 0), ERROR_SUCCESS);
  ASSERT_EQ(NCryptCreatePersistedKey(prov, &second, u"ECDSA_P384", u"race", 0, 0), ERROR_SUCCESS);
  EXPECT_EQ(NCryptFinalizeKey(first, 0), ERROR_SUCCESS);
  EXPECT_EQ(NCryptFinalizeKey(second, 0), NTE_EXISTS);
  NCryptFreeObject(first);
  NCryptFreeObject(second);
  NCRYPT_KEY_HANDLE race = 0;
  ASSERT_EQ(NCryptOpenKey(prov, &race, u"race", 0, 0), ERROR_SUCCESS);
  // The two contenders have different curves, so the algorithm shows whose key is on disk: the
  // refused finalization did not overwrite the first.
  EXPECT_EQ(TextProperty(race, NCRYPT_ALGORITHM_PROPERTY), u"ECDSA_P256");
  NCryptFreeObject(race);
  NCryptFreeObject(prov);
}

// A consumer that reads a key where the storage keeps it finds the key's
// own file, in the scope asked, and nothing where the scope holds none.
TEST_F(NCryptTest, PersistedKeyFileOfAContainer) {
  NCRYPT_PROV_HANDLE prov = OpenProvider();
  NCRYPT_KEY_HANDLE user = NewKey(prov, u"ECDSA_P256", u"corp-wifi");
  NCRYPT_KEY_HANDLE machine = NewKey(prov, u"ECDSA_P256", u"corp-vpn", NCRYPT_MACHINE_KEY_FLAG);
  // The paths are taken while the handles are open, because KeyFile finds the file through the
  // key's handle.
  const auto userFile = testing::KeyFile(folders, user, false).string();
  const auto machineFile = testing::KeyFile(folders, machine, true).string();
  NCryptFreeObject(user);
  NCryptFreeObject(machine);
  NCryptFreeObject(prov);
  // Puts a directory exactly where the key file of the container "a-folder" would be, to show that
  // existing under the right name is not enough: it must be a regular file.
  std::filesystem::create_directories(testing::KeyFolder(folders, false) /
                                      (keyfiles::UniqueName(u"a-folder") + ".key"));

  struct {
    const char* what;
    const char16_t* provider;
    std::u16string container;
    bool machine;
    std::optional<std::string> want;
  } cases[] = {
      {"user key", MS_KEY_STORAGE_PROVIDER, u"corp-wifi", false, userFile},
      {"machine key", MS_KEY_STORAGE_PROVIDER, u"corp-vpn", true, machineFile},
      {"user key in the machine scope", MS_KEY_STORAGE_PROVIDER, u"corp-wifi", true, std::nullopt},
      {"no such container", MS_KEY_STORAGE_PROVIDER, u"nothing", false, std::nullopt},
      {"a folder in its place", MS_KEY_STORAGE_PROVIDER, u"a-folder", false, std::nullopt},
      {"a provider with no folder yet", MS_PLATFORM_CRYPTO_PROVIDER, u"app-corp-wifi", false,
       std::nullopt},
      {"a provider that keeps no files", MS_SMART_CARD_KEY_STORAGE_PROVIDER, u"corp-wifi", false,
       std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PersistedKeyFile(c.provider, c.container, c.machine), c.want) << c.what;
  // The file is what openssl reads as the key, header lines and all.
  EXPECT_TRUE(certstore::testing::OpenSSL("pkey -in '" + userFile + "' -noout"));

  // A link in the way is not followed.
  auto folder = testing::KeyFolder(folders, false);
  std::filesystem::rename(folder, folders.root() / "moved");
  std::filesystem::create_directory_symlink(folders.root() / "moved", folder);
  // The key file can still be reached through the link, so an ordinary path lookup would find it.
  // No result shows that the folder itself was opened without following links.
  EXPECT_EQ(PersistedKeyFile(MS_KEY_STORAGE_PROVIDER, u"corp-wifi", false), std::nullopt);
}

// Makes two processes meet at the same point: each child creates its key, reports on done and
// waits on go. Both are then past the check at creation, so only finalization can decide between
// them.
TEST_F(NCryptTest, OfTwoProcessesCreatingOneNameOneGetsExists) {
  int go[2], done[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t kids[2];
  for (pid_t& kid : kids) {
    kid = fork();
    if (kid == 0) {
      NCRYPT_PROV_HANDLE prov = 0;
      NCRYPT_KEY_HANDLE k = 0;
      // Any non-zero status is a failure. Codes 3 and 4 mean that the setup failed, while 0, 1 and
      // 2 carry the outcome of the finalization. _exit keeps the child from running the test's
      // destructors on the shared folders.
      if (NCryptOpenStorageProvider(&prov, nullptr, 0) ||
          NCryptCreatePersistedKey(prov, &k, u"ECDSA_P256", u"shared", 0, 0))
        _exit(3);
      char c = 0;
      if (write(done[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(4);
      SECURITY_STATUS st = NCryptFinalizeKey(k, 0);
      _exit(st == ERROR_SUCCESS ? 0 : st == NTE_EXISTS ? 1 : 2);
    }
  }
  char c = 0;
  for (int i = 0; i < 2; ++i) ASSERT_EQ(read(done[0], &c, 1), 1);  // both created, neither finalized
  // One byte for each child: each reads exactly one, so a single write releases both.
  ASSERT_EQ(write(go[1], "xx", 2), 2);
  int results[3] = {0, 0, 0};
  for (pid_t kid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(kid, &status, 0), kid);
    ASSERT_TRUE(WIFEXITED(status));
    // Bounds the index into results and turns the setup failures 3 and 4 into a test failure. With
    // two children, one 0 and one 1 also mean that no other status occurred.
    ASSERT_LT(WEXITSTATUS(status), 3);
    ++results[WEXITSTATUS(status)];
  }
  EXPECT_EQ(results[0], 1);
  EXPECT_EQ(results[1], 1);
}

// A child creates and finalizes keys without end and is killed at varying moments, over six
// rounds. Afterwards each name that may have been used must either open as a complete key or count
// as missing.
TEST_F(NCryptTest, AProcessKilledWhileFinalizingLeavesNothingThatOpens) {
  // A fixed seed makes the sequence of delays the same in each run, although where a kill lands
  // still depends on timing.
  std::mt19937 rng(7);
  int created = 0;
  for (int round = 0; round < 6; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int start = created;
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      NCRYPT_PROV_HANDLE prov = 0;
      NCryptOpenStorageProvider(&prov, nullptr, 0);
      for (int i = start;; ++i) {
        std::u16string name = u"k" + *certstore::UTF16FromString(std::to_string(i));
        NCRYPT_KEY_HANDLE k = 0;
        if (NCryptCreatePersistedKey(prov, &k, u"RSA", name.c_str(), 0, 0) || NCryptFinalizeKey(k, 0))
          _exit(2);
        NCryptFreeObject(k);
        // The number is sent only after the finalization succeeded, so whatever the parent reads
        // names a key that is already persisted.
        if (write(fds[1], &i, sizeof i) != sizeof i) _exit(3);
      }
    }
    // The parent must close its own writing end. Otherwise the draining loop below would never see
    // the end of the pipe after the child's death and would wait forever.
    close(fds[1]);
    int i = 0;
    ASSERT_EQ(read(fds[0], &i, sizeof i), static_cast<ssize_t>(sizeof i));  // it made progress
    // Waits less than 100 milliseconds, so that the kill falls at different stages of making a
    // key.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 100000));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // Empties the pipe of what the child reported before it died. At the end of the pipe read
    // leaves i alone, so i keeps the last number reported.
    while (read(fds[0], &i, sizeof i) == sizeof i) {
    }
    close(fds[0]);
    // If 4 was the last number reported, key 5 may exist unreported, so the next round starts at
    // 6. Starting at 5 could meet that key, get NTE_EXISTS and end the child early.
    created = i + 2;  // the one in flight may have landed or not
  }
  // Every key file that exists opens whole and signs; the rest do not open.
  NCRYPT_PROV_HANDLE prov = OpenProvider();
  Bytes digest = testing::SHA256Of("after the kills");
  int opened = 0;
  for (int i = 0; i < created; ++i) {
    std::u16string name = u"k" + *certstore::UTF16FromString(std::to_string(i));
    NCRYPT_KEY_HANDLE k = 0;
    SECURITY_STATUS st = NCryptOpenKey(prov, &k, name.c_str(), 0, 0);
    // A half-written key must look like an absent one; any other status would mean that a torn
    // file was found under the key's name.
    ASSERT_TRUE(st == ERROR_SUCCESS || st == NTE_BAD_KEYSET) << st;
    if (st != ERROR_SUCCESS) continue;
    ++opened;
    BCRYPT_PKCS1_PADDING_INFO pkcs1{u"SHA256"};
    // 256 bytes is the signature size of the default 2048-bit RSA key, so the stored private key
    // is usable and not merely readable.
    EXPECT_EQ(Sign(k, &pkcs1, digest, BCRYPT_PAD_PKCS1).size(), 256u);
    NCryptFreeObject(k);
  }
  EXPECT_GT(opened, 0);
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(testing::KeyFolder(folders, false)))
    if (e.path().extension() == ".key") ++files;
  // As many ".key" files as keys that opened: no file bears a key's name without opening.
  EXPECT_EQ(files, static_cast<size_t>(opened));
  // The folder's opens above swept what the killed writes left (key material).
  for (const auto& e : std::filesystem::directory_iterator(testing::KeyFolder(folders, false)))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  NCryptFreeObject(prov);
}

TEST_F(NCryptTest, DamagedOrMisnamedKeyFilesAreNotTakenForTheKey) {
  NCRYPT_PROV_HANDLE prov = OpenProvider();
  NCRYPT_KEY_HANDLE a = NewKey(prov, u"ECDSA_P256", u"alpha");
  NCRYPT_KEY_HANDLE b = NewKey(prov, u"ECDSA_P256", u"beta");
  auto file_a = testing::KeyFile(folders, a, false), file_b = testing::KeyFile(folders, b, false);
  NCryptFreeObject(a);
  NCryptFreeObject(b);
  // beta's file now holds alpha's key and name: opening beta must not give it.
  std::filesystem::copy_file(file_a, file_b, std::filesystem::copy_options::overwrite_existing);
  NCRYPT_KEY_HANDLE h = 0;
  // The file is a valid key, but it belongs to another container. It is reported as missing, just
  // like the truncated file below.
  EXPECT_EQ(NCryptOpenKey(prov, &h, u"beta", 0, 0), NTE_BAD_KEYSET);
  // alpha's file cut short.
  std::filesystem::resize_file(file_a, std::filesystem::file_size(file_a) / 2);
  EXPECT_EQ(NCryptOpenKey(prov, &h, u"alpha", 0, 0), NTE_BAD_KEYSET);
  NCryptFreeObject(prov);
}

// A damaged key file is kept aside, owner-only, and the container gets a new
// key; a file that still reads as a key keeps the name.
TEST_F(NCryptTest, ADamagedKeyFileMakesRoomForANewKey) {
  struct Seen {
    bool machine;
    std::string file, aside;
  };
  std::vector<Seen> seen;
  // The handler records each damaged file that is set aside, so the test can count the events as
  // well as look at the folder.
  SetDamagedKeyHandler([&](bool machine, const std::string& file, const std::string& aside) {
    seen.push_back({machine, file, aside});
  });
  NCRYPT_PROV_HANDLE prov = OpenProvider();
  NCRYPT_KEY_HANDLE a = NewKey(prov, u"ECDSA_P256", u"alpha");
  auto file = testing::KeyFile(folders, a, false);
  Bytes old_public = Export(a, BCRYPT_ECCPUBLIC_BLOB);
  NCryptFreeObject(a);
  NCRYPT_KEY_HANDLE h = 0;
  // An intact key keeps its name: creation is refused, and the handler is not called.
  EXPECT_EQ(NCryptCreatePersistedKey(prov, &h, u"ECDSA_P256", u"alpha", 0, 0), NTE_EXISTS);
  EXPECT_TRUE(seen.empty());

  std::filesystem::resize_file(file, std::filesystem::file_size(file) / 2);
  // Makes the file readable by its group and not writable by its owner, so that the 0600 found
  // later on the kept copy cannot simply be the old mode carried along.
  std::filesystem::permissions(file, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::group_read);
  // The damaged bytes are read before NewKey, which moves them away from this path.
  const auto damaged = certstore::testing::ReadBytes(file);
  NCRYPT_KEY_HANDLE b = NewKey(prov, u"ECDSA_P256", u"alpha");
  // A different public key proves that a new key was made, and that the old one was not somehow
  // recovered.
  EXPECT_NE(Export(b, BCRYPT_ECCPUBLIC_BLOB), old_public);
  NCryptFreeObject(b);
  ASSERT_EQ(NCryptOpenKey(prov, &h, u"alpha", 0, 0), ERROR_SUCCESS);
  NCryptFreeObject(h);

  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].machine);
  EXPECT_EQ(seen[0].file, file.filename().string());
  // The handler reports bare file names without a folder, so the path is built from the folder of
  // the original file.
  auto aside = file.parent_path() / seen[0].aside;
  EXPECT_TRUE(seen[0].aside.starts_with(seen[0].file + ".damaged-")) << seen[0].aside;
  EXPECT_EQ(certstore::testing::ReadBytes(aside), damaged);
  struct stat st{};
  ASSERT_EQ(::stat(aside.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The kept file is neither a key nor a temporary: opening the folder keeps it.
  EXPECT_EQ(NCryptOpenKey(prov, &h, u"beta", 0, 0), NTE_BAD_KEYSET);
  EXPECT_TRUE(std::filesystem::exists(aside));

  // Damaged again, twice (a copy of another key's name beside it stays):
  // only the newest copy of alpha's file is kept.
  const auto other = file.parent_path() / "0123456789abcdef0123456789abcdef.key.damaged-x";
  std::filesystem::copy_file(aside, other);
  for (int round = 0; round < 2; ++round) {
    std::filesystem::resize_file(file, 10);
    NCRYPT_KEY_HANDLE c = NewKey(prov, u"ECDSA_P256", u"alpha");
    NCryptFreeObject(c);
  }
  ASSERT_EQ(seen.size(), 3u);
  std::vector<std::string> copies;
  for (const auto& e : std::filesystem::directory_iterator(file.parent_path()))
    if (e.path().filename().string().starts_with(seen[0].file + ".damaged-"))
      copies.push_back(e.path().filename().string());
  // Comparing with a list of one checks the number and the name together: of the three copies
  // reported, only the last remains.
  EXPECT_EQ(copies, std::vector<std::string>{seen[2].aside});
  EXPECT_TRUE(std::filesystem::exists(other));
  // The handler refers to the local seen, so it must not stay installed after this test.
  SetDamagedKeyHandler(nullptr);
  NCryptFreeObject(prov);
}

TEST_F(NCryptTest, HandlesBuffersAndStates) {
  NCRYPT_PROV_HANDLE prov = OpenProvider();
  NCRYPT_KEY_HANDLE k = 0;
  ASSERT_EQ(NCryptCreatePersistedKey(prov, &k, u"RSA", u"states", AT_SIGNATURE, 0), ERROR_SUCCESS);
  // Neither a length of 511 nor an input of no bytes is accepted, and the key remains unfinalized.
  // The 256-byte signature size further down shows that the default of 2048 bits stayed in force.
  uint32_t small = 511, size = 0;
  EXPECT_EQ(NCryptSetProperty(k, NCRYPT_LENGTH_PROPERTY, reinterpret_cast<uint8_t*>(&small), 4, 0),
            NTE_INVALID_PARAMETER);
  EXPECT_EQ(NCryptSetProperty(k, NCRYPT_LENGTH_PROPERTY, reinterpret_cast<uint8_t*>(&small), 0, 0),
            NTE_INVALID_PARAMETER);
  Bytes digest = testing::SHA256Of("x");
  EXPECT_EQ(NCryptExportKey(k, 0, BCRYPT_RSAPUBLIC_BLOB, nullptr, nullptr, 0, &size, 0), NTE_BAD_KEY_STATE);
  // Not visible before it is finalized.
  NCRYPT_KEY_HANDLE other = 0;
  EXPECT_EQ(NCryptOpenKey(prov, &other, u"states", 0, 0), NTE_BAD_KEYSET);
  ASSERT_EQ(NCryptFinalizeKey(k, 0), ERROR_SUCCESS);
  EXPECT_EQ(NCryptFinalizeKey(k, 0), NTE_BAD_KEY_STATE);

  // A short buffer answers with the size and writes nothing.
  Bytes buf(8, 0xEE);
  EXPECT_EQ(NCryptGetProperty(k, NCRYPT_UNIQUE_NAME_PROPERTY, buf.data(), 8, &size, 0), NTE_BUFFER_TOO_SMALL);
  // Sizes are in bytes, not in characters: (32 + 1) * 2 = 66.
  EXPECT_EQ(size, 66u);  // 32 units and the terminator
  EXPECT_EQ(buf, Bytes(8, 0xEE));
  BCRYPT_PKCS1_PADDING_INFO pkcs1{u"SHA256"};
  EXPECT_EQ(NCryptSignHash(k, &pkcs1, digest.data(), 32, buf.data(), 8, &size, BCRYPT_PAD_PKCS1),
            NTE_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 256u);
  EXPECT_EQ(NCryptSignHash(k, &pkcs1, digest.data(), 0, nullptr, 0, &size, BCRYPT_PAD_PKCS1),
            NTE_INVALID_PARAMETER);
  // The PKCS1 flag needs the padding information that names the hash, so a null pointer is refused
  // even for a size query.
  EXPECT_EQ(NCryptSignHash(k, nullptr, digest.data(), 32, nullptr, 0, &size, BCRYPT_PAD_PKCS1),
            NTE_INVALID_PARAMETER);

  // Deleting consumes the handle; afterwards every use is an invalid handle.
  ASSERT_EQ(NCryptDeleteKey(k, 0), ERROR_SUCCESS);
  EXPECT_EQ(NCryptDeleteKey(k, 0), NTE_INVALID_HANDLE);
  EXPECT_EQ(NCryptGetProperty(k, NCRYPT_LENGTH_PROPERTY, nullptr, 0, &size, 0), NTE_INVALID_HANDLE);
  EXPECT_EQ(NCryptSignHash(k, &pkcs1, digest.data(), 32, nullptr, 0, &size, BCRYPT_PAD_PKCS1),
            NTE_INVALID_HANDLE);
  EXPECT_EQ(NCryptFreeObject(k), NTE_INVALID_HANDLE);
  EXPECT_EQ(NCryptOpenKey(prov, &other, u"states", 0, 0), NTE_BAD_KEYSET);
  // A number that was never handed out gets the same answer as a handle already freed.
  EXPECT_EQ(NCryptFreeObject(0x12345), NTE_INVALID_HANDLE);

  // An ephemeral key signs and is never written.
  NCRYPT_KEY_HANDLE eph = NewKey(prov, u"ECDSA_P384", nullptr);
  // Two numbers of 48 bytes each for P-384. With no file behind the key there is no unique name to
  // report, yet deleting it succeeds and frees the handle.
  EXPECT_EQ(Sign(eph, nullptr, digest, 0).size(), 96u);
  EXPECT_EQ(NCryptGetProperty(eph, NCRYPT_UNIQUE_NAME_PROPERTY, nullptr, 0, &size, 0), NTE_NOT_SUPPORTED);
  EXPECT_EQ(NCryptDeleteKey(eph, 0), ERROR_SUCCESS);
  // An empty folder shows both that the deleted key's file is gone and that the ephemeral key left
  // nothing.
  EXPECT_TRUE(std::filesystem::is_empty(testing::KeyFolder(folders, false)));

  // A key stays usable through its handle while other handles come and go.
  NCRYPT_KEY_HANDLE kept = NewKey(prov, u"ECDSA_P256", u"kept");
  // The provider is freed first on purpose: a key handle does not depend on the provider handle it
  // came from.
  EXPECT_EQ(NCryptFreeObject(prov), ERROR_SUCCESS);
  EXPECT_EQ(Sign(kept, nullptr, digest, 0).size(), 64u);
  NCryptFreeObject(kept);
}

TEST_F(NCryptTest, ProvidersByName) {
  NCRYPT_PROV_HANDLE card = OpenProvider(MS_SMART_CARD_KEY_STORAGE_PROVIDER);
  NCRYPT_KEY_HANDLE k = 0;
  EXPECT_EQ(NCryptCreatePersistedKey(card, &k, u"RSA", u"x", 0, 0), SCARD_E_NO_SMARTCARD);
  EXPECT_EQ(NCryptOpenKey(card, &k, u"x", 0, 0), SCARD_E_NO_SMARTCARD);
  NCryptFreeObject(card);
  NCRYPT_PROV_HANDLE p = 0;
  // The TPM provider needs a TPM to reach.
  ::setenv("KLEV_PLATFORM_TPM_DEVICE", (folders.root() / "no-tpm").c_str(), 1);
  // The variable set above points at a path that does not exist in the fresh folder, so the
  // outcome is the same on a machine that has a TPM.
  EXPECT_EQ(NCryptOpenStorageProvider(&p, MS_PLATFORM_CRYPTO_PROVIDER, 0),
            TPM_E_PCP_DEVICE_NOT_READY);
  ::unsetenv("KLEV_PLATFORM_TPM_DEVICE");
  EXPECT_EQ(NCryptOpenStorageProvider(&p, u"Some Other Provider", 0), NTE_PROV_DLL_NOT_FOUND);
  // Neither of the failed opens stored anything in p.
  EXPECT_EQ(p, 0u);
  // The default provider is the software one.
  ASSERT_EQ(NCryptOpenStorageProvider(&p, nullptr, 0), ERROR_SUCCESS);
  // The status also tells the providers apart: the smart card provider would answer
  // SCARD_E_NO_SMARTCARD to any creation.
  EXPECT_EQ(NCryptCreatePersistedKey(p, &k, u"DSA", u"x", 0, 0), NTE_NOT_SUPPORTED);
  NCryptFreeObject(p);
  for (SECURITY_STATUS st : {NTE_BAD_KEYSET, NTE_EXISTS, NTE_INVALID_HANDLE, NTE_BUFFER_TOO_SMALL,
                             SCARD_E_NO_SMARTCARD, NTE_DEVICE_NOT_READY, NTE_BAD_FLAGS, NTE_PERM})
    EXPECT_FALSE(certstore::ErrorText(st).starts_with("Unknown")) << std::hex << st;
}

TEST_F(NCryptTest, MachineKeysNeedRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own the machine keys";
  // Lets the child pass through the root folder after it gives up root, so that the refusal can
  // come from the key storage below it.
  std::filesystem::permissions(folders.root(), std::filesystem::perms(0755));
  NCRYPT_PROV_HANDLE prov = OpenProvider();
  NCryptFreeObject(NewKey(prov, u"ECDSA_P256", u"root-only", NCRYPT_MACHINE_KEY_FLAG));
  NCryptFreeObject(prov);
  // Giving up all three ids cannot be undone, so it happens in a child and the test process stays
  // root.
  pid_t pid = fork();
  if (pid == 0) {
    // The group must change first: once the user id is no longer root, the process may not change
    // its group ids.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(10);
    NCRYPT_PROV_HANDLE p = 0;
    NCRYPT_KEY_HANDLE k = 0;
    if (NCryptOpenStorageProvider(&p, nullptr, 0)) _exit(11);
    // The key exists, so it must be reported as refused and not as NTE_BAD_KEYSET, which would
    // suggest that the name is free.
    if (NCryptOpenKey(p, &k, u"root-only", 0, NCRYPT_MACHINE_KEY_FLAG) != NTE_PERM) _exit(12);
    SECURITY_STATUS st = NCryptCreatePersistedKey(p, &k, u"ECDSA_P256", u"mine", 0, NCRYPT_MACHINE_KEY_FLAG);
    // The refusal may come at creation or at finalization; either passes, as long as it is
    // NTE_PERM.
    if (st == ERROR_SUCCESS) st = NCryptFinalizeKey(k, 0);
    _exit(st == NTE_PERM ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit code is printed on failure, and 10 to 13 tell which step in the child went wrong.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
}

}  // namespace
}  // namespace klev::ncrypt

// TPM signers and TSS2 signers on both routes of one software TPM; every
// signature is checked by the openssl command.
#include "crypto/tpm/signer.h"

#include <gtest/gtest.h>

#include <thread>

#include "crypto/tpm/internal/socket/socket.h"
#include "crypto/tpm/routes_testing.h"
#include "crypto/tpm/testing/scripted.h"

namespace klev::tpm {
namespace {

using testing::Route;
using testing::RouteTest;

class SignerTest : public RouteTest {
 protected:
  // Verifies with the openssl command: the signature over the digest of
  // the message under the public key.
  void ExpectOpenSSLVerifies(const keys::PublicKey& pub, const Bytes& message, const Bytes& sig,
                             bool pss, const std::string& digest) {
    // The three file names are fixed, so each call overwrites the files of the one before; only
    // one check may run at a time within a test.
    auto pubFile = Write("pub.pem", testing::PEM(pub));
    auto msgFile = Write("msg.bin", message);
    auto sigFile = Write("sig.bin", sig);
    // openssl hashes the message file itself, so this also checks that the digest given to the TPM
    // was made from that message.
    std::vector<std::string> args{"openssl", "dgst", "-" + digest, "-verify", pubFile.string(),
                                  "-signature", sigFile.string()};
    if (pss) {
      // PSS needs the padding named explicitly. The salt must be as long as the digest, 48 bytes
      // for the SHA-384 case, or verification fails.
      args.insert(args.end(), {"-sigopt", "rsa_padding_mode:pss", "-sigopt",
                               "rsa_pss_saltlen:digest"});
    }
    args.push_back(msgFile.string());
    auto r = tpmtest::Run(args);
    // Tells a command that could not be run from one that ran and rejected the signature, which
    // shows in the exit code below.
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->exitCode, 0) << r->out << r->err;
  }
};

TEST_P(SignerTest, SignaturesVerifyWithOpenSSL) {
  // The attested cases name this AK, so it has to exist before the loop.
  ASSERT_TRUE(tpm_->CreateAK(base::Background(), "dev").ok());
  struct Case {
    std::string name;
    std::string algorithm;
    int size;
    bool attested;
    bool pss;
    keys::Hash hash;
    std::string digest;
  } cases[] = {
      {"rsa-pkcs1", "RSA", 2048, false, false, keys::Hash::kSHA256, "sha256"},
      {"rsa-pss", "RSA", 2048, false, true, keys::Hash::kSHA256, "sha256"},
      {"rsa-att", "RSA", 2048, true, true, keys::Hash::kSHA384, "sha384"},
      {"p256", "ECDSA", 256, false, false, keys::Hash::kSHA256, "sha256"},
      {"p384", "ECDSA", 384, false, false, keys::Hash::kSHA384, "sha384"},
      {"p256-att", "ECDSA", 256, true, false, keys::Hash::kSHA256, "sha256"},
  };
  Bytes message{'h', 'e', 'l', 'l', 'o'};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name is also the key's name in the store, so the names in the table must be unique.
    auto key = c.attested ? tpm_->AttestKey(base::Background(), "dev", c.name,
                                            {.Algorithm = c.algorithm, .Size = c.size})
                          : tpm_->CreateKey(base::Background(), c.name,
                                            {.Algorithm = c.algorithm, .Size = c.size});
    ASSERT_TRUE(key.ok()) << key.error().Message();
    auto s = (*key)->Signer(base::Background());
    ASSERT_TRUE(s.ok()) << s.error().Message();
    // The signer reads its public key from the loaded key, so this compares two separately
    // obtained copies.
    EXPECT_TRUE((*s)->Public().Equal((*key)->Public()));
    auto digest = keys::Digest(c.hash, message);
    ASSERT_TRUE(digest.ok());
    auto sig = (*s)->Sign(*digest, {.hash = c.hash, .pss = c.pss});
    ASSERT_TRUE(sig.ok()) << sig.error().Message();
    ExpectOpenSSLVerifies((*s)->Public(), message, *sig, c.pss, c.digest);
    // Verify returns an error, so false means the signature was accepted. The project's own
    // verifier thus has to agree with openssl.
    EXPECT_FALSE((*s)->Public().Verify(*digest, *sig, {.hash = c.hash, .pss = c.pss}));
  }
  // A key left loaded by any create, attest or sign above would still hold a transient handle in
  // the TPM.
  auto handles = swtpm_->TransientHandles();
  ASSERT_TRUE(handles.ok());
  EXPECT_TRUE(handles->empty());
}

TEST_P(SignerTest, MissingKeysAndAClosedTPM) {
  auto missing = tpm_->GetSigner(base::Background(), "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "failed getting signer for key \"nope\": not found");
  // The added text must not hide the cause: callers can still test for ErrNotFound through the
  // wrapping.
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));

  auto key = tpm_->CreateKey(base::Background(), "web", {"ECDSA", 256});
  ASSERT_TRUE(key.ok()) << key.error().Message();
  auto s = tpm_->GetSigner(base::Background(), "web");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  keys::PublicKey pub = (*s)->Public();

  // The signer does not look at the store again; a deleted key fails at
  // the TPM (platform) or keeps signing from its blob (socket).
  ASSERT_FALSE(tpm_->DeleteKey(base::Background(), "web"));
  Bytes digest(32, 1);
  auto afterDelete = (*s)->Sign(digest, {});
  // Expects success on the socket route and failure on the platform route, where the key itself
  // was deleted from the provider.
  EXPECT_EQ(afterDelete.ok(), !Platform());

  // Without a TPM the public key still answers; signing fails at the open.
  ASSERT_FALSE(swtpm_->Stop());
  // Public returns the copy held by the signer, so it needs neither the store nor a running TPM.
  EXPECT_TRUE((*s)->Public().Equal(pub));
  auto sig = (*s)->Sign(digest, {});
  ASSERT_FALSE(sig.ok());
  // The socket channel connects at its first command, so there the load
  // is what fails.
  if (Platform()) {
    // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
    // rest of the text open.
    EXPECT_EQ(sig.error().Message().rfind("failed opening TPM: ", 0), 0u)
        << sig.error().Message();
  }
}

TEST_P(SignerTest, TSS2Signer) {
  // The key comes from the socket route, which has blobs; the signer runs
  // on the route under test, against the same TPM.
  auto socketHandle = TPM::New({WithDeviceName(swtpm_->TCTI()), WithStore(store_)});
  ASSERT_TRUE(socketHandle.ok());
  for (auto [algorithm, size] :
       {std::pair<std::string, int>{"ECDSA", 256}, std::pair<std::string, int>{"RSA", 2048}}) {
    SCOPED_TRACE(algorithm);
    // Created with an empty name, in both rounds of the loop and again for goodKey below.
    auto key = (*socketHandle)->CreateKey(base::Background(), "", {algorithm, size});
    ASSERT_TRUE(key.ok()) << key.error().Message();
    auto tss2 = (*key)->ToTSS2(base::Background());
    ASSERT_TRUE(tss2.ok()) << tss2.error().Message();
    // Uses tpm_, the handle of the route under test, although the key was made through
    // socketHandle.
    auto s = CreateTSS2Signer(base::Background(), tpm_,
                              std::make_shared<const tss2::TPMKey>(*tss2));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_TRUE((*s)->Public().Equal((*key)->Public()));
    Bytes message{'t', 's', 's'};
    auto digest = keys::Digest(keys::Hash::kSHA256, message);
    // The second round matters: the stream lent for the first signature has ended by then, so it
    // passes only if Sign installs a new one.
    for (int i = 0; i < 2; ++i) {
      auto sig = (*s)->Sign(*digest, {.hash = keys::Hash::kSHA256});
      ASSERT_TRUE(sig.ok()) << sig.error().Message();
      ExpectOpenSSLVerifies((*s)->Public(), message, *sig, false, "sha256");
    }
  }

  tss2::TPMKey bad;
  auto goodKey = (*socketHandle)->CreateKey(base::Background(), "", {"ECDSA", 256});
  ASSERT_TRUE(goodKey.ok());
  bad = *(*goodKey)->ToTSS2(base::Background());
  // Only the parent is changed in an otherwise good key, so the refusal can be put down to it.
  bad.Parent = 0x01000000;  // an NV index is no parent
  auto refused = CreateTSS2Signer(base::Background(), tpm_,
                                  std::make_shared<const tss2::TPMKey>(bad));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message().rfind("failed creating TSS2 signer: ", 0), 0u)
      << refused.error().Message();
  // Both the signatures and the refused creation must have flushed whatever they loaded.
  auto handles = swtpm_->TransientHandles();
  ASSERT_TRUE(handles.ok());
  EXPECT_TRUE(handles->empty());
}

// Each TEST_P above runs once per route, with "Socket" or "Platform" at the end of its name.
INSTANTIATE_TEST_SUITE_P(Routes, SignerTest, ::testing::Values(Route::kSocket, Route::kPlatform),
                         testing::RouteName);

// Two threads sign through one handle: every signature's load, sign and
// flush reach the TPM together.
TEST(SignerConcurrencyTest, SignaturesNeverInterleave) {
  auto swtpm = tpmtest::Swtpm::Start({.ekCertificates = false});
  ASSERT_TRUE(swtpm.ok()) << swtpm.error().Message();
  auto transport = tpmsocket::New((*swtpm)->TCTI());
  ASSERT_TRUE(transport.ok()) << transport.error().Message();
  // The recorder sits between the handle and the socket, so it notes the command codes in the
  // order in which they are sent.
  auto recorder = std::make_shared<tpmtest::RecordingChannel>(
      std::make_shared<tpmsocket::CommandChannelWithoutMeasurementLog>(*transport));
  auto store = storage::NewDirstore((*swtpm)->Dir() / "store");
  auto t = TPM::New({WithDeviceName((*swtpm)->TCTI()), WithCommandChannel(recorder),
                     WithStore(store)});
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE((*t)->CreateKey(base::Background(), "a", {"ECDSA", 256}).ok());
  ASSERT_TRUE((*t)->CreateKey(base::Background(), "b", {"RSA", 2048}).ok());
  auto sa = (*t)->GetSigner(base::Background(), "a");
  auto sb = (*t)->GetSigner(base::Background(), "b");
  ASSERT_TRUE(sa.ok() && sb.ok());
  // Creating the keys and the signers loaded keys too. Clearing the record leaves only the
  // commands of the signatures below.
  recorder->Reset();

  constexpr int kRounds = 8;
  // Atomic because both threads may count a failure at the same moment.
  std::atomic<int> failures{0};
  auto run = [&](std::shared_ptr<signer> s) {
    Bytes digest(32, 7);
    for (int i = 0; i < kRounds; ++i)
      if (!s->Sign(digest, {}).ok()) ++failures;
  };
  // Each thread gets its own signer and key, so the handle is what the two share and what has to
  // keep their signatures apart.
  std::thread one(run, *sa), two(run, *sb);
  // Both threads must have ended before the count and the recorded commands are read.
  one.join();
  two.join();
  EXPECT_EQ(failures, 0);

  // A busy TPM's answer makes a command go again; a resent command counts
  // once.
  std::vector<uint32_t> seen;
  std::string all;
  // The full list goes into all for the failure messages, while seen keeps just the three kinds of
  // command being checked.
  for (uint32_t code : recorder->Commands()) {
    all += base::Sprintf("%x ", code);
    if (code != TPM2_CC_Load && code != TPM2_CC_Sign && code != TPM2_CC_FlushContext) continue;
    // Load, Sign, Sign, FlushContext is kept as Load, Sign, FlushContext. This does not hide mixed
    // signatures: Load, Load, Sign, Sign, FlushContext, FlushContext shrinks to five codes, and
    // the count below fails.
    if (!seen.empty() && seen.back() == code && code == TPM2_CC_Sign) continue;
    seen.push_back(code);
  }
  // Three commands for each of 2 x 8 signatures make 48. Stopping here on a mismatch also keeps
  // the i + 1 and i + 2 reads below within the vector.
  ASSERT_EQ(seen.size(), 3u * 2 * kRounds) << all;
  // Each group of three must be one whole signature; a command from the other thread in between
  // would shift a code out of its place.
  for (size_t i = 0; i < seen.size(); i += 3) {
    EXPECT_EQ(seen[i], TPM2_CC_Load) << i << ": " << all;
    EXPECT_EQ(seen[i + 1], TPM2_CC_Sign) << i << ": " << all;
    EXPECT_EQ(seen[i + 2], TPM2_CC_FlushContext) << i << ": " << all;
  }
}

}  // namespace
}  // namespace klev::tpm

// The reset against a software TPM reached as the platform's TPM, with the
// key storage, the records and the agent's folders in a temporary folder:
// real TPM keys and AKs (a refused AK deletion, a partial deletion made by
// removing a key's provider key first), a key store that fails on demand,
// a credential store that records what it is asked to delete, and the
// software-key records of this and another account.
#include "internal/platform/reset.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "crypto/kms/apiv1/apiv1.h"
#include "crypto/tpm/ak.h"
#include "crypto/tpm/key.h"
#include "crypto/tpm/routes_testing.h"
#include "crypto/tpm/testing/swtpm_suite.h"
#include "crypto/tpm/storage/dirstore.h"
#include "internal/platform/keymanager.h"
#include "internal/platform/kms/softwarekey.h"
#include "internal/platform/ncrypt/ncrypt.h"
#include "internal/platform/platform_testing.h"
#include "internal/platform/softwarekeys/softwarekeys.h"
#include "internal/platform/usersession/usersession_testing.h"
#include "slog/writer.h"
#include "vistrolix/logware/logware.h"

namespace klev::platform {
namespace {

namespace fs = std::filesystem;

// A credential store that records the deletions it is asked for.
class RecordingStore final : public credentialStore {
 public:
  base::Error Cleanup(const base::Context&) override {
    ++cleanups;
    return base::Errorf("kms: %w", apiv1::NotImplemented());
  }
  std::pair<platformkms::KeyCertificates, base::Error> DeleteCertificatesForKey(
      std::string_view keyName) override {
    forKeys.emplace_back(keyName);
    return {{.Deleted = {{"AB12", "web", "endpoint:web"}}}, {}};
  }
  std::pair<platformkms::KeyCertificates, base::Error> DeleteSoftwareCertificates(
      std::string_view container) override {
    forSoftware.emplace_back(container);
    return {{}, {}};
  }
  int cleanups = 0;
  std::vector<std::string> forKeys, forSoftware;
};

// An attester whose clean-up fails.
// The parts of an attester that these tests never reach: no key of its own.
class KeylessAttester : public attester::CleanupAttester {
 public:
  keys::PublicKey Public() const override { return {}; }
  base::Result<keys::Bytes> Sign(std::span<const uint8_t>, const keys::SignerOpts&) override {
    return base::New("no key");
  }
  base::Error Close() override { return {}; }
  base::Result<x509::CertificateRequest> CreateCertificateRequest(
      const std::string&, const std::vector<std::string>&,
      const std::vector<options::EndpointOption>&) override {
    return base::New("no key");
  }
  std::string PermanentIdentifier() const override { return ""; }
  std::string URI() const override { return "tpmkms:"; }
};

class FailingAttester final : public KeylessAttester, public ResettableAttester {
 public:
  base::Error Cleanup(const base::Context&) override {
    ++cleanups;
    return base::New("attester clean-up failed");
  }
  base::Error Reset(const base::Context&) override {
    ++resets;
    return {};
  }
  int cleanups = 0, resets = 0;
};

// An attester whose clean-up deletes its keys as the agent's does, one
// failure per key.
class DeletingAttester final : public KeylessAttester {
 public:
  explicit DeletingAttester(std::shared_ptr<tpm::TPM> t) : tpm_(std::move(t)) {}
  base::Error Cleanup(const base::Context& ctx) override {
    auto listed = tpm_->ListKeys(ctx);
    if (!listed.ok()) return listed.error();
    std::vector<base::Error> failures;
    for (const auto& k : *listed)
      if (base::Error err = tpm_->DeleteKey(ctx, k->Name()))
        failures.push_back(base::Errorf("failed deleting key %q: %w", k->Name(), err));
    return base::Join(failures);
  }

 private:
  std::shared_ptr<tpm::TPM> tpm_;
};

// A key store over a folder that refuses to delete one key's record and
// can fail its listings.
class FaultyStore final : public storage::TPMStore {
 public:
  explicit FaultyStore(std::shared_ptr<storage::TPMStore> inner) : inner_(std::move(inner)) {}
  base::Error AddAK(const storage::AK& a) override { return inner_->AddAK(a); }
  base::Error AddKey(const storage::Key& k) override { return inner_->AddKey(k); }
  base::Error DeleteAK(const std::string& n) override { return inner_->DeleteAK(n); }
  base::Error DeleteKey(const std::string& n) override {
    if (n == refuseDelete) return base::New("read-only file system");
    return inner_->DeleteKey(n);
  }
  base::Result<storage::AK> GetAK(const std::string& n) override { return inner_->GetAK(n); }
  base::Result<storage::Key> GetKey(const std::string& n) override { return inner_->GetKey(n); }
  std::vector<std::string> ListAKNames() override { return inner_->ListAKNames(); }
  base::Result<std::vector<storage::AK>> ListAKs() override { return inner_->ListAKs(); }
  std::vector<std::string> ListKeyNames() override { return inner_->ListKeyNames(); }
  base::Result<std::vector<storage::Key>> ListKeys() override {
    if (failListing) return base::New("input/output error");
    return inner_->ListKeys();
  }
  base::Error Load() override { return inner_->Load(); }
  base::Error Persist() override { return inner_->Persist(); }
  base::Error UpdateAK(const storage::AK& a) override { return inner_->UpdateAK(a); }
  base::Error UpdateKey(const storage::Key& k) override { return inner_->UpdateKey(k); }

  std::string refuseDelete;
  bool failListing = false;

 private:
  std::shared_ptr<storage::TPMStore> inner_;
};

struct Provider : tpm::testing::RouteTest {
  using RouteTest::DeleteProviderKey;
  void TestBody() override {}
};

// The process identity the credential store judges keysets by, for one test.
struct ScopedIdentity {
  explicit ScopedIdentity(keyscope::Identity id) {
    platformkms::setIdentityLookup([id] { return id; });
  }
  ~ScopedIdentity() { platformkms::setIdentityLookup({}); }
};

// Makes, or finds, a persisted user-scope key of the software provider in
// this process's keyset.
bool SoftwareKey(const std::string& name, bool create) {
  ncrypt::NCRYPT_PROV_HANDLE prov = 0;
  if (ncrypt::NCryptOpenStorageProvider(&prov, ncrypt::MS_KEY_STORAGE_PROVIDER, 0) != 0)
    return false;
  std::u16string n(name.begin(), name.end());
  ncrypt::NCRYPT_KEY_HANDLE key = 0;
  bool ok = create ? ncrypt::NCryptCreatePersistedKey(
                         prov, &key, ncrypt::NCRYPT_ECDSA_P256_ALGORITHM, n.c_str(), 0, 0) == 0 &&
                         ncrypt::NCryptFinalizeKey(key, 0) == 0
                   : ncrypt::NCryptOpenKey(prov, &key, n.c_str(), 0, 0) == 0;
  if (key) ncrypt::NCryptFreeObject(key);
  ncrypt::NCryptFreeObject(prov);
  return ok;
}

// Runs fn in a child process as the user, with the user's own profile in
// localAppData; true when fn returned true there.
bool AsUser(const usersession::testing::TestUser& u, const fs::path& localAppData,
            const std::function<bool()>& fn) {
  fs::create_directories(localAppData);
  if (::chown(localAppData.c_str(), u.uid, u.gid) != 0) return false;
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    bool ok = ::setgroups(0, nullptr) == 0 && ::setresgid(u.gid, u.gid, u.gid) == 0 &&
              ::setresuid(u.uid, u.uid, u.uid) == 0 &&
              ::setenv("LOCALAPPDATA", localAppData.c_str(), 1) == 0 && fn();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Every entry below root with its kind and content.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(fs::symlink_status(root))) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink())
      out[rel] = "link:" + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      out[rel] = "dir";
    else
      out[rel] = ReadFile(it->path());
  }
  return out;
}

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class ResetTest : public tpmtest::SwtpmSuite<::testing::Test, false> {
 protected:
  void SetUp() override {
    static int n = 0;
    dir_ = swtpm_->Dir() / ("t" + std::to_string(n++));
    fs::create_directories(dir_);
    env_ = std::make_unique<tpmtest::PlatformEnvironment>(*swtpm_, dir_ / "platform");
    state_ = dir_ / "state";
    storageDir_ = state_ / "tpm";
    fs::create_directories(storageDir_);
    records_ = std::make_shared<FaultyStore>(storage::NewDirstore(storageDir_));
    auto t = tpm::TPM::New({tpm::WithStore(records_)});
    ASSERT_TRUE(t.ok()) << t.error().Message();
    tpm_ = *t;
  }
  void TearDown() override { env_.reset(); }

  // The agent's files in the state folder, a link to a file outside it,
  // and the software-key records: one of a key that is gone, one of
  // another account's keyset.
  void Populate() {
    WriteFile(state_ / "config.json", "{}");
    WriteFile(state_ / "logs" / "agent.log", "started\n");
    WriteFile(state_ / "klev-agent.lock", "");
    WriteFile(dir_ / "outside" / "keep.txt", "outside");
    fs::create_directory_symlink(dir_ / "outside", state_ / "outside-link");
    ASSERT_FALSE(softwarekeys::Replace(
        state_, {{.Endpoint = "web", .Provider = "Microsoft Software Key Storage Provider",
                  .Container = "web-gone", .Store = "My", .StoreLocation = "machine"},
                 {.Endpoint = "mail", .Provider = "Microsoft Software Key Storage Provider",
                  .Container = "mail-foreign", .Store = "My", .StoreLocation = "user",
                  .Owner = "S-1-22-1-4242"}}));
  }

  base::Error Run(std::vector<ResetOption> opts) {
    opts.push_back(withDirectories(state_.string(), state_.string()));
    slog::Logger log = logware::Logger(logware::WithWriter(logs_), logware::WithoutColor(),
                                       logware::WithLevel(slog::LevelDebug));
    return Reset(base::Background(), log, opts);
  }

  fs::path dir_, state_, storageDir_;
  std::unique_ptr<tpmtest::PlatformEnvironment> env_;
  std::shared_ptr<FaultyStore> records_;
  std::shared_ptr<tpm::TPM> tpm_;
  std::shared_ptr<slog::BufferWriter> logs_ = std::make_shared<slog::BufferWriter>();
};


TEST_F(ResetTest, DryRunChangesNothing) {
  Populate();
  ASSERT_TRUE(tpm_->CreateKey(base::Background(), "web", {"ECDSA", 256}).ok());
  ASSERT_TRUE(tpm_->CreateAK(base::Background(), "ak").ok());
  auto before = Tree(dir_);
  auto store = std::make_shared<RecordingStore>();
  auto att = std::make_shared<FailingAttester>();
  base::Error err = Run({WithDryRun(), WithKMS(store), WithTPM(tpm_), WithAttester(att, true),
                         WithTPMStorageDirectory(storageDir_.string())});
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(Tree(dir_), before);
  EXPECT_EQ(att->cleanups + att->resets + store->cleanups, 0);
  EXPECT_TRUE(store->forKeys.empty());
  std::string text = logs_->String();
  size_t would = 0;
  for (size_t p = 0; (p = text.find("would delete a software key and its certificates", p)) !=
                     std::string::npos;
       ++p)
    ++would;
  EXPECT_EQ(would, 2u) << text;
  EXPECT_NE(text.find("keysetIsMine=false"), std::string::npos) << text;
  EXPECT_TRUE(tpm_->GetKey(base::Background(), "web").ok());
}

// The attester's failure stops nothing; keys that could not be deleted
// keep their records, their AK its record, and the folders that hold them
// stay; the key deleted cleanly gets its certificates swept.
TEST_F(ResetTest, FailuresKeepWhatIsNeeded) {
  // An elevated process of an account other than root's: the machine's
  // keysets are its own, the user-scope TPM keys' are not, so it cannot
  // tell a partial deletion's TPM object gone.
  ScopedIdentity admin({.Username = "host\\admin", .SID = "S-1-22-1-4243", .IsElevated = true});
  Populate();
  auto ctx = base::Background();
  ASSERT_TRUE(tpm_->CreateKey(ctx, "plain", {"ECDSA", 256}).ok());
  ASSERT_TRUE(tpm_->CreateKey(ctx, "partial", {"ECDSA", 256}).ok());
  ASSERT_TRUE(tpm_->CreateAK(ctx, "ak").ok());
  ASSERT_TRUE(tpm_->AttestKey(ctx, "ak", "stuck", {"ECDSA", 256}).ok());
  // The TPM half of "partial" goes first, so its deletion is partial; the
  // record of "stuck" cannot be deleted, so its AK is refused.
  ASSERT_TRUE(Provider::DeleteProviderKey("app-partial", false));
  records_->refuseDelete = "stuck";

  auto store = std::make_shared<RecordingStore>();
  auto att = std::make_shared<FailingAttester>();
  base::Error err = Run({WithKMS(store), WithTPM(tpm_), WithAttester(att, true),
                         WithTPMStorageDirectory(storageDir_.string())});
  ASSERT_TRUE(err);
  std::string text = err.Message();
  EXPECT_NE(text.find("attester clean-up failed"), std::string::npos) << text;
  EXPECT_EQ(att->resets, 1);
  EXPECT_EQ(store->cleanups, 1);

  auto* tpmErr = base::As<TPMDeleteError>(err);
  ASSERT_NE(tpmErr, nullptr) << text;
  EXPECT_EQ(tpmErr->Attempted, 4);
  EXPECT_EQ(tpmErr->Failed, (std::vector<std::string>{"partial", "stuck", "ak"}));
  EXPECT_EQ(tpmErr->UserScoped, (std::vector<std::string>{"partial", "stuck", "ak"}));
  EXPECT_EQ(tpmErr->Orphaned, 0);
  EXPECT_NE(text.find("because 1 key(s) exist that were attested by it"), std::string::npos) << text;
  // The partial deletion's record is back; "plain" is gone.
  EXPECT_TRUE(tpm_->GetKey(ctx, "partial").ok());
  EXPECT_TRUE(tpm_->GetKey(ctx, "stuck").ok());
  EXPECT_TRUE(tpm_->GetAK(ctx, "ak").ok());
  EXPECT_FALSE(tpm_->GetKey(ctx, "plain").ok());
  EXPECT_EQ(store->forKeys, (std::vector<std::string>{"plain"}));

  // The foreign record: its error, and the file holds it alone.
  auto* swErr = base::As<SoftwareKeyDeleteError>(err);
  ASSERT_NE(swErr, nullptr) << text;
  EXPECT_EQ(swErr->Container, "mail-foreign");
  EXPECT_TRUE(base::Is(err, ErrKeyInOtherProfile));
  EXPECT_NE(text.find("failed deleting software key \"mail-foreign\" for endpoint \"mail\": the key "
                      "is in another user's key store"),
            std::string::npos);
  EXPECT_EQ(store->forSoftware, (std::vector<std::string>{"web-gone"}));
  auto left = softwarekeys::Load(state_);
  ASSERT_TRUE(left.ok());
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].Container, "mail-foreign");
  EXPECT_NE(logs_->String().find("software key was already gone"), std::string::npos);

  // What stays: the lock, the records' folder and the software-key record;
  // the link went as a link.
  EXPECT_EQ(Names(state_), (std::set<std::string>{"klev-agent.lock", "software-keys.json", "tpm"}));
  EXPECT_EQ(ReadFile(dir_ / "outside" / "keep.txt"), "outside");
  EXPECT_TRUE(fs::exists(storageDir_ / "key-partial.tpmobj"));

  // A key whose record could not go lost its TPM half all the same: a
  // later deletion is partial and keeps the record, so nothing is lost.
  records_->refuseDelete.clear();
  EXPECT_TRUE(base::As<tpm::PartialDeleteError>(tpm_->DeleteKey(ctx, "stuck")));
  auto handles = swtpm_->TransientHandles();
  ASSERT_TRUE(handles.ok());
  EXPECT_TRUE(handles->empty());
}

// Two real users' endpoint keys, made through their sessions and recorded
// under them, and root's own key of the same name: root's reset deletes
// none of them, as the users' keys are in their profiles, and keeps both
// records for their owners.
TEST_F(ResetTest, SoftwareKeysOfTwoUsers) {
  ASSERT_EQ(::geteuid(), 0u) << "this test creates users and switches to them";
  const std::string tag = std::to_string(::getpid() % 100000);
  struct Users {
    usersession::testing::TestUser alice, bob;
    ~Users() {
      alice.Remove();
      bob.Remove();
    }
  } users{usersession::testing::TestUser::Create("klevta" + tag),
          usersession::testing::TestUser::Create("klevth" + tag, false)};
  ASSERT_TRUE(users.alice.ok() && users.bob.ok()) << "useradd failed";
  ::chmod(dir_.c_str(), 0755);
  ::chmod(swtpm_->Dir().c_str(), 0755);

  std::vector<softwarekeys::Key> records;
  for (const auto* u : {&users.alice, &users.bob}) {
    ASSERT_TRUE(AsUser(*u, dir_ / "profiles" / u->name, [] { return SoftwareKey("api", true); }))
        << u->name;
    records.push_back({.Endpoint = u->name,
                       .Provider = "Microsoft Software Key Storage Provider",
                       .Container = "api",
                       .Store = "My",
                       .StoreLocation = "user",
                       .Owner = "S-1-22-1-" + std::to_string(u->uid)});
  }
  ASSERT_TRUE(SoftwareKey("api", true));
  ASSERT_FALSE(softwarekeys::Replace(state_, records));

  auto store = std::make_shared<RecordingStore>();
  base::Error err = Run({WithKMS(store), WithTPM(tpm_)});
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrKeyInOtherProfile)) << err.Message();
  for (const auto* u : {&users.alice, &users.bob}) {
    EXPECT_NE(err.Message().find("failed deleting software key \"api\" for endpoint \"" + u->name +
                                 "\": the key is in another user's key store"),
              std::string::npos)
        << err.Message();
    EXPECT_TRUE(AsUser(*u, dir_ / "profiles" / u->name, [] { return SoftwareKey("api", false); }))
        << u->name;
  }
  EXPECT_TRUE(SoftwareKey("api", false)) << "root's own key of the same name";
  EXPECT_TRUE(store->forSoftware.empty());
  auto left = softwarekeys::Load(state_);
  ASSERT_TRUE(left.ok()) << left.error().Message();
  ASSERT_EQ(left->size(), 2u);
  EXPECT_EQ((*left)[0].Owner, records[0].Owner);
  EXPECT_EQ((*left)[1].Owner, records[1].Owner);
}

// A key whose TPM object went behind the agent's back: the first reset
// removes its record with a note and deletes its certificates; later
// resets have nothing more to say about it.
TEST_F(ResetTest, TPMObjectAlreadyGone) {
  auto ctx = base::Background();
  ASSERT_TRUE(tpm_->CreateKey(ctx, "gone", {"ECDSA", 256}).ok());
  ASSERT_TRUE(tpm_->CreateKey(ctx, "here", {"ECDSA", 256}).ok());
  ASSERT_TRUE(Provider::DeleteProviderKey("app-gone", false));
  const std::string note = "removed the record of a TPM key whose TPM object was already gone";

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    logs_->Reset();
    auto store = std::make_shared<RecordingStore>();
    base::Error err =
        Run({WithKMS(store), WithTPM(tpm_), WithTPMStorageDirectory(storageDir_.string())});
    EXPECT_FALSE(err) << err.Message();
    const std::vector<std::string> swept =
        run == 0 ? std::vector<std::string>{"gone", "here"} : std::vector<std::string>{};
    EXPECT_EQ(store->forKeys, swept);
    size_t notes = 0;
    for (size_t at = logs_->String().find(note); at != std::string::npos;
         at = logs_->String().find(note, at + 1))
      ++notes;
    EXPECT_EQ(notes, run == 0 ? 1u : 0u) << logs_->String();
    EXPECT_FALSE(tpm_->GetKey(ctx, "gone").ok());
    EXPECT_FALSE(tpm_->GetKey(ctx, "here").ok());
  }
  EXPECT_FALSE(fs::exists(storageDir_ / "key-gone.tpmobj"));

  // The same through the attester's clean-up.
  ASSERT_TRUE(tpm_->CreateKey(ctx, "klev-agent-gone", {"ECDSA", 256}).ok());
  ASSERT_TRUE(Provider::DeleteProviderKey("app-klev-agent-gone", false));
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    logs_->Reset();
    base::Error err =
        Run({WithTPM(tpm_), WithAttester(std::make_shared<DeletingAttester>(tpm_), false),
             WithTPMStorageDirectory(storageDir_.string())});
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(logs_->String().find(note) != std::string::npos, run == 0) << logs_->String();
    EXPECT_FALSE(tpm_->GetKey(ctx, "klev-agent-gone").ok());
  }
}

// A partial deletion whose record cannot be put back, as no storage folder
// was named to take the snapshot from, is an orphan.
TEST_F(ResetTest, OrphanedRecord) {
  ASSERT_TRUE(tpm_->CreateKey(base::Background(), "orphan", {"ECDSA", 256}).ok());
  ASSERT_TRUE(Provider::DeleteProviderKey("app-orphan", false));
  base::Error err = Run({WithTPM(tpm_)});
  auto* e = base::As<TPMDeleteError>(err);
  ASSERT_NE(e, nullptr) << err.Message();
  EXPECT_EQ(e->Orphaned, 1);
  EXPECT_NE(e->Message().find("(1 had their storage record removed regardless"), std::string::npos);
  EXPECT_NE(logs_->String().find("could not restore the storage record of a key that failed to delete"),
            std::string::npos)
      << logs_->String();
}

TEST_F(ResetTest, UnlistableKeys) {
  ASSERT_TRUE(tpm_->CreateKey(base::Background(), "web", {"ECDSA", 256}).ok());
  records_->failListing = true;
  auto store = std::make_shared<RecordingStore>();
  base::Error err =
      Run({WithKMS(store), WithTPM(tpm_), WithTPMStorageDirectory(storageDir_.string())});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("failed listing TPM keys: "), std::string::npos) << err.Message();
  EXPECT_TRUE(store->forKeys.empty());
  EXPECT_EQ(Names(state_), (std::set<std::string>{"tpm"}));
  EXPECT_TRUE(fs::exists(storageDir_ / "key-web.tpmobj"));
  EXPECT_NE(logs_->String().find("skipping the certificate sweep"), std::string::npos);
  records_->failListing = false;
  ASSERT_FALSE(tpm_->DeleteKey(base::Background(), "web"));
}

TEST_F(ResetTest, WithoutTPM) {
  // Records but no TPM: kept, and the step fails.
  ASSERT_TRUE(tpm_->CreateKey(base::Background(), "web", {"ECDSA", 256}).ok());
  base::Error err = Run({WithTPMStorageDirectory(storageDir_.string())});
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrTPMNotAvailable));
  EXPECT_NE(err.Message().find("platform: tpm is not available: 1 TPM object(s) are still recorded "
                               "and none could be enumerated"),
            std::string::npos)
      << err.Message();
  EXPECT_TRUE(fs::exists(storageDir_ / "key-web.tpmobj"));
  ASSERT_FALSE(tpm_->DeleteKey(base::Background(), "web"));

  // No records, no TPM: nothing to say; the storage folder goes.
  err = Run({WithTPMStorageDirectory(storageDir_.string())});
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE(fs::exists(storageDir_));
  // A missing state folder is skipped.
  fs::remove_all(state_);
  err = Run({});
  EXPECT_FALSE(err) << err.Message();
  EXPECT_NE(logs_->String().find("state directory not found; skipped"), std::string::npos);
}

// The state and configuration folders are one: keeping either keeps it.
TEST_F(ResetTest, KeepFlagsOnTheSharedFolder) {
  Populate();
  for (auto keep : {WithKeepStateDirectory(), WithKeepConfigDirectory()}) {
    auto before = Tree(state_);
    base::Error err = Run({keep});
    EXPECT_TRUE(base::As<SoftwareKeyDeleteError>(err)) << err.Message();
    auto after = Tree(state_);
    // Only the software-key records changed: the deletable one went.
    before.erase("software-keys.json");
    after.erase("software-keys.json");
    EXPECT_EQ(after, before);
  }
}

// Records in the cleared folder itself stay when their objects survived.
TEST_F(ResetTest, RecordsInTheClearedFolder) {
  auto records = std::make_shared<FaultyStore>(storage::NewDirstore(state_));
  auto t = tpm::TPM::New({tpm::WithStore(records)});
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE((*t)->CreateKey(base::Background(), "stuck", {"ECDSA", 256}).ok());
  WriteFile(state_ / "config.json", "{}");
  records->refuseDelete = "stuck";
  base::Error err = Run({WithTPM(*t), WithTPMStorageDirectory(state_.string())});
  ASSERT_TRUE(base::As<TPMDeleteError>(err)) << err.Message();
  EXPECT_EQ(Names(state_), (std::set<std::string>{"key-stuck.tpmobj"}));
}

TEST(RemoveAllTest, Cases) {
  platform::testing::TempDir dir;
  fs::path root = dir.Path("root");
  WriteFile(root / "a.sock", "");
  WriteFile(root / "swtpm" / "state", "s");
  WriteFile(root / "b" / "a.sock", "");
  WriteFile(dir.Path("target") + "/file", "t");
  fs::create_directory_symlink(dir.Path("target"), root / "link");
  fs::create_symlink(root / "missing", root / "dangling");
  ASSERT_FALSE(removeAll(root.string(), {"*.sock", "swtpm"}));
  EXPECT_EQ(Names(root), (std::set<std::string>{"a.sock", "swtpm"}));
  EXPECT_EQ(ReadFile(root / "swtpm" / "state"), "s");
  EXPECT_EQ(ReadFile(dir.Path("target") + "/file"), "t");
  EXPECT_FALSE(removeAll(dir.Path("missing"), {}));
  // A link as root is not followed.
  fs::create_directory_symlink(dir.Path("target"), dir.Path("rootlink"));
  EXPECT_FALSE(removeAll(dir.Path("rootlink"), {}));
  EXPECT_TRUE(fs::exists(dir.Path("target") + "/file"));

  EXPECT_TRUE(sameDirectory("/a/b/", "/a/./b"));
  EXPECT_TRUE(sameDirectory("/a/c/../b", "/a/b"));
  EXPECT_FALSE(sameDirectory("/a/b", "/a/B"));
}

}  // namespace
}  // namespace klev::platform

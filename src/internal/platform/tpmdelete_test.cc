// The failure book, the TPM deletion error's text, the name sampler, the
// search for partial deletions in error trees, and the snapshot's restore
// over a real folder store.
#include "internal/platform/tpmdelete.h"

#include <gtest/gtest.h>

#include "crypto/tpm/ak.h"
#include "crypto/tpm/storage/dirstore.h"
#include "internal/platform/platform_testing.h"

namespace klev::platform {
namespace {

// Builds the error of an object whose record went but whose deletion failed with underlying.
base::Error Partial(const std::string& name, const base::Error& underlying) {
  return base::MakeError<tpm::PartialDeleteError>(name, underlying);
}

TEST(TPMDeleteFailuresTest, Book) {
  base::Error tpmErr = base::New("TPM_RC_HANDLE");
  tpmDeleteFailures book;
  // The same name twice counts once, with the cause of the first.
  book.add("a", true, false, base::New("first"));
  // Differs from the first call in scope, orphaning and cause, so a leak of any of them would show
  // in the checks below.
  book.add("a", false, true, base::New("second"));
  // Three objects with one TPM error give one cause; a partial deletion
  // counts by what the TPM said.
  book.add("b", false, false, tpmErr);
  // The only orphaned entry that counts, since the orphaned repeat of "a" is ignored; it gives the
  // 1 expected in Orphaned.
  book.add("c", true, true, Partial("c", tpmErr));
  // The partial deletion sits under a wrap that names the key, and its cause must still come out
  // as the bare TPM text.
  book.add("d", false, false, base::Errorf("failed deleting key %q: %w", "d", Partial("d", tpmErr)));
  EXPECT_EQ(book.len(), 4u);
  // Two causes for four names: "a" gives the first, while "b", "c" and "d" fall together under the
  // second.
  EXPECT_EQ(book.causeCounts(), (std::vector<std::string>{"1x first", "3x TPM_RC_HANDLE"}));
  // Cleared after all: out of the names, its cause still counted.
  book.clear("a");
  // Clearing a name that never failed must leave the book as it is.
  book.clear("nobody");
  EXPECT_EQ(book.names(), (std::vector<std::string>{"b", "c", "d"}));
  // "a" was user-scoped too, so its absence shows that clear removes it from both lists.
  EXPECT_EQ(book.userScopedNames(), (std::vector<std::string>{"c"}));
  EXPECT_EQ(book.causeCounts(), (std::vector<std::string>{"1x first", "3x TPM_RC_HANDLE"}));

  base::Error err = book.summarize(7);
  // Wrapping first shows that the typed error is found below other errors, not just at the top.
  auto* e = base::As<TPMDeleteError>(base::Errorf("reset: %w", err));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Attempted, 7);
  EXPECT_EQ(e->Orphaned, 1);
  EXPECT_EQ(e->Failed, (std::vector<std::string>{"b", "c", "d"}));
  // Three names remain while the counts add up to four, because the cause of the cleared "a" is
  // still listed.
  EXPECT_EQ(err.Message(),
            "failed deleting 3 of 7 TPM objects (1 had their storage record removed regardless and "
            "are no longer nameable): 1x first; 3x TPM_RC_HANDLE; objects: b, c, d");
  // An empty book gives no error, whatever number was attempted.
  EXPECT_FALSE(tpmDeleteFailures().summarize(3));
}

// The cases cover a text without the orphan clause, a list cut after ten of twelve names, and
// several causes together with orphans.
TEST(TPMDeleteErrorTest, Messages) {
  struct Case {
    int attempted;
    std::vector<std::string> failed;
    int orphaned;
    std::vector<std::string> causes;
    std::string text;
  } cases[] = {
      {2, {"k"}, 0, {"1x busy"}, "failed deleting 1 of 2 TPM objects: 1x busy; objects: k"},
      {12,
       {"k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "k9", "k10", "k11", "k12"},
       0,
       {"12x busy"},
       "failed deleting 12 of 12 TPM objects: 12x busy; objects: k1, k2, k3, k4, k5, k6, k7, k8, "
       "k9, k10 and 2 more"},
      {3, {"a", "b"}, 2, {"1x x", "1x y"},
       "failed deleting 2 of 3 TPM objects (2 had their storage record removed regardless and are "
       "no longer nameable): 1x x; 1x y; objects: a, b"},
  };
  for (const Case& c : cases) {
    // Message does not read UserScoped, so the cases leave it empty.
    TPMDeleteError e;
    e.Attempted = c.attempted;
    e.Failed = c.failed;
    e.Orphaned = c.orphaned;
    e.Causes = c.causes;
    EXPECT_EQ(e.Message(), c.text);
  }

  EXPECT_EQ(SampleNames({"a", "b", "c"}, 3), "a, b, c");
  // A limit above the number of names must not cut or run past the list; the line above tests the
  // exact limit, where "and 0 more" would be wrong.
  EXPECT_EQ(SampleNames({"a", "b", "c"}, 5), "a, b, c");
  EXPECT_EQ(SampleNames({"a", "b", "c"}, 1), "a and 2 more");
  EXPECT_EQ(SampleNames({}, 10), "");
}

// Covers the empty error, a tree without partial deletions, and a nested tree with a repeated
// name.
TEST(PartialDeletesTest, Trees) {
  base::Error tpmErr = base::New("TPM_RC_LOCKOUT");
  EXPECT_TRUE(partialDeletes({}).empty());
  EXPECT_TRUE(partialDeletes(base::New("plain")).empty());
  // The walk enters the first wrap and its inner join, giving x and y, then meets the second x,
  // whose name is already taken, and last finds z under its own wrap. A search level by level
  // would report the outer x first.
  base::Error tree = base::Join(
      base::Errorf("cleaning: %w", base::Join(Partial("x", tpmErr), Partial("y", tpmErr))),
      Partial("x", base::New("later")), base::Errorf("z: %w", Partial("z", tpmErr)));
  auto found = partialDeletes(tree);
  std::vector<std::string> names;
  for (const base::Error& e : found) names.push_back(base::As<tpm::PartialDeleteError>(e)->Name);
  EXPECT_EQ(names, (std::vector<std::string>{"x", "y", "z"}));
  // The first of a name is kept.
  EXPECT_EQ(base::As<tpm::PartialDeleteError>(found[0])->Underlying, tpmErr);
}

// Goes through the states of a snapshot: without a folder, filled, and used after records were
// deleted.
TEST(TPMStoreSnapshotTest, RestoreAndScope) {
  platform::testing::TempDir dir;
  // No folder: an empty snapshot that cannot restore.
  tpmStoreSnapshot none = snapshotTPMStore(dir.Path("missing"));
  EXPECT_FALSE(none.store);
  EXPECT_EQ(none.restore("k").Message(), "no TPM storage directory to restore into");
  // An empty path is turned away before the folder is looked at.
  EXPECT_FALSE(snapshotTPMStore("").store);

  auto store = storage::NewDirstore(dir.path());
  ASSERT_FALSE(store->AddKey({.Name = "user-key", .Data = {1, 2}}));
  ASSERT_FALSE(store->AddKey({.Name = "team/machine-key", .Data = {3}, .MachineKey = true}));
  ASSERT_FALSE(store->AddAK({.Name = "ak", .Data = {4}}));
  // The snapshot opens its own store over the same folder, so the deletions below go through a
  // different store object.
  tpmStoreSnapshot s = snapshotTPMStore(dir.path());
  ASSERT_TRUE(s.store);
  EXPECT_EQ(s.keys.size(), 2u);
  EXPECT_EQ(s.aks.size(), 1u);
  EXPECT_TRUE(s.userScoped("user-key"));
  EXPECT_FALSE(s.userScoped("team/machine-key"));
  // Machine keys have to be marked as such, so the AK added without the mark counts as
  // user-scoped.
  EXPECT_TRUE(s.userScoped("ak"));
  // A name that was not captured is not user-scoped, even though nothing is known about it.
  EXPECT_FALSE(s.userScoped("unknown"));

  // One record of each kind is deleted, so restore has to write back through both its AK and its
  // key branch.
  ASSERT_FALSE(store->DeleteKey("team/machine-key"));
  ASSERT_FALSE(store->DeleteAK("ak"));
  EXPECT_FALSE(s.restore("team/machine-key"));
  EXPECT_FALSE(s.restore("ak"));
  // Back already: the store's "already exists" is no error.
  EXPECT_FALSE(s.restore("user-key"));
  EXPECT_EQ(s.restore("other").Message(), "no record of \"other\" was captured before deletion");
  // Reading through the first store shows that the record reached the shared folder with its
  // machine scope intact.
  auto k = store->GetKey("team/machine-key");
  ASSERT_TRUE(k.ok());
  EXPECT_TRUE(k->MachineKey);
  EXPECT_TRUE(store->GetAK("ak").ok());
}

}  // namespace
}  // namespace klev::platform

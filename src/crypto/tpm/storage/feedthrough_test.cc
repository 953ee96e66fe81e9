/*
 * Checks both states of FeedthroughStore: with no store behind it, through BlackHole, and with a
 * CountingStore behind it. The inner store gives each kind of call a recognisable answer, so a
 * wrong forward shows up as a wrong name, size, error or call count.
 */
#include <gtest/gtest.h>

#include "crypto/tpm/storage/storage.h"

namespace klev::storage {
namespace {

TEST(BlackHoleTest, NothingBehindIt) {
  auto store = BlackHole();
  EXPECT_TRUE(base::Is(store->GetKey("web").error(), ErrNoStorageConfigured));
  EXPECT_TRUE(base::Is(store->AddKey(Key{.Name = "web"}), ErrNoStorageConfigured));
  EXPECT_TRUE(base::Is(store->ListKeys().error(), ErrNoStorageConfigured));
  EXPECT_TRUE(base::Is(store->GetAK("ak").error(), ErrNoStorageConfigured));
  EXPECT_TRUE(store->ListKeyNames().empty());
  EXPECT_TRUE(store->ListAKNames().empty());
  // A base::Error tests true when it holds an error, so EXPECT_FALSE asserts success.
  EXPECT_FALSE(store->Persist());
  EXPECT_FALSE(store->Load());
}

// Records what reaches it.
class CountingStore final : public TPMStore {
 public:
  base::Error AddAK(const AK&) override { return Count(); }
  base::Error AddKey(const Key&) override { return Count(); }
  base::Error DeleteAK(const std::string&) override { return Count(); }
  // Fails on purpose, to show that an inner error comes through unchanged; it bypasses Count and
  // so leaves calls alone.
  base::Error DeleteKey(const std::string&) override { return ErrNotFound; }
  base::Result<AK> GetAK(const std::string& name) override { return AK{.Name = name}; }
  base::Result<Key> GetKey(const std::string& name) override { return Key{.Name = name}; }
  std::vector<std::string> ListAKNames() override { return {"a"}; }
  // Two AKs here against three keys in ListKeys, so a mix-up of the two lists would change the
  // size.
  base::Result<std::vector<AK>> ListAKs() override { return std::vector<AK>(2); }
  std::vector<std::string> ListKeyNames() override { return {"k"}; }
  base::Result<std::vector<Key>> ListKeys() override { return std::vector<Key>(3); }
  base::Error Load() override { return Count(); }
  base::Error Persist() override { return Count(); }
  base::Error UpdateAK(const AK&) override { return Count(); }
  base::Error UpdateKey(const Key&) override { return Count(); }
  base::Error Count() {
    ++calls;
    return {};
  }
  int calls = 0;
};

TEST(FeedthroughStoreTest, PassesThrough) {
  auto inner = std::make_shared<CountingStore>();
  FeedthroughStore store(inner);
  EXPECT_EQ(store.GetKey("web")->Name, "web");
  EXPECT_EQ(store.ListKeys()->size(), 3u);
  EXPECT_EQ(store.ListAKNames(), std::vector<std::string>{"a"});
  EXPECT_TRUE(base::Is(store.DeleteKey("x"), ErrNotFound));
  EXPECT_FALSE(store.Load());
  EXPECT_FALSE(store.Persist());
  EXPECT_FALSE(store.AddAK(AK{}));
  // Load, Persist and AddAK make the 3; DeleteKey, the getters and the lists do not go through
  // Count.
  EXPECT_EQ(inner->calls, 3);
}

}  // namespace
}  // namespace klev::storage

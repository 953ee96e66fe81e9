/*
 * Forwards the whole TPMStore interface to the store held in store_ and returns that store's
 * answer as it is. With a null store_, calls that return a Result and calls that change records
 * give ErrNoStorageConfigured, the two name lists come back empty, and Load and Persist succeed. A
 * caller can thus run its load and persist steps without storage and meets the error only when it
 * touches a record.
 */
#include "crypto/tpm/storage/storage.h"

namespace klev::storage {

base::Error FeedthroughStore::AddAK(const AK& ak) {
  return store_ ? store_->AddAK(ak) : ErrNoStorageConfigured;
}
base::Error FeedthroughStore::AddKey(const Key& key) {
  return store_ ? store_->AddKey(key) : ErrNoStorageConfigured;
}
base::Error FeedthroughStore::DeleteAK(const std::string& name) {
  return store_ ? store_->DeleteAK(name) : ErrNoStorageConfigured;
}
base::Error FeedthroughStore::DeleteKey(const std::string& name) {
  return store_ ? store_->DeleteKey(name) : ErrNoStorageConfigured;
}
base::Result<AK> FeedthroughStore::GetAK(const std::string& name) {
  if (!store_) return ErrNoStorageConfigured;
  return store_->GetAK(name);
}
base::Result<Key> FeedthroughStore::GetKey(const std::string& name) {
  if (!store_) return ErrNoStorageConfigured;
  return store_->GetKey(name);
}
// The return type has no room for an error, so a missing store looks the same as an empty one
// here; ListAKs tells the two apart.
std::vector<std::string> FeedthroughStore::ListAKNames() {
  return store_ ? store_->ListAKNames() : std::vector<std::string>{};
}
base::Result<std::vector<AK>> FeedthroughStore::ListAKs() {
  if (!store_) return ErrNoStorageConfigured;
  return store_->ListAKs();
}
std::vector<std::string> FeedthroughStore::ListKeyNames() {
  return store_ ? store_->ListKeyNames() : std::vector<std::string>{};
}
base::Result<std::vector<Key>> FeedthroughStore::ListKeys() {
  if (!store_) return ErrNoStorageConfigured;
  return store_->ListKeys();
}
// A default base::Error means success: with no store there is nothing to read or write.
base::Error FeedthroughStore::Load() { return store_ ? store_->Load() : base::Error{}; }
base::Error FeedthroughStore::Persist() { return store_ ? store_->Persist() : base::Error{}; }
base::Error FeedthroughStore::UpdateAK(const AK& ak) {
  return store_ ? store_->UpdateAK(ak) : ErrNoStorageConfigured;
}
base::Error FeedthroughStore::UpdateKey(const Key& key) {
  return store_ ? store_->UpdateKey(key) : ErrNoStorageConfigured;
}

std::shared_ptr<TPMStore> BlackHole() { return std::make_shared<FeedthroughStore>(nullptr); }

}  // namespace klev::storage

// Dirstore: the persistent TPM key store, one ".tpmobj" JSON file per
// record below a base folder. A key record named "web" is the file
// key-web.tpmobj, one named "team/web" the file key-team/web.tpmobj; AK
// records use the prefix "ak-". Names come from key-manager URIs, so every
// element of a name must be non-empty, not "." or "..", and free of "\" and
// NUL, and no folder on the way may be a symbolic link.
//
// Every change is written through at once: the record goes to a temporary
// file that is synced and then renamed (update) or linked (add) into place,
// and the folder is synced, so a crash leaves the old or the new record and
// an add never replaces a record another process added first. Folders are
// made 0700 and files 0600. Reads go through a bounded cache of file
// contents, which serves a value only while its file is unchanged (same
// inode, size and modification time), so changes made by another store
// object or process are seen. The cache also keeps the decoded record, so
// records returned from it share their (immutable) certificate objects.
//
// All operations are safe to call from several threads; each takes the
// store's lock for its own duration. Add, update and delete are a check
// followed by an action, so only the add's "never replace" is atomic.
//
//   auto store = storage::NewDirstore(dir, {storage::WithCacheSize(0)});
//   KLEV_ASSIGN_OR_RETURN(auto keys, store->ListKeys());
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "crypto/tpm/storage/storage.h"

namespace klev::storage {

struct dirstoreOptions {
  uint64_t cacheSizeMax = 0x100000;  // bytes of cached file contents
};

using DirstoreOption = std::function<void(dirstoreOptions&)>;

// The cache bound in bytes; 0 switches the cache off.
DirstoreOption WithCacheSize(uint64_t bytes);

class Dirstore final : public TPMStore {
 public:
  // Touches nothing on disk; the folder need not exist yet.
  Dirstore(std::filesystem::path dir, dirstoreOptions options);

  uint64_t CacheSize() const { return cacheSizeMax_; }
  const std::filesystem::path& Dir() const { return dir_; }

  base::Error AddAK(const AK& ak) override;
  base::Error AddKey(const Key& key) override;
  base::Error DeleteAK(const std::string& name) override;
  base::Error DeleteKey(const std::string& name) override;
  base::Result<AK> GetAK(const std::string& name) override;
  base::Result<Key> GetKey(const std::string& name) override;
  // Names as stored, elements joined with "/", so that a listed name reads
  // back with GetKey / GetAK.
  std::vector<std::string> ListAKNames() override;
  // Every AK record in the order of the walk (depth first, names in
  // lexical order); the first record that cannot be read or decoded, or a
  // folder that cannot be read, fails the whole listing and the error names
  // the file. A missing base folder lists nothing.
  base::Result<std::vector<AK>> ListAKs() override;
  std::vector<std::string> ListKeyNames() override;
  base::Result<std::vector<Key>> ListKeys() override;
  // Nothing to do: every change is already on disk.
  base::Error Load() override { return {}; }
  base::Error Persist() override { return {}; }
  base::Error UpdateAK(const AK& ak) override;
  base::Error UpdateKey(const Key& key) override;

 private:
  struct cached {
    std::string value;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtimeNs = 0;
    // The value decoded, made on first use: parsing certificates is what
    // a listing spends most of its time on.
    std::shared_ptr<const Key> key;
    std::shared_ptr<const AK> ak;
  };

  // The file of a store key ("key-team/web"), or an error for a key that
  // would leave the base folder.
  base::Result<std::filesystem::path> pathOf(const std::string& storeKey) const;
  // Refuses a symbolic link in place of a folder between the base folder
  // and the file.
  base::Error checkFolders(const std::string& storeKey) const;
  base::Result<bool> has(const std::string& storeKey);
  // The file's contents; entry is set to the cache entry that holds them,
  // or null when they are not cached. Both need the lock held.
  base::Result<std::string> read(const std::string& storeKey, std::filesystem::path* file,
                                 cached** entry);
  template <class Record>
  base::Result<Record> decodeCached(const std::string& value, cached* entry,
                                    base::Result<Record> (*decode)(std::string_view));
  base::Error write(const std::string& storeKey, std::string_view value, bool replace);
  base::Error erase(const std::string& storeKey);
  // Adds the store keys with the prefix in walk order; a folder that cannot
  // be read ends the walk with its error.
  base::Error walk(std::string_view prefix, std::vector<std::string>& keys) const;
  cached* cachePut(const std::string& storeKey, cached entry);
  void cacheDrop(const std::string& storeKey);

  template <class Record>
  base::Result<Record> get(const std::string& name, std::string_view prefix, std::string_view what,
                           base::Result<Record> (*decode)(std::string_view));
  template <class Record>
  base::Result<std::vector<Record>> list(std::string_view prefix, std::string_view what,
                                         base::Result<Record> (*decode)(std::string_view));
  std::vector<std::string> names(std::string_view prefix) const;
  base::Error put(const std::string& name, std::string_view prefix, std::string_view what,
                  base::Result<std::string> encoded, bool update);
  base::Error remove(const std::string& name, std::string_view prefix, std::string_view what);

  std::filesystem::path dir_;
  uint64_t cacheSizeMax_;
  std::mutex mu_;  // guards cache_ and cacheBytes_, and orders file operations
  std::unordered_map<std::string, cached> cache_;
  uint64_t cacheBytes_ = 0;
};

// A Dirstore on the folder: default options, then the given ones in order.
std::shared_ptr<Dirstore> NewDirstore(std::filesystem::path dir,
                                      const std::vector<DirstoreOption>& options = {});

}  // namespace klev::storage

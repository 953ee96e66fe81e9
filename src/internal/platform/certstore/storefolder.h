// The folder of one system store: one file per certificate, named by its
// place in the store and its thumbprint ("<seq, 16 hex digits>-<SHA-1, 40
// hex digits>"), written atomically, with writers serialised by an advisory
// lock on ".lock" in the folder. Used by the store calls only.
//
// Every path element below the location's root is opened without following
// symbolic links, and every file operation runs relative to the folder's
// descriptor. When root works on another user's store, the file operations
// run with that user's file-system identity, so that what is created
// belongs to the user and nothing reaches further than the user could.
//
// A Folder is not safe for concurrent use; the store that owns it locks.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/net.h"

namespace klev::certstore::internal {

using Bytes = std::vector<uint8_t>;
using Thumbprint = std::array<uint8_t, 20>;

Thumbprint SHA1Of(const uint8_t* data, size_t size);

// One certificate as the file keeps it.
struct Record {
  Bytes der;
  std::map<uint32_t, Bytes> props;
};
std::string EncodeRecord(const Record& r);
std::optional<Record> DecodeRecord(std::string_view data);

struct Listed {
  uint64_t seq = 0;
  Thumbprint thumb{};
  std::string name;
};
std::string EntryName(uint64_t seq, const Thumbprint& thumb);
std::optional<Listed> ParseEntryName(std::string_view name);

// A user whose file-system identity the operations take.
struct Identity {
  uid_t uid;
  gid_t gid;
};

// The platform code for an errno value, fallback for the unexpected ones.
uint32_t CodeForErrno(int errnum, uint32_t fallback);

class Folder {
 public:
  // Opens <root>/kestrilon-platform/certstores/<escaped_name>. With create,
  // missing folders are made (0755 for the machine, 0700 for a user).
  // Fails with the platform code in *code.
  static std::unique_ptr<Folder> Open(const std::filesystem::path& root, bool machine,
                                      const std::string& escaped_name, bool create,
                                      std::optional<Identity> as, uint32_t* code);
  ~Folder();

  // The entries' names in store order.
  std::vector<Listed> ListEntries() const;
  // An entry's record; none when it is gone, does not parse or its DER has
  // another thumbprint than its name. Damaged entries are left in place.
  std::optional<Record> ReadEntry(const Listed& entry) const;

  // A writer holds the store's lock from Begin to its destruction.
  class Writer {
   public:
    ~Writer();
    // The entries on disk now (stale temporary files of killed writers are
    // removed on the way).
    std::vector<Listed> List();
    std::optional<Record> Read(const std::string& name);
    uint32_t Write(const std::string& name, const Record& r);
    uint32_t Remove(const std::string& name);

   private:
    friend class Folder;
    explicit Writer(Folder* f) : f_(f) {}
    Folder* f_;
    base::UniqueFd lock_;
  };
  std::unique_ptr<Writer> Begin(uint32_t* code);

  const std::filesystem::path& path() const { return path_; }

 private:
  Folder() = default;
  std::filesystem::path path_;
  base::UniqueFd dir_;
  mode_t file_mode_ = 0600;
  std::optional<Identity> as_;

  // Syncs the folder, making its renames and removals durable.
  void sync();
};

// Tests: called with a folder's path after each sync of it.
using SyncObserver = void (*)(const std::filesystem::path& folder);
void SetSyncObserver(SyncObserver observer);

}  // namespace klev::certstore::internal

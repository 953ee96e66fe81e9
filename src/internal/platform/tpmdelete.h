// The bookkeeping of the TPM objects a reset fails to delete. A TPM object
// has two halves, the object and its record in the TPM storage folder, and
// a partial deletion removes the record but leaves the object, which can
// then no longer be named. So the reset copies every record before it
// deletes anything, puts a record back when its object survived, and counts
// the failures by cause and by key scope into one TPMDeleteError, which
// the reset command turns into advice.
//
// A snapshot and a failure book belong to one reset, which uses them from
// one task; nothing here is shared or locked.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "crypto/tpm/storage/storage.h"

namespace klev::platform {

// The failures of a reset's TPM step. Found by type through wrapping and
// joining.
class TPMDeleteError final : public base::ErrorValue {
 public:
  int Attempted = 0;                    // keys plus AKs listed and tried
  std::vector<std::string> Failed;      // names that failed, first failure order
  std::vector<std::string> UserScoped;  // the failed names that are not machine keys
  int Orphaned = 0;                     // records removed and not put back
  std::vector<std::string> Causes;      // "<count>x <cause>", first-seen order
  std::string Message() const override;
};

// At most n of the names, joined with ", ", and "<names> and <k> more" when
// some were left out.
std::string SampleNames(const std::vector<std::string>& names, size_t n);

// The records of the TPM storage folder taken before a reset deletes
// anything.
struct tpmStoreSnapshot {
  std::shared_ptr<storage::TPMStore> store;  // none without a readable folder
  std::map<std::string, storage::AK> aks;
  std::map<std::string, storage::Key> keys;

  // Puts the captured record of name back; one that is back already is
  // success.
  base::Error restore(const std::string& name) const;
  // The captured AK, else key, of that name is not a machine key.
  bool userScoped(const std::string& name) const;
};

// Never fails: a missing or unreadable folder gives an empty snapshot
// without a store. Records are read uncached.
tpmStoreSnapshot snapshotTPMStore(const std::string& dir);

// The failure book of one reset.
class tpmDeleteFailures {
 public:
  // The first failure of a name is the one that counts.
  void add(const std::string& name, bool userScoped, bool orphaned, const base::Error& err);
  // The name deleted after all: out of the failed and user-scoped names;
  // its cause stays counted.
  void clear(const std::string& name);
  size_t len() const { return names_.size(); }
  bool has(const std::string& name) const;
  const std::vector<std::string>& names() const { return names_; }
  const std::vector<std::string>& userScopedNames() const { return userScoped_; }
  std::vector<std::string> causeCounts() const;
  // None when nothing failed.
  base::Error summarize(int attempted) const;

 private:
  std::vector<std::string> names_;
  std::vector<std::string> userScoped_;
  std::vector<std::string> causes_;
  std::map<std::string, int> counts_;
  int orphaned_ = 0;
};

// The partial-deletion errors in err's tree, depth first with parents
// before children, through wraps and joins; the first of each name.
std::vector<base::Error> partialDeletes(const base::Error& err);

}  // namespace klev::platform

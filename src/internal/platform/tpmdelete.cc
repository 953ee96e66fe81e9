/*
 * Records which TPM objects could not be deleted and keeps copies of storage records so that they
 * can be written back. The snapshot reads the folder into two maps, and restore and userScoped
 * answer from those maps alone, so it has to be taken before the first deletion. The failure book
 * gathers names and causes as they come, and summarize turns it into one TPMDeleteError whose text
 * is built from the joined causes and a sample of the names.
 */
#include "internal/platform/tpmdelete.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "crypto/tpm/ak.h"
#include "crypto/tpm/storage/dirstore.h"
#include "internal/platform/platform.h"

namespace klev::platform {

namespace {

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

std::string TPMDeleteError::Message() const {
  std::string out = base::Sprintf("failed deleting %d of %d TPM objects",
                                  static_cast<int>(Failed.size()), Attempted);
  if (Orphaned > 0)
    out += base::Sprintf(
        " (%d had their storage record removed regardless and are no longer nameable)", Orphaned);
  out += ": " + join(Causes, "; ") + "; objects: " + SampleNames(Failed, 10);
  return out;
}

std::string SampleNames(const std::vector<std::string>& names, size_t n) {
  // A list of exactly n names is printed whole. Twelve names with n = 10 give the first ten
  // followed by "and 2 more".
  if (n >= names.size()) return join(names, ", ");
  std::vector<std::string> head(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(n));
  return base::Sprintf("%s and %d more", join(head, ", "), static_cast<int>(names.size() - n));
}

tpmStoreSnapshot snapshotTPMStore(const std::string& dir) {
  tpmStoreSnapshot s;
  if (dir.empty() || !IsDirectory(dir)) return s;
  s.store = storage::NewDirstore(dir, {storage::WithCacheSize(0)});
  // A failed AK listing is passed over and the keys are still read, so one unreadable kind does
  // not cost the other.
  if (auto aks = s.store->ListAKs(); aks.ok())
    for (storage::AK& ak : *aks) s.aks.emplace(ak.Name, std::move(ak));
  auto keys = s.store->ListKeys();
  if (!keys.ok()) return s;
  // The map node builds its name before its record, so k.Name is copied before the move empties
  // it.
  for (storage::Key& k : *keys) s.keys.emplace(k.Name, std::move(k));
  return s;
}

base::Error tpmStoreSnapshot::restore(const std::string& name) const {
  if (!store) return base::New("no TPM storage directory to restore into");
  // An AK wins over a key of the same name, here and in userScoped, so both speak of the same
  // record.
  if (auto ak = aks.find(name); ak != aks.end()) {
    base::Error err = store->AddAK(ak->second);
    if (err && !base::Is(err, storage::ErrExists))
      return base::Errorf("failed restoring AK record %q: %w", name, err);
    // Persist also runs when the record was there already, and its error becomes the result.
    return store->Persist();
  }
  if (auto key = keys.find(name); key != keys.end()) {
    base::Error err = store->AddKey(key->second);
    if (err && !base::Is(err, storage::ErrExists))
      return base::Errorf("failed restoring key record %q: %w", name, err);
    return store->Persist();
  }
  return base::Errorf("no record of %q was captured before deletion", name);
}

bool tpmStoreSnapshot::userScoped(const std::string& name) const {
  if (auto ak = aks.find(name); ak != aks.end()) return !ak->second.MachineKey;
  if (auto key = keys.find(name); key != keys.end()) return !key->second.MachineKey;
  return false;
}

void tpmDeleteFailures::add(const std::string& name, bool userScoped, bool orphaned,
                            const base::Error& err) {
  // Returning before any list or counter is touched keeps a repeated failure from being counted
  // twice. A name that was cleared counts as new again.
  if (has(name)) return;
  names_.push_back(name);
  if (userScoped) userScoped_.push_back(name);
  if (orphaned) ++orphaned_;
  // Causes group by what the TPM said, not by the object's name that a
  // partial deletion's text carries.
  std::string cause = err.Message();
  // The search goes through wraps, so a bare TPM error and a partial deletion around the same
  // error share one count. Without an underlying error the full text stays the cause.
  if (auto* p = base::As<tpm::PartialDeleteError>(err); p && p->Underlying)
    cause = p->Underlying.Message();
  // The map sorts by text, so this list is what keeps the order in which causes were first seen.
  if (counts_.find(cause) == counts_.end()) causes_.push_back(cause);
  ++counts_[cause];
}

void tpmDeleteFailures::clear(const std::string& name) {
  if (auto it = std::find(names_.begin(), names_.end(), name); it != names_.end()) names_.erase(it);
  if (auto it = std::find(userScoped_.begin(), userScoped_.end(), name); it != userScoped_.end())
    userScoped_.erase(it);
}

bool tpmDeleteFailures::has(const std::string& name) const {
  return std::find(names_.begin(), names_.end(), name) != names_.end();
}

std::vector<std::string> tpmDeleteFailures::causeCounts() const {
  std::vector<std::string> out;
  for (const std::string& c : causes_) out.push_back(base::Sprintf("%dx %s", counts_.at(c), c));
  return out;
}

base::Error tpmDeleteFailures::summarize(int attempted) const {
  // Only remaining names decide: if each failed name was cleared later, the result is no error
  // although causes are still counted.
  if (names_.empty()) return {};
  auto e = std::make_shared<TPMDeleteError>();
  e->Attempted = attempted;
  e->Failed = names_;
  e->UserScoped = userScoped_;
  e->Orphaned = orphaned_;
  e->Causes = causeCounts();
  return base::Error(std::move(e));
}

std::vector<base::Error> partialDeletes(const base::Error& err) {
  std::vector<base::Error> found;
  std::set<std::string> names;
  // Depth first, parents before children. The first partial deletion in a
  // node's chain is the first such node at or below it in this order, so
  // collecting the partial-deletion nodes themselves gives the same list.
  std::vector<base::Error> stack;
  if (err) stack.push_back(err);
  while (!stack.empty()) {
    base::Error node = std::move(stack.back());
    stack.pop_back();
    // The cast looks at this node alone; base::As would also search below it and report a child at
    // its parent's place.
    if (auto* p = dynamic_cast<const tpm::PartialDeleteError*>(node.Value());
        p && names.insert(p->Name).second)
      found.push_back(node);
    std::vector<base::Error> children = node.Unwrap();
    // Pushing in reverse makes the first child the next one popped: for children A, B the stack
    // receives B, then A.
    for (auto it = children.rbegin(); it != children.rend(); ++it)
      if (*it) stack.push_back(*it);
  }
  return found;
}

}  // namespace klev::platform

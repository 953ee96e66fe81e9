/*
 * Wipes the agent's local credentials and folders: attester keys, KMS keys and certificates, TPM
 * objects, software keys, then the state, configuration and TPM storage directories. Reset fills a
 * reset object with the default folders, applies the options in order and hands it to runner,
 * which performs eight steps and joins their errors, so a failing step does not stop the later
 * ones. The steps share that object: the key steps note in it what they could not delete, and the
 * directory steps read those notes to keep the records of whatever was left behind. Hence keys
 * must come before directories, and the snapshot of the TPM records before both.
 */
#include "internal/platform/reset.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/file.h"
#include "base/format.h"
#include "crypto/kms/apiv1/apiv1.h"
#include "crypto/tpm/ak.h"
#include "crypto/tpm/key.h"
#include "internal/platform/keymanager.h"
#include "internal/platform/kms/naming.h"
#include "internal/platform/kms/softwarekey.h"
#include "internal/platform/platform.h"
#include "internal/platform/softwarekeys/softwarekeys.h"
#include "vistrolix/logware/logware.h"

namespace klev::platform {

namespace fs = std::filesystem;

// Same wording as the errors deleteSoftwareKey wraps itself, so a skipped key and a failed one
// read alike in the joined error.
std::string SoftwareKeyDeleteError::Message() const {
  return base::Sprintf("failed deleting software key %q for endpoint %q: %v", Container, Endpoint,
                       Err);
}

namespace {

// The credential store of the platform behind the reset's interface.
class kmsStore final : public credentialStore {
 public:
  explicit kmsStore(std::shared_ptr<platformkms::KMS> k) : k_(std::move(k)) {}
  base::Error Cleanup(const base::Context& ctx) override { return k_->Cleanup(ctx); }
  std::pair<platformkms::KeyCertificates, base::Error> DeleteCertificatesForKey(
      std::string_view keyName) override {
    return k_->DeleteCertificatesForKey(keyName);
  }
  std::pair<platformkms::KeyCertificates, base::Error> DeleteSoftwareCertificates(
      std::string_view container) override {
    return k_->DeleteSoftwareCertificates(container);
  }

 private:
  // Not null: WithKMS builds this adapter just for a non-null pointer, and the methods call
  // through it unchecked.
  std::shared_ptr<platformkms::KMS> k_;
};

std::vector<std::string> thumbprints(const std::vector<platformkms::Certificate>& certs) {
  std::vector<std::string> out;
  for (const auto& c : certs) out.push_back(c.Thumbprint);
  return out;
}

std::vector<std::string> describe(const std::vector<platformkms::Certificate>& certs) {
  std::vector<std::string> out;
  for (const auto& c : certs)
    out.push_back(base::Sprintf("%s (%s, %q)", c.Thumbprint, c.Subject, c.Description));
  return out;
}

// Works on the text alone and resolves no links. "/a/b/../c//" normalizes to "/a/c/" and then
// loses its slash, giving "/a/c"; the size check keeps the root "/" from becoming empty.
std::string cleanPath(std::string_view p) {
  std::string s = fs::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Holds references to the reset and the logger, so both must outlive it; Reset builds it as a
// temporary and runs it at once.
class runner {
 public:
  runner(reset& r, const slog::Logger& log) : r_(r), log_(log) {}

  base::Error run(const base::Context& ctx) {
    // Taken before any deletion, because restore, userScoped and tpmObjectGone need the records as
    // they were, after a failed delete may have removed them from the folder.
    r_.snapshot = snapshotTPMStore(r_.tpmStorageDirectory);
    std::vector<base::Error> errs;
    using step = base::Error (runner::*)(const base::Context&);
    // The order matters: the first five steps fill in the failure notes that the last three
    // consult before clearing a folder.
    for (step s : {&runner::cleanupAttester, &runner::resetAttester, &runner::deleteKMS,
                   &runner::deleteTPMObjects, &runner::deleteSoftwareKeys,
                   &runner::deleteStateDirectory, &runner::deleteConfigDirectory,
                   &runner::deleteTPMStorageDirectory}) {
      base::Error err = (this->*s)(ctx);
      if (err) {
        log_.ErrorContext(ctx, "reset step failed", logware::Error(err));
        errs.push_back(err);
      }
    }
    return base::Join(errs);
  }

 private:
  // Step 1.
  base::Error cleanupAttester(const base::Context& ctx) {
    if (r_.dryRun) {
      log_.InfoContext(ctx, "skipped cleaning attester keys");
      return {};
    }
    // The cast of a null pointer gives null, so a reset without an attester takes the same way out
    // as one whose attester lacks this interface.
    auto* cleaner = dynamic_cast<attester::CleanupAttester*>(r_.attester.get());
    if (!cleaner) {
      log_.InfoContext(ctx, "attester does not implements the cleanup function");
      return {};
    }
    base::Error err = cleaner->Cleanup(ctx);
    // Relies on partialDeletes returning just errors that hold a PartialDeleteError, since the
    // cast below is dereferenced unchecked.
    std::vector<base::Error> partials = partialDeletes(err);
    size_t gone = 0;
    for (const base::Error& p : partials) {
      const auto* partial = dynamic_cast<const tpm::PartialDeleteError*>(p.Value());
      if (tpmObjectGone(*partial)) ++gone;
      recordTPMFailure(ctx, partial->Name, p);
    }
    // One failure per key: when each was a key whose TPM object was already
    // gone, nothing is left undone.
    size_t failures = std::max<size_t>(1, err ? err.Unwrap().size() : 0);
    // With three joined failures that are all keys already gone, the counts are 3, 3 and 3 and the
    // step succeeds. If one of them is some other error, gone is 2 against 3 failures and the
    // whole error is returned. The floor of 1 counts an error that unwraps to nothing as a single
    // failure.
    if (gone > 0 && gone == partials.size() && gone == failures) return {};
    return err;
  }

  // Step 2.
  base::Error resetAttester(const base::Context& ctx) {
    // Needs the explicit flag from WithAttester; the cleanup in step 1 happens without it.
    if (r_.dryRun || !r_.resetAttester) {
      log_.InfoContext(ctx, "skipped resetting attester keys");
      return {};
    }
    auto* resettable = dynamic_cast<ResettableAttester*>(r_.attester.get());
    if (!resettable) {
      log_.InfoContext(ctx, "attester does not implements the cleanup function");
      return {};
    }
    return resettable->Reset(ctx);
  }

  // Step 3.
  base::Error deleteKMS(const base::Context& ctx) {
    if (!r_.kms) return {};
    if (r_.dryRun) {
      log_.InfoContext(ctx, "skipped deleting KMS keys");
      return {};
    }
    log_.InfoContext(ctx, "deleting KMS keys and certificates");
    base::Error err = r_.kms->Cleanup(ctx);
    // A store that has no cleanup to offer is treated as having nothing to delete, not as a failed
    // step.
    if (err && base::As<apiv1::NotImplementedError>(err)) return {};
    return err;
  }

  // Step 4.
  base::Error deleteTPMObjects(const base::Context& ctx) {
    if (r_.dryRun) {
      log_.InfoContext(ctx, "skipped deleting TPM keys");
      return {};
    }
    if (!r_.tpm) {
      // Without a TPM the records are the sole evidence of leftover objects. Two keys and one AK
      // on record give recorded = 3 and an error; none on record means there is nothing to report,
      // and the step succeeds.
      size_t recorded = r_.snapshot.keys.size() + r_.snapshot.aks.size();
      if (recorded == 0) return {};
      r_.tpmUnenumerated = true;
      log_.WarnContext(ctx,
                       "no TPM available: keeping the storage records, since nothing could be "
                       "enumerated or deleted",
                       slog::Int("recorded", static_cast<int64_t>(recorded)));
      return base::Errorf("%w: %d TPM object(s) are still recorded and none could be enumerated",
                          ErrTPMNotAvailable, static_cast<int>(recorded));
    }
    std::vector<base::Error> errs;
    int attempted = 0;

    log_.InfoContext(ctx, "deleting TPM keys");
    // Tells a failed listing from an empty one: listedKeys is empty in both cases, but the
    // certificate sweep below may run just after a successful listing.
    bool keysListed = true;
    auto keys = r_.tpm->ListKeys(ctx);
    std::vector<std::shared_ptr<tpm::Key>> listedKeys;
    if (keys.has_value()) {
      listedKeys = *keys;
    } else {
      log_.ErrorContext(ctx, "failed listing TPM keys", logware::Error(keys.error()));
      errs.push_back(base::Errorf("failed listing TPM keys: %w", keys.error()));
      r_.tpmUnenumerated = true;
      keysListed = false;
    }
    for (const auto& k : listedKeys) {
      ++attempted;
      log_.DebugContext(ctx, "cleaning TPM key", slog::String("name", k->Name()));
      // A failure does not end the loop and is not added to errs here; recordTPMFailure collects
      // it, and the summary below reports the failures as one error.
      base::Error err = r_.tpm->DeleteKey(ctx, k->Name());
      if (err) {
        log_.ErrorContext(ctx, "failed deleting TPM key", slog::String("name", k->Name()),
                          logware::Error(err));
        recordTPMFailure(ctx, k->Name(), err);
      } else {
        // cleanupAttester may have noted a failure for this same key; now that it is deleted, the
        // old note would wrongly keep its record and certificates.
        r_.tpmFailures.clear(k->Name());
      }
    }

    log_.InfoContext(ctx, "deleting TPM AKs");
    // Listed even when listing the keys failed, so one broken listing does not keep the other kind
    // of object from being deleted.
    auto aks = r_.tpm->ListAKs(ctx);
    std::vector<std::shared_ptr<tpm::AK>> listedAKs;
    if (aks.has_value()) {
      listedAKs = *aks;
    } else {
      log_.ErrorContext(ctx, "failed listing TPM AKs", logware::Error(aks.error()));
      errs.push_back(base::Errorf("failed listing TPM AKs: %w", aks.error()));
      r_.tpmUnenumerated = true;
    }
    for (const auto& ak : listedAKs) {
      ++attempted;
      log_.DebugContext(ctx, "cleaning TPM AK", slog::String("name", ak->Name()));
      base::Error err = r_.tpm->DeleteAK(ctx, ak->Name());
      if (err) {
        log_.ErrorContext(ctx, "failed deleting TPM AK", slog::String("name", ak->Name()),
                          logware::Error(err));
        recordTPMFailure(ctx, ak->Name(), err);
      }
    }

    // The sweep takes a recorded key without a noted failure as deleted. After a failed listing no
    // key was tried here, so that conclusion would hit certificates of keys that still exist.
    // Walking the snapshot instead of listedKeys also covers keys that step 1 had already removed.
    if (!keysListed) {
      log_.WarnContext(ctx,
                       "skipping the certificate sweep: the TPM keys could not be listed, so "
                       "which of them were deleted is unknown",
                       slog::Int("recorded", static_cast<int64_t>(r_.snapshot.keys.size())));
    } else {
      // The map is ordered by name, byte-wise.
      for (const auto& [name, key] : r_.snapshot.keys)
        if (!r_.tpmFailures.has(name)) deleteCertificatesForKey(ctx, name);
    }

    // The notes are shared with step 1, so failures from there that were not cleared above are
    // part of this summary. The lookup below counts on a non-empty summary containing a
    // TPMDeleteError.
    if (base::Error e = r_.tpmFailures.summarize(attempted); e) {
      const auto* d = base::As<TPMDeleteError>(e);
      log_.ErrorContext(ctx, "failed deleting TPM objects",
                        slog::Int("failed", static_cast<int64_t>(d->Failed.size())),
                        slog::Int("attempted", attempted),
                        slog::Int("userScoped", static_cast<int64_t>(d->UserScoped.size())),
                        slog::Any("causes", d->Causes), slog::Any("names", d->Failed));
      errs.push_back(e);
    }
    return base::Join(errs);
  }

  // Returns nothing on purpose of its callers' flow: a certificate that cannot be deleted is
  // logged but does not fail the step. The store is given the bare name; the "app-" form, such as
  // "app-mail" for "mail", goes into the log alone.
  void deleteCertificatesForKey(const base::Context& ctx, const std::string& name) {
    if (!r_.kms) return;
    slog::Logger l = log_.With(slog::String("name", name), slog::String("container", "app-" + name));
    // The certificate lists are read even when err is set, so deletions made before the failure
    // still reach the log.
    auto [certs, err] = r_.kms->DeleteCertificatesForKey(name);
    if (err) l.ErrorContext(ctx, "failed deleting certificates for a deleted key", logware::Error(err));
    if (!certs.Deleted.empty())
      l.InfoContext(ctx, "deleted certificates for a deleted key",
                    slog::Any("thumbprints", thumbprints(certs.Deleted)),
                    slog::Any("certificates", describe(certs.Deleted)));
    if (!certs.Spared.empty())
      l.WarnContext(ctx, "left certificates that name this key but are described as something else",
                    slog::Any("certificates", describe(certs.Spared)));
  }

  // Sorts a failed delete into three cases: an object already gone is logged and forgotten, a
  // partial delete gets its record put back first, and any other error is noted as it is.
  void recordTPMFailure(const base::Context& ctx, const std::string& name, const base::Error& err) {
    const auto* partial = base::As<tpm::PartialDeleteError>(err);
    bool orphaned = false;
    if (partial && tpmObjectGone(*partial)) {
      // Nothing is left to delete: putting the record back would have every
      // later reset fail on it again.
      log_.WarnContext(ctx, "removed the record of a TPM key whose TPM object was already gone",
                       slog::String("name", name), logware::Error(partial->Underlying));
      return;
    }
    // A partial delete can leave the object without its record, and a later reset would then have
    // nothing to find it by. If the record cannot be put back either, the failure is noted as
    // orphaned.
    if (partial) {
      if (base::Error rerr = r_.snapshot.restore(name); rerr) {
        log_.WarnContext(ctx, "could not restore the storage record of a key that failed to delete",
                         slog::String("name", name), logware::Error(rerr));
        orphaned = true;
      }
    }
    // The scope comes from the snapshot, so it can still be told when the record itself has been
    // removed.
    r_.tpmFailures.add(name, r_.snapshot.userScoped(name), orphaned, err);
  }

  // The TPM said the object does not exist, in a keyset this process sees
  // (known from the record captured before the deletion).
  bool tpmObjectGone(const tpm::PartialDeleteError& err) const {
    // All three checks must hold. An error other than a missing key proves nothing about the
    // object; a name without a captured record has no known scope; and "not found" from a keyset
    // this process cannot reach may just mean that it looked in the wrong place. In doubt the
    // answer is false, which keeps the failure on the books.
    if (!platformkms::HardwareKeyMissing(err.Underlying)) return false;
    if (!r_.snapshot.keys.contains(err.Name) && !r_.snapshot.aks.contains(err.Name)) return false;
    // The argument is inverted: a user-scoped key passes false, any other key passes true.
    return platformkms::RecordedKeysetReachable(!r_.snapshot.userScoped(err.Name));
  }

  // Step 5.
  base::Error deleteSoftwareKeys(const base::Context& ctx) {
    const std::string& dir = r_.stateDir;
    auto records = softwarekeys::Load(dir);
    if (!records.ok()) {
      log_.ErrorContext(ctx, "failed reading software key records", slog::String("dir", dir),
                        logware::Error(records.error()));
      // A dry run reports the unreadable file but returns no error and leaves the flag unset, as
      // no folder will be cleared.
      if (r_.dryRun) {
        log_.InfoContext(ctx, "a real run would keep this file and report the read as a failure",
                         slog::String("dir", dir));
        return {};
      }
      // Unreadable is not the same as empty: the file may still name keys, so this flag marks it
      // as one that the directory steps have to keep.
      r_.softwareRecordsUnreadable = true;
      return records.error();
    }
    if (records->empty()) return {};
    int64_t count = static_cast<int64_t>(records->size());
    if (r_.dryRun) {
      log_.InfoContext(ctx, "skipped deleting software keys", slog::String("dir", dir),
                       slog::Int("count", count));
      // Uses the same ForeignKeyset test as deleteSoftwareKey, so keysetIsMine = false marks the
      // keys that a real run would skip.
      for (const softwarekeys::Key& k : *records)
        log_.InfoContext(ctx, "would delete a software key and its certificates",
                         slog::String("endpoint.name", k.Endpoint),
                         slog::String("container", k.Container),
                         slog::String("storeLocation", k.StoreLocation),
                         slog::String("owner", k.Owner),
                         slog::Bool("keysetIsMine",
                                    !platformkms::ForeignKeyset(k.StoreLocation, k.Owner)));
      return {};
    }
    log_.InfoContext(ctx, "deleting software keys", slog::String("dir", dir),
                     slog::Int("count", count));
    std::vector<base::Error> errs;
    std::vector<softwarekeys::Key> kept;
    for (const softwarekeys::Key& k : *records) {
      // Any error keeps the record, even when the key itself went and just its certificates
      // failed. The next reset then tries the certificates again and finds the key already gone,
      // which counts as success.
      if (base::Error err = deleteSoftwareKey(ctx, k); err) {
        ++r_.softwareKeyFailures;
        errs.push_back(err);
        kept.push_back(k);
      }
    }
    if (!kept.empty()) {
      log_.WarnContext(ctx, "keeping the records of software keys that were left behind",
                       slog::String("dir", dir), slog::Int("kept", static_cast<int64_t>(kept.size())),
                       slog::Int("recorded", count));
      // Shrinks the file to what is left: of three records with one failure, one is written back.
      // With no failures the file is removed instead.
      if (base::Error err = softwarekeys::Replace(dir, kept); err) {
        log_.ErrorContext(ctx, "failed rewriting the software key records", slog::String("dir", dir),
                          logware::Error(err));
        errs.push_back(err);
      }
    } else if (base::Error err = softwarekeys::Remove(dir); err) {
      log_.ErrorContext(ctx, "failed removing the software key records", slog::String("dir", dir),
                        logware::Error(err));
      errs.push_back(err);
    }
    return base::Join(errs);
  }

  base::Error deleteSoftwareKey(const base::Context& ctx, const softwarekeys::Key& k) {
    slog::Logger l = log_.With(slog::String("endpoint.name", k.Endpoint),
                               slog::String("container", k.Container),
                               slog::String("storeLocation", k.StoreLocation),
                               slog::String("owner", k.Owner));
    // Checked before anything is touched, so the certificates of another user's key stay along
    // with the key.
    if (platformkms::ForeignKeyset(k.StoreLocation, k.Owner)) {
      l.WarnContext(ctx,
                    "skipping a software key recorded in another user's keyset; it can only be "
                    "deleted by the account that owns it");
      // Returned as an error although nothing was attempted, so that the caller keeps the record
      // for the account that can delete the key.
      return base::MakeError<SoftwareKeyDeleteError>(k.Endpoint, k.Container, k.Owner,
                                                     ErrKeyInOtherProfile);
    }
    std::vector<base::Error> errs;
    // Certificates go first, but a failure there does not hold back the key deletion below; both
    // errors are joined at the end.
    if (r_.kms) {
      auto [certs, err] = r_.kms->DeleteSoftwareCertificates(k.Container);
      if (err) {
        l.ErrorContext(ctx, "failed deleting certificates for a software key", logware::Error(err));
        errs.push_back(base::Errorf("failed deleting certificates for software key %q for endpoint %q: %w",
                                    k.Container, k.Endpoint, err));
      }
      if (!certs.Deleted.empty())
        l.InfoContext(ctx, "deleted certificates for a software key",
                      slog::Any("thumbprints", thumbprints(certs.Deleted)),
                      slog::Any("certificates", describe(certs.Deleted)));
      if (!certs.Spared.empty())
        l.WarnContext(ctx,
                      "left certificates that name this key but are described as something else",
                      slog::Any("certificates", describe(certs.Spared)));
    }
    base::Error err = platformkms::DeleteSoftwareKey(ctx, k.Provider, k.Container, k.StoreLocation);
    if (!err) {
      l.InfoContext(ctx, "deleted software key");
    } else if (platformkms::KeyIsGone(err, k.StoreLocation, k.Owner)) {
      l.InfoContext(ctx, "software key was already gone", logware::Error(err));
    } else {
      l.ErrorContext(ctx, "failed deleting software key", logware::Error(err));
      errs.push_back(base::Errorf("failed deleting software key %q for endpoint %q: %w", k.Container,
                                  k.Endpoint, err));
    }
    return base::Join(errs);
  }

  // The entry of the TPM storage folder inside dir, when its records must
  // stay and it lies strictly inside.
  std::vector<std::string> preservedTPMStorage(const base::Context& ctx, const std::string& dir) {
    if (!r_.mustKeepTPMRecords() || r_.tpmStorageDirectory.empty()) return {};
    // For dir "/v/k", storage in "/v/k/tpm/keys" gives "tpm/keys" and keeps the entry "tpm";
    // storage in "/v/k" gives "." and keeps the record files by pattern; storage in "/v/t" gives
    // "../t" and keeps nothing. The first component is enough because removeAll compares direct
    // children and leaves a kept one whole.
    fs::path rel = fs::path(cleanPath(r_.tpmStorageDirectory)).lexically_relative(cleanPath(dir));
    std::string text = rel.string();
    // The text is empty when no relative path exists, as between an absolute and a relative path.
    // Testing for "../" with its slash lets a folder named "..tpm" count as inside.
    if (text.empty() || text == ".." || text.starts_with("../")) return {};
    // The records lie in the folder itself: clearing it would take the
    // records of the objects that survived, so the record files stay.
    std::vector<std::string> kept =
        text == "." ? std::vector<std::string>{"key-*", "ak-*"}
                    : std::vector<std::string>{text.substr(0, text.find('/'))};
    for (const std::string& entry : kept)
      log_.WarnContext(ctx,
                       "preserving this entry inside the directory: TPM objects were left behind",
                       slog::String("preserved", entry),
                       slog::String("tpmStorageDirectory", r_.tpmStorageDirectory),
                       slog::Int("failed", static_cast<int64_t>(r_.tpmFailures.len())));
    return kept;
  }

  std::vector<std::string> preservedSoftwareKeys(const base::Context& ctx, const std::string& dir) {
    // The record file is read from and written to stateDir, so another directory has nothing to
    // preserve. The configuration step gets an entry here when both folders are the same.
    if (!r_.mustKeepSoftwareRecords() || dir.empty() || !sameDirectory(dir, r_.stateDir)) return {};
    log_.WarnContext(ctx, "preserving the software key record in this directory: keys were left behind",
                     slog::String("dir", dir), slog::Int("failed", r_.softwareKeyFailures));
    return {softwarekeys::kFileName};
  }

  // The state and configuration folders are one here: a keep flag given
  // for either holds for both, or the other step would clear it anyway.
  bool keepState() const {
    // With state in "/v/k" and configuration in "/v/k/", keeping the configuration alone makes
    // this true too; with separate folders each flag covers its own.
    return r_.keepStateDirectory ||
           (r_.keepConfigDirectory && sameDirectory(r_.stateDir, r_.configDir));
  }
  bool keepConfig() const {
    return r_.keepConfigDirectory ||
           (r_.keepStateDirectory && sameDirectory(r_.stateDir, r_.configDir));
  }

  // Step 6.
  base::Error deleteStateDirectory(const base::Context& ctx) {
    const std::string& dir = r_.stateDir;
    slog::Logger l = log_.With(slog::String("dir", dir));
    if (keepState()) {
      l.InfoContext(ctx, "preserving state directory");
      return {};
    }
    if (r_.dryRun) {
      l.InfoContext(ctx, "skipped deleting state directory");
      return {};
    }
    struct stat st {};
    // removeAll accepts an absent folder as well; checking here lets the log say that the step was
    // skipped rather than done.
    if (::lstat(dir.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        l.InfoContext(ctx, "state directory not found; skipped");
        return {};
      }
      return base::PathErr("lstat", dir, errno);
    }
    l.InfoContext(ctx, "deleting state directory ...");
    // Names of direct children that outlive the reset. The two loops below add the entries that
    // earlier failures still need, so this list must be complete before removeAll runs.
    std::vector<std::string> keep = {"klev-agent.lock", "klev-agent-pkcs11.sock",
                                     "klev-agent-vpn-keys.sock", "swtpm"};
    for (std::string& e : preservedTPMStorage(ctx, dir)) keep.push_back(std::move(e));
    for (std::string& e : preservedSoftwareKeys(ctx, dir)) keep.push_back(std::move(e));
    if (base::Error err = removeAll(dir, keep); err) {
      l.ErrorContext(ctx, "failed deleting state directory", logware::Error(err));
      return base::Errorf("failed deleting state directory %q: %w", dir, err);
    }
    l.DebugContext(ctx, "deleted state directory");
    return {};
  }

  // Step 7.
  base::Error deleteConfigDirectory(const base::Context& ctx) {
    const std::string& dir = r_.configDir;
    slog::Logger l = log_.With(slog::String("dir", dir));
    if (keepConfig()) {
      l.InfoContext(ctx, "preserving configuration directory");
      return {};
    }
    if (r_.dryRun) {
      l.InfoContext(ctx, "skipped deleting configuration directory", slog::String("path", dir));
      return {};
    }
    l.InfoContext(ctx, "deleting configuration directory ...");
    std::vector<std::string> keep = {"klev-agent.lock"};
    for (std::string& e : preservedTPMStorage(ctx, dir)) keep.push_back(std::move(e));
    for (std::string& e : preservedSoftwareKeys(ctx, dir)) keep.push_back(std::move(e));
    // An absent folder is no error here either: removeAll returns success for it, so this step
    // needs no check of its own.
    if (base::Error err = removeAll(dir, keep); err)
      return base::Errorf("failed deleting configuration directory %q: %w", dir, err);
    l.DebugContext(ctx, "deleted configuration directory");
    return {};
  }

  // Step 8.
  base::Error deleteTPMStorageDirectory(const base::Context& ctx) {
    const std::string& dir = r_.tpmStorageDirectory;
    if (dir.empty()) return {};
    slog::Logger l = log_.With(slog::String("dir", dir));
    if (r_.dryRun) {
      l.InfoContext(ctx, "skipped deleting TPM storage directory", slog::String("path", dir));
      return {};
    }
    // Steps 6 and 7 spare the storage when it lies inside their folders; this check covers the
    // storage folder itself, and has to agree with them or the spared records would be deleted
    // here.
    if (r_.mustKeepTPMRecords()) {
      l.WarnContext(ctx, "preserving the TPM storage directory: TPM objects were left behind",
                    slog::Int("failed", static_cast<int64_t>(r_.tpmFailures.len())),
                    slog::Bool("unenumerated", r_.tpmUnenumerated),
                    slog::Any("names", r_.tpmFailures.names()));
      return {};
    }
    l.InfoContext(ctx, "deleting TPM storage directory ...");
    std::error_code ec;
    // Unlike the other two folders, this one is removed together with its root. If it lay inside a
    // folder cleared earlier it is already gone, which remove_all does not treat as an error.
    fs::remove_all(dir, ec);
    if (ec)
      return base::Errorf("failed deleting TPM storage directory %q: %w", dir,
                          base::PathErr("remove", dir, ec.value()));
    l.DebugContext(ctx, "deleted TPM storage directory");
    return {};
  }

  reset& r_;
  const slog::Logger& log_;
};

// The plain comparison is needed beside the pattern match: a kept folder named "tpm[1]" read as a
// pattern matches "tpm1" but not itself. "key-*" matches "key-mail" through the pattern.
bool keepEntry(const std::string& name, const std::vector<std::string>& keep) {
  for (const std::string& k : keep)
    if (k == name || ::fnmatch(k.c_str(), name.c_str(), 0) == 0) return true;
  return false;
}

// Applies keep to the direct children of dir; whatever is not kept goes with its whole subtree,
// including names deeper down that would match. The entries are collected before the first
// removal, so the walk does not run over a folder that is changing.
base::Error removeUnder(const fs::path& dir, const std::vector<std::string>& keep) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  fs::directory_iterator it(dir, ec);
  if (ec) return base::PathErr("open", dir, ec.value());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return base::PathErr("readdir", dir, ec.value());
    entries.push_back(*it);
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops and the error
  // is seen here. Without this check a partial listing would pass for a full one.
  if (ec) return base::PathErr("readdir", dir, ec.value());
  // Sorting makes the order of removal, and so the entry at which a failure stops it, independent
  // of how the file system lists the folder.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const fs::directory_entry& e : entries) {
    if (keepEntry(e.path().filename().string(), keep)) continue;
    // remove_all takes a symbolic link away as a link and never follows it.
    fs::remove_all(e.path(), ec);
    // The first failure ends the walk and leaves the later entries in place.
    if (ec) return base::PathErr("remove", e.path(), ec.value());
  }
  return {};
}

}  // namespace

// Options are applied in the order given, so for the same field a later one overrides an earlier
// one.
ResetOption WithDryRun() {
  return [](reset& r) { r.dryRun = true; };
}
ResetOption WithKeepStateDirectory() {
  return [](reset& r) { r.keepStateDirectory = true; };
}
ResetOption WithKeepConfigDirectory() {
  return [](reset& r) { r.keepConfigDirectory = true; };
}
ResetOption WithTPMStorageDirectory(std::string path) {
  return [path = std::move(path)](reset& r) { r.tpmStorageDirectory = path; };
}
// The attester is cleaned up in either case; resetAttester adds the separate Reset call of step 2.
ResetOption WithAttester(std::shared_ptr<attester::Attester> a, bool resetAttester) {
  return [a = std::move(a), resetAttester](reset& r) {
    r.attester = a;
    r.resetAttester = resetAttester;
  };
}
ResetOption WithKMS(std::shared_ptr<credentialStore> store) {
  // A null store leaves an earlier choice standing, unlike WithTPM, where a null pointer replaces
  // it.
  return [store = std::move(store)](reset& r) {
    if (store) r.kms = store;
  };
}
// The typed empty pointer gives both branches the type shared_ptr<credentialStore>, which selects
// the overload above; a null KMS thus becomes an option that does nothing instead of an adapter
// around null.
ResetOption WithKMS(std::shared_ptr<platformkms::KMS> store) {
  return WithKMS(store ? std::make_shared<kmsStore>(std::move(store))
                       : std::shared_ptr<credentialStore>());
}
ResetOption WithTPM(std::shared_ptr<tpm::TPM> t) {
  return [t = std::move(t)](reset& r) { r.tpm = t; };
}
// Replaces both default folders at once, since Reset sets them before it applies the options.
ResetOption withDirectories(std::string stateDir, std::string configDir) {
  return [stateDir = std::move(stateDir), configDir = std::move(configDir)](reset& r) {
    r.stateDir = stateDir;
    r.configDir = configDir;
  };
}

base::Error Reset(const base::Context& ctx, const slog::Logger& logger,
                  const std::vector<ResetOption>& opts) {
  reset r;
  r.stateDir = StateDir();
  r.configDir = ConfigDir();
  for (const ResetOption& o : opts) o(r);
  return runner(r, logger).run(ctx);
}

// Empties root but leaves the folder itself in place. An absent root counts as success.
base::Error removeAll(const std::string& root, const std::vector<std::string>& keep) {
  struct stat st {};
  // lstat and not stat: a root that is a link to a folder then fails the S_ISDIR test below, and
  // the folder it points to is left alone.
  if (::lstat(root.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::PathErr("lstat", root, errno);
  }
  // A kept root is not entered; a root that is no folder (or a link to
  // one) holds nothing to clear.
  if (keepEntry(fs::path(cleanPath(root)).filename().string(), keep) || !S_ISDIR(st.st_mode))
    return {};
  // A not-exist error can also stem from a single entry, so it is forgiven below just when a
  // second lstat shows that the root itself has gone.
  base::Error err = removeUnder(root, keep);
  // The root vanished under the walk: nothing is left to clear.
  if (err && base::Is(err, base::ErrNotExist) && ::lstat(root.c_str(), &st) != 0 && errno == ENOENT)
    return {};
  return err;
}

// Compares cleaned text, so "/v/k/" equals "/v/k", but two spellings that meet through a link
// differ. Two empty paths are equal, which is why preservedSoftwareKeys rules out an empty dir
// first.
bool sameDirectory(std::string_view a, std::string_view b) { return cleanPath(a) == cleanPath(b); }

}  // namespace klev::platform

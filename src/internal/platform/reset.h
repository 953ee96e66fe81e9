// The reset of local state: removes what the agent made on the machine in
// eight steps (the attester's keys, the attester's identity, the credential
// store's keys and certificates, the TPM keys and AKs, the recorded
// software keys, the state folder, the configuration folder and the TPM
// storage folder), runs every step even when an earlier one failed, and
// keeps what a later reset needs to finish when something could not be
// deleted: the records of TPM objects and software keys that survived, and
// the folders that hold them. A dry run walks the same steps, reads the
// records and only logs.
//
//   base::Error err = platform::Reset(ctx, logger, {platform::WithKMS(store),
//       platform::WithTPM(tpm), platform::WithTPMStorageDirectory(dir)});
//   if (auto* e = base::As<platform::TPMDeleteError>(err)) ... advise ...
//
// The steps run one after another in the caller's task; the collaborators
// are used only from it while the reset runs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "crypto/tpm/tpm.h"
#include "internal/platform/kms/kms.h"
#include "internal/platform/tpmdelete.h"
#include "pkg/attester/attester.h"
#include "slog/logger.h"

namespace klev::platform {

// What the reset needs of the credential store.
class credentialStore {
 public:
  virtual ~credentialStore() = default;
  virtual base::Error Cleanup(const base::Context& ctx) = 0;
  virtual std::pair<platformkms::KeyCertificates, base::Error> DeleteCertificatesForKey(
      std::string_view keyName) = 0;
  virtual std::pair<platformkms::KeyCertificates, base::Error> DeleteSoftwareCertificates(
      std::string_view container) = 0;
};

// The optional capability of an attester to reset its identity.
class ResettableAttester {
 public:
  virtual ~ResettableAttester() = default;
  virtual base::Error Reset(const base::Context& ctx) = 0;
};

// A recorded software key that could not be deleted; unwraps to Err.
class SoftwareKeyDeleteError final : public base::ErrorValue {
 public:
  SoftwareKeyDeleteError(std::string endpoint, std::string container, std::string owner,
                         base::Error err)
      : Endpoint(std::move(endpoint)),
        Container(std::move(container)),
        Owner(std::move(owner)),
        Err(std::move(err)) {}
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override { return {Err}; }

  std::string Endpoint;
  std::string Container;
  std::string Owner;
  base::Error Err;
};

inline const base::Error ErrKeyInOtherProfile =
    base::New("the key is in another user's key store");

// One reset's record; options fill it, the steps read and grow it.
struct reset {
  bool dryRun = false;
  std::shared_ptr<attester::Attester> attester;
  std::shared_ptr<credentialStore> kms;
  std::shared_ptr<tpm::TPM> tpm;
  std::string tpmStorageDirectory;
  bool resetAttester = false;
  bool keepStateDirectory = false;
  bool keepConfigDirectory = false;
  // The process's StateDir and ConfigDir unless a test names others.
  std::string stateDir;
  std::string configDir;
  tpmStoreSnapshot snapshot;
  tpmDeleteFailures tpmFailures;
  bool tpmUnenumerated = false;
  bool softwareRecordsUnreadable = false;
  int softwareKeyFailures = 0;

  bool mustKeepTPMRecords() const { return tpmFailures.len() > 0 || tpmUnenumerated; }
  bool mustKeepSoftwareRecords() const {
    return softwareKeyFailures > 0 || softwareRecordsUnreadable;
  }
};

using ResetOption = std::function<void(reset&)>;

ResetOption WithDryRun();
ResetOption WithKeepStateDirectory();
ResetOption WithKeepConfigDirectory();
ResetOption WithTPMStorageDirectory(std::string path);
// The attester, and whether its identity is reset too.
ResetOption WithAttester(std::shared_ptr<attester::Attester> attester, bool resetAttester);
// Only a store that is given counts.
ResetOption WithKMS(std::shared_ptr<credentialStore> store);
ResetOption WithKMS(std::shared_ptr<platformkms::KMS> store);
ResetOption WithTPM(std::shared_ptr<tpm::TPM> tpm);
// The state and configuration folders to clear instead of the process's.
ResetOption withDirectories(std::string stateDir, std::string configDir);

// Runs the steps; every failure is logged and all are joined.
base::Error Reset(const base::Context& ctx, const slog::Logger& logger,
                  const std::vector<ResetOption>& opts);

// Clears root, keeping every entry whose base name matches one of keep (a
// shell pattern, or equal) with all it holds. Symbolic links are removed as
// links; root itself stays; a missing root is success.
base::Error removeAll(const std::string& root, const std::vector<std::string>& keep);
// Both paths cleaned lexically, then compared byte for byte.
bool sameDirectory(std::string_view a, std::string_view b);

}  // namespace klev::platform

// Where the agent's commands get their keys: the credential store for a
// key-manager URI, the TPM handle over a folder of key records, and the
// choice of TPM device (the platform's, a named one, or the software TPM
// listening in the run folder).
//
//   auto [device, kind] = platform::ResolveTPMDevice(flags.tpmDevice);
//   if (kind == platform::TPMDeviceNone) ...   // no TPM: the non-TPM URI
//   KLEV_ASSIGN_OR_RETURN(auto store, platform::KMS(ctx, "kms:"));
//
// Nothing here keeps state between calls but UseTPMDevice's choice of the
// process's TPM; every call is safe from any thread. Each probe opens and closes the device through the TPM layer.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "crypto/tpm/tpm.h"
#include "internal/platform/kms/kms.h"

namespace klev::platform {

// What ResolveTPMDevice found.
enum TPMDeviceKind : unsigned {
  TPMDeviceNone = 0,      // no usable TPM; the name is empty
  TPMDeviceDefault = 1,   // the platform's own TPM; the name is empty
  TPMDeviceNamed = 2,     // the requested device, not a software TPM socket
  TPMDeviceSoftware = 3,  // a software TPM socket; the name is its path
};

inline const base::Error ErrTPMNotAvailable = base::New("platform: tpm is not available");

// The credential store for a "kms:" URI; other types fail with
// "unsupported platform KMS type %q", texts that are no URI with the parse
// error.
base::Result<std::shared_ptr<platformkms::KMS>> KMS(const base::Context& ctx, std::string_view uri);

// The TPM handle of the device (empty for the platform's) over the folder
// of key records; a TPM that does not answer is ErrTPMNotAvailable.
base::Result<std::shared_ptr<tpm::TPM>> TPM(std::string_view device,
                                            std::string_view storageDirectory);

// The device to use for the requested name (empty: the platform's TPM,
// else the software TPM of the run folder). A named device that does not
// answer is never replaced. Opens at most two devices.
std::pair<std::string, TPMDeviceKind> ResolveTPMDevice(std::string_view requested);

// The software TPM's socket in the run folder.
std::string SwtpmSocketPath();
// The candidate sockets, each once: here only SwtpmSocketPath.
std::vector<std::string> SwtpmSocketPaths();

// Makes a device the TPM of the whole process while it lives: the TPM
// services under the credential store's key storage and the platform
// backend take it over KLEV_PLATFORM_TPM_DEVICE, so that one TPM serves the
// TPM handle, the attester and the store alike. An empty name changes
// nothing: where no flag names a TPM, the setting (else the platform's TPM)
// stays the choice. The choice before it comes back when it ends, so a
// command run inside a test process leaves none behind.
class TPMDeviceChoice {
 public:
  explicit TPMDeviceChoice(std::string_view device);
  ~TPMDeviceChoice();
  TPMDeviceChoice(const TPMDeviceChoice&) = delete;
  TPMDeviceChoice& operator=(const TPMDeviceChoice&) = delete;

  // Names another device (empty: changes nothing); the end still restores
  // the choice from before the first.
  void Use(std::string_view device);
  // The same with the "device" of a "kms:" URI; a URI without one, or of
  // another scheme, changes nothing.
  void UseDeviceOf(std::string_view kmsURI);

 private:
  bool set_ = false;
  std::string before_;
};

// Whether the device identity chain also goes into the certificate store.
bool ShouldStoreCertificateChain();

}  // namespace klev::platform

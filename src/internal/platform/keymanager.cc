/*
 * Opens the credential store and the TPM handle, and decides which TPM device the process works
 * with. ResolveTPMDevice probes devices and returns a name with its kind but changes nothing; a
 * TPMDeviceChoice makes a name current through tbs::SetDevice, which is process-wide state, and
 * puts the earlier one back when it ends.
 */
#include "internal/platform/keymanager.h"

#include <algorithm>

#include "base/format.h"
#include "crypto/kms/apiv1/apiv1.h"
#include "crypto/kms/uri/uri.h"
#include "crypto/tpm/available/available.h"
#include "crypto/tpm/storage/dirstore.h"
#include "internal/platform/platform.h"
#include "internal/platform/tbs/tbs.h"

namespace klev::platform {

base::Result<std::shared_ptr<platformkms::KMS>> KMS(const base::Context& ctx, std::string_view uri) {
  KLEV_ASSIGN_OR_RETURN(apiv1::Type type, apiv1::TypeOf(uri));
  if (type == apiv1::kPlatformKMS) return platformkms::New(ctx, uri);
  return base::Errorf("unsupported platform KMS type %q", type.String());
}

base::Result<std::shared_ptr<tpm::TPM>> TPM(std::string_view device,
                                            std::string_view storageDirectory) {
  auto store = storage::NewDirstore(std::string(storageDirectory));
  KLEV_ASSIGN_OR_RETURN(auto t, tpm::TPM::New({tpm::WithDeviceName(std::string(device)),
                                               tpm::WithStore(std::move(store))}));
  // Why the TPM does not answer is not the caller's concern here: without
  // one, the callers go on without a TPM.
  if (!t->Info(base::Background()).ok()) return ErrTPMNotAvailable;
  return t;
}

std::string SwtpmSocketPath() { return RunDir() + "/swtpm.sock"; }

std::vector<std::string> SwtpmSocketPaths() {
  std::vector<std::string> out;
  for (std::string p : {SwtpmSocketPath()})
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  return out;
}

// An answering requested name is returned as it is, and its kind depends on whether it is a
// candidate socket. The sockets are tried just for an empty request: a named device that fails
// gives {"", TPMDeviceNone}.
std::pair<std::string, TPMDeviceKind> ResolveTPMDevice(std::string_view requested) {
  auto answers = [](const std::string& name) {
    return !available::Check({tpm::WithDeviceName(name)});
  };
  std::string name(requested);
  std::vector<std::string> candidates = SwtpmSocketPaths();
  if (answers(name)) {
    if (name.empty()) return {"", TPMDeviceDefault};
    if (std::find(candidates.begin(), candidates.end(), name) != candidates.end())
      return {name, TPMDeviceSoftware};
    return {name, TPMDeviceNamed};
  }
  if (name.empty()) {
    for (const std::string& c : candidates)
      if (answers(c)) return {c, TPMDeviceSoftware};
  }
  return {"", TPMDeviceNone};
}

TPMDeviceChoice::TPMDeviceChoice(std::string_view device) { Use(device); }

// Overlapping choices must end in reverse order, since each restores the device it found.
TPMDeviceChoice::~TPMDeviceChoice() {
  if (set_) tbs::SetDevice(std::move(before_));
}

// Only the first change saves the earlier device. With "x" current, Use("a") then Use("b") get
// back "x" and "a"; before_ keeps "x".
void TPMDeviceChoice::Use(std::string_view device) {
  if (device.empty()) return;
  std::string before = tbs::SetDevice(std::string(device));
  if (!set_) before_ = std::move(before);
  set_ = true;
}

void TPMDeviceChoice::UseDeviceOf(std::string_view kmsURI) {
  auto u = uri::ParseWithScheme("kms", kmsURI);
  if (u.ok()) Use(u->Get("device"));
}

bool ShouldStoreCertificateChain() { return true; }

}  // namespace klev::platform

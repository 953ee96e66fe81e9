// The TPM report: what the agent tells the management service (and the
// `tpm` command prints) about the machine's TPM: its kind, information,
// algorithms and endorsement keys.
//
//   auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(15));
//   KLEV_ASSIGN_OR_RETURN(tpminfo::Report r, tpminfo::Collect(ctx, device));
//   print(r.KindString(), *r.MarshalJSON());
//
// A Report is a plain value, read-only once Collect returns; it may be read
// from any thread. Collect keeps nothing between calls.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "crypto/tpm/ek.h"
#include "crypto/tpm/info.h"
#include "internal/platform/keymanager.h"
#include "rpc/corvane/corvane.h"

namespace klev::tpminfo {

using TPMKind = ::corvane::TPMKind;

// There is no TPM to open: the device named does not answer, or no name
// was given and neither the machine's TPM nor a software TPM is there. The
// platform layer's error itself, so that either name matches.
inline const base::Error& ErrNoTPM = platform::ErrTPMNotAvailable;

// Manufacturer codes of the hypervisors' TPMs, compared exactly.
inline const std::vector<std::string> kVirtualManufacturers = {"AMZN", "GOOG", "VMW"};

struct Report {
  TPMKind Kind = ::corvane::TPM_KIND_UNSPECIFIED;
  std::optional<tpm::Info> Info;
  // In the TPM's order; empty lists are written as null.
  std::vector<tpm::EK> EKs;
  std::vector<std::string> SupportedAlgorithms;

  // "hardware", "virtual", "software", "unknown", "simulator",
  // "unspecified".
  std::string KindString() const;
  // {"kind", "info", "eks", "supportedAlgorithms"}, in that order.
  base::Result<std::string> MarshalJSON() const;
  // Nothing without TPM information.
  std::optional<::corvane::TPMInfo> Proto() const;
};

// "unspecified" for an absent report.
std::string KindString(const Report* r);
std::optional<::corvane::TPMInfo> Proto(const Report* r);

struct collectionOptions {
  bool downloadEKCertificates = false;
};
using CollectOption = std::function<void(collectionOptions&)>;

// Lets the TPM layer fetch EK certificates that the TPM does not hold from
// the vendor's service.
CollectOption WithEKCertificateDownload();

// Opens the TPM the device names (empty: the machine's own) and reads its
// report. ErrNoTPM, unchanged, when there is none; otherwise an error
// names the step that failed, and no partial report is returned.
base::Result<Report> Collect(const base::Context& ctx, const std::string& deviceName,
                             const std::vector<CollectOption>& opts = {});

// --- the pieces ------------------------------------------------------------

// How the device was found.
enum class DeviceKind : int {
  kNone = 0,
  kPlatform = 1,  // the machine's own TPM, no name given
  kNamed = 2,     // a device the caller named
  kSoftware = 3,  // a software TPM's socket
};

struct ResolvedDevice {
  std::string name;  // what the TPM handle opens; empty for the platform's own
  DeviceKind kind = DeviceKind::kNone;
};

// Where the software TPMs tried without a device name listen (their socket
// paths, or TCTI configurations); the platform's (the socket in the run
// folder) until set. Safe from any thread.
void SetSoftwareTPMSockets(std::vector<std::string> sockets);
std::vector<std::string> SoftwareTPMSockets();

// The device to open: the named one (the platform's own when the name is
// empty) when it can be opened, else, without a name, the first software
// TPM socket that answers; a kind of kNone when none can.
ResolvedDevice ResolveTPMDevice(const std::string& deviceName);

// The report's kind for how the device was found and what it says of
// itself.
TPMKind kindOf(DeviceKind device, const std::optional<tpm::Info>& info);
bool isVirtualTPM(const std::optional<tpm::Info>& info);

}  // namespace klev::tpminfo

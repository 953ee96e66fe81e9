/*
 * Finds a TPM that answers, reads it into a Report and renders that report as JSON or as a
 * protobuf message. Collect first resolves the device name to a device and a note of how it was
 * found, then opens it and reads information, capabilities and endorsement keys in turn, stopping
 * at the first failure. The report's kind comes from how the device was found, refined by the
 * manufacturer code. The list of software TPM sockets is the one piece of mutable state shared
 * between calls, and a mutex guards it.
 */
#include "pkg/tpminfo/tpminfo.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "crypto/tpm/internal/open/open.h"
#include "crypto/tpm/tpm.h"
#include "crypto/tpm/tpm2/tcti.h"
#include "internal/platform/tbs/tbs.h"

namespace klev::tpminfo {

namespace {

std::mutex sockets_mu;
// Unset means the platform's list is used; set but empty means no socket is tried at all.
std::optional<std::vector<std::string>> software_sockets;

// The machine's own TPM as the platform layer reaches it: kNone when none
// answers, kSoftware when the platform's setting names a software TPM.
DeviceKind PlatformTPM() {
  tbs::TPM_DEVICE_INFO info{};
  // Any failure of the query counts as no TPM, which lets ResolveTPMDevice go on to the software
  // sockets.
  if (tbs::Tbsi_GetDeviceInfo(sizeof info, &info) != tbs::TBS_SUCCESS) return DeviceKind::kNone;
  return info.tpmInterfaceType == tbs::TPM_IFTYPE_EMULATOR ? DeviceKind::kSoftware
                                                           : DeviceKind::kPlatform;
}

// Whether a device name can be opened now: a socket answers, a device file
// opens.
bool CanOpen(const std::string& name) {
  // A socket path is probed by connecting alone: the TPM layer's own
  // handshake with the software TPM comes with the first operation, and a
  // TPM that is there but fails it is a failure to report, not no TPM.
  struct stat st{};
  // Only an absolute path to an existing socket takes this branch; device files and TCTI
  // configurations such as "swtpm:path=..." are opened below.
  if (!name.empty() && name[0] == '/' && ::stat(name.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A name as long as sun_path is refused too, since one byte must remain for the terminating
    // NUL. With a 108-byte sun_path the longest accepted name has 107 bytes.
    if (name.size() >= sizeof addr.sun_path) {
      ::close(fd);
      return false;
    }
    // The terminator is not copied; it comes from the zero-initialised addr.
    std::memcpy(addr.sun_path, name.c_str(), name.size());
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }
  // This open is only a probe and is closed again; Collect opens the device anew, so the answer
  // holds for this moment only.
  auto t = tpm2::OpenTCTI(tpm2::TCTIConfig(name));
  if (!t.ok()) return false;
  (void)(*t)->Close();
  return true;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Switches on the integer so that a value outside the known versions still gives text: 3 becomes
// "unknown (3)".
std::string VersionText(tpm::Version v) {
  switch (static_cast<int>(v)) {
    case 1:
      return "1.2";
    case 2:
      return "2.0";
    default:
      return base::Sprintf("unknown (%d)", static_cast<int>(v));
  }
}

}  // namespace

void SetSoftwareTPMSockets(std::vector<std::string> sockets) {
  std::lock_guard lock(sockets_mu);
  software_sockets = std::move(sockets);
}

// Returns a copy made under the lock, so callers can probe sockets, which may take time, without
// holding it.
std::vector<std::string> SoftwareTPMSockets() {
  std::lock_guard lock(sockets_mu);
  return software_sockets ? *software_sockets : platform::SwtpmSocketPaths();
}

// Without a name the platform's TPM wins over the sockets, which are tried in list order. A name
// given by the caller has no fallback: if it cannot be opened, the result is kNone.
ResolvedDevice ResolveTPMDevice(const std::string& deviceName) {
  if (deviceName.empty()) {
    // The name stays empty even when the kind is kSoftware, because the device is still reached as
    // the platform's own.
    if (DeviceKind kind = PlatformTPM(); kind != DeviceKind::kNone) return {"", kind};
    for (const std::string& s : SoftwareTPMSockets()) {
      if (CanOpen(s)) return {s, DeviceKind::kSoftware};
    }
    return {};
  }
  if (!CanOpen(deviceName)) return {};
  bool software = tpmopen::NamesSocket(deviceName);
  if (!software) {
    // A name not recognised as a socket still counts as software when it equals a listed entry
    // exactly; another spelling of the same path does not match here.
    for (const std::string& s : SoftwareTPMSockets()) software = software || s == deviceName;
  }
  return {deviceName, software ? DeviceKind::kSoftware : DeviceKind::kNamed};
}

bool isVirtualTPM(const std::optional<tpm::Info>& info) {
  if (!info) return false;
  std::string code = Trim(info->Manufacturer.ASCII);
  for (const std::string& v : kVirtualManufacturers) {
    if (code == v) return true;
  }
  return false;
}

// Maps the way the device was found to a kind, then lets the manufacturer code change it. A
// software TPM reporting "VMW" stays software, while a platform or named device reporting it
// becomes virtual.
TPMKind kindOf(DeviceKind device, const std::optional<tpm::Info>& info) {
  TPMKind kind;
  switch (device) {
    case DeviceKind::kPlatform:
      kind = ::corvane::TPM_KIND_HARDWARE;
      break;
    case DeviceKind::kNamed:
      kind = ::corvane::TPM_KIND_UNKNOWN;
      break;
    case DeviceKind::kSoftware:
      kind = ::corvane::TPM_KIND_SOFTWARE;
      break;
    default:
      kind = ::corvane::TPM_KIND_UNSPECIFIED;
  }
  if ((kind == ::corvane::TPM_KIND_HARDWARE || kind == ::corvane::TPM_KIND_UNKNOWN) &&
      isVirtualTPM(info))
    kind = ::corvane::TPM_KIND_VIRTUAL;
  return kind;
}

CollectOption WithEKCertificateDownload() {
  return [](collectionOptions& o) { o.downloadEKCertificates = true; };
}

base::Result<Report> Collect(const base::Context& ctx, const std::string& deviceName,
                             const std::vector<CollectOption>& opts) {
  ResolvedDevice dev = ResolveTPMDevice(deviceName);
  // Returned unwrapped, so callers see the same error and message whichever name they gave.
  if (dev.kind == DeviceKind::kNone) return ErrNoTPM;
  collectionOptions o;
  for (const auto& opt : opts) opt(o);

  std::vector<tpm::NewTPMOption> tpmOpts{tpm::WithDeviceName(dev.name)};
  // Downloading is off unless an option asks for it, so a plain Collect uses only what the TPM
  // holds.
  if (!o.downloadEKCertificates) tpmOpts.push_back(tpm::WithDisableDownload());
  auto t = tpm::TPM::New(tpmOpts);
  if (!t.ok()) return base::Errorf("failed initializing TPM instance: %w", t.error());

  Report r;
  auto info = (*t)->Info(ctx);
  if (!info.ok()) return base::Errorf("failed retrieving TPM info: %w", info.error());
  r.Info = *info;
  // A software TPM is reached over its socket by this process, not through
  // the kernel that the TPM layer reports.
  if (dev.kind == DeviceKind::kSoftware) r.Info->Interface = tpm::Interface{3};
  // Needs r.Info filled in already, since kindOf reads the manufacturer from it.
  r.Kind = kindOf(dev.kind, r.Info);

  auto caps = (*t)->GetCapabilities(ctx);
  if (!caps.ok()) return base::Errorf("failed retrieving TPM capabilities: %w", caps.error());
  for (algorithm::Algorithm a : caps->Algorithms) r.SupportedAlgorithms.push_back(String(a));

  auto eks = (*t)->GetEKs(ctx);
  if (!eks.ok()) return base::Errorf("failed retrieving TPM EKs: %w", eks.error());
  r.EKs = std::move(*eks);
  return r;
}

std::string KindString(const Report* r) {
  if (!r) return "unspecified";
  return r->KindString();
}

std::string Report::KindString() const {
  // A number the enum does not define has an empty name, so a kind of 42 reads "unspecified".
  const std::string& name = ::corvane::TPMKind_Name(Kind);
  if (name.empty()) return "unspecified";
  std::string s = name;
  // The prefix is nine characters long: "TPM_KIND_HARDWARE" leaves "HARDWARE", then "hardware".
  if (s.starts_with("TPM_KIND_")) s = s.substr(9);
  s = base::ToLowerASCII(s);
  return s;
}

base::Result<std::string> Report::MarshalJSON() const {
  // The ordered type keeps keys as inserted; the plain json type would sort them.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["kind"] = KindString();
  if (Info)
    j["info"] = *Info;
  else
    j["info"] = nullptr;
  if (EKs.empty()) {
    j["eks"] = nullptr;
  } else {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const tpm::EK& ek : EKs) {
      // Each key renders itself to text, which is parsed again so that it nests as JSON and not as
      // a quoted string. One key that fails to render fails the whole report.
      KLEV_ASSIGN_OR_RETURN(std::string text, ek.MarshalJSON());
      list.push_back(nlohmann::ordered_json::parse(text));
    }
    j["eks"] = std::move(list);
  }
  if (SupportedAlgorithms.empty())
    j["supportedAlgorithms"] = nullptr;
  else
    j["supportedAlgorithms"] = SupportedAlgorithms;
  return base::DumpJSON(j);
}

std::optional<::corvane::TPMInfo> Proto(const Report* r) {
  if (!r) return std::nullopt;
  return r->Proto();
}

std::optional<::corvane::TPMInfo> Report::Proto() const {
  // Everything below dereferences Info, so a report without it yields no message, even if it has
  // keys or algorithms.
  if (!Info) return std::nullopt;
  ::corvane::TPMInfo p;
  p.set_version(VersionText(Info->Version));
  p.set_interface(String(Info->Interface));
  p.set_kind(Kind);
  auto* m = p.mutable_manufacturer();
  m->set_id(static_cast<uint32_t>(Info->Manufacturer.ID));
  m->set_ascii(Info->Manufacturer.ASCII);
  m->set_hex(Info->Manufacturer.Hex);
  m->set_name(Info->Manufacturer.Name);
  p.set_vendor_info(Info->VendorInfo);
  p.set_firmware_version(
      base::Sprintf("%d.%d", Info->FirmwareVersion.Major, Info->FirmwareVersion.Minor));
  for (const std::string& a : SupportedAlgorithms) p.add_supported_algorithms(a);
  for (const tpm::EK& ek : EKs) {
    auto* e = p.add_endorsement_keys();
    e->set_type(ek.Type());
    e->set_has_certificate(ek.Certificate() != nullptr);
    e->set_certificate_url(ek.CertificateURL());
    // A key whose fingerprint cannot be computed stays in the list with this field unset.
    if (auto uri = ek.FingerprintURI(); uri.ok()) e->set_fingerprint_uri(uri->String());
  }
  return p;
}

}  // namespace klev::tpminfo

// The machine's own facts: host names, addresses, operating system, boot
// time and machine id (the host-facts reader), extended by the BIOS serial
// number, and the device facts that the agent reports to the management
// service (Gather: cloud metadata, cloud identity, system information and
// the TPM report).
//
//   environment::Environment env = environment::Gather(false, false, true, device);
//   corvane::Runtime rt = env.Proto();
//
// Every file is read below Settings::RootFolder ("/etc/os-release",
// "/etc/machine-id", "/proc/stat", "/sys/class/dmi/id/product_serial"), so
// tests work on a private copy.
//
// Thread-safety: every function is safe from any thread; an Environment,
// Info or Report is immutable once made and may be shared.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "pkg/environment/identity.h"
#include "pkg/environment/metadata.h"
#include "pkg/tpminfo/tpminfo.h"
#include "rpc/corvane/corvane.h"
#include "slog/logger.h"

namespace klev::environment {

struct OSInfo {
  std::string Type;      // "linux"
  std::string Family;    // the first ID_LIKE word, else ID
  std::string Platform;  // ID
  std::string Name;      // NAME
  std::string Version;   // VERSION_ID
  uint32_t Major = 0, Minor = 0, Patch = 0;
};

// What the host-facts reader reports.
struct HostFacts {
  std::string Architecture;        // "amd64", "arm64", ... from uname
  std::string NativeArchitecture;  // uname's machine text ("x86_64")
  std::optional<base::Time> BootTime;
  bool Containerized = false;
  std::string Hostname;  // the plain host name
  std::vector<std::string> IPs;   // "address/prefix"
  std::string KernelVersion;
  std::vector<std::string> MACs;  // "aa:bb:cc:dd:ee:ff"
  OSInfo OS;
  std::string Timezone;
  int TimezoneOffset = 0;  // seconds east of UTC
  std::string UniqueID;    // /etc/machine-id
};

// Where the reader looks; the defaults are the machine's own.
struct HostFactsSource {
  // Empty: Settings::RootFolder.
  std::optional<std::string> root;
  // The plain host name; the kernel's node name when unset.
  std::function<base::Result<std::string>()> hostname;
  // The fully qualified name of a host; LookupFQDN when unset.
  std::function<base::Result<std::string>(const base::Context&, const std::string&)> fqdn;
};

// Reads the facts in one pass; any read that fails makes the whole read
// fail with every failure joined.
base::Result<HostFacts> ReadHostFacts(const HostFactsSource& src = {});

// The host's name as the resolver knows it (its canonical name, from
// /etc/hosts or the name servers), one trailing "." dropped; ends with ctx.
base::Result<std::string> LookupFQDN(const base::Context& ctx, const std::string& host);

// The system information.
struct Info {
  HostFacts Facts;
  // The fully qualified host name when one is known, else the plain one.
  std::string Hostname;
  std::string ComputerName;
  // The BIOS serial number; empty when it cannot be read (root only).
  std::string Serial;

  // Time since the host booted; zero without a boot time.
  base::Duration Uptime() const;
};

base::Result<Info> getInfo(const base::Context& ctx, bool resolveFQDN,
                           const HostFactsSource& src = {});

// The device facts, each part optional.
class Environment {
 public:
  Environment() = default;
  Environment(std::optional<CloudMetadata> metadata, std::optional<CloudIdentity> identity,
              std::optional<Info> info, std::optional<tpminfo::Report> tpm)
      : cloudMetadata_(std::move(metadata)),
        cloudIdentity_(std::move(identity)),
        systemInfo_(std::move(info)),
        tpmInfo_(std::move(tpm)) {}

  const CloudMetadata* GetCloudInstanceMetaData() const {
    return cloudMetadata_ ? &*cloudMetadata_ : nullptr;
  }
  const CloudIdentity* GetCloudInstanceIdentity() const {
    return cloudIdentity_ ? &*cloudIdentity_ : nullptr;
  }
  const Info* GetSystemInfo() const { return systemInfo_ ? &*systemInfo_ : nullptr; }
  const tpminfo::Report* GetTPMInfo() const { return tpmInfo_ ? &*tpmInfo_ : nullptr; }

  // The management API's Runtime; the caller adds the agent's version.
  ::corvane::Runtime Proto() const;

 private:
  std::optional<CloudMetadata> cloudMetadata_;
  std::optional<CloudIdentity> cloudIdentity_;
  std::optional<Info> systemInfo_;
  std::optional<tpminfo::Report> tpmInfo_;
};

// The getters and Proto for an environment that may be absent.
const Info* GetSystemInfo(const Environment* env);
::corvane::Runtime Proto(const Environment* env);

// Gathers the facts; never fails. Failures are logged at error level (to
// log, else the process's default logger) and leave their part out; no
// TPM at all is not a failure and logs nothing.
Environment Gather(bool skipCloudMetadata, bool skipCloudIdentity, bool collectTPMInfo,
                   const std::string& tpmDevice, std::optional<slog::Logger> log = std::nullopt);

}  // namespace klev::environment

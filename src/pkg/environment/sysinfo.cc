/*
 * Collects facts about a Linux host from system files, uname and the network interfaces, and turns
 * them into the message the agent reports. ReadHostFacts runs the small parsers in turn and joins
 * their errors; getInfo adds the serial number and settles which host name to show. Gather runs
 * getInfo beside the cloud and TPM readers and turns a failure into a log entry and an absent
 * part. Environment::Proto then copies the system and TPM parts into the Runtime message. Unless
 * the caller gives a root folder, it is taken from the shared settings on each call.
 */
#include "pkg/environment/sysinfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <sstream>

#include "base/file.h"
#include "base/format.h"
#include "base/hex.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/logctx/logctx.h"
#include "internal/resolver/resolver.h"
#include "vistrolix/logware/logware.h"

namespace klev::environment {

namespace {

// The casts matter: std::isspace is undefined for negative values, which bytes above 127 become
// where char is signed.
std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Joining an absolute path with "/" would discard root, so the leading slash is stripped first:
// "/tmp/x" and "/proc/stat" give "/tmp/x/proc/stat".
std::filesystem::path Under(const std::string& root, std::string_view path) {
  if (root.empty()) return std::filesystem::path(path);
  return std::filesystem::path(root) / std::filesystem::path(path).relative_path();
}

// The exact names must stay above the "arm" prefix test, or "arm64" would come out as "arm".
// "armv7l" does become "arm", and a name not listed, such as "riscv64", passes through unchanged.
std::string ArchOf(std::string_view machine) {
  if (machine == "x86_64" || machine == "amd64") return "amd64";
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  if (machine == "i386" || machine == "i686") return "386";
  if (machine.starts_with("arm")) return "arm";
  return std::string(machine);
}

// A value of os-release: quotes removed, the shell escapes undone.
std::string OSReleaseValue(std::string_view v) {
  std::string s = Trim(v);
  // The size check keeps a lone quote character from counting as both the opening and the closing
  // one.
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
    char q = s.front();
    std::string out;
    for (size_t i = 1; i + 1 < s.size(); ++i) {
      // Backslashes are escapes only between double quotes; within single quotes they are kept.
      // The bound stops an escape from taking in the closing quote, so a backslash right before
      // that quote stays as text. For example, "a\"b" in double quotes yields a"b.
      if (q == '"' && s[i] == '\\' && i + 2 < s.size()) ++i;
      out += s[i];
    }
    return out;
  }
  return s;
}

// Fills up to three dot-separated numbers and stops at the first character that does not fit,
// leaving the remaining fields as they were. "22.04" sets 22 and 4 with Patch still 0, "12rc1"
// sets only 12, and an empty version sets nothing.
void ParseVersionNumbers(const std::string& version, OSInfo& os) {
  uint32_t* parts[] = {&os.Major, &os.Minor, &os.Patch};
  size_t i = 0, pos = 0;
  while (i < 3 && pos < version.size() && std::isdigit(static_cast<unsigned char>(version[pos]))) {
    uint64_t n = 0;
    while (pos < version.size() && std::isdigit(static_cast<unsigned char>(version[pos]))) {
      n = n * 10 + static_cast<uint64_t>(version[pos] - '0');
      // Clamping after each digit keeps n small enough that the next multiplication by ten cannot
      // wrap the 64-bit value.
      if (n > UINT32_MAX) n = UINT32_MAX;
      ++pos;
    }
    *parts[i++] = static_cast<uint32_t>(n);
    if (pos < version.size() && version[pos] == '.') ++pos;
    else break;
  }
}

base::Result<OSInfo> ReadOSRelease(const std::string& root) {
  auto text = base::ReadFile(Under(root, "/etc/os-release"));
  // Any failure on the first path leads to the second, and if both fail the error returned is the
  // second one's.
  if (!text.ok()) text = base::ReadFile(Under(root, "/usr/lib/os-release"));
  if (!text.ok()) return text.error();
  std::map<std::string, std::string> kv;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    std::string l = Trim(line);
    if (l.empty() || l[0] == '#') continue;
    size_t eq = l.find('=');
    if (eq == std::string::npos) continue;
    // The split is at the first "=", so a value may contain more of them. A repeated key keeps its
    // last value.
    kv[l.substr(0, eq)] = OSReleaseValue(l.substr(eq + 1));
  }
  OSInfo os;
  os.Type = "linux";
  // operator[] yields an empty string for a missing key, so an absent entry leaves its field empty
  // instead of failing the read.
  os.Platform = kv["ID"];
  std::istringstream like(kv["ID_LIKE"]);
  // Extraction stops at white space, so "rhel centos fedora" gives "rhel". With no ID_LIKE it
  // fails, and the platform stands in.
  if (!(like >> os.Family)) os.Family = os.Platform;
  os.Name = kv["NAME"];
  os.Version = kv["VERSION_ID"];
  ParseVersionNumbers(os.Version, os);
  return os;
}

base::Result<base::Time> ReadBootTime(const std::string& root) {
  auto path = Under(root, "/proc/stat");
  KLEV_ASSIGN_OR_RETURN(std::string text, base::ReadFile(path));
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("btime ")) continue;
    char* end = nullptr;
    errno = 0;
    long long secs = std::strtoll(line.c_str() + 6, &end, 10);
    // strtoll sets errno on overflow but does not clear it on success, hence the reset above. An
    // unmoved end pointer means there were no digits after the six characters of "btime ".
    if (errno != 0 || end == line.c_str() + 6 || secs <= 0)
      return base::Errorf("invalid btime in %s: %q", path.string(), line);
    return base::Time(std::chrono::seconds(secs));
  }
  return base::Errorf("no btime in %s", path.string());
}

// getifaddrs returns one entry per address, so one interface can appear several times: its IPv4
// and IPv6 entries go to IPs and its AF_PACKET entry to MACs.
base::Error ReadInterfaces(HostFacts& f) {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return base::Errorf("getifaddrs: %s", std::strerror(errno));
  for (struct ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface without an address is listed with a null pointer here.
    if (!a->ifa_addr) continue;
    int family = a->ifa_addr->sa_family;
    if (family == AF_INET || family == AF_INET6) {
      char buf[INET6_ADDRSTRLEN] = {};
      const void* addr = family == AF_INET
                             ? static_cast<const void*>(
                                   &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr)
                             : &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      if (!inet_ntop(family, addr, buf, sizeof buf)) continue;
      int prefix = 0;
      if (a->ifa_netmask) {
        const auto* m = family == AF_INET
                            ? reinterpret_cast<const uint8_t*>(
                                  &reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr)
                            : reinterpret_cast<const uint8_t*>(
                                  &reinterpret_cast<sockaddr_in6*>(a->ifa_netmask)->sin6_addr);
        int n = family == AF_INET ? 4 : 16;
        for (int i = 0; i < n; ++i) prefix += __builtin_popcount(m[i]);
      }
      f.IPs.push_back(base::Sprintf("%s/%d", buf, prefix));
    } else if (family == AF_PACKET) {
      const auto* ll = reinterpret_cast<sockaddr_ll*>(a->ifa_addr);
      if (ll->sll_halen == 0 || (a->ifa_flags & IFF_LOOPBACK)) continue;
      bool zero = true;
      std::string mac;
      for (int i = 0; i < ll->sll_halen; ++i) {
        zero = zero && ll->sll_addr[i] == 0;
        if (i) mac += ':';
        base::AppendHexByte(mac, ll->sll_addr[i]);
      }
      // Virtual interfaces can report an all-zero hardware address, which identifies nothing.
      if (!zero) f.MACs.push_back(mac);
    }
  }
  // A return from inside the loop would leak this list, which is why unwanted entries are skipped
  // with continue.
  freeifaddrs(list);
  return {};
}

}  // namespace

base::Result<std::string> LookupFQDN(const base::Context& ctx, const std::string& host) {
  // c-ares, bounded by ctx: getaddrinfo would wait out a name server that
  // never answers.
  auto answer = resolver::Lookup(ctx, host, "", {.canonicalName = true});
  if (!answer.ok()) {
    // The context's own error goes first and unwrapped, so callers can test for a deadline or a
    // cancel with base::Is.
    if (ctx.Err()) return ctx.Err();
    return base::Errorf("failed resolving %q: %w", host, answer.error());
  }
  return answer->canonicalName;
}

// No step returns early: each failure is added to errs and the next reader still runs, so one call
// reports them together. If errs has an entry at the end, the facts already read are dropped.
base::Result<HostFacts> ReadHostFacts(const HostFactsSource& src) {
  // A root that is set but empty means the real file system root; only an unset one falls back to
  // the settings.
  std::string root = src.root ? *src.root : GetSettings().RootFolder;
  HostFacts f;
  std::vector<base::Error> errs;

  struct utsname u{};
  if (uname(&u) != 0) {
    errs.push_back(base::Errorf("uname: %s", std::strerror(errno)));
  } else {
    f.NativeArchitecture = u.machine;
    f.Architecture = ArchOf(u.machine);
    f.KernelVersion = u.release;
  }
  if (src.hostname) {
    auto h = src.hostname();
    if (h.ok()) f.Hostname = *h;
    else errs.push_back(h.error());
  } else if (!errs.empty()) {
    // uname failed: no node name either.
  } else {
    f.Hostname = u.nodename;
  }

  if (auto bt = ReadBootTime(root); bt.ok()) f.BootTime = *bt;
  else errs.push_back(bt.error());
  if (auto os = ReadOSRelease(root); os.ok()) f.OS = *os;
  else errs.push_back(os.error());
  if (auto id = base::ReadFile(Under(root, "/etc/machine-id")); id.ok()) f.UniqueID = Trim(*id);
  else errs.push_back(id.error());
  if (auto err = ReadInterfaces(f)) errs.push_back(err);

  std::error_code ec;
  // The error_code overloads do not throw; a marker that cannot be examined counts as absent and
  // does not fail the facts.
  f.Containerized = std::filesystem::exists(Under(root, "/.dockerenv"), ec) ||
                    std::filesystem::exists(Under(root, "/run/.containerenv"), ec);

  time_t now = time(nullptr);
  struct tm tm{};
  if (localtime_r(&now, &tm)) {
    f.Timezone = tm.tm_zone ? tm.tm_zone : "";
    f.TimezoneOffset = static_cast<int>(tm.tm_gmtoff);
  }
  if (!errs.empty()) return base::Join(errs);
  return f;
}

// The result is measured on the wall clock, so setting the system time shifts it.
base::Duration Info::Uptime() const {
  if (!Facts.BootTime) return base::Duration::zero();
  return std::chrono::system_clock::now() - *Facts.BootTime;
}

base::Result<Info> getInfo(const base::Context& ctx, bool resolveFQDN,
                           const HostFactsSource& src) {
  KLEV_ASSIGN_OR_RETURN(HostFacts facts, ReadHostFacts(src));
  std::string root = src.root ? *src.root : GetSettings().RootFolder;
  std::string serial;
  // A failed read is dropped here, unlike those in ReadHostFacts, and leaves the serial empty.
  if (auto s = base::ReadFile(Under(root, "/sys/class/dmi/id/product_serial")); s.ok())
    serial = Trim(*s);

  std::string chosen = facts.Hostname;
  if (resolveFQDN && !facts.Hostname.empty()) {
    // A failed or empty lookup is not an error: the plain name chosen above stays.
    auto fqdn = src.fqdn ? src.fqdn(ctx, facts.Hostname) : LookupFQDN(ctx, facts.Hostname);
    if (fqdn.ok() && !fqdn->empty()) chosen = *fqdn;
  }
  // A resolver answer of "localhost" does not tell machines apart, so "box" resolved to
  // "localhost" is reported as "box".
  if (chosen == "localhost" && !facts.Hostname.empty()) chosen = facts.Hostname;

  Info info;
  info.Hostname = chosen;
  info.ComputerName = facts.Hostname;
  info.Serial = serial;
  // The move comes last because facts.Hostname is still read above.
  info.Facts = std::move(facts);
  return info;
}

::corvane::Runtime Environment::Proto() const {
  ::corvane::Runtime rt;
  rt.set_os(std::string(buildinfo::kOS));
  rt.set_arch(std::string(buildinfo::kArch));
  // system_info and os_info both come from systemInfo_, so they are present or absent together.
  if (systemInfo_) {
    auto* si = rt.mutable_system_info();
    si->set_hostname(systemInfo_->Hostname);
    si->set_computer_name(systemInfo_->ComputerName);
    for (const std::string& ip : systemInfo_->Facts.IPs) si->add_ips(ip);
    si->set_serial(systemInfo_->Serial);
    const OSInfo& o = systemInfo_->Facts.OS;
    auto* os = rt.mutable_os_info();
    os->set_type(o.Type);
    os->set_family(o.Family);
    os->set_platform(o.Platform);
    os->set_version(o.Version);
    os->set_name(o.Name);
    os->set_major(o.Major);
    os->set_minor(o.Minor);
    os->set_patch(o.Patch);
  }
  // mutable_tpm_info marks the field as present, so it is called only once there is a converted
  // report to store.
  if (auto t = tpminfo::Proto(GetTPMInfo())) *rt.mutable_tpm_info() = std::move(*t);
  return rt;
}

Environment Gather(bool skipCloudMetadata, bool skipCloudIdentity, bool collectTPMInfo,
                   const std::string& tpmDevice, std::optional<slog::Logger> log) {
  slog::Logger logger = log ? *log : logctx::FromContext(base::Background(), "environment");
  std::optional<CloudMetadata> metadata;
  std::optional<CloudIdentity> identity;
  if (!skipCloudMetadata) {
    metadata = GetInstanceMetadata();
    // The identity request needs the provider found in the metadata, so skipping or missing the
    // metadata leaves out the identity too.
    if (metadata && !skipCloudIdentity) {
      auto id = GetCloudIdentity(metadata->Provider);
      if (id.ok())
        identity = *id;
      else
        logger.Error("failed obtaining cloud identity", logware::Error(id.error()));
    }
  }
  std::optional<Info> info;
  if (auto i = getInfo(base::Background(), true); i.ok())
    info = std::move(*i);
  else
    logger.Error("failed getting system info", logware::Error(i.error()));

  std::optional<tpminfo::Report> tpm;
  if (collectTPMInfo) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(15));
    auto r = tpminfo::Collect(ctx, tpmDevice);
    cancel();
    if (r.ok()) {
      tpm = std::move(*r);
    } else if (base::Is(r.error(), tpminfo::ErrNoTPM)) {
      return Environment(std::move(metadata), std::move(identity), std::move(info), std::nullopt);
    } else {
      logger.Error("failed collecting TPM info", logware::Error(r.error()));
    }
  }
  return Environment(std::move(metadata), std::move(identity), std::move(info), std::move(tpm));
}

const Info* GetSystemInfo(const Environment* env) { return env ? env->GetSystemInfo() : nullptr; }

::corvane::Runtime Proto(const Environment* env) {
  // Without an environment the message still carries the operating system and architecture the
  // program was built for.
  if (env) return env->Proto();
  ::corvane::Runtime rt;
  rt.set_os(std::string(buildinfo::kOS));
  rt.set_arch(std::string(buildinfo::kArch));
  return rt;
}

}  // namespace klev::environment

/*
 * Reads, checks and stores the agent's configuration. Load and ReadCache both parse JSON and then
 * validate it, so a configuration they return has passed every rule here; only Load remembers its
 * path, which Reload uses later. WriteCache validates before it touches the disk, then writes a
 * temporary file, syncs it and renames it over the target, so readers see the old content or the
 * new, not a part. The remembered path is the only changing state shared between calls, and it is
 * held in an atomic pointer.
 */
#include "pkg/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <set>

#include "base/file.h"
#include "base/format.h"
#include "pkg/klev/klev.h"
#include "rpc/schema/codec.h"

namespace klev::config {
namespace {

const base::ContextKey<ConfigurationPtr> kConfigKey{"config"};

// The remembered file name; replaced as a whole, read as a whole.
std::atomic<std::shared_ptr<const std::string>> g_filename;

// Gives broken rules an error type of their own, apart from read and parse errors.
base::Error Invalid(const char* message) { return base::MakeError<ValidationError>(message); }

// An agent message with these three fields blank counts as no agent. One with just an attestation
// slug does not, and ValidateConfiguration then refuses it for its missing authorityId.
bool AgentEmpty(const corvane::Configuration& c) {
  if (!c.has_agent()) return true;
  const auto& a = c.agent();
  return a.authority_id().empty() && a.provisioner().empty() && a.attestation_slug().empty();
}

// The range of google.protobuf.Duration: about ±10,000 years.
constexpr int64_t kMaxDurationSeconds = 315576000000;

// The nanos must stay under one second in size and share the sign of the seconds: 1 s with -1 ns
// is refused. Negative durations such as 0 s with -5 ns pass here, so callers that need a positive
// range check the sign themselves.
bool ValidDuration(const google::protobuf::Duration& d) {
  if (d.seconds() < -kMaxDurationSeconds || d.seconds() > kMaxDurationSeconds) return false;
  if (d.nanos() <= -1000000000 || d.nanos() >= 1000000000) return false;
  if ((d.seconds() < 0 && d.nanos() > 0) || (d.seconds() > 0 && d.nanos() < 0)) return false;
  return true;
}

base::Error ValidateCertificateInfo(const corvane::Endpoint& e) {
  if (!e.has_certificate_info()) return Invalid("endpoint certificateInfo cannot be nil");
  const auto& info = e.certificate_info();
  if (info.type() == corvane::CERT_TYPE_UNSPECIFIED)
    return Invalid("endpoint certificateInfo type cannot be empty");
  // Protobuf enums can hold numbers that have no name in the schema, so being set is not enough.
  if (!corvane::CertType_IsValid(info.type()))
    return Invalid("endpoint certificateInfo type is not valid");
  if (info.has_duration()) {
    const auto& d = info.duration();
    // Both signs are checked because minus half a second has 0 seconds and -500000000 nanos. A
    // duration of zero passes, as does an absent one.
    if (!ValidDuration(d) || d.seconds() < 0 || d.nanos() < 0)
      return Invalid("endpoint certificateInfo duration is not valid");
  }
  return nullptr;
}

// The details must match the declared type: an X509 endpoint that carries only SSH details falls
// through to the last error.
base::Error ValidateCertificate(const corvane::Endpoint& e) {
  switch (e.certificate_info().type()) {
    case corvane::X509:
      if (e.has_x509_certificate()) {
        if (e.x509_certificate().common_name().empty())
          return Invalid("endpoint certificate commonName cannot be empty");
        return nullptr;
      }
      break;
    case corvane::SSH_HOST:
    case corvane::SSH_USER:
      if (e.has_ssh_certificate()) {
        if (e.ssh_certificate().key_id().empty())
          return Invalid("endpoint certificate keyId cannot be empty");
        return nullptr;
      }
      break;
    default:
      break;
  }
  return Invalid("endpoint certificate cannot be empty");
}

// Returns the first broken rule. Key info and reload info are optional and are checked only when
// present.
base::Error ValidateEndpoint(const corvane::Endpoint& e) {
  if (e.name().empty()) return Invalid("endpoint name cannot be empty");
  if (e.authority_id().empty()) return Invalid("endpoint authorityId cannot be empty");
  if (e.provisioner().empty()) return Invalid("endpoint provisioner cannot be empty");
  KLEV_TRY(ValidateCertificateInfo(e));
  KLEV_TRY(ValidateCertificate(e));
  if (e.has_key_info()) {
    if (!corvane::KeyType_IsValid(e.key_info().type()))
      return Invalid("endpoint keyInfo type is not valid");
    if (!corvane::KeyFormat_IsValid(e.key_info().format()))
      return Invalid("endpoint keyInfo format is not valid");
  }
  if (e.has_reload_info()) {
    const auto& r = e.reload_info();
    if (!corvane::ReloadMethod_IsValid(r.method()))
      return Invalid("endpoint reloadInfo method is not valid");
    // SIGNAL needs a pid file and DBUS a unit name; other valid methods need neither.
    if (r.method() == corvane::SIGNAL && r.pid_file().empty())
      return Invalid("endpoint reloadInfo pidFile cannot be empty with SIGNAL method");
    if (r.method() == corvane::DBUS && r.unit_name().empty())
      return Invalid("endpoint reloadInfo unit name cannot be empty with DBUS method");
  }
  return nullptr;
}

bool ValidCAURL(const std::string& text) {
  auto url = x509::URL::Parse(text);
  if (!url.ok()) return false;
  return url->Scheme == "https" && !url->Hostname().empty();
}

}  // namespace

base::Context NewContext(const base::Context& ctx, ConfigurationPtr configuration) {
  return base::WithValue(ctx, kConfigKey, std::move(configuration));
}

ConfigurationPtr FromContext(const base::Context& ctx) {
  const ConfigurationPtr* value = ctx.Value(kConfigKey);
  // A missing key and a stored null pointer look the same to the caller: both give null.
  return value ? *value : nullptr;
}

// A host ID alone is a valid configuration. Authorities become mandatory once there is an agent or
// an endpoint, and endpoints also require an agent.
base::Error ValidateConfiguration(const corvane::Configuration* configuration) {
  if (!configuration) return Invalid("configuration cannot be empty");
  const auto& c = *configuration;
  const bool agent_empty = AgentEmpty(c);
  if (c.host_id().empty()) return Invalid("hostId cannot be empty");
  if ((!agent_empty || c.endpoints_size() > 0) && c.certificate_authorities_size() == 0)
    return Invalid("certificateAuthorities cannot be empty");
  if (agent_empty && c.endpoints_size() > 0) return Invalid("agent cannot be empty");

  std::set<std::string, std::less<>> authorities;
  for (const auto& ca : c.certificate_authorities()) {
    if (ca.id().empty()) return Invalid("ca id cannot be empty");
    if (ca.url().empty()) return Invalid("ca url cannot be empty");
    if (ca.fingerprint().empty()) return Invalid("ca fingerprint cannot be empty");
    if (!ValidCAURL(ca.url())) return Invalid("ca url is not valid");
    // A repeated id is no error: the set keeps one, and GetAuthority later returns the first entry
    // with that id.
    authorities.insert(ca.id());
  }
  if (!agent_empty) {
    const auto& a = c.agent();
    if (a.authority_id().empty()) return Invalid("agent authorityId cannot be empty");
    if (a.provisioner().empty()) return Invalid("agent provisioner cannot be empty");
    // The ids were collected in the loop above, so the order of authorities in the configuration
    // does not matter.
    if (!authorities.count(a.authority_id())) return Invalid("agent authorityId is not configured");
  }
  for (const auto& e : c.endpoints()) {
    // Runs before the lookup, so that an empty authority id is reported as empty and not as
    // unconfigured.
    KLEV_TRY(ValidateEndpoint(e));
    if (!authorities.count(e.authority_id()))
      return Invalid("endpoint authorityId is not configured");
  }
  return nullptr;
}

base::Error Unmarshal(std::string_view json, corvane::Configuration* configuration) {
  return schema::UnmarshalJSON(json, configuration);
}

base::Result<std::string> Marshal(const corvane::Configuration& configuration) {
  return schema::MarshalJSON(configuration, /*indent=*/false);
}

base::Result<ConfigurationPtr> Load(const std::filesystem::path& path) {
  KLEV_ASSIGN_OR_RETURN(std::string data, base::ReadFile(path));
  auto configuration = std::make_shared<corvane::Configuration>();
  KLEV_TRY(Unmarshal(data, configuration.get()));
  KLEV_TRY(ValidateConfiguration(configuration.get()));
  // Stored only after parsing and validation, so a failed load leaves the earlier name for Reload.
  // The path is kept as given; a relative one is resolved against the working directory at the
  // time of the reload.
  g_filename.store(std::make_shared<const std::string>(path.string()));
  return ConfigurationPtr(std::move(configuration));
}

base::Result<ConfigurationPtr> Reload() {
  // This copy keeps the string alive while Load replaces the shared pointer.
  auto name = g_filename.load();
  if (!name || name->empty())
    return base::New("error reloading configuration: filename is empty");
  return Load(*name);
}

base::Result<Authority> GetAuthority(const corvane::Configuration& configuration,
                                     std::string_view id) {
  for (const auto& ca : configuration.certificate_authorities()) {
    if (ca.id() != id) continue;
    auto url = x509::URL::Parse(ca.url());
    if (!url.ok()) return base::Errorf("error parsing %q: %w", ca.url(), url.error());
    // The name the authority's files are kept under, host and port.
    auto name = klevca::GetAuthorityName(ca.url());
    // Falls back to the bare host name when no authority name can be derived. Braced initializers
    // are evaluated left to right, so the host name is read before the URL is moved from.
    return Authority{name.ok() ? *name : url->Hostname(), std::move(*url)};
  }
  return base::Errorf("authority %q not found", id);
}

// Unlike Load, this leaves the remembered file name alone, so reading a cache does not change what
// Reload reads.
base::Result<ConfigurationPtr> ReadCache(const std::filesystem::path& path) {
  KLEV_ASSIGN_OR_RETURN(std::string data, base::ReadFile(path));
  auto configuration = std::make_shared<corvane::Configuration>();
  if (auto err = Unmarshal(data, configuration.get()))
    return base::Errorf("failed parsing %q: %w", path.string(), err);
  if (auto err = ValidateConfiguration(configuration.get()))
    return base::Errorf("failed validating %q: %w", path.string(), err);
  return ConfigurationPtr(std::move(configuration));
}

namespace internal {

base::Result<base::TempFile> CacheFileOps::CreateTemp(const std::filesystem::path& target) {
  return base::TempFile::Create(target);
}

base::Error CacheFileOps::Chmod(int fd, const std::string& name) {
  // Set through the open descriptor and before any data is written, so the content is not on disk
  // under wider permissions. Unlike the mode given to open, this one is not reduced by the umask.
  if (::fchmod(fd, 0600) != 0) return base::PathErr("chmod", name, errno);
  return nullptr;
}

base::Error CacheFileOps::Write(int fd, const std::string& name, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathErr("write", name, errno);
    }
    // A write may take only part of the data: if 4 of 10 bytes were written, the next round starts
    // at the fifth.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return nullptr;
}

base::Error CacheFileOps::Sync(int fd, const std::string& name) {
  if (::fsync(fd) != 0) return base::PathErr("sync", name, errno);
  return nullptr;
}

base::Error CacheFileOps::Close(base::TempFile& temp) { return temp.Close(); }

base::Error CacheFileOps::Rename(const std::string& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return base::PathErr("rename", from, errno);
  return nullptr;
}

base::Error CacheFileOps::SyncDir(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::PathErr("open", dir, errno);
  int rc = ::fsync(fd);
  // Kept because close may overwrite errno before the error is built.
  int saved = errno;
  ::close(fd);
  if (rc != 0) return base::PathErr("sync", dir, saved);
  return nullptr;
}

// The order of steps is what protects the existing cache: until the rename, each failure returns
// with the target still untouched.
base::Error WriteCacheWith(CacheFileOps& ops, const std::filesystem::path& path,
                           const corvane::Configuration& configuration) {
  if (auto err = ValidateConfiguration(&configuration))
    return base::Errorf("refusing to cache invalid configuration: %w", err);
  auto data = Marshal(configuration);
  if (!data.ok()) return base::Errorf("failed marshaling configuration: %w", data.error());

  std::filesystem::path dir = path.parent_path();
  // A bare file name has no parent path, but the sweep and the folder sync need a folder to open.
  if (dir.empty()) dir = ".";
  // Before this write adds one more: what killed writers left goes.
  base::SweepTemporariesOf(dir, path.filename().string());
  // The temporary goes on every way out; after the rename it is gone already.
  auto made = ops.CreateTemp(path);
  if (!made.ok())
    return base::Errorf("failed creating temporary file for %q: %w", path.string(), made.error());
  base::TempFile& tmp = *made;
  const std::string temp = tmp.path();
  const int fd = tmp.fd();

  // Each step runs only if the ones before it succeeded, and the first error is the one reported.
  base::Error err = ops.Chmod(fd, temp);
  if (!err) err = ops.Write(fd, temp, *data);
  if (!err) err = ops.Sync(fd, temp);
  if (err) return base::Errorf("failed writing %q: %w", temp, err);
  // Closed before the rename, because a file system may report a delayed write error only at
  // close.
  if (auto err = ops.Close(tmp)) return base::Errorf("failed closing %q: %w", temp, err);
  if (auto err = ops.Rename(temp, path))
    return base::Errorf("failed replacing %q: %w", path.string(), err);
  // Reached only after a successful rename. On the earlier returns the TempFile still owns its
  // file and removes it.
  tmp.Committed();
  // The rename is durable only once the folder is on disk too. The cache
  // was replaced all the same, and the error says so.
  if (auto err = ops.SyncDir(dir))
    return base::Errorf("replaced %q, but it may not survive a crash: %w", path.string(), err);
  return nullptr;
}

}  // namespace internal

base::Error WriteCache(const std::filesystem::path& path,
                       const corvane::Configuration& configuration) {
  internal::CacheFileOps ops;
  return internal::WriteCacheWith(ops, path, configuration);
}

}  // namespace klev::config

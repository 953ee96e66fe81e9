// The device configuration: reading it from a file, validating it, caching it
// for offline starts, carrying it in a context, and finding its authorities.
//
// The file format is the proto3 JSON mapping of corvane.Configuration. Reading
// refuses fields the schema does not declare and accepts both spellings of a
// field name; writing leaves default values out, writes enums by name and
// adds no indentation.
//
// Every function is safe to call from any thread. The file name remembered by
// Load is replaced and read atomically.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/file.h"
#include "base/result.h"
#include "crypto/x509/url.h"
#include "rpc/corvane/corvane.h"

namespace klev::config {

using ConfigurationMessage = ::corvane::Configuration;
using ConfigurationPtr = std::shared_ptr<const ::corvane::Configuration>;

// A rule of the validation failed; the message is the rule's text.
class ValidationError final : public base::ErrorValue {
 public:
  explicit ValidationError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

// Either a configuration or the error of a failed poll, so that one channel
// can carry both. The getters answer zero values when no message is held.
struct Configuration {
  ConfigurationPtr message;
  base::Error error;

  const base::Error& Err() const { return error; }
  const ::corvane::Configuration& Get() const {
    return message ? *message : ::corvane::Configuration::default_instance();
  }
  const ::corvane::Agent& GetAgent() const { return Get().agent(); }
  const google::protobuf::RepeatedPtrField<::corvane::CertificateAuthority>&
  GetCertificateAuthorities() const {
    return Get().certificate_authorities();
  }
  const google::protobuf::RepeatedPtrField<::corvane::Endpoint>& GetEndpoints() const {
    return Get().endpoints();
  }
  const google::protobuf::RepeatedPtrField<::corvane::ManagedWorkload>& GetWorkloads() const {
    return Get().workloads();
  }
  const std::string& GetEtag() const { return Get().etag(); }
  const std::string& GetHostId() const { return Get().host_id(); }
  const std::string& GetId() const { return Get().id(); }
  const std::string& GetTeamId() const { return Get().team_id(); }
  const google::protobuf::Timestamp& GetFirstLoginAt() const { return Get().first_login_at(); }
  const google::protobuf::Timestamp& GetUpdatedAt() const { return Get().updated_at(); }
  std::string String() const { return Get().ShortDebugString(); }
};

// A child of ctx that carries the configuration.
base::Context NewContext(const base::Context& ctx, ConfigurationPtr configuration);
// The configuration ctx carries, or null.
ConfigurationPtr FromContext(const base::Context& ctx);

// Reads, decodes and validates the file at path and remembers path for
// Reload. Errors come back unchanged, without added context.
base::Result<ConfigurationPtr> Load(const std::filesystem::path& path);
// Load of the last file that Load read successfully.
base::Result<ConfigurationPtr> Reload();

// An authority of the configuration: its name (the name its files are kept
// under, klevca::GetAuthorityName) and its parsed URL.
struct Authority {
  std::string name;
  x509::URL url;
};
// The first authority whose id is id (exact match).
base::Result<Authority> GetAuthority(const ::corvane::Configuration& configuration,
                                     std::string_view id);

// Validates configuration and writes it atomically to path (0600).
base::Error WriteCache(const std::filesystem::path& path,
                       const ::corvane::Configuration& configuration);
// Reads, decodes and validates the cache at path. A read error comes back
// unchanged so that a missing file can be told apart.
base::Result<ConfigurationPtr> ReadCache(const std::filesystem::path& path);

// The first rule that configuration breaks, as a ValidationError; null is
// "no configuration".
base::Error ValidateConfiguration(const ::corvane::Configuration* configuration);

// Decoding and encoding in the file format.
base::Error Unmarshal(std::string_view json, ::corvane::Configuration* configuration);
base::Result<std::string> Marshal(const ::corvane::Configuration& configuration);

namespace internal {
// The file operations of WriteCache, replaceable so tests can fail each step.
struct CacheFileOps {
  virtual ~CacheFileOps() = default;
  // Creates the atomic writes' temporary beside target (base/file.h).
  virtual base::Result<base::TempFile> CreateTemp(const std::filesystem::path& target);
  virtual base::Error Chmod(int fd, const std::string& name);
  virtual base::Error Write(int fd, const std::string& name, std::string_view data);
  virtual base::Error Sync(int fd, const std::string& name);
  // Closes the temporary's descriptor; it stays locked until dropped.
  virtual base::Error Close(base::TempFile& temp);
  virtual base::Error Rename(const std::string& from, const std::filesystem::path& to);
  virtual base::Error SyncDir(const std::filesystem::path& dir);
};
base::Error WriteCacheWith(CacheFileOps& ops, const std::filesystem::path& path,
                           const ::corvane::Configuration& configuration);
}  // namespace internal

}  // namespace klev::config

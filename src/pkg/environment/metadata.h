// Cloud instance metadata: which provider hosts this machine (from the
// hypervisor id and the DMI vendor strings under the settings' root folder)
// and what its instance metadata service says about the instance.
//
//   if (auto m = environment::GetInstanceMetadata()) use(m->InstanceID);
//
// Metadata is best effort: nothing here fails; a read that fails leaves its
// field empty or yields no record, as each reader says. Every request gets
// an HTTP client of its own bounded by Settings::MetadataTimeout, so device
// facts cannot hang on a machine whose metadata service does not answer.
//
// Thread-safety: every function is safe from any thread; nothing is kept
// between calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "pkg/environment/settings.h"
#include "vistrolix/httpware/httpware.h"

namespace klev::environment {

// "AWS", "GCP", "Azure", "DigitalOcean" or "Hetzner".
using CloudProvider = std::string;
inline constexpr std::string_view kAWS = "AWS";
inline constexpr std::string_view kGCP = "GCP";
inline constexpr std::string_view kAzure = "Azure";
inline constexpr std::string_view kDigitalOcean = "DigitalOcean";
inline constexpr std::string_view kHetzner = "Hetzner";

// Every member empty when unknown.
struct CloudMetadata {
  CloudProvider Provider;
  std::string AccountID;  // account, subscription or project
  std::string InstanceID;
  std::string InstanceType;  // machine type or size
  std::string LifeCycle;     // purchase model
  std::string Region;
  std::string AvailabilityZone;
  std::string AvailabilityZoneID;
  std::string LocalIPv4;
  std::string PublicIPv4;

  friend bool operator==(const CloudMetadata&, const CloudMetadata&) = default;
};

// The member, or empty text without a record.
std::string GetProvider(const CloudMetadata* m);
std::string GetInstanceID(const CloudMetadata* m);

// The provider's metadata, or nothing when no known provider hosts the
// machine (or its reader yields nothing).
std::optional<CloudMetadata> GetInstanceMetadata();
std::optional<CloudMetadata> GetInstanceMetadata(const Settings& settings);

// --- the pieces, for the identity reader and the tests --------------------

// The provider named by the system files, or empty text.
CloudProvider getCloudProvider(const Settings& settings);

std::optional<CloudMetadata> getAwsMetadata(const Settings& settings);
std::optional<CloudMetadata> getAzureMetadata(const Settings& settings);
std::optional<CloudMetadata> getDigitalOceanMetadata(const Settings& settings);
std::optional<CloudMetadata> getGcpMetadata(const Settings& settings);
std::optional<CloudMetadata> getHetznerMetadata(const Settings& settings);

// The readers' decoders of the services' answers: nothing for an answer
// that does not decode.
std::optional<CloudMetadata> decodeAzureMetadata(std::string_view body);
std::optional<CloudMetadata> decodeHetznerMetadata(std::string_view body);

// Sends the request on a client of its own bounded by the metadata limit.
// A status other than 200 fails with "metadata service response: <code>
// <reason>".
base::Result<httpware::Response> httpCallWithTimeout(const Settings& settings,
                                                     httpware::Request req);

// The EC2 metadata service's API token (30 seconds), or an error.
base::Result<std::string> getAwsToken(const Settings& settings);
// One value below "/latest/meta-data/", empty on any failure.
std::string getAwsMetadataVariable(const Settings& settings, const std::string& token,
                                   const std::string& name);

// The GCP metadata server's "/computeMetadata/v1/" tree, asked with the
// header "Metadata-Flavor: Google". Thread-safe.
class GCPMetadataClient {
 public:
  GCPMetadataClient(std::string base_url, base::Duration timeout)
      : base_(std::move(base_url)), timeout_(timeout) {}
  explicit GCPMetadataClient(const Settings& s) : GCPMetadataClient(s.GCPMetadataURL, s.MetadataTimeout) {}

  // The value at path (such as "instance/id"), as served; a status other
  // than 200 is an error.
  base::Result<std::string> Get(const base::Context& ctx, std::string_view path) const;

 private:
  std::string base_;
  base::Duration timeout_;
};

}  // namespace klev::environment

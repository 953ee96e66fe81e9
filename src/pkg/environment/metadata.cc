/*
 * Works out which cloud provider hosts the machine from a few system files, then asks that
 * provider's metadata service over HTTP and fills one CloudMetadata record. GetInstanceMetadata
 * passes the name found by getCloudProvider to the matching reader, and without a name no request
 * goes out. The AWS and GCP readers collect values one by one and keep what they got, at least the
 * provider's name. The Azure, DigitalOcean and Hetzner readers yield nothing when a request fails.
 * The AWS reader needs a token before any value, and the GCP reader needs the project id before it
 * asks for more.
 */
#include "pkg/environment/metadata.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "certificates/authority/provisioner/cloud.h"
#include "certificates/errs/errors.h"
#include "crypto/x509util/json.h"

namespace klev::environment {

namespace jsonutil = x509util::jsonutil;
using x509util::JSON;

namespace {

constexpr char kWhitespace[] = " \t\n\v\f\r";

// Blank text gives an empty string. For "  Google \n" the first and last kept positions are 2 and
// 7, so six characters remain.
std::string TrimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(kWhitespace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kWhitespace);
  return std::string(s.substr(b, e - b + 1));
}

std::optional<std::string> ReadSystemFile(const Settings& settings, std::string_view path) {
  // The paths passed in start with a slash, so trailing ones are dropped here: a root of "/"
  // becomes empty and "/tmp/x/" becomes "/tmp/x".
  std::string root = settings.RootFolder;
  while (!root.empty() && root.back() == '/') root.pop_back();
  auto data = base::ReadFile(root + std::string(path));
  // A file that cannot be read is no error, merely a sign the caller does without; an empty file
  // still comes back as empty text.
  if (!data.ok()) return std::nullopt;
  return std::move(*data);
}

httpware::TransportPtr BoundedClient(const Settings& settings) {
  httpware::TransportOptions options;
  // The cast cuts toward zero, so a fraction of a millisecond in the limit is lost.
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(settings.MetadataTimeout);
  return httpware::NewTransport(std::move(options));
}

httpware::Request NewRequest(std::string method, std::string url) {
  httpware::Request req;
  req.ctx = base::Background();
  req.method = std::move(method);
  req.url = std::move(url);
  return req;
}

// Splits s at sep into at most n parts, the last one keeping the rest.
std::vector<std::string> SplitN(const std::string& s, char sep, size_t n) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Stops one short of n so that the rest fits as the last part. With n = 4,
  // "projects/1/zones/eu-b" gives four parts, while "e2-medium" gives one. Slashes after the third
  // cut stay in the last part, and empty text gives one empty part.
  while (parts.size() + 1 < n) {
    size_t pos = s.find(sep, start);
    if (pos == std::string::npos) break;
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
  parts.push_back(s.substr(start));
  return parts;
}

}  // namespace

std::string GetProvider(const CloudMetadata* m) { return m ? m->Provider : std::string(); }
std::string GetInstanceID(const CloudMetadata* m) { return m ? m->InstanceID : std::string(); }

std::optional<CloudMetadata> GetInstanceMetadata() { return GetInstanceMetadata(GetSettings()); }

std::optional<CloudMetadata> GetInstanceMetadata(const Settings& settings) {
  // An empty name matches none of the branches and ends in nullopt.
  CloudProvider provider = getCloudProvider(settings);
  if (provider == kAWS) return getAwsMetadata(settings);
  if (provider == kAzure) return getAzureMetadata(settings);
  if (provider == kDigitalOcean) return getDigitalOceanMetadata(settings);
  if (provider == kGCP) return getGcpMetadata(settings);
  if (provider == kHetzner) return getHetznerMetadata(settings);
  return std::nullopt;
}

CloudProvider getCloudProvider(const Settings& settings) {
  if (auto uuid = ReadSystemFile(settings, "/sys/hypervisor/uuid")) {
    // Lower-cased because the id may come in capitals, as in "EC2E1916-...". An id with another
    // prefix decides nothing, and the search goes on with the vendor files.
    if (base::ToLowerASCII(*uuid).starts_with("ec2")) return CloudProvider(kAWS);
  }
  if (auto vendor = ReadSystemFile(settings, "/sys/class/dmi/id/board_vendor")) {
    // The file may end in a line break, so the text is trimmed first; after that the match is
    // exact, and "google" does not count.
    std::string v = TrimSpace(*vendor);
    if (v == "Google") return CloudProvider(kGCP);
    if (v == "Amazon EC2") return CloudProvider(kAWS);
    if (v == "DigitalOcean") return CloudProvider(kDigitalOcean);
    if (v == "Microsoft Corporation") return CloudProvider(kAzure);
  }
  // Reached only when the board vendor is unreadable or not one of the four above, so a known
  // board vendor wins over this one.
  if (auto vendor = ReadSystemFile(settings, "/sys/class/dmi/id/sys_vendor")) {
    if (TrimSpace(*vendor) == "Hetzner") return CloudProvider(kHetzner);
  }
  return {};
}

base::Result<httpware::Response> httpCallWithTimeout(const Settings& settings,
                                                     httpware::Request req) {
  // A transport error, a timeout included, goes back to the caller from here without the "metadata
  // service response" prefix.
  KLEV_ASSIGN_OR_RETURN(httpware::Response res, BoundedClient(settings)->RoundTrip(req));
  // Other success codes count as failures too: 204 gives "metadata service response: 204 No
  // Content". A code without a known reason is reported as the number alone.
  if (res.status != 200) {
    std::string line = std::to_string(res.status);
    if (std::string_view reason = errs::StatusText(res.status); !reason.empty())
      line += " " + std::string(reason);
    return base::Errorf("metadata service response: %s", line);
  }
  return res;
}

// --- AWS ---------------------------------------------------------------------

base::Result<std::string> getAwsToken(const Settings& settings) {
  // On this platform no network namespace is switched for the request: the
  // plain client is the client. It is bounded like every metadata read.
  httpware::Request req = NewRequest("PUT", settings.MetadataURL + "/latest/api/token");
  // Covers one run of getAwsMetadata, which asks for a fresh token each time and keeps none.
  req.headers["X-aws-ec2-metadata-token-ttl-seconds"] = {"30"};
  // An empty body, said so: without a length the service waits for one.
  req.headers["Content-Length"] = {"0"};
  // Not sent through httpCallWithTimeout because the error text differs: a refusal reads "401
  // Unauthorized" with no prefix.
  KLEV_ASSIGN_OR_RETURN(httpware::Response res, BoundedClient(settings)->RoundTrip(req));
  if (res.status != 200) {
    std::string line = std::to_string(res.status);
    if (std::string_view reason = errs::StatusText(res.status); !reason.empty())
      line += " " + std::string(reason);
    return base::New(line);
  }
  return std::move(res.body);
}

std::string getAwsMetadataVariable(const Settings& settings, const std::string& token,
                                   const std::string& name) {
  httpware::Request req = NewRequest("GET", settings.MetadataURL + "/latest/meta-data/" + name);
  req.headers["X-aws-ec2-metadata-token"] = {token};
  auto res = httpCallWithTimeout(settings, std::move(req));
  // The error is dropped here, so callers cannot tell a value the service lacks from one that
  // could not be read.
  if (!res.ok()) return {};
  return std::move(res->body);
}

std::optional<CloudMetadata> getAwsMetadata(const Settings& settings) {
  CloudMetadata m;
  m.Provider = kAWS;
  auto token = getAwsToken(settings);
  // Values need the token, so without it the record holds only the provider's name and nothing
  // more is sent.
  if (!token.ok()) return m;

  // Pairs a metadata path with the member it fills, so another plain text value needs just one
  // more row.
  struct Value {
    const char* name;
    std::string CloudMetadata::*field;
  };
  static constexpr Value kValues[] = {
      {"instance-id", &CloudMetadata::InstanceID},
      {"instance-life-cycle", &CloudMetadata::LifeCycle},
      {"instance-type", &CloudMetadata::InstanceType},
      {"placement/region", &CloudMetadata::Region},
      {"placement/availability-zone", &CloudMetadata::AvailabilityZone},
      {"placement/availability-zone-id", &CloudMetadata::AvailabilityZoneID},
      {"local-ipv4", &CloudMetadata::LocalIPv4},
      {"public-ipv4", &CloudMetadata::PublicIPv4},
  };
  // The reads run one after another, each with its own time limit, so a service that stops
  // answering after the token costs the limit once per value.
  for (const Value& v : kValues) m.*v.field = getAwsMetadataVariable(settings, *token, v.name);

  // The account comes from the credentials info, an object of texts.
  std::string info = getAwsMetadataVariable(settings, *token, "identity-credentials/ec2/info");
  if (!info.empty()) {
    auto parsed = base::ParseJSON<JSON>(info);
    if (parsed.ok() && parsed->is_object()) {
      const JSON& j = *parsed;
      // A single member that is neither text nor null voids the whole object:
      // {"AccountId":"1","Code":7} gives no account.
      bool texts = std::all_of(j.begin(), j.end(), [](const JSON& v) { return v.is_string() || v.is_null(); });
      if (texts) {
        auto it = j.find("AccountId");
        // Null passes the check above, so the type is tested again before the text is taken.
        if (it != j.end() && it->is_string()) m.AccountID = it->get<std::string>();
      }
    }
  }
  return m;
}

// --- Azure -------------------------------------------------------------------

std::optional<CloudMetadata> getAzureMetadata(const Settings& settings) {
  httpware::Request req =
      NewRequest("GET", settings.MetadataURL + "/metadata/instance?" +
                            provisioner::encodeQuery({{"api-version", "2021-05-01"}, {"format", "json"}}));
  req.headers["Metadata"] = {"True"};
  auto res = httpCallWithTimeout(settings, std::move(req));
  // One answer carries the whole record, so there is nothing to keep when it fails.
  if (!res.ok()) return std::nullopt;
  return decodeAzureMetadata(res->body);
}

// --- DigitalOcean ------------------------------------------------------------

std::optional<CloudMetadata> getDigitalOceanMetadata(const Settings& settings) {
  // Returns an optional so that a failed read stays distinct from an empty body; only the failure
  // ends the reader.
  auto read = [&](const char* name) -> std::optional<std::string> {
    auto res = httpCallWithTimeout(settings, NewRequest("GET", settings.MetadataURL + "/metadata/v1/" + name));
    if (!res.ok()) return std::nullopt;
    return std::move(res->body);
  };
  auto id = read("id");
  if (!id) return std::nullopt;
  auto region = read("region");
  if (!region) return std::nullopt;
  CloudMetadata m;
  m.Provider = kDigitalOcean;
  m.InstanceID = *id;
  m.Region = *region;
  // The service is asked for a region only, and it stands in for the zone as well: "ams3" fills
  // both.
  m.AvailabilityZone = *region;
  return m;
}

// --- GCP ---------------------------------------------------------------------

base::Result<std::string> GCPMetadataClient::Get(const base::Context& ctx,
                                                 std::string_view path) const {
  httpware::Request req;
  req.ctx = ctx;
  req.method = "GET";
  req.url = base_ + "/computeMetadata/v1/" + std::string(path);
  req.headers["Metadata-Flavor"] = {"Google"};
  httpware::TransportOptions options;
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout_);
  // The request carries the caller's context, and the client adds the time limit on top of it.
  KLEV_ASSIGN_OR_RETURN(httpware::Response res, httpware::NewTransport(std::move(options))->RoundTrip(req));
  if (res.status != 200)
    return base::Errorf("metadata: GCE metadata %q not defined: status %d", path, res.status);
  return std::move(res.body);
}

std::optional<CloudMetadata> getGcpMetadata(const Settings& settings) {
  GCPMetadataClient client(settings);
  base::Context ctx = base::Background();
  auto value = [&](std::string_view path) {
    auto v = client.Get(ctx, path);
    // A failure and an empty value both become empty text from here on.
    return v.ok() ? std::move(*v) : std::string();
  };
  CloudMetadata m;
  m.Provider = kGCP;
  m.AccountID = value("project/project-id");
  // Doubles as a probe: if the project id cannot be read, the six reads below are skipped along
  // with their possible timeouts.
  if (m.AccountID.empty()) return m;
  m.InstanceID = value("instance/id");
  m.LocalIPv4 = value("instance/network-interfaces/0/ip");
  m.PublicIPv4 = value("instance/network-interfaces/0/access-configs/0/external-ip");

  // Compared without regard to case, so "TRUE" counts. A failed read or any other text leaves
  // LifeCycle empty.
  std::string preemptible = base::ToLowerASCII(value("instance/scheduling/preemptible"));
  if (preemptible == "true") {
    m.LifeCycle = "preemptible";
  } else if (preemptible == "false") {
    m.LifeCycle = "on-demand";
  }

  // "projects/<number>/machineTypes/<type>" and "projects/<number>/zones/<zone>".
  if (auto parts = SplitN(value("instance/machine-type"), '/', 4); parts.size() == 4)
    m.InstanceType = parts[3];
  // Fewer than four parts leave zone and region empty, as with "projects/zones/europe-west1-b",
  // which has three.
  if (auto parts = SplitN(value("instance/zone"), '/', 4); parts.size() == 4) {
    m.AvailabilityZone = parts[3];
    // Cuts at the last dash, because region names contain dashes themselves: "europe-west1-b"
    // gives "europe-west1". A zone without a dash leaves the region empty.
    if (size_t dash = m.AvailabilityZone.rfind('-'); dash != std::string::npos)
      m.Region = m.AvailabilityZone.substr(0, dash);
  }
  return m;
}

// --- Hetzner -----------------------------------------------------------------

std::optional<CloudMetadata> getHetznerMetadata(const Settings& settings) {
  auto res = httpCallWithTimeout(settings, NewRequest("GET", settings.MetadataURL + "/hetzner/v1/metadata"));
  // All values come in one document, so a failed request leaves no partial record.
  if (!res.ok()) return std::nullopt;
  return decodeHetznerMetadata(res->body);
}

}  // namespace klev::environment

// The start-up sweep: cleans a certificate store of endpoint certificates
// that are of no more use (expired, replaced by a newer one, or with a key
// that cannot be opened while another certificate of the endpoint works),
// of certificates with unreadable key metadata from a verified endpoint
// certificate's issuer, and, for per-issuance containers, of the attested
// TPM keys that no certificate names any more.
//
//   auto report = store->StartupSweep(ctx, {.Endpoints = names,
//                                           .Containers = platformkms::ContainerShape::kStable,
//                                           .StoreLocation = "machine"});
//   if (report.ok()) platformkms::LogStartupSweep(ctx, &log, &*report);
//
// Certificates are attributed to names by their key container name alone;
// the agent's identity containers are never attributed. A run keeps
// nothing between runs, executes on the caller's thread and takes no lock:
// callers run it where nothing else writes the same store.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "corvane/config.pb.h"
#include "crypto/keys/keys.h"
#include "crypto/kms/apiv1/apiv1.h"
#include "crypto/x509/x509.h"
#include "slog/logger.h"

namespace klev::tpm {
class TPM;
}

namespace klev::platformkms {

// The layout of the key containers of the swept names.
enum class ContainerShape : int {
  // "app-<endpoint>-<8 hex digits>": a TPM key per certificate.
  kPerIssuance = 0,
  // The name itself (a software key) or "app-<name>" (a TPM key), one key
  // for every certificate; such keys are never deleted.
  kStable = 1,
};
std::string String(ContainerShape s);
bool deletesKeys(ContainerShape s);
bool matches(ContainerShape s, std::string_view container, std::string_view name);

struct StartupSweepOptions {
  std::vector<std::string> Endpoints;
  ContainerShape Containers = ContainerShape::kPerIssuance;
  std::string StoreLocation;  // "machine" or "user", required
  std::string Store;          // empty means "My"
  bool SignProbe = false;
  std::vector<std::string> ProtectedSubjects;
  // Endpoint name to the thumbprint of a certificate kept elsewhere.
  std::map<std::string, std::string> Superseded;
  base::Time Now{};  // the epoch means now
};

struct CertificateRef {
  std::string Thumbprint;  // upper-case SHA-1 of the DER
  std::string Serial;      // decimal, "<nil>" without one
  std::string Subject;
  std::string Issuer;
  x509::Time NotAfter;
  x509::Time NotBefore;
  std::string Container;
};

struct SweptCertificate : CertificateRef {
  std::string Endpoint;
  std::string Reason;  // "expired", "superseded", "unusable key", "unreadable key metadata"
  std::string KeyName;
  std::string Detail;
};

struct EndpointSweep {
  std::string Name;
  int64_t Found = 0;
  std::vector<SweptCertificate> Deleted;
  std::optional<CertificateRef> Kept;
  std::string Skipped;
  std::vector<std::string> ProbeFailures;
  int64_t Remaining = 0;
  base::Error Err;
};

struct UnreadableSweep {
  std::vector<SweptCertificate> Deleted;
  std::vector<std::string> Kept;
  base::Error Err;
};

struct SweptKey {
  std::string Endpoint;
  std::string Name;
};

struct KeySweep {
  std::vector<SweptKey> Deleted;
  std::string Skipped;
  base::Error Err;
};

struct StartupSweepReport {
  std::vector<EndpointSweep> Endpoints;
  UnreadableSweep Unreadable;
  KeySweep Keys;
  base::Error KeyListingErr;
  std::vector<std::string> Keyless;
  bool Partial = false;
  base::Error Err;
};
// Endpoint name to the kept certificate's thumbprint; none for no report.
std::map<std::string, std::string> Kept(const StartupSweepReport* r);
// Removed certificates over all entries; 0 for no report.
int64_t Deleted(const StartupSweepReport* r);

// The configuration's X.509 endpoint names the shape sweeps: attested
// ones for per-issuance, every other protection for stable.
std::vector<std::string> SweepableEndpointNames(const ::corvane::Configuration* config,
                                                ContainerShape shape);
// The endpoint key names of the attested X.509 endpoints with name and id.
std::vector<std::string> AttestedEndpointKeyNames(const ::corvane::Configuration* config);

void LogStartupSweep(const base::Context& ctx, const slog::Logger* log,
                     const StartupSweepReport* report);

struct endpointKeyInfo {
  std::string Name;
  bool Attested = false;
};

// What the sweep needs of the store.
class certificateSearchDeleter {
 public:
  virtual ~certificateSearchDeleter() = default;
  virtual base::Error DeleteCertificate(const apiv1::DeleteCertificateRequest& req) = 0;
  virtual std::pair<apiv1::SearchCertificatesResponse, base::Error> SearchCertificates(
      const apiv1::SearchCertificatesRequest& req) = 0;
};

// The key source: TPM keys and software keys by container name.
class endpointKeys {
 public:
  virtual ~endpointKeys() = default;
  virtual base::Error DeleteKey(const base::Context& ctx, const std::string& name) = 0;
  virtual base::Result<std::vector<endpointKeyInfo>> ListEndpointKeys(const base::Context& ctx) = 0;
  virtual base::Result<std::shared_ptr<keys::Signer>> OpenContainer(const base::Context& ctx,
                                                                    const std::string& container) = 0;
};

// The key source of this platform over the credential store's TPM handle;
// the software key manager is opened once, on the first container that is
// no TPM key's, and closed by close().
std::unique_ptr<endpointKeys> newWindowsEndpointKeys(std::shared_ptr<tpm::TPM> t,
                                                     std::string storeLocation);
void closeEndpointKeys(endpointKeys* keys);

// The sweep over a store side and a key source (possibly none).
base::Result<StartupSweepReport> startupSweep(const base::Context& ctx,
                                              certificateSearchDeleter& store, endpointKeys* keys,
                                              StartupSweepOptions opts);

}  // namespace klev::platformkms

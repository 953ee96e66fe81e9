// What the cloud provisioner kinds (AWS, GCP, Azure) share: the provider
// settings (metadata addresses, issuers, endpoints and request limits), the
// runtime configuration each kind keeps in its record, the built-in set of
// EC2 instance-identity certificates, and the documents and token payloads
// that travel between a cloud machine and the CA.
//
//   provisioner::CloudSettings s = provisioner::GetCloudSettings();
//   s.AWSMetadataURL = "http://127.0.0.1:8080";   // tests: a local double
//   provisioner::SetCloudSettings(s);
//   provisioner::AWS aws; aws.Name = "aws";
//   KLEV_ASSIGN_OR_RETURN(std::string token, aws.GetIdentityToken("sub", caURL));
//
// The settings are process-wide and are read when a record makes its
// runtime configuration (once per record); they never appear in a
// provisioner's JSON.
//
// Thread-safety: GetCloudSettings and SetCloudSettings are safe from any
// thread. The records' token operations write into the record (runtime
// configuration, version list, environment cache): one record serves one
// caller at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "certificates/authority/provisioner/duration.h"
#include "crypto/x509/x509.h"
#include "vistrolix/httpware/httpware.h"

namespace klev::provisioner {

// The compiled-in EC2 instance-identity certificates (PEM text: two comment
// lines, then each region's certificate behind "# certificate for
// <region>"). The cloud-identity gatherer checks documents against the
// same set.
std::string_view AWSInstanceIdentityCertificates();

// The cloud providers' published values, as defaults.
struct CloudSettings {
  // The instance metadata services (plain HTTP, no trailing slash).
  std::string AWSMetadataURL = "http://169.254.169.254";
  std::string GCPMetadataURL = "http://metadata.google.internal";
  std::string AzureMetadataURL = "http://169.254.169.254";
  // The issuer of the tokens built from EC2 instance identities.
  std::string AWSIssuer = "ec2.amazonaws.com";
  // The domain that ends an instance's private DNS name
  // ("ip-10-0-0-12.<region>.<suffix>").
  std::string AWSPrivateDNSSuffix = "compute.internal";
  // The PEM text of the EC2 instance-identity certificates used when a
  // record names no "iidRoots" file; the compiled-in set by default.
  std::string AWSIIDRoots = std::string(AWSInstanceIdentityCertificates());
  // Google's OAuth2 key set (JWKS, version 3).
  std::string GCPCertsURL = "https://www.googleapis.com/oauth2/v3/certs";
  // The issuer of Google's identity tokens.
  std::string GCPIssuer = "https://accounts.google.com";
  // The last label of an instance's internal DNS names
  // ("<name>.c.<project>.<suffix>", "<name>.<zone>.c.<project>.<suffix>").
  std::string GCPInternalDNSSuffix = "internal";
  // Microsoft's identity platform.
  std::string AzureLoginURL = "https://login.microsoftonline.com";
  // The resource-management endpoints of the Azure clouds (ending in "/").
  std::string AzurePublicCloudURL = "https://management.azure.com/";
  std::string AzureUSGovernmentURL = "https://management.usgovcloudapi.net/";
  std::string AzureChinaURL = "https://management.chinacloudapi.cn/";
  std::string AzureGermanURL = "https://management.microsoftazure.de/";
  // Limits of every metadata request: outside a cloud the link-local
  // address does not answer, and without a limit a caller waits minutes.
  base::Duration MetadataConnectTimeout = std::chrono::seconds(2);
  base::Duration MetadataTimeout = std::chrono::seconds(10);
};

CloudSettings GetCloudSettings();
void SetCloudSettings(CloudSettings settings);

// Limits of one metadata request, taken from the settings.
struct metadataLimits {
  base::Duration connectTimeout{0};
  base::Duration timeout{0};
};

// The AWS record's runtime configuration.
struct awsConfig {
  std::string identityURL;
  std::string signatureURL;
  std::string tokenURL;
  std::string tokenTTL;
  std::vector<x509::Certificate> certificates;
  x509::SignatureAlgorithm signatureAlgorithm = x509::SignatureAlgorithm::kUnknown;
  metadataLimits limits;
};

// A configuration over the certificates of the PEM file at path, or of the
// AWSIIDRoots setting when path is empty. Only "CERTIFICATE" blocks without
// headers count.
base::Result<awsConfig> newAWSConfig(const std::string& path);

// The GCP record's runtime configuration.
struct gcpConfig {
  std::string CertsURL;
  std::string IdentityURL;
  metadataLimits limits;
};
gcpConfig newGCPConfig();

// The Azure record's runtime configuration.
struct azureConfig {
  std::string oidcDiscoveryURL;
  std::string identityTokenURL;
  std::string instanceComputeURL;
  metadataLimits limits;
};
azureConfig newAzureConfig(std::string_view tenantID);

// --- documents and payloads ----------------------------------------------

using Bytes = std::vector<uint8_t>;

// The instance identity document that the EC2 metadata service serves.
struct awsInstanceIdentityDocument {
  std::string AccountID;                       // "accountId"
  std::string Architecture;                    // "architecture"
  std::string AvailabilityZone;                // "availabilityZone"
  std::vector<std::string> BillingProducts;    // "billingProducts"
  std::vector<std::string> DevpayProductCodes; // "devpayProductCodes"
  std::string ImageID;                         // "imageId"
  std::string InstanceID;                      // "instanceId"
  std::string InstanceType;                    // "instanceType"
  std::string KernelID;                        // "kernelId"
  std::optional<base::Time> PendingTime;       // "pendingTime"
  std::string PrivateIP;                       // "privateIp"
  std::string RamdiskID;                       // "ramdiskId"
  std::string Region;                          // "region"
  std::string Version;                         // "version"
};
// Other keys are ignored; a member of the wrong type fails.
base::Error UnmarshalJSON(const JSON& j, awsInstanceIdentityDocument& doc);

// The registered JWT claims as the cloud tokens write them: empty members
// are left out, one audience is a string, times are Unix seconds.
struct jwtClaims {
  std::string Issuer;                 // "iss"
  std::string Subject;                // "sub"
  std::vector<std::string> Audience;  // "aud"
  std::optional<int64_t> Expiry;      // "exp"
  std::optional<int64_t> NotBefore;   // "nbf"
  std::optional<int64_t> IssuedAt;    // "iat"
  std::string ID;                     // "jti"
};

struct awsAmazonPayload {
  Bytes Document;   // "document": the bytes as the metadata service served them
  Bytes Signature;  // "signature": the raw RSA signature
  // Filled by the CA after verification; never written.
  std::optional<awsInstanceIdentityDocument> document;
};

struct awsPayload {
  jwtClaims Claims;
  awsAmazonPayload Amazon;         // "amazon"
  std::vector<std::string> SANs;   // "sans": null when empty
};
JSON MarshalJSON(const awsPayload& p);
base::Error UnmarshalJSON(const JSON& j, awsPayload& p);

// The GCP identity token's payload, as the CA reads it.
struct gcpComputeEnginePayload {
  std::string InstanceID;                          // "instance_id"
  std::string InstanceName;                        // "instance_name"
  std::optional<int64_t> InstanceCreationTimestamp;  // "instance_creation_timestamp"
  std::string ProjectID;                           // "project_id"
  int64_t ProjectNumber = 0;                       // "project_number"
  std::string Zone;                                // "zone"
  std::vector<std::string> LicenseID;              // "license_id"
};
struct gcpGooglePayload {
  gcpComputeEnginePayload ComputeEngine;  // "compute_engine"
};
struct gcpPayload {
  jwtClaims Claims;
  std::string AuthorizedParty;  // "azp"
  std::string Email;            // "email"
  bool EmailVerified = false;   // "email_verified"
  gcpGooglePayload Google;      // "google"
};
base::Error UnmarshalJSON(const JSON& j, gcpPayload& p);

// The Azure managed-identity answer; the four counters are JSON strings.
struct azureIdentityToken {
  std::string AccessToken;   // "access_token"
  std::string RefreshToken;  // "refresh_token"
  std::string ClientID;      // "client_id"
  int64_t ExpiresIn = 0;     // "expires_in"
  int64_t ExpiresOn = 0;     // "expires_on"
  int64_t ExtExpiresIn = 0;  // "ext_expires_in"
  int64_t NotBefore = 0;     // "not_before"
  std::string Resource;      // "resource"
  std::string Type;          // "token_type"
};
base::Error UnmarshalJSON(const JSON& j, azureIdentityToken& t);

// The Azure access token's payload, as the CA reads it.
struct azurePayload {
  jwtClaims Claims;
  std::string AppID;     // "appid"
  std::string AppIDAcr;  // "appidacr"
  std::string IdentityProvider;  // "idp"
  std::string ObjectID;  // "oid"
  std::string TenantID;  // "tid"
  std::string Version;   // "ver"
  std::string XMSMirID;  // "xms_mirid"
};
base::Error UnmarshalJSON(const JSON& j, azurePayload& p);

JSON MarshalJSON(const jwtClaims& c);
base::Error UnmarshalJSON(const JSON& j, jwtClaims& c);
// The registered claims against the issuer at now, with a leeway of 60 s:
// the issuer equal, "nbf" and "iat" not after now + 60 s, "exp" not before
// now - 60 s; absent times pass. A non-empty audience must be among the
// token's, exactly as written.
base::Error validateCloudClaims(const jwtClaims& c, const std::string& issuer, base::Time now,
                                const std::string& audience = {});

// --- requests --------------------------------------------------------------

// A form query: keys in alphabetical order, each value escaped as a query
// value (a space as "+").
std::string encodeQuery(const std::vector<std::pair<std::string, std::string>>& values);

// One request to a metadata service through a new client with default
// settings (libcurl, the environment's proxies), bounded by the limits; a
// request over a limit fails with libcurl's "Timeout was reached".
base::Result<httpware::Response> metadataRequest(const metadataLimits& limits,
                                                 const std::string& method,
                                                 const std::string& url,
                                                 httpware::Headers headers);

}  // namespace klev::provisioner

// The addresses and limits of the cloud readers: where the system files
// that name the provider are read, the instance metadata services, the
// identity-token issuers with their key sets, the Azure clouds' resources
// and issuers, and the carried EC2 instance-identity certificates.
//
//   environment::Settings s = environment::GetSettings();
//   s.MetadataURL = "http://127.0.0.1:8080";   // tests: a local double
//   environment::SetSettings(s);
//
// The defaults are the providers' published values. The AWS and GCP
// identity tokens are built by the provisioner kinds, whose metadata
// addresses are provisioner::CloudSettings (set both when moving the
// metadata service).
//
// Thread-safety: GetSettings and SetSettings are safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/time.h"

namespace klev::environment {

struct Settings {
  // The folder under which "/sys/hypervisor/uuid" and the DMI vendor files
  // are read; empty is the file system's root.
  std::string RootFolder;
  // The instance metadata service of AWS, Azure, DigitalOcean and Hetzner
  // (no trailing slash).
  std::string MetadataURL = "http://169.254.169.254";
  // The GCP metadata server (no trailing slash).
  std::string GCPMetadataURL = "http://metadata.google.internal";
  // Every metadata and identity request gets a client of its own bounded by
  // this limit; outside a cloud the link-local address never answers.
  base::Duration MetadataTimeout = std::chrono::seconds(5);

  // The EC2 instance-identity certificates (PEM) that documents are
  // checked against; the provisioner kinds' compiled-in set by default.
  std::string AWSCertificates;

  // Google's key set for identity tokens and the tokens' issuer.
  std::string GoogleKeySetURL = "https://www.googleapis.com/oauth2/v3/certs";
  std::string GoogleIssuer = "https://accounts.google.com";

  // Microsoft's OpenID configuration of the common tenant (names the key
  // set of Azure access tokens).
  std::string MicrosoftOpenIDConfigurationURL =
      "https://login.microsoftonline.com/common/v2.0/.well-known/openid-configuration";
  // The management resources of the Azure clouds: the token's resource and
  // its expected audience.
  std::string AzurePublicCloudResource = "https://management.azure.com/";
  std::string AzureUSGovernmentResource = "https://management.usgovcloudapi.net/";
  std::string AzureChinaResource = "https://management.chinacloudapi.cn/";
  std::string AzureGermanResource = "https://management.microsoftazure.de/";
  // The accepted issuers of Azure access tokens, tried in this order; "%s"
  // is replaced by the token's tenant id.
  std::vector<std::string> AzureIssuerPatterns = {
      "https://login.microsoftonline.com/%s/v2.0",
      "https://sts.windows.net/%s/",
      "https://login.microsoftonline.us/%s/v2.0",
      "https://login.chinacloudapi.cn/%s/v2.0",
      "https://sts.chinacloudapi.cn/%s/",
  };

  Settings();
};

Settings GetSettings();
void SetSettings(Settings settings);

}  // namespace klev::environment

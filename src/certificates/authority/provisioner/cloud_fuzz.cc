// The cloud identity documents and tokens a provisioner reads: the EC2
// instance-identity document, the AWS, GCP and Azure token payloads, the
// Azure managed-identity answer, the registered claims, and whole tokens
// through the providers' token ids and the AWS token check. The first byte
// picks the reader.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "certificates/authority/provisioner/aws.h"
#include "certificates/authority/provisioner/azure.h"
#include "certificates/authority/provisioner/cloud.h"
#include "certificates/authority/provisioner/cloudsign.h"
#include "certificates/authority/provisioner/gcp.h"

namespace {

namespace p = klev::provisioner;

p::Config GlobalConfig() {
  using std::chrono::hours;
  using std::chrono::minutes;
  p::Config c;
  p::Claims& g = c.Claims;
  g.MinTLSDur = p::Duration(minutes(5));
  g.MaxTLSDur = p::Duration(hours(24));
  g.DefaultTLSDur = p::Duration(hours(24));
  g.MinUserSSHDur = p::Duration(minutes(5));
  g.MaxUserSSHDur = p::Duration(hours(24));
  g.DefaultUserSSHDur = p::Duration(hours(16));
  g.MinHostSSHDur = p::Duration(minutes(5));
  g.MaxHostSSHDur = p::Duration(hours(720));
  g.DefaultHostSSHDur = p::Duration(hours(720));
  g.EnableSSHCA = true;
  g.DisableRenewal = false;
  g.AllowRenewalAfterExpiry = false;
  g.DisableKestrilonExtensions = false;
  c.Audiences.Sign = {"https://ca.example.com/1.0/sign"};
  return c;
}

// An AWS record with the built-in instance-identity certificates; no
// network is needed to build it.
const p::AWS* AWSProvisioner() {
  static const std::shared_ptr<p::AWS> aws = [] {
    auto a = std::make_shared<p::AWS>();
    a->Type = "AWS";
    a->Name = "fuzz-aws";
    if (klev::base::Error err = a->Init(GlobalConfig())) {
      std::fprintf(stderr, "the AWS record does not initialise: %s\n", err.Message().c_str());
      std::abort();
    }
    return a;
  }();
  return aws.get();
}

template <class T>
void Decode(std::string_view text) {
  auto j = klev::x509util::jsonutil::Parse(text);
  if (!j.ok()) return;
  T v;
  (void)p::UnmarshalJSON(*j, v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0:
      Decode<p::awsInstanceIdentityDocument>(text);
      break;
    case 1:
      if (auto pl = p::decodeCloudPayload<p::awsPayload>(text); pl.ok()) (void)p::MarshalJSON(*pl);
      break;
    case 2:
      Decode<p::gcpPayload>(text);
      break;
    case 3:
      Decode<p::azureIdentityToken>(text);
      break;
    case 4:
      Decode<p::azurePayload>(text);
      break;
    case 5:
      if (auto c = p::decodeCloudPayload<p::jwtClaims>(text); c.ok()) {
        (void)p::MarshalJSON(*c);
        (void)p::validateCloudClaims(*c, "https://issuer.example", std::chrono::system_clock::now(),
                                     "aud");
      }
      break;
    case 6: {
      p::GCP gcp;
      gcp.Name = "fuzz-gcp";
      (void)gcp.GetTokenID(text);
      p::Azure azure;
      azure.Name = "fuzz-azure";
      (void)azure.GetTokenID(text);
      break;
    }
    default:
      if (const p::AWS* aws = AWSProvisioner()) (void)aws->GetTokenID(text);
      break;
  }
  return 0;
}

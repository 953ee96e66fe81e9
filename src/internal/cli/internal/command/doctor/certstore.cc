// The certificate-store check: every considered X.509 endpoint's
// certificate is in the personal store of its key's location, bound to
// the certificate's own key, and that key signs a test text that verifies.
#include <openssl/sha.h>

#include <cerrno>

#include "base/file.h"
#include "base/format.h"
#include "base/hex.h"
#include "crypto/kms/apiv1/apiv1.h"
#include "crypto/kms/uri/uri.h"
#include "crypto/pemutil/pemutil.h"
#include "internal/cli/internal/command/doctor/doctor.h"
#include "internal/cli/internal/command/doctor/internal.h"
#include "internal/platform/certstore/certstore.h"
#include "internal/platform/keymanager.h"
#include "internal/platform/kms/kms.h"
#include "internal/platform/ncrypt/ncrypt.h"
#include "internal/platform/platform.h"
#include "rpc/corvane/keylocation.h"

namespace klev::doctor {
namespace {

constexpr const char kKeyTestText[] = "klev-agent doctor";

// As in "the machine's certificate store".
std::string storeName(const std::string& location) {
  return location == "machine" ? "machine's" : "user's";
}

std::string endpointStoreLocation(const ::corvane::Endpoint& e) {
  return corvane::IsHardwareAttested(e) ? "machine" : "user";
}

std::string endpointKeyContainer(const ::corvane::Endpoint& e, const std::string& location) {
  if (location != "machine") return "app-" + e.name();
  auto u = uri::Parse(e.certificate_info().crt_uri());
  if (!u.ok()) return "";
  std::string name = u->Get("name");
  return name.empty() ? "" : "app-" + name;
}

std::string certificateKeyURI(const x509::Certificate& cert, const std::string& location) {
  unsigned char sum[SHA_DIGEST_LENGTH];
  SHA1(cert.Raw.data(), cert.Raw.size(), sum);
  return uri::New("kms", uri::ValueMap{{"sha1", {base::Hex(sum)}},
                                       {"store", {"My"}},
                                       {"store-location", {location}}})
      .String();
}

bool accessDenied(const base::Error& err) {
  if (auto* s = base::As<certstore::SystemError>(err))
    if (s->code() == certstore::ERROR_ACCESS_DENIED) return true;
  if (auto* e = base::As<base::ErrnoError>(err))
    if (e->errnum() == EACCES || e->errnum() == EPERM) return true;
  return false;
}

// The platform key manager over the certificate stores.
class kmsCertificateStore final : public certificateStore {
 public:
  kmsCertificateStore(std::shared_ptr<platformkms::KMS> km, std::string tpmDevice,
                      std::string tpmStorageDirectory)
      : km_(std::move(km)),
        tpmDevice_(std::move(tpmDevice)),
        tpmStorageDirectory_(std::move(tpmStorageDirectory)) {}
  ~kmsCertificateStore() override { km_->Close(); }

  std::pair<std::vector<StoreResult>, base::Error> Search(const std::string& location) override {
    std::string name =
        uri::New("kms", uri::ValueMap{{"store", {"My"}}, {"store-location", {location}}}).String();
    auto r = km_->SearchCertificates({.Name = name});
    if (!r.ok()) return {{}, r.error()};
    std::vector<StoreResult> out;
    for (auto& c : r->Results) out.push_back({std::move(c.Certificate), c.KeyName});
    return {std::move(out), {}};
  }
  base::Result<std::shared_ptr<keys::Signer>> CreateSigner(const std::string& keyURI) override {
    return km_->CreateSigner({.SigningKey = keyURI});
  }
  // Opened as the agent opens its TPM keys: the TPM key manager on the
  // platform's TPM with the agent's TPM storage folder.
  base::Result<std::shared_ptr<keys::Signer>> CreateRecordSigner(
      const base::Context& ctx, const std::string& container) override {
    if (!container.starts_with("app-") || container.size() == 4)
      return base::Errorf("key container %q names no TPM key", container);
    auto [device, kind] = platform::ResolveTPMDevice(tpmDevice_);
    if (kind == platform::TPMDeviceNone) return base::New("no TPM available");
    uri::ValueMap values{{"storage-directory", {tpmStorageDirectory_}}};
    if (!device.empty()) values["device"] = {device};
    KLEV_ASSIGN_OR_RETURN(auto tpm, platformkms::New(ctx, uri::New("kms", values).String()));
    auto signer = tpm->CreateSigner(
        {.SigningKey = uri::New("kms", uri::ValueMap{{"name", {container.substr(4)}}}).String()});
    tpm->Close();
    return signer;
  }

 private:
  std::shared_ptr<platformkms::KMS> km_;
  std::string tpmDevice_, tpmStorageDirectory_;
};

// The key storage has no container of the key link's name.
bool missingKeyset(const base::Error& err) {
  auto* s = base::As<certstore::SystemError>(err);
  return s && s->code() == ncrypt::NTE_BAD_KEYSET;
}

struct storeFailure {
  base::Error err;
  std::vector<std::string> endpoints;
};

base::Result<x509::Certificate> findStoredCertificate(const ::corvane::Endpoint& e,
                                                      const std::string& location,
                                                      const std::vector<StoreResult>& results,
                                                      const base::Error& searchErr) {
  const auto& file = e.certificate_info().crt_file();
  if (file.empty()) return base::Errorf("endpoint %q does not have a certificate", e.name());
  KLEV_ASSIGN_OR_RETURN(auto bundle, pemutil::ReadCertificateBundle(file));
  if (bundle.empty()) return base::Errorf("endpoint %q does not have a certificate", e.name());
  const auto& disk = bundle.front();
  std::string container = endpointKeyContainer(e, location);
  const x509::Certificate* candidate = nullptr;
  for (const auto& r : results) {
    if (!r.certificate) continue;
    if (r.certificate->Raw == disk.Raw) return *r.certificate;
    if (!container.empty() && r.keyName == container && !candidate) candidate = &*r.certificate;
  }
  auto serial = [](const x509::Certificate& c) {
    return c.SerialNumber ? c.SerialNumber->String() : std::string("0");
  };
  if (candidate)
    return base::Errorf(
        "certificate for %q in the %s certificate store is not the one on disk: store has serial "
        "%s, file has serial %s",
        e.name(), storeName(location), serial(*candidate), serial(disk));
  if (searchErr)
    return base::Errorf("certificate for %q was not found while reading the %s certificate store: %w",
                        e.name(), storeName(location), searchErr);
  return base::Errorf("certificate for %q is not in the %s certificate store", e.name(),
                      storeName(location));
}

base::Error verifyStoredCertificateKey(const base::Context& ctx, certificateStore& store,
                                       const std::string& location, const x509::Certificate& cert,
                                       const std::string& container, const std::string& name) {
  auto signer = store.CreateSigner(certificateKeyURI(cert, location));
  // A TPM key kept as a record of the agent's TPM storage folder is in no
  // container of the key storage: the record of the link's name stands in.
  if (!signer.ok() && missingKeyset(signer.error()))
    if (auto record = store.CreateRecordSigner(ctx, container); record.ok()) signer = record;
  if (!signer.ok())
    return base::Errorf(
        "failed opening the private key bound to the certificate for %q in the %s certificate "
        "store: %w",
        name, storeName(location), signer.error());
  if (!(*signer)->Public().Equal(cert.PublicKey))
    return base::Errorf(
        "the private key bound to the certificate for %q is not the key the certificate was "
        "issued for",
        name);
  auto hash = signatureOptions(cert.PublicKey);
  if (!hash.ok())
    return base::Errorf("cannot sign with the key bound to the certificate for %q: %w", name,
                        hash.error());
  std::span<const uint8_t> text(reinterpret_cast<const uint8_t*>(kKeyTestText),
                                sizeof kKeyTestText - 1);
  KLEV_ASSIGN_OR_RETURN(auto data, signatureMessage(*hash, text));
  auto sig = (*signer)->Sign(data, {.hash = *hash});
  if (!sig.ok())
    return base::Errorf("failed signing with the private key bound to the certificate for %q: %w",
                        name, sig.error());
  if (auto err = verifySignature(cert.PublicKey, text, *sig))
    return base::Errorf("signature by the key bound to the certificate for %q does not verify "
                        "against it: %w",
                        name, err);
  return {};
}

}  // namespace

std::string unverifiedEndpoints(const std::vector<std::string>& names) {
  if (names.size() == 1) return base::Sprintf("endpoint %q", names.front());
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
  return base::Sprintf("%d endpoints (%s)", names.size(), joined);
}

check newCertStoreCheck(const std::string& ipc, const state::State& st, certStoreEnvironment env) {
  if (!env.open)
    env.open = [device = env.tpmDevice, dir = env.tpmStorageDirectory](
                   const base::Context& ctx) -> base::Result<std::shared_ptr<certificateStore>> {
      auto km = platformkms::New(ctx, "kms:backend=capi");
      if (!km.ok()) return base::Errorf("failed opening the platform KMS: %w", km.error());
      return std::shared_ptr<certificateStore>(
          std::make_shared<kmsCertificateStore>(*km, device, dir));
    };
  if (!env.isSystemUser) env.isSystemUser = [] { return platform::IsSystemUser(); };
  return {
      .name = "Verify certificates and keys in the certificate store",
      .key = "certstore",
      .fn = [ipc, st, env](const base::Context& ctx) -> base::Error {
        KLEV_ASSIGN_OR_RETURN(auto config, getConfig(ctx, ipc));
        KLEV_ASSIGN_OR_RETURN(auto store, env.open(ctx));
        std::map<std::string, std::pair<std::vector<StoreResult>, base::Error>> searched;
        std::map<std::string, storeFailure> failures;
        std::vector<base::Error> collected;
        int examined = 0, unreadable = 0;
        bool system = env.isSystemUser();
        for (const auto* e : consideredEndpoints(config, st)) {
          if (e->certificate_info().type() != ::corvane::X509) continue;
          std::string location = endpointStoreLocation(*e);
          if (location == "user" && system) {
            ++unreadable;
            continue;
          }
          auto it = searched.find(location);
          if (it == searched.end()) it = searched.emplace(location, store->Search(location)).first;
          const auto& [results, err] = it->second;
          if (!results.empty() || !err) {
            ++examined;
            auto cert = findStoredCertificate(*e, location, results, err);
            if (!cert.ok()) {
              collected.push_back(cert.error());
              continue;
            }
            std::string container;
            for (const auto& r : results)
              if (r.certificate && r.certificate->Raw == cert->Raw) container = r.keyName;
            if (auto kerr =
                    verifyStoredCertificateKey(ctx, *store, location, *cert, container, e->name()))
              collected.push_back(kerr);
            continue;
          }
          if (base::Is(err, apiv1::ErrNotImplemented))
            return newSkipError("the platform KMS cannot enumerate the certificate store");
          auto& f = failures[location];
          if (!f.err) f.err = err;
          f.endpoints.push_back(e->name());
        }
        std::vector<std::string> hints;
        for (const char* location : {"machine", "user"}) {
          auto f = failures.find(location);
          if (f == failures.end()) continue;
          if (accessDenied(f->second.err)) {
            hints.push_back(base::Sprintf(
                "the %s certificate store requires root privileges: %s not verified; re-run the "
                "doctor command as root (sudo)",
                storeName(location), unverifiedEndpoints(f->second.endpoints)));
          } else {
            collected.push_back(base::Errorf("failed reading the %s certificate store: %v (%s not verified)",
                                             storeName(location), f->second.err,
                                             unverifiedEndpoints(f->second.endpoints)));
          }
        }
        if (!collected.empty()) {
          for (const auto& h : hints) collected.push_back(base::New(h));
          return base::Join(collected);
        }
        if (!hints.empty()) {
          std::string joined;
          for (const auto& h : hints) joined += (joined.empty() ? "" : "; ") + h;
          return newSkipError(joined);
        }
        if (examined > 0) return {};
        if (unreadable == 0) return newSkipError("no endpoints to verify");
        return newSkipError(base::Sprintf(
            "%d endpoint(s) store their certificate in the console user's certificate store, "
            "which is not readable as root",
            unreadable));
      }};
}

}  // namespace klev::doctor

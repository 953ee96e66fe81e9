/*
 * Puts keys and certificates on disk as PEM and deletes them again. CreateKey has the wrapped
 * manager make the key, then serializes and writes it; the two store methods share certificatesPEM
 * and the two delete methods share removeFile. An empty name is refused before the wrapped manager
 * or the disk is touched.
 */
#include "crypto/kms/platform/softadapter.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/file.h"
#include "crypto/pemutil/pem.h"
#include "crypto/pemutil/pemutil.h"

namespace klev::kmsplatform {

namespace {

constexpr mode_t kFileMode = 0600;

// Removes the file; a missing one is the given not-found error.
base::Error removeFile(const std::string& name, std::string_view notFound) {
  // A missing file makes remove return false with ec clear, so that is tested before the error
  // code; ENOENT is mapped to the same not-found error. Other failures keep their error number and
  // the path.
  std::error_code ec;
  if (std::filesystem::remove(name, ec)) return nullptr;
  if (!ec) return apiv1::NotFound(std::string(notFound));
  if (ec.value() == ENOENT) return apiv1::NotFound(std::string(notFound));
  return base::PathErr("remove", name, ec.value());
}

// Blocks are joined in the order given, so a reader that takes the first certificate, as
// SoftKMS::LoadCertificate does, gets the first entry of the chain.
std::string certificatesPEM(const std::vector<x509::Certificate>& chain) {
  std::string out;
  for (const auto& c : chain) {
    pemutil::Block b{.type = "CERTIFICATE", .headers = {}, .bytes = base::SecretBytes(c.Raw)};
    out += pemutil::Encode(b);
  }
  return out;
}

}  // namespace

base::Result<apiv1::CreateKeyResponse> softAdapter::CreateKey(const apiv1::CreateKeyRequest& req) {
  if (req.Name.empty()) return base::New("createKeyRequest 'name' cannot be empty");
  KLEV_ASSIGN_OR_RETURN(apiv1::CreateKeyResponse resp, km_->CreateKey(req));
  KLEV_ASSIGN_OR_RETURN(pemutil::Block block, pemutil::Serialize(resp.PrivateKey));
  // If serializing or writing fails, the response is dropped and the caller gets the error instead
  // of a key that was not stored.
  KLEV_TRY(base::WriteFileAtomic(req.Name, pemutil::Encode(block), kFileMode));
  return resp;
}

base::Error softAdapter::DeleteKey(const apiv1::DeleteKeyRequest& req) {
  if (req.Name.empty()) return base::New("deleteKeyRequest 'name' cannot be empty");
  return removeFile(req.Name, "key not found");
}

base::Error softAdapter::StoreCertificate(const apiv1::StoreCertificateRequest& req) {
  if (req.Name.empty()) return base::New("storeCertificateRequest 'name' cannot be empty");
  if (!req.Certificate) return base::New("storeCertificateRequest 'certificate' cannot be empty");
  return base::WriteFileAtomic(req.Name, certificatesPEM({*req.Certificate}), kFileMode);
}

base::Error softAdapter::StoreCertificateChain(const apiv1::StoreCertificateChainRequest& req) {
  if (req.Name.empty()) return base::New("storeCertificateChainRequest 'name' cannot be empty");
  if (req.CertificateChain.empty())
    return base::New("storeCertificateChainRequest 'certificateChain' cannot be empty");
  return base::WriteFileAtomic(req.Name, certificatesPEM(req.CertificateChain), kFileMode);
}

base::Error softAdapter::DeleteCertificate(const apiv1::DeleteCertificateRequest& req) {
  if (req.Name.empty()) return base::New("deleteCertificateRequest 'name' cannot be empty");
  return removeFile(req.Name, "certificate not found");
}

}  // namespace klev::kmsplatform

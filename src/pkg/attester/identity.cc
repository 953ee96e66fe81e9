#include "pkg/attester/identity.h"

#include <errno.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/file.h"
#include "crypto/kms/kms.h"
#include "crypto/pemutil/pem.h"
#include "crypto/pemutil/pemutil.h"
#include "pkg/klev/klev.h"
#include "rpc/corvane/corvane.h"

namespace klev::attester {

namespace {

namespace fs = std::filesystem;

// Creates dir and its missing parents with mode 0755.
base::Error MakeDirs(const fs::path& dir) {
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return base::PathErr("stat", p, errno);
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) return base::PathErr("mkdir", *it, errno);
    // mkdir honours the umask; the folder is meant to be 0755.
    if (::chmod(it->c_str(), 0755) != 0) return base::PathErr("chmod", *it, errno);
  }
  return nullptr;
}

base::Result<Chain> FromOpenSSL(const klevca::Chain& in) {
  Chain out;
  for (const auto& c : in) {
    if (!c) return base::New("empty certificate in chain");
    unsigned char* der = nullptr;
    int n = i2d_X509(c.get(), &der);
    if (n <= 0) return base::New("failed encoding certificate");
    Bytes raw(der, der + n);
    OPENSSL_free(der);
    KLEV_ASSIGN_OR_RETURN(auto cert, x509::ParseCertificate(raw));
    out.push_back(std::move(cert));
  }
  return out;
}

base::Result<klevca::Chain> ToOpenSSL(const Chain& in) {
  klevca::Chain out;
  for (const auto& c : in) {
    const unsigned char* p = c.Raw.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(c.Raw.size()));
    if (!x) return base::New("failed decoding certificate");
    out.emplace_back(x, X509_free);
  }
  return out;
}

// The agent's endpoint kind, as the CA's templates read it.
constexpr int kAgentEndpointKind = corvane::AGENT;

}  // namespace

softkmsIdentity::softkmsIdentity(std::shared_ptr<keys::Signer> signer,
                                 std::shared_ptr<apiv1::KeyManager> kms, std::string key_path,
                                 std::string cert_path, Chain chain)
    : signer_(std::move(signer)),
      kms_(std::move(kms)),
      identity_key_path_(std::move(key_path)),
      identity_cert_path_(std::move(cert_path)),
      identity_chain_(std::move(chain)) {}

softkmsIdentity::~softkmsIdentity() { (void)Close(); }

base::Error softkmsIdentity::Close() {
  if (!kms_) return nullptr;
  auto km = std::move(kms_);
  kms_.reset();
  return km->Close();
}

base::Result<x509::CertificateRequest> softkmsIdentity::CreateCertificateRequest(
    const std::string& common_name, const std::vector<std::string>& sans) {
  return attester::CreateCertificateRequest(common_name, sans, signer_);
}

Chain softkmsIdentity::identityChain() const {
  std::lock_guard lock(mu_);
  return identity_chain_;
}

base::Result<Chain> softkmsIdentity::sign(const base::Context& ctx, const std::string& authority,
                                          const std::string& ott,
                                          const x509::CertificateRequest& csr) {
  std::lock_guard lock(mu_);
  std::vector<klevca::SignOption> opts;
  if (std::string agent_id = agentIDFrom(ctx); !agent_id.empty()) {
    opts.push_back(klevca::WithTemplateData(
        nlohmann::json{{"endpointId", agent_id}, {"kind", kAgentEndpointKind}}));
  }
  pemutil::Block block{"CERTIFICATE REQUEST", {}, base::SecretBytes(csr.Raw)};
  auto signed_chain = klevca::Sign(ctx, authority, pemutil::Encode(block), ott, opts);
  if (!signed_chain.ok())
    return base::Errorf("failed to request certificate: %w", signed_chain.error());
  auto chain = FromOpenSSL(*signed_chain);
  if (!chain.ok()) return base::Errorf("failed to request certificate: %w", chain.error());
  if (auto err = persistIdentity(*chain, identity_cert_path_))
    return base::Errorf("failed to persist certificate: %w", err);
  identity_chain_ = *chain;
  return chain;
}

base::Result<Chain> softkmsIdentity::renew(const base::Context& ctx, const std::string& authority) {
  std::lock_guard lock(mu_);
  auto current = ToOpenSSL(identity_chain_);
  if (!current.ok()) return base::Errorf("failed to renew agent certificate: %w", current.error());
  auto renewed = klevca::Renew(ctx, authority, *current, signer_);
  if (!renewed.ok()) return base::Errorf("failed to renew agent certificate: %w", renewed.error());
  auto chain = FromOpenSSL(*renewed);
  if (!chain.ok()) return base::Errorf("failed to renew agent certificate: %w", chain.error());
  if (auto err = persistIdentity(*chain, identity_cert_path_))
    return base::Errorf("failed to persist agent certificate during renewal: %w", err);
  identity_chain_ = *chain;
  return chain;
}

base::Error persistIdentity(const Chain& chain, const std::string& path) {
  std::string buf;
  for (const auto& cert : chain) {
    if (cert.Raw.empty()) {
      return base::Errorf("failed to serialize certificate to PEM: %w",
                          base::New("certificate has no DER form"));
    }
    buf += pemutil::Encode(pemutil::Block{"CERTIFICATE", {}, base::SecretBytes(cert.Raw)});
  }
  // Written through a temporary file and a rename: a crash mid-write must
  // not leave a half certificate that stops every later start.
  if (auto err = base::WriteFileAtomic(path, buf, 0600)) {
    return base::Errorf("failed to write agent identity certifiate to %q: %w", path,
                        base::Errorf("error writing %s: %w", path, err));
  }
  return nullptr;
}

base::Result<std::unique_ptr<softkmsIdentity>> newSoftkmsIdentity(const uri::URI& u) {
  auto opened = kms::New(base::Background(), apiv1::Options{.Type = apiv1::kSoftKMS});
  if (!opened.ok()) return base::Errorf("failed to create KMS: %w", opened.error());
  std::shared_ptr<apiv1::KeyManager> km = std::move(*opened);
  // Closed again on every failure below.
  struct Closer {
    std::shared_ptr<apiv1::KeyManager>* km;
    ~Closer() {
      if (*km) (void)(*km)->Close();
    }
  } closer{&km};

  const fs::path agent_path = u.Get("agent-path");
  const fs::path dir = agent_path / "identity";
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return base::Errorf("failed checking agent identity directory exists: %w",
                          base::PathErr("stat", dir, errno));
    }
    if (auto err = MakeDirs(dir))
      return base::Errorf("failed creating agent identity directory: %w", err);
  }

  const std::string key_path = (dir / "agent.key").string();
  const std::string cert_path = (dir / "agent.crt").string();
  std::string key_name = "softkms:path=" + key_path;

  auto pub = km->GetPublicKey({.Name = key_name});
  if (!pub.ok()) {
    const base::Error& err = pub.error();
    if (!base::Is(err, apiv1::ErrNotFound) && !base::Is(err, base::ErrNotExist))
      return base::Errorf("failed getting public key for %q: %w", key_name, err);
    auto created = km->CreateKey(
        {.Name = key_name, .SignatureAlgorithm = apiv1::SignatureAlgorithm::kECDSAWithSHA256});
    if (!created.ok()) return base::Errorf("failed creating private key: %w", created.error());
    auto block = pemutil::Serialize(created->PrivateKey, {pemutil::WithPKCS8(true)});
    if (!block.ok()) return base::Errorf("failed serializing private key: %w", block.error());
    std::string pem = pemutil::Encode(*block);
    auto werr = base::WriteFileAtomic(key_path, pem, 0600);
    if (werr) {
      return base::Errorf("failed to write x509 key %q: %w", key_name,
                          base::Errorf("error writing %s: %w", key_path, werr));
    }
    key_name = created->Name;
  }

  auto signer = km->CreateSigner({.SigningKey = key_name});
  if (!signer.ok()) return base::Errorf("failed to create signer: %w", signer.error());

  Chain chain;
  auto bundle = pemutil::ReadCertificateBundle(cert_path);
  if (!bundle.ok()) {
    if (!base::Is(bundle.error(), base::ErrNotExist))
      return base::Errorf("failed reading certificate bundle %q: %w", cert_path, bundle.error());
  } else {
    chain = std::move(*bundle);
  }

  auto identity = std::make_unique<softkmsIdentity>(std::move(*signer), km, key_path, cert_path,
                                                    std::move(chain));
  km.reset();  // the identity owns it now
  return identity;
}

}  // namespace klev::attester

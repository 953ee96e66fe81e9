/*
 * Reads a client identity from a JSON file, checks it and turns it into the certificates and roots
 * a TLS connection needs. Kind reduces the type text to the value the other methods branch on, and
 * an empty type means there is no identity, which counts as success. The certificate and key are
 * read from disk at each use, so what Renew writes is picked up by later loads.
 */
#include "certificates/ca/identity/identity.h"

#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "cli-utils/klev/klev.h"

namespace klev::identity {
namespace {

using nlohmann::json;

base::Result<std::shared_ptr<const tlsutil::Certificate>> LoadKeyPair(const Identity& id) {
  KLEV_ASSIGN_OR_RETURN(std::string crt, base::ReadFile(id.Certificate));
  KLEV_ASSIGN_OR_RETURN(std::string key, base::ReadFile(id.Key));
  return tlsutil::Certificate::FromPEM(crt, key);
}

}  // namespace

// Matching ignores case, so "mTLS" and "MTLS" are the same kind. An unknown type is returned as
// written, which lets callers reject it.
std::string Identity::Kind() const {
  std::string lower = base::ToLowerASCII(Type);
  if (lower.empty()) return "";
  if (lower == "mtls") return kMutualTLS;
  if (lower == "ttls") return kTunnelTLS;
  return Type;
}

base::Error FileExists(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0)
    return base::Errorf("error reading %s: %w", path, base::PathErr("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return base::Errorf("error reading %s: file is a directory", path);
  return nullptr;
}

// Stops at the first problem and looks only at whether fields are set and files exist; contents
// are parsed later by TLSCertificate. A tunnel needs a host, while its certificate is optional but
// requires a key once given.
base::Error Identity::Validate() const {
  std::string kind = Kind();
  if (kind.empty()) return nullptr;
  if (kind == kMutualTLS) {
    if (Certificate.empty()) return base::New("identity.crt cannot be empty");
    if (Key.empty()) return base::New("identity.key cannot be empty");
    KLEV_TRY(FileExists(Certificate));
    return FileExists(Key);
  }
  if (kind == kTunnelTLS) {
    if (Host.empty()) return base::New("tunnel.host cannot be empty");
    if (!Certificate.empty()) {
      KLEV_TRY(FileExists(Certificate));
      if (Key.empty()) return base::New("tunnel.key cannot be empty");
      KLEV_TRY(FileExists(Key));
    }
    if (!Root.empty()) KLEV_TRY(FileExists(Root));
    return nullptr;
  }
  return base::Errorf("unsupported identity type %s", Type);
}

base::Result<std::shared_ptr<const tlsutil::Certificate>> Identity::TLSCertificate(
    base::Time now) const {
  std::string kind = Kind();
  // Success with a null pointer: callers must test the pointer as well as the result.
  if (kind.empty()) return std::shared_ptr<const tlsutil::Certificate>();
  if (kind != kMutualTLS && kind != kTunnelTLS)
    return base::Errorf("unsupported identity type %s", Type);
  auto cert = LoadKeyPair(*this);
  if (!cert.ok()) return base::Errorf("error creating identity certificate: %w", cert.error());
  // Certificate times are whole seconds. Without rounding down, half a second past NotAfter would
  // already count as expired.
  now = std::chrono::floor<std::chrono::seconds>(now);
  // Allows the local clock to be up to a minute behind. At 12:00:00 a NotBefore of 12:00:40
  // passes, but 12:01:30 does not.
  if (now + std::chrono::minutes(1) < (*cert)->NotBefore())
    return base::New("certificate is not yet valid");
  if (now > (*cert)->NotAfter()) return base::New("certificate is already expired");
  return *cert;
}

tlsutil::GetClientCertificateFunc Identity::GetClientCertificateFunc() const {
  // The returned function keeps its own copy, so it may outlive this object. It reloads the files
  // on each call.
  Identity id = *this;
  return [id](const tlsutil::CertificateRequestInfo&)
             -> base::Result<std::shared_ptr<const tlsutil::Certificate>> {
    auto cert = LoadKeyPair(id);
    if (!cert.ok()) return base::Errorf("error loading identity certificate: %w", cert.error());
    return *cert;
  };
}

base::Result<std::shared_ptr<const tlsutil::CertPool>> Identity::GetCertPool() const {
  if (Root.empty()) return std::shared_ptr<const tlsutil::CertPool>();
  auto pem = base::ReadFile(Root);
  if (!pem.ok()) return base::Errorf("error reading identity root: %w", pem.error());
  auto pool = std::make_shared<tlsutil::CertPool>();
  if (!pool->AppendCertsFromPEM(*pem))
    return base::Errorf("error pasing identity root: %s does not contain any certificate", Root);
  return std::shared_ptr<const tlsutil::CertPool>(std::move(pool));
}

std::string Identity::ToJSON() const {
  json j = {{"type", Type}, {"crt", Certificate}, {"key", Key}};
  if (!Host.empty()) j["host"] = Host;
  if (!Root.empty()) j["root"] = Root;
  // Invalid UTF-8, possible in file paths, is replaced instead of making dump throw.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

base::Error Identity::Renew(Renewer& renewer) const {
  std::string kind = Kind();
  if (kind.empty()) return {};
  if (kind != kMutualTLS && kind != kTunnelTLS)
    return base::Errorf("unsupported identity type %s", Type);
  // The kind is not empty here, so current is not null. An expired certificate ends the renewal at
  // this point.
  KLEV_ASSIGN_OR_RETURN(auto current, TLSCertificate());
  auto tls = std::make_shared<tlsutil::Config>();
  tls->min_version = tlsutil::kVersionTLS12;
  tls->certificates = {current};
  tls->root_cas = renewer.GetRootCAs();
  httpware::TransportOptions options;
  options.tls = tls;
  options.connect_timeout = std::chrono::seconds(30);
  options.http2 = true;
  options.idle_timeout = std::chrono::seconds(90);
  options.max_idle_connections = 100;
  options.expect_continue_timeout = std::chrono::seconds(1);
  KLEV_ASSIGN_OR_RETURN(auto reply, renewer.Renew(httpware::NewTransport(std::move(options))));
  std::vector<std::string> chain = reply.CertChain;
  // Without a chain, one is built with the issued certificate first and the CA after it, the order
  // TLS peers expect.
  if (chain.empty()) {
    if (!reply.Certificate.empty()) chain.push_back(reply.Certificate);
    if (!reply.CA.empty()) chain.push_back(reply.CA);
  }
  if (chain.empty()) return base::New("empty certificate chain");
  std::string pem;
  // An entry may hold several certificates. All are parsed and encoded again before the file is
  // touched, so a malformed reply leaves the old certificate in place.
  for (const auto& c : chain) {
    auto certs = tlsutil::ParseCertificatesPEM(c);
    if (!certs.ok()) return base::Errorf("error encoding identity certificate: %w", certs.error());
    for (const auto& x : *certs) {
      auto block = tlsutil::CertificatePEM(x.get());
      if (!block.ok())
        return base::Errorf("error encoding identity certificate: %w", block.error());
      pem += *block;
    }
  }
  if (auto err = base::WriteFileAtomic(Certificate, pem, 0600))
    return base::Errorf("error writing identity certificate: %w", err);
  return {};
}

// Checks only that the known members are strings; missing or null ones stay empty, and Validate
// judges the rest.
base::Result<Identity> LoadIdentity(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data.ok()) return base::Errorf("error reading %s: %w", path, data.error());
  // With exceptions off, broken input yields a discarded value, which is tested next.
  json doc = json::parse(*data, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object())
    return base::Errorf("error unmarshaling %s: %s", path,
                        doc.is_discarded() ? "invalid JSON" : "not a JSON object");
  Identity id;
  const std::pair<const char*, std::string*> fields[] = {
      {"type", &id.Type}, {"crt", &id.Certificate}, {"key", &id.Key},
      {"host", &id.Host}, {"root", &id.Root}};
  for (const auto& [name, field] : fields) {
    auto it = doc.find(name);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string())
      return base::Errorf("error unmarshaling %s: %q is not a string", path, name);
    *field = it->get<std::string>();
  }
  return id;
}

base::Result<Identity> LoadDefaultIdentity() { return LoadIdentity(cliutils::IdentityFile()); }

}  // namespace klev::identity

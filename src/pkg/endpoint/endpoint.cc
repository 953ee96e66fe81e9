// The endpoint manager's construction, the default endpoint directory, the
// certificate information with default paths, and the signing outcome.
#include "pkg/endpoint/endpoint.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/file.h"
#include "base/format.h"
#include "crypto/pemutil/pemutil.h"
#include "internal/platform/cryptoutil/signer.h"
#include "internal/sshtime/sshtime.h"
#include "pkg/acme/solver/solver.h"
#include "pkg/client/client.h"
#include "pkg/klev/klev.h"
#include "rpc/corvane/keylocation.h"
#include "vistrolix/logware/logware.h"

namespace klev::endpoint {

namespace fs = std::filesystem;

namespace {

// Written once at boot, before any manager reads it.
std::string& defaultEndpointDir() {
  // A function-local static is built on first use and so does not depend on the order in which
  // globals are set up. There is no lock, which is why the write has to come before the readers.
  // While it is empty, endpoint folders are relative to the working directory.
  static std::string dir;
  return dir;
}

// Settings that belong to one call and not to the manager, so two calls on the same manager can
// differ in them.
const base::ContextKey<bool> kOfflineKey{"endpoint.offline"};
const base::ContextKey<CommitGuard> kCommitGuardKey{"endpoint.commitGuard"};

// The audience of the endpoint's tokens: scheme and host (with port) of
// the CA, then the sign path and the provisioner in the fragment.
std::string tokenAudience(const x509::URL& ca, std::string_view path,
                          const std::string& provisioner) {
  // The absolute path replaces the one in the CA's URL and the fragment is added. For host
  // ca.example, path /1.0/sign and provisioner acme, the result ends in /1.0/sign#x5c/acme.
  x509::URL ref;
  ref.Path = std::string(path);
  // Goes through URL's own String so that special characters in a provisioner's name are escaped
  // before they become part of the fragment.
  ref.Fragment = x509::URL{.Path = "x5c/" + provisioner}.String();
  ref.HasFragment = true;
  x509::URL base = ca;
  // The CA URL's query is no part of the audience, nor is the bare question mark that ForceQuery
  // would keep.
  base.RawQuery.clear();
  base.ForceQuery = false;
  return base.ResolveReference(ref).String();
}

// The CA's URL, which must be https.
base::Result<x509::URL> parseCAURL(const std::string& text) {
  auto u = x509::URL::Parse(text);
  if (!u.ok()) return base::Errorf("error parsing %q: %w", text, u.error());
  if (u->Scheme != "https") return base::Errorf("error parsing %q: scheme is not https", text);
  return std::move(u).value();
}

base::Error statusError(const grpc::Status& s) {
  // Keeps the gRPC code beside the message, where a plain text error would lose it.
  return base::MakeError<client::StatusError>(s.error_code(), s.error_message());
}

std::string joinClean(const std::string& dir, const std::string& name) {
  // Works on the text alone, without touching the disk or following links: /a/certs/ and vpn give
  // /a/certs/vpn. An absolute name would replace dir altogether, one more reason for New to refuse
  // names with a slash.
  return (fs::path(dir) / name).lexically_normal().string();
}

// A certificate request for the endpoint's key, which the reload service
// finds or makes in the user's keyset.
base::Result<x509::CertificateRequest> reloaderCertificateRequest(const base::Context& ctx,
                                                                  ReloaderClient& reloader,
                                                                  platformkms::KMS* kms,
                                                                  const std::string& endpointID) {
  ::corvane::CreateCertificateRequestRequest req;
  req.set_kms_uri(platformkms::URI(kms));
  req.set_endpoint_id(endpointID);
  ::corvane::CreateCertificateRequestResponse resp;
  // The same call in two forms, of which callReloader uses the one that fits the client: with the
  // caller's context, so that a cancellation can end it, or as a plain gRPC stub. Both write to
  // the same resp.
  grpc::Status s = callReloader(
      ctx, &reloader,
      [&](ContextReloader& r, const base::Context& callCtx) {
        return r.CreateCertificateRequest(callCtx, req, &resp);
      },
      [&](grpc::ClientContext* cc) { return reloader.CreateCertificateRequest(cc, req, &resp); });
  if (!s.ok()) return statusError(s);
  const std::string& der = resp.csr();
  // Protobuf returns bytes as a std::string. The span views them in place, which holds because
  // resp lives until the parse is done.
  auto csr = x509::ParseCertificateRequest(
      std::span(reinterpret_cast<const uint8_t*>(der.data()), der.size()));
  if (!csr.ok()) return base::Errorf("error parsing endpoint CSR: %w", csr.error());
  return std::move(csr).value();
}

}  // namespace

// Replaces the request with a new one, for managers whose request came from the reload service in
// New. It does nothing for a request read from pub_file, where keyCreatedByReloader stays false.
// On failure the old request is kept, since csr is assigned after the call has succeeded.
base::Error Manager::refreshReloaderCertificateRequest(const base::Context& ctx) {
  if (!keyCreatedByReloader || !reloader) return nullptr;
  KLEV_ASSIGN_OR_RETURN(x509::CertificateRequest req,
                        reloaderCertificateRequest(ctx, *reloader, kms.get(), endpoint.id()));
  csr = std::move(req);
  return nullptr;
}

// The name has to be a single path component. vpn and a..b pass, since dots matter just as the
// whole name; an empty name, .. and a/b do not.
bool validEndpointName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length of 3 is given because the last character is a NUL, at which a plain C string would
  // end and so drop it from the set.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// ---------------------------------------------------------------------------
// ACME glue.

std::vector<acme::Identifier> finalizer::Identifiers() {
  // The order is for the device and not for the endpoint. CSR below names the same identifier,
  // which keeps the request in line with the order.
  return {{.Type = "permanent-identifier", .Value = attester_->PermanentIdentifier()}};
}

base::Result<x509::CertificateRequest> finalizer::CSR(const base::Context&) {
  // The subject is the device's, so it is the endpoint options that tell the attester which
  // endpoint the request is for.
  return attester_->CreateCertificateRequest(attester_->PermanentIdentifier(), {},
                                             endpointOptions_);
}

base::Result<std::shared_ptr<acme::Signer>> acmeClient::signer(const base::Context& ctx) {
  // Makes the ACME signer on first use and keeps it. The lock is held while newSigner runs, so two
  // first callers do not make one each. A failure stores nothing, and the next call tries again.
  std::lock_guard lock(mu);
  if (client) return client;
  if (!newSigner) return base::New("acme client has no signer");
  KLEV_ASSIGN_OR_RETURN(std::shared_ptr<acme::Signer> c, newSigner(ctx));
  client = c;
  return c;
}

base::Result<AttestedSign> acmeClient::Sign(const base::Context& ctx,
                                            const std::string& endpointID) {
  KLEV_ASSIGN_OR_RETURN(std::shared_ptr<acme::Signer> c, signer(ctx));
  KLEV_ASSIGN_OR_RETURN(Chain chain, c->Sign(ctx, *finalizer));
  // The order's answer lists the alternate chains after the issued one,
  // each starting again with the leaf; the stores and files take the
  // issued chain alone, which ends before the next certificate that is no
  // CA's.
  for (size_t i = 1; i < chain.size(); ++i) {
    // Starts at 1 because the leaf is no CA's either. For leaf, intermediate, leaf, alternate it
    // stops at i = 2 and keeps the first two. IsCA counts just with BasicConstraintsValid, as
    // without the extension the flag says nothing.
    if (!(chain[i].BasicConstraintsValid && chain[i].IsCA)) {
      chain.resize(i);
      break;
    }
  }
  // Asked after the order, which has by then put the endpoint's key to use through the finalizer
  // and the solver. The lookup is by endpoint id, not by the chain, so the caller gets the
  // attester's current key for that endpoint.
  attester::EndpointSigner es = deviceAtt->GetEndpointSigner(endpointID);
  return AttestedSign{.chain = std::move(chain), .signer = es.signer, .keyName = es.key_name};
}

base::Result<std::unique_ptr<acmeClient>> newAcmeClient(const ::corvane::Endpoint& endpoint,
                                                        const std::string& acmeURL,
                                                        std::shared_ptr<attester::Attester> att) {
  // The cast gives null both for a null attester and for one that cannot attest endpoint keys, so
  // both end in the error below.
  auto deviceAtt = std::dynamic_pointer_cast<attester::EndpointAttester>(att);
  if (!deviceAtt)
    return base::New(
        "endpoint hardware-attested certificates require the agent certificate be "
        "hardware-attested");
  // The finalizer and the solver each get a copy of these, so the certificate request and the
  // device attestation speak of the same endpoint.
  std::vector<options::EndpointOption> opts{
      options::WithEndpointID(endpoint.id()),
      options::WithEndpointKind(endpoint.kind()),
      options::WithEndpointName(endpoint.name()),
      options::WithEndpointKeyProtection(endpoint.has_key_info()
                                             ? endpoint.key_info().protection()
                                             : ::corvane::KEY_PROTECTION_UNSPECIFIED)};
  ::corvane::CertType type = endpoint.certificate_info().type();
  // For SSH types the endpoint's own provisioner is for the SSH certificate, while the order that
  // attests the key goes to the attestation authority's.
  std::string provisioner = endpoint.provisioner();
  if (type == ::corvane::SSH_HOST || type == ::corvane::SSH_USER)
    provisioner = endpoint.key_attestation_authority().provisioner();

  auto c = std::make_unique<acmeClient>();
  c->finalizer = std::make_shared<endpoint::finalizer>(att, opts);
  c->deviceAtt = deviceAtt;
  // Nothing is contacted yet: acme::New waits until acmeClient::signer first needs it, so a
  // manager can be built while the CA is away. The lambda captures copies, because endpoint and
  // acmeURL are references that may be gone by then.
  c->newSigner = [deviceAtt, opts, acmeURL,
                  provisioner](const base::Context& ctx) -> base::Result<std::shared_ptr<acme::Signer>> {
    auto solver = std::make_shared<solver::DeviceAttestation>(deviceAtt, opts);
    KLEV_ASSIGN_OR_RETURN(
        std::shared_ptr<acme::Client> client,
        acme::New(ctx, solver, {acme::WithCAURL(acmeURL), acme::WithProvisioner(provisioner)}));
    return std::shared_ptr<acme::Signer>(std::move(client));
  };
  return c;
}

// ---------------------------------------------------------------------------
// Key creation.

base::Context generateSignerContext(const base::Context& ctx,
                                    const std::shared_ptr<platformkms::KMS>& kms,
                                    const slog::Logger& logger) {
  // Each step wraps the context before it and leaves the caller's ctx alone. A null KMS, a KMS
  // without a TPM or a null logger just adds nothing.
  base::Context out = ctx;
  if (kms && kms->TPM()) out = cryptoutil::NewTPMContext(out, kms->TPM());
  if (logger) out = logware::ContextWithLogger(out, logger);
  if (kms) out = cryptoutil::NewKeyManagerContext(out, kms);
  return out;
}

base::Result<generatedSigner> generateSigner(const base::Context& ctx,
                                             const std::shared_ptr<platformkms::KMS>& kms,
                                             const ::corvane::Endpoint& endpoint,
                                             const slog::Logger& logger) {
  ::corvane::KeyFormat format =
      endpoint.has_key_info() ? endpoint.key_info().format() : ::corvane::DEFAULT;
  base::Context kctx = generateSignerContext(ctx, kms, logger);
  KLEV_ASSIGN_OR_RETURN(std::shared_ptr<keys::Signer> s, cryptoutil::CreateSigner(kctx, endpoint));
  // Whether there is a key file is decided by the signer's type, not by the protection asked for.
  // A signer that cannot be marshalled keeps its key in its own store, and privateKey stays empty.
  auto m = std::dynamic_pointer_cast<cryptoutil::SignerMarshaller>(s);
  if (!m) return generatedSigner{.signer = s};
  KLEV_ASSIGN_OR_RETURN(base::SecretBytes pem,
                        m->Marshal(kctx, endpoint.certificate_info().type(), format));
  return generatedSigner{.signer = s, .privateKey = std::move(pem)};
}

// ---------------------------------------------------------------------------
// New.

base::Result<std::shared_ptr<Manager>> New(const base::Context& ctx,
                                           const ::corvane::Endpoint& endpoint,
                                           const ::corvane::CertificateAuthority* ca,
                                           const ::corvane::CertificateAuthority* kaCA,
                                           std::shared_ptr<attester::Attester> att,
                                           std::shared_ptr<platformkms::KMS> kms,
                                           slog::Logger logger,
                                           std::shared_ptr<ReloaderClient> reloader) {
  // The name comes from the management service and becomes a folder that
  // root writes: nothing may climb out of the endpoint directory.
  if (!validEndpointName(endpoint.name()))
    return base::Errorf("error validating endpoint: invalid name %q", endpoint.name());
  // This check and those that follow come before the folder is created, so a refused endpoint
  // leaves no new folder behind.
  if (!ca) return base::New("error validating endpoint: certificate authority cannot be empty");
  KLEV_ASSIGN_OR_RETURN(x509::URL caURL, parseCAURL(ca->url()));

  ::corvane::KeyProtection protection = endpoint.has_key_info()
                                            ? endpoint.key_info().protection()
                                            : ::corvane::KEY_PROTECTION_UNSPECIFIED;
  ::corvane::CertType type = endpoint.has_certificate_info() ? endpoint.certificate_info().type()
                                                             : ::corvane::CERT_TYPE_UNSPECIFIED;
  // These two answers choose the path. Attested X.509 uses ACME without a token; attested SSH uses
  // ACME for the key and a token for the certificate; unattested endpoints use a token alone.
  bool attested = protection == ::corvane::HARDWARE_ATTESTED;
  bool ssh = type == ::corvane::SSH_HOST || type == ::corvane::SSH_USER;

  auto m = std::make_shared<Manager>();
  if (attested) {
    std::string acmeURL = ca->url();
    if (ssh) {
      if (!kaCA)
        return base::New("error validating endpoint: keyAttestationAuthority cannot be empty");
      // Parsed for the check alone: the attestation authority's URL has to be https as well, while
      // the ACME client is given the text as configured.
      KLEV_ASSIGN_OR_RETURN(x509::URL kaURL, parseCAURL(kaCA->url()));
      (void)kaURL;
      acmeURL = kaCA->url();
    }
    KLEV_ASSIGN_OR_RETURN(m->acme, newAcmeClient(endpoint, acmeURL, att));
  }

  // An endpoint without key_info yields protobuf's default instance, whose pub_file is empty, so
  // no presence check is needed.
  const std::string& pubFile = endpoint.key_info().pub_file();
  if (type == ::corvane::X509) {
    if (!endpoint.has_x509_certificate())
      return base::New("error validating endpoint: x509 certificate not found");
    m->x509Details = endpoint.x509_certificate();
    if (!attested)
      m->x5c = x5c::Token{.Issuer = endpoint.provisioner(),
                          .Subject = m->x509Details->common_name(),
                          .Audience = tokenAudience(caURL, "/1.0/sign", endpoint.provisioner())};
    // The request comes from a file if one is configured, else from the reload service. An
    // attested endpoint without a file gets none here, because its key belongs to the attester.
    if (!pubFile.empty()) {
      KLEV_ASSIGN_OR_RETURN(x509::CertificateRequest csr, pemutil::ReadCertificateRequest(pubFile));
      // A request is signed with its own key, so a good signature shows that whoever wrote the
      // file held that key.
      if (base::Error err = csr.CheckSignature())
        return base::Errorf("error validating %q: %w", pubFile, err);
      m->csr = std::move(csr);
    } else if (!attested) {
      if (!reloader)
        return base::New("error validating endpoint: no reload service to create the request");
      KLEV_ASSIGN_OR_RETURN(m->csr, reloaderCertificateRequest(ctx, *reloader, kms.get(), endpoint.id()));
      // Lets refreshReloaderCertificateRequest ask the service again later; a request read from a
      // file must not be replaced that way.
      m->keyCreatedByReloader = true;
    }
  } else if (ssh) {
    if (!endpoint.has_ssh_certificate())
      return base::New("error validating endpoint: ssh certificate not found");
    m->sshDetails = endpoint.ssh_certificate();
    // Set for attested endpoints too, unlike in the X.509 branch: the ACME order certifies the
    // key, but the SSH certificate itself is still requested with a token.
    m->x5c = x5c::Token{.Issuer = endpoint.provisioner(),
                        .Subject = m->sshDetails->key_id(),
                        .Audience = tokenAudience(caURL, "/1.0/ssh/sign", endpoint.provisioner())};
    if (!pubFile.empty()) {
      auto text = base::ReadFile(pubFile);
      if (!text.ok()) return base::Errorf("error reading %q: %w", pubFile, text.error());
      // Begins as an error, so a file of blank lines and comments leaves the loop with this
      // message.
      base::Result<sshutil::PublicKey> key = base::New("no key found");
      std::istringstream lines(*text);
      std::string line;
      // Takes the first line with content and stops there, whether or not it parses. A good key
      // further down does not make up for a bad one above it.
      while (std::getline(lines, line)) {
        std::string_view l = line;
        while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
        // getline removes the newline but leaves the carriage return of a Windows text file.
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        if (l.empty() || l.front() == '#') continue;
        key = sshutil::PublicKey::ParseAuthorizedKey(l);
        break;
      }
      if (!key.ok()) return base::Errorf("error parsing %q: %w", pubFile, key.error());
      m->pub = std::move(key).value();
    } else if (!attested) {
      // The agent makes this key itself, as root: a user's session gets one
      // of its own, so that no user signs with the machine's or another
      // user's. The machine's keep the endpoint's name.
      base::Context kctx = ctx;
      if (std::string owner = reloaderOwnerSID(reloader.get()); !owner.empty()) {
        m->sshKeyName = UserKeyName(endpoint.name(), owner);
        // generateSigner takes no name, so the context carries it. The endpoint itself is not
        // changed, and its folder keeps the plain name.
        kctx = cryptoutil::NewKeyNameContext(ctx, m->sshKeyName);
      }
      KLEV_ASSIGN_OR_RETURN(generatedSigner g, generateSigner(kctx, kms, endpoint, logger));
      // The public half has to be derived before g.signer is moved into the manager.
      auto sshKey = sshutil::NewPublicKey(g.signer->Public());
      if (!sshKey.ok()) return base::Errorf("failed to create ssh key: %w", sshKey.error());
      m->sshKeyMadeByAgent = true;
      m->signer = std::move(g.signer);
      m->privateKey = std::move(g.privateKey);
      m->pub = std::move(sshKey).value();
    }
  } else {
    // An endpoint without certificate_info has CERT_TYPE_UNSPECIFIED and ends here too.
    return base::Errorf("unexpected service type %q", ::corvane::CertType_Name(type));
  }

  // The path and the endpoint have to be set before endpointDir is called, which joins the two.
  // The path is a copy, so a later SetDefaultPath does not move this manager.
  m->defaultPath = DefaultPath();
  m->endpoint = endpoint;
  std::error_code ec;
  fs::path dir = m->endpointDir();
  // With an error_code the call does not throw. For a folder that is already there it returns
  // false without an error, which limits the chmod below to new ones; those need it because the
  // umask applies when they are created.
  bool created = fs::create_directories(dir, ec);
  if (ec) {
    return base::Errorf("error service directory: %w",
                        base::MakeError<base::PathError>("mkdir", dir.string(),
                                                         base::ErrnoErr(ec.value())));
  }
  // A folder that was there keeps its permissions.
  if (created) ::chmod(dir.c_str(), 0755);

  // The host name stands in when klevca has no name for this URL, so that alone does not fail New.
  // fetchRoot later asks for the root under the name chosen here.
  auto authority = klevca::GetAuthorityName(ca->url());
  m->authority = authority.ok() ? *authority : caURL.Hostname();
  // The KMS and the reloader are moved at the end because the branches above still use them; moved
  // any earlier, they would be null there.
  m->kms = std::move(kms);
  m->attest = attested;
  m->usePlatformStore = true;
  m->useReloaderStore = true;
  // A null logger becomes one that discards, so the manager can log without checking for it.
  m->logger = (logger ? logger : logware::Discard()).With("logger", "endpoint");
  m->reloader = std::move(reloader);
  return m;
}

std::string UserKeyName(std::string_view endpoint_name, std::string_view owner_sid) {
  // Endpoint ssh-user with owner S-1-5-21 gives ssh-user@S-1-5-21, so two users of one endpoint
  // get different keys.
  return std::string(endpoint_name) + "@" + std::string(owner_sid);
}

std::string Manager::endpointDir() const { return joinClean(defaultPath, endpoint.name()); }

std::string Manager::stableKeyName() const {
  // Empty when there is no device attester, so an empty result means that no stable name exists.
  auto a = deviceAttester();
  return a ? a->StableEndpointKeyName(endpoint.name(), endpoint.id()) : std::string();
}

base::Result<x509::Certificate> fromOpenSSL(X509* cert) {
  unsigned char* der = nullptr;
  // Because der starts as null, i2d_X509 allocates the buffer and leaves der at its start. The
  // bytes are copied before that buffer is freed, and n is zero or less on failure, when there is
  // nothing to copy.
  int n = i2d_X509(cert, &der);
  if (n <= 0) return base::New("failed encoding the certificate");
  std::vector<uint8_t> bytes(der, der + n);
  OPENSSL_free(der);
  return x509::ParseCertificate(bytes);
}

base::Result<x509::Certificate> Manager::fetchRoot(const base::Context& ctx) const {
  // The shared pointer keeps the OpenSSL object alive while fromOpenSSL encodes and parses it
  // again.
  KLEV_ASSIGN_OR_RETURN(std::shared_ptr<X509> root, klevca::Root(ctx, authority));
  return fromOpenSSL(root.get());
}

// ---------------------------------------------------------------------------
// The default endpoint directory and certificate information.

base::Error SetDefaultPath(const std::string& dir) {
  std::string clean = fs::path(dir).lexically_normal().string();
  // Normalising keeps a trailing slash, so /a/certs/ is cut to /a/certs and both spellings are
  // stored alike. The size check leaves the root directory as it is.
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  struct stat st {};
  if (::stat(clean.c_str(), &st) != 0) {
    // A missing directory is the one failure answered by creating it; others, such as a lack of
    // permission, are reported as they are.
    if (errno != ENOENT) return base::PathErr("stat", clean, errno);
    std::error_code ec;
    fs::create_directories(clean, ec);
    if (ec) return base::PathErr("mkdir", clean, ec.value());
    ::chmod(clean.c_str(), 0755);
  } else if (!S_ISDIR(st.st_mode)) {
    return base::MakeError<base::PathError>("stat", clean, base::New("file is not a directory"));
  }
  // Reached once the directory is known to exist, so a failed call leaves the earlier default in
  // place.
  defaultEndpointDir() = clean;
  return nullptr;
}

std::string DefaultPath() { return defaultEndpointDir(); }

InfoOption WithDefaultPath(std::string dir) {
  return [dir = std::move(dir)](infoOptions& o) { o.defaultPath = dir; };
}

::corvane::CertificateInfo GetCertificateInfo(const ::corvane::Endpoint* endpoint,
                                              const std::vector<InfoOption>& opts) {
  // Starts from the process-wide default and applies the options in order, so the last
  // WithDefaultPath wins.
  infoOptions o{.defaultPath = DefaultPath()};
  for (const auto& opt : opts)
    if (opt) opt(o);
  if (!endpoint || !endpoint->has_certificate_info()) return {};
  ::corvane::CertificateInfo info = endpoint->certificate_info();
  std::string dir = joinClean(o.defaultPath, endpoint->name());
  // A key_uri takes precedence: the key is then in a KMS, and a configured key_file is cleared.
  // Otherwise a configured file is kept, and an empty one gets the default, such as
  // /a/certs/vpn/service.key for vpn under /a/certs.
  auto fillKey = [&](const char* name) {
    if (!info.key_uri().empty()) {
      info.clear_key_file();
    } else if (info.key_file().empty()) {
      info.set_key_file(joinClean(dir, name));
    }
  };
  switch (info.type()) {
    case ::corvane::X509:
      if (info.crt_file().empty()) info.set_crt_file(joinClean(dir, "service.crt"));
      fillKey("service.key");
      if (info.root_file().empty()) info.set_root_file(joinClean(dir, "root_ca.crt"));
      break;
    case ::corvane::SSH_HOST:
    case ::corvane::SSH_USER:
      // Follows OpenSSH's convention, by which the certificate for the key file service is looked
      // for in service-cert.pub. SSH types get no root file.
      if (info.crt_file().empty()) info.set_crt_file(joinClean(dir, "service-cert.pub"));
      fillKey("service");
      break;
    default:
      break;
  }
  return info;
}

bool IsHardwareAttested(const ::corvane::Endpoint* endpoint) {
  // The null check has to come first, as the helper takes a reference.
  return endpoint && endpoint->has_key_info() && klev::corvane::IsHardwareAttested(*endpoint);
}

base::Context NewOfflineContext(const base::Context& ctx) {
  return base::WithValue(ctx, kOfflineKey, true);
}

bool OfflineFromContext(const base::Context& ctx) {
  // The value is a pointer, null when the mark was not set, and the call then counts as online.
  const bool* v = ctx.Value(kOfflineKey);
  return v && *v;
}

base::Context WithCommitGuard(const base::Context& ctx, CommitGuard guard) {
  return base::WithValue(ctx, kCommitGuardKey, std::move(guard));
}

base::Error Commit(const base::Context& ctx) {
  // Has to be asked before files, store or key are changed, since it undoes nothing. Without a
  // guard, or with an empty one, there is no error and the commit goes ahead; a guard's error is
  // passed on unchanged.
  const CommitGuard* guard = ctx.Value(kCommitGuardKey);
  return guard && *guard ? (*guard)() : base::Error();
}

// ---------------------------------------------------------------------------
// Outcomes.

namespace {

void setTimestamp(google::protobuf::Timestamp* ts, const x509::Time& t) {
  ts->set_seconds(t.Unix());
  ts->set_nanos(t.Nanosecond());
}

}  // namespace

::corvane::CertificateReport LifetimeInfo::CertificateReport() const {
  ::corvane::CertificateReport r;
  r.set_type(Type);
  // The serial number may be absent, so it is tested before use and a placeholder text is reported
  // instead.
  r.set_serial_number(SerialNumber ? SerialNumber->String() : "<nil>");
  setTimestamp(r.mutable_not_before(), NotBefore);
  setTimestamp(r.mutable_not_after(), NotAfter);
  return r;
}

base::Result<LifetimeInfo> newLifeTimeInfo(std::shared_ptr<Manager> m,
                                           const sshutil::SSHCertificate& cert) {
  LifetimeInfo info;
  // The type is taken from the certificate itself and not from the endpoint's settings, and a
  // value other than user or host is refused.
  switch (cert.cert_type) {
    case sshutil::CertType::kUser:
      info.Type = ::corvane::SSH_USER;
      break;
    case sshutil::CertType::kHost:
      info.Type = ::corvane::SSH_HOST;
      break;
    default:
      return base::Errorf("unexpected SSH certificate type %d", static_cast<uint64_t>(cert.cert_type));
  }
  // An SSH serial is an unsigned 64-bit number and an X.509 one a big integer. Going through
  // decimal text gives both the same form and keeps the full range.
  info.SerialNumber = x509::BigInt::Parse(std::to_string(cert.serial), 10);
  std::tie(info.NotBefore, info.NotAfter) = sshtime::Bounds(cert);
  info.SSHCertificate = cert;
  info.Service = std::move(m);
  return info;
}

base::Result<LifetimeInfo> newLifeTimeInfo(std::shared_ptr<Manager> m, const Chain& chain) {
  // Has to come first: front() and begin() + 1 below are undefined on an empty chain.
  if (chain.empty()) return base::New("unexpected certificate type: an empty chain");
  LifetimeInfo info;
  info.Type = ::corvane::X509;
  info.Service = std::move(m);
  const x509::Certificate& leaf = chain.front();
  info.SerialNumber = leaf.SerialNumber;
  info.NotBefore = leaf.NotBefore;
  // The lifetime reported is the leaf's alone; an issuer that ends sooner does not shorten it.
  info.NotAfter = leaf.NotAfter;
  info.X509Certificate = leaf;
  // What follows the leaf. For a chain of one, begin() + 1 equals end() and the list is empty.
  info.Issuers.assign(chain.begin() + 1, chain.end());
  return info;
}

}  // namespace klev::endpoint

/*
 * Turns the command line's bootstrap settings into a one-time token, and device facts into the
 * URIs that pick an attester and a key manager. AttesterURI first settles the attestation server's
 * address, then looks for a TPM: with one it describes an attestation key, without one it falls
 * back to the cloud instance or machine id. KMSURI makes the same TPM choice for key storage.
 * GenerateBootstrapToken traces a call to generate, which either uses a given bootstrap
 * certificate or gets one from the CA by a method that the provisioner's type decides.
 * CheckBootstrapTokenSettings shares completeSettings with generate, so both report the same flag
 * first.
 */
#include "internal/cli/internal/command/bootstraptoken/bootstraptoken.h"

#include "internal/platform/cryptoutil/signer.h"
#include "pkg/agent/context.h"
#include "pkg/bootstrap/bootstrap.h"

#include <sys/stat.h>

#include <filesystem>

#include "base/file.h"
#include "base/format.h"
#include "base/secret.h"
#include "crypto/kms/uri/uri.h"
#include "crypto/tpm/available/available.h"
#include "crypto/tpm/tpm.h"
#include "crypto/tlsutil/tls.h"
#include "crypto/x509/url.h"
#include "internal/platform/cryptoutil/signer.h"
#include "internal/platform/keymanager.h"
#include "pkg/agent/context.h"
#include "pkg/bootstrap/bootstrap.h"
#include "pkg/config/config.h"
#include "pkg/endorsementkey/endorsementkey.h"
#include "pkg/klev/klev.h"
#include "pkg/kmsutil/kmsutil.h"
#include "trace/trace.h"
#include "vistrolix/logware/logware.h"
#include "vistrolix/otelware/otelware.h"

#ifndef KLEV_DEFAULT_TEAM_CA_HOST_PATTERN
#define KLEV_DEFAULT_TEAM_CA_HOST_PATTERN ""
#endif

namespace klev::command {

namespace {

namespace fs = std::filesystem;

base::Error required(std::string flag) {
  return base::Error(std::make_shared<flags::RequiredError>(std::move(flag)));
}
base::Error requiredAtLeast(std::vector<std::string> names) {
  return base::Error(std::make_shared<flags::RequiredAtLeastError>(std::move(names)));
}
base::Error incompatible(std::vector<std::string> names) {
  return base::Error(std::make_shared<flags::IncompatibleError>(std::move(names)));
}

// Closes a key on every way out of the generator.
struct closeOnReturn {
  // May be null, and then nothing is closed. This lets the guard be declared before it is known
  // whether there will be a key.
  std::shared_ptr<kmsutil::SignerCloser> s;
  ~closeOnReturn() {
    // A destructor cannot return the error of Close, so it is dropped on purpose.
    if (s) (void)s->Close();
  }
};

// Strips trailing blanks and line ends but keeps leading ones: " pw \r\n" becomes " pw", and a
// text of blanks alone becomes empty.
std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' ||
                        s.back() == '\r' || s.back() == '\v' || s.back() == '\f'))
    s.pop_back();
  return s;
}

// Appends an element to a URL path and resolves dots: "/1.0" and "../x" join to "/1.0/../x", which
// becomes "/x". The strings are joined by hand because fs::path's own "/" operator would let an
// element with a leading slash replace the base.
std::string cleanJoin(const std::string& base, const std::string& element) {
  std::string joined = base;
  if (joined.empty() || joined.back() != '/') joined += "/";
  joined += element;
  std::string out = fs::path(joined).lexically_normal().generic_string();
  // lexically_normal keeps a trailing slash, so "/1.0/acme/" loses it here. The root "/" stays as
  // it is.
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out.empty() || out[0] != '/') out = "/" + out;
  return out;
}

// Fills in the build's defaults and returns the first missing or
// conflicting flag of a token minted without a bootstrap certificate.
base::Error completeSettings(const attester::Attester* att, flags::BootstrapToken& s) {
  // The CA default is built from the team's name, so settings with just a team id must bring their
  // own CA URL.
  if (!s.Team.empty() && s.CAURL.empty()) {
    s.CAURL = DefaultTeamCAURL(s.Team);
    if (s.CAURL.empty())
      return base::New("flag --ca-url is required: this build names no default CA for a team");
  }
  // Without an attester, or with one of a kind that has no default, this stays empty and the check
  // below asks for the flag.
  if (s.Provisioner.empty() && att) s.Provisioner = DefaultProvisioner(att);
  // The order of these checks decides which flag the user is told about first, and the tests pin
  // it.
  if (s.Team.empty() && s.TeamID.empty()) return requiredAtLeast({"team", "team-id"});
  if (s.CAURL.empty()) return required("ca-url");
  if (s.Fingerprint.empty()) return required("fingerprint");
  if (s.Provisioner.empty()) return required("provisioner");
  if (s.APIURL.empty()) return required("api-url");
  // Having neither is accepted here: whether a password is needed depends on the provisioner's
  // type, which generate learns from the CA.
  if (!s.Password.empty() && !s.PasswordFile.empty())
    return incompatible({"password", "password-file"});
  return nullptr;
}

// Takes the settings by value, since completeSettings writes defaults into them.
base::Result<std::string> generate(const base::Context& ctx,
                                   const std::shared_ptr<attester::Attester>& att,
                                   const std::shared_ptr<platformkms::KMS>& kms,
                                   flags::BootstrapToken s) {
  // This path skips completeSettings: the URLs, fingerprint and provisioner go to the client as
  // given, and the password and X5C flags are not read.
  if (!s.Certificate.empty()) {
    auto chain = kmsutil::GetCertificate(s.Certificate);
    if (!chain.ok()) return base::Errorf("error loading bootstrap certificate: %w", chain.error());
    if (chain->empty())
      return base::Errorf("error loading bootstrap certificate: %q holds no certificate",
                          s.Certificate);
    // The same setting names both the chain and its key. The signer is looked up for the first
    // certificate, the one the key must match.
    auto signer = kmsutil::GetSignerForCertificate(s.Certificate, &chain->front());
    if (!signer.ok())
      return base::Errorf("error loading bootstrap certificate signer: %w", signer.error());
    // Locals are destroyed in reverse order, so the key is closed after the token call has
    // returned and the client and certificate below are gone.
    closeOnReturn closer{*signer};
    std::vector<keys::Bytes> der;
    // The chain's order is kept, because TLS expects the leaf first.
    for (const auto& c : *chain) der.push_back(c.Raw);
    auto cert = tlsutil::Certificate::New(std::move(der), *signer);
    if (!cert.ok()) return base::Errorf("error loading bootstrap certificate: %w", cert.error());
    KLEV_ASSIGN_OR_RETURN(auto client, bootstrap::New(s.APIURL, s.CAURL, s.Fingerprint, s.Provisioner));
    return client->Token(ctx, *cert, s.TeamID, s.Team);
  }

  KLEV_TRY(completeSettings(att.get(), s));
  KLEV_ASSIGN_OR_RETURN(auto client, bootstrap::New(s.APIURL, s.CAURL, s.Fingerprint, s.Provisioner));
  KLEV_TRY(client->Bootstrap(ctx));
  // The type of this provisioner selects the options below, so flags that belong to one type can
  // be checked no earlier than here.
  KLEV_ASSIGN_OR_RETURN(auto prov, client->Provisioner(ctx));

  std::vector<bootstrap::TokenOptionPtr> opts;
  if (!s.HostID.empty()) opts.push_back(bootstrap::WithHostID(s.HostID));
  // Declared outside the switch so that the key stays open for the Certificate and Token calls at
  // the end. Inside the case it would be closed at the break.
  closeOnReturn x5cKey;
  switch (prov->GetType()) {
    case provisioner::Type::X5C: {
      if (s.X5CCert.empty()) return required("x5c-cert");
      if (s.X5CKey.empty()) return required("x5c-key");
      auto chain = kmsutil::GetCertificate(s.X5CCert);
      if (!chain.ok()) return base::Errorf("flag --%s is not valid: %w", "x5c-cert", chain.error());
      if (chain->empty())
        return base::Errorf("flag --%s is not valid: %q holds no certificate", "x5c-cert",
                            s.X5CCert);
      auto key = kmsutil::GetSigner(s.X5CKey);
      if (!key.ok()) return base::Errorf("flag --%s is not valid: %w", "x5c-key", key.error());
      // Handed to the guard before anything else can return, and shared with the option that
      // signs.
      x5cKey.s = *key;
      opts.push_back(bootstrap::WithX5C(std::move(*chain), *key));
      break;
    }
    case provisioner::Type::AWS:
    case provisioner::Type::GCP:
    case provisioner::Type::Azure:
    case provisioner::Type::ACME:
      // These types are served by the caller's attester and key manager, so no further flag is
      // asked for.
      opts.push_back(bootstrap::WithAttester(att));
      opts.push_back(bootstrap::WithKMS(kms));
      break;
    case provisioner::Type::JWK: {
      // completeSettings has already refused the case of both being set, so past this check
      // exactly one of them has a value.
      if (s.Password.empty() && s.PasswordFile.empty())
        return requiredAtLeast({"password", "password-file"});
      base::SecretBytes password;
      if (!s.PasswordFile.empty()) {
        KLEV_ASSIGN_OR_RETURN(std::string text, base::ReadFile(s.PasswordFile));
        // Editors and echo leave a newline at the end of a file, which would otherwise become part
        // of the password.
        std::string trimmed = trimRight(text);
        password = base::SecretBytes(std::span<const uint8_t>(
            reinterpret_cast<const uint8_t*>(trimmed.data()), trimmed.size()));
        // The file's text is a secret: wipe the copies.
        OPENSSL_cleanse(text.data(), text.size());
        // Has to follow the construction of password, which reads this buffer. OPENSSL_cleanse is
        // used since a compiler may remove a plain memset on memory that is about to be freed.
        OPENSSL_cleanse(trimmed.data(), trimmed.size());
      } else {
        // A password from the flag is taken as typed, trailing blanks included.
        password = base::SecretBytes(std::span<const uint8_t>(
            reinterpret_cast<const uint8_t*>(s.Password.data()), s.Password.size()));
      }
      opts.push_back(bootstrap::WithPassword(std::move(password)));
      break;
    }
    default:
      return base::Errorf("unsupported provisioner type %s", provisioner::String(prov->GetType()));
  }

  // When the key manager has a TPM, both calls below get a context that carries it. The caller's
  // context is left unchanged.
  base::Context cctx = ctx;
  if (kms) {
    if (auto t = kms->TPM()) cctx = cryptoutil::NewTPMContext(ctx, t);
  }
  // The certificate obtained with the chosen options then stands in for the bootstrap certificate
  // of the first path: it is what the token request is made with.
  auto cert = client->Certificate(cctx, opts);
  if (!cert.ok())
    return base::Errorf("failed generating bootstrapping certificate: %w", cert.error());
  return client->Token(cctx, *cert, s.TeamID, s.Team);
}

// True for whatever exists and is not a directory, so a device or socket passes too. Symbolic
// links are followed, and a failing stat counts as false.
bool isRegularFile(const std::string& path) {
  struct stat sb {};
  return ::stat(path.c_str(), &sb) == 0 && !S_ISDIR(sb.st_mode);
}

// Describes the attestation key as a "kms" URI and adds the fingerprint of the TPM's preferred
// endorsement key. A TPM that cannot be read yields an empty string, not an error, so callers must
// expect one.
std::string tpmAttestationURI(const base::Context& ctx, const slog::Logger& logger,
                              const std::string& attestURL, const std::string& device,
                              const std::string& storage) {
  uri::ValueMap v{{"name", {"klev-agent-ak"}},
                  {"ak", {"true"}},
                  {"key-scope", {"machine"}},
                  {"attestation-ca-url", {attestURL}},
                  {"storage-directory", {storage}}};
  // The attestation CA's root is kept like a CA's, under its own host and
  // port: a CA on the same host never replaces it.
  if (auto authority = klevca::GetAuthorityName(attestURL); authority.ok()) {
    std::string root = klevca::RootFile(*authority);
    // A missing root file is no failure; the entry is just left out.
    if (isRegularFile(root)) v["attestation-ca-root"] = {root};
  }
  if (!device.empty()) v["device"] = {device};

  // The same options go to the check and to the opening, so both concern the same device.
  std::vector<tpm::NewTPMOption> opts;
  if (!device.empty()) opts.push_back(tpm::WithDeviceName(device));
  auto fail = [&](const base::Error& err) {
    // The contract is the empty URI; the warning says why, so that the
    // attester's later failure can be traced.
    logger.WarnContext(ctx, "failed reading the TPM's endorsement keys", "device", device,
                       logware::Error(err));
    return std::string();
  };
  if (auto err = available::Check(opts)) return fail(err);
  auto t = tpm::TPM::New(opts);
  if (!t.ok()) return fail(t.error());
  auto eks = (*t)->GetEKs(ctx);
  if (!eks.ok()) return fail(eks.error());
  auto ek = endorsementkey::GetPreferred(*eks);
  // Reading the keys can succeed and still find none, which is treated like a failed read.
  if (!ek) return fail(base::New("the TPM has no endorsement key"));
  auto fp = ek->FingerprintURI();
  if (!fp.ok()) return fail(fp.error());
  // Set last, after each step that can fail, so a non-empty result carries an endorsement key.
  v["ek"] = std::vector<std::string>{fp->String()};
  return uri::New("kms", v).String();
}

}  // namespace

// Maps the attester's kind, read from its URI, to a provisioner name. A null attester, an
// unreadable URI or an unlisted kind gives an empty name, which makes completeSettings ask for
// --provisioner.
std::string DefaultProvisioner(const attester::Attester* a) {
  if (!a) return "";
  auto t = attester::GetType(a->URI());
  if (!t.ok()) return "";
  switch (*t) {
    case attester::Type::kTPM:
    case attester::Type::kKlev: return "acme-da";
    case attester::Type::kAWS: return "aws-agent";
    case attester::Type::kGCP: return "gcp-agent";
    case attester::Type::kAzure: return "azure-agent";
    default: return "";
  }
}

std::string DefaultTeamCAURL(const std::string& team) {
  std::string pattern = KLEV_DEFAULT_TEAM_CA_HOST_PATTERN;
  if (pattern.empty()) return "";
  std::string host = pattern;
  if (auto at = host.find("%s"); at != std::string::npos) host.replace(at, 2, team);
  return "https://" + host;
}

// Works on a copy, so the defaults filled in do not reach the caller. No error here is not yet a
// promise of a token: the password and X5C flags are checked once the CA has named the
// provisioner's type.
base::Error CheckBootstrapTokenSettings(const attester::Attester* att,
                                        flags::BootstrapToken settings) {
  // A bootstrap certificate is read when a token is minted.
  if (!settings.Certificate.empty()) return nullptr;
  return completeSettings(att, settings);
}

base::Result<std::string> GenerateBootstrapToken(const base::Context& ctx,
                                                 std::shared_ptr<attester::Attester> att,
                                                 std::shared_ptr<platformkms::KMS> kms,
                                                 flags::BootstrapToken settings) {
  auto tracer = otelware::Tracer(trace::GetTracerProvider(), "klev-agent/internal/cli/command",
                                 otelware::kVersion);
  trace::StartOptions so;
  // The minting gets a trace of its own, and the link below ties it to the caller's span.
  so.new_root = true;
  so.links.push_back({trace::SpanContextFromContext(ctx), {}});
  // Read before settings is moved into generate. The password is left out, and no secret should be
  // added, since traces may leave the process.
  so.attributes = {trace::String("flags.certificate", settings.Certificate),
                   trace::String("flags.api-url", settings.APIURL),
                   trace::String("flags.team", settings.Team),
                   trace::String("flags.tpm-device", settings.TPMDevice),
                   trace::String("flags.tpm-storeage-directory", settings.TPMStorageDirectory)};
  if (att) so.attributes.push_back(trace::String("permanentIdentifier", att->PermanentIdentifier()));
  if (kms) so.attributes.push_back(trace::String("kmsURI", kms->URI()));
  auto [sctx, span] = tracer->Start(ctx, "GenerateBootstrapToken", std::move(so));
  auto got = generate(sctx, att, kms, std::move(settings));
  // EndSpan takes a pointer to an error, so success is passed as an empty one.
  base::Error err = got.ok() ? base::Error() : got.error();
  otelware::EndSpan(span, &err);
  return got;
}

// Shared by AttesterURI and KMSURI, so that both URIs name the same directory for the same
// setting.
std::string tpmStorageDirectory(const std::string& setting) {
  if (!setting.empty()) return setting;
  return (fs::path(klevca::BasePath()) / "tpm").string();
}

// Picks the address from one of three sources in turn: none with the IPC bootstrap, the agent's
// configuration if a config file is named, else the flags. With a config file, the URL, slug and
// team flags in s are not consulted.
base::Result<std::string> attestationURL(const base::Context& ctx, const slog::Logger& logger,
                                         const environment::Environment* env,
                                         const flags::AttestationURL& s, const agent::Config& cfg) {
  if (s.IPCBootstrap) return std::string();
  std::string base, element;
  if (!cfg.ConfigFile.empty()) {
    auto actx = agent::Context(ctx, logger, env, cfg);
    if (!actx.ok()) return base::Errorf("failed initializing agent context: %w", actx.error());
    auto conf = config::FromContext(*actx);
    // A full URL in the configuration wins and is returned without a slug appended.
    if (conf && !conf->agent().attestation_url().empty()) {
      KLEV_ASSIGN_OR_RETURN(auto u, x509::URL::Parse(conf->agent().attestation_url()));
      return u.String();
    }
    base = flags::DefaultAttestationCAURL();
    // The slug may be empty here, and the default URL is then used without an extra path element.
    // The flag path below insists on one.
    if (conf) element = conf->agent().attestation_slug();
  } else {
    base = s.AttestationCAURL.empty() ? flags::DefaultAttestationCAURL() : s.AttestationCAURL;
    element = s.AttestationCASlug;
    // Team "blue" without a slug gives "blueattestationca".
    if (element.empty() && !s.Team.empty()) element = base::Sprintf("%sattestationca", s.Team);
    if (element.empty()) return required("attestation-ca-slug");
  }
  if (base.empty()) return required("attestation-ca-url");
  auto u = x509::URL::Parse(base);
  if (!u.ok()) return base::Errorf("failed parsing %q: %w", base, u.error());
  if (!element.empty()) u->Path = cleanJoin(u->Path, element);
  return u->String();
}

// Chooses a cloud URI if either the flag or the instance metadata names the cloud, else a
// machine-id URI. A null env means no facts, and missing facts become empty values instead of
// errors.
base::Result<std::string> cloudOrMachineIDURI(const environment::Environment* env,
                                              const flags::AttesterURI& s) {
  const environment::CloudMetadata* md = env ? env->GetCloudInstanceMetaData() : nullptr;
  const environment::CloudIdentity* id = env ? env->GetCloudInstanceIdentity() : nullptr;
  std::string provider = md ? md->Provider : "";
  std::string instance = md ? md->InstanceID : "";
  // The clouds are tried in the order aws, gcp, azure, and the first match by flag or metadata
  // wins. With the flag alone, the instance id is empty.
  if (s.Cloud == "aws" || provider == environment::kAWS)
    return uri::New("aws", {{"agent-path", {s.AgentPath}}, {"instance-id", {instance}}}).String();
  if (s.Cloud == "gcp" || provider == environment::kGCP)
    return uri::New("gcp", {{"agent-path", {s.AgentPath}}, {"instance-id", {instance}}}).String();
  if (s.Cloud == "azure" || provider == environment::kAzure)
    return uri::New("azure", {{"agent-path", {s.AgentPath}},
                              {"instance-id", {instance}},
                              {"object-id", {environment::GetAzureObjectID(id)}}})
        .String();
  // A cloud that the metadata names but no branch handles is refused, even if an identity token
  // was given.
  if (!provider.empty()) return base::Errorf("cloud provider %q is not currently supported", provider);
  if (s.IdentityToken.empty()) return required("identity-token");
  const environment::Info* info = environment::GetSystemInfo(env);
  // The result contains the identity token, so treat the whole URI as a secret and keep it out of
  // logs.
  return uri::New("machineid", {{"agent-path", {s.AgentPath}},
                                {"machine-id", {info ? info->Facts.UniqueID : ""}},
                                {"ott", {s.IdentityToken}}})
      .String();
}

base::Result<std::string> AttesterURI(const base::Context& ctx, const slog::Logger& logger,
                                      const environment::Environment* env,
                                      const flags::AttesterURI& s, const agent::Config& cfg) {
  // Resolved before the TPM is looked for, so a missing attestation flag is reported on machines
  // without a TPM as well.
  KLEV_ASSIGN_OR_RETURN(std::string attestURL, attestationURL(ctx, logger, env, s.attestationURL, cfg));
  // A machine without a TPM is a normal case here, said below in the log
  // (main keeps the TPM library's own lines off).
  auto [device, kind] = platform::ResolveTPMDevice(s.TPMDevice);
  if (kind == platform::TPMDeviceNone) return cloudOrMachineIDURI(env, s);
  if (kind == platform::TPMDeviceSoftware) logger.InfoContext(ctx, "using software TPM", "device", device);
  return tpmAttestationURI(ctx, logger, attestURL, device, tpmStorageDirectory(s.TPMStorageDirectory));
}

// Makes the same TPM decision as AttesterURI, so keys and attestation land on the same device. The
// URI names a store and no single key; without a TPM it selects the software backend.
base::Result<std::string> KMSURI(const base::Context& ctx, const slog::Logger& logger,
                                 const environment::Environment*, const flags::AttesterURI& s,
                                 const agent::Config&) {
  auto [device, kind] = platform::ResolveTPMDevice(s.TPMDevice);
  if (kind == platform::TPMDeviceNone) return uri::New("kms", {{"backend", {"softkms"}}}).String();
  if (kind == platform::TPMDeviceSoftware) logger.InfoContext(ctx, "using software TPM", "device", device);
  uri::ValueMap v{{"storage-directory", {tpmStorageDirectory(s.TPMStorageDirectory)}}};
  if (!device.empty()) v["device"] = {device};
  return uri::New("kms", v).String();
}

}  // namespace klev::command

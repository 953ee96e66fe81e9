/*
 * Keeps a folder per certificate authority with its root certificate and a small JSON file of
 * defaults, and uses them to call that CA. GetAuthorityName turns a CA URL into the folder's name,
 * and Bootstrap fetches the root by fingerprint and writes both files. Sign, Renew, SSHSign and
 * Provisioner then take only the authority's name and read the URL and root from disk, so they
 * fail until those files exist. The base path is the one piece of shared memory here; the rest is
 * read from the files on each call.
 */
#include "pkg/klev/klev.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/base64.h"
#include "base/file.h"
#include "base/fold.h"
#include "base/format.h"
#include "base/json.h"
#include "base/jsonescape.h"
#include "base/pathclean.h"
#include "crypto/tlsutil/tls.h"
#include "internal/platform/platform.h"
#include "pkg/httputil/httputil.h"

namespace klev::klevca {
namespace {

std::mutex base_path_mutex;
std::string base_path_value;  // guarded by base_path_mutex; "" before Init

std::string EnvValue(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

// KLEV_AGENT_PATH wins over KLEVPATH, and a variable set to empty counts as unset. With neither,
// the platform's state folder is used. The path is worked out before the lock is taken, so the
// lock covers just the assignment.
void Init() {
  std::string path = EnvValue("KLEV_AGENT_PATH");
  if (path.empty()) path = EnvValue("KLEVPATH");
  path = path.empty() ? platform::StateDir() : base::CleanPath(path);
  std::lock_guard lock(base_path_mutex);
  base_path_value = std::move(path);
}

// Works before Init as well, falling back to the state folder without storing it, so a later Init
// still decides.
std::string BasePath() {
  {
    std::lock_guard lock(base_path_mutex);
    if (!base_path_value.empty()) return base_path_value;
  }
  return platform::StateDir();
}

}  // namespace klev::klevca

// --- the authorities -----------------------------------------------------

namespace klev::klevca {
namespace {

using Json = nlohmann::ordered_json;

// The folder Bootstrap writes an authority's files to.
std::string StoreDir(const std::string& authority) {
  // The name is used as a single path component; GetAuthorityName refuses hosts that would break
  // this.
  return base::JoinPath(base::JoinPath(BasePath(), "authorities"), authority);
}

std::string RootIn(const std::string& dir) {
  return base::JoinPath(base::JoinPath(dir, "certs"), "root_ca.crt");
}

std::string DefaultsIn(const std::string& dir) {
  return base::JoinPath(base::JoinPath(dir, "config"), "defaults.json");
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

struct Defaults {
  std::string ca_url, fingerprint, root;
};

// Parsing runs with exceptions off, so broken JSON comes back as a discarded value and becomes an
// error. A missing or null key leaves its field empty, while a value of another type is an error;
// callers that need a field must check for empty, as GetCaURL does.
base::Result<Defaults> ReadDefaults(const std::string& path) {
  KLEV_ASSIGN_OR_RETURN(auto data, base::ReadFile(path));
  Json j = Json::parse(data, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return base::Errorf("error decoding %s: not a JSON object", path);
  Defaults d;
  auto text = [&](const char* key, std::string& out) -> base::Error {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return base::Errorf("error decoding %s: %s is not a text", path, key);
    out = it->get<std::string>();
    return {};
  };
  KLEV_TRY(text("ca-url", d.ca_url));
  KLEV_TRY(text("fingerprint", d.fingerprint));
  KLEV_TRY(text("root", d.root));
  return d;
}

// The host's folder of an authority named with a port, where an earlier
// release kept the files of every CA of that host; "" for a name without
// a port.
std::string HostDir(const std::string& authority) {
  // "ca.test:9000" gives the folder of "ca.test", and "[::1]:9000" that of "::1", the same form
  // GetAuthorityName returns for a host on the default port.
  std::string host;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos || close + 1 >= authority.size()) return "";
    host = authority.substr(1, close - 1);
  } else {
    auto colon = authority.find(':');
    if (colon == std::string::npos) return "";
    host = authority.substr(0, colon);
  }
  return host.empty() ? "" : StoreDir(host);
}

// The folder an authority's files are read from: its own once it holds a
// root, else the host's folder where that one is this authority's.
std::string AuthorityDir(const std::string& authority) {
  // Existence of the root file decides, not of the folder. Once Bootstrap has written an own root,
  // the host's folder is no longer looked at.
  std::string own = StoreDir(authority);
  if (Exists(RootIn(own))) return own;
  std::string host = HostDir(authority);
  if (host.empty() || !Exists(RootIn(host))) return own;
  std::string defaults = DefaultsIn(host);
  // A host folder with a root but no defaults can't be matched to an authority and is accepted as
  // it is.
  if (!Exists(defaults)) return host;
  auto d = ReadDefaults(defaults);
  if (!d.ok()) return own;
  auto name = GetAuthorityName(d->ca_url);
  return name.ok() && base::EqualFoldASCII(*name, authority) ? host : own;
}

base::Result<Defaults> GetDefaults(const std::string& authority) {
  return ReadDefaults(DefaultsFile(authority));
}

// Whether the stored root and defaults differ from what is asked.
bool RequiresBootstrap(const std::string& authority, const std::string& ca_url,
                       const std::string& fingerprint) {
  // Any file that can't be read, here or for the defaults below, means bootstrapping again rather
  // than an error.
  auto data = base::ReadFile(RootFile(authority));
  if (!data.ok()) return true;
  const std::string want = ca::NormalizeFingerprint(fingerprint);
  bool found = false;
  BIO* bio = BIO_new_mem_buf(data->data(), static_cast<int>(data->size()));
  // The root file may hold several PEM blocks, and one matching certificate is enough. Blocks of
  // another type or with PEM headers are passed over; the loop ends at a match or when no further
  // block can be read.
  while (bio && !found) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &der, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0' &&
        ca::RootFingerprint({der, static_cast<size_t>(len)}) == want)
      found = true;
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
  }
  BIO_free(bio);
  // Reading past the last block leaves an entry in OpenSSL's per-thread error queue, which a
  // later, unrelated call could otherwise report as its own.
  ERR_clear_error();
  if (!found) return true;
  auto d = GetDefaults(authority);
  if (!d.ok()) return true;
  return !base::EqualFoldASCII(d->ca_url, ca_url) ||
         ca::NormalizeFingerprint(d->fingerprint) != want;
}

// Creates the folder and its missing parents with mode 0700.
base::Error MakeDirs(const std::string& path) {
  // Grows the path one component at a time: "/a/b" makes "/a", then "/a/b". The search starts
  // after the first character, so the leading slash yields no empty step. EEXIST is accepted,
  // which also covers another process making the same folder at that moment.
  std::string current;
  size_t pos = 0;
  while (pos != std::string::npos) {
    size_t next = path.find('/', pos + 1);
    current = path.substr(0, next);
    pos = next;
    if (current.empty() || current == "/") continue;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST)
      return base::Errorf("mkdir %s: %s", current, std::strerror(errno));
  }
  return {};
}

// Both the URL and the root come from the authority's files, so this fails without defaults. With
// decorated set, the client's transport is wrapped by httpware::RoundTripper; Renew passes false
// because it builds and wraps a transport of its own.
base::Result<std::unique_ptr<ca::Client>> NewCAClient(const std::string& authority,
                                                      bool decorated) {
  KLEV_ASSIGN_OR_RETURN(auto url, GetCaURL(authority));
  std::vector<ca::ClientOption> opts = {ca::WithRootFile(RootFile(authority))};
  if (decorated)
    opts.push_back(ca::WithTransportDecorator(
        [](httpware::TransportPtr t) { return httpware::RoundTripper(std::move(t)); }));
  return ca::Client::New(url, std::move(opts));
}

base::Result<std::shared_ptr<X509>> ToX509(const api::Certificate& c) {
  return tlsutil::ParseCertificateDER(c->Raw);
}

// Prefers the full chain of the reply, skipping null entries. If that leaves nothing, the chain is
// the server certificate followed by the CA's, whichever are present; with none at all it is an
// error, so a returned chain has at least one certificate.
base::Result<Chain> ChainOf(const api::SignResponse& resp) {
  std::vector<api::Certificate> certs;
  if (resp.CertChainPEM) {
    for (const auto& c : *resp.CertChainPEM)
      if (c) certs.push_back(c);
  }
  if (certs.empty()) {
    if (resp.ServerPEM) certs.push_back(resp.ServerPEM);
    if (resp.CaPEM) certs.push_back(resp.CaPEM);
  }
  if (certs.empty()) return base::New("empty certificate chain");
  Chain chain;
  for (const auto& c : certs) {
    KLEV_ASSIGN_OR_RETURN(auto x, ToX509(c));
    chain.push_back(std::move(x));
  }
  return chain;
}

base::Result<provisioner::TimeDuration> ParseTD(const std::string& text) {
  return provisioner::ParseTimeDuration(text);
}

}  // namespace

// Apart from x509::URL::Parse: the name is a folder on disk, so the reading
// stays as lenient as the one the existing folders were named by.
base::Result<std::string> GetAuthorityName(const std::string& ca_url) {
  // Without "://" the host stays empty and the URL is refused below.
  auto pos = ca_url.find("://");
  std::string host, port;
  bool v6 = false;
  if (pos != std::string::npos) {
    host = ca_url.substr(pos + 3);
    host = host.substr(0, host.find_first_of("/?#"));
    if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
    std::string rest;
    if (!host.empty() && host[0] == '[') {
      auto close = host.find(']');
      v6 = true;
      rest = close == std::string::npos ? "" : host.substr(close + 1);
      host = close == std::string::npos ? "" : host.substr(1, close - 1);
    } else if (auto colon = host.find(':'); colon != std::string::npos) {
      rest = host.substr(colon);
      host = host.substr(0, colon);
    }
    if (rest.size() > 1 && rest[0] == ':') port = rest.substr(1);
  }
  if (host.empty()) return base::Errorf("url %q does not have a hostname", ca_url);
  // The host becomes a folder name, and "." or ".." would point at the parent folders instead of a
  // new one.
  if (host.find('/') != std::string::npos || host == "." || host == "..")
    return base::Errorf("url %q does not have a valid hostname", ca_url);
  if (port.empty()) return host;
  // At most five digits also keeps std::stoi within the range of int, so it can't throw here.
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return base::Errorf("url %q does not have a valid port", ca_url);
  const int number = std::stoi(port);
  const std::string_view scheme = std::string_view(ca_url).substr(0, pos);
  if ((base::EqualFoldASCII(scheme, "https") && number == 443) ||
      (base::EqualFoldASCII(scheme, "http") && number == 80))
    return host;
  // The number is printed anew, which drops leading zeros. An IPv6 host gets its brackets back
  // only here, where a port follows; without a port it is returned bare.
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(number);
}

std::string RootFile(const std::string& authority) { return RootIn(AuthorityDir(authority)); }

std::string DefaultsFile(const std::string& authority) {
  return DefaultsIn(AuthorityDir(authority));
}

base::Error Bootstrap(const base::Context& ctx, const std::string& ca_url,
                      const std::string& fingerprint) {
  KLEV_ASSIGN_OR_RETURN(auto authority, GetAuthorityName(ca_url));
  // Nothing is sent or written when the stored files already match, so repeated calls cost only
  // file reads.
  if (!RequiresBootstrap(authority, ca_url, fingerprint)) return {};
  // No stored root is used for this connection, since fetching the root is its purpose; the
  // fingerprint says which root is wanted.
  KLEV_ASSIGN_OR_RETURN(auto client, ca::Client::New(ca_url, {ca::WithInsecure()}));
  KLEV_ASSIGN_OR_RETURN(auto root, client->RootWithContext(ctx, fingerprint));
  // The authority's own folder, even where its files were read from the
  // host's: that folder may hold another service's root.
  const std::string dir = StoreDir(authority);
  KLEV_TRY(MakeDirs(base::JoinPath(dir, "certs")));
  KLEV_TRY(MakeDirs(base::JoinPath(dir, "config")));
  std::string pem = root.RootPEM.MarshalJSON().get<std::string>();
  // The root is written before the defaults. If the second write fails, RequiresBootstrap finds no
  // matching defaults and the next call does the work again.
  KLEV_TRY(base::WriteFileAtomic(RootIn(dir), pem, 0600));
  Json d = Json::object();
  d["ca-url"] = ca_url;
  d["fingerprint"] = fingerprint;
  d["root"] = RootIn(dir);
  return base::WriteFileAtomic(DefaultsIn(dir), base::DumpJSON(d, 2), 0600);
}

base::Error VerifyAuthority(const base::Context& ctx, const std::string& ca_url,
                            const std::string& fingerprint) {
  // The name itself is not needed; the call refuses a URL that Bootstrap could not name a folder
  // for. Unlike Bootstrap, this asks the CA each time and leaves the disk alone.
  KLEV_ASSIGN_OR_RETURN(auto authority, GetAuthorityName(ca_url));
  (void)authority;
  KLEV_ASSIGN_OR_RETURN(auto client, ca::Client::New(ca_url, {ca::WithInsecure()}));
  return client->RootWithContext(ctx, fingerprint).error();
}

base::Result<std::shared_ptr<X509>> LocalRoot(const std::string& authority) {
  auto fail = [&](const base::Error& err) {
    return base::Errorf("error reading root certificate for %q: %w", authority, err);
  };
  auto data = base::ReadFile(RootFile(authority));
  if (!data.ok()) return fail(data.error());
  // The file may be PEM or raw DER, told apart by the PEM marker. From a PEM file with several
  // certificates the first is returned.
  if (data->find("-----BEGIN") != std::string::npos) {
    auto certs = tlsutil::ParseCertificatesPEM(*data);
    if (!certs.ok()) return fail(certs.error());
    return (*certs)[0];
  }
  auto cert = tlsutil::ParseCertificateDER(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data->data()), data->size()));
  if (!cert.ok()) return fail(cert.error());
  return *cert;
}

// Asks the CA for the root by the stored URL and fingerprint, where LocalRoot reads the stored
// file; the answer is not saved.
base::Result<std::shared_ptr<X509>> Root(const base::Context& ctx, const std::string& authority) {
  KLEV_ASSIGN_OR_RETURN(auto d, GetDefaults(authority));
  KLEV_ASSIGN_OR_RETURN(auto client, ca::Client::New(d.ca_url, {ca::WithInsecure()}));
  KLEV_ASSIGN_OR_RETURN(auto root, client->RootWithContext(ctx, d.fingerprint));
  return ToX509(root.RootPEM);
}

base::Result<std::string> GetCaURL(const std::string& authority) {
  KLEV_ASSIGN_OR_RETURN(auto d, GetDefaults(authority));
  if (d.ca_url.empty())
    return base::Errorf("error reading %s: ca-url is empty", DefaultsFile(authority));
  return d.ca_url;
}

base::Result<Chain> Sign(const base::Context& ctx, const std::string& authority,
                         const std::string& csr_pem, const std::string& token,
                         const std::vector<SignOption>& options) {
  api::SignRequest req;
  KLEV_TRY(req.CsrPEM.UnmarshalJSON(api::JSON(csr_pem)));
  req.OTT = token;
  // Options run in order after the CSR and token are set, so a later one overrides an earlier one.
  // The first failure returns before a client is made.
  for (const auto& opt : options) KLEV_TRY(opt(req));
  KLEV_ASSIGN_OR_RETURN(auto client, NewCAClient(authority, true));
  KLEV_ASSIGN_OR_RETURN(auto resp, client->SignWithContext(ctx, req));
  return ChainOf(resp);
}

base::Result<Chain> Renew(const base::Context& ctx, const std::string& authority,
                          const Chain& chain, std::shared_ptr<keys::Signer> signer) {
  KLEV_ASSIGN_OR_RETURN(auto client, NewCAClient(authority, false));
  if (chain.empty()) return base::New("certificate chain is empty");
  std::vector<keys::Bytes> der;
  // The existing chain and its key become the TLS client certificate, so the connection itself
  // shows who renews; no token is sent.
  for (const auto& c : chain) {
    KLEV_ASSIGN_OR_RETURN(auto d, tlsutil::CertificateDER(c.get()));
    der.push_back(std::move(d));
  }
  KLEV_ASSIGN_OR_RETURN(auto cert, tlsutil::Certificate::New(std::move(der), std::move(signer)));
  auto tls = std::make_shared<tlsutil::Config>();
  tls->min_version = tlsutil::kVersionTLS12;
  tls->certificates = {cert};
  // The server is checked against the roots the CA client loaded from the authority's file, not
  // the system's.
  tls->root_cas = client->GetRootCAs();
  // The platform's default transport: neither the tunnel nor the source
  // address applies here.
  httpware::TransportOptions options;
  options.tls = tls;
  options.connect_timeout = std::chrono::seconds(30);
  options.http2 = true;
  options.idle_timeout = std::chrono::seconds(90);
  options.expect_continue_timeout = std::chrono::seconds(1);
  options.response_header_timeout = std::chrono::seconds(30);
  auto transport = httpware::RoundTripper(httpware::NewTransport(std::move(options)));
  KLEV_ASSIGN_OR_RETURN(auto resp, client->RenewWithContext(ctx, transport));
  return ChainOf(resp);
}

base::Result<std::string> SSHSign(const base::Context& ctx, const std::string& authority,
                                  const std::string& public_key, const std::string& cert_type,
                                  const std::string& token,
                                  const std::vector<SSHSignOption>& options) {
  api::SSHSignRequest req;
  // The key's bytes are copied unchanged, with no decoding or check here.
  req.PublicKey.assign(public_key.begin(), public_key.end());
  req.CertType = cert_type;
  req.OTT = token;
  for (const auto& opt : options) KLEV_TRY(opt(req));
  KLEV_ASSIGN_OR_RETURN(auto client, NewCAClient(authority, true));
  KLEV_ASSIGN_OR_RETURN(auto resp, client->SSHSignWithContext(ctx, req));
  if (!resp.Certificate) return base::New("the CA's reply holds no SSH certificate");
  // The result is the base64 of the certificate's wire form alone, without a key type in front or
  // a comment after it.
  KLEV_ASSIGN_OR_RETURN(auto wire, resp.Certificate.Marshal());
  return base::Base64Encode(wire);
}

base::Result<std::shared_ptr<provisioner::Interface>> Provisioner(const base::Context& ctx,
                                                                  const std::string& authority,
                                                                  const std::string& name) {
  KLEV_ASSIGN_OR_RETURN(auto client, NewCAClient(authority, true));
  std::string cursor;
  // A CA that keeps answering a next page ends the loop after many pages.
  for (int page = 0; page < 10000; ++page) {
    KLEV_ASSIGN_OR_RETURN(auto resp, client->ProvisionersWithContext(
                                         ctx, {ca::WithProvisionerCursor(cursor)}));
    // The names are compared exactly, and the first match ends the search without fetching further
    // pages.
    for (const auto& p : resp.Provisioners)
      if (p->GetName() == name) return p;
    // An empty cursor marks the last page, and a repeated one would fetch the same page again;
    // both lead to the not-found error.
    if (resp.NextCursor.empty() || resp.NextCursor == cursor) break;
    cursor = resp.NextCursor;
  }
  return base::Errorf("provisioner %q not found", name);
}

base::Result<HTTPClient> NewHTTPClient(const std::string& authority) {
  // The root is read once, here. A client made before a new Bootstrap keeps the old root, so make
  // a new client to pick up the change.
  auto data = base::ReadFile(RootFile(authority));
  if (!data.ok())
    return base::Errorf("failed to create client for %q: %w", authority, data.error());
  auto pool = std::make_shared<tlsutil::CertPool>();
  pool->AppendCertsFromPEM(*data);  // none: every connection fails verification
  auto tls = std::make_shared<tlsutil::Config>();
  tls->min_version = tlsutil::kVersionTLS12;
  tls->root_cas = pool;
  httpware::TransportOptions options;
  options.tls = tls;
  options.connect_timeout = std::chrono::seconds(30);
  options.http2 = true;
  options.idle_timeout = std::chrono::seconds(90);
  options.expect_continue_timeout = std::chrono::seconds(1);
  options.response_header_timeout = std::chrono::seconds(30);
  options.timeout = HTTPClient::kTimeout;
  // The request id is set in the outermost layer, so httpware's wrapper and the network transport
  // already see it.
  return HTTPClient(
      httputil::RoundTripper(httpware::RoundTripper(httpware::NewTransport(std::move(options)))));
}

base::Result<httpware::Response> HTTPClient::Do(const httpware::Request& in) const {
  httpware::Request req = in;
  // The time limit is derived from the request's own context and put on a copy, so the caller's
  // request keeps its context. The cancel after RoundTrip runs for a failed request too.
  auto [ctx, cancel] = base::WithTimeout(req.ctx, kTimeout);
  req.ctx = ctx;
  auto resp = transport_->RoundTrip(req);
  cancel();
  return resp;
}

// The data is copied into the option, so the caller may change its own afterwards. It is turned
// into JSON when Sign applies the option, and an exception thrown there becomes Sign's error.
SignOption WithTemplateData(const nlohmann::json& data) {
  return [data](api::SignRequest& req) -> base::Error {
    try {
      req.TemplateData = base::DumpJSON(data);
    } catch (const std::exception& e) {
      return base::Errorf("error marshaling template data: %s", base::JSONErrorText(e.what()));
    }
    return {};
  };
}

SignOption WithX509NotAfter(base::Time t) {
  return [t](api::SignRequest& req) -> base::Error {
    req.NotAfter.SetTime(t);
    return {};
  };
}

// The text is parsed when the option is applied, so a bad duration shows up as an error of Sign,
// not here. It sets the same field as WithX509NotAfter; of the two, the later in the list wins.
SignOption WithX509Duration(const std::string& text) {
  return [text](api::SignRequest& req) -> base::Error {
    KLEV_ASSIGN_OR_RETURN(req.NotAfter, ParseTD(text));
    return {};
  };
}

SSHSignOption WithSSHTemplateData(const nlohmann::json& data) {
  return [data](api::SSHSignRequest& req) -> base::Error {
    try {
      req.TemplateData = base::DumpJSON(data);
    } catch (const std::exception& e) {
      return base::Errorf("error marshaling template data: %s", base::JSONErrorText(e.what()));
    }
    return {};
  };
}

SSHSignOption WithSSHValidBefore(base::Time t) {
  return [t](api::SSHSignRequest& req) -> base::Error {
    req.ValidBefore.SetTime(t);
    return {};
  };
}

// Sets the same field as WithSSHValidBefore, so the later of the two wins; a text that can't be
// parsed makes SSHSign fail before it contacts the CA.
SSHSignOption WithSSHDuration(const std::string& text) {
  return [text](api::SSHSignRequest& req) -> base::Error {
    KLEV_ASSIGN_OR_RETURN(req.ValidBefore, ParseTD(text));
    return {};
  };
}

}  // namespace klev::klevca

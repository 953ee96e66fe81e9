#include "crypto/tlsutil/openssl.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <string>

#include "base/format.h"

namespace klev::tlsutil {

namespace {

using ConfigRef = std::shared_ptr<const Config>;

void FreeConfig(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<ConfigRef*>(ptr);
}

int ConfigIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &FreeConfig);
  return index;
}

ConfigRef ContextConfig(SSL* ssl) {
  auto* ref = static_cast<ConfigRef*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ConfigIndex()));
  return ref ? *ref : nullptr;
}

struct X509StackDeleter {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};

// Puts the certificate on the connection: leaf, key and the rest of the
// chain, replacing whatever the context holds.
int UseCertificate(SSL* ssl, const Certificate& cert) {
  std::unique_ptr<STACK_OF(X509), X509StackDeleter> chain(sk_X509_new_null());
  if (!chain) return 0;
  for (size_t i = 1; i < cert.Certificates().size(); ++i)
    sk_X509_push(chain.get(), cert.Certificates()[i].get());
  // The call takes references of its own to the chain's certificates.
  return SSL_use_cert_and_key(ssl, cert.Leaf(), cert.Key(), chain.get(), 1) == 1 ? 1
                                                                                               : 0;
}

CertificateRequestInfo RequestInfo(SSL* ssl) {
  CertificateRequestInfo info;
  info.version = static_cast<uint16_t>(SSL_version(ssl));
  if (const STACK_OF(X509_NAME)* names = SSL_get0_peer_CA_list(ssl)) {
    for (int i = 0; i < sk_X509_NAME_num(names); ++i) {
      unsigned char* der = nullptr;
      int n = i2d_X509_NAME(sk_X509_NAME_value(names, i), &der);
      if (n > 0) info.acceptable_cas.emplace_back(der, der + n);
      OPENSSL_free(der);
    }
  }
  return info;
}

// Runs before the handshake presents a certificate: on a client when the
// server asks for one, on a server for every hello. Returning 0 fails the
// handshake.
int CertCallback(SSL* ssl, void*) {
  ConfigRef config = ContextConfig(ssl);
  if (!config) return 1;
  if (!SSL_is_server(ssl)) {
    auto cert = ClientCertificateFor(*config, RequestInfo(ssl));
    if (!cert.ok()) return 0;
    // No certificate: the server decides whether it goes on without one.
    if (!*cert) return 1;
    return UseCertificate(ssl, **cert);
  }
  ClientHelloInfo hello;
  if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name))
    hello.server_name = name;
  ConfigRef chosen = config;
  if (config->get_config_for_client) {
    auto c = config->get_config_for_client(hello);
    if (!c.ok()) return 0;
    if (*c) chosen = *c;
  }
  auto cert = ServerCertificateFor(*chosen, hello);
  if (!cert.ok() || !*cert) return 0;
  return UseCertificate(ssl, **cert);
}

int MinVersion(const Config& config) {
  return config.min_version == 0 ? TLS1_2_VERSION : config.min_version;
}

struct SSLFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// TLS 1.3 suites are the ones numbered 0x13xx.
bool IsTLS13Suite(uint16_t id) { return (id >> 8) == 0x13; }

// Sets the context's cipher lists from the IANA numbers of the config.
base::Error ApplyCipherSuites(SSL_CTX* ctx, const Config& config) {
  if (config.cipher_suites.empty()) return {};
  // SSL_CIPHER_find needs a connection; it looks the number up in
  // OpenSSL's whole table.
  std::unique_ptr<SSL, SSLFree> ssl(SSL_new(ctx));
  if (!ssl) return base::Errorf("failed creating TLS connection: %s", keys::OpenSSLError());
  std::string tls12, tls13;
  for (uint16_t id : config.cipher_suites) {
    const unsigned char bytes[2] = {static_cast<unsigned char>(id >> 8),
                                    static_cast<unsigned char>(id & 0xff)};
    const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl.get(), bytes);
    if (!cipher) continue;
    std::string& list = IsTLS13Suite(id) ? tls13 : tls12;
    if (!list.empty()) list += ':';
    list += SSL_CIPHER_get_name(cipher);
  }
  ERR_clear_error();
  if (tls12.empty() && tls13.empty())
    return base::New("no usable cipher suite in the TLS configuration");
  if (!tls12.empty()) {
    if (SSL_CTX_set_cipher_list(ctx, tls12.c_str()) != 1)
      return base::Errorf("no usable TLS 1.2 cipher suite in %q: %s", tls12,
                          keys::OpenSSLError());
  } else {
    // Only TLS 1.3 suites: TLS 1.2 has nothing to offer.
    if (SSL_CTX_get_max_proto_version(ctx) != 0 &&
        SSL_CTX_get_max_proto_version(ctx) < TLS1_3_VERSION)
      return base::New("no usable cipher suite in the TLS configuration for TLS 1.2");
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1)
      return base::Errorf("failed setting minimum TLS version: %s", keys::OpenSSLError());
  }
  if (!tls13.empty() && SSL_CTX_set_ciphersuites(ctx, tls13.c_str()) != 1)
    return base::Errorf("no usable TLS 1.3 cipher suite in %q: %s", tls13, keys::OpenSSLError());
  return {};
}

void ApplyRenegotiation(SSL_CTX* ctx, Renegotiation mode) {
  // The legacy, insecure forms stay off in both modes.
  SSL_CTX_clear_options(ctx, SSL_OP_ALLOW_UNSAFE_LEGACY_RENEGOTIATION | SSL_OP_LEGACY_SERVER_CONNECT);
  if (mode == Renegotiation::kNever)
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  else
    SSL_CTX_clear_options(ctx, SSL_OP_NO_RENEGOTIATION);
}

}  // namespace

base::Error ConfigureContext(SSL_CTX* ctx, std::shared_ptr<const Config> config, Role role) {
  if (!ctx) return base::New("TLS context must not be empty");
  if (!config) return base::New("TLS configuration must not be empty");
  if (SSL_CTX_set_min_proto_version(ctx, MinVersion(*config)) != 1)
    return base::Errorf("failed setting minimum TLS version %#04x: %s", config->min_version,
                        keys::OpenSSLError());
  if (SSL_CTX_set_max_proto_version(ctx, config->max_version) != 1)
    return base::Errorf("failed setting maximum TLS version %#04x: %s", config->max_version,
                        keys::OpenSSLError());
  if (config->max_version != 0 && config->max_version < MinVersion(*config))
    return base::Errorf("maximum TLS version %#04x is below the minimum %#04x",
                        config->max_version, MinVersion(*config));
  KLEV_TRY(ApplyCipherSuites(ctx, *config));
  ApplyRenegotiation(ctx, config->renegotiation);
  if (role == Role::kClient) {
    if (config->root_cas) {
      X509_STORE* store = X509_STORE_new();
      if (!store)
        return base::Errorf("failed creating certificate store: %s", keys::OpenSSLError());
      for (const auto& root : config->root_cas->Certs()) {
        if (X509_STORE_add_cert(store, root.get()) != 1) {
          X509_STORE_free(store);
          return base::Errorf("failed adding root certificate: %s", keys::OpenSSLError());
        }
      }
      SSL_CTX_set_cert_store(ctx, store);  // takes ownership
    } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return base::Errorf("failed loading the system's root certificates: %s",
                          keys::OpenSSLError());
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  auto* old = static_cast<ConfigRef*>(SSL_CTX_get_ex_data(ctx, ConfigIndex()));
  auto* ref = new ConfigRef(std::move(config));
  if (SSL_CTX_set_ex_data(ctx, ConfigIndex(), ref) != 1) {
    delete ref;
    return base::Errorf("failed attaching TLS configuration: %s", keys::OpenSSLError());
  }
  delete old;
  SSL_CTX_set_cert_cb(ctx, &CertCallback, nullptr);
  return {};
}

base::Result<SSLCtxPtr> NewClientContext(std::shared_ptr<const Config> config) {
  SSLCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return base::Errorf("failed creating TLS context: %s", keys::OpenSSLError());
  KLEV_TRY(ConfigureContext(ctx.get(), std::move(config), Role::kClient));
  return ctx;
}

base::Result<SSLCtxPtr> NewServerContext(std::shared_ptr<const Config> config) {
  SSLCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return base::Errorf("failed creating TLS context: %s", keys::OpenSSLError());
  KLEV_TRY(ConfigureContext(ctx.get(), std::move(config), Role::kServer));
  return ctx;
}

base::Error PrepareClient(SSL* ssl, const Config& config, std::string_view host) {
  std::string name(config.server_name.empty() ? host : std::string_view(config.server_name));
  if (name.empty()) return base::New("TLS server name must not be empty");
  unsigned char addr[16];
  const bool is_ip =
      inet_pton(AF_INET, name.c_str(), addr) == 1 || inet_pton(AF_INET6, name.c_str(), addr) == 1;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (is_ip) {
    // Addresses are not sent as SNI; they are checked against IP SANs.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1)
      return base::Errorf("failed setting TLS server address %q: %s", name, keys::OpenSSLError());
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1)
    return base::Errorf("failed setting TLS server name %q: %s", name, keys::OpenSSLError());
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, name.c_str()) != 1)
    return base::Errorf("failed setting TLS server name %q: %s", name, keys::OpenSSLError());
  return {};
}

}  // namespace klev::tlsutil

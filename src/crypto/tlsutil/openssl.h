// OpenSSL contexts from a TLS configuration.
//
// The context keeps the configuration and asks it for the certificate on
// every handshake (the certificate callback), so a context built once from
// a Renewer's configuration presents each renewed certificate on the next
// handshake without being rebuilt. Roots, the minimum version and peer
// verification are taken when the context is configured.
//
//   auto ctx = tlsutil::NewClientContext(renewer->GetConfig());
//   SSL* ssl = SSL_new(ctx->get());
//   tlsutil::PrepareClient(ssl, *renewer->GetConfig(), "corvane.example");
//
// For libcurl, ConfigureContext fits CURLOPT_SSL_CTX_FUNCTION.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string_view>

#include "base/result.h"
#include "crypto/tlsutil/tls.h"

namespace klev::tlsutil {

struct SSLCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SSLCtxPtr = std::unique_ptr<SSL_CTX, SSLCtxDeleter>;

enum class Role { kClient, kServer };

// Sets the minimum version, the roots that verify the peer (a client
// verifies the server; a server asks nothing of its clients) and the
// certificate callback. The context keeps the configuration until it is
// freed or configured again.
base::Error ConfigureContext(SSL_CTX* ctx, std::shared_ptr<const Config> config, Role role);

base::Result<SSLCtxPtr> NewClientContext(std::shared_ptr<const Config> config);
base::Result<SSLCtxPtr> NewServerContext(std::shared_ptr<const Config> config);

// Per connection, client side: sends the server name (the configuration's
// when set, else host) as SNI and checks the server's certificate against
// it.
base::Error PrepareClient(SSL* ssl, const Config& config, std::string_view host);

}  // namespace klev::tlsutil

// Test peers of the token-checking kinds: a local identity provider
// (configuration document and key set on 127.0.0.1, with a chosen
// Cache-Control, failures on demand and a request counter) and tokens
// minted by PyJWT with keys that python3-cryptography makes; and what the
// kinds' tests share: a CA configuration, the status of an error and the
// rendering of template options.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "certificates/authority/provisioner/claims_testing.h"
#include "certificates/authority/provisioner/provisioner.h"
#include "certificates/authority/provisioner/sign_options.h"
#include "certificates/authority/provisioner/sign_ssh_options.h"
#include "certificates/errs/errors.h"
#include "crypto/pemutil/testing.h"

namespace klev::provisioner::idptest {

using nlohmann::json;

class IdentityProvider {
 public:
  IdentityProvider() {
    srv_.Get(R"((.*)/\.well-known/openid-configuration)",
             [this](const httplib::Request& req, httplib::Response& res) {
               std::lock_guard lock(mu_);
               configPaths.push_back(req.path);
               if (configStatus != 200) {
                 res.status = configStatus;
                 return;
               }
               json doc = configDocument.is_null()
                              ? json{{"issuer", issuer}, {"jwks_uri", URL() + "/jwks"},
                                     {"authorization_endpoint", URL() + "/authorize"}}
                              : configDocument;
               res.set_content(doc.dump(), "application/json");
             });
    srv_.Get("/jwks", [this](const httplib::Request&, httplib::Response& res) {
      ++jwksRequests;
      if (jwksDelay.count() > 0) std::this_thread::sleep_for(jwksDelay);
      std::lock_guard lock(mu_);
      res.status = jwksStatus;
      if (!cacheControl.empty()) res.set_header("Cache-Control", cacheControl);
      res.set_content(jwksBody.empty() ? jwks.dump() : jwksBody, "application/json");
    });
    srv_.new_task_queue = [] { return new httplib::ThreadPool(8); };
    // One request a connection: a later server on the same port never meets
    // a client's pooled connection to this one.
    srv_.set_keep_alive_max_count(1);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~IdentityProvider() {
    srv_.stop();
    thread_.join();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Each member is read under the lock by the handlers.
  void Set(const std::function<void(IdentityProvider&)>& f) {
    std::lock_guard lock(mu_);
    f(*this);
  }
  std::vector<std::string> ConfigPaths() {
    std::lock_guard lock(mu_);
    return configPaths;
  }

  std::string issuer;
  json configDocument;  // null: issuer and jwks_uri of this server
  int configStatus = 200;
  json jwks = json{{"keys", json::array()}};
  std::string jwksBody;  // when set, served instead of jwks
  int jwksStatus = 200;
  std::string cacheControl;
  std::chrono::milliseconds jwksDelay{0};
  std::atomic<int> jwksRequests{0};
  std::vector<std::string> configPaths;

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
};

// Keys made and tokens signed in one run of Python.
//   spec = {"keys": [{"name": "a", "kid": "1", "kty": "RSA"|"EC"|"oct"}],
//   (an "oct" key takes "secret" text or "secret_b64" bytes)
//           "tokens": [{"key": "a", "alg": "RS256", "claims": {...},
//                       "headers": {...}}]}
// gives {"jwks": {"keys": [public JWKs in order]}, "tokens": [...]}.
inline constexpr char kMintScript[] = R"PY(
import base64, json, sys, jwt
from cryptography.hazmat.primitives.asymmetric import rsa, ec
from jwt.algorithms import RSAAlgorithm
spec = json.load(open(sys.argv[1]))
keys, jwks = {}, []
for k in spec.get("keys", []):
    if k["kty"] == "RSA":
        priv = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        pub = json.loads(RSAAlgorithm.to_jwk(priv.public_key()))
    elif k["kty"] == "EC":
        # Coordinates at their full length, as RFC 7518 wants them (this
        # PyJWT drops leading zero bytes).
        priv = ec.generate_private_key(ec.SECP256R1())
        n = priv.public_key().public_numbers()
        b64 = lambda i: jwt.utils.base64url_encode(i.to_bytes(32, "big")).decode()
        pub = {"kty": "EC", "crv": "P-256", "x": b64(n.x), "y": b64(n.y)}
    elif "secret_b64" in k:
        priv = base64.b64decode(k["secret_b64"])
        pub = {"kty": "oct", "k": jwt.utils.base64url_encode(priv).decode()}
    else:
        priv = k["secret"].encode()
        pub = {"kty": "oct", "k": jwt.utils.base64url_encode(priv).decode()}
    if k.get("kid") is not None:
        pub["kid"] = k["kid"]
    pub.update(k.get("extra", {}))
    keys[k["name"]] = priv
    jwks.append(pub)
tokens = []
for t in spec.get("tokens", []):
    tokens.append(jwt.encode(t["claims"], keys[t["key"]], algorithm=t.get("alg", "RS256"),
                             headers=t.get("headers")))
json.dump({"jwks": {"keys": jwks}, "tokens": tokens}, open(sys.argv[2], "w"))
)PY";

inline json Mint(const json& spec) {
  pemutil::peer::TempDir dir;
  pemutil::peer::Spit(dir.Path("mint.py"), kMintScript);
  pemutil::peer::Spit(dir.Path("spec.json"), spec.dump());
  auto r = pemutil::peer::Sh(std::string(pemutil::peer::kPython) + " " + dir.Path("mint.py") +
                             " " + dir.Path("spec.json") + " " + dir.Path("out.json"));
  EXPECT_EQ(r.code, 0) << r.out;
  json out = json::parse(pemutil::peer::Slurp(dir.Path("out.json")), nullptr, false);
  EXPECT_FALSE(out.is_discarded()) << r.out;
  return out;
}

// Global claims with every member set, the SSH CA on or off, and the sign
// audience of a CA at https://ca.example.com.
inline Config TestConfig(bool sshCA = true) {
  Config c;
  c.Claims = TestGlobalClaims(sshCA);
  c.Audiences.Sign = {"https://ca.example.com/1.0/sign"};
  return c;
}

// The HTTP status of a CA error; 0 for a plain error.
inline int Status(const base::Error& err) {
  auto* e = base::As<errs::Error>(err);
  return e ? e->StatusCode() : 0;
}

template <class T>
const T* As(const SignOptionPtr& o) {
  return dynamic_cast<const T*>(o.get());
}

// The certificate that X.509 template options render for a request.
inline json Render(const SignOptionPtr& opt, x509::CertificateRequest cr) {
  auto* t = As<CertificateOptions>(opt);
  if (!t) return nullptr;
  x509util::Options out;
  for (const auto& fn : t->Options(SignOptions{}))
    if (auto err = fn(cr, out)) return err.Message();
  return out.CertBuffer ? json::parse(*out.CertBuffer, nullptr, false) : json();
}

// The certificate that SSH template options render for a request.
inline json RenderSSH(const SignOptionPtr& opt, const sshutil::CertificateRequest& cr) {
  auto* t = As<SSHCertificateOptions>(opt);
  if (!t) return nullptr;
  sshutil::Options out;
  for (const auto& fn : t->Options(SignSSHOptions{}))
    if (auto err = fn(cr, out)) return err.Message();
  return json::parse(out.cert_buffer, nullptr, false);
}

inline int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace klev::provisioner::idptest

// The runtime, authority and endpoint checks, and the signature rules the
// sign and certificate-store checks share.
#include <openssl/evp.h>

// Before the AgentIPC headers: their own names are of the outer corvane.
#include "pkg/endpoint/endpoint.h"
#include "pkg/klev/klev.h"

#include "base/base64.h"
#include "base/file.h"
#include "base/format.h"
#include "crypto/pemutil/pemutil.h"
#include "crypto/sshutil/certificate.h"
#include "internal/cli/internal/command/doctor/doctor.h"
#include "internal/cli/internal/command/doctor/internal.h"
#include "internal/cli/internal/command/rpc.h"
#include "internal/platform/preflight/preflight.h"
#include "internal/sshtime/sshtime.h"
#include "pkg/ipc/ipc.h"

namespace klev::doctor {
namespace {

// Bounds one authority, not the whole check: three authorities that each answer after 9 seconds
// pass, and the check takes about 27 seconds.
constexpr auto kAuthorityLimit = std::chrono::seconds(10);

// Runs one unary RPC through a pointer to a client method and turns the gRPC status into a
// base::Error. Req and Resp are deduced from that pointer, so a request that does not match the
// method does not compile. The answer is written through resp, and the caller should read it only
// when no error comes back.
template <class Req, class Resp>
base::Error call(const base::Context& ctx,
                 grpc::Status (corvane::AgentIPCClient::*method)(grpc::ClientContext*, const Req&,
                                                                 Resp*),
                 corvane::AgentIPCClient& client, const Req& req, Resp* resp) {
  // A grpc::ClientContext may serve a single RPC, so the context is built here for one call and
  // not shared between calls.
  command::CallContext cc(ctx);
  grpc::Status s = (client.*method)(cc.get(), req, resp);
  return command::FromStatus(s, ctx);
}

// Turns the bytes of the file into text for the SSH certificate parser. A read error goes back
// unchanged, so a caller that wants the endpoint's name in the message has to add it.
base::Result<std::string> readFile(const std::string& path) {
  KLEV_ASSIGN_OR_RETURN(auto data, base::ReadFile(path));
  return std::string(data.begin(), data.end());
}

}  // namespace

// The four fixed names are spelled as Go types. Another kind of key falls through to OpenSSL's
// short name for its base id, and a key without a handle gives "<nil>", so messages about
// unsupported keys have a name to show too.
std::string keyTypeName(const keys::PublicKey& key) {
  switch (key.Type()) {
    case keys::KeyType::kRSA: return "*rsa.PublicKey";
    case keys::KeyType::kECDSA: return "*ecdsa.PublicKey";
    case keys::KeyType::kEd25519: return "ed25519.PublicKey";
    case keys::KeyType::kX25519: return "*ecdh.PublicKey";
    default: break;
  }
  if (key.get()) return OBJ_nid2sn(EVP_PKEY_get_base_id(key.get()));
  return "<nil>";
}

// Opens a client of its own for the one request, so a check that calls it sees the configuration
// as the agent reports it at that moment.
base::Result<::corvane::Configuration> getConfig(const base::Context& ctx, const std::string& ipc) {
  KLEV_ASSIGN_OR_RETURN(auto client, ipc::NewClient(ipc));
  ::corvane::Configuration config;
  KLEV_TRY(call(ctx, &corvane::AgentIPCClient::GetConfiguration, *client,
                ::corvane::GetConfigurationRequest(), &config));
  return config;
}

// Filters the endpoints by the local state and keeps their order. The pointers lead into config,
// so the caller must keep that object alive and unchanged while it uses the list.
std::vector<const ::corvane::Endpoint*> consideredEndpoints(const ::corvane::Configuration& config,
                                                            const state::State& st) {
  std::vector<const ::corvane::Endpoint*> out;
  // A stopped state yields an empty list, so the loops in the renew, certificate and sign checks
  // have nothing to do and those checks succeed.
  if (st.IsStopped) return out;
  for (const auto& e : config.endpoints())
    if (!st.IsEndpointDisabled(e.id())) out.push_back(&e);
  return out;
}

// Picks the hash that goes with the key: for ECDSA it follows the curve, so P-384 gives SHA-384,
// while RSA takes SHA-256 whatever the key size. kNone for Ed25519 means the message is passed on
// unhashed. The signer and the verifier must agree on this choice, or a good signature is
// rejected.
base::Result<keys::Hash> signatureOptions(const keys::PublicKey& key) {
  switch (key.Type()) {
    case keys::KeyType::kECDSA: {
      std::string curve = key.Curve();
      if (curve == "P-256") return keys::Hash::kSHA256;
      if (curve == "P-384") return keys::Hash::kSHA384;
      if (curve == "P-521") return keys::Hash::kSHA512;
      // The group name is wanted for the error text alone. If OpenSSL reports none, len stays 0
      // and the name comes out empty.
      char name[80] = {};
      size_t len = 0;
      EVP_PKEY_get_utf8_string_param(key.get(), "group", name, sizeof name, &len);
      return base::Errorf("elliptic curve %s is not supported", std::string(name, len));
    }
    case keys::KeyType::kRSA: return keys::Hash::kSHA256;
    case keys::KeyType::kEd25519: return keys::Hash::kNone;
    default: return base::Errorf("key type %s is not supported", keyTypeName(key));
  }
}

// Prepares the bytes that Verify expects: a digest for ECDSA and RSA, or a copy of the whole
// message for Ed25519, which does its own hashing inside the algorithm.
base::Result<std::vector<uint8_t>> signatureMessage(keys::Hash hash,
                                                    std::span<const uint8_t> message) {
  if (hash == keys::Hash::kNone) return std::vector<uint8_t>(message.begin(), message.end());
  return keys::Digest(hash, message);
}

// Chooses the hash, prepares the data and lets the key check the signature; an empty error means
// it verified. Verify reports failure as a non-empty error, hence the positive test on its result.
// An X25519 key or an unlisted curve is already turned away by signatureOptions, before any
// hashing.
base::Error verifySignature(const keys::PublicKey& key, std::span<const uint8_t> message,
                            std::span<const uint8_t> signature) {
  KLEV_ASSIGN_OR_RETURN(auto hash, signatureOptions(key));
  KLEV_ASSIGN_OR_RETURN(auto data, signatureMessage(hash, message));
  switch (key.Type()) {
    case keys::KeyType::kECDSA:
      if (key.Verify(data, signature, {.hash = hash}))
        return base::New("ECDSA signature verification failed");
      return {};
    case keys::KeyType::kRSA:
      // PKCS #1 v1.5 only: a PSS signature fails here.
      if (auto err = key.Verify(data, signature, {.hash = hash}))
        return base::Errorf("RSA signature verification failed: %w", err);
      return {};
    case keys::KeyType::kEd25519:
      if (key.Verify(data, signature, {.hash = keys::Hash::kNone}))
        return base::New("Ed25519 signature verification failed");
      return {};
    // Not reached while signatureOptions accepts the same three key types; a type added there
    // needs a case here as well.
    default: return base::Errorf("key type %s is not supported", keyTypeName(key));
  }
}

// Takes the public key from the certificate file on disk, so a signature checked with it also
// shows that the certificate belongs to the agent's private key. X.509 and SSH certificates go
// through different parsers but end in the same keys::PublicKey, and the errors name the endpoint.
base::Result<keys::PublicKey> endpointPublicKey(const ::corvane::Endpoint& e) {
  const auto& info = e.certificate_info();
  switch (info.type()) {
    case ::corvane::X509: {
      auto bundle = pemutil::ReadCertificateBundle(info.crt_file());
      if (!bundle.ok())
        return base::Errorf("failed reading the certificate for %q: %w", e.name(), bundle.error());
      if (bundle->empty())
        return base::Errorf("failed reading the certificate for %q: %w", e.name(),
                            base::New("no certificate found"));
      // The endpoint's own certificate is expected first in the bundle; the ones after it are not
      // looked at.
      return bundle->front().PublicKey;
    }
    case ::corvane::SSH_HOST:
    case ::corvane::SSH_USER: {
      auto content = readFile(info.crt_file());
      if (!content.ok())
        return base::Errorf("failed reading the certificate for %q: %w", e.name(), content.error());
      auto cert = sshutil::ParseCertificateLine(*content);
      if (!cert.ok())
        return base::Errorf("failed parsing the certificate for %q: %w", e.name(), cert.error());
      // Parsing can succeed and still give a null certificate, when the line holds a plain SSH
      // key. The test must come before the key is read through the pointer below.
      if (!*cert) return base::Errorf("ssh key for %q is not a certificate", e.name());
      auto key = sshutil::CryptoPublicKey((*cert)->key);
      if (!key.ok())
        return base::Errorf("ssh key type %s for %q cannot be verified against",
                            (*cert)->key.type, e.name());
      return *key;
    }
    default:
      return base::Errorf("unexpected certificate type %q for %q",
                          ::corvane::CertType_Name(info.type()), e.name());
  }
}

// Runs the platform checks and gathers their failures, one per line, so that one run shows them
// all. fn and detail share the slot through a shared_ptr, which keeps them on the same string when
// the check object is copied. Until fn has stored a TPM description, detail returns an empty text.
check newPreflightCheck(const std::string& tpmDevice) {
  auto slot = std::make_shared<std::string>();
  return {.name = "Check runtime requirements",
          .key = "preflight",
          .fn =
              [tpmDevice, slot](const base::Context& ctx) -> base::Error {
                std::string lines;
                for (const auto& r : preflight::Check(ctx, {preflight::WithTPMDevice(tpmDevice)})) {
                  // The error is tested first, so a failed TPM check adds its message and leaves
                  // the slot as it was.
                  if (r.Error()) {
                    if (!lines.empty()) lines += "\n";
                    lines += r.Error().Message();
                  } else if (r.Name() == preflight::kTPMCheck) {
                    *slot = r.Description();
                  }
                }
                if (!lines.empty()) return base::New(lines);
                return {};
              },
          .detail = [slot](const base::Context&) { return *slot; }};
}

// Asks for the configuration and verifies its authorities in turn, stopping at the first that
// fails. A configuration without authorities passes.
check newAuthoritiesCheck(const std::string& ipc) {
  return {.name = "Verify certificate authorities",
          .key = "authorities",
          .fn = [ipc](const base::Context& ctx) -> base::Error {
            KLEV_ASSIGN_OR_RETURN(auto config, getConfig(ctx, ipc));
            for (const auto& ca : config.certificate_authorities()) {
              auto [limited, cancel] = base::WithTimeout(ctx, kAuthorityLimit);
              base::Error err = klevca::VerifyAuthority(limited, ca.url(), ca.fingerprint());
              // Cancelled before err is examined, so the timeout is released on the failing path
              // as well.
              cancel();
              if (err) return base::Errorf("failed verifying authority %q: %w", ca.url(), err);
            }
            return {};
          }};
}

// Renews the considered endpoints one by one over a single client. The first failure ends the run,
// and endpoints handled before it stay renewed. The state is copied into fn, so later changes to
// the caller's object are not seen.
check newRenewCertificateCheck(const std::string& ipc, const state::State& st, bool enabled) {
  return {.name = "Renew endpoint certificates",
          .key = "renew",
          .fn =
              [ipc, st](const base::Context& ctx) -> base::Error {
                KLEV_ASSIGN_OR_RETURN(auto config, getConfig(ctx, ipc));
                KLEV_ASSIGN_OR_RETURN(auto client, ipc::NewClient(ipc));
                for (const auto* e : consideredEndpoints(config, st)) {
                  ::corvane::RenewEndpointRequest req;
                  req.set_endpoint_id(e->id());
                  ::corvane::RenewEndpointResponse resp;
                  KLEV_TRY(call(ctx, &corvane::AgentIPCClient::RenewEndpoint, *client, req, &resp));
                }
                return {};
              },
          .disabled = [enabled] { return !enabled; }};
}

// Compares the validity period of the certificate files with the system clock, in whole Unix
// seconds. The first unreadable or invalid certificate ends the check.
check newCertificateCheck(const std::string& ipc, const state::State& st) {
  return {.name = "Verify issued certificates",
          .key = "certificates",
          .fn = [ipc, st](const base::Context& ctx) -> base::Error {
            KLEV_ASSIGN_OR_RETURN(auto config, getConfig(ctx, ipc));
            int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
            for (const auto* e : consideredEndpoints(config, st)) {
              const auto& info = e->certificate_info();
              int64_t notBefore = 0;
              // Left empty when the certificate has no end, which skips the upper test below.
              std::optional<int64_t> notAfter;
              switch (info.type()) {
                case ::corvane::X509: {
                  KLEV_ASSIGN_OR_RETURN(auto bundle, pemutil::ReadCertificateBundle(info.crt_file()));
                  if (bundle.empty()) return base::New("no certificate found");
                  notBefore = bundle.front().NotBefore.Unix();
                  notAfter = bundle.front().NotAfter.Unix();
                  break;
                }
                case ::corvane::SSH_HOST:
                case ::corvane::SSH_USER: {
                  KLEV_ASSIGN_OR_RETURN(auto content, readFile(info.crt_file()));
                  KLEV_ASSIGN_OR_RETURN(auto cert, sshutil::ParseCertificateLine(content));
                  if (!cert)
                    return base::Errorf("ssh key for '%s' is not a certificate", e->name());
                  // Bounds gives the start of validity first, so after is the lower limit and
                  // before the upper one.
                  auto [after, before] = sshtime::Bounds(*cert);
                  notBefore = after.Unix();
                  // Past the last second of 9999 the certificate never ends.
                  if (cert->valid_before <= sshtime::kMaxUnixSeconds) notAfter = before.Unix();
                  break;
                }
                // Inside the switch, continue goes on to the next endpoint, so other certificate
                // types are skipped without a failure.
                default: continue;
              }
              // Both limits are inclusive: with an end of 1000, a clock at 1000 passes and one at
              // 1001 fails.
              if (now < notBefore || (notAfter && now > *notAfter))
                return base::Errorf("certificate for '%s' not valid", e->name());
            }
            return {};
          }};
}

// Has the agent sign a fixed text with the keys of hardware-attested endpoints, then verifies the
// result in this process against the key in the endpoint's certificate. A certificate file that
// does not match the key therefore fails here even when signing itself worked.
check newSignCheck(const std::string& ipc, const state::State& st) {
  return {.name = "Sign with endpoint keys",
          .key = "sign",
          .fn = [ipc, st](const base::Context& ctx) -> base::Error {
            KLEV_ASSIGN_OR_RETURN(auto config, getConfig(ctx, ipc));
            KLEV_ASSIGN_OR_RETURN(auto client, ipc::NewClient(ipc));
            // The string must outlive message, which merely points into it. The same 12 bytes are
            // sent to the agent and verified; the terminating zero of the constant is not among
            // them.
            const std::string text = kSignTestText;
            std::span<const uint8_t> message(reinterpret_cast<const uint8_t*>(text.data()),
                                             text.size());
            for (const auto* e : consideredEndpoints(config, st)) {
              if (!endpoint::IsHardwareAttested(e)) continue;
              ::corvane::SignRequest req;
              req.set_endpoint_id(e->id());
              req.set_message(text);
              ::corvane::SignResponse resp;
              KLEV_TRY(call(ctx, &corvane::AgentIPCClient::Sign, *client, req, &resp));
              KLEV_ASSIGN_OR_RETURN(auto key, endpointPublicKey(*e));
              const std::string& sig = resp.signature();
              if (auto err = verifySignature(
                      key, message,
                      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(sig.data()),
                                               sig.size())))
                return base::Errorf("signature for %q does not verify against its certificate: %w",
                                    e->name(), err);
            }
            return {};
          }};
}

// The arguments are accepted and ignored. Should fn be run although the check is disabled, it
// returns an error and does not report success.
check newPKCS11Check(const std::string&, const std::string&, const std::string&,
                     const state::State&) {
  // The PKCS#11 key manager cannot be opened in this program, so the check
  // stays off and nothing points P11_KIT_SERVER_ADDRESS anywhere.
  return {.name = "Enumerate PKCS#11 objects",
          .key = "pkcs11",
          .fn = [](const base::Context&) -> base::Error { return base::New("not available"); },
          .disabled = [] { return true; }};
}

// Sets the order of the list, with renewal ahead of the certificate and signing checks, which read
// the certificate files. The initializer list copies its elements into the vector, so a check has
// to be copyable.
std::vector<check> buildChecks(const Settings& s, const state::State& st) {
  const auto& t = s.targets;
  std::vector<check> list = {
      newPreflightCheck(s.tpmDevice),
      newConnectivityCheck(s.ipc),
      newTLSConnectivityCheck("Check Kestrilon dashboard connectivity", "net-web", t.web,
                              "KLEV_AGENT_DASHBOARD_HOST", httpConnectivityCheck),
      newTLSConnectivityCheck("Check attestation services connectivity", "net-attestation",
                              t.attestation, "KLEV_AGENT_ATTESTATION_HOST", httpConnectivityCheck),
      newTLSConnectivityCheck("Check Kestrilon API connectivity", "net-gateway", t.gateway,
                              "KLEV_AGENT_GATEWAY_HOST", httpConnectivityCheck),
      newControlConnectivityCheck(t.control, t.fingerprint),
      newTLSConnectivityCheck("Check telemetry endpoint connectivity", "net-telemetry",
                              t.telemetry, "KLEV_AGENT_TELEMETRY_HOST", grpcConnectivityCheck),
      newAuthoritiesCheck(s.ipc),
      newRenewCertificateCheck(s.ipc, st, s.renew),
      newCertificateCheck(s.ipc, st),
      newSignCheck(s.ipc, st),
      newPKCS11Check(s.module, s.pkcs11, s.ipc, st),
  };
  // Added last, with the TPM settings this check takes beyond the IPC address and the state.
  list.push_back(newCertStoreCheck(
      s.ipc, st, {.tpmDevice = s.tpmDevice, .tpmStorageDirectory = s.tpmStorageDirectory}));
  return list;
}

}  // namespace klev::doctor

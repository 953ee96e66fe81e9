// The SSH probe: the key exchange (curve25519-sha256) up to the server's
// host key, whose signature over the exchange hash is verified, then the
// checks of the host certificate against the checker's clock. Client
// authentication is not attempted.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/format.h"
#include "crypto/keys/keys.h"
#include "crypto/sshutil/certificate.h"
#include "crypto/x509/url.h"
#include "pkg/endpoint/health/health.h"
#include "pkg/endpoint/health/internal.h"
#include "vistrolix/logware/logware.h"

namespace klev::health {

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kMsgIgnore = 2, kMsgDebug = 4, kMsgKexInit = 20, kMsgKexECDHInit = 30,
                  kMsgKexECDHReply = 31;
constexpr uint64_t kEndOfYear9999 = 253402300799;
const char* kClientVersion = "SSH-2.0-klev-agent";
const char* kHostKeyAlgorithms =
    "ssh-ed25519-cert-v01@openssh.com,ecdsa-sha2-nistp256-cert-v01@openssh.com,"
    "ecdsa-sha2-nistp384-cert-v01@openssh.com,ecdsa-sha2-nistp521-cert-v01@openssh.com,"
    "rsa-sha2-512-cert-v01@openssh.com,rsa-sha2-256-cert-v01@openssh.com,"
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256";

void PutU32(Bytes& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutString(Bytes& b, std::span<const uint8_t> s) {
  PutU32(b, static_cast<uint32_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}
void PutString(Bytes& b, std::string_view s) {
  PutString(b, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
// An mpint of an unsigned big-endian number.
void PutMPInt(Bytes& b, std::span<const uint8_t> n) {
  size_t i = 0;
  while (i < n.size() && n[i] == 0) ++i;
  Bytes v(n.begin() + static_cast<long>(i), n.end());
  if (!v.empty() && (v[0] & 0x80)) v.insert(v.begin(), 0);
  PutString(b, v);
}

struct Reader {
  std::span<const uint8_t> d;
  bool ok = true;
  uint8_t Byte() {
    if (d.empty()) return ok = false, 0;
    uint8_t v = d[0];
    d = d.subspan(1);
    return v;
  }
  uint32_t U32() {
    if (d.size() < 4) return ok = false, 0;
    uint32_t v = (uint32_t(d[0]) << 24) | (uint32_t(d[1]) << 16) | (uint32_t(d[2]) << 8) | d[3];
    d = d.subspan(4);
    return v;
  }
  Bytes String() {
    uint32_t n = U32();
    if (!ok || d.size() < n) return ok = false, Bytes{};
    Bytes v(d.begin(), d.begin() + n);
    d = d.subspan(n);
    return v;
  }
};

// One connection with its reads and writes bounded by the context.
struct conn {
  const base::Context& ctx;
  int fd;
  int wake;
  Bytes buf;

  base::Error Write(const Bytes& b) {
    size_t off = 0;
    while (off < b.size()) {
      ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n > 0) {
        off += size_t(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        KLEV_TRY(WaitFd(ctx, fd, POLLOUT, wake));
        continue;
      }
      return base::Errorf("write: %s", std::strerror(errno));
    }
    return {};
  }
  base::Error Fill(size_t want) {
    while (buf.size() < want) {
      uint8_t tmp[4096];
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n > 0) {
        buf.insert(buf.end(), tmp, tmp + n);
        continue;
      }
      if (n == 0) return base::New("EOF");
      if (errno == EAGAIN || errno == EINTR) {
        KLEV_TRY(WaitFd(ctx, fd, POLLIN, wake));
        continue;
      }
      return base::Errorf("read: %s", std::strerror(errno));
    }
    return {};
  }
  // The server's identification line; lines before it are skipped.
  base::Result<std::string> Version() {
    for (int lines = 0; lines < 64; ++lines) {
      size_t nl;
      while ((nl = std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()).find('\n')) ==
             std::string_view::npos) {
        if (buf.size() > 8192) return base::New("ssh: identification line too long");
        KLEV_TRY(Fill(buf.size() + 1));
      }
      std::string line(buf.begin(), buf.begin() + static_cast<long>(nl));
      buf.erase(buf.begin(), buf.begin() + static_cast<long>(nl) + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("SSH-", 0) == 0) return line;
    }
    return base::New("ssh: no identification line");
  }
  base::Error Send(const Bytes& payload) {
    size_t pad = 8 - ((payload.size() + 5) % 8);
    if (pad < 4) pad += 8;
    Bytes p;
    PutU32(p, static_cast<uint32_t>(payload.size() + pad + 1));
    p.push_back(static_cast<uint8_t>(pad));
    p.insert(p.end(), payload.begin(), payload.end());
    p.resize(p.size() + pad, 0);
    return Write(p);
  }
  // The next packet's payload, skipping ignore and debug messages.
  base::Result<Bytes> Next() {
    while (true) {
      KLEV_TRY(Fill(5));
      uint32_t len = (uint32_t(buf[0]) << 24) | (uint32_t(buf[1]) << 16) | (uint32_t(buf[2]) << 8) | buf[3];
      if (len < 5 || len > 256 * 1024) return base::New("ssh: bad packet length");
      KLEV_TRY(Fill(4 + size_t(len)));
      uint8_t pad = buf[4];
      if (pad + 1u > len) return base::New("ssh: bad padding");
      Bytes payload(buf.begin() + 5, buf.begin() + 4 + len - pad);
      buf.erase(buf.begin(), buf.begin() + 4 + len);
      if (payload.empty()) return base::New("ssh: empty packet");
      if (payload[0] == kMsgIgnore || payload[0] == kMsgDebug) continue;
      return payload;
    }
  }
};

Bytes KexInit() {
  Bytes b{kMsgKexInit};
  Bytes cookie(16);
  RAND_bytes(cookie.data(), 16);
  b.insert(b.end(), cookie.begin(), cookie.end());
  for (const char* list : {"curve25519-sha256,curve25519-sha256@libssh.org", kHostKeyAlgorithms, "aes128-ctr",
                           "aes128-ctr", "hmac-sha2-256", "hmac-sha2-256", "none", "none", "", ""})
    PutString(b, std::string_view(list));
  b.push_back(0);
  PutU32(b, 0);
  return b;
}

struct sshConnectionState {
  std::optional<sshutil::PublicKey> serverKey;
  std::string serverVersion;
  int authMethodsCount = 0;
};

// The key exchange up to the server's host key. The key's signature over
// the exchange hash proves the server holds it.
base::Error Exchange(conn& c, sshConnectionState& st) {
  KLEV_TRY(c.Write(Bytes(kClientVersion, kClientVersion + std::strlen(kClientVersion))));
  KLEV_TRY(c.Write(Bytes{'\r', '\n'}));
  KLEV_ASSIGN_OR_RETURN(std::string serverVersion, c.Version());
  Bytes clientInit = KexInit();
  KLEV_TRY(c.Send(clientInit));
  KLEV_ASSIGN_OR_RETURN(Bytes serverInit, c.Next());
  if (serverInit[0] != kMsgKexInit) return base::New("ssh: expected the key exchange");

  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> kctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr),
                                                                   EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!kctx || EVP_PKEY_keygen_init(kctx.get()) != 1 || EVP_PKEY_keygen(kctx.get(), &raw) != 1)
    return base::New(keys::OpenSSLError());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> priv(raw, EVP_PKEY_free);
  Bytes qc(32);
  size_t qlen = 32;
  EVP_PKEY_get_raw_public_key(priv.get(), qc.data(), &qlen);
  Bytes init{kMsgKexECDHInit};
  PutString(init, qc);
  KLEV_TRY(c.Send(init));
  KLEV_ASSIGN_OR_RETURN(Bytes reply, c.Next());
  if (reply[0] != kMsgKexECDHReply) return base::New("ssh: expected the key exchange reply");
  Reader r{std::span<const uint8_t>(reply).subspan(1)};
  Bytes hostKey = r.String(), qs = r.String(), sig = r.String();
  if (!r.ok || qs.size() != 32) return base::New("ssh: malformed key exchange reply");

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, qs.data(), qs.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> dctx(EVP_PKEY_CTX_new(priv.get(), nullptr),
                                                                   EVP_PKEY_CTX_free);
  Bytes k(32);
  size_t klen = 32;
  if (!peer || !dctx || EVP_PKEY_derive_init(dctx.get()) != 1 || EVP_PKEY_derive_set_peer(dctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(dctx.get(), k.data(), &klen) != 1)
    return base::New("ssh: key agreement failed: " + keys::OpenSSLError());
  Bytes h;
  PutString(h, std::string_view(kClientVersion));
  PutString(h, serverVersion);
  PutString(h, clientInit);
  PutString(h, serverInit);
  PutString(h, hostKey);
  PutString(h, qc);
  PutString(h, qs);
  PutMPInt(h, k);
  Bytes digest(SHA256_DIGEST_LENGTH);
  SHA256(h.data(), h.size(), digest.data());

  Reader kr{hostKey};
  Bytes type = kr.String();
  if (!kr.ok) return base::New("ssh: malformed host key");
  sshutil::PublicKey key{std::string(type.begin(), type.end()), hostKey};
  sshutil::PublicKey signer;
  if (sshutil::IsCertificateType(key.type)) {
    KLEV_ASSIGN_OR_RETURN(auto cert, sshutil::ParseCertificateWire(hostKey));
    signer = cert.key;
  } else {
    KLEV_ASSIGN_OR_RETURN(signer, sshutil::PublicKey::ParseWire(hostKey));
  }
  if (auto err = sshutil::VerifySignature(signer, digest, sig))
    return base::Errorf("ssh: host key signature does not verify: %w", err);
  st.serverKey = key;
  st.serverVersion = serverVersion;
  return {};
}

base::Time SSHTime(uint64_t v) {
  return TimeFromSeconds(static_cast<int64_t>(std::min<uint64_t>(v, kEndOfYear9999)));
}

std::string Quoted(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? " " : "") + base::Sprintf("%q", names[i]);
  return out + "]";
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The first line that is neither empty nor a comment.
std::string FirstKeyLine(const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] != '#') return line;
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return "";
}

struct validation {
  ::corvane::CertificateReport report;
  ::corvane::Status status = ::corvane::OK;
  std::string reason;
};

validation validateSSHCertificate(const sshutil::SSHCertificate& cert, const ::corvane::Probe& probe,
                                  const std::optional<sshutil::PublicKey>& ca, base::Time now) {
  validation v;
  base::Time notBefore = SSHTime(cert.valid_after), notAfter = SSHTime(cert.valid_before);
  v.report.set_type(::corvane::SSH_HOST);
  v.report.set_serial_number(std::to_string(cert.serial));
  v.report.mutable_not_before()->set_seconds(static_cast<int64_t>(std::min<uint64_t>(cert.valid_after, kEndOfYear9999)));
  v.report.mutable_not_after()->set_seconds(static_cast<int64_t>(std::min<uint64_t>(cert.valid_before, kEndOfYear9999)));
  auto fail = [&](std::string reason) {
    v.status = ::corvane::ERROR;
    v.reason = std::move(reason);
    return v;
  };
  if (now < notBefore)
    return fail(base::Sprintf("the certificate is not valid: notBefore is %s", FormatReasonTime(notBefore, true)));
  if (notAfter < now)
    return fail(base::Sprintf("the certificate is expired: notAfter is %s", FormatReasonTime(notAfter, true)));
  // A user certificate does not make a server healthy.
  if (cert.cert_type != 2) return fail("the certificate is not valid: not a host certificate");
  if (ca) {
    auto toSign = cert.MarshalToSign();
    base::Error err = toSign.ok() ? sshutil::VerifySignature(*ca, *toSign, cert.signature) : toSign.error();
    if (err) return fail(base::Sprintf("the certificate is not valid: %v", err));
  }
  if (!probe.server_name().empty() && !cert.valid_principals.empty()) {
    bool found = false;
    for (const auto& p : cert.valid_principals) found = found || EqualFold(p, probe.server_name());
    if (!found)
      return fail(base::Sprintf("the certificate principals are not valid: expected %q, found %s",
                                probe.server_name(), Quoted(cert.valid_principals)));
  }
  if (Due(notBefore, notAfter, now)) {
    v.status = ::corvane::WARNING;
    v.reason = base::Sprintf("the certificate will expire soon: expires in %s, notAfter is %s",
                             base::FormatDuration(notAfter - now), FormatReasonTime(notAfter, true));
  }
  return v;
}

}  // namespace

::corvane::EndpointHealth Checker::checkSSH(const base::Context& ctx, const slog::Logger& log,
                                            const std::string& id, const ::corvane::Probe& probe,
                                            const Options& o) const {
  std::optional<sshutil::PublicKey> ca;
  if (!probe.root_file().empty()) {
    auto text = base::ReadFile(probe.root_file());
    if (!text.ok()) {
      log.Warn("failed reading CA public key file", "path", probe.root_file(), logware::Error(text.error()));
      return newHealthReportError(id, ::corvane::SSH,
                                  base::Errorf("failed reading CA public key file at %q: %w", probe.root_file(),
                                               UnwrapOnce(text.error())),
                                  o);
    }
    auto key = sshutil::PublicKey::ParseAuthorizedKey(FirstKeyLine(*text));
    if (!key.ok()) {
      log.Warn("failed parsing CA public key", "path", probe.root_file(), logware::Error(key.error()));
      return newHealthReportError(id, ::corvane::SSH,
                                  base::Errorf("failed parsing CA public key file at %q: %w", probe.root_file(),
                                               UnwrapOnce(key.error())),
                                  o);
    }
    ca = *key;
  }
  if (!probe.crt_file().empty() && !probe.key_file().empty())
    log.Warn("client authentication is not checked by this probe");

  base::Time now = std::chrono::floor<std::chrono::seconds>(o.clk->Now());
  ::corvane::EndpointHealth h = StartReport(id, ::corvane::SSH, now);
  auto* r = h.mutable_endpoint();
  auto fail = [&](std::string reason) { return Fail(h, std::move(reason)); };

  // The address: an ssh URL's host and port, else the target itself.
  std::string shown = MaskTarget(probe.target());
  std::string host, port;
  auto u = x509::URL::Parse(probe.target());
  if (u.ok() && u->Scheme == "ssh") {
    if (u->Host.empty()) return fail(base::Sprintf("error parsing %q: host is empty", shown));
    host = u->Hostname();
    port = u->Port();
  } else {
    std::string t = probe.target();
    auto colon = t.rfind(':');
    bool bracketed = !t.empty() && t[0] == '[';
    if (bracketed) {
      auto close = t.find(']');
      host = t.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      if (close != std::string::npos && close + 1 < t.size() && t[close + 1] == ':') port = t.substr(close + 2);
    } else if (colon != std::string::npos && t.find(':') == colon) {
      host = t.substr(0, colon);
      port = t.substr(colon + 1);
    } else {
      host = t;
    }
  }
  if (port.empty()) port = "22";
  std::string address = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;

  Waker waker(ctx);
  auto fd = ConnectTCP(ctx, host, port, waker.fd());
  if (!fd.ok()) return fail(base::Sprintf("error dialing %q: %v", address, fd.error()));
  conn c{ctx, fd->get(), waker.fd(), {}};
  sshConnectionState st;
  if (auto err = Exchange(c, st)) {
    if (ctx.IsDone()) err = ctx.Err();
    return fail(base::Sprintf("error connecting %q: %v", address, err));
  }
  if (!st.serverVersion.empty())
    r->set_details(nlohmann::json{{"serverVersion", st.serverVersion}}.dump());
  if (!st.serverKey || !sshutil::IsCertificateType(st.serverKey->type)) return fail("certificate not found");
  auto cert = sshutil::ParseCertificateWire(st.serverKey->wire);
  if (!cert.ok()) return fail(base::Sprintf("the certificate is not valid: %v", cert.error()));
  auto v = validateSSHCertificate(*cert, probe, ca, now);
  *r->mutable_certificate() = v.report;
  r->set_status(v.status);
  r->set_reason(v.reason);
  return h;
}

}  // namespace klev::health

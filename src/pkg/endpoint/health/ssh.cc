// The SSH probe: the key exchange up to the server's host key (sshkex.h),
// the checks of the host certificate against the checker's clock; then,
// for a certificate that passes, the transport keys and client
// authentication with a password and public keys (sshauth.h).
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/file.h"
#include "base/fold.h"
#include "base/format.h"
#include "base/json.h"
#include "base/percent.h"
#include "crypto/keys/keys.h"
#include "crypto/pemutil/pemutil.h"
#include "crypto/sshutil/certificate.h"
#include "crypto/x509/url.h"
#include "pkg/endpoint/health/health.h"
#include "pkg/endpoint/health/internal.h"
#include "pkg/endpoint/health/sshauth.h"
#include "pkg/endpoint/health/sshkex.h"
#include "pkg/endpoint/health/sshtransport.h"
#include "vistrolix/logware/logware.h"

namespace klev::health {

namespace {

using sshclient::Bytes;

// Probes an SSH server and reports on its host certificate, then on whether the configured
// credentials get in. checkSSH loads the CA and client files, fixes one time for the run and hands
// dialSSH a judge built on validateSSHCertificate. dialSSH connects and exchanges keys, and goes
// on to authentication only if the judge accepts the host key. Whatever key was seen comes back
// even when the dial failed, so checkSSH can validate the certificate again and give its verdict
// precedence over the connection error.
constexpr uint64_t kEndOfYear9999 = 253402300799;

// What a dial learned about the server, filled step by step, so a failed dial may leave it partly
// set.
struct sshConnectionState {
  std::optional<sshutil::PublicKey> serverKey;
  std::string serverVersion;  // set once the handshake completed
  // 0 to 2: one for a password and one for public keys together, however many signers there are.
  // Zero tells checkSSH that a refusal was to be expected.
  int authMethodsCount = 0;
};

// Client credentials as the probe read them.
struct material {
  // Absent when no root file is configured; the signature of the host certificate is then not
  // checked.
  std::optional<sshutil::PublicKey> ca;
  std::optional<sshutil::PublicKey> pub;  // a plain key or a certificate
  std::shared_ptr<keys::Signer> key;
};

// The clamp comes before the cast because certificate times are unsigned: the largest uint64_t,
// which SSH uses for "forever", would otherwise turn into -1, a second before the epoch.
base::Time SSHTime(uint64_t v) {
  return TimeFromSeconds(static_cast<int64_t>(std::min<uint64_t>(v, kEndOfYear9999)));
}

// Gives the names quoted and parted by one blank: a and b become ["a" "b"], and an empty list
// becomes [].
std::string Quoted(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? " " : "") + base::Sprintf("%q", names[i]);
  return out + "]";
}

// The first line that is neither empty nor a comment.
std::string FirstKeyLine(const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Runs after the carriage return is dropped, so a blank line in a CRLF file counts as empty
    // too. Only a '#' in the first column marks a comment.
    if (!line.empty() && line[0] != '#') return line;
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return "";
}

// A verdict with the facts it rests on. The report is filled before the first check, so a failed
// certificate still shows its serial and dates.
struct validation {
  ::corvane::CertificateReport report;
  ::corvane::Status status = ::corvane::OK;
  std::string reason;
};

// Checks in a fixed order and stops at the first failure: dates, certificate type, CA signature,
// principals, and last the expiry warning. A certificate with several faults therefore reports
// only the earliest, and WARNING means that all the checks made before it passed.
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
  // Both bounds are inclusive: a time equal to notBefore or notAfter passes, and one second beyond
  // either fails.
  if (now < notBefore)
    return fail(base::Sprintf("the certificate is not valid: notBefore is %s", FormatReasonTime(notBefore, true)));
  if (notAfter < now)
    return fail(base::Sprintf("the certificate is expired: notAfter is %s", FormatReasonTime(notAfter, true)));
  // A user certificate does not make a server healthy.
  if (cert.cert_type != 2) return fail("the certificate is not valid: not a host certificate");
  if (ca) {
    auto toSign = cert.MarshalToSign();
    // A failure to rebuild the signed bytes and a bad signature end in the same reason, told apart
    // only by the error text.
    base::Error err = toSign.ok() ? sshutil::VerifySignature(*ca, *toSign, cert.signature) : toSign.error();
    if (err) return fail(base::Sprintf("the certificate is not valid: %v", err));
  }
  // Skipped when no server name is configured or the certificate lists no principals. Otherwise
  // one match is enough, and ASCII case is ignored: "B" matches the principal "b".
  if (!probe.server_name().empty() && !cert.valid_principals.empty()) {
    bool found = false;
    for (const auto& p : cert.valid_principals) found = found || base::EqualFoldASCII(p, probe.server_name());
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

// An authorized-keys line holding a plain key or a certificate.
base::Result<sshutil::PublicKey> ParseKeyOrCertificate(const std::string& line) {
  std::string_view l = line;
  // On a blank line the search returns npos, which is larger than the size; min turns that into
  // "remove everything" instead of an out-of-range removal.
  l.remove_prefix(std::min(l.find_first_not_of(" \t"), l.size()));
  std::string_view type = l.substr(0, l.find_first_of(" \t"));
  if (!sshutil::IsCertificateType(type)) return sshutil::PublicKey::ParseAuthorizedKey(line);
  std::string_view rest = l.substr(type.size());
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
  // The blob ends at the next blank, which leaves a trailing comment out of the decoding.
  KLEV_ASSIGN_OR_RETURN(auto wire, base::Base64Decode(rest.substr(0, rest.find_first_of(" \t\r\n"))));
  // Parsed only to reject a malformed certificate here; the result is dropped and the wire bytes
  // are kept, which later callers parse again.
  KLEV_TRY(sshutil::ParseCertificateWire(wire));
  return sshutil::PublicKey{std::string(type), std::move(wire)};
}

// The first key of an authorized-keys text, also behind options such as
// "cert-authority" or "principals=\"a,b\"" (an option value may be
// quoted and hold blanks).
base::Result<sshutil::PublicKey> ParseAuthorizedKeys(const std::string& text, bool certificates) {
  std::string line = FirstKeyLine(text);
  auto parse = [certificates](const std::string& l) {
    return certificates ? ParseKeyOrCertificate(l) : sshutil::PublicKey::ParseAuthorizedKey(l);
  };
  // The whole line is tried first, and the scan for options below runs only when that fails.
  auto key = parse(line);
  if (key.ok()) return key;
  bool quoted = false;
  size_t i = 0;
  for (; i < line.size(); ++i) {
    // Inside quotes a backslash takes the next character with it, so an escaped quote does not end
    // the value. For principals="a, b" ssh-ed25519 AAAA the blank after the comma is skipped and
    // the loop stops at the one after the closing quote.
    if (line[i] == '\\' && quoted && i + 1 < line.size()) ++i;
    else if (line[i] == '"') quoted = !quoted;
    else if (!quoted && (line[i] == ' ' || line[i] == '\t')) break;
  }
  // No blank outside quotes means there is nothing behind the options to try.
  if (i == line.size()) return key;
  auto behind = parse(line.substr(i + 1));
  // If both attempts fail, the error of the full line is returned, not that of the remainder.
  return behind.ok() ? behind : key;
}

// A private key in any PEM form the key codecs read, usable for SSH.
base::Result<std::shared_ptr<keys::Signer>> ParseSSHPrivateKey(const std::string& text) {
  KLEV_ASSIGN_OR_RETURN(auto obj, pemutil::Parse(text));
  auto* key = std::get_if<std::shared_ptr<keys::Signer>>(&obj);
  if (!key || !*key) return base::New("ssh: not a private key");
  // Called for its error alone: a key type without an SSH form is refused while files are
  // prepared, before any connection is made.
  KLEV_TRY(sshutil::NewPublicKey((*key)->Public()));
  return *key;
}

// The signers of the material: a certificate with its key, then the key
// alone.
base::Result<std::vector<sshclient::OfferedKey>> Signers(const material& m) {
  std::vector<sshclient::OfferedKey> out;
  // No key gives an empty list and not an error; dialSSH then counts no public key method.
  if (!m.key) return out;
  KLEV_ASSIGN_OR_RETURN(auto plain, sshutil::NewPublicKey(m.key->Public()));
  // Only a certificate in pub is used here. With a plain key in pub, the key offered is the one
  // derived from the private key.
  if (m.pub && sshutil::IsCertificateType(m.pub->type)) {
    auto cert = sshutil::ParseCertificateWire(m.pub->wire);
    if (!cert.ok()) return base::Errorf("error creating signer: %w", cert.error());
    // The certificate must certify the very key that will sign. This is found before dialing, so
    // its message reaches the report without the "error connecting" prefix.
    if (!(cert->key == plain)) return base::New("error creating signer: ssh: signer and cert have different public key");
    sshclient::OfferedKey s{*m.pub, "", "", m.key};
    s.algorithm = sshclient::AlgorithmFor(*m.key, m.pub->type, true, s.signature);
    out.push_back(std::move(s));
  }
  // Follows the certificate in the list, so a server that refuses the certificate may still accept
  // the bare key.
  sshclient::OfferedKey s{plain, "", "", m.key};
  s.algorithm = sshclient::AlgorithmFor(*m.key, plain.type, false, s.signature);
  out.push_back(std::move(s));
  return out;
}

// Without a state, err is set and is all there is to report. A state with an error means that a
// host key was seen before the dial failed, and a state without one means that authentication
// succeeded.
struct dialOutcome {
  std::optional<sshConnectionState> state;
  base::Error err;
};

// Connects, runs the key exchange, asks the judge about the host key and,
// when it accepts, authenticates with the password and the signers.
dialOutcome dialSSH(const base::Context& ctx, const std::string& target, const material& m,
                    const std::function<bool(const sshutil::PublicKey&)>& judge) {
  std::string shown = MaskTarget(target);
  std::string host, port, user;
  std::optional<std::string> password;
  auto u = x509::URL::Parse(target);
  if (u.ok() && u->Scheme == "ssh") {
    if (u->Host.empty()) return {std::nullopt, base::Errorf("error parsing %q: host is empty", shown)};
    host = u->Hostname();
    port = u->Port();
    // Split before decoding, so an encoded colon (%3A) in the user name stays part of it. A colon
    // with nothing behind it still sets an empty password, which counts as a method.
    auto colon = u->User.find(':');
    user = base::PercentDecodeLoose(std::string_view(u->User).substr(0, colon));
    if (colon != std::string::npos)
      password = base::PercentDecodeLoose(std::string_view(u->User).substr(colon + 1));
  } else {
    std::string t = target;
    auto colon = t.rfind(':');
    bool bracketed = !t.empty() && t[0] == '[';
    // For "[::1]:1" the bracket closes at index 4, which gives host "::1" and, from index 6 on,
    // port "1".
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
  // Used for messages only; the connection takes host and port apart. Brackets are put back around
  // an IPv6 host so that the port stays readable.
  std::string address = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;

  auto signers = Signers(m);
  if (!signers.ok()) return {std::nullopt, signers.error()};
  sshConnectionState st;
  st.authMethodsCount = (password ? 1 : 0) + (signers->empty() ? 0 : 1);

  // Declared ahead of the transport, which uses its descriptor, so it is destroyed after it.
  Waker waker(ctx);
  auto fd = ConnectTCP(ctx, host, port, waker.fd());
  if (!fd.ok()) return {std::nullopt, base::Errorf("error dialing %q: %v", address, fd.error())};
  sshclient::Transport c(ctx, fd->get(), waker.fd());
  sshclient::Exchanged ex;
  base::Error err = sshclient::Exchange(c, ex);
  // Copied before err is looked at, since the key decides below whether the caller gets a state to
  // judge or only an error.
  st.serverKey = ex.hostKey;
  // The gate in front of the credentials: a refusal sets err, and both NewKeys and Authenticate
  // are then skipped.
  if (!err && !judge(*st.serverKey)) err = base::New("ssh: host key refused");
  if (!err) err = sshclient::NewKeys(c, ex);
  if (!err) err = sshclient::Authenticate(c, ex, user, password, *signers);
  // Has to come after Authenticate, which reads the password, just as the shared secret is wiped
  // only after NewKeys has used it.
  if (password) OPENSSL_cleanse(password->data(), password->size());
  OPENSSL_cleanse(ex.k.data(), ex.k.size());
  // An ended context overrides every other outcome, even a success, and drops the state. The
  // report then names the timeout or cancellation and not the broken read it caused.
  if (ctx.IsDone())
    return {std::nullopt, base::Errorf("error connecting %q: %v", address, ctx.Err())};
  if (!err) {
    st.serverVersion = ex.serverVersion;
    // A polite goodbye: the reason code, then an empty description and an empty language tag. The
    // outcome is settled by now, so the result of sending is ignored.
    Bytes bye{sshclient::kMsgDisconnect};
    sshclient::PutU32(bye, 11);  // by application
    sshclient::PutString(bye, std::string_view());
    sshclient::PutString(bye, std::string_view());
    (void)c.Send(bye);
    return {st, {}};
  }
  err = base::Errorf("error connecting %q: %v", address, err);
  if (!st.serverKey) return {std::nullopt, err};
  return {st, err};
}

}  // namespace

::corvane::EndpointHealth Checker::checkSSH(const base::Context& ctx, const slog::Logger& log,
                                            const std::string& id, const ::corvane::Probe& probe,
                                            const Options& o) const {
  material m;
  // Logs a file problem and turns it into an error report, so every caller returns at once and
  // nothing is dialed. With unwrap set, the reason drops one layer of wrapping from the error.
  auto prepFail = [&](const char* logMsg, const std::string& path, const base::Error& err, const char* reason,
                      bool unwrap) {
    log.Warn(logMsg, "path", path, logware::Error(err));
    return newHealthReportError(id, ::corvane::SSH, base::Errorf(reason, path, unwrap ? UnwrapOnce(err) : err), o);
  };
  if (!probe.root_file().empty()) {
    auto text = base::ReadFile(probe.root_file());
    if (!text.ok())
      return prepFail("failed reading CA public key file", probe.root_file(), text.error(),
                      "failed reading CA public key file at %q: %w", true);
    auto key = ParseAuthorizedKeys(*text, false);
    if (!key.ok())
      return prepFail("failed parsing CA public key", probe.root_file(), key.error(),
                      "failed parsing CA public key file at %q: %w", true);
    m.ca = *key;
  }
  // The pair is read only when both paths are set; with just one of them the probe runs without a
  // client key.
  if (!probe.crt_file().empty() && !probe.key_file().empty()) {
    auto text = base::ReadFile(probe.crt_file());
    if (!text.ok())
      return prepFail("failed reading public key file", probe.crt_file(), text.error(),
                      "failed reading public key file at %q: %w", false);
    auto pub = ParseAuthorizedKeys(*text, true);
    if (!pub.ok())
      return prepFail("failed parsing public key file", probe.crt_file(), pub.error(),
                      "failed parsing public key file at %q: %w", false);
    m.pub = *pub;
    auto keyText = base::ReadFile(probe.key_file());
    if (!keyText.ok())
      return prepFail("failed reading private key file", probe.key_file(), keyText.error(),
                      "failed reading private key file at %q: %w", false);
    auto key = ParseSSHPrivateKey(*keyText);
    // The text is wiped before the parse result is examined, so the failing path does not leave it
    // behind.
    OPENSSL_cleanse(keyText->data(), keyText->size());
    if (!key.ok())
      return prepFail("failed parsing key file", probe.key_file(), key.error(),
                      "failed parsing private key file at %q: %w", true);
    m.key = *key;
  }

  // Certificate dates are whole seconds, so the clock is floored to match. The judge and the final
  // validation share this value and cannot disagree because time moved on between them.
  base::Time now = std::chrono::floor<std::chrono::seconds>(o.clk->Now());
  ::corvane::EndpointHealth h = StartReport(id, ::corvane::SSH, now);
  auto* r = h.mutable_endpoint();

  // Only a host certificate that passes the checks is worth offering
  // credentials to.
  auto judge = [&](const sshutil::PublicKey& key) {
    if (!sshutil::IsCertificateType(key.type)) return false;
    auto cert = sshutil::ParseCertificateWire(key.wire);
    if (!cert.ok()) return false;
    auto st = validateSSHCertificate(*cert, probe, m.ca, now).status;
    return st == ::corvane::OK || st == ::corvane::WARNING;
  };
  auto out = dialSSH(ctx, probe.target(), m, judge);
  // No host key to judge, as with a bad target, a refused connection or an ended context: the dial
  // error itself becomes the reason.
  if (!out.state) return Fail(h, out.err.Message());
  const auto& st = *out.state;
  // The version is set only after authentication succeeded, so the details stay empty for a probe
  // without accepted credentials.
  if (!st.serverVersion.empty()) r->set_details(base::DumpJSON(nlohmann::json{{"serverVersion", st.serverVersion}}));
  // Comes before out.err is considered, so a server with a plain host key is reported as lacking a
  // certificate and not as a failed connection.
  if (!st.serverKey || !sshutil::IsCertificateType(st.serverKey->type)) return Fail(h, "certificate not found");
  auto cert = sshutil::ParseCertificateWire(st.serverKey->wire);
  if (!cert.ok()) return Fail(h, base::Sprintf("the certificate is not valid: %v", cert.error()));
  auto v = validateSSHCertificate(*cert, probe, m.ca, now);
  *r->mutable_certificate() = v.report;
  r->set_status(v.status);
  r->set_reason(v.reason);
  // With no method offered the server refuses anyway, and a certificate
  // that is not OK already says more.
  if (out.err && v.status == ::corvane::OK && st.authMethodsCount > 0) {
    log.Debug("ssh handshake failed", logware::Error(out.err));
    r->set_status(::corvane::ERROR);
    r->set_reason("authentication failed");
  }
  return h;
}

}  // namespace klev::health

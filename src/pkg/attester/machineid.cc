/*
 * Obtains a certificate chain for a machine with a one-time token taken from a URI, and strips
 * that token from the URI text it shows. newMachineIDAttester parses the URI, opens the software
 * identity, then hands the token to the attester apart from the redacted URI. Identity later picks
 * the path: an identity that holds a chain is renewed, one without is signed with the token. The
 * redaction works on the URI's text rather than its parsed form, because it must also serve when
 * parsing fails.
 */
#include "pkg/attester/machineid.h"

#include "base/percent.h"
#include "crypto/kms/uri/uri.h"
#include "pkg/config/config.h"

namespace klev::attester {

namespace {

// True for a "key" or "key=value" part whose key is "ott".
bool IsOTTPart(std::string_view part) {
  std::string_view key = part.substr(0, part.find('='));
  // The key is decoded before it is compared, so an escaped spelling such as "%6Ftt" is dropped as
  // well; a key that does not decode is compared as written.
  auto unescaped = base::PercentDecode(key, true);
  return (unescaped.ok() ? *unescaped : std::string(key)) == "ott";
}

// The parts of text between separators, without the "ott" ones.
std::string DropOTT(std::string_view text, char sep) {
  std::string out;
  size_t start = 0;
  // The bound includes text.size() so that the part after the last separator, even an empty one,
  // is visited. With ';' as separator, "a=1;ott=x;b=2" gives "a=1;b=2".
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    if (!IsOTTPart(part)) {
      if (!out.empty()) out += sep;
      out += part;
    }
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string redactOTT(std::string_view kuri) {
  std::string_view fragment, query;
  // The fragment comes off first, since a '?' after '#' belongs to the fragment and must not start
  // a query.
  if (size_t hash = kuri.find('#'); hash != std::string_view::npos) {
    fragment = kuri.substr(hash);
    kuri = kuri.substr(0, hash);
  }
  bool has_query = false;
  if (size_t q = kuri.find('?'); q != std::string_view::npos) {
    query = kuri.substr(q + 1);
    kuri = kuri.substr(0, q);
    has_query = true;
  }
  std::string out;
  size_t colon = kuri.find(':');
  if (colon == std::string_view::npos) {
    out = DropOTT(kuri, ';');
  } else {
    out = std::string(kuri.substr(0, colon + 1)) + DropOTT(kuri.substr(colon + 1), ';');
  }
  if (has_query) {
    // A query that held nothing but the token loses its '?' too: "m:a=1?ott=x" becomes "m:a=1".
    std::string q = DropOTT(query, '&');
    if (!q.empty()) out += "?" + q;
  }
  out += fragment;
  return out;
}

namespace {

class redactedError final : public base::ErrorValue {
 public:
  redactedError(base::Error cause, std::string raw, std::string redacted)
      : cause_(std::move(cause)), raw_(std::move(raw)), redacted_(std::move(redacted)) {}
  std::string Message() const override {
    std::string msg = cause_.Message();
    // An empty needle would match at every position.
    if (raw_.empty()) return msg;
    for (size_t pos = 0; (pos = msg.find(raw_, pos)) != std::string::npos;) {
      msg.replace(pos, raw_.size(), redacted_);
      // The search resumes behind the inserted text, so the replacement is never itself searched
      // and the loop ends.
      pos += redacted_.size();
    }
    return msg;
  }
  std::vector<base::Error> Unwrap() const override { return {cause_}; }

 private:
  base::Error cause_;
  std::string raw_, redacted_;
};

}  // namespace

base::Error redactOTTError(const base::Error& err, std::string_view kuri) {
  if (!err) return err;
  std::string redacted = redactOTT(kuri);
  // With nothing to hide, the error goes back unwrapped.
  if (redacted == kuri) return err;
  return base::MakeError<redactedError>(err, std::string(kuri), std::move(redacted));
}

machineIDAttester::machineIDAttester(std::unique_ptr<softkmsIdentity> km, std::string kms_uri,
                                     std::string permanent_identifier, std::string ott)
    : km_(std::move(km)),
      kms_uri_(std::move(kms_uri)),
      permanent_identifier_(std::move(permanent_identifier)),
      ott_(std::move(ott)) {}

base::Result<x509::CertificateRequest> machineIDAttester::CreateCertificateRequest(
    const std::string& common_name, const std::vector<std::string>& sans,
    const std::vector<options::EndpointOption>&) {
  return km_->CreateCertificateRequest(common_name, sans);
}

base::Result<Chain> machineIDAttester::Identity(const base::Context& ctx) {
  config::ConfigurationPtr c = config::FromContext(ctx);
  if (!c) return base::New("failed to get agent identity: no configuration in context");
  if (!c->has_agent()) return base::New("failed to get agent identity: configuration has no agent");
  const std::string& authority_id = c->agent().authority_id();
  // The authority is resolved before either path is taken, so a configuration error surfaces
  // without the token being used.
  auto authority = config::GetAuthority(*c, authority_id);
  if (!authority.ok()) {
    return base::Errorf("failed to get authority %q from config: %w", authority_id,
                        authority.error());
  }

  std::lock_guard lock(identity_mu_);
  if (!km_->identityChain().empty()) return km_->renew(ctx, authority->name);

  auto csr = km_->CreateCertificateRequest(permanent_identifier_, hostSANFrom(ctx));
  if (!csr.ok()) return base::Errorf("failed creating agent CSR: %w", csr.error());
  return km_->sign(ctx, authority->name, ott_, *csr);
}

base::Result<std::shared_ptr<Attester>> newMachineIDAttester(const slog::Logger&,
                                                             const std::string& kuri) {
  auto u = uri::Parse(kuri);
  if (!u.ok()) {
    // The parser's error may quote the URI, so both the quoted argument and the wrapped cause are
    // redacted.
    return base::Errorf("failed to parse %q: %w", redactOTT(kuri),
                        redactOTTError(u.error(), kuri));
  }
  KLEV_ASSIGN_OR_RETURN(auto identity, newSoftkmsIdentity(*u));
  // The identity (folder and key) exists from here on, even when the token
  // is missing.
  std::string ott = u->Get("ott");
  if (ott.empty()) return base::New("ott must be provided");
  std::string machine_id = u->Get("machine-id");
  return std::shared_ptr<Attester>(std::make_shared<machineIDAttester>(
      std::move(identity), redactOTT(kuri), std::move(machine_id), std::move(ott)));
}

}  // namespace klev::attester

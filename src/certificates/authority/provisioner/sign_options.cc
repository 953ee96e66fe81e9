/*
 * Judges certificate requests and built certificates against what an authorisation allows, and
 * fills in validity, common name and provisioner extension between those two steps. The set-based
 * name checks compare through TextSet, and both key checks share CheckRequestKey. The two duration
 * adjusters take their start from DefaultStart and resolve requested bounds with Requested.
 * validityValidator reads the NotBefore and NotAfter that they write, so it has to run after them,
 * and it allows for the backdate they may have applied. The signing method stored in the context
 * reaches urisValidator directly or by way of defaultSANsValidator.
 */
#include "certificates/authority/provisioner/sign_options.h"

#include <openssl/crypto.h>

#include <limits>
#include <set>

#include "base/format.h"
#include "certificates/authority/provisioner/controller.h"
#include "certificates/errs/errors.h"
#include "crypto/jose/jose.h"
#include "crypto/keys/keys.h"
#include "crypto/keyutil/keyutil.h"
#include "crypto/x509util/utils.h"

namespace klev::provisioner {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

// The name of a key's type as messages show it.
std::string KeyTypeName(const keys::PublicKey& key) {
  if (!key) return "<nil>";
  std::string_view name = keys::TypeName(key.Type());
  return name.empty() ? "unknown" : std::string(name);
}

// The RSA minimum of both key checks: ECDSA and Ed25519 pass, RSA needs
// minBytes, anything else is refused.
base::Error CheckRequestKey(const keys::PublicKey& key, int64_t minBits, int64_t minBytes) {
  // A missing key skips the switch and ends in the same BadRequest as an unsupported type, shown
  // as '<nil>'.
  if (key) {
    switch (key.Type()) {
      case keys::KeyType::kECDSA:
      case keys::KeyType::kEd25519:
        return {};
      case keys::KeyType::kRSA:
        // The byte count decides; minBits only feeds the message. With a minimum of 256 bytes, a
        // 1024-bit key gives 128 and is refused, a 2048-bit key gives 256 and passes.
        if (rsaModulusBytes(key.Bits()) < minBytes)
          return errs::Forbidden("certificate request RSA key must be at least %d bits (%d bytes)",
                                 minBits, minBytes);
        return {};
      default:
        break;
    }
  }
  return errs::BadRequest("certificate request key of type '%s' is not supported",
                          KeyTypeName(key));
}

// Turns a list into a set of texts, so that comparing two lists ignores order and repeats: {a, b,
// a} equals {b, a}. Items that are not strings compare by their String() form, so two values that
// print alike count as equal.
template <class T>
std::set<std::string> TextSet(const std::vector<T>& items) {
  std::set<std::string> out;
  for (const auto& item : items) {
    // This has to be if constexpr: std::string has no String() member, so a plain if would not
    // compile for string lists.
    if constexpr (std::is_same_v<T, std::string>) {
      out.insert(item);
    } else {
      out.insert(item.String());
    }
  }
  return out;
}

// The time plus a duration, exactly (x509::Time reaches past base::Time).
x509::Time Add(const x509::Time& t, base::Duration d) {
  int64_t ns = d.count();
  int64_t sec = ns / kNanosPerSecond;
  // C++ division truncates towards zero, so rem has the sign of d. It stays below one second in
  // size, which is why a single carry or borrow below is enough. Adding -1 ns to a time with 0
  // nanoseconds gives nanos -1, corrected to 999999999 with sec at -1.
  int64_t rem = ns % kNanosPerSecond;
  int64_t nanos = t.Nanosecond() + rem;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    sec -= 1;
  } else if (nanos >= kNanosPerSecond) {
    nanos -= kNanosPerSecond;
    sec += 1;
  }
  return x509::Time::FromUnix(t.Unix() + sec, static_cast<int32_t>(nanos));
}

// b - a in nanoseconds, saturated to the range of a signed 64-bit count.
base::Duration Sub(const x509::Time& b, const x509::Time& a) {
  // The product is formed in 128 bits because a span of more than about 292 years does not fit a
  // signed 64-bit count of nanoseconds.
  __int128 diff = static_cast<__int128>(b.Unix() - a.Unix()) * kNanosPerSecond +
                  (b.Nanosecond() - a.Nanosecond());
  if (diff > std::numeric_limits<int64_t>::max())
    return base::Duration(std::numeric_limits<int64_t>::max());
  if (diff < std::numeric_limits<int64_t>::min())
    return base::Duration(std::numeric_limits<int64_t>::min());
  return base::Duration(static_cast<int64_t>(diff));
}

// a + b, saturating.
base::Duration SaturatingAdd(base::Duration a, base::Duration b) {
  int64_t out = 0;
  // A sum can overflow only when both operands have the same sign, so the sign of b alone tells
  // which end to clamp to.
  if (__builtin_add_overflow(a.count(), b.count(), &out))
    return base::Duration(b.count() > 0 ? std::numeric_limits<int64_t>::max()
                                        : std::numeric_limits<int64_t>::min());
  return base::Duration(out);
}

std::string TimeText(const x509::Time& t) { return base::FormatTimeDefault(t.ToBase()); }

// A requested bound made absolute against from; the zero time when unset.
x509::Time Requested(TimeDuration td, const x509::Time& from) {
  base::Time t = td.RelativeTime(from.ToBase());
  // The default base::Time stands for "not requested" and is mapped to a default x509::Time, which
  // the callers recognise with IsZero before falling back to their next source.
  if (t == base::Time{}) return {};
  return x509::Time::From(t);
}

// The start of validity (unbackdated) and its backdate: the request's,
// else the template's, else now moved back by Backdate.
struct Start {
  x509::Time start;
  base::Duration backdate{0};
};
// Only a start taken from the clock carries a backdate; a start named by the request or the
// template is used exactly as given. The two are kept apart so that callers can count the end from
// the unmoved start and subtract the backdate last.
Start DefaultStart(const x509::Certificate& cert, const SignOptions& so) {
  x509::Time now = x509::Time::From(Now());
  Start s{Requested(so.NotBefore, now)};
  if (s.start.IsZero()) s.start = cert.NotBefore;
  if (s.start.IsZero()) {
    s.start = now;
    s.backdate = so.Backdate;
  }
  return s;
}

}  // namespace

int64_t rsaModulusBytes(int bits) {
  // Zero or negative sizes give 0 and so fail a positive minimum. Widening before adding 7 keeps
  // sizes near the int limit from overflowing. 2048 bits give 256 bytes, 2049 give 257.
  if (bits <= 0) return 0;
  return (static_cast<int64_t>(bits) + 7) / 8;
}

base::Context NewContextWithMethod(const base::Context& ctx, Method m) {
  return base::WithValue(ctx, methodKey, m);
}

Method MethodFromContext(const base::Context& ctx) {
  const Method* m = ctx.Value(methodKey);
  // A context with 0 recorded cannot be told apart from one with nothing recorded.
  return m ? *m : 0;
}

// --- request checks ------------------------------------------------------

base::Error defaultPublicKeyValidator::Valid(const x509::CertificateRequest& req) const {
  return CheckRequestKey(req.PublicKey, int64_t{keyutil::kMinRSAKeyBytes} * 8,
                         keyutil::kMinRSAKeyBytes);
}

base::Error publicKeyMinimumLengthValidator::Valid(const x509::CertificateRequest& req) const {
  // length is in bits: 3072 becomes a minimum of 384 bytes, so a 2048-bit RSA key with its 256
  // bytes is refused.
  return CheckRequestKey(req.PublicKey, length, length / 8);
}

base::Error commonNameValidator::Valid(const x509::CertificateRequest& req) const {
  const std::string& cn = req.Subject.CommonName;
  // A request without a common name passes; this check only stops a wrong one. The comparison is
  // exact, including case.
  if (cn.empty() || cn == name) return {};
  return errs::Forbidden(
      "certificate request does not contain the valid common name - got %s, want %s", cn, name);
}

base::Error commonNameSliceValidator::Valid(const x509::CertificateRequest& req) const {
  const std::string& cn = req.Subject.CommonName;
  if (cn.empty()) return {};
  for (const auto& n : names)
    if (n == cn) return {};
  return errs::Forbidden(
      "certificate request does not contain the valid common name - got %s, want %v", cn, names);
}

base::Error dnsNamesValidator::Valid(const x509::CertificateRequest& req) const {
  if (req.DNSNames.empty()) return {};
  // Both missing and extra names fail. With a.com and b.com authorised, a request for a.com alone
  // is refused here, while dnsNamesSubsetValidator accepts it.
  if (TextSet(req.DNSNames) == TextSet(names)) return {};
  return errs::Forbidden(
      "certificate request does not contain the valid DNS names - got %v, want %v", req.DNSNames,
      names);
}

base::Error dnsNamesSubsetValidator::Valid(const x509::CertificateRequest& req) const {
  if (req.DNSNames.empty()) return {};
  std::set<std::string> allowed = TextSet(names);
  // Authorised names that the request leaves out are no error; one name outside the set refuses
  // the whole request.
  for (const auto& n : req.DNSNames) {
    if (!allowed.contains(n))
      return errs::Forbidden(
          "certificate request contains unauthorized DNS names - got %v, allowed %v", req.DNSNames,
          names);
  }
  return {};
}

base::Error ipAddressesValidator::Valid(const x509::CertificateRequest& req) const {
  if (req.IPAddresses.empty()) return {};
  // Addresses compare by their printed form, through TextSet.
  if (TextSet(req.IPAddresses) == TextSet(ips)) return {};
  return errs::Forbidden(
      "certificate request does not contain the valid IP addresses - got %v, want %v",
      req.IPAddresses, ips);
}

base::Error emailAddressesValidator::Valid(const x509::CertificateRequest& req) const {
  if (req.EmailAddresses.empty()) return {};
  if (TextSet(req.EmailAddresses) == TextSet(emails)) return {};
  return errs::Forbidden(
      "certificate request does not contain the valid email addresses - got %v, want %v",
      req.EmailAddresses, emails);
}

std::shared_ptr<urisValidator> newURIsValidator(const base::Context& ctx,
                                                std::vector<x509::URL> uris) {
  return std::make_shared<urisValidator>(ctx, std::move(uris));
}

base::Error urisValidator::Valid(const x509::CertificateRequest& req) const {
  // Method 1 skips the comparison altogether, so URIs outside the list do not cause a refusal in
  // that case.
  if (MethodFromContext(ctx) == 1 || req.URIs.empty()) return {};
  if (TextSet(req.URIs) == TextSet(uris)) return {};
  return errs::Forbidden("certificate request does not contain the valid URIs - got %v, want %v",
                         req.URIs, uris);
}

std::shared_ptr<defaultSANsValidator> newDefaultSANsValidator(const base::Context& ctx,
                                                              std::vector<std::string> sans) {
  return std::make_shared<defaultSANsValidator>(ctx, std::move(sans));
}

base::Error defaultSANsValidator::Valid(const x509::CertificateRequest& req) const {
  // Each kind is checked against its own share of the list, even when that share is empty. If the
  // authorised names are all DNS names, a request that also carries an email address is refused,
  // because its email set differs from the empty one.
  auto [dns, ips, emails, uris] = x509util::SplitSANs(sans);
  KLEV_TRY(dnsNamesValidator(std::move(dns)).Valid(req));
  KLEV_TRY(emailAddressesValidator(std::move(emails)).Valid(req));
  KLEV_TRY(ipAddressesValidator(std::move(ips)).Valid(req));
  // The context is passed on so that the method exemption of urisValidator holds here too.
  return urisValidator(ctx, std::move(uris)).Valid(req);
}

base::Error csrFingerprintValidator::Valid(const x509::CertificateRequest& req) const {
  if (fingerprint.empty()) return {};
  auto want = jose::Base64URLDecode(fingerprint);
  // A fingerprint that does not decode refuses the request rather than skipping the check.
  if (!want.ok()) return errs::ForbiddenErr(want.error(), "error decoding fingerprint");
  auto got = keys::Digest(keys::Hash::kSHA256, req.Raw);
  // The order matters: got may be read only once it is known to be ok, and the sizes must match
  // before CRYPTO_memcmp reads got->size() bytes from both buffers. That function's running time
  // does not depend on where the bytes differ.
  if (!got.ok() || want->size() != got->size() ||
      CRYPTO_memcmp(want->data(), got->data(), got->size()) != 0)
    return errs::Forbidden("certificate request fingerprint does not match %q", fingerprint);
  return {};
}

// --- adjusters -----------------------------------------------------------

base::Error profileDefaultDuration::Modify(x509::Certificate& cert, const SignOptions& so) const {
  Start s = DefaultStart(cert, so);
  // A relative end counts from the chosen start, not from now, so a later start moves the end
  // along with it.
  x509::Time end = Requested(so.NotAfter, s.start);
  if (end.IsZero()) end = cert.NotAfter;
  // The default length runs from the start before backdating. With now at 12:00, a backdate of one
  // minute and d zero, the certificate runs from 11:59 to 12:00 the next day, which is 24 hours
  // and one minute.
  if (end.IsZero()) end = Add(s.start, d.count() == 0 ? std::chrono::hours(24) : d);
  cert.NotBefore = Add(s.start, -s.backdate);
  cert.NotAfter = end;
  return {};
}

base::Error profileLimitDuration::Modify(x509::Certificate& cert, const SignOptions& so) const {
  Start s = DefaultStart(cert, so);
  x509::Time windowStart = x509::Time::From(notBefore);
  x509::Time windowEnd = x509::Time::From(notAfter);
  // Tested before the backdate is taken off, so a credential whose window opened just now is not
  // refused merely because NotBefore will be moved back.
  if (s.start < windowStart)
    return errs::Forbidden(
        "requested certificate notBefore (%s) is before the active validity window of the "
        "provisioning credential (%s)",
        TimeText(s.start), TimeText(windowStart));
  x509::Time end = Requested(so.NotAfter, s.start);
  if (end.IsZero()) end = cert.NotAfter;
  // An end that the request or template names is refused when it passes the window, never
  // shortened silently. An end equal to windowEnd is accepted.
  if (!end.IsZero() && end > windowEnd)
    return errs::Forbidden(
        "requested certificate notAfter (%s) is after the expiration of the provisioning "
        "credential (%s)",
        TimeText(end), TimeText(windowEnd));
  if (end.IsZero()) {
    end = Add(s.start, def);
    // A defaulted end is clipped instead of refused: with a start at 12:00, def of 24 hours and a
    // window closing at 18:00, the certificate ends at 18:00.
    if (end > windowEnd) end = windowEnd;
  }
  // The certificate is written only after both refusals are behind, so a failed call leaves it
  // untouched.
  cert.NotBefore = Add(s.start, -s.backdate);
  cert.NotAfter = end;
  return {};
}

std::shared_ptr<forceCNOption> newForceCNOption(bool forceCN) {
  return std::make_shared<forceCNOption>(forceCN);
}

base::Error forceCNOption::Modify(x509::Certificate& cert, const SignOptions&) const {
  // A common name that is already set wins, and then an empty DNS list is no error either.
  if (!ForceCN || !cert.Subject.CommonName.empty()) return {};
  if (cert.DNSNames.empty()) return errs::BadRequest("cannot force common name, DNS names is empty");
  cert.Subject.CommonName = cert.DNSNames.front();
  return {};
}

std::shared_ptr<provisionerExtensionOption> newProvisionerExtensionOption(
    Type type, std::string name, std::string credentialID, std::vector<std::string> keyValuePairs) {
  auto o = std::make_shared<provisionerExtensionOption>();
  o->Type = type;
  o->Name = std::move(name);
  o->CredentialID = std::move(credentialID);
  o->KeyValuePairs = std::move(keyValuePairs);
  return o;
}

provisionerExtensionOption* provisionerExtensionOption::WithControllerOptions(const Controller& c) {
  // Assigns in both directions: without a Claimer, Disabled becomes false whatever it was before.
  Disabled = c.Claimer && c.Claimer->IsDisableKestrilonExtensions();
  // The returned pointer does not own the option; the shared_ptr from
  // newProvisionerExtensionOption must outlive its use.
  return this;
}

base::Error provisionerExtensionOption::Modify(x509::Certificate& cert, const SignOptions&) const {
  if (Disabled) return {};
  auto ext = ToExtension();
  if (!ext.ok()) return errs::NewError(500, ext.error(), "error creating certificate");
  // The first extension with the same Id is overwritten where it stands, so a value from the
  // template gives way to this one and no second copy is appended.
  for (auto& e : cert.ExtraExtensions) {
    if (e.Id == ext->Id) {
      e = std::move(*ext);
      return {};
    }
  }
  cert.ExtraExtensions.push_back(std::move(*ext));
  return {};
}

// --- final certificate checks --------------------------------------------

std::shared_ptr<validityValidator> newValidityValidator(base::Duration min, base::Duration max) {
  return std::make_shared<validityValidator>(min, max);
}

base::Error validityValidator::Valid(const x509::Certificate& cert, const SignOptions& so) const {
  // All three times are truncated alike before comparing, so a fraction that truncation drops
  // cannot decide the outcome.
  x509::Time na = cert.NotAfter.Truncate();
  x509::Time nb = cert.NotBefore.Truncate();
  x509::Time now = x509::Time::From(Now()).Truncate();
  // May be negative here; the na < nb test comes before the minimum test so that a reversed range
  // gets its own message.
  base::Duration length = Sub(na, nb);
  if (na < now) return errs::BadRequest("notAfter cannot be in the past; na=%v", TimeText(na));
  if (na < nb)
    return errs::BadRequest("notAfter cannot be before notBefore; na=%v, nb=%v", TimeText(na),
                            TimeText(nb));
  if (length < min)
    return errs::Forbidden(
        "requested duration of %v is less than the authorized minimum certificate duration of %v",
        length, min);
  // The adjusters can lengthen a defaulted validity by the backdate, so the limit grows with it:
  // max of 24 hours and a backdate of one minute allow 24 hours and one minute. Saturation keeps a
  // very large max from wrapping to a negative limit that would refuse ordinary lengths.
  base::Duration limit = SaturatingAdd(max, so.Backdate);
  if (length > limit)
    return errs::Forbidden(
        "requested duration of %v is more than the authorized maximum certificate duration of %v",
        length, limit);
  return {};
}

std::shared_ptr<x509NamePolicyValidator> newX509NamePolicyValidator(
    std::shared_ptr<const authpolicy::X509Policy> engine) {
  return std::make_shared<x509NamePolicyValidator>(std::move(engine));
}

base::Error x509NamePolicyValidator::Valid(const x509::Certificate& cert,
                                           const SignOptions&) const {
  // A null engine means that no name policy applies, and the certificate passes.
  if (!policyEngine) return {};
  return policyEngine->IsX509CertificateAllowed(cert);
}

}  // namespace klev::provisioner

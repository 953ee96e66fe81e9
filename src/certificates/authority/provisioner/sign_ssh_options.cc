/*
 * Turns an SSH signing request into a certificate's type, key ID, principals and validity, and
 * refuses results that break the rules. A SignSSHOptions is read from JSON, compared by match with
 * the options it must agree with, and written onto the certificate by Modify. The duration
 * adjusters fill bounds that are still 0, which needs the certificate type to be set first. The
 * validators then judge the outcome; sshCertDefaultValidator also wants a signature, so it can
 * pass only after signing. Certificate bounds are unsigned whole seconds since 1970 with 0 meaning
 * unset, so finer times and durations are cut to seconds on the way.
 */
#include "certificates/authority/provisioner/sign_ssh_options.h"

#include <limits>

#include "base/format.h"
#include "certificates/authority/provisioner/sign_options.h"
#include "certificates/errs/errors.h"
#include "cli-utils/klev/klev.h"
#include "crypto/keyutil/keyutil.h"
#include "crypto/sshutil/wire.h"
#include "text/texttemplate/value.h"

namespace klev::provisioner {

namespace jsonutil = x509util::jsonutil;

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

// Whole seconds since 1970 of a time (rounded down).
int64_t UnixSeconds(base::Time t) {
  int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Integer division rounds toward zero, so a negative remainder needs one more step down: -1.5 s
  // divides to -1 and becomes -2.
  return ns / kNanosPerSecond - (ns % kNanosPerSecond < 0 ? 1 : 0);
}

base::Time FromUnixSeconds(uint64_t s) {
  // Beyond the clock's range the text is only shown in messages: clamp.
  constexpr uint64_t kLimit = 9000000000;
  // The clamp has to come before the cast: a count above the signed range, such as the largest
  // uint64_t, would turn negative and look like a time before 1970.
  return base::Time(std::chrono::duration_cast<base::Time::duration>(
      std::chrono::seconds(static_cast<int64_t>(s > kLimit ? kLimit : s))));
}

std::string TimeText(base::Time t) { return base::FormatTimeDefault(t); }

// How a requested or wanted bound prints: its time, else its duration.
std::string BoundText(const TimeDuration& td) {
  // A TimeDuration holds either an absolute time or a duration; an unset time means that the
  // duration is the one to show.
  if (td.time() != base::Time{}) return base::FormatTimeDefault(td.time());
  return base::FormatDuration(td.duration());
}

// Seconds to a duration, saturating at the largest one.
base::Duration SecondsDuration(uint64_t s) {
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max() / kNanosPerSecond;
  // The largest count that fits is 9223372036 s, about 292 years; anything above would overflow
  // the multiplication below.
  if (s > kMax) return base::Duration(std::numeric_limits<int64_t>::max());
  return base::Duration(static_cast<int64_t>(s) * kNanosPerSecond);
}

base::Duration SaturatingAdd(base::Duration a, base::Duration b) {
  int64_t out = 0;
  // Addition can overflow only when both values have the same sign, so the sign of b alone tells
  // which end of the range to return.
  if (__builtin_add_overflow(a.count(), b.count(), &out))
    return base::Duration(b.count() > 0 ? std::numeric_limits<int64_t>::max()
                                        : std::numeric_limits<int64_t>::min());
  return base::Duration(out);
}

base::Error CheckBackdate(const SignSSHOptions& so) {
  if (so.Backdate.count() < 0) return errs::BadRequest("ssh certificate backdate cannot be negative");
  return {};
}

// The default bounds of a certificate: valid after defaulted to now with
// its backdate in whole seconds.
struct DefaultStart {
  uint64_t start = 0;
  uint64_t backdate = 0;
};
// An explicit start is returned with a backdate of 0, so only a start that defaulted to now is
// moved back later. Start and backdate stay apart because the end of the certificate is counted
// from the start before backdating.
base::Result<DefaultStart> StartOf(const sshutil::SSHCertificate& cert, const SignSSHOptions& so) {
  KLEV_TRY(CheckBackdate(so));
  DefaultStart s{cert.valid_after, 0};
  if (s.start == 0) {
    int64_t now = UnixSeconds(Now());
    if (now < 0) return errs::BadRequest("ssh certificate validAfter cannot be before 1970-01-01");
    s.start = static_cast<uint64_t>(now);
    // The cast to unsigned relies on CheckBackdate having refused negative values above.
    s.backdate = static_cast<uint64_t>(so.Backdate.count() / kNanosPerSecond);
  }
  return s;
}

// start + d in whole seconds; refused when it leaves the range of the
// certificate's counts.
base::Result<uint64_t> AddSeconds(uint64_t start, base::Duration d) {
  int64_t secs = d.count() / kNanosPerSecond;
  uint64_t out = 0;
  // The start is unsigned, so a negative duration is subtracted by its magnitude instead of being
  // added after a cast; both directions are checked for wrapping.
  bool overflow = secs >= 0 ? __builtin_add_overflow(start, static_cast<uint64_t>(secs), &out)
                            : __builtin_sub_overflow(start, static_cast<uint64_t>(-secs), &out);
  if (overflow) return errs::BadRequest("ssh certificate validBefore is out of range");
  return out;
}

// A requested bound in whole seconds counted from now; 0 when unset.
base::Result<uint64_t> RequestedSeconds(TimeDuration td, base::Time now, const char* name) {
  if (td.IsZero()) return uint64_t{0};
  // A relative bound is resolved against the caller's now, and the fraction of a second is dropped
  // downward.
  int64_t s = UnixSeconds(td.RelativeTime(now));
  if (s < 0) return errs::BadRequest("ssh certificate %s cannot be before 1970-01-01", name);
  return static_cast<uint64_t>(s);
}

// Reads one SSH string (4-byte big-endian length and bytes) off the front.
bool ReadString(std::span<const uint8_t>& in, std::span<const uint8_t>& out) {
  sshutil::WireReader r(in);
  auto s = r.String();
  if (!r.ok()) return false;
  // Both spans are written only after a successful read, so on failure the caller's input position
  // is unchanged. The result points into the input's bytes and must not outlive them.
  out = s;
  in = r.Rest();
  return true;
}

// The magnitude's bit length of an SSH multiple-precision integer (two's
// complement, big-endian) and whether it is negative.
struct MPInt {
  std::span<const uint8_t> bytes;
  bool negative = false;
  int BitLen() const {
    // Negative values: the magnitude of -x has at most the bits of x's
    // complement; an approximation is fine for a value that is refused.
    size_t i = 0;
    while (i < bytes.size() && bytes[i] == (negative ? 0xff : 0x00)) ++i;
    // Only sign bytes were found: the value is 0 when positive and -1 when negative, which needs
    // one bit.
    if (i == bytes.size()) return negative ? 1 : 0;
    uint8_t b = negative ? static_cast<uint8_t>(~bytes[i]) : bytes[i];
    int bits = 0;
    while (b) {
      ++bits;
      b >>= 1;
    }
    // Whole bytes after the first significant one count 8 bits each. A 2048-bit modulus is sent as
    // 257 bytes with a leading zero: (257 - 1 - 1) * 8 + 8 = 2048.
    return static_cast<int>((bytes.size() - i - 1) * 8) + (bits == 0 ? 1 : bits);
  }
};

base::Result<MPInt> ReadMPInt(std::span<const uint8_t>& in) {
  std::span<const uint8_t> b;
  if (!ReadString(in, b)) return base::New("SSH key data ends inside a field");
  // The top bit of the first byte is the sign, so a positive number whose top bit is set carries a
  // leading zero byte. An empty field is zero.
  return MPInt{b, !b.empty() && (b[0] & 0x80) != 0};
}

// The exponent and modulus of an "ssh-rsa" wire key; the checks of the
// exponent that a key parser makes.
base::Error ParseRSA(std::span<const uint8_t> rest, int& modulusBits) {
  // The exponent comes before the modulus on the wire, and each read moves rest forward, so the
  // two reads cannot be swapped.
  auto e = ReadMPInt(rest);
  if (!e.ok()) return base::Errorf("error unmarshalling public key: %w", e.error());
  auto n = ReadMPInt(rest);
  if (!n.ok()) return base::Errorf("error unmarshalling public key: %w", n.error());
  // Must stay ahead of the loop below: with at most 24 significant bits the accumulated value fits
  // easily in exp. The common 65537 has 17 bits.
  if (e->BitLen() > 24) return base::New("invalid public key: exponent too large");
  int64_t exp = 0;
  for (uint8_t b : e->bytes) exp = (exp << 8) | b;
  // The loop ignores the sign, so a negative exponent has to be refused here explicitly. Even
  // values and 1 are not usable RSA exponents.
  if (e->negative || exp < 3 || (exp & 1) == 0)
    return base::New("invalid public key: incorrect exponent");
  // Written only once both numbers are read and the exponent is accepted; on an error the caller's
  // value stays as it was.
  modulusBits = n->BitLen();
  return {};
}

// Copies template data entry by entry. The nested "Insecure" map of the template data kind is
// rebuilt as a separate map of the same kind; other values are handed over as they are. Data that
// is not a map gives an empty result.
sshutil::TemplateData CopyData(const sshutil::TemplateData& data) {
  sshutil::TemplateData out;
  const texttemplate::Value& v = data.value();
  if (!v.IsMap()) return out;
  for (const auto& [key, value] : v.AsMap().entries) {
    if (key == "Insecure" && value.IsMap() && value.AsMap().kind == &sshutil::kTemplateDataKind) {
      texttemplate::Value insecure = texttemplate::Value::MakeMap(&sshutil::kTemplateDataKind);
      insecure.MutableMap().entries = value.AsMap().entries;
      out.Set(key, insecure);
      continue;
    }
    out.Set(key, value);
  }
  return out;
}

std::string TrimSpace(std::string_view s) {
  const char* ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// --- the request ---------------------------------------------------------

base::Error SignSSHOptions::Validate() const {
  if (!CertType.empty() && CertType != "user" && CertType != "host")
    return errs::BadRequest("certType '%s' is not valid", CertType);
  for (const auto& p : Principals)
    if (p.empty()) return errs::BadRequest("principals cannot contain empty values");
  return {};
}

// Returns 0 for an empty or unknown type. Zero is not a certificate type here:
// sshCertValidityValidator reports it as not set.
uint32_t SignSSHOptions::Type() const {
  if (CertType == "user") return kSSHUserCert;
  if (CertType == "host") return kSSHHostCert;
  return 0;
}

// Works on a copy and assigns it at the end, so an unknown type or a bad bound leaves the
// certificate unchanged. An empty type or an empty principal list keeps what the certificate has,
// but the key ID is always overwritten, even with an empty one.
base::Error SignSSHOptions::Modify(sshutil::SSHCertificate& cert, const SignSSHOptions&) const {
  sshutil::SSHCertificate out = cert;
  if (CertType == "host") {
    out.cert_type = kSSHHostCert;
  } else if (CertType == "user") {
    out.cert_type = kSSHUserCert;
  } else if (!CertType.empty()) {
    return errs::BadRequest("ssh certificate has an unknown type '%s'", CertType);
  }
  out.key_id = KeyID;
  if (!Principals.empty()) out.valid_principals = Principals;
  KLEV_TRY(ModifyValidity(out));
  cert = std::move(out);
  return {};
}

base::Error SignSSHOptions::ModifyValidity(sshutil::SSHCertificate& cert) const {
  // Read once, so both relative bounds count from the same instant. validBefore is relative to now
  // and not to validAfter: "1h" and "2h" give a certificate of one hour.
  base::Time now = Now();
  KLEV_ASSIGN_OR_RETURN(uint64_t after, RequestedSeconds(ValidAfter, now, "validAfter"));
  KLEV_ASSIGN_OR_RETURN(uint64_t before, RequestedSeconds(ValidBefore, now, "validBefore"));
  uint64_t va = after != 0 ? after : cert.valid_after;
  uint64_t vb = before != 0 ? before : cert.valid_before;
  // A bound of 0 is unset and will be filled in by a duration adjuster, so the order can be
  // checked only when both are known. Equal bounds pass here.
  if (va != 0 && vb != 0 && vb < va)
    return errs::BadRequest("ssh certificate validAfter cannot be greater than validBefore");
  cert.valid_after = va;
  cert.valid_before = vb;
  return {};
}

// This object holds the wanted values and got the ones to compare. A field is compared only when
// both sides set it, so a missing value is not an error here; sshCertOptionsRequireValidator is
// what demands presence. The principals of got may be a subset of the wanted ones.
base::Error SignSSHOptions::match(const SignSSHOptions& got) const {
  if (!CertType.empty() && !got.CertType.empty() && CertType != got.CertType)
    return errs::Forbidden("ssh certificate type does not match - got %v, want %v", got.CertType,
                           CertType);
  if (!Principals.empty() && !got.Principals.empty() &&
      !containsAllMembers(Principals, got.Principals))
    return errs::Forbidden("ssh certificate principals does not match - got %v, want %v",
                           got.Principals, Principals);
  if (!ValidAfter.IsZero() && !got.ValidAfter.IsZero() && !ValidAfter.Equal(got.ValidAfter))
    return errs::Forbidden("ssh certificate validAfter does not match - got %v, want %v",
                           BoundText(got.ValidAfter), BoundText(ValidAfter));
  if (!ValidBefore.IsZero() && !got.ValidBefore.IsZero() && !ValidBefore.Equal(got.ValidBefore))
    return errs::Forbidden("ssh certificate validBefore does not match - got %v, want %v",
                           BoundText(got.ValidBefore), BoundText(ValidBefore));
  return {};
}

bool containsAllMembers(const std::vector<std::string>& group,
                        const std::vector<std::string>& sub) {
  // Sizes are compared before contents, so repeats count: for the group [a b], [a a] is accepted
  // but [a a a] is not.
  if (sub.size() > group.size()) return false;
  // An empty sub is accepted only when the group is empty too, although an empty set is normally a
  // subset of anything.
  if (!group.empty() && sub.empty()) return false;
  for (const auto& s : sub) {
    bool found = false;
    for (const auto& g : group) {
      if (g == s) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

base::Result<JSON> MarshalJSON(const SignSSHOptions& o) {
  JSON j = JSON::object();
  j["certType"] = o.CertType;
  j["keyID"] = o.KeyID;
  // An empty list is written as null and not as [].
  j["principals"] = o.Principals.empty() ? JSON(nullptr) : JSON(o.Principals);
  j["validAfter"] = MarshalJSON(o.ValidAfter);
  j["validBefore"] = MarshalJSON(o.ValidBefore);
  if (!o.TemplateData.empty()) {
    // The field holds JSON as text. It is parsed so that it is embedded as a value and not as a
    // quoted string, which also means that invalid text makes the whole call fail.
    auto data = jsonutil::Parse(o.TemplateData);
    if (!data.ok())
      return base::Errorf("json: error calling MarshalJSON for templateData: %w", data.error());
    j["templateData"] = std::move(*data);
  }
  return j;
}

base::Error UnmarshalJSON(const JSON& j, SignSSHOptions& o) {
  if (j.is_null()) return {};
  if (!j.is_object()) return jsonutil::TypeError(j, "provisioner.SignSSHOptions");
  // Decoding starts from the current values, so absent fields keep them, and o is assigned only at
  // the end, so an error in a later field changes nothing.
  SignSSHOptions out = o;
  if (const JSON* v = jsonutil::Field(j, "certType"))
    KLEV_TRY(jsonutil::ReadString(*v, out.CertType, "SignSSHOptions", "certType"));
  if (const JSON* v = jsonutil::Field(j, "keyID"))
    KLEV_TRY(jsonutil::ReadString(*v, out.KeyID, "SignSSHOptions", "keyID"));
  if (const JSON* v = jsonutil::Field(j, "principals")) {
    // An explicit null clears the list, unlike an absent field, which leaves it alone.
    if (v->is_null()) {
      out.Principals.clear();
    } else if (!v->is_array()) {
      return jsonutil::TypeError(*v, "[]string");
    } else {
      std::vector<std::string> ps;
      for (const auto& p : *v) {
        std::string s;
        KLEV_TRY(jsonutil::ReadString(p, s, "SignSSHOptions", "principals"));
        ps.push_back(std::move(s));
      }
      out.Principals = std::move(ps);
    }
  }
  if (const JSON* v = jsonutil::Field(j, "validAfter")) KLEV_TRY(UnmarshalJSON(*v, out.ValidAfter));
  if (const JSON* v = jsonutil::Field(j, "validBefore"))
    KLEV_TRY(UnmarshalJSON(*v, out.ValidBefore));
  // The value is written out again as text, so the original spacing is lost, and a JSON null is
  // kept as the four characters "null".
  if (const JSON* v = jsonutil::Field(j, "templateData")) out.TemplateData = v->dump();
  o = std::move(out);
  return {};
}

// --- options checks ------------------------------------------------------

base::Error sshCertOptionsRequireValidator::Valid(const SignSSHOptions& got) const {
  // The members tested first are flags that say which fields are required; the values come from
  // got. A missing field is a malformed request, hence 400 and not 403.
  if (CertType && got.CertType.empty())
    return errs::BadRequest("ssh certificate certType cannot be empty");
  if (KeyID && got.KeyID.empty()) return errs::BadRequest("ssh certificate keyID cannot be empty");
  if (Principals && got.Principals.empty())
    return errs::BadRequest("ssh certificate principals cannot be empty");
  return {};
}

// --- adjusters -----------------------------------------------------------

base::Error sshDefaultDuration::Modify(sshutil::SSHCertificate& cert,
                                       const SignSSHOptions& so) const {
  // The default length depends on the type, so cert_type must be on the certificate before this
  // runs. The lookup is made, and can fail, even when valid_before is already set.
  KLEV_ASSIGN_OR_RETURN(base::Duration d, DefaultSSHCertDuration(cert.cert_type));
  KLEV_ASSIGN_OR_RETURN(DefaultStart s, StartOf(cert, so));
  uint64_t vb = cert.valid_before;
  if (vb == 0) {
    // The end counts from the start before backdating. With now at 1000000, a default of 16h and a
    // backdate of 60 s, the end is 1057600 and the start 999940, so the certificate lasts 16h plus
    // the backdate.
    KLEV_ASSIGN_OR_RETURN(vb, AddSeconds(s.start, d));
  }
  uint64_t va = s.start;
  // Skipping a backdate that reaches the start keeps the unsigned value from wrapping and from
  // becoming 0, which would read as unset.
  if (s.backdate < va) va -= s.backdate;
  cert.valid_after = va;
  cert.valid_before = vb;
  return {};
}

// Does the work of sshDefaultDuration, but keeps the end within the expiry of the provisioning
// credential. An explicit end past the expiry is refused, while a default one is shortened. A
// credential without expiry falls back to the plain default.
base::Error sshLimitDuration::Modify(sshutil::SSHCertificate& cert,
                                     const SignSSHOptions& so) const {
  if (NotAfter == base::Time{}) return sshDefaultDuration(*this).Modify(cert, so);
  KLEV_ASSIGN_OR_RETURN(base::Duration d, DefaultSSHCertDuration(cert.cert_type));
  KLEV_ASSIGN_OR_RETURN(DefaultStart s, StartOf(cert, so));
  base::Time start = FromUnixSeconds(s.start);
  // Compares the start before backdating, so a certificate cannot begin after its credential has
  // expired.
  if (start > NotAfter)
    return errs::Forbidden(
        "provisioning credential expiration (%s) is before requested certificate validAfter (%s)",
        TimeText(NotAfter), TimeText(start));
  uint64_t vb = cert.valid_before;
  if (vb != 0 && NotAfter < FromUnixSeconds(vb))
    return errs::Forbidden(
        "provisioning credential expiration (%s) is before requested certificate validBefore (%s)",
        TimeText(NotAfter), TimeText(FromUnixSeconds(vb)));
  if (vb == 0) {
    // With a start of 1000, a default of 3600 s and an expiry at 2000, the end is first 4600 and
    // is then cut to 2000.
    KLEV_ASSIGN_OR_RETURN(vb, AddSeconds(s.start, d));
    int64_t limit = UnixSeconds(NotAfter);
    // The expiry is at or after start (checked above), so it is not negative.
    if (limit >= 0 && static_cast<uint64_t>(limit) < vb) vb = static_cast<uint64_t>(limit);
  }
  uint64_t va = s.start;
  if (s.backdate < va) va -= s.backdate;
  cert.valid_after = va;
  cert.valid_before = vb;
  return {};
}

// --- certificate checks --------------------------------------------------

base::Error sshCertValidityValidator::Valid(const sshutil::SSHCertificate& cert,
                                            const SignSSHOptions& so) const {
  KLEV_TRY(CheckBackdate(so));
  int64_t now = UnixSeconds(Now());
  if (cert.valid_after == 0) return errs::BadRequest("ssh certificate validAfter cannot be 0");
  // The test of now guards the cast, since a negative clock value would become a huge unsigned
  // number. An end equal to now is still accepted.
  if (now > 0 && cert.valid_before < static_cast<uint64_t>(now))
    return errs::BadRequest("ssh certificate validBefore cannot be in the past");
  // Must come before the subtraction below, where reversed unsigned bounds would wrap to an
  // enormous length.
  if (cert.valid_before < cert.valid_after)
    return errs::BadRequest("ssh certificate validBefore cannot be before validAfter");
  base::Duration min{0}, max{0};
  switch (cert.cert_type) {
    case kSSHUserCert:
      min = MinUserSSHCertDuration();
      max = MaxUserSSHCertDuration();
      break;
    case kSSHHostCert:
      min = MinHostSSHCertDuration();
      max = MaxHostSSHCertDuration();
      break;
    case 0:
      return errs::BadRequest("ssh certificate type has not been set");
    default:
      return errs::BadRequest("ssh certificate has an unknown type '%d'", cert.cert_type);
  }
  base::Duration length = SecondsDuration(cert.valid_before - cert.valid_after);
  if (length < min)
    return errs::Forbidden(
        "requested duration of %s is less than minimum accepted duration for selected "
        "provisioner of %s",
        length, min);
  // The adjusters move a default start back without moving the end, so a certificate of the
  // maximum length ends up longer by the backdate. With a maximum of 24h and a backdate of 1m, up
  // to 24h1m is accepted.
  base::Duration limit = SaturatingAdd(max, so.Backdate);
  if (length > limit)
    return errs::Forbidden(
        "requested duration of %s is greater than maximum accepted duration for selected "
        "provisioner of %s",
        length, limit);
  return {};
}

// Checks that the finished certificate is complete. The nonce, serial, signature key and signature
// must be filled in, so it fails on a certificate that is not signed yet. Failures are Forbidden
// here, while sshCertValidityValidator answers the same bad bounds with BadRequest.
base::Error sshCertDefaultValidator::Valid(const sshutil::SSHCertificate& cert,
                                           const SignSSHOptions&) const {
  int64_t now = UnixSeconds(Now());
  if (cert.nonce.empty()) return errs::Forbidden("ssh certificate nonce cannot be empty");
  if (!cert.key) return errs::Forbidden("ssh certificate key cannot be nil");
  if (cert.serial == 0) return errs::Forbidden("ssh certificate serial cannot be 0");
  if (cert.cert_type != kSSHUserCert && cert.cert_type != kSSHHostCert)
    return errs::Forbidden("ssh certificate has an unknown type '%d'", cert.cert_type);
  if (cert.key_id.empty()) return errs::Forbidden("ssh certificate key id cannot be empty");
  if (cert.valid_after == 0) return errs::Forbidden("ssh certificate validAfter cannot be 0");
  if (now > 0 && cert.valid_before < static_cast<uint64_t>(now))
    return errs::Forbidden("ssh certificate validBefore cannot be in the past");
  if (cert.valid_before < cert.valid_after)
    return errs::Forbidden("ssh certificate validBefore cannot be before validAfter");
  if (!cert.signature_key) return errs::Forbidden("ssh certificate signature key cannot be nil");
  if (cert.signature.empty()) return errs::Forbidden("ssh certificate signature cannot be nil");
  // A certificate without principals is valid for every principal.
  if (cert.valid_principals.empty())
    return errs::Forbidden("ssh certificate valid principals cannot be empty");
  return {};
}

base::Error sshDefaultPublicKeyValidator::Valid(const sshutil::SSHCertificate& cert,
                                                const SignSSHOptions&) const {
  if (!cert.key) return errs::BadRequest("ssh certificate key cannot be nil");
  if (cert.key.type == "ssh-dss")
    return errs::BadRequest("ssh certificate key algorithm (DSA) is not supported");
  // Only RSA keys vary in strength by their length here; other types pass without their bytes
  // being read.
  if (cert.key.type != "ssh-rsa") return {};
  std::span<const uint8_t> wire(cert.key.wire);
  std::span<const uint8_t> name;
  // The wire form repeats the key type as its first string; it has to be consumed so that ParseRSA
  // starts at the exponent.
  if (!ReadString(wire, name)) return errs::BadRequest("ssh certificate key is invalid");
  int bits = 0;
  if (auto err = ParseRSA(wire, bits)) return errs::BadRequestErr(err, "error parsing public key");
  // The limit is on whole bytes of modulus, not on bits, so the bit length is converted before the
  // comparison.
  if (rsaModulusBytes(bits) < keyutil::kMinRSAKeyBytes)
    return errs::Forbidden("ssh certificate key must be at least %d bits (%d bytes)",
                           keyutil::kMinRSAKeyBytes * 8, keyutil::kMinRSAKeyBytes);
  return {};
}

std::shared_ptr<sshNamePolicyValidator> newSSHNamePolicyValidator(
    std::shared_ptr<const authpolicy::HostPolicy> host,
    std::shared_ptr<const authpolicy::UserPolicy> user) {
  return std::make_shared<sshNamePolicyValidator>(std::move(host), std::move(user));
}

// With no engine at all, every certificate passes, whatever its type. Once one engine exists, the
// other type is refused rather than left unchecked: with only a host policy, a user certificate is
// not authorized.
base::Error sshNamePolicyValidator::Valid(const sshutil::SSHCertificate& cert,
                                          const SignSSHOptions&) const {
  if (!hostPolicyEngine && !userPolicyEngine) return {};
  switch (cert.cert_type) {
    case kSSHUserCert:
      if (!userPolicyEngine) return base::New("SSH user certificate not authorized");
      return userPolicyEngine->IsSSHCertificateAllowed(cert);
    case kSSHHostCert:
      if (!hostPolicyEngine) return base::New("SSH host certificate not authorized");
      return hostPolicyEngine->IsSSHCertificateAllowed(cert);
    default:
      return base::Errorf("unexpected SSH certificate type %d", cert.cert_type);
  }
}

// --- template options ----------------------------------------------------

base::Result<std::shared_ptr<SSHCertificateOptions>> CustomSSHTemplateOptions(
    const Options* o, const sshutil::TemplateData* data, std::string defaultTemplate) {
  sshutil::TemplateData merged = data ? CopyData(*data) : sshutil::TemplateData();
  const SSHOptions* s = GetSSHOptions(o);
  // Data given as the text "null" counts as absent, because the loop below needs a map.
  if (s && !s->TemplateData.empty() && s->TemplateData != "null") {
    auto extra = sshutil::TemplateData::FromJSON(s->TemplateData);
    if (!extra.ok()) return base::Errorf("error unmarshaling template data: %w", extra.error());
    // The provisioner's own entries are set after the caller's, so they are applied on top of
    // them.
    for (const auto& [key, value] : extra->value().AsMap().entries) merged.Set(key, value);
  }
  std::optional<SSHOptions> own;
  // The options are copied into the closure below, so it does not depend on o staying alive after
  // this call.
  if (HasTemplate(s)) own = *s;
  auto fn = [merged, own, defaultTemplate = std::move(defaultTemplate)](
                const SignSSHOptions& so) -> std::vector<sshutil::Option> {
    // Each signing renders over data of its own.
    sshutil::TemplateData data = CopyData(merged);
    // Without a template of its own, the provisioner uses the default one and the request's
    // template data is left out.
    if (!own) return {sshutil::WithTemplate(defaultTemplate, data)};
    if (!so.TemplateData.empty()) {
      auto user = texttemplate::ParseJSON(so.TemplateData);
      // Text that does not parse, or is not an object, is replaced by an empty map, so bad user
      // data does not fail the signing at this point.
      data.SetUserData(user.ok() && user->IsMap() ? *user : texttemplate::Value::MakeMap());
    }
    // An inline template wins over a template file when both are set.
    if (!own->Template.empty()) {
      std::string text = TrimSpace(own->Template);
      // A template starting with a brace, once surrounding space is trimmed, is taken as plain
      // JSON text; anything else is passed on as base64.
      if (text.starts_with("{")) return {sshutil::WithTemplate(std::move(text), data)};
      return {sshutil::WithTemplateBase64(std::move(text), data)};
    }
    return {sshutil::WithTemplateFile(cliutils::Abs(own->TemplateFile), data)};
  };
  return std::shared_ptr<SSHCertificateOptions>(std::make_shared<sshCertificateOptionsFunc>(fn));
}

}  // namespace klev::provisioner

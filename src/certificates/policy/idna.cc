/*
 * Converts domain names to their ASCII form in two ways. LookupToASCII hands the whole name to
 * ICU, which maps case, normalises and checks labels under UTS #46. PunycodeToASCII goes label by
 * label through the Punycode encoder and decoder here and does no mapping, so capitals and unusual
 * characters pass unchanged into the result. Encoder and decoder share their parameters and the
 * bias adaptation, and have to stay in step with each other.
 */
#include "certificates/policy/idna.h"

#include <unicode/uidna.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/utf8.h"

namespace klev::policy {

namespace {

// The converter is immutable once opened and ICU allows concurrent use.
const UIDNA* LookupConverter() {
  // Opened on first use, which C++ makes safe across threads. A failed open is kept as null, so
  // later lookups report an error without trying again.
  static const UIDNA* converter = [] {
    UErrorCode status = U_ZERO_ERROR;
    // Nontransitional processing keeps characters such as ß instead of mapping them to "ss". The
    // STD3 rules limit ASCII to letters, digits and hyphens, which is why "ex_ample.com" is
    // refused.
    UIDNA* c = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_USE_STD3_RULES |
                                   UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ,
                               &status);
    return U_SUCCESS(status) ? c : nullptr;
  }();
  return converter;
}

// Length and empty-label findings are not errors of the lookup conversion.
constexpr uint32_t kIgnoredErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

// Joins the texts of all set bits with commas. A bit missing from the table yields "invalid
// label", so the message is never blank.
std::string DescribeErrors(uint32_t errors) {
  struct Bit {
    uint32_t bit;
    const char* text;
  };
  static constexpr Bit kBits[] = {
      {UIDNA_ERROR_LEADING_HYPHEN, "label starts with a hyphen"},
      {UIDNA_ERROR_TRAILING_HYPHEN, "label ends with a hyphen"},
      {UIDNA_ERROR_HYPHEN_3_4, "label has hyphens in the third and fourth positions"},
      {UIDNA_ERROR_LEADING_COMBINING_MARK, "label starts with a combining mark"},
      {UIDNA_ERROR_DISALLOWED, "disallowed rune"},
      {UIDNA_ERROR_PUNYCODE, "invalid punycode"},
      {UIDNA_ERROR_LABEL_HAS_DOT, "label contains a dot"},
      {UIDNA_ERROR_INVALID_ACE_LABEL, "invalid ACE label"},
      {UIDNA_ERROR_BIDI, "bidi rule violated"},
      {UIDNA_ERROR_CONTEXTJ, "joiner rule violated"},
  };
  std::string out;
  for (const auto& b : kBits) {
    if ((errors & b.bit) == 0) continue;
    if (!out.empty()) out += ", ";
    out += b.text;
  }
  return out.empty() ? "invalid label" : out;
}

// The parameters RFC 3492 fixes for Punycode; changing one would give labels that other software
// cannot read.
constexpr uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700,
                   kInitialBias = 72, kInitialN = 128;

// Picks the bias for the next delta from the size of the last one. The count of points must be at
// least 1, as it is a divisor; both callers pass the handled count plus one.
uint32_t Adapt(uint32_t delta, uint32_t numpoints, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / numpoints;
  uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

char EncodeDigit(uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

bool IsASCII(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

// Returns the label without the "xn--" prefix. For "bücher" the basic part is "bcher-". Then delta
// is (252 - 128) * 6 = 744, plus 1 for the "b" before the ü, and 745 is written as "kva".
base::Result<std::string> PunycodeEncode(std::u32string_view label) {
  std::string out;
  uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  uint64_t basic = 0;
  for (char32_t c : label) {
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++basic;
    }
  }
  uint64_t handled = basic;
  if (basic > 0) out += '-';
  const uint64_t total = label.size();
  while (handled < total) {
    uint32_t m = UINT32_MAX;
    for (char32_t c : label)
      if (c >= n && c < m) m = c;
    // Computed in 64 bits and compared with the room left, so delta cannot wrap and encode a
    // different name.
    uint64_t step = static_cast<uint64_t>(m - n) * (handled + 1);
    if (step > UINT32_MAX - delta) return base::New("idna: punycode overflow");
    delta += static_cast<uint32_t>(step);
    n = m;
    for (char32_t c : label) {
      if (c < n) {
        if (delta == UINT32_MAX) return base::New("idna: punycode overflow");
        ++delta;
      }
      if (c == n) {
        uint32_t q = delta;
        // Writes delta as digits of varying base; a digit below its threshold t ends the number,
        // which is how the decoder finds the end.
        for (uint32_t k = kBase;; k += kBase) {
          uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
          if (q < t) break;
          out += EncodeDigit(t + (q - t) % (kBase - t));
          q = (q - t) / (kBase - t);
        }
        out += EncodeDigit(q);
        bias = Adapt(delta, static_cast<uint32_t>(handled + 1), handled == basic);
        delta = 0;
        ++handled;
      }
    }
    ++delta;
    ++n;
  }
  return out;
}

// Reverses the encoder. For "bcher-kva" the digits 10, 21 and 0 give i = 10 + 21 * 35 = 745; with
// 6 positions, 745 / 6 = 124 leads to code point 252 and the remainder 1 is its index.
base::Result<std::u32string> PunycodeDecode(std::string_view label) {
  const auto invalid = [&] { return base::Errorf("idna: invalid label %q", std::string(label)); };
  std::u32string out;
  size_t pos = 0;
  if (auto dash = label.rfind('-'); dash != std::string_view::npos) {
    for (size_t i = 0; i < dash; ++i) {
      unsigned char c = static_cast<unsigned char>(label[i]);
      if (c >= 0x80) return invalid();
      out += static_cast<char32_t>(c);
    }
    pos = dash + 1;
  }
  uint32_t n = kInitialN, i = 0, bias = kInitialBias;
  while (pos < label.size()) {
    uint32_t old_i = i, w = 1;
    for (uint32_t k = kBase;; k += kBase) {
      if (pos >= label.size()) return invalid();
      char c = label[pos++];
      uint32_t digit;
      if (c >= '0' && c <= '9') digit = static_cast<uint32_t>(c - '0') + 26;
      else if (c >= 'A' && c <= 'Z') digit = static_cast<uint32_t>(c - 'A');
      else if (c >= 'a' && c <= 'z') digit = static_cast<uint32_t>(c - 'a');
      else return invalid();
      if (digit > (UINT32_MAX - i) / w) return invalid();
      i += digit * w;
      uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
      if (digit < t) break;
      if (w > UINT32_MAX / (kBase - t)) return invalid();
      w *= kBase - t;
    }
    const uint32_t count = static_cast<uint32_t>(out.size()) + 1;
    bias = Adapt(i - old_i, count, old_i == 0);
    if (i / count > 0x10FFFF - n) return invalid();
    n += i / count;
    i %= count;
    // Surrogates are not characters and are refused even if the digits are well formed.
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return invalid();
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

base::Result<std::string> LookupToASCII(std::string_view domain) {
  const UIDNA* converter = LookupConverter();
  if (converter == nullptr) return base::New("idna: the UTS #46 converter is not available");
  if (domain.empty()) return std::string();
  if (domain.size() > INT32_MAX / 4) return base::New("idna: domain name too long");
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(converter, domain.data(), static_cast<int32_t>(domain.size()),
                                       out.data(), static_cast<int32_t>(out.size()), &info, &status);
    // On overflow ICU returns the length it needs, so the second attempt gets a buffer of that
    // size plus one for the terminator.
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return base::Errorf("idna: %s", u_errorName(status));
    // ICU reports bad labels in info.errors while status still says success, so both have to be
    // checked.
    uint32_t errors = info.errors & ~kIgnoredErrors;
    if (errors != 0) return base::Errorf("idna: %s", DescribeErrors(errors));
    out.resize(static_cast<size_t>(n));
    return out;
  }
  return base::New("idna: domain name too long");
}

base::Result<std::string> PunycodeToASCII(std::string_view domain) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t dot = domain.find('.', start);
    std::string_view label =
        domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.starts_with("xn--")) {
      // Decoded only to prove that the label is valid; the label itself is copied unchanged.
      auto decoded = PunycodeDecode(label.substr(4));
      if (!decoded.ok()) return decoded.error();
      out += label;
    } else if (IsASCII(label)) {
      out += label;
    } else {
      std::u32string runes;
      for (size_t i = 0; i < label.size();) {
        auto [r, width] = base::utf8::Decode(label.substr(i));
        runes += r;
        // Advances by at least one byte, so the loop ends even if the decoder reports no width.
        i += width == 0 ? 1 : width;
      }
      KLEV_ASSIGN_OR_RETURN(std::string encoded, PunycodeEncode(runes));
      out += "xn--";
      out += encoded;
    }
    if (dot == std::string_view::npos) break;
    out += '.';
    start = dot + 1;
  }
  return out;
}

}  // namespace klev::policy

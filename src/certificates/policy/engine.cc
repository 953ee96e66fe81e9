/*
 * Decides whether the names in an X.509 certificate or request or an SSH certificate are allowed,
 * by matching them against permitted and excluded constraints. Options normalise the constraint
 * texts into the engine's lists; New applies them and then has Finish drop duplicates, count the
 * lists and split the constraints for matching. The checks sort names by kind and pass them to
 * validateNames, which runs one check per name; these share CheckNameConstraints, which tries
 * excluded constraints before permitted ones. An empty error means that the names pass, otherwise
 * the first refusal is returned. The checks only read the engine, so they rely on Finish having
 * run.
 */
#include "certificates/policy/engine.h"

#include <unicode/uchar.h>

#include <set>
#include <utility>

#include "base/fold.h"
#include "base/utf8.h"
#include "certificates/policy/idna.h"
#include "crypto/x509util/utils.h"

namespace klev::policy {

// --- errors ------------------------------------------------------------

std::string NamePolicyError::Message() const {
  // There is no default case: a value outside the four reasons falls through to the text below,
  // the only one that shows detail_.
  switch (Reason) {
    case NameNotAllowed: return base::Sprintf("%s name %q not allowed", NameType, Name);
    case DomainUnparsable: return base::Sprintf("cannot parse %s domain %q", NameType, Name);
    case MailboxUnparsable: return base::Sprintf("cannot parse %s rfc822Name %q", NameType, Name);
    case MatchFailed: return base::Sprintf("error matching %s name %q to constraint", NameType, Name);
  }
  return base::Sprintf("unknown error reason (%d): %s", static_cast<int>(Reason), detail_);
}

// Only NameNotAllowed has a CA error; for the other reasons the result is empty, so callers must
// test it first. The cause is built as the plain NamePolicyError, which is no CAErrorConverter, so
// it does not convert a second time.
std::optional<errs::Error> NamePolicyError::AsCAError() const {
  if (Reason != NameNotAllowed) return std::nullopt;
  // The cause is a copy of this refusal, so the CA error keeps it reachable.
  base::Error cause = base::MakeError<NamePolicyError>(Reason, NameType, Name, detail_);
  return errs::Error(403, cause,
                     base::Sprintf("The request was forbidden by the certificate authority: %s",
                                   Message()));
}

namespace {

// A NameNotAllowed refusal, which stands for its 403 CA error.
class ForbiddenNameError final : public NamePolicyError, public errs::CAErrorConverter {
 public:
  using NamePolicyError::NamePolicyError;
  // The dereference holds because MakeNamePolicyError builds this type for NameNotAllowed alone.
  // With another reason AsCAError returns an empty optional, and reading it would be undefined
  // behaviour.
  errs::Error ToCAError() const override { return *AsCAError(); }
};

}  // namespace

base::Error MakeNamePolicyError(NamePolicyReason reason, std::string_view type, std::string name,
                                std::string detail) {
  // The reason picks the dynamic type: NameNotAllowed yields an error that converts itself into a
  // 403, and the other reasons yield one without that conversion.
  if (reason == NameNotAllowed)
    return base::MakeError<ForbiddenNameError>(reason, std::string(type), std::move(name),
                                               std::move(detail));
  return base::MakeError<NamePolicyError>(reason, std::string(type), std::move(name),
                                          std::move(detail));
}

namespace {

// --- text helpers -----------------------------------------------------

bool IsSpace(char32_t r) { return u_isUWhiteSpace(static_cast<UChar32>(r)); }

// Trims Unicode white space by whole runes at both ends. A byte that does not decode stops the
// trimming and is kept as it stands.
std::string TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    auto [r, w] = base::utf8::Decode(s.substr(begin));
    if (w == 0 || (r == base::utf8::kRuneError && w == 1) || !IsSpace(r)) break;
    begin += w;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back over one rune.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [r, w] = base::utf8::Decode(s.substr(start, end - start));
    // The width falls short of the span when the bytes stepped over are not one whole rune. With
    // "a" followed by a stray 0x80, start backs up to the "a", which decodes with width 1 in a
    // span of 2, and trimming stops.
    if (w != end - start || !IsSpace(r)) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

// Unicode simple lower-casing, rune by rune; invalid bytes are kept.
std::string ToLower(std::string_view s) {
  std::string out;
  // Only an estimate, since the lower-case form of a rune may take a different number of bytes.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // ASCII needs no decoding; A to Z lie 32 below a to z.
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
      continue;
    }
    auto [r, w] = base::utf8::Decode(s.substr(i));
    if (r == base::utf8::kRuneError && w == 1) {
      out += s[i];
      ++i;
      continue;
    }
    base::utf8::Append(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))));
    i += w;
  }
  return out;
}

std::string TrimLower(std::string_view s) { return ToLower(TrimSpace(s)); }

// net.SplitHostPort's rules and texts.
struct HostPort {
  // A non-empty error marks failure. The host may already be filled by then and must not be used.
  std::string host, port, error;
};
// For "[::1]:443" the bracket closes at 4 and the last colon is at 5, so the host is "::1" and the
// port "443". Without brackets the host may hold no further colon, so "::1" fails with too many
// colons. The port's text is not checked and may be empty.
HostPort SplitHostPort(std::string_view hostport) {
  HostPort out;
  auto fail = [&](std::string_view why) {
    out.error = base::Sprintf("address %s: %s", std::string(hostport), std::string(why));
    return out;
  };
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  // These are the places where the searches for stray brackets start; for a bracketed host, j
  // skips its opening bracket and k its closing one.
  size_t j = 0, k = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail("missing port in address");
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    out.host = std::string(hostport.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(hostport.substr(0, i));
    if (out.host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (hostport.substr(j).find('[') != std::string_view::npos)
    return fail("unexpected '[' in address");
  if (hostport.substr(k).find(']') != std::string_view::npos)
    return fail("unexpected ']' in address");
  out.port = std::string(hostport.substr(i + 1));
  return out;
}

bool IsIPLiteral(std::string_view s) { return x509::IP::Parse(s).has_value(); }

std::string IPListText(const std::vector<x509::IP>& ips) {
  std::string out = "[";
  for (size_t i = 0; i < ips.size(); ++i) out += (i ? " " : "") + ips[i].String();
  return out + "]";
}

std::string URIListText(const std::vector<x509::URL>& uris) {
  std::string out = "[";
  for (size_t i = 0; i < uris.size(); ++i) out += (i ? " " : "") + uris[i].String();
  return out + "]";
}

// --- domain matching --------------------------------------------------

// A name split once for matching against every domain constraint.
struct ParsedDomain {
  // A name in state kNoMatch quietly matches no constraint, while kError makes the comparison
  // itself fail and so refuses the name.
  enum State { kOk, kNoMatch, kError } state = kOk;
  std::string error;
  std::vector<std::string> labels;  // right to left
  bool wildcard = false;            // the leftmost label is a literal "*"
};

// The checks on the name of the domain matcher. A literal wildcard name is
// matched as the names it covers when the deny list is checked, whether or
// not such names may match the allow list.
ParsedDomain ParseDomain(std::string_view domain, bool allow_wildcards, bool for_deny_list) {
  ParsedDomain p;
  if (domain.empty() || domain[0] == '.') {
    p.state = ParsedDomain::kNoMatch;
    return p;
  }
  if (domain[0] == '*') {
    // The asterisk must be a whole label followed by more: "*.a" goes on, while "*" and "*a" match
    // nothing. For the deny list the name goes on even when wildcard names are not allowed,
    // because a name given up here as a non-match would slip past the excluded constraints.
    if (domain.size() < 2 || domain[1] != '.' || (!allow_wildcards && !for_deny_list)) {
      p.state = ParsedDomain::kNoMatch;
      return p;
    }
    p.wildcard = true;
  }
  if (domain.find('*', 1) != std::string_view::npos) {
    p.state = ParsedDomain::kNoMatch;
    return p;
  }
  auto labels = domainToReverseLabels(domain);
  if (!labels) {
    p.state = ParsedDomain::kError;
    p.error = base::Sprintf("cannot parse domain %q", std::string(domain));
    return p;
  }
  p.labels = std::move(*labels);
  return p;
}

// Expects a normalised constraint, in which a leading dot stands for "*.": ".example.com" sets
// subdomains and gives the labels com, example. A text that cannot be split keeps the reason in
// parse_error, which MatchDomain reports when a name is compared with it.
DomainConstraint SplitDomainConstraint(std::string text) {
  DomainConstraint c;
  c.text = std::move(text);
  c.has_empty_run = c.text.find("..") != std::string::npos;
  std::string_view rest = c.text;
  if (!rest.empty() && rest[0] == '.') {
    c.subdomains = true;
    rest.remove_prefix(1);
  }
  auto labels = domainToReverseLabels(rest);
  if (!labels)
    c.parse_error = base::Sprintf("cannot parse domain constraint %q", std::string(rest));
  else
    c.labels = std::move(*labels);
  return c;
}

struct Match {
  bool match = false;
  std::string error;  // a matcher error; empty when none
};

Match MatchDomain(const ParsedDomain& name, const DomainConstraint& c, bool deny_list) {
  if (name.state == ParsedDomain::kNoMatch || c.has_empty_run) return {};
  if (name.state == ParsedDomain::kError) return {false, name.error};
  if (!c.parse_error.empty()) return {false, c.parse_error};
  const size_t want = c.labels.size() + (c.subdomains ? 1 : 0);
  const size_t have = name.labels.size();
  // The allow list admits exactly the domain, or exactly one more label;
  // the deny list refuses a subdomain constraint's whole tree.
  if (deny_list && c.subdomains ? have < want : have != want) return {};
  for (size_t i = 0; i < c.labels.size(); ++i) {
    const std::string& label = name.labels[i];
    if (deny_list && name.wildcard && i + 1 == have) continue;  // "*" covers any label
    if (!base::EqualFoldASCII(label, c.labels[i])) return {};
  }
  return {true, {}};
}

// A constraint with an @ names one mailbox, one without it a domain. The normalised text is parsed
// once more to take it apart; a failure is only noted in parse_failed and becomes an error when a
// name is compared with the constraint.
EmailConstraint SplitEmailConstraint(std::string text) {
  EmailConstraint c;
  c.text = text;
  if (text.find('@') == std::string::npos) {
    c.domain_constraint = SplitDomainConstraint(std::move(text));
    return c;
  }
  c.mailbox = true;
  auto mb = parseRFC2821Mailbox(text);
  if (!mb) {
    c.parse_failed = true;
  } else {
    c.local = std::move(mb->local);
    c.domain = std::move(mb->domain);
  }
  return c;
}

// --- the constraint check ----------------------------------------------

// The outcome of one constraint check; `excluded` tells a deny-list refusal
// from a name that no allowed constraint admits.
struct CheckResult {
  base::Error err;
  bool excluded = false;
};

// The deny list goes first, so an exclusion beats a permission for the same name. An empty
// permitted list admits whatever is not excluded; otherwise one match is enough. A matcher error
// ends the check at once, with the excluded flag left false, and refuses the name even if a later
// constraint would admit it.
template <class C, class MatchFn, class TextFn>
CheckResult CheckNameConstraints(std::string_view type, const std::string& name,
                                 const std::vector<C>& permitted, const std::vector<C>& excluded,
                                 MatchFn match, TextFn text) {
  for (const auto& c : excluded) {
    Match m = match(c, true);
    if (!m.error.empty()) return {MakeNamePolicyError(MatchFailed, type, name, m.error)};
    if (m.match)
      return {MakeNamePolicyError(NameNotAllowed, type, name,
                                  base::Sprintf("%s %q is excluded by constraint %q",
                                                std::string(type), name, text(c))),
              true};
  }
  if (permitted.empty()) return {};
  for (const auto& c : permitted) {
    Match m = match(c, false);
    if (!m.error.empty()) return {MakeNamePolicyError(MatchFailed, type, name, m.error)};
    if (m.match) return {};
  }
  return {MakeNamePolicyError(
      NameNotAllowed, type, name,
      base::Sprintf("%s %q is not permitted by any constraint", std::string(type), name))};
}

const auto kSameText = [](const auto& c) -> const std::string& { return c.text; };
const auto kPlainText = [](const std::string& c) -> const std::string& { return c; };

// The size test keeps address families apart: a 4-byte address is in no 16-byte range. Both sides
// are masked, so host bits set in net.ip make no difference.
bool IPNetContains(const x509::IPNet& net, const x509::IP& ip) {
  std::vector<uint8_t> b = ip.Bytes();
  if (b.size() != net.ip.size() || net.mask.size() != net.ip.size()) return false;
  for (size_t i = 0; i < b.size(); ++i)
    if ((b[i] & net.mask[i]) != (net.ip[i] & net.mask[i])) return false;
  return true;
}

// Keeps the first of several equal entries and leaves the order alone. The key is copied into the
// set before the entry is moved, which matters because for strings the key is a reference to the
// entry itself.
template <class T, class Key>
void Deduplicate(std::vector<T>& list, Key key) {
  std::set<std::string, std::less<>> seen;
  std::vector<T> out;
  out.reserve(list.size());
  for (auto& v : list)
    if (seen.insert(key(v)).second) out.push_back(std::move(v));
  list = std::move(out);
}

// --- list options -----------------------------------------------------

template <class Normalize>
base::Result<std::vector<std::string>> NormalizeAll(const std::vector<std::string>& in,
                                                    std::string_view format, Normalize normalize) {
  std::vector<std::string> out;
  out.reserve(in.size());
  for (const auto& constraint : in) {
    auto n = normalize(constraint);
    // The format must take the constraint's text first and the error second. The first bad
    // constraint ends the work, so a partial list is not returned.
    if (!n.ok()) return base::Errorf(format, constraint, n.error());
    out.push_back(std::move(*n));
  }
  return out;
}

// A text that is not a CIDR is tried as a single address and becomes a range holding just that
// address, with a mask of all ones: four address bytes get FF FF FF FF, the same as a /32.
base::Result<std::vector<x509::IPNet>> ParseIPs(const std::vector<std::string>& in,
                                                std::string_view format) {
  std::vector<x509::IPNet> out;
  for (const auto& text : in) {
    if (auto net = x509::IPNet::ParseCIDR(text)) {
      out.push_back(std::move(*net));
      continue;
    }
    auto ip = x509::IP::Parse(text);
    if (!ip) return base::Errorf(format, text);
    x509::IPNet net;
    net.ip = ip->Bytes();
    net.mask.assign(net.ip.size(), 0xFF);
    out.push_back(std::move(net));
  }
  return out;
}

}  // namespace

// --- normalisers ------------------------------------------------------

std::optional<std::vector<std::string>> domainToReverseLabels(std::string_view domain) {
  std::vector<std::string> labels;
  while (!domain.empty()) {
    size_t i = domain.rfind('.');
    if (i == std::string_view::npos) {
      labels.emplace_back(domain);
      domain = {};
    } else {
      labels.emplace_back(domain.substr(i + 1));
      domain = domain.substr(0, i);
    }
  }
  for (const auto& label : labels) {
    if (label.empty()) return std::nullopt;
    // Only printable ASCII without the blank, 33 to 126, passes, so international names have to be
    // converted before they get here.
    for (unsigned char c : label)
      if (c < 33 || c > 126) return std::nullopt;
  }
  return labels;
}

std::optional<rfc2821Mailbox> parseRFC2821Mailbox(std::string_view in) {
  if (in.empty()) return std::nullopt;
  std::string local;
  if (in[0] == '"') {
    in.remove_prefix(1);
    while (true) {
      if (in.empty()) return std::nullopt;
      unsigned char c = static_cast<unsigned char>(in[0]);
      in.remove_prefix(1);
      if (c == '"') break;
      if (c == '\\') {
        if (in.empty()) return std::nullopt;
        unsigned char n = static_cast<unsigned char>(in[0]);
        // Inside quotes a backslash takes the next character literally, except for NUL, line feed,
        // carriage return and bytes above 127.
        if ((n >= 1 && n <= 9) || n == 11 || n == 12 || (n >= 14 && n <= 127)) {
          local += static_cast<char>(n);
          in.remove_prefix(1);
          continue;
        }
        return std::nullopt;
      }
      // The same characters are refused without a backslash. The gaps at 34 and 92 are the quote
      // and the backslash, both dealt with above.
      if ((c >= 1 && c <= 8) || c == 11 || c == 12 || (c >= 14 && c <= 33) ||
          (c >= 35 && c <= 91) || (c >= 93 && c <= 127)) {
        local += static_cast<char>(c);
        continue;
      }
      return std::nullopt;
    }
  } else {
    static constexpr std::string_view kSpecials = "!#$%&'*+-/=?^_`{|}~.";
    while (!in.empty()) {
      char c = in[0];
      if (c == '\\') {
        in.remove_prefix(1);
        if (in.empty()) return std::nullopt;
        local += in[0];
        in.remove_prefix(1);
        continue;
      }
      bool atext = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                   kSpecials.find(c) != std::string_view::npos;
      // The loop ends at the first character outside the set. For a well-formed address that is
      // the @; anything else fails the test for it below.
      if (!atext) break;
      local += c;
      in.remove_prefix(1);
    }
    // The dot rules bind the unquoted form only; a quoted local part may be empty or begin with a
    // dot.
    if (local.empty() || local.front() == '.' || local.back() == '.' ||
        local.find("..") != std::string::npos)
      return std::nullopt;
  }
  if (in.empty() || in[0] != '@') return std::nullopt;
  in.remove_prefix(1);
  if (!domainToReverseLabels(in)) return std::nullopt;
  return rfc2821Mailbox{std::move(local), std::string(in)};
}

// Dots and inner blanks are left alone, because a common name is compared as one whole text and
// not label by label.
base::Result<std::string> normalizeAndValidateCommonName(std::string_view constraint) {
  std::string c = TrimLower(constraint);
  if (c.empty())
    return base::Errorf("contraint %q can not be empty or white space string",
                        std::string(constraint));
  if (c == "*") return base::Errorf("wildcard constraint %q is not supported", std::string(constraint));
  return c;
}

base::Result<std::string> normalizeAndValidateDNSDomainConstraint(std::string_view constraint) {
  const std::string original(constraint);
  std::string c = TrimLower(constraint);
  if (c.empty())
    return base::Errorf("contraint %q can not be empty or white space string", original);
  if (c.find("..") != std::string::npos)
    return base::Errorf("domain constraint %q cannot have empty labels", original);
  // This has to come before the asterisk is cut off below, because from then on a leading dot is
  // the mark of a wildcard.
  if (c[0] == '.') return base::Errorf("domain constraint %q with wildcard should start with *", original);
  if (c.find('*', 1) != std::string::npos)
    return base::Errorf("domain constraint %q can only have wildcard as starting character",
                        original);
  if (c.size() >= 2 && c[0] == '*' && c[1] != '.')
    return base::Errorf(
        "wildcard character in domain constraint %q can only be used to match (full) labels",
        original);
  if (c.starts_with("*.")) c.erase(0, 1);
  auto ascii = LookupToASCII(c);
  if (!ascii.ok())
    return base::Errorf("domain constraint %q can not be converted to ASCII: %w", original,
                        ascii.error());
  if (!domainToReverseLabels(*ascii)) return base::Errorf("cannot parse domain constraint %q", original);
  return std::move(*ascii);
}

// Accepts a mailbox, a bare domain, or "@example.com", which means the same as "example.com".
// Wildcards and a leading dot are refused, so a domain given here covers exactly that domain and
// not its subdomains. A mailbox's local part is lower-cased along with the rest.
base::Result<std::string> normalizeAndValidateEmailConstraint(std::string_view constraint) {
  const std::string original(constraint);
  std::string c = TrimLower(constraint);
  if (c.empty())
    return base::Errorf("email contraint %q can not be empty or white space string", original);
  if (c.find('*') != std::string::npos)
    return base::Errorf("email constraint %q cannot contain asterisk wildcard", original);
  if (std::count(c.begin(), c.end(), '@') > 1)
    return base::Errorf("email constraint %q contains too many @ characters", original);
  if (c[0] == '@') c.erase(0, 1);
  // "@" alone would leave nothing to match against.
  if (c.empty()) return base::Errorf("email constraint %q must name a domain after @", original);
  if (c[0] == '.') return base::Errorf("email constraint %q cannot start with period", original);
  std::string result;
  if (c.find('@') != std::string::npos) {
    auto mb = parseRFC2821Mailbox(c);
    if (!mb) return base::Errorf("cannot parse email constraint %q as RFC 2821 mailbox", original);
    // Only the domain is converted, as the local part is not a host name.
    auto ascii = LookupToASCII(mb->domain);
    if (!ascii.ok())
      return base::Errorf("email constraint %q domain part %q cannot be converted to ASCII: %w",
                          original, mb->domain, ascii.error());
    result = mb->local + "@" + *ascii;
  } else {
    auto ascii = LookupToASCII(c);
    if (!ascii.ok())
      return base::Errorf("email constraint %q cannot be converted to ASCII: %w", original,
                          ascii.error());
    result = std::move(*ascii);
  }
  // For a mailbox this runs over the local part and the domain together, so a blank inside a
  // quoted local part, as in "a b"@example.com, is refused here.
  if (!domainToReverseLabels(result))
    return base::Errorf("cannot parse email domain constraint %q", original);
  return result;
}

base::Result<std::string> normalizeAndValidateURIDomainConstraint(std::string_view constraint) {
  const std::string original(constraint);
  std::string c = TrimLower(constraint);
  if (c.empty())
    return base::Errorf("URI domain contraint %q cannot be empty or white space string", original);
  if (c.find("://") != std::string::npos)
    return base::Errorf("URI domain constraint %q contains scheme (not supported yet)", original);
  if (c.find("..") != std::string::npos)
    return base::Errorf("URI domain constraint %q cannot have empty labels", original);
  if (c[0] == '.')
    return base::Errorf("URI domain constraint %q with wildcard should start with *", original);
  if (c.find('*', 1) != std::string::npos)
    return base::Errorf("URI domain constraint %q can only have wildcard as starting character",
                        original);
  if (c.starts_with("*.")) c.erase(0, 1);
  if (c.find_first_of("[]") != std::string::npos)
    return base::Errorf("URI domain constraint %q contains invalid square brackets", original);
  // An empty error is the bad case here: a text that splits cleanly, such as "example.com:443",
  // carries a port. A plain host fails to split with "missing port" and goes on. "::1" fails with
  // too many colons and goes on to the address test below.
  if (SplitHostPort(c).error.empty())
    return base::Errorf("URI domain constraint %q cannot contain port", original);
  if (IsIPLiteral(c)) return base::Errorf("URI domain constraint %q cannot be an IP", original);
  auto ascii = LookupToASCII(c);
  if (!ascii.ok())
    return base::Errorf("URI domain constraint %q cannot be converted to ASCII: %w", original,
                        ascii.error());
  if (!domainToReverseLabels(*ascii))
    return base::Errorf("cannot parse URI domain constraint %q", original);
  return std::move(*ascii);
}

// --- options ----------------------------------------------------------

NamePolicyOption WithPermittedCommonNames(std::vector<std::string> names) {
  // The texts are held in the option and parsed only when New runs it, so a bad constraint
  // surfaces as the error of New. The list is assigned and not appended, so giving the same option
  // twice keeps the later list. The other list options below work the same way.
  return [names = std::move(names)](NamePolicyEngine& e) -> base::Error {
    KLEV_ASSIGN_OR_RETURN(e.permittedCommonNames,
                          NormalizeAll(names, "cannot parse permitted common name constraint %q: %w",
                                       normalizeAndValidateCommonName));
    return {};
  };
}
NamePolicyOption WithExcludedCommonNames(std::vector<std::string> names) {
  return [names = std::move(names)](NamePolicyEngine& e) -> base::Error {
    KLEV_ASSIGN_OR_RETURN(e.excludedCommonNames,
                          NormalizeAll(names, "cannot parse excluded common name constraint %q: %w",
                                       normalizeAndValidateCommonName));
    return {};
  };
}
NamePolicyOption WithPermittedDNSDomains(std::vector<std::string> domains) {
  return [domains = std::move(domains)](NamePolicyEngine& e) -> base::Error {
    KLEV_ASSIGN_OR_RETURN(e.permittedDNSDomains,
                          NormalizeAll(domains, "cannot parse permitted domain constraint %q: %w",
                                       normalizeAndValidateDNSDomainConstraint));
    return {};
  };
}
NamePolicyOption WithExcludedDNSDomains(std::vector<std::string> domains) {
  return [domains = std::move(domains)](NamePolicyEngine& e) -> base::Error {
    KLEV_ASSIGN_OR_RETURN(e.excludedDNSDomains,
                          NormalizeAll(domains, "cannot parse excluded domain constraint %q: %w",
                                       normalizeAndValidateDNSDomainConstraint));
    return {};
  };
}
NamePolicyOption WithPermittedIPsOrCIDRs(std::vector<std::string> ips) {
  return [ips = std::move(ips)](NamePolicyEngine& e) -> base::Error {
    KLEV_ASSIGN_OR_RETURN(e.permittedIPRanges,
                          ParseIPs(ips, "cannot parse permitted constraint %q as IP nor CIDR"));
    return {};
  };
}
NamePolicyOption WithExcludedIPsOrCIDRs(std::vector<std::string> ips) {
  return [ips = std::move(ips)](NamePolicyEngine& e) -> base::Error {
    KLEV_ASSIGN_OR_RETURN(e.excludedIPRanges,
                          ParseIPs(ips, "cannot parse excluded constraint %q as IP nor CIDR"));
    return {};
  };
}
NamePolicyOption WithPermittedEmailAddresses(std::vector<std::string> emails) {
  return [emails = std::move(emails)](NamePolicyEngine& e) -> base::Error {
    KLEV_ASSIGN_OR_RETURN(e.permittedEmailAddresses,
                          NormalizeAll(emails, "cannot parse permitted email constraint %q: %w",
                                       normalizeAndValidateEmailConstraint));
    return {};
  };
}
NamePolicyOption WithExcludedEmailAddresses(std::vector<std::string> emails) {
  return [emails = std::move(emails)](NamePolicyEngine& e) -> base::Error {
    KLEV_ASSIGN_OR_RETURN(e.excludedEmailAddresses,
                          NormalizeAll(emails, "cannot parse excluded email constraint %q: %w",
                                       normalizeAndValidateEmailConstraint));
    return {};
  };
}
NamePolicyOption WithPermittedURIDomains(std::vector<std::string> domains) {
  return [domains = std::move(domains)](NamePolicyEngine& e) -> base::Error {
    KLEV_ASSIGN_OR_RETURN(e.permittedURIDomains,
                          NormalizeAll(domains, "cannot parse permitted URI domain constraint %q: %w",
                                       normalizeAndValidateURIDomainConstraint));
    return {};
  };
}
NamePolicyOption WithExcludedURIDomains(std::vector<std::string> domains) {
  return [domains = std::move(domains)](NamePolicyEngine& e) -> base::Error {
    KLEV_ASSIGN_OR_RETURN(e.excludedURIDomains,
                          NormalizeAll(domains, "cannot parse excluded URI domain constraint %q: %w",
                                       normalizeAndValidateURIDomainConstraint));
    return {};
  };
}
NamePolicyOption WithPermittedPrincipals(std::vector<std::string> principals) {
  // Principals are stored as given, with no trimming or lower-casing; checkPrincipal deals with
  // case when it compares them, and gives "*" its meaning there.
  return [principals = std::move(principals)](NamePolicyEngine& e) -> base::Error {
    e.permittedPrincipals = principals;
    return {};
  };
}
NamePolicyOption WithExcludedPrincipals(std::vector<std::string> principals) {
  return [principals = std::move(principals)](NamePolicyEngine& e) -> base::Error {
    e.excludedPrincipals = principals;
    return {};
  };
}
NamePolicyOption WithAllowLiteralWildcardNames() {
  // The flag changes only what the allow list sees. Literal wildcard names are matched against the
  // deny list either way.
  return [](NamePolicyEngine& e) -> base::Error {
    e.allowLiteralWildcardNames = true;
    return {};
  };
}
NamePolicyOption WithSubjectCommonNameVerification() {
  // The X.509 certificate and request checks read this flag; while it is false they look at the
  // alternative names and leave the subject alone.
  return [](NamePolicyEngine& e) -> base::Error {
    e.verifySubjectCommonName = true;
    return {};
  };
}

// Options run in order on one engine, and the first error ends the build, so a half-configured
// engine is not returned. Finish comes last because it works on the lists that the options fill.
base::Result<std::shared_ptr<NamePolicyEngine>> New(const std::vector<NamePolicyOption>& options) {
  auto engine = std::shared_ptr<NamePolicyEngine>(new NamePolicyEngine());
  for (const auto& option : options) {
    if (!option) continue;
    KLEV_TRY(option(*engine));
  }
  engine->Finish();
  return engine;
}

// Must run once per engine: the split constraints are appended, so a second run would double them.
// The steps inside are ordered too, as the counts and the split forms are taken from the lists
// after the duplicates are gone.
void NamePolicyEngine::Finish() {
  const auto same = [](const std::string& s) -> const std::string& { return s; };
  // Ranges are compared by their printed text, so two spellings of one range merge when String
  // prints them alike.
  const auto net = [](const x509::IPNet& n) { return n.String(); };
  Deduplicate(permittedCommonNames, same);
  Deduplicate(excludedCommonNames, same);
  Deduplicate(permittedDNSDomains, same);
  Deduplicate(excludedDNSDomains, same);
  Deduplicate(permittedIPRanges, net);
  Deduplicate(excludedIPRanges, net);
  Deduplicate(permittedEmailAddresses, same);
  Deduplicate(excludedEmailAddresses, same);
  Deduplicate(permittedURIDomains, same);
  Deduplicate(excludedURIDomains, same);
  Deduplicate(permittedPrincipals, same);
  Deduplicate(excludedPrincipals, same);

  // validateNames decides by these counts which kinds of name are open, so they have to agree with
  // the lists.
  auto n = [](const auto& v) { return static_cast<int64_t>(v.size()); };
  numberOfCommonNameConstraints = n(permittedCommonNames) + n(excludedCommonNames);
  numberOfDNSDomainConstraints = n(permittedDNSDomains) + n(excludedDNSDomains);
  numberOfIPRangeConstraints = n(permittedIPRanges) + n(excludedIPRanges);
  numberOfEmailAddressConstraints = n(permittedEmailAddresses) + n(excludedEmailAddresses);
  numberOfURIDomainConstraints = n(permittedURIDomains) + n(excludedURIDomains);
  numberOfPrincipalConstraints = n(permittedPrincipals) + n(excludedPrincipals);
  totalNumberOfPermittedConstraints = n(permittedCommonNames) + n(permittedDNSDomains) +
                                      n(permittedIPRanges) + n(permittedEmailAddresses) +
                                      n(permittedURIDomains) + n(permittedPrincipals);
  totalNumberOfExcludedConstraints = n(excludedCommonNames) + n(excludedDNSDomains) +
                                     n(excludedIPRanges) + n(excludedEmailAddresses) +
                                     n(excludedURIDomains) + n(excludedPrincipals);
  totalNumberOfConstraints = totalNumberOfPermittedConstraints + totalNumberOfExcludedConstraints;

  // Matching uses these split forms, so a later change to a DNS, URI or email text list would not
  // reach the checks.
  for (const auto& c : permittedDNSDomains) permittedDNS_.push_back(SplitDomainConstraint(c));
  for (const auto& c : excludedDNSDomains) excludedDNS_.push_back(SplitDomainConstraint(c));
  for (const auto& c : permittedURIDomains) permittedURI_.push_back(SplitDomainConstraint(c));
  for (const auto& c : excludedURIDomains) excludedURI_.push_back(SplitDomainConstraint(c));
  for (const auto& c : permittedEmailAddresses) permittedEmail_.push_back(SplitEmailConstraint(c));
  for (const auto& c : excludedEmailAddresses) excludedEmail_.push_back(SplitEmailConstraint(c));
}

// --- checks -----------------------------------------------------------

base::Error NamePolicyEngine::checkDNS(const std::string& name) const {
  // An empty name names no host; refusing it keeps the matchers from
  // seeing it.
  if (name.empty())
    return MakeNamePolicyError(DomainUnparsable, kDNSNameType, name,
                               base::Sprintf("cannot parse dns %q", name));
  // The asterisk is set aside for the conversion and put back afterwards: "*.example.com" is
  // converted as ".example.com".
  const bool wildcard = name.starts_with("*.");
  auto ascii = LookupToASCII(wildcard ? std::string_view(name).substr(1) : std::string_view(name));
  if (!ascii.ok())
    return MakeNamePolicyError(DomainUnparsable, kDNSNameType, name,
                               base::Sprintf("dns %q cannot be converted to ASCII", name));
  std::string converted = wildcard ? "*" + *ascii : *ascii;
  if (!domainToReverseLabels(converted))
    return MakeNamePolicyError(DomainUnparsable, kDNSNameType, name,
                               base::Sprintf("cannot parse dns %q", name));
  // The name is split at most twice: as the allow list sees it and as the
  // deny list does (they differ only for literal wildcard names).
  ParsedDomain deny = ParseDomain(converted, allowLiteralWildcardNames, true);
  ParsedDomain allow;
  // Without a literal wildcard both readings agree, and one split serves both lists. For
  // "*.example.com" with wildcard names not allowed, the allow list gets a split of its own, in
  // state kNoMatch, while the deny list still sees the three labels.
  bool same = !deny.wildcard || allowLiteralWildcardNames;
  if (!same) allow = ParseDomain(converted, allowLiteralWildcardNames, false);
  auto match = [&](const DomainConstraint& c, bool deny_list) {
    return MatchDomain(deny_list || same ? deny : allow, c, deny_list);
  };
  return CheckNameConstraints(kDNSNameType, name, permittedDNS_, excludedDNS_, match, kSameText).err;
}

base::Error NamePolicyEngine::checkIP(const x509::IP& ip) const {
  // The list flag is ignored, since a range holds the address or does not, whichever list it is
  // on.
  auto match = [&](const x509::IPNet& net, bool) { return Match{IPNetContains(net, ip), {}}; };
  auto text = [](const x509::IPNet& net) { return net.String(); };
  return CheckNameConstraints(kIPNameType, ip.String(), permittedIPRanges, excludedIPRanges, match,
                              text)
      .err;
}

// Matching uses the converted domain, while a refusal names the address as it was given.
base::Error NamePolicyEngine::checkEmail(const std::string& name) const {
  auto mb = parseRFC2821Mailbox(name);
  if (!mb)
    return MakeNamePolicyError(MailboxUnparsable, kEmailNameType, name,
                               base::Sprintf("invalid rfc822Name %q", name));
  auto domain = PunycodeToASCII(mb->domain);
  if (!domain.ok())
    return MakeNamePolicyError(DomainUnparsable, kEmailNameType, name,
                               base::Errorf("cannot parse email domain %q: %w", name,
                                            domain.error())
                                   .Message());
  // The parser accepts "ann@", so the empty domain is tested for here. ParseDomain would treat it
  // as a plain non-match, and an engine with only excluded constraints would then let the address
  // pass.
  if (domain->empty())
    return MakeNamePolicyError(DomainUnparsable, kEmailNameType, name,
                               base::Sprintf("cannot parse email domain %q: the domain is empty",
                                             name));
  ParsedDomain deny = ParseDomain(*domain, allowLiteralWildcardNames, true);
  ParsedDomain allow = ParseDomain(*domain, allowLiteralWildcardNames, false);
  auto match = [&](const EmailConstraint& c, bool deny_list) -> Match {
    if (!c.mailbox) return MatchDomain(deny_list ? deny : allow, c.domain_constraint, deny_list);
    if (c.parse_failed) return {false, base::Sprintf("cannot parse constraint %q", c.text)};
    // Mailboxes on the deny list are refused whatever the case of their
    // local part.
    bool local = deny_list ? base::EqualFoldASCII(mb->local, c.local) : mb->local == c.local;
    return {local && base::EqualFoldASCII(*domain, c.domain), {}};
  };
  return CheckNameConstraints(kEmailNameType, name, permittedEmail_, excludedEmail_, match,
                              kSameText)
      .err;
}

// A problem with the host is only recorded at first and raised by the matcher, so it counts when
// there is a URI constraint to compare with; the first comparison then ends the check with
// MatchFailed. With no URI constraint the matcher does not run.
base::Error NamePolicyEngine::checkURI(const x509::URL& uri) const {
  const std::string name = uri.String();
  std::string host = uri.Host;
  std::string error;
  if (host.empty()) {
    error = base::Sprintf("URI with empty host (%q) cannot be matched against constraints", name);
  } else if (host.find('*') != std::string::npos) {
    error = base::Sprintf("URI host %q cannot contain asterisk", name);
  } else {
    // A host that ends in a bracket has no port, so "[2001:db8::1]" skips the split and is caught
    // by the bracket test below. "[2001:db8::1]:443" is split into the bare address, which the
    // address test catches.
    if (host.find(':') != std::string::npos && host.back() != ']') {
      HostPort hp = SplitHostPort(host);
      if (!hp.error.empty()) error = hp.error;
      else host = hp.host;
    }
    if (error.empty() &&
        ((host.size() >= 2 && host.front() == '[' && host.back() == ']') || IsIPLiteral(host)))
      error = base::Sprintf("URI with IP %q cannot be matched against constraints", name);
  }
  ParsedDomain deny, allow;
  if (error.empty()) {
    deny = ParseDomain(host, allowLiteralWildcardNames, true);
    allow = ParseDomain(host, allowLiteralWildcardNames, false);
  }
  auto match = [&](const DomainConstraint& c, bool deny_list) -> Match {
    if (!error.empty()) return {false, error};
    return MatchDomain(deny_list ? deny : allow, c, deny_list);
  };
  return CheckNameConstraints(kURINameType, name, permittedURI_, excludedURI_, match, kSameText)
      .err;
}

base::Error NamePolicyEngine::checkPrincipal(const std::string& name) const {
  // Allowed principals are accounts and match exactly; denied ones match
  // whatever their case, so that a change of case cannot evade them.
  auto match = [&](const std::string& c, bool deny_list) {
    // A lone asterisk matches every principal, so on the excluded list it refuses them all.
    if (c == "*") return Match{true, {}};
    return Match{deny_list ? base::EqualFold(name, c) : name == c, {}};
  };
  return CheckNameConstraints(kPrincipalNameType, name, permittedPrincipals, excludedPrincipals,
                              match, kPlainText)
      .err;
}

// With no constraints at all, everything passes. Once some permitted constraint exists, a kind
// without constraints of its own is closed: an engine with just one permitted DNS domain refuses
// every email address. With excluded constraints only, such kinds stay open. The first name to
// fail ends the check, so the order of the loops decides which refusal is reported.
base::Error NamePolicyEngine::validateNames(const std::vector<std::string>& dns,
                                            const std::vector<x509::IP>& ips,
                                            const std::vector<std::string>& emails,
                                            const std::vector<x509::URL>& uris,
                                            const std::vector<std::string>& principals) const {
  if (totalNumberOfConstraints == 0) return {};
  const bool permits = totalNumberOfPermittedConstraints > 0;
  auto unlisted = [](std::string_view type, std::string_view word, const std::string& name) {
    return MakeNamePolicyError(
        NameNotAllowed, type, name,
        base::Sprintf("%s %q is not explicitly permitted by any constraint", std::string(word),
                      name));
  };
  for (const auto& name : dns) {
    // The count covers both lists of the kind. A kind with only excluded constraints therefore
    // goes on to its check, where the empty permitted list admits what is not excluded.
    if (numberOfDNSDomainConstraints == 0 && permits) return unlisted(kDNSNameType, "dns", name);
    KLEV_TRY(checkDNS(name));
  }
  for (const auto& ip : ips) {
    if (numberOfIPRangeConstraints == 0 && permits) return unlisted(kIPNameType, "ip", ip.String());
    KLEV_TRY(checkIP(ip));
  }
  for (const auto& name : emails) {
    if (numberOfEmailAddressConstraints == 0 && permits)
      return unlisted(kEmailNameType, "email", name);
    KLEV_TRY(checkEmail(name));
  }
  for (const auto& uri : uris) {
    if (numberOfURIDomainConstraints == 0 && permits)
      return unlisted(kURINameType, "uri", uri.String());
    KLEV_TRY(checkURI(uri));
  }
  for (const auto& name : principals) {
    if (numberOfPrincipalConstraints == 0 && permits)
      return unlisted(kPrincipalNameType, "username principal", name);
    KLEV_TRY(checkPrincipal(name));
  }
  return {};
}

base::Error NamePolicyEngine::validateCommonName(const std::string& cn) const {
  if (totalNumberOfConstraints == 0 || cn.empty()) return {};
  if (numberOfCommonNameConstraints > 0) {
    auto match = [&](const std::string& c, bool) {
      return Match{c != "*" && base::EqualFold(cn, c), {}};
    };
    CheckResult r = CheckNameConstraints(kCNNameType, cn, permittedCommonNames,
                                         excludedCommonNames, match, kPlainText);
    if (!r.err) return {};
    // An excluded common name stays refused: passing as a DNS name or an
    // address must not undo the deny list.
    if (r.excluded) return r.err;
  }
  auto [dns, ips, emails, uris] = x509util::SplitSANs({cn});
  base::Error err = validateNames(dns, ips, emails, uris, {});
  if (!err) return {};
  // The refusal is rebuilt under the common name's type with the same reason and detail, so the
  // message points at the common name while a NameNotAllowed refusal still converts into its 403.
  if (const auto* npe = base::As<NamePolicyError>(err))
    return MakeNamePolicyError(npe->Reason, kCNNameType, npe->Name, npe->Detail());
  return err;
}

base::Error NamePolicyEngine::AreSANsAllowed(const std::vector<std::string>& sans) const {
  auto [dns, ips, emails, uris] = x509util::SplitSANs(sans);
  return validateNames(dns, ips, emails, uris, {});
}

base::Error NamePolicyEngine::IsDNSAllowed(std::string_view dns) const {
  return validateNames({std::string(dns)}, {}, {}, {}, {});
}

base::Error NamePolicyEngine::IsIPAllowed(const x509::IP& ip) const {
  return validateNames({}, {ip}, {}, {}, {});
}

// The alternative names go first, so when both they and the common name would be refused, the
// error is about an alternative name.
base::Error NamePolicyEngine::IsX509CertificateAllowed(const x509::Certificate& cert) const {
  KLEV_TRY(validateNames(cert.DNSNames, cert.IPAddresses, cert.EmailAddresses, cert.URIs, {}));
  if (verifySubjectCommonName) return validateCommonName(cert.Subject.CommonName);
  return {};
}

base::Error NamePolicyEngine::IsX509CertificateRequestAllowed(
    const x509::CertificateRequest& csr) const {
  KLEV_TRY(validateNames(csr.DNSNames, csr.IPAddresses, csr.EmailAddresses, csr.URIs, {}));
  if (verifySubjectCommonName) return validateCommonName(csr.Subject.CommonName);
  return {};
}

// SplitSANs sorts principals by their form alone, so the certificate type decides what its DNS
// group means: account names for a user, host names for a host. Groups that the type does not
// expect are an error and not dropped, so that no principal goes unchecked. Any type other than 1
// and 2 fails.
base::Result<SplitPrincipals> splitSSHPrincipals(const sshutil::SSHCertificate& cert) {
  SplitPrincipals out;
  auto [dns, ips, emails, uris] = x509util::SplitSANs(cert.valid_principals);
  switch (cert.cert_type) {
    case 1:  // user
      if (!uris.empty())
        return base::Errorf("URL principals %s not expected in SSH user certificate ",
                            URIListText(uris));
      if (!ips.empty())
        return base::Errorf("IP principals %s not expected in SSH user certificate ",
                            IPListText(ips));
      out.principals = std::move(dns);
      out.emails = std::move(emails);
      return out;
    case 2:  // host
      if (!uris.empty())
        return base::Errorf("URL principals %s not expected in SSH host certificate ",
                            URIListText(uris));
      out.dns = std::move(dns);
      out.ips = std::move(ips);
      out.emails = std::move(emails);
      return out;
    default:
      return base::Errorf("unexpected SSH certificate type %d", cert.cert_type);
  }
}

base::Error NamePolicyEngine::IsSSHCertificateAllowed(const sshutil::SSHCertificate& cert) const {
  KLEV_ASSIGN_OR_RETURN(SplitPrincipals p, splitSSHPrincipals(cert));
  // No URIs are passed, because splitSSHPrincipals has already failed if there were some.
  return validateNames(p.dns, p.ips, p.emails, {}, p.principals);
}

}  // namespace klev::policy

/*
 * Builds and compares the URL texts that name a token's audience. WithFragment marks whole lists
 * with a provisioner's fragment and generateSignAudience builds the one text a client puts in its
 * token; both resolve a reference URL against a parsed base. matchesAudience then looks for a
 * common entry, first as written and then without ports.
 */
#include "certificates/authority/provisioner/audiences.h"

#include "base/format.h"
#include "crypto/x509/url.h"

namespace klev::provisioner {

namespace {

std::vector<std::string> Fragmented(const std::vector<std::string>& in, const x509::URL& ref) {
  std::vector<std::string> out;
  out.reserve(in.size());
  for (const auto& entry : in) {
    auto u = x509::URL::Parse(entry);
    // An entry that does not parse still takes its slot, so the result keeps the length and order
    // of the input.
    out.push_back(u.ok() ? u->ResolveReference(ref).String() : entry);
  }
  return out;
}

// The URL with its host reduced to the host name (no port, no IPv6
// brackets); a text that does not parse is returned unchanged.
std::string StripPort(const std::string& s) {
  auto u = x509::URL::Parse(s);
  if (!u.ok()) return s;
  u->Host = u->Hostname();
  return u->String();
}

}  // namespace

std::vector<std::string> Audiences::All() const {
  std::vector<std::string> all;
  for (const auto* list : {&Sign, &Renew, &Revoke, &SSHSign, &SSHRevoke, &SSHRenew, &SSHRekey})
    all.insert(all.end(), list->begin(), list->end());
  return all;
}

Audiences Audiences::WithFragment(std::string_view fragment) const {
  x509::URL ref;
  ref.Fragment = std::string(fragment);
  ref.HasFragment = !fragment.empty();
  return Audiences{Fragmented(Sign, ref),      Fragmented(Renew, ref),    Fragmented(Revoke, ref),
                   Fragmented(SSHSign, ref),   Fragmented(SSHRevoke, ref),
                   Fragmented(SSHRenew, ref),  Fragmented(SSHRekey, ref)};
}

base::Result<std::string> generateSignAudience(std::string_view caURL, std::string_view fragment) {
  auto u = x509::URL::Parse(caURL);
  if (!u.ok()) return base::Errorf("error parsing %s: %w", caURL, u.error());
  x509::URL ref;
  ref.Path = "/1.0/sign";
  ref.Fragment = std::string(fragment);
  ref.HasFragment = !fragment.empty();
  return u->ResolveReference(ref).String();
}

bool matchesAudience(const std::vector<std::string>& as, const std::vector<std::string>& bs) {
  if (as.empty() || bs.empty()) return false;
  for (const auto& a : as) {
    for (const auto& b : bs) {
      if (a == b) return true;
    }
  }
  // The second list is stripped once here rather than again for each entry of the first.
  std::vector<std::string> stripped;
  stripped.reserve(bs.size());
  for (const auto& b : bs) stripped.push_back(StripPort(b));
  for (const auto& a : as) {
    // Scheme, host name, path and fragment must still agree; ports 443 and 9000 on the same host
    // count as equal.
    std::string sa = StripPort(a);
    for (const auto& sb : stripped)
      if (sa == sb) return true;
  }
  return false;
}

}  // namespace klev::provisioner

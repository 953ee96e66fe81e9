// Signature checks by a certificate's key, host-name and IP matching, and
// chain verification through OpenSSL's verifier.
#include <openssl/x509.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <memory>

#include "base/fold.h"
#include "base/format.h"
#include "base/strings.h"
#include "crypto/x509/x509.h"

namespace klev::x509 {

namespace {

// Splits at each dot and keeps empty pieces: "a..b" gives "a", "", "b", and an empty input gives
// one empty label. Both validators depend on seeing those empties to refuse doubled dots. The
// views point into the caller's characters, so the string behind s must outlive the result.
std::vector<std::string_view> Labels(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// A host name that may be matched against wildcard patterns: letters,
// digits, '-', '_' and dots between non-empty labels, an optional
// trailing dot.
bool ValidHostnameInput(std::string_view host) {
  // Drops a single trailing dot: "a.b." is checked as "a.b", while "a.b.." still ends in an empty
  // label and fails.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return false;
  for (std::string_view label : Labels(host)) {
    if (label.empty()) return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
      if (!ok) return false;
    }
  }
  return true;
}

// A pattern may hold "*" only as its whole first label.
bool ValidHostnamePattern(std::string_view pattern) {
  // A trailing dot is tolerated on the host but not on the pattern; such a pattern is left to
  // MatchExactly.
  if (pattern.empty() || pattern.back() == '.') return false;
  auto labels = Labels(pattern);
  for (size_t i = 0; i < labels.size(); ++i) {
    std::string_view l = labels[i];
    // Partial wildcards such as "f*.example.com" get no exemption here and fail below, because '*'
    // is not among the permitted characters.
    if (i == 0 && l == "*") continue;
    if (l.empty()) return false;
    for (char c : l) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
      if (!ok) return false;
    }
  }
  return true;
}

// Requires equal label counts, so "*" stands for exactly one label: "*.api.example.com" has four
// and matches "a.api.example.com", but neither "api.example.com" with three nor
// "b.a.api.example.com" with five.
bool MatchHostnames(std::string_view pattern, std::string_view host) {
  // The lowered copies must stay alive to the end of the function, since the labels below are
  // views into them.
  std::string p = base::ToLowerASCII(pattern);
  std::string h = base::ToLowerASCII(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (p.empty() || h.empty()) return false;
  auto pl = Labels(p);
  auto hl = Labels(h);
  if (pl.size() != hl.size()) return false;
  for (size_t i = 0; i < pl.size(); ++i) {
    if (i == 0 && pl[i] == "*") continue;
    if (pl[i] != hl[i]) return false;
  }
  return true;
}

// The fallback for names outside the host-name grammar. "*" has no special meaning here and a
// trailing dot is compared like any other character.
bool MatchExactly(std::string_view pattern, std::string_view host) {
  if (host.empty() || host == "." || pattern.empty() || pattern == ".") return false;
  return base::EqualFoldASCII(pattern, host);
}

// Lists what the certificate does cover, addresses or DNS names depending on is_ip, in the
// certificate's own spelling. A certificate with no entries of the kind asked for gets a separate
// message for each kind.
base::Error HostnameError(const Certificate& c, std::string_view host, bool is_ip) {
  std::string valid;
  if (is_ip) {
    if (c.IPAddresses.empty())
      return base::Errorf("x509: cannot validate certificate for %s because it doesn't contain "
                          "any IP SANs",
                          host);
    for (const auto& ip : c.IPAddresses) {
      if (!valid.empty()) valid += ", ";
      valid += ip.String();
    }
  } else {
    for (const auto& d : c.DNSNames) {
      if (!valid.empty()) valid += ", ";
      valid += d;
    }
  }
  if (valid.empty())
    return base::Errorf("x509: certificate is not valid for any names, but wanted to match %s",
                        host);
  return base::Errorf("x509: certificate is valid for %s, not %s", valid, host);
}

// One deleter type for all the OpenSSL handles, chosen by overload. Freeing a stack also frees the
// certificates in it, so a certificate pushed there must not be freed by anyone else.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};

base::Result<std::unique_ptr<X509, X509Free>> ToOpenSSL(const Certificate& c) {
  // d2i_X509 advances the pointer it is given, hence the local copy. A certificate filled in as a
  // template has an empty Raw and ends in the error below.
  const unsigned char* p = c.Raw.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(c.Raw.size()));
  if (!x) return base::New("x509: certificate has no valid DER form (was it parsed?)");
  return std::unique_ptr<X509, X509Free>(x);
}

// Every certificate of the chain must allow one of the wanted usages; one
// without extended key usages allows all.
bool ChainAllowsUsages(const std::vector<Certificate>& chain, std::vector<ExtKeyUsage> wanted) {
  // Callers must pass at least one usage: with an empty list, the first certificate that restricts
  // its usages would make the result false.
  if (std::find(wanted.begin(), wanted.end(), ExtKeyUsage::kAny) != wanted.end()) return true;
  for (const auto& c : chain) {
    // A certificate that lists nothing but unknown usages is not unrestricted; it goes on to
    // strike out every wanted usage.
    if (c.ExtKeyUsage.empty() && c.UnknownExtKeyUsage.empty()) continue;
    if (std::find(c.ExtKeyUsage.begin(), c.ExtKeyUsage.end(), ExtKeyUsage::kAny) !=
        c.ExtKeyUsage.end())
      continue;
    // The list is narrowed along the chain, so what remains is allowed by every certificate so
    // far. With server and client wanted, a leaf for server leaves server, and an intermediate for
    // client then empties the list and fails the chain.
    std::erase_if(wanted, [&](ExtKeyUsage u) {
      return std::find(c.ExtKeyUsage.begin(), c.ExtKeyUsage.end(), u) == c.ExtKeyUsage.end();
    });
    if (wanted.empty()) return false;
  }
  return true;
}

// Turns the verifier's error code into this library's messages. It reads the failing certificate
// from the context, so it must run after X509_verify_cert and before the context is freed.
base::Error VerifyFailure(X509_STORE_CTX* ctx, const Time& now) {
  int code = X509_STORE_CTX_get_error(ctx);
  switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_CERT_UNTRUSTED:
      return base::New("x509: certificate signed by unknown authority");
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: {
      // The certificate being checked when the error arose, which may be an intermediate or root,
      // so the dates reported are not necessarily the leaf's.
      X509* cur = X509_STORE_CTX_get_current_cert(ctx);
      unsigned char* der = nullptr;
      // With der null, OpenSSL allocates the output buffer, which then has to be released with
      // OPENSSL_free.
      int n = cur ? i2d_X509(cur, &der) : -1;
      if (n > 0) {
        auto parsed = ParseCertificate(std::span<const uint8_t>(der, static_cast<size_t>(n)));
        OPENSSL_free(der);
        if (parsed.ok()) {
          if (code == X509_V_ERR_CERT_HAS_EXPIRED)
            return base::Errorf(
                "x509: certificate has expired or is not yet valid: current time %s is after %s",
                now.FormatRFC3339Nano(), parsed->NotAfter.FormatRFC3339Nano());
          return base::Errorf(
              "x509: certificate has expired or is not yet valid: current time %s is before %s",
              now.FormatRFC3339Nano(), parsed->NotBefore.FormatRFC3339Nano());
        }
      }
      return base::New("x509: certificate has expired or is not yet valid");
    }
    default:
      return base::Errorf("x509: %s", X509_verify_cert_error_string(code));
  }
}

}  // namespace

base::Error Certificate::CheckSignature(x509::SignatureAlgorithm alg,
                                        std::span<const uint8_t> signed_data,
                                        std::span<const uint8_t> signature) const {
  // The qualified name selects the free function; unqualified, the call would find this member
  // instead.
  return x509::CheckSignature(alg, signed_data, signature, PublicKey);
}

base::Error Certificate::VerifyHostname(std::string_view host) const {
  std::string_view candidate_ip = host;
  // The minimum of three characters demands something between the brackets, so "[]" stays as it
  // is.
  if (candidate_ip.size() >= 3 && candidate_ip.front() == '[' && candidate_ip.back() == ']')
    candidate_ip = candidate_ip.substr(1, candidate_ip.size() - 2);
  // A host that parses as an address is settled here and is never compared with the DNS names.
  if (auto ip = IP::Parse(candidate_ip)) {
    for (const auto& c : IPAddresses)
      if (c == *ip) return {};
    return HostnameError(*this, candidate_ip, true);
  }
  std::string name = base::ToLowerASCII(host);
  bool valid_input = ValidHostnameInput(name);
  for (const auto& pattern : DNSNames) {
    // Wildcard matching needs both sides to be well formed; if either is not, the two are compared
    // as whole strings.
    bool matched = valid_input && ValidHostnamePattern(pattern) ? MatchHostnames(pattern, name)
                                                                : MatchExactly(pattern, name);
    if (matched) return {};
  }
  return HostnameError(*this, host, false);
}

base::Result<std::vector<std::vector<Certificate>>> Certificate::Verify(
    const VerifyOptions& opts) const {
  // The name is checked before any chain work, so a mismatch is reported even when the chain would
  // fail too.
  if (!opts.DNSName.empty()) KLEV_TRY(VerifyHostname(opts.DNSName));
  Time now = opts.CurrentTime.IsZero() ? Time::From(std::chrono::system_clock::now()) : opts.CurrentTime;

  // The context is declared after the store and the stack it refers to, so it is destroyed before
  // them.
  std::unique_ptr<X509_STORE, X509Free> store(X509_STORE_new());
  std::unique_ptr<STACK_OF(X509), X509Free> untrusted(sk_X509_new_null());
  std::unique_ptr<X509_STORE_CTX, X509Free> ctx(X509_STORE_CTX_new());
  if (!store || !untrusted || !ctx) return base::New("x509: out of memory");
  if (opts.Roots.empty()) {
    if (X509_STORE_set_default_paths(store.get()) != 1)
      return base::Errorf("x509: failed to load system roots: %s", keys::OpenSSLError());
  }
  for (const auto& root : opts.Roots) {
    KLEV_ASSIGN_OR_RETURN(auto x, ToOpenSSL(root));
    // The store takes its own reference, so x can be freed at the end of each round. Clearing the
    // error queue keeps a leftover entry from surfacing in a later OpenSSL error text.
    if (X509_STORE_add_cert(store.get(), x.get()) != 1) ERR_clear_error();  // duplicates
  }
  for (const auto& inter : opts.Intermediates) {
    KLEV_ASSIGN_OR_RETURN(auto x, ToOpenSSL(inter));
    if (!sk_X509_push(untrusted.get(), x.get())) return base::New("x509: out of memory");
    // A push stores the bare pointer without taking a reference. Ownership passes to the stack
    // only once the push has succeeded; on failure x still frees the certificate.
    x.release();
  }
  KLEV_ASSIGN_OR_RETURN(auto leaf, ToOpenSSL(*this));
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), untrusted.get()) != 1)
    return base::Errorf("x509: %s", keys::OpenSSLError());
  // A certificate in the roots anchors the chain even when it is not
  // self-signed, as a root pool does.
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN);
  // Makes the verifier judge validity at this time instead of the system clock; the same value
  // appears in the expiry message.
  X509_STORE_CTX_set_time(ctx.get(), 0, static_cast<time_t>(now.Unix()));
  if (X509_verify_cert(ctx.get()) != 1) return VerifyFailure(ctx.get(), now);

  std::vector<Certificate> chain;
  // Borrowed from the context: it must not be freed here or used after ctx is gone.
  STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(ctx.get());
  for (int i = 0; i < sk_X509_num(built); ++i) {
    // The first element is the leaf, so the caller's own object is copied instead of being encoded
    // and parsed again.
    if (i == 0) {
      chain.push_back(*this);
      continue;
    }
    unsigned char* der = nullptr;
    int n = i2d_X509(sk_X509_value(built, i), &der);
    if (n <= 0) return base::Errorf("x509: %s", keys::OpenSSLError());
    auto parsed = ParseCertificate(std::span<const uint8_t>(der, static_cast<size_t>(n)));
    OPENSSL_free(der);
    if (!parsed.ok()) return parsed.error();
    chain.push_back(std::move(*parsed));
  }
  std::vector<x509::ExtKeyUsage> usages = opts.KeyUsages;
  if (usages.empty()) usages.push_back(x509::ExtKeyUsage::kServerAuth);
  // No purpose is set on the context, so extended key usages are enforced here. The chain includes
  // its anchor, so a root that lists usages restricts the result as well.
  if (!ChainAllowsUsages(chain, usages))
    return base::New("x509: certificate specifies an incompatible key usage");
  return std::vector<std::vector<Certificate>>{std::move(chain)};
}

}  // namespace klev::x509

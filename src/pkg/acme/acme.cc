/*
 * Gets certificates from a CA over ACME. New builds a Client and registers a fresh account; Sign
 * then creates an order, has the solver prove each authorization, finalizes with the CSR and
 * downloads the chains. Signed requests go through post and postOnce down to send, which also
 * collects the nonces that later requests spend. newAccount must succeed before Sign, because it
 * fills the directory, the account key and location and the thumbprint. Both hold mu_ for their
 * whole run, and the private steps they call rely on that instead of locking themselves.
 */
#include "pkg/acme/acme.h"

#include <arpa/inet.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <thread>

#include "base/json.h"
#include "base/pathclean.h"
#include "base/time.h"
#include "certificates/ca/client.h"
#include "crypto/jose/jose.h"
#include "crypto/keyutil/keyutil.h"
#include "crypto/pemutil/pem.h"
#include "crypto/x509/url.h"
#include "pkg/config/config.h"

namespace klev::acme {

namespace {

constexpr auto kDefaultRetry = std::chrono::seconds(1);
// Upper bound for the wait a server asks for: "Retry-After: 3600" leads to a new poll after a
// minute.
constexpr auto kMaxRetry = std::chrono::seconds(60);
constexpr std::string_view kProblemPrefix = "urn:ietf:params:acme:error:";

// A missing key, a value that is no string and a document that is no object all give an empty
// string, so callers have one case to test. This also covers the null and discarded JSON that send
// can leave in a reply.
std::string Text(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The problem document of an error answer as an error text without
// anything the request carried; its type and subproblems stay readable.
base::Error ProblemError(int status, const nlohmann::json& j) {
  Problem p;
  // Taken from the HTTP answer, not from a "status" member of the document, so it is set even when
  // the body is no JSON.
  p.Status = status;
  p.Type = Text(j, "type");
  p.Detail = Text(j, "detail");
  // operator[] on a const json needs an existing key, so contains has to come first. Entries that
  // are no objects are dropped.
  if (j.is_object() && j.contains("subproblems") && j["subproblems"].is_array())
    for (const auto& sub : j["subproblems"])
      if (sub.is_object()) p.Subproblems.push_back({Text(sub, "type"), Text(sub, "detail")});
  return base::MakeError<Problem>(std::move(p));
}

// Tells post that a second attempt is worthwhile. An answer without a problem document is not a
// nonce failure.
bool IsBadNonce(const nlohmann::json& j) {
  return j.is_object() && j.contains("type") && j["type"].is_string() &&
         j["type"].get<std::string>() == std::string(kProblemPrefix) + "badNonce";
}



// The URLs of the Link headers with the relation.
std::vector<std::string> Links(const httpware::Headers& headers, std::string_view rel) {
  std::vector<std::string> out;
  auto it = headers.find("Link");
  if (it == headers.end()) return out;
  for (const std::string& header : it->second) {
    // One header can hold several links. In </a>;rel="alternate", </b>;rel="up" the scan takes /a
    // with the parameters up to the next '<', then /b with the rest; for "alternate" just /a is
    // returned.
    size_t at = 0;
    while (at < header.size()) {
      size_t open = header.find('<', at);
      if (open == std::string::npos) break;
      size_t close = header.find('>', open);
      if (close == std::string::npos) break;
      size_t next = header.find('<', close);
      std::string params = header.substr(close + 1, (next == std::string::npos ? header.size() : next) - close - 1);
      std::string wanted = "rel=\"" + std::string(rel) + "\"";
      std::string bare = "rel=" + std::string(rel);
      // Spaces are removed first, so that rel = "alternate" matches as well.
      params.erase(std::remove(params.begin(), params.end(), ' '), params.end());
      // The quotes delimit the quoted form. The bare form must be followed by the end, ';' or ',',
      // or else rel=alternates would pass for rel=alternate.
      if (params.find(wanted) != std::string::npos ||
          (params.find(bare) != std::string::npos &&
           (params.size() == params.find(bare) + bare.size() ||
            params[params.find(bare) + bare.size()] == ';' ||
            params[params.find(bare) + bare.size()] == ',')))
        out.push_back(header.substr(open + 1, close - open - 1));
      at = close + 1;
    }
  }
  return out;
}

struct X509ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
// pop_free releases the extensions as well as the stack; freeing the stack alone would leak its
// elements.
struct ExtsFree {
  void operator()(STACK_OF(X509_EXTENSION) * e) const {
    sk_X509_EXTENSION_pop_free(e, X509_EXTENSION_free);
  }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};

// The first element of a DER SEQUENCE with the tag, as bytes.
std::optional<std::string> SequenceMember(const unsigned char* der, long len, int wantTag,
                                          int index) {
  // The index counts from 0 and picks the one element looked at; a different tag or class there
  // gives nullopt instead of a search further on. For a SEQUENCE of an OID and an OCTET STRING,
  // index 1 with the octet string tag returns that string's content, without its header.
  const unsigned char* p = der;
  long inner = 0;
  int tag = 0, cls = 0;
  // ASN1_get_object moves p past the header, stores the content length and sets bit 0x80 on
  // failure, also when the content would run past the given length. That keeps the end computed
  // below inside the input.
  if (ASN1_get_object(&p, &inner, &tag, &cls, len) & 0x80) return std::nullopt;
  if (tag != V_ASN1_SEQUENCE) return std::nullopt;
  const unsigned char* end = p + inner;
  for (int i = 0; p < end; ++i) {
    const unsigned char* start = p;
    long n = 0;
    if (ASN1_get_object(&p, &n, &tag, &cls, end - p) & 0x80) return std::nullopt;
    if (i == index) {
      if (tag != wantTag || cls != V_ASN1_UNIVERSAL) return std::nullopt;
      return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    }
    (void)start;
    // p already stands behind the header, so adding the content length leads to the next element.
    p += n;
  }
  return std::nullopt;
}

}  // namespace

// An expiry that does not parse leaves the wait limit alone; one already
// past leaves no wait at all.
Client::Deadline Client::orderDeadline(const nlohmann::json& order,
                                       std::chrono::nanoseconds limit) {
  // The expiry is wall-clock time, so it is turned into a remaining duration and added to the
  // steady clock; a later change of the system time does not move the deadline. With a limit of 10
  // minutes and an order that expires in 4, the end is 4 minutes from now.
  const auto start = std::chrono::steady_clock::now();
  auto end = start + limit;
  if (std::string expires = Text(order, "expires"); !expires.empty()) {
    if (auto at = base::ParseRFC3339(expires); at.ok()) {
      const auto left = *at - std::chrono::system_clock::now();
      // The expiry can shorten the limit but not extend it. For one in the past the remainder is
      // negative, the end lies before the start, and the first pause gives up.
      end = std::min(end, start + std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    }
  }
  return {start, end};
}

// The date form falls back to the default; the default is also the floor,
// so that "Retry-After: 0" cannot make a tight loop of a poll.
std::chrono::seconds retryAfter(const std::string& value) {
  // Six digits at most keep stol within range. "120" gives 60 seconds, "0" gives 1, and "1234567"
  // counts as unusable and gives the default of 1.
  if (value.empty() || !std::all_of(value.begin(), value.end(), ::isdigit) || value.size() > 6)
    return kDefaultRetry;
  auto s = std::chrono::seconds(std::stol(value));
  return std::clamp<std::chrono::seconds>(s, kDefaultRetry, kMaxRetry);
}

std::string Problem::Message() const {
  // Without a type there is no usable problem document, as with an HTML error page, so the status
  // is all that is reported.
  if (Type.empty()) return base::Sprintf("acme: unexpected HTTP status %d", Status);
  return base::Sprintf("acme: %s (HTTP %d): %s", Type, Status, Detail);
}

// Looks through the whole wrap chain, so it still finds the Problem after callers have added
// context with %w. The type must match exactly, including its URN prefix.
bool HasSubproblem(const base::Error& err, std::string_view type) {
  bool found = false;
  // The callback has no captures, so its input and result travel through this struct. The result
  // is a pointer because the callback sees the struct as const.
  struct Arg {
    std::string_view type;
    bool* found;
  } arg{type, &found};
  base::internal::WalkChain(
      err,
      [](const base::Error& e, const void* a) {
        const auto* arg = static_cast<const Arg*>(a);
        const auto* p = dynamic_cast<const Problem*>(e.Value());
        if (!p) return false;
        // Returning true ends the walk at the first match.
        for (const auto& sub : p->Subproblems)
          if (sub.Type == arg->type) return *arg->found = true;
        return false;
      },
      &arg);
  return found;
}

// An option just stores its value. New applies the list in order, so the last one for a field
// wins.
Option WithCAURL(std::string url) {
  return [url = std::move(url)](clientOptions& o) { o.caURL = url; };
}
Option WithProvisioner(std::string name) {
  return [name = std::move(name)](clientOptions& o) { o.provisioner = name; };
}
Option WithWaitLimit(std::chrono::nanoseconds limit) {
  return [limit](clientOptions& o) { o.waitLimit = limit; };
}

// Contacts travel in the context, not in the options; New looks them up under the same key when it
// registers the account.
base::Context WithContacts(const base::Context& ctx, std::vector<std::string> contacts) {
  return base::WithValue(ctx, contactsKey, std::move(contacts));
}

base::Result<std::string> directoryURL(const std::string& caURL, const std::string& provisioner) {
  KLEV_ASSIGN_OR_RETURN(x509::URL u, x509::URL::Parse(caURL));
  // The CA URL's own path is kept: /ca with the provisioner dev becomes /ca/acme/dev/directory.
  // Cleaning comes after joining, because a CA URL that ends in a slash would give two in a row.
  u.Path = base::CleanPath(u.Path + "/acme/" + provisioner + "/directory");
  return u.String();
}

// Reads the subject alternative names from the raw DER and returns them in the order of the
// request. Without that extension the list is empty and not an error; the subject's common name is
// not considered.
base::Result<std::vector<Identifier>> csrIdentifiers(const x509::CertificateRequest& csr) {
  // d2i_X509_REQ advances the pointer it is given, hence the separate variable.
  const unsigned char* p = csr.Raw.data();
  std::unique_ptr<X509_REQ, X509ReqFree> req(
      d2i_X509_REQ(nullptr, &p, static_cast<long>(csr.Raw.size())));
  if (!req) return base::New("acme: certificate request does not parse");
  std::vector<Identifier> out;
  // The call returns a new stack that belongs to the caller, separate from the request.
  std::unique_ptr<STACK_OF(X509_EXTENSION), ExtsFree> exts(X509_REQ_get_extensions(req.get()));
  if (!exts) return out;
  int at = X509v3_get_ext_by_NID(exts.get(), NID_subject_alt_name, -1);
  if (at < 0) return out;
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(
      static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(sk_X509_EXTENSION_value(exts.get(), at))));
  if (!names) return base::New("acme: subject alternative names do not parse");
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
    if (gn->type == GEN_DNS) {
      const ASN1_IA5STRING* s = gn->d.dNSName;
      out.push_back({"dns", std::string(reinterpret_cast<const char*>(s->data),
                                        static_cast<size_t>(s->length))});
    } else if (gn->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* ip = gn->d.iPAddress;
      char text[INET6_ADDRSTRLEN] = {};
      // The address length decides the family: 4 bytes are IPv4, 16 are IPv6. Any other length
      // adds no identifier.
      int family = ip->length == 4 ? AF_INET : ip->length == 16 ? AF_INET6 : 0;
      if (family != 0 && inet_ntop(family, ip->data, text, sizeof text) != nullptr)
        out.push_back({"ip", text});
    } else if (gn->type == GEN_OTHERNAME) {
      char oid[64];
      // The final 1 asks for the dotted number even where OpenSSL knows a name for the OID; the
      // comparisons below depend on it.
      OBJ_obj2txt(oid, sizeof oid, gn->d.otherName->type_id, 1);
      const ASN1_TYPE* v = gn->d.otherName->value;
      // The union member read next is valid for this type alone.
      if (v->type != V_ASN1_SEQUENCE) continue;
      const unsigned char* der = v->value.sequence->data;
      long len = v->value.sequence->length;
      // The permanent identifier, whose first element is the value itself as a UTF-8 string.
      if (std::string_view(oid) == "1.3.6.1.5.5.7.8.3") {
        auto value = SequenceMember(der, len, V_ASN1_UTF8STRING, 0);
        if (value) out.push_back({"permanent-identifier", *value});
      } else if (std::string_view(oid) == "1.3.6.1.5.5.7.8.4") {
        // The hardware module name: element 0 is the module type, element 1 the serial number. The
        // serial is arbitrary bytes, so it is base64url-encoded to fit into the JSON of an order.
        auto serial = SequenceMember(der, len, V_ASN1_OCTET_STRING, 1);
        if (serial) {
          out.push_back({"hardware-module",
                         jose::Base64URLEncode(std::span<const uint8_t>(
                             reinterpret_cast<const uint8_t*>(serial->data()), serial->size()))});
        }
      }
    }
  }
  return out;
}

// Returns the certificates in the order of the text. Text without a certificate gives an empty
// list, but one block that does not parse fails the whole chain.
base::Result<std::vector<x509::Certificate>> parseChain(std::string_view pem) {
  std::vector<x509::Certificate> out;
  std::string_view rest = pem;
  for (;;) {
    auto [block, next] = pemutil::Decode(rest);
    if (!block) break;
    // Must move on before the skip below, or a block of another type would be decoded again
    // without end.
    rest = next;
    if (block->type != "CERTIFICATE" || !block->headers.empty()) continue;
    auto cert = x509::ParseCertificate(block->bytes.span());
    if (!cert.ok()) return base::Errorf("failed to parse certificate: %w", cert.error());
    out.push_back(std::move(*cert));
  }
  return out;
}

// ---------------------------------------------------------------------------
// The client.

Client::Client(klevca::HTTPClient http, std::string directory,
               std::shared_ptr<solver::Solver> solver, std::chrono::nanoseconds waitLimit)
    : http_(std::move(http)),
      directoryURL_(std::move(directory)),
      solver_(std::move(solver)),
      userAgent_(ca::UserAgent()),
      waitLimit_(waitLimit) {}

// A missing header and an empty one look the same to the caller; of several values the first
// counts.
std::string Client::Reply::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() || it->second.empty() ? std::string() : it->second.front();
}

// One HTTP exchange. An error status is an ordinary Reply here, and the callers judge it; an error
// is returned when the exchange itself fails or the JSON is nested too deeply.
base::Result<Client::Reply> Client::send(const base::Context& ctx, const std::string& method,
                                         const std::string& url, const std::string& body) {
  httpware::Request req;
  req.ctx = ctx;
  req.method = method;
  req.url = url;
  req.headers["User-Agent"] = {userAgent_};
  if (method == "POST") req.headers["Content-Type"] = {"application/jose+json"};
  req.body = body;
  auto resp = http_.Do(req);
  if (!resp.ok()) return resp.error();
  Reply r{resp->status, resp->headers, std::move(resp->body), nullptr};
  // Nonces are collected from error answers too. That is what lets post repeat a request refused
  // with badNonce without asking for another nonce first.
  if (std::string n = r.Header("Replay-Nonce"); !n.empty()) nonces_.push_back(n);
  std::string ctype = r.Header("Content-Type");
  // Matches application/json as well as application/problem+json. For other types json stays null,
  // and the body is used as it is, as for a PEM chain.
  if (ctype.find("json") != std::string::npos) {
    // A body that is no JSON stays discarded, for each step to judge by
    // its status; one nested past the bound ends the exchange here.
    auto parsed = base::ParseJSON(r.body);
    if (parsed.ok()) {
      r.json = std::move(parsed).value();
    } else if (base::As<base::JSONDepthError>(parsed.error())) {
      return base::Errorf("acme: answer of %s: %w", url, parsed.error());
    } else {
      r.json = nlohmann::json(nlohmann::json::value_t::discarded);
    }
  }
  return r;
}

base::Error Client::fetchDirectory(const base::Context& ctx) {
  KLEV_ASSIGN_OR_RETURN(Reply r, send(ctx, "GET", directoryURL_, ""));
  if (r.status != 200 || !r.json.is_object())
    return base::Errorf("acme: directory %s answered HTTP status %d", directoryURL_, r.status);
  // Checked once here, so that later steps can use these three URLs without testing for an empty
  // one.
  for (const char* key : {"newNonce", "newAccount", "newOrder"})
    if (Text(r.json, key).empty()) return base::Errorf("acme: directory has no %s", key);
  directory_ = std::move(r.json);
  return nullptr;
}

// Hands out the newest nonce and removes it from the pool, since the server accepts each one a
// single time.
base::Result<std::string> Client::nonce(const base::Context& ctx) {
  if (nonces_.empty()) {
    // send puts the nonce of the answer into the pool, so the reply itself matters just for its
    // status, and the pool is checked again afterwards.
    KLEV_ASSIGN_OR_RETURN(Reply r, send(ctx, "HEAD", Text(directory_, "newNonce"), ""));
    if (nonces_.empty()) return base::Errorf("acme: new-nonce answered HTTP status %d", r.status);
  }
  std::string n = std::move(nonces_.back());
  nonces_.pop_back();
  return n;
}

// Signs and sends a request once. The nonce and the URL are part of the signed header, so a
// repeated request has to be signed anew and cannot reuse the old body.
base::Result<Client::Reply> Client::postOnce(const base::Context& ctx, const std::string& url,
                                             const std::optional<nlohmann::json>& payload,
                                             bool withJWK) {
  KLEV_ASSIGN_OR_RETURN(std::string n, nonce(ctx));
  jose::SignerOptions opts;
  opts.WithHeader("nonce", n).WithHeader("url", url);
  // The new-account request has to carry the public key, because the account has no URL yet. Later
  // requests name the account by its location, which newAccount must have stored.
  if (withJWK)
    opts.embed_jwk = true;
  else
    opts.WithHeader("kid", account_.location);
  KLEV_ASSIGN_OR_RETURN(auto signer, jose::NewSigner("ES256", account_.key, opts));
  // No payload means an empty body, which ACME reads as a signed GET. That differs from an empty
  // JSON object, which is sent as "{}".
  std::string body = payload ? base::DumpJSON(*payload) : std::string();
  KLEV_ASSIGN_OR_RETURN(
      jose::JSONWebSignature jws,
      signer->Sign(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()),
                                            body.size())));
  std::string compact = jws.CompactSerialize();
  // ACME wants the flattened JSON form, so the compact form is cut at its two dots: "aa.bb.cc"
  // gives a=2 and b=5. With an empty payload, "aa..cc", the dots are adjacent and the middle part
  // is empty.
  size_t a = compact.find('.');
  size_t b = compact.find('.', a + 1);
  if (a == std::string::npos || b == std::string::npos) return base::New("acme: bad JWS");
  nlohmann::json flat{{"protected", compact.substr(0, a)},
                      {"payload", compact.substr(a + 1, b - a - 1)},
                      {"signature", compact.substr(b + 1)}};
  return send(ctx, "POST", url, flat.dump());
}

// Turns statuses from 400 on into a Problem, so callers see replies below that alone.
base::Result<Client::Reply> Client::post(const base::Context& ctx, const std::string& url,
                                         const std::optional<nlohmann::json>& payload,
                                         bool withJWK) {
  KLEV_ASSIGN_OR_RETURN(Reply r, postOnce(ctx, url, payload, withJWK));
  // Repeats once. The refused answer's nonce was added last and nonce() takes from the back, so
  // the second attempt uses it. If that fails as well, its answer becomes the error.
  if (r.status >= 400 && IsBadNonce(r.json)) {
    KLEV_ASSIGN_OR_RETURN(r, postOnce(ctx, url, payload, withJWK));
  }
  if (r.status >= 400) return ProblemError(r.status, r.json);
  return r;
}

// Creates a new key and account for this client. The steps build on each other: the directory
// names the URL to post to, and the answer's Location becomes the key ID for later requests.
base::Error Client::newAccount(const base::Context& ctx, const std::vector<std::string>& contacts) {
  std::lock_guard lock(mu_);
  // The curve has to match the ES256 that postOnce signs with.
  auto key = keyutil::GenerateSigner("EC", "P-256", 0);
  if (!key.ok()) return base::Errorf("generating account key: %w", key.error());
  account_.key = *key;
  account_.contacts = contacts;
  account_.termsOfServiceAgreed = true;
  if (base::Error err = fetchDirectory(ctx)) return err;
  nlohmann::json payload{{"termsOfServiceAgreed", true}};
  // Left out when there are none, instead of sending an empty list.
  if (!contacts.empty()) payload["contact"] = contacts;
  KLEV_ASSIGN_OR_RETURN(Reply r, post(ctx, Text(directory_, "newAccount"), payload, true));
  account_.location = r.Header("Location");
  if (account_.location.empty()) return base::New("acme: new account without a location");
  account_.status = Text(r.json, "status");
  jose::JSONWebKey jwk{.key = account_.key->Public()};
  auto tp = jwk.Thumbprint(keys::Hash::kSHA256);
  if (!tp.ok()) return base::Errorf("failed to calculate account thumbprint: %w", tp.error());
  // Sign hands this value to the solver through the context; it is computed from the public key,
  // so it stays the same for the life of the account.
  thumbprint_ = jose::Base64URLEncode(*tp);
  return nullptr;
}

base::Error Client::pause(const base::Context& ctx, std::chrono::seconds wait,
                          const Deadline& deadline, std::string_view what,
                          std::string_view status) {
  const auto now = std::chrono::steady_clock::now();
  // Gives up before sleeping if the wait would end after the deadline: with 5 seconds left and a
  // wait of 10, the error comes at once.
  if (now + wait > deadline.end)
    return base::Errorf("acme: gave up waiting for the CA: the %s is still %s after %s, and the "
                        "order's time is up",
                        std::string(what), std::string(status),
                        base::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(
                            now - deadline.start)));
  return ctx.Sleep(wait);
}

// Asks until the status is none of the pending ones and returns that document, whatever the status
// is. A failed, unknown or missing status also ends the loop, so callers must check for the one
// they want.
base::Result<nlohmann::json> Client::poll(const base::Context& ctx, const std::string& url,
                                          const std::vector<std::string>& pending,
                                          const Deadline& deadline, std::string_view what) {
  for (;;) {
    KLEV_ASSIGN_OR_RETURN(Reply r, post(ctx, url, std::nullopt));
    std::string status = Text(r.json, "status");
    if (std::find(pending.begin(), pending.end(), status) == pending.end()) return r.json;
    if (base::Error err = pause(ctx, retryAfter(r.Header("Retry-After")), deadline, what, status))
      return err;
  }
}

base::Error Client::authorize(const base::Context& ctx, const std::string& authzURL,
                              const Deadline& deadline) {
  KLEV_ASSIGN_OR_RETURN(Reply r, post(ctx, authzURL, std::nullopt));
  // The CA may reuse an earlier authorization; then there is no challenge to solve.
  if (Text(r.json, "status") == "valid") return nullptr;
  solver::Challenge ch;
  if (r.json.contains("challenges") && r.json["challenges"].is_array()) {
    for (const auto& c : r.json["challenges"]) {
      if (Text(c, "type") == solver_->ChallengeType()) {
        ch = {Text(c, "type"), Text(c, "url"), Text(c, "token"), Text(c, "status")};
        break;
      }
    }
  }
  // Covers both a missing challenge of the solver's type and one without a URL to post to.
  if (ch.URL.empty())
    return base::Errorf("acme: authorization offers no %s challenge", solver_->ChallengeType());
  // The response must be in place before the challenge is posted below, since that post invites
  // the CA to check it.
  if (base::Error err = solver_->Present(ctx, ch)) return err;
  // Takes the response down on each way out after Present succeeded, including the early returns
  // of the macros. It refers to ctx and ch, which are declared earlier and so outlive it. The
  // result is dropped, so a failed cleanup does not hide the outcome.
  struct CleanUp {
    solver::Solver* s;
    const base::Context& ctx;
    const solver::Challenge& ch;
    ~CleanUp() { (void)s->CleanUp(ctx, ch); }
  } cleanup{solver_.get(), ctx, ch};
  // An empty object tells the CA that the challenge is ready. A solver that has to send data with
  // it replaces the object.
  nlohmann::json body = nlohmann::json::object();
  if (auto* ps = dynamic_cast<solver::PayloadSolver*>(solver_.get())) {
    KLEV_ASSIGN_OR_RETURN(body, ps->Payload(ctx, ch));
  }
  KLEV_ASSIGN_OR_RETURN(Reply accepted, post(ctx, ch.URL, body));
  (void)accepted;
  // Watches the authorization rather than the challenge, because the order depends on the former.
  KLEV_ASSIGN_OR_RETURN(nlohmann::json authz,
                        poll(ctx, authzURL, {"pending", "processing"}, deadline, "authorization"));
  if (Text(authz, "status") != "valid")
    return base::Errorf("acme: authorization is %s", Text(authz, "status"));
  return nullptr;
}

// Runs a complete order and returns the certificates. Holding the lock throughout means that
// orders on one client run one after the other.
base::Result<std::vector<x509::Certificate>> Client::Sign(const base::Context& parent,
                                                          Finalizer& finalizer) {
  std::lock_guard lock(mu_);
  base::Context ctx = solver::WithThumbprint(parent, thumbprint_);
  std::vector<Identifier> want = finalizer.Identifiers();
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& id : want) ids.push_back({{"type", id.Type}, {"value", id.Value}});
  KLEV_ASSIGN_OR_RETURN(Reply created, post(ctx, Text(directory_, "newOrder"),
                                            nlohmann::json{{"identifiers", ids}}));
  std::string orderURL = created.Header("Location");
  if (orderURL.empty()) return base::New("acme: new order without a location");
  nlohmann::json order = created.json;
  // Fixed once from the first answer, so all authorizations and polls of this order share one time
  // budget.
  const Deadline deadline = orderDeadline(order, waitLimit_);
  if (order.contains("authorizations") && order["authorizations"].is_array()) {
    // Handled one at a time; the first that fails ends the order.
    for (const auto& a : order["authorizations"]) {
      if (!a.is_string()) continue;
      if (base::Error err = authorize(ctx, a.get<std::string>(), deadline)) return err;
    }
  }
  // The order can lag behind its authorizations, so it is polled until it leaves "pending". The
  // fresh document also replaces the first one as the source of the identifiers and the finalize
  // URL.
  KLEV_ASSIGN_OR_RETURN(order, poll(ctx, orderURL, {"pending"}, deadline, "order"));
  if (Text(order, "status") != "ready")
    return base::Errorf("acme: order is %s, not ready", Text(order, "status"));

  // Requested only once the order is ready, so a failed validation costs no CSR.
  KLEV_ASSIGN_OR_RETURN(x509::CertificateRequest csr, finalizer.CSR(ctx));
  KLEV_ASSIGN_OR_RETURN(std::vector<Identifier> have, csrIdentifiers(csr));
  std::vector<Identifier> ordered;
  if (order.contains("identifiers") && order["identifiers"].is_array())
    for (const auto& id : order["identifiers"]) ordered.push_back({Text(id, "type"), Text(id, "value")});
  // Sorting makes the comparison independent of order, while repeated names still count: a, b
  // matches b, a but not a, a, b. A mismatch is caught here, before finalize is posted.
  std::sort(have.begin(), have.end());
  std::sort(ordered.begin(), ordered.end());
  if (have != ordered)
    return base::Errorf("acme: the certificate request names %d identifiers that differ from "
                        "the order's %d",
                        static_cast<int>(have.size()), static_cast<int>(ordered.size()));

  nlohmann::json fin{{"csr", jose::Base64URLEncode(csr.Raw)}};
  KLEV_ASSIGN_OR_RETURN(Reply finalized, post(ctx, Text(order, "finalize"), fin));
  // A server still at work says when to ask again.
  if (Text(finalized.json, "status") == "processing") {
    // Without this wait the poll below would ask at once and ignore the Retry-After of the
    // finalize answer.
    if (base::Error err = pause(ctx, retryAfter(finalized.Header("Retry-After")), deadline,
                                "order", "processing"))
      return err;
  }
  // "ready" counts as pending here, unlike before finalize, since the order may still show its old
  // status for a moment.
  KLEV_ASSIGN_OR_RETURN(order,
                        poll(ctx, orderURL, {"pending", "ready", "processing"}, deadline, "order"));
  if (Text(order, "status") != "valid")
    return base::Errorf("acme: order is %s after finalize", Text(order, "status"));
  std::string certURL = Text(order, "certificate");
  if (certURL.empty()) return base::New("acme: valid order without a certificate");

  KLEV_ASSIGN_OR_RETURN(Reply primary, post(ctx, certURL, std::nullopt));
  std::vector<std::string> chains{primary.body};
  // A CA offers an alternate chain or two; more are not fetched, so that an
  // answer with many links costs no more than a few requests.
  std::vector<std::string> alternates = Links(primary.headers, "alternate");
  if (alternates.size() > kMaxAlternateChains) alternates.resize(kMaxAlternateChains);
  // An alternate that cannot be fetched fails the whole call, even though the primary chain is
  // already there.
  for (const std::string& alt : alternates) {
    KLEV_ASSIGN_OR_RETURN(Reply r, post(ctx, alt, std::nullopt));
    chains.push_back(r.body);
  }
  // All chains go into one flat list, the primary chain first, with no mark where the next begins.
  // Alternate chains usually repeat the same leaf, so certificates can occur more than once.
  std::vector<x509::Certificate> out;
  for (const std::string& pem : chains) {
    KLEV_ASSIGN_OR_RETURN(auto certs, parseChain(pem));
    out.insert(out.end(), certs.begin(), certs.end());
  }
  return out;
}

// Returns a client whose account is already registered, so Sign can be called on it right away.
base::Result<std::shared_ptr<Client>> New(const base::Context& ctx,
                                          std::shared_ptr<solver::Solver> solver,
                                          const std::vector<Option>& opts) {
  clientOptions o;
  for (const auto& opt : opts) opt(o);
  config::ConfigurationPtr cfg = config::FromContext(ctx);
  // The configuration is required even if the options name both the CA URL and the provisioner.
  if (!cfg) return base::New("acme: the context carries no configuration");
  // Options come first; the agent's configured authority and provisioner fill in what they leave
  // empty.
  if (o.caURL.empty()) {
    KLEV_ASSIGN_OR_RETURN(config::Authority a, config::GetAuthority(*cfg, cfg->agent().authority_id()));
    o.caURL = a.url.String();
  }
  if (o.provisioner.empty()) o.provisioner = cfg->agent().provisioner();
  KLEV_ASSIGN_OR_RETURN(std::string dir, directoryURL(o.caURL, o.provisioner));
  KLEV_ASSIGN_OR_RETURN(std::string authority, klevca::GetAuthorityName(o.caURL));
  KLEV_ASSIGN_OR_RETURN(klevca::HTTPClient http, klevca::NewHTTPClient(authority));
  auto c = std::make_shared<Client>(std::move(http), std::move(dir), std::move(solver), o.waitLimit);
  std::vector<std::string> contacts;
  // The lookup gives null if WithContacts was not used, and the account is then created without
  // contacts.
  if (const auto* list = ctx.Value(contactsKey)) contacts = *list;
  if (base::Error err = c->newAccount(ctx, contacts)) {
    // Recognised by the start of its text, which has to stay the same as in newAccount. This error
    // is returned as it is, others get the prefix below.
    if (err.Message().starts_with("failed to calculate account thumbprint")) return err;
    return base::Errorf("failed to create client account: %w", err);
  }
  return c;
}

}  // namespace klev::acme

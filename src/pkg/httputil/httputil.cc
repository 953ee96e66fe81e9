/*
 * Builds requests that carry a user agent and a request id, and wraps a transport so that requests
 * built elsewhere get an id too. New and the wrapper both go through EnforceRequestID, which looks
 * at the header first, then the request's context, then makes a random id. The user agent is the
 * one piece of mutable process-wide state, kept behind a mutex.
 */
#include "pkg/httputil/httputil.h"

#include <memory>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "crypto/randutil/randutil.h"
#include "crypto/x509/url.h"
#include "internal/buildinfo/buildinfo.h"

namespace klev::httputil {
namespace {

// WithRequestID stores under this object's address with the type erased, so the value put there
// must stay a std::string, the type Value reads back.
const base::ContextKey<std::string> kRequestIDKey{"httputil.requestID"};

std::mutex g_user_agent_mu;
// The caller holds g_user_agent_mu. The string is allocated once and not destroyed, so it can
// still be read while other statics are torn down at exit.
std::string& UserAgentSlot() {
  static auto* s = new std::string(kDefaultUserAgent);
  return *s;
}

// A method is an HTTP token.
bool ValidMethod(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                  std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

class RequestIDTransport final : public httpware::Transport {
 public:
  explicit RequestIDTransport(httpware::TransportPtr next) : next_(std::move(next)) {}
  base::Result<httpware::Response> RoundTrip(const httpware::Request& req) override {
    httpware::Request out = req;
    EnforceRequestID(out);
    return next_->RoundTrip(out);
  }

 private:
  httpware::TransportPtr next_;
};

}  // namespace

std::string BuildUserAgent() {
  return base::Sprintf("%s/%s (%s/%s)", kDefaultUserAgent, buildinfo::Version(), buildinfo::kOS,
                       buildinfo::kArch);
}

void SetUserAgent(std::string text) {
  std::lock_guard lock(g_user_agent_mu);
  UserAgentSlot() = std::move(text);
}

std::string UserAgent() {
  std::lock_guard lock(g_user_agent_mu);
  return UserAgentSlot();
}

base::Context WithRequestID(const base::Context& ctx, std::string id) {
  return base::WithValueErased(ctx, &kRequestIDKey,
                               std::make_shared<const std::string>(std::move(id)));
}

std::string RequestIDFromContext(const base::Context& ctx) {
  const std::string* id = ctx.Value(kRequestIDKey);
  return id ? *id : std::string();
}

base::Result<httpware::Request> New(const base::Context& ctx, std::string_view method,
                                    std::string_view url, std::string body) {
  if (!ValidMethod(method)) return base::Errorf("invalid HTTP method %q", method);
  // Parsing only checks the URL; the request keeps the caller's text as written.
  auto parsed = x509::URL::Parse(url);
  if (!parsed.ok()) return base::Errorf("parse %q: %w", url, parsed.error());
  httpware::Request req;
  req.ctx = ctx;
  req.method = std::string(method);
  req.url = std::string(url);
  req.body = std::move(body);
  // Needs req.ctx set above, since the id may come from it.
  EnforceRequestID(req);
  req.headers[std::string(kUserAgentHeader)] = {UserAgent()};
  return req;
}

void EnforceRequestID(httpware::Request& req) {
  if (!req.Header(std::string(kRequestIDHeader)).empty()) return;
  std::string id = RequestIDFromContext(req.ctx);
  if (id.empty()) {
    auto fresh = randutil::UUIDv4();
    if (fresh.ok()) id = *fresh;
  }
  // Assigning the whole list replaces an empty header instead of adding a second value.
  req.headers[std::string(kRequestIDHeader)] = {id};
}

httpware::TransportPtr RoundTripper(httpware::TransportPtr next) {
  if (!next) next = httpware::DefaultTransport();
  return std::make_shared<RequestIDTransport>(std::move(next));
}

}  // namespace klev::httputil

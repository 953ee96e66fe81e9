// The headers of every HTTP request the agent makes to its own services: a
// "User-Agent" that names the agent and its version, and an "X-Request-Id"
// that traces one request across services.
//
//   httputil::SetUserAgent(httputil::BuildUserAgent());   // once, at start
//   KLEV_ASSIGN_OR_RETURN(auto req, httputil::New(ctx, "POST", url, body));
//   auto transport = httputil::RoundTripper(httpware::RoundTripper());
//
// The user agent is written once at start, before any request is made,
// and read under a lock afterwards; every other call is stateless. The
// transport wrapper sets the header on a copy of the request it sends.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "vistrolix/httpware/httpware.h"

namespace klev::httputil {

inline constexpr std::string_view kRequestIDHeader = "X-Request-Id";
inline constexpr std::string_view kUserAgentHeader = "User-Agent";
// The user agent before the agent names its version.
inline constexpr std::string_view kDefaultUserAgent = "klev-agent-plugin";

// "klev-agent-plugin/<version> (linux/<arch>)" from the build information.
std::string BuildUserAgent();
// Replaces the process-wide user agent.
void SetUserAgent(std::string text);
std::string UserAgent();

// A context carrying the request id that requests built with it take.
base::Context WithRequestID(const base::Context& ctx, std::string id);
// The request id the context carries; empty when none.
std::string RequestIDFromContext(const base::Context& ctx);

// A request bound to ctx with the current user agent and a request id
// (EnforceRequestID). Fails for an invalid method or URL.
base::Result<httpware::Request> New(const base::Context& ctx, std::string_view method,
                                    std::string_view url, std::string body = {});

// Leaves a non-empty "X-Request-Id" as it is; otherwise sets the id of the
// request's context, else a new random version-4 UUID (empty when no
// random value can be made).
void EnforceRequestID(httpware::Request& req);

// A transport that enforces the request id on each request before handing
// it to next (the default transport when none); next's response and error
// come back unchanged.
httpware::TransportPtr RoundTripper(httpware::TransportPtr next = nullptr);

}  // namespace klev::httputil

// The interactive browser login: a one-shot HTTP callback server on the
// loopback interface, a login link to the team's web application (printed
// and opened in the browser), and a wait until the web application sends
// the browser back with the device's bootstrap settings.
//
//   auto req = login::Run(ctx, "app.example", "acme", pid, host,
//                         {login::WithLogger(log), login::WithStdout(out)});
//
// The callback URL the link carries holds a secret path element made per
// run (256 random bits): any local user can reach a loopback port, and a
// request without the secret is answered 404 while the login keeps
// waiting. The callback also answers only requests whose Host header is
// the bound loopback address itself, so that a web page cannot reach it
// through a name that resolves to 127.0.0.1 (DNS rebinding). Payloads are
// never logged. Run may be called from any thread; each call owns its listener,
// server and hand-over channel.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "corvane/ipc.pb.h"
#include "slog/logger.h"

namespace klev::login {

// The login's settings, filled by Run and then by the options.
struct Config {
  std::ostream* stdout_sink = nullptr;  // the login prompt; the process's standard output
  slog::Logger logger;
  std::string loginDomain;
  std::string team;
  std::string permanentIdentifier;
  std::string hostname;
};

class Option {
 public:
  explicit Option(std::function<void(Config&)> fn) : fn_(std::move(fn)) {}
  void apply(Config& c) const { fn_(c); }

 private:
  std::function<void(Config&)> fn_;
};

Option WithLogger(slog::Logger logger);
// The stream must outlive Run.
Option WithStdout(std::ostream& out);

// The program that opens a link in the user's browser, found on PATH.
inline constexpr const char* kBrowserProgram = "xdg-open";

// "https://<domain>/app/<team>/auth/device/login?state=<state>": the team
// escaped as one path segment, the state the JSON object of deviceId,
// hostname, os, agentVersion and callbackUrl in padded URL-safe Base64.
base::Result<std::string> BuildLoginURL(std::string_view loginDomain, std::string_view team,
                                        std::string_view permanentIdentifier,
                                        std::string_view hostname, std::string_view callbackURL);

// Blocks until the first valid callback delivered its settings (returned,
// token fields empty) or the context ended (its error). A server that
// stops without a payload is an error of its own.
base::Result<::corvane::BootstrapRequest> Run(const base::Context& ctx,
                                             std::string_view loginDomain, std::string_view team,
                                             std::string_view permanentIdentifier,
                                             std::string_view hostname,
                                             const std::vector<Option>& options = {});

// The path-segment escaping of BuildLoginURL (exposed for tests).
std::string EscapePathSegment(std::string_view s);

// Decodes a callback's "state": padded URL-safe Base64 of a JSON object
// with the "bootstrap" settings. Any other form is an error.
base::Result<::corvane::BootstrapRequest> DecodeState(std::string_view state);

}  // namespace klev::login

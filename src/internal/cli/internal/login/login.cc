#include "internal/cli/internal/login/login.h"
#include "internal/cli/internal/login/server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/channel.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/jsonescape.h"
#include "base/percent.h"
#include "base/task.h"
#include "crypto/randutil/randutil.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/gui/controllers/templates/templates.h"
#include "vistrolix/httpware/httpware.h"
#include "vistrolix/httpware/server.h"
#include "vistrolix/logware/logware.h"
#include "vistrolix/netware/netware.h"

namespace klev::login {
namespace {

// The callback's secret path element: 256 random bits, made per run.
constexpr size_t kSecretBytes = 32;

// Compares in time that depends on the lengths alone, so that answers do
// not tell how much of a guess was right.
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return diff == 0;
}

const slog::Logger& PackageLogger() {
  static const slog::Logger logger = logware::Logger(logware::WithName("login"));
  return logger;
}

std::string JSONString(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

// Starts the browser on the link without a shell and without waiting for
// it: xdg-open may keep running for as long as the browser does. A short
// lived middle process starts it and exits at once, so the browser is
// reparented and reaped by init and no thread of ours waits for it. The
// browser starts with an empty signal mask and default dispositions, as
// from a shell: the agent blocks the signals it waits for. Between fork
// and exec only async-signal-safe calls run (other threads may hold locks).
void OpenBrowser(const std::string& link, const slog::Logger& log) {
  std::string prog = kBrowserProgram;
  char* argv[] = {prog.data(), const_cast<char*>(link.c_str()), nullptr};
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    log.Debug("failed opening the browser", "error", std::string(std::strerror(errno)));
    return;
  }
  pid_t middle = ::fork();
  if (middle == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    ::close(report[0]);
    pid_t browser = ::fork();
    if (browser == 0) {
      ::execvp(argv[0], argv);
      int err = errno;
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(127);
    }
    if (browser < 0) {
      int err = errno;
      (void)!::write(report[1], &err, sizeof err);
    }
    ::_exit(0);
  }
  int forkErr = errno;
  ::close(report[1]);
  if (middle < 0) {
    ::close(report[0]);
    log.Debug("failed opening the browser", "error", std::string(std::strerror(forkErr)));
    return;
  }
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // End of file once the browser's exec succeeded (close-on-exec) and the
  // middle process is gone; an errno when either failed.
  int err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err))
    log.Debug("failed opening the browser", "error", std::string(std::strerror(err)));
}

const char* StatusText(int status) {
  switch (status) {
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 410: return "Gone";
    default: return "Unprocessable Entity";
  }
}

// The first value of a query parameter of the raw request target. Values
// are split from their names at the first "=" only, so Base64 padding in a
// value survives (the HTTP library's own parser drops it).
std::string QueryValue(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = base::PercentDecode(pair.substr(0, eq), true);
    if (!key.ok() || *key != name) continue;
    if (eq == std::string_view::npos) return {};
    auto value = base::PercentDecode(pair.substr(eq + 1), true);
    if (!value.ok()) continue;
    return *value;
  }
  return {};
}

void PlainError(httplib::Response& res, int status) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::string(StatusText(status)) + "\n", "text/plain; charset=utf-8");
}

}  // namespace

Option WithLogger(slog::Logger logger) {
  return Option([l = std::move(logger)](Config& c) { c.logger = l; });
}

Option WithStdout(std::ostream& out) {
  return Option([p = &out](Config& c) { c.stdout_sink = p; });
}

// Go's url.PathEscape set: the unreserved characters and the sub-delimiters a
// path segment may hold unescaped.
std::string EscapePathSegment(std::string_view s) { return base::PercentEncode(s, "$&+:=@"); }

base::Result<std::string> BuildLoginURL(std::string_view loginDomain, std::string_view team,
                                        std::string_view permanentIdentifier,
                                        std::string_view hostname, std::string_view callbackURL) {
  std::string state;
  try {
    state = "{\"deviceId\":" + JSONString(permanentIdentifier) +
            ",\"hostname\":" + JSONString(hostname) + ",\"os\":" + JSONString(buildinfo::kOS) +
            ",\"agentVersion\":" + JSONString(buildinfo::Version()) +
            ",\"callbackUrl\":" + JSONString(callbackURL) + "}";
  } catch (const nlohmann::json::exception& e) {
    return base::Errorf("json: %s", base::JSONErrorText(e.what()));
  }
  state = base::EscapeJSONText(state);
  std::string encoded = base::Base64URLEncode(
      std::span(reinterpret_cast<const uint8_t*>(state.data()), state.size()));
  return "https://" + std::string(loginDomain) + "/app/" + EscapePathSegment(team) +
         "/auth/device/login?state=" + encoded;
}

base::Result<::corvane::BootstrapRequest> DecodeState(std::string_view state) {
  if (state.empty()) return base::New("empty state");
  // The standard alphabet's characters are refused rather than mapped:
  // only the URL-safe form is valid here.
  if (state.find_first_of("+/") != std::string_view::npos)
    return base::New("illegal base64 data");
  std::string standard(state);
  for (char& c : standard) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  auto bytes = base::Base64Decode(standard);
  if (!bytes.ok()) return bytes.error();
  KLEV_ASSIGN_OR_RETURN(
      nlohmann::json doc,
      base::ParseJSON(std::span<const uint8_t>(*bytes), {.invalid = "state is not a JSON object"}));
  if (!doc.is_object()) return base::New("state is not a JSON object");
  ::corvane::BootstrapRequest req;
  auto it = doc.find("bootstrap");
  if (it == doc.end() || it->is_null()) return req;
  if (!it->is_object()) return base::New("bootstrap is not a JSON object");
  struct Field {
    const char* key;
    void (::corvane::BootstrapRequest::*set)(const std::string&);
  };
  using R = ::corvane::BootstrapRequest;
  const Field fields[] = {
      {"apiUrl", static_cast<void (R::*)(const std::string&)>(&R::set_api_url)},
      {"attestationCaSlug", static_cast<void (R::*)(const std::string&)>(&R::set_attestation_ca_slug)},
      {"attestationCaUrl", static_cast<void (R::*)(const std::string&)>(&R::set_attestation_ca_url)},
      {"caUrl", static_cast<void (R::*)(const std::string&)>(&R::set_ca_url)},
      {"fingerprint", static_cast<void (R::*)(const std::string&)>(&R::set_fingerprint)},
      {"provisioner", static_cast<void (R::*)(const std::string&)>(&R::set_provisioner)},
      {"team", static_cast<void (R::*)(const std::string&)>(&R::set_team)},
  };
  for (const auto& f : fields) {
    auto v = it->find(f.key);
    if (v == it->end() || v->is_null()) continue;
    if (!v->is_string()) return base::Errorf("%s is not a string", f.key);
    (req.*f.set)(v->get<std::string>());
  }
  return req;
}

LoginServer::LoginServer(std::string host, std::string secret,
                         std::shared_ptr<base::Channel<::corvane::BootstrapRequest>> ch)
    : host_(std::move(host)),
      secret_(std::move(secret)),
      ch_(std::move(ch)),
      server_(std::make_unique<httpware::Server>()) {
  server_->set_read_timeout(std::chrono::seconds(5));
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // The secret first: whoever lacks it learns nothing else of the server.
    if (!IsCallbackPath(req.path)) {
      PlainError(res, 404);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.get_header_value("Host") != host_) {
      PlainError(res, 403);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method != "GET" && req.method != "HEAD") {
      res.set_header("Allow", "GET, HEAD");
      PlainError(res, 405);
      return httplib::Server::HandlerResponse::Handled;
    }
    Handle(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
}

LoginServer::~LoginServer() = default;

// The web application appends the query to the callback URL, with or
// without a "/" of its own.
bool LoginServer::IsCallbackPath(const std::string& path) const {
  std::string_view p = path;
  if (p.empty() || p.front() != '/') return false;
  p.remove_prefix(1);
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return !secret_.empty() && SameText(p, secret_);
}

void LoginServer::Handle(const httplib::Request& req, httplib::Response& res) {
  if (QueryValue(req.target, "action") != "finish") return PlainError(res, 422);
  auto payload = DecodeState(QueryValue(req.target, "state"));
  if (!payload.ok()) return PlainError(res, 422);
  bool first = false;
  std::call_once(once_, [&] {
    first = true;
    (void)ch_->TrySend(std::move(*payload));
  });
  if (!first) return PlainError(res, 410);
  res.status = 200;
  if (req.get_header_value("Accept").find("text/html") != std::string::npos) {
    res.set_content(std::string(templates::FinishPage()), "text/html; charset=utf-8");
  } else {
    res.set_content("You are now logged in.\n", "text/plain; charset=utf-8");
  }
}

base::Result<::corvane::BootstrapRequest> Run(const base::Context& ctx,
                                             std::string_view loginDomain, std::string_view team,
                                             std::string_view permanentIdentifier,
                                             std::string_view hostname,
                                             const std::vector<Option>& options) {
  Config cfg;
  cfg.stdout_sink = &std::cout;
  cfg.logger = PackageLogger();
  cfg.loginDomain = loginDomain;
  cfg.team = team;
  cfg.permanentIdentifier = permanentIdentifier;
  cfg.hostname = hostname;
  for (const auto& o : options) o.apply(cfg);
  const slog::Logger& log = cfg.logger;

  log.DebugContext(ctx, "logging in interactively ...");
  auto result = [&]() -> base::Result<::corvane::BootstrapRequest> {
    // An address, not "localhost": the Host check below compares against it.
    auto listener = netware::Listen(ctx, "tcp", "127.0.0.1:0",
                                    {netware::WithLogger(logware::Discard())});
    if (!listener.ok()) return listener.error();
    std::string bound = (*listener)->Addr().String();
    auto secretBytes = randutil::Bytes(kSecretBytes);
    if (!secretBytes.ok()) {
      (void)(*listener)->Close();
      return base::Errorf("failed making the login callback's secret: %w", secretBytes.error());
    }
    const std::string secret = base::Hex(*secretBytes);
    std::string callback = "http://" + bound + "/" + secret;

    auto link = BuildLoginURL(cfg.loginDomain, cfg.team, cfg.permanentIdentifier, cfg.hostname,
                              callback);
    if (!link.ok()) {
      log.ErrorContext(ctx, "failed constructing the login URL", logware::Error(link.error()));
      (void)(*listener)->Close();
      return link.error();
    }

    auto ch = std::make_shared<base::Channel<::corvane::BootstrapRequest>>(1);
    const base::Error done = base::New("done");
    std::optional<::corvane::BootstrapRequest> got;
    base::Error serveErr;
    LoginServer server(bound, secret, ch);

    base::TaskGroup group(ctx);
    group.Go([&](const base::Context& gctx) -> base::Error {
      auto req = ch->Receive(gctx);
      if (req.ok()) {
        got = std::move(*req);
        return done;
      }
      if (gctx.IsDone()) return gctx.Err();
      if (serveErr) return base::Errorf("login server stopped before the login completed: %w", serveErr);
      return base::New("login server stopped before the login completed");
    });
    group.Go([&](const base::Context& gctx) -> base::Error {
      serveErr = httpware::Serve(gctx, *listener, server.server(),
                                 {httpware::WithLogger(logware::Discard())});
      // Closed only once serving has ended, so no handler offers into it.
      ch->Close();
      return {};
    });
    group.Go([&](const base::Context&) -> base::Error {
      *cfg.stdout_sink << "Please use the interactive login on your browser or follow this link "
                          "manually:\n\n"
                       << *link << "\n\n";
      cfg.stdout_sink->flush();
      OpenBrowser(*link, log);
      return {};
    });
    base::Error err = group.Wait();
    (void)(*listener)->Close();
    if (err == done && got) return std::move(*got);
    return err;
  }();
  if (!result.ok())
    log.ErrorContext(ctx, "failed logging in interactively", logware::Error(result.error()));
  else
    log.DebugContext(ctx, "logged in interactively");
  return result;
}

}  // namespace klev::login

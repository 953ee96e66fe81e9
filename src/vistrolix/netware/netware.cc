/*
 * Opens a listener for a network and an address, where the network "pipe" is mapped onto a Unix
 * socket path. Binding runs inside a "bind" span, and its outcome is logged and recorded on that
 * span before the span ends. The caller receives a wrapper around the bound listener that passes
 * accepts through and, on close, produces an "unbind" span linked to the first. The wrapper keeps
 * the logger, tracer and address settled at bind time, so both ends report alike.
 */
#include "vistrolix/netware/netware.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/file.h"
#include "base/format.h"
#include "vistrolix/internal/logconv/logconv.h"
#include "vistrolix/internal/netconv/netconv.h"
#include "vistrolix/logware/logware.h"
#include "vistrolix/otelware/otelware.h"

namespace klev::netware {
namespace {

class Unbinder final : public base::Listener {
 public:
  Unbinder(base::ListenerPtr inner, base::NetAddr addr, slog::Logger log, trace::TracerPtr tracer,
           trace::SpanContext link)
      : inner_(std::move(inner)),
        addr_(std::move(addr)),
        log_(std::move(log)),
        tracer_(std::move(tracer)),
        link_(link) {}

  base::Result<base::Conn> Accept() override { return inner_->Accept(); }
  // Answers with the stored address, because Listen may have renamed its network to "pipe" while
  // the inner listener was bound as "unix".
  base::NetAddr Addr() const override { return addr_; }

  base::Error Close() override {
    trace::StartOptions so;
    so.attributes = trace::Sanitize(netconv::ListenerFromAddr(&addr_));
    so.links = {{link_, {}}};
    // Close gets no context and may come long after the bind, so its span starts a trace of its
    // own; the link above leads back to the bind span.
    so.new_root = true;
    auto [ctx, span] = tracer_->Start(base::Background(), "unbind", std::move(so));
    slog::Logger l = log_.WithAttrs(logconv::ListenFromAddr(&addr_));
    l.DebugContext(ctx, "unbinding ...");
    base::Error err = inner_->Close();
    if (err)
      l.ErrorContext(ctx, "failed unbinding", logware::Error(err));
    else
      l.InfoContext(ctx, "unbound");
    otelware::EndSpan(span, &err);
    return err;
  }

 private:
  base::ListenerPtr inner_;
  base::NetAddr addr_;
  slog::Logger log_;
  trace::TracerPtr tracer_;
  trace::SpanContext link_;
};

base::Error EnsureSocketDir(const std::string& dir) {
  struct stat st {};
  // An existing folder is accepted as it is, with its permissions untouched. stat follows symbolic
  // links, so a link to a folder passes as well.
  if (stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return base::Errorf("socket folder %s is not a folder", dir);
    return {};
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Errorf("failed creating socket folder %s: %s", dir, ec.message());
  // The umask narrows the mode of a newly created folder: with 077 it would be 0700 and closed to
  // other users. Parent folders created on the way keep their masked mode.
  if (chmod(dir.c_str(), 0755) != 0)
    return base::Errorf("failed creating socket folder %s: %w", dir,
                        base::MakeError<base::ErrnoError>(errno));
  return {};
}

}  // namespace

ListenOption WithLogger(std::optional<slog::Logger> logger) {
  // Passing no logger means silence, unlike leaving the option out, where Listen builds its own
  // logger named "net".
  return {[l = std::move(logger)](ListenOptions& o) { o.logger = l ? *l : logware::Discard(); }};
}

ListenOption WithPipeConfig(PipeConfig config) {
  return {[c = std::move(config)](ListenOptions& o) { o.pipeConfig = c; }};
}

base::Result<std::string> PipePath(std::string_view address,
                                   const std::optional<PipeConfig>& config) {
  if (address.empty() || address[0] != '@') return std::string(address);
  std::string name(address.substr(1));
  // The name must be a single path component, so the socket lands directly in the folder: with
  // "/run/x", "@a" gives "/run/x/a", while "@", "@.." and "@a/b" are refused.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return base::Errorf("invalid pipe name %q", address);
  if (!config || config->socket_dir.empty())
    return base::Errorf("pipe %q needs a socket folder", address);
  return config->socket_dir + "/" + name;
}

base::Result<base::ListenerPtr> Listen(const base::Context& ctx, std::string_view network,
                                       std::string_view address,
                                       std::vector<ListenOption> options) {
  ListenOptions o;
  o.tracerProvider = trace::GetTracerProvider();
  for (const auto& opt : options) opt.apply(o);
  slog::Logger log = o.logger ? *o.logger : logware::Logger(logware::WithName("net"));
  auto tracer = otelware::Tracer(o.tracerProvider, kPackagePath, otelware::kVersion);
  auto [sctx, span] = tracer->Start(ctx, "bind");
  trace::SpanContext link = span->GetSpanContext();
  log.DebugContext(sctx, "binding ...", slog::String("network", network),
                   slog::String("addr", address));

  bool pipe = network == "pipe";
  // Starts as the address given, so a failure before the path is worked out still has something to
  // report.
  std::string path(address);
  base::Error err;
  base::ListenerPtr bound;
  auto take = [&](base::Result<base::ListenerPtr> r) {
    if (r.ok())
      bound = *r;
    else
      err = r.error();
  };
  // A context that has already ended stops here, before a folder or socket is created.
  if (ctx.IsDone()) {
    err = ctx.Err();
  } else if (pipe) {
    auto p = PipePath(address, o.pipeConfig);
    if (!p.ok()) {
      err = p.error();
    } else {
      path = *p;
      // Only "@name" addresses get their folder created; for a plain path it must already exist.
      // The dereference holds because PipePath fails on such an address without a config.
      if (!address.empty() && address[0] == '@') err = EnsureSocketDir(o.pipeConfig->socket_dir);
      if (!err) {
        base::ListenConfig lc = o.listenConfig;
        // Without a pipe config only the owner may read and write the socket.
        lc.socket_mode = o.pipeConfig ? o.pipeConfig->mode : static_cast<mode_t>(0600);
        take(base::Listen(ctx, "unix", path, lc));
      }
    }
  } else {
    take(base::Listen(ctx, network, address, o.listenConfig));
  }

  if (err) {
    // There is no listener to ask for its address yet, so the span gets the requested one, or for
    // a pipe the path if it was resolved.
    span->SetAttributes(
        trace::Sanitize(netconv::Listen(network, pipe ? path : std::string(address))));
    log.ErrorContext(sctx, "failed binding", slog::String("network", network),
                     slog::String("addr", address), logware::Error(err));
    otelware::EndSpan(span, &err);
    return err;
  }
  base::NetAddr addr = bound->Addr();
  // Has to come before the span, the log line and the wrapper use the address, so that all three
  // say "pipe".
  if (pipe) addr.network = "pipe";
  span->SetAttributes(trace::Sanitize(netconv::ListenerFromAddr(&addr)));
  log.LogAttrs(sctx, slog::LevelInfo, "bound", logconv::ListenFromAddr(&addr));
  base::Error none;
  otelware::EndSpan(span, &none);
  return base::ListenerPtr(std::make_shared<Unbinder>(bound, addr, log, tracer, link));
}

}  // namespace klev::netware

// The event-log mirror: a logger that copies every record at exactly the
// error level into the system event log (source "kestrilon-agent", event
// id 1) as indented JSON: "msg", then the logger's attributes, then the
// record's. The agent's logger joins it with its console and file outputs.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/context.h"
#include "internal/getenv/getenv.h"
#include "internal/platform/eventlog/eventlog.h"
#include "slog/slog.h"

namespace klev::syslog {

inline constexpr std::string_view kSource = "kestrilon-agent";
inline constexpr uint32_t kEventID = 1;

// Releases the mirror.
using CleanupFunc = std::function<void(const base::Context&)>;

struct Options {
  eventlog::Config eventlog;
  // The switch that turns the mirror off; the process's
  // KLEV_AGENT_IGNORE_PLATFORM_LOGGER when missing.
  const getenv::Setting<bool>* ignore = nullptr;
};

// The mirror, or the discard logger when it is switched off or no event log
// can be opened. The level is not used: the handler picks its records.
std::pair<slog::Logger, CleanupFunc> Logger(slog::Level level, const Options& options = {});

class WinlogHandler final : public slog::Handler {
 public:
  struct Shared {
    std::mutex mu;  // serialises every handler derived from one mirror
    std::string buffer;
    std::unique_ptr<eventlog::Source> wlog;
  };

  WinlogHandler(slog::HandlerPtr h, std::shared_ptr<Shared> shared)
      : h_(std::move(h)), shared_(std::move(shared)) {}

  bool Enabled(const base::Context& ctx, slog::Level level) const override;
  base::Error Handle(const base::Context& ctx, const slog::Record& record) const override;
  slog::HandlerPtr WithAttrs(std::span<const slog::Attr> attrs) const override;
  slog::HandlerPtr WithGroup(std::string_view name) const override;

 private:
  slog::HandlerPtr h_;  // the JSON handler that formats a record
  std::shared_ptr<Shared> shared_;
};

// Indents compact JSON with one tab per level, each member on its own line
// and ": " after keys, empty objects and arrays compact; trailing white
// space is kept. Strings come out in the JSON library's escaping. Nothing
// for text that is not JSON, or whose object repeats a key (the record is
// then mirrored as it was formatted).
std::optional<std::string> IndentJSON(std::string_view src);

}  // namespace klev::syslog

/*
 * Writes the agent's operational events to the system's event log. Open returns one of two
 * writers: one that hands each event to an eventlog::Source, or, when no source can be opened, one
 * that drops them, so callers hold a usable writer in both cases. Message, Time and Err build the
 * text of an event; a field with nothing to tell has an empty value, and Message leaves it out.
 */
#include "internal/platform/osevent/osevent.h"

#include <atomic>

#include "base/format.h"
#include "vistrolix/logware/logware.h"

namespace klev::osevent {

namespace {

// Discards every event.
class Nop final : public Writer {
 public:
  base::Error Close() override { return {}; }
  void Error(ID, std::string_view) override {}
  void Info(ID, std::string_view) override {}
  void Warning(ID, std::string_view) override {}
};

class EventWriter final : public Writer {
 public:
  EventWriter(std::unique_ptr<eventlog::Source> source, slog::Logger logger)
      : source_(std::move(source)), logger_(std::move(logger)) {}

  base::Error Close() override {
    source_->Close();
    return {};
  }
  void Error(ID id, std::string_view text) override {
    Report(eventlog::EventType::Error, id, text);
  }
  void Info(ID id, std::string_view text) override {
    Report(eventlog::EventType::Information, id, text);
  }
  void Warning(ID id, std::string_view text) override {
    Report(eventlog::EventType::Warning, id, text);
  }

 private:
  // The three public methods end here and differ only in the type they pass. A successful write
  // returns at once; a failed one is neither retried nor passed on to the caller.
  void Report(eventlog::EventType type, ID id, std::string_view text) {
    base::Error err = source_->Report(type, static_cast<uint32_t>(id), text);
    if (!err) return;
    // The event is lost either way; only the first loss is told.
    if (reported_.exchange(true)) return;
    logger_.Warn("failed writing to the system log; further failures will not be logged",
                 slog::Uint64("eventID", static_cast<uint32_t>(id)), logware::Error(err));
  }

  std::unique_ptr<eventlog::Source> source_;
  slog::Logger logger_;
  // Never reset, so a writer warns at most once in its life. exchange sets the flag and returns
  // its old value in one step: of two threads failing together, one gets false and logs, the other
  // gets true and returns.
  std::atomic<bool> reported_{false};
};

}  // namespace

std::string String(ID id) {
  switch (id) {
    case ID::BootstrapFailed:
      return "BootstrapFailed";
    case ID::Bootstrapped:
      return "Bootstrapped";
    case ID::Shutdown:
      return "Shutdown";
    case ID::CertificateIssued:
      return "CertificateIssued";
    case ID::CertificateIssueFailed:
      return "CertificateIssueFailed";
    case ID::CertificateRenewed:
      return "CertificateRenewed";
    case ID::CertificateRenewFailed:
      return "CertificateRenewFailed";
    case ID::EndpointReloaded:
      return "EndpointReloaded";
    case ID::EndpointReloadFailed:
      return "EndpointReloadFailed";
    case ID::IdentityRenewed:
      return "IdentityRenewed";
    case ID::IdentityRenewFailed:
      return "IdentityRenewFailed";
    case ID::KeyFileDamaged:
      return "KeyFileDamaged";
  }
  // The switch has no default, so a compiler that checks enum switches can point out a new
  // enumerator without a name; such an id ends up here and prints as its number.
  return base::Sprintf("ID(%d)", static_cast<uint32_t>(id));
}

std::unique_ptr<Writer> Open(const slog::Logger& logger, const eventlog::Config& config) {
  slog::Logger log = logger ? logger : logware::Logger();
  // Sources need no registration here, and a registration that does
  // nothing has nothing to log.
  (void)eventlog::RegisterSource(kSource);
  // Works on a copy with nonblocking forced on, whatever the caller asked for, so that a full
  // socket comes back from Report as an error.
  eventlog::Config nonblocking = config;
  nonblocking.nonblocking = true;
  auto source = eventlog::Source::Open(std::string(kSource), nonblocking);
  if (!source.ok()) {
    log.Warn("not writing OS events: could not open the event source", "source", kSource,
             logware::Error(source.error()));
    return std::make_unique<Nop>();
  }
  return std::make_unique<EventWriter>(std::move(*source), std::move(log));
}

bool IsDiscarding(const Writer* writer) {
  return writer == nullptr || dynamic_cast<const Nop*>(writer) != nullptr;
}

std::string Message(std::string_view text, const std::vector<Field>& fields) {
  std::string out(text);
  bool first = true;
  for (const auto& f : fields) {
    if (f.Value.empty()) continue;
    // Tied to the first field written, not the first in the list: text "x" with an empty error and
    // team "blue" gives "x\n\nteam=blue".
    if (first) out += '\n';
    first = false;
    out += '\n';
    out += f.Key;
    out += '=';
    out += f.Value;
  }
  return out;
}

Field Time(std::string key, base::Time t) {
  if (t == base::Time{}) return {std::move(key), ""};
  // floor goes to the earlier second, so 10:00:00.75 becomes 10:00:00.
  return {std::move(key), base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t))};
}

Field Err(const base::Error& err) { return {"error", err ? err.Message() : ""}; }

}  // namespace klev::osevent

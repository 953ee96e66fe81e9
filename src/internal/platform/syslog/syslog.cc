#include "internal/platform/syslog/syslog.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <set>

#include "internal/getenv/settings.h"
#include "vistrolix/logware/logware.h"

namespace klev::syslog {

namespace {

slog::Attr DropTimeAndLevel(std::span<const std::string> groups, const slog::Attr& a) {
  if (groups.empty() && (a.key == slog::kTimeKey || a.key == slog::kLevelKey)) return slog::Attr();
  return a;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::optional<std::string> IndentJSON(std::string_view src) {
  using json = nlohmann::ordered_json;
  // A key written twice would keep only its last value once parsed: such a
  // record goes out as it was formatted, so that nothing of it is lost.
  std::vector<std::set<std::string>> keys;
  bool repeated = false;
  auto watch = [&](int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case json::parse_event_t::object_end:
        keys.pop_back();
        break;
      case json::parse_event_t::key:
        repeated = repeated || !keys.back().insert(parsed.get<std::string>()).second;
        break;
      default:
        break;
    }
    return true;
  };
  size_t end = src.size();
  while (end > 0 && IsSpace(src[end - 1])) --end;
  try {
    json value = json::parse(src.substr(0, end), watch);
    if (repeated) return std::nullopt;
    // One tab per level, ": " after a key, empty containers compact; the
    // trailing white space (the record's newline) is kept.
    std::string out = value.dump(1, '\t', false, json::error_handler_t::replace);
    out.append(src.substr(end));
    return out;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

bool WinlogHandler::Enabled(const base::Context&, slog::Level level) const {
  return level >= slog::LevelError;
}

base::Error WinlogHandler::Handle(const base::Context&, const slog::Record& record) const {
  if (record.level() != slog::LevelError) return {};
  const auto* json = dynamic_cast<const slog::JSONHandler*>(h_.get());
  std::lock_guard lock(shared_->mu);
  std::string& buf = shared_->buffer;
  struct Clear {
    std::string& b;
    ~Clear() { b.clear(); }
  } clear{buf};
  if (!json) return base::New("error processing log record: no JSON formatter");
  try {
    json->Format(buf, record);
  } catch (const std::exception& e) {
    return base::Errorf("error processing log record: %s", e.what());
  }
  std::optional<std::string> indented = IndentJSON(buf);
  const std::string& text = indented ? *indented : buf;
  if (!shared_->wlog) return base::New("log source is closed");
  return shared_->wlog->Report(eventlog::EventType::Error, kEventID, text);
}

slog::HandlerPtr WinlogHandler::WithAttrs(std::span<const slog::Attr> attrs) const {
  if (attrs.empty()) return Self();
  return std::make_shared<WinlogHandler>(h_->WithAttrs(attrs), shared_);
}

slog::HandlerPtr WinlogHandler::WithGroup(std::string_view name) const {
  if (name.empty()) return Self();
  return std::make_shared<WinlogHandler>(h_->WithGroup(name), shared_);
}

std::pair<slog::Logger, CleanupFunc> Logger(slog::Level, const Options& options) {
  CleanupFunc nothing = [](const base::Context&) {};
  const getenv::Setting<bool>& ignore =
      options.ignore ? *options.ignore : getenv::IgnorePlatformLogger();
  if (ignore.Value()) return {logware::Discard(), nothing};
  base::Error err = eventlog::RegisterSource(kSource);
  if (err && err.Message().find("already exists") == std::string::npos)
    return {logware::Discard(), nothing};
  auto source = eventlog::Source::Open(std::string(kSource), options.eventlog);
  if (!source.ok()) return {logware::Discard(), nothing};
  auto shared = std::make_shared<WinlogHandler::Shared>();
  shared->wlog = std::move(source).value();
  // The JSON handler formats straight into the shared buffer; it has no
  // stream of its own.
  auto json = slog::NewJSONHandler(
      std::make_shared<slog::NullWriter>(),
      {.level = slog::LevelerFor(slog::Level(INT64_MIN)), .replace_attr = DropTimeAndLevel});
  auto handler = std::make_shared<WinlogHandler>(json, shared);
  CleanupFunc cleanup = [shared](const base::Context&) {
    std::lock_guard lock(shared->mu);
    shared->wlog.reset();
  };
  return {slog::Logger(handler), cleanup};
}

}  // namespace klev::syslog

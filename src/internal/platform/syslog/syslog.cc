#include "internal/platform/syslog/syslog.h"

#include <cstdint>

#include "internal/getenv/settings.h"
#include "vistrolix/logware/logware.h"

#include "base/jsonescape.h"

namespace klev::syslog {

namespace {

slog::Attr DropTimeAndLevel(std::span<const std::string> groups, const slog::Attr& a) {
  if (groups.empty() && (a.key == slog::kTimeKey || a.key == slog::kLevelKey)) return slog::Attr();
  return a;
}

void Newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth), '\t');
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::optional<std::string> IndentJSON(std::string_view src) {
  size_t i = 0;
  while (i < src.size() && IsSpace(src[i])) ++i;
  size_t end = src.size();
  while (end > i && IsSpace(src[end - 1])) --end;
  std::string out;
  out.reserve(src.size() * 2);
  std::vector<char> stack;
  bool need_indent = false;  // a container just opened
  auto next_non_space = [&](size_t k) {
    while (k < end && IsSpace(src[k])) ++k;
    return k;
  };
  while (i < end) {
    char c = src[i];
    if (IsSpace(c)) {
      ++i;
      continue;
    }
    if (need_indent && c != '}' && c != ']') {
      Newline(out, static_cast<int>(stack.size()));
      need_indent = false;
    }
    switch (c) {
      case '"': {
        size_t j = i + 1;
        while (j < end && src[j] != '"') j += src[j] == '\\' ? 2 : 1;
        if (j >= end) return std::nullopt;
        out.append(src.substr(i, j - i + 1));
        i = j + 1;
        continue;
      }
      case '{':
      case '[': {
        out += c;
        stack.push_back(c == '{' ? '}' : ']');
        size_t k = next_non_space(i + 1);
        if (k < end && src[k] == stack.back()) {
          // An empty container stays compact.
          out += src[k];
          stack.pop_back();
          i = k + 1;
          continue;
        }
        need_indent = true;
        ++i;
        continue;
      }
      case '}':
      case ']':
        if (stack.empty() || stack.back() != c) return std::nullopt;
        stack.pop_back();
        Newline(out, static_cast<int>(stack.size()));
        out += c;
        need_indent = false;
        ++i;
        continue;
      case ',':
        if (stack.empty()) return std::nullopt;
        out += ',';
        Newline(out, static_cast<int>(stack.size()));
        ++i;
        continue;
      case ':':
        if (stack.empty()) return std::nullopt;
        out += ": ";
        ++i;
        continue;
      default: {
        // A number, true, false or null.
        size_t j = i;
        while (j < end && !IsSpace(src[j]) && src[j] != ',' && src[j] != '}' && src[j] != ']' &&
               src[j] != ':')
          ++j;
        std::string_view tok = src.substr(i, j - i);
        bool ok = tok == "true" || tok == "false" || tok == "null";
        if (!ok) {
          ok = !tok.empty();
          for (char t : tok)
            ok = ok && ((t >= '0' && t <= '9') || t == '-' || t == '+' || t == '.' || t == 'e' ||
                        t == 'E');
        }
        if (!ok) return std::nullopt;
        out.append(tok);
        i = j;
        continue;
      }
    }
  }
  if (!stack.empty()) return std::nullopt;
  out.append(src.substr(end));  // the trailing white space, newline included
  return out;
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
    return base::Errorf("error processing log record: %s", base::JSONErrorText(e.what()));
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

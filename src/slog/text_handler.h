// The text handler: one line per record,
//
//   2026-09-24T21:03:29+02:00 INF endpoint renewed logger=agent endpoint.id=e1
//
// time (RFC 3339, whole seconds, local zone), level label (DBG, INF, WRN,
// ERR, with offsets such as INF+2), the message as it stands, then the
// handler's and the record's attributes as key=value; group members carry
// their group names joined by ".". A value is quoted with escapes when it
// is empty or holds a space, "=", a double quote, a backslash or a
// non-printing character.
//
// With colour the time and the keys are faint, INF bright green, WRN bright
// yellow, ERR bright red; without colour ANSI sequences inside keys and
// values are removed.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "slog/format_internal.h"
#include "slog/handler.h"
#include "slog/writer.h"

namespace klev::slog {

struct TextHandlerOptions {
  LevelerPtr level;  // info when missing
  ReplaceAttrFunc replace_attr;
  bool no_color = false;
};

class TextHandler final : public Handler {
 public:
  TextHandler(WriterPtr writer, TextHandlerOptions options);

  bool Enabled(const base::Context& ctx, Level level) const override;
  base::Error Handle(const base::Context& ctx, const Record& record) const override;
  HandlerPtr WithAttrs(std::span<const Attr> attrs) const override;
  HandlerPtr WithGroup(std::string_view name) const override;

 private:
  void AppendAttr(internal::Buf& out, const Attr& a, const std::string& prefix,
                  const std::vector<std::string>& groups) const;
  void AppendKey(internal::Buf& out, std::string_view prefix, std::string_view key) const;
  void AppendValue(internal::Buf& out, const Value& v) const;
  void AppendString(internal::Buf& out, std::string_view s) const;

  WriterPtr writer_;
  TextHandlerOptions opts_;
  std::shared_ptr<std::mutex> mu_;
  std::vector<std::string> groups_;
  std::string prefix_;        // "g1.g2." for the open groups
  std::string preformatted_;  // " k=v" for each handler attribute
};

// A text handler over the writer.
HandlerPtr NewTextHandler(WriterPtr writer, TextHandlerOptions options = {});

}  // namespace klev::slog

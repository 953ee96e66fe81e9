// The JSON handler: one object per line,
//
//   {"time":"2026-09-24T21:03:29.123+02:00","level":"INFO","msg":"renewed","endpoint":{"id":"e1"}}
//
// "time" in RFC 3339 with up to nine fractional digits, "level" as
// "DEBUG", "INFO", "WARN", "ERROR" (with offsets such as "INFO+2"), "msg",
// then the handler's and the record's attributes; a group is a nested
// object. Durations are integer nanoseconds, times RFC 3339 texts, errors
// their message.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "slog/format_internal.h"
#include "slog/handler.h"
#include "slog/writer.h"

namespace klev::slog {

class JSONHandler final : public Handler {
 public:
  JSONHandler(WriterPtr writer, HandlerOptions options);

  bool Enabled(const base::Context& ctx, Level level) const override;
  base::Error Handle(const base::Context& ctx, const Record& record) const override;
  HandlerPtr WithAttrs(std::span<const Attr> attrs) const override;
  HandlerPtr WithGroup(std::string_view name) const override;

  // Appends the record as one JSON object followed by a newline.
  void Format(std::string& out, const Record& record) const;

 private:
  void AppendAttr(internal::Buf& out, const Attr& a, const std::vector<std::string>& groups) const;
  void AppendValue(internal::Buf& out, const Value& v) const;
  void OpenPending(internal::Buf& out) const;
  void FormatTo(internal::Buf& out, const Record& record) const;

  WriterPtr writer_;
  HandlerOptions opts_;
  std::shared_ptr<std::mutex> mu_;
  std::vector<std::string> groups_;  // every open group, outermost first
  size_t opened_ = 0;                // how many of them preformatted_ has opened
  std::string preformatted_;         // ,"k":v members, groups opened as ,"g":{
};

HandlerPtr NewJSONHandler(WriterPtr writer, HandlerOptions options = {});

}  // namespace klev::slog

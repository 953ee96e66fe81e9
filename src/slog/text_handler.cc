/*
 * Turns each record into one line in a leased buffer and passes it to the writer in a single Write
 * under a mutex. Attributes given to WithAttrs are rendered there and then into text that Handle
 * later copies in, while WithGroup only extends the prefix and the group list used for later
 * attributes. Both work on a copy of the handler that shares the mutex, so related handlers take
 * turns to write. Each attribute brings its own leading space.
 */
#include "slog/text_handler.h"

#include "slog/format_internal.h"

namespace klev::slog {

using internal::AppendLevel;

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kFaint = "\x1b[2m";
constexpr std::string_view kBrightRed = "\x1b[91m";
constexpr std::string_view kBrightGreen = "\x1b[92m";
constexpr std::string_view kBrightYellow = "\x1b[93m";

void Sep(internal::Buf& out) {
  if (!out.empty()) out += ' ';
}

}  // namespace

TextHandler::TextHandler(WriterPtr writer, TextHandlerOptions options)
    : writer_(std::move(writer)), opts_(std::move(options)), mu_(std::make_shared<std::mutex>()) {}

HandlerPtr NewTextHandler(WriterPtr writer, TextHandlerOptions options) {
  return std::make_shared<TextHandler>(std::move(writer), std::move(options));
}

bool TextHandler::Enabled(const base::Context&, Level level) const {
  Level min = opts_.level ? opts_.level->GetLevel() : LevelInfo;
  return level >= min;
}

void TextHandler::AppendString(internal::Buf& out, std::string_view s) const {
  // An escape character is non-printing, so text that needs no quotes holds
  // no escape sequence either.
  if (!internal::NeedsQuoting(s)) {
    out.Append(s);
    return;
  }
  // Sequences are removed before quoting, because the quoted form would spell out the escape
  // character and keep the rest as clutter.
  if (opts_.no_color && internal::HasEscape(s)) {
    internal::AppendTextValue(out, internal::StripANSI(s));
    return;
  }
  internal::AppendTextValue(out, s);
}

void TextHandler::AppendKey(internal::Buf& out, std::string_view prefix,
                            std::string_view key) const {
  out += ' ';
  if (!opts_.no_color) out += kFaint;
  // The full key is prefix + key; it needs care only when a part does.
  bool plain = (prefix.empty() || !internal::NeedsQuoting(prefix)) &&
               (key.empty() || !internal::NeedsQuoting(key));
  // Empty parts are let past the check because empty text counts as needing quotes. Otherwise the
  // joined key is quoted as one piece: prefix "my req." and key "id" are written as "my req.id",
  // quotes included.
  if (plain) {
    out.append(prefix);
    out.append(key);
  } else {
    std::string full(prefix);
    full += key;
    AppendString(out, full);
  }
  out += '=';
  if (!opts_.no_color) out += kReset;
}

void TextHandler::AppendValue(internal::Buf& out, const Value& v) const {
  switch (v.kind()) {
    case Kind::String:
      AppendString(out, v.Str());
      return;
    case Kind::Int64:
      internal::AppendInt(out, v.Int64());
      return;
    case Kind::Uint64:
      internal::AppendUint(out, v.Uint64());
      return;
    case Kind::Float64:
      internal::AppendFloatG(out, v.Float64());
      return;
    case Kind::Bool:
      out += v.Bool() ? "true" : "false";
      return;
    case Kind::Duration:
      internal::AppendDuration(out, v.Duration());
      return;
    case Kind::Time:
      internal::AppendRFC3339(out, v.Time(), true);
      return;
    // A group gets here only as a replaced time or level, since AppendAttr unfolds the others; it
    // is then written in its bracketed form.
    case Kind::Any:
    case Kind::Group:
    case Kind::LogValuer:
      AppendString(out, v.String());
      return;
  }
}

void TextHandler::AppendAttr(internal::Buf& out, const Attr& attr, const std::string& prefix,
                             const std::vector<std::string>& groups) const {
  Attr replaced;
  const Attr* a = internal::PrepareAttr(attr, opts_.replace_attr, groups, replaced);
  if (!a) return;
  if (a->value.kind() == Kind::Group) {
    // Hold the members: `replaced` may own them.
    Value group = a->value;
    const auto& members = group.Group();
    // A group without members leaves nothing in the line, not even its key.
    if (members.empty()) return;
    if (a->key.empty()) {
      for (const Attr& m : members) AppendAttr(out, m, prefix, groups);
      return;
    }
    // Under prefix "g." a group "req" with member "id" gives the inner prefix "g.req." and the key
    // "g.req.id".
    std::string inner = prefix + a->key.str() + ".";
    std::vector<std::string> inner_groups = groups;
    inner_groups.push_back(a->key.str());
    for (const Attr& m : members) AppendAttr(out, m, inner, inner_groups);
    return;
  }
  AppendKey(out, prefix, a->key);
  AppendValue(out, a->value);
}

base::Error TextHandler::Handle(const base::Context&, const Record& record) const {
  internal::LineBuffer lease;
  internal::Buf& out = lease.buf();
  const bool color = !opts_.no_color;
  // Time, level and message are offered to replace_attr with no groups, even when the handler has
  // some open.
  static const std::vector<std::string> kNoGroups;

  if (record.time() != base::Time{}) {
    if (!opts_.replace_attr) {
      if (color) out += kFaint;
      internal::AppendRFC3339(out, record.time(), false);
      if (color) out += kReset;
    } else {
      Attr a = opts_.replace_attr(kNoGroups, Attr(std::string(kTimeKey), TimeValue(record.time())));
      if (!a.key.empty()) {
        if (color) out += kFaint;
        if (a.value.kind() == Kind::Time)
          internal::AppendRFC3339(out, a.value.Time(), false);
        else
          AppendValue(out, a.value.Resolve());
        if (color) out += kReset;
      }
    }
  }

  Level level = record.level();
  bool write_level = true;
  // Filled only when the replacement is not an Int64. An Int64 is taken as a new level and gets
  // its label and colour; an empty value falls back to the record's own level.
  Value level_value;
  if (opts_.replace_attr) {
    Attr a = opts_.replace_attr(kNoGroups, Attr(std::string(kLevelKey), Int64Value(level.value())));
    if (a.key.empty()) {
      write_level = false;
    } else if (a.value.kind() == Kind::Int64) {
      level = Level(a.value.Int64());
    } else {
      level_value = a.value.Resolve();
    }
  }
  if (write_level) {
    Sep(out);
    if (!level_value.IsEmpty()) {
      AppendValue(out, level_value);
    } else {
      // Levels between two named ones take the lower one's colour, so INF+2 is bright green. Below
      // LevelInfo the sequence stays empty, and then no reset is written either.
      std::string_view color_seq;
      if (color) {
        if (level >= LevelError)
          color_seq = kBrightRed;
        else if (level >= LevelWarn)
          color_seq = kBrightYellow;
        else if (level >= LevelInfo)
          color_seq = kBrightGreen;
      }
      out += color_seq;
      AppendLevel(out, level, true);
      if (!color_seq.empty()) out += kReset;
    }
  }

  std::string_view msg = record.message();
  // Must outlive the block below, as msg may point into it until it is appended.
  std::string replaced_msg;
  bool write_msg = true;
  if (opts_.replace_attr) {
    Attr a = opts_.replace_attr(kNoGroups,
                                Attr(std::string(kMessageKey), StringValue(std::string(msg))));
    if (a.key.empty()) {
      write_msg = false;
    } else {
      replaced_msg = a.value.Resolve().String();
      msg = replaced_msg;
    }
  }
  if (write_msg && !msg.empty()) {
    Sep(out);
    out.append(msg);
  }

  out.Append(preformatted_);
  record.Attrs([&](const Attr& a) {
    AppendAttr(out, a, prefix_, groups_);
    return true;
  });
  out += '\n';
  // The newline is already in, so line[0] exists even when all fields were dropped.
  std::string_view line = out.view();
  if (line[0] == ' ') line.remove_prefix(1);  // nothing came before the attributes

  std::lock_guard lock(*mu_);
  return writer_->Write(line);
}

HandlerPtr TextHandler::WithAttrs(std::span<const Attr> attrs) const {
  if (attrs.empty()) return Self();
  auto h = std::make_shared<TextHandler>(*this);
  internal::Buf more;
  // The prefix in force now is baked in: a=1, then WithGroup("g"), then b=2 yields " a=1 g.b=2".
  // Replacements and LogValuers take effect here once, not per record.
  for (const Attr& a : attrs) h->AppendAttr(more, a, prefix_, groups_);
  h->preformatted_ += more.view();
  return h;
}

HandlerPtr TextHandler::WithGroup(std::string_view name) const {
  if (name.empty()) return Self();
  auto h = std::make_shared<TextHandler>(*this);
  h->groups_.emplace_back(name);
  h->prefix_ += name;
  h->prefix_ += '.';
  return h;
}

}  // namespace klev::slog

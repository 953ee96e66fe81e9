/*
 * Formats each record as a JSON object on one line and hands it to the writer in a single call.
 * The line holds the record's own fields, then the text WithAttrs formatted in advance, then the
 * record's attributes and the closing braces. Derived handlers are copies sharing the writer and
 * the mutex. Groups open lazily: a group's key and brace are written once an attribute inside it
 * produces output.
 */
#include "slog/json_handler.h"

#include "slog/format_internal.h"

namespace klev::slog {

using internal::AppendLevel;

namespace {

// Members are separated by commas, except right after an opening brace.
void Comma(internal::Buf& out) {
  // The last byte decides: a finished value ends in a quote, digit, letter or '}', so a '{' there
  // is an opening brace.
  if (!out.empty() && out.back() != '{') out += ',';
}

void Key(internal::Buf& out, std::string_view key) {
  Comma(out);
  internal::AppendJSONString(out, key);
  out += ':';
}

}  // namespace

JSONHandler::JSONHandler(WriterPtr writer, HandlerOptions options)
    : writer_(std::move(writer)), opts_(std::move(options)), mu_(std::make_shared<std::mutex>()) {}

HandlerPtr NewJSONHandler(WriterPtr writer, HandlerOptions options) {
  return std::make_shared<JSONHandler>(std::move(writer), std::move(options));
}

bool JSONHandler::Enabled(const base::Context&, Level level) const {
  Level min = opts_.level ? opts_.level->GetLevel() : LevelInfo;
  return level >= min;
}

void JSONHandler::AppendValue(internal::Buf& out, const Value& v) const {
  switch (v.kind()) {
    case Kind::String:
      internal::AppendJSONString(out, v.Str());
      return;
    case Kind::Int64:
      internal::AppendInt(out, v.Int64());
      return;
    case Kind::Uint64:
      internal::AppendUint(out, v.Uint64());
      return;
    case Kind::Float64:
      internal::AppendFloatJSON(out, v.Float64());
      return;
    case Kind::Bool:
      out += v.Bool() ? "true" : "false";
      return;
    case Kind::Duration:
      internal::AppendInt(out, v.Duration().count());
      return;
    case Kind::Time:
      out += '"';
      internal::AppendRFC3339(out, v.Time(), true);
      out += '"';
      return;
    case Kind::Any:
      if (v.IsEmpty()) {
        out += "null";
        return;
      }
      internal::AppendJSONString(out, v.String());
      return;
    // AppendAttr expands groups itself, so a group arrives here when replace_attr returns one for
    // time, level or message; it is written as quoted text, not as an object.
    case Kind::Group:
    case Kind::LogValuer:
      internal::AppendJSONString(out, v.String());
      return;
  }
}

void JSONHandler::AppendAttr(internal::Buf& out, const Attr& attr,
                             const std::vector<std::string>& groups) const {
  Attr replaced;
  const Attr* a = internal::PrepareAttr(attr, opts_.replace_attr, groups, replaced);
  if (!a) return;
  if (a->value.kind() == Kind::Group) {
    Value group = a->value;
    const auto& members = group.Group();
    if (members.empty()) return;
    // A group without a key adds its members to the enclosing object, under the outer group path.
    if (a->key.empty()) {
      for (const Attr& m : members) AppendAttr(out, m, groups);
      return;
    }
    Key(out, a->key);
    out += '{';
    std::vector<std::string> inner = groups;
    inner.push_back(a->key.str());
    for (const Attr& m : members) AppendAttr(out, m, inner);
    out += '}';
    return;
  }
  Key(out, a->key);
  AppendValue(out, a->value);
}

// Leaves the braces open for FormatTo to close. With groups a and b pending, the second key
// follows a '{', giving "a":{"b":{ without a comma between.
void JSONHandler::OpenPending(internal::Buf& out) const {
  for (size_t i = opened_; i < groups_.size(); ++i) {
    Key(out, groups_[i]);
    out += '{';
  }
}

void JSONHandler::Format(std::string& out, const Record& record) const {
  internal::LineBuffer lease;
  FormatTo(lease.buf(), record);
  out.append(lease.buf().view());
}

void JSONHandler::FormatTo(internal::Buf& out, const Record& record) const {
  static const std::vector<std::string> kNoGroups;
  out += '{';
  if (record.time() != base::Time{}) {
    if (!opts_.replace_attr) {
      Key(out, kTimeKey);
      out += '"';
      internal::AppendRFC3339(out, record.time(), true);
      out += '"';
    } else {
      Attr a = opts_.replace_attr(kNoGroups, Attr(std::string(kTimeKey), TimeValue(record.time())));
      if (!a.key.empty()) {
        Key(out, a.key);
        AppendValue(out, a.value.Resolve());
      }
    }
  }
  if (!opts_.replace_attr) {
    Key(out, kLevelKey);
    out += '"';
    AppendLevel(out, record.level(), false);
    out += '"';
    Key(out, kMessageKey);
    internal::AppendJSONString(out, record.message());
  } else {
    Attr lv = opts_.replace_attr(kNoGroups,
                                 Attr(std::string(kLevelKey), Int64Value(record.level().value())));
    if (!lv.key.empty()) {
      Key(out, lv.key);
      // replace_attr receives the level as a plain integer, so an Int64 coming back is read as a
      // level and written as its label: 4 becomes "WARN".
      if (lv.value.kind() == Kind::Int64) {
        out += '"';
        AppendLevel(out, Level(lv.value.Int64()), false);
        out += '"';
      } else {
        AppendValue(out, lv.value.Resolve());
      }
    }
    Attr m = opts_.replace_attr(
        kNoGroups, Attr(std::string(kMessageKey), StringValue(std::string(record.message()))));
    if (!m.key.empty()) {
      Key(out, m.key);
      AppendValue(out, m.value.Resolve());
    }
  }

  // out ends in '{' here when time, level and message were all left out.
  if (!preformatted_.empty()) {
    // The members were formatted with a leading comma; none is needed right
    // after the opening brace.
    if (out.back() == '{')
      out.append(std::string_view(preformatted_).substr(1));
    else
      out.append(preformatted_);
  }
  // The number of group braces to close: those preformatted_ opened, or all of groups_ once a
  // record attribute is written.
  size_t open = opened_;
  if (record.NumAttrs() > 0) {
    size_t mark = out.size();
    OpenPending(out);
    // Taken after the group openings, so an unchanged size means no attribute was written, and
    // cutting back to mark removes the openings too.
    size_t body = out.size();
    record.Attrs([&](const Attr& a) {
      AppendAttr(out, a, groups_);
      return true;
    });
    if (out.size() == body)
      out.Truncate(mark);  // nothing to put in the pending groups
    else
      open = groups_.size();
  }
  out.append(open, '}');
  out += "}\n";
}

base::Error JSONHandler::Handle(const base::Context&, const Record& record) const {
  internal::LineBuffer lease;
  internal::Buf& out = lease.buf();
  FormatTo(out, record);
  // Formatting is done before locking; the mutex covers just the write, so lines from handlers
  // sharing it do not interleave.
  std::lock_guard lock(*mu_);
  return writer_->Write(out.view());
}

HandlerPtr JSONHandler::WithAttrs(std::span<const Attr> attrs) const {
  if (attrs.empty()) return Self();
  auto h = std::make_shared<JSONHandler>(*this);
  // Format into a scratch that starts "non-empty" so the first member gets
  // its comma; open the pending groups only when something lands in them.
  internal::Buf members;
  members.Push(',');
  for (const Attr& a : attrs) AppendAttr(members, a, groups_);
  // Only the seeded comma is there, so the groups stay pending in the copy.
  if (members.size() == 1) return h;
  internal::Buf opened;
  opened.Push(',');
  OpenPending(opened);
  h->preformatted_ += opened.view().substr(1);
  // After an opening brace the first member must not carry a comma.
  std::string_view body = members.view().substr(1);
  // With group g pending and a=1 added, opened yields ,"g":{ and body is ,"a":1 so dropping body's
  // comma gives ,"g":{"a":1. With nothing pending the comma stays as the separator.
  if (!h->preformatted_.empty() && h->preformatted_.back() == '{' && !body.empty() &&
      body[0] == ',')
    body.remove_prefix(1);
  h->preformatted_ += body;
  h->opened_ = groups_.size();
  return h;
}

HandlerPtr JSONHandler::WithGroup(std::string_view name) const {
  if (name.empty()) return Self();
  auto h = std::make_shared<JSONHandler>(*this);
  // Nothing is written yet, so a group that never gets an attribute leaves no trace in the output.
  h->groups_.emplace_back(name);
  return h;
}

}  // namespace klev::slog

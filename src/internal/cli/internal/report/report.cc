/*
 * Turns report data into text: JSON, RFC 3339 times at a given offset, and boxed tables laid out
 * in terminal columns instead of bytes. The table code rests on one measure, in which escape
 * sequences count nothing and wide characters two; Width, Cut and Chop all step through text by
 * it. Render settles the column widths in passes, wraps the cells to them, narrows the columns to
 * what the lines need and then draws. It leaves the table unchanged, so more rows may be appended
 * and the table rendered again.
 */
#include "internal/cli/internal/report/report.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "base/jsonescape.h"
#include "base/utf8.h"

namespace klev::report {
namespace {

// One code point decoded from text at pos; a byte that begins no valid
// sequence gives -1 and a length of one: it takes one column and is kept as
// it stands, where base::utf8 would read it as U+FFFD.
struct Decoded {
  // Signed, so that -1 can mark an invalid byte.
  int32_t cp;
  size_t len;
};

Decoded DecodeAt(std::string_view s, size_t pos) {
  auto [r, len] = base::utf8::Decode(s.substr(pos));
  // The length tells the two cases apart: a real U+FFFD in the text is three bytes long, a
  // decoding error one.
  if (r == base::utf8::kRuneError && len == 1) return {-1, 1};
  return {static_cast<int32_t>(r), len};
}

int CodePointWidth(int32_t cp) {
  if (cp < 0) return 1;
  // Control characters take no column, and neither do the combining marks below: "e" followed by
  // U+0301 is 1 + 0 columns.
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return 0;
  if (cp < 0x7F) return 1;
  auto cat = static_cast<UCharCategory>(u_charType(cp));
  if (cat == U_NON_SPACING_MARK || cat == U_ENCLOSING_MARK || cat == U_FORMAT_CHAR) return 0;
  if (cp >= 0x1160 && cp <= 0x11FF) return 0;  // Hangul medial vowels and final consonants
  auto eaw = u_getIntPropertyValue(cp, UCHAR_EAST_ASIAN_WIDTH);
  if (eaw == U_EA_WIDE || eaw == U_EA_FULLWIDTH) return 2;
  if (u_hasBinaryProperty(cp, UCHAR_EMOJI_PRESENTATION)) return 2;
  return 1;
}

// The length of an ANSI escape sequence at pos ("\x1b[...m" and its
// kin), or 0.
size_t EscapeAt(std::string_view s, size_t pos) {
  // The sequence ends at the first byte from 0x40 to 0x7E. "\x1b[31m" has its "m" at offset 4 and
  // gives 5.
  if (s[pos] != '\x1b' || pos + 1 >= s.size() || s[pos + 1] != '[') return 0;
  for (size_t i = pos + 2; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x40 && c <= 0x7E) return i - pos + 1;
  }
  // A sequence that is never finished takes in the rest of the text, so none of it counts as
  // width.
  return s.size() - pos;
}

// The unit is a string because a box character is several bytes long. A count of zero or less
// gives an empty string.
std::string Repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// The text cut to at most width columns, ending in "…" when cut.
std::string Cut(std::string_view text, int width) {
  if (Width(text) <= width) return std::string(text);
  if (width <= 0) return "";
  std::string out;
  int used = 0;
  for (size_t pos = 0; pos < text.size();) {
    if (size_t esc = EscapeAt(text, pos)) {
      out.append(text.substr(pos, esc));
      pos += esc;
      continue;
    }
    Decoded d = DecodeAt(text, pos);
    int w = CodePointWidth(d.cp);
    // One column is kept back for the "…": "abcdef" cut to 4 gives "abc…". A wide character that
    // would cross the limit is left out, so the result can be a column short.
    if (used + w > width - 1) break;
    out.append(text.substr(pos, d.len));
    used += w;
    pos += d.len;
  }
  return out + "…";
}

std::string Upper(std::string_view text) {
  std::string out;
  for (size_t pos = 0; pos < text.size();) {
    Decoded d = DecodeAt(text, pos);
    if (d.cp < 0) {
      out += text[pos];
    } else {
      // u_toupper maps one code point to one, so "ß" stays as it is and does not become "SS".
      base::utf8::Append(out, static_cast<char32_t>(u_toupper(d.cp)));
    }
    pos += d.len;
  }
  return out;
}

// The result is a view into the argument and is valid only as long as that text is.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// There is at least one line even for empty text, and a final newline adds an empty one: "a\n"
// gives "a" and "".
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// Pieces of a word no wider than width each.
std::vector<std::string> Chop(std::string_view word, int width) {
  std::vector<std::string> pieces;
  std::string cur;
  int used = 0;
  for (size_t pos = 0; pos < word.size();) {
    if (size_t esc = EscapeAt(word, pos)) {
      cur.append(word.substr(pos, esc));
      pos += esc;
      continue;
    }
    Decoded d = DecodeAt(word, pos);
    int w = CodePointWidth(d.cp);
    // "abcdefgh" at width 3 becomes "abc", "def" and "gh". A combining mark has width 0 and so
    // stays with the character before it.
    if (used > 0 && used + w > width) {
      pieces.push_back(std::move(cur));
      cur.clear();
      used = 0;
    }
    cur.append(word.substr(pos, d.len));
    used += w;
    pos += d.len;
  }
  // An empty word still gives one empty piece, so the result is never empty.
  if (!cur.empty() || pieces.empty()) pieces.push_back(std::move(cur));
  return pieces;
}

// Each string must be one column wide, since the width arithmetic in Render counts it as one.
struct Border {
  const char* h;
  const char* v;
  const char* top[3];     // left, joint, right
  const char* middle[3];
  const char* bottom[3];
};

constexpr Border kLightBorder{"─", "│", {"┌", "┬", "┐"}, {"├", "┼", "┤"}, {"└", "┴", "┘"}};
constexpr Border kASCIIBorder{"-", "|", {"+", "+", "+"}, {"+", "+", "+"}, {"+", "+", "+"}};

}  // namespace

std::string JSON(const nlohmann::ordered_json& value) {
  // Invalid UTF-8 in a string is replaced by U+FFFD; the default handler would throw. The ordered
  // type keeps the keys in the order they were inserted.
  std::string out =
      base::EscapeJSONText(value.dump(1, '\t', false, nlohmann::json::error_handler_t::replace));
  out += '\n';
  return out;
}

std::string CompactJSON(const nlohmann::ordered_json& value) {
  // An indent of -1 puts the whole document on one line.
  std::string out = base::EscapeJSONText(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  out += '\n';
  return out;
}

std::string Time(base::Time t, int offset_seconds) {
  return base::FormatRFC3339Nano(t, offset_seconds);
}

std::string Time(const x509::Time& t, int offset_seconds) {
  if (offset_seconds == 0) return t.FormatRFC3339Nano();
  // Moves the instant by the offset, formats it as if it were UTC and swaps the "Z" for the zone:
  // Unix time 0 with 3600 gives 1970-01-01T01:00:00+01:00.
  std::string text = x509::Time::FromUnix(t.Unix() + offset_seconds, t.Nanosecond()).FormatRFC3339Nano();
  if (!text.empty() && text.back() == 'Z') text.pop_back();
  int off = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  char zone[8];
  // The sign is written apart from the digits: -19800 gives "-05:30". The remainder by 100 keeps
  // the hours to two digits, so the text fits the buffer.
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset_seconds < 0 ? '-' : '+', off / 3600 % 100,
                off / 60 % 60);
  return text + zone;
}

int LocalOffset(const x509::Time& t) {
  // localtime reaches the year 9999, which the system clock does not.
  time_t secs = static_cast<time_t>(t.Unix());
  struct tm tm {};
  if (!localtime_r(&secs, &tm)) return 0;
  int offset = static_cast<int>(tm.tm_gmtoff);
  constexpr int64_t kLastSecond = 253402300799;  // 9999-12-31T23:59:59Z
  // The local time would fall in the year 10000, which the four-digit year of RFC 3339 cannot
  // hold, so UTC is used: 9999-12-31T23:30:00Z at +01:00 is such a case.
  if (offset > 0 && t.Unix() + offset > kLastSecond) return 0;
  return offset;
}

// A newline counts 0 like other control characters, so text of several lines must be split before
// it is measured.
int Width(std::string_view text) {
  int width = 0;
  for (size_t pos = 0; pos < text.size();) {
    if (size_t esc = EscapeAt(text, pos)) {
      pos += esc;
      continue;
    }
    Decoded d = DecodeAt(text, pos);
    width += CodePointWidth(d.cp);
    pos += d.len;
  }
  return width;
}

std::vector<std::string> Wrap(std::string_view text, int width) {
  width = std::max(width, 1);
  std::vector<std::string> out;
  for (std::string_view line : SplitLines(text)) {
    std::string cur;
    int used = 0;
    size_t start = 0;
    bool any = false;
    while (start <= line.size()) {
      size_t sp = line.find(' ', start);
      std::string_view word =
          line.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start);
      // After the last word start is set past the end of the line, which ends the loop.
      start = sp == std::string_view::npos ? line.size() + 1 : sp + 1;
      // Runs of spaces give empty words, so they shrink to a single space in the output.
      if (word.empty()) continue;
      for (std::string& piece : Chop(word, width)) {
        int w = Width(piece);
        // The 1 is the space before the piece. "aa bbb c" at width 5: "bbb" would need 2 + 1 + 3 =
        // 6 and starts a new line, then "c" needs 3 + 1 + 1 = 5 and still fits.
        if (used > 0 && used + 1 + w > width) {
          out.push_back(std::move(cur));
          cur.clear();
          used = 0;
        }
        if (used > 0) {
          cur += ' ';
          ++used;
        }
        cur += piece;
        used += w;
        any = true;
      }
    }
    // A line without words still gives one empty line, so blank lines in a cell are kept.
    if (!cur.empty() || !any) out.push_back(std::move(cur));
  }
  return out;
}

Table::Table(TableOptions options) : options_(options) {
  // A negative limit asks for the style's default, 40 columns for the light style and none for the
  // other; 0 means no limit.
  if (options_.max_column_width < 0)
    options_.max_column_width = options_.style == Style::kLight ? 40 : 0;
  if (options_.style == Style::kLight) options_.header_caps = true;
}

void Table::SetHeader(std::vector<std::string> header) { header_ = std::move(header); }

void Table::Append(std::vector<std::string> row) { rows_.push_back(std::move(row)); }

std::string Table::Render() const {
  // The header fixes the number of columns, and cells of a row beyond it are not drawn. Without a
  // header the longest row decides.
  size_t columns = header_.size();
  if (columns == 0)
    for (const auto& row : rows_) columns = std::max(columns, row.size());
  if (columns == 0) return "";

  // Rows may be shorter than the table; a missing cell reads as empty.
  auto cell = [&](const std::vector<std::string>& row, size_t i) -> std::string_view {
    return i < row.size() ? Trim(row[i]) : std::string_view();
  };
  std::vector<std::string> header;
  for (size_t i = 0; i < header_.size(); ++i) {
    std::string_view h = Trim(header_[i]);
    header.push_back(options_.header_caps ? Upper(h) : std::string(h));
  }

  // Natural widths, then the column limit, then the table limit (the widest
  // column gives way first).
  std::vector<int> widths(columns, 0);
  for (size_t i = 0; i < header.size(); ++i) widths[i] = Width(header[i]);
  for (const auto& row : rows_)
    for (size_t i = 0; i < columns; ++i)
      for (std::string_view line : SplitLines(cell(row, i)))
        widths[i] = std::max(widths[i], Width(Trim(line)));
  if (options_.max_column_width > 0)
    for (int& w : widths) w = std::min(w, options_.max_column_width);
  for (int& w : widths) w = std::max(w, 1);
  if (options_.max_width > 0) {
    // One border on the left, then for each column its width, two spaces and a border: widths 10
    // and 4 make 1 + 13 + 7 = 21.
    int total = 1;
    for (int w : widths) total += w + 3;
    while (total > options_.max_width) {
      // Among equal columns the leftmost is narrowed first. With a limit of 18 the widths 10 and 4
      // end as 7 and 4.
      auto widest = std::max_element(widths.begin(), widths.end());
      // Every column is down to 1 here, so the table stays wider than the limit; without this the
      // loop would go on into zero and negative widths.
      if (*widest <= 1) break;
      --*widest;
      --total;
    }
  }

  // Cells as lines; a column then takes only the width its lines need.
  std::vector<std::vector<std::vector<std::string>>> body;
  std::vector<int> used(columns, 0);
  for (const auto& row : rows_) {
    std::vector<std::vector<std::string>> lines(columns);
    for (size_t i = 0; i < columns; ++i) {
      std::string_view text = cell(row, i);
      // With no limit in force the cell keeps its inner spaces and is split only at its own
      // newlines, which wrapping would not preserve.
      if (options_.style == Style::kLight || options_.max_width > 0 ||
          options_.max_column_width > 0) {
        lines[i] = Wrap(text, widths[i]);
      } else {
        for (std::string_view line : SplitLines(text)) lines[i].emplace_back(Trim(line));
      }
      for (const auto& l : lines[i]) used[i] = std::max(used[i], Width(l));
    }
    body.push_back(std::move(lines));
  }
  for (size_t i = 0; i < columns; ++i) {
    int need = used[i];
    // The header may hold the column open only up to its limit; a longer one is cut when drawn. A
    // cell "aaaa bbbb" limited to 7 wraps to lines of 4, so its column shrinks to 4 unless the
    // header needs more.
    if (i < header.size()) need = std::max(need, std::min(Width(header[i]), widths[i]));
    widths[i] = std::max(1, std::min(widths[i], need));
  }

  const Border& b = options_.style == Style::kLight ? kLightBorder : kASCIIBorder;
  std::string out;
  auto rule = [&](const char* const (&parts)[3]) {
    out += parts[0];
    for (size_t i = 0; i < columns; ++i) {
      if (i > 0) out += parts[1];
      out += Repeat(b.h, widths[i] + 2);
    }
    out += parts[2];
    out += '\n';
  };
  auto line = [&](const std::vector<std::string>& cells, bool centre) {
    out += b.v;
    for (size_t i = 0; i < columns; ++i) {
      std::string text = i < cells.size() ? cells[i] : std::string();
      // Padding is worked out from columns, not bytes, so the borders line up under wide
      // characters and colour codes.
      int pad = widths[i] - Width(text);
      // An odd space goes to the right: a pad of 3 is split into 1 and 2.
      int left = centre ? pad / 2 : 0;
      out += ' ';
      out += std::string(static_cast<size_t>(left), ' ');
      out += text;
      out += std::string(static_cast<size_t>(pad - left), ' ');
      out += ' ';
      out += b.v;
    }
    out += '\n';
  };

  rule(b.top);
  if (!header.empty()) {
    std::vector<std::string> cut;
    for (size_t i = 0; i < columns; ++i)
      cut.push_back(i < header.size() ? Cut(header[i], widths[i]) : std::string());
    line(cut, options_.header_caps);
    rule(b.middle);
  }
  for (const auto& lines : body) {
    // The tallest cell sets the row's height, and shorter cells are filled with blank lines below.
    size_t height = 1;
    for (const auto& l : lines) height = std::max(height, l.size());
    for (size_t k = 0; k < height; ++k) {
      std::vector<std::string> cells;
      for (size_t i = 0; i < columns; ++i)
        cells.push_back(k < lines[i].size() ? lines[i][k] : std::string());
      line(cells, false);
    }
  }
  rule(b.bottom);
  return out;
}

}  // namespace klev::report

// The writers the report commands share: JSON in the commands' one form,
// times in their text form, text widths in terminal columns, and tables in
// the two box styles the commands draw.
//
//   report::Table t({.style = report::Style::kLight, .max_width = 120});
//   t.SetHeader({"Endpoint", "Result"});
//   t.Append({"wifi", "renewed"});
//   std::string text = t.Render();
//
// Everything here is a plain value or a pure function; a Table is for one
// thread.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "crypto/x509/timestamp.h"

namespace klev::report {

// The value with one tab of indentation per level, "<", ">" and "&" as
// \u003c, \u003e and \u0026, U+2028 and U+2029 escaped, invalid UTF-8 as
// U+FFFD, and a trailing line end. Objects keep their members' order.
std::string JSON(const nlohmann::ordered_json& value);
// The same escapes on one line: no indentation, then the line end.
std::string CompactJSON(const nlohmann::ordered_json& value);

// RFC 3339 with the fraction of the second only when it is not zero
// (trailing zeros dropped), in the given offset east of UTC ("Z" for 0).
std::string Time(base::Time t, int offset_seconds = 0);
// The same for certificate times, which reach the year 9999.
std::string Time(const x509::Time& t, int offset_seconds = 0);
// The local zone's offset at the instant (SSH certificate bounds are shown
// so), or 0 when the offset would carry it past the end of the year 9999
// (a certificate valid "forever"), which RFC 3339 cannot write.
int LocalOffset(const x509::Time& t);

// Terminal columns the text takes: wide and emoji-presentation characters
// count two, combining marks, format characters and ANSI colour sequences
// none. Invalid UTF-8 bytes count one each.
int Width(std::string_view text);

enum class Style {
  // ┌─┬─┐ borders, a rule under the header, none between rows; header
  // labels in capitals, centred, cut with "…"; cells wrapped at word
  // boundaries to fit the widths.
  kLight,
  // "+", "-" and "|"; no rules between rows; columns as wide as their
  // widest cell unless a width limit is set.
  kASCII,
};

struct TableOptions {
  Style style = Style::kLight;
  // Whole table width in columns, borders included; 0 means no limit.
  int max_width = 0;
  // Widest a column grows before its cells wrap; 0 means no limit. The
  // light style's default is 40.
  int max_column_width = -1;
  // Header labels in capitals and centred (the light style always does).
  bool header_caps = true;
};

class Table {
 public:
  explicit Table(TableOptions options = {});
  void SetHeader(std::vector<std::string> header);
  // A row; missing cells are empty, surplus cells are dropped when a
  // header is set. Line breaks in a cell start new lines inside it.
  void Append(std::vector<std::string> row);
  std::string Render() const;

 private:
  TableOptions options_;
  std::vector<std::string> header_;
  std::vector<std::vector<std::string>> rows_;
};

// Splits text into lines of at most width columns at blanks; a word
// wider than the width is cut. Line breaks in the text are kept.
std::vector<std::string> Wrap(std::string_view text, int width);

}  // namespace klev::report

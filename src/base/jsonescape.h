// The escapes the agent's JSON files and reports share over an encoder's
// text: "<", ">" and "&" as \u003c, \u003e and \u0026, and the line and
// paragraph separators U+2028 and U+2029 as \u2028 and \u2029. These only
// occur inside strings of encoded JSON, so the text is rewritten as a whole.
// Also one string written as a JSON string in those escapes, and the
// plain-words form of the JSON library's error texts. Pure functions, safe
// from any thread.
#pragma once

#include <string>
#include <string_view>

namespace klev::base {

std::string EscapeJSONText(std::string_view json);

// The choices between the forms AppendJSONString writes.
struct JSONStringForm {
  bool escape_html = true;  // "<", ">" and "&" as \u003c, \u003e and \u0026
  // Backspace and form feed as \b and \f; else as \u0008 and \u000c, as
  // the agent's state and TPM record files have always held them.
  bool short_backspace_formfeed = true;
};

// Appends s as one quoted JSON string: '"' and '\' escaped, newline, return
// and tab as \n, \r and \t, other control characters as \u00XX, U+2028 and
// U+2029 as \u2028 and \u2029, and each byte that starts no valid UTF-8
// sequence as \ufffd.
void AppendJSONString(std::string& out, std::string_view s, JSONStringForm form = {});

// A JSON library's exception text (what()) as a reader's message: without the
// library's tag ("[json.exception.parse_error.101] ") and without the token it
// last read, which may be a piece of a secret; the line and column and what
// was expected stay: "parse error at line 2, column 1: syntax error while
// parsing value - unexpected end of input; expected '[', '{', or a literal".
std::string JSONErrorText(std::string_view what);

}  // namespace klev::base

// The escapes the agent's JSON files and reports share over an encoder's
// text: "<", ">" and "&" as \u003c, \u003e and \u0026, and the line and
// paragraph separators U+2028 and U+2029 as \u2028 and \u2029. These only
// occur inside strings of encoded JSON, so the text is rewritten as a whole.
#pragma once

#include <string>
#include <string_view>

namespace klev::base {

std::string EscapeJSONText(std::string_view json);

}  // namespace klev::base

/*
 * Writes JSON text in the agent's escapes and cleans up the JSON library's error messages.
 * EscapeJSONText works over text that is already encoded and so leaves quotes and backslashes
 * alone, while AppendJSONString starts from a raw string and does the quoting and the UTF-8 checks
 * itself. JSONErrorText cuts a message down to its position, its cause and, where it can be
 * recognised, what was expected.
 */
#include "base/jsonescape.h"

#include "base/hex.h"
#include "base/utf8.h"

namespace klev::base {

std::string EscapeJSONText(std::string_view in) {
  std::string out;
  // Room for a few escapes; text with more of them just grows the string.
  out.reserve(in.size() + 16);
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < in.size() && in[i + 1] == '\x80' &&
               (in[i + 2] == '\xa8' || in[i + 2] == '\xa9')) {
      // U+2028 and U+2029 are e2 80 a8 and e2 80 a9 in UTF-8, so the third byte tells them apart.
      out += in[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      // Moves to the last byte of the three; the loop's own step passes it.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

void AppendJSONString(std::string& out, std::string_view s, JSONStringForm form) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\b' && form.short_backspace_formfeed) {
        out += "\\b";
      } else if (c == '\f' && form.short_backspace_formfeed) {
        out += "\\f";
      } else if (c < 0x20 || (form.escape_html && (c == '<' || c == '>' || c == '&'))) {
        out += "\\u00";
        AppendHexByte(out, c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    auto [rune, width] = utf8::Decode(s.substr(i));
    // The width tells a bad byte from a U+FFFD that really stands in the text: that one takes
    // three bytes and is copied as it is.
    if (rune == utf8::kRuneError && width == 1) {
      out += "\\ufffd";
    } else if (rune == 0x2028 || rune == 0x2029) {
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, width));
    }
    i += width;
  }
  out += '"';
}

std::string JSONErrorText(std::string_view what) {
  std::string out(what);
  if (out.starts_with("[json.")) {
    size_t end = out.find("] ");
    // Removes the tag with its closing "] ", and leaves a text without that ending whole.
    if (end != std::string::npos) out.erase(0, end + 2);
  }
  // "…; last read: '<token>'", then "; expected <token kind>" when the parser
  // knows. The token may hold any text, so the expectation is kept only when
  // what follows it is one of the library's token kinds.
  if (size_t at = out.find("; last read: '"); at != std::string::npos) {
    static constexpr std::string_view kKinds[] = {"'[', '{', or a literal",
                                                  "string literal",
                                                  "number literal",
                                                  "true literal",
                                                  "false literal",
                                                  "null literal",
                                                  "end of input",
                                                  "'['",
                                                  "'{'",
                                                  "']'",
                                                  "'}'",
                                                  "':'",
                                                  "','",
                                                  "<parse error>",
                                                  "<uninitialized>",
                                                  "unknown token"};
    std::string tail;
    // Searches from the end, because the token may itself hold "'; expected "; the library's own
    // phrase comes after the token.
    if (size_t e = out.rfind("'; expected "); e != std::string::npos && e > at) {
      // 12 is the length of "'; expected ". The view points into out, so tail has to be built
      // before out is cut below.
      std::string_view kind = std::string_view(out).substr(e + 12);
      for (auto k : kKinds)
        if (kind == k) tail = "; expected " + std::string(k);
    }
    // Drops the token and whatever follows it; tail puts back a recognised expectation. With none
    // recognised, the message ends at its cause.
    out.erase(at);
    out += tail;
  }
  return out;
}

}  // namespace klev::base

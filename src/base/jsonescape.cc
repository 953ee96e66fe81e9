#include "base/jsonescape.h"

namespace klev::base {

std::string EscapeJSONText(std::string_view in) {
  std::string out;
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
      out += in[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string JSONErrorText(std::string_view what) {
  std::string out(what);
  if (out.starts_with("[json.")) {
    size_t end = out.find("] ");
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
    if (size_t e = out.rfind("'; expected "); e != std::string::npos && e > at) {
      std::string_view kind = std::string_view(out).substr(e + 12);
      for (auto k : kKinds)
        if (kind == k) tail = "; expected " + std::string(k);
    }
    out.erase(at);
    out += tail;
  }
  return out;
}

}  // namespace klev::base

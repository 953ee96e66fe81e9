/*
 * Renders values as text under printf-style verbs, and quotes and unquotes string literals.
 * AppendFormat copies the literal text, has ParseSpec fill a FormatSpec for each verb, and lets
 * the next argument dispatch on its static type into an fmtimpl function. Those functions mostly
 * build a complete body first and hand it to Pad, which applies the width last. Mistakes in the
 * format or its arguments are not reported to the caller: they appear in the output as "%!" text.
 * Nothing is kept between calls, so all state lives in the output string, the spec and the
 * caller's arguments.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/hex.h"
#include "base/time.h"
#include "base/utf8.h"

namespace klev::base {

namespace {

// Appends one code point in the form it takes inside a literal delimited by quote. The delimiter
// and the backslash are tested first because both are printable and would otherwise be copied
// bare, ending or corrupting the literal.
void AppendQuotedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  if (r == static_cast<char32_t>(quote) || r == U'\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
    utf8::Append(out, r);
    return;
  }
  switch (r) {
    case U'\a': out += "\\a"; return;
    case U'\b': out += "\\b"; return;
    case U'\f': out += "\\f"; return;
    case U'\n': out += "\\n"; return;
    case U'\r': out += "\\r"; return;
    case U'\t': out += "\\t"; return;
    case U'\v': out += "\\v"; return;
    default: break;
  }
  // What is left below 0x80 are control characters without a short escape, and DEL, so two hex
  // digits are enough: 0x01 becomes \x01.
  if (r < U' ' || r == 0x7f) {
    out += "\\x";
    AppendHexByte(out, static_cast<uint8_t>(r));
  } else if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    // Surrogates and values past 0x10FFFF have no valid encoding. They can come from an integer
    // printed with %q, and are written as the replacement character's escape, which loses the
    // original value.
    out += "\\ufffd";
  } else if (r < 0x10000) {
    out += "\\u";
    // Goes from the highest nibble to the lowest. For U+00E9 the shifted values are 0, 0, 0xe and
    // 0xe9, so HexDigit has to use just the low four bits to give 00e9.
    for (int s = 12; s >= 0; s -= 4) out += HexDigit(r >> s);
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out += HexDigit(r >> s);
  }
}

std::string QuoteWith(std::string_view s, char quote, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out += quote;
  size_t i = 0;
  while (i < s.size()) {
    auto [r, width] = utf8::Decode(s.substr(i));
    // Width 1 tells an undecodable byte from a real U+FFFD in the text, which takes three bytes
    // and is quoted like other characters.
    if (r == utf8::kRuneError && width == 1) {
      out += "\\x";
      // The byte is read from s because r now holds just the error marker. Unquote turns the \x
      // escape back into the same single byte.
      AppendHexByte(out, static_cast<uint8_t>(s[i]));
      i += 1;
      continue;
    }
    AppendQuotedRune(out, r, quote, ascii_only);
    i += width;
  }
  out += quote;
  return out;
}

}  // namespace

std::string Quote(std::string_view s) { return QuoteWith(s, '"', false); }
std::string QuoteToASCII(std::string_view s) { return QuoteWith(s, '"', true); }

// FormatString asks this before it uses backquotes for %#q. A raw literal has no escapes, so a
// character that would be lost or unreadable there rules it out; the empty string passes.
bool CanBackquote(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto [r, width] = utf8::Decode(s.substr(i));
    i += width;
    // The remaining checks concern single bytes, so a longer sequence needs to be compared with
    // the byte order mark alone.
    if (width > 1) {
      if (r == 0xFEFF) return false;
      continue;
    }
    if (r == utf8::kRuneError) return false;
    // Newline falls under the control characters here and is refused, as is carriage return, which
    // Unquote drops from raw literals. Tab is the one control character let through.
    if ((r < U' ' && r != U'\t') || r == U'`' || r == 0x7F) return false;
  }
  return true;
}

// Decides by exclusion: a code point that none of the ranges below catches counts as printable.
// AppendQuotedRune relies on this to choose between copying and escaping.
bool IsPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA0) return false;           // C1 controls
  if (r == 0xAD) return false;          // soft hyphen
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r > 0x10FFFF) return false;
  // Format characters and separators that Go treats as not printable.
  if (r == 0x061C || r == 0x180E || (r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) ||
      r == 0xFFFE || r == 0xFFFF)
    return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;        // private use
  if (r >= 0xF0000) return false;                      // supplementary private use
  // Masking off the plane number and the lowest bit matches the last two code points of a plane,
  // for instance 0x1FFFE and 0x1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;            // non-characters
  if (r >= 0xE0000 && r <= 0xE0FFF) return false;      // tags and variation selectors
  // Spaces other than U+0020 are not printable either.
  if (r == 0x3000 || (r >= 0x2000 && r <= 0x200A) || r == 0x00A0 || r == 0x1680 || r == 0x202F ||
      r == 0x205F)
    return false;
  return true;
}

// Reverses Quote and also reads raw and single-quoted literals. Malformed input gives nullopt, and
// no partly decoded text is returned.
std::optional<std::string> Unquote(std::string_view s) {
  // A lone quote character would otherwise pass as both the opening and the closing delimiter, and
  // the substr length below would wrap around.
  if (s.size() < 2) return std::nullopt;
  char q = s.front();
  if (q != s.back()) return std::nullopt;
  std::string_view body = s.substr(1, s.size() - 2);
  if (q == '`') {
    if (body.find('`') != std::string_view::npos) return std::nullopt;
    std::string out;
    for (char c : body)
      if (c != '\r') out += c;
    return out;
  }
  if (q != '"' && q != '\'') return std::nullopt;
  std::string out;
  size_t i = 0;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Counts characters and escapes, not bytes, for the check at the end that a single-quoted
  // literal holds exactly one.
  size_t runes = 0;
  while (i < body.size()) {
    char c = body[i];
    // Escaped quotes are consumed in the escape branch, so a delimiter seen here is a bare one
    // inside the body.
    if (c == q || c == '\n') return std::nullopt;
    ++runes;
    if (c != '\\') {
      auto [r, width] = utf8::Decode(body.substr(i));
      (void)r;
      out.append(body.substr(i, width));
      i += width;
      continue;
    }
    // A backslash as the last character of the body has nothing to escape; this happens when the
    // closing quote was itself meant to be escaped.
    if (++i >= body.size()) return std::nullopt;
    char e = body[i++];
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '\'':
      case '"':
        // Only the delimiter in use may be escaped: \' is refused inside double quotes, and \"
        // inside single quotes.
        if (e != q) return std::nullopt;
        out += e;
        break;
      case 'x':
      case 'u':
      case 'U': {
        int n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (i + n > body.size()) return std::nullopt;
        uint32_t v = 0;
        for (int k = 0; k < n; ++k) {
          int h = hex(body[i + k]);
          if (h < 0) return std::nullopt;
          // Eight digits fill the 32 bits exactly, so the shift loses nothing even for \U.
          v = v << 4 | static_cast<uint32_t>(h);
        }
        i += n;
        if (e == 'x') {
          out += static_cast<char>(v);
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
          utf8::Append(out, v);
        }
        break;
      }
      // Octal escapes have exactly three digits, the first of which is already in e. For \101 the
      // value goes 1, 8, 65, which is 'A'.
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
        if (i + 2 > body.size()) return std::nullopt;
        int v = e - '0';
        for (int k = 0; k < 2; ++k) {
          char d = body[i + k];
          if (d < '0' || d > '7') return std::nullopt;
          v = v * 8 + (d - '0');
        }
        // Three octal digits reach 511, but the result has to fit one byte, so \377 is the largest
        // accepted.
        if (v > 255) return std::nullopt;
        i += 2;
        out += static_cast<char>(v);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  if (q == '\'' && runes != 1) return std::nullopt;
  return out;
}

// A negative precision asks for the shortest digits that read back unchanged, laid out by hand
// below. Otherwise snprintf does the rounding and layout. NaN and the infinities leave first, so
// the code after them can count on digits and an exponent.
std::string FormatFloat(double v, char fmt, int precision, int bits) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[512];
  bool upper = fmt == 'E' || fmt == 'G';
  char lower = static_cast<char>(upper ? fmt + ('a' - 'A') : fmt);
  auto emit_exp = [&](std::string& out, int exp) {
    out += upper ? 'E' : 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    // The exponent has at least two digits, as printf writes it: 6 gives e+06 and 100 gives e+100.
    if (a < 10) out += '0';
    out += std::to_string(a);
  };
  if (precision < 0) {
    // Shortest digits that read back to the same value.
    std::to_chars_result r;
    // The cast matters: 0.1f widened to double needs many more digits to read back, while as a
    // float it is just 0.1.
    if (bits == 32)
      r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific);
    else
      r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, r.ptr - buf);
    bool neg = !sci.empty() && sci[0] == '-';
    if (neg) sci.remove_prefix(1);
    size_t epos = sci.find('e');
    std::string digits;
    // Reduces the number to bare digits and a decimal exponent, from which each layout is built.
    // 123456 arrives as 1.23456e+05 and becomes "123456" with exponent 5.
    for (char c : sci.substr(0, epos))
      if (c != '.') digits += c;
    int exp = std::stoi(std::string(sci.substr(epos + 1)));
    std::string out = neg ? "-" : "";
    // The shortest %g switches to the exponent form outside [1e-4, 1e6).
    bool use_exp = lower == 'e' || (lower == 'g' && (exp < -4 || exp >= 6));
    if (use_exp) {
      out += digits[0];
      if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
      }
      emit_exp(out, exp);
    } else if (exp < 0) {
      out += "0.";
      // For 0.0001 the digits are "1" and the exponent is -4, so three zeros go between the point
      // and the digit.
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
      out += digits;
      // The integer part needs exp + 1 digits, and zeros supply the missing ones: 100 has digits
      // "1" and exponent 2, so two are added.
      out.append(exp + 1 - digits.size(), '0');
    } else {
      out += digits.substr(0, exp + 1);
      out += '.';
      out += digits.substr(exp + 1);
    }
    return out;
  }
  char spec[32];
  // Builds a printf format from the arguments; precision 2 with 'f' gives "%.2f". The original fmt
  // is passed, so upper-case verbs keep their case.
  std::snprintf(spec, sizeof spec, "%%.%d%c", precision, fmt);
  int n = std::snprintf(buf, sizeof buf, spec, v);
  if (n < 0) return "%!(BADPREC)";
  // n leaves out the terminating NUL, so it must be strictly below the buffer size. "%.600f" of
  // 1.5 needs 602 characters and takes the second pass.
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  // A long precision: format again into a buffer that holds every digit.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), spec, v);
  // Drops the extra byte that was there for snprintf's NUL.
  out.resize(static_cast<size_t>(n));
  return out;
}

namespace fmtimpl {

// Applies the width, counted in code points and not bytes, so "☺" fills one column. Text already
// wide enough is never cut. body must not point into out, because out may reallocate before body
// is appended.
void Pad(std::string& out, const FormatSpec& spec, std::string_view body) {
  size_t len = utf8::RuneCount(body);
  if (spec.width < 0 || len >= static_cast<size_t>(spec.width)) {
    out += body;
    return;
  }
  size_t fill = static_cast<size_t>(spec.width) - len;
  if (spec.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (spec.zero) {
    // Zeros go after a sign.
    if (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) {
      out += body[0];
      body.remove_prefix(1);
    }
    // For -42 at width 5, fill is 2: the sign is already out, then come "00" and "42", giving
    // -0042.
    out.append(fill, '0');
    out += body;
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

// Writes the mismatch into the output, as in %!d(string=x). Width and flags are not applied.
void BadVerb(std::string& out, const FormatSpec& spec, std::string_view type,
             std::string_view value) {
  out += "%!";
  out += spec.verb;
  out += '(';
  out += type;
  out += '=';
  out += value;
  out += ')';
}

void FormatBool(std::string& out, const FormatSpec& spec, bool v) {
  if (spec.verb == 'v' || spec.verb == 't')
    Pad(out, spec, v ? "true" : "false");
  else
    BadVerb(out, spec, "bool", v ? "true" : "false");
}

namespace {

// Digits come out lowest first and are reversed at the end. The loop runs at least once so that
// zero gives "0" and not an empty string.
std::string Digits(uint64_t v, int base, bool upper) {
  std::string s;
  do {
    s += HexDigit(static_cast<unsigned>(v % base), upper);
    v /= base;
  } while (v);
  return {s.rbegin(), s.rend()};
}

// Takes sign and magnitude apart, so one function serves signed and unsigned values over their
// whole range. The numeric verbs set body and go on to precision, prefix, sign and padding in that
// order; the others return from the switch.
void FormatInteger(std::string& out, const FormatSpec& spec, bool neg, uint64_t mag,
                   std::string_view type) {
  std::string body;
  switch (spec.verb) {
    case 'v':
    case 'd': body = Digits(mag, 10, false); break;
    case 'x': body = Digits(mag, 16, false); break;
    case 'X': body = Digits(mag, 16, true); break;
    case 'o':
    case 'O': body = Digits(mag, 8, false); break;
    case 'b': body = Digits(mag, 2, false); break;
    case 'c': {
      std::string s;
      utf8::Append(s, static_cast<char32_t>(mag));
      Pad(out, spec, s);
      return;
    }
    case 'q': {
      std::string s = "'";
      AppendQuotedRune(s, static_cast<char32_t>(mag), '\'', false);
      s += '\'';
      Pad(out, spec, s);
      return;
    }
    case 'U': {
      std::string s = "U+" + Digits(mag, 16, true);
      while (s.size() < 6) s.insert(2, "0");
      Pad(out, spec, s);
      return;
    }
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
      // An integer under a floating-point verb is converted and printed as a double.
      FormatDouble(out, spec, neg ? -static_cast<double>(mag) : static_cast<double>(mag), 64);
      return;
    default:
      BadVerb(out, spec, type, (neg ? "-" : "") + Digits(mag, 10, false));
      return;
  }
  if (spec.precision >= 0) {
    // Precision is the minimum number of digits, so 42 under %.5d is 00042. An explicit precision
    // of 0 prints the value 0 as no digits at all.
    if (spec.precision == 0 && mag == 0) body.clear();
    if (body.size() < static_cast<size_t>(spec.precision))
      body.insert(0, static_cast<size_t>(spec.precision) - body.size(), '0');
  }
  // Prefixes go on after the precision zeros and before the sign, so the sign ends up outermost.
  if (spec.sharp) {
    if (spec.verb == 'x') body.insert(0, "0x");
    if (spec.verb == 'X') body.insert(0, "0X");
    // Octal gets its leading zero only if precision has not already supplied one. An emptied body
    // reads as NUL here, so %#.0o of 0 still prints "0".
    if (spec.verb == 'o' && body[0] != '0') body.insert(0, "0");
    if (spec.verb == 'b') body.insert(0, "0b");
  }
  if (spec.verb == 'O') body.insert(0, "0o");
  if (neg)
    body.insert(0, "-");
  else if (spec.plus)
    body.insert(0, "+");
  else if (spec.space)
    body.insert(0, " ");
  FormatSpec pad = spec;
  // An explicit precision turns zero padding off: 7 under %08.3d is five spaces and 007.
  if (spec.precision >= 0) pad.zero = false;
  Pad(out, pad, body);
}

}  // namespace

void FormatSigned(std::string& out, const FormatSpec& spec, int64_t v, std::string_view type) {
  // Negates in unsigned arithmetic because the smallest int64_t has no positive counterpart; its
  // magnitude comes out as 9223372036854775808.
  uint64_t mag = v < 0 ? ~static_cast<uint64_t>(v) + 1 : static_cast<uint64_t>(v);
  FormatInteger(out, spec, v < 0, mag, type);
}

void FormatUnsigned(std::string& out, const FormatSpec& spec, uint64_t v, std::string_view type) {
  FormatInteger(out, spec, false, v, type);
}

// Without a precision, %v and %g use the shortest form, while %e and %f take six decimals.
void FormatDouble(std::string& out, const FormatSpec& spec, double v, int bits) {
  std::string body;
  switch (spec.verb) {
    case 'v':
      body = FormatFloat(v, 'g', spec.precision, bits);
      break;
    case 'g': case 'G':
      body = FormatFloat(v, spec.verb, spec.precision, bits);
      break;
    case 'e': case 'E': case 'f': case 'F':
      body = FormatFloat(v, spec.verb, spec.precision < 0 ? 6 : spec.precision, bits);
      break;
    default:
      BadVerb(out, spec, bits == 32 ? "float32" : "float64", FormatFloat(v, 'g', -1, bits));
      return;
  }
  if (spec.plus && !body.empty() && body[0] != '-' && body[0] != '+')
    body.insert(0, "+");
  else if (spec.space && !body.empty() && body[0] != '-' && body[0] != '+')
    body.insert(0, " ");
  else if (!spec.plus && body == "+Inf")
    body = spec.space ? " Inf" : "+Inf";
  FormatSpec pad = spec;
  // Zeros in front of Inf or NaN would not form a number, so these are padded with spaces.
  if (std::isinf(v) || std::isnan(v)) pad.zero = false;
  Pad(out, pad, body);
}

void FormatString(std::string& out, const FormatSpec& spec, std::string_view v) {
  switch (spec.verb) {
    case 'v':
    case 's': {
      if (spec.precision >= 0) {
        size_t i = 0;
        // Precision counts characters, and stepping by decoded width avoids splitting one: "héllo"
        // under %.2s keeps the three bytes of "hé".
        for (int n = 0; n < spec.precision && i < v.size(); ++n) i += utf8::Decode(v.substr(i)).second;
        v = v.substr(0, i);
      }
      FormatSpec pad = spec;
      Pad(out, pad, v);
      return;
    }
    case 'q':
      // %#q falls back to double quotes when the text cannot stand in a raw literal.
      if (spec.sharp && CanBackquote(v)) {
        Pad(out, spec, "`" + std::string(v) + "`");
      } else {
        Pad(out, spec, spec.plus ? QuoteToASCII(v) : Quote(v));
      }
      return;
    case 'x':
    case 'X':
      // Hex goes to FormatBytes, which hands %s, %q and %v back here. The two verb sets must stay
      // disjoint, or the functions would call each other without end.
      FormatBytes(out, spec, reinterpret_cast<const uint8_t*>(v.data()), v.size());
      return;
    default:
      BadVerb(out, spec, "string", v);
  }
}

void FormatBytes(std::string& out, const FormatSpec& spec, const uint8_t* data, size_t n) {
  if (spec.verb == 's' || spec.verb == 'q' || spec.verb == 'v') {
    FormatString(out, spec, std::string_view(reinterpret_cast<const char*>(data), n));
    return;
  }
  std::string body;
  size_t limit = n;
  // Precision limits the number of input bytes, not of hex digits.
  if (spec.precision >= 0 && static_cast<size_t>(spec.precision) < limit) limit = spec.precision;
  for (size_t i = 0; i < limit; ++i) {
    if (spec.space && i) body += ' ';
    // With both flags each byte has its own prefix, as in "0x01 0xab"; with '#' alone a single one
    // leads the whole run.
    if (spec.sharp && (spec.space || i == 0)) body += spec.verb == 'X' ? "0X" : "0x";
    AppendHexByte(body, data[i], spec.verb == 'X');
  }
  Pad(out, spec, body);
}

void FormatError(std::string& out, const FormatSpec& spec, const Error& e) {
  FormatSpec s = spec;
  if (s.verb == 'w') s.verb = 'v';
  // Tests the dynamic type of the held value. An error with its own form gets the verb, flags and
  // width untouched, so padding is then its own job.
  if (auto* self = dynamic_cast<const ErrorFormatter*>(e.Value())) {
    self->FormatError(out, s);
    return;
  }
  if (s.verb != 'v' && s.verb != 's' && s.verb != 'q' && s.verb != 'x' && s.verb != 'X') {
    BadVerb(out, spec, "error", e.Message());
    return;
  }
  FormatString(out, s, e.Message());
}

void FormatDuration(std::string& out, const FormatSpec& spec, std::chrono::nanoseconds d) {
  // %d gives the bare count of nanoseconds. Apart from %q, the other verbs are turned into %s
  // below and print the readable text.
  if (spec.verb == 'd') {
    FormatSigned(out, spec, d.count(), "time.Duration");
    return;
  }
  FormatSpec s = spec;
  if (s.verb != 'q') s.verb = 's';
  // The qualifier is needed: inside fmtimpl the bare name finds the three-argument function above
  // and hides the one in the outer namespace.
  FormatString(out, s, base::FormatDuration(d));
}

void FormatTimePoint(std::string& out, const FormatSpec& spec,
                     std::chrono::system_clock::time_point t) {
  FormatSpec s = spec;
  if (s.verb != 'q') s.verb = 's';
  FormatString(out, s, base::FormatTimeDefault(t));
}

}  // namespace fmtimpl

namespace {

// Widths and precisions past this are not numbers but a runaway format; the
// verb then reads to the end of the format and prints as %!(NOVERB).
constexpr int kMaxWidth = 1000000;

// Reads the flags, width and precision of the verb at format[i] (just after
// its '%') into spec. False when the format ends before the verb.
bool ParseSpec(std::string_view format, size_t& i, FormatSpec& spec) {
  for (; i < format.size(); ++i) {
    char c = format[i];
    // Minus wins over zero in either order: it clears zero here, and a later '0' is ignored once
    // minus is set.
    if (c == '-') { spec.minus = true; spec.zero = false; }
    else if (c == '+') spec.plus = true;
    else if (c == '#') spec.sharp = true;
    else if (c == ' ') spec.space = true;
    else if (c == '0') spec.zero = !spec.minus;
    else break;
  }
  // Leaves target alone when there are no digits, so an absent width stays -1 and a bare "." keeps
  // the 0 set before the call.
  auto read_number = [&](int& target) {
    if (i < format.size() && format[i] == '*') {
      ++i;
      target = -1;  // argument widths are not supported; keep the default
      return true;
    }
    int v = 0;
    bool any = false;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      // Checked before the multiplication, so v can reach about ten million at most and int cannot
      // overflow.
      if (v > kMaxWidth) {
        // Jumping to the end makes the rest of the format part of the bad verb, so none of it is
        // printed.
        i = format.size();
        return false;
      }
      v = v * 10 + (format[i] - '0');
      any = true;
      ++i;
    }
    if (any) target = v;
    return true;
  };
  if (!read_number(spec.width)) return false;
  if (i < format.size() && format[i] == '.') {
    ++i;
    spec.precision = 0;
    if (!read_number(spec.precision)) return false;
  }
  return i < format.size();
}

}  // namespace

// Scans the way AppendFormat does, and the two must stay in step for a caller's size estimate to
// match the output. A verb cut off by the end of the format is left out.
std::vector<FormatSpec> ParseVerbs(std::string_view format) {
  std::vector<FormatSpec> verbs;
  size_t i = 0;
  while ((i = format.find('%', i)) != std::string_view::npos) {
    ++i;
    FormatSpec spec;
    if (!ParseSpec(format, i, spec)) break;
    auto [verb, width] = utf8::Decode(format.substr(i));
    i += width;
    if (verb == U'%') continue;
    spec.verb = static_cast<char>(verb);
    verbs.push_back(spec);
  }
  return verbs;
}

// Runs through format once, taking one argument for each verb other than %%. A missing argument
// does not stop it, so later text is still written.
void AppendFormat(std::string& out, std::string_view format, const FormatArg* args, size_t n,
                  std::vector<Error>* wrapped) {
  size_t argi = 0;
  size_t i = 0;
  while (i < format.size()) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    FormatSpec spec;
    if (!ParseSpec(format, i, spec)) {
      // The argument meant for this verb has not been taken, so it is listed among the extras
      // below.
      out += "%!(NOVERB)";
      break;
    }
    auto [verb, width] = utf8::Decode(format.substr(i));
    i += width;
    if (verb == U'%') {
      out += '%';
      continue;
    }
    spec.verb = static_cast<char>(verb);
    if (argi >= n) {
      out += "%!";
      utf8::Append(out, verb);
      out += "(MISSING)";
      continue;
    }
    const FormatArg& arg = args[argi++];
    if (verb == U'w') {
      if (const Error* e = arg.AsError()) {
        // wrapped is null when the caller just wants text, as Sprintf does. A nil error is not
        // collected either, and prints as %!w(<nil>).
        if (wrapped && *e) wrapped->push_back(*e);
        if (!*e) {
          out += "%!w(<nil>)";
          continue;
        }
        FormatSpec s = spec;
        // Changes only the verb, so flags such as '+' still reach an error that formats itself.
        s.verb = 'v';
        arg.Format(out, s);
      } else {
        // %w on something that is not an error shows the value in its natural form inside the
        // marker, and nothing is wrapped.
        out += "%!w(";
        FormatSpec s;
        arg.Format(out, s);
        out += ')';
      }
      continue;
    }
    if (verb == U'T') {
      out += "?";
      continue;
    }
    arg.Format(out, spec);
  }
  // Arguments that no verb took are listed in natural form, so Sprintf("%d", 1, 2) ends as
  // 1%!(EXTRA 2).
  if (argi < n) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < n; ++k) {
      if (k > argi) out += ", ";
      args[k].Format(out, FormatSpec{});
    }
    out += ')';
  }
}

}  // namespace klev::base

/*
 * Converts bytes to Base64 text and back. Both encoders share Encode and differ only in the
 * alphabet, while Base64Decode accepts the standard one alone, through Base64Value. Encoding works
 * in groups of three bytes to four characters; decoding collects four characters at a time and
 * treats a padded group as the last.
 */
#include "base/base64.h"

#include "base/format.h"

namespace klev::base {


namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

static std::string Encode(std::span<const uint8_t> d, const char* kAlphabet) {
  std::string out;
  // Four characters for each started group of three: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((d.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= d.size(); i += 3) {
    // "foo" is 66 6F 6F, which splits into 25, 38, 61, 47 and so "Zm9v".
    uint32_t v = uint32_t{d[i]} << 16 | uint32_t{d[i + 1]} << 8 | d[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t rest = d.size() - i) {
    // The missing bytes count as zero: "f" gives 25 and 32, so "Zg==", and "fo" gives "Zm8=".
    uint32_t v = uint32_t{d[i]} << 16 | (rest == 2 ? uint32_t{d[i + 1]} << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string Base64Encode(std::span<const uint8_t> data) { return Encode(data, kStd); }
std::string Base64URLEncode(std::span<const uint8_t> data) { return Encode(data, kURL); }

Result<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  // Positions in errors count the input as given, line breaks included.
  std::vector<uint8_t> out;
  int quad[4];
  // The number of characters waiting in quad; it returns to 0 after each complete group.
  int n = 0;
  bool done = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    // Once padding has closed the data, only line breaks may follow.
    if (done) return Errorf("illegal base64 data at input byte %d", i);
    if (c == '=') {
      // Padding: only in the last group, after two or three characters.
      if (n < 2) return Errorf("illegal base64 data at input byte %d", i);
      // After two characters a second "=" is required, possibly behind line breaks. Moving i to it
      // consumes both, so a third "=" runs into the done check.
      size_t j = i + 1;
      while (j < text.size() && (text[j] == '\r' || text[j] == '\n')) ++j;
      if (n == 2) {
        if (j >= text.size() || text[j] != '=')
          return Errorf("illegal base64 data at input byte %d", i);
        i = j;
      }
      uint32_t v =
          uint32_t(quad[0]) << 18 | uint32_t(quad[1]) << 12 | (n == 3 ? uint32_t(quad[2]) << 6 : 0);
      out.push_back(static_cast<uint8_t>(v >> 16));
      if (n == 3) out.push_back(static_cast<uint8_t>((v >> 8) & 0xff));
      n = 0;
      done = true;
      continue;
    }
    int val = Base64Value(c);
    if (val < 0) return Errorf("illegal base64 data at input byte %d", i);
    quad[n] = val;
    if (++n == 4) {
      uint32_t v = uint32_t(quad[0]) << 18 | uint32_t(quad[1]) << 12 | uint32_t(quad[2]) << 6 |
                   uint32_t(quad[3]);
      out.push_back(static_cast<uint8_t>(v >> 16));
      out.push_back(static_cast<uint8_t>((v >> 8) & 0xff));
      out.push_back(static_cast<uint8_t>(v & 0xff));
      n = 0;
    }
  }
  // One to three characters left without padding: "Zg" fails at position 2, the end of the text.
  if (n) return Errorf("illegal base64 data at input byte %d", text.size());
  return out;
}

}  // namespace klev::base

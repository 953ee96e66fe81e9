/*
 * Finds PEM blocks in text and writes them back. Decode tries one "-----BEGIN " line after another
 * and returns the first candidate whose type line, end line and base64 body all hold up; a
 * candidate that fails is passed over without an error. It works on views into the caller's text,
 * and the rest it returns is such a view too, so that text must outlive it. Temporary copies of
 * key material are wiped on the way.
 */
#include "crypto/pemutil/pem.h"

#include "base/base64.h"

namespace klev::pemutil {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The next line without its end (and trailing blanks), and the rest.
std::pair<std::string_view, std::string_view> GetLine(std::string_view data) {
  size_t nl = data.find('\n');
  if (nl == std::string_view::npos) return {TrimRight(data), {}};
  return {TrimRight(data.substr(0, nl)), data.substr(nl + 1)};
}

}  // namespace

std::string Base64Encode(std::span<const uint8_t> d) { return base::Base64Encode(d); }

std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0, pad = 0;
  size_t chars = 0;
  for (char c : text) {
    if (IsSpace(c)) continue;
    ++chars;
    if (c == '=') {
      ++pad;
      continue;
    }
    if (pad) return std::nullopt;  // data after padding
    int v = base::Base64Value(c);
    if (v < 0) return std::nullopt;
    // At most 6 bits are pending here, so 12 are enough; older bits shifted out at the top were
    // already written.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  // Padding counts as characters: "TWE=" has 4 and gives the two bytes "Ma", while "TWE" is
  // refused.
  if (chars % 4 != 0 || pad > 2) return std::nullopt;
  // Leftover bits must be zero (canonical encoding).
  if (bits && (acc & ((1u << bits) - 1))) return std::nullopt;
  return out;
}

std::pair<std::optional<Block>, std::string_view> Decode(std::string_view data) {
  std::string_view rest = data;
  while (true) {
    size_t at;
    // The marker counts only at the start of the text or right after a newline.
    if (rest.substr(0, kBegin.size()) == kBegin) {
      at = 0;
    } else {
      size_t p = rest.find(std::string("\n").append(kBegin));
      // Returns data, not rest, so that skipped candidates are still in what the caller gets back.
      if (p == std::string_view::npos) return {std::nullopt, data};
      at = p + 1;
    }
    // Moving past the marker first makes sure that each "continue" below resumes behind this
    // candidate, so the loop ends.
    rest = rest.substr(at + kBegin.size());
    auto [type_line, after] = GetLine(rest);
    if (type_line.size() < kDashes.size() ||
        type_line.substr(type_line.size() - kDashes.size()) != kDashes)
      continue;
    Block b;
    b.type = std::string(type_line.substr(0, type_line.size() - kDashes.size()));
    std::string_view body = after;

    // Headers: "Name: value" lines up to the first line without a colon.
    while (true) {
      if (body.empty()) break;
      auto [line, next] = GetLine(body);
      // A colon is not in the base64 alphabet, so a line with one cannot belong to the body.
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) break;
      b.headers[std::string(Trim(line.substr(0, colon)))] =
          std::string(Trim(line.substr(colon + 1)));
      body = next;
    }
    // A blank line may separate the headers from the body.
    if (!b.headers.empty()) {
      auto [line, next] = GetLine(body);
      if (line.empty() && !body.empty()) body = next;
    }

    size_t end_at;
    std::string_view end_marker;
    // An empty body has no newline before the end line, so this case is tested apart; it gives a
    // block with no bytes.
    if (body.substr(0, kEnd.size()) == kEnd) {
      end_at = 0;
      end_marker = body.substr(kEnd.size());
    } else {
      size_t p = body.find(std::string("\n").append(kEnd));
      if (p == std::string_view::npos) continue;
      end_at = p + 1;
      end_marker = body.substr(p + 1 + kEnd.size());
    }
    // The end line names the same type, and nothing but blanks follows it.
    std::string expect = b.type + std::string(kDashes);
    if (end_marker.substr(0, expect.size()) != expect) continue;
    auto [tail, after_end] = GetLine(end_marker.substr(expect.size()));
    if (!Trim(tail).empty()) continue;

    auto decoded = Base64Decode(body.substr(0, end_at));
    if (!decoded) continue;
    b.bytes = base::SecretBytes(std::span<const uint8_t>(*decoded));
    // A plain vector frees its memory without clearing it, so the decoded key is wiped by hand.
    base::WipeMemory(decoded->data(), decoded->size());
    return {std::move(b), after_end};
  }
}

std::string Encode(const Block& b) {
  std::string out = "-----BEGIN " + b.type + "-----\n";
  if (!b.headers.empty()) {
    // Map order would put "DEK-Info" before "Proc-Type", but legacy encrypted PEM expects
    // Proc-Type as the first header.
    auto it = b.headers.find("Proc-Type");
    if (it != b.headers.end()) out += it->first + ": " + it->second + "\n";
    for (const auto& [k, v] : b.headers)
      if (k != "Proc-Type") out += k + ": " + v + "\n";
    out += "\n";
  }
  std::string body = Base64Encode(b.bytes.span());
  // append stops at the end of the text: 50 bytes give 68 characters, a line of 64 and one of 4.
  for (size_t i = 0; i < body.size(); i += 64) {
    out.append(body, i, 64);
    out += '\n';
  }
  // The returned text still holds the key, so wiping that one is up to the caller, as Serialize
  // does.
  base::WipeMemory(body.data(), body.size());
  out += "-----END " + b.type + "-----\n";
  return out;
}

}  // namespace klev::pemutil

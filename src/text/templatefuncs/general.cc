// The general functions: strings, conversions, arithmetic, defaults and
// JSON, types, paths, encodings, dictionaries, lists, hashes, random
// values, regular expressions and URLs.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/hex.h"
#include "base/percent.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "base/wrap.h"
#include "text/templatefuncs/internal.h"

#include "base/base64.h"

namespace klev::templatefuncs {

using base::WrapAdd;
using base::WrapMul;
using base::WrapSub;

// The view's chars are passed on as unsigned bytes with an explicit length, so binary data with
// embedded zero bytes, such as the output of EncryptAES, goes through whole.
std::string Base64Encode(std::string_view data) {
  return base::Base64Encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// A decoding error is handed to the caller. On success the bytes are copied into a std::string,
// which serves as a plain byte container here and need not hold valid UTF-8.
base::Result<std::string> Base64Decode(std::string_view text) {
  KLEV_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, base::Base64Decode(text));
  return std::string(bytes.begin(), bytes.end());
}

namespace internal {

namespace {

// Works on groups of five bytes, which are 40 bits or eight characters of five bits. A short last
// group is filled with zero bits and its unused characters become '='. The single byte "f" (0x66)
// gives the five-bit values 12 and 24 and so "MY======". Empty input gives empty text.
std::string Base32Encode(std::string_view data) {
  static const char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  for (size_t i = 0; i < data.size(); i += 5) {
    uint64_t v = 0;
    size_t n = std::min<size_t>(5, data.size() - i);
    // The first byte ends up in the top bits of the 40-bit value, so the shift below starts at 35
    // for the first character and falls by 5 for each one after it.
    for (size_t k = 0; k < 5; ++k)
      v = (v << 8) | (k < n ? static_cast<unsigned char>(data[i + k]) : 0);
    // Indexed by the number of data bytes in the group: one byte needs two characters, two need
    // four, three need five, four need seven and a full group all eight. Entry 0 keeps the index
    // equal to n; the loop never runs with n at 0.
    static const int kChars[] = {0, 2, 4, 5, 7, 8};
    for (int k = 0; k < 8; ++k) {
      if (k < kChars[n])
        out += kAlpha[(v >> (35 - 5 * k)) & 31];
      else
        out += '=';
    }
  }
  return out;
}

// Collects five bits per character and emits a byte whenever eight are ready. "MY" gives ten bits,
// of which the top eight are 0x66 and the two left over are dropped. Line breaks are skipped,
// lower-case letters are rejected, and missing padding is accepted, since the first '=' just ends
// the data.
base::Result<std::string> Base32Decode(std::string_view text) {
  std::string out;
  uint64_t buf = 0;
  int bits = 0;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') break;
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= '2' && c <= '7')
      v = c - '2' + 26;
    else
      return base::Errorf("illegal base32 data at input byte %d", i);
    // Bits that were already written out stay in buf and drift out at the top. That does no harm,
    // because at most 12 low bits are pending here and the mask with 255 below cuts off the older
    // ones.
    buf = (buf << 5) | static_cast<uint64_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buf >> bits) & 255);
    }
  }
  // After the first '=' just more padding and line breaks may follow, so data after the padding is
  // an error that names its byte offset.
  for (; i < text.size(); ++i)
    if (text[i] != '=' && text[i] != '\r' && text[i] != '\n')
      return base::Errorf("illegal base32 data at input byte %d", i);
  return out;
}

// Fills n bytes at p from OpenSSL's generator. A count of zero succeeds without a call. The count
// is narrowed to int, so a caller has to bound n first, as RandomString does with its fixed buffer
// and randBytes with CheckSize.
base::Error RandomBytes(void* p, size_t n) {
  if (n && RAND_bytes(static_cast<unsigned char*>(p), static_cast<int>(n)) != 1)
    return base::New("crypto/rand: failed to read random data");
  return nullptr;
}

// n characters drawn uniformly from alphabet.
base::Result<std::string> RandomString(const CallContext& ctx, int64_t n,
                                       std::string_view alphabet) {
  // The sign test has to come before the cast to size_t, which would turn a negative count into a
  // huge one.
  if (n < 0) return base::New("count must be zero or more");
  KLEV_TRY(ctx.CheckSize(static_cast<size_t>(n)));
  std::string out;
  // The largest multiple of the alphabet size that fits in 256. Bytes at or above it are thrown
  // away, as b % size would otherwise favour the first characters. For 62 characters the limit is
  // 248, so each character stands for exactly four byte values. The alphabet must hold 1 to 256
  // characters: an empty one would divide by zero, and a longer one would make the limit 0 and the
  // loop endless.
  uint32_t limit = 256 - 256 % alphabet.size();
  while (out.size() < static_cast<size_t>(n)) {
    unsigned char buf[64];
    // Random bytes are drawn 64 at a time, and more rounds follow when rejected bytes leave the
    // result short. Whatever is left of the last buffer is discarded.
    KLEV_TRY(RandomBytes(buf, sizeof buf));
    for (unsigned char b : buf) {
      if (b < limit && out.size() < static_cast<size_t>(n)) out += alphabet[b % alphabet.size()];
    }
  }
  return out;
}

// Hashes data in one call and returns the digest as hex. The buffer has room for the longest
// digest OpenSSL supports, and len tells how much of it was filled.
base::Result<std::string> Digest(const EVP_MD* md, std::string_view data) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), buf, &len, md, nullptr) != 1)
    return base::New("digest failed");
  return base::Hex(std::span<const uint8_t>(buf, len));
}

// Beyond the ASCII blanks this takes in the Unicode ones, such as the no-break space (0xA0), the
// spaces from 0x2000 to 0x200a and the ideographic space (0x3000). The zero-width space 0x200b
// lies just outside the range and does not count.
bool IsSpaceRune(char32_t r) {
  return r == ' ' || r == '\t' || r == '\n' || r == '\v' || r == '\f' || r == '\r' || r == 0x85 ||
         r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200a) || r == 0x2028 || r == 0x2029 ||
         r == 0x202f || r == 0x205f || r == 0x3000;
}

// Splits text into code points, so that callers can index, trim and swap characters without
// cutting a multi-byte sequence. FromRunes is the way back. The loop relies on Decode reporting a
// width of at least one for text that is not empty.
std::vector<char32_t> Runes(std::string_view s) {
  std::vector<char32_t> out;
  while (!s.empty()) {
    auto [r, n] = base::utf8::Decode(s);
    out.push_back(r);
    s.remove_prefix(n);
  }
  return out;
}

std::string FromRunes(const std::vector<char32_t>& rs) {
  std::string out;
  for (char32_t r : rs) base::utf8::Append(out, r);
  return out;
}

// Case changes are confined to ASCII, where the two cases lie 32 apart. A letter such as "é"
// passes through Upper and Lower unchanged, and neither IsUpper nor IsLower is true for it.
char32_t Upper(char32_t r) { return r >= 'a' && r <= 'z' ? r - 32 : r; }
char32_t Lower(char32_t r) { return r >= 'A' && r <= 'Z' ? r + 32 : r; }
bool IsUpper(char32_t r) { return r >= 'A' && r <= 'Z'; }
bool IsLower(char32_t r) { return r >= 'a' && r <= 'z'; }
// Runes from 0x80 up all count as letters, so an accented letter inside a word does not make title
// start a new word after it.
bool IsLetterOrDigit(char32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r >= 0x80;
}

// Applies f to one rune after another without building a rune vector. With Upper or Lower as f the
// result has the same length in bytes as the input, which is what the reserve counts on.
std::string MapRunes(std::string_view s, char32_t (*f)(char32_t)) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, n] = base::utf8::Decode(s);
    // An error of width one marks a byte that does not decode. It is copied as it stands and f
    // never sees it, so upper and lower leave binary or broken text intact apart from its letters.
    if (r == base::utf8::kRuneError && n == 1)
      out += s[0];
    else
      base::utf8::Append(out, f(r));
    s.remove_prefix(n);
  }
  return out;
}

std::string TrimSpace(std::string_view s) {
  auto rs = Runes(s);
  // a and b enclose what is kept. The tests a < b and b > a stop the scans on text that is all
  // blanks, which gives an empty string.
  size_t a = 0, b = rs.size();
  while (a < b && IsSpaceRune(rs[a])) ++a;
  while (b > a && IsSpaceRune(rs[b - 1])) --b;
  return FromRunes(std::vector<char32_t>(rs.begin() + a, rs.begin() + b));
}

// Replaces matches from left to right without overlap: "aa" to "b" in "aaa" gives "ba". The text
// in to is not searched again, so a replacement that contains from cannot loop.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) {
    // Like strings.Replace: the replacement goes before each rune and at the end.
    auto rs = Runes(s);
    // With an empty from, replacing in "ab" with "-" gives "-a-b-", and an empty s gives to once.
    out += to;
    for (char32_t r : rs) {
      base::utf8::Append(out, r);
      out += to;
    }
    return out;
  }
  size_t pos = 0;
  while (true) {
    size_t i = s.find(from, pos);
    if (i == std::string_view::npos) break;
    out.append(s.substr(pos, i - pos));
    out += to;
    // The search resumes behind the match. As from is not empty here, pos grows each time and the
    // loop ends.
    pos = i + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

// Cuts s at sep into at most n parts, with the uncut rest in the last one. A negative n sets no
// limit and 0 gives no parts. "a,b,c" with n = 2 gives "a" and "b,c". Separators side by side give
// empty parts, and an empty s gives one empty part, unless sep is empty too, when there are none.
std::vector<std::string> Split(std::string_view s, std::string_view sep, int64_t n = -1) {
  std::vector<std::string> out;
  if (n == 0) return out;
  // An empty separator splits between runes. It needs its own branch, because find would match an
  // empty sep at pos over and over.
  if (sep.empty()) {
    auto rs = Runes(s);
    for (size_t i = 0; i < rs.size(); ++i) {
      // One part short of the limit, the remaining runes are joined into the last part.
      if (n > 0 && static_cast<int64_t>(out.size()) == n - 1) {
        out.push_back(FromRunes(std::vector<char32_t>(rs.begin() + i, rs.end())));
        return out;
      }
      out.push_back(FromRunes({rs[i]}));
    }
    return out;
  }
  size_t pos = 0;
  // Stops at n - 1 parts to leave room for the rest, which is appended after the loop. With n = 1
  // the loop does not run and s comes back as one part.
  while (n < 0 || static_cast<int64_t>(out.size()) < n - 1) {
    size_t i = s.find(sep, pos);
    if (i == std::string_view::npos) break;
    out.emplace_back(s.substr(pos, i - pos));
    pos = i + sep.size();
  }
  out.emplace_back(s.substr(pos));
  return out;
}

// Removes runes that occur in cutset, in whatever order they stand, from the chosen ends. The
// cutset is a set of characters, not a prefix: cutting "ab" from "babcab" leaves "c".
std::string Trim(std::string_view s, std::string_view cutset, bool left, bool right) {
  auto cut = Runes(cutset);
  auto in = [&](char32_t r) { return std::find(cut.begin(), cut.end(), r) != cut.end(); };
  auto rs = Runes(s);
  size_t a = 0, b = rs.size();
  while (left && a < b && in(rs[a])) ++a;
  while (right && b > a && in(rs[b - 1])) --b;
  return FromRunes(std::vector<char32_t>(rs.begin() + a, rs.begin() + b));
}

// Keys the parts "_0", "_1" and so on, because a template reaches map entries by field name and a
// name cannot start with a digit. "a/b" split at "/" gives _0 = "a" and _1 = "b".
Value SplitMap(const std::vector<std::string>& parts) {
  Value m = Value::MakeMap();
  for (size_t i = 0; i < parts.size(); ++i) m.Set("_" + std::to_string(i), Value(parts[i]));
  return m;
}

// Word boundaries for snake and kebab case: separators, lower-to-upper
// changes and the last capital of a run of capitals before a lower letter.
std::string DelimitedCase(std::string_view s, char delim) {
  auto rs = Runes(s);
  std::string out;
  // A boundary is just noted here and the delimiter is written in front of the next kept rune.
  // Several separators in a row thus give one delimiter, and separators at the end give none.
  bool pending = false;
  for (size_t i = 0; i < rs.size(); ++i) {
    char32_t r = rs[i];
    if (r == ' ' || r == '_' || r == '-' || r == '.') {
      // Separators before the first kept rune are dropped, so the result never starts with the
      // delimiter.
      if (!out.empty()) pending = true;
      continue;
    }
    // In "HTTPServer" the S follows a capital and precedes a lower-case letter, which marks a
    // boundary, while the other capitals of HTTP do not: the result is "http_server". A capital
    // after a digit also starts a word, so "v2Beta" becomes "v2_beta".
    if (IsUpper(r) && !out.empty() && i > 0) {
      char32_t prev = rs[i - 1];
      bool next_lower = i + 1 < rs.size() && IsLower(rs[i + 1]);
      if (IsLower(prev) || (prev >= '0' && prev <= '9') || (IsUpper(prev) && next_lower))
        pending = true;
    }
    if (pending) {
      out += delim;
      pending = false;
    }
    base::utf8::Append(out, Lower(r));
  }
  return out;
}

// Drops separators and capitalizes the rune after them, the first one included: "foo_bar" becomes
// "FooBar". Other letters keep their case.
std::string CamelCase(std::string_view s) {
  auto rs = Runes(s);
  std::string out;
  bool up = true;
  for (size_t i = 0; i < rs.size(); ++i) {
    char32_t r = rs[i];
    if (r == '_' || r == ' ' || r == '-') {
      // An underscore survives where it does not sit between two words: at the start, at the end,
      // or in front of a further separator. "_foo_" gives "_Foo_", and "foo__bar" gives "Foo_Bar",
      // since the first of the two is kept and the second dropped. Blanks and hyphens are dropped
      // in all these places.
      bool edge = out.empty() || i + 1 == rs.size() ||
                  (i + 1 < rs.size() && (rs[i + 1] == '_' || rs[i + 1] == ' ' || rs[i + 1] == '-'));
      if (edge && r == '_') out += '_';
      up = true;
      continue;
    }
    base::utf8::Append(out, up ? Upper(r) : r);
    up = false;
  }
  return out;
}

// Breaks text into lines of at most width bytes, at spaces where it can. The space at a break is
// replaced by nl. A word longer than the width is cut when long_words is set and otherwise left
// whole on a line that is too long. "hello world foo" at width 5 gives the three words on three
// lines.
std::string WrapCustom(const std::string& str, int64_t width, std::string nl, bool long_words) {
  if (str.empty()) return "";
  if (nl.empty()) nl = "\n";
  // A width below one is raised to one. With a width of zero, the long_words branch would not
  // advance and the loop would not end.
  if (width < 1) width = 1;
  size_t w = static_cast<size_t>(width);
  size_t len = str.size();
  size_t offset = 0;
  std::string out;
  // Runs while more than one line's worth is left. The rest that fits is appended after the loop
  // as it stands, with any spaces at its front.
  while (len - offset > w) {
    // Spaces at the start of a line are skipped. This also means that a space found below lies
    // past the first byte, so no line comes out empty.
    if (str[offset] == ' ') {
      ++offset;
      continue;
    }
    // The window is one byte wider than the line, so that a word of exactly w bytes followed by a
    // space still fits. In "hello world" at width 5 the window is "hello " and the space is found
    // at index 5.
    size_t end = w + offset + 1;
    size_t space = str.substr(offset, end - offset).rfind(' ');
    if (space != std::string::npos) {
      // space is relative to offset, so it serves directly as the length of the line, and the
      // extra one below steps over the space itself.
      out += str.substr(offset, space);
      out += nl;
      offset += space + 1;
    } else if (long_words) {
      out += str.substr(offset, w);
      out += nl;
      offset += w;
    } else {
      // No space lies within the window, so the word runs on to the next space behind it, or to
      // the end of the text if there is none.
      size_t e = w + offset;
      size_t idx = str.find(' ', e);
      if (idx == std::string::npos) {
        out += str.substr(offset);
        offset = len;
      } else {
        out += str.substr(offset, idx - offset);
        out += nl;
        offset = idx + 1;
      }
    }
  }
  out += str.substr(offset);
  return out;
}

// Keeps the start and ends in "...", with width counting bytes and including the dots: "Hello
// World" at 8 gives "Hello...". A longer s needs a width of at least 3, as width - 3 is unsigned
// and would wrap. The callers see to it: abbrev passes 4 or more, and AbbreviateFull leaves at
// least 4 for what abbrevboth lets through.
std::string Abbreviate(const std::string& s, size_t width) {
  if (s.size() <= width) return s;
  return s.substr(0, width - 3) + "...";
}

// Shows a window of s from about offset, with dots on the sides where text is missing and width as
// the total size in bytes. The three outcomes for "abcdefghijklmno" at width 10 are "abcdefg..."
// for offset 4, "...ghij..." for offset 6 and "...ijklmno" for offset 12.
std::string AbbreviateFull(const std::string& s, int64_t offset, int64_t width) {
  int64_t len = static_cast<int64_t>(s.size());
  if (len <= width) return s;
  if (offset > len) offset = len;
  // An offset too near the end is pulled back so that the window is filled. With 15 bytes, width
  // 10 and offset 12, the 3 bytes left are fewer than 7, so offset becomes 8.
  if (len - offset < width - 3) offset = len - (width - 3);
  // Up to four bytes in, dots at the front would take nearly the room of the text they replace, so
  // the start is shown instead. Negative offsets end here as well, before they could reach substr.
  if (offset <= 4) return s.substr(0, width - 3) + "...";
  if (offset + width - 3 < len) return "..." + Abbreviate(s.substr(offset), width - 3);
  return "..." + s.substr(len - (width - 3));
}

// Go's path.Clean.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  // The views point into p, so nothing is copied until the result is joined below. The caller's
  // text has to stay alive just for the duration of the call.
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    // Empty parts come from repeated, leading or trailing slashes. Dropping them along with "."
    // makes "/a/./b//../c" come out as "/a/c".
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." cancels the part before it, unless that is itself a ".." that could not be resolved.
      // In a relative path such leading ".." stay, so "a/../../b" gives "../b". In a rooted path
      // they vanish, as nothing lies above the root: "/../a" gives "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// Gives the last element of a path after dropping trailing slashes: "a/b/" gives "b". The loop
// leaves one character, so a path of slashes alone gives "/", and an empty path gives ".".
std::string BasePath(std::string p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t i = p.rfind('/');
  if (i != std::string::npos && p.size() > 1) p = p.substr(i + 1);
  return p.empty() ? "/" : p;
}

// Takes everything up to and including the last slash and cleans it: "a/b" gives "a", "/b" gives
// "/". A path without a slash has an empty directory part, which CleanPath turns into ".".
std::string DirPath(std::string_view p) {
  size_t i = p.rfind('/');
  return CleanPath(i == std::string_view::npos ? "" : p.substr(0, i + 1));
}

// Scans back from the end to the first dot and stops at a slash, so "a.tar.gz" gives ".gz" and
// "dir.d/file" gives nothing. The dot is part of the result.
std::string ExtPath(std::string_view p) {
  for (size_t i = p.size(); i-- > 0 && p[i] != '/';)
    if (p[i] == '.') return std::string(p.substr(i));
  return "";
}

// Regular expressions use the RE2 syntax, which bounds matching time by
// the size of the input.
base::Result<std::unique_ptr<RE2>> Compile(std::string_view pattern) {
  RE2::Options opts;
  // Bad patterns come from templates and are reported through the returned error, so RE2 is kept
  // from writing them to its log as well.
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) return base::Errorf("error parsing regexp: %s", re->error());
  return re;
}

// Every match of re in s as [start, end) pairs with the submatches, at
// most n (all when n < 0), in the order and with the empty-match rules of
// Go's regexp package.
std::vector<std::vector<std::pair<int64_t, int64_t>>> AllMatches(const RE2& re, std::string_view s,
                                                                 int64_t n) {
  std::vector<std::vector<std::pair<int64_t, int64_t>>> out;
  // Slot 0 holds the whole match and the groups follow from 1, hence one more than the number of
  // groups.
  int groups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> sub(groups);
  // pos is where the next search starts and prev_end is where the last match ended, with -1 for
  // none yet. Take "a*" on "baaac": [0,0) is accepted, then [1,4). The empty match at 4 touches
  // the one before and is refused, and [5,5) is accepted.
  size_t pos = 0;
  int64_t prev_end = -1;
  while ((n < 0 || static_cast<int64_t>(out.size()) < n) && pos <= s.size()) {
    // The whole text is passed with a start position, not the tail of it. That way "^" does not
    // match anew at pos and "\b" can see the character before it.
    if (!re.Match(re2::StringPiece(s.data(), s.size()), pos, s.size(), RE2::UNANCHORED, sub.data(),
                  groups))
      break;
    int64_t a = sub[0].data() - s.data(), b = a + static_cast<int64_t>(sub[0].size());
    bool accept = true;
    // A match that ends where the search began is empty. It counts unless it sits right at the end
    // of the previous match, and the search then has to move on by one rune or it would find the
    // same spot forever.
    if (b == static_cast<int64_t>(pos)) {
      if (a == prev_end) accept = false;
      if (pos < s.size()) {
        auto [r, w] = base::utf8::Decode(s.substr(pos));
        (void)r;
        pos += w;
      } else {
        // Past the end by one, which ends the loop after an empty match at the end of the text.
        pos = s.size() + 1;
      }
    } else {
      pos = static_cast<size_t>(b);
    }
    prev_end = b;
    if (accept) {
      std::vector<std::pair<int64_t, int64_t>> m;
      for (const auto& g : sub) {
        // A group that took no part in the match has a null pointer and is recorded as -1, -1.
        // This keeps it apart from a group that matched the empty string, and Expand tests for it.
        if (g.data() == nullptr) {
          m.emplace_back(-1, -1);
        } else {
          int64_t ga = g.data() - s.data();
          m.emplace_back(ga, ga + static_cast<int64_t>(g.size()));
        }
      }
      out.push_back(std::move(m));
    }
  }
  return out;
}

// Go's Regexp.Expand: $1, ${1}, $name, ${name}; $$ is a dollar sign.
void Expand(std::string& out, std::string_view tmpl, const RE2& re, std::string_view src,
            const std::vector<std::pair<int64_t, int64_t>>& m) {
  const auto& names = re.NamedCapturingGroups();
  // Each round copies the text up to the next dollar sign and consumes one reference. Whatever
  // follows the last dollar sign is appended after the loop.
  while (!tmpl.empty()) {
    size_t i = tmpl.find('$');
    if (i == std::string_view::npos) break;
    out.append(tmpl.substr(0, i));
    tmpl.remove_prefix(i);
    if (tmpl.size() > 1 && tmpl[1] == '$') {
      out += '$';
      tmpl.remove_prefix(2);
      continue;
    }
    std::string_view rest = tmpl.substr(1);
    bool brace = !rest.empty() && rest[0] == '{';
    if (brace) rest.remove_prefix(1);
    size_t k = 0;
    // The name runs as far as letters, digits and underscores go. "$1x" therefore asks for a group
    // named "1x", not for group 1 followed by an x, which has to be written "${1}x".
    while (k < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[k])) || rest[k] == '_'))
      ++k;
    bool ok = k > 0 && (!brace || (k < rest.size() && rest[k] == '}'));
    // A dollar sign without a usable name, or a brace that is not closed right after the name, is
    // ordinary text. The dollar sign is written and scanning resumes behind it.
    if (!ok) {
      out += '$';
      tmpl.remove_prefix(1);
      continue;
    }
    std::string name(rest.substr(0, k));
    tmpl = rest.substr(k + (brace ? 1 : 0));
    int idx = -1;
    bool numeric = std::all_of(name.begin(), name.end(),
                               [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    if (numeric) {
      // At most nine digits are converted, so the number fits an int and std::stoi cannot throw.
      // Longer numbers leave idx at -1 and insert nothing.
      if (name.size() < 10) idx = std::stoi(name);
    } else if (auto it = names.find(name); it != names.end()) {
      idx = it->second;
    }
    // Unknown names, numbers beyond the last group and groups that did not take part all insert
    // nothing; none of them is an error.
    if (idx >= 0 && static_cast<size_t>(idx) < m.size() && m[idx].first >= 0)
      out.append(src.substr(m[idx].first, m[idx].second - m[idx].first));
  }
  out.append(tmpl);
}

// Replaces every match in src, with repl taken as it stands if literal is set and otherwise
// expanded by Expand. search is where the next match is looked for, while last_end marks how much
// of src has been copied. "a*" replaced by "x" in "baaac" gives "xbxcx".
std::string ReplaceRegex(const RE2& re, std::string_view src, std::string_view repl, bool literal) {
  std::string out;
  int groups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> sub(groups);
  size_t search = 0, last_end = 0;
  while (search <= src.size()) {
    if (!re.Match(re2::StringPiece(src.data(), src.size()), search, src.size(), RE2::UNANCHORED,
                  sub.data(), groups))
      break;
    size_t a = sub[0].data() - src.data(), b = a + sub[0].size();
    out.append(src.substr(last_end, a - last_end));
    // An empty match directly behind the previous match gets no replacement; an empty one at the
    // very start does, which the test for a == 0 lets through. In "baaac" this suppresses the
    // empty match at 4, after "aaa" has been replaced.
    if (b > last_end || a == 0) {
      if (literal) {
        out.append(repl);
      } else {
        // Turns the submatches into the offset pairs that Expand takes, with -1, -1 for a group
        // that took no part, as in AllMatches.
        std::vector<std::pair<int64_t, int64_t>> m;
        for (const auto& g : sub) {
          if (g.data() == nullptr)
            m.emplace_back(-1, -1);
          else
            m.emplace_back(g.data() - src.data(), g.data() - src.data() + g.size());
        }
        Expand(out, repl, re, src, m);
      }
    }
    last_end = b;
    // The search must advance by at least one rune even if the match was empty. If the match
    // reaches further than that, the search goes on at its end. At the end of src the width of 1
    // carries search past the size and ends the loop.
    size_t width = 1;
    if (search < src.size()) width = base::utf8::Decode(src.substr(search)).second;
    if (search + width > b)
      search += width;
    else if (search + 1 > b)
      ++search;
    else
      search = b;
  }
  // Copies what follows the last match. Without a match last_end is still 0 and src comes back
  // whole.
  if (last_end < src.size()) out.append(src.substr(last_end));
  return out;
}

// Go's url.URL path form: the sub-delimiters, ":", "@" and "/" stand.
std::string PathEscape(std::string_view s) { return base::PercentEncode(s, "/!$&'()*+,;=:@"); }

// Peels the URL apart from the outside in: fragment, scheme, query, then authority and path. The
// order matters, because a "?" or ":" after the "#" belongs to the fragment. Path, host and
// fragment are decoded, while query and userinfo keep their escapes. The one error is a missing
// scheme before a leading colon.
base::Result<Value> URLParse(const std::string& v) {
  std::string_view rest = v;
  std::string scheme, host, path, query, opaque, fragment, userinfo;
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    fragment = base::PercentDecodeLoose(rest.substr(h + 1));
    rest = rest.substr(0, h);
  }
  size_t colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0 &&
      std::isalpha(static_cast<unsigned char>(rest[0]))) {
    // A colon makes a scheme only if all characters before it may occur in one. In "a/b:c" the
    // slash rules that out, so the whole text stays a path and no error is raised.
    bool valid = true;
    for (size_t i = 0; i < colon; ++i) {
      char c = rest[i];
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
        valid = false;
    }
    if (valid) {
      scheme = std::string(rest.substr(0, colon));
      scheme = base::ToLowerASCII(scheme);
      rest = rest.substr(colon + 1);
    }
  } else if (colon == 0) {
    return base::Errorf("unable to parse url: parse %q: missing protocol scheme", v);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!scheme.empty() && (rest.empty() || rest[0] != '/')) {
    opaque = std::string(rest);
  } else {
    if (rest.substr(0, 2) == "//") {
      rest.remove_prefix(2);
      // The authority ends at the first slash, which stays with the path. Without a slash the
      // authority takes all of the rest and the path is empty.
      size_t slash = rest.find('/');
      std::string_view authority = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
      // The last "@" separates user from host, so an earlier one stays within the userinfo.
      if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
        userinfo = std::string(authority.substr(0, at));
        authority = authority.substr(at + 1);
      }
      host = base::PercentDecodeLoose(authority);
    }
    path = base::PercentDecodeLoose(rest);
  }
  std::string hostname = host;
  // In a bracketed IPv6 address the colons are part of the address, so the text between the
  // brackets is taken: "[::1]:80" gives "::1". For other hosts the last colon starts the port, and
  // "h:80" gives "h". The host entry keeps the port in both cases.
  if (!hostname.empty() && hostname[0] == '[') {
    size_t close = hostname.find(']');
    hostname = hostname.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  } else if (size_t c = hostname.rfind(':'); c != std::string::npos) {
    hostname = hostname.substr(0, c);
  }
  Value m = Value::MakeMap();
  m.Set("scheme", Value(scheme));
  m.Set("host", Value(host));
  m.Set("hostname", Value(hostname));
  m.Set("path", Value(path));
  m.Set("query", Value(query));
  m.Set("opaque", Value(opaque));
  m.Set("fragment", Value(fragment));
  m.Set("userinfo", Value(userinfo));
  return m;
}

// Builds a URL from the entries that URLParse makes. Entries that are absent or not strings count
// as empty. The "hostname" entry is not read, so a changed host has to go into "host", port
// included.
std::string URLJoin(const Value& d) {
  auto get = [&](const char* k) {
    Value v = d.Get(k);
    return v.IsString() ? v.AsString() : std::string();
  };
  std::string out;
  std::string scheme = get("scheme"), opaque = get("opaque"), host = get("host"),
              user = get("userinfo"), path = get("path"), query = get("query"),
              fragment = get("fragment");
  if (!scheme.empty()) out += scheme + ":";
  // An opaque part takes the place of user, host and path, which are then ignored.
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || !user.empty()) {
      if (!host.empty() || !path.empty() || !user.empty()) out += "//";
      if (!user.empty()) out += user + "@";
      out += host;
    }
    // Puts a slash between host and a relative path, which would otherwise run into each other:
    // host "h" and path "a" give "h/a".
    if (!path.empty() && path[0] != '/' && !host.empty()) out += '/';
    out += PathEscape(path);
  }
  // The query is written as it stands, matching URLParse, which does not decode it. Path and
  // fragment are escaped, since URLParse decodes them.
  if (!query.empty()) out += "?" + query;
  if (!fragment.empty()) out += "#" + PathEscape(fragment);
  return out;
}

// Whether v is or holds the map m; shared parts are visited once.
bool Holds(const Value& v, const texttemplate::Map* m, std::set<const void*>& seen) {
  if (v.IsMap()) {
    if (&v.AsMap() == m) return true;
    // A part seen before was either searched without success or is being searched now, as a hit
    // ends the whole search. Skipping it keeps the work in proportion to the number of distinct
    // parts when many are shared.
    if (!seen.insert(&v.AsMap()).second) return false;
    for (const auto& [k, e] : v.AsMap().entries)
      if (Holds(e, m, seen)) return true;
  } else if (v.IsList()) {
    if (!seen.insert(&v.AsList()).second) return false;
    for (const auto& e : v.AsList())
      if (Holds(e, m, seen)) return true;
  }
  return false;
}

bool Holds(const Value& v, const texttemplate::Map* m) {
  std::set<const void*> seen;
  return Holds(v, m, seen);
}

// AES-256-CBC with the password as the key (cut or padded with zeros to 32
// bytes), PKCS #7 padding and a random IV in front; Base64 text.
base::Result<std::string> EncryptAES(const std::string& password, const std::string& plain) {
  // Empty text stays empty and is not encrypted. DecryptAES mirrors this, so the two still undo
  // each other.
  if (plain.empty()) return std::string();
  unsigned char key[32] = {0};
  std::memcpy(key, password.data(), std::min<size_t>(password.size(), 32));
  // Always 1 to 16, so that there is a padding byte to read back. 20 bytes get 12 more to make 32,
  // and 16 bytes get a whole block of 16.
  size_t pad = 16 - plain.size() % 16;
  std::string content = plain + std::string(pad, static_cast<char>(pad));
  // Holds the 16 bytes of the IV and the ciphertext behind it. The IV is drawn directly into its
  // place and then read from there by the cipher.
  std::string out(16 + content.size(), '\0');
  KLEV_TRY(RandomBytes(out.data(), 16));
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(),
                                                                 EVP_CIPHER_CTX_free);
  int n = 0;
  // OpenSSL's own padding is switched off because content is padded already. The input is then
  // whole blocks, so the update call writes all of the output and no final call is needed.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key,
                         reinterpret_cast<unsigned char*>(out.data())) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data() + 16), &n,
                        reinterpret_cast<const unsigned char*>(content.data()),
                        static_cast<int>(content.size())) != 1) {
    // Wipes the key copy on the failure path as well, before the error is returned.
    OPENSSL_cleanse(key, sizeof key);
    return base::New("crypto/aes: encryption failed");
  }
  OPENSSL_cleanse(key, sizeof key);
  return Base64Encode(out);
}

base::Result<std::string> DecryptAES(const std::string& password, const std::string& b64) {
  if (b64.empty()) return std::string();
  KLEV_ASSIGN_OR_RETURN(std::string data, Base64Decode(b64));
  // The first test needs room for the IV. The second wants at least one whole cipher block behind
  // it, which also makes plain.back() valid further down.
  if (data.size() < 16) return base::New("ciphertext too short");
  if ((data.size() - 16) % 16 != 0 || data.size() == 16)
    return base::New("crypto/cipher: input not full blocks");
  unsigned char key[32] = {0};
  std::memcpy(key, password.data(), std::min<size_t>(password.size(), 32));
  std::string plain(data.size() - 16, '\0');
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(),
                                                                 EVP_CIPHER_CTX_free);
  int n = 0;
  bool ok = ctx &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key,
                               reinterpret_cast<const unsigned char*>(data.data())) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &n,
                              reinterpret_cast<const unsigned char*>(data.data() + 16),
                              static_cast<int>(plain.size())) == 1;
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) return base::New("crypto/aes: decryption failed");
  // The last byte tells how many padding bytes to drop. EncryptAES writes 1 to 16, so another
  // value means a wrong password or altered data and is reported before the resize, where a large
  // count would wrap.
  size_t pad = static_cast<unsigned char>(plain.back());
  if (pad == 0 || pad > 16 || pad > plain.size()) return base::New("invalid padding");
  plain.resize(plain.size() - pad);
  return plain;
}

// Copies lists and maps at all levels and keeps the kind of a map; other values are returned as
// they are. Recursion goes as deep as the value does, so the template functions run CheckValue
// before they call this.
Value DeepCopy(const Value& v) {
  switch (v.kind()) {
    case Kind::kList: {
      List l;
      for (const auto& e : v.AsList()) l.push_back(DeepCopy(e));
      return Value(std::move(l));
    }
    case Kind::kMap: {
      Value m = Value::MakeMap(v.AsMap().kind);
      for (const auto& [k, e] : v.AsMap().entries) m.MutableMap().entries.emplace(k, DeepCopy(e));
      return m;
    }
    default:
      return v;
  }
}

// Fills dst with the entries of src; nested maps merge, and existing
// entries are replaced only when overwrite is set (or are empty).
void MergeInto(const Value& dst, const Value& src, bool overwrite, int depth = 0) {
  // Does nothing when either side is not a map. The depth limit bounds the recursion on its own,
  // whatever the caller has checked.
  if (!dst.IsMap() || !src.IsMap() || depth > 100) return;
  auto& d = dst.MutableMap().entries;
  for (const auto& [k, v] : src.AsMap().entries) {
    auto it = d.find(k);
    if (it == d.end()) {
      // New entries are copied deeply, so that a later change to the merged map does not reach
      // into src.
      d.emplace(k, DeepCopy(v));
    } else if (it->second.IsMap() && v.IsMap()) {
      MergeInto(it->second, v, overwrite, depth + 1);
    } else if (overwrite ? !v.IsNull() && (v.Truth() || !it->second.Truth())
                         : !it->second.Truth()) {
      it->second = DeepCopy(v);
    }
  }
}

// Lets the list functions accept bytes as well, as a list of unsigned numbers. The word in what
// goes into the error text, for example "Cannot reverse on type ..." for "reverse".
base::Result<Value> ListOf(const Value& v, const char* what) {
  if (v.IsList()) return v;
  if (v.kind() == Kind::kBytes) {
    List l;
    for (uint8_t b : v.AsBytes()) l.emplace_back(uint64_t{b});
    return Value(std::move(l));
  }
  return base::Errorf("Cannot %s on type %s", what, v.TypeName());
}

// A linear search with DeepEqual, so lists and maps inside the list are compared by content.
bool InList(const List& l, const Value& v) {
  for (const auto& e : l)
    if (DeepEqual(e, v)) return true;
  return false;
}

base::Result<Value> ToJSONValue(const Value& v, std::string_view indent, bool html) {
  KLEV_ASSIGN_OR_RETURN(auto s, texttemplate::ToJSON(v, indent, html));
  return Value(std::move(s));
}

}  // namespace

// Converts without ever failing: whatever cannot be read as a number is 0. The arithmetic
// functions depend on this, so a text such as "abc" adds nothing to a sum.
int64_t CastInt64(const Value& v) {
  switch (v.kind()) {
    case Kind::kInt:
      return v.AsInt();
    case Kind::kUint:
      return static_cast<int64_t>(v.AsUint());
    case Kind::kFloat: {
      double f = v.AsFloat();
      if (std::isnan(f)) return 0;
      // The bound is 2^63, the first double above INT64_MAX, which has no exact double itself.
      // Values outside the range are clamped here, because casting them would be undefined
      // behaviour. What remains is truncated toward zero, so -2.7 gives -2.
      if (f >= 9.2233720368547758e18) return INT64_MAX;
      if (f <= -9.2233720368547758e18) return INT64_MIN;
      return static_cast<int64_t>(f);
    }
    case Kind::kBool:
      return v.AsBool() ? 1 : 0;
    case Kind::kString: {
      std::string s = v.AsString();
      // Underscores are allowed as digit separators, so "1_000" is 1000. They are removed wherever
      // they stand.
      s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
      if (s.empty()) return 0;
      errno = 0;
      char* end = nullptr;
      // Base 0 takes the base from the prefix: "0x10" is 16 and "010" is 8. This differs from
      // atoi, which reads "010" as 10.
      long long x = std::strtoll(s.c_str(), &end, 0);
      // Text left over after the number, as in "12abc" or "1.5", makes the whole value 0, as does
      // a number out of range, for which strtoll would return a clamped value.
      if (*end != '\0' || errno == ERANGE) return 0;
      return x;
    }
    default:
      return 0;
  }
}

// The counterpart of CastInt64 for ceil, floor, round and float64. Text must be a number to its
// last character, so "1.5" is 1.5 and "1.5kg" is 0.
double CastFloat64(const Value& v) {
  switch (v.kind()) {
    case Kind::kInt:
      return static_cast<double>(v.AsInt());
    case Kind::kUint:
      return static_cast<double>(v.AsUint());
    case Kind::kFloat:
      return v.AsFloat();
    case Kind::kBool:
      return v.AsBool() ? 1 : 0;
    case Kind::kString: {
      const std::string& s = v.AsString();
      if (s.empty()) return 0;
      char* end = nullptr;
      double d = std::strtod(s.c_str(), &end);
      return *end == '\0' ? d : 0;
    }
    default:
      return 0;
  }
}

// Turns a value into texts for join, sortAlpha and toStrings. Null gives no items, a list gives
// one for each element that is not null, and any other value gives a single item.
std::vector<std::string> StrSlice(const Value& v) {
  std::vector<std::string> out;
  if (v.IsNull()) return out;
  if (v.IsList()) {
    for (const auto& e : v.AsList())
      if (!e.IsNull()) out.push_back(StrVal(e));
    return out;
  }
  out.push_back(StrVal(v));
  return out;
}

Value StringList(std::vector<std::string> items) {
  List l;
  l.reserve(items.size());
  for (auto& s : items) l.emplace_back(std::move(s));
  return Value(std::move(l));
}

bool DeepEqual(const Value& a, const Value& b) {
  // Nulls are matched before operator== is asked, so the result for two nulls does not depend on
  // how it treats them.
  if (a.IsNull() && b.IsNull()) return true;
  return a == b;
}

// Registers the functions in m. An entry is the callable with its least and greatest number of
// arguments, -1 meaning no upper limit. The callables index their arguments without testing the
// count, so the minimum must cover each index that is read unconditionally. They outlive this call
// and therefore capture by value.
void AddGeneral(FuncMap& m) {
  // Wraps a function from text to text as a template function of one argument. It takes a plain
  // function pointer, so the lambdas passed to it cannot capture anything.
  auto str1 = [](std::string (*f)(std::string_view)) {
    return texttemplate::Function{[f](CallContext&, Args a) -> R {
                                    KLEV_ASSIGN_OR_RETURN(auto s, Str(a[0]));
                                    return Value(f(s));
                                  },
                                  1, 1};
  };

  // --- strings ---
  m["hello"] = {[](CallContext&, Args) -> R { return Value("Hello!"); }, 0, 0};
  m["upper"] = str1([](std::string_view s) { return MapRunes(s, Upper); });
  m["lower"] = str1([](std::string_view s) { return MapRunes(s, Lower); });
  m["trim"] = str1([](std::string_view s) { return TrimSpace(s); });
  m["title"] = str1([](std::string_view s) {
    auto rs = Runes(s);
    // True while the rune before is no word character, and at the start. The underscore counts as
    // part of a word, so "foo_bar baz-qux" becomes "Foo_bar Baz-Qux". Letters that are capitals
    // already are not lowered.
    bool sep = true;
    for (auto& r : rs) {
      bool is_sep = !(IsLetterOrDigit(r) || r == '_');
      if (sep && !is_sep) r = Upper(r);
      sep = is_sep;
    }
    return FromRunes(rs);
  });
  m["untitle"] = str1([](std::string_view s) {
    auto rs = Runes(s);
    // Just white space starts a word here, unlike in title: "Hello World-Wide" becomes "hello
    // world-Wide".
    bool start = true;
    for (auto& r : rs) {
      if (IsSpaceRune(r)) {
        start = true;
      } else if (start) {
        r = Lower(r);
        start = false;
      }
    }
    return FromRunes(rs);
  });
  m["swapcase"] = str1([](std::string_view s) {
    return MapRunes(s, [](char32_t r) {
      return IsUpper(r) ? Lower(r) : IsLower(r) ? Upper(r) : r;
    });
  });
  m["nospace"] = str1([](std::string_view s) {
    auto rs = Runes(s);
    rs.erase(std::remove_if(rs.begin(), rs.end(), IsSpaceRune), rs.end());
    return FromRunes(rs);
  });
  m["initials"] = str1([](std::string_view s) {
    auto rs = Runes(s);
    std::vector<char32_t> out;
    // Set at the start and after white space, so runs of blanks count once: "First  Try" gives
    // "FT".
    bool start = true;
    for (char32_t r : rs) {
      if (IsSpaceRune(r)) {
        start = true;
      } else if (start) {
        out.push_back(r);
        start = false;
      }
    }
    return FromRunes(out);
  });
  m["snakecase"] = str1([](std::string_view s) { return DelimitedCase(s, '_'); });
  m["kebabcase"] = str1([](std::string_view s) { return DelimitedCase(s, '-'); });
  m["camelcase"] = str1([](std::string_view s) { return CamelCase(s); });
  m["shuffle"] = {[](CallContext&, Args a) -> R {
                    KLEV_ASSIGN_OR_RETURN(auto s, Str(a[0]));
                    auto rs = Runes(s);
                    // Fisher-Yates: from the end down, each place swaps with a random place at or
                    // before it, itself included. The loop stops at two, as a single rune has
                    // nowhere to go.
                    for (size_t i = rs.size(); i > 1; --i) {
                      uint32_t x;
                      KLEV_TRY(RandomBytes(&x, sizeof x));
                      std::swap(rs[i - 1], rs[x % i]);
                    }
                    return Value(FromRunes(rs));
                  },
                  1, 1};
  m["abbrev"] = {[](CallContext&, Args a) -> R {
                   KLEV_ASSIGN_OR_RETURN(int64_t w, Int(a[0]));
                   KLEV_ASSIGN_OR_RETURN(auto s, Str(a[1]));
                   // Below 4 there is no room for a character and the three dots, so the text is
                   // returned whole. This also keeps width - 3 in Abbreviate from wrapping.
                   if (w < 4) return Value(s);
                   return Value(Abbreviate(s, static_cast<size_t>(w)));
                 },
                 2, 2};
  m["abbrevboth"] = {[](CallContext&, Args a) -> R {
                       KLEV_ASSIGN_OR_RETURN(int64_t l, Int(a[0]));
                       KLEV_ASSIGN_OR_RETURN(int64_t r, Int(a[1]));
                       KLEV_ASSIGN_OR_RETURN(auto s, Str(a[2]));
                       // Dots on both sides need six bytes and at least one of text, hence 7 once
                       // an offset is given. Without an offset 4 is enough, as in abbrev.
                       // AbbreviateFull counts on these limits.
                       if (r < 4 || (l > 0 && r < 7)) return Value(s);
                       return Value(AbbreviateFull(s, l, r));
                     },
                     3, 3};
  m["trunc"] = {[](CallContext&, Args a) -> R {
                  KLEV_ASSIGN_OR_RETURN(int64_t c, Int(a[0]));
                  KLEV_ASSIGN_OR_RETURN(auto s, Str(a[1]));
                  int64_t n = static_cast<int64_t>(s.size());
                  // A negative count keeps the end of the text: -5 on "hello world" has n = 11 and
                  // takes everything from 6, "world". If the count covers the whole text or more,
                  // neither branch applies and the text is returned unchanged. Counts are in
                  // bytes.
                  if (c < 0 && n + c > 0) return Value(s.substr(n + c));
                  if (c >= 0 && n > c) return Value(s.substr(0, c));
                  return Value(s);
                },
                2, 2};
  m["substr"] = {[](CallContext&, Args a) -> R {
                   KLEV_ASSIGN_OR_RETURN(int64_t start, Int(a[0]));
                   KLEV_ASSIGN_OR_RETURN(int64_t end, Int(a[1]));
                   KLEV_ASSIGN_OR_RETURN(auto s, Str(a[2]));
                   int64_t n = static_cast<int64_t>(s.size());
                   // A negative start means from the beginning, and then the end must lie within
                   // the text. A negative end, or one past the text, means up to the end, provided
                   // start is not negative. So (1, -1) on "hello" gives "ello".
                   if (start < 0) {
                     if (end < 0 || end > n)
                       return base::Errorf("slice bounds out of range [:%d] with length %d", end,
                                           n);
                     return Value(s.substr(0, end));
                   }
                   if (end < 0 || end > n) {
                     // start may equal n, which gives empty text. Beyond that substr would throw,
                     // so an error is returned first.
                     if (start > n)
                       return base::Errorf("slice bounds out of range [%d:%d]", start, n);
                     return Value(s.substr(start));
                   }
                   // With end below start the difference would be negative and, as an unsigned
                   // count, would take the rest of the text.
                   if (start > end)
                     return base::Errorf("slice bounds out of range [%d:%d]", start, end);
                   return Value(s.substr(start, end - start));
                 },
                 3, 3};
  m["repeat"] = {
      [](CallContext& ctx, Args a) -> R {
        KLEV_ASSIGN_OR_RETURN(int64_t c, Int(a[0]));
        KLEV_ASSIGN_OR_RETURN(auto s, Str(a[1]));
        if (c < 0) return base::New("strings: negative Repeat count");
        // The size is checked before anything is built. The count is capped for the product, so
        // that a huge count does not overflow the multiplication and slip past as a small number.
        // Empty text skips both the check and the loop, whatever the count.
        if (!s.empty())
          KLEV_TRY(ctx.CheckSize(s.size() * static_cast<size_t>(std::min<int64_t>(c, INT32_MAX))));
        std::string out;
        for (int64_t i = 0; i < c && !s.empty(); ++i) out += s;
        return Value(out);
      },
      2, 2};
  // The characters to cut come first and the text last, the order that most functions here with a
  // text subject follow.
  auto trim2 = [](bool l, bool r) {
    return texttemplate::Function{[l, r](CallContext&, Args a) -> R {
                                    KLEV_ASSIGN_OR_RETURN(auto cut, Str(a[0]));
                                    KLEV_ASSIGN_OR_RETURN(auto s, Str(a[1]));
                                    return Value(Trim(s, cut, l, r));
                                  },
                                  2, 2};
  };
  m["trimall"] = trim2(true, true);
  m["trimAll"] = trim2(true, true);
  m["trimPrefix"] = {[](CallContext&, Args a) -> R {
                       KLEV_ASSIGN_OR_RETURN(auto p, Str(a[0]));
                       KLEV_ASSIGN_OR_RETURN(auto s, Str(a[1]));
                       // No length test is needed, since compare shortens its range to what s
                       // holds and a shorter s then differs from p. One occurrence of the prefix
                       // is removed, not several.
                       if (s.compare(0, p.size(), p) == 0) s.erase(0, p.size());
                       return Value(s);
                     },
                     2, 2};
  m["trimSuffix"] = {[](CallContext&, Args a) -> R {
                       KLEV_ASSIGN_OR_RETURN(auto p, Str(a[0]));
                       KLEV_ASSIGN_OR_RETURN(auto s, Str(a[1]));
                       // The length test must come first here, because s.size() - p.size() would
                       // wrap for a suffix longer than the text.
                       if (s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0)
                         s.erase(s.size() - p.size());
                       return Value(s);
                     },
                     2, 2};
  // The template passes the part to look for first and the text second; f receives them the other
  // way round, text first.
  auto test2 = [](bool (*f)(const std::string&, const std::string&)) {
    return texttemplate::Function{[f](CallContext&, Args a) -> R {
                                    KLEV_ASSIGN_OR_RETURN(auto x, Str(a[0]));
                                    KLEV_ASSIGN_OR_RETURN(auto s, Str(a[1]));
                                    return Value(f(s, x));
                                  },
                                  2, 2};
  };
  m["contains"] = test2(
      [](const std::string& s, const std::string& x) { return s.find(x) != std::string::npos; });
  m["hasPrefix"] = test2(
      [](const std::string& s, const std::string& x) { return s.compare(0, x.size(), x) == 0; });
  m["hasSuffix"] = test2([](const std::string& s, const std::string& x) {
    return s.size() >= x.size() && s.compare(s.size() - x.size(), x.size(), x) == 0;
  });
  m["quote"] = {[](CallContext&, Args a) -> R {
                  std::string out;
                  bool first = true;
                  for (const auto& v : a) {
                    if (v.IsNull()) continue;
                    // A flag decides about the blank, not whether out is empty. Nulls leave no
                    // gap, yet an empty text still takes its place: cat with "" and "a" gives "
                    // a".
                    if (!first) out += ' ';
                    first = false;
                    out += base::Quote(StrVal(v));
                  }
                  return Value(out);
                },
                0, -1};
  m["squote"] = {[](CallContext&, Args a) -> R {
                   std::string out;
                   bool first = true;
                   for (const auto& v : a) {
                     if (v.IsNull()) continue;
                     if (!first) out += ' ';
                     first = false;
                     out += "'" + StrVal(v) + "'";
                   }
                   return Value(out);
                 },
                 0, -1};
  m["cat"] = {[](CallContext&, Args a) -> R {
                std::string out;
                bool first = true;
                for (const auto& v : a) {
                  if (v.IsNull()) continue;
                  if (!first) out += ' ';
                  first = false;
                  out += StrVal(v);
                }
                return Value(out);
              },
              0, -1};
  auto indent = [](bool nl) {
    return texttemplate::Function{
        [nl](CallContext& ctx, Args a) -> R {
          KLEV_ASSIGN_OR_RETURN(int64_t n, Int(a[0]));
          KLEV_ASSIGN_OR_RETURN(auto s, Str(a[1]));
          if (n < 0) return base::New("strings: negative Repeat count");
          // The padding is checked before it is allocated. The result is checked again below, as
          // the padding repeats for each line and can grow far beyond n.
          KLEV_TRY(ctx.CheckSize(static_cast<size_t>(std::min<int64_t>(n, INT32_MAX))));
          std::string pad(static_cast<size_t>(n), ' ');
          // The first line gets its padding from the front and the others through the replaced
          // line breaks: "a\nb" with 2 gives "  a\n  b". Empty lines are padded too. nindent puts
          // a line break before all of it.
          std::string out = pad + ReplaceAll(s, "\n", "\n" + pad);
          KLEV_TRY(ctx.CheckSize(out.size()));
          return Value(nl ? "\n" + out : out);
        },
        2, 2};
  };
  m["indent"] = indent(false);
  m["nindent"] = indent(true);
  m["replace"] = {[](CallContext& ctx, Args a) -> R {
                    KLEV_ASSIGN_OR_RETURN(auto from, Str(a[0]));
                    KLEV_ASSIGN_OR_RETURN(auto to, Str(a[1]));
                    KLEV_ASSIGN_OR_RETURN(auto s, Str(a[2]));
                    std::string out = ReplaceAll(s, from, to);
                    // Checked on the finished text, since the size depends on how many matches
                    // there were.
                    KLEV_TRY(ctx.CheckSize(out.size()));
                    return Value(out);
                  },
                  3, 3};
  m["plural"] = {[](CallContext&, Args a) -> R {
                   KLEV_ASSIGN_OR_RETURN(auto one, Str(a[0]));
                   KLEV_ASSIGN_OR_RETURN(auto many, Str(a[1]));
                   KLEV_ASSIGN_OR_RETURN(int64_t n, Int(a[2]));
                   // Any count other than 1 takes the plural, 0 and negative numbers included.
                   return Value(n == 1 ? one : many);
                 },
                 3, 3};
  m["wrap"] = {[](CallContext&, Args a) -> R {
                 KLEV_ASSIGN_OR_RETURN(int64_t w, Int(a[0]));
                 KLEV_ASSIGN_OR_RETURN(auto s, Str(a[1]));
                 // Leaves words longer than the width whole, while wrapWith below cuts them and
                 // lets the caller choose the line break.
                 return Value(WrapCustom(s, w, "\n", false));
               },
               2, 2};
  m["wrapWith"] = {[](CallContext&, Args a) -> R {
                     KLEV_ASSIGN_OR_RETURN(int64_t w, Int(a[0]));
                     KLEV_ASSIGN_OR_RETURN(auto sep, Str(a[1]));
                     KLEV_ASSIGN_OR_RETURN(auto s, Str(a[2]));
                     return Value(WrapCustom(s, w, sep, true));
                   },
                   3, 3};
  m["toString"] = {[](CallContext&, Args a) -> R { return Value(StrVal(a[0])); }, 1, 1};
  // Takes the OpenSSL getter itself, not its result, and calls it when the template runs.
  auto digest = [](const EVP_MD* (*md)()) {
    return texttemplate::Function{[md](CallContext&, Args a) -> R {
                                    KLEV_ASSIGN_OR_RETURN(auto s, Str(a[0]));
                                    KLEV_ASSIGN_OR_RETURN(auto d, Digest(md(), s));
                                    return Value(d);
                                  },
                                  1, 1};
  };
  m["sha1sum"] = digest(EVP_sha1);
  m["sha256sum"] = digest(EVP_sha256);
  m["adler32sum"] = {[](CallContext&, Args a) -> R {
                       KLEV_ASSIGN_OR_RETURN(auto s, Str(a[0]));
                       // Adler-32: x is one plus the sum of the bytes and y the sum of all values
                       // of x, both modulo 65521. As both stay below 2^16 they fit side by side in
                       // 32 bits. For "a" (97) both are 98, so the result is 98 * 65536 + 98 =
                       // 6422626, written in decimal. Empty text gives 1.
                       uint32_t x = 1, y = 0;
                       for (unsigned char c : s) {
                         x = (x + c) % 65521;
                         y = (y + x) % 65521;
                       }
                       return Value(std::to_string((y << 16) | x));
                     },
                     1, 1};
  auto rand_str = [](std::string alphabet) {
    return texttemplate::Function{[alphabet](CallContext& ctx, Args a) -> R {
                                    KLEV_ASSIGN_OR_RETURN(int64_t n, Int(a[0]));
                                    KLEV_ASSIGN_OR_RETURN(auto s, RandomString(ctx, n, alphabet));
                                    return Value(s);
                                  },
                                  1, 1};
  };
  const std::string upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ", lower = "abcdefghijklmnopqrstuvwxyz",
                    digits = "0123456789";
  std::string ascii;
  // The 95 printable ASCII characters, from the blank to the tilde.
  for (char c = ' '; c <= '~'; ++c) ascii += c;
  m["randAlphaNum"] = rand_str(upper + lower + digits);
  m["randAlpha"] = rand_str(upper + lower);
  m["randNumeric"] = rand_str(digits);
  m["randAscii"] = rand_str(ascii);
  m["randBytes"] = {[](CallContext& ctx, Args a) -> R {
                      KLEV_ASSIGN_OR_RETURN(int64_t n, Int(a[0]));
                      if (n < 0) return base::New("count must be zero or more");
                      // The limit applies to the number of random bytes; the Base64 text returned
                      // is about a third longer.
                      KLEV_TRY(ctx.CheckSize(static_cast<size_t>(n)));
                      std::string b(static_cast<size_t>(n), '\0');
                      KLEV_TRY(RandomBytes(b.data(), b.size()));
                      return Value(Base64Encode(b));
                    },
                    1, 1};
  m["encryptAES"] = {[](CallContext&, Args a) -> R {
                       KLEV_ASSIGN_OR_RETURN(auto pw, Str(a[0]));
                       KLEV_ASSIGN_OR_RETURN(auto text, Str(a[1]));
                       KLEV_ASSIGN_OR_RETURN(auto out, EncryptAES(pw, text));
                       return Value(out);
                     },
                     2, 2};
  m["decryptAES"] = {[](CallContext&, Args a) -> R {
                       KLEV_ASSIGN_OR_RETURN(auto pw, Str(a[0]));
                       KLEV_ASSIGN_OR_RETURN(auto text, Str(a[1]));
                       KLEV_ASSIGN_OR_RETURN(auto out, DecryptAES(pw, text));
                       return Value(out);
                     },
                     2, 2};
  m["uuidv4"] = {[](CallContext&, Args) -> R {
                   unsigned char b[16];
                   KLEV_TRY(RandomBytes(b, sizeof b));
                   // RFC 4122 layout: the high half of byte 6 is the version, 4, and the top two
                   // bits of byte 8 are the variant, binary 10. The other 122 bits stay random.
                   b[6] = (b[6] & 0x0f) | 0x40;
                   b[8] = (b[8] & 0x3f) | 0x80;
                   return Value(base::UUIDString(b));
                 },
                 0, 0};

  // --- conversions and sequences ---
  m["atoi"] = {[](CallContext&, Args a) -> R {
                 KLEV_ASSIGN_OR_RETURN(auto s, Str(a[0]));
                 char* end = nullptr;
                 errno = 0;
                 long long x = std::strtoll(s.c_str(), &end, 10);
                 // Unlike strtoll, leading white space is refused, so " 5" gives 0. The same goes
                 // for empty text, trailing characters and numbers out of range. The test for
                 // empty text comes first in the chain, ahead of the read of s[0].
                 if (s.empty() || *end != '\0' || errno == ERANGE ||
                     std::isspace(static_cast<unsigned char>(s[0])))
                   x = 0;
                 return Value(static_cast<int64_t>(x));
               },
               1, 1};
  m["int64"] = {[](CallContext&, Args a) -> R { return Value(CastInt64(a[0])); }, 1, 1};
  m["int"] = {[](CallContext&, Args a) -> R { return Value(CastInt64(a[0])); }, 1, 1};
  m["float64"] = {[](CallContext&, Args a) -> R { return Value(CastFloat64(a[0])); }, 1, 1};
  m["toDecimal"] = {[](CallContext&, Args a) -> R {
                      std::string s = StrVal(a[0]);
                      char* end = nullptr;
                      errno = 0;
                      // Reads the digits as octal, as in file modes: "777" gives 511. A digit of 8
                      // or 9 ends the number early and so makes the result 0.
                      long long x = std::strtoll(s.c_str(), &end, 8);
                      if (s.empty() || *end != '\0' || errno == ERANGE) x = 0;
                      return Value(static_cast<int64_t>(x));
                    },
                    1, 1};
  m["split"] = {[](CallContext&, Args a) -> R {
                  KLEV_ASSIGN_OR_RETURN(auto sep, Str(a[0]));
                  KLEV_ASSIGN_OR_RETURN(auto s, Str(a[1]));
                  return SplitMap(Split(s, sep));
                },
                2, 2};
  m["splitn"] = {[](CallContext&, Args a) -> R {
                   KLEV_ASSIGN_OR_RETURN(auto sep, Str(a[0]));
                   KLEV_ASSIGN_OR_RETURN(int64_t n, Int(a[1]));
                   KLEV_ASSIGN_OR_RETURN(auto s, Str(a[2]));
                   return SplitMap(Split(s, sep, n));
                 },
                 3, 3};
  m["splitList"] = {[](CallContext&, Args a) -> R {
                      KLEV_ASSIGN_OR_RETURN(auto sep, Str(a[0]));
                      KLEV_ASSIGN_OR_RETURN(auto s, Str(a[1]));
                      return StringList(Split(s, sep));
                    },
                    2, 2};
  m["toStrings"] = {[](CallContext&, Args a) -> R { return StringList(StrSlice(a[0])); }, 1, 1};
  m["join"] = {[](CallContext&, Args a) -> R {
                 KLEV_ASSIGN_OR_RETURN(auto sep, Str(a[0]));
                 std::string out;
                 // Nulls in the list are already gone here, so they leave no doubled separator.
                 auto parts = StrSlice(a[1]);
                 for (size_t i = 0; i < parts.size(); ++i) {
                   if (i) out += sep;
                   out += parts[i];
                 }
                 return Value(out);
               },
               2, 2};
  m["sortAlpha"] = {[](CallContext&, Args a) -> R {
                      auto parts = StrSlice(a[0]);
                      if (!a[0].IsList() && !a[0].IsNull()) parts = {StrVal(a[0])};
                      // Sorts by byte value, so capitals come before lower-case letters: "b", "A",
                      // "a" gives "A", "a", "b". Numbers are sorted as text, with "10" before "9".
                      std::sort(parts.begin(), parts.end());
                      return StringList(parts);
                    },
                    1, 1};
  // Lists the numbers from start up to, but not including, stop. A step of zero, or one that leads
  // away from stop, gives an empty list. until and seq build on it.
  auto until_step = [](CallContext& ctx, int64_t start, int64_t stop, int64_t step) -> R {
    List l;
    if (step == 0) return Value(std::move(l));
    if ((step > 0 && start >= stop) || (step < 0 && start <= stop)) return Value(std::move(l));
    // The length is worked out in floating point, where stop - start cannot overflow, and is
    // checked before the list grows. The cap of 1e18 keeps the conversion to size_t within range.
    long double count = (static_cast<long double>(stop) - start) / step;
    KLEV_TRY(ctx.CheckSize(static_cast<size_t>(std::min<long double>(count + 1, 1e18L))));
    if (step > 0) {
      for (int64_t i = start; i < stop; i += step) {
        l.emplace_back(i);
        // Leaves the loop when the next step would reach or pass stop, before i += step is carried
        // out. Near INT64_MAX that addition would overflow. From 0 to 10 by 3 it stops at 9, as 10
        // - 9 is at most 3.
        if (stop - i <= step) break;
      }
    } else {
      for (int64_t i = start; i > stop; i += step) {
        l.emplace_back(i);
        if (i - stop <= -step) break;
      }
    }
    return Value(std::move(l));
  };
  m["until"] = {[until_step](CallContext& ctx, Args a) -> R {
                  KLEV_ASSIGN_OR_RETURN(int64_t n, Int(a[0]));
                  // A negative number counts down, so -3 gives 0, -1, -2.
                  return until_step(ctx, 0, n, n >= 0 ? 1 : -1);
                },
                1, 1};
  m["untilStep"] = {[until_step](CallContext& ctx, Args a) -> R {
                      KLEV_ASSIGN_OR_RETURN(int64_t start, Int(a[0]));
                      KLEV_ASSIGN_OR_RETURN(int64_t stop, Int(a[1]));
                      KLEV_ASSIGN_OR_RETURN(int64_t step, Int(a[2]));
                      return until_step(ctx, start, stop, step);
                    },
                    3, 3};
  m["seq"] = {[until_step](CallContext& ctx, Args a) -> R {
                std::vector<int64_t> p;
                for (const auto& v : a) {
                  KLEV_ASSIGN_OR_RETURN(int64_t x, Int(v));
                  p.push_back(x);
                }
                int64_t start = 1, end = 0, step = 1;
                switch (p.size()) {
                  case 0:
                    return Value("");
                  case 1:
                    end = p[0];
                    // With one number the sequence starts at 1 and runs down if the end lies below
                    // that: 3 gives "1 2 3" and 0 gives "1 0".
                    if (end < 1) step = -1;
                    break;
                  case 2:
                    start = p[0];
                    end = p[1];
                    step = start <= end ? 1 : -1;
                    break;
                  case 3:
                    start = p[0];
                    // With three numbers the step stands in the middle, so 0 2 5 gives "0 2 4". A
                    // step that leads away from the end gives empty text, as does a step of zero,
                    // through until_step.
                    step = p[1];
                    end = p[2];
                    if ((end < start && step > 0) || (end > start && step < 0)) return Value("");
                    break;
                  default:
                    return Value("");
                }
                // Inclusive of the end, like the seq command.
                int64_t stop = step > 0 ? end + 1 : end - 1;
                KLEV_ASSIGN_OR_RETURN(Value l, until_step(ctx, start, stop, step));
                std::string out;
                for (const auto& v : l.AsList()) {
                  if (!out.empty()) out += ' ';
                  out += std::to_string(v.AsInt());
                }
                return Value(out);
              },
              0, -1};

  // --- arithmetic ---
  // Integer arithmetic is two's complement: sums and products wrap around,
  // and the one quotient that does not fit (INT64_MIN / -1) is INT64_MIN.
  m["add1"] = {[](CallContext&, Args a) -> R { return Value(WrapAdd(CastInt64(a[0]), 1)); }, 1,
               1};
  m["add"] = {[](CallContext&, Args a) -> R {
                int64_t s = 0;
                for (const auto& v : a) s = WrapAdd(s, CastInt64(v));
                return Value(s);
              },
              0, -1};
  m["sub"] = {[](CallContext&, Args a) -> R {
                return Value(WrapSub(CastInt64(a[0]), CastInt64(a[1])));
              },
              2, 2};
  m["div"] = {[](CallContext&, Args a) -> R {
                int64_t n = CastInt64(a[0]), d = CastInt64(a[1]);
                if (d == 0) return base::New("runtime error: integer divide by zero");
                // Division by -1 is done as a wrapping negation, since INT64_MIN / -1 overflows in
                // C++ and can trap.
                if (d == -1) return Value(WrapSub(0, n));
                return Value(n / d);
              },
              2, 2};
  m["mod"] = {[](CallContext&, Args a) -> R {
                int64_t n = CastInt64(a[0]), d = CastInt64(a[1]);
                if (d == 0) return base::New("runtime error: integer divide by zero");
                // The remainder by -1 is 0 for every n, but INT64_MIN % -1 is undefined in C++
                // just as the quotient is, so it is not computed.
                if (d == -1) return Value(int64_t{0});
                return Value(n % d);
              },
              2, 2};
  m["mul"] = {[](CallContext&, Args a) -> R {
                int64_t p = CastInt64(a[0]);
                for (size_t i = 1; i < a.size(); ++i) p = WrapMul(p, CastInt64(a[i]));
                return Value(p);
              },
              1, -1};
  // Compares as integers: fractions are cut off before the comparison, so the max of 1.2 and 2.9
  // is 2.
  auto extreme = [](bool max) {
    return texttemplate::Function{[max](CallContext&, Args a) -> R {
                                    int64_t x = CastInt64(a[0]);
                                    for (size_t i = 1; i < a.size(); ++i) {
                                      int64_t y = CastInt64(a[i]);
                                      x = max ? std::max(x, y) : std::min(x, y);
                                    }
                                    return Value(x);
                                  },
                                  1, -1};
  };
  m["max"] = extreme(true);
  m["biggest"] = extreme(true);
  m["min"] = extreme(false);
  m["randInt"] = {[](CallContext&, Args a) -> R {
                    KLEV_ASSIGN_OR_RETURN(int64_t lo, Int(a[0]));
                    KLEV_ASSIGN_OR_RETURN(int64_t hi, Int(a[1]));
                    if (hi <= lo) return base::New("invalid argument to Intn");
                    // Upper bound exclusive: 1 and 4 give 1, 2 or 3. The span is taken in unsigned
                    // arithmetic, as hi - lo can exceed INT64_MAX, and the sum below wraps back
                    // into the signed range the same way.
                    uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo), x;
                    KLEV_TRY(RandomBytes(&x, sizeof x));
                    return Value(static_cast<int64_t>(static_cast<uint64_t>(lo) + x % span));
                  },
                  2, 2};
  m["ceil"] = {[](CallContext&, Args a) -> R { return Value(std::ceil(CastFloat64(a[0]))); }, 1, 1};
  m["floor"] = {[](CallContext&, Args a) -> R { return Value(std::floor(CastFloat64(a[0]))); }, 1,
                1};
  m["round"] = {[](CallContext&, Args a) -> R {
                  KLEV_ASSIGN_OR_RETURN(int64_t places, Int(a[1]));
                  // The fraction from which a digit is rounded up, which the optional third
                  // argument replaces. It must be a float; an integer such as 1 is a type error.
                  double on = 0.5;
                  if (a.size() > 2) {
                    if (a[2].kind() != Kind::kFloat) return WrongType(a[2], "float64");
                    on = a[2].AsFloat();
                  }
                  double pow = std::pow(10.0, static_cast<double>(places));
                  // Shifts the wanted places in front of the decimal point, rounds there and
                  // shifts back. 2.75 to one place becomes 27.5, its fraction 0.5 reaches the
                  // threshold, and 28 gives 2.8.
                  double digit = pow * CastFloat64(a[0]);
                  double ip;
                  double frac = std::modf(digit, &ip);
                  double r = frac >= on ? std::ceil(digit) : std::floor(digit);
                  return Value(r / pow);
                },
                2, 3};

  // --- defaults and JSON ---
  m["default"] = {[](CallContext&, Args a) -> R {
                    // The fallback comes first and the value second. An empty value such as 0, ""
                    // or false counts as not set, and with no value at all the fallback is
                    // returned too.
                    if (a.size() < 2 || !a[1].Truth()) return a[0];
                    return a[1];
                  },
                  1, -1};
  m["empty"] = {[](CallContext&, Args a) -> R { return Value(!a[0].Truth()); }, 1, 1};
  m["coalesce"] = {[](CallContext&, Args a) -> R {
                     // Returns the first argument that is not empty, or nil if there is none.
                     for (const auto& v : a)
                       if (v.Truth()) return v;
                     return Value(texttemplate::Nil{});
                   },
                   0, -1};
  auto compact = [](bool must) {
    return texttemplate::Function{[must](CallContext&, Args a) -> R {
                                    auto l = ListOf(a[0], "compact");
                                    if (!l.ok()) {
                                      if (must) return l.error();
                                      return base::Errorf("Cannot compact on type %s",
                                                          a[0].TypeName());
                                    }
                                    List out;
                                    // Drops all empty values, not just nulls, so zeros, false and
                                    // empty texts go as well.
                                    for (const auto& v : l->AsList())
                                      if (v.Truth()) out.push_back(v);
                                    return Value(std::move(out));
                                  },
                                  1, 1};
  };
  m["compact"] = compact(false);
  m["mustCompact"] = compact(true);
  m["ternary"] = {[](CallContext&, Args a) -> R {
                    // The condition comes last and has to be a real boolean; it is not judged by
                    // its truth as in default.
                    if (a[2].kind() != Kind::kBool) return WrongType(a[2], "bool");
                    return a[2].AsBool() ? a[0] : a[1];
                  },
                  3, 3};
  m["fromJson"] = {[](CallContext&, Args a) -> R {
                     KLEV_ASSIGN_OR_RETURN(auto s, Str(a[0]));
                     auto v = texttemplate::ParseJSON(s);
                     // Text that is not valid JSON becomes nil and the template goes on, while
                     // mustFromJson returns the error. An argument that Str refuses is an error in
                     // both.
                     if (!v.ok()) return Value(texttemplate::Nil{});
                     return *v;
                   },
                   1, 1};
  m["mustFromJson"] = {[](CallContext&, Args a) -> R {
                         KLEV_ASSIGN_OR_RETURN(auto s, Str(a[0]));
                         return texttemplate::ParseJSON(s);
                       },
                       1, 1};
  // The indent is captured as a view, which holds because the calls below pass string literals.
  // Without must, a value that cannot be written gives empty text instead of an error.
  auto to_json = [](std::string_view indent, bool html, bool must) {
    return texttemplate::Function{[indent, html, must](CallContext&, Args a) -> R {
                                    auto r = ToJSONValue(a[0], indent, html);
                                    if (!r.ok() && !must) return Value("");
                                    return r;
                                  },
                                  1, 1};
  };
  m["toJson"] = to_json("", true, false);
  m["mustToJson"] = to_json("", true, true);
  m["toPrettyJson"] = to_json("  ", true, false);
  m["mustToPrettyJson"] = to_json("  ", true, true);
  m["toRawJson"] = to_json("", false, false);
  m["mustToRawJson"] = to_json("", false, true);
  m["deepCopy"] = {[](CallContext& ctx, Args a) -> R {
                     // Checked first, because DeepCopy recurses without a limit of its own.
                     KLEV_TRY(ctx.CheckValue(a[0]));
                     return DeepCopy(a[0]);
                   },
                   1, 1};
  m["mustDeepCopy"] = {[](CallContext& ctx, Args a) -> R {
                         KLEV_TRY(ctx.CheckValue(a[0]));
                         if (a[0].IsNull()) return base::New("copy: Must not be nil");
                         return DeepCopy(a[0]);
                       },
                       1, 1};

  // --- types ---
  m["typeOf"] = {[](CallContext&, Args a) -> R { return Value(a[0].TypeName()); }, 1, 1};
  m["typeIs"] = {[](CallContext&, Args a) -> R {
                   KLEV_ASSIGN_OR_RETURN(auto t, Str(a[0]));
                   return Value(t == a[1].TypeName());
                 },
                 2, 2};
  m["typeIsLike"] = {[](CallContext&, Args a) -> R {
                       KLEV_ASSIGN_OR_RETURN(auto t, Str(a[0]));
                       std::string n = a[1].TypeName();
                       // Also accepts a pointer to the named type, whose name has a leading "*".
                       return Value(t == n || "*" + t == n);
                     },
                     2, 2};
  m["kindOf"] = {[](CallContext&, Args a) -> R { return Value(a[0].KindName()); }, 1, 1};
  m["kindIs"] = {[](CallContext&, Args a) -> R {
                   KLEV_ASSIGN_OR_RETURN(auto t, Str(a[0]));
                   return Value(t == a[1].KindName());
                 },
                 2, 2};
  m["deepEqual"] = {[](CallContext& ctx, Args a) -> R {
                      // Both sides are checked before the comparison, which has to walk through
                      // all their levels.
                      KLEV_TRY(ctx.CheckValue(a[0]));
                      KLEV_TRY(ctx.CheckValue(a[1]));
                      return Value(DeepEqual(a[0], a[1]));
                    },
                    2, 2};

  // --- paths ---
  m["base"] = str1([](std::string_view s) { return BasePath(std::string(s)); });
  m["dir"] = str1([](std::string_view s) { return DirPath(s); });
  m["clean"] = str1([](std::string_view s) { return CleanPath(s); });
  m["ext"] = str1([](std::string_view s) { return ExtPath(s); });
  m["isAbs"] = {[](CallContext&, Args a) -> R {
                  KLEV_ASSIGN_OR_RETURN(auto s, Str(a[0]));
                  return Value(!s.empty() && s[0] == '/');
                },
                1, 1};

  // --- encodings ---
  m["b64enc"] = str1([](std::string_view s) { return Base64Encode(s); });
  // Failure is not an error to the template here: the message takes the place of the decoded text.
  // b32dec does the same.
  m["b64dec"] = str1([](std::string_view s) {
    auto d = Base64Decode(s);
    return d.ok() ? *d : d.error().Message();
  });
  m["b32enc"] = str1([](std::string_view s) { return Base32Encode(s); });
  m["b32dec"] = str1([](std::string_view s) {
    auto d = Base32Decode(s);
    return d.ok() ? *d : d.error().Message();
  });

  // --- dictionaries ---
  m["dict"] = {[](CallContext& ctx, Args a) -> R {
                 Value d = Value::MakeMap();
                 // Arguments are taken in pairs of key and value. Keys of any type are turned into
                 // text, and a last key without a value gets "".
                 for (size_t i = 0; i < a.size(); i += 2) {
                   std::string k = StrVal(a[i]);
                   d.Set(std::move(k), i + 1 < a.size() ? a[i + 1] : Value(""));
                 }
                 KLEV_TRY(ctx.CheckValue(d));
                 return d;
               },
               0, -1};
  // Admits maps and gives a type error for the rest. set, unset and merge depend on the Value it
  // returns referring to the same map as the argument, as they change the map through it.
  auto map_arg = [](const Value& v) -> base::Result<Value> {
    if (v.IsMap()) return v;
    return WrongType(v, "map[string]interface {}");
  };
  m["get"] = {[map_arg](CallContext&, Args a) -> R {
                KLEV_ASSIGN_OR_RETURN(Value d, map_arg(a[0]));
                KLEV_ASSIGN_OR_RETURN(auto k, Str(a[1]));
                Value v = d.Get(k);
                // An absent key gives empty text, whereas a key that is there with a null value
                // returns that null.
                if (v.IsMissing()) return Value("");
                return v;
              },
              2, 2};
  m["set"] = {[map_arg](CallContext& ctx, Args a) -> R {
                KLEV_ASSIGN_OR_RETURN(Value d, map_arg(a[0]));
                KLEV_ASSIGN_OR_RETURN(auto k, Str(a[1]));
                // Checked before the map changes: a map must not come to
                // hold itself or nest without bound.
                KLEV_TRY(ctx.CheckValue(a[2]));
                if (Holds(a[2], &d.AsMap())) return base::New("a map cannot hold itself");
                // The map with the new entry, measured on a copy of its top.
                Value probe = Value::MakeMap();
                // Copies the top level of entries; the values below are not cloned. The probe
                // exists so that CheckValue can judge the result while the real map is still
                // untouched.
                probe.MutableMap().entries = d.AsMap().entries;
                probe.Set(k, a[2]);
                KLEV_TRY(ctx.CheckValue(probe));
                // Nothing can fail past this point, so the map is changed only after all checks
                // have passed. The same map is returned, which allows calls to be chained.
                d.Set(k, a[2]);
                return d;
              },
              3, 3};
  m["unset"] = {[map_arg](CallContext&, Args a) -> R {
                  KLEV_ASSIGN_OR_RETURN(Value d, map_arg(a[0]));
                  KLEV_ASSIGN_OR_RETURN(auto k, Str(a[1]));
                  auto& e = d.MutableMap().entries;
                  // An absent key is no error, and the map is then returned as it was.
                  if (auto it = e.find(k); it != e.end()) e.erase(it);
                  return d;
                },
                2, 2};
  m["hasKey"] = {[map_arg](CallContext&, Args a) -> R {
                   KLEV_ASSIGN_OR_RETURN(Value d, map_arg(a[0]));
                   KLEV_ASSIGN_OR_RETURN(auto k, Str(a[1]));
                   return Value(d.AsMap().entries.count(k) > 0);
                 },
                 2, 2};
  m["pluck"] = {[map_arg](CallContext& ctx, Args a) -> R {
                  KLEV_ASSIGN_OR_RETURN(auto k, Str(a[0]));
                  List out;
                  // Collects the value of one key from several maps in the order given. Maps
                  // without the key are passed over, so the result can be shorter than the number
                  // of maps.
                  for (size_t i = 1; i < a.size(); ++i) {
                    KLEV_ASSIGN_OR_RETURN(Value d, map_arg(a[i]));
                    auto& e = d.AsMap().entries;
                    if (auto it = e.find(k); it != e.end()) out.push_back(it->second);
                  }
                  Value l(std::move(out));
                  KLEV_TRY(ctx.CheckValue(l));
                  return l;
                },
                1, -1};
  m["keys"] = {[map_arg](CallContext&, Args a) -> R {
                 std::vector<std::string> out;
                 // Takes several maps and joins their keys; a key found in two maps appears twice.
                 for (const auto& v : a) {
                   KLEV_ASSIGN_OR_RETURN(Value d, map_arg(v));
                   for (const auto& [k, e] : d.AsMap().entries) out.push_back(k);
                 }
                 return StringList(out);
               },
               0, -1};
  m["values"] = {[map_arg](CallContext&, Args a) -> R {
                   KLEV_ASSIGN_OR_RETURN(Value d, map_arg(a[0]));
                   List out;
                   for (const auto& [k, e] : d.AsMap().entries) out.push_back(e);
                   return Value(std::move(out));
                 },
                 1, 1};
  // pick and omit are one loop: an entry is kept when its presence in names, 0 or 1, equals keep.
  // The result is a new map, and names that do not occur in the source are ignored.
  auto pick = [map_arg](bool keep) {
    return texttemplate::Function{[map_arg, keep](CallContext&, Args a) -> R {
                                    KLEV_ASSIGN_OR_RETURN(Value d, map_arg(a[0]));
                                    std::set<std::string> names;
                                    for (size_t i = 1; i < a.size(); ++i) {
                                      KLEV_ASSIGN_OR_RETURN(auto k, Str(a[i]));
                                      names.insert(k);
                                    }
                                    Value out = Value::MakeMap();
                                    for (const auto& [k, e] : d.AsMap().entries)
                                      if (names.count(k) == static_cast<size_t>(keep))
                                        out.Set(k, e);
                                    return out;
                                  },
                                  1, -1};
  };
  m["pick"] = pick(true);
  m["omit"] = pick(false);
  auto merge = [map_arg](bool overwrite) {
    return texttemplate::Function{[map_arg, overwrite](CallContext& ctx, Args a) -> R {
                                    KLEV_ASSIGN_OR_RETURN(Value dst, map_arg(a[0]));
                                    // All arguments are checked ahead of DeepCopy and MergeInto,
                                    // which recurse through them.
                                    for (const auto& v : a) KLEV_TRY(ctx.CheckValue(v));
                                    // Merged into a copy first, so that a merge
                                    // that nests too deep changes nothing.
                                    Value merged = DeepCopy(dst);
                                    // Sources are applied from left to right. Without overwrite
                                    // the first value that is not empty wins, so the destination
                                    // has priority; with overwrite the last one does.
                                    for (size_t i = 1; i < a.size(); ++i) {
                                      KLEV_ASSIGN_OR_RETURN(Value src, map_arg(a[i]));
                                      MergeInto(merged, src, overwrite);
                                    }
                                    KLEV_TRY(ctx.CheckValue(merged));
                                    // The entries are put into the existing map instead of
                                    // returning merged, so other holders of the destination see
                                    // the merge too.
                                    dst.MutableMap().entries = merged.AsMap().entries;
                                    return dst;
                                  },
                                  1, -1};
  };
  m["merge"] = merge(false);
  m["mustMerge"] = merge(false);
  m["mergeOverwrite"] = merge(true);
  m["mustMergeOverwrite"] = merge(true);

  // --- lists ---
  m["list"] = {[](CallContext& ctx, Args a) -> R {
                 Value l(List(a.begin(), a.end()));
                 KLEV_TRY(ctx.CheckValue(l));
                 return l;
               },
               0, -1};
  m["tuple"] = m["list"];
  // Wraps f as a list function: the first argument is turned into a list, and f gets that list and
  // the remaining arguments. min and max count the list itself. Arguments are checked before f
  // runs, as several of them compare values deeply, and the result is checked since it may nest
  // deeper than its parts.
  auto list_fn = [](const char* what, int min, int max, std::function<R(const List&, Args)> f) {
    return texttemplate::Function{[what, f](CallContext& ctx, Args a) -> R {
                                    KLEV_ASSIGN_OR_RETURN(Value l, ListOf(a[0], what));
                                    for (const auto& v : a) KLEV_TRY(ctx.CheckValue(v));
                                    KLEV_ASSIGN_OR_RETURN(Value out, f(l.AsList(), a.subspan(1)));
                                    KLEV_TRY(ctx.CheckValue(out));
                                    return out;
                                  },
                                  min, max};
  };
  // Registers the same behaviour under two names. It captures m by reference, which is fine
  // because it runs just within this function; the stored callables come from list_fn and hold no
  // such reference.
  auto both = [&](const char* name, const char* must, const char* what, int min, int max,
                  std::function<R(const List&, Args)> f) {
    m[name] = list_fn(what, min, max, f);
    m[must] = list_fn(what, min, max, f);
  };
  both("append", "mustAppend", "append", 2, 2, [](const List& l, Args a) -> R {
    // Builds a new list, so the one passed in does not grow. prepend does likewise.
    List out = l;
    out.push_back(a[0]);
    return Value(std::move(out));
  });
  m["push"] = m["append"];
  m["mustPush"] = m["append"];
  both("prepend", "mustPrepend", "prepend", 2, 2, [](const List& l, Args a) -> R {
    List out;
    out.reserve(l.size() + 1);
    out.push_back(a[0]);
    out.insert(out.end(), l.begin(), l.end());
    return Value(std::move(out));
  });
  both("first", "mustFirst", "find first", 1, 1, [](const List& l, Args) -> R {
    // An empty list gives nil, not an error, and guards front() as well. last, rest and initial
    // follow the same rule.
    if (l.empty()) return Value(texttemplate::Nil{});
    return l.front();
  });
  both("last", "mustLast", "find last", 1, 1, [](const List& l, Args) -> R {
    if (l.empty()) return Value(texttemplate::Nil{});
    return l.back();
  });
  both("rest", "mustRest", "find rest", 1, 1, [](const List& l, Args) -> R {
    if (l.empty()) return Value(texttemplate::Nil{});
    // A list of one element gives an empty list here, as opposed to the nil for an empty one.
    return Value(List(l.begin() + 1, l.end()));
  });
  both("initial", "mustInitial", "find initial", 1, 1, [](const List& l, Args) -> R {
    if (l.empty()) return Value(texttemplate::Nil{});
    return Value(List(l.begin(), l.end() - 1));
  });
  both("reverse", "mustReverse", "find reverse", 1, 1,
       [](const List& l, Args) -> R { return Value(List(l.rbegin(), l.rend())); });
  both("uniq", "mustUniq", "find uniq", 1, 1, [](const List& l, Args) -> R {
    List out;
    // Keeps the first of equal values and the order. Each value is compared with all those kept so
    // far, so the time grows with the square of the number of distinct values.
    for (const auto& v : l)
      if (!InList(out, v)) out.push_back(v);
    return Value(std::move(out));
  });
  both("without", "mustWithout", "find without", 1, -1, [](const List& l, Args a) -> R {
    List omit(a.begin(), a.end());
    List out;
    for (const auto& v : l)
      if (!InList(omit, v)) out.push_back(v);
    return Value(std::move(out));
  });
  auto has = [](bool must) {
    return texttemplate::Function{[must](CallContext& ctx, Args a) -> R {
                                    // The value to look for comes first and the list second. A
                                    // null list holds nothing and gives false, while another type
                                    // that is not a list is an error.
                                    if (a[1].IsNull()) return Value(false);
                                    KLEV_TRY(ctx.CheckValue(a[0]));
                                    KLEV_TRY(ctx.CheckValue(a[1]));
                                    auto l = ListOf(a[1], "find has");
                                    if (!l.ok()) {
                                      (void)must;
                                      return l.error();
                                    }
                                    return Value(InList(l->AsList(), a[0]));
                                  },
                                  2, 2};
  };
  m["has"] = has(false);
  m["mustHas"] = has(true);
  both("slice", "mustSlice", "slice", 1, 3, [](const List& l, Args a) -> R {
    // Both bounds are optional and default to the whole list; end is exclusive. The range is
    // tested before iterators are formed, since a bad one would be undefined behaviour: on five
    // elements 1 and 3 give the second and third.
    int64_t start = a.size() > 0 ? CastInt64(a[0]) : 0;
    int64_t end = a.size() > 1 ? CastInt64(a[1]) : static_cast<int64_t>(l.size());
    if (start < 0 || end < start || end > static_cast<int64_t>(l.size()))
      return base::Errorf("reflect: slice index out of range");
    return Value(List(l.begin() + start, l.begin() + end));
  });
  m["concat"] = {[](CallContext& ctx, Args a) -> R {
                   List out;
                   for (const auto& v : a) {
                     KLEV_ASSIGN_OR_RETURN(Value l, ListOf(v, "concat"));
                     out.insert(out.end(), l.AsList().begin(), l.AsList().end());
                     // Checked after each list, so a long run of arguments stops as soon as the
                     // total is too large.
                     KLEV_TRY(ctx.CheckSize(out.size()));
                   }
                   return Value(std::move(out));
                 },
                 0, -1};

  // --- regular expressions ---
  auto regex = [](bool must, std::function<R(const RE2&, Args)> f) {
    return [must, f](CallContext&, Args a) -> R {
      KLEV_ASSIGN_OR_RETURN(auto pattern, Str(a[0]));
      auto re = Compile(pattern);
      if (!re.ok()) {
        (void)must;
        return re.error();
      }
      return f(**re, a.subspan(1));
    };
  };
  // n counts the pattern too and serves as both minimum and maximum, so the number of arguments is
  // fixed.
  auto both_re = [&](const char* name, const char* must, int n,
                     std::function<R(const RE2&, Args)> f) {
    m[name] = {regex(false, f), n, n};
    m[must] = {regex(true, f), n, n};
  };
  both_re("regexMatch", "mustRegexMatch", 2, [](const RE2& re, Args a) -> R {
    KLEV_ASSIGN_OR_RETURN(auto s, Str(a[0]));
    // Looks for the pattern anywhere in the text; a full match needs "^" and "$" in the pattern.
    return Value(RE2::PartialMatch(s, re));
  });
  both_re("regexFind", "mustRegexFind", 2, [](const RE2& re, Args a) -> R {
    KLEV_ASSIGN_OR_RETURN(auto s, Str(a[0]));
    auto ms = AllMatches(re, s, 1);
    // No match gives empty text, which cannot be told from a match that is itself empty.
    if (ms.empty()) return Value("");
    return Value(s.substr(ms[0][0].first, ms[0][0].second - ms[0][0].first));
  });
  both_re("regexFindAll", "mustRegexFindAll", 3, [](const RE2& re, Args a) -> R {
    KLEV_ASSIGN_OR_RETURN(auto s, Str(a[0]));
    KLEV_ASSIGN_OR_RETURN(int64_t n, Int(a[1]));
    std::vector<std::string> out;
    // A limit of 0 gives an empty list and a negative one all matches.
    if (n == 0) return StringList(out);
    for (const auto& mm : AllMatches(re, s, n))
      out.push_back(s.substr(mm[0].first, mm[0].second - mm[0].first));
    return StringList(out);
  });
  both_re("regexReplaceAll", "mustRegexReplaceAll", 3, [](const RE2& re, Args a) -> R {
    KLEV_ASSIGN_OR_RETURN(auto s, Str(a[0]));
    KLEV_ASSIGN_OR_RETURN(auto repl, Str(a[1]));
    return Value(ReplaceRegex(re, s, repl, false));
  });
  both_re("regexReplaceAllLiteral", "mustRegexReplaceAllLiteral", 3,
          [](const RE2& re, Args a) -> R {
            KLEV_ASSIGN_OR_RETURN(auto s, Str(a[0]));
            KLEV_ASSIGN_OR_RETURN(auto repl, Str(a[1]));
            return Value(ReplaceRegex(re, s, repl, true));
          });
  both_re("regexSplit", "mustRegexSplit", 3, [](const RE2& re, Args a) -> R {
    KLEV_ASSIGN_OR_RETURN(auto s, Str(a[0]));
    KLEV_ASSIGN_OR_RETURN(int64_t n, Int(a[1]));
    std::vector<std::string> out;
    if (n == 0) return StringList(out);
    // Empty text split by a pattern that is not empty gives one empty part. With an empty pattern
    // it goes on and ends with no parts.
    if (!re.pattern().empty() && s.empty()) return StringList({""});
    size_t beg = 0, end = 0;
    for (const auto& mm : AllMatches(re, s, n)) {
      // Leaves room for the rest as the last part. "x,y,z" at "," with n = 2 takes "x", stops at
      // the second comma and appends "y,z".
      if (n > 0 && static_cast<int64_t>(out.size()) == n - 1) break;
      end = static_cast<size_t>(mm[0].first);
      // A match that ends at 0 is an empty one at the very start and would give an empty first
      // part, so it is passed over.
      if (mm[0].second != 0) out.push_back(s.substr(beg, end - beg));
      beg = static_cast<size_t>(mm[0].second);
    }
    // The rest is left out when the last match was an empty one at the end of the text. An empty
    // pattern on "ab" thus gives "a" and "b" with no empty part after them, while "x," split at
    // "," does end with an empty part.
    if (end != s.size()) out.push_back(s.substr(beg));
    return StringList(out);
  });

  // --- URLs ---
  m["urlParse"] = {[](CallContext&, Args a) -> R {
                     KLEV_ASSIGN_OR_RETURN(auto s, Str(a[0]));
                     return URLParse(s);
                   },
                   1, 1};
  m["urlJoin"] = {[map_arg](CallContext&, Args a) -> R {
                    KLEV_ASSIGN_OR_RETURN(Value d, map_arg(a[0]));
                    return Value(URLJoin(d));
                  },
                  1, 1};
}

}  // namespace internal
}  // namespace klev::templatefuncs

/*
 * Turns one-line key URIs into a map of settings and back into text. Parse takes the generic URL
 * apart and fills the map from the opaque part; the query stays raw and is decoded again on
 * lookup. The typed getters, Pin and Read build on Get, which tries the map before the query.
 * String goes the other way and writes the map back into the opaque part, which can lag behind the
 * map until then. Copies of a URI share one map without a lock; the mutex here guards just the
 * process-wide prompter that Pin may call.
 */
#include "crypto/kms/uri/uri.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include "base/file.h"
#include "base/fold.h"
#include "base/format.h"
#include "base/hex.h"
#include "base/percent.h"
#include "base/sync.h"
#include "base/utf8.h"
#include "crypto/internal/termutil/termutil.h"

namespace klev::uri {

namespace {

constexpr std::string_view kPinValue = "pin-value";

// The pieces are views into s, so its storage must outlive them. Empty pieces are kept: "a;;b"
// gives "a", "" and "b", and an empty s gives one empty piece, so the result is never empty.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// The pairs of the opaque part. A bad escape or too many pairs fail.
base::Result<ValueMap> ParseOpaqueValues(std::string_view opaque) {
  std::string text(opaque);
  // Counting before splitting bounds the work on a huge text. Empty pieces count too: 9999
  // separators pass, 10000 fail.
  size_t separators = 0;
  for (char& c : text) {
    if (c == ';') c = '&';
    if (c == '&') ++separators;
  }
  if (separators + 1 > kMaxPairs) return base::New("number of URL query parameters exceeded limit");
  ValueMap values;
  for (std::string_view piece : Split(text, '&')) {
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    // Without "=", eq is npos and the whole piece becomes the key, with an empty value.
    std::string_view raw_key = piece.substr(0, eq);
    std::string_view raw_value = eq == std::string_view::npos ? "" : piece.substr(eq + 1);
    KLEV_ASSIGN_OR_RETURN(std::string key, base::PercentDecode(raw_key, true));
    auto value = base::PercentDecode(raw_value, true);
    if (!value.ok()) {
      // The escape itself would show part of the PIN.
      if (key == kPinValue) return base::New("invalid URL escape in pin-value");
      return value.error();
    }
    values[std::move(key)].push_back(std::move(*value));
  }
  return values;
}

// The query's pairs: pieces with ";" or a bad escape are skipped, and a
// query with too many pieces reads as empty.
ValueMap ParseQueryValues(std::string_view raw) {
  ValueMap values;
  if (raw.empty()) return values;
  auto pieces = Split(raw, '&');
  if (pieces.size() > kMaxPairs) return values;
  for (std::string_view piece : pieces) {
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    size_t eq = piece.find('=');
    auto key = base::PercentDecode(piece.substr(0, eq), true);
    auto value =
        base::PercentDecode(eq == std::string_view::npos ? "" : piece.substr(eq + 1), true);
    if (!key.ok() || !value.ok()) continue;
    values[std::move(*key)].push_back(std::move(*value));
  }
  return values;
}

// Keys come out in map order and a key's values in list order: a with 1 and 2, then b with 3,
// gives "a=1;a=2;b=3". A key with an empty list leaves no trace in the text.
std::string Encode(const ValueMap& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    std::string k = base::QueryEscape(key);
    for (const auto& v : list) {
      // Every pair adds at least "=", so a non-empty out means that a pair came before, even one
      // with an empty key and value.
      if (!out.empty()) out += ';';
      out += k;
      out += '=';
      out += base::QueryEscape(v);
    }
  }
  return out;
}

// A value as NormalizeHex read it. The text holds usable digits only when hex is true, and hex is
// also true for no digits at all, as in "0x".
struct Normalized {
  std::string text;
  bool hex = false;
  bool certain = false;  // the value says itself that it is hexadecimal
};

// Drops the prefix and the colons, then tests what is left. "12:34" gives "1234" and is certain
// because of the colon; plain "1234" is hex but not certain, since it could be decimal too.
Normalized NormalizeHex(std::string_view v) {
  Normalized n;
  std::string_view s = v;
  if (s.starts_with("0x")) {
    s.remove_prefix(2);
    n.certain = true;
  }
  if (s.starts_with("0X")) {
    s.remove_prefix(2);
    n.certain = true;
  }
  for (char c : s) {
    if (c == ':') {
      n.certain = true;
      continue;
    }
    n.text += c;
  }
  // Two digits make a byte, so an odd count gets a leading zero, which keeps the number the same:
  // "0xabc" becomes "0abc", the bytes 0a and bc.
  if (n.text.size() % 2 == 1) n.text.insert(n.text.begin(), '0');
  n.hex = true;
  for (char c : n.text) {
    int h = base::HexValue(c);
    if (h < 0) {
      n.hex = false;
      break;
    }
    // A letter may set this before a later character ends the loop, as in "abz", so certain means
    // nothing unless hex is true as well.
    if (h >= 10) n.certain = true;
  }
  return n;
}

// Takes a decoded code point, not a byte: 0x85 and 0xA0 also occur as trailing bytes inside other
// UTF-8 characters.
bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
  }
  return r >= 0x2000 && r <= 0x200A;
}

// Walks forward by whole characters, because a backward scan over bytes could cut one in half. The
// end stays just past the last character that is no space: "12 34 \n" ends at 5 and gives "12 34",
// and a text of spaces gives an empty string.
std::string TrimRightSpace(std::string_view s) {
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    auto [r, width] = base::utf8::Decode(s.substr(i));
    i += width;
    // An invalid byte decodes as the replacement rune, which is no space.
    if (!IsUnicodeSpace(r)) end = i;
  }
  return std::string(s.substr(0, end));
}

// The file that a "pin-source" value names: a path, or a "file:" URL.
std::string FileName(std::string_view text) {
  auto u = x509::URL::Parse(text);
  // Text that does not parse, or that has a scheme other than "file", is taken literally as a
  // path.
  if (!u.ok() || (!u->Scheme.empty() && u->Scheme != "file")) return std::string(text);
  auto path = base::PercentDecode(u->Path);
  if (!path.ok()) return std::string(text);
  return path->empty() ? u->Opaque : *path;
}

base::Result<std::vector<uint8_t>> ReadNamedFile(std::string_view text) {
  std::string name = FileName(text);
  auto data = base::ReadFile(name);
  if (!data.ok()) return base::Errorf("error reading %s: %w", name, data.error());
  return std::vector<uint8_t>(data->begin(), data->end());
}

// A PIN file is small and regular: anything else (a FIFO that would block,
// a device, a huge file) is refused rather than read.
constexpr size_t kMaxPinFile = 4096;

base::Result<std::string> ReadPinFile(std::string_view text) {
  std::string name = FileName(text);
  auto fail = [&](std::string_view why) { return base::Errorf("error reading %s: %s", name, why); };
  // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer, so that the
  // type check below is reached. O_NOCTTY keeps a terminal device from becoming the controlling
  // terminal.
  int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(std::strerror(errno));
  base::Defer closeFD([fd] { ::close(fd); });
  struct stat st {};
  // Asks about the open descriptor, not the name, so the answer holds for the very file that is
  // read below even if the name is pointed elsewhere meanwhile.
  if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  std::string out;
  // One byte over the limit tells a full file from one that is too large: after 4096 bytes the
  // next read asks for one more and gets 0 at the end of file, while a 4097th byte ends the loop
  // and fails.
  char buf[kMaxPinFile + 1];
  while (out.size() <= kMaxPinFile) {
    ssize_t n = ::read(fd, buf, sizeof buf - out.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
  return fail(base::Sprintf("larger than %d bytes", kMaxPinFile));
}

// Held for every access to the slot below.
std::mutex prompter_mu;
Prompter& PrompterSlot() {
  static Prompter p;
  return p;
}

// What an URL error says without repeating the text it was given.
base::Error InnerCause(const base::Error& err) {
  auto causes = err.Unwrap();
  return causes.empty() ? err : causes.front();
}

}  // namespace

// Scans the raw text instead of parsing it, since Parse also calls this for text that it could not
// parse. "kms:pin-value=12;name=k" becomes "kms:pin-value=;name=k".
std::string Redact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto is_sep = [](char c) { return c == ':' || c == ';' || c == '&' || c == '?'; };
  size_t i = 0;
  while (i < text.size()) {
    // Only the start of the text and the place after a separator can begin a key; other characters
    // are copied one by one.
    if (i > 0 && !is_sep(text[i - 1])) {
      out += text[i++];
      continue;
    }
    // At the start of a pair: read its key.
    size_t end = i;
    while (end < text.size() && text[end] != '=' && !is_sep(text[end]) && text[end] != '#') ++end;
    std::string_view raw_key = text.substr(i, end - i);
    out.append(raw_key);
    i = end;
    if (i >= text.size()) break;
    if (text[i] != '=') {
      out += text[i++];
      continue;
    }
    out += '=';
    ++i;
    // The key is compared decoded, as the parser does, so "pin%2Dvalue" is caught too; the output
    // keeps its original spelling.
    auto key = base::PercentDecode(raw_key, true);
    if (key.ok() && *key == kPinValue) {
      // A ":" does not end the value here, although it can start a key elsewhere, so a PIN such as
      // "12:34" is left out whole.
      while (i < text.size() && text[i] != ';' && text[i] != '&' && text[i] != '?' &&
             text[i] != '#')
        ++i;
    }
  }
  return out;
}

URI::URI() : values_(std::make_shared<ValueMap>()) {}

// A path with a bad escape comes back raw rather than as an error.
std::string URI::Path() const {
  auto p = base::PercentDecode(url_.Path);
  return p.ok() ? *p : url_.Path;
}

std::string URI::Hostname() const {
  std::string_view host = url_.Host;
  // An IPv6 address has colons of its own, so the brackets mark its end: "[::1]:8080" gives "::1".
  // Other hosts are cut at the last colon, or kept whole without one.
  if (host.starts_with('[')) {
    size_t end = host.find(']');
    return std::string(host.substr(1, end == std::string_view::npos ? end : end - 1));
  }
  return std::string(host.substr(0, host.rfind(':')));
}

ValueMap URI::Query() const { return ParseQueryValues(url_.RawQuery); }

std::string URI::String() const {
  // With no pairs the opaque part is left as it is, so a URI with a path instead of pairs is not
  // altered.
  if (!values_->empty()) url_.Opaque = Encode(*values_);
  return url_.String();
}

bool URI::Has(std::string_view key) const {
  if (values_->find(std::string(key)) != values_->end()) return true;
  auto q = Query();
  return q.find(std::string(key)) != q.end();
}

// Looks at the first pair value only. For "kms:name=?name=x" that value is empty and the result is
// "x", and a caller can't tell an empty value from a missing key without Has.
std::string URI::Get(std::string_view key) const {
  if (auto it = values_->find(std::string(key)); it != values_->end() && !it->second.empty() &&
                                                 !it->second.front().empty())
    return it->second.front();
  auto q = Query();
  if (auto it = q.find(std::string(key)); it != q.end() && !it->second.empty())
    return it->second.front();
  return {};
}

bool URI::GetBool(std::string_view key) const { return base::EqualFoldASCII(Get(key), "true"); }

std::optional<int64_t> URI::GetInt(std::string_view key) const {
  std::string v = Get(key);
  std::string_view s = v;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // At most one sign is accepted, and a digit must follow it, so "+", "--5" and " 5" are all
  // absent.
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  // Read the magnitude unsigned, so that the smallest value fits too.
  uint64_t mag = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (neg) {
    // The negative range reaches one further than the positive one. That magnitude,
    // 9223372036854775808, does not fit in int64_t, so it is mapped to INT64_MIN directly instead
    // of being cast and negated.
    if (mag > kMax + 1) return std::nullopt;
    return mag == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(mag);
  }
  if (mag > kMax) return std::nullopt;
  return static_cast<int64_t>(mag);
}

base::Result<std::optional<x509::BigInt>> URI::GetBigInt(std::string_view key) const {
  std::string v = Get(key);
  if (v.empty()) return std::optional<x509::BigInt>();
  Normalized n = NormalizeHex(v);
  // Digits alone stay decimal: "10" is ten, whereas "0x10" is sixteen and "1f" is thirty-one.
  if (n.hex && n.certain) {
    if (n.text.empty()) return base::Errorf("value %q is not a valid hexadecimal number", v);
    return std::optional<x509::BigInt>(x509::BigInt::FromBytes(*base::DecodeHex(n.text)));
  }
  auto parsed = x509::BigInt::Parse(v, 10);
  if (!parsed) return base::Errorf("value %q is not a valid number", v);
  return std::optional<x509::BigInt>(std::move(*parsed));
}

std::optional<std::vector<uint8_t>> URI::GetEncoded(std::string_view key) const {
  std::string v = Get(key);
  if (v.empty()) return std::nullopt;
  Normalized n = NormalizeHex(v);
  // The result is used unchecked because hex promises an even count of valid digits. Digits alone
  // count as hex here, unlike in GetBigInt: "1234" gives the two bytes 12 and 34.
  if (n.hex) return *base::DecodeHex(n.text);
  return std::vector<uint8_t>(v.begin(), v.end());
}

base::Result<std::optional<std::vector<uint8_t>>> URI::GetHexEncoded(std::string_view key) const {
  std::string v = Get(key);
  if (v.empty()) return std::optional<std::vector<uint8_t>>();
  Normalized n = NormalizeHex(v);
  // Refuses a value with a marker but no digits, such as "0x" or ":", which GetEncoded accepts.
  if (n.hex && !n.text.empty())
    return std::optional<std::vector<uint8_t>>(*base::DecodeHex(n.text));
  return base::Errorf("value %q is not a valid hexadecimal number", v);
}

// Changes the shared map and leaves the query alone, so after an empty value is set, Get falls
// back to a query value of the same key.
void URI::Set(std::string_view key, std::string value) {
  (*values_)[std::string(key)] = {std::move(value)};
}

std::string URI::Pin() const {
  if (std::string v = Get(kPinValue); !v.empty()) return v;
  if (std::string source = Get("pin-source"); !source.empty()) {
    // A file that can't be read is passed over without an error and the prompt gets its turn. A
    // file that was read settles the matter, even when trimming leaves nothing.
    if (auto data = ReadPinFile(source); data.ok()) return TrimRightSpace(*data);
  }
  // Has, not Get, decides here, so that a bare "pin-prompt" still asks, with the default text.
  if (Has("pin-prompt")) {
    std::string prompt = Get("pin-prompt");
    if (prompt.empty()) prompt = "Enter PIN:";
    auto answer = GetPrompter()(prompt);
    if (answer.ok()) return TrimRightSpace(answer->view());
  }
  return {};
}

base::Result<std::vector<uint8_t>> URI::Read(std::string_view key) const {
  std::string v = Get(key);
  if (v.empty()) return base::Errorf("error reading %s: no value", std::string(key));
  return ReadNamedFile(v);
}

ValueMap URI::Values() const {
  ValueMap merged = *values_;
  for (auto& [key, list] : Query()) {
    auto& dst = merged[key];
    dst.insert(dst.end(), list.begin(), list.end());
  }
  return merged;
}

URI New(std::string_view scheme, std::shared_ptr<ValueMap> values) {
  URI u;
  // A null map keeps the empty one from the constructor, because the methods dereference values_
  // without a check.
  if (values) u.values_ = std::move(values);
  u.url_.Scheme = std::string(scheme);
  u.url_.Opaque = Encode(*u.values_);
  return u;
}

URI New(std::string_view scheme, ValueMap values) {
  return New(scheme, std::make_shared<ValueMap>(std::move(values)));
}

base::Result<URI> Parse(std::string_view text) {
  auto url = x509::URL::Parse(text);
  if (!url.ok()) return base::Errorf("error parsing %s: %w", Redact(text), InnerCause(url.error()));
  if (url->Scheme.empty()) return base::Errorf("error parsing %s: scheme is missing", Redact(text));
  URI u;
  u.url_ = std::move(*url);
  // The pairs go into the new URI's own map, shared with no other URI yet. A URI without an opaque
  // part keeps that map empty.
  if (!u.url_.Opaque.empty()) {
    auto values = ParseOpaqueValues(u.url_.Opaque);
    if (!values.ok()) return base::Errorf("error parsing %s: %w", Redact(text), values.error());
    *u.values_ = std::move(*values);
  }
  return u;
}

base::Result<URI> ParseWithScheme(std::string_view scheme, std::string_view text) {
  KLEV_ASSIGN_OR_RETURN(URI u, Parse(text));
  if (!base::EqualFoldASCII(u.Scheme(), scheme))
    return base::Errorf("error parsing %s: scheme not expected", Redact(text));
  return u;
}

void SetPrompter(Prompter prompter) {
  std::lock_guard lock(prompter_mu);
  PrompterSlot() = std::move(prompter);
}

// Returns a copy made under the lock, so the prompt itself runs unlocked: a slow answer does not
// block SetPrompter, and a replaced prompter stays valid for a caller that already holds it.
Prompter GetPrompter() {
  {
    std::lock_guard lock(prompter_mu);
    if (PrompterSlot()) return PrompterSlot();
  }
  return [](std::string_view prompt) { return termutil::ReadPassword(prompt); };
}

}  // namespace klev::uri

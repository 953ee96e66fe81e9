// Formatting helpers shared by the text and JSON handlers; none of them
// allocates on the common path.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "slog/handler.h"
#include "slog/level.h"

namespace klev::slog::internal {

// A growable byte buffer whose appends are inline.
class Buf {
 public:
  Buf() = default;
  ~Buf() { delete[] data_; }
  Buf(const Buf&) = delete;
  Buf& operator=(const Buf&) = delete;

  void Push(char c) {
    if (len_ == cap_) Grow(1);
    data_[len_++] = c;
  }
  void Append(const char* p, size_t n) {
    if (cap_ - len_ < n + 16) Grow(n + 16);
    char* d = data_ + len_;
    len_ += n;
    // Short pieces (keys, numbers, labels) are copied with fixed-size moves
    // instead of a call; the slack reserved above makes the 16-byte copy safe.
    if (n <= 16) {
      if (n >= 8) {
        uint64_t a, b;
        std::memcpy(&a, p, 8);
        std::memcpy(&b, p + n - 8, 8);
        std::memcpy(d, &a, 8);
        std::memcpy(d + n - 8, &b, 8);
      } else if (n >= 4) {
        uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + n - 4, 4);
        std::memcpy(d, &a, 4);
        std::memcpy(d + n - 4, &b, 4);
      } else {
        for (size_t i = 0; i < n; ++i) d[i] = p[i];
      }
      return;
    }
    std::memcpy(d, p, n);
  }
  void Append(std::string_view s) { Append(s.data(), s.size()); }
  template <size_t N>
  void Lit(const char (&s)[N]) {
    Append(s, N - 1);
  }
  // Room for n more bytes; Commit says how many were written.
  char* Reserve(size_t n) {
    if (cap_ - len_ < n) Grow(n);
    return data_ + len_;
  }
  void Commit(size_t n) { len_ += n; }

  // The std::string spellings the formatters use.
  Buf& operator+=(char c) {
    Push(c);
    return *this;
  }
  Buf& operator+=(std::string_view s) {
    Append(s.data(), s.size());
    return *this;
  }
  Buf& operator+=(const char* s) {
    Append(s, std::strlen(s));
    return *this;
  }
  void append(const char* p, size_t n) { Append(p, n); }
  void append(std::string_view s) { Append(s.data(), s.size()); }
  void append(size_t n, char c) {
    std::memset(Reserve(n), c, n);
    Commit(n);
  }

  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  char back() const { return data_[len_ - 1]; }
  char front() const { return data_[0]; }
  void Truncate(size_t n) { len_ = n; }
  void Clear() { len_ = 0; }
  size_t capacity() const { return cap_; }
  void Release() {
    delete[] data_;
    data_ = nullptr;
    len_ = cap_ = 0;
  }
  std::string_view view() const { return {data_, len_}; }

 private:
  void Grow(size_t n);

  char* data_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;
};

// A per-thread line buffer, reused across records; a nested use in the same
// thread gets a fresh one.
class LineBuffer {
 public:
  LineBuffer();
  ~LineBuffer();
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  Buf& buf() { return *buf_; }

 private:
  Buf* buf_;
  bool pooled_;
  Buf own_;
};

// RFC 3339 in the local zone ("Z" for a zero offset): whole seconds, or with
// up to nine fractional digits (trailing zeros removed).
void AppendRFC3339(Buf& out, base::Time t, bool fraction);

void AppendInt(Buf& out, int64_t v);
inline void AppendLevel(Buf& out, Level level, bool short_label) {
  out.Commit(level.Label(out.Reserve(Level::kMaxLabel), short_label));
}
void AppendUint(Buf& out, uint64_t v);
// The shortest %g form: "1.5", "1e+06", "1e-05", "+Inf", "NaN".
void AppendFloatG(Buf& out, double v);
// A JSON number in the shortest form, exponent only outside [1e-6, 1e21);
// NaN and infinities, which JSON cannot carry, as the strings "NaN",
// "+Inf", "-Inf".
void AppendFloatJSON(Buf& out, double v);
void AppendDuration(Buf& out, base::Duration d);

// Whether a text value must be quoted: empty, or holding a space, "=", a
// double quote, a backslash, a non-printing character or invalid UTF-8.
bool NeedsQuoting(std::string_view s);
// The value as it stands, or double-quoted with escapes.
void AppendTextValue(Buf& out, std::string_view s);
// A JSON string with its quotes.
void AppendJSONString(Buf& out, std::string_view s);

// Whether s holds an escape character, and s without its ANSI escape
// sequences.
bool HasEscape(std::string_view s);
std::string StripANSI(std::string_view s);

// The attribute a handler writes for attr: a LogValuer resolved, then
// what replace (when set) makes of it; a group is not offered to replace,
// its members are. Null when nothing is written: replace removed it (an
// empty key) or it is empty. The result may point to replaced.
const Attr* PrepareAttr(const Attr& attr, const ReplaceAttrFunc& replace,
                        const std::vector<std::string>& groups, Attr& replaced);

}  // namespace klev::slog::internal

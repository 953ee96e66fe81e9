/*
 * Writes the parts of a log line, such as times, numbers, durations and quoted strings, into a
 * growing byte buffer. LineBuffer lends out one reusable buffer per thread, and the append
 * functions add to the end of the buffer they are given. Times go through a per-thread cache of
 * the last second, and strings through a word-at-a-time scan that lets plain text be copied whole.
 * PrepareAttr settles which form of an attribute, if any, is to be written.
 */
#include "slog/format_internal.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/format.h"
#include "base/utf8.h"

namespace klev::slog::internal {

namespace {

struct ThreadBuffer {
  Buf buf;
  bool busy = false;
};

thread_local ThreadBuffer tls_buffer;

// Lines longer than this are not kept for reuse.
constexpr size_t kMaxPooled = 64 * 1024;

}  // namespace

// Doubles from 256 until n more bytes fit: with 200 used of 256 and n = 400, the need is 600 and
// the capacity goes to 512 and then 1024. Pointers into the old block are invalid afterwards.
void Buf::Grow(size_t n) {
  size_t want = len_ + n;
  size_t cap = cap_ ? cap_ * 2 : 256;
  while (cap < want) cap *= 2;
  // Allocated before the old block is freed, so a throwing new leaves the buffer as it was.
  char* fresh = new char[cap];
  if (len_) std::memcpy(fresh, data_, len_);
  delete[] data_;
  data_ = fresh;
  cap_ = cap;
}

LineBuffer::LineBuffer() {
  ThreadBuffer& t = tls_buffer;
  // A second LineBuffer made on this thread while the first is alive, as when formatting a value
  // logs something itself, gets its own buffer. Sharing would clear the outer line halfway.
  if (!t.busy) {
    t.busy = true;
    t.buf.Clear();
    buf_ = &t.buf;
    pooled_ = true;
  } else {
    buf_ = &own_;
    pooled_ = false;
  }
}

LineBuffer::~LineBuffer() {
  if (!pooled_) return;
  // Looks up the thread's buffer again, so a LineBuffer must be destroyed on the thread that made
  // it.
  ThreadBuffer& t = tls_buffer;
  if (t.buf.capacity() > kMaxPooled) t.buf.Release();
  t.busy = false;
}

namespace {

// Expects 0 to 99; a larger v would give a first character beyond '9'.
void Put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// The text of one second: "2006-01-02T15:04:05" and the zone, cached per
// thread so that the zone lookup runs once a second.
struct SecondCache {
  // No nanosecond count divides down to this second, so the first lookup misses.
  int64_t sec = INT64_MIN;
  char stamp[20];
  char zone[8];
  size_t zone_len = 0;
};

thread_local SecondCache tls_second;

const SecondCache& SecondOf(int64_t sec) {
  SecondCache& c = tls_second;
  if (c.sec == sec) return c;
  base::Time whole{std::chrono::seconds(sec)};
  int off = base::LocalOffsetSeconds(whole);
  base::CivilTime ct = base::ToCivil(whole, off);
  int y = ct.year;
  // Clamped so that the year fills exactly four digits of the fixed-width stamp.
  if (y < 0) y = 0;
  if (y > 9999) y = 9999;
  c.stamp[0] = static_cast<char>('0' + y / 1000);
  c.stamp[1] = static_cast<char>('0' + y / 100 % 10);
  c.stamp[2] = static_cast<char>('0' + y / 10 % 10);
  c.stamp[3] = static_cast<char>('0' + y % 10);
  c.stamp[4] = '-';
  Put2(c.stamp + 5, ct.month);
  c.stamp[7] = '-';
  Put2(c.stamp + 8, ct.day);
  c.stamp[10] = 'T';
  Put2(c.stamp + 11, ct.hour);
  c.stamp[13] = ':';
  Put2(c.stamp + 14, ct.minute);
  c.stamp[16] = ':';
  Put2(c.stamp + 17, ct.second);
  if (off == 0) {
    c.zone[0] = 'Z';
    c.zone_len = 1;
  } else {
    // An offset of -19800 seconds gives "-05:30"; the sign is split off first so that both
    // divisions work on a positive number.
    int a = off < 0 ? -off : off;
    c.zone[0] = off < 0 ? '-' : '+';
    Put2(c.zone + 1, a / 3600);
    c.zone[3] = ':';
    Put2(c.zone + 4, a / 60 % 60);
    c.zone_len = 6;
  }
  c.sec = sec;
  return c;
}

}  // namespace

void AppendRFC3339(Buf& out, base::Time t, bool fraction) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 need a step down: -1 ns gives second 0
  // and fraction -1, corrected to second -1 and fraction 999999999.
  if (frac < 0) {
    frac += 1000000000;
    sec -= 1;
  }
  const SecondCache& c = SecondOf(sec);
  out.Append(c.stamp, 19);
  if (fraction && frac != 0) {
    // Nine digits, two at a time, then the trailing zeros dropped.
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    char digits[10];
    digits[0] = '.';
    auto f = static_cast<uint32_t>(frac);
    // Nine is odd, so the last digit is taken alone and the other eight in pairs. A fraction of
    // 120000000 is trimmed to ".12"; as it is not zero, a digit always remains after the point.
    digits[9] = static_cast<char>('0' + f % 10);
    f /= 10;
    for (int i = 7; i >= 1; i -= 2) {
      uint32_t pair = f % 100;
      f /= 100;
      digits[i] = kPairs[2 * pair];
      digits[i + 1] = kPairs[2 * pair + 1];
    }
    size_t n = 10;
    while (n > 1 && digits[n - 1] == '0') --n;
    out.Append(digits, n);
  }
  out.Append(c.zone, c.zone_len);
}

void AppendInt(Buf& out, int64_t v) {
  // The longest 64-bit value takes 20 characters, so the conversion cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.Append(buf, static_cast<size_t>(r.ptr - buf));
}

void AppendUint(Buf& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.Append(buf, static_cast<size_t>(r.ptr - buf));
}

namespace {

struct Decimal {
  bool neg;
  char digits[24];
  int nd;
  int exp;  // value = d.ddd × 10^exp
};

// The shortest digits that read back to v (finite v only).
Decimal Shortest(double v) {
  // The scientific form is taken apart: 1500 prints as "1.5e+03", which gives the digits "15", nd
  // 2 and exp 3.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  Decimal d{};
  const char* p = buf;
  if (*p == '-') {
    d.neg = true;
    ++p;
  }
  while (p < r.ptr && *p != 'e') {
    if (*p != '.') d.digits[d.nd++] = *p;
    ++p;
  }
  int e = 0;
  // from_chars reads a minus sign but not a plus, so the plus is skipped.
  if (p < r.ptr) std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), r.ptr, e);
  d.exp = e;
  return d;
}

void AppendFixed(Buf& out, const Decimal& d) {
  if (d.neg) out += '-';
  // dp is where the point falls among the digits. 0.05 has dp -1 and gives "0." with one zero and
  // "5"; 1500 has dp 4 and two digits, so two zeros follow; 12.5 has dp 2 and is split.
  int dp = d.exp + 1;
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out.append(d.digits, static_cast<size_t>(d.nd));
  } else if (dp >= d.nd) {
    out.append(d.digits, static_cast<size_t>(d.nd));
    out.append(static_cast<size_t>(dp - d.nd), '0');
  } else {
    out.append(d.digits, static_cast<size_t>(dp));
    out += '.';
    out.append(d.digits + dp, static_cast<size_t>(d.nd - dp));
  }
}

void AppendExp(Buf& out, const Decimal& d, bool json) {
  if (d.neg) out += '-';
  out += d.digits[0];
  if (d.nd > 1) {
    out += '.';
    out.append(d.digits + 1, static_cast<size_t>(d.nd - 1));
  }
  out += 'e';
  int e = d.exp;
  out += e < 0 ? '-' : '+';
  if (e < 0) e = -e;
  // %e writes at least two exponent digits; JSON drops the padding of a
  // negative exponent ("1e-7", as encoders do).
  if (e < 10 && !(json && d.exp < 0)) out += '0';
  AppendInt(out, e);
}

}  // namespace

void AppendFloatG(Buf& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // So 123456 stays fixed, 1000000 becomes "1e+06" and 0.00001 becomes "1e-05".
  Decimal d = Shortest(v);
  // The shortest %g switches to the exponent form outside [1e-4, 1e6).
  if (d.exp < -4 || d.exp >= 6)
    AppendExp(out, d, false);
  else
    AppendFixed(out, d);
}

void AppendFloatJSON(Buf& out, double v) {
  // JSON has no number for NaN or the infinities, so they are written as strings.
  if (std::isnan(v)) {
    out += "\"NaN\"";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
    return;
  }
  double a = std::fabs(v);
  Decimal d = Shortest(v);
  // Zero is excluded because it is below 1e-6 and would otherwise print as "0e+00".
  if (a != 0 && (a < 1e-6 || a >= 1e21))
    AppendExp(out, d, true);
  else
    AppendFixed(out, d);
}

namespace {

// Writes the fraction of v with prec digits, trailing zeros removed, ending
// at *end (moving it back); returns v / 10^prec.
uint64_t FmtFrac(char*& end, uint64_t v, int prec) {
  // For 3500000000 with prec 9 the eight trailing zeros are skipped, "5" and then "." are written,
  // and 3 is returned. If all the digits are zero, no point is written.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) *--end = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--end = '.';
  return v;
}

void FmtInt(char*& end, uint64_t v) {
  // The loop below would write nothing for zero.
  if (v == 0) {
    *--end = '0';
    return;
  }
  while (v > 0) {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

// The duration's usual text ("1h2m3.5s", "250ms", "0s"), built backwards in
// a fixed buffer.
void AppendDuration(Buf& out, base::Duration d) {
  char buf[40];
  char* end = buf + sizeof buf;
  char* const last = end;
  int64_t n = d.count();
  bool neg = n < 0;
  // Negated as unsigned, because the magnitude of the smallest int64 does not fit in an int64.
  uint64_t u = neg ? ~static_cast<uint64_t>(n) + 1 : static_cast<uint64_t>(n);
  // Below one second a single unit is used: 1500 becomes "1.5µs".
  if (u < 1000000000ULL) {
    if (u == 0) {
      out += "0s";
      return;
    }
    *--end = 's';
    int prec;
    if (u < 1000) {
      prec = 0;
      *--end = 'n';
    } else if (u < 1000000) {
      prec = 3;
      *--end = '\xB5';  // "µ" in UTF-8, written backwards
      *--end = '\xC2';
    } else {
      prec = 6;
      *--end = 'm';
    }
    u = FmtFrac(end, u, prec);
    FmtInt(end, u);
  } else {
    *--end = 's';
    u = FmtFrac(end, u, 9);
    FmtInt(end, u % 60);
    u /= 60;
    // Larger units appear once reached, and the smaller ones stay even when zero: an hour gives
    // "1h0m0s".
    if (u > 0) {
      *--end = 'm';
      FmtInt(end, u % 60);
      u /= 60;
      if (u > 0) {
        *--end = 'h';
        FmtInt(end, u);
      }
    }
  }
  if (neg) *--end = '-';
  out.append(end, static_cast<size_t>(last - end));
}

namespace {

// Printable ASCII that never needs quoting.
struct SafeTable {
  bool safe[128];
  constexpr SafeTable() : safe() {
    for (int c = 0x21; c < 0x7F; ++c) safe[c] = c != '=' && c != '"' && c != '\\';
  }
};
constexpr SafeTable kSafe;

// c must be below 0x80, the size of the table.
inline bool SafeAscii(unsigned char c) { return kSafe.safe[c]; }

}  // namespace

namespace {

// Whether a word holds a byte that text (or JSON) cannot carry as it is:
// a control character, a space (text only), "=" (text only), a double
// quote, a backslash, DEL (text only) or any non-ASCII byte. Exact for
// "none": the tests below never miss such a byte.
template <class W>
inline bool HasSpecial(W x, bool text) {
  constexpr W kOnes = static_cast<W>(~W(0)) / 255;
  constexpr W kHigh = kOnes * 0x80;
  auto eq = [&](uint8_t b) {
    // XOR turns a byte equal to b into zero, and the next line sets the high bit of zero bytes. A
    // borrow can also flag a byte above a real match, so the result tells whether there is a
    // match, not where.
    W y = x ^ (kOnes * b);
    return (y - kOnes) & ~y & kHigh;
  };
  W below = (x - kOnes * (text ? 0x21 : 0x20)) & ~x & kHigh;
  W r = below | (x & kHigh) | eq('"') | eq('\\');
  if (text) r |= eq('=') | eq(0x7F);
  return r != 0;
}

template <class W>
inline W Load(const char* p) {
  // memcpy allows unaligned addresses; the byte order does not matter to the tests.
  W x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

// True when every byte of p[0..n) is plain, checked a word at a time
// (overlapping loads cover the tail).
[[gnu::always_inline]] inline bool AllPlain(const char* p, size_t n, bool text) {
  if (n >= 8) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
      if (HasSpecial(Load<uint64_t>(p + i), text)) return false;
    // With 13 bytes, the loop checks 0 to 7 and this load checks 5 to 12.
    return i == n || !HasSpecial(Load<uint64_t>(p + n - 8), text);
  }
  if (n >= 4)
    return !HasSpecial(Load<uint32_t>(p), text) && !HasSpecial(Load<uint32_t>(p + n - 4), text);
  for (size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(p[i]);
    if (c >= 0x80) return false;
    if (text ? !SafeAscii(c) : (c < 0x20 || c == '"' || c == '\\')) return false;
  }
  return true;
}

}  // namespace

bool NeedsQuoting(std::string_view s) {
  // Without quotes an empty value would be invisible in the line.
  if (s.empty()) return true;
  // AllPlain also fails on non-ASCII bytes, which may still need no quotes, so the slower loop
  // decides.
  if (AllPlain(s.data(), s.size(), true)) return false;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!SafeAscii(c)) return true;
      ++i;
      continue;
    }
    auto [r, width] = base::utf8::Decode(s.substr(i));
    // A wider kRuneError is a character really present in the text, not a decoding failure.
    if (r == base::utf8::kRuneError && width <= 1) return true;
    if (!base::IsPrint(r)) return true;
    i += width;
  }
  return false;
}

void AppendTextValue(Buf& out, std::string_view s) {
  if (NeedsQuoting(s))
    out += base::Quote(s);
  else
    out.append(s);
}

// Apart from base::AppendJSONString: it writes into the record's buffer and
// copies plain runs whole, on the path of every log record, and escapes no HTML.
void AppendJSONString(Buf& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (AllPlain(s.data(), s.size(), false)) {
    // Reserves room for the text and both quotes, so the bytes are written directly and then
    // counted by Commit.
    char* d = out.Reserve(s.size() + 2);
    d[0] = '"';
    std::memcpy(d + 1, s.data(), s.size());
    d[s.size() + 1] = '"';
    out.Commit(s.size() + 2);
    return;
  }
  out += '"';
  // start is the first byte not yet copied; the run up to i is flushed before each escape.
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\') {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      start = ++i;
      continue;
    }
    auto [r, width] = base::utf8::Decode(s.substr(i));
    if (r == base::utf8::kRuneError && width <= 1) {
      // One invalid byte becomes one replacement escape, and decoding resumes at the next byte.
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.data() + start, i - start);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += width;
      start = i;
      continue;
    }
    i += width;
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

bool HasEscape(std::string_view s) { return s.find('\x1b') != std::string_view::npos; }

std::string StripANSI(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\x1b') {
      out += s[i++];
      continue;
    }
    // ESC [ parameters intermediates final: a control sequence.
    if (i + 1 < s.size() && s[i + 1] == '[') {
      // Parameter bytes come first, then intermediates, then one final byte: ESC "[31m" is removed
      // whole.
      size_t j = i + 2;
      while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x30 &&
             static_cast<unsigned char>(s[j]) <= 0x3F)
        ++j;
      while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x20 &&
             static_cast<unsigned char>(s[j]) <= 0x2F)
        ++j;
      if (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x40 &&
          static_cast<unsigned char>(s[j]) <= 0x7E) {
        i = j + 1;
        continue;
      }
    }
    // For an incomplete or other sequence, the ESC is kept and scanning goes on right after it.
    out += s[i++];
  }
  return out;
}

const Attr* PrepareAttr(const Attr& attr, const ReplaceAttrFunc& replace,
                        const std::vector<std::string>& groups, Attr& replaced) {
  // The result points at attr or at replaced, so both must outlive its use; null means that the
  // attribute is left out.
  const Attr* a = &attr;
  if (attr.value.kind() == Kind::LogValuer) {
    replaced = Attr(attr.key, attr.value.Resolve());
    a = &replaced;
  }
  // Groups are not passed to replace. An empty key from it drops the attribute, and its value may
  // need resolving once more.
  if (replace && a->value.kind() != Kind::Group) {
    replaced = replace(groups, *a);
    if (replaced.key.empty()) return nullptr;
    if (replaced.value.kind() == Kind::LogValuer) replaced.value = replaced.value.Resolve();
    a = &replaced;
  }
  if (a->IsEmpty()) return nullptr;
  return a;
}

}  // namespace klev::slog::internal

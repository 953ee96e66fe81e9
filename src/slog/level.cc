/*
 * Converts levels between numbers and labels such as "WARN+1". Both string forms go through one
 * routine that picks the nearest name at or below the level and adds the signed distance from it.
 * Parsing reverses this for the full names; the short labels are not accepted.
 */
#include "slog/level.h"

#include <charconv>
#include <cstring>

#include "base/format.h"

namespace klev::slog {

namespace {

struct Names {
  const char* full;
  const char* abbrev;
  int64_t base;
};

// Levels below debug also use the debug entry, so -6 is named from -4 while -1 becomes "DEBUG+3".
const Names& NamesFor(int64_t v) {
  static const Names kNames[] = {
      {"DEBUG", "DBG", -4}, {"INFO", "INF", 0}, {"WARN", "WRN", 4}, {"ERROR", "ERR", 8}};
  if (v < 0) return kNames[0];
  if (v < 4) return kNames[1];
  if (v < 8) return kNames[2];
  return kNames[3];
}

// Writes no terminating null and returns the length. The longest result is a five-letter name, a
// sign and 19 digits, 25 bytes, which fits kMaxLabel. The '+' is added by hand because to_chars
// writes only a minus sign.
size_t LabelOf(char* buf, int64_t v, bool abbrev) {
  const Names& n = NamesFor(v);
  const char* name = abbrev ? n.abbrev : n.full;
  size_t len = std::strlen(name);
  std::memcpy(buf, name, len);
  // The offset cannot overflow: |v - base| fits for every int64 but the
  // smallest, which is far below debug and so is v - (-4).
  int64_t delta = v - n.base;
  if (delta == 0) return len;
  char* p = buf + len;
  if (delta > 0) *p++ = '+';
  auto r = std::to_chars(p, buf + Level::kMaxLabel, delta);
  return static_cast<size_t>(r.ptr - buf);
}

}  // namespace

std::string Level::String() const {
  char buf[kMaxLabel];
  return std::string(buf, Label(buf, false));
}

std::string Level::ShortString() const {
  char buf[kMaxLabel];
  return std::string(buf, Label(buf, true));
}

size_t Level::Label(char* buf, bool short_label) const { return LabelOf(buf, v_, short_label); }

base::Result<Level> ParseLevel(std::string_view text) {
  std::string_view name = text;
  int64_t offset = 0;
  if (size_t i = text.find_first_of("+-"); i != std::string_view::npos) {
    name = text.substr(0, i);
    std::string_view num = text.substr(i);
    // A sign followed by decimal digits only.
    bool digits = num.size() > 1;
    for (size_t k = 1; k < num.size(); ++k) digits = digits && num[k] >= '0' && num[k] <= '9';
    // from_chars takes a leading '-' but not a '+', so the plus is skipped. The digits check is
    // still needed: "+-5" would otherwise parse as -5.
    const char* first = num.data() + (num[0] == '+' ? 1 : 0);
    auto r = std::from_chars(first, num.data() + num.size(), offset);
    if (!digits || r.ec != std::errc() || r.ptr != num.data() + num.size())
      return base::Errorf("slog: level string %q: invalid offset %q", text, num);
  }
  std::string upper(name);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  int64_t base;
  if (upper == "DEBUG")
    base = -4;
  else if (upper == "INFO")
    base = 0;
  else if (upper == "WARN")
    base = 4;
  else if (upper == "ERROR")
    base = 8;
  else
    return base::Errorf("slog: level string %q: unknown name", text);
  int64_t sum;
  // An offset can fit in int64 while its sum with the base does not, as with
  // "ERROR+9223372036854775807".
  if (__builtin_add_overflow(base, offset, &sum))
    return base::Errorf("slog: level string %q: offset out of range", text);
  return Level(sum);
}

namespace {

class FixedLeveler final : public Leveler {
 public:
  explicit FixedLeveler(Level l) : l_(l) {}
  Level GetLevel() const override { return l_; }

 private:
  Level l_;
};

}  // namespace

LevelerPtr LevelerFor(Level level) { return std::make_shared<FixedLeveler>(level); }

}  // namespace klev::slog

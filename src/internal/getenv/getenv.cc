/*
 * Strict parsers that turn setting text into a bool or a 64-bit integer; the whole text has to
 * match, with no blanks skipped, or the error quotes it.
 */
#include "internal/getenv/getenv.h"

#include <charconv>

#include "base/format.h"

namespace klev::getenv {

base::Result<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True")
    return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False")
    return false;
  return base::Errorf("%q is not a boolean (use true or false)", text);
}

base::Result<int64_t> ParseInt(std::string_view text) {
  std::string_view digits = text;
  // One sign is set aside so that the rest can be checked as digits; a bare "-" leaves nothing and
  // fails.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  bool ok = !digits.empty();
  for (char c : digits) ok = ok && c >= '0' && c <= '9';
  if (!ok) return base::Errorf("%q is not a whole number", text);
  int64_t v = 0;
  // from_chars takes a leading minus but not a plus, so "+7" starts at the 7 while "-42" keeps its
  // sign. Empty text was refused above, so text[0] exists.
  const char* first = text.data() + (text[0] == '+' ? 1 : 0);
  auto r = std::from_chars(first, text.data() + text.size(), v);
  if (r.ec == std::errc::result_out_of_range)
    return base::Errorf("%q is out of range for a 64-bit number", text);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size())
    return base::Errorf("%q is not a whole number", text);
  return v;
}

}  // namespace klev::getenv

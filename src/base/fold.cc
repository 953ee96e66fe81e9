/*
 * Compares two texts without regard to letter case, folding each pair of bytes or code points as
 * it goes instead of building folded copies.
 */
#include "base/fold.h"

#include <unicode/uchar.h>

#include "base/utf8.h"

namespace klev::base {

namespace {

char FoldASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldASCII(a[i]) != FoldASCII(b[i])) return false;
  return true;
}

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    auto [ra, na] = utf8::Decode(a);
    auto [rb, nb] = utf8::Decode(b);
    // The length tells a bad byte from a real U+FFFD, which decodes to the same value but takes
    // three bytes.
    bool bad_a = ra == utf8::kRuneError && na == 1;
    bool bad_b = rb == utf8::kRuneError && nb == 1;
    if (bad_a || bad_b) {
      if (!(bad_a && bad_b && a[0] == b[0])) return false;
    } else if (ra != rb && u_foldCase(UChar32(ra), U_FOLD_CASE_DEFAULT) !=
                               u_foldCase(UChar32(rb), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
    a.remove_prefix(na);
    b.remove_prefix(nb);
  }
  // One text may run out first; they are equal only if both did.
  return a.empty() && b.empty();
}

}  // namespace klev::base

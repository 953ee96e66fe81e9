#include "pkg/pkcs11uri/pkcs11uri.h"

#include <memory>

#include "base/format.h"
#include "base/percent.h"
#include "base/utf8.h"
#include "crypto/kms/uri/uri.h"

namespace klev::pkcs11uri {
namespace {

// The simple lower-case mapping of a rune, as far as it matters here: only
// whether the result is an ASCII letter or digit. Two non-ASCII runes map
// into ASCII: KELVIN SIGN to "k" and LATIN CAPITAL LETTER I WITH DOT ABOVE
// to "i"; every other non-ASCII rune stays outside a-z.
char32_t lowerRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + ('a' - 'A');
  if (r == 0x212A) return 'k';
  if (r == 0x0130) return 'i';
  return r;
}

bool isLabelChar(char32_t r) { return (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9'); }

// An attribute value: "/" stays as well, so that paths stay readable.
std::string percentEncode(std::string_view s) { return base::PercentEncode(s, "/"); }

}  // namespace

std::string Label(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    auto [r, width] = base::utf8::Decode(name);
    if (width == 0) break;
    name.remove_prefix(width);
    char32_t lower = lowerRune(r);
    out.push_back(isLabelChar(lower) ? char(lower) : '_');
  }
  return out;
}

std::string Key(std::string_view name) {
  uri::ValueMap values;
  values["object"] = {Label(name)};
  values["token"] = {std::string(kTokenName)};
  return uri::New("pkcs11", std::move(values)).String();
}

std::string Module(std::string_view path) {
  return "pkcs11:token=" + std::string(kTokenName) + "?module-path=" + percentEncode(path);
}

base::Result<std::string> ModuleFile(std::string_view socket) {
  if (socket.empty() || socket.front() != '/')
    return base::Errorf("PKCS#11 socket %q is not an absolute path", socket);
  // p11-kit decodes the address as its own server encodes it.
  return "# The endpoint keys of the Kestrilon agent, served on its PKCS#11 socket.\n"
         "remote: unix:path=" +
         percentEncode(socket) + "\n";
}

}  // namespace klev::pkcs11uri

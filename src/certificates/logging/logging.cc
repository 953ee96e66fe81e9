/*
 * Puts header names into canonical form and fills, once, the list of headers that may carry a
 * client's address.
 */
#include "certificates/logging/logging.h"

#include <mutex>

namespace klev::calogging {

namespace {

bool TokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::vector<std::string>& Headers() {
  static std::vector<std::string> headers;
  return headers;
}
std::once_flag g_once;

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name)
    if (!TokenChar(c)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Set after the character is handled, so that only the one right after a hyphen is raised.
    upper = c == '-';
  }
  return out;
}

void Init() {
  // A repeated Init must not append the three names again, hence the once flag.
  std::call_once(g_once, [] {
    for (const char* h : {"True-Client-IP", "X-Real-IP", "X-Forwarded-For"})
      Headers().push_back(CanonicalHeaderKey(h));
  });
}

const std::vector<std::string>& ClientAddressHeaders() { return Headers(); }

}  // namespace klev::calogging

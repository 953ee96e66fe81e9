/*
 * Turns relay URLs and status codes into the text used on the wire and in messages. The functions
 * are independent of each other and keep no state beyond a constant table.
 */
#include "internal/relaytunnel/wire.h"

#include <map>
#include <string_view>

namespace klev::relaytunnel {

std::string HostPort(const x509::URL& u) {
  std::string port = u.Port();
  if (port.empty()) port = u.Scheme == "http" ? "80" : "443";
  std::string host = u.Hostname();
  // A colon in the host means an IPv6 literal, whose brackets keep the port apart: ::1 with https
  // gives [::1]:443.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + port;
}

std::string StatusText(int code) {
  static const std::map<int, std::string_view> kTexts = {
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"},
      {301, "Moved Permanently"}, {302, "Found"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  auto it = kTexts.find(code);
  std::string text = std::to_string(code);
  // A code outside the table yields the bare number, so 418 gives "418".
  if (it != kTexts.end()) text += " " + std::string(it->second);
  return text;
}

std::string Redacted(const x509::URL& url) {
  // Works on a copy; "bob:pw" becomes "bob:xxxxx", and a user without a colon stays as it is.
  x509::URL u = url;
  if (auto colon = u.User.find(':'); u.HasUser && colon != std::string::npos) {
    u.User = u.User.substr(0, colon) + ":xxxxx";
  }
  return u.String();
}

}  // namespace klev::relaytunnel

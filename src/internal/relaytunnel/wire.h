// The HTTP/1.1 side of the CONNECT exchange: reading a response head and
// the relay's authority. The status texts and the redacted relay URL are
// declared in relaytunnel.h.
//
//   std::string rest;
//   auto head = ReadResponseHead(read, rest);  // {code, "200 OK"}, bytes after it in rest
//
// Pure functions over their arguments: safe from any thread.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/format.h"
#include "base/result.h"
#include "crypto/x509/url.h"
#include "internal/relaytunnel/relaytunnel.h"

namespace klev::relaytunnel {

// Reads an HTTP/1.1 response head from a blocking reader; the bytes after
// it stay in rest.
template <class ReadFn>
base::Result<std::pair<int, std::string>> ReadResponseHead(ReadFn read, std::string& rest) {
  std::string buf;
  while (true) {
    if (auto end = buf.find("\r\n\r\n"); end != std::string::npos) {
      rest = buf.substr(end + 4);
      std::string line = buf.substr(0, buf.find("\r\n"));
      // "HTTP/1.1 200 Connection established"
      auto sp = line.find(' ');
      if (line.rfind("HTTP/1.", 0) != 0 || sp == std::string::npos || line.size() < sp + 4) {
        return base::Errorf("malformed HTTP response %q", line);
      }
      std::string code_text = line.substr(sp + 1, 3);
      if (!std::all_of(code_text.begin(), code_text.end(), ::isdigit)) {
        return base::Errorf("malformed HTTP status code %q", code_text);
      }
      int code = std::atoi(code_text.c_str());
      std::string status = line.substr(sp + 1);
      if (status.size() <= 4) status = StatusText(code);
      return std::pair<int, std::string>{code, status};
    }
    if (buf.size() > 64 * 1024) return base::New("HTTP response head too long");
    char chunk[4096];
    KLEV_ASSIGN_OR_RETURN(size_t n, read(chunk, sizeof chunk));
    if (n == 0) return base::New("unexpected EOF");
    buf.append(chunk, n);
  }
}

// "host:port" of a relay URL, the scheme's port when it names none.
std::string HostPort(const x509::URL& u);

}  // namespace klev::relaytunnel

// URI references (RFC 3986) as certificates carry them in alternative names
// and templates write them: parsed into their parts and written back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace klev::x509 {

struct URL {
  std::string Scheme;    // lower case
  std::string Opaque;    // "scheme:opaque" references
  std::string User;      // user information, as written (escaped)
  bool HasUser = false;  // an "@" was present
  std::string Host;      // host and port, as written
  bool HasAuthority = false;
  std::string Path;  // as written (escaped)
  std::string RawQuery;
  bool ForceQuery = false;  // a "?" with nothing after it
  std::string Fragment;     // as written (escaped)
  bool HasFragment = false;

  // Parses an absolute URI or a relative reference. Fails on control
  // characters, malformed escapes, bad ports and a colon in the first path
  // segment of a reference without a scheme.
  static base::Result<URL> Parse(std::string_view s);
  // The reference in text form.
  std::string String() const;

  // The host without its port and without the brackets of an IPv6
  // literal; the port's digits, or "" when there is none.
  std::string Hostname() const;
  std::string Port() const;

  // Resolves a reference against this URL as its base (RFC 3986 section
  // 5.2), dot segments removed from the resulting path. A reference with
  // neither path, query nor fragment text keeps the base's query and
  // fragment; one with only a fragment keeps the base's query. The path
  // of the result never keeps dot segments, also when it is the base's.
  URL ResolveReference(const URL& ref) const;

  friend bool operator==(const URL&, const URL&) = default;
};

}  // namespace klev::x509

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

  friend bool operator==(const URL&, const URL&) = default;
};

}  // namespace klev::x509

// The certificate authority's TLS options as its configuration names them:
// protocol versions as decimal numbers (1.2) and cipher suites by their IANA
// names, with their checks, their protocol numbers and the CA's defaults.
//
// Thread-safety: the tables and the defaults are fixed; every call is safe
// from any thread. TLSOptions is a plain value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "crypto/tlsutil/tls.h"

namespace klev::caconfig {

using JSON = nlohmann::ordered_json;

// A protocol version: 0 (unset, meaning 1.3), 1.0, 1.1, 1.2 or 1.3.
struct TLSVersion {
  double v = 0;

  // "%f is not a valid tls version" for a value outside the table.
  base::Error Validate() const;
  // The protocol number (0x0301..0x0304; 0 unset gives 0x0304); 0 for any
  // other value.
  uint16_t Value() const;
  // "1.0".."1.3"; "unexpected value: %f" otherwise.
  std::string String() const;
};

// Cipher-suite names, matched exactly against the IANA table.
struct CipherSuites {
  std::vector<std::string> names;

  // "%s is not a valid cipher suite" for the first unknown name.
  base::Error Validate() const;
  // The suite numbers in order; 0 for a name outside the table.
  std::vector<uint16_t> Value() const;
};

// The TLS settings of a TLSOptions, with what TLSConfig changed on the way.
struct TLSConfigResult {
  std::shared_ptr<tlsutil::Config> config;
  // One line per raised version or dropped suite, for the caller to log.
  std::vector<std::string> changes;
};

struct TLSOptions {
  caconfig::CipherSuites CipherSuites;
  caconfig::TLSVersion MinVersion;
  caconfig::TLSVersion MaxVersion;
  bool Renegotiation = false;

  // The TLS settings of these options: the suites, the minimum and maximum
  // versions and the renegotiation mode (free as a client when true,
  // never when false), and nothing else. It does not validate. Versions
  // below TLS 1.2 are raised to 1.2, and RC4, 3DES and unknown suites are
  // dropped, each change reported; a list left with nothing usable keeps
  // only TLS_NULL_WITH_NULL_NULL (0x0000), which OpenSSL never speaks, so
  // configuring a context fails rather than falling back to OpenSSL's list.
  TLSConfigResult TLSConfig() const;

  // {"cipherSuites","minVersion","maxVersion","renegotiation"}.
  JSON MarshalJSON() const;
  // Reads those members (each optional); wrong JSON types fail and leave
  // the record as it was.
  base::Error UnmarshalJSON(const JSON& j);
};

// The CA's defaults: the ECDSA CHACHA20-POLY1305 and AES-128-GCM suites,
// TLS 1.2 to 1.3, no renegotiation.
TLSOptions DefaultTLSOptions();

}  // namespace klev::caconfig

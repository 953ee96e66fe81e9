// Key-manager URIs: the one-line names of keys, certificates and key
// managers, written scheme, colon, ";"-separated key=value pairs, an
// optional query and fragment ("tpmkms:name=my+key;attest-by=ak").
//
//   KLEV_ASSIGN_OR_RETURN(auto u, uri::ParseWithScheme("kms", text));
//   std::string name = u.Get("name");     // the pairs first, then the query
//   u.Set("name", "other");
//   std::string canonical = u.String();   // keys sorted, values escaped
//
// The canonical form of String is stored and compared as text, so it never
// changes: keys in byte order, every value escaped but A-Z a-z 0-9 - _ . ~,
// a space as "+", pairs joined with ";".
//
// A URI is a handle: copies, and a URI made by New, share one multimap of
// values, so a change through one shows in the next String of the others.
// No call locks; String writes the re-encoded pairs back into the URI, so a
// URI that is rendered must not be used by another thread at the same time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/secret.h"
#include "crypto/x509/bigint.h"
#include "crypto/x509/url.h"

namespace klev::uri {

// Key to its values in order; keys compare exactly, in byte order.
using ValueMap = std::map<std::string, std::vector<std::string>>;

// The most pairs a text may hold (counted as separators plus one).
inline constexpr size_t kMaxPairs = 10000;

class URI {
 public:
  URI();

  // The parsed generic URL (scheme lower-cased, opaque part raw).
  const x509::URL& url() const { return url_; }
  // The pairs of the opaque part (never the query).
  ValueMap& values() { return *values_; }
  const ValueMap& values() const { return *values_; }
  std::shared_ptr<ValueMap> shared_values() const { return values_; }

  const std::string& Scheme() const { return url_.Scheme; }
  const std::string& Opaque() const { return url_.Opaque; }
  // The path, percent-decoded.
  std::string Path() const;
  // The host without its port.
  std::string Hostname() const;
  // The query's pairs; read again from the raw query on every call.
  ValueMap Query() const;

  // The canonical text (see the header comment); re-encodes the pairs into
  // the opaque part first.
  std::string String() const;

  // True when the key is among the pairs (even with an empty value) or in
  // the query.
  bool Has(std::string_view key) const;
  // The key's first pair value when non-empty, else its first query value,
  // else empty.
  std::string Get(std::string_view key) const;
  // Get equals "true" in any letter case.
  bool GetBool(std::string_view key) const;
  // Get as a decimal 64-bit integer; absent when empty or not a number.
  std::optional<int64_t> GetInt(std::string_view key) const;
  // Hexadecimal when marked so ("0x", ":" or a letter a-f), else decimal.
  base::Result<std::optional<x509::BigInt>> GetBigInt(std::string_view key) const;
  // Hexadecimal bytes when the value reads as hex, else its raw bytes.
  std::optional<std::vector<uint8_t>> GetEncoded(std::string_view key) const;
  // Hexadecimal bytes, or "value %q is not a valid hexadecimal number".
  base::Result<std::optional<std::vector<uint8_t>>> GetHexEncoded(std::string_view key) const;
  // The key's pair values become exactly this one value.
  void Set(std::string_view key, std::string value);
  // The PIN: "pin-value", else the file "pin-source" (trailing white space
  // trimmed), else the prompt when "pin-prompt" is present, else empty.
  std::string Pin() const;
  // The content of the file that the key's value names (a path or a "file:"
  // URL, as for "pin-source").
  base::Result<std::vector<uint8_t>> Read(std::string_view key) const;
  // A new multimap: the pairs, then the query's values appended per key.
  ValueMap Values() const;

 private:
  friend base::Result<URI> Parse(std::string_view text);
  friend URI New(std::string_view scheme, std::shared_ptr<ValueMap> values);

  mutable x509::URL url_;
  std::shared_ptr<ValueMap> values_;
};

// A URI of the scheme whose opaque part is the encoded values; the URI
// keeps (shares) the caller's map. Never fails.
URI New(std::string_view scheme, std::shared_ptr<ValueMap> values);
// The same over a copy of the values.
URI New(std::string_view scheme, ValueMap values);
base::Result<URI> Parse(std::string_view text);
// Parse, then the scheme must equal the expected one ignoring letter case.
base::Result<URI> ParseWithScheme(std::string_view scheme, std::string_view text);

// The text with the values of every "pin-value" pair left out, for error
// messages and logs that repeat a URI.
std::string Redact(std::string_view text);

// The PIN prompt: prompt text in, answer out. By default the terminal
// prompt; tests and non-interactive programs replace it.
using Prompter = std::function<base::Result<base::SecretBytes>(std::string_view prompt)>;
void SetPrompter(Prompter prompter);  // an empty function restores the default
Prompter GetPrompter();

}  // namespace klev::uri

// Fingerprints: a digest of some data in one of six text forms.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"
#include "crypto/keys/keys.h"

namespace klev::fingerprint {

enum class Encoding : int {
  kHexFingerprint = 1,        // lowercase hex, no separators
  kBase64Fingerprint = 2,     // standard alphabet, padded
  kBase64URLFingerprint = 3,  // URL-safe alphabet, padded
  kBase64RawFingerprint = 4,  // standard alphabet, no padding
  kBase64RawURLFingerprint = 5,
  kEmojiFingerprint = 6,  // one emoji a byte
};

// Hashes data with h and renders the digest. Fails with "hash function %q is
// not available" or "unknown encoding value %d".
base::Result<std::string> New(std::span<const uint8_t> data, keys::Hash h, Encoding enc);

// The digest in the given form; empty for an unrecognised encoding.
std::string Fingerprint(std::span<const uint8_t> digest, Encoding enc);

}  // namespace klev::fingerprint

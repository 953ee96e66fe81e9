// Random values from the system's cryptographically secure source.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace klev::randutil {

// A source of random bytes: fills the buffer completely or fails. Functions
// that take one use the secure source when it is empty.
using Reader = std::function<base::Error(std::span<uint8_t>)>;

// Fills buf from the secure source (OpenSSL's DRBG).
base::Error Read(std::span<uint8_t> buf);
// Fills buf from rand, or from the secure source when rand is empty.
base::Error ReadFrom(const Reader& rand, std::span<uint8_t> buf);

// n random bytes; the two differ only in their error text.
base::Result<std::vector<uint8_t>> Salt(size_t n);
base::Result<std::vector<uint8_t>> Bytes(size_t n);

// A uniform integer in [0, max), max > 0, without modulo bias.
base::Result<uint64_t> Int(uint64_t max);

// n characters drawn independently and uniformly from the code points of
// alphabet (which must not be empty).
base::Result<std::string> String(size_t n, std::string_view alphabet);
// String over the printable ASCII characters "!" ... "~".
base::Result<std::string> ASCII(size_t n);
// A random version-4 UUID, "xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx".
base::Result<std::string> UUIDv4();

}  // namespace klev::randutil

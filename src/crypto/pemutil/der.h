// A small DER reader and writer for the structures this package encodes
// itself (encrypted PKCS #8). Lengths are checked against the input, and
// only definite, minimal lengths are accepted.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace klev::pemutil::der {

inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kOctetString = 0x04;
inline constexpr uint8_t kNull = 0x05;
inline constexpr uint8_t kOID = 0x06;
inline constexpr uint8_t kSequence = 0x30;

using Bytes = std::vector<uint8_t>;

// One element: its tag and its content.
struct Element {
  uint8_t tag = 0;
  std::span<const uint8_t> content;
};

// Reads elements one after the other from a span.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}
  bool empty() const { return data_.empty(); }
  uint8_t PeekTag() const { return data_.empty() ? 0 : data_[0]; }
  // The next element, which must carry the tag.
  base::Result<Element> Read(uint8_t tag);
  // A non-negative INTEGER that fits 64 bits.
  base::Result<uint64_t> ReadUint64();
  // An OBJECT IDENTIFIER in dotted form.
  base::Result<std::string> ReadOID();

 private:
  std::span<const uint8_t> data_;
};

// The dotted text of OID content bytes.
base::Result<std::string> OIDString(std::span<const uint8_t> content);

// Writers: each returns one complete element.
Bytes TLV(uint8_t tag, std::span<const uint8_t> content);
Bytes Sequence(std::initializer_list<Bytes> children);
Bytes OID(const std::string& dotted);
Bytes Integer(uint64_t v);
Bytes OctetString(std::span<const uint8_t> b);
Bytes Null();

}  // namespace klev::pemutil::der

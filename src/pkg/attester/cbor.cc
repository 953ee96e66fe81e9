/*
 * Encodes a tree of values into CBOR bytes. Encode starts an empty buffer and AppendTo walks the
 * tree depth first, appending to that one buffer; each item is a head, written by AppendHead,
 * followed by its bytes or its children.
 */
#include "pkg/attester/cbor.h"

namespace klev::attester::cbor {
namespace {

enum Major : uint8_t {
  kUnsigned = 0,
  kNegative = 1,
  kByteString = 2,
  kTextString = 3,
  kArray = 4,
  kMap = 5,
};

// Writes the major type in the top three bits and n in the shortest form that holds it: a byte
// string of 500 bytes starts with 0x59 0x01 0xf4, one of 10 bytes with just 0x4a.
void AppendHead(Bytes& out, uint8_t major, uint64_t n) {
  const uint8_t m = static_cast<uint8_t>(major << 5);
  if (n < 24) {
    out.push_back(static_cast<uint8_t>(m | n));
    return;
  }
  int bytes;
  if (n <= 0xff) {
    out.push_back(m | 24);
    bytes = 1;
  } else if (n <= 0xffff) {
    out.push_back(m | 25);
    bytes = 2;
  } else if (n <= 0xffffffffULL) {
    out.push_back(m | 26);
    bytes = 4;
  } else {
    out.push_back(m | 27);
    bytes = 8;
  }
  // Most significant byte first, as CBOR needs.
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
}

void AppendString(Bytes& out, uint8_t major, std::span<const uint8_t> data) {
  AppendHead(out, major, data.size());
  out.insert(out.end(), data.begin(), data.end());
}

}  // namespace

void Value::AppendTo(Bytes& out) const {
  if (auto* i = std::get_if<int64_t>(&v_)) {
    if (*i >= 0) {
      AppendHead(out, kUnsigned, static_cast<uint64_t>(*i));
    } else {
      // -1 - n without overflow: the bitwise complement of the two's
      // complement value.
      AppendHead(out, kNegative, ~static_cast<uint64_t>(*i));
    }
  } else if (auto* s = std::get_if<std::string>(&v_)) {
    AppendString(out, kTextString,
                 {reinterpret_cast<const uint8_t*>(s->data()), s->size()});
  } else if (auto* b = std::get_if<Bytes>(&v_)) {
    AppendString(out, kByteString, *b);
  } else if (auto* a = std::get_if<std::shared_ptr<Array>>(&v_)) {
    AppendHead(out, kArray, (*a)->size());
    for (const auto& item : **a) item.AppendTo(out);
  } else if (auto* m = std::get_if<std::shared_ptr<Map>>(&v_)) {
    // The head counts pairs, not items, so a map of two members is followed by four items.
    AppendHead(out, kMap, (*m)->size());
    for (const auto& [key, value] : **m) {
      AppendString(out, kTextString,
                   {reinterpret_cast<const uint8_t*>(key.data()), key.size()});
      value.AppendTo(out);
    }
  }
}

Bytes Encode(const Value& v) {
  Bytes out;
  v.AppendTo(out);
  return out;
}

}  // namespace klev::attester::cbor

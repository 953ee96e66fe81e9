// A small CBOR (RFC 8949) encoder for attestation objects: definite
// lengths and the shortest head for every number, as the core
// deterministic encoding asks; map members are written in the order given.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace klev::attester::cbor {

using Bytes = std::vector<uint8_t>;

class Value;
using Array = std::vector<Value>;
using Map = std::vector<std::pair<std::string, Value>>;  // text keys

class Value {
 public:
  Value(int64_t v) : v_(v) {}                       // NOLINT
  Value(std::string v) : v_(std::move(v)) {}        // NOLINT
  Value(const char* v) : v_(std::string(v)) {}      // NOLINT
  Value(Bytes v) : v_(std::move(v)) {}              // NOLINT
  Value(Array v) : v_(std::make_shared<Array>(std::move(v))) {}  // NOLINT
  Value(Map v) : v_(std::make_shared<Map>(std::move(v))) {}      // NOLINT

  void AppendTo(Bytes& out) const;

 private:
  std::variant<int64_t, std::string, Bytes, std::shared_ptr<Array>, std::shared_ptr<Map>> v_;
};

Bytes Encode(const Value& v);

}  // namespace klev::attester::cbor

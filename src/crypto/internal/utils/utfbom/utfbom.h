// Removal of a leading Unicode byte-order mark from a byte stream. Only the
// mark is dropped; the text behind it is passed on unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/io.h"

namespace klev::utfbom {

enum class Encoding {
  kUnknown = 0,
  kUTF8 = 1,
  kUTF16BigEndian = 2,
  kUTF16LittleEndian = 3,
  kUTF32BigEndian = 4,
  kUTF32LittleEndian = 5,
};

// "Unknown", "UTF8", "UTF16BigEndian", ...
std::string String(Encoding e);

// A stream that keeps returning nothing, and one that claims more bytes
// than the buffer holds (a negative count seen as unsigned).
inline const base::Error ErrNoProgress = base::New("multiple Read calls return no data or error");
inline const base::Error ErrNegativeRead =
    base::New("utfbom: reader returned negative count from Read");

// Reads from a string held by the reader.
class StringReader final : public base::Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  base::ReadResult Read(std::span<uint8_t> buf) override;

 private:
  std::string data_;
  size_t off_ = 0;
};

// A stream whose mark has been looked for: the bytes read ahead behind the
// mark come first, then the look-ahead's error once, then the stream.
class Reader final : public base::Reader {
 public:
  Reader(std::unique_ptr<base::Reader> rd, std::string buffered, base::Error err)
      : rd_(std::move(rd)), buf_(std::move(buffered)), err_(std::move(err)) {}
  base::ReadResult Read(std::span<uint8_t> buf) override;

 private:
  std::unique_ptr<base::Reader> rd_;
  std::string buf_;
  size_t off_ = 0;
  base::Error err_;
};

// Looks for a mark at the start of rd. A Reader is returned unchanged with
// kUnknown.
std::pair<std::unique_ptr<base::Reader>, Encoding> Skip(std::unique_ptr<base::Reader> rd);
std::unique_ptr<base::Reader> SkipOnly(std::unique_ptr<base::Reader> rd);

// The same test on bytes already in memory: the encoding and the bytes
// behind its mark.
std::pair<Encoding, std::string_view> SkipBytes(std::string_view data);

}  // namespace klev::utfbom

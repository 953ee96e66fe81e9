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

// End of the stream, and a stream that keeps returning nothing.
inline const base::Error ErrEOF = base::New("EOF");
inline const base::Error ErrNoProgress = base::New("multiple Read calls return no data or error");
inline const base::Error ErrNegativeRead =
    base::New("utfbom: reader returned negative count from Read");

// The outcome of one read: n bytes were stored (they count even when err is
// set); ErrEOF marks the end.
struct ReadResult {
  ptrdiff_t n = 0;
  base::Error err;
};

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual ReadResult Read(std::span<uint8_t> buf) = 0;
};

// Reads from a string held by the reader.
class StringReader final : public ByteReader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  ReadResult Read(std::span<uint8_t> buf) override;

 private:
  std::string data_;
  size_t off_ = 0;
};

// A stream whose mark has been looked for: the bytes read ahead behind the
// mark come first, then the look-ahead's error once, then the stream.
class Reader final : public ByteReader {
 public:
  Reader(std::unique_ptr<ByteReader> rd, std::string buffered, base::Error err)
      : rd_(std::move(rd)), buf_(std::move(buffered)), err_(std::move(err)) {}
  ReadResult Read(std::span<uint8_t> buf) override;

 private:
  std::unique_ptr<ByteReader> rd_;
  std::string buf_;
  size_t off_ = 0;
  base::Error err_;
};

// Looks for a mark at the start of rd. A Reader is returned unchanged with
// kUnknown.
std::pair<std::unique_ptr<ByteReader>, Encoding> Skip(std::unique_ptr<ByteReader> rd);
std::unique_ptr<ByteReader> SkipOnly(std::unique_ptr<ByteReader> rd);

// The same test on bytes already in memory: the encoding and the bytes
// behind its mark.
std::pair<Encoding, std::string_view> SkipBytes(std::string_view data);

}  // namespace klev::utfbom

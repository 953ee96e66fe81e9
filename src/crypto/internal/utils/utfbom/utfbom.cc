/*
 * Recognises a byte-order mark at the start of data and drops it. For a stream, Skip reads up to
 * four bytes ahead, lets Detect judge them and wraps the stream in a Reader that replays what is
 * left, then the error met on the way, then the rest. SkipBytes applies the same test to bytes in
 * memory without copying, so its result points into the caller's data.
 */
#include "crypto/internal/utils/utfbom/utfbom.h"

#include <algorithm>
#include <cstring>

namespace klev::utfbom {

std::string String(Encoding e) {
  switch (e) {
    case Encoding::kUTF8:
      return "UTF8";
    case Encoding::kUTF16BigEndian:
      return "UTF16BigEndian";
    case Encoding::kUTF16LittleEndian:
      return "UTF16LittleEndian";
    case Encoding::kUTF32BigEndian:
      return "UTF32BigEndian";
    case Encoding::kUTF32LittleEndian:
      return "UTF32LittleEndian";
    case Encoding::kUnknown:
      break;
  }
  return "Unknown";
}

base::ReadResult StringReader::Read(std::span<uint8_t> buf) {
  // An empty buffer must not report the end, even when no data is left.
  if (buf.empty()) return {};
  if (off_ >= data_.size()) return {0, base::ErrEOF};
  size_t n = std::min(buf.size(), data_.size() - off_);
  std::memcpy(buf.data(), data_.data() + off_, n);
  off_ += n;
  return {n, nullptr};
}

base::ReadResult Reader::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return {};
  if (off_ < buf_.size()) {
    size_t n = std::min(buf.size(), buf_.size() - off_);
    std::memcpy(buf.data(), buf_.data() + off_, n);
    off_ += n;
    return {n, nullptr};
  }
  if (err_) {
    base::Error e = std::move(err_);
    err_ = nullptr;
    return {0, e};
  }
  return rd_->Read(buf);
}

namespace {

// The mark that data starts with and its length. Needs the whole look-ahead:
// the 4-byte marks are tested before the shorter ones that prefix them.
std::pair<Encoding, size_t> Detect(std::string_view d) {
  auto starts = [&](std::string_view mark) {
    return d.size() >= mark.size() && d.substr(0, mark.size()) == mark;
  };
  using namespace std::string_view_literals;
  // The sv suffix counts the NUL bytes; a plain literal would end at the first one, leaving an
  // empty mark that matches any four bytes.
  if (d.size() >= 4 && starts("\x00\x00\xFE\xFF"sv)) return {Encoding::kUTF32BigEndian, 4};
  if (d.size() >= 4 && starts("\xFF\xFE\x00\x00"sv)) return {Encoding::kUTF32LittleEndian, 4};
  if (starts("\xEF\xBB\xBF"sv)) return {Encoding::kUTF8, 3};
  if (starts("\xFE\xFF"sv)) return {Encoding::kUTF16BigEndian, 2};
  if (starts("\xFF\xFE"sv)) return {Encoding::kUTF16LittleEndian, 2};
  return {Encoding::kUnknown, 0};
}

}  // namespace

std::pair<std::unique_ptr<base::Reader>, Encoding> Skip(std::unique_ptr<base::Reader> rd) {
  if (dynamic_cast<Reader*>(rd.get())) return {std::move(rd), Encoding::kUnknown};

  uint8_t buf[4];
  size_t have = 0;
  base::Error err;
  int empty_reads = 0;
  while (have < sizeof buf) {
    // Asks only for what is missing, so nothing beyond the fourth byte is taken from the stream.
    base::ReadResult r = rd->Read(std::span<uint8_t>(buf + have, sizeof buf - have));
    if (r.n > sizeof buf - have) {
      err = ErrNegativeRead;
      break;
    }
    have += r.n;
    if (r.err) {
      err = r.err;
      break;
    }
    // A read that brings data resets the count, so it takes 100 empty reads in a row to give up.
    if (r.n == 0 && ++empty_reads >= 100) {
      err = ErrNoProgress;
      break;
    } else if (r.n > 0) {
      empty_reads = 0;
    }
  }
  std::string got(reinterpret_cast<const char*>(buf), have);
  Encoding enc = Encoding::kUnknown;
  size_t skip = 0;
  auto [e, n] = Detect(got);
  // A longer mark is complete in itself and is accepted even if the stream failed. FF FE alone
  // might be the start of FF FE 00 00, so it counts only after four bytes or a normal end of
  // stream.
  if (n >= 3) {
    enc = e;
    skip = n;
  } else if ((err && err != base::ErrEOF) || have < 2) {
    // Keep every byte: too little to tell, or the stream failed.
  } else if (n == 2) {
    enc = e;
    skip = n;
  }
  return {std::make_unique<Reader>(std::move(rd), got.substr(skip), std::move(err)), enc};
}

std::unique_ptr<base::Reader> SkipOnly(std::unique_ptr<base::Reader> rd) {
  return Skip(std::move(rd)).first;
}

std::pair<Encoding, std::string_view> SkipBytes(std::string_view data) {
  auto [e, n] = Detect(data.substr(0, std::min<size_t>(4, data.size())));
  return {e, data.substr(n)};
}

}  // namespace klev::utfbom

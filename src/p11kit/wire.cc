/*
 * Encodes and decodes the p11-kit RPC stream: a version byte each way, then request frames in and
 * reply frames out. readRequest pulls a frame through bufferedReader and hands back a body
 * positioned at its arguments; writeResponse turns a finished body into one frame. A body moves
 * through signature letters and argument bytes in step: a decoder first matches its letters, then
 * takes the bytes from buffer. The first failure stays in body::error and turns later decoders
 * into no-ops, so callers may read all arguments and check err() once.
 */
#include "p11kit/wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/file.h"
#include "base/format.h"
#include "base/hex.h"

namespace klev::p11kit {

namespace {

// The index is the call number, so the order must not change. Entry 0 is a placeholder for the
// error reply, which makes 66 entries for calls 1 to 65.
constexpr std::array<std::string_view, 66> kCallNames = {
    "",
    "C_Initialize", "C_Finalize", "C_GetInfo", "C_GetSlotList", "C_GetSlotInfo",
    "C_GetTokenInfo", "C_GetMechanismList", "C_GetMechanismInfo", "C_InitToken",
    "C_OpenSession", "C_CloseSession", "C_CloseAllSessions", "C_GetSessionInfo",
    "C_InitPIN", "C_SetPIN", "C_GetOperationState", "C_SetOperationState", "C_Login",
    "C_Logout", "C_CreateObject", "C_CopyObject", "C_DestroyObject", "C_GetObjectSize",
    "C_GetAttributeValue", "C_SetAttributeValue", "C_FindObjectsInit", "C_FindObjects",
    "C_FindObjectsFinal", "C_EncryptInit", "C_Encrypt", "C_EncryptUpdate", "C_EncryptFinal",
    "C_DecryptInit", "C_Decrypt", "C_DecryptUpdate", "C_DecryptFinal", "C_DigestInit",
    "C_Digest", "C_DigestUpdate", "C_DigestKey", "C_DigestFinal", "C_SignInit", "C_Sign",
    "C_SignUpdate", "C_SignFinal", "C_SignRecoverInit", "C_SignRecover", "C_VerifyInit",
    "C_Verify", "C_VerifyUpdate", "C_VerifyFinal", "C_VerifyRecoverInit", "C_VerifyRecover",
    "C_DigestEncryptUpdate", "C_DecryptDigestUpdate", "C_SignEncryptUpdate",
    "C_DecryptVerifyUpdate", "C_GenerateKey", "C_GenerateKeyPair", "C_WrapKey",
    "C_UnwrapKey", "C_DeriveKey", "C_SeedRandom", "C_GenerateRandom", "C_WaitForSlotEvent",
};

// Does no bounds check; callers make sure four bytes are there. The casts come before the shifts
// because a byte would otherwise be promoted to a signed int, which a shift by 24 can overflow.
uint32_t BE32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void PutBE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// As a length this means "no value", which is different from length 0, an empty value.
constexpr uint32_t kNoBytes = 0xFFFFFFFF;

}  // namespace

std::string callString(uint32_t call) {
  // Call 0 has no name of its own and prints as unknown, like numbers from 66 up.
  if (call >= 1 && call < kCallNames.size()) return std::string(kCallNames[call]);
  return base::Sprintf("unknown call(%d)", call);
}

// ---- buffer -----------------------------------------------------------------

bool buffer::byte(uint8_t& out) {
  if (remaining() < 1) return false;
  out = b_[off_++];
  return true;
}

bool buffer::uint32(uint32_t& out) {
  if (remaining() < 4) return false;
  out = BE32(b_.data() + off_);
  off_ += 4;
  return true;
}

bool buffer::uint64(uint64_t& out) {
  if (remaining() < 8) return false;
  // The high word comes first on the wire.
  out = uint64_t(BE32(b_.data() + off_)) << 32 | BE32(b_.data() + off_ + 4);
  off_ += 8;
  return true;
}

// The length is only peeked at until the whole value is known to be there. With a length of 5 and
// 3 bytes behind it, this returns false and off_ still points at the length.
bool buffer::byteArray(Bytes& out, bool& has) {
  if (remaining() < 4) return false;
  uint32_t n = BE32(b_.data() + off_);
  if (n == kNoBytes) {
    off_ += 4;
    out.clear();
    has = false;
    return true;
  }
  // Subtracting on the left, after the check for four bytes above, avoids the overflow that adding
  // 4 to a huge n could cause.
  if (remaining() - 4 < n) return false;
  off_ += 4;
  out.assign(b_.begin() + static_cast<ptrdiff_t>(off_), b_.begin() + static_cast<ptrdiff_t>(off_ + n));
  off_ += n;
  has = true;
  return true;
}

// Reads eight ASCII digits, YYYYMMDD, with a cursor of its own, so off_ moves only once all of
// them have proved to be digits.
bool buffer::date(x509::Time& out) {
  if (remaining() < 8) return false;
  unsigned fields[3] = {0, 0, 0};
  const size_t widths[3] = {4, 2, 2};
  size_t p = off_;
  for (int f = 0; f < 3; ++f) {
    for (size_t i = 0; i < widths[f]; ++i, ++p) {
      uint8_t c = b_[p];
      if (c < '0' || c > '9') return false;
      fields[f] = fields[f] * 10 + (c - '0');
    }
  }
  // Out-of-range months and days roll over by the calendar, as a civil-date
  // normalisation does (month 13 of 2024 is January 2025, day 0 the last of
  // the month before).
  using namespace std::chrono;
  // The casts to int let month 0 and day 0 step backwards instead of wrapping as unsigned. For
  // 20240230 this gives 1 February plus 29 days, which is 1 March 2024.
  year_month ym = year_month(year(static_cast<int>(fields[0])), January) +
                  months(static_cast<int>(fields[1]) - 1);
  sys_days d = sys_days(ym / 1) + days(static_cast<int>(fields[2]) - 1);
  // The count is in whole days since 1970, so the result is midnight UTC.
  out = x509::Time::FromUnix(d.time_since_epoch().count() * 86400);
  off_ = p;
  return true;
}

void buffer::skipNullMarker() {
  if (remaining() >= 4 && BE32(b_.data() + off_) == kNoBytes) off_ += 4;
}

void buffer::skipByteMarker() {
  if (remaining() >= 1 && b_[off_] == 0x01) off_ += 1;
}

// Layout: u32 type, presence byte, then, if present, a u32 length and the value. The type, through
// valueType, decides how the value is read. A failure midway leaves the earlier fields consumed,
// so the caller has to give up on the message.
bool buffer::attribute(p11kit::attribute& out) {
  uint32_t typ = 0;
  uint8_t present = 0;
  if (!uint32(typ) || !byte(present)) return false;
  out = p11kit::attribute{typ, {}};
  // An absent value is valid: the attribute keeps its type and an empty variant.
  if (present == 0) return true;
  uint32_t length = 0;
  if (!uint32(length)) return false;
  switch (valueType(typ)) {
    case valueKind::byte: {
      uint8_t v = 0;
      if (!byte(v)) return false;
      out.v = v;
      return true;
    }
    case valueKind::ulong: {
      uint64_t v = 0;
      if (!uint64(v)) return false;
      out.v = v;
      return true;
    }
    case valueKind::date: {
      // Dates travel framed like an 8-byte byte array.
      uint32_t n = 0;
      if (!uint32(n) || n != 8) return false;
      x509::Time t;
      if (!date(t)) return false;
      out.v = t;
      return true;
    }
    case valueKind::byteArray: {
      Bytes v;
      bool has = false;
      if (!byteArray(v, has)) return false;
      // Without bytes v stays unset, which keeps "no value" distinct from an empty byte array.
      if (has) out.v = std::move(v);
      return true;
    }
    // There is no decoding for these kinds, so one such attribute fails the whole array, which
    // readAttributeArray reports as ErrUnexpectedEOF.
    case valueKind::mechanismList:
    case valueKind::unknown: break;
  }
  return false;
}

void buffer::addUint32(uint32_t v) {
  uint8_t p[4];
  PutBE32(p, v);
  b_.insert(b_.end(), p, p + 4);
}

void buffer::addUint64(uint64_t v) {
  addUint32(uint32_t(v >> 32));
  addUint32(uint32_t(v));
}

void buffer::addByteArray(std::span<const uint8_t> v) {
  addUint32(static_cast<uint32_t>(v.size()));
  addBytes(v);
}

// Writes exactly eight characters, the length addAttribute announces. A year that does not fit
// four digits becomes 0000, so 5 March 10000 is written as 00000305.
void buffer::addDate(const x509::Time& t) {
  x509::Time::Civil c = t.ToCivil();
  std::string text = (c.year >= 1000 && c.year <= 9999) ? base::Sprintf("%04d", c.year) : "0000";
  text += base::Sprintf("%02d%02d", c.month, c.day);
  addBytes({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

void buffer::addAttribute(const p11kit::attribute& a) {
  addUint32(a.typ);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, uint8_t>) {
          addByte(1);
          addUint32(1);
          addByte(v);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          addByte(1);
          addUint32(8);
          addUint64(v);
        } else if constexpr (std::is_same_v<T, x509::Time>) {
          addByte(1);
          // The first 8 is the attribute's value length, the second the prefix of the inner byte
          // array that attribute() checks when reading a date.
          addUint32(8);
          addUint32(8);
          addDate(v);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          addByte(1);
          size_t valueBytes = 4 + v.size();
          // The inner length prefix is written in both cases but counted only for types that are
          // not plain byte arrays. A 3-byte value therefore announces 3 for a byte array type and
          // 7 for others.
          if (valueType(a.typ) == valueKind::byteArray) valueBytes -= 4;
          addUint32(static_cast<uint32_t>(valueBytes));
          addByteArray(v);
        } else {
          addByte(0);  // no value, or a mechanism list
        }
      },
      a.v);
}

// ---- body ---------------------------------------------------------------------

bool body::decode(std::string_view letters) {
  // Keeps the first error: once set, no letters or bytes are consumed any more.
  if (error) return false;
  std::string_view rest = remainingSignature();
  // substr clamps to what is left, so an exhausted signature simply fails to match. sigPos
  // advances only after a match and so never passes the end.
  if (rest.substr(0, letters.size()) != letters) {
    error = base::Errorf("invalid signature attempting to parse '%s' from '%s'", letters, rest);
    return false;
  }
  sigPos += letters.size();
  return true;
}

// Returns 0 on failure, which looks like a real value, so results count only once err() has come
// back empty. The other scalar decoders behave the same way.
uint8_t body::readByte() {
  uint8_t v = 0;
  if (decode("y") && !buf.byte(v)) error = base::ErrUnexpectedEOF;
  return v;
}

uint64_t body::readUlong() {
  uint64_t v = 0;
  if (decode("u") && !buf.uint64(v)) error = base::ErrUnexpectedEOF;
  return v;
}

byteArrayArg body::readByteArray() {
  byteArrayArg out;
  if (!decode("ay")) return out;
  uint8_t marker = 0;
  if (!buf.byte(marker)) {
    error = base::ErrUnexpectedEOF;
    return out;
  }
  // Marker 0 means the client sent only its buffer size; any other marker is followed by a length
  // and bytes.
  if (marker == 0) {
    out.sizeOnly = true;
    if (!buf.uint32(out.size)) error = base::ErrUnexpectedEOF;
    return out;
  }
  // The has flag is dropped here: an array sent as "no bytes" and an empty one both end up as
  // empty data.
  bool has = false;
  if (!buf.byteArray(out.data, has)) error = base::ErrUnexpectedEOF;
  return out;
}

uint32_t body::readByteBuffer() {
  uint32_t v = 0;
  if (decode("fy") && !buf.uint32(v)) error = base::ErrUnexpectedEOF;
  return v;
}

uint32_t body::readUlongBuffer() {
  uint32_t v = 0;
  if (decode("fu") && !buf.uint32(v)) error = base::ErrUnexpectedEOF;
  return v;
}

std::vector<attribute> body::readAttributeArray() {
  std::vector<attribute> out;
  if (!decode("aA")) return out;
  uint32_t count = 0;
  if (!buf.uint32(count)) {
    error = base::ErrUnexpectedEOF;
    return out;
  }
  // The list grows as attributes arrive: a count alone reserves nothing.
  for (uint32_t i = 0; i < count; ++i) {
    attribute a;
    if (!buf.attribute(a)) {
      error = base::ErrUnexpectedEOF;
      // Drops the attributes read so far, so a caller never sees a partial template.
      return {};
    }
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<attributeTemplate> body::readAttributeBuffer() {
  std::vector<attributeTemplate> out;
  if (!decode("fA")) return out;
  uint32_t count = 0;
  if (!buf.uint32(count)) {
    error = base::ErrUnexpectedEOF;
    return out;
  }
  // Entries are eight bytes each, so the frame's size bounds this loop as well.
  for (uint32_t i = 0; i < count; ++i) {
    attributeTemplate t;
    if (!buf.uint32(t.typ) || !buf.uint32(t.len)) {
      error = base::ErrUnexpectedEOF;
      return {};
    }
    out.push_back(t);
  }
  return out;
}

mechanism body::readMechanism() {
  mechanism m;
  if (!decode("M")) return m;
  uint32_t typ = 0;
  if (!buf.uint32(typ)) {
    error = base::ErrUnexpectedEOF;
    return m;
  }
  m.typ = typ;
  switch (typ) {
    case CKM_RSA_PKCS:
    case CKM_ECDSA:
      // These mechanisms take no parameters. An explicit "no bytes" length is consumed if it comes
      // next; otherwise the following argument stays untouched.
      buf.skipNullMarker();
      m.params = Bytes{};
      break;
    case CKM_RSA_PKCS_PSS: {
      // The marker is optional. It can be told apart from the parameters because a big-endian u64
      // starts with 0x01 only from 2^56 on, far above real hash mechanism numbers.
      buf.skipByteMarker();
      rsaPKCSPSSParams p;
      if (!buf.uint64(p.hashAlg) || !buf.uint64(p.mgf) || !buf.uint64(p.saltLen)) {
        error = base::ErrUnexpectedEOF;
        return m;
      }
      m.params = p;
      break;
    }
    // Other mechanisms carry their parameters as one byte array, so decoding can go on past a type
    // this code does not know.
    default: {
      Bytes params;
      bool has = false;
      if (!buf.byteArray(params, has)) {
        error = base::ErrUnexpectedEOF;
        return m;
      }
      m.params = std::move(params);
    }
  }
  return m;
}

// Call this after the last decoder: until then, arguments not yet read count as trailing. A
// decoding error comes first, since left-over letters and bytes would only be its consequence.
base::Error body::err() const {
  if (error) return error;
  if (sigPos < signature.size())
    return base::Errorf("trailing elements: %s", remainingSignature());
  if (buf.remaining() > 0)
    return base::Errorf("trailing data: %d bytes:\n%s", buf.remaining(), hexDump(buf.rest()));
  return {};
}

void body::writeByte(uint8_t v) {
  signature += "y";
  buf.addByte(v);
}

void body::writeUlong(uint64_t v) {
  signature += "u";
  buf.addUint64(v);
}

void body::writeVersion(Version v) {
  signature += "v";
  buf.addByte(v.Major);
  buf.addByte(v.Minor);
}

// Writes a fixed-width field: longer text is cut, shorter text is padded with spaces, and there is
// no terminator. "rsa" with width 5 becomes length 5, then "rsa" and two spaces.
void body::writeString(std::string_view text, size_t width) {
  signature += "s";
  buf.addUint32(static_cast<uint32_t>(width));
  std::string_view head = text.substr(0, width);
  buf.addBytes({reinterpret_cast<const uint8_t*>(head.data()), head.size()});
  for (size_t i = head.size(); i < width; ++i) buf.addByte(' ');
}

void body::writeByteArray(std::span<const uint8_t> v) {
  signature += "ay";
  buf.addByte(1);
  buf.addByteArray(v);
}

void body::writeByteArraySize(uint32_t size) {
  signature += "ay";
  buf.addByte(0);
  buf.addUint32(size);
}

void body::writeUlongArray(std::span<const uint64_t> v) {
  signature += "au";
  buf.addByte(1);
  buf.addUint32(static_cast<uint32_t>(v.size()));
  for (uint64_t x : v) buf.addUint64(x);
}

// Marker 0 announces a count without elements, where writeUlongArray uses marker 1 and sends them.
void body::writeUlongArrayCount(uint32_t count) {
  signature += "au";
  buf.addByte(0);
  buf.addUint32(count);
}

// The attributes are encoded during the call, so the pointers must be non-null but need not
// outlive it.
void body::writeAttributeArray(std::span<const attribute* const> attrs) {
  signature += "aA";
  buf.addUint32(static_cast<uint32_t>(attrs.size()));
  for (const attribute* a : attrs) buf.addAttribute(*a);
}

// ---- frames -------------------------------------------------------------------

base::Error bufferedReader::readFull(std::span<uint8_t> dst) {
  // An empty dst succeeds at once without touching the stream.
  size_t done = 0;
  while (done < dst.size()) {
    if (pos_ < end_) {
      size_t n = std::min(end_ - pos_, dst.size() - done);
      std::memcpy(dst.data() + done, buf_.data() + pos_, n);
      pos_ += n;
      done += n;
      continue;
    }
    size_t want = dst.size() - done;
    base::ReadResult r;
    // This point is reached only when the buffer is drained, so bypassing it cannot reorder bytes.
    if (want >= buf_.size()) {
      // A large body goes straight into its destination.
      r = s_.Read(dst.subspan(done));
      done += r.n;
    } else {
      // May read more than is wanted and keeps the rest. If 12 bytes are wanted and 300 arrive,
      // the other 288 serve the next calls without a read.
      pos_ = 0;
      r = s_.Read(buf_);
      end_ = r.n;
    }
    // Bytes that arrive together with an error are used first; the error counts only when a read
    // brings nothing.
    if (r.n == 0 && r.err) {
      // The end of the stream is clean only before the first byte of dst; after that the value is
      // truncated.
      if (base::Is(r.err, base::ErrEOF))
        return done == 0 && pos_ == end_ ? base::ErrEOF : base::ErrUnexpectedEOF;
      return r.err;
    }
    // Without this, a stream that returns neither bytes nor an error would keep the loop spinning.
    if (r.n == 0 && !r.err) return base::New("stream returned no bytes and no error");
  }
  return {};
}

base::Error negotiateProtocolVersion(bufferedReader& in, Stream& out) {
  // The read may already have buffered the first request, so the same bufferedReader must be
  // passed on to readRequest.
  uint8_t version = 0;
  if (base::Error err = in.readFull({&version, 1}))
    return base::Errorf("reading protocol version: %w", err);
  // Answer with the lower of the client's version and ours: 0. A newer
  // client that offers 1 then falls back to 0 on the same connection.
  uint8_t ours = 0;
  if (base::Error err = out.Write({&ours, 1}))
    return base::Errorf("writing protocol version: %w", err);
  return {};
}

base::Error readRequest(bufferedReader& in, uint32_t& id, body& out, size_t maxFrame) {
  uint8_t h[12];
  // Wrapping with %w lets a caller recognise ErrEOF, a client that hung up between requests.
  if (base::Error err = in.readFull(h)) return base::Errorf("reading request header: %w", err);
  header hdr{BE32(h), BE32(h + 4), BE32(h + 8)};
  // Added in 64 bits, because two u32 lengths could wrap to a small sum. The limit is checked
  // before anything is allocated.
  uint64_t total = uint64_t(hdr.OptionsLen) + hdr.BufferLen;
  if (total > maxFrame)
    return base::Errorf("reading request body: frame of %d bytes exceeds the limit of %d bytes",
                        total, maxFrame);
  Bytes data(total);
  // Uses %v, not %w: readFull returns plain ErrEOF if the stream stops right after the header, and
  // that must not pass for a clean end.
  if (base::Error err = in.readFull(data)) return base::Errorf("reading request body: %v", err);
  auto malformed = [] { return base::New("malformed request body"); };
  // The options are read but skipped. OptionsLen is at most data.size(), so the subtractions below
  // cannot underflow, and each later step advances p only after its own check.
  size_t p = hdr.OptionsLen;
  if (data.size() - p < 4) return malformed();
  uint32_t call = BE32(data.data() + p);
  p += 4;
  if (data.size() - p < 4) return malformed();
  uint32_t sigLen = BE32(data.data() + p);
  p += 4;
  std::string signature;
  // A signature sent as "no bytes" is treated as an empty one.
  if (sigLen != kNoBytes) {
    if (data.size() - p < sigLen) return malformed();
    signature.assign(reinterpret_cast<const char*>(data.data() + p), sigLen);
    p += sigLen;
  }
  id = hdr.ID;
  // The body takes over the whole frame, and p marks where the arguments start, so they are not
  // copied again.
  out = body(call, std::move(signature), buffer(std::move(data), p));
  return {};
}

base::Error writeResponse(Stream& out, uint32_t id, const body& reply) {
  std::span<const uint8_t> args = reply.buf.rest();
  // The 8 covers the call number and the signature length. With signature "u" and its 8 argument
  // bytes, bufferLen is 17, the frame is 29 bytes and the arguments start at offset 21.
  size_t bufferLen = 8 + reply.signature.size() + args.size();
  if (bufferLen > UINT32_MAX) return base::Errorf("reply of %d bytes does not fit a frame", bufferLen);
  Bytes frame(12 + bufferLen);
  uint8_t* p = frame.data();
  PutBE32(p, id);
  PutBE32(p + 4, 0);
  PutBE32(p + 8, static_cast<uint32_t>(bufferLen));
  PutBE32(p + 12, reply.call);
  PutBE32(p + 16, static_cast<uint32_t>(reply.signature.size()));
  std::memcpy(p + 20, reply.signature.data(), reply.signature.size());
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!args.empty()) std::memcpy(p + 20 + reply.signature.size(), args.data(), args.size());
  return out.Write(frame);
}

std::string hexDump(std::span<const uint8_t> data) {
  std::string out;
  for (size_t line = 0; line < data.size(); line += 16) {
    out += base::Sprintf("%08x  ", line);
    std::string chars;
    for (size_t i = 0; i < 16; ++i) {
      if (line + i < data.size()) {
        uint8_t b = data[line + i];
        base::AppendHexByte(out, b);
        out += ' ';
        chars += (b < 32 || b > 126) ? '.' : static_cast<char>(b);
      } else {
        // Pads a short last line so that its character column lines up: 20 bytes give a second
        // line with 4 values and 12 blanks.
        out += "   ";
      }
      if (i == 7) out += ' ';
    }
    out += " |" + chars + "|\n";
  }
  return out;
}

// ---- streams ------------------------------------------------------------------

base::ReadResult FdStream::Read(std::span<uint8_t> buffer) {
  for (;;) {
    // May return fewer bytes than asked for, which readFull makes up for by looping. The buffer
    // must not be empty, because a zero-byte read would be taken for the end of the stream.
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n > 0) return {static_cast<size_t>(n), {}};
    if (n == 0) return {0, base::ErrEOF};
    if (errno == EINTR) continue;
    return {0, base::ErrnoErr(errno)};
  }
}

base::Error FdStream::Write(std::span<const uint8_t> data) {
  size_t done = 0;
  // Starts with send because MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a
  // SIGPIPE that could end the process.
  bool socket = true;
  while (done < data.size()) {
    ssize_t n = socket ? ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL)
                       : ::write(fd_, data.data() + done, data.size() - done);
    if (n >= 0) {
      // A partial write is normal; the loop goes on with the remainder.
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    // A descriptor that is not a socket, such as a pipe, fails the first send with nothing
    // written, so the loop can switch to write without losing or repeating bytes.
    if (errno == ENOTSOCK && socket) {
      socket = false;
      continue;
    }
    return base::ErrnoErr(errno);
  }
  return {};
}

}  // namespace klev::p11kit

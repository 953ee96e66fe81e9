// The p11-kit RPC wire format: the version byte, frames, and the argument
// encodings named by a frame's signature letters. Internal to the package
// (the handler and the tests use it).
//
// A frame is a 12-byte header (request ID, options length, buffer length,
// big-endian u32s), the options (ignored) and the message buffer: call
// number, signature length and letters, then the arguments in order.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p11kit/p11kit.h"

namespace klev::p11kit {

// Call numbers, 1 to 65 in the order PKCS#11 lists the functions; 0 is the
// error reply.
enum callNumber : uint32_t {
  kCallError = 0,
  kC_Initialize = 1,
  kC_Finalize = 2,
  kC_GetInfo = 3,
  kC_GetSlotList = 4,
  kC_GetSlotInfo = 5,
  kC_GetTokenInfo = 6,
  kC_GetMechanismList = 7,
  kC_GetMechanismInfo = 8,
  kC_InitToken = 9,
  kC_OpenSession = 10,
  kC_CloseSession = 11,
  kC_CloseAllSessions = 12,
  kC_GetSessionInfo = 13,
  kC_Login = 18,
  kC_GetAttributeValue = 24,
  kC_FindObjectsInit = 26,
  kC_FindObjects = 27,
  kC_FindObjectsFinal = 28,
  kC_SignInit = 42,
  kC_Sign = 43,
  kC_SignUpdate = 44,
  kC_SignFinal = 45,
  kC_SeedRandom = 63,
  kC_GenerateRandom = 64,
  kC_WaitForSlotEvent = 65,
};

// "C_SignInit", …, or "unknown call(%d)".
std::string callString(uint32_t call);

struct header {
  uint32_t ID = 0;
  uint32_t OptionsLen = 0;
  uint32_t BufferLen = 0;
};

// An entry of an "fA" template: a type and the room the client has for it.
struct attributeTemplate {
  uint32_t typ = 0;
  uint32_t len = 0;
};

// A byte sequence read from the front and appended to at the back.
class buffer {
 public:
  buffer() = default;
  explicit buffer(Bytes b, size_t offset = 0) : b_(std::move(b)), off_(offset) {}

  size_t remaining() const { return b_.size() - off_; }
  std::span<const uint8_t> rest() const { return {b_.data() + off_, b_.size() - off_}; }
  const Bytes& bytes() const { return b_; }

  // Reading: false when too few bytes remain (nothing is consumed then) or
  // the value is malformed.
  bool byte(uint8_t& out);
  bool uint32(uint32_t& out);
  bool uint64(uint64_t& out);
  // u32 length (FF FF FF FF: no bytes, has=false), then that many bytes.
  bool byteArray(Bytes& out, bool& has);
  bool attribute(p11kit::attribute& out);
  bool date(x509::Time& out);
  // Skips FF FF FF FF if it comes next; never fails.
  void skipNullMarker();
  // Skips one 0x01 byte if it comes next; never fails.
  void skipByteMarker();

  // Writing.
  void addByte(uint8_t v) { b_.push_back(v); }
  void addUint32(uint32_t v);
  void addUint64(uint64_t v);
  void addByteArray(std::span<const uint8_t> v);  // u32 length, bytes
  void addAttribute(const p11kit::attribute& a);
  void addDate(const x509::Time& t);
  void addBytes(std::span<const uint8_t> v) { b_.insert(b_.end(), v.begin(), v.end()); }

 private:
  Bytes b_;
  size_t off_ = 0;
};

// What an "ay" argument brought: bytes, or only the size of the client's
// buffer.
struct byteArrayArg {
  Bytes data;
  bool sizeOnly = false;
  uint32_t size = 0;
};

// One message: a request being decoded or a reply being built.
class body {
 public:
  body() = default;
  body(uint32_t call, std::string signature, buffer args)
      : call(call), signature(std::move(signature)), buf(std::move(args)) {}

  uint32_t call = 0;
  // In a request the letters not yet decoded (from sigPos on); in a reply
  // the letters written so far.
  std::string signature;
  size_t sigPos = 0;
  buffer buf;
  base::Error error;

  std::string_view remainingSignature() const {
    return std::string_view(signature).substr(sigPos);
  }

  // Decoders; each consumes its letters. After a failure they do nothing.
  uint8_t readByte();                            // "y"
  uint64_t readUlong();                          // "u"
  byteArrayArg readByteArray();                  // "ay"
  uint32_t readByteBuffer();                     // "fy"
  uint32_t readUlongBuffer();                    // "fu"
  std::vector<attribute> readAttributeArray();   // "aA"
  std::vector<attributeTemplate> readAttributeBuffer();  // "fA"
  mechanism readMechanism();                     // "M"
  // The outcome of all decoding: the first failure, left-over letters or
  // left-over bytes.
  base::Error err() const;

  // Encoders; each appends its letters and bytes.
  void writeByte(uint8_t v);
  void writeUlong(uint64_t v);
  void writeVersion(Version v);
  void writeString(std::string_view text, size_t width);
  void writeByteArray(std::span<const uint8_t> v);
  void writeByteArraySize(uint32_t size);
  void writeUlongArray(std::span<const uint64_t> v);
  void writeUlongArrayCount(uint32_t count);
  void writeAttributeArray(std::span<const attribute* const> attrs);

 private:
  bool decode(std::string_view letters);
};

// Reads whole values from a stream through a buffer, so a frame costs one
// read system call in the common case.
class bufferedReader {
 public:
  // 8 KiB holds several requests (they are digests and handles); an idle
  // connection keeps its buffer, so it stays small.
  explicit bufferedReader(Stream& s) : s_(s), buf_(8 * 1024) {}
  // Fills dst; ErrEOF when the stream ends before the first byte,
  // ErrUnexpectedEOF after it, or the stream's error.
  base::Error readFull(std::span<uint8_t> dst);

 private:
  Stream& s_;
  Bytes buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// The version exchange: one byte in, one byte out (always 0).
base::Error negotiateProtocolVersion(bufferedReader& in, Stream& out);
// Reads one request frame, at most maxFrame bytes of options and buffer.
base::Error readRequest(bufferedReader& in, uint32_t& id, body& out,
                        size_t maxFrame = kMaxFrameSize);
// Writes a reply frame in one write.
base::Error writeResponse(Stream& out, uint32_t id, const body& reply);

// Lines of 16 bytes: an 8-digit hex offset, the bytes in hex, the printable
// characters between bars.
std::string hexDump(std::span<const uint8_t> data);

}  // namespace klev::p11kit

/*
 * Plays raw request bytes through Handler::Handle over an in-memory stream and checks three
 * things: the error it ends with, the frames it wrote and the number of writes. The remaining
 * tests call body and buffer directly, writing values to compare their bytes or reading bytes back
 * into values, and then check the name tables and the search for a PKCS #11 code in wrapped
 * errors. Expected bytes are mostly spelled out with testing::Args, so a change of layout in the
 * codec shows up as a byte difference.
 */
#include "p11kit/wire.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "p11kit/testing.h"

namespace klev::p11kit {
namespace wire_test {
namespace {

using testing::Args;
using testing::Frame;

// Lets a case send two frames back to back in one input. The left operand is taken by value, so a
// temporary is extended instead of copied.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What one connection left behind. The output field still starts with the version byte, while
// replies holds just the frames after it.
struct RunResult {
  base::Error err;
  Bytes output;
  std::vector<testing::ParsedFrame> replies;
  size_t writes = 0;
};

// Runs one whole connection: the handler reads the input until it ends or fails, and what it wrote
// is then split into frames.
RunResult Play(const Handler& h, Bytes input) {
  testing::MemoryStream s(std::move(input));
  RunResult r;
  r.err = h.Handle(s);
  r.output = s.output();
  r.writes = s.writes();
  // The first output byte is the version, not part of a frame, so it is cut off before parsing.
  // The check is needed because subspan(1) of an empty span is undefined, and a connection that
  // fails before the version exchange writes nothing.
  if (!r.output.empty())
    r.replies = testing::ParseFrames(std::span<const uint8_t>(r.output).subspan(1));
  return r;
}

// Sets nothing but the texts and version that C_GetInfo reports. With no session open, a request
// that decodes correctly but names a session is answered with CKR_SESSION_HANDLE_INVALID, which
// the cases below use as proof that decoding succeeded.
Handler EmptyHandler() {
  return Handler{.Manufacturer = "Kestrilon", .Library = "Klev Agent", .LibraryVersion = {0, 1}};
}

// Reading consumes the reply's arguments, hence the non-const reference; call it once per reply.
uint64_t ErrorCode(testing::ParsedFrame& f) {
  uint64_t code = 0;
  f.args.uint64(code);
  return code;
}

const Bytes kGetInfoArgs = [] {
  // "v", "s", "u", "s", "v" of C_GetInfo for EmptyHandler.
  body r;
  r.writeVersion({2, 40});
  // Text fields have a fixed width: the nine letters are followed by 23 spaces to make 32 bytes.
  r.writeString("Kestrilon", 32);
  r.writeUlong(0);
  r.writeString("Klev Agent", 32);
  r.writeVersion({0, 1});
  return r.buf.bytes();
}();

// A client that closes between two requests ends the connection cleanly.
constexpr char kEOF[] = "";

// Raw frames against the codec: what the connection answers and how it ends.
TEST(Frames, EdgeCases) {
  // One connection and its expected end. A case can expect replies and an error together, since
  // frames answered before the failure stay in the output.
  struct Case {
    std::string name;
    Bytes input;  // after the version byte
    std::string endsWith;  // the error Handle returns
    std::vector<uint64_t> errorCodes;  // error replies, in order; kOK for a normal reply
  };
  // All 64 bits set, a marker that is compared in the loop below and is not expected on the wire.
  constexpr uint64_t kOK = ~uint64_t{0};
  Bytes threeOptions = Frame(7, kC_GetInfo, "", {}, Bytes{9, 9, 9});
  // Written by hand as request ID 1, no options and a body of 7 bytes. The call number and the
  // signature length take 4 bytes each, so 7 is one short of the smallest body.
  Bytes bufferLen7 = Args().u32(1).u32(0).u32(7).raw(Bytes(7, 0)).bytes();
  Bytes bufferLen8 = Args().u32(1).u32(0).u32(8).u32(kC_GetInfo).u32(0).bytes();
  // The body of 9 bytes leaves one byte after the two 4-byte fields, yet the signature claims two
  // letters.
  Bytes sigLongerThanBuffer = Args().u32(1).u32(0).u32(9).u32(kC_GetInfo).u32(2).y('u').bytes();
  // Just the header is sent. The size must be refused from the announced length alone; trying to
  // read the body first would end in "unexpected EOF" instead.
  Bytes bigFrame = Args().u32(1).u32(0).u32(2 << 20).bytes();
  // Options and body lengths add up to 8589934590, which does not fit in 32 bits, and must still
  // run into the limit.
  Bytes twoOverflows = Args().u32(1).u32(0xFFFFFFFF).u32(0xFFFFFFFF).bytes();
  Bytes session = Args().u(1).bytes();
  // The handle takes 8 bytes and the signature "u" covers no more, so the last three are left over
  // and appear in the dump of the error text.
  Bytes sessionAnd3 = Args().u(1).raw(Bytes{0xde, 0xad, 0x21}).bytes();

  // Two kinds of failure are kept apart. A request that cannot be decoded ends the connection with
  // an error and no reply, its text starting with the call number, such as "11 failed" for
  // C_CloseSession. A request that decodes but cannot be served gets an error reply, and the next
  // frame is still read.
  std::vector<Case> cases = {
      {"no frames", {}, kEOF, {}},
      {"options are dropped", threeOptions, kEOF, {kOK}},
      {"buffer of 7 bytes", bufferLen7, "read request: malformed request body", {}},
      {"buffer of 8 bytes, no letters", bufferLen8, kEOF, {kOK}},
      {"signature longer than the buffer", sigLongerThanBuffer,
       "read request: malformed request body", {}},
      {"signature length FF FF FF FF", Frame(1, kC_GetInfo, "", {}, {}, 0xFFFFFFFF), kEOF, {kOK}},
      {"frame above the cap", bigFrame,
       "read request: reading request body: frame of 2097152 bytes exceeds the limit of 1048576 "
       "bytes",
       {}},
      {"frame of twice 4 GiB", twoOverflows, "exceeds the limit of 1048576 bytes", {}},
      {"truncated header", Bytes{0, 0, 0, 1, 0}, "read request: reading request header: unexpected EOF",
       {}},
      {"truncated body", Args().u32(1).u32(0).u32(20).u32(3).bytes(),
       "read request: reading request body: unexpected EOF", {}},
      {"letter left over", Frame(1, kC_CloseSession, "uu", session), "11 failed: trailing elements: u",
       {}},
      {"bytes left over", Frame(1, kC_CloseSession, "u", sessionAnd3),
       "11 failed: trailing data: 3 bytes:\n00000000  de ad 21                                 "
       "         |..!|\n",
       {}},
      {"wrong letter", Frame(1, kC_CloseSession, "y", Args().y(1).bytes()),
       "11 failed: invalid signature attempting to parse 'u' from 'y'", {}},
      {"short argument", Frame(1, kC_CloseSession, "u", Args().u32(1).bytes()),
       "11 failed: unexpected EOF", {}},
      {"argument to a call without any", Frame(1, kC_GetInfo, "u", session),
       "3 failed: trailing elements: u", {}},
      {"C_Login is not supported and the connection goes on",
       Frame(1, kC_Login, "uus", Args().u(1).u(1).bytes()) + Frame(2, kC_GetInfo, "", {}), kEOF,
       {CKR_FUNCTION_NOT_SUPPORTED, kOK}},
      {"unknown call number", Frame(1, 99, "", {}), kEOF, {CKR_FUNCTION_NOT_SUPPORTED}},
      {"random numbers", Frame(1, kC_GenerateRandom, "ufy", {}) + Frame(2, kC_SeedRandom, "", {}),
       kEOF, {CKR_RANDOM_NO_RNG, CKR_RANDOM_NO_RNG}},
      {"unexpected handshake",
       Frame(1, kC_Initialize, "ayyay", Args().ay("HELLO").y(0).aySize(0).bytes()),
       "1 failed: client sent unexpected handshake message: HELLO", {}},
      {"handshake",
       Frame(1, kC_Initialize, "ayyay",
             Args().ay("PRIVATE-GNOME-KEYRING-PKCS11-PROTOCOL-V-1").y(0).ay("").bytes()),
       kEOF, {kOK}},
      // The mechanism's FF FF FF FF is skipped; decoding succeeds and the
      // session lookup answers.
      {"CKM_ECDSA with its null marker",
       Frame(1, kC_SignInit, "uMu", Args().u(1).u32(0x1041).u32(0xFFFFFFFF).u(5).bytes()), kEOF,
       {CKR_SESSION_HANDLE_INVALID}},
      {"CKM_ECDSA without a marker", Frame(1, kC_SignInit, "uMu", Args().u(1).u32(0x1041).u(5).bytes()),
       kEOF, {CKR_SESSION_HANDLE_INVALID}},
      {"CKM_RSA_PKCS with four zero bytes",
       Frame(1, kC_SignInit, "uMu", Args().u(1).u32(0x1).u32(0).u(5).bytes()),
       "42 failed: trailing data: 4 bytes:", {}},
      {"PSS with its marker",
       Frame(1, kC_SignInit, "uMu", Args().u(1).u32(0xD).y(1).u(0x250).u(2).u(32).u(5).bytes()),
       kEOF, {CKR_SESSION_HANDLE_INVALID}},
      {"PSS without a marker",
       Frame(1, kC_SignInit, "uMu", Args().u(1).u32(0xD).u(0x250).u(2).u(32).u(5).bytes()), kEOF,
       {CKR_SESSION_HANDLE_INVALID}},
      {"PSS parameters cut short", Frame(1, kC_SignInit, "uMu", Args().u(1).u32(0xD).u(0x250).bytes()),
       "42 failed: unexpected EOF", {}},
      {"other mechanism with parameters",
       Frame(1, kC_SignInit, "uMu", Args().u(1).u32(0x40).u32(2).y(7).y(7).u(5).bytes()), kEOF,
       {CKR_SESSION_HANDLE_INVALID}},
      {"template count without attributes",
       Frame(1, kC_FindObjectsInit, "uaA", Args().u(1).u32(0x7FFFFFFF).bytes()),
       "26 failed: unexpected EOF", {}},
      {"attribute buffer count without entries",
       Frame(1, kC_GetAttributeValue, "uufA", Args().u(1).u(1).u32(0xFFFFFFFF).bytes()),
       "24 failed: unexpected EOF", {}},
  };
  // One handler serves all cases, so a case must not leave anything in it that changes the result
  // of a later one.
  Handler h = EmptyHandler();
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Play(h, testing::Connection({c.input}));
    // Must stop the test here, because the next line indexes the first byte.
    ASSERT_FALSE(r.output.empty());
    EXPECT_EQ(r.output[0], 0) << "the version byte comes first";
    std::string msg = r.err ? r.err.Message() : "";
    // An empty text means that Handle must return no error. Otherwise the text may stand anywhere
    // in the message, which lets a case leave out the prefix or, as for "trailing data: 4 bytes:",
    // the dump that follows.
    if (c.endsWith.empty())
      EXPECT_FALSE(r.err) << msg;
    else
      EXPECT_TRUE(msg.find(c.endsWith) != std::string::npos) << msg;
    // The loop indexes replies by the expected list, so a different count has to stop the test.
    ASSERT_EQ(r.replies.size(), c.errorCodes.size());
    for (size_t i = 0; i < c.errorCodes.size(); ++i) {
      EXPECT_EQ(r.replies[i].optionsLen, 0u);
      // A normal reply is recognised by its non-zero call number. Error replies carry call 0, the
      // signature "u" and the code as their one argument.
      if (c.errorCodes[i] == kOK) {
        EXPECT_NE(r.replies[i].call, 0u);
        continue;
      }
      EXPECT_EQ(r.replies[i].call, 0u);
      EXPECT_EQ(r.replies[i].signature, "u");
      EXPECT_EQ(ErrorCode(r.replies[i]), c.errorCodes[i]);
    }
  }
}

// The ID has four different bytes, so a swapped byte order would be noticed. The three option
// bytes must not appear in the reply.
TEST(Frames, RepliesRepeatTheRequestIDInOneWrite) {
  RunResult r = Play(EmptyHandler(), testing::Connection({Frame(0xA1B2C3D4, kC_GetInfo, "", {},
                                                               Bytes{1, 2, 3})}));
  ASSERT_EQ(r.replies.size(), 1u);
  EXPECT_EQ(r.replies[0].id, 0xA1B2C3D4u);
  EXPECT_EQ(r.replies[0].call, uint32_t{kC_GetInfo});
  EXPECT_EQ(r.replies[0].signature, "vsusv");
  EXPECT_EQ(Bytes(r.replies[0].args.rest().begin(), r.replies[0].args.rest().end()), kGetInfoArgs);
  EXPECT_EQ(r.writes, 2u) << "the version byte, then one write for the reply";
}

TEST(Frames, VersionExchange) {
  // Any offered version is answered with 0, the lower of the client's and
  // ours; a client offering 1 then goes on with version 0.
  for (uint8_t offered : {0, 1, 7}) {
    // Braces make a vector of one byte with this value; parentheses would make a vector of that
    // many zeros.
    Bytes input{offered};
    Bytes frame = Frame(1, kC_GetInfo, "", {});
    input.insert(input.end(), frame.begin(), frame.end());
    RunResult r = Play(EmptyHandler(), input);
    ASSERT_GE(r.output.size(), 1u);
    EXPECT_EQ(r.output[0], 0);
    EXPECT_EQ(r.replies.size(), 1u);
  }
  // Without even a version byte the handler fails before it writes, so no version is answered. The
  // cause stays reachable through the wrapping for base::Is.
  RunResult none = Play(EmptyHandler(), {});
  EXPECT_EQ(none.err.Message(), "negotiating protocol version: reading protocol version: EOF");
  EXPECT_TRUE(base::Is(none.err, base::ErrEOF));
  EXPECT_TRUE(none.output.empty());
}

// The argument 42 must come back unchanged, and the second frame, although already in the input,
// must stay unanswered.
TEST(Frames, FinalizeIsEchoedAndEndsTheConnection) {
  Bytes echo = Args().u(42).bytes();
  RunResult r = Play(EmptyHandler(), testing::Connection({Frame(3, kC_Finalize, "u", echo),
                                                         Frame(4, kC_GetInfo, "", {})}));
  EXPECT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(r.replies.size(), 1u) << "nothing after C_Finalize is read";
  EXPECT_EQ(r.replies[0].call, uint32_t{kC_Finalize});
  EXPECT_EQ(r.replies[0].signature, "u");
  EXPECT_EQ(Bytes(r.replies[0].args.rest().begin(), r.replies[0].args.rest().end()), echo);
}

// Text longer than the field is cut, 40 letters to 32, and shorter text is filled with spaces,
// "hello" with 27 of them. An empty text still fills its 16 bytes; for that one just the length
// prefix is read back.
TEST(Encoding, FixedWidthStrings) {
  body b;
  b.writeString(std::string(40, 'x'), 32);
  b.writeString("hello", 32);
  b.writeString("", 16);
  EXPECT_EQ(b.signature, "sss");
  buffer r(b.buf.bytes());
  uint32_t w = 0;
  Bytes text;
  bool has = false;
  ASSERT_TRUE(r.byteArray(text, has));
  EXPECT_EQ(std::string(text.begin(), text.end()), std::string(32, 'x'));
  ASSERT_TRUE(r.byteArray(text, has));
  EXPECT_EQ(std::string(text.begin(), text.end()), "hello" + std::string(27, ' '));
  ASSERT_TRUE(r.uint32(w));
  EXPECT_EQ(w, 16u);
}

// Writing drops the time of day, and a year that is not four digits long becomes "0000" while
// month and day are kept.
TEST(Encoding, Dates) {
  auto text = [](x509::Time t) {
    buffer b;
    b.addDate(t);
    return std::string(b.bytes().begin(), b.bytes().end());
  };
  EXPECT_EQ(text(x509::Time::FromCivil(2024, 3, 5, 23, 59, 59)), "20240305");
  EXPECT_EQ(text(x509::Time::FromCivil(12000, 3, 5, 0, 0, 0)), "00000305");
  EXPECT_EQ(text(x509::Time::FromCivil(999, 12, 31, 0, 0, 0)), "00001231");

  auto parse = [](std::string_view s) -> std::optional<x509::Time> {
    buffer b(Bytes(s.begin(), s.end()));
    x509::Time t;
    if (!b.date(t)) return std::nullopt;
    return t;
  };
  EXPECT_EQ(parse("20240305"), x509::Time::FromCivil(2024, 3, 5, 0, 0, 0));
  // Out-of-range months and days roll over instead of failing: month 13 of 2024 is January 2025,
  // and day 0 of March is the last day of February, the 29th in a leap year.
  EXPECT_EQ(parse("20241305"), x509::Time::FromCivil(2025, 1, 5, 0, 0, 0));
  EXPECT_EQ(parse("20240300"), x509::Time::FromCivil(2024, 2, 29, 0, 0, 0));
  // Eight characters, but one is no digit; the next text has digits only and is one short.
  EXPECT_FALSE(parse("2024-305"));
  EXPECT_FALSE(parse("2024030"));
}

// An attribute is its type, a presence byte and, if present, a value length and the value. A byte
// array carries its length twice, as the value length and as its own prefix. A mechanism list is
// written as absent even when it holds entries.
TEST(Encoding, AttributesWritten) {
  struct Case {
    attribute a;
    Bytes want;
  };
  Case cases[] = {
      {boolAttribute(CKA_TOKEN, true), Args().u32(1).y(1).u32(1).y(1).bytes()},
      {ulongAttribute(CKA_CLASS, 3), Args().u32(0).y(1).u32(8).u(3).bytes()},
      {bytesAttribute(CKA_ID, Bytes{}), Args().u32(0x102).y(1).u32(0).u32(0).bytes()},
      {bytesAttribute(CKA_LABEL, Bytes{'a', 'b'}), Args().u32(3).y(1).u32(2).u32(2).raw("ab").bytes()},
      {emptyAttribute(CKA_VALUE), Args().u32(0x11).y(0).bytes()},
      {attribute{CKA_ALLOWED_MECHANISMS, mechanismList{1, 2}}, Args().u32(0x40000600).y(0).bytes()},
      // Dates are framed like an 8-byte byte array, as p11-kit's client
      // reads them.
      {dateAttribute(CKA_START_DATE, x509::Time::FromCivil(2024, 3, 5, 0, 0, 0)),
       Args().u32(0x110).y(1).u32(8).u32(8).raw("20240305").bytes()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(attributeTypeString(c.a.typ));
    buffer b;
    b.addAttribute(c.a);
    EXPECT_EQ(b.bytes(), c.want);
  }
}

TEST(Encoding, AttributesRead) {
  struct Case {
    std::string name;
    Bytes in;
    bool ok;
    // The bytes after the value length. For a byte array they include its own length prefix, for a
    // date they do not.
    Bytes value;  // attribute::value of what was read
    bool hasValue;
  };
  // An inner length of FF FF FF FF reads as no value, although the presence byte is 1. A type of
  // unknown kind can be read when its value is absent and is refused when one is present, as is a
  // mechanism list.
  Case cases[] = {
      {"byte", Args().u32(1).y(1).u32(1).y(1).bytes(), true, {1}, true},
      {"ulong", Args().u32(0).y(1).u32(8).u(3).bytes(), true, Args().u(3).bytes(), true},
      {"byte array", Args().u32(3).y(1).u32(2).u32(2).raw("ab").bytes(), true,
       Args().u32(2).raw("ab").bytes(), true},
      {"byte array of no bytes", Args().u32(3).y(1).u32(0).u32(0xFFFFFFFF).bytes(), true, {}, false},
      {"date", Args().u32(0x110).y(1).u32(8).u32(8).raw("20240305").bytes(), true,
       Args().raw("20240305").bytes(), true},
      {"date not framed", Args().u32(0x110).y(1).u32(8).raw("20240305").bytes(), false, {}, false},
      {"absent value of an unknown type", Args().u32(0x9999).y(0).bytes(), true, {}, false},
      {"present value of an unknown type", Args().u32(0x9999).y(1).u32(1).y(1).bytes(), false, {},
       false},
      {"present mechanism list", Args().u32(0x40000600).y(1).u32(8).u(1).bytes(), false, {}, false},
      {"byte array longer than the buffer", Args().u32(3).y(1).u32(9).u32(9).raw("ab").bytes(), false,
       {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    buffer b(c.in);
    attribute a;
    ASSERT_EQ(b.attribute(a), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(a.value(), c.value);
    EXPECT_EQ(a.hasValue(), c.hasValue);
    // Nothing may be left over, or the next attribute of a template would be read from the wrong
    // place.
    EXPECT_EQ(b.remaining(), 0u);
  }
}

// A byte array argument either holds data or just announces a size, here 256, for a caller that
// asks how much room it needs.
TEST(Encoding, ByteArrayArgument) {
  body withBytes(kC_Sign, "ayay", buffer(Args().ay("abc").aySize(256).bytes()));
  byteArrayArg a = withBytes.readByteArray();
  byteArrayArg b = withBytes.readByteArray();
  // One check after both reads is enough to cover them, as the body reports the failure through
  // err().
  ASSERT_FALSE(withBytes.err());
  EXPECT_EQ(std::string(a.data.begin(), a.data.end()), "abc");
  EXPECT_FALSE(a.sizeOnly);
  EXPECT_TRUE(b.sizeOnly);
  EXPECT_TRUE(b.data.empty());
  EXPECT_EQ(b.size, 256u);
}

// The leading byte tells the two forms apart: 1 is followed by a count and the items, 0 by a count
// alone. Both forms add the same letters to the signature.
TEST(Encoding, ArraysWritten) {
  body b;
  uint64_t list[] = {1, 2};
  b.writeUlongArray(list);
  b.writeUlongArrayCount(3);
  b.writeByteArray(Bytes{7});
  b.writeByteArraySize(9);
  EXPECT_EQ(b.signature, "auauayay");
  EXPECT_EQ(b.buf.bytes(),
            Args().y(1).u32(2).u(1).u(2).y(0).u32(3).y(1).u32(1).y(7).y(0).u32(9).bytes());
}

TEST(Encoding, HexDump) {
  EXPECT_EQ(hexDump(Bytes{0x01, 0x41, 0x7f}),
            "00000000  01 41 7f                                          |.A.|\n");
  // One byte more than a line holds, to get a second line at offset 0x10, padded so that its text
  // column lines up with the first.
  Bytes seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back(uint8_t('a' + i));
  EXPECT_EQ(hexDump(seventeen),
            "00000000  61 62 63 64 65 66 67 68  69 6a 6b 6c 6d 6e 6f 70  |abcdefghijklmnop|\n"
            "00000010  71                                                |q|\n");
}

TEST(Names, CallsCodesAndAttributes) {
  EXPECT_EQ(callString(1), "C_Initialize");
  EXPECT_EQ(callString(42), "C_SignInit");
  EXPECT_EQ(callString(65), "C_WaitForSlotEvent");
  EXPECT_EQ(callString(0), "unknown call(0)");
  EXPECT_EQ(callString(99), "unknown call(99)");

  // Counts the codes that have a name, so adding or dropping one in this range changes the total
  // and this number with it.
  int codes = 0;
  for (uint64_t c = 0; c < 0x1000; ++c) codes += !ReturnCodeName(c).empty();
  codes += !ReturnCodeName(0x80000000).empty();
  EXPECT_EQ(codes, 88);
  EXPECT_EQ(Pkcs11Error(0x150).Message(), "CKR_BUFFER_TOO_SMALL");
  EXPECT_EQ(Pkcs11Error(0x999).Message(), "unknown pkcs11 error: 0x00000999");

  // Unknown types also get a text, "attribute(0x...)", so known ones are counted by their prefix
  // rather than by a non-empty name.
  int attrs = 0;
  for (uint32_t t = 0; t < 0x1000; ++t) attrs += attributeTypeString(t).rfind("CKA_", 0) == 0;
  for (uint32_t t : {0x40000211u, 0x40000212u, 0x40000600u, 0x80000000u})
    attrs += attributeTypeString(t).rfind("CKA_", 0) == 0;
  EXPECT_EQ(attrs, 88);
  EXPECT_EQ(attributeTypeString(0x180), "CKA_ECDSA_PARAMS");
  EXPECT_EQ(attributeTypeString(0x9999), "attribute(0x9999)");

  EXPECT_EQ(valueType(CKA_SIGN), valueKind::byte);
  EXPECT_EQ(valueType(CKA_MODULUS_BITS), valueKind::ulong);
  EXPECT_EQ(valueType(CKA_ALLOWED_MECHANISMS), valueKind::mechanismList);
  EXPECT_EQ(valueType(CKA_END_DATE), valueKind::date);
  EXPECT_EQ(valueType(CKA_PUBLIC_KEY_INFO), valueKind::byteArray);
  EXPECT_EQ(valueType(0x8C), valueKind::unknown);
  EXPECT_EQ(valueType(0x172), valueKind::unknown);
}

// %w keeps the wrapped error reachable, so the code is found two levels down. With two causes side
// by side the first one wins, 0x6 here. %v copies just the text, and no code can be found in it.
TEST(Errors, CodeFoundThroughTheWrapChainOutermostFirst) {
  base::Error inner = base::Errorf("object isn't a private key: %w", Pkcs11Error(0x60));
  base::Error outer = base::Errorf("while signing: %w", inner);
  EXPECT_EQ(Pkcs11Code(outer), 0x60u);
  base::Error both = base::MakeError<base::WrapError>(
      "two", std::vector<base::Error>{Pkcs11Error(0x6), Pkcs11Error(0x60)});
  EXPECT_EQ(Pkcs11Code(both), 0x6u);
  EXPECT_EQ(Pkcs11Code(base::New("plain")), std::nullopt);
  EXPECT_EQ(Pkcs11Code(base::Errorf("text only: %v", Pkcs11Error(0x60))), std::nullopt);
}

}  // namespace
}  // namespace wire_test
}  // namespace klev::p11kit

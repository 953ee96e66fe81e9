/*
 * Plays scripted PKCS#11 request frames against a Handler in memory and checks the decoded
 * replies, error codes and log records. A test queues requests on a Conversation, which sends them
 * all over one connection in Run, so replies can be read after that and not before. The small
 * readers U, AU, AY and S consume a reply's fields in wire order, so the order of the expectations
 * is part of each test. Keys and certificates are shared by the suite, while the two-slot Handler
 * is rebuilt before each test, which leaves a test free to change it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "p11kit/p11kit.h"
#include "slog/text_handler.h"
#include "slog/writer.h"
#include "p11kit/testing.h"
#include "p11kit/wire.h"

namespace klev::p11kit {
namespace {

using testing::Args;

// All bits set, so it cannot be mistaken for CKR_OK, which is 0, or for the error codes expected
// here.
constexpr uint64_t kOK = ~uint64_t{0};

// A conversation of raw frames played against a Handler in memory.
class Conversation {
 public:
  // Holds a reference: the handler must outlive the conversation, and changes made to it before
  // Run take effect.
  explicit Conversation(const Handler& h) : h_(h) {}
  // Queues a request; returns the index of its reply.
  size_t Call(uint32_t call, std::string_view sig, const Args& args) {
    // Frames are numbered from 1, one more than the index returned, because the size is read
    // before the push.
    frames_.push_back(testing::Frame(static_cast<uint32_t>(frames_.size() + 1), call, sig, args.bytes()));
    return frames_.size() - 1;
  }
  base::Error Run() {
    // The queued frames share one connection, so a session opened by an early request can be used
    // by a later one. A second Run would replay the whole queue.
    testing::MemoryStream s(testing::Connection(frames_));
    base::Error err = h_.Handle(s);
    Bytes out = s.output();
    // The first output byte stands before the frames and is not part of one, so parsing starts
    // after it.
    replies_ = testing::ParseFrames(std::span<const uint8_t>(out).subspan(1));
    return err;
  }
  // Returns a reference so that successive reads move on through the same reply. An index past the
  // end, as when the connection broke off early, gives a shared placeholder and not an
  // out-of-range access.
  testing::ParsedFrame& reply(size_t i) {
    static testing::ParsedFrame missing;
    return i < replies_.size() ? replies_[i] : missing;
  }
  size_t replies() const { return replies_.size(); }
  // The error code of an error reply, or kOK.
  uint64_t Code(size_t i) {
    testing::ParsedFrame& f = reply(i);
    // A call number of 0 marks an error reply. A reply whose body carries its own code, such as
    // one to C_GetAttributeValue, therefore counts as kOK here.
    if (f.call != 0) return kOK;
    // Works on a copy of the unread arguments, so Code can be asked before or between other reads
    // without moving the reply's position.
    buffer b(Bytes(f.args.rest().begin(), f.args.rest().end()));
    uint64_t code = 0;
    b.uint64(code);
    return code;
  }

 private:
  const Handler& h_;
  std::vector<Bytes> frames_;
  std::vector<testing::ParsedFrame> replies_;
};

// Takes the next number off the buffer. A failed read fails the test but does not stop it.
uint64_t U(buffer& b) {
  uint64_t v = 0;
  EXPECT_TRUE(b.uint64(v));
  return v;
}

// A decoded array of numbers. Marker 0 means that just a count was sent, and items stays empty; a
// nonzero marker means that count items follow. A size query on two slots gives marker 0 and count
// 2.
struct UlongArray {
  uint8_t marker = 0;
  uint32_t count = 0;
  std::vector<uint64_t> items;
};

// The count is present in both forms, so it is read before the marker decides whether there are
// items to consume.
UlongArray AU(buffer& b) {
  UlongArray a;
  EXPECT_TRUE(b.byte(a.marker));
  EXPECT_TRUE(b.uint32(a.count));
  if (a.marker)
    for (uint32_t i = 0; i < a.count; ++i) a.items.push_back(U(b));
  return a;
}

// Reads a byte array that has a marker in front and expects it to be 1, the form with contents.
Bytes AY(buffer& b) {
  uint8_t marker = 0;
  EXPECT_TRUE(b.byte(marker));
  EXPECT_EQ(marker, 1);
  Bytes out;
  bool has = false;
  EXPECT_TRUE(b.byteArray(out, has));
  return out;
}

// Unlike AY, reads no marker: the string's bytes come directly.
std::string S(buffer& b) {
  Bytes out;
  bool has = false;
  EXPECT_TRUE(b.byteArray(out, has));
  return std::string(out.begin(), out.end());
}

// Encodes an attribute request as a count followed by a type and buffer length for each entry,
// without values. {{CKA_CLASS, 8}} becomes 1, CKA_CLASS, 8. Callers append it after the session
// and object handles.
Args Template(std::initializer_list<std::pair<uint32_t, uint32_t>> entries) {
  Args a;
  a.u32(static_cast<uint32_t>(entries.size()));
  for (auto [t, len] : entries) a.u32(t).u32(len);
  return a;
}

// Serves a fixed list of objects, or a fixed error, and counts how often it is asked. The count
// goes up before the error is looked at, so failed requests are counted too.
class CountingSource final : public ObjectSource {
 public:
  explicit CountingSource(std::vector<Object> objects, base::Error err = {})
      : objects_(std::move(objects)), err_(std::move(err)) {}
  base::Result<std::vector<Object>> GetObjects() override {
    ++calls;
    if (err_) return err_;
    return objects_;
  }
  int calls = 0;

 private:
  std::vector<Object> objects_;
  base::Error err_;
};

class HandlerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ec_ = *testing::GenerateKey("P-256");
    rsa_ = *testing::GenerateKey("rsa2048");
    ecCert_ = new x509::Certificate(*testing::SelfSigned(*ec_, "ec"));
    rsaCert_ = new x509::Certificate(*testing::SelfSigned(*rsa_, "rsa"));
  }
  static void TearDownTestSuite() {
    delete ecCert_;
    delete rsaCert_;
    ec_.reset();
    rsa_.reset();
  }

  void SetUp() override {
    // The second base, 0x200, mirrors the first: in both sets the tests use base+1 as the public
    // key, base+2 as the private key and base+3 as the certificate, so 0x102 is the EC private
    // key.
    auto ecObjects = testing::IdentityObjects(0x100, "ec", *ecCert_, ec_);
    auto rsaObjects = testing::IdentityObjects(0x200, "rsa", *rsaCert_, rsa_);
    ASSERT_TRUE(ecObjects.ok() && rsaObjects.ok());
    // The 40-character label and the empty serial are deliberate extremes: SlotsAndMechanisms
    // expects the first cut to its field width and the second filled with spaces.
    Slot endpoints{.ID = 1, .Description = "Endpoints", .Label = std::string(40, 'L'),
                   .Manufacturer = "klev-agent", .Model = "0000000-dev", .Serial = "",
                   .HardwareVersion = {0, 1}, .FirmwareVersion = {0, 2}};
    endpoints.Objects = *ecObjects;
    // EC objects go in before RSA ones; FindObjects expects its results in this order.
    endpoints.Objects.insert(endpoints.Objects.end(), rsaObjects->begin(), rsaObjects->end());
    auto issuer = NewX509CertificateObject(*rsaCert_);
    ASSERT_TRUE(issuer.ok());
    // A handle far from those of slot 1, so a test that reads it is certain to have reached this
    // slot's object.
    issuer->SetID(0x1234567);
    Slot issuers{.ID = 2, .Description = "Issuers", .Label = "Issuers"};
    issuers.Objects = {*issuer};
    h_ = Handler{.Manufacturer = "Kestrilon", .Library = "Klev Agent", .LibraryVersion = {0, 1},
                 .Slots = {endpoints, issuers}};
  }

  static inline std::shared_ptr<keys::PrivateKey> ec_, rsa_;
  static inline x509::Certificate* ecCert_ = nullptr;
  static inline x509::Certificate* rsaCert_ = nullptr;
  Handler h_;
};

// Handles count up from 1 across slots: slot 1 gets 1, slot 2 gets 2, and after handle 1 is closed
// the next session gets 3.
TEST_F(HandlerTest, SessionHandles) {
  Conversation c(h_);
  size_t first = c.Call(kC_OpenSession, "uu", Args().u(1).u(0x6));
  size_t second = c.Call(kC_OpenSession, "uu", Args().u(2).u(0x4));
  c.Call(kC_CloseSession, "u", Args().u(1));
  size_t third = c.Call(kC_OpenSession, "uu", Args().u(1).u(0x4));
  // Wrong in two ways: 0x2 lacks the serial-session bit 0x4, and slot 99 does not exist. The error
  // that comes back shows which check runs first; the next request repeats the slot with valid
  // flags.
  size_t parallel = c.Call(kC_OpenSession, "uu", Args().u(99).u(0x2));
  size_t noSlot = c.Call(kC_OpenSession, "uu", Args().u(99).u(0x4));
  size_t info = c.Call(kC_GetSessionInfo, "u", Args().u(3));
  size_t closed = c.Call(kC_GetSessionInfo, "u", Args().u(1));
  size_t closeAgain = c.Call(kC_CloseSession, "u", Args().u(1));
  EXPECT_FALSE(c.Run());
  EXPECT_EQ(U(c.reply(first).args), 1u);
  EXPECT_EQ(U(c.reply(second).args), 2u);
  EXPECT_EQ(U(c.reply(third).args), 3u) << "a closed handle is not given out again";
  EXPECT_EQ(c.Code(parallel), CKR_SESSION_PARALLEL_NOT_SUPPORTED) << "flags before the slot";
  EXPECT_EQ(c.Code(noSlot), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(c.reply(info).signature, "uuuu");
  // Each U call consumes one field: slot, state, flags, device error. The state is a logged-in one
  // although no login was made.
  EXPECT_EQ(U(c.reply(info).args), 1u);
  EXPECT_EQ(U(c.reply(info).args), 1u);  // CKS_RO_USER_FUNCTIONS
  EXPECT_EQ(U(c.reply(info).args), 4u);  // CKF_SERIAL_SESSION
  EXPECT_EQ(U(c.reply(info).args), 0u);
  EXPECT_EQ(c.Code(closed), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(c.Code(closeAgain), CKR_SESSION_HANDLE_INVALID);
}

// Sessions 1 and 3 belong to slot 1 and session 2 to slot 2. Closing all of slot 1 must end 1 and
// 3, leave 2 usable, and still make the next handle 4.
TEST_F(HandlerTest, CloseAllSessionsOfASlot) {
  Conversation c(h_);
  c.Call(kC_OpenSession, "uu", Args().u(1).u(4));
  c.Call(kC_OpenSession, "uu", Args().u(2).u(4));
  c.Call(kC_OpenSession, "uu", Args().u(1).u(4));
  size_t all = c.Call(kC_CloseAllSessions, "u", Args().u(1));
  size_t bad = c.Call(kC_CloseAllSessions, "u", Args().u(7));
  size_t s1 = c.Call(kC_GetSessionInfo, "u", Args().u(1));
  size_t s2 = c.Call(kC_GetSessionInfo, "u", Args().u(2));
  size_t s3 = c.Call(kC_GetSessionInfo, "u", Args().u(3));
  size_t next = c.Call(kC_OpenSession, "uu", Args().u(1).u(4));
  c.Run();
  EXPECT_EQ(c.Code(all), kOK);
  EXPECT_EQ(c.reply(all).signature, "");
  EXPECT_EQ(c.Code(bad), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(c.Code(s1), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(c.Code(s2), kOK);
  EXPECT_EQ(c.Code(s3), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(U(c.reply(next).args), 4u);
}

TEST_F(HandlerTest, SlotsAndMechanisms) {
  Conversation c(h_);
  // The last number is the room the caller has. With two slots, 0 asks for the count, 1 is too
  // small, and 5 returns the two that exist.
  size_t count = c.Call(kC_GetSlotList, "yfu", Args().y(1).u32(0));
  size_t small = c.Call(kC_GetSlotList, "yfu", Args().y(1).u32(1));
  size_t list = c.Call(kC_GetSlotList, "yfu", Args().y(0).u32(5));
  size_t mechCount = c.Call(kC_GetMechanismList, "ufu", Args().u(1).u32(0));
  size_t mechSmall = c.Call(kC_GetMechanismList, "ufu", Args().u(1).u32(2));
  // Room for exactly three mechanisms is enough, while 2 in the request before is refused.
  size_t mechs = c.Call(kC_GetMechanismList, "ufu", Args().u(2).u32(3));
  size_t mechNoSlot = c.Call(kC_GetMechanismList, "ufu", Args().u(3).u32(3));
  size_t pss = c.Call(kC_GetMechanismInfo, "uu", Args().u(1).u(0xD));
  size_t ecdsa = c.Call(kC_GetMechanismInfo, "uu", Args().u(1).u(0x1041));
  // 0x250 is not in the mechanism list expected below, so asking for its details must fail.
  size_t sha = c.Call(kC_GetMechanismInfo, "uu", Args().u(1).u(0x250));
  size_t slotInfo = c.Call(kC_GetSlotInfo, "u", Args().u(1));
  size_t tokenInfo = c.Call(kC_GetTokenInfo, "u", Args().u(1));
  size_t noToken = c.Call(kC_GetTokenInfo, "u", Args().u(9));
  size_t info = c.Call(kC_GetInfo, "", Args());
  c.Run();

  UlongArray a = AU(c.reply(count).args);
  EXPECT_EQ(a.marker, 0);
  EXPECT_EQ(a.count, 2u);
  EXPECT_EQ(c.Code(small), CKR_BUFFER_TOO_SMALL);
  a = AU(c.reply(list).args);
  EXPECT_EQ(a.marker, 1);
  EXPECT_EQ(a.items, (std::vector<uint64_t>{1, 2}));
  a = AU(c.reply(mechCount).args);
  EXPECT_EQ(a.marker, 0);
  EXPECT_EQ(a.count, 3u);
  EXPECT_EQ(c.Code(mechSmall), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(AU(c.reply(mechs).args).items, (std::vector<uint64_t>{0x1, 0xD, 0x1041}));
  EXPECT_EQ(c.Code(mechNoSlot), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(c.reply(pss).signature, "uuu");
  // Smallest and largest key size in bits, then flags: 0x801 is CKF_HW, 0x1, with CKF_SIGN, 0x800.
  // The ranges are wider than the slot's own keys, which are P-256 and RSA 2048.
  EXPECT_EQ(U(c.reply(pss).args), 2048u);
  EXPECT_EQ(U(c.reply(pss).args), 4096u);
  EXPECT_EQ(U(c.reply(pss).args), 0x801u);
  EXPECT_EQ(c.reply(ecdsa).signature, "uuu");
  EXPECT_EQ(U(c.reply(ecdsa).args), 224u);
  EXPECT_EQ(U(c.reply(ecdsa).args), 521u);
  EXPECT_EQ(U(c.reply(ecdsa).args), 0x801u);
  EXPECT_EQ(c.Code(sha), CKR_MECHANISM_INVALID);

  testing::ParsedFrame& si = c.reply(slotInfo);
  EXPECT_EQ(si.signature, "ssuvv");
  // Text fields have a fixed width and are filled with spaces: 9 characters and 55 spaces make 64
  // here, 10 and 22 make 32 on the next line.
  EXPECT_EQ(S(si.args), "Endpoints" + std::string(55, ' '));
  EXPECT_EQ(S(si.args), "klev-agent" + std::string(22, ' '));
  EXPECT_EQ(U(si.args), 0x5u);

  testing::ParsedFrame& ti = c.reply(tokenInfo);
  EXPECT_EQ(ti.signature, "ssssuuuuuuuuuuuvvs");
  EXPECT_EQ(S(ti.args), std::string(32, 'L')) << "a 40-byte label is cut to 32";
  // Reads the manufacturer and drops it; without this step the next read would return it in place
  // of the model.
  S(ti.args);
  EXPECT_EQ(S(ti.args), "0000000-dev     ");
  EXPECT_EQ(S(ti.args), std::string(16, ' ')) << "an empty serial is 16 spaces";
  // 0x402 is CKF_WRITE_PROTECTED, 0x2, with CKF_TOKEN_INITIALIZED, 0x400.
  EXPECT_EQ(U(ti.args), 0x402u);
  std::vector<uint64_t> counts;
  for (int i = 0; i < 10; ++i) counts.push_back(U(ti.args));
  const uint64_t na = ~uint64_t{0};
  // The ten numbers after the flags are session counts, PIN lengths and memory sizes; all bits set
  // is PKCS#11's value for information that is unavailable.
  EXPECT_EQ(counts, (std::vector<uint64_t>{0, na, 0, na, 0, 0, na, na, na, na}));
  uint8_t v[4];
  // Two versions of two bytes each, major then minor, so v[1] and v[3] are the minor numbers set
  // in SetUp.
  for (uint8_t& x : v) ti.args.byte(x);
  EXPECT_EQ(v[1], 1);
  EXPECT_EQ(v[3], 2);
  EXPECT_EQ(S(ti.args), std::string(16, ' '));
  EXPECT_EQ(c.Code(noToken), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(c.reply(info).signature, "vsusv");

  // With no slots, room for one is enough for the whole list. The reply is an empty array with
  // marker 1, which differs from the marker 0 of a size query.
  Handler empty;
  Conversation none(empty);
  size_t r = none.Call(kC_GetSlotList, "yfu", Args().y(1).u32(1));
  none.Run();
  a = AU(none.reply(r).args);
  EXPECT_EQ(a.marker, 1);
  EXPECT_EQ(a.count, 0u);
}

// Problems with single attributes come back in a normal reply, attributes first and one code last,
// so the good values still arrive. A bad object or session handle gives an error reply with no
// attributes.
TEST_F(HandlerTest, AttributeValues) {
  Conversation c(h_);
  c.Call(kC_OpenSession, "uu", Args().u(1).u(4));
  size_t classAndUnknown =
      c.Call(kC_GetAttributeValue, "uufA", Args().u(1).u(0x102).raw(Template({{CKA_CLASS, 8}, {0x9999, 0}}).bytes()));
  size_t sensitive =
      c.Call(kC_GetAttributeValue, "uufA", Args().u(1).u(0x102).raw(Template({{CKA_VALUE, 0}, {CKA_SIGN, 1}}).bytes()));
  size_t tooSmall =
      c.Call(kC_GetAttributeValue, "uufA", Args().u(1).u(0x103).raw(Template({{CKA_VALUE, 10}}).bytes()));
  // A length of 0 asks for the size and is no error, unlike the length of 10 in the request
  // before.
  size_t sizeQuery =
      c.Call(kC_GetAttributeValue, "uufA", Args().u(1).u(0x103).raw(Template({{CKA_VALUE, 0}, {CKA_START_DATE, 0}}).bytes()));
  size_t noObject =
      c.Call(kC_GetAttributeValue, "uufA", Args().u(1).u(0x999).raw(Template({{CKA_CLASS, 8}}).bytes()));
  size_t noSession =
      c.Call(kC_GetAttributeValue, "uufA", Args().u(5).u(0x102).raw(Template({{CKA_CLASS, 8}}).bytes()));
  c.Run();

  // Decodes a reply to C_GetAttributeValue: the count, that many attributes, then the code. It
  // consumes the reply, so it can be used once for each index.
  auto attrs = [&](size_t i, uint64_t& code) {
    testing::ParsedFrame& f = c.reply(i);
    EXPECT_EQ(f.signature, "aAu");
    uint32_t n = 0;
    f.args.uint32(n);
    std::vector<attribute> out(n);
    for (attribute& a : out) EXPECT_TRUE(f.args.attribute(a));
    code = U(f.args);
    return out;
  };
  uint64_t code = 0;
  auto a = attrs(classAndUnknown, code);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].value(), Args().u(CKO_PRIVATE_KEY).bytes());
  EXPECT_EQ(a[1].typ, 0x9999u);
  EXPECT_FALSE(a[1].hasValue());
  EXPECT_EQ(code, CKR_ATTRIBUTE_TYPE_INVALID);

  a = attrs(sensitive, code);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_FALSE(a[0].hasValue());
  // The refused CKA_VALUE before it does not keep CKA_SIGN from being answered.
  EXPECT_EQ(a[1].value(), Bytes{1});
  EXPECT_EQ(code, CKR_ATTRIBUTE_SENSITIVE);

  a = attrs(tooSmall, code);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(std::get<Bytes>(a[0].v), ecCert_->Raw) << "the value is sent whole";
  EXPECT_EQ(code, CKR_BUFFER_TOO_SMALL);

  a = attrs(sizeQuery, code);
  ASSERT_EQ(a.size(), 2u);
  // A date is eight ASCII digits without separators: year 2024, month 03, day 05.
  EXPECT_EQ(a[1].value(), Bytes({'2', '0', '2', '4', '0', '3', '0', '5'}));
  EXPECT_EQ(code, CKR_OK);

  EXPECT_EQ(c.Code(noObject), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(c.Code(noSession), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(HandlerTest, FindObjects) {
  // An encoded template of one attribute that matches private keys; slot 1 has two of them, 0x102
  // and 0x202.
  auto privateClass = [] {
    buffer b;
    b.addUint32(1);
    b.addAttribute(ulongAttribute(CKA_CLASS, CKO_PRIVATE_KEY));
    return b.bytes();
  }();
  Conversation c(h_);
  c.Call(kC_OpenSession, "uu", Args().u(1).u(4));
  c.Call(kC_FindObjectsInit, "uaA", Args().u(1).raw(privateClass));
  size_t one = c.Call(kC_FindObjects, "ufu", Args().u(1).u32(1));
  // Here 0 is not a size query as it is for the slot list: the reply is an empty array with marker
  // 1, and no pending handle is used up.
  size_t zero = c.Call(kC_FindObjects, "ufu", Args().u(1).u32(0));
  c.Call(kC_FindObjectsFinal, "u", Args().u(1));
  size_t rest = c.Call(kC_FindObjects, "ufu", Args().u(1).u32(10));
  size_t drained = c.Call(kC_FindObjects, "ufu", Args().u(1).u32(10));
  // A template with no attributes matches each object in the slot.
  c.Call(kC_FindObjectsInit, "uaA", Args().u(1).u32(0));
  size_t half = c.Call(kC_FindObjects, "ufu", Args().u(1).u32(2));
  // Starts a new search with four of the six handles still pending. The new search must replace
  // them, so the next call returns all six from the beginning.
  c.Call(kC_FindObjectsInit, "uaA", Args().u(1).u32(0));
  size_t all = c.Call(kC_FindObjects, "ufu", Args().u(1).u32(100));
  size_t finalNoSession = c.Call(kC_FindObjectsFinal, "u", Args().u(77));
  c.Run();
  EXPECT_EQ(AU(c.reply(one).args).items, (std::vector<uint64_t>{0x102}));
  UlongArray z = AU(c.reply(zero).args);
  EXPECT_EQ(z.marker, 1);
  EXPECT_EQ(z.count, 0u);
  EXPECT_EQ(AU(c.reply(rest).args).items, (std::vector<uint64_t>{0x202}))
      << "C_FindObjectsFinal leaves the pending handles";
  EXPECT_TRUE(AU(c.reply(drained).args).items.empty());
  EXPECT_EQ(AU(c.reply(half).args).items.size(), 2u);
  EXPECT_EQ(AU(c.reply(all).args).items,
            (std::vector<uint64_t>{0x103, 0x101, 0x102, 0x203, 0x201, 0x202}));
  // Ending a search succeeds even for a session that was never opened.
  EXPECT_EQ(c.Code(finalNoSession), kOK);
}

Bytes Sig(testing::ParsedFrame& f) {
  EXPECT_EQ(f.signature, "ay");
  return AY(f.args);
}

// Turns a raw signature, two numbers of equal width side by side, into the DER sequence of two
// integers that Verify is given.
Bytes DERSignature(std::span<const uint8_t> raw) {
  size_t n = raw.size() / 2;
  // Brings one number to the shortest DER form. Leading zeros go as long as the next byte has its
  // top bit clear: 00 00 7F becomes 7F, while 00 80 stays as it is.
  auto integer = [](std::span<const uint8_t> v) {
    Bytes c(v.begin(), v.end());
    while (c.size() > 1 && c[0] == 0 && !(c[1] & 0x80)) c.erase(c.begin());
    // A set top bit would make the DER integer negative, so 80 becomes 00 80.
    if (c[0] & 0x80) c.insert(c.begin(), 0);
    return x509::asn1::IntegerContent(c);
  };
  return x509::asn1::Sequence({integer(raw.subspan(0, n)), integer(raw.subspan(n))});
}

// The key and mechanism from C_SignInit stay in force after a signature is finished, and refused
// requests in between do not end the connection.
TEST_F(HandlerTest, SigningSetUpPersists) {
  // Other tests leave out the 0xFFFFFFFF after the mechanism; the results expected of them need
  // the handler to accept both forms.
  Args ecdsa = Args().u(1).u32(CKM_ECDSA).u32(0xFFFFFFFF).u(0x102);
  Conversation c(h_);
  c.Call(kC_OpenSession, "uu", Args().u(1).u(4));
  size_t noInit = c.Call(kC_Sign, "uayfy", Args().u(1).ay("x").u32(64));
  c.Call(kC_SignInit, "uMu", ecdsa);
  c.Call(kC_SignUpdate, "uay", Args().u(1).ay("ab"));
  // The offered size is 0, yet a complete signature is expected back; the same holds for the size
  // of 1 given to C_Sign below.
  size_t ab = c.Call(kC_SignFinal, "ufy", Args().u(1).u32(0));
  c.Call(kC_SignInit, "uMu", ecdsa);
  c.Call(kC_SignUpdate, "uay", Args().u(1).ay("c"));
  c.Call(kC_SignUpdate, "uay", Args().u(1).ay("d"));
  size_t cd = c.Call(kC_SignFinal, "ufy", Args().u(1).u32(0));
  // No data has been added since the last C_SignFinal, so the expected signature covers "cd"
  // again: finishing does not clear the collected data.
  size_t again = c.Call(kC_SignFinal, "ufy", Args().u(1).u32(0));
  // C_Sign covers its own data alone. The result must verify against "xy", not "cdxy", although
  // "cd" was collected before.
  size_t one = c.Call(kC_Sign, "uayfy", Args().u(1).ay("xy").u32(1));
  size_t two = c.Call(kC_Sign, "uayfy", Args().u(1).ay("zw").u32(1));
  size_t wrongMech = c.Call(kC_SignInit, "uMu", Args().u(1).u32(CKM_RSA_PKCS).u32(0xFFFFFFFF).u(0x102));
  size_t noKey = c.Call(kC_SignInit, "uMu", Args().u(1).u32(CKM_ECDSA).u(0x555));
  size_t pubKey = c.Call(kC_SignInit, "uMu", Args().u(1).u32(CKM_ECDSA).u(0x101));
  size_t noSession = c.Call(kC_SignUpdate, "uay", Args().u(9).ay("x"));
  EXPECT_FALSE(c.Run());

  // Signing without a set-up is reported as a bad key handle.
  EXPECT_EQ(c.Code(noInit), CKR_KEY_HANDLE_INVALID);
  keys::PublicKey pub = ec_->Public();
  // The data is verified unhashed, as CKM_ECDSA signs what it is given. For P-256 the raw
  // signature is two halves of 32 bytes, 64 in all.
  auto verify = [&](size_t i, std::string_view data) {
    Bytes sig = Sig(c.reply(i));
    ASSERT_EQ(sig.size(), 64u);
    EXPECT_FALSE(pub.Verify({reinterpret_cast<const uint8_t*>(data.data()), data.size()},
                            DERSignature(sig), {.hash = keys::Hash::kNone}))
        << data;
  };
  verify(ab, "ab");
  verify(cd, "cd");
  verify(again, "cd");
  verify(one, "xy");
  verify(two, "zw");
  EXPECT_EQ(c.Code(wrongMech), CKR_KEY_TYPE_INCONSISTENT);
  EXPECT_EQ(c.Code(noKey), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(c.Code(pubKey), CKR_MECHANISM_INVALID);
  EXPECT_EQ(c.Code(noSession), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(HandlerTest, SignDataIsCapped) {
  // One part is 614400 bytes and must be accepted; two make 1228800 and must not. The test holds
  // for a limit between these two figures.
  Bytes part(600 * 1024, 'a');
  Conversation c(h_);
  c.Call(kC_OpenSession, "uu", Args().u(1).u(4));
  c.Call(kC_SignInit, "uMu", Args().u(1).u32(CKM_ECDSA).u(0x102));
  size_t first = c.Call(kC_SignUpdate, "uay", Args().u(1).ay(part));
  size_t second = c.Call(kC_SignUpdate, "uay", Args().u(1).ay(part));
  size_t after = c.Call(kC_GetSessionInfo, "u", Args().u(1));
  c.Run();
  EXPECT_EQ(c.Code(first), kOK);
  EXPECT_EQ(c.Code(second), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(c.Code(after), kOK) << "the connection goes on";
}

// Carries a real public key, so the object can be built and C_SignInit can accept it; the failure
// comes when a signature is asked for.
class BrokenSigner final : public keys::Signer {
 public:
  explicit BrokenSigner(keys::PublicKey pub) : pub_(std::move(pub)) {}
  keys::PublicKey Public() const override { return pub_; }
  base::Result<keys::Bytes> Sign(std::span<const uint8_t>, const keys::SignerOpts&) override {
    return base::New("TPM_RC_RETRY");
  }

 private:
  keys::PublicKey pub_;
};

// The handler's records, as its logger writes them.
std::shared_ptr<slog::BufferWriter> RecordTo(Handler& h) {
  auto w = std::make_shared<slog::BufferWriter>();
  // Debug level is needed to catch refused requests, and colour is off so that tests can match the
  // text exactly.
  h.Logger = slog::Logger(
      slog::NewTextHandler(w, {.level = slog::LevelerFor(slog::LevelDebug), .no_color = true}));
  return w;
}

TEST_F(HandlerTest, SignerFailureKeepsTheConnection) {
  auto broken = NewPrivateKeyObject(std::make_shared<BrokenSigner>(ec_->Public()));
  ASSERT_TRUE(broken.ok());
  broken->SetID(0x42);
  // Goes into slot 1, the slot that the session below opens; the change must come before Run.
  h_.Slots[0].Objects.push_back(*broken);
  auto log = RecordTo(h_);
  Conversation c(h_);
  c.Call(kC_OpenSession, "uu", Args().u(1).u(4));
  c.Call(kC_SignInit, "uMu", Args().u(1).u32(CKM_ECDSA).u(0x42));
  size_t sign = c.Call(kC_Sign, "uayfy", Args().u(1).ay(std::string(32, 'a')).u32(64));
  size_t after = c.Call(kC_GetSessionInfo, "u", Args().u(1));
  ::testing::internal::CaptureStderr();
  // The failed signature is an error reply to one call, not an error of the connection, so Run
  // succeeds and the later request is answered.
  EXPECT_FALSE(c.Run());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(c.Code(sign), CKR_FUNCTION_FAILED);
  EXPECT_EQ(c.Code(after), kOK);
  // The signer's own failure is the agent's concern: a warning.
  EXPECT_THAT(log->String(),
              ::testing::HasSubstr(" WRN PKCS#11 call failed call=C_Sign "
                                   "error=\"signing failed: TPM_RC_RETRY\"\n"));
}

// Failed calls are records of the handler's logger, none on standard
// error; a refused request is a debug record.
TEST_F(HandlerTest, FailedCallsAreRecordsOfTheLogger) {
  auto log = RecordTo(h_);
  Conversation c(h_);
  c.Call(kC_Login, "uus", Args().u(1).u(1));
  // 99 has no name of its own, so the record shows the number; the quotes in the expected text are
  // there because the name contains a space.
  c.Call(99, "", Args());
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(c.Run());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  const std::string text = log->String();
  EXPECT_THAT(text, ::testing::HasSubstr(" DBG PKCS#11 call failed call=C_Login "
                                         "error=CKR_FUNCTION_NOT_SUPPORTED\n"));
  EXPECT_THAT(text, ::testing::HasSubstr(" DBG PKCS#11 call failed call=\"unknown call(99)\" "
                                         "error=CKR_FUNCTION_NOT_SUPPORTED\n"));
  // Without a logger nothing is written anywhere.
  h_.Logger = {};
  Conversation quiet(h_);
  quiet.Call(kC_Login, "uus", Args().u(1).u(1));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(quiet.Run());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A GetObjects source is asked again for each session: two sessions, two calls.
TEST_F(HandlerTest, ObjectSourcePerSession) {
  auto source = std::make_shared<CountingSource>(h_.Slots[1].Objects);
  // The source already has its own copy. With the fixed list emptied, the handle read below can
  // come from nowhere else.
  h_.Slots[1].Objects.clear();
  h_.Slots[1].GetObjects = source;
  Conversation c(h_);
  c.Call(kC_OpenSession, "uu", Args().u(2).u(4));
  c.Call(kC_OpenSession, "uu", Args().u(2).u(4));
  size_t read = c.Call(kC_GetAttributeValue, "uufA", Args().u(2).u(0x1234567).raw(Template({{CKA_CLASS, 8}}).bytes()));
  c.Run();
  EXPECT_EQ(source->calls, 2);
  EXPECT_EQ(c.reply(read).signature, "aAu");

  // When the source fails, the connection ends: Run returns the error, and the client gets no
  // reply, not even an error code.
  h_.Slots[1].GetObjects = std::make_shared<CountingSource>(std::vector<Object>{},
                                                            base::New("agent is not ready"));
  Conversation failing(h_);
  failing.Call(kC_OpenSession, "uu", Args().u(2).u(4));
  ::testing::internal::CaptureStderr();
  base::Error err = failing.Run();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.Message(), "10 failed: agent is not ready");
  EXPECT_EQ(failing.replies(), 0u);
}

// A LoadObjects source is not asked when slots are listed, just when a session first needs it, and
// a second session on the connection reuses the result.
TEST_F(HandlerTest, LoadedObjectsAreAskedOnceAtTheFirstSession) {
  auto source = std::make_shared<CountingSource>(h_.Slots[1].Objects);
  h_.Slots[1].Objects.clear();
  h_.Slots[1].LoadObjects = source;
  Conversation none(h_);
  none.Call(kC_GetSlotList, "yfu", Args().y(0).u32(5));
  none.Run();
  EXPECT_EQ(source->calls, 0);

  Conversation c(h_);
  c.Call(kC_OpenSession, "uu", Args().u(2).u(4));
  c.Call(kC_OpenSession, "uu", Args().u(2).u(4));
  size_t read = c.Call(kC_GetAttributeValue, "uufA", Args().u(2).u(0x1234567).raw(Template({{CKA_CLASS, 8}}).bytes()));
  c.Run();
  // The total over both conversations: none from the slot listing, one from the two sessions.
  EXPECT_EQ(source->calls, 1);
  EXPECT_EQ(c.reply(read).signature, "aAu");
}

TEST_F(HandlerTest, AttributeRepliesAreCapped) {
  // 40000 requests for a certificate of several hundred bytes fit one
  // request frame but would make a reply of megabytes.
  Args tmpl;
  tmpl.u32(40000);
  // Each entry takes 8 bytes, so the request is about 320000 bytes, while each entry asks for the
  // whole certificate.
  for (int i = 0; i < 40000; ++i) tmpl.u32(CKA_VALUE).u32(0);
  Conversation c(h_);
  c.Call(kC_OpenSession, "uu", Args().u(1).u(4));
  size_t big = c.Call(kC_GetAttributeValue, "uufA", Args().u(1).u(0x203).raw(tmpl.bytes()));
  size_t after = c.Call(kC_GetSessionInfo, "u", Args().u(1));
  ::testing::internal::CaptureStderr();
  c.Run();
  ::testing::internal::GetCapturedStderr();
  // Guards the test itself: if the certificate shrank or the limit grew so that the reply fitted,
  // the refusal below would prove nothing.
  ASSERT_GT(rsaCert_->Raw.size() * 40000, kMaxReplySize);
  EXPECT_EQ(c.Code(big), CKR_HOST_MEMORY);
  EXPECT_EQ(c.Code(after), kOK);
}

// Two objects in slot 1 share handle 0x103. The lookup must return the one listed first, the EC
// certificate, and not the RSA one added at the end.
TEST_F(HandlerTest, DuplicateHandlesFindTheFirstObject) {
  auto dup = NewX509CertificateObject(*rsaCert_);
  ASSERT_TRUE(dup.ok());
  dup->SetID(0x103);  // the EC certificate's handle
  h_.Slots[0].Objects.push_back(*dup);
  Conversation c(h_);
  c.Call(kC_OpenSession, "uu", Args().u(1).u(4));
  size_t read = c.Call(kC_GetAttributeValue, "uufA", Args().u(1).u(0x103).raw(Template({{CKA_VALUE, 0}}).bytes()));
  c.Run();
  testing::ParsedFrame& f = c.reply(read);
  uint32_t n = 0;
  // The count comes before the attributes and has to be consumed to reach the first one.
  f.args.uint32(n);
  attribute a;
  ASSERT_TRUE(f.args.attribute(a));
  EXPECT_EQ(std::get<Bytes>(a.v), ecCert_->Raw);
}

}  // namespace
}  // namespace klev::p11kit

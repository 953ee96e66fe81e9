// The call handler: one connection's PKCS#11 sessions, searches and signing
// over the p11-kit RPC frames.
#include <map>
#include <unordered_map>

#include "base/format.h"
#include "p11kit/p11kit.h"
#include "p11kit/wire.h"

namespace klev::p11kit {

namespace {

// Serves one client connection from version negotiation to its end. Handle reads a request, lets
// dispatch pick the method for its call number, and writes the answer under the same request id,
// until C_Finalize or the end of the stream. The handler object holds what lasts between calls:
// the open sessions, the object lists of the slots and the finalized flag. Methods read their
// arguments in wire order, check req.err() once and only then use the values. Within a session,
// C_FindObjectsInit prepares what C_FindObjects hands out, and C_SignInit sets the key and
// mechanism for the signing calls.
constexpr std::string_view kHandshake = "PRIVATE-GNOME-KEYRING-PKCS11-PROTOCOL-V-1";
// handleGetMechanismInfo spells out the same three mechanisms, so a change here has to be made
// there too.
constexpr uint64_t kMechanisms[] = {CKM_RSA_PKCS, CKM_RSA_PKCS_PSS, CKM_ECDSA};
// All bits set is the standard's value for information that is not available.
constexpr uint64_t kUnavailable = ~uint64_t{0};
constexpr uint64_t CKF_SERIAL_SESSION = 0x4;

// A list of objects with an index from handle to the first object that
// carries it. Built once per list and shared by the sessions that use it.
struct objectSet {
  std::vector<Object> objects;
  std::unordered_map<uint64_t, size_t> index;

  explicit objectSet(std::vector<Object> list) : objects(std::move(list)) {
    index.reserve(objects.size());
    // emplace leaves an existing entry alone: for handles 7, 9, 7 the index maps 7 to position 0,
    // and the third object cannot be reached by its handle.
    for (size_t i = 0; i < objects.size(); ++i) index.emplace(objects[i].id(), i);
  }
  // The pointer leads into the objects vector and is valid as long as the set lives. The sets are
  // shared as const, so the vector does not move under it.
  const Object* object(uint64_t handle) const {
    auto it = index.find(handle);
    return it == index.end() ? nullptr : &objects[it->second];
  }
};

// One open session. It holds a share of its object list, so searches and handle lookups keep using
// the list it was opened with.
struct session {
  std::shared_ptr<const objectSet> objects;
  std::vector<uint64_t> findMatches;  // pending handles, from findPos on
  size_t findPos = 0;
  mechanism signMechanism;
  Object signObject;  // no key until C_SignInit
  Bytes signData;
  uint64_t slotID = 0;
};

// Starts a successful answer: it repeats the call number, and the caller appends the values in the
// order the client reads them.
body reply(uint32_t call) { return body(call, "", buffer()); }

class handler {
 public:
  // Makes one empty cache entry per slot, matched to the slots by position and not by ID.
  explicit handler(const Handler& s) : s_(s), slotObjects_(s.Slots.size()) {}

  bool finalized() const { return finalized_; }

  base::Result<body> dispatch(body& req) {
    switch (req.call) {
      case kC_Initialize: return handleInitialize(req);
      // The request body itself goes back as the reply. Handle tests the flag at the top of its
      // loop, so this reply is still written before the connection ends.
      case kC_Finalize: finalized_ = true; return std::move(req);
      case kC_GetInfo: return handleGetInfo(req);
      case kC_GetSlotList: return handleGetSlotList(req);
      case kC_GetSlotInfo: return handleGetSlotInfo(req);
      case kC_GetTokenInfo: return handleGetTokenInfo(req);
      case kC_GetMechanismList: return handleGetMechanismList(req);
      case kC_GetMechanismInfo: return handleGetMechanismInfo(req);
      case kC_OpenSession: return handleOpenSession(req);
      case kC_CloseSession: return handleCloseSession(req);
      case kC_CloseAllSessions: return handleCloseAllSessions(req);
      case kC_GetSessionInfo: return handleGetSessionInfo(req);
      case kC_GetAttributeValue: return handleGetAttributeValue(req);
      case kC_FindObjectsInit: return handleFindObjectsInit(req);
      case kC_FindObjects: return handleFindObjects(req);
      case kC_FindObjectsFinal: return handleFindObjectsFinal(req);
      case kC_SignInit: return handleSignInit(req);
      case kC_Sign: return handleSign(req);
      case kC_SignUpdate: return handleSignUpdate(req);
      case kC_SignFinal: return handleSignFinal(req);
      case kC_SeedRandom: return handleSeedRandom(req);
      case kC_GenerateRandom: return handleGenerateRandom(req);
      default: return Pkcs11Error(CKR_FUNCTION_NOT_SUPPORTED);
    }
  }

 private:
  // ---- connection state ----

  base::Result<const Slot*> slot(uint64_t id) {
    // Returns the first slot with the ID, as a pointer into the handler's own vector; newSession
    // relies on that to work out the slot's position.
    for (const Slot& sl : s_.Slots)
      if (sl.ID == id) return &sl;
    return Pkcs11Error(CKR_SLOT_ID_INVALID);
  }

  base::Result<session*> lookupSession(uint64_t handle) {
    auto it = sessions_.find(handle);
    // The pointer stays good while other sessions come and go, because std::map does not move its
    // entries; it ends when this session is erased.
    if (it == sessions_.end()) return Pkcs11Error(CKR_SESSION_HANDLE_INVALID);
    return &it->second;
  }

  base::Result<uint64_t> newSession(uint64_t slotID) {
    KLEV_ASSIGN_OR_RETURN(const Slot* sl, slot(slotID));
    // Handles count up from 1, and closing does not free one for reuse: after opening 1 and 2 and
    // closing 2, the next is 3. The loop matters only once the counter has wrapped, when it skips
    // 0 and handles still open.
    uint64_t handle = lastSessionID_ + 1;
    while (handle == 0 || sessions_.count(handle)) ++handle;
    std::shared_ptr<const objectSet> objects;
    // This source is asked again at each opening, so a new session can see a different list while
    // the open ones keep theirs.
    if (sl->GetObjects) {
      KLEV_ASSIGN_OR_RETURN(std::vector<Object> list, sl->GetObjects->GetObjects());
      objects = std::make_shared<const objectSet>(std::move(list));
    } else {
      // The distance from the first slot is the position in slotObjects_. Taking a reference lets
      // the assignments below fill the cache for later sessions of this connection.
      auto& cached = slotObjects_[static_cast<size_t>(sl - s_.Slots.data())];
      // Asked until it succeeds once per connection: an error returns before anything is cached,
      // so the next opening tries again.
      if (!cached && sl->LoadObjects) {
        KLEV_ASSIGN_OR_RETURN(std::vector<Object> list, sl->LoadObjects->GetObjects());
        cached = std::make_shared<const objectSet>(std::move(list));
      }
      // With neither source set, the slot's fixed list is copied on the first opening and shared
      // from then on.
      if (!cached) cached = std::make_shared<const objectSet>(sl->Objects);
      objects = cached;
    }
    // The members for sessions change only from here on, after the steps that can fail, so a
    // refused opening uses up no handle and leaves no half-made session.
    lastSessionID_ = handle;
    session& ss = sessions_[handle];
    ss.objects = std::move(objects);
    ss.slotID = slotID;
    return handle;
  }

  // Looks in the session's own list, so a handle is judged by what that session can see and not by
  // the slot's current objects.
  static base::Result<const Object*> object(const session& ss, uint64_t handle) {
    const Object* o = ss.objects->object(handle);
    if (!o) return Pkcs11Error(CKR_OBJECT_HANDLE_INVALID);
    return o;
  }

  // ---- the calls ----

  base::Result<body> handleInitialize(body& req) {
    byteArrayArg handshake = req.readByteArray();
    // This byte and the array after it are not used, but reading them lets req.err() notice a
    // request that is too short.
    req.readByte();
    req.readByteArray();
    KLEV_TRY(req.err());
    std::string_view text(reinterpret_cast<const char*>(handshake.data.data()),
                          handshake.data.size());
    // This error carries no PKCS#11 code, so a wrong handshake ends the connection and gets no
    // error reply.
    if (text != kHandshake)
      return base::Errorf("client sent unexpected handshake message: %s", text);
    return reply(req.call);
  }

  base::Result<body> handleGetInfo(body& req) {
    KLEV_TRY(req.err());
    body r = reply(req.call);
    r.writeVersion({2, 40});
    // The number is the fixed field width that PKCS#11 gives this text.
    r.writeString(s_.Manufacturer, 32);
    r.writeUlong(0);
    r.writeString(s_.Library, 32);
    r.writeVersion(s_.LibraryVersion);
    return r;
  }

  base::Result<body> handleGetSlotList(body& req) {
    // The flag asking for slots with a token is read but not used: slots are listed either way,
    // and handleGetSlotInfo reports a token as present.
    req.readByte();
    uint32_t room = req.readUlongBuffer();
    KLEV_TRY(req.err());
    body r = reply(req.call);
    // No room means the client asks for the count. With two slots, room 0 answers the count 2,
    // room 1 is too small, and room 2 or more gets both IDs.
    if (room == 0) {
      r.writeUlongArrayCount(static_cast<uint32_t>(s_.Slots.size()));
      return r;
    }
    if (room < s_.Slots.size()) return Pkcs11Error(CKR_BUFFER_TOO_SMALL);
    std::vector<uint64_t> ids;
    for (const Slot& sl : s_.Slots) ids.push_back(sl.ID);
    r.writeUlongArray(ids);
    return r;
  }

  base::Result<body> handleGetSlotInfo(body& req) {
    uint64_t id = req.readUlong();
    KLEV_TRY(req.err());
    KLEV_ASSIGN_OR_RETURN(const Slot* sl, slot(id));
    body r = reply(req.call);
    r.writeString(sl->Description, 64);
    r.writeString(sl->Manufacturer, 32);
    r.writeUlong(0x5);  // CKF_TOKEN_PRESENT | CKF_HW_SLOT
    r.writeVersion(sl->HardwareVersion);
    r.writeVersion(sl->FirmwareVersion);
    return r;
  }

  base::Result<body> handleGetTokenInfo(body& req) {
    uint64_t id = req.readUlong();
    KLEV_TRY(req.err());
    KLEV_ASSIGN_OR_RETURN(const Slot* sl, slot(id));
    body r = reply(req.call);
    r.writeString(sl->Label, 32);
    r.writeString(sl->Manufacturer, 32);
    r.writeString(sl->Model, 16);
    r.writeString(sl->Serial, 16);
    r.writeUlong(0x402);  // CKF_WRITE_PROTECTED | CKF_TOKEN_INITIALIZED; no login
    r.writeUlong(0);             // max sessions
    r.writeUlong(kUnavailable);  // sessions
    r.writeUlong(0);             // max read-write sessions
    r.writeUlong(kUnavailable);  // read-write sessions
    r.writeUlong(0);             // max PIN length
    r.writeUlong(0);             // min PIN length
    // Four fields: total and free public memory, then total and free private memory.
    for (int i = 0; i < 4; ++i) r.writeUlong(kUnavailable);  // public and private memory
    r.writeVersion(sl->HardwareVersion);
    r.writeVersion(sl->FirmwareVersion);
    r.writeString("", 16);  // UTC time
    return r;
  }

  base::Result<body> handleGetMechanismList(body& req) {
    uint64_t id = req.readUlong();
    uint32_t room = req.readUlongBuffer();
    KLEV_TRY(req.err());
    // The slot only has to exist; the mechanisms are the same for each slot.
    KLEV_TRY(slot(id));
    body r = reply(req.call);
    if (room == 0) {
      r.writeUlongArrayCount(std::size(kMechanisms));
      return r;
    }
    // Room for fewer than the three mechanisms is refused outright; the list is not sent in part.
    if (room < std::size(kMechanisms)) return Pkcs11Error(CKR_BUFFER_TOO_SMALL);
    r.writeUlongArray(kMechanisms);
    return r;
  }

  base::Result<body> handleGetMechanismInfo(body& req) {
    uint64_t id = req.readUlong();
    uint64_t typ = req.readUlong();
    KLEV_TRY(req.err());
    KLEV_TRY(slot(id));
    if (typ != CKM_RSA_PKCS && typ != CKM_RSA_PKCS_PSS && typ != CKM_ECDSA)
      return Pkcs11Error(CKR_MECHANISM_INVALID);
    body r = reply(req.call);
    // The sizes of the keys the agent holds: RSA moduli of 2048 to 4096
    // bits, and the curves P-224 to P-521.
    const bool rsa = typ != CKM_ECDSA;
    r.writeUlong(rsa ? 2048 : 224);  // minimum key size
    r.writeUlong(rsa ? 4096 : 521);  // maximum key size
    r.writeUlong(0x801);             // CKF_HW | CKF_SIGN
    return r;
  }

  base::Result<body> handleOpenSession(body& req) {
    uint64_t id = req.readUlong();
    uint64_t flags = req.readUlong();
    KLEV_TRY(req.err());
    // PKCS#11 requires this flag on each opening. The other flags are not looked at, and
    // handleGetSessionInfo reports a read-only session whatever was asked for.
    if (!(flags & CKF_SERIAL_SESSION)) return Pkcs11Error(CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    KLEV_ASSIGN_OR_RETURN(uint64_t handle, newSession(id));
    body r = reply(req.call);
    r.writeUlong(handle);
    return r;
  }

  base::Result<body> handleCloseSession(body& req) {
    uint64_t handle = req.readUlong();
    KLEV_TRY(req.err());
    // Without this check, closing an unknown or already closed handle would pass as success, since
    // erase does not mind a missing key.
    KLEV_TRY(lookupSession(handle));
    sessions_.erase(handle);
    return reply(req.call);
  }

  // Cleanup code of some clients closes every session of a slot.
  base::Result<body> handleCloseAllSessions(body& req) {
    uint64_t id = req.readUlong();
    KLEV_TRY(req.err());
    KLEV_TRY(slot(id));
    // A slot without open sessions is no error here. Sessions of other slots stay, as do the
    // cached object lists.
    std::erase_if(sessions_, [id](const auto& entry) { return entry.second.slotID == id; });
    return reply(req.call);
  }

  base::Result<body> handleGetSessionInfo(body& req) {
    uint64_t handle = req.readUlong();
    KLEV_TRY(req.err());
    KLEV_ASSIGN_OR_RETURN(session * ss, lookupSession(handle));
    body r = reply(req.call);
    r.writeUlong(ss->slotID);
    r.writeUlong(1);  // CKS_RO_USER_FUNCTIONS
    r.writeUlong(CKF_SERIAL_SESSION);
    r.writeUlong(0);  // device error
    return r;
  }

  // Every requested type gets the object's first attribute of that type, or
  // a valueless one. The trailing code tells p11-kit's client what to hand
  // the application: a valueless private part is sensitive, a missing type
  // invalid, and a value larger than the room the application gave is too
  // big for its buffer (it is still sent whole, so the client learns the
  // length); without these the client reports success with an unfilled
  // buffer.
  base::Result<body> handleGetAttributeValue(body& req) {
    uint64_t handle = req.readUlong();
    uint64_t objectHandle = req.readUlong();
    std::vector<attributeTemplate> tmpl = req.readAttributeBuffer();
    KLEV_TRY(req.err());
    KLEV_ASSIGN_OR_RETURN(session * ss, lookupSession(handle));
    KLEV_ASSIGN_OR_RETURN(const Object* obj, object(*ss, objectHandle));
    std::vector<attribute> absent;
    // Needed for correctness, not speed: out keeps pointers into absent, and growing the vector
    // later would leave them dangling. There can be at most one absent entry per template entry.
    absent.reserve(tmpl.size());
    std::vector<const attribute*> out;
    out.reserve(tmpl.size());
    uint64_t code = CKR_OK;
    // The first problem wins: a sensitive attribute followed by a missing one is reported as
    // sensitive.
    auto note = [&code](uint64_t c) {
      if (code == CKR_OK) code = c;
    };
    // A template of a 1 MiB request could ask for a certificate thousands
    // of times over; the reply stays within what a frame can carry.
    size_t replySize = 0;
    for (const attributeTemplate& t : tmpl) {
      const attribute* a = obj->find(t.typ);
      // Counts 9 bytes for a type and, if the object has it, 8 more plus the value: a 256-byte
      // modulus adds 273, a missing type 9. The total is tested before the attribute is queued.
      replySize += 9 + (a ? a->valueLength() + 8 : 0);
      if (replySize > kMaxReplySize)
        return base::Errorf("attribute values exceed %d bytes: %w", kMaxReplySize,
                            Pkcs11Error(CKR_HOST_MEMORY));
      if (!a) {
        absent.push_back(emptyAttribute(t.typ));
        out.push_back(&absent.back());
        note(CKR_ATTRIBUTE_TYPE_INVALID);
        continue;
      }
      out.push_back(a);
      // A length of 0 in the request is not judged: for a 100-byte value, 0 leaves the code alone,
      // 40 reports a buffer too small, and 100 fits.
      if (!a->hasValue())
        note(CKR_ATTRIBUTE_SENSITIVE);
      else if (t.len != 0 && t.len < a->valueLength())
        note(CKR_BUFFER_TOO_SMALL);
    }
    body r = reply(req.call);
    r.writeAttributeArray(out);
    // The code travels behind the values in an ordinary reply. Returning it as an error would make
    // Handle send the code alone, without the values.
    r.writeUlong(code);
    return r;
  }

  base::Result<body> handleFindObjectsInit(body& req) {
    uint64_t handle = req.readUlong();
    std::vector<attribute> tmpl = req.readAttributeArray();
    KLEV_TRY(req.err());
    KLEV_ASSIGN_OR_RETURN(session * ss, lookupSession(handle));
    // A new search drops what an unfinished one left over, so no closing call is needed in
    // between.
    ss->findMatches.clear();
    ss->findPos = 0;
    for (const Object& o : ss->objects->objects) {
      // Stays true when the template is empty, so such a search returns the whole list.
      bool all = true;
      for (const attribute& t : tmpl) {
        if (!o.matches(t)) {
          all = false;
          break;
        }
      }
      if (all) ss->findMatches.push_back(o.id());
    }
    return reply(req.call);
  }

  base::Result<body> handleFindObjects(body& req) {
    uint64_t handle = req.readUlong();
    uint32_t room = req.readUlongBuffer();
    KLEV_TRY(req.err());
    KLEV_ASSIGN_OR_RETURN(session * ss, lookupSession(handle));
    size_t pending = ss->findMatches.size() - ss->findPos;
    // Five matches fetched with room for two come as 2, 2, 1 and then 0; the empty answer tells
    // the client that the search is over.
    size_t n = std::min<size_t>(room, pending);
    body r = reply(req.call);
    r.writeUlongArray(std::span<const uint64_t>(ss->findMatches).subspan(ss->findPos, n));
    ss->findPos += n;
    // Runs after the handles are in the reply, since the span above points into this vector. Later
    // calls then find nothing pending and answer with an empty list.
    if (ss->findPos == ss->findMatches.size()) {
      ss->findMatches.clear();
      ss->findPos = 0;
    }
    return r;
  }

  base::Result<body> handleFindObjectsFinal(body& req) {
    // The session handle is read to check the request's form but is not looked up.
    req.readUlong();
    KLEV_TRY(req.err());
    return reply(req.call);
  }

  base::Result<body> handleSignInit(body& req) {
    uint64_t handle = req.readUlong();
    mechanism m = req.readMechanism();
    uint64_t key = req.readUlong();
    KLEV_TRY(req.err());
    KLEV_ASSIGN_OR_RETURN(session * ss, lookupSession(handle));
    KLEV_ASSIGN_OR_RETURN(const Object* obj, object(*ss, key));
    // Checked before the session is touched, so a refused C_SignInit leaves the earlier key and
    // mechanism in place.
    KLEV_TRY(obj->supports(m));
    ss->signMechanism = std::move(m);
    // Stores a copy, so signing does not have to look the handle up again.
    ss->signObject = *obj;
    // Drops parts collected for an unfinished signature; otherwise they would go in front of the
    // data of the next one.
    ss->signData.clear();
    return reply(req.call);
  }

  base::Result<body> signReply(const body& req, const session& ss,
                               std::span<const uint8_t> data) {
    // An error is passed on as it is: one with a PKCS#11 code turns into an error reply, one
    // without ends the connection.
    KLEV_ASSIGN_OR_RETURN(Bytes sig, ss.signObject.sign(ss.signMechanism, data));
    body r = reply(req.call);
    r.writeByteArray(sig);
    return r;
  }

  base::Result<body> handleSign(body& req) {
    uint64_t handle = req.readUlong();
    byteArrayArg data = req.readByteArray();
    // The client's room for the signature is read past but not compared with its length.
    req.readByteBuffer();
    KLEV_TRY(req.err());
    KLEV_ASSIGN_OR_RETURN(session * ss, lookupSession(handle));
    // Signs the data of this request directly; parts gathered by handleSignUpdate play no role
    // here.
    return signReply(req, *ss, data.data);
  }

  base::Result<body> handleSignUpdate(body& req) {
    uint64_t handle = req.readUlong();
    byteArrayArg part = req.readByteArray();
    KLEV_TRY(req.err());
    KLEV_ASSIGN_OR_RETURN(session * ss, lookupSession(handle));
    // The subtraction cannot wrap, because this check keeps signData within the limit and no other
    // code makes it grow. With 10 bytes of room left, a part of 10 is accepted and one of 11
    // refused, which leaves the collected parts unchanged.
    if (part.data.size() > kMaxSignData - ss->signData.size())
      return base::Errorf("signing data exceeds %d bytes: %w", kMaxSignData,
                          Pkcs11Error(CKR_DATA_LEN_RANGE));
    ss->signData.insert(ss->signData.end(), part.data.begin(), part.data.end());
    return reply(req.call);
  }

  base::Result<body> handleSignFinal(body& req) {
    uint64_t handle = req.readUlong();
    req.readByteBuffer();
    KLEV_TRY(req.err());
    KLEV_ASSIGN_OR_RETURN(session * ss, lookupSession(handle));
    return signReply(req, *ss, ss->signData);
  }

  base::Result<body> handleSeedRandom(body&) { return Pkcs11Error(CKR_RANDOM_NO_RNG); }
  base::Result<body> handleGenerateRandom(body&) { return Pkcs11Error(CKR_RANDOM_NO_RNG); }

  // A reference, so the Handler must outlive this object; it does, as Handle creates it as a
  // local.
  const Handler& s_;
  uint64_t lastSessionID_ = 0;
  // Has to be a container with stable entries, since lookupSession hands out pointers into it.
  std::map<uint64_t, session> sessions_;
  // An entry is null until the first session on a slot without a GetObjects source fills it.
  std::vector<std::shared_ptr<const objectSet>> slotObjects_;
  bool finalized_ = false;
};

}  // namespace

base::Error Handler::Handle(Stream& stream) const {
  // The same reader serves the negotiation and the loop, because it may already have buffered
  // bytes of the first request.
  bufferedReader in(stream);
  if (base::Error err = negotiateProtocolVersion(in, stream))
    return base::Errorf("negotiating protocol version: %w", err);
  // Made anew for each connection, so session handles mean nothing outside it and open sessions
  // vanish with it.
  handler h(*this);
  while (!h.finalized()) {
    uint32_t id = 0;
    body req;
    if (base::Error err = readRequest(in, id, req)) {
      // Clients close after their last call without C_Finalize: an end
      // between two requests is a normal one.
      if (base::Is(err, base::ErrEOF)) return {};
      return base::Errorf("read request: %w", err);
    }
    // Copied before dispatch, which may move the request away, as C_Finalize does; the error paths
    // below still need the number.
    const uint32_t call = req.call;
    base::Result<body> r = h.dispatch(req);
    body out;
    if (r.ok()) {
      out = std::move(r).value();
    } else {
      std::optional<uint64_t> code = Pkcs11Code(r.error());
      // The caller logs what ends the connection. A code answers the
      // client; only a signer's own failure is the agent's concern.
      if (!code) return base::Errorf("%d failed: %w", call, r.error());
      // A failed function is logged as a warning; other codes are mostly ordinary client mistakes
      // or questions and stay at debug level.
      Logger.Log(base::Background(), *code == CKR_FUNCTION_FAILED ? slog::LevelWarn : slog::LevelDebug,
                 "PKCS#11 call failed", "call", callString(call), "error", r.error().Message());
      // An error reply carries kCallError in place of the call number, then the code. The request
      // id still ties it to its request.
      out = reply(kCallError);
      out.writeUlong(*code);
    }
    if (base::Error err = writeResponse(stream, id, out))
      return base::Errorf("writing response: %w", err);
  }
  // Reached once the reply to C_Finalize has been written.
  return {};
}

}  // namespace klev::p11kit

#include "crypto/tpm/tpm2/leftovers.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "base/format.h"
#include "crypto/tpm/tpm2/commands.h"
#include "crypto/tpm/tpm2/tcti.h"

namespace klev::tpm2 {

namespace {

constexpr uint16_t kTagSessions = 0x8002;
constexpr uint32_t kCCFlushContext = 0x165;
constexpr uint32_t kCCSequenceComplete = 0x13E;
constexpr uint32_t kCCEventSequenceComplete = 0x185;
constexpr uint32_t kPasswordSession = 0x40000009;
// Commands that answer with the handle of a new transient object or session.
constexpr uint32_t kCreatingCommands[] = {
    0x131,  // CreatePrimary
    0x157,  // Load
    0x161,  // ContextLoad
    0x167,  // LoadExternal
    0x176,  // StartAuthSession
    0x15B,  // HMAC_Start
    0x186,  // HashSequenceStart
    0x191,  // CreateLoaded
};

uint32_t U32At(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
uint16_t U16At(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint32_t ResponseCode(std::span<const uint8_t> response) {
  return response.size() < 10 ? 0 : U32At(response.data() + 6);
}

// The sessions of a command's authorisation area and whether each goes on
// after the command. The number of handles before the area is the one
// (0 to 3) for which the area reads exactly as sessions.
std::vector<std::pair<uint32_t, bool>> CommandSessions(std::span<const uint8_t> cmd) {
  for (size_t handles = 0; handles <= 3; ++handles) {
    size_t off = 10 + 4 * handles;
    if (off + 4 > cmd.size()) break;
    uint32_t auth_size = U32At(cmd.data() + off);
    off += 4;
    if (auth_size == 0 || auth_size > cmd.size() - off) continue;
    size_t end = off + auth_size;
    std::vector<std::pair<uint32_t, bool>> sessions;
    bool ok = true;
    while (off < end && ok) {
      if (end - off < 4 + 2) {
        ok = false;
        break;
      }
      uint32_t h = U32At(cmd.data() + off);
      off += 4;
      uint8_t type = static_cast<uint8_t>(h >> 24);
      if (h != kPasswordSession && type != 0x02 && type != 0x03) {
        ok = false;
        break;
      }
      size_t nonce = U16At(cmd.data() + off);
      off += 2;
      if (end - off < nonce + 1 + 2) {
        ok = false;
        break;
      }
      off += nonce;
      bool cont = (cmd[off] & 0x1) != 0;
      off += 1;
      size_t hmac = U16At(cmd.data() + off);
      off += 2;
      if (end - off < hmac) {
        ok = false;
        break;
      }
      off += hmac;
      sessions.emplace_back(h, cont);
    }
    if (ok && off == end && !sessions.empty() && sessions.size() <= 3) return sessions;
  }
  return {};
}

// The handles this process holds in each TPM without a resource manager,
// and the TPMs already swept since the claim.
struct Ledger {
  std::mutex mu;
  bool claimed = false;
  std::function<void(const std::string&)> note;
  std::map<std::string, std::set<uint32_t>, std::less<>> ours;
  std::set<std::string, std::less<>> swept;
};

Ledger& ledger() {
  static auto* l = new Ledger();  // never destroyed: connections may close during exit
  return *l;
}

// Adds the handles of one kind the TPM holds. One answer holds them all:
// a TPM keeps a few objects and a few dozen sessions, and a list holds 254
// handles. Loaded sessions are listed with their own types (HMAC 0x02,
// policy 0x03).
bool ListHandles(Commands& cmds, uint32_t first, std::set<uint32_t>& out) {
  auto r = cmds.GetCapability(TPM2_CAP_HANDLES, first, TPM2_MAX_CAP_HANDLES);
  if (!r.ok() || r->data.capability != TPM2_CAP_HANDLES) return false;
  const TPML_HANDLE& list = r->data.data.handles;
  for (uint32_t i = 0; i < std::min<uint32_t>(list.count, TPM2_MAX_CAP_HANDLES); ++i) {
    const uint32_t h = list.handle[i];
    const bool object = (h >> 24) == (TPM2_TRANSIENT_FIRST >> 24);
    if (IsFlushable(h) && object == (first == TPM2_TRANSIENT_FIRST)) out.insert(h);
  }
  return true;
}

// Flushes what the TPM holds that this process did not load. False when the
// TPM could not say what it holds.
bool FlushOthers(const std::string& config, Transport& conn, const char* when) {
  Commands cmds(conn);
  std::set<uint32_t> present;
  for (uint32_t first : {TPM2_TRANSIENT_FIRST, TPM2_LOADED_SESSION_FIRST, TPM2_ACTIVE_SESSION_FIRST})
    if (!ListHandles(cmds, first, present)) return false;
  std::function<void(const std::string&)> note;
  {
    std::lock_guard lock(ledger().mu);
    if (auto it = ledger().ours.find(config); it != ledger().ours.end())
      for (uint32_t h : it->second) present.erase(h);
    note = ledger().note;
  }
  int objects = 0, sessions = 0;
  for (uint32_t h : present) {
    if (cmds.FlushContext(h)) continue;
    ((h >> 24) == 0x80 ? objects : sessions)++;
  }
  if (note && objects + sessions > 0)
    note(base::Sprintf("flushed %d transient object%s and %d session%s that another run left "
                       "in the TPM %s %s",
                       objects, objects == 1 ? "" : "s", sessions, sessions == 1 ? "" : "s",
                       config, when));
  return true;
}

bool IsMemoryShortage(uint32_t rc) {
  return rc == TPM2_RC_OBJECT_MEMORY || rc == TPM2_RC_SESSION_MEMORY;
}

class GuardedTransport final : public Transport {
 public:
  GuardedTransport(std::string config, std::unique_ptr<Transport> inner)
      : config_(std::move(config)), inner_(std::move(inner)) {}

  base::Result<Bytes> Submit(std::span<const uint8_t> command) override {
    auto response = inner_->Submit(command);
    if (response.ok() && IsMemoryShortage(ResponseCode(*response)) && Claimed() &&
        FlushOthers(config_, *inner_, "when it ran out of memory"))
      response = inner_->Submit(command);
    if (response.ok() && ResponseCode(*response) == 0) {
      HandleChanges changes = Changes(command, *response);
      if (!changes.created.empty() || !changes.ended.empty()) {
        std::lock_guard lock(ledger().mu);
        auto& ours = ledger().ours[config_];
        for (uint32_t h : changes.ended) ours.erase(h);
        for (uint32_t h : changes.created) ours.insert(h);
      }
    }
    return response;
  }

  base::Error Close() override { return inner_->Close(); }

 private:
  static bool Claimed() {
    std::lock_guard lock(ledger().mu);
    return ledger().claimed;
  }

  std::string config_;
  std::unique_ptr<Transport> inner_;
};

}  // namespace

bool IsFlushable(uint32_t handle) {
  uint8_t type = static_cast<uint8_t>(handle >> 24);
  return type == 0x80 || type == 0x02 || type == 0x03;
}

HandleChanges Changes(std::span<const uint8_t> cmd, std::span<const uint8_t> rsp) {
  HandleChanges out;
  if (cmd.size() < 10 || rsp.size() < 10 || ResponseCode(rsp) != 0) return out;
  uint32_t cc = U32At(cmd.data() + 6);
  for (uint32_t creating : kCreatingCommands) {
    if (cc == creating && rsp.size() >= 14) {
      uint32_t h = U32At(rsp.data() + 10);
      if (IsFlushable(h)) out.created.push_back(h);
    }
  }
  if (cc == kCCFlushContext && cmd.size() >= 14) out.ended.push_back(U32At(cmd.data() + 10));
  if (cc == kCCSequenceComplete && cmd.size() >= 14) out.ended.push_back(U32At(cmd.data() + 10));
  if (cc == kCCEventSequenceComplete && cmd.size() >= 18)
    out.ended.push_back(U32At(cmd.data() + 14));
  if (U16At(cmd.data()) == kTagSessions) {
    for (auto [h, cont] : CommandSessions(cmd))
      if (!cont && h != kPasswordSession) out.ended.push_back(h);
  }
  return out;
}

bool WithoutResourceManager(std::string_view config) {
  if (IsSocketTCTI(config)) return true;
  size_t colon = config.find(':');
  std::string_view name = config.substr(0, colon);
  if (name != "device" && name != "libtss2-tcti-device.so.0") return false;
  std::string_view path = colon == std::string_view::npos ? "" : config.substr(colon + 1);
  if (path.empty()) path = "/dev/tpm0";  // the device TCTI's own default
  return !path.substr(path.rfind('/') + 1).starts_with("tpmrm");
}

void ClaimSoleUse(std::function<void(const std::string&)> note) {
  std::lock_guard lock(ledger().mu);
  ledger().claimed = true;
  ledger().note = std::move(note);
}

std::unique_ptr<Transport> Guard(std::string_view config, std::unique_ptr<Transport> conn) {
  if (!conn || !WithoutResourceManager(config)) return conn;
  std::string key(config);
  bool sweep = false;
  {
    std::lock_guard lock(ledger().mu);
    sweep = ledger().claimed && ledger().swept.insert(key).second;
  }
  // The first connection since the claim: nothing of this run's is loaded
  // that the ledger does not know, so the rest is a dead run's.
  if (sweep && !FlushOthers(key, *conn, "at the first open")) {
    std::lock_guard lock(ledger().mu);
    ledger().swept.erase(key);
  }
  return std::make_unique<GuardedTransport>(std::move(key), std::move(conn));
}

}  // namespace klev::tpm2

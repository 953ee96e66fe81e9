/*
 * Makes request ids, stores them in contexts, and settles which id counts when context and
 * metadata may each bring one. Inject is the entry point that combines the rest: it reads both
 * sides, lets Acceptable judge the metadata's id, and uses New and NewContext to bring the two
 * into line.
 */
#include "vistrolix/requestid/requestid.h"

#include <mutex>
#include <random>

#include "base/hex.h"

namespace klev::requestid {

namespace {

const base::ContextKey<std::string> kRequestIDKey{"request-id"};

uint64_t Draw() {
  static std::mutex mu;
  static std::mt19937_64 rng{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  // The generator's state changes with each draw, so threads must take turns; its seeding above
  // runs once.
  std::lock_guard lock(mu);
  return rng();
}

}  // namespace

std::string New() {
  uint8_t b[16];
  uint64_t hi = Draw();
  uint64_t lo = Draw();
  for (int i = 0; i < 8; ++i) {
    // Most significant byte first: i = 0 shifts by 56 and takes the top byte, i = 7 shifts by 0
    // and takes the lowest.
    b[i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
    b[8 + i] = static_cast<uint8_t>(lo >> (56 - 8 * i));
  }
  return base::UUIDString(b);
}

std::string FromContext(const base::Context& ctx) {
  const std::string* id = ctx.Value(kRequestIDKey);
  return id ? *id : std::string();
}

base::Context NewContext(const base::Context& ctx, std::string_view id) {
  const std::string* have = ctx.Value(kRequestIDKey);
  if (have && *have == id) return ctx;
  return base::WithValue(ctx, kRequestIDKey, std::string(id));
}

bool Acceptable(std::string_view id) {
  if (id.empty() || id.size() > kMaxLength) return false;
  // Bytes from 0x80 up fail either way: as a signed char they are negative, as an unsigned one
  // they lie above the tilde.
  for (char ch : id)
    if (ch < ' ' || ch > '~') return false;
  return true;
}

base::Context Inject(const base::Context& ctx, std::string_view key, Metadata& md,
                     bool* replaced) {
  if (replaced) *replaced = false;
  std::string c = FromContext(ctx);
  std::string m;
  if (auto it = md.find(std::string(key)); it != md.end() && !it->second.empty())
    m = it->second.front();
  if (!m.empty() && !Acceptable(m)) {
    if (replaced) *replaced = true;
    std::string id = New();
    // Replaces the whole list, so further values under the key go as well.
    md[std::string(key)] = {id};
    return NewContext(ctx, id);
  }
  if (c.empty() && m.empty()) {
    std::string id = New();
    md[std::string(key)] = {id};
    return NewContext(ctx, id);
  }
  if (m.empty()) {
    md[std::string(key)] = {c};
    return ctx;
  }
  if (m == c) return ctx;
  return NewContext(ctx, m);
}

}  // namespace klev::requestid

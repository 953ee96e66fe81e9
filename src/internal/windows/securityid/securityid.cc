/*
 * Converts security identifiers between text, numbers and Unix uids. Parse splits the text at its
 * dashes and checks each number before it builds a SID, String writes the one canonical form, and
 * FromUID and UID map users to SIDs and back. EqualText compares through Parse, so two spellings
 * of one SID are equal.
 */
#include "internal/windows/securityid/securityid.h"

#include <unistd.h>

#include <cctype>
#include <charconv>

#include "base/fold.h"
#include "base/format.h"

namespace klev::securityid {

namespace {

constexpr uint64_t kNTAuthority = 5;
constexpr uint32_t kLocalSystemRID = 18;
constexpr uint64_t kUnixUserAuthority = 22;
constexpr uint32_t kUnixUserKind = 1;
constexpr uint64_t kMaxAuthority = (uint64_t{1} << 48) - 1;

// Accepts only digits that fill the whole text: from_chars takes neither a plus sign nor spaces,
// and no minus for an unsigned type. The value is checked against max while still 64 bits wide,
// since 4294967296 cast to 32 bits first would pass as 0. *out is left alone on failure.
template <class T>
bool ParseNumber(std::string_view text, int base, T max, T* out) {
  if (text.empty()) return false;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (ec != std::errc() || end != text.data() + text.size() || v > max) return false;
  *out = static_cast<T>(v);
  return true;
}

}  // namespace

// Out-of-range input is cut, not reported: authority bits above the 48th are dropped, as are
// sub-authorities after the 15th. Parse refuses both before it gets here.
SID::SID(uint64_t authority, std::vector<uint32_t> sub_authorities)
    : authority_(authority & kMaxAuthority), subs_(std::move(sub_authorities)) {
  if (subs_.size() > kMaxSubAuthorities) subs_.resize(kMaxSubAuthorities);
}

std::string SID::String() const {
  std::string out = "S-1-";
  if (authority_ > 0xFFFFFFFFu)
    out += base::Sprintf("0x%012X", authority_);
  else
    out += std::to_string(authority_);
  for (uint32_t s : subs_) {
    out += '-';
    out += std::to_string(s);
  }
  return out;
}

std::optional<uid_t> SID::UID() const {
  if (authority_ == kNTAuthority && subs_.size() == 1 && subs_[0] == kLocalSystemRID) return 0;
  if (authority_ == kUnixUserAuthority && subs_.size() == 2 && subs_[0] == kUnixUserKind)
    return static_cast<uid_t>(subs_[1]);
  return std::nullopt;
}

base::Result<SID> Parse(std::string_view text) {
  auto invalid = [&] { return base::Errorf("parsing SID %q: %w", text, ErrInvalidSID); };
  if (text.size() < 2 || std::toupper(static_cast<unsigned char>(text[0])) != 'S' ||
      text[1] != '-')
    return invalid();
  std::vector<std::string_view> parts;
  std::string_view rest = text.substr(2);
  while (true) {
    size_t dash = rest.find('-');
    // Empty parts are kept, so "S-1-5-" ends in an empty part that ParseNumber refuses.
    parts.push_back(rest.substr(0, dash));
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  // Revision and authority are required; the platform accepts no more than
  // 15 sub-authorities.
  if (parts.size() < 2 || parts.size() - 2 > SID::kMaxSubAuthorities) return invalid();
  uint8_t revision = 0;
  if (!ParseNumber<uint8_t>(parts[0], 10, 0xFF, &revision) || revision != 1) return invalid();
  uint64_t authority = 0;
  std::string_view auth = parts[1];
  // A bare "0x" is too short to count as hexadecimal and then fails as decimal at the x. The
  // prefix is cut off below because from_chars does not accept it.
  bool hex = auth.size() > 2 && auth[0] == '0' && (auth[1] == 'x' || auth[1] == 'X');
  if (!(hex ? ParseNumber<uint64_t>(auth.substr(2), 16, kMaxAuthority, &authority)
            : ParseNumber<uint64_t>(auth, 10, kMaxAuthority, &authority)))
    return invalid();
  std::vector<uint32_t> subs;
  for (size_t i = 2; i < parts.size(); ++i) {
    uint32_t s = 0;
    if (!ParseNumber<uint32_t>(parts[i], 10, 0xFFFFFFFFu, &s)) return invalid();
    subs.push_back(s);
  }
  return SID(authority, std::move(subs));
}

SID FromUID(uid_t uid) {
  if (uid == 0) return SID(kNTAuthority, {kLocalSystemRID});
  return SID(kUnixUserAuthority, {kUnixUserKind, static_cast<uint32_t>(uid)});
}

base::Result<SID> LocalSystem() { return SID(kNTAuthority, {kLocalSystemRID}); }

base::Result<SID> CurrentUser() { return FromUID(::getuid()); }

// If only one text parses, the two are still compared as plain text.
bool EqualText(std::string_view a, std::string_view b) {
  auto sa = Parse(a);
  auto sb = Parse(b);
  if (sa.ok() && sb.ok()) return *sa == *sb;
  return base::EqualFoldASCII(a, b);
}

}  // namespace klev::securityid

/*
 * Finds the data folders of the machine and of users, turns uids into security identifier texts
 * and back, and converts or folds text. Environment values pass one filter that drops unset, empty
 * and relative ones, so a lookup falls through to its next source. SIDForUID and UIDForSID must
 * agree on their prefixes, since one parses what the other writes. Going to UTF-16 refuses bad
 * input, while coming back replaces lone surrogates.
 */
#include "internal/platform/certstore/folders.h"

#include <locale.h>
#include <pwd.h>
#include <unistd.h>
#include <wctype.h>

#include <charconv>
#include <cstdlib>
#include <vector>

#include "base/format.h"
#include "base/utf8.h"

namespace klev::certstore {
namespace {

std::optional<std::filesystem::path> AbsoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v || v[0] != '/') return std::nullopt;
  return std::filesystem::path(v);
}

// The reentrant call keeps its strings in buf, so the path is built as a copy before buf goes
// away. 16384 bytes serve when sysconf gives no size, and ERANGE doubles the buffer until it has
// reached 1 MiB. out stays null for an unknown uid.
std::optional<std::filesystem::path> HomeOf(uid_t uid) {
  long n = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(n > 0 ? static_cast<size_t>(n) : 16384);
  passwd pw{};
  passwd* out = nullptr;
  while (getpwuid_r(uid, &pw, buf.data(), buf.size(), &out) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (!out || !out->pw_dir || out->pw_dir[0] != '/') return std::nullopt;
  return std::filesystem::path(out->pw_dir);
}

}  // namespace

std::filesystem::path ProgramDataDir() {
  return AbsoluteEnv("PROGRAMDATA").value_or("/var/lib");
}

base::Result<std::filesystem::path> LocalAppDataDir() {
  if (auto p = AbsoluteEnv("LOCALAPPDATA")) return *p;
  if (auto p = AbsoluteEnv("XDG_DATA_HOME")) return *p;
  std::optional<std::filesystem::path> home = AbsoluteEnv("HOME");
  if (!home) home = HomeOf(geteuid());
  if (!home) return base::New("no home folder for the current user");
  return *home / ".local" / "share";
}

base::Result<std::filesystem::path> LocalAppDataDirOf(uid_t uid) {
  if (uid == geteuid()) return LocalAppDataDir();
  auto home = HomeOf(uid);
  if (!home) return base::Errorf("no home folder for uid %d", static_cast<int64_t>(uid));
  return *home / ".local" / "share";
}

std::string SIDForUID(uid_t uid) {
  if (uid == 0) return "S-1-5-18";
  return base::Sprintf("S-1-22-1-%d", static_cast<uint64_t>(uid));
}

std::optional<uid_t> UIDForSID(std::string_view sid) {
  if (sid.size() < 2 || (sid[0] != 'S' && sid[0] != 's') || sid[1] != '-') return std::nullopt;
  std::string_view rest = sid.substr(2);
  if (rest == "1-5-18") return uid_t{0};
  constexpr std::string_view kUnix = "1-22-1-";
  if (!rest.starts_with(kUnix)) return std::nullopt;
  std::string_view digits = rest.substr(kUnix.size());
  // Ten digits are enough for the largest 32-bit value, 4294967295, and cannot overflow the 64-bit
  // v, so the range check below sees the true number.
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // uid (uid_t)-1 means "no user" to the system calls.
  if (ec != std::errc() || p != digits.data() + digits.size() || v >= 0xFFFFFFFFull)
    return std::nullopt;
  return static_cast<uid_t>(v);
}

base::Result<std::u16string> UTF16FromString(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  while (!text.empty()) {
    auto [r, width] = base::utf8::Decode(text);
    // A width of 1 tells a bad byte from a properly encoded U+FFFD, which takes three bytes and is
    // accepted.
    if (r == base::utf8::kRuneError && width == 1) return base::New("invalid argument");
    if (r == 0) return base::New("invalid argument");
    // Above U+FFFF a surrogate pair is needed: U+1F600 gives v = 0xF600, whose upper bits 0x3D
    // make 0xD83D and lower ten bits 0x200 make 0xDE00.
    if (r >= 0x10000) {
      char32_t v = r - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(r));
    }
    text.remove_prefix(width);
  }
  return out;
}

std::string StringFromUTF16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t u = text[i];
    if (u == 0) break;
    // Joins a pair: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The bound check keeps
    // a high surrogate at the very end from reading past the text.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      u = 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      u = base::utf8::kRuneError;
    }
    base::utf8::Append(out, u);
  }
  return out;
}

std::string StringFromUTF16(const char16_t* terminated) {
  if (!terminated) return {};
  return StringFromUTF16(std::u16string_view(terminated));
}

// Looks at no more than max_units units, so a buffer without a NUL is not overrun: for a, b, NUL a
// limit of 3 gives 2 and a limit of 2 gives none.
std::optional<size_t> UTF16Length(const char16_t* text, size_t max_units) {
  if (!text) return std::nullopt;
  for (size_t i = 0; i < max_units; ++i)
    if (text[i] == 0) return i;
  return std::nullopt;
}

std::string FoldCase(std::string_view utf8) {
  // C.UTF-8 carries the Unicode case mapping in every glibc build; without
  // it only ASCII letters fold.
  static locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    auto [r, width] = base::utf8::Decode(utf8);
    if (width == 0) break;
    if (r < 0x80) {
      if (r >= 'A' && r <= 'Z') r += 'a' - 'A';
    } else if (utf8_locale) {
      r = static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), utf8_locale));
    }
    base::utf8::Append(out, r);
    utf8.remove_prefix(width);
  }
  return out;
}

}  // namespace klev::certstore

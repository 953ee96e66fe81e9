// Build information: the version and release date stamped into the
// executable when it is built, and the moment the process started. The
// values are fixed while the program loads, before any command runs.
#pragma once

#include <string>
#include <string_view>

#include "base/time.h"

namespace klev::buildinfo {

// The version of a build that carries no version stamp.
inline constexpr std::string_view kDevVersion = "0000000-dev";

// The operating system and processor architecture of this build, spelled
// as the rest of the system reports them.
inline constexpr std::string_view kOS = "linux";
#if defined(__x86_64__)
inline constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__)
inline constexpr std::string_view kArch = "arm64";
#elif defined(__i386__)
inline constexpr std::string_view kArch = "386";
#elif defined(__arm__)
inline constexpr std::string_view kArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr std::string_view kArch = "riscv64";
#else
#error "unknown processor architecture"
#endif

// The stamped version without surrounding white space; kDevVersion when the
// build carries none.
const std::string& Version();
// The stamped release date (RFC 3339); the process start in UTC when the
// build carries none.
const std::string& ReleasedAt();
// When the process started (the instant; print it in the local zone).
base::Time BootedAt();

// The release date for people: "2026-09-24 21:03 UTC" (date, hours and
// minutes, and the zone's abbreviation). A release date that is not RFC
// 3339 is returned as it stands.
std::string HumanReleasedAt();

// The start-up normalisation of the stamps, for any stamps and start time.
struct Info {
  std::string version;
  std::string released_at;
  base::Time booted_at;
};
Info Normalize(std::string_view version, std::string_view released_at, base::Time now);

// HumanReleasedAt for any RFC 3339 text.
std::string HumanTime(std::string_view rfc3339);

}  // namespace klev::buildinfo

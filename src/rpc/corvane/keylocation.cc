/*
 * Turns an endpoint's key protection and flags into display text and splits such text again.
 * KeyLocation picks the base text and leaves the suffix to FormatKeyLocation; ParseKeyLocation
 * reverses that using the same constants, so a changed word changes both directions.
 */
#include "rpc/corvane/keylocation.h"

namespace klev::corvane {
namespace {

constexpr std::string_view kSuffixStart = " [klev:";
constexpr std::string_view kUnattributed = "unattributed";
constexpr std::string_view kSharedFile = "shared-file";

}  // namespace

bool IsHardwareAttested(const ::corvane::Endpoint& endpoint) {
  return endpoint.key_info().protection() == ::corvane::HARDWARE_ATTESTED;
}

std::string KeyLocation(const ::corvane::Endpoint& endpoint, KeyLocationFlags flags) {
  const auto protection = endpoint.key_info().protection();
  // Returns before the flags are looked at, so an attested key stays without a suffix.
  if (protection == ::corvane::HARDWARE_ATTESTED) return std::string(kKeyLocationHardware);
  if (protection == ::corvane::HARDWARE) return FormatKeyLocation(kKeyLocationHardware, flags);
  return FormatKeyLocation(kKeyLocationOnDisk, flags);
}

std::string FormatKeyLocation(std::string_view location, KeyLocationFlags flags) {
  std::string out(location);
  if (!flags.unattributed && !flags.shared_file) return out;
  out += kSuffixStart;
  if (flags.unattributed) out += kUnattributed;
  if (flags.unattributed && flags.shared_file) out += ' ';
  if (flags.shared_file) out += kSharedFile;
  out += ']';
  return out;
}

ParsedKeyLocation ParseKeyLocation(std::string_view text) {
  ParsedKeyLocation parsed;
  const size_t start = text.rfind(kSuffixStart);
  if (start == std::string_view::npos || !text.ends_with(']')) {
    parsed.location = std::string(text);
    return parsed;
  }
  parsed.location = std::string(text.substr(0, start));
  std::string_view words = text.substr(start + kSuffixStart.size());
  // Drops the closing bracket. The prefix ends in a colon, so the bracket lies behind it and at
  // least this one character is left.
  words.remove_suffix(1);
  while (!words.empty()) {
    const size_t blank = words.find(' ');
    // Without a blank the length is npos, which takes the whole rest as the last word.
    const std::string_view word = words.substr(0, blank);
    if (word == kUnattributed) parsed.flags.unattributed = true;
    if (word == kSharedFile) parsed.flags.shared_file = true;
    if (blank == std::string_view::npos) break;
    words.remove_prefix(blank + 1);
  }
  return parsed;
}

}  // namespace klev::corvane

/*
 * Builds one caller's view of the endpoint statuses and rewrites the key-location text of what it
 * returns. Selection works in three passes: pick statuses while recording which sessions hold each
 * id, sort by name, then stamp. Stamping comes last because its flags depend on the finished table
 * of holders. Encoding and decoding share the suffix constants, so changing one alters both
 * directions, and texts already written in the old form no longer decode.
 */
#include "internal/platform/endpointstatus.h"
#include "rpc/corvane/keylocation.h"

#include <algorithm>
#include <set>

namespace klev::platform {
namespace {

constexpr std::string_view kSuffixStart = " [klev:";
constexpr std::string_view kUnattributed = "unattributed";
constexpr std::string_view kSharedFile = "shared-file";

const ::corvane::Endpoint* EndpointOf(const ::corvane::ManagedEndpointStatus* s) {
  // An unset protobuf message field reads as a default instance, so presence is tested here; the
  // null makes KeyLocation fail and the status keep its old text.
  return s->has_endpoint() ? &s->endpoint() : nullptr;
}

const std::string& IDOf(const ::corvane::ManagedEndpointStatus* s) {
  static const std::string empty;
  return s->has_endpoint() ? s->endpoint().id() : empty;
}

const std::string& NameOf(const ::corvane::ManagedEndpointStatus* s) {
  static const std::string empty;
  return s->has_endpoint() ? s->endpoint().name() : empty;
}

bool IsAttested(const ::corvane::ManagedEndpointStatus* s) {
  return s->has_endpoint() && corvane::IsHardwareAttested(s->endpoint());
}

}  // namespace

std::vector<::corvane::ManagedEndpointStatus*> SelectEndpointStatuses(
    const StatusesBySession& statuses, const std::vector<std::string>& caller_sessions,
    bool caller_is_system, const std::vector<std::string>& own_sessions) {
  const bool sees_every_session = caller_sessions.empty() && caller_is_system;
  std::set<std::string> callers(caller_sessions.begin(), caller_sessions.end());
  callers.insert(own_sessions.begin(), own_sessions.end());

  // std::map walks the session names in byte order.
  std::vector<::corvane::ManagedEndpointStatus*> selected;
  std::set<std::string> attested_seen;
  // Holds pointers to the map's own keys, which stay valid because the map is not changed during
  // the call.
  std::map<std::string, std::vector<const std::string*>> owners;
  for (const auto& [session, list] : statuses) {
    for (auto* status : list) {
      if (!status) continue;
      // Recorded before any filtering, so copies the caller is not shown still count towards
      // shared-file.
      owners[IDOf(status)].push_back(&session);
      if (IsAttested(status)) {
        // insert reports true only for a new id, so later sessions' copies of an attested endpoint
        // are dropped.
        if (attested_seen.insert(IDOf(status)).second) selected.push_back(status);
      } else if (sees_every_session || callers.count(session)) {
        selected.push_back(status);
      }
    }
  }

  std::stable_sort(selected.begin(), selected.end(),
                   [](auto* a, auto* b) { return NameOf(a) < NameOf(b); });

  for (auto* status : selected) {
    const auto* endpoint = EndpointOf(status);
    const bool shared = CertificateFileIsShared(endpoint);
    const auto& held_by = owners[IDOf(status)];
    const bool shared_file = shared && held_by.size() > 1;
    // Someone else's endpoint reaches this point unattested only through sees_every_session.
    const bool unattributed =
        shared && std::none_of(held_by.begin(), held_by.end(),
                               [&](const std::string* s) { return callers.count(*s) > 0; });
    auto location = KeyLocation(endpoint);
    std::string text = location.ok() ? *location : status->key_location();
    status->set_key_location(EncodeKeyLocation(text, unattributed, shared_file));
  }
  return selected;
}

base::Result<std::string> KeyLocation(const ::corvane::Endpoint* endpoint) {
  if (!endpoint) return base::New("endpoint is required");
  switch (endpoint->key_info().protection()) {
    case ::corvane::HARDWARE:
    case ::corvane::HARDWARE_ATTESTED:
      return std::string(kKeyLocationPlatformCrypto);
    default:
      return std::string(kKeyLocationOnDisk);
  }
}

std::string EncodeKeyLocation(std::string_view location, bool unattributed, bool shared_file) {
  std::string out(location);
  if (!unattributed && !shared_file) return out;
  out += kSuffixStart;
  if (unattributed) out += kUnattributed;
  if (unattributed && shared_file) out += ' ';
  if (shared_file) out += kSharedFile;
  out += ']';
  return out;
}

DecodedKeyLocation DecodeKeyLocation(std::string_view text) {
  // Searching from the end keeps an earlier suffix as part of the location: "a [klev:x]
  // [klev:unattributed]" gives "a [klev:x]".
  const size_t start = text.rfind(kSuffixStart);
  if (start == std::string_view::npos || !text.ends_with(']')) return {std::string(text)};
  std::string_view flags = text.substr(start + kSuffixStart.size());
  // There is at least one character to remove: the text ends in "]" while the matched start ends
  // in ":".
  flags.remove_suffix(1);
  return {std::string(text.substr(0, start)), flags.find(kUnattributed) != std::string_view::npos,
          flags.find(kSharedFile) != std::string_view::npos};
}

bool CertificateFileIsShared(const ::corvane::Endpoint* endpoint) {
  return !endpoint || !corvane::IsHardwareAttested(*endpoint);
}

}  // namespace klev::platform

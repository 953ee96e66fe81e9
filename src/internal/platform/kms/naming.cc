/*
 * Builds and recognises the names that tie keys, key containers and certificates to an endpoint or
 * to the agent, and reads the descriptions kept on certificates. Key names such as "web_3f2a9c10"
 * are built from an endpoint's name and id, and can be cut back to the endpoint's name to find the
 * descriptions that fit. The container checks rule out the agent's own containers before they
 * match an endpoint. Most of this is plain string work without shared state; the functions at the
 * end go through the system certificate store API.
 */
#include "internal/platform/kms/naming.h"

#include <unicode/urename.h>
#include <unicode/ustring.h>

#include <algorithm>

#include "base/fold.h"
#include "base/strings.h"
#include "crypto/fingerprint/fingerprint.h"
#include "crypto/kms/uri/uri.h"
#include "internal/platform/certstore/folders.h"

namespace klev::platformkms {

namespace {

// Each name comes in a bare form and one ending in "-", so that "klev-agent-x" is matched but
// "klev-agents" is not. The container forms are "app-" plus the agent forms, so all four must
// change together.
constexpr std::string_view kAgentName = "klev-agent";
constexpr std::string_view kAgentNamePrefix = "klev-agent-";
constexpr std::string_view kAgentContainer = "app-klev-agent";
constexpr std::string_view kAgentContainerPrefix = "app-klev-agent-";

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool isHex(char c) { return isLowerHex(c) || (c >= 'A' && c <= 'F'); }
bool isTagChar(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

// Exactly 8 lower-case hexadecimal digits.
bool isEightLowerHex(std::string_view s) {
  return s.size() == 8 && std::all_of(s.begin(), s.end(), isLowerHex);
}

// The full Unicode lower-case mapping, as UTF-16 units. Invalid UTF-8
// becomes U+FFFD, which the callers skip like any other non-ASCII unit.
std::u16string lowerFull(std::string_view utf8) {
  if (utf8.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = 0;
  // Measures first: with no buffer ICU reports U_BUFFER_OVERFLOW_ERROR and puts the needed length
  // in n, so that status is expected here.
  u_strFromUTF8WithSub(nullptr, 0, &n, utf8.data(), static_cast<int32_t>(utf8.size()), 0xFFFD,
                       nullptr, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return {};
  std::u16string wide(static_cast<size_t>(n), u'\0');
  // ICU functions do nothing when the status passed in is already a failure, so it must be reset
  // before each call.
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(wide.data(), n, nullptr, utf8.data(), static_cast<int32_t>(utf8.size()),
                       0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  // Lower-casing can lengthen the text (U+0130 becomes "i" and U+0307).
  std::u16string lower(wide.size() * 3 + 1, u'\0');
  status = U_ZERO_ERROR;
  // The empty locale selects the root rules, so "I" becomes "i" even on a machine set to Turkish
  // and tags come out the same everywhere.
  int32_t m = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(),
                           static_cast<int32_t>(wide.size()), "", &status);
  if (U_FAILURE(status)) return {};
  lower.resize(static_cast<size_t>(m));
  return lower;
}

// "app-", the endpoint name taken literally, "-", 8 lower-case hex digits.
bool isPerIssuanceContainer(std::string_view container, std::string_view endpointName) {
  // For endpoint "web", "app-web-3f2a9c10" is cut to "-3f2a9c10" and matches.
  // "app-web-api-3f2a9c10" leaves "api-3f2a9c10", which is not 8 digits, so an endpoint does not
  // match the containers of "web-api".
  if (!container.starts_with(kTPMContainerPrefix)) return false;
  container.remove_prefix(kTPMContainerPrefix.size());
  if (!container.starts_with(endpointName)) return false;
  container.remove_prefix(endpointName.size());
  if (container.empty() || container.front() != '-') return false;
  return isEightLowerHex(container.substr(1));
}

}  // namespace

// The tag is the first 8 ASCII letters or digits of the id's part before its first "-", in lower
// case. "web" with "3F2A9C10-77aa" gives "web_3f2a9c10". An id without such characters gives
// "web_".
std::string EndpointKeyName(std::string_view name, std::string_view id) {
  if (size_t dash = id.find('-'); dash != std::string_view::npos) id = id.substr(0, dash);
  std::string tag;
  for (char16_t u : lowerFull(id)) {
    if (tag.size() == 8) break;
    // The range test must come before the cast, which would otherwise turn U+0161 into "a".
    if (u < 0x80 && isTagChar(static_cast<char>(u))) tag.push_back(static_cast<char>(u));
  }
  std::string out(name);
  out += '_';
  out += tag;
  return out;
}

bool IsLegacyEndpointKeyName(std::string_view keyName, std::string_view endpointName) {
  if (!keyName.starts_with(endpointName)) return false;
  keyName.remove_prefix(endpointName.size());
  if (keyName.empty() || keyName.front() != '-') return false;
  return isEightLowerHex(keyName.substr(1));
}

// Goes by the form of the name alone, and tries "_" first. "web_prod-3f2a9c10" fails there, as
// "prod-3f2a9c10" is too long and holds a "-", and then gives "web_prod". "my_app" gives "my".
std::string EndpointNameFromKey(std::string_view keyName) {
  // A tag holds no "_" and a suffix no "-": only the last one can start a
  // match at the end of the name.
  if (size_t us = keyName.rfind('_'); us != std::string_view::npos) {
    std::string_view tag = keyName.substr(us + 1);
    // An empty tag is accepted, because EndpointKeyName can write one.
    if (tag.size() <= 8 && std::all_of(tag.begin(), tag.end(), isTagChar))
      return std::string(keyName.substr(0, us));
  }
  if (size_t dash = keyName.rfind('-'); dash != std::string_view::npos) {
    std::string_view suffix = keyName.substr(dash + 1);
    if (suffix.size() >= 6 && suffix.size() <= 8 && std::all_of(suffix.begin(), suffix.end(), isHex))
      return std::string(keyName.substr(0, dash));
  }
  return std::string(keyName);
}

std::vector<std::string> AcceptableDescriptions(std::string_view keyName) {
  std::vector<std::string> out;
  out.push_back(std::string(kEndpointDescriptionPrefix) + std::string(keyName));
  // A name without tag or suffix comes back unchanged, and is not listed twice.
  if (std::string endpoint = EndpointNameFromKey(keyName); endpoint != keyName)
    out.push_back(std::string(kEndpointDescriptionPrefix) + endpoint);
  // Looser than isAgentIdentityKeyName: "klev-agent_3f2a9c10" counts too.
  if (keyName.size() >= 10 && keyName.starts_with(kAgentName))
    out.push_back(std::string(kAgentIdentityDescription));
  return out;
}

bool isAgentIdentityKeyName(std::string_view keyName) {
  // The prefix test must come first, as substr throws when the name is shorter than the prefix.
  return keyName.starts_with(kAgentNamePrefix) &&
         isEightLowerHex(keyName.substr(kAgentNamePrefix.size()));
}

// The first match is selected and later ones follow in input order, so the caller's order decides.
// Without a match both parts are empty.
std::pair<std::string, std::vector<std::string>> selectAgentIdentityKey(
    const std::vector<std::string>& keyNames) {
  std::pair<std::string, std::vector<std::string>> out;
  bool selected = false;
  for (const std::string& name : keyNames) {
    if (!isAgentIdentityKeyName(name)) continue;
    if (!selected) {
      out.first = name;
      selected = true;
    } else {
      out.second.push_back(name);
    }
  }
  return out;
}

apiv1::CleanupCredentialsRequest identityCleanupRequest(const std::vector<x509::Certificate>& chain,
                                                        std::string_view location) {
  // The chain must not be empty: front() on an empty vector is undefined.
  const x509::Certificate& leaf = chain.front();
  uri::ValueMap values{
      {"delete-key", {"true"}},
      {"issuer", {leaf.Issuer.CommonName}},
      {"store-location", {std::string(location)}},
  };
  return {.Name = uri::New("kms", values).String(), .RawSubject = leaf.RawSubject};
}

bool HardwareKeyMissing(const base::Error& err) {
  if (!err) return false;
  std::string text = err.Message();
  // Both texts must be present, so a failed load with another code does not count as a missing
  // key.
  return text.find("pcp failed to load key:") != std::string::npos &&
         text.find("NTE_BAD_KEYSET") != std::string::npos;
}

bool keysetReachable(std::string_view location, std::string_view ownerSID,
                     std::string_view currentSID, bool localSystem, bool elevated) {
  if (location == kUserLocation) {
    // Without this, two unknown SIDs would compare as equal.
    if (ownerSID.empty() || currentSID.empty()) return false;
    return base::EqualFoldASCII(ownerSID, currentSID);
  }
  if (location == kMachineLocation) return localSystem || elevated;
  return false;
}

std::pair<std::string, std::string> certSHA1(std::span<const uint8_t> der) {
  auto fp = fingerprint::New(der, keys::Hash::kSHA1, fingerprint::Encoding::kHexFingerprint);
  // A failed fingerprint gives two empty strings, not an error.
  std::string lower = fp.ok() ? *fp : std::string();
  return {lower, base::ToUpperASCII(lower)};
}

std::pair<std::string, std::string> certSHA1(const x509::Certificate& cert) {
  return certSHA1(std::span<const uint8_t>(cert.Raw));
}

bool isReservedAgentName(std::string_view name) {
  return name == kAgentName || name.starts_with(kAgentNamePrefix);
}

bool isReservedAgentContainer(std::string_view container) {
  return container == kAgentContainer || container.starts_with(kAgentContainerPrefix);
}

bool isEndpointCertContainer(std::string_view container, std::string_view endpointName) {
  // An empty endpoint name would otherwise match "app--3f2a9c10".
  if (container.empty() || endpointName.empty()) return false;
  if (isReservedAgentName(endpointName)) return false;
  if (isReservedAgentContainer(container)) return false;
  return isPerIssuanceContainer(container, endpointName);
}

bool isSupersededEndpointContainer(std::string_view container, std::string_view endpointName,
                                   std::string_view keepContainer) {
  // The container to keep is matched exactly, including case. An empty keepContainer excludes
  // nothing.
  if (container.empty() || endpointName.empty() || container == keepContainer) return false;
  if (isReservedAgentContainer(container)) return false;
  return isPerIssuanceContainer(container, endpointName);
}

namespace {

// CertGetCertificateContextProperty as an error: a zero last error still
// fails, as "invalid argument".
base::Error getCertificateContextProperty(certstore::PCCERT_CONTEXT cert, uint32_t prop, void* data,
                                          uint32_t* size) {
  // Clears any code left by an earlier call, so that a failure which sets none is not reported
  // under a stale one.
  certstore::SetLastError(certstore::ERROR_SUCCESS);
  if (certstore::CertGetCertificateContextProperty(cert, prop, data, size)) return {};
  uint32_t code = certstore::GetLastError();
  if (code == certstore::ERROR_SUCCESS) return base::New("invalid argument");
  return certstore::SystemErr(code);
}

}  // namespace

base::Result<std::string> certificateDescription(certstore::PCCERT_CONTEXT cert) {
  uint32_t size = 0;
  // Any failure to get the size counts as having no description. A failure of the second call,
  // once a size is known, is returned as an error.
  if (getCertificateContextProperty(cert, certstore::CERT_DESCRIPTION_PROP_ID, nullptr, &size) ||
      size == 0)
    return std::string();
  std::vector<uint8_t> buf(size);
  if (base::Error err =
          getCertificateContextProperty(cert, certstore::CERT_DESCRIPTION_PROP_ID, buf.data(), &size))
    return err;
  std::u16string units;
  // Joins byte pairs low byte first, so 0x77 0x00 is "w". An odd last byte is ignored, and the
  // text ends at the first zero unit.
  for (uint32_t i = 0; i + 1 < size; i += 2) {
    char16_t u = static_cast<char16_t>(buf[i] | (buf[i + 1] << 8));
    if (u == 0) break;
    units.push_back(u);
  }
  return certstore::StringFromUTF16(std::u16string_view(units));
}

// Maps the lower-case SHA-1 of each certificate to its description. A store that cannot be opened
// gives an empty map, just like one without descriptions.
std::map<std::string, std::string> readDescriptions(std::string_view location,
                                                    std::string_view storeName) {
  std::map<std::string, std::string> out;
  auto name = certstore::UTF16FromString(storeName);
  if (!name.ok()) return out;
  // Any location other than the machine's reads the current user's store.
  uint32_t flags = location == kMachineLocation ? certstore::CERT_SYSTEM_STORE_LOCAL_MACHINE
                                                : certstore::CERT_SYSTEM_STORE_CURRENT_USER;
  certstore::HCERTSTORE store =
      certstore::CertOpenStore(certstore::CERT_STORE_PROV_SYSTEM_W, 0, 0,
                               flags | certstore::CERT_STORE_READONLY_FLAG, name->c_str());
  if (store == nullptr) return out;
  certstore::PCCERT_CONTEXT c = nullptr;
  // Each call frees the context passed in, so the body must not free c or keep it. Leaving the
  // loop early would require freeing it.
  while ((c = certstore::CertEnumCertificatesInStore(store, c)) != nullptr) {
    auto description = certificateDescription(c);
    if (!description.ok() || description->empty()) continue;
    auto [lower, _] = certSHA1(std::span<const uint8_t>(c->pbCertEncoded, c->cbCertEncoded));
    out[lower] = *description;
  }
  certstore::CertCloseStore(store, 0);
  return out;
}

}  // namespace klev::platformkms

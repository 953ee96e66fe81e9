// The names of the credential store: endpoint and agent identity key
// names, the key containers certificates point to, the description texts
// the agent writes on its own certificates, and the tests built on them.
//
// A certificate store says nothing about which certificate belongs to which
// endpoint except the key container a certificate is bound to and the
// description the agent wrote on it, so every rule below is about those
// two texts:
//
//   EndpointKeyName("corp-wifi", "3F2A9C10-77AA-...")   "corp-wifi_3f2a9c10"
//   EndpointNameFromKey("corp-wifi_3f2a9c10")           "corp-wifi"
//   AcceptableDescriptions("corp-wifi_3f2a9c10")        {"endpoint:corp-wifi_3f2a9c10",
//                                                        "endpoint:corp-wifi"}
//
// The shapes are tested by hand, never with a pattern built per call; an
// endpoint name is always matched literally. Everything here but
// readDescriptions is a pure function and safe from any thread;
// readDescriptions opens and closes its own store handle.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "crypto/kms/apiv1/apiv1.h"
#include "crypto/x509/x509.h"
#include "internal/platform/certstore/certstore.h"

namespace klev::platformkms {

// The two store locations of the credential store.
inline constexpr std::string_view kMachineLocation = "machine";
inline constexpr std::string_view kUserLocation = "user";

// The description of the agent's identity certificate.
inline constexpr std::string_view kAgentIdentityDescription = "klev-agent-id";
// An endpoint certificate's description is this and the endpoint's name.
inline constexpr std::string_view kEndpointDescriptionPrefix = "endpoint:";
// A TPM key named N is held by the key container "app-" N.
inline constexpr std::string_view kTPMContainerPrefix = "app-";

// The stable key name of an endpoint: the name, "_", and up to 8 letters
// and digits of the id's first "-"-separated part, lower-cased with the full
// Unicode mapping (so the Kelvin sign gives "k" and U+0130 gives "i").
std::string EndpointKeyName(std::string_view name, std::string_view id);

// The endpoint name, "-" and exactly 8 lower-case hexadecimal digits.
bool IsLegacyEndpointKeyName(std::string_view keyName, std::string_view endpointName);

// The key name without one trailing stable tag ("_" and up to 8 of a-z0-9)
// or, when there is none, one trailing per-issuance suffix ("-" and 6 to 8
// hexadecimal digits of either case).
std::string EndpointNameFromKey(std::string_view keyName);

// The descriptions a certificate of this key may carry and still be
// deleted with the key: "endpoint:" with the key name, with its endpoint
// name when that differs, and "klev-agent-id" for the agent's own keys.
std::vector<std::string> AcceptableDescriptions(std::string_view keyName);

// "klev-agent-" and exactly 8 lower-case hexadecimal digits.
bool isAgentIdentityKeyName(std::string_view keyName);

// The first identity key name of the list, and the later ones in order;
// other names are passed over.
std::pair<std::string, std::vector<std::string>> selectAgentIdentityKey(
    const std::vector<std::string>& keyNames);

// The request that removes, from the location, the expired certificates of
// the leaf's issuer with the leaf's subject, and their keys. The chain must
// not be empty.
apiv1::CleanupCredentialsRequest identityCleanupRequest(const std::vector<x509::Certificate>& chain,
                                                        std::string_view location);

// Whether the error says the Platform Crypto Provider has no such key.
bool HardwareKeyMissing(const base::Error& err);

// Whether this process would see a key of the scope if it still existed.
bool keysetReachable(std::string_view location, std::string_view ownerSID,
                     std::string_view currentSID, bool localSystem, bool elevated);

// The SHA-1 thumbprint of the DER, lower-case then upper-case hex.
std::pair<std::string, std::string> certSHA1(const x509::Certificate& cert);
std::pair<std::string, std::string> certSHA1(std::span<const uint8_t> der);

// "app-", the endpoint name, "-" and 8 lower-case hexadecimal digits; never
// for the agent's own names and containers.
bool isEndpointCertContainer(std::string_view container, std::string_view endpointName);
// The same, and not the container to keep.
bool isSupersededEndpointContainer(std::string_view container, std::string_view endpointName,
                                   std::string_view keepContainer);

// "klev-agent" or a name beginning with "klev-agent-".
bool isReservedAgentName(std::string_view name);
// "app-klev-agent" or a container beginning with "app-klev-agent-".
bool isReservedAgentContainer(std::string_view container);

// Lower-case thumbprint to description, for every certificate of the store
// that carries one. Never fails: an unopenable store gives an empty map, an
// unreadable description skips its certificate.
std::map<std::string, std::string> readDescriptions(std::string_view location,
                                                    std::string_view storeName);

// The description property of a store's certificate; empty when it has
// none. Fails only when the size could be read and the value not.
base::Result<std::string> certificateDescription(certstore::PCCERT_CONTEXT cert);

}  // namespace klev::platformkms

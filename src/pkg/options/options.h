// Which endpoint an attester works for: the endpoint's kind, key
// protection, id and name, or the agent's bootstrap. The endpoint manager
// and the bootstrap pass option functions; attesters fold them into one
// record.
//
//   auto opts = options::NewEndpointOptions({options::WithEndpointID("ep-1"),
//                                            options::WithEndpointKind(::corvane::DEVICE)});
//
// The record is a plain value; option functions hold copies of their
// arguments and may be applied from any thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "rpc/corvane/corvane.h"

namespace klev::options {

// The name that a bootstrap key and its requests go by.
inline constexpr const char* kBootstrapTokenName = "klev-agent-bootstrap";

struct EndpointOptions {
  ::corvane::EndpointKind Kind = ::corvane::ENDPOINT_KIND_UNSPECIFIED;
  ::corvane::KeyProtection KeyProtection = ::corvane::KEY_PROTECTION_UNSPECIFIED;
  std::string ID;
  std::string Name;
  bool IsBootstrapToken = false;
};

using EndpointOption = std::function<void(EndpointOptions&)>;

// Applies the options in order to a zeroed record; empty functions are
// skipped.
EndpointOptions NewEndpointOptions(const std::vector<EndpointOption>& opts);

EndpointOption WithEndpointID(std::string id);
EndpointOption WithEndpointKind(::corvane::EndpointKind kind);
EndpointOption WithEndpointName(std::string name);
EndpointOption WithEndpointKeyProtection(::corvane::KeyProtection protection);
// Marks the bootstrap and names it "klev-agent-bootstrap".
EndpointOption WithBootstrapToken();

}  // namespace klev::options

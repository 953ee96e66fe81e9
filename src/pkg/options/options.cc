/*
 * Builds each option as a function that overwrites its own fields, and folds a list of them over a
 * default record. Later options win where two set the same field, so order matters to callers.
 */
#include "pkg/options/options.h"

#include <utility>

namespace klev::options {

EndpointOptions NewEndpointOptions(const std::vector<EndpointOption>& opts) {
  EndpointOptions o;
  for (const auto& opt : opts) {
    if (opt) opt(o);
  }
  return o;
}

EndpointOption WithEndpointID(std::string id) {
  return [id = std::move(id)](EndpointOptions& o) { o.ID = id; };
}

EndpointOption WithEndpointKind(::corvane::EndpointKind kind) {
  return [kind](EndpointOptions& o) { o.Kind = kind; };
}

EndpointOption WithEndpointName(std::string name) {
  return [name = std::move(name)](EndpointOptions& o) { o.Name = name; };
}

EndpointOption WithEndpointKeyProtection(::corvane::KeyProtection protection) {
  return [protection](EndpointOptions& o) { o.KeyProtection = protection; };
}

EndpointOption WithBootstrapToken() {
  return [](EndpointOptions& o) {
    // Sets the name too, so it replaces an earlier one.
    o.IsBootstrapToken = true;
    o.Name = kBootstrapTokenName;
  };
}

}  // namespace klev::options

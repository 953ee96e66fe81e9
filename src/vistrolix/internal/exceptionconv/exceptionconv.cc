#include "vistrolix/internal/exceptionconv/exceptionconv.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string_view>

namespace klev::exceptionconv {

std::string TypeName(const std::type_info& type) {
  if (type == typeid(std::string) || type == typeid(const char*) || type == typeid(char*) ||
      type == typeid(std::string_view))
    return "string";
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

trace::Attribute Type(const std::type_info* type) {
  return trace::String("exception.type", type ? TypeName(*type) : "<nil>");
}

}  // namespace klev::exceptionconv

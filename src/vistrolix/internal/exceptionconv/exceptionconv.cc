/*
 * Turns a type's runtime information into readable text for span attributes.
 */
#include "vistrolix/internal/exceptionconv/exceptionconv.h"

#include <string_view>

#include "base/demangle.h"

namespace klev::exceptionconv {

std::string TypeName(const std::type_info& type) {
  // The text types share one name, so "boom" thrown as a literal or a std::string is labelled
  // alike.
  if (type == typeid(std::string) || type == typeid(const char*) || type == typeid(char*) ||
      type == typeid(std::string_view))
    return "string";
  return base::Demangle(type);
}

trace::Attribute Type(const std::type_info* type) {
  return trace::String("exception.type", type ? TypeName(*type) : "<nil>");
}

}  // namespace klev::exceptionconv

/*
 * Labels an error with the concrete type of the value it holds.
 */
#include "vistrolix/internal/errconv/errconv.h"

#include <typeinfo>

#include "base/demangle.h"
#include "vistrolix/internal/exceptionconv/exceptionconv.h"

namespace klev::errconv {

trace::Attribute Type(const base::Error& err) {
  if (!err) return trace::String("error.type", "<nil>");
  // Dereferenced so that typeid sees the dynamic type; the check for no error must come first.
  const auto& value = *err.Value();
  return trace::String("error.type", base::PointerTypeName(typeid(value)));
}

}  // namespace klev::errconv

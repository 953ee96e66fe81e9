// "exception.type": the name of a fault value's type.
#pragma once

#include <string>
#include <typeinfo>

#include "trace/trace.h"

namespace klev::exceptionconv {

// The readable name of a type with its namespaces ("klev::base::Foo");
// texts are "string".
std::string TypeName(const std::type_info& type);

// "<nil>" when there is no type.
trace::Attribute Type(const std::type_info* type);

}  // namespace klev::exceptionconv

// "error.type": the name of an error's concrete type.
#pragma once

#include "base/error.h"
#include "trace/trace.h"

namespace klev::errconv {

// "<nil>" for no error; otherwise the concrete type of the error value, as
// a pointer ("*klev::base::WrapError"), since errors are held by pointer.
trace::Attribute Type(const base::Error& err);

}  // namespace klev::errconv

// The CA database's shared errors.
#pragma once

#include "base/error.h"

namespace klev::db {

inline const base::Error ErrAlreadyExists = base::New("already exists");
inline const base::Error ErrNotImplemented = base::New("not implemented");

}  // namespace klev::db

// The key-value database of the CA's admin records. This system names no
// tables, so the database is an empty value.
// Named adminnosql: the ACME and admin databases share the folder name nosql.
#pragma once

namespace klev::adminnosql {

struct DB {};

// The database value made at start.
inline const DB kDB{};

}  // namespace klev::adminnosql

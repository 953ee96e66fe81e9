// The key-value database of the CA's ACME records. This system names no
// tables, so the database is an empty value.
// Named acmenosql: the ACME and admin databases share the folder name nosql.
#pragma once

namespace klev::acmenosql {

struct DB {};

// The database value made at start.
inline const DB kDB{};

}  // namespace klev::acmenosql

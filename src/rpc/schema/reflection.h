// Server reflection for the gRPC servers that this system builds: every
// ServerBuilder made after the call adds the reflection service, which
// answers from the descriptors of every linked schema file.
#pragma once

namespace klev::schema {

// Idempotent and safe from any thread.
void EnableServerReflection();

}  // namespace klev::schema

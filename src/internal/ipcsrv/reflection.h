// Server reflection's answers (the "grpc.reflection.v1alpha" protocol),
// from the descriptors of every schema file linked into the process.
//
// The IPC server serves the reflection stream from its completion queue
// like its own streams, admitted as one of the caller's long calls, and
// answers each request on the queue thread: an answer is read from memory
// and never waits. The messages are read and written in their wire form
// here: gRPC's reflection library, linked for the other servers, registers
// the protocol's types and ships no headers for them, and a second copy
// could not be registered beside them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace klev::ipcsrv {

inline constexpr const char* kReflectionService = "grpc.reflection.v1alpha.ServerReflection";
inline constexpr const char* kReflectionMethod =
    "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo";

// The answer to one ServerReflectionRequest (its wire form), in the wire
// form of a ServerReflectionResponse: the file that defines a name or
// symbol with the files it depends on, the extensions of a type, or the
// names of services (the server's, as given). What is not found, and a
// request of no kind this server knows, is answered with an error response,
// as gRPC's own reflection service answers it; bytes that are no request
// give false.
bool AnswerReflection(std::string_view request, const std::vector<std::string>& services,
                      std::string* response);

}  // namespace klev::ipcsrv

/*
 * Registers gRPC's reflection plugin behind a function-local once flag, so repeated or concurrent
 * calls collapse into one registration.
 */
#include "rpc/schema/reflection.h"

#include <grpcpp/ext/proto_server_reflection_plugin.h>

#include <mutex>

namespace klev::schema {

void EnableServerReflection() {
  static std::once_flag once;
  std::call_once(once, [] { grpc::reflection::InitProtoReflectionServerBuilderPlugin(); });
}

}  // namespace klev::schema

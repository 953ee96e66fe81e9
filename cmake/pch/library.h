// Headers precompiled once per build tree for the sources that reach gRPC
// (cmake/klev.cmake chooses them): the standard library, fmt, JSON,
// OpenSSL and the wire code (protobuf, gRPC, the generated agent schema,
// the HTTP server), which such a source parses anyway. Other sources take
// no precompiled header: mapping this one cost them more than it saved.
// A source includes what it uses all the same; this only saves parsing the
// same lines again.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>
#include <httplib.h>

#include "corvane/admin.pb.h"
#include "corvane/config.pb.h"
#include "corvane/corvane.grpc.pb.h"
#include "corvane/corvane.pb.h"
#include "corvane/ipc.grpc.pb.h"
#include "corvane/ipc.pb.h"

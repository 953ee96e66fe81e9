// Headers that most of the project's sources include, compiled once per
// build tree: the standard library, the wire code (protobuf, gRPC and the
// generated agent schema), JSON and the HTTP server. A source includes what
// it uses all the same; this only saves parsing the same lines again.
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
#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "corvane/admin.pb.h"
#include "corvane/config.pb.h"
#include "corvane/corvane.grpc.pb.h"
#include "corvane/corvane.pb.h"
#include "corvane/ipc.grpc.pb.h"
#include "corvane/ipc.pb.h"

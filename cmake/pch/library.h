// Headers precompiled once per build tree for the libraries whose sources
// reach gRPC (cmake/klev.cmake chooses them; the others take none): the
// standard library, fmt, JSON and OpenSSL. The wire code (protobuf, gRPC,
// the generated agent schema) and the HTTP server stay out: with them the
// header was three times the size, and those libraries compiled slower
// with it than with this one. A source includes what it uses all the same;
// this only saves parsing the same lines again.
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

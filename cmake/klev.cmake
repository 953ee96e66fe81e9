# Helpers shared by every component's CMakeLists.txt.
#
#   klev_library(<name> SOURCES ... [DEPS ...])   -> target klev_<name>
#   klev_test(<name> SOURCES ... [DEPS ...])      -> gtest binary, registered with ctest
#   klev_benchmark(<name> SOURCES ... [DEPS ...]) -> Google Benchmark program
#
# Includes are rooted at src/ ("crypto/x509util/certificate.h") and at the
# generated-code folder for the protobuf schemas.

include(GoogleTest)
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)

set(KLEV_SRC_ROOT ${CMAKE_SOURCE_DIR}/src)
set(KLEV_GEN_ROOT ${CMAKE_BINARY_DIR}/gen)
file(MAKE_DIRECTORY ${KLEV_GEN_ROOT})

function(klev_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(target klev_${name})
  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${KLEV_SRC_ROOT} ${KLEV_GEN_ROOT})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${KLEV_SRC_ROOT} ${KLEV_GEN_ROOT})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

function(klev_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;RESOURCE_LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${KLEV_SRC_ROOT} ${KLEV_GEN_ROOT})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    KLEV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KLEV_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # RESOURCE_LOCK: tests that hold a shared resource (a fixed port) run
  # one at a time with every other test naming it.
  set(extra_properties)
  if(ARG_RESOURCE_LOCK)
    set(extra_properties RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${extra_properties} LABELS "${ARG_LABELS}")
endfunction()

function(klev_benchmark name)
  if(NOT KLEV_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${KLEV_SRC_ROOT} ${KLEV_GEN_ROOT})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# Fuzz targets (libFuzzer), built only by clang with KLEV_FUZZ=ON, in a build
# folder of their own (make fuzz uses build/fuzz):
#
#   klev_fuzz(<name> SOURCES ... [DEPS ...])  -> <build>/fuzz/<name>
#
# Every library of such a build is compiled with the fuzzer's coverage and
# with ASan and UBSan. A target's seed corpus is the folder
# fuzz_corpus/<name>/ beside its CMakeLists.txt; the target klev_fuzz_all
# builds every fuzz target and only the libraries they need.
option(KLEV_FUZZ "Build the libFuzzer targets (clang only)" OFF)
set(KLEV_FUZZ_ENABLED OFF)
if(KLEV_FUZZ)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(KLEV_FUZZ_ENABLED ON)
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
    add_custom_target(klev_fuzz_all)
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  else()
    message(WARNING "KLEV_FUZZ needs clang; no fuzz targets are built")
  endif()
endif()

function(klev_fuzz name)
  if(NOT KLEV_FUZZ_ENABLED)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${KLEV_SRC_ROOT} ${KLEV_GEN_ROOT})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(klev_fuzz_all ${name})
  # Where scripts/fuzz finds the seeds.
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz/${name}.corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_corpus/${name})
endfunction()

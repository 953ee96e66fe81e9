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
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${KLEV_SRC_ROOT} ${KLEV_GEN_ROOT})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    KLEV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KLEV_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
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

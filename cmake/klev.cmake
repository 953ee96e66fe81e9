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

# klev_pkg(<name> <module>...): pkg-config modules as the imported target
# PkgConfig::<name>, checked once per configure however many folders name
# them (a check runs pkg-config a dozen times, most of a fresh configure).
macro(klev_pkg name)
  if(NOT TARGET PkgConfig::${name})
    pkg_check_modules(${name} REQUIRED IMPORTED_TARGET GLOBAL ${ARGN})
  endif()
endmacro()

set(KLEV_SRC_ROOT ${CMAKE_SOURCE_DIR}/src)
set(KLEV_GEN_ROOT ${CMAKE_BINARY_DIR}/gen)
file(MAKE_DIRECTORY ${KLEV_GEN_ROOT})

# The project's libraries are shared libraries by default: each of the
# hundreds of test programs then holds its own code only, and links in a
# moment, where static linking copied most of the agent into every one of
# them. KLEV_SHARED_LIBS=OFF links every program, klev-agent too, as one
# file. Every source is position-independent either way, so that one
# precompiled header serves programs and libraries alike.
option(KLEV_SHARED_LIBS "Build the project's libraries as shared libraries" ON)
if(KLEV_SHARED_LIBS AND NOT KLEV_FUZZ_TREE)
  set(KLEV_LIBRARY_KIND SHARED)
  add_compile_options(-fPIC)
else()
  set(KLEV_LIBRARY_KIND STATIC)
endif()

# How a target is compiled, by kind:
#   library  the agent's own code (and the benchmarks, which measure it):
#            optimised, with the tree's debug information
#   test     test programs' own sources: not optimised, line tables only;
#            they run the libraries' optimised code, and their own code
#            never needs more than a line in a report
# A target's sources compile in batches (unity build): most of the time of
# a source went to parsing and instantiating the same wire, JSON and
# test-framework headers.
option(KLEV_UNITY "Compile each target's sources in batches" ON)
set(KLEV_UNITY_BATCH 8 CACHE STRING "Sources per batch of a unity build")
# A folder's test program (klev_test_program) takes larger batches: its
# unoptimised sources cost little beyond parsing the headers they share.
set(KLEV_TEST_PROGRAM_BATCH 16 CACHE STRING "Sources per batch of a folder's test program")
# GCC's precompiled headers are off by default. On the build machines
# (virtual machines whose page faults, and the TLB flush of each
# copy-on-write, cost tens of microseconds) GCC, which loads a header of
# 150 to 475 MB as a memory image and writes into most of its pages, spent
# more on that than on parsing the headers a batch includes: batches
# compiled eight at a time both ways took 15% less CPU without the
# libraries' header and 11% less without the tests' (docs/build.md).
# clang (the fuzz tree) reads its header lazily and keeps it.
# -DKLEV_PCH=ON gives each kind its header, taken by the targets that reach
# gRPC.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(KLEV_PCH_DEFAULT OFF)
else()
  set(KLEV_PCH_DEFAULT ON)
endif()
option(KLEV_PCH "Use precompiled headers" ${KLEV_PCH_DEFAULT})
set(KLEV_PCH_ENABLED ${KLEV_PCH})
set(KLEV_TEST_COMPILE_OPTIONS -O0 -g1)
# A section per function and per variable, so that the self-contained
# agent's link drops what no caller reaches (klev_self_contained; the
# sanitized tree's agent keeps everything).
set(KLEV_LIBRARY_COMPILE_OPTIONS)
if(NOT KLEV_SANITIZE)
  set(KLEV_LIBRARY_COMPILE_OPTIONS -ffunction-sections -fdata-sections)
endif()

function(klev_compile_as target kind)
  if(KLEV_UNITY AND NOT target STREQUAL "klev_rpc_proto")
    # The batches are written once every folder is read (klev_write_unity_batches).
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KLEV_UNITY_BATCH})
    set_property(GLOBAL APPEND PROPERTY KLEV_UNITY_TARGETS ${target})
    # protoc's output gives every file the same file-local names.
    get_target_property(sources ${target} SOURCES)
    foreach(source IN LISTS sources)
      if(source MATCHES "\\.pb\\.cc$")
        set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endif()
  if(kind STREQUAL "test")
    target_compile_options(${target} PRIVATE ${KLEV_TEST_COMPILE_OPTIONS})
  else()
    target_compile_options(${target} PRIVATE ${KLEV_LIBRARY_COMPILE_OPTIONS})
  endif()
  if(KLEV_PCH_ENABLED AND NOT target STREQUAL "klev_rpc_proto")
    # Whether the target takes its kind's precompiled header depends on all
    # of its sources, which a folder's test program gets over several
    # calls: decided once every folder is read (klev_choose_precompiled_headers).
    set_property(TARGET ${target} PROPERTY KLEV_PCH_KIND ${kind})
    set_property(GLOBAL APPEND PROPERTY KLEV_PCH_TARGETS ${target})
  endif()
endfunction()

# Whether a source reaches gRPC (its headers or a generated service header)
# through the project's headers it includes. The answers are kept per file
# for the whole configure run.
function(_klev_reaches_grpc file out)
  get_property(known GLOBAL PROPERTY "KLEV_GRPC:${file}" SET)
  if(known)
    get_property(answer GLOBAL PROPERTY "KLEV_GRPC:${file}")
    set(${out} ${answer} PARENT_SCOPE)
    return()
  endif()
  # A header met again while it is being read adds nothing new.
  set_property(GLOBAL PROPERTY "KLEV_GRPC:${file}" OFF)
  set(answer OFF)
  get_filename_component(dir ${file} DIRECTORY)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"].*$" "\\1" header "${line}")
    if(header MATCHES "^grpc(pp|\\+\\+)?/" OR header MATCHES "\\.grpc\\.pb\\.h$")
      set(answer ON)
      break()
    endif()
    foreach(root IN ITEMS ${dir} ${KLEV_SRC_ROOT})
      if(EXISTS ${root}/${header} AND NOT IS_DIRECTORY ${root}/${header})
        get_filename_component(path ${root}/${header} REALPATH)
        _klev_reaches_grpc(${path} answer)
        break()
      endif()
    endforeach()
    if(answer)
      break()
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY "KLEV_GRPC:${file}" ${answer})
  set(${out} ${answer} PARENT_SCOPE)
endfunction()

# With KLEV_PCH, a target takes its kind's precompiled header when one of
# its sources reaches gRPC, and none otherwise: for the others, mapping a
# header of hundreds of MB cost more than parsing what they include (page
# faults are dear on the build machines' virtual memory). Measured on a
# sample of batches compiled both ways, those that reach gRPC took 13% less
# with it, the others 24% more (on an earlier machine; see KLEV_PCH).
# Called once, after every folder.
function(klev_choose_precompiled_headers)
  get_property(targets GLOBAL PROPERTY KLEV_PCH_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(kind ${target} KLEV_PCH_KIND)
    # clang maps a precompiled header and reads only the declarations a
    # source uses: there every target takes its kind's header.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      target_precompile_headers(${target} REUSE_FROM klev_pch_${kind})
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    foreach(source IN LISTS sources)
      if(NOT source MATCHES "\\.(cc|cpp|cxx|h)$" OR source MATCHES "^\\$<")
        continue()
      endif()
      if(NOT IS_ABSOLUTE ${source})
        set(source ${source_dir}/${source})
      endif()
      if(NOT EXISTS ${source})
        continue()
      endif()
      get_filename_component(source ${source} REALPATH)
      _klev_reaches_grpc(${source} grpc)
      if(grpc)
        target_precompile_headers(${target} REUSE_FROM klev_pch_${kind})
        break()
      endif()
    endforeach()
  endforeach()
endfunction()

# The batches of every target that compiles in batches, written by the
# project instead of CMake's own unity build: CMake's batch includes each
# source by its absolute path, so two clones' batches differ in their text
# and the compiler cache, which hashes it, could never hand one clone's
# objects to the other. Here a batch includes its sources by their path
# relative to the batch's folder, which is the same in every clone whose
# build tree sits at the same place inside it. The batches are those
# CMake's unity build makes (sources in their target's order, by language,
# UNITY_BUILD_BATCH_SIZE to a batch, each source that a folder keeps apart,
# or that has compile settings of its own, alone). A batch's file is
# rewritten only when its text changes. Called once, after every folder.
function(klev_write_unity_batches)
  get_property(targets GLOBAL PROPERTY KLEV_UNITY_TARGETS)
  list(REMOVE_DUPLICATES targets)
  foreach(target IN LISTS targets)
    get_target_property(unity ${target} UNITY_BUILD)
    if(NOT unity)
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    get_target_property(binary_dir ${target} BINARY_DIR)
    get_target_property(size ${target} UNITY_BUILD_BATCH_SIZE)
    set(batch_dir ${binary_dir}/CMakeFiles/${target}.dir/Batches)
    set(kept)
    set(batched_cxx)
    set(batched_c)
    foreach(source IN LISTS sources)
      if(source MATCHES "^\\$<" OR NOT source MATCHES "\\.(cc|cpp|cxx|c)$")
        list(APPEND kept ${source})
        continue()
      endif()
      set(path ${source})
      if(NOT IS_ABSOLUTE ${path})
        set(path ${source_dir}/${path})
      endif()
      set(alone OFF)
      foreach(property IN ITEMS SKIP_UNITY_BUILD_INCLUSION GENERATED HEADER_FILE_ONLY
              COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
        get_source_file_property(value ${path} TARGET_DIRECTORY ${target} ${property})
        if(value AND NOT value STREQUAL "NOTFOUND")
          set(alone ON)
        endif()
      endforeach()
      if(alone OR NOT EXISTS ${path})
        list(APPEND kept ${source})
      elseif(source MATCHES "\\.c$")
        list(APPEND batched_c ${path})
      else()
        list(APPEND batched_cxx ${path})
      endif()
    endforeach()
    set(batches)
    foreach(language IN ITEMS cxx c)
      set(index 0)
      set(count 0)
      set(text)
      list(LENGTH batched_${language} total)
      set(seen 0)
      foreach(path IN LISTS batched_${language})
        file(RELATIVE_PATH relative ${batch_dir} ${path})
        string(APPEND text "#include \"${relative}\"\n")
        math(EXPR count "${count} + 1")
        math(EXPR seen "${seen} + 1")
        if(count EQUAL size OR seen EQUAL total)
          if(language STREQUAL "c")
            set(batch ${batch_dir}/batch_${index}.c)
          else()
            set(batch ${batch_dir}/batch_${index}.cxx)
          endif()
          set(text "/* a batch of ${target}'s sources (cmake/klev.cmake) */\n${text}")
          set(old)
          if(EXISTS ${batch})
            file(READ ${batch} old)
          endif()
          if(NOT old STREQUAL text)
            file(WRITE ${batch} "${text}")
          endif()
          list(APPEND batches ${batch})
          math(EXPR index "${index} + 1")
          set(count 0)
          set(text)
        endif()
      endforeach()
    endforeach()
    list(APPEND kept ${batches})
    set_target_properties(${target} PROPERTIES UNITY_BUILD OFF SOURCES "${kept}")
  endforeach()
endfunction()

# Paths that a target's tests use: klev_test_paths(<target> NAME=<value>...)
# defines the macro NAME as the absolute path of a program the build makes
# (the value names its target, which may be defined later) or of a file in
# the source tree (the value is its absolute path). The macros find the trees when the program runs
# (internal/testenv/paths.h): a compile flag with an absolute path would make
# every clone's objects differ, and the compiler cache miss them all.
function(klev_test_paths target)
  foreach(item IN LISTS ARGN)
    if(NOT item MATCHES "^([A-Za-z0-9_]+)=(.+)$")
      message(FATAL_ERROR "klev_test_paths: ${item} is not NAME=<target or path>")
    endif()
    set(name ${CMAKE_MATCH_1})
    set(value ${CMAKE_MATCH_2})
    if(NOT IS_ABSOLUTE ${value})
      target_compile_definitions(${target} PRIVATE
        "${name}=KLEV_IN_BINARY_DIR(\"$<PATH:RELATIVE_PATH,$<TARGET_FILE:${value}>,${CMAKE_BINARY_DIR}>\")")
      add_dependencies(${target} ${value})
    else()
      file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${value})
      target_compile_definitions(${target} PRIVATE "${name}=KLEV_IN_SOURCE_DIR(\"${relative}\")")
    endif()
  endforeach()
  target_link_libraries(${target} PRIVATE klev_internal_testenv_paths)
endfunction()

# Debian's protobuf and gRPC, found once for the folders that generate code
# or link the libraries themselves (a macro: what find_package sets stays
# in the caller's scope).
macro(klev_find_protobuf_grpc)
  if(NOT TARGET protobuf::libprotobuf)
    find_package(Protobuf REQUIRED)
  endif()
  if(NOT TARGET gRPC::grpc++)
    find_package(gRPC CONFIG REQUIRED)
  endif()
endmacro()

# The gRPC stubs and server bases of schema files, generated into
# ${KLEV_GEN_ROOT}: klev_grpc_cpp(<list> <import root> <inputs> FILES ...)
# appends the generated files to <list>; each is made again when any of the
# <inputs> (a list variable's name: the schema files it imports) changes.
function(klev_grpc_cpp out root inputs)
  cmake_parse_arguments(ARG "" "" "FILES" ${ARGN})
  set(generated ${${out}})
  foreach(f IN LISTS ARG_FILES)
    string(REGEX REPLACE "\\.proto$" "" stem ${f})
    set(files ${KLEV_GEN_ROOT}/${stem}.grpc.pb.cc ${KLEV_GEN_ROOT}/${stem}.grpc.pb.h)
    add_custom_command(
      OUTPUT ${files}
      COMMAND protobuf::protoc --proto_path=${root} --grpc_out=${KLEV_GEN_ROOT}
              --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin> ${f}
      DEPENDS ${${inputs}} protobuf::protoc gRPC::grpc_cpp_plugin
      WORKING_DIRECTORY ${root}
      COMMENT "grpc_cpp_plugin ${f}"
      VERBATIM)
    list(APPEND generated ${files})
  endforeach()
  set(${out} ${generated} PARENT_SCOPE)
endfunction()

# Tests that drive Debian's Python gRPC generate its stubs from the schema
# files when they run: klev_python_grpc_stubs(<target>) defines KLEV_PROTOC
# and KLEV_GRPC_PYTHON_PLUGIN for them. The plugin is found here, once, for
# every folder: a folder read before the one that looked for it would get
# an empty path in a fresh build tree.
function(klev_python_grpc_stubs target)
  if(NOT TARGET protobuf::protoc)
    find_package(Protobuf REQUIRED)
  endif()
  find_program(KLEV_GRPC_PYTHON_PLUGIN grpc_python_plugin REQUIRED)
  target_compile_definitions(${target} PRIVATE
    KLEV_PROTOC="$<TARGET_FILE:protobuf::protoc>"
    KLEV_GRPC_PYTHON_PLUGIN="${KLEV_GRPC_PYTHON_PLUGIN}")
endfunction()

# Sources that compile on their own, outside their target's batches: they
# define file-local names that another source of the target defines too,
# or need macros set before any system header (klev_solo(PCH ...) also
# keeps them out of the precompiled header).
function(klev_solo)
  cmake_parse_arguments(ARG "PCH" "" "" ${ARGN})
  set_source_files_properties(${ARG_UNPARSED_ARGUMENTS} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  if(ARG_PCH)
    set_source_files_properties(${ARG_UNPARSED_ARGUMENTS} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endif()
endfunction()


# The imported targets a folder made (pkg-config's, find_package's) are
# made visible everywhere, so that a program can link what any library
# links (klev_self_contained below).
function(_klev_share_imported_targets)
  get_directory_property(imported IMPORTED_TARGETS)
  foreach(t IN LISTS imported)
    get_target_property(global ${t} IMPORTED_GLOBAL)
    if(NOT global)
      set_target_properties(${t} PROPERTIES IMPORTED_GLOBAL TRUE)
    endif()
  endforeach()
endfunction()

function(klev_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  _klev_share_imported_targets()
  set(target klev_${name})
  if(ARG_SOURCES)
    add_library(${target} ${KLEV_LIBRARY_KIND} ${ARG_SOURCES})
    if(KLEV_LIBRARY_KIND STREQUAL "SHARED")
      # A library's calls to its own functions are bound when it is linked,
      # not looked up by name across a couple of hundred libraries at every
      # start of a test program. Data (static locals of inline functions
      # among it) is still one object for the whole process.
      target_link_options(${target} PRIVATE -Wl,-Bsymbolic-functions)
    endif()
    # All in one folder, the test programs' one run path entry: with a
    # folder per library the loader tried a hundred folders for each of
    # them, at every start of a test.
    set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
    target_include_directories(${target} PUBLIC ${KLEV_SRC_ROOT} ${KLEV_GEN_ROOT})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    klev_compile_as(${target} library)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${KLEV_SRC_ROOT} ${KLEV_GEN_ROOT})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# klev_test_program(<program>) in a folder's CMakeLists.txt: the klev_test
# calls after it compile and link as that one program, their sources in
# shared batches, where each test was a program of its own that parsed the
# same headers again (and loaded the test precompiled header again, a few
# seconds per batch). Every test keeps its name list, timeout, lock and
# labels: its cases are those its own sources define (the listing filter
# "@<sources>", src/internal/testenv/main.cc). The sources of one
# program share their batches, so each keeps its helpers in a namespace
# named after the file (or is named in klev_solo); compile definitions and
# dependencies go to the program.
# A test's name stays a target that builds the program.
macro(klev_test_program program)
  set(KLEV_TEST_PROGRAM ${program})
endmacro()

function(_klev_test_executable target main)
  add_executable(${target})
  target_include_directories(${target} PRIVATE ${KLEV_SRC_ROOT} ${KLEV_GEN_ROOT})
  target_link_libraries(${target} PRIVATE GTest::gmock ${main} klev_internal_testenv_folders
    klev_internal_testenv_paths)
  # ctest starts the program (and lists its cases) through with-folders,
  # which hands it its temporary folders so that it starts once.
  set_target_properties(${target} PROPERTIES
    CROSSCOMPILING_EMULATOR ${KLEV_SRC_ROOT}/internal/testenv/with-folders)
endfunction()

function(klev_test name)
  cmake_parse_arguments(ARG "RUN_SERIAL" "TIMEOUT;RESOURCE_LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
  set(discovery)
  if(KLEV_TEST_PROGRAM)
    set(program ${KLEV_TEST_PROGRAM})
    if(NOT TARGET ${program})
      _klev_test_executable(${program} klev_internal_testenv_main)
      target_link_libraries(${program} PRIVATE GTest::gtest)
    endif()
    target_sources(${program} PRIVATE ${ARG_SOURCES})
    list(JOIN ARG_SOURCES "," own)
    set(discovery TEST_FILTER "@${own}")
    add_custom_target(${name})
    add_dependencies(${name} ${program})
  else()
    set(program ${name})
    _klev_test_executable(${program} GTest::gtest_main)
    target_sources(${program} PRIVATE ${ARG_SOURCES})
  endif()
  target_link_libraries(${program} PRIVATE ${ARG_DEPS})
  get_target_property(compiled_as ${program} KLEV_COMPILED_AS)
  if(NOT compiled_as)
    klev_compile_as(${program} test)
    set_target_properties(${program} PROPERTIES KLEV_COMPILED_AS ON)
    if(KLEV_TEST_PROGRAM)
      set_target_properties(${program} PROPERTIES UNITY_BUILD_BATCH_SIZE ${KLEV_TEST_PROGRAM_BATCH})
    endif()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # RESOURCE_LOCK: tests that hold a shared resource (a fixed port) run
  # one at a time with every other test naming it.
  set(extra_properties)
  if(ARG_RESOURCE_LOCK)
    set(extra_properties RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  # RUN_SERIAL: a test that measures the machine's share it gets (threads,
  # memory and answer times of a process under attack) runs with no other
  # test beside it.
  if(ARG_RUN_SERIAL)
    list(APPEND extra_properties RUN_SERIAL TRUE)
  endif()
  # The cases are listed when the program is linked, beside the rest of the
  # build, instead of one program after another when ctest starts (minutes
  # in the sanitized tree). A sanitized program takes seconds to list on a
  # loaded machine.
  gtest_discover_tests(${program} ${discovery} DISCOVERY_MODE POST_BUILD DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${extra_properties} LABELS "${ARG_LABELS}")
endfunction()

# The benchmark programs are not part of a tree's default build: the tests
# do not run them, and they were a twelfth of the release build. The target
# klev_bench_all builds them (make bench; CI compiles them in the sanitized
# tree, see docs/build.md).
if(KLEV_BENCHMARKS)
  add_custom_target(klev_bench_all)
endif()

function(klev_benchmark name)
  if(NOT KLEV_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  add_dependencies(klev_bench_all ${name})
  target_include_directories(${name} PRIVATE ${KLEV_SRC_ROOT} ${KLEV_GEN_ROOT})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  klev_compile_as(${name} library)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# clang 14 with libstdc++ has no std::source_location (the CA's errors
# record call sites with it).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 15)
  include_directories(BEFORE ${CMAKE_CURRENT_LIST_DIR}/clang14-compat)
endif()

# Fuzz targets (libFuzzer), built only by clang with KLEV_FUZZ=ON; make fuzz
# uses the sanitized tree, which has KLEV_SANITIZE as well:
#
#   klev_fuzz(<name> SOURCES ... [DEPS ...])  -> <build>/fuzz/<name>
#
# Every library of such a build is compiled with the fuzzer's coverage and
# with ASan and UBSan. A target's seed corpus is the folder
# fuzz_corpus/<name>/ beside its CMakeLists.txt; the target klev_fuzz_all
# builds every fuzz target and the libraries they need. Without
# KLEV_SANITIZE the tree is the fuzz targets' own: static, at -O1.
option(KLEV_FUZZ "Build the libFuzzer targets (clang only)" OFF)
set(KLEV_FUZZ_ENABLED OFF)
if(KLEV_FUZZ)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(KLEV_FUZZ_ENABLED ON)
    if(KLEV_SANITIZE)
      # The sanitized tree (clang's) builds the fuzz targets beside the
      # tests: its sources carry the fuzzer's coverage counters as well
      # (the sanitizer runtime takes them when no fuzzer is linked), so the
      # libraries compile once for both. Counters only: the fuzzer's table
      # of instrumented addresses took a relocation per block, two thirds
      # of a library's relocations at every start of every test, and
      # comparison tracing a call into the runtime at every comparison.
      add_compile_options(-fsanitize-coverage=inline-8bit-counters)
    else()
      add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                          -fno-sanitize-recover=undefined)
      # A fuzz run needs the coverage and a line for each frame of a report,
      # not the release tree's optimisation and full debug information: -O1
      # keeps the sanitizers' reports exact at a fraction of the compile time.
      add_compile_options(-O1 -gline-tables-only)
      add_link_options(-fsanitize=address,undefined)
    endif()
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

# Made last, so that they take every option of this file, as the targets
# that reuse them do.
# The owners of the two precompiled headers. The generated schema headers
# come from klev_rpc_proto, which is why that one target compiles without.
# A precompiled header is only taken by a source compiled with the same
# macros, so the few that some libraries bring (threads, fmt as a shared
# library, cpp-httplib's features) are set for every source alike.
klev_pkg(KLEV_HTTPLIB cpp-httplib)
add_compile_options(-pthread ${KLEV_HTTPLIB_CFLAGS_OTHER})
add_compile_definitions(FMT_SHARED)
if(KLEV_PCH_ENABLED)
  klev_find_protobuf_grpc()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # One clone's precompiled header, and every compile that takes it, must
    # be served from the cache to another clone of the same commit. ccache
    # leaves the paths after -Xclang as they are, and CMake's own clang forms
    # pass the header and the precompiled file that way, with absolute
    # paths: so the driver's forms, whose paths ccache hashes relative to
    # the clone. The driver takes "-include H" to mean "H.pch" or "H.gch"
    # when such a file lies beside H, so the precompiled file is named
    # otherwise (and one left by an older tree is removed: the new header
    # would be built on top of it). The header records no file times, so
    # its bytes do not depend on when a clone was checked out.
    # A header handed over so names the first clone's files, and clang
    # would check them at each compile that takes it and misses (refusing
    # the header once that clone had moved on). Whether the header is
    # current is the build's to know (it is rebuilt from its inputs, and
    # every compile that takes it depends on it) and the cache's (which
    # keys such a compile by the header's bytes), so clang does not look:
    # -fno-validate-pch. That also stops clang comparing the options a
    # header was built with to a compile's; those are the same by
    # construction (klev_compile_as gives a target its kind's options and
    # header together, and the tree's own options are every source's).
    set(CMAKE_PCH_EXTENSION .ast)
    set(CMAKE_CXX_COMPILE_OPTIONS_CREATE_PCH -Xclang -emit-pch -Xclang -fno-pch-timestamp
        -include <PCH_HEADER> -x c++-header)
    set(CMAKE_CXX_COMPILE_OPTIONS_USE_PCH -include-pch <PCH_FILE> -Xclang -fno-validate-pch)
    file(GLOB stale_pch ${CMAKE_BINARY_DIR}/CMakeFiles/klev_pch_*.dir/cmake_pch.hxx.pch)
    if(stale_pch)
      file(REMOVE ${stale_pch})
    endif()
  endif()
  foreach(kind library test)
    add_library(klev_pch_${kind} OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch/empty.cc)
    target_include_directories(klev_pch_${kind} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch
      ${KLEV_SRC_ROOT} ${KLEV_GEN_ROOT})
    target_link_libraries(klev_pch_${kind} PRIVATE klev_rpc_proto PkgConfig::KLEV_HTTPLIB
      nlohmann_json::nlohmann_json fmt::fmt protobuf::libprotobuf gRPC::grpc++)
    # Named as an include, not by its path, so that the prefix header CMake
    # writes (cmake_pch.hxx) holds the same text in every clone.
    target_precompile_headers(klev_pch_${kind} PRIVATE <${kind}.h>)
  endforeach()
  target_compile_options(klev_pch_library PRIVATE ${KLEV_LIBRARY_COMPILE_OPTIONS})
  target_link_libraries(klev_pch_test PRIVATE GTest::gmock GTest::gtest)
  target_compile_options(klev_pch_test PRIVATE ${KLEV_TEST_COMPILE_OPTIONS})
endif()

# gRPC, protobuf and Abseil's archives, for the self-contained programs
# (below); empty where those programs load the shared libraries instead.
set(KLEV_GRPC_ARCHIVES)
option(KLEV_STATIC_GRPC "Link the self-contained programs with gRPC, protobuf and Abseil's archives" ON)
if(KLEV_STATIC_GRPC AND NOT KLEV_SANITIZE)
  foreach(name protobuf grpc++_reflection grpc++ grpc upb re2 cares address_sorting gpr absl_base)
    find_library(KLEV_ARCHIVE_${name} NAMES lib${name}.a NO_CACHE)
    if(NOT KLEV_ARCHIVE_${name})
      message(FATAL_ERROR "lib${name}.a is missing (scripts/install-deps installs it), "
        "or configure with -DKLEV_STATIC_GRPC=OFF")
    endif()
    list(APPEND KLEV_GRPC_ARCHIVES ${KLEV_ARCHIVE_${name}})
  endforeach()
  # Abseil is some eighty archives; the link takes the members it needs.
  get_filename_component(absl_dir ${KLEV_ARCHIVE_absl_base} DIRECTORY)
  file(GLOB absl_archives ${absl_dir}/libabsl_*.a)
  list(APPEND KLEV_GRPC_ARCHIVES ${absl_archives})
  list(REMOVE_DUPLICATES KLEV_GRPC_ARCHIVES)
endif()

# A program that carries the objects of every project library it uses,
# instead of loading them as shared libraries: the shipped agent is one
# file with no run path into the build tree, and it does not pay, in memory
# and at every start, for mapping and relocating hundreds of libraries.
# The objects are the libraries' own (nothing compiles twice). The program
# still names the libraries, for their usage requirements and what they
# link from outside the project; the objects come first on the link line,
# so with --as-needed no project library is left for the loader. Call it
# once every target is defined.
function(klev_self_contained program)
  if(NOT KLEV_LIBRARY_KIND STREQUAL "SHARED")
    return()
  endif()
  set(order)
  set(seen)
  set(outside)
  get_target_property(roots ${program} LINK_LIBRARIES)
  # Depth first, each library after what it links, so that static
  # initialisation runs in the order the shared libraries' loading gave.
  function(_klev_visit lib)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
    if(lib IN_LIST seen)
      return()
    endif()
    list(APPEND seen ${lib})
    set(seen ${seen} PARENT_SCOPE)
    if(NOT lib MATCHES "^klev_" OR NOT TARGET ${lib})
      list(APPEND outside ${lib})
      set(outside ${outside} PARENT_SCOPE)
      return()
    endif()
    get_target_property(type ${lib} TYPE)
    set(deps)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${lib} LINK_LIBRARIES)
    endif()
    get_target_property(interface_deps ${lib} INTERFACE_LINK_LIBRARIES)
    foreach(dep IN LISTS deps interface_deps)
      if(dep AND NOT dep MATCHES "-NOTFOUND$")
        _klev_visit(${dep})
      endif()
    endforeach()
    if(type MATCHES "^(SHARED|STATIC|OBJECT)_LIBRARY$")
      list(APPEND order ${lib})
    endif()
    set(seen ${seen} PARENT_SCOPE)
    set(order ${order} PARENT_SCOPE)
    set(outside ${outside} PARENT_SCOPE)
  endfunction()
  foreach(root IN LISTS roots)
    _klev_visit(${root})
  endforeach()
  foreach(lib IN LISTS order)
    target_sources(${program} PRIVATE $<TARGET_OBJECTS:${lib}>)
  endforeach()
  # What the libraries link privately from outside the project reaches the
  # program too (a shared library kept it to itself).
  list(REMOVE_DUPLICATES outside)
  target_link_libraries(${program} PRIVATE ${outside})
  # gRPC, protobuf and Abseil from their archives, ahead of every shared
  # library on the line, so that --as-needed leaves their shared forms out:
  # about sixty libraries fewer to map and relocate, which was two fifths
  # of a session helper's start. Nothing else the program loads links them.
  if(KLEV_GRPC_ARCHIVES)
    get_target_property(direct ${program} LINK_LIBRARIES)
    set_property(TARGET ${program} PROPERTY LINK_LIBRARIES
      -Wl,--start-group ${KLEV_GRPC_ARCHIVES} -Wl,--end-group ${direct})
  endif()
  target_link_options(${program} PRIVATE -Wl,--as-needed)
  # Every object brings a static initialiser: kept in one section of their
  # own, running them touches a few pages instead of every 64 KiB of the
  # program's code (the kernel maps the neighbours of each page it faults
  # in).
  target_link_options(${program} PRIVATE -Wl,-z,keep-text-section-prefix)
  # The libraries' code that the agent never calls stays out of it (a
  # tenth of its code). Not in the sanitized tree, whose program is there
  # to find faults, not to be small.
  if(NOT KLEV_SANITIZE)
    target_link_options(${program} PRIVATE -Wl,--gc-sections)
  endif()
  set_target_properties(${program} PROPERTIES SKIP_BUILD_RPATH ON)
endfunction()

# lld 16, for the one link that needs what mold cannot do: place functions
# in the order a file names them.
option(KLEV_BOOT_ORDER "Link the shipped agent with the functions its boot runs side by side" ON)
set(KLEV_LLD_DIR)
if(KLEV_BOOT_ORDER AND KLEV_GRPC_ARCHIVES)
  find_program(KLEV_LLD16 ld.lld PATHS /usr/lib/llvm-16/bin NO_DEFAULT_PATH)
  if(NOT KLEV_LLD16)
    message(FATAL_ERROR "lld 16 is missing (scripts/install-deps installs it), "
      "or configure with -DKLEV_BOOT_ORDER=OFF")
  endif()
  get_filename_component(KLEV_LLD_DIR ${KLEV_LLD16} DIRECTORY)
  file(WRITE ${CMAKE_BINARY_DIR}/tools/no-exports.map "{ local: *; };\n")
endif()

# A self-contained program whose functions that run from its start to its
# idle state (order_file, written by scripts/boot-profile) lie side by
# side. The kernel maps the 64 KiB around every page of code a process runs,
# so scattered, they map most of the program; together, a few MiB. Archive
# members built without a section per function move whole.
function(klev_boot_ordered program order_file)
  if(NOT KLEV_LLD_DIR)
    return()
  endif()
  # The last -fuse-ld wins; -B is where GCC looks for ld.lld. lld exports
  # every symbol that a shared library on the line defines as well, even
  # one --as-needed leaves out (34,000 here), so the program exports none
  # of its own: its copies of type information and template code stay its
  # own, and GCC matches types across libraries by name.
  # Relative relocations packed into a bitmap (glibc 2.36 reads them; mold
  # 1.10 packs them but leaves out the C library version the loader asks
  # for): a few KiB the loader reads at every start instead of a megabyte.
  target_link_options(${program} PRIVATE -fuse-ld=lld -B${KLEV_LLD_DIR}/
    -Wl,--symbol-ordering-file=${order_file} -Wl,--no-warn-symbol-ordering
    -Wl,--version-script=${CMAKE_BINARY_DIR}/tools/no-exports.map
    -Wl,-z,pack-relative-relocs)
  set_property(TARGET ${program} APPEND PROPERTY LINK_DEPENDS ${order_file})
endfunction()

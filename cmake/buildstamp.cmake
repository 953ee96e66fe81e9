# Writes the build's version and release date into OUTPUT_DIR/stamp.cc
# (compiled into the build information library) and OUTPUT_DIR/stamp.txt
# (the same values for tests and scripts). Run at configure time and before
# every build; each file is rewritten only when its content changes, so an
# unchanged checkout recompiles nothing.
#
#   cmake -DSOURCE_DIR=... -DOUTPUT_DIR=... -DPROJECT_VERSION=0.1.0
#         [-DGIT=/usr/bin/git] [-DVERSION=...] [-DDATE=...]
#         [-DDEVELOPMENT=ON] [-DANNOUNCE=ON] -P buildstamp.cmake
#
# The values, first that applies:
#   development build: none (the program reports its development version
#     and its start time);
#   VERSION / DATE given: those;
#   a git checkout: `git describe --tags --always --dirty` (a leading "v"
#     of a release tag dropped; without a tag, PROJECT_VERSION, "-g" and
#     the commit) and the commit's time in UTC, so that every build of one
#     commit carries the same stamp;
#   no git metadata: PROJECT_VERSION with "-nogit", dated SOURCE_DATE_EPOCH
#     or the source tree's top CMakeLists.txt.
cmake_minimum_required(VERSION 3.25)

foreach(required SOURCE_DIR OUTPUT_DIR PROJECT_VERSION)
  if(NOT DEFINED ${required} OR "${${required}}" STREQUAL "")
    message(FATAL_ERROR "buildstamp.cmake: ${required} is not set")
  endif()
endforeach()

set(kRFC3339 "%Y-%m-%dT%H:%M:%SZ")
set(source "")
set(git_version "")
set(git_date "")

# Only a checkout whose top is this source tree counts: a source archive
# unpacked inside another repository must not take that repository's
# version.
set(have_git FALSE)
if(NOT DEVELOPMENT AND GIT)
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse --show-toplevel
                  OUTPUT_VARIABLE top RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET)
  if(rc EQUAL 0)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE_DIR}" src)
    if(top STREQUAL src)
      set(have_git TRUE)
    endif()
  endif()
endif()

if(have_git)
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" describe --tags --dirty --abbrev=7
                  OUTPUT_VARIABLE described RESULT_VARIABLE rc_describe
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  set(tagged TRUE)
  if(NOT rc_describe EQUAL 0)
    set(tagged FALSE)
    execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" describe --tags --always --dirty --abbrev=7
                    OUTPUT_VARIABLE described RESULT_VARIABLE rc_describe
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" log -1 --format=%ct
                  OUTPUT_VARIABLE epoch RESULT_VARIABLE rc_log
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc_describe EQUAL 0 AND rc_log EQUAL 0 AND epoch MATCHES "^[0-9]+$")
    if(NOT tagged)
      # No tag reaches this commit: the project's version and the commit.
      set(git_version "${PROJECT_VERSION}-g${described}")
    elseif(described MATCHES "^v([0-9].*)$")
      set(git_version "${CMAKE_MATCH_1}")
    else()
      set(git_version "${described}")
    endif()
    set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
    string(TIMESTAMP git_date "${kRFC3339}" UTC)
  else()
    # A repository without a commit yet, or one git cannot read.
    set(have_git FALSE)
  endif()
endif()

if(DEVELOPMENT)
  set(version "")
  set(date "")
  set(source "development")
elseif(NOT "${VERSION}" STREQUAL "")
  set(version "${VERSION}")
  set(source "given")
elseif(have_git)
  set(version "${git_version}")
  set(source "git")
else()
  set(version "${PROJECT_VERSION}-nogit")
  set(source "nogit")
endif()

if(NOT DEVELOPMENT)
  if(NOT "${DATE}" STREQUAL "")
    set(date "${DATE}")
  elseif(have_git)
    set(date "${git_date}")
  elseif(DEFINED ENV{SOURCE_DATE_EPOCH})
    string(TIMESTAMP date "${kRFC3339}" UTC)
  else()
    file(TIMESTAMP "${SOURCE_DIR}/CMakeLists.txt" date "${kRFC3339}" UTC)
  endif()
endif()

# C string literals: a given version may hold any character.
function(c_literal out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REGEX REPLACE "[\r\n]" " " text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()
c_literal(version_literal "${version}")
c_literal(date_literal "${date}")

file(MAKE_DIRECTORY "${OUTPUT_DIR}")
file(WRITE "${OUTPUT_DIR}/stamp.cc.new"
"// Written by cmake/buildstamp.cmake for every build; not kept in the tree.
namespace klev::buildinfo::stamp {
extern const char kVersion[];
extern const char kReleasedAt[];
const char kVersion[] = ${version_literal};
const char kReleasedAt[] = ${date_literal};
}  // namespace klev::buildinfo::stamp
")
file(WRITE "${OUTPUT_DIR}/stamp.txt.new"
"version=${version}
released_at=${date}
source=${source}
")
foreach(f stamp.cc stamp.txt)
  file(COPY_FILE "${OUTPUT_DIR}/${f}.new" "${OUTPUT_DIR}/${f}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUTPUT_DIR}/${f}.new")
endforeach()

if(ANNOUNCE)
  if(source STREQUAL "development")
    message(STATUS "klev-agent: development build (unstamped: development version, "
                   "insecure options allowed, staging telemetry)")
  elseif(source STREQUAL "nogit")
    message(WARNING "klev-agent: no git metadata in ${SOURCE_DIR}: the build is stamped "
                    "${version} (the project version) dated ${date}; set KLEV_BUILD_VERSION and "
                    "KLEV_BUILD_DATE to stamp it otherwise")
  else()
    message(STATUS "klev-agent: build stamped ${version}, released ${date} (${source})")
  endif()
endif()

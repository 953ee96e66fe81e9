// Where a test program finds the project's files and the programs the build
// made. The build tree is the folder above the running program that holds
// CMakeCache.txt, and the source tree is the one that cache names. Neither
// path is a compile flag: an object compiled in one clone is then the same
// in another, so the compiler cache can hand it over (docs/build.md).
//
// A folder's CMakeLists.txt names a program or file for its tests with
// klev_test_paths(<target> NAME=<target or source path>); the macro NAME
// then gives its absolute path, as does KLEV_SOURCE_DIR for the source tree
// and KLEV_BINARY_DIR for the build tree.
#pragma once

#include <string_view>

namespace klev::testenv {

const char* SourceDir();
const char* BinaryDir();
// A path given relative to the source or the build tree, made absolute; the
// text lives as long as the program.
const char* InSourceDir(std::string_view relative);
const char* InBinaryDir(std::string_view relative);

}  // namespace klev::testenv

#define KLEV_SOURCE_DIR (::klev::testenv::SourceDir())
#define KLEV_BINARY_DIR (::klev::testenv::BinaryDir())
#define KLEV_IN_SOURCE_DIR(relative) (::klev::testenv::InSourceDir(relative))
#define KLEV_IN_BINARY_DIR(relative) (::klev::testenv::InBinaryDir(relative))

// The main function of a folder's test program (klev_test_program in
// cmake/klev.cmake): the folder's tests compile and link as one program,
// and each test still lists, and so registers with ctest, only the cases
// its own sources define. Its listing asks for them with the filter
// "@<source>,<source>...", the sources as its CMakeLists.txt names them;
// the program turns that into the filter of every other case. Any other
// filter, such as the one ctest runs a single case with, is GoogleTest's
// own.
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/handover.h"

namespace {

// Whether a case's file, as its compiler named it (an absolute path, or a
// relative one under a cache's base folder), is one of the sources.
bool FromSources(std::string_view file, const std::set<std::string, std::less<>>& sources) {
  for (const auto& source : sources) {
    if (file == source) return true;
    if (file.size() > source.size() && file.ends_with(source) &&
        file[file.size() - source.size() - 1] == '/')
      return true;
  }
  return false;
}

void KeepOnlyCasesOf(std::string_view list) {
  std::set<std::string, std::less<>> sources;
  while (!list.empty()) {
    auto comma = list.find(',');
    auto source = list.substr(0, comma);
    if (!source.empty()) sources.emplace(source);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  std::string others;
  const auto* unit = ::testing::UnitTest::GetInstance();
  for (int i = 0; i < unit->total_test_suite_count(); ++i) {
    const auto* suite = unit->GetTestSuite(i);
    for (int j = 0; j < suite->total_test_count(); ++j) {
      const auto* info = suite->GetTestInfo(j);
      if (FromSources(info->file(), sources)) continue;
      others += others.empty() ? "-" : ":";
      others += std::string(info->test_suite_name()) + "." + info->name();
    }
  }
  // With no other case the filter is "*": an empty one would run nothing.
  GTEST_FLAG_SET(filter, "*" + others);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string filter = GTEST_FLAG_GET(filter);
  if (filter.starts_with('@')) KeepOnlyCasesOf(std::string_view(filter).substr(1));
  int result = RUN_ALL_TESTS();
  // A test library that carries GoogleTest of its own (klev_testing_agent)
  // destroys the program's flags a second time at exit: leave the long
  // filter nothing to free twice.
  std::string().swap(::testing::GTEST_FLAG(filter));
#ifdef KLEV_RACE_CHECKED
  // gRPC's thread pool may still free a channel's TLS context while
  // OpenSSL's exit handler (registered when libssl loads) takes its locks
  // away: under the race checker's slower threads that crashes an exit after
  // passing tests. The checker has reported every race as it happened.
  std::fflush(nullptr);
  std::_Exit(result);
#endif
  return result;
}

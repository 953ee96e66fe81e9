// Tests only: an archive's entries as Python's zipfile reads them, a reader
// that is not libzip.
//
//   auto entries = ziptest::ReadEntries(path);
//   EXPECT_EQ(entries[0]["name"], "logs/a.log");
#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace klev::ziptest {

// One object per entry, in the archive's order: "name", "method", "date"
// ([year, month, day, hour, minute, second] of the DOS fields), "extra"
// (the extra field in hex), "size", "mode" (the external attributes' high
// half) and "data" (the bytes as Latin-1). A discarded value when Python
// cannot read the archive.
inline nlohmann::json ReadEntries(const std::string& path) {
  const std::string command =
      "python3 -c 'import json,sys,zipfile\n"
      "z=zipfile.ZipFile(sys.argv[1])\n"
      "print(json.dumps([{\"name\":i.filename,\"method\":i.compress_type,"
      "\"date\":list(i.date_time),\"extra\":i.extra.hex(),\"size\":i.file_size,"
      "\"mode\":i.external_attr>>16,\"data\":z.read(i).decode(\"latin-1\")}"
      " for i in z.infolist()]))' '" +
      path + "'";
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return nlohmann::json::value_t::discarded;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) return nlohmann::json::value_t::discarded;
  return nlohmann::json::parse(out, nullptr, false);
}

}  // namespace klev::ziptest

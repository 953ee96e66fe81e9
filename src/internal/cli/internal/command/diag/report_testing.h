// Tests only: the diagnostic report's headers and its sections by name.
#pragma once

#include <string>
#include <vector>

namespace klev::diagtest {

inline const std::vector<std::string> kHeaders = {
    "IDENTITY",   "ENV",           "STATUS",        "DOCTOR",      "CONFIG",
    "TPM",        "TPM KEYS",      "SERVICE STATE", "MACHINE ENV", "TPM STORAGE DIR",
    "CERT STORE", "USER SESSIONS", "WLAN PROFILES"};

// The body of a section: the text after its header up to the next one.
inline std::string Section(const std::string& report, const std::string& name) {
  std::string head = "\n=== " + name + " ===\n";
  size_t at = report.find(head);
  if (at == std::string::npos) return "";
  at += head.size();
  size_t end = report.find("\n=== ", at);
  return report.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace klev::diagtest

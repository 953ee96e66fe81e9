// A filter between the platform's TPM services and swtpm's socket that
// answers the TPM's manufacturer property as another vendor's ("INTC"
// by default), so that tests reach the vendor's EK-certificate download.
// The control channel (".ctrl") is linked to swtpm's as it is.
//
//   tpmtest::ManufacturerFilter filter(dir / "filter.sock", swtpm->SocketPath());
//   ASSERT_TRUE(filter.Ok()) << filter.Error();
//   setenv("KLEV_PLATFORM_TPM_DEVICE", (dir / "filter.sock").c_str(), 1);
//
// The destructor stops listening and joins every connection's thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace klev::tpmtest {

class ManufacturerFilter {
 public:
  ManufacturerFilter(std::filesystem::path listen, std::filesystem::path target,
                     std::string manufacturer = "INTC");
  ~ManufacturerFilter();
  ManufacturerFilter(const ManufacturerFilter&) = delete;
  ManufacturerFilter& operator=(const ManufacturerFilter&) = delete;

  bool Ok() const { return error_.empty(); }
  const std::string& Error() const { return error_; }
  // How many answers were rewritten.
  int Patched() const { return patched_.load(); }

 private:
  void Accept();
  void Serve(int conn);

  std::filesystem::path target_;
  std::string manufacturer_;
  std::string error_;
  int fd_ = -1;
  std::thread thread_;
  std::vector<std::thread> conns_;
  std::atomic<int> patched_{0};
};

}  // namespace klev::tpmtest

// Stores a DER root certificate through the credential store and prints
// "ok" or the error, for the tests that run it as another real user.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "internal/platform/kms/kms.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::ifstream f(argv[1], std::ios::binary);
  std::vector<uint8_t> der((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto cert = klev::x509::ParseCertificate(der);
  if (!cert.ok()) return 2;
  auto store = klev::platformkms::New(klev::base::Background(), "kms:backend=capi");
  if (!store.ok()) {
    std::printf("error=%s\n", store.error().Message().c_str());
    return 1;
  }
  klev::base::Error err = (*store)->StoreRootCertificate({.Name = "kms:name=Test+Root+CA", .Certificate = *cert});
  std::printf("%s\n", err ? ("error=" + err.Message()).c_str() : "ok");
  return err ? 1 : 0;
}

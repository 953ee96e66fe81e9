// Test helpers: keys of every supported type, a temporary folder and the
// openssl command line as a peer.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crypto/keys/keys.h"
#include "crypto/x509/x509.h"
#include "internal/testenv/shell.h"

namespace klev::x509::testing {

// "rsa2048", "p256", "p384", "p521", "ed25519".
inline std::shared_ptr<keys::PrivateKey> GenerateKey(const std::string& kind) {
  // Stays null for an unknown kind as well as for a failed generation, so the caller gets a null
  // pointer in both cases.
  EVP_PKEY* k = nullptr;
  // The generator is variadic and reads the RSA size as a size_t, so a plain int literal would not
  // match.
  if (kind == "rsa2048")
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  else if (kind == "p256")
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  else if (kind == "p384")
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  else if (kind == "p521")
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521");
  else if (kind == "ed25519")
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!k) return nullptr;
  return std::make_shared<keys::PrivateKey>(keys::EVPKeyPtr(k));
}

// A cached key per kind: RSA generation is slow.
inline std::shared_ptr<keys::PrivateKey> Key(const std::string& kind) {
  static std::map<std::string, std::shared_ptr<keys::PrivateKey>> cache;
  // The lookup creates a null entry on first use, and the reference lets the next line fill it in
  // place. A failed generation leaves it null, so a later call tries again. Callers asking for one
  // kind share one key; a test that needs two different keys of a kind calls GenerateKey.
  auto& k = cache[kind];
  if (!k) k = GenerateKey(kind);
  return k;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "klev-x509-XXXXXX").string();
    // mkdtemp replaces the X characters inside tmpl and returns a pointer into it, so path_ has to
    // copy the name before tmpl goes out of scope.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // File system errors go to ec, which is ignored, because an exception leaving a destructor
    // would end the program.
    std::filesystem::remove_all(path_, ec);
  }
  std::filesystem::path Write(const std::string& name, const std::string& data) const {
    auto p = path_ / name;
    // The temporary stream closes at the end of this statement, so the data is written out before
    // the caller gets the path.
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  std::filesystem::path Write(const std::string& name, const std::vector<uint8_t>& data) const {
    return Write(name, std::string(data.begin(), data.end()));
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(path_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct CommandResult {
  int status = -1;
  std::string output;  // standard output and error
};

// Runs a shell command line; the caller quotes its arguments.
inline CommandResult RunCommand(const std::string& cmd) {
  auto r = testenv::RunShell(cmd + " 2>&1");
  return {r.code, std::move(r.out)};
}

inline std::string PrivateKeyPEM(const keys::PrivateKey& key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own buffer, so the bytes are copied before BIO_free.
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

inline std::vector<uint8_t> PEMToDER(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  std::vector<uint8_t> out;
  // Reads the first PEM block only, whatever its label. On failure the pointers stay null, which
  // OPENSSL_free accepts, and the result is empty.
  if (PEM_read_bio(bio, &name, &header, &data, &len) == 1) out.assign(data, data + len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  BIO_free(bio);
  return out;
}

}  // namespace klev::x509::testing

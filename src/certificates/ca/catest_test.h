// Test helpers for the CA client's users: the CA double in a temporary
// folder, requests and keys made by the openssl command, tokens the double
// accepts, and a signer that is no software key.
#pragma once

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "crypto/keys/keys.h"
#include "testing/cpp/doubles.h"

namespace klev::catest {

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::filesystem::path& p, const std::string& data) {
  std::ofstream(p) << data;
}

inline int Run(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str());
}

inline std::shared_ptr<keys::PrivateKey> ReadKey(const std::filesystem::path& p) {
  std::string pem = ReadFile(p);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return k ? std::make_shared<keys::PrivateKey>(keys::EVPKeyPtr(k)) : nullptr;
}

// A fresh ed25519 key made by ssh-keygen in dir: the wire form of its
// public key (empty on failure, with a test failure).
inline std::vector<uint8_t> SSHPublicKey(const std::filesystem::path& dir,
                                         const std::string& name) {
  auto key = dir / name;
  std::filesystem::remove(key);
  std::filesystem::remove(key.string() + ".pub");
  EXPECT_EQ(Run("ssh-keygen -q -t ed25519 -N '' -f " + key.string()), 0);
  std::string pub = ReadFile(key.string() + ".pub");
  std::string b64 = pub.substr(pub.find(' ') + 1);
  auto wire = base::Base64Decode(b64.substr(0, b64.find(' ')));
  EXPECT_TRUE(wire.ok()) << pub;
  return wire.ok() ? std::vector<uint8_t>(wire->begin(), wire->end()) : std::vector<uint8_t>{};
}

// A signer that is not a software key, as a TPM's would be; it records
// its calls.
class HeldSigner final : public keys::Signer {
 public:
  explicit HeldSigner(std::shared_ptr<keys::PrivateKey> key) : key_(std::move(key)) {}
  keys::PublicKey Public() const override { return key_->Public(); }
  base::Result<keys::Bytes> Sign(std::span<const uint8_t> digest,
                                 const keys::SignerOpts& opts) override {
    std::lock_guard lock(mu_);
    ++calls_;
    return key_->Sign(digest, opts);
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::shared_ptr<keys::PrivateKey> key_;
  std::mutex mu_;
  int calls_ = 0;
};

// The CA double, once per test binary, with KLEVPATH in its folder so that
// no default identity or root of the home folder is read.
class CADouble {
 public:
  static CADouble& Get() {
    static CADouble* d = new CADouble();
    return *d;
  }
  bool ok() const { return suite_ != nullptr; }
  const nlohmann::json& CA() const { return suite_->Info()["ca"]; }
  std::string URL() const { return CA()["url"]; }
  std::string Fingerprint() const { return CA()["fingerprint"]; }
  std::string RootFile() const { return CA()["root"]; }
  std::filesystem::path Dir() const { return dir_; }

  nlohmann::json Control(nlohmann::json req) const {
    auto r = suite_->Control(req);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Message()) << " for " << req.dump();
    return r.ok() ? *r : nlohmann::json();
  }
  void Reset() const {
    Control({{"op", "clear_faults"}, {"server", "ca"}});
    Control({{"op", "clear_records"}, {"server", "ca"}});
  }
  nlohmann::json Records() const {
    return Control({{"op", "records"}, {"server", "ca"}, {"kind", "ca"}})["records"];
  }
  void Fault(const std::string& name, nlohmann::json value = true, int count = 1) const {
    Control({{"op", "fault"}, {"server", "ca"}, {"name", name}, {"value", value},
             {"count", count}});
  }
  // A one-time token for a request of this subject ("" for any).
  std::string Token(const std::string& subject, const std::string& provisioner = "jwk") {
    std::string token = "test-token-" + std::to_string(++tokens_);
    nlohmann::json req = {{"op", "register_token"}, {"token", token}, {"provisioner", provisioner}};
    if (!subject.empty()) req["sub"] = subject;
    Control(req);
    return token;
  }
  // A P-256 key and a request for subject; the key's file is returned.
  std::string Request(const std::string& subject, std::filesystem::path* key_file = nullptr) {
    auto key = dir_ / (subject + ".key");
    auto csr = dir_ / (subject + ".csr");
    Run("/usr/bin/openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" +
        subject + " -keyout " + key.string() + " -out " + csr.string());
    if (key_file) *key_file = key;
    return ReadFile(csr);
  }

 private:
  CADouble() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "klev-catest-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return;
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ / "klevpath");
    setenv("KLEVPATH", (dir_ / "klevpath").c_str(), 1);
    auto s = doubles::Suite::Start({.only = {"ca"}});
    if (s.ok()) suite_ = std::move(*s);
    std::atexit([] {
      auto& d = Get();
      d.suite_.reset();
      std::error_code ec;
      std::filesystem::remove_all(d.dir_, ec);
    });
  }
  std::unique_ptr<doubles::Suite> suite_;
  std::filesystem::path dir_;
  int tokens_ = 0;
};

}  // namespace klev::catest

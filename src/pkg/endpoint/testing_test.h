// Fixtures of the endpoint manager's tests: a temporary folder, commands
// of real peers (openssl, ssh-keygen, python3), attesters that answer
// without a TPM, and a logger whose JSON records the test reads.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/keyutil/keyutil.h"
#include "crypto/tpm/testing/process.h"
#include "internal/testenv/testenv.h"
#include "pkg/endpoint/endpoint.h"
#include "pkg/endpoint/sshagent.h"
#include "slog/json_handler.h"
#include "slog/writer.h"

namespace klev::endpoint::testing {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a test that must tell missing from
// empty has to check that the file exists. Binary mode keeps the bytes as they are.
inline std::string ReadText(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Replaces any earlier content. The parent folder must already exist, as the stream does not
// create it.
inline void WriteText(const fs::path& p, std::string_view s) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << s;
}

// Runs a command; the result's exit code and output.
inline tpmtest::ProcessResult Cmd(const std::vector<std::string>& argv,
                                  const std::map<std::string, std::string>& env = {}) {
  auto r = tpmtest::Run(argv, env);
  // A command that could not be run becomes exit code -1 with the reason in err, so a test that
  // checks for 0 and prints err shows why.
  if (!r.ok()) return {.exitCode = -1, .err = r.error().Message()};
  return *r;
}

// A fresh folder under the temporary directory, removed with the value.
class TempDir {
 public:
  TempDir() {
    // mkdtemp needs the six trailing X characters and overwrites them in place, hence a writable
    // string instead of a literal.
    std::string tmpl = (fs::temp_directory_path() / "endpoint-test-XXXXXX").string();
    char* p = mkdtemp(tmpl.data());
    // On failure path_ stays empty, and later paths built from it are relative.
    if (p) path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing, which
    // matters in a destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // Only joins the names; nothing is created on disk.
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  // Belongs to one object. A copy would also delete the folder when it ends, so pass a TempDir by
  // reference.
  fs::path path_;
};

using testenv::ScopedEnv;

// A logger whose records are JSON lines in a buffer.
struct CapturedLog {
  // Must stay declared before logger, whose initializer uses it, since members are initialized in
  // declaration order.
  std::shared_ptr<slog::BufferWriter> buffer = std::make_shared<slog::BufferWriter>();
  slog::Logger logger{
      slog::NewJSONHandler(buffer, {.level = slog::LevelerFor(slog::LevelDebug)})};

  // Parses the whole buffer again on each call, so records logged since the last call are
  // included. A line that is not valid JSON becomes a discarded value instead of an exception.
  std::vector<nlohmann::json> Records() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(buffer->String());
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
    return out;
  }
  // Matches the message exactly, not by part. The is_object test comes first because value()
  // throws on the discarded entries that Records can return.
  std::vector<nlohmann::json> WithMessage(const std::string& msg) const {
    std::vector<nlohmann::json> out;
    for (auto& r : Records())
      if (r.is_object() && r.value("msg", "") == msg) out.push_back(r);
    return out;
  }
};

// An attester of a kind that cannot attest endpoint keys (a cloud or
// machine-id identity).
class PlainAttester : public virtual attester::Attester {
 public:
  // Each attester gets its own new P-256 key, so two of them never share an identity.
  PlainAttester() : key_(*keyutil::GenerateSigner("EC", "P-256", 0)) {}
  keys::PublicKey Public() const override { return key_->Public(); }
  base::Result<keys::Bytes> Sign(std::span<const uint8_t> d, const keys::SignerOpts& o) override {
    return key_->Sign(d, o);
  }
  base::Error Close() override { return nullptr; }
  base::Result<x509::CertificateRequest> CreateCertificateRequest(
      const std::string& cn, const std::vector<std::string>& sans,
      const std::vector<options::EndpointOption>& opts) override {
    return attester::CreateCertificateRequest(cn, sans, key_, opts);
  }
  std::string PermanentIdentifier() const override { return "urn:ek:sha256:test"; }
  std::string URI() const override { return "machineid:id=test"; }

 protected:
  std::shared_ptr<keys::Signer> key_;
};

// A device attester whose endpoint keys live in memory: Resume answers the
// key registered for an endpoint id, or ErrNoResumableEndpointKey.
class MemoryEndpointAttester final : public PlainAttester, public attester::EndpointAttester {
 public:
  // The overrides call PlainAttester by its qualified name; an unqualified call would come
  // straight back here and never end.
  keys::PublicKey Public() const override { return PlainAttester::Public(); }
  base::Result<keys::Bytes> Sign(std::span<const uint8_t> d, const keys::SignerOpts& o) override {
    return PlainAttester::Sign(d, o);
  }
  base::Error Close() override { return nullptr; }
  base::Result<x509::CertificateRequest> CreateCertificateRequest(
      const std::string& cn, const std::vector<std::string>& sans,
      const std::vector<options::EndpointOption>& opts) override {
    return PlainAttester::CreateCertificateRequest(cn, sans, opts);
  }
  std::string PermanentIdentifier() const override { return PlainAttester::PermanentIdentifier(); }
  std::string URI() const override { return "tpmkms:"; }
  base::Result<std::string> Attest(const attester::Bytes&,
                                   const std::vector<options::EndpointOption>&) override {
    return base::New("no attestation here");
  }
  // An unknown id gives an empty signer, not an error.
  attester::EndpointSigner GetEndpointSigner(const std::string& id) override {
    auto it = keys_.find(id);
    if (it == keys_.end()) return {};
    return it->second;
  }
  base::Result<attester::EndpointSigner> ResumeEndpointCredential(
      const base::Context&, const std::string& id, const std::string&,
      const keys::PublicKey& pub) override {
    // A set resumeError wins over the lookup, so a test can make resuming fail even for a
    // registered id.
    if (resumeError) return resumeError;
    auto it = keys_.find(id);
    if (it == keys_.end()) return attester::ErrNoResumableEndpointKey;
    (void)pub;
    return it->second;
  }
  // Depends on the name alone: "web" gives "app-web-stable" whatever the second argument is.
  std::string StableEndpointKeyName(const std::string& name, const std::string&) override {
    return "app-" + name + "-stable";
  }

  // Registering an id again replaces its earlier key.
  void Register(const std::string& id, std::shared_ptr<keys::Signer> s, std::string name) {
    keys_[id] = {.signer = std::move(s), .key_name = std::move(name)};
  }
  base::Error resumeError;

 private:
  std::map<std::string, attester::EndpointSigner> keys_;
};

// Records what the built-in SSH agent would hold; refuses with refuse.
class RecordingAgent final : public SSHAgent {
 public:
  base::Error AddCertificate(const base::Context&, const sshutil::SSHCertificate& cert,
                             std::shared_ptr<keys::Signer> signer,
                             const std::string& service) override {
    // Tested before anything is recorded, so added holds just the accepted certificates, in order.
    if (refuse) return refuse;
    added.push_back({cert, std::move(signer), service});
    return nullptr;
  }
  // Reports success but leaves added unchanged, so Holds stays true after a removal.
  base::Error Remove(const sshutil::PublicKey&) override { return nullptr; }
  base::Error Remove(const sshutil::SSHCertificate&) override { return nullptr; }
  // Does not look at the certificate: once one has been added, the answer is true for any other
  // too.
  base::Result<bool> Holds(const sshutil::SSHCertificate&) override { return !added.empty(); }
  struct entry {
    sshutil::SSHCertificate cert;
    std::shared_ptr<keys::Signer> signer;
    std::string service;
  };
  std::vector<entry> added;
  base::Error refuse;
};

}  // namespace klev::endpoint::testing

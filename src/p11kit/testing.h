// Test helpers of the p11kit package: raw frames, an in-memory stream,
// keys and certificates, and a server that serves a fixed Handler on a
// UNIX socket for real PKCS#11 clients.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/net.h"
#include "crypto/x509/x509.h"
#include "p11kit/p11kit.h"
#include "p11kit/wire.h"

namespace klev::p11kit::testing {

// A stream that reads prepared bytes (then ends) and collects what is
// written, one entry per Write call.
class MemoryStream final : public Stream {
 public:
  explicit MemoryStream(Bytes input) : in_(std::move(input)) {}
  base::ReadResult Read(std::span<uint8_t> buffer) override;
  base::Error Write(std::span<const uint8_t> data) override;

  Bytes output() const;
  size_t writes() const { return writes_.size(); }

 private:
  Bytes in_;
  size_t pos_ = 0;
  std::vector<Bytes> writes_;
};

// Argument bytes, built in the order of a signature's letters.
class Args {
 public:
  Args& y(uint8_t v);
  Args& u32(uint32_t v);
  Args& u(uint64_t v);
  Args& raw(std::span<const uint8_t> v);
  Args& raw(std::string_view v);
  Args& ay(std::span<const uint8_t> v);  // marker 1, length, bytes
  Args& ay(std::string_view v);
  Args& aySize(uint32_t size);  // marker 0, size
  Bytes bytes() const { return b_; }

 private:
  Bytes b_;
};

// One request frame. sigLen overrides the signature's length field (to
// send FF FF FF FF).
Bytes Frame(uint32_t id, uint32_t call, std::string_view signature, const Bytes& args,
            const Bytes& options = {}, std::optional<uint32_t> sigLen = std::nullopt);

struct ParsedFrame {
  uint32_t id = 0;
  uint32_t optionsLen = 0;
  uint32_t call = 0;
  std::string signature;
  buffer args;
};
// The reply frames in a byte stream (after the version byte).
std::vector<ParsedFrame> ParseFrames(std::span<const uint8_t> data);

// The version byte 0 followed by the frames.
Bytes Connection(const std::vector<Bytes>& frames);

// Keys and certificates made in process.
base::Result<std::shared_ptr<keys::PrivateKey>> GenerateKey(std::string_view kind);  // "rsa2048", "P-256", …
base::Result<x509::Certificate> SelfSigned(keys::Signer& signer, std::string_view cn,
                                           bool subjectKeyId = true);

// Reads a PEM private key or certificate.
base::Result<std::shared_ptr<keys::PrivateKey>> ReadKeyPEM(const std::filesystem::path& path);
base::Result<x509::Certificate> ReadCertificatePEM(const std::filesystem::path& path);

// The certificate, public key and private key objects of one identity, with
// ids base|3, base|1 and base|2 and the label on all three.
base::Result<std::vector<Object>> IdentityObjects(uint64_t base, std::string_view label,
                                                  const x509::Certificate& leaf,
                                                  std::shared_ptr<keys::Signer> signer);

// Serves a Handler on a UNIX socket, one thread per connection, until Stop.
// Each connection's result is kept for the test to inspect.
class TestServer {
 public:
  explicit TestServer(Handler handler) : handler_(std::move(handler)) {}
  ~TestServer() { Stop(); }
  base::Error Start(const std::string& socketPath);
  void Stop();
  std::vector<base::Error> results();

 private:
  Handler handler_;
  base::ListenerPtr listener_;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<int> fds_;
  std::vector<base::Error> results_;
};

}  // namespace klev::p11kit::testing

/*
 * Builds the bytes a p11-kit client would send, takes replies apart, makes keys, certificates and
 * objects, and runs a Handler behind a Unix socket. Args encodes the fields of a call, Frame adds
 * the lengths around them, and Connection joins frames into input that a MemoryStream can feed to
 * a Handler without a socket. TestServer instead uses one accepting thread and one thread per
 * connection, which share the descriptor, thread and result lists under mu_. Its Stop has to end
 * those threads before the descriptors are closed.
 */
#include "p11kit/testing.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/format.h"
#include "base/context.h"

namespace klev::p11kit::testing {

base::ReadResult MemoryStream::Read(std::span<uint8_t> buffer) {
  if (pos_ >= in_.size()) return {0, base::ErrEOF};
  // Hands out at most what is left: with 10 bytes of input and a 4-byte buffer, reads give 4, 4
  // and 2, then ErrEOF.
  size_t n = std::min(buffer.size(), in_.size() - pos_);
  std::memcpy(buffer.data(), in_.data() + pos_, n);
  pos_ += n;
  return {n, {}};
}

base::Error MemoryStream::Write(std::span<const uint8_t> data) {
  // Each write stays a separate entry, which preserves the write boundaries; output() joins them.
  writes_.emplace_back(data.begin(), data.end());
  return {};
}

Bytes MemoryStream::output() const {
  Bytes out;
  for (const Bytes& w : writes_) out.insert(out.end(), w.begin(), w.end());
  return out;
}

Args& Args::y(uint8_t v) {
  b_.push_back(v);
  return *this;
}

Args& Args::u32(uint32_t v) {
  // Most significant byte first: 0x01020304 is appended as 01 02 03 04.
  for (int i = 3; i >= 0; --i) b_.push_back(uint8_t(v >> (8 * i)));
  return *this;
}

Args& Args::u(uint64_t v) {
  u32(uint32_t(v >> 32));
  return u32(uint32_t(v));
}

Args& Args::raw(std::span<const uint8_t> v) {
  b_.insert(b_.end(), v.begin(), v.end());
  return *this;
}

Args& Args::raw(std::string_view v) {
  return raw(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), v.size()));
}

Args& Args::ay(std::span<const uint8_t> v) {
  // A leading 1 says that the bytes follow their length: "abc" becomes 01, 00 00 00 03, 61 62 63.
  y(1);
  u32(static_cast<uint32_t>(v.size()));
  return raw(v);
}

Args& Args::ay(std::string_view v) {
  return ay(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), v.size()));
}

Args& Args::aySize(uint32_t size) {
  // A leading 0 says that only a size follows, with no bytes after it.
  y(0);
  return u32(size);
}

// The header holds the id, the options length and the body length; the body holds the call, the
// signature length, the signature and the arguments. With signature "u", 4 argument bytes and no
// options, the body is 4+4+1+4 = 13 bytes and the frame 25. Passing sigLen changes only the length
// written, not the signature bytes, so a frame can be made to disagree with itself.
Bytes Frame(uint32_t id, uint32_t call, std::string_view signature, const Bytes& args,
            const Bytes& options, std::optional<uint32_t> sigLen) {
  Args body;
  body.u32(call).u32(sigLen.value_or(static_cast<uint32_t>(signature.size())));
  body.raw(signature).raw(args);
  Bytes b = body.bytes();
  Args frame;
  frame.u32(id).u32(static_cast<uint32_t>(options.size())).u32(static_cast<uint32_t>(b.size()));
  frame.raw(options).raw(b);
  return frame.bytes();
}

// The data must start at a frame header, so a version byte in front has to be removed first. An
// incomplete frame at the end is dropped without an error.
std::vector<ParsedFrame> ParseFrames(std::span<const uint8_t> data) {
  std::vector<ParsedFrame> out;
  buffer b(Bytes(data.begin(), data.end()));
  while (b.remaining() >= 12) {
    ParsedFrame f;
    uint32_t bufLen = 0;
    b.uint32(f.id);
    b.uint32(f.optionsLen);
    b.uint32(bufLen);
    Bytes rest(b.rest().begin(), b.rest().end());
    if (rest.size() < f.optionsLen + bufLen) break;
    buffer msg(Bytes(rest.begin() + f.optionsLen, rest.begin() + f.optionsLen + bufLen));
    uint32_t sigLen = 0;
    msg.uint32(f.call);
    msg.uint32(sigLen);
    f.signature.assign(reinterpret_cast<const char*>(msg.rest().data()), sigLen);
    f.args = buffer(Bytes(msg.rest().begin() + sigLen, msg.rest().end()));
    out.push_back(std::move(f));
    // Continues with what follows this frame, so the next pass starts at a header again.
    b = buffer(Bytes(rest.begin() + f.optionsLen + bufLen, rest.end()));
  }
  return out;
}

Bytes Connection(const std::vector<Bytes>& frames) {
  // The single version byte, 0, precedes the first frame and is not repeated.
  Bytes out{0};
  for (const Bytes& f : frames) out.insert(out.end(), f.begin(), f.end());
  return out;
}

base::Result<std::shared_ptr<keys::PrivateKey>> GenerateKey(std::string_view kind) {
  EVP_PKEY* key = nullptr;
  // The bit count goes through a variadic call that reads a size_t, so a plain int literal would
  // have the wrong type.
  if (kind == "rsa2048") key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  else if (kind == "rsa2047") key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2047});
  else if (kind == "ed25519") key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  else key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", std::string(kind).c_str());
  if (!key) return base::Errorf("generating %s key: %s", kind, keys::OpenSSLError());
  return std::make_shared<keys::PrivateKey>(keys::EVPKeyPtr(key));
}

base::Result<x509::Certificate> SelfSigned(keys::Signer& signer, std::string_view cn,
                                           bool subjectKeyId) {
  x509::Certificate t;
  t.SerialNumber = x509::BigInt::FromInt64(0x1234567);
  t.Subject.CommonName = std::string(cn);
  t.NotBefore = x509::Time::FromCivil(2024, 3, 5, 10, 0, 0);
  t.NotAfter = x509::Time::FromCivil(2034, 3, 5, 10, 0, 0);
  if (subjectKeyId) t.SubjectKeyId = Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // The template serves as its own issuer, and the signer signs its own public key. Parsing the
  // result returns a certificate read from the encoding instead of the bare template.
  KLEV_ASSIGN_OR_RETURN(Bytes der, x509::CreateCertificate(t, t, signer.Public(), signer));
  return x509::ParseCertificate(der);
}

base::Result<std::shared_ptr<keys::PrivateKey>> ReadKeyPEM(const std::filesystem::path& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return base::Errorf("opening %s", path.string());
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!key) return base::Errorf("reading %s: %s", path.string(), keys::OpenSSLError());
  return std::make_shared<keys::PrivateKey>(keys::EVPKeyPtr(key));
}

base::Result<x509::Certificate> ReadCertificatePEM(const std::filesystem::path& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return base::Errorf("opening %s", path.string());
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!cert) return base::Errorf("reading %s: %s", path.string(), keys::OpenSSLError());
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the output itself, so it is copied and then released
  // with OPENSSL_free.
  int n = i2d_X509(cert, &der);
  X509_free(cert);
  if (n <= 0) return base::New("encoding certificate");
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return x509::ParseCertificate(out);
}

base::Result<std::vector<Object>> IdentityObjects(uint64_t base, std::string_view label,
                                                  const x509::Certificate& leaf,
                                                  std::shared_ptr<keys::Signer> signer) {
  KLEV_ASSIGN_OR_RETURN(Object cert, NewX509CertificateObject(leaf));
  KLEV_ASSIGN_OR_RETURN(Object pub, NewPublicKeyObject(signer->Public()));
  KLEV_ASSIGN_OR_RETURN(Object priv, NewPrivateKeyObject(signer));
  KLEV_TRY(priv.SetCertificate(leaf));
  // The low two bits tell the three objects apart, so base must leave them clear: 0x10 gives 0x13,
  // 0x11 and 0x12, while a base of 1 would give the certificate and the private key the same
  // handle, 3.
  cert.SetID(base | 3);
  pub.SetID(base | 1);
  priv.SetID(base | 2);
  for (Object* o : {&cert, &pub, &priv}) o->SetLabel(label);
  return std::vector<Object>{cert, pub, priv};
}

base::Error TestServer::Start(const std::string& socketPath) {
  // Listening starts before the thread does, so clients can connect as soon as Start returns.
  KLEV_ASSIGN_OR_RETURN(listener_, base::Listen(base::Background(), "unix", socketPath));
  acceptor_ = std::thread([this] {
    for (;;) {
      auto conn = listener_->Accept();
      if (!conn.ok()) return;
      std::lock_guard lock(mu_);
      // The descriptor now belongs to fds_, as FdStream does not own it; Stop closes it.
      int fd = conn->fd.Release();
      fds_.push_back(fd);
      conns_.emplace_back([this, fd] {
        FdStream stream(fd);
        base::Error err = handler_.Handle(stream);
        // Taken only after Handle returns, so connections are served in parallel and results are
        // in order of ending, not of acceptance.
        std::lock_guard lock(mu_);
        results_.push_back(err);
      });
    }
  });
  return {};
}

void TestServer::Stop() {
  if (!listener_) return;
  listener_->Close();
  // Once the acceptor has ended, fds_ and conns_ no longer grow and the loops below see every
  // connection.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    // Shutting down ends reads that are still waiting, without freeing descriptor numbers the
    // threads still use.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without holding mu_, because each thread needs it to record its result and would
  // otherwise never finish.
  for (std::thread& t : conns_) t.join();
  for (int fd : fds_) ::close(fd);
  fds_.clear();
  conns_.clear();
  listener_.reset();
}

std::vector<base::Error> TestServer::results() {
  std::lock_guard lock(mu_);
  return results_;
}

}  // namespace klev::p11kit::testing

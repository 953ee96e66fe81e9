/*
 * Converts between PEM text and typed objects: keys, certificates and certificate requests. On the
 * way in, Parse decodes one block, decrypts it if needed and picks a parser by the block type;
 * ParseKey and Read build on it. The certificate and request functions walk the blocks themselves
 * and also accept bare DER. On the way out, Serialize picks the block type from the object,
 * encrypts private keys when a password is supplied, and writes a file if a name is set. Errors
 * gain the file name as they pass up and keep their cause through %w.
 */
#include "crypto/pemutil/pemutil.h"

// GCC 12 reports a shared_ptr inside the large Object variant as maybe
// uninitialized when the variant is moved into a Result; it is not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <openssl/err.h>

#include "base/format.h"
#include "crypto/internal/utils/file/file.h"
#include "crypto/pemutil/keyder.h"

namespace klev::pemutil {

namespace internal {
base::Result<base::SecretBytes> DecryptLegacyPEMBlock(const Block& b,
                                                      std::span<const uint8_t> password);
}

namespace {

// True for empty text as well, so a block that ends the input passes.
bool OnlySpace(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') return false;
  return true;
}

// The parsers of the block types, on the block's (decrypted) bytes.
base::Result<Object> ParseBlock(const std::string& type, std::span<const uint8_t> der) {
  if (type == "PUBLIC KEY") return internal::ParsePKIXPublicKey(der);
  if (type == "CERTIFICATE") {
    KLEV_ASSIGN_OR_RETURN(auto c, x509::ParseCertificate(der));
    return Object(std::move(c));
  }
  // An encrypted block arrives here already decrypted but under its old type, since Parse replaces
  // only the bytes. Both names therefore hold plain PKCS #8.
  if (type == "PRIVATE KEY" || type == "ENCRYPTED PRIVATE KEY") {
    KLEV_ASSIGN_OR_RETURN(auto k, internal::ParsePKCS8PrivateKey(der));
    return Object(std::move(k));
  }
  if (type == "EC PRIVATE KEY") {
    KLEV_ASSIGN_OR_RETURN(auto k, internal::ParseECPrivateKey(der));
    return Object(std::move(k));
  }
  if (type == "RSA PRIVATE KEY") {
    KLEV_ASSIGN_OR_RETURN(auto k, internal::ParsePKCS1PrivateKey(der));
    return Object(std::move(k));
  }
  if (type == "CERTIFICATE REQUEST" || type == "NEW CERTIFICATE REQUEST") {
    KLEV_ASSIGN_OR_RETURN(auto r, x509::ParseCertificateRequest(der));
    return Object(std::move(r));
  }
  // Parse checks the type against kKnown first, so a type added there needs a branch here too, or
  // it ends in this error.
  return base::New("unexpected block type");
}

}  // namespace

std::string String(PEMType t) {
  switch (t) {
    case PEMType::kCertificate:
      return "certificate";
    case PEMType::kCertificateRequest:
      return "certificate request";
    case PEMType::kUndefined:
      break;
  }
  return "undefined";
}

std::string InvalidPEMError::Message() const {
  // A ready message wins over a wrapped error, and that wins over the text made from the type.
  if (!message_.empty()) return message_;
  if (err_) return "error decoding PEM data: " + err_.Message();
  if (type_ == PEMType::kUndefined) return "does not contain valid PEM encoded data";
  return "does not contain a valid PEM encoded " + String(type_);
}

std::vector<base::Error> InvalidPEMError::Unwrap() const {
  // Only a wrapped error can be found through the chain. The DER failures below put their cause
  // into the message text and pass nullptr, so they have nothing to unwrap.
  if (err_) return {err_};
  return {};
}

base::Result<Object> Parse(std::string_view data, const Options& opts) {
  Context ctx;
  // "PEM" stands in for the name in messages until an option sets one, as in "error decoding PEM:
  // ...".
  ctx.filename = "PEM";
  ctx.perm = 0600;
  KLEV_TRY(Apply(ctx, opts));

  auto [block, rest] = Decode(data);
  if (!block) return base::Errorf("error decoding %s: not a valid PEM encoded block", ctx.filename);
  // Text before the block is skipped by Decode, but after it nothing except white space may
  // follow, unless the caller asked for the first block.
  if (!ctx.first_block && !OnlySpace(rest))
    return base::Errorf("error decoding %s: contains more than one PEM encoded block",
                        ctx.filename);

  // Encryption shows in two ways: legacy PEM says so in a header and keeps its type, PKCS #8 says
  // so in the type.
  auto proc = block->headers.find("Proc-Type");
  bool encrypted = (proc != block->headers.end() && proc->second == "4,ENCRYPTED") ||
                   block->type == "ENCRYPTED PRIVATE KEY";
  if (encrypted) {
    // Asked for only once the block is known to be encrypted, so a clear key never triggers the
    // prompter.
    KLEV_ASSIGN_OR_RETURN(auto password, PasswordForDecryption(ctx));
    auto plain = DecryptPEMBlock(*block, password.span());
    if (!plain.ok()) return base::Errorf("error decrypting %s: %w", ctx.filename, plain.error());
    block->bytes = std::move(*plain);
  }

  const std::string& type = block->type;
  if (type == "OPENSSH PRIVATE KEY") {
    // Gets the whole text and the options, not the decoded block, because this parser does its own
    // decoding and password handling. That is why no password is fetched here.
    auto k = ParseOpenSSHPrivateKey(data, opts);
    if (!k.ok()) return base::Errorf("error parsing %s: %w", ctx.filename, k.error());
    return Object(std::move(*k));
  }
  if (type == "ENCRYPTED COSIGN PRIVATE KEY") {
    // This type is not covered by the encrypted test above, so the password is fetched here.
    KLEV_ASSIGN_OR_RETURN(auto password, PasswordForDecryption(ctx));
    auto k = ParseCosignPrivateKey(block->bytes.span(), password.span());
    if (!k.ok()) return base::Errorf("error parsing %s: %w", ctx.filename, k.error());
    return Object(std::move(*k));
  }
  if (type == "NEBULA X25519 PUBLIC KEY" || type == "NEBULA X25519 PRIVATE KEY") {
    // The size must be checked first: the results of FromBytes below are dereferenced without a
    // test.
    if (block->bytes.size() != x25519::kKeySize)
      return base::Errorf("error parsing %s: key is not 32 bytes", ctx.filename);
    if (type == "NEBULA X25519 PUBLIC KEY")
      return Object(*x25519::PublicKey::FromBytes(block->bytes.span()));
    return Object(std::shared_ptr<keys::Signer>(
        std::make_shared<x25519::PrivateKey>(*x25519::PrivateKey::FromBytes(block->bytes.span()))));
  }
  static const char* const kKnown[] = {
      "PUBLIC KEY",     "CERTIFICATE",     "PRIVATE KEY",         "ENCRYPTED PRIVATE KEY",
      "EC PRIVATE KEY", "RSA PRIVATE KEY", "CERTIFICATE REQUEST", "NEW CERTIFICATE REQUEST"};
  bool known = false;
  // Checked before parsing so that an unknown type is named in the error.
  for (const char* k : kKnown) known = known || type == k;
  if (!known)
    return base::Errorf("error decoding %s: contains an unexpected header '%s'", ctx.filename,
                        type);
  auto obj = ParseBlock(type, block->bytes.span());
  if (!obj.ok()) return base::Errorf("error parsing %s: %w", ctx.filename, obj.error());
  return obj;
}

base::Result<keyutil::Key> ParseKey(std::string_view data, const Options& opts) {
  KLEV_ASSIGN_OR_RETURN(Object obj, Parse(data, opts));
  return std::visit(
      [](auto& v) -> base::Result<keyutil::Key> {
        using T = std::decay_t<decltype(v)>;
        // Certificates and requests go to ExtractKey as they are; the other alternatives are first
        // wrapped in the keyutil::Key variant. The branch must be "if constexpr", since a
        // certificate need not convert to a Key.
        if constexpr (std::is_same_v<T, Certificate> || std::is_same_v<T, CertificateRequest>) {
          return keyutil::ExtractKey(v);
        } else {
          return keyutil::ExtractKey(keyutil::Key(v));
        }
      },
      obj);
}

base::Result<Object> Read(const std::string& filename, const Options& opts) {
  KLEV_ASSIGN_OR_RETURN(std::string data, file::ReadFile(filename));
  Options all = opts;
  // Added last, so messages name the file that was read even if the caller's options set another
  // name.
  all.push_back(WithFilename(filename));
  auto r = Parse(data, all);
  // The text may hold a private key, so it is wiped on success and on failure alike, before r is
  // returned.
  base::WipeMemory(data.data(), data.size());
  return r;
}

base::Result<std::vector<Certificate>> ParseCertificateBundle(std::string_view data) {
  std::vector<Certificate> certs;
  // Without a begin marker the whole input is taken as one DER certificate.
  if (data.find("-----BEGIN ") == std::string_view::npos) {
    auto c = x509::ParseCertificate(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    if (!c.ok())
      return base::MakeError<InvalidPEMError>(
          PEMType::kCertificate, "",
          base::Sprintf("error parsing certificate as DER format: %v", c.error()), nullptr);
    certs.push_back(std::move(*c));
    return certs;
  }
  std::string_view rest = data;
  while (!rest.empty()) {
    auto [block, next] = Decode(rest);
    // Decode returns its input unchanged when it finds nothing, so going on would loop forever.
    if (!block) break;
    rest = next;
    // Other blocks are passed over: a file with a key and two certificates gives two. A
    // certificate block that does not parse, however, fails the whole bundle.
    if (block->type != "CERTIFICATE" || !block->headers.empty()) continue;
    auto c = x509::ParseCertificate(block->bytes.span());
    if (!c.ok()) return base::MakeError<InvalidPEMError>(PEMType::kCertificate, "", "", c.error());
    certs.push_back(std::move(*c));
  }
  // There was a begin marker but no certificate block, so success always means at least one
  // certificate.
  if (certs.empty())
    return base::MakeError<InvalidPEMError>(PEMType::kCertificate, "", "", nullptr);
  return certs;
}

base::Result<std::vector<Certificate>> ReadCertificateBundle(const std::string& filename) {
  KLEV_ASSIGN_OR_RETURN(std::string data, file::ReadFile(filename));
  auto r = ParseCertificateBundle(data);
  if (!r.ok()) return base::Errorf("error parsing %s: %w", filename, r.error());
  return r;
}

base::Result<Certificate> ReadCertificate(const std::string& filename, const Options& opts) {
  Context ctx;
  ctx.filename = filename;
  ctx.perm = 0600;
  KLEV_TRY(Apply(ctx, opts));
  KLEV_ASSIGN_OR_RETURN(auto certs, ReadCertificateBundle(filename));
  // front() is valid because a successful bundle is never empty.
  if (certs.size() == 1 || ctx.first_block) return std::move(certs.front());
  return base::Errorf("error decoding %s: contains more than one PEM encoded block", ctx.filename);
}

base::Result<CertificateRequest> ParseCertificateRequest(std::string_view data) {
  std::string_view rest = data;
  if (data.find("-----BEGIN ") != std::string_view::npos) {
    while (!rest.empty()) {
      auto [block, next] = Decode(rest);
      if (!block) break;
      rest = next;
      std::string_view t = block->type;
      static constexpr std::string_view kSuffix = "CERTIFICATE REQUEST";
      // Comparing the end of the type accepts both "CERTIFICATE REQUEST" and "NEW CERTIFICATE
      // REQUEST".
      if (t.size() < kSuffix.size() || t.substr(t.size() - kSuffix.size()) != kSuffix) continue;
      auto r = x509::ParseCertificateRequest(block->bytes.span());
      if (!r.ok())
        return base::MakeError<InvalidPEMError>(PEMType::kCertificateRequest, "", "", r.error());
      // The first request ends the search; whatever follows it is not looked at.
      return r;
    }
  }
  // Reached with the whole input when it has no begin marker, and otherwise with what was left
  // when the loop ended.
  auto r = x509::ParseCertificateRequest(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(rest.data()), rest.size()));
  if (!r.ok())
    return base::MakeError<InvalidPEMError>(
        PEMType::kCertificateRequest, "",
        base::Sprintf("error parsing certificate request as DER format: %v", r.error()), nullptr);
  return r;
}

base::Result<CertificateRequest> ReadCertificateRequest(const std::string& filename) {
  KLEV_ASSIGN_OR_RETURN(std::string data, file::ReadFile(filename));
  auto r = ParseCertificateRequest(data);
  if (!r.ok()) return base::Errorf("error parsing %s: %w", filename, r.error());
  return r;
}

namespace {

base::Error Unsupported(const std::type_info& t) {
  return base::Errorf("cannot serialize type '%s'", keyutil::TypeName(t));
}

// The clear block of a private key, with the PKCS #8 flag as it ends up.
base::Result<Block> PrivateBlock(const keys::PrivateKey& key, bool& pkcs8) {
  EVP_PKEY* k = key.get();
  Block b;
  switch (key.Type()) {
    case keys::KeyType::kEd25519:
      // Ed25519 has no older format of its own, so the flag is forced on. Serialize reads it back
      // to choose the matching encryption.
      pkcs8 = true;
      break;
    case keys::KeyType::kRSA:
    case keys::KeyType::kECDSA:
      break;
    default:
      return Unsupported(typeid(key));
  }
  if (pkcs8) {
    KLEV_ASSIGN_OR_RETURN(b.bytes, internal::MarshalPKCS8PrivateKey(k));
    b.type = "PRIVATE KEY";
  } else if (key.Type() == keys::KeyType::kRSA) {
    KLEV_ASSIGN_OR_RETURN(b.bytes, internal::MarshalPKCS1PrivateKey(k));
    b.type = "RSA PRIVATE KEY";
  } else {
    auto der = internal::MarshalECPrivateKey(k);
    if (!der.ok()) return base::Errorf("failed to marshal private key: %w", der.error());
    b.bytes = std::move(*der);
    b.type = "EC PRIVATE KEY";
  }
  return b;
}

}  // namespace

// Takes one of four paths by the kind of object, then shares the file writing at the end. Private
// keys are the only kind that is encrypted.
base::Result<Block> Serialize(const Object& in, const Options& opts) {
  Context ctx;
  KLEV_TRY(Apply(ctx, opts));

  Block b;
  if (auto* s = std::get_if<std::shared_ptr<keys::Signer>>(&in)) {
    // The cast gives null for a null pointer as well as for a signer of another class, so the two
    // are told apart below before the signer is dereferenced.
    auto* key = dynamic_cast<const keys::PrivateKey*>(s->get());
    if (!key) {
      if (!*s) return base::New("cannot serialize a null key");
      const keys::Signer& signer = **s;
      return Unsupported(typeid(signer));
    }
    // Returns early with the caller's options, which leaves encryption and file writing to that
    // function.
    if (ctx.openssh && !ctx.pkcs8) return SerializeOpenSSHPrivateKey(*s, opts);
    bool pkcs8 = ctx.pkcs8;
    KLEV_ASSIGN_OR_RETURN(b, PrivateBlock(*key, pkcs8));
    KLEV_ASSIGN_OR_RETURN(auto password, PasswordForEncryption(ctx));
    // Tests the flag, not whether the password is empty, so an empty answer from the prompter
    // never leads to a clear key.
    if (password.set) {
      // PKCS #8 replaces the block with an encrypted one of its own; the older formats keep their
      // type and use legacy PEM encryption.
      if (pkcs8) {
        KLEV_ASSIGN_OR_RETURN(b,
                              EncryptPKCS8PrivateKey({}, b.bytes.span(), password.password.span(),
                                                     PEMCipher::kAES256));
      } else {
        auto enc = EncryptPEMBlock({}, b.type, b.bytes.span(), password.password.span(),
                                   PEMCipher::kAES256);
        if (!enc.ok()) return base::Errorf("failed to serialize to PEM: %w", enc.error());
        b = std::move(*enc);
      }
    }
  } else if (auto* pub = std::get_if<keys::PublicKey>(&in)) {
    switch (pub->Type()) {
      case keys::KeyType::kRSA:
      case keys::KeyType::kECDSA:
      case keys::KeyType::kEd25519:
        break;
      default:
        return Unsupported(typeid(*pub));
    }
    KLEV_ASSIGN_OR_RETURN(auto der, pub->MarshalPKIX());
    b.type = "PUBLIC KEY";
    b.bytes = base::SecretBytes(std::span<const uint8_t>(der));
  } else if (auto* cert = std::get_if<Certificate>(&in)) {
    b.type = "CERTIFICATE";
    // The raw bytes are written as they were parsed. Encoding the certificate anew could change
    // bytes that its signature covers.
    b.bytes = base::SecretBytes(std::span<const uint8_t>(cert->Raw));
  } else if (auto* req = std::get_if<CertificateRequest>(&in)) {
    b.type = "CERTIFICATE REQUEST";
    b.bytes = base::SecretBytes(std::span<const uint8_t>(req->Raw));
  } else {
    return std::visit([](const auto& v) { return Unsupported(typeid(v)); }, in);
  }

  // The mode starts at 0 here, so it comes from the options: WithFilename alone gives 0600, ToFile
  // the mode it was passed.
  if (!ctx.filename.empty()) {
    std::string text = Encode(b);
    base::Error err = WriteFile(ctx.filename, text, ctx.perm);
    base::WipeMemory(text.data(), text.size());
    // The error is returned only now so that the text is wiped even when the write fails.
    KLEV_TRY(err);
  }
  return b;
}

}  // namespace klev::pemutil

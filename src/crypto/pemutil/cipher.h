// Block ciphers of the PKCS #8 and legacy PEM encryptions, and raw cipher
// runs on OpenSSL.
#pragma once

#include <openssl/evp.h>

#include <string_view>

#include "base/result.h"
#include "base/secret.h"
#include "crypto/pemutil/pemutil.h"

namespace klev::pemutil::internal {

struct CipherInfo {
  PEMCipher id;
  const char* name;  // also the OpenSSL name
  size_t key_len;
  size_t block_len;
  const char* oid;
};

const CipherInfo* CipherByID(PEMCipher id);
const CipherInfo* CipherByName(std::string_view name);
const CipherInfo* CipherByOID(std::string_view oid);

// An OpenSSL cipher by name; single DES comes from the legacy provider,
// loaded into a library context of this package alone.
const EVP_CIPHER* FetchCipher(const char* name);

// Runs the cipher over data without padding (data must be whole blocks for
// CBC).
base::Result<base::SecretBytes> Crypt(const EVP_CIPHER* cipher, bool encrypt,
                                      std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                      std::span<const uint8_t> data);

// Adds n bytes of value n, n = block - len % block.
base::SecretBytes Pad(std::span<const uint8_t> data, size_t block);
// Checks and removes that padding; ErrIncorrectPassword when it is wrong.
base::Error Unpad(base::SecretBytes& data, size_t block);

}  // namespace klev::pemutil::internal

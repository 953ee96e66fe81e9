// bcrypt_pbkdf, the key derivation of encrypted OpenSSH private keys: PBKDF2
// in spirit, with a bcrypt hash over SHA-512 digests as its round function.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/result.h"
#include "base/secret.h"

namespace klev::bcrypt_pbkdf {

// Derives key_len bytes (at most 1024) from password and salt with the
// given number of rounds (at least 1).
base::Result<base::SecretBytes> Key(std::span<const uint8_t> password,
                                    std::span<const uint8_t> salt, int rounds, size_t key_len);

// Blowfish as the bcrypt hash uses it; exposed for tests.
class Blowfish {
 public:
  // The initial state (the digits of pi).
  Blowfish();
  ~Blowfish();
  Blowfish(const Blowfish&) = delete;
  Blowfish& operator=(const Blowfish&) = delete;

  // The standard key schedule (a plain Blowfish key).
  void SetKey(std::span<const uint8_t> key);
  // The expensive schedule: key into P, then P and S re-encrypted under a
  // stream of salt words.
  void ExpandState(std::span<const uint8_t> data, std::span<const uint8_t> key);
  // The same without salt.
  void Expand0State(std::span<const uint8_t> key);
  void Encipher(uint32_t& l, uint32_t& r) const;

 private:
  uint32_t F(uint32_t x) const;
  std::array<uint32_t, 18> p_;
  std::array<std::array<uint32_t, 256>, 4> s_;
};

}  // namespace klev::bcrypt_pbkdf

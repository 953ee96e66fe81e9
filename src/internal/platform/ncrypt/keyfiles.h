// What the providers that keep keys as files share: the texts and numbers
// of property values, unique names, each provider's key folder of a scope,
// exclusive writes of key files, and the public-key blobs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/net.h"
#include "base/secret.h"
#include "crypto/keys/keys.h"
#include "internal/platform/ncrypt/ncrypt.h"

namespace klev::ncrypt::keyfiles {

using Bytes = std::vector<uint8_t>;

// UTF-16LE with its terminator.
Bytes Text(std::u16string_view s);
Bytes U32(uint32_t v);
void PutU32(Bytes& out, uint32_t v);

// The first 32 hex digits of the SHA-256 of the container name in
// UTF-16LE: a file name that no container name can steer.
std::string UniqueName(std::u16string_view container);
bool IsUniqueName(std::u16string_view name);

SECURITY_STATUS StatusForErrno(int errnum);

// The folder a scope's key folders live in: ProgramData for the machine's,
// LocalAppData for the process's user.
SECURITY_STATUS ScopeRoot(bool machine, std::filesystem::path& root);

// The provider's folder of a scope, <scope root>/kestrilon-platform/keys/
// <provider>/, each element below the root opened without following links;
// with create, missing folders are made (0700 below the platform folder).
SECURITY_STATUS OpenFolder(std::u16string_view provider, bool machine, bool create,
                           base::UniqueFd& out);

// A whole file of at most max bytes, opened without following links;
// NTE_BAD_KEYSET when it is missing or longer.
SECURITY_STATUS ReadFile(int dir, const std::string& file, size_t max, base::SecretBytes& out,
                         size_t& size);

// Writes a file exclusively: a temporary file (0600), synced, then renamed
// into place only when the name is free (NTE_EXISTS otherwise).
SECURITY_STATUS WriteFile(int dir, const std::string& file, std::span<const uint8_t> data);

// The names in the open folder dir ("." and ".." left out), in the order the
// system lists them; none when it cannot be read.
std::vector<std::string> EntryNames(int dir);

// Removes a key file and syncs the folder.
SECURITY_STATUS RemoveFile(int dir, const std::string& file);

// The names of the folder's files "<unique name><extension>", sorted.
std::vector<std::string> ListKeyFiles(int dir, std::string_view extension);

// "RSAPUBLICBLOB" of an RSA key, "ECCPUBLICBLOB" (with the curve's magic)
// of an ECDSA key; NTE_NOT_SUPPORTED for another blob type.
SECURITY_STATUS PublicBlob(const keys::PublicKey& key, std::u16string_view blob_type, Bytes& blob);

}  // namespace klev::ncrypt::keyfiles

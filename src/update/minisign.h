#pragma once
// Checking of detached minisign signatures (Ed25519), the format in which
// releases are signed. Both the prehashed form ("ED", BLAKE2b-512 of the file
// is signed) and the legacy form ("Ed", the file itself is signed) verify.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"

namespace cutledger {

/// A minisign public key: the key id that signatures name and the Ed25519 key.
struct MinisignKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> key{};
};

/// Reads a public key from its base64 text (the second line of a minisign
/// .pub file; a whole .pub file with its comment line is accepted as well).
Result<MinisignKey> ParseMinisignKey(std::string_view text);

/// Checks `data` against the text of a .minisig file made with `key`: the
/// signature over the data and the global signature over the signature and its
/// trusted comment. Returns the trusted comment (without its "trusted comment: "
/// label) when both verify.
Result<std::string> VerifyMinisign(const MinisignKey& key, std::string_view data,
                                   std::string_view signatureFile);

}  // namespace cutledger

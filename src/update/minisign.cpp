/*
 * Checks detached minisign signatures with libsodium. ParseMinisignKey turns base64 public key
 * text into a key id and an Ed25519 key. VerifyMinisign checks a signature file of at least four
 * lines against the data and that key. Both first call initSodium. Verification decodes the
 * signature line into a two-byte algorithm, a key id and a 64-byte signature, and refuses an id
 * that differs from the key's. It then checks the data itself ("Ed") or its BLAKE2b hash ("ED"),
 * checks the global signature over signature plus trusted comment, and returns that comment.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "text.h"

namespace cutledger {
namespace {

// What surrounds the lines of key and signature files.
constexpr std::string_view kLineSpace = " \t\r\n";
constexpr std::string_view kUntrustedLabel = "untrusted comment: ";
constexpr std::string_view kTrustedLabel = "trusted comment: ";

// The static runs sodium_init once per process; a failed start is remembered, so every later call
// fails the same way.
Result<void> initSodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) return Fail("cannot initialise libsodium");
  return {};
}

// Decodes standard base64 that must yield exactly `size` bytes.
Result<std::vector<std::uint8_t>> decodeBase64(std::string_view text, std::size_t size,
                                               std::string_view what) {
  // The buffer has room for three bytes more than expected, yet any decoded length other than
  // `size` is still refused below.
  std::vector<std::uint8_t> out(size + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // No characters are ignored and `end` must reach the end of the text, so spaces or trailing junk
  // fail and callers trim first; 42 key bytes are 56 base64 characters, the 74 signature bytes
  // 100.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || len != size) {
    return Fail("{} is not valid base64 of {} bytes", what, size);
  }
  out.resize(size);
  return out;
}

// A key id as minisign prints it: the eight bytes read as a little-endian number.
std::string keyIdText(const std::array<std::uint8_t, 8>& id) {
  // Example: id bytes 01 02 03 04 05 06 07 08 print as "0807060504030201".
  std::string s;
  for (auto it = id.rbegin(); it != id.rend(); ++it) s += fmt::format("{:02X}", *it);
  return s;
}

// Splits a signature file into its lines, without line ends.
std::vector<std::string_view> lines(std::string_view text) {
  // Empty lines in the middle are kept so the line indices stay fixed; "a\r\nb\n" gives ["a",
  // "b"], with no empty line after the last newline.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool verifyEd25519(const std::uint8_t* sig, const std::uint8_t* msg, std::size_t len,
                   const MinisignKey& key) {
  return crypto_sign_verify_detached(sig, msg, len, key.key.data()) == 0;
}

}  // namespace

Result<MinisignKey> ParseMinisignKey(std::string_view text) {
  if (auto ok = initSodium(); !ok) return std::unexpected(ok.error());
  text = TrimSpace(text, kLineSpace);
  // A whole .pub file: the key is its last line.
  if (auto nl = text.rfind('\n'); nl != std::string_view::npos)
    text = TrimSpace(text.substr(nl + 1), kLineSpace);
  // 42 bytes: the algorithm "Ed", an 8-byte key id at offset 2 and the 32-byte key at offset 10.
  auto raw = decodeBase64(text, 2 + 8 + 32, "public key");
  if (!raw) return std::unexpected(raw.error());
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd')
    return Fail("public key is not an Ed25519 minisign key");
  MinisignKey key;
  std::memcpy(key.id.data(), raw->data() + 2, key.id.size());
  std::memcpy(key.key.data(), raw->data() + 10, key.key.size());
  return key;
}

Result<std::string> VerifyMinisign(const MinisignKey& key, std::string_view data,
                                   std::string_view signatureFile) {
  if (auto ok = initSodium(); !ok) return std::unexpected(ok.error());
  auto ls = lines(signatureFile);
  // Lines after the fourth are ignored.
  if (ls.size() < 4 || !ls[0].starts_with(kUntrustedLabel) || !ls[2].starts_with(kTrustedLabel)) {
    return Fail("signature file is not in minisign format");
  }
  // 74 bytes: the two-byte algorithm, the 8-byte key id, then the 64-byte Ed25519 signature at
  // offset 10.
  auto sig = decodeBase64(TrimSpace(ls[1], kLineSpace), 2 + 8 + 64, "signature");
  if (!sig) return std::unexpected(sig.error());
  auto global = decodeBase64(TrimSpace(ls[3], kLineSpace), 64, "global signature");
  if (!global) return std::unexpected(global.error());

  const std::string_view alg(reinterpret_cast<const char*>(sig->data()), 2);
  std::array<std::uint8_t, 8> id;
  std::memcpy(id.data(), sig->data() + 2, id.size());
  const std::uint8_t* signature = sig->data() + 10;
  // A different id is refused before any cryptography, and both ids are named so the wrong key is
  // easy to spot.
  if (id != key.id) {
    return Fail("signature was made with key {}, not with the trusted key {}", keyIdText(id),
                keyIdText(key.id));
  }

  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  bool good = false;
  // "ED" signs the unkeyed 64-byte BLAKE2b hash of the data, so the hash is computed here and
  // verified instead of the data.
  if (alg == "ED") {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash;
    crypto_generichash(hash.data(), hash.size(), bytes, data.size(), nullptr, 0);
    good = verifyEd25519(signature, hash.data(), hash.size(), key);
  } else if (alg == "Ed") {
    good = verifyEd25519(signature, bytes, data.size(), key);
  } else {
    return Fail("unsupported signature algorithm \"{}\"", alg);
  }
  if (!good) return Fail("signature does not match the file");

  // The global signature covers the signature and the trusted comment, so the
  // comment cannot be swapped for another one.
  const std::string_view comment = ls[2].substr(kTrustedLabel.size());
  // The global signature's message is the 64 signature bytes followed by the comment without its
  // label.
  std::vector<std::uint8_t> signed_comment(signature, signature + 64);
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (!verifyEd25519(global->data(), signed_comment.data(), signed_comment.size(), key)) {
    return Fail("trusted comment signature does not match");
  }
  return std::string(comment);
}

}  // namespace cutledger

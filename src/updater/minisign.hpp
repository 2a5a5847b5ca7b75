// Signatures in the minisign format: Ed25519 over the file itself ("Ed") or over its BLAKE2b-512
// hash ("ED"), each with a global signature over the signature and its trusted comment. A
// signature verifies only when both hold and its key id is the public key's.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace nusk::updater {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The key of a minisign public-key file: its text (an "untrusted comment:" line and the key
// line), or the Base64 of that text, as the updater's settings carry it.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);

// The key id as minisign prints it (16 upper-case hexadecimal digits).
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

// Checks `signature` (the text of a minisign signature file, or the Base64 of that text, as an
// update manifest carries it) over `data` against `key`; gives the trusted comment it signs (the
// text after "trusted comment: "). The error says what failed: the form, another key id, or the
// signature itself.
std::expected<std::string, std::string> verify(const PublicKey& key, std::string_view signature,
                                               std::string_view data);

}  // namespace nusk::updater

/*
 * Reads minisign public keys and checks signature files against them. Both kinds of file take the
 * same path: a size limit, optional Base64 around the whole text, a split into lines, then Base64
 * decoding of the lines that hold binary data. Verification makes two signature checks with the
 * same key, one over the data and one over the trusted comment, and returns the comment only after
 * both succeed. A caller can then rely on what the comment says about the file.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "common/base64.hpp"
#include "common/sodium_init.hpp"

namespace nusk::updater {

namespace {

// Fixed by the format: the two-byte algorithm tags and the sizes of the decoded lines.
constexpr std::string_view PLAIN_TAG = "Ed";
// Differs from the plain tag only in the case of its second letter, so tags must be compared
// exactly. It marks a signature made over a hash of the data.
constexpr std::string_view HASHED_TAG = "ED";
// Tag, key id and key, 42 bytes in all. A signature line has the same first two parts and then 64
// bytes of signature.
constexpr std::size_t KEY_LINE_BYTES = 2 + 8 + 32;
constexpr std::size_t SIGNATURE_LINE_BYTES = 2 + 8 + 64;
constexpr std::string_view UNTRUSTED = "untrusted comment:";
// Ends with a space, unlike the other prefix, because the signed text begins after that space.
constexpr std::string_view TRUSTED = "trusted comment: ";
// A signature or key file is a few hundred bytes; anything far larger is not one.
constexpr std::size_t MAX_FILE_TEXT = 64 * 1024;

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    // Without this, files with CRLF line ends would carry a "\r" into Base64 decoding and into the
    // signed comment.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The file's text: as given when it starts with its comment line, else decoded from Base64.
std::expected<std::string, std::string> file_text(std::string_view text, std::string_view what) {
  // Checked before decoding, so oversized input costs no further work.
  if (text.size() > MAX_FILE_TEXT) return std::unexpected(std::string(what) + " is too long");
  if (text.starts_with(UNTRUSTED)) return std::string(text);
  auto decoded = base64_decode(text);
  if (!decoded || !decoded->starts_with(UNTRUSTED)) {
    return std::unexpected(std::string(what) + " is not in the minisign format");
  }
  return std::move(*decoded);
}

}  // namespace

std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  // minisign prints the id as a little-endian 64-bit number.
  std::string out;
  // Two hexadecimal digits and the terminating zero.
  char digits[3];
  // Runs from the last byte to the first; the test comes before the decrement, so the unsigned
  // index ends cleanly at 0. An id stored as 01 followed by seven zero bytes prints as
  // 0000000000000001.
  for (std::size_t i = key_id.size(); i-- > 0;) {
    std::snprintf(digits, sizeof digits, "%02X", key_id[i]);
    out += digits;
  }
  return out;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
  auto file = file_text(text, "The update public key");
  if (!file) return std::unexpected(file.error());
  const auto lines = lines_of(*file);
  if (lines.size() < 2) return std::unexpected("The update public key has no key line");
  auto raw = base64_decode(lines[1]);
  // The key line carries the plain tag even when the key's signatures use the hashed one.
  if (!raw || raw->size() != KEY_LINE_BYTES || !raw->starts_with(PLAIN_TAG)) {
    return std::unexpected("The update public key is not an Ed25519 minisign key");
  }
  PublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<std::string, std::string> verify(const PublicKey& key, std::string_view signature,
                                               std::string_view data) {
  ensure_sodium();
  auto file = file_text(signature, "The update's signature");
  if (!file) return std::unexpected(file.error());
  const auto lines = lines_of(*file);
  // The lines are the untrusted comment, the signature, the trusted comment and the signature over
  // that comment. Lines after the fourth are ignored.
  if (lines.size() < 4 || !lines[2].starts_with(TRUSTED)) {
    return std::unexpected("The update's signature is not in the minisign format");
  }
  auto raw = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  if (!raw || raw->size() != SIGNATURE_LINE_BYTES || !global ||
      global->size() != crypto_sign_BYTES) {
    return std::unexpected("The update's signature is not in the minisign format");
  }
  const std::string_view tag(raw->data(), 2);
  if (tag != PLAIN_TAG && tag != HASHED_TAG) {
    return std::unexpected("The update's signature uses an unknown algorithm");
  }
  std::array<std::uint8_t, 8> key_id;
  std::copy_n(raw->begin() + 2, 8, key_id.begin());
  // Compared first so that a wrong key gets its own message. A matching id proves nothing by
  // itself; the checks below decide.
  if (key_id != key.key_id) {
    return std::unexpected("The update is signed with another key (key id " + key_id_text(key_id) +
                           ", expected " + key_id_text(key.key_id) + ")");
  }
  const auto* sig = reinterpret_cast<const unsigned char*>(raw->data() + 10);
  int checked;
  if (tag == HASHED_TAG) {
    // The output length is an input to BLAKE2b, so a shorter buffer would give a different hash
    // and not a prefix of this one. It must stay at 64 bytes.
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    checked = crypto_sign_verify_detached(sig, hash, sizeof hash, key.key.data());
  } else {
    checked = crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(data.data()),
                                          data.size(), key.key.data());
  }
  if (checked != 0) return std::unexpected("The update's signature does not match its file");
  // The trusted comment is signed together with the file's signature.
  std::string signed_comment(raw->data() + 10, crypto_sign_BYTES);
  // Appended without its prefix, directly after the 64 signature bytes. Binding the two together
  // means a valid comment taken from another signature fails the check.
  signed_comment += lines[2].substr(TRUSTED.size());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0) {
    return std::unexpected("The update's signature has a forged trusted comment");
  }
  return std::string(lines[2].substr(TRUSTED.size()));
}

}  // namespace nusk::updater

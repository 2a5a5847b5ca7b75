// SHA-256 digests as lower-case hexadecimal text (64 characters).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace nusk {

// The digest of `data`.
std::string sha256_hex(std::string_view data);

// An incremental digest, for content that arrives in pieces. Not thread-safe.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  Sha256& update(std::string_view data);
  // The digest of everything given so far; the object starts over afterwards.
  std::string final_hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nusk

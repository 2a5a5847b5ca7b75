/*
 * Computes SHA-256 through OpenSSL's EVP interface. The constructor starts the digest and
 * final_hex starts it again once the result is taken, so update may follow either directly.
 */
#include "common/sha256.hpp"

#include <openssl/evp.h>

namespace nusk {

struct Sha256::Impl {
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};
  void start() { EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { impl_->start(); }
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256& Sha256::update(std::string_view data) {
  EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size());
  return *this;
}

std::string Sha256::final_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(impl_->ctx.get(), digest, &length);
  impl_->start();
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // The high four bits come first: 0xa5 is 165, 165 >> 4 is 10, giving 'a', and 165 & 15 is 5,
    // giving '5'.
    out.push_back(HEX[digest[i] >> 4]);
    out.push_back(HEX[digest[i] & 0x0f]);
  }
  return out;
}

std::string sha256_hex(std::string_view data) { return Sha256().update(data).final_hex(); }

}  // namespace nusk

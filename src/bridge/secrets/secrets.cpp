#include "bridge/secrets/secrets.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace bridge {

namespace {

// By default the library frees its state in an exit handler, while a server
// thread or the blocking pool may still be hashing a document: its state is
// kept until the process is gone instead. This must be the library's first
// initialisation in the process, so every use of it here begins with it.
void keep_crypto_until_exit() {
  static const bool kept = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  (void)kept;
}

}  // namespace

std::expected<std::string, int> random_secret() {
  std::array<unsigned char, 32> bytes{};
  if (::getentropy(bytes.data(), bytes.size()) != 0) return std::unexpected(errno);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::array<std::uint8_t, 32> hmac_sha256(std::string_view key, std::string_view message) {
  keep_crypto_until_exit();
  std::array<std::uint8_t, 32> out{};
  unsigned int length = 0;
  // An empty key is valid HMAC input; OpenSSL wants a non-null pointer for it.
  static const unsigned char kEmpty = 0;
  const void* key_bytes = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  HMAC(EVP_sha256(), key_bytes, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out.data(), &length);
  return out;
}

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  keep_crypto_until_exit();
  std::array<std::uint8_t, 32> out{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_sha256(), nullptr);
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  const auto digest = sha256(bytes);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

void Sha256Stream::ContextFree::operator()(void* context) const { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context)); }

Sha256Stream::Sha256Stream() : context_((keep_crypto_until_exit(), EVP_MD_CTX_new())) {
  // Without a context (memory exhausted) there is no digest to be had, and
  // no answer may carry a wrong one.
  if (!context_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_.get()), EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
}

void Sha256Stream::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_.get()), bytes.data(), bytes.size());
}

std::string Sha256Stream::finish_hex() {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_.get()), digest.data(), &length);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string owner_proof(std::string_view key, std::string_view message) {
  const auto mac = hmac_sha256(key, message);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

std::string derive_document_token(std::string_view secret, std::string_view canonical_path) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const auto mac = hmac_sha256(secret, canonical_path);
  std::string token;
  token.reserve(16);
  for (std::size_t i = 0; i < 12; i += 3) {
    const unsigned b0 = mac[i], b1 = mac[i + 1], b2 = mac[i + 2];
    token.push_back(kAlphabet[b0 >> 2]);
    token.push_back(kAlphabet[((b0 & 3) << 4) | (b1 >> 4)]);
    token.push_back(kAlphabet[((b1 & 15) << 2) | (b2 >> 6)]);
    token.push_back(kAlphabet[b2 & 63]);
  }
  return token;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace bridge

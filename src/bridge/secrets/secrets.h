// Credential primitives of the bridge: random secrets, lowercase hexadecimal
// text, HMAC-SHA-256, the owner proof and document tokens.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace bridge {

// 32 bytes from the system's secure random source as 64 lowercase hexadecimal
// characters, or the source's errno. A failure never yields a weak secret.
std::expected<std::string, int> random_secret();

std::string hex_encode(std::string_view bytes);

std::array<std::uint8_t, 32> hmac_sha256(std::string_view key, std::string_view message);
std::array<std::uint8_t, 32> sha256(std::string_view bytes);
// hex_encode of the SHA-256 digest: always 64 characters.
std::string sha256_hex(std::string_view bytes);

// The SHA-256 of bytes that arrive in pieces, as a file read a piece at a
// time: the same digest as sha256 of the pieces joined.
class Sha256Stream {
 public:
  Sha256Stream();
  void update(std::string_view bytes);
  // The digest as 64 lowercase hexadecimal characters; the stream is spent.
  std::string finish_hex();

 private:
  struct ContextFree {
    void operator()(void* context) const;
  };
  std::unique_ptr<void, ContextFree> context_;
};

// hex_encode of the HMAC of `message` under `key`: always 64 characters.
std::string owner_proof(std::string_view key, std::string_view message);

// The 16-character token of a document: the first 12 bytes of the HMAC of the
// canonical path's bytes under the secret's text, as unpadded base64url.
std::string derive_document_token(std::string_view secret, std::string_view canonical_path);

// Equal length and equal bytes, in time that does not depend on where the
// texts first differ.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace bridge

/*
 * Tests the bridge's hashing and secret helpers: hex encoding, random secrets, HMAC-SHA-256
 * against fixed test vectors and its rule for key length, streaming SHA-256 across arbitrary cuts,
 * owner proofs with their constant-time comparison, and document tokens derived from a secret and
 * a path.
 */
#include "bridge/secrets/secrets.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Lower-case hex of a 32-byte MAC, passing its bytes to the string-based encoder.
std::string hex_of(const std::array<std::uint8_t, 32>& mac) {
  return bridge::hex_encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

// Turns pairs of hex digits back into bytes; a trailing odd digit is dropped, and a pair that is
// not hex makes std::stoi throw.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(HexEncode, LowerCaseTwoDigitsPerByte) {
  EXPECT_EQ(bridge::hex_encode(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(bridge::hex_encode(""), "");
}

TEST(RandomSecret, SixtyFourLowerHexCharactersThatDiffer) {
  auto a = bridge::random_secret();
  auto b = bridge::random_secret();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two equal draws would mean the source repeats itself; with 256 bits in each, a real collision
  // is not expected.
  EXPECT_NE(*a, *b);
}

// RFC 4231 test cases 1, 2, 3, 4, 6 and 7 (case 5 is truncated output).
TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    std::string key, data, mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_of(bridge::hmac_sha256(c.key, c.data)), c.mac);
}

TEST(HmacSha256, BlockSizeKeyIsUsedAsItIsAndLongerKeysAreHashed) {
  const std::string key64(64, 'k');
  const std::string key65(65, 'k');
  const auto digest = bridge::sha256(key65);
  const std::string hashed(reinterpret_cast<const char*>(digest.data()), digest.size());
  // A 65-byte key, one byte more than the 64-byte block, must give the same MAC as its own SHA-256
  // digest used as the key.
  EXPECT_EQ(hex_of(bridge::hmac_sha256(key65, "m")), hex_of(bridge::hmac_sha256(hashed, "m")));
  // A 64-byte key is used whole: dropping its last byte changes the MAC, so a key of exactly block
  // size is neither hashed nor cut.
  EXPECT_NE(hex_of(bridge::hmac_sha256(key64, "m")), hex_of(bridge::hmac_sha256(key64.substr(0, 63), "m")));
  EXPECT_EQ(hex_of(bridge::hmac_sha256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Sha256Stream, PiecesHashAsTheWholeText) {
  const std::string text = "abc" + std::string(1000, 'x') + "\xC3\xA9";
  // Cuts at 0 and at the full length put all the text into one update; cuts at 64 and 65 split it
  // exactly at the end of the first 64-byte block and one byte past it.
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{64}, std::size_t{65}, text.size()}) {
    bridge::Sha256Stream stream;
    stream.update(std::string_view(text).substr(0, cut));
    stream.update(std::string_view(text).substr(cut));
    EXPECT_EQ(stream.finish_hex(), bridge::sha256_hex(text)) << cut;
  }
  EXPECT_EQ(bridge::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(OwnerProof, LowerCaseHexOfTheHmac) {
  const std::string proof = bridge::owner_proof("Jefe", "what do ya want for nothing?");
  EXPECT_EQ(proof, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  std::string upper = proof;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Strings of the same length that differ only in case must compare unequal, and a shorter string
  // never matches the longer one.
  EXPECT_FALSE(bridge::constant_time_equal(proof, upper));
  EXPECT_TRUE(bridge::constant_time_equal(proof, proof));
  EXPECT_FALSE(bridge::constant_time_equal(proof, proof.substr(1)));
}

TEST(DocumentToken, StableSixteenCharacterBase64Url) {
  const std::string secret(64, 'a');
  const std::string token = bridge::derive_document_token(secret, "/home/u/notes/a.md");
  EXPECT_EQ(token.size(), 16u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(token, bridge::derive_document_token(secret, "/home/u/notes/a.md"));
  EXPECT_NE(token, bridge::derive_document_token(secret, "/home/u/notes/b.md"));
  EXPECT_NE(token, bridge::derive_document_token(std::string(64, 'b'), "/home/u/notes/a.md"));
  // The token is the unpadded base64url of the first 12 bytes of the HMAC.
  const auto mac = bridge::hmac_sha256(secret, "/home/u/notes/a.md");
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // Twelve bytes are 96 bits, exactly sixteen 6-bit characters, so no padding is needed: the first
  // character comes from the top six bits of byte 0 and the last from the low six bits of byte 11.
  EXPECT_EQ(token[0], kAlphabet[mac[0] >> 2]);
  EXPECT_EQ(token[15], kAlphabet[mac[11] & 63]);
  // A path that is not valid UTF-8 still has a token.
  EXPECT_EQ(bridge::derive_document_token(secret, "/tmp/\xff.md").size(), 16u);
}

}  // namespace

// core/signature: P-256 signatures and the Base64 reader, cross-checked
// with the digest module.
#include "core/signature.hpp"

#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "core/errors.hpp"

namespace signature_test {

using namespace talvor::core;

TEST(Signature, SignsAndVerifiesOnlyTheSignedBytesWithTheMatchingKey) {
  KeyPair keys = generate_p256_key_pair();
  KeyPair other = generate_p256_key_pair();
  EXPECT_TRUE(keys.private_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_TRUE(keys.public_pem.starts_with("-----BEGIN PUBLIC KEY-----\n"));
  EXPECT_EQ(public_pem_of(keys.private_pem, "k"), keys.public_pem);
  EXPECT_NE(public_key_fingerprint(keys.public_pem, "k"), public_key_fingerprint(other.public_pem, "k"));

  const std::string data = "{\n  \"files\": []\n}\n";
  std::string sig = sign_p256(keys.private_pem, data, "k");
  EXPECT_EQ(static_cast<unsigned char>(sig[0]), 0x30u);  // a DER SEQUENCE
  EXPECT_TRUE(verify_p256(keys.public_pem, data, sig, "k"));
  EXPECT_FALSE(verify_p256(other.public_pem, data, sig, "k"));
  EXPECT_FALSE(verify_p256(keys.public_pem, data + " ", sig, "k"));
  std::string flipped = sig;
  flipped[flipped.size() - 1] ^= 1;
  EXPECT_FALSE(verify_p256(keys.public_pem, data, flipped, "k"));
  EXPECT_FALSE(verify_p256(keys.public_pem, data, "", "k"));
  EXPECT_FALSE(verify_p256(keys.public_pem, data, "garbage", "k"));

  EXPECT_THROW(sign_p256(keys.public_pem, data, "k"), ValueError);
  EXPECT_THROW(verify_p256(keys.private_pem, data, sig, "k"), ValueError);
  EXPECT_THROW(sign_p256("not a key", data, "k"), ValueError);
}

TEST(Signature, Base64ReadsWhatTheEncoderAndOpensslWriteAndNothingElse) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) bytes += static_cast<char>(i * 7);
  for (std::size_t n : {0u, 1u, 2u, 3u, 71u, 72u, 300u}) {
    std::string encoded = base64_encode(bytes.substr(0, n));
    std::string wrapped;  // openssl base64 wraps at 64 columns
    for (std::size_t i = 0; i < encoded.size(); i += 64) wrapped += encoded.substr(i, 64) + "\n";
    std::string out;
    ASSERT_TRUE(base64_decode(encoded, out)) << n;
    EXPECT_EQ(out, bytes.substr(0, n));
    ASSERT_TRUE(base64_decode(wrapped, out)) << n;
    EXPECT_EQ(out, bytes.substr(0, n));
  }
  std::string out;
  for (const char* bad : {"QQ=A", "Q", "QUJD!", "QUJDRA===", "-_8="}) EXPECT_FALSE(base64_decode(bad, out)) << bad;
}

}  // namespace signature_test

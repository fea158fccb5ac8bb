#pragma once
// ECDSA P-256 signatures with SHA-256, in the forms the openssl command
// reads and writes: PEM keys (PKCS#8 private, SubjectPublicKeyInfo public)
// and ASN.1 DER signatures, so anyone can check them without this tool.
#include <string>
#include <string_view>

namespace talvor::core {

struct KeyPair {
  std::string private_pem;  // unencrypted PKCS#8
  std::string public_pem;
};

// A fresh P-256 key pair.
KeyPair generate_p256_key_pair();

// The DER ECDSA signature of SHA-256(data). Throws ValueError naming `key_name`
// when private_pem is not an unencrypted P-256 private key.
std::string sign_p256(std::string_view private_pem, std::string_view data, std::string_view key_name);

// The public half of a private key, as PEM. Throws ValueError as sign_p256.
std::string public_pem_of(std::string_view private_pem, std::string_view key_name);

// Whether der_signature is a valid signature of SHA-256(data) by the key.
// Throws ValueError naming `key_name` when public_pem is not a P-256 public key.
bool verify_p256(std::string_view public_pem, std::string_view data, std::string_view der_signature,
                 std::string_view key_name);

// SHA-256 (hex) of the public key's DER form: what
// `openssl pkey -pubin -in KEY -outform DER | sha256sum` prints.
std::string public_key_fingerprint(std::string_view public_pem, std::string_view key_name);

// Decodes standard Base64 into out, ignoring white space (openssl wraps
// lines at 64 characters); false when the text is not Base64.
bool base64_decode(std::string_view text, std::string& out);

}  // namespace talvor::core

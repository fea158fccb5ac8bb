#include "core/signature.hpp"

// EVP is used here although core/digest avoids it: only `sign` and
// `checksums --key` come this way, so the provider start-up cost falls on
// them alone.
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdint>
#include <memory>

#include "core/digest.hpp"
#include "core/errors.hpp"

namespace talvor::core {
namespace {

struct Free {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Free>;
using Bio = std::unique_ptr<BIO, Free>;

// Never asks for a pass phrase: a key that needs one is refused.
int no_passphrase(char*, int, int, void*) { return -1; }

Bio memory_bio(std::string_view bytes) { return Bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()))); }

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

bool is_p256(EVP_PKEY* key) {
  if (!EVP_PKEY_is_a(key, "EC")) return false;
  char group[64] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) != 1) return false;
  return std::string_view(group) == "prime256v1" || std::string_view(group) == "P-256";
}

Key read_private(std::string_view pem, std::string_view key_name) {
  Bio bio = memory_bio(pem);
  Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr) : nullptr);
  if (!key) throw ValueError(std::string(key_name) + " is not an unencrypted PEM private key.");
  if (!is_p256(key.get())) throw ValueError(std::string(key_name) + " is not an ECDSA P-256 key.");
  return key;
}

Key read_public(std::string_view pem, std::string_view key_name) {
  Bio bio = memory_bio(pem);
  Key key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, no_passphrase, nullptr) : nullptr);
  if (!key) throw ValueError(std::string(key_name) + " is not a PEM public key.");
  if (!is_p256(key.get())) throw ValueError(std::string(key_name) + " is not an ECDSA P-256 key.");
  return key;
}

[[noreturn]] void crypto_failure(const char* what) { throw ValueError(std::string("Cannot ") + what + "."); }

}  // namespace

KeyPair generate_p256_key_pair() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) crypto_failure("generate a P-256 key");
  Bio priv(BIO_new(BIO_s_mem())), pub(BIO_new(BIO_s_mem()));
  if (!priv || !pub || PEM_write_bio_PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_PUBKEY(pub.get(), key.get()) != 1) {
    crypto_failure("write the key pair");
  }
  return {bio_text(priv.get()), bio_text(pub.get())};
}

std::string sign_p256(std::string_view private_pem, std::string_view data, std::string_view key_name) {
  Key key = read_private(private_pem, key_name);
  MdCtx ctx(EVP_MD_CTX_new());
  std::size_t len = 0;
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key.get(), nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    crypto_failure("sign");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    crypto_failure("sign");
  }
  sig.resize(len);  // DER signatures vary in length by a byte or two
  return sig;
}

std::string public_pem_of(std::string_view private_pem, std::string_view key_name) {
  Key key = read_private(private_pem, key_name);
  Bio pub(BIO_new(BIO_s_mem()));
  if (!pub || PEM_write_bio_PUBKEY(pub.get(), key.get()) != 1) crypto_failure("write the public key");
  return bio_text(pub.get());
}

bool verify_p256(std::string_view public_pem, std::string_view data, std::string_view der_signature,
                 std::string_view key_name) {
  Key key = read_public(public_pem, key_name);
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key.get(), nullptr) != 1) {
    crypto_failure("verify");
  }
  // 1 is a valid signature; 0 a wrong one; below 0 a malformed one.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(der_signature.data()), der_signature.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

std::string public_key_fingerprint(std::string_view public_pem, std::string_view key_name) {
  Key key = read_public(public_pem, key_name);
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key.get(), &der);
  if (len <= 0) crypto_failure("encode the public key");
  std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return sha256_hex(bytes);
}

bool base64_decode(std::string_view text, std::string& out) {
  out.clear();
  std::uint32_t acc = 0;
  int bits = 0, digits = 0, padding = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else if (c == '=') {
      ++padding;
      continue;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      continue;
    } else {
      return false;
    }
    if (padding) return false;  // data after padding
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    ++digits;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return (digits + padding) % 4 == 0 && padding <= 2 && digits % 4 != 1;
}

}  // namespace talvor::core

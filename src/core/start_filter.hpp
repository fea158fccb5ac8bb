#pragma once
// Where one of a few short strings may start in a text, 32 positions at a
// time. Each string goes to one of eight groups; for each of the first K
// bytes, a 16-entry table per nibble tells the groups whose strings have
// that nibble there. A position passes when some group accepts all of its
// K bytes' nibbles: a group of one string passes exactly that string's
// bytes, a shared group a few more. Bytes are compared with 0x20 set on
// both sides, which lowers ASCII letters. Callers check passing positions
// exactly.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace talvor::core {

template <std::size_t K>
class StartFilter {
 public:
  // Adds s to group g (0 to 7); past the end of a string shorter than K,
  // any byte is accepted.
  constexpr void add(std::size_t g, std::string_view s) {
    const auto bit = static_cast<std::uint8_t>(1u << g);
    for (std::size_t k = 0; k < K; ++k) {
      for (std::size_t n = 0; n < 16; ++n) {
        const auto b = static_cast<unsigned char>(k < s.size() ? s[k] | 0x20 : 0);
        if (k >= s.size() || n == (b & 0x0F)) lo_[k][n] |= bit;
        if (k >= s.size() || n == (b >> 4)) hi_[k][n] |= bit;
      }
    }
  }

#if defined(__x86_64__)
  // Bit j is set when a string may start at p[j]; reads p[0] to p[31 + K - 1].
  __attribute__((target("avx2"))) std::uint32_t candidates(const char* p) const {
    const __m256i case_bit = _mm256_set1_epi8(0x20);
    const __m256i low_nibble = _mm256_set1_epi8(0x0F);
    __m256i groups = _mm256_set1_epi8(static_cast<char>(0xFF));
    for (std::size_t k = 0; k < K; ++k) {
      const __m256i v = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k)), case_bit);
      const __m256i lo = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo_[k].data())));
      const __m256i hi = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(hi_[k].data())));
      const __m256i by_lo = _mm256_shuffle_epi8(lo, _mm256_and_si256(v, low_nibble));
      const __m256i by_hi = _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi16(v, 4), low_nibble));
      groups = _mm256_and_si256(groups, _mm256_and_si256(by_lo, by_hi));
    }
    const __m256i none = _mm256_cmpeq_epi8(groups, _mm256_setzero_si256());
    return ~static_cast<std::uint32_t>(_mm256_movemask_epi8(none));
  }
#endif

 private:
  std::array<std::array<std::uint8_t, 16>, K> lo_{}, hi_{};
};

}  // namespace talvor::core

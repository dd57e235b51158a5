// Scans of byte strings many bytes at a time, for the hot paths that look at
// whole documents: most of a note is ASCII, and most of its bytes need no
// escape in JSON. SSE2 where the machine has it (every x86-64), eight bytes
// in a word elsewhere.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace common::byte_scan {

namespace detail {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

inline std::uint64_t load(const char* at) {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

inline bool is_json_special(char c) {
  return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\';
}

// Exactly the bytes that equal `c`, as the high bit of each byte.
inline std::uint64_t equal_bytes(std::uint64_t word, unsigned char c) {
  const std::uint64_t x = word ^ (kOnes * c);
  return ~(((x & ~kHighs) + ~kHighs) | x) & kHighs;
}

// Exactly the bytes below 0x20, as the high bit of each byte.
inline std::uint64_t control_bytes(std::uint64_t word) {
  return ~(((word & ~kHighs) + kOnes * (0x80 - 0x20)) | word) & kHighs;
}

inline std::uint64_t json_special_bytes(std::uint64_t word) {
  return control_bytes(word) | equal_bytes(word, '"') | equal_bytes(word, '\\');
}

// The number of marked bytes (high bits only): summed by one multiplication
// rather than a population count, which many targets lack.
inline std::size_t marked_count(std::uint64_t marks) { return static_cast<std::size_t>(((marks >> 7) * kOnes) >> 56); }

#if defined(__SSE2__)
// One bit per byte of the 16 that a JSON string must escape.
inline unsigned json_special_mask(__m128i bytes) {
  const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(bytes, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
  const __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))));
}
#endif

}  // namespace detail

// The index of the first byte at or after `from` that is not ASCII, or the
// text's size when there is none.
inline std::size_t skip_ascii(std::string_view text, std::size_t from) {
  std::size_t at = from;
  const char* data = text.data();
  while (at + 16 <= text.size()) {
    if (((detail::load(data + at) | detail::load(data + at + 8)) & detail::kHighs) != 0) break;
    at += 16;
  }
  while (at < text.size() && static_cast<unsigned char>(data[at]) < 0x80) ++at;
  return at;
}

// The index of the first byte at or after `from` that a JSON string must
// escape (the quotation mark, the reverse solidus, a control character), or
// the text's size when there is none.
inline std::size_t find_json_special(std::string_view text, std::size_t from) {
  std::size_t at = from;
  const char* data = text.data();
#if defined(__SSE2__)
  for (; at + 16 <= text.size(); at += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    if (const unsigned mask = detail::json_special_mask(bytes)) return at + std::countr_zero(mask);
  }
#else
  if constexpr (std::endian::native == std::endian::little) {
    for (; at + 8 <= text.size(); at += 8) {
      if (const std::uint64_t marks = detail::json_special_bytes(detail::load(data + at))) {
        return at + static_cast<std::size_t>(std::countr_zero(marks)) / 8;
      }
    }
  }
#endif
  while (at < text.size() && !detail::is_json_special(data[at])) ++at;
  return at;
}

// Copies `text` to `out` and writes each byte a JSON string must escape with
// `escape(out, byte)`, which answers where its escape ended. `out` needs room
// for the result and 16 bytes more. Answers where the result ended.
template <class Escape>
char* copy_escaping_json(std::string_view text, char* out, Escape escape) {
  const char* in = text.data();
  const char* const end = in + text.size();
#if defined(__SSE2__)
  // Each block is stored whole, then the output is taken back to its first
  // byte that needs an escape: plain text goes sixteen bytes at a time.
  while (end - in >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
    const unsigned mask = detail::json_special_mask(bytes);
    if (mask == 0) {
      in += 16;
      out += 16;
      continue;
    }
    const int plain = std::countr_zero(mask);
    in += plain;
    out = escape(out + plain, *in++);
  }
#endif
  for (; in < end; ++in) {
    if (detail::is_json_special(*in)) {
      out = escape(out, *in);
    } else {
      *out++ = *in;
    }
  }
  return out;
}

// How many bytes of the text a JSON string must escape.
inline std::size_t count_json_special(std::string_view text) {
  std::size_t count = 0;
  std::size_t at = 0;
  const char* data = text.data();
#if defined(__SSE2__)
  // Per-lane counts, summed before a lane could pass 255.
  while (at + 16 <= text.size()) {
    __m128i lanes = _mm_setzero_si128();
    for (int round = 0; round < 255 && at + 16 <= text.size(); ++round, at += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
      const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(bytes, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
      const __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
      const __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
      lanes = _mm_sub_epi8(lanes, _mm_or_si128(control, _mm_or_si128(quote, backslash)));
    }
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
  }
#else
  for (; at + 8 <= text.size(); at += 8) count += detail::marked_count(detail::json_special_bytes(detail::load(data + at)));
#endif
  for (; at < text.size(); ++at) count += detail::is_json_special(data[at]) ? 1 : 0;
  return count;
}

}  // namespace common::byte_scan

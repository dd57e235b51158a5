// Scans of byte strings many bytes at a time, for the hot paths that look at
// whole documents: most of a note is ASCII, and most of its bytes need no
// escape in JSON. SSE2 where the machine has it (every x86-64), eight bytes
// in a word elsewhere.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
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

// How much longer `text` gets when written into a JSON string: one byte for
// each two-character escape (the quotation mark, the reverse solidus and
// \b \f \n \r \t), five for each other control character (\u00XX).
inline std::size_t json_escape_growth(std::string_view text) {
  const auto is_long_escape = [](unsigned char byte) {
    return byte < 0x20 && byte != '\b' && byte != '\t' && byte != '\n' && byte != '\f' && byte != '\r';
  };
  std::size_t specials = 0;
  std::size_t long_escapes = 0;
  std::size_t at = 0;
  const char* data = text.data();
#if defined(__SSE2__)
  // Specials are counted per lane (summed before a lane could pass 255);
  // control characters other than a tab or a line feed are only noted, and
  // counted one by one in the rare text that has any.
  __m128i unusual_controls = _mm_setzero_si128();
  while (at + 16 <= text.size()) {
    __m128i lanes = _mm_setzero_si128();
    const std::size_t stop = std::min(text.size() - 15, at + 16 * 255);
    for (; at < stop; at += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
      const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(bytes, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
      const __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
      const __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
      lanes = _mm_sub_epi8(lanes, _mm_or_si128(control, _mm_or_si128(quote, backslash)));
      const __m128i usual = _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\t')));
      unusual_controls = _mm_or_si128(unusual_controls, _mm_andnot_si128(usual, control));
    }
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    specials += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
                static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
  }
  if (_mm_movemask_epi8(unusual_controls) != 0) {
    for (std::size_t k = 0; k < at; ++k) long_escapes += is_long_escape(static_cast<unsigned char>(data[k])) ? 1 : 0;
  }
#endif
  for (; at < text.size(); ++at) {
    if (!detail::is_json_special(data[at])) continue;
    ++specials;
    long_escapes += is_long_escape(static_cast<unsigned char>(data[at])) ? 1 : 0;
  }
  return specials + 4 * long_escapes;
}

// Where a copy that escapes stopped.
struct EscapedCopy {
  std::size_t read = 0;     // bytes of the text copied
  std::size_t written = 0;  // bytes written for them
};

// How far a copy may write past the room it was given: a step of 32 bytes
// that are all escaped as six each, and the store of a step behind them.
inline constexpr std::size_t kEscapeSlack = 256;

namespace detail {

// The copy below, thirty-two bytes a step, for processors with AVX2: a step
// with bytes to escape handles all of them before it loads again.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
template <class Escape>
__attribute__((target("avx2,bmi"))) EscapedCopy copy_escaping_json_avx2(std::string_view text, char* out,
                                                                          std::size_t room, Escape escape) {
  const char* in = text.data();
  const char* const end = in + text.size();
  char* const first = out;
  char* const limit = out + room;
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i highest_control = _mm256_set1_epi8(0x1F);
  // Each step stores its 32 bytes whole; after an escape the rest of the
  // step is stored again behind it, from input that is known to be there.
  while (end - in >= 64 && limit - out >= 32) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bytes);
    const __m256i control = _mm256_cmpeq_epi8(_mm256_max_epu8(bytes, highest_control), highest_control);
    auto mask = static_cast<unsigned>(_mm256_movemask_epi8(
        _mm256_or_si256(control, _mm256_or_si256(_mm256_cmpeq_epi8(bytes, quote), _mm256_cmpeq_epi8(bytes, backslash)))));
    if (mask == 0) {
      in += 32;
      out += 32;
      continue;
    }
    int done = 0;
    do {
      const int at = std::countr_zero(mask);
      mask &= mask - 1;
      out = escape(out + (at - done), in[at]);
      done = at + 1;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done)));
    } while (mask != 0);
    out += 32 - done;
    in += 32;
  }
  for (; in < end && out < limit; ++in) {
    if (is_json_special(*in)) {
      out = escape(out, *in);
    } else {
      *out++ = *in;
    }
  }
  return EscapedCopy{static_cast<std::size_t>(in - text.data()), static_cast<std::size_t>(out - first)};
}

inline bool has_avx2() {
  static const bool present = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi");
  return present;
}
#endif

}  // namespace detail

// Copies `text` to `out`, writing each byte a JSON string must escape with
// `escape(out, byte)` (which answers where its escape ended), until the text
// ends or `room` bytes are written. It may write up to kEscapeSlack bytes
// past out + room; those beyond what it answers as written are scratch.
template <class Escape>
EscapedCopy copy_escaping_json(std::string_view text, char* out, std::size_t room, Escape escape) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (detail::has_avx2()) return detail::copy_escaping_json_avx2(text, out, room, escape);
#endif
  const char* in = text.data();
  const char* const end = in + text.size();
  char* const first = out;
  char* const limit = out + room;
#if defined(__SSE2__)
  // Each block is stored whole, then the output is taken back to its first
  // byte that needs an escape: plain text goes sixteen bytes at a time.
  while (end - in >= 16 && out < limit) {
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
  for (; in < end && out < limit; ++in) {
    if (detail::is_json_special(*in)) {
      out = escape(out, *in);
    } else {
      *out++ = *in;
    }
  }
  return EscapedCopy{static_cast<std::size_t>(in - text.data()), static_cast<std::size_t>(out - first)};
}

}  // namespace common::byte_scan

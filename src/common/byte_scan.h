// Scans of byte strings many bytes at a time, for the hot paths that look at
// whole documents: most of a note is ASCII, and most of its bytes need no
// escape in JSON. Each scan has a plain byte loop and faster ways to the same
// answer: AVX2 for the escaping copy where the processor has it (asked once,
// at run time), SSE2 where the build may use it (every x86-64), eight bytes
// in a word elsewhere. The public functions pick the fastest way; every way
// is in `detail` too, so that the tests run each one the machine can.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#define MARL_BYTE_SCAN_SSE2 1
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define MARL_BYTE_SCAN_AVX2 1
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

#if defined(MARL_BYTE_SCAN_SSE2)
// One bit per byte of the 16 that a JSON string must escape.
inline unsigned json_special_mask(__m128i bytes) {
  const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(bytes, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
  const __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))));
}
#endif

inline bool is_long_json_escape(unsigned char byte) {
  return byte < 0x20 && byte != '\b' && byte != '\t' && byte != '\n' && byte != '\f' && byte != '\r';
}

// ---- find_json_special, each way ------------------------------------------

inline std::size_t find_json_special_bytes(std::string_view text, std::size_t from) {
  std::size_t at = from;
  while (at < text.size() && !is_json_special(text[at])) ++at;
  return at;
}

// Eight bytes a step; a big-endian machine leaves it all to the byte loop.
inline std::size_t find_json_special_words(std::string_view text, std::size_t from) {
  std::size_t at = from;
  if constexpr (std::endian::native == std::endian::little) {
    for (; at + 8 <= text.size(); at += 8) {
      if (const std::uint64_t marks = json_special_bytes(load(text.data() + at))) {
        return at + static_cast<std::size_t>(std::countr_zero(marks)) / 8;
      }
    }
  }
  return find_json_special_bytes(text, at);
}

#if defined(MARL_BYTE_SCAN_SSE2)
inline std::size_t find_json_special_sse2(std::string_view text, std::size_t from) {
  std::size_t at = from;
  for (; at + 16 <= text.size(); at += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
    if (const unsigned mask = json_special_mask(bytes)) return at + std::countr_zero(mask);
  }
  return find_json_special_bytes(text, at);
}
#endif

// ---- json_escape_growth, each way -----------------------------------------

inline std::size_t json_escape_growth_bytes(std::string_view text) {
  std::size_t specials = 0;
  std::size_t long_escapes = 0;
  for (const char c : text) {
    if (!is_json_special(c)) continue;
    ++specials;
    long_escapes += is_long_json_escape(static_cast<unsigned char>(c)) ? 1 : 0;
  }
  return specials + 4 * long_escapes;
}

#if defined(MARL_BYTE_SCAN_SSE2)
// Specials are counted per lane (summed before a lane could pass 255);
// control characters other than a tab or a line feed are only noted, and
// counted one by one in the rare text that has any.
inline std::size_t json_escape_growth_sse2(std::string_view text) {
  std::size_t specials = 0;
  std::size_t long_escapes = 0;
  std::size_t at = 0;
  const char* data = text.data();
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
    for (std::size_t k = 0; k < at; ++k) {
      long_escapes += is_long_json_escape(static_cast<unsigned char>(data[k])) ? 1 : 0;
    }
  }
  return specials + 4 * long_escapes + json_escape_growth_bytes(text.substr(at));
}
#endif

}  // namespace detail

// The index of the first byte at or after `from` that is not ASCII, or the
// text's size when there is none. Sixteen bytes a step in two words: fast
// enough everywhere, so it has no other way.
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
#if defined(MARL_BYTE_SCAN_SSE2)
  return detail::find_json_special_sse2(text, from);
#else
  return detail::find_json_special_words(text, from);
#endif
}

// How much longer `text` gets when written into a JSON string: one byte for
// each two-character escape (the quotation mark, the reverse solidus and
// \b \f \n \r \t), five for each other control character (\u00XX).
inline std::size_t json_escape_growth(std::string_view text) {
#if defined(MARL_BYTE_SCAN_SSE2)
  return detail::json_escape_growth_sse2(text);
#else
  return detail::json_escape_growth_bytes(text);
#endif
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

// ---- copy_escaping_json, each way -----------------------------------------

// A byte a step: the whole copy where no vector unit helps, and the end of
// it after the vector steps.
template <class Escape>
EscapedCopy copy_escaping_json_bytes(std::string_view text, char* out, std::size_t room, Escape escape) {
  const char* in = text.data();
  const char* const end = in + text.size();
  char* const first = out;
  char* const limit = out + room;
  for (; in < end && out < limit; ++in) {
    if (is_json_special(*in)) {
      out = escape(out, *in);
    } else {
      *out++ = *in;
    }
  }
  return EscapedCopy{static_cast<std::size_t>(in - text.data()), static_cast<std::size_t>(out - first)};
}

// What the vector steps of a copy did, followed by the byte loop from there.
template <class Escape>
EscapedCopy finish_copy_escaping_json(std::string_view text, const char* in, char* first, char* out, char* limit,
                                      Escape escape) {
  const std::size_t read = static_cast<std::size_t>(in - text.data());
  const std::size_t room = out < limit ? static_cast<std::size_t>(limit - out) : 0;
  const EscapedCopy rest = copy_escaping_json_bytes(text.substr(read), out, room, escape);
  return EscapedCopy{read + rest.read, static_cast<std::size_t>(out - first) + rest.written};
}

#if defined(MARL_BYTE_SCAN_SSE2)
// Each block is stored whole, then the output is taken back to its first
// byte that needs an escape: plain text goes sixteen bytes at a time.
template <class Escape>
EscapedCopy copy_escaping_json_sse2(std::string_view text, char* out, std::size_t room, Escape escape) {
  const char* in = text.data();
  const char* const end = in + text.size();
  char* const first = out;
  char* const limit = out + room;
  while (end - in >= 16 && out < limit) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
    const unsigned mask = json_special_mask(bytes);
    if (mask == 0) {
      in += 16;
      out += 16;
      continue;
    }
    const int plain = std::countr_zero(mask);
    in += plain;
    out = escape(out + plain, *in++);
  }
  return finish_copy_escaping_json(text, in, first, out, limit, escape);
}
#endif

#if defined(MARL_BYTE_SCAN_AVX2)
// Thirty-two bytes a step, for processors with AVX2: a step with bytes to
// escape handles all of them before it loads again.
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
  return finish_copy_escaping_json(text, in, first, out, limit, escape);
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
#if defined(MARL_BYTE_SCAN_AVX2)
  if (detail::has_avx2()) return detail::copy_escaping_json_avx2(text, out, room, escape);
#endif
#if defined(MARL_BYTE_SCAN_SSE2)
  return detail::copy_escaping_json_sse2(text, out, room, escape);
#else
  return detail::copy_escaping_json_bytes(text, out, room, escape);
#endif
}

}  // namespace common::byte_scan

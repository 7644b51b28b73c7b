// Character decoders addressed by WHATWG Encoding Standard labels, and the text references of
// the metadata subheaders. Decoding never fails: malformed input becomes U+FFFD and is reported.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#define SASGAUGE_LATIN1_KERNEL 1
#include <tmmintrin.h>
#endif

namespace sas7bdat {

struct EncodingEntry;  // one encoding of the generated tables (opaque)

// A character decoder: a cheap value (a pointer to a static table entry). Default is UTF-8.
class TextDecoder {
 public:
  TextDecoder();
  explicit TextDecoder(const EncodingEntry* entry) : entry_(entry) {}

  // The Standard's canonical name of the encoding, e.g. "UTF-8", "windows-1252".
  [[nodiscard]] std::string_view name() const;
  [[nodiscard]] bool is_utf8() const;
  // Every byte is one character (the single-byte encodings and x-user-defined).
  [[nodiscard]] bool is_single_byte() const;
  // ASCII bytes decode to themselves, so pure ASCII input needs no conversion.
  [[nodiscard]] bool is_ascii_compatible() const;
  // Text cells made of ASCII bytes are delivered as they are stored: true for the
  // ASCII-compatible encodings and for the replacement encoding (whose cells become one
  // replacement character only when they hold a byte of 0x80 or above); false for ISO-2022-JP
  // and UTF-16, which write other characters in ASCII bytes.
  [[nodiscard]] bool lends_ascii_cells() const;
  // For single-byte encodings: the code point of each byte (0xFFFD where the byte is unmapped).
  [[nodiscard]] const std::uint32_t* single_byte_table() const;
  // True when bytes decode to exactly themselves (valid UTF-8 for UTF-8, pure ASCII for the
  // ASCII-compatible encodings), so a caller may lend them as text instead of converting.
  [[nodiscard]] bool is_passthrough(std::span<const std::uint8_t> bytes) const;

  // Appends the UTF-8 text of bytes to out; true when a malformed sequence was replaced.
  // No byte-order mark is treated specially. Each call decodes a complete text (nothing is
  // carried over between calls); bytes must not lie inside out.
  bool decode_append(std::span<const std::uint8_t> bytes, std::string& out) const;
  // decode_append, also setting latin1_lead to whether the encoding is single-byte and bytes
  // hold 0xC2 or 0xC3 (found while decoding; false for the other encodings).
  bool decode_append(std::span<const std::uint8_t> bytes, std::string& out,
                     bool& latin1_lead) const;
  [[nodiscard]] std::string decode(std::span<const std::uint8_t> bytes,
                                   bool* replaced = nullptr) const;

  // Room decode_single_byte_masked needs for n input bytes (3 per byte, then slack).
  [[nodiscard]] static constexpr std::size_t masked_output_bound(std::size_t n) {
    return 3 * n + kMaskedSlack;
  }
  // For single-byte encodings only: decode_append's text of p[0..n) (n at most 64) written at
  // out, which has room for masked_output_bound(n) bytes. `high` has bit k set exactly when
  // p[k] >= 0x80. Bytes up to p[n + kMaskedSlack - 1] may be read (none of them is decoded),
  // so texts that lie inside a larger record cost one step per byte >= 0x80, not per byte.
  // Returns the end of the text, and `replaced` and `latin1_lead` as decode_append sets them.
  struct MaskedDecode {
    char* end;
    bool replaced;
    bool latin1_lead;
  };
  [[nodiscard]] MaskedDecode decode_single_byte_masked(const std::uint8_t* p, std::size_t n,
                                                       std::uint64_t high, char* out) const;
  static constexpr std::size_t kMaskedSlack = 16;
  // Whether decode_single_byte_masked widens this encoding's texts with the Latin-1 kernel
  // (windows-1252, on a processor with SSSE3); detail::latin1_halves may then widen them.
  [[nodiscard]] bool widens_latin1() const;

  friend bool operator==(const TextDecoder& a, const TextDecoder& b) {
    return a.entry_ == b.entry_;
  }

 private:
  const EncodingEntry* entry_;
};

namespace detail {

// The kernels behind TextDecoder::decode_single_byte_masked, each callable on its own (same
// arguments and guarantees, `utf8` being the encoding's table of UTF-8 forms). The portable one
// serves every single-byte encoding. The Latin-1 one serves only tables whose bytes 0xA0 to 0xFF
// decode to U+00A0 to U+00FF (windows-1252): it widens 16 bytes at a time with SSSE3 and leaves
// a piece that holds another byte of 0x80 or above to the portable steps; it may be called only
// when latin1_kernel_available().
TextDecoder::MaskedDecode decode_masked_portable(const std::uint32_t* utf8, const std::uint8_t* p,
                                                 std::size_t n, std::uint64_t high, char* out);
TextDecoder::MaskedDecode decode_masked_latin1(const std::uint32_t* utf8, const std::uint8_t* p,
                                               std::size_t n, std::uint64_t high, char* out);
// Whether this processor runs decode_masked_latin1 (SSSE3 on x86).
[[nodiscard]] bool latin1_kernel_available();

// The kernels that widen the windows-1252 text cells of rows and batches (widen_latin1_cell and
// widen_latin1_cell_avx512); each writes the same text. Where neither runs, texts take the
// portable steps whichever is in use.
enum class Latin1CellKernel : std::uint8_t { Ssse3, Avx512 };

#if defined(SASGAUGE_LATIN1_KERNEL)
// The features the AVX-512 kernel's functions are compiled for.
#define SASGAUGE_AVX512_KERNEL_TARGET \
  "avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,bmi,bmi2,lzcnt,popcnt"
#endif

// Whether this processor, and the system's saving of its registers, run the AVX-512 kernel.
[[nodiscard]] bool latin1_avx512_available();

// The kernel in use: the AVX-512 one where latin1_avx512_available(), else the SSSE3 one; chosen
// once when the library is loaded (before that, and so for any use during the loading, the SSSE3
// one). Read with no ordering: only tests change it, between scans.
extern std::atomic<Latin1CellKernel> latin1_cell_kernel_in_use;
[[nodiscard]] inline Latin1CellKernel latin1_cell_kernel() {
  return latin1_cell_kernel_in_use.load(std::memory_order_relaxed);
}

// For tests: makes `kernel` the one in use, which must be available on this processor, and
// returns the one in use before.
Latin1CellKernel use_latin1_cell_kernel(Latin1CellKernel kernel);

#if defined(SASGAUGE_LATIN1_KERNEL)
// For each mask m of the bytes >= 0x80 among 8 input bytes: the shuffle that takes, from the
// 8 pairs (first byte, second byte) of their UTF-8 forms, both bytes of the pairs whose input
// byte is >= 0x80 and the second byte alone of the others (an ASCII byte is its second byte),
// and the number of bytes that makes.
struct WidenShuffles {
  std::uint8_t shuffle[256][16];
  std::uint8_t length[256];
};
alignas(16) inline constexpr WidenShuffles kWiden = [] {
  WidenShuffles t{};
  for (unsigned m = 0; m < 256; ++m) {
    unsigned o = 0;
    for (unsigned k = 0; k < 8; ++k) {
      if (((m >> k) & 1) != 0) t.shuffle[m][o++] = static_cast<std::uint8_t>(2 * k);
      t.shuffle[m][o++] = static_cast<std::uint8_t>(2 * k + 1);
    }
    t.length[m] = static_cast<std::uint8_t>(o);
    for (; o < 16; ++o) t.shuffle[m][o] = 0x80;  // a zero byte, never kept
  }
  return t;
}();

// The UTF-8 of the 16 Latin-1 bytes of `v` (none of them 0x80..0x9F), in two halves of 8 input
// bytes: each half's pairs (first byte, second byte), to be kept by widen_latin1_half. A byte
// b >= 0xA0 becomes C2, or C3 when b >= 0xC0, then b without bit 6 (which only b >= 0xC0 has);
// the second byte of an ASCII byte is the byte itself, as bit 6 is cleared only in bytes >= 0xC0.
struct Latin1Halves {
  __m128i low;
  __m128i high;
};
[[gnu::always_inline]] inline Latin1Halves latin1_halves(__m128i v) {
  const __m128i top = _mm_set1_epi8(static_cast<char>(0xC0));
  // All ones in the bytes 0xC0..0xFF.
  const __m128i c0 = _mm_cmpeq_epi8(_mm_and_si128(v, top), top);
  const __m128i first = _mm_sub_epi8(_mm_set1_epi8(static_cast<char>(0xC2)), c0);
  const __m128i second = _mm_xor_si128(v, _mm_and_si128(c0, _mm_set1_epi8(0x40)));
  return {_mm_unpacklo_epi8(first, second), _mm_unpackhi_epi8(first, second)};
}

// Writes the 16 bytes of a half's UTF-8 at out, of which the first kWiden.length[m] are the
// text (m: the half's bytes >= 0x80); returns the end of the text.
[[gnu::target("ssse3"), gnu::always_inline]] inline char* widen_latin1_half(char* out,
                                                                            __m128i pairs,
                                                                            unsigned m) {
  const __m128i keep = _mm_load_si128(reinterpret_cast<const __m128i*>(kWiden.shuffle[m]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(pairs, keep));
  return out + kWiden.length[m];
}
#endif

}  // namespace detail

// Label lookup by the Standard's rules (ASCII white space trimmed, ASCII case-insensitive).
[[nodiscard]] std::optional<TextDecoder> encoding_for_label(std::string_view label);

// The decoder for a data set's encoding name; falls back to UTF-8, never fails.
[[nodiscard]] TextDecoder resolve_encoding(std::optional<std::string_view> name);

// A reference into the column text blocks: block index, offset within the block, length.
struct TextRef {
  std::uint16_t block = 0;
  std::uint16_t offset = 0;
  std::uint16_t length = 0;
  friend bool operator==(const TextRef&, const TextRef&) = default;
};

// All column-text blocks back to back, with each block's end offset in `bytes`.
struct TextBlocks {
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> ends;
};

// The trimmed text a reference points to, or none (outside its block, empty or blank).
[[nodiscard]] std::optional<std::string> resolve_text_ref(const TextBlocks& blocks,
                                                          const TextDecoder& decoder, TextRef ref);

}  // namespace sas7bdat

// String cells, the one place each of their kernels lives: trimming of fixed-width cells and the
// one-pass scan of narrow ones, the four decoding strategies (UTF-8 or the data set's encoding,
// strict or lossy), the decoding of single-byte encodings straight into an output buffer, the
// repair of text that was UTF-8 read as Latin-1, and the per-row pool of owned texts. Texts
// that are already UTF-8 are never copied by these kernels.
#pragma once

#include <array>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "encoding.h"
#include "error.h"
#include "utf8.h"

namespace sas7bdat {

inline constexpr const char* kInvalidUtf8InStringCell = "invalid UTF-8 in fixed-width string cell";
inline constexpr const char* kStrictStringDecodeFailed =
    "string decode failed under strict validation";

enum class StringStrategy : std::uint8_t {
  StrictUtf8 = 0,
  LossyUtf8 = 1,
  StrictEncoding = 2,
  LossyEncoding = 3,
};

struct TrimmedString {
  std::span<const std::uint8_t> bytes;
  bool is_ascii = true;
};

namespace detail {

// One past the last byte of the 8-byte little-endian word `w` that is neither 0x00 nor 0x20, or
// 0 when there is none. A byte b is 0x00 or 0x20 exactly when (b | 0x20) == 0x20.
[[gnu::always_inline]] inline std::size_t pad_word_end(std::uint64_t w) {
  constexpr std::uint64_t kPadWord = 0x2020202020202020ULL;
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  const std::uint64_t x = (w | kPadWord) ^ kPadWord;
  // The high bit of each byte of `flags` tells whether that byte of x is nonzero; the last
  // non-pad byte is the most significant one.
  const std::uint64_t flags = (((x & kLow7) + kLow7) | x) & ~kLow7;
  return flags == 0 ? 0 : static_cast<std::size_t>(63 - std::countl_zero(flags)) / 8 + 1;
}

}  // namespace detail

namespace detail {

// trim_trailing_pad, also leaving in `seen` the OR of every word of the cell that it read (each
// byte of the cell is in one of them, and no byte from outside the cell is).
[[gnu::always_inline]] inline std::span<const std::uint8_t> trim_pad_seen(
    std::span<const std::uint8_t> cell, std::uint64_t& seen) {
  const std::uint8_t* p = cell.data();
  const std::size_t n = cell.size();
  std::uint64_t w = 0;
  if (n >= 8) {
    std::size_t end = 0;
    std::size_t i = 0;
    std::uint64_t all = 0;
    for (; i + 8 < n; i += 8) {
      std::memcpy(&w, p + i, 8);
      all |= w;
      const std::size_t e = pad_word_end(w);
      end = e != 0 ? i + e : end;
    }
    // The last word ends with the cell (it may overlap the one before).
    std::memcpy(&w, p + n - 8, 8);
    seen = all | w;
    const std::size_t e = pad_word_end(w);
    return cell.first(e != 0 ? n - 8 + e : end);
  }
  // Fewer than 8 bytes, with zeros (padding) above them.
  if (n >= 4) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    w = lo | (std::uint64_t{hi} << (8 * (n - 4)));
  } else {
    for (std::size_t k = 0; k < n; ++k) w |= std::uint64_t{p[k]} << (8 * k);
  }
  seen = w;
  return cell.first(pad_word_end(w));
}

}  // namespace detail

// The cell without its trailing 0x00 and 0x20 bytes (in any mix; leading bytes stay). Every
// word of the cell is looked at, front to back, and the end kept by a select, so the steps
// follow the cell's width, not where its text ends (which varies from row to row).
[[nodiscard]] inline std::span<const std::uint8_t> trim_trailing_pad(
    std::span<const std::uint8_t> cell) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint64_t seen;
    return detail::trim_pad_seen(cell, seen);
  }
  const std::uint8_t* p = cell.data();
  std::size_t m = cell.size();
  while (m > 0 && (p[m - 1] | 0x20) == 0x20) --m;
  return cell.first(m);
}

// trim_trailing_pad, and whether the rest is all ASCII, in one pass over the cell's words: the
// padding is ASCII, so the text is ASCII exactly when the whole cell is.
[[nodiscard]] inline TrimmedString trim_fixed_string(std::span<const std::uint8_t> cell) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint64_t seen;
    const auto bytes = detail::trim_pad_seen(cell, seen);
    return {bytes, (seen & 0x8080808080808080ULL) == 0};
  }
  const auto bytes = trim_trailing_pad(cell);
  return {bytes, is_ascii(bytes)};
}

// A text cell of at most kMaxScannedCell bytes seen in one pass: its length without the
// trailing 0x00 and 0x20 bytes, and bit k of `high` set exactly when byte k is 0x80 or above
// (the padding is ASCII, so all such bytes lie within the text). A scan for UTF-8 of a cell under
// 16 bytes also tells whether the cell is ASCII and two-byte sequences only (C2..DF, then
// 80..BF): `utf8_faults` is 0 then; otherwise the cell may still be valid UTF-8 of longer
// sequences. The padding is ASCII, so this holds for the whole cell exactly when it holds for its
// text. Wider UTF-8 cells are seen by scan_utf8_cell (cell_decode.h).
struct CellScan {
  std::size_t length = 0;
  std::uint64_t high = 0;
  std::uint64_t utf8_faults = 0;
};

inline constexpr std::uint32_t kMaxScannedCell = 64;

// How scan_text_cell may read a cell narrower than 16 bytes, fixed by where the cell lies in
// rows of at least `row_len` bytes: the 16 bytes that end with the cell (it ends at byte 16 or
// later), the 16 that start with it (the row holds them), or byte by byte. Wider cells are read
// as 16-byte pieces of their own bytes.
enum class CellReach : std::uint8_t { EndAligned, StartAligned, Bytes };

[[nodiscard]] constexpr CellReach cell_reach(std::uint64_t start, std::uint32_t width,
                                             std::uint64_t row_len) {
  if (start + width >= 16) return CellReach::EndAligned;
  if (start <= row_len && row_len - start >= 16) return CellReach::StartAligned;
  return CellReach::Bytes;
}

namespace detail {

[[gnu::noinline]] inline CellScan scan_cell_bytes(const std::uint8_t* cell, std::uint32_t width) {
  CellScan s;
  for (std::uint32_t k = 0; k < width; ++k) {
    if ((cell[k] | 0x20) != 0x20) s.length = k + 1;
    s.high |= static_cast<std::uint64_t>(cell[k] >> 7) << k;
  }
  return s;
}

#if defined(__SSE2__)
// The bytes of cell[0..16) that are not padding, those of 0x80 or above, and for a UTF-8 scan
// three signed compares of each byte, from which the cell's two-byte sequences are found once
// per cell (CellMasks::utf8_faults): the bytes 80..C1 (`below_c2`), 80..DF (`below_e0`) and the
// continuation bytes 80..BF (`cont`), one bit per byte.
struct Scan16 {
  std::uint32_t text = 0;
  std::uint32_t high = 0;
  std::uint32_t below_c2 = 0;
  std::uint32_t below_e0 = 0;
  std::uint32_t cont = 0;
};

template <bool Utf8>
[[gnu::always_inline]] inline Scan16 scan16(const std::uint8_t* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i pad = _mm_set1_epi8(0x20);
  auto mask = [](__m128i m) { return static_cast<std::uint32_t>(_mm_movemask_epi8(m)); };
  auto byte = [](int b) { return _mm_set1_epi8(static_cast<char>(b)); };
  Scan16 s;
  s.text = ~mask(_mm_cmpeq_epi8(_mm_or_si128(v, pad), pad)) & 0xFFFF;
  s.high = mask(v);
  if constexpr (Utf8) {
    // As signed bytes, 0x80..0xFF lie below 0x00..0x7F, in order.
    s.below_c2 = mask(_mm_cmplt_epi8(v, byte(0xC2)));
    s.below_e0 = mask(_mm_cmplt_epi8(v, byte(0xE0)));
    s.cont = mask(_mm_cmplt_epi8(v, byte(0xC0)));
  }
  return s;
}

// The masks of a cell gathered 16 bytes at a time, bit k for byte k.
struct CellMasks {
  std::uint64_t text = 0;
  std::uint64_t high = 0;
  std::uint64_t below_c2 = 0;
  std::uint64_t below_e0 = 0;
  std::uint64_t cont = 0;

  // Bits [from, from + 16) of the cell from a piece, shifted right by `drop` first (the bytes
  // of a piece before the cell) and cut to `keep`.
  [[gnu::always_inline]] void add(const Scan16& m, std::uint32_t from, std::uint32_t drop = 0,
                                  std::uint32_t keep = 0xFFFF) {
    text |= std::uint64_t{(m.text >> drop) & keep} << from;
    high |= std::uint64_t{(m.high >> drop) & keep} << from;
    below_c2 |= std::uint64_t{(m.below_c2 >> drop) & keep} << from;
    below_e0 |= std::uint64_t{(m.below_e0 >> drop) & keep} << from;
    cont |= std::uint64_t{(m.cont >> drop) & keep} << from;
  }

  // CellScan::utf8_faults of a cell under 16 bytes: every continuation byte follows a lead
  // byte of a two-byte sequence (C2..DF) and every such lead byte is followed by one; C0, C1
  // and E0..FF fit neither. A lead byte at the cell's end has none: no bit of the masks lies
  // past the cell, so it is a fault of the shifted leads.
  [[nodiscard]] std::uint64_t utf8_faults() const {
    const std::uint64_t lead = below_e0 & ~below_c2;
    const std::uint64_t other = (high & ~below_e0) | (below_c2 & ~cont);
    return other | (cont ^ (lead << 1));
  }
};
#endif

}  // namespace detail

// The cell's scan; `width` at most kMaxScannedCell and `reach` its cell_reach. Wide cells take
// as many steps in every row of a column (the last piece may overlap the one before). With
// Utf8 the scan also finds utf8_faults of a cell under 16 bytes (else it is left 0); of a wider
// cell, or one read byte by byte, it gives `high`, so that any byte of 0x80 or above is left to
// the full check.
template <bool Utf8 = false>
[[nodiscard]] [[gnu::always_inline]] inline CellScan scan_text_cell(const std::uint8_t* cell,
                                                                    std::uint32_t width,
                                                                    CellReach reach) {
#if defined(__SSE2__)
  detail::CellMasks m;
  if (width >= 16) {
    std::uint32_t j = 0;
    for (; j + 16 < width; j += 16) m.add(detail::scan16<false>(cell + j), j);
    j = width - 16;
    m.add(detail::scan16<false>(cell + j), j);
  } else if (reach == CellReach::EndAligned) {
    m.add(detail::scan16<Utf8>(cell + width - 16), 0, 16 - width);
  } else if (reach == CellReach::StartAligned) {
    m.add(detail::scan16<Utf8>(cell), 0, 0, (std::uint32_t{1} << width) - 1);
  } else {
    CellScan s = detail::scan_cell_bytes(cell, width);
    if constexpr (Utf8) s.utf8_faults = s.high;  // validated in full when it holds such bytes
    return s;
  }
  CellScan s{m.text == 0 ? 0 : static_cast<std::size_t>(64 - std::countl_zero(m.text)), m.high, 0};
  if constexpr (Utf8) s.utf8_faults = width >= 16 ? m.high : m.utf8_faults();
  return s;
#else
  (void)reach;
  CellScan s = detail::scan_cell_bytes(cell, width);
  if constexpr (Utf8) s.utf8_faults = s.high;
  return s;
#endif
}

#if defined(SASGAUGE_LATIN1_KERNEL) && defined(__SSE2__)
// A text cell of an encoding that TextDecoder::widens_latin1, trimmed and widened whole:
// `length` is the trimmed text's bytes, `produced` the bytes of its UTF-8 written at the output.
// `high` tells whether the text holds a byte of 0x80 or above; when it does not, the written
// bytes are the text itself. `unusual` is set for a cell the widening does not decode: one with
// a byte 0x80..0x9F, or, when asked, a byte C2 or C3 (its text may need a repair); such a
// cell's output is to be ignored.
struct Latin1Cell {
  std::size_t length = 0;
  std::size_t produced = 0;
  bool high = false;
  bool unusual = false;
};

namespace detail {

struct CellWidening {
  char* out;
  std::uint64_t pad;  // the padding bytes (0x00, 0x20) of the pieces, bit k for byte k
  __m128i odd;
  __m128i lead;
};

// Windows read 16 bytes at a time from any offset 0..16, so that a shift or a cut of a piece
// costs one load: byte k of kPieceWindow's window at s is k + s below 16, else 0x80 (a
// shuffle's zero byte); kKeepWindow's window at 16 - n keeps a piece's first n bytes.
alignas(16) inline constexpr std::uint8_t kPieceWindow[32] = {
    0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15,
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
alignas(16) inline constexpr std::uint8_t kKeepWindow[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0};

// The 16 bytes of `v` moved down by s (0..15) bytes, zeros coming in at the top.
[[gnu::target("ssse3"), gnu::always_inline]] inline __m128i piece_down(__m128i v, std::uint32_t s) {
  return _mm_shuffle_epi8(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kPieceWindow + s)));
}

// The first n (0..16) bytes of `v`, zeros after them.
[[gnu::always_inline]] inline __m128i piece_first(__m128i v, std::uint32_t n) {
  return _mm_and_si128(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kKeepWindow + 16 - n)));
}

// Widens bytes j..j + 16 of the cell, `v` (bytes past the cell are zeros).
[[gnu::target("ssse3"), gnu::always_inline]] inline void widen_cell_piece(CellWidening& w,
                                                                          __m128i v,
                                                                          std::uint32_t j) {
  const __m128i blank = _mm_set1_epi8(0x20);
  w.pad |= std::uint64_t{static_cast<std::uint32_t>(
               _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(v, blank), blank)))}
           << j;
  const auto h = static_cast<std::uint32_t>(_mm_movemask_epi8(v));
  // Signed compares: 0x80..0x9F lie below 0xA0 (as -96).
  w.odd = _mm_or_si128(w.odd, _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(0xA0))));
  w.lead =
      _mm_or_si128(w.lead, _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xFE))),
                                          _mm_set1_epi8(static_cast<char>(0xC2))));
  const Latin1Halves halves = latin1_halves(v);
  w.out = widen_latin1_half(w.out, halves.low, h & 0xFF);
  w.out = widen_latin1_half(w.out, halves.high, h >> 8);
}

}  // namespace detail

// The cell of `width` bytes (at most kMaxScannedCell) read as scan_text_cell reads it with
// `reach` (not CellReach::Bytes), widened at `out`, which has room for
// TextDecoder::masked_output_bound(width) + TextDecoder::kMaskedSlack bytes (more may be
// written than `produced`, never more than that). Every piece of the cell is widened, whatever
// its text: the steps follow the width, not the data. `leads` asks for C2 and C3 to be unusual.
// `Whole`, when not -1, fixes the count of whole pieces before the last, (width - 1) / 16 for a
// width of 16 or more, for callers that widen many cells of one width.
template <int Whole = -1>
[[gnu::target("ssse3"), gnu::always_inline]] inline Latin1Cell widen_latin1_cell(
    const std::uint8_t* cell, std::uint32_t width, CellReach reach, bool leads, char* out) {
  auto load = [](const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  };
  assert(Whole < 0 || (width >= 16 && static_cast<std::uint32_t>(Whole) == (width - 1) / 16));
  detail::CellWidening w{out, 0, _mm_setzero_si128(), _mm_setzero_si128()};
  std::uint32_t pieces = 1;
  if (Whole >= 0 || width >= 16) {
    std::uint32_t j = 0;
    if constexpr (Whole >= 0) {
      for (; j < 16 * static_cast<std::uint32_t>(Whole); j += 16) {
        detail::widen_cell_piece(w, load(cell + j), j);
      }
    } else {
      for (; j + 16 < width; j += 16) detail::widen_cell_piece(w, load(cell + j), j);
    }
    // The last piece ends with the cell; its bytes before j were widened already.
    detail::widen_cell_piece(w, detail::piece_down(load(cell + width - 16), j + 16 - width), j);
    pieces = j / 16 + 1;
  } else if (reach == CellReach::EndAligned) {
    detail::widen_cell_piece(w, detail::piece_down(load(cell + width - 16), 16 - width), 0);
  } else {
    detail::widen_cell_piece(w, detail::piece_first(load(cell), width), 0);
  }
  // The bytes the pieces widened.
  const std::uint32_t span = 16 * pieces;
  // The text's bytes among the widened ones (span is 16 to 64).
  const std::uint64_t text = ~w.pad & (~std::uint64_t{0} >> (64 - span));
  Latin1Cell c;
  // One past the last text byte; without text, the position of text | 1's last bit, 0. No
  // branch: whether a cell is empty follows the data.
  c.length = static_cast<std::size_t>(63 - std::countl_zero(text | 1)) +
             static_cast<std::size_t>(text != 0);
  // What follows the text in the pieces is ASCII, one byte each, at the end of the output.
  c.produced = static_cast<std::size_t>(w.out - out) - (span - c.length);
  // Each byte of 0x80 or above, all of them in the text, adds one byte to its UTF-8.
  c.high = c.produced != c.length;
  const __m128i leads_mask = _mm_set1_epi8(static_cast<char>(leads ? 0xFF : 0));
  c.unusual = _mm_movemask_epi8(_mm_or_si128(w.odd, _mm_and_si128(w.lead, leads_mask))) != 0;
  return c;
}

namespace detail {
// Byte j of the table is j / 2, plus 64 when j is odd: its first and second 64 bytes, as the
// indexes of a two-vector byte permutation, interleave the first and the last 32 bytes of the
// two vectors.
alignas(64) inline constexpr std::array<std::uint8_t, 128> kLatin1Pairs = [] {
  std::array<std::uint8_t, 128> t{};
  for (unsigned j = 0; j < 128; ++j) t[j] = static_cast<std::uint8_t>(j / 2 + 64 * (j & 1));
  return t;
}();
}  // namespace detail

// widen_latin1_cell with AVX-512, for a processor where detail::latin1_avx512_available(): the
// same Latin1Cell and the same `produced` bytes at `out`, from a cell of `width` bytes (up to
// kMaxScannedCell; `Wide` exactly when it is more than 32) whatever its reach, as no byte past
// the cell is read. The room at `out` is as widen_latin1_cell's; at most 2 * width bytes are
// written when not `Wide`, and at most 128 when `Wide`.
template <bool Wide>
[[gnu::target(SASGAUGE_AVX512_KERNEL_TARGET), gnu::always_inline]] inline Latin1Cell
widen_latin1_cell_avx512(const std::uint8_t* cell, std::uint32_t width, bool leads, char* out) {
  assert(width <= kMaxScannedCell && Wide == (width > 32));
  const std::uint64_t all = ~std::uint64_t{0};
  // Bytes past the cell are zeros, which are padding.
  const __m512i v = _mm512_maskz_loadu_epi8(_bzhi_u64(all, width), cell);
  // The bytes other than the padding (0x00, 0x20).
  const std::uint64_t text = _mm512_test_epi8_mask(v, _mm512_set1_epi8(static_cast<char>(0xDF)));
  const std::uint64_t high = _mm512_movepi8_mask(v);
  // Signed compare: 0x80..0x9F lie below 0xA0 (as -96).
  const std::uint64_t odd = _mm512_cmplt_epi8_mask(v, _mm512_set1_epi8(static_cast<char>(0xA0)));
  const std::uint64_t lead =
      _mm512_cmpeq_epi8_mask(_mm512_and_si512(v, _mm512_set1_epi8(static_cast<char>(0xFE))),
                             _mm512_set1_epi8(static_cast<char>(0xC2)));
  // The UTF-8 pair of each byte, as latin1_halves makes it: C2, or C3 for the bytes 0xC0..0xFF,
  // then the byte without bit 6, which only those bytes have (an ASCII byte is its second byte).
  const std::uint64_t c0 = _mm512_cmpge_epu8_mask(v, _mm512_set1_epi8(static_cast<char>(0xC0)));
  const __m512i first = _mm512_mask_blend_epi8(c0, _mm512_set1_epi8(static_cast<char>(0xC2)),
                                               _mm512_set1_epi8(static_cast<char>(0xC3)));
  const __m512i second = _mm512_mask_sub_epi8(v, c0, v, _mm512_set1_epi8(static_cast<char>(0x40)));
  // Of the pairs (first byte at even positions), the second bytes and the first bytes of the
  // bytes of 0x80 or above are kept.
  const std::uint64_t seconds = 0xAAAAAAAAAAAAAAAAu;
  const std::uint64_t firsts = 0x5555555555555555u;
  const __m512i pairs_low =
      _mm512_permutex2var_epi8(first, _mm512_load_si512(detail::kLatin1Pairs.data()), second);
  const __m512i low = _mm512_maskz_compress_epi8(seconds | _pdep_u64(high, firsts), pairs_low);
  if constexpr (Wide) {
    _mm512_storeu_si512(out, low);
    const __m512i pairs_high = _mm512_permutex2var_epi8(
        first, _mm512_load_si512(detail::kLatin1Pairs.data() + 64), second);
    const __m512i widened_high =
        _mm512_maskz_compress_epi8(seconds | _pdep_u64(high >> 32, firsts), pairs_high);
    _mm512_storeu_si512(out + 32 + _mm_popcnt_u64(high & 0xFFFFFFFFu), widened_high);
  } else {
    _mm512_mask_storeu_epi8(out, _bzhi_u64(all, 2 * width), low);
  }
  Latin1Cell c;
  c.length = static_cast<std::size_t>(64 - _lzcnt_u64(text));
  c.produced = c.length + static_cast<std::size_t>(_mm_popcnt_u64(high));
  c.high = high != 0;
  c.unusual = (odd | (lead & (std::uint64_t{0} - std::uint64_t{leads}))) != 0;
  return c;
}

// widen_latin1_cell_avx512 of a cell of any width up to kMaxScannedCell.
[[gnu::target(SASGAUGE_AVX512_KERNEL_TARGET), gnu::always_inline]] inline Latin1Cell
widen_any_latin1_cell_avx512(const std::uint8_t* cell, std::uint32_t width, bool leads, char* out) {
  return width > 32 ? widen_latin1_cell_avx512<true>(cell, width, leads, out)
                    : widen_latin1_cell_avx512<false>(cell, width, leads, out);
}
#endif

// Room for the copy masked_text_source may make.
using MaskedTextCopy = std::uint8_t[kMaxScannedCell + TextDecoder::kMaskedSlack];

// Where TextDecoder::decode_single_byte_masked may read a trimmed text of n bytes (at most
// kMaxScannedCell) that starts at `cell`, with `readable` bytes from `cell` inside the row: the
// cell itself, or, when the row ends too soon after the text, a zero-padded copy in `copy`.
[[nodiscard]] inline const std::uint8_t* masked_text_source(const std::uint8_t* cell, std::size_t n,
                                                            std::uint64_t readable,
                                                            MaskedTextCopy& copy) {
  if (readable >= n + TextDecoder::kMaskedSlack) return cell;
  std::memset(copy, 0, sizeof copy);
  std::memcpy(copy, cell, n);
  return copy;
}

// Undoes one round of "UTF-8 read as Latin-1 and written as UTF-8 again" on the len bytes at p,
// in place: when every character of the text is at most U+00FF, the text holds U+00C2 or U+00C3,
// and the characters taken as bytes form valid UTF-8 that differs from the text, the text is
// replaced by that UTF-8. Returns the text's new length, or len when it stays as it was (a
// repaired text is always shorter).
std::size_t repair_mojibake(std::uint8_t* p, std::size_t len);

// How a text cell's text was delivered.
enum class TextOutcome : std::uint8_t {
  Borrowed,  // the cell's bytes are the text
  Appended,  // the text was written to the output buffer
  Refused,   // a strict strategy met bytes it cannot decode: refused_text_error tells the error
};

// Decodes a trimmed cell that is not all ASCII by the strategy, appending a text that must be
// made to `out` (which is left as it was unless the outcome is Appended). The strict
// strategies refuse bytes that are not valid UTF-8 (StrictUtf8) or that the encoding replaces
// (StrictEncoding); the text is repaired (repair_mojibake) unless skip_mojibake_repair is on,
// and for the encoding strategies only when the encoding is single-byte and the bytes hold 0xC2
// or 0xC3.
[[nodiscard]] TextOutcome decode_text_cell(StringStrategy strategy, const TextDecoder& encoding,
                                           bool skip_mojibake_repair,
                                           std::span<const std::uint8_t> cell, std::string& out);

// The error of a cell that `strategy` refused: kInvalidUtf8InStringCell for StrictUtf8,
// kStrictStringDecodeFailed otherwise.
[[nodiscard]] ReaderError refused_text_error(StringStrategy strategy);

struct MaskedText {
  TextOutcome outcome = TextOutcome::Borrowed;
  std::size_t length = 0;  // the bytes written at out, when Appended
};

// decode_text_cell of a trimmed text of scan.length bytes (at most kMaxScannedCell) of a
// single-byte encoding, whose bytes of 0x80 and above are the set bits of scan.high, written
// at `out` (room for TextDecoder::masked_output_bound(scan.length) bytes): `text` may be read
// kMaskedSlack bytes past its end (masked_text_source). Refused under `strict` when a byte has
// no character; repaired when `repair` and the bytes hold 0xC2 or 0xC3.
[[nodiscard]] inline MaskedText decode_masked_text(const TextDecoder& encoding,
                                                   const std::uint8_t* text, CellScan scan,
                                                   char* out, bool strict, bool repair) {
  const std::size_t n = scan.length;
  const TextDecoder::MaskedDecode decoded =
      encoding.decode_single_byte_masked(text, n, scan.high, out);
  if (decoded.replaced && strict) return {TextOutcome::Refused, 0};
  const auto produced = static_cast<std::size_t>(decoded.end - out);
  // Bytes that decode to themselves are the text as they stand, never repaired.
  if (produced == n && std::memcmp(out, text, n) == 0) return {TextOutcome::Borrowed, 0};
  if (repair && decoded.latin1_lead) {
    return {TextOutcome::Appended, repair_mojibake(reinterpret_cast<std::uint8_t*>(out), produced)};
  }
  return {TextOutcome::Appended, produced};
}

// The owned texts of one row, indexed in the order they were committed, each with the position
// of the cell it belongs to. clear() keeps the storage, so a scan allocates only while the pool
// grows to its largest row. Beside them, a room of fixed size where a row's texts of known bound
// are written straight into place.
class OwnedStringPool {
 public:
  // Makes room() at least `bytes` bytes; the room moves only when it grows (nothing else moves
  // it), so texts written there stay valid while the row's values are in use.
  void reserve_room(std::size_t bytes) {
    if (bytes > room_size_) {
      room_ = std::make_unique_for_overwrite<char[]>(bytes);
      room_size_ = bytes;
    }
  }
  // Where texts of a row are written straight into place (null before any reserve_room).
  [[nodiscard]] char* room() const { return room_.get(); }

  void clear() {
    data_.clear();
    texts_.clear();
  }
  // Whether one of the last rows' texts of a single-byte encoding held bytes of 0x80 or above:
  // the row decoder picks its steps for the next row by it (either gives the same values). Set
  // by a text made of such bytes (note_high_text); after kWidenedRows rows widened without one
  // (note_widened_row), it clears, so that a rare such text does not flip every row's steps.
  [[nodiscard]] bool widened_texts() const { return widened_rows_ != 0; }
  void note_high_text() { widened_rows_ = kWidenedRows; }
  // For a row widened while widened_texts(): whether its texts held bytes of 0x80 or above.
  void note_widened_row(bool high) {
    widened_rows_ = high ? kWidenedRows : static_cast<std::uint8_t>(widened_rows_ - 1);
  }
  [[nodiscard]] std::size_t size() const { return texts_.size(); }
  [[nodiscard]] bool empty() const { return texts_.empty(); }
  // Valid until the next clear() or commit.
  [[nodiscard]] std::string_view operator[](std::size_t index) const {
    const std::size_t begin = index == 0 ? 0 : texts_[index - 1].end;
    return std::string_view(data_).substr(begin, texts_[index].end - begin);
  }
  // The cell the text at `index` belongs to.
  [[nodiscard]] std::size_t cell(std::size_t index) const { return texts_[index].cell; }

  // Building a text in place: append to buffer() from its current end, then commit() it for
  // its cell (its index is returned).
  [[nodiscard]] std::string& buffer() { return data_; }
  std::size_t commit(std::size_t cell) {
    texts_.push_back({data_.size(), cell});
    return texts_.size() - 1;
  }

 private:
  struct Text {
    std::size_t end;
    std::size_t cell;
  };
  std::string data_;
  std::vector<Text> texts_;
  std::unique_ptr<char[]> room_;
  std::size_t room_size_ = 0;
  static constexpr std::uint8_t kWidenedRows = 8;
  std::uint8_t widened_rows_ = 0;
};

}  // namespace sas7bdat

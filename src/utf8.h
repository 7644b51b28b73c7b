// The reader's own UTF-8 kernels: the word-at-a-time tests under its text decoders and the
// validation of fixed-width cells. The general helpers are public (sas7bdat/utf8.h).
#pragma once

#include <sas7bdat/utf8.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace sas7bdat {

namespace detail {

inline constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// The bytes of the 8-byte little-endian word `w` that break "ASCII and two-byte sequences (C2..DF
// then 80..BF)", as a mask with the top bit of each such byte set (not always only those); 0
// when the word is such text. `carry` (top bit of byte 0) tells that the word before ended with
// a lead byte, and is set the same way for the next word.
[[gnu::always_inline]] inline std::uint64_t two_byte_faults(std::uint64_t w, std::uint64_t& carry) {
  // The top bit of each byte of these masks tells the byte's form: 1xxxxxxx, 11xxxxxx,
  // 111xxxxx, then 110xxxxx and 10xxxxxx (a shift moves a byte's lower bits to its top bit and
  // never across bytes there).
  const std::uint64_t high = w & kHighBits;
  const std::uint64_t lead = high & (w << 1);
  const std::uint64_t longer = lead & (w << 2);
  const std::uint64_t lead2 = lead ^ longer;
  const std::uint64_t cont = high ^ lead;
  // C0 and C1 would be overlong: their bits 1 to 4 are zero. Adding 0x7E to a byte's bits 1 to 4
  // sets its top bit exactly when they are not all zero, without a carry into the next byte.
  const std::uint64_t payload = ((w & 0x1E1E1E1E1E1E1E1EULL) + 0x7E7E7E7E7E7E7E7EULL) & kHighBits;
  // Each continuation byte follows a lead byte and each lead byte is followed by one.
  const std::uint64_t faults = longer | (lead2 & ~payload) | (cont ^ ((lead2 << 8) | carry));
  carry = (lead2 >> 56) & 0x80;
  return faults;
}

// Bytes [from, n) of p (fewer than 8) as a little-endian word, zeros above them. Reads only
// p[0..n).
[[gnu::always_inline]] inline std::uint64_t tail_word(const std::uint8_t* p, std::size_t n,
                                                      std::size_t from) {
  std::uint64_t w = 0;
  if (n >= 8) {
    std::memcpy(&w, p + n - 8, 8);
    return w >> (8 * (from + 8 - n));
  }
  if (n >= 4) {  // from is 0
    std::uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    return lo | (std::uint64_t{hi} << (8 * (n - 4)));
  }
  for (std::size_t k = 0; k < n; ++k) w |= std::uint64_t{p[k]} << (8 * k);
  return w;
}

}  // namespace detail

// is_valid_utf8 for short texts of a length shared by many calls, such as fixed-width cells:
// the same answer, from a loop whose trip count follows the length rather than the content.
[[nodiscard]] bool is_valid_utf8_cell(std::span<const std::uint8_t> bytes);

}  // namespace sas7bdat

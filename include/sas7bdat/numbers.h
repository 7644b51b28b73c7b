// Numbers as a raw row holds them, for raw-row visitors that read cells themselves: the 64-bit
// pattern of a stored double (8 bytes, or its high-order 1 to 7 bytes with the rest zero) in
// either byte order, and the missing test. The byte order is a template parameter: callers
// decide it once per visit (DatasetLayout::big_endian).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace sas7bdat {

// The 8 bytes at p as a 64-bit word in the data set's byte order.
template <bool BigEndian>
[[nodiscard]] [[gnu::always_inline]] inline std::uint64_t load_bits8(const std::uint8_t* p) {
  std::uint64_t bits;
  std::memcpy(&bits, p, 8);
  if constexpr (BigEndian != (std::endian::native == std::endian::big)) {
    bits = std::byteswap(bits);
  }
  return bits;
}

// The bit pattern of a numeric cell of 1 to 8 bytes: a narrower cell holds the most significant
// bytes (the last bytes of a little-endian cell, the first of a big-endian one) and the missing
// low-order bytes are zero. Reads only the cell's own bytes.
template <bool BigEndian>
[[nodiscard]] [[gnu::always_inline]] inline std::uint64_t numeric_bits(const std::uint8_t* cell,
                                                                       std::size_t width) {
  if (width == 8) return load_bits8<BigEndian>(cell);
  unsigned char buf[8] = {};
  // Little-endian storage puts the high-order bytes at the end of the 8-byte word.
  std::memcpy(BigEndian ? buf : buf + (8 - width), cell, width);
  return load_bits8<BigEndian>(buf);
}

// Any NaN (all exponent bits set, mantissa not zero); infinities are values.
[[nodiscard]] constexpr bool is_missing_bits(std::uint64_t bits) {
  return (bits & 0x7FFFFFFFFFFFFFFFULL) > 0x7FF0000000000000ULL;
}

}  // namespace sas7bdat

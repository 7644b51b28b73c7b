/*
 * Decodes one numeric cell into a CellValue. Raw mode is refused, and so is a cell wider than 8
 * bytes or than its span; a zero-width cell is null. The bits are read in the file's byte order.
 */
#include "scan/numeric.h"

namespace sas7bdat {

Result<CellValue> decode_typed_numeric(bool big_endian, DecodeMode mode,
                                       std::span<const std::uint8_t> cell, std::uint32_t width) {
  if (mode == DecodeMode::Raw) return std::unexpected(ReaderError::unsupported(kVisitRowsRawMode));
  if (width == 0) return CellValue::null();
  if (width > kMaxNumericWidth || width > cell.size()) {
    return std::unexpected(ReaderError::unsupported(kNumericCellTooWide));
  }
  const std::uint64_t bits =
      big_endian ? numeric_bits<true>(cell.data(), width) : numeric_bits<false>(cell.data(), width);
  // Lossless mode keeps the stored bits as Float64; otherwise classify_typed_bits picks the kind
  // from the bits and the width.
  if (mode == DecodeMode::TypedLossless) return CellValue::float64_bits(bits);
  return classify_typed_bits(bits, width);
}

}  // namespace sas7bdat

#include "compression.h"

namespace sas7bdat {

Result<std::span<const std::uint8_t>> decompress_row(CompressionKind kind,
                                                     std::span<const std::uint8_t> input,
                                                     std::uint32_t row_len,
                                                     std::vector<std::uint8_t>& buffer) {
  (void)row_len;
  (void)buffer;
  if (kind == CompressionKind::Uncompressed) return input;
  return std::unexpected(
      ReaderError::unsupported("compressed row execution for unknown compression kind"));
}

}  // namespace sas7bdat

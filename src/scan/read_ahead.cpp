#include "scan/read_ahead.h"

namespace sas7bdat::detail {

Result<std::uint64_t> page_start(std::uint64_t header_size, std::uint32_t page_size,
                                 std::uint64_t page_index) {
  std::uint64_t offset = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  if (__builtin_mul_overflow(page_index, std::uint64_t{page_size}, &offset) ||
      __builtin_add_overflow(header_size, offset, &start) ||
      __builtin_add_overflow(start, std::uint64_t{page_size}, &end)) {
    return std::unexpected(ReaderError::unsupported("page end overflow"));
  }
  return start;
}

}  // namespace sas7bdat::detail

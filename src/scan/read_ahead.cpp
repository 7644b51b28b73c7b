/*
 * Finds where pages lie in the file and fills the read-ahead buffer. page_start refuses a page
 * whose start or end overflows 64 bits. fill reads a run of consecutive pages in one positioned
 * read, or the first page alone when the run cannot be read.
 */
#include "scan/read_ahead.h"

namespace sas7bdat::detail {

Result<std::uint64_t> page_start(std::uint64_t header_size, std::uint32_t page_size,
                                 std::uint64_t page_index) {
  std::uint64_t offset = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  // The end is checked too, so a page that would end past 2^64 is refused even when its start
  // fits.
  if (__builtin_mul_overflow(page_index, std::uint64_t{page_size}, &offset) ||
      __builtin_add_overflow(header_size, offset, &start) ||
      __builtin_add_overflow(start, std::uint64_t{page_size}, &end)) {
    return std::unexpected(ReaderError::unsupported("page end overflow"));
  }
  return start;
}

IoResult<void> PageReadAhead::fill(const File& file, std::uint64_t header_size, std::uint64_t index,
                                   std::uint64_t run) {
  count_ = 0;
  // The walk checked the page's start and end before asking for it, and the run's pages were
  // checked as they joined it.
  const std::uint64_t start = header_size + index * page_size_;
  const std::span<std::uint8_t> buffer = buffer_.bytes();
  if (run > 1 && file.read_exact_at(start, buffer.first(static_cast<std::size_t>(run * page_size_)))
                     .has_value()) {
    first_ = index;
    count_ = run;
    return {};
  }
  // On failure count_ stays zero, so no page is held.
  if (auto r = file.read_exact_at(start, buffer.first(page_size_)); !r) return r;
  first_ = index;
  count_ = 1;
  return {};
}

}  // namespace sas7bdat::detail

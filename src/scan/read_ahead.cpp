#include "scan/read_ahead.h"

#include <utility>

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

namespace {

// What a thread keeps between walks: enough for a run of pages of the usual sizes, not the
// buffer of a file with huge pages.
constexpr std::size_t kKeptBytes = 2 * PageReadAhead::kRunBytes;

struct Spare {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size = 0;
};

Spare& thread_spare() {
  thread_local Spare spare;
  return spare;
}

}  // namespace

SpareBuffer::SpareBuffer(std::size_t bytes) {
  Spare& spare = thread_spare();
  if (spare.data && spare.size >= bytes) {
    data_ = std::move(spare.data);
    size_ = std::exchange(spare.size, 0);
    return;
  }
  // A walk reads only the bytes it wrote: the buffer needs no zeroing, only backing.
  data_ = std::make_unique_for_overwrite<std::uint8_t[]>(bytes);
  size_ = bytes;
  prefault_for_writing(data_.get(), size_);
}

SpareBuffer::~SpareBuffer() {
  Spare& spare = thread_spare();
  if (size_ <= kKeptBytes && size_ > spare.size) {
    spare.data = std::move(data_);
    spare.size = size_;
  }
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
  if (auto r = file.read_exact_at(start, buffer.first(page_size_)); !r) return r;
  first_ = index;
  count_ = 1;
  return {};
}

}  // namespace sas7bdat::detail

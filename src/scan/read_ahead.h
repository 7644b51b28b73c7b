// Pages read ahead by positioned reads: where a page lies in a data set's file, and the one
// reused buffer that a page walk reads runs of pages into.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>

#include "error.h"
#include "io.h"
#include "pages.h"

namespace sas7bdat::detail {

// Where page `page_index` lies in the file: header_size + page_index * page_size, or an error
// when its start or end does not fit in 64 bits.
[[nodiscard]] Result<std::uint64_t> page_start(std::uint64_t header_size, std::uint32_t page_size,
                                               std::uint64_t page_index);

// Pages read ahead by positioned reads: a run of consecutive pages that hold rows comes in one
// read of up to about 1 MiB, so a scan makes one system call per run rather than one per page.
// When a run cannot be read whole, the page alone is read, so that a failure is the one the
// page gives by itself.
class PageReadAhead {
 public:
  // Room for at most `pages` pages, the walk's producer count: a small file gets a small buffer.
  PageReadAhead(std::uint32_t page_size, std::size_t pages)
      : page_size_(page_size),
        capacity_(std::clamp<std::uint64_t>((std::uint64_t{1} << 20) / page_size, 1,
                                            std::max<std::uint64_t>(pages, 1))),
        bytes_(static_cast<std::size_t>(capacity_) * page_size),
        buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(bytes_)) {
    // Every byte handed out was read first; the buffer needs no zeroing, only backing.
    prefault_for_writing(buffer_.get(), bytes_);
  }

  // The bytes of the page of producers[at], reading it (and the run that follows it) when the
  // buffer does not hold it yet.
  IoResult<std::span<const std::uint8_t>> page(const File& file, std::uint64_t header_size,
                                               std::span<const PageRowProducer> producers,
                                               std::size_t at) {
    const std::uint64_t index = producers[at].page_index;
    if (index < first_ || index - first_ >= count_) {
      if (auto r = fill(file, header_size, producers, at); !r) return std::unexpected(r.error());
    }
    return std::span<const std::uint8_t>(buffer_.get(), bytes_)
        .subspan(static_cast<std::size_t>((index - first_) * page_size_), page_size_);
  }

 private:
  IoResult<void> fill(const File& file, std::uint64_t header_size,
                      std::span<const PageRowProducer> producers, std::size_t at) {
    const std::uint64_t index = producers[at].page_index;
    std::uint64_t run = 1;
    while (run < capacity_ && at + run < producers.size() &&
           producers[at + run].kind != RowProducerKind::NoRows &&
           producers[at + run].page_index == index + run &&
           page_start(header_size, page_size_, index + run).has_value()) {
      ++run;
    }
    count_ = 0;
    // The walk checked the page's start and end before asking for it.
    const std::uint64_t start = header_size + index * page_size_;
    const std::span<std::uint8_t> buffer(buffer_.get(), bytes_);
    if (run > 1 &&
        file.read_exact_at(start, buffer.first(static_cast<std::size_t>(run * page_size_)))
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

  std::uint32_t page_size_;
  std::uint64_t capacity_;  // pages
  std::size_t bytes_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::uint64_t first_ = 0;
  std::uint64_t count_ = 0;
};

}  // namespace sas7bdat::detail

// Pages read ahead by positioned reads: where a page lies in a data set's file, and the reused
// buffer that a page walk reads runs of pages into.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "error.h"
#include "io.h"
#include "pages.h"

namespace sas7bdat::detail {

// Where page `page_index` lies in the file: header_size + page_index * page_size, or an error
// when its start or end does not fit in 64 bits.
[[nodiscard]] Result<std::uint64_t> page_start(std::uint64_t header_size, std::uint32_t page_size,
                                               std::uint64_t page_index);

// Pages read ahead by positioned reads: a run of consecutive pages that the walk wants comes in
// one read of up to the walk's run bytes (1 MiB for most walks), so a scan makes one system call
// per run rather than one per page. When a run cannot be read whole, the page alone is read, so
// that a failure is the one the page gives by itself.
class PageReadAhead {
 public:
  // Room for at most `pages` pages, the most the walk will ask for (a small file or a small
  // window of rows gets a small buffer), and for no more than `run_bytes` of them (at least
  // one page).
  PageReadAhead(std::uint32_t page_size, std::uint64_t pages, std::uint64_t run_bytes)
      : page_size_(page_size),
        capacity_(
            std::clamp<std::uint64_t>(run_bytes / page_size, 1, std::max<std::uint64_t>(pages, 1))),
        buffer_(static_cast<std::size_t>(capacity_) * page_size) {}

  // The bytes of pages of one read at most that a walk asks for unless its sink names fewer.
  static constexpr std::uint64_t kRunBytes = std::uint64_t{1} << 20;

  // The bytes of the page of producers[at], reading it when the buffer does not hold it yet,
  // together with the pages after it for which `wanted(producer)` answers true, up to the first
  // that it refuses. `wanted` is asked about those pages in order, at most once each.
  template <typename Wanted>
  IoResult<std::span<const std::uint8_t>> page(const File& file, std::uint64_t header_size,
                                               std::span<const PageRowProducer> producers,
                                               std::size_t at, Wanted&& wanted) {
    const std::uint64_t index = producers[at].page_index;
    if (index < first_ || index - first_ >= count_) {
      std::uint64_t run = 1;
      while (run < capacity_ && at + run < producers.size() &&
             producers[at + run].page_index == index + run &&
             page_start(header_size, page_size_, index + run).has_value() &&
             wanted(producers[at + run])) {
        ++run;
      }
      if (auto r = fill(file, header_size, index, run); !r) return std::unexpected(r.error());
    }
    return held(index - first_);
  }

 private:
  IoResult<void> fill(const File& file, std::uint64_t header_size, std::uint64_t index,
                      std::uint64_t run);

  [[nodiscard]] std::span<const std::uint8_t> held(std::uint64_t k) const {
    return buffer_.bytes().subspan(static_cast<std::size_t>(k * page_size_), page_size_);
  }

  std::uint32_t page_size_;
  std::uint64_t capacity_;  // pages
  ScratchBuffer buffer_;    // lent by the thread, so that short walks cost no allocation
  std::uint64_t first_ = 0;
  std::uint64_t count_ = 0;
};

}  // namespace sas7bdat::detail

// How opening reads the pages of a data set: by positioned reads of the open file into one
// reused buffer, reading of each page only what the metadata pass and the page plan look at.
// The two passes over the pages themselves are in dataset.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <span>

#include "error.h"
#include "io.h"
#include "layout.h"
#include "read_batch.h"

namespace sas7bdat {

// Pages read by positioned reads into one reused buffer: a view is valid until the next read.
//
// Of a page only its header, its subheader pointer table and the subheaders stored uncompressed
// (compression 0) are read, which are all that the metadata pass and the page plan look at; the
// view's other bytes are left unspecified. Compressed rows, which fill the pages of a
// compressed data set, are not read at all. A page with many uncompressed subheaders (rows
// stored as subheaders) is read whole in one call instead.
class FilePages {
 public:
  // `file_size` bounds the pages that may be read (for a mapping, the length mapped).
  FilePages(const File& file, std::uint64_t file_size, const ReadContext& ctx)
      : file_(file), file_size_(file_size), ctx_(ctx) {}
  [[nodiscard]] std::uint64_t file_size() const { return file_size_; }
  // `pages_left` counts this page and the pages the caller will ask for next, one after another:
  // the first bytes of those may be read together.
  [[nodiscard]] IoResult<std::span<const std::uint8_t>> page(std::uint64_t offset,
                                                             std::uint32_t size,
                                                             std::uint64_t pages_left);
  // The first bytes of the page, which a following page() call for the same page reuses.
  [[nodiscard]] IoResult<std::span<const std::uint8_t>> head(std::uint64_t offset,
                                                             std::uint32_t size,
                                                             std::uint64_t pages_left);

 private:
  [[nodiscard]] std::span<const std::uint8_t> view() const {
    return buffer_.bytes().first(buffer_size_);
  }
  // Room for a page of `size` bytes; what the buffer held is lost when it has to grow.
  void resize(std::size_t size) {
    buffer_.reserve(size);
    buffer_size_ = size;
  }
  IoResult<void> load_prefix(std::uint64_t offset, std::uint32_t size, std::uint64_t pages_left);
  bool take_from_window(std::uint64_t offset, std::uint32_t size, std::uint64_t pages_left);
  bool fill_window(std::uint64_t offset, std::uint32_t size, std::uint64_t pages_left);
  IoResult<void> read_at(std::uint64_t offset, std::uint64_t from, std::uint64_t to);
  IoResult<void> read_prefix(std::uint64_t offset, std::uint32_t size);
  IoResult<void> read_parts(std::uint64_t offset, std::uint32_t size);

  // Bytes [from, to) of a page.
  struct Span {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
  };

  // With this many pages ahead, the first bytes of the next pages are read together (where the
  // kernel offers batched reads): a system call per page costs several times the read itself,
  // and the thread's batch reader, once made, serves every file the thread opens.
  static constexpr std::uint64_t kBatchFrom = 32;
  // What a window holds of each page: at first 1 KiB, the header and the pointer table of most
  // data pages. Where pointer tables run longer (the pages of a compressed data set hold one
  // pointer per row), later windows hold as much as the longest table seen, up to 16 KiB, in
  // fewer pages; the rest of a longer table is read on its own, as after a prefix.
  static constexpr std::uint64_t kFirstSlot = 1024;
  static constexpr std::uint64_t kLargestSlot = 16384;
  static constexpr std::uint64_t kWindowBytes = 256 * 1024;
  static constexpr std::size_t kWindowPages = ReadBatch::kDepth;
  // More uncompressed subheaders than this on one page: one read of the whole page is cheaper.
  static constexpr std::uint64_t kMaxSubheaderReads = 16;
  // Subheaders closer than this are read in one call, with the bytes between them: a call costs
  // as much as copying several KiB.
  static constexpr std::uint64_t kReadGap = 8192;
  // The first bytes of a page hold its header and, on most pages, its whole pointer table.
  static constexpr std::uint64_t kPrefix = 4096;

  const File& file_;
  std::uint64_t file_size_;
  ReadContext ctx_;
  std::uint64_t prefix_offset_ = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t prefix_end_ = 0;
  // The page whose other parts the buffer holds as well, so that asking for it again reads
  // nothing; reset whenever the prefix is replaced.
  std::uint64_t parts_offset_ = std::numeric_limits<std::uint64_t>::max();
  // The page's bytes: buffer_size_ bytes of the thread's lent buffer.
  ScratchBuffer buffer_;
  std::size_t buffer_size_ = 0;

  ReadBatch* batch_ = nullptr;  // the thread's, which outlives this
  bool batch_tried_ = false;
  ScratchBuffer window_;  // window_count_ slots of window_slot_ bytes
  std::array<bool, kWindowPages> window_done_{};
  std::uint64_t window_first_ = 0;
  std::uint32_t window_page_size_ = 0;
  std::uint64_t window_slot_ = 0;
  std::size_t window_count_ = 0;
  std::uint64_t next_slot_ = kFirstSlot;
};

}  // namespace sas7bdat

#include "file_pages.h"

#include <algorithm>
#include <cstring>

#include "header.h"

namespace sas7bdat {

IoResult<std::span<const std::uint8_t>> FilePages::page(std::uint64_t offset, std::uint32_t size,
                                                        std::uint64_t pages_left) {
  // A page past the end would fail the read anyway; failing first keeps a tiny file that
  // declares huge pages from allocating a page buffer it cannot fill.
  if (offset > file_size_ || file_size_ - offset < size) {
    return std::unexpected(IoError::unexpected_eof());
  }
  if (auto r = load_prefix(offset, size, pages_left); !r) return std::unexpected(r.error());
  if (parts_offset_ == offset) return view();
  if (auto r = read_parts(offset, size); !r) return std::unexpected(r.error());
  parts_offset_ = offset;
  return view();
}

IoResult<std::span<const std::uint8_t>> FilePages::head(std::uint64_t offset, std::uint32_t size,
                                                        std::uint64_t pages_left) {
  if (offset > file_size_ || file_size_ - offset < size) {
    return std::unexpected(IoError::unexpected_eof());
  }
  if (auto r = load_prefix(offset, size, pages_left); !r) return std::unexpected(r.error());
  return view().first(prefix_end_);
}

IoResult<void> FilePages::load_prefix(std::uint64_t offset, std::uint32_t size,
                                      std::uint64_t pages_left) {
  if ((prefix_offset_ == offset && buffer_size_ == size) ||
      take_from_window(offset, size, pages_left)) {
    return {};
  }
  return read_prefix(offset, size);
}

// Puts the window's copy of the page's first bytes into the buffer, reading the window first
// when the page is not in it. False when the window has no whole copy: the caller then reads
// the page as without a window, which also gives a failed read its usual error.
bool FilePages::take_from_window(std::uint64_t offset, std::uint32_t size,
                                 std::uint64_t pages_left) {
  const bool inside = window_count_ > 0 && size == window_page_size_ && offset >= window_first_ &&
                      (offset - window_first_) % size == 0 &&
                      (offset - window_first_) / size < window_count_;
  if (!inside && !fill_window(offset, size, pages_left)) return false;
  const std::uint64_t k = (offset - window_first_) / size;
  if (!window_done_[k]) return false;
  resize(size);
  std::memcpy(buffer_.bytes().data(), window_.bytes().data() + k * window_slot_, window_slot_);
  prefix_offset_ = offset;
  parts_offset_ = std::numeric_limits<std::uint64_t>::max();
  prefix_end_ = window_slot_;
  return true;
}

bool FilePages::fill_window(std::uint64_t offset, std::uint32_t size, std::uint64_t pages_left) {
  window_count_ = 0;
  if (size == 0 || (pages_left < kBatchFrom && !batch_)) return false;
  if (!batch_ && !batch_tried_) {
    batch_tried_ = true;
    batch_ = ReadBatch::for_this_thread();
  }
  if (!batch_) return false;
  const std::uint64_t slot = std::min<std::uint64_t>(next_slot_, size);
  // Only pages the file holds whole: the others fail on their own read, as they would alone.
  const std::uint64_t in_file = (file_size_ - offset) / size;  // offset + size <= file_size_
  const auto count = static_cast<std::size_t>(
      std::min<std::uint64_t>({kWindowPages, kWindowBytes / slot, pages_left, in_file}));
  if (count == 0) return false;
  window_.reserve(kWindowBytes);
  std::array<ReadBatch::Request, kWindowPages> requests;
  for (std::size_t k = 0; k < count; ++k) {
    requests[k] = {offset + k * size, window_.bytes().subspan(k * slot, slot)};
  }
  batch_->read(file_.fd(), std::span(requests).first(count), std::span(window_done_).first(count));
  if (std::none_of(window_done_.begin(), window_done_.begin() + count, [](bool d) { return d; })) {
    // Not one read went through (a kernel without this kind of read, say): read page by page.
    batch_ = nullptr;
    return false;
  }
  window_first_ = offset;
  window_page_size_ = size;
  window_slot_ = slot;
  window_count_ = count;
  return true;
}

// Bytes [from, to) of the page at `offset`, less what the prefix already holds.
IoResult<void> FilePages::read_at(std::uint64_t offset, std::uint64_t from, std::uint64_t to) {
  from = std::max(from, prefix_end_);
  if (to <= from) return {};
  return file_.read_exact_at(offset + from, buffer_.bytes().subspan(from, to - from));
}

IoResult<void> FilePages::read_prefix(std::uint64_t offset, std::uint32_t size) {
  resize(size);
  prefix_offset_ = std::numeric_limits<std::uint64_t>::max();
  parts_offset_ = std::numeric_limits<std::uint64_t>::max();
  prefix_end_ = 0;
  const std::uint64_t end = std::min<std::uint64_t>(kPrefix, size);
  if (auto r = read_at(offset, 0, end); !r) return r;
  prefix_offset_ = offset;
  prefix_end_ = end;
  return {};
}

IoResult<void> FilePages::read_parts(std::uint64_t offset, std::uint32_t size) {
  const std::uint64_t header_end = std::min<std::uint64_t>(ctx_.page_header_size, size);
  if (header_end < ctx_.page_header_size) return {};
  const std::uint16_t subheader_count =
      load_u16(buffer_.bytes().data() + ctx_.page_header_size - 4, ctx_.big_endian);
  const std::uint64_t pointers =
      page_pointer_count(size, ctx_.page_header_size, ctx_.pointer_size, subheader_count);
  const std::uint64_t table_end = header_end + pointers * ctx_.pointer_size;
  if (window_count_ > 0 && table_end > prefix_end_) {
    next_slot_ = std::max(
        next_slot_, std::min((table_end + kFirstSlot - 1) / kFirstSlot * kFirstSlot, kLargestSlot));
  }
  // With the 4 bytes after the table, which tell where the rows of a mix page start.
  if (auto r = read_at(offset, header_end, std::min<std::uint64_t>(table_end + 4, size)); !r) {
    return r;
  }
  // The uncompressed subheaders, found in one pass: the pointers of a compressed data set's
  // rows, one per row, are passed over by their compression byte alone.
  std::array<std::uint32_t, kMaxSubheaderReads> wanted;
  std::size_t found = 0;
  const bool whole =
      with_pointer_format(ctx_.is_64_bit, ctx_.big_endian, [&]<typename Format>(Format) {
        const std::uint8_t* table = buffer_.bytes().data() + header_end;
        for (std::uint64_t p = 0; p < pointers; ++p) {
          const std::uint8_t* entry = table + p * Format::kSize;
          if (Format::compression(entry) != 0 || Format::empty(entry)) continue;
          if (found == wanted.size()) return true;
          wanted[found++] = static_cast<std::uint32_t>(p);
        }
        return false;
      });
  if (whole) return read_at(offset, table_end, size);
  // The subheaders' byte ranges in page order; a subheader that overlaps the pointer table reads
  // the same bytes again.
  std::array<Span, kMaxSubheaderReads> ranges;
  std::size_t count = 0;
  for (std::size_t k = 0; k < found; ++k) {
    const SubheaderPointer ptr = read_subheader_pointer(
        buffer_.bytes().data() + header_end + std::uint64_t{wanted[k]} * ctx_.pointer_size,
        ctx_.is_64_bit, ctx_.big_endian);
    if (ptr.offset > size || ptr.length > size - ptr.offset) continue;
    ranges[count++] = {ptr.offset, ptr.offset + ptr.length};
  }
  std::sort(ranges.begin(), ranges.begin() + count,
            [](const Span& a, const Span& b) { return a.from < b.from; });
  // Ranges closer than kReadGap are read together, with the bytes between them: subheaders are
  // usually stored side by side, so one call takes them all.
  for (std::size_t k = 0; k < count;) {
    Span run = ranges[k++];
    while (k < count && ranges[k].from <= run.to + kReadGap) {
      run.to = std::max(run.to, ranges[k++].to);
    }
    if (auto r = read_at(offset, run.from, run.to); !r) return r;
  }
  return {};
}

}  // namespace sas7bdat

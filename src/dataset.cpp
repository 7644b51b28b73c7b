#include "dataset.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "encoding.h"
#include "read_batch.h"

namespace sas7bdat {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Pages read by positioned reads into one reused buffer: a view is valid until the next read.
//
// Opening reads of a page only its header, its subheader pointer table and the subheaders
// stored uncompressed (compression 0), which are all that the metadata pass and the page plan
// look at; the view's other bytes are left unspecified. Compressed rows, which fill the pages of
// a compressed data set, are not read at all. A page with many uncompressed subheaders (rows
// stored as subheaders) is read whole in one call instead.
class FilePages {
 public:
  FilePages(const File& file, std::uint64_t file_size, const ReadContext& ctx)
      : file_(file), file_size_(file_size), ctx_(ctx) {}
  [[nodiscard]] std::uint64_t file_size() const { return file_size_; }
  // `pages_left` counts this page and the pages the caller will ask for next, one after another:
  // the first bytes of those may be read together.
  [[nodiscard]] IoResult<std::span<const std::uint8_t>> page(std::uint64_t offset,
                                                             std::uint32_t size,
                                                             std::uint64_t pages_left) {
    // A page past the end would fail the read anyway; failing first keeps a tiny file that
    // declares huge pages from allocating a page buffer it cannot fill.
    if (offset > file_size_ || file_size_ - offset < size) {
      return std::unexpected(IoError::unexpected_eof());
    }
    if (auto r = load_prefix(offset, size, pages_left); !r) return std::unexpected(r.error());
    if (auto r = read_parts(offset, size); !r) return std::unexpected(r.error());
    return std::span<const std::uint8_t>(buffer_);
  }
  // The first bytes of the page, which a following page() call for the same page reuses.
  [[nodiscard]] IoResult<std::span<const std::uint8_t>> head(std::uint64_t offset,
                                                             std::uint32_t size,
                                                             std::uint64_t pages_left) {
    if (offset > file_size_ || file_size_ - offset < size) {
      return std::unexpected(IoError::unexpected_eof());
    }
    if (auto r = load_prefix(offset, size, pages_left); !r) return std::unexpected(r.error());
    return std::span<const std::uint8_t>(buffer_).first(prefix_end_);
  }

 private:
  IoResult<void> load_prefix(std::uint64_t offset, std::uint32_t size, std::uint64_t pages_left) {
    if ((prefix_offset_ == offset && buffer_.size() == size) ||
        take_from_window(offset, size, pages_left)) {
      return {};
    }
    return read_prefix(offset, size);
  }

  // With this many pages ahead, the first bytes of the next pages are read together (where the
  // kernel offers batched reads): a system call per page costs several times the read itself.
  static constexpr std::uint64_t kBatchFrom = 1024;
  // What a window holds of each page: at first 1 KiB, the header and the pointer table of most
  // data pages. Where pointer tables run longer (the pages of a compressed data set hold one
  // pointer per row), later windows hold as much as the longest table seen, up to 16 KiB, in
  // fewer pages; the rest of a longer table is read on its own, as after a prefix.
  static constexpr std::uint64_t kFirstSlot = 1024;
  static constexpr std::uint64_t kLargestSlot = 16384;
  static constexpr std::uint64_t kWindowBytes = 256 * 1024;
  static constexpr std::size_t kWindowPages = ReadBatch::kDepth;

  // Puts the window's copy of the page's first bytes into the buffer, reading the window first
  // when the page is not in it. False when the window has no whole copy: the caller then reads
  // the page as without a window, which also gives a failed read its usual error.
  bool take_from_window(std::uint64_t offset, std::uint32_t size, std::uint64_t pages_left) {
    const bool inside = window_count_ > 0 && size == window_page_size_ && offset >= window_first_ &&
                        (offset - window_first_) % size == 0 &&
                        (offset - window_first_) / size < window_count_;
    if (!inside && !fill_window(offset, size, pages_left)) return false;
    const std::uint64_t k = (offset - window_first_) / size;
    if (!window_done_[k]) return false;
    buffer_.resize(size);
    std::memcpy(buffer_.data(), window_.data() + k * window_slot_, window_slot_);
    prefix_offset_ = offset;
    prefix_end_ = window_slot_;
    return true;
  }

  bool fill_window(std::uint64_t offset, std::uint32_t size, std::uint64_t pages_left) {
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
    window_.resize(kWindowBytes);
    std::array<ReadBatch::Request, kWindowPages> requests;
    for (std::size_t k = 0; k < count; ++k) {
      requests[k] = {offset + k * size, std::span(window_).subspan(k * slot, slot)};
    }
    batch_->read(file_.fd(), std::span(requests).first(count),
                 std::span(window_done_).first(count));
    if (std::none_of(window_done_.begin(), window_done_.begin() + count,
                     [](bool d) { return d; })) {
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

  // More uncompressed subheaders than this on one page: one read of the whole page is cheaper.
  static constexpr std::uint64_t kMaxSubheaderReads = 16;

  // The first bytes of a page hold its header and, on most pages, its whole pointer table.
  static constexpr std::uint64_t kPrefix = 4096;

  // Bytes [from, to) of the page at `offset`, less what the prefix already holds.
  IoResult<void> read_at(std::uint64_t offset, std::uint64_t from, std::uint64_t to) {
    from = std::max(from, prefix_end_);
    if (to <= from) return {};
    return file_.read_exact_at(offset + from, std::span(buffer_).subspan(from, to - from));
  }

  IoResult<void> read_prefix(std::uint64_t offset, std::uint32_t size) {
    buffer_.resize(size);
    prefix_offset_ = std::numeric_limits<std::uint64_t>::max();
    prefix_end_ = 0;
    const std::uint64_t end = std::min<std::uint64_t>(kPrefix, size);
    if (auto r = read_at(offset, 0, end); !r) return r;
    prefix_offset_ = offset;
    prefix_end_ = end;
    return {};
  }

  IoResult<void> read_parts(std::uint64_t offset, std::uint32_t size) {
    const std::uint64_t header_end = std::min<std::uint64_t>(ctx_.page_header_size, size);
    if (header_end < ctx_.page_header_size) return {};
    const std::uint16_t subheader_count =
        load_u16(buffer_.data() + ctx_.page_header_size - 4, ctx_.big_endian);
    const std::uint64_t pointers =
        page_pointer_count(size, ctx_.page_header_size, ctx_.pointer_size, subheader_count);
    const std::uint64_t table_end = header_end + pointers * ctx_.pointer_size;
    if (window_count_ > 0 && table_end > prefix_end_) {
      next_slot_ =
          std::max(next_slot_,
                   std::min((table_end + kFirstSlot - 1) / kFirstSlot * kFirstSlot, kLargestSlot));
    }
    // With the 4 bytes after the table, which tell where the rows of a mix page start.
    if (auto r = read_at(offset, header_end, std::min<std::uint64_t>(table_end + 4, size)); !r) {
      return r;
    }
    std::uint64_t wanted = 0;
    for (std::uint64_t p = 0; p < pointers; ++p) {
      const SubheaderPointer ptr = read_subheader_pointer(
          buffer_.data() + header_end + p * ctx_.pointer_size, ctx_.is_64_bit, ctx_.big_endian);
      if (ptr.compression == 0 && ptr.length > 0) ++wanted;
    }
    if (wanted > kMaxSubheaderReads) return read_at(offset, table_end, size);
    for (std::uint64_t p = 0; p < pointers; ++p) {
      const SubheaderPointer ptr = read_subheader_pointer(
          buffer_.data() + header_end + p * ctx_.pointer_size, ctx_.is_64_bit, ctx_.big_endian);
      if (ptr.compression != 0 || ptr.length == 0 || ptr.offset > size ||
          ptr.length > size - ptr.offset) {
        continue;
      }
      // A subheader that overlaps the pointer table reads the same bytes again.
      if (auto r = read_at(offset, ptr.offset, ptr.offset + ptr.length); !r) return r;
    }
    return {};
  }

  const File& file_;
  std::uint64_t file_size_;
  ReadContext ctx_;
  std::uint64_t prefix_offset_ = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t prefix_end_ = 0;
  std::vector<std::uint8_t> buffer_;

  ReadBatch* batch_ = nullptr;  // the thread's, which outlives this
  bool batch_tried_ = false;
  std::vector<std::uint8_t> window_;  // window_count_ slots of window_slot_ bytes
  std::array<bool, kWindowPages> window_done_{};
  std::uint64_t window_first_ = 0;
  std::uint32_t window_page_size_ = 0;
  std::uint64_t window_slot_ = 0;
  std::size_t window_count_ = 0;
  std::uint64_t next_slot_ = kFirstSlot;
};

struct Parts {
  std::shared_ptr<const DatasetMetadata> metadata;
  std::shared_ptr<const DatasetLayout> layout;
  std::shared_ptr<const PagePlan> plan;
};

// The two passes over every page after the header, shared by both byte sources. Only the pages
// that can hold metadata are read whole; of the others (data pages above all) only the header.
template <typename Pages>
Result<Parts> read_pages(Pages& pages, const FileHeader& header) {
  const std::uint64_t page_count = header.page_count;
  const std::uint32_t page_size = header.page_size;
  const auto page_offset = [&](std::uint64_t i) { return header.header_size + i * page_size; };
  const ReadContext ctx = read_context(header.words, header.big_endian);

  // The page bytes the file really holds bound what its metadata can describe.
  const std::uint64_t declared_bytes = page_count * page_size;  // both at most 2^24
  const std::uint64_t file_bytes =
      pages.file_size() > header.header_size ? pages.file_size() - header.header_size : 0;
  MetadataAccumulator acc(resolve_encoding(header.encoding), std::min(declared_bytes, file_bytes));

  // The headers of the pages the file holds, for the second pass; it grows page by page, so
  // a header that claims more pages than the file holds reserves nothing for them.
  std::vector<PageHeader> headers;
  // The subheader pointers of the pages that hold metadata: about the row spans of a compressed
  // data set (one pointer per row), reserved at once rather than grown. Every counted pointer
  // fits on a page the file holds, so the reservation stays below the file size.
  std::uint64_t pointer_total = 0;
  for (std::uint64_t i = 0; i < page_count; ++i) {
    auto head = pages.head(page_offset(i), page_size, page_count - i);
    if (!head) return std::unexpected(io_error_to_metadata_error(head.error()));
    headers.push_back(read_page_header(*head, ctx.page_header_size, ctx.big_endian));
    if (!page_holds_metadata(headers.back().page_type)) continue;
    pointer_total += page_pointer_count(page_size, ctx.page_header_size, ctx.pointer_size,
                                        headers.back().subheader_count);
    auto page = pages.page(page_offset(i), page_size, page_count - i);
    if (!page) return std::unexpected(io_error_to_metadata_error(page.error()));
    if (auto r = parse_metadata_subheaders(acc, ctx, *page); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }

  auto assembled = assemble_columns(acc);
  if (!assembled) return std::unexpected(std::move(assembled.error()));

  auto metadata = std::make_shared<DatasetMetadata>();
  metadata->table_name = header.table_name;
  metadata->label = std::move(assembled->label);
  metadata->encoding = header.encoding;
  metadata->page_count = page_count;
  metadata->row_count = acc.total_rows;
  metadata->created = header.created;
  metadata->modified = header.modified;
  metadata->page_size = page_size;
  metadata->row_len = acc.row_len;
  metadata->big_endian = header.big_endian;
  metadata->compression = assembled->compression;

  auto layout = std::make_shared<DatasetLayout>(
      build_dataset_layout(header, acc, std::move(assembled->columns), assembled->compression));
  // Row pointers marked compressed in a data set that names no known compression (a bit flipped
  // in a pointer, or a compression text that is unknown or lost), and compressed rows that
  // would expand to no bytes, cannot be read: planning them as anything else would lose rows or
  // deliver rows of the wrong length, reported as success.
  if (layout->compression == CompressionKind::Uncompressed && acc.compressed_row_pointers > 0) {
    return std::unexpected(compressed_row_without_compression());
  }
  if (layout->row_len == 0 && layout->compression != CompressionKind::Uncompressed &&
      (layout->row_count > 0 || acc.compressed_row_pointers > 0)) {
    return std::unexpected(ReaderError::corruption("compressed data set with rows of length 0"));
  }

  auto plan = std::make_shared<PagePlan>();
  std::uint64_t deleted = 0;
  if (layout->row_len != 0) {
    // Every page was read above, so page_count pages really exist: the reservation is bounded
    // by the file size.
    plan->producers.reserve(static_cast<std::size_t>(page_count));
    if (layout->compression != CompressionKind::Uncompressed) {
      plan->spans.reserve(static_cast<std::size_t>(pointer_total));
      prefault_for_writing(plan->spans.data(), plan->spans.capacity() * sizeof(RowSpan));
    }
    std::uint64_t planned = 0;
    std::uint64_t run_end = 0;  // the first page after the run of metadata pages at i
    for (std::uint64_t i = 0; i < page_count; ++i) {
      const PageHeader& page_header = headers[i];
      if (!page_holds_metadata(page_header.page_type)) {
        const PageRowProducer producer =
            build_page_row_producer(*layout, page_size, i, page_header, planned);
        planned = saturating_add(planned, producer.row_count);
        plan->producers.push_back(producer);
        continue;
      }
      if (run_end <= i) {
        run_end = i;
        while (run_end < page_count && page_holds_metadata(headers[run_end].page_type)) ++run_end;
      }
      auto page = pages.page(page_offset(i), page_size, run_end - i);
      if (!page) return std::unexpected(io_error_to_corruption_error(page.error()));
      auto producer = build_page_row_producer(*layout, *page, i, page_header, planned, plan->spans);
      if (!producer) return std::unexpected(std::move(producer.error()));
      planned = saturating_add(planned, producer->row_count);
      deleted += producer->deleted_rows;
      plan->producers.push_back(*producer);
    }
    plan->planned_rows = planned;
  }
  // The row-size subheader counts deleted compressed rows, which no scan delivers.
  layout->row_count -= std::min(deleted, layout->row_count);
  metadata->row_count = layout->row_count;
  return Parts{std::move(metadata), std::move(layout), std::move(plan)};
}

Dataset make_dataset(DataSource source, Parts parts) {
  return Dataset{std::make_shared<const DataSource>(std::move(source)), std::move(parts.metadata),
                 std::move(parts.layout), std::move(parts.plan)};
}

}  // namespace

std::string_view io_backend_name(IoBackend backend) {
  switch (backend) {
    case IoBackend::Auto:
      return "auto";
    case IoBackend::MmapPreferred:
      return "mmap-preferred";
    case IoBackend::BufferedPreferred:
      return "buffered-preferred";
    case IoBackend::BufferedOnly:
      return "buffered-only";
  }
  return "auto";
}

std::optional<IoBackend> parse_io_backend(std::string_view word) {
  for (IoBackend b : {IoBackend::Auto, IoBackend::MmapPreferred, IoBackend::BufferedPreferred,
                      IoBackend::BufferedOnly}) {
    if (io_backend_name(b) == word) return b;
  }
  return std::nullopt;
}

std::shared_ptr<const Mapping> try_map_file(const File& file) { return Mapping::map(file); }

namespace {

// Both readers read the header and the pages by positioned reads of an open file; `file_size`
// bounds the pages they may read (for a mapping, the length mapped).
Result<Parts> read_parts(const File& file, std::uint64_t file_size) {
  auto header = read_header(file);
  if (!header) return std::unexpected(std::move(header.error()));
  FilePages pages(file, file_size, read_context(header->words, header->big_endian));
  return read_pages(pages, *header);
}

}  // namespace

Result<Dataset> read_metadata_buffered(const std::string& path, File file,
                                       const OpenOptions& options) {
  auto size = file.size();
  if (!size) return std::unexpected(io_error_to_metadata_error(size.error()));
  auto parts = read_parts(file, *size);
  if (!parts) return std::unexpected(std::move(parts.error()));
  file.close();
  return make_dataset(DataSource{options, DataSource::File{path}}, std::move(*parts));
}

// The pages are read through the mapping's own handle, not its addresses (see Mapping): a first
// touch of a mapped page also costs its page-table work, which a scan that reads only some rows
// never repays, and page faults of many threads in one process contend with each other.
Result<Dataset> read_metadata_mapped(std::shared_ptr<const Mapping> mapping,
                                     const OpenOptions& options) {
  auto parts = read_parts(mapping->file(), mapping->size());
  if (!parts) return std::unexpected(std::move(parts.error()));
  return make_dataset(DataSource{options, DataSource::Mapped{std::move(mapping)}},
                      std::move(*parts));
}

namespace {

Result<Dataset> open_source(const std::string& path, const OpenOptions& options) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(ReaderError::io(IoError::from_errno(errno).message, path));
  }
  auto file = File::open(path);
  if (!file) return std::unexpected(ReaderError::io(file.error().message, path));

  if (options.io_backend == IoBackend::BufferedPreferred ||
      options.io_backend == IoBackend::BufferedOnly) {
    return read_metadata_buffered(path, std::move(*file), options);
  }
  if (auto mapping = try_map_file(*file)) {
    auto dataset = read_metadata_mapped(std::move(mapping), options);
    file->close();
    return dataset;
  }
  return read_metadata_buffered(path, std::move(*file), options);
}

}  // namespace

Result<Dataset> open_dataset(const std::string& path, const OpenOptions& options) {
  return with_allocation_failures_as_errors([&] { return open_source(path, options); });
}

}  // namespace sas7bdat

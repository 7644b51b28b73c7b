#include "dataset.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <limits>
#include <vector>

#include "encoding.h"

namespace sas7bdat {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// The first bytes of a page that the file holds whole, read into `buffer` by a positioned read.
// Both sources read page headers this way: a page's first touch through a mapping costs the
// page-table work of the whole page, and a data page needs nothing but its header.
IoResult<std::span<const std::uint8_t>> read_page_head(const File& file, std::uint64_t file_size,
                                                       std::uint64_t offset, std::uint32_t size,
                                                       std::span<std::uint8_t> buffer) {
  if (offset > file_size || file_size - offset < size) {
    return std::unexpected(IoError::unexpected_eof());
  }
  const auto head = buffer.first(std::min<std::size_t>(buffer.size(), size));
  if (auto r = file.read_exact_at(offset, head); !r) return std::unexpected(r.error());
  return std::span<const std::uint8_t>(head);
}

// Pages read in place from a mapping: the view stays valid as long as the mapping. Page headers
// come by positioned reads when the open file is at hand, else from the mapping.
class MappedPages {
 public:
  MappedPages(const File* file, std::span<const std::uint8_t> bytes) : file_(file), bytes_(bytes) {}
  [[nodiscard]] std::uint64_t file_size() const { return bytes_.size(); }
  [[nodiscard]] IoResult<std::span<const std::uint8_t>> page(std::uint64_t offset,
                                                             std::uint32_t size) {
    if (offset > bytes_.size() || bytes_.size() - offset < size) {
      return std::unexpected(IoError::unexpected_eof());
    }
    return bytes_.subspan(static_cast<std::size_t>(offset), size);
  }
  [[nodiscard]] IoResult<std::span<const std::uint8_t>> head(std::uint64_t offset,
                                                             std::uint32_t size,
                                                             std::span<std::uint8_t> buffer) {
    if (file_ != nullptr) return read_page_head(*file_, bytes_.size(), offset, size, buffer);
    auto whole = page(offset, size);
    if (!whole) return whole;
    return whole->first(std::min<std::size_t>(buffer.size(), size));
  }

 private:
  const File* file_;
  std::span<const std::uint8_t> bytes_;
};

// Pages read by positioned reads into one reused buffer: a view is valid until the next read.
class FilePages {
 public:
  FilePages(const File& file, std::uint64_t file_size) : file_(file), file_size_(file_size) {}
  [[nodiscard]] std::uint64_t file_size() const { return file_size_; }
  [[nodiscard]] IoResult<std::span<const std::uint8_t>> page(std::uint64_t offset,
                                                             std::uint32_t size) {
    // A page past the end would fail the read anyway; failing first keeps a tiny file that
    // declares huge pages from allocating a page buffer it cannot fill.
    if (offset > file_size_ || file_size_ - offset < size) {
      return std::unexpected(IoError::unexpected_eof());
    }
    buffer_.resize(size);
    if (auto r = file_.read_exact_at(offset, buffer_); !r) return std::unexpected(r.error());
    return std::span<const std::uint8_t>(buffer_);
  }
  [[nodiscard]] IoResult<std::span<const std::uint8_t>> head(std::uint64_t offset,
                                                             std::uint32_t size,
                                                             std::span<std::uint8_t> buffer) {
    return read_page_head(file_, file_size_, offset, size, buffer);
  }

 private:
  const File& file_;
  std::uint64_t file_size_;
  std::vector<std::uint8_t> buffer_;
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
  std::array<std::uint8_t, 64> head_buffer{};
  for (std::uint64_t i = 0; i < page_count; ++i) {
    auto head = pages.head(page_offset(i), page_size, head_buffer);
    if (!head) return std::unexpected(io_error_to_metadata_error(head.error()));
    headers.push_back(read_page_header(*head, ctx.page_header_size, ctx.big_endian));
    if (!page_holds_metadata(headers.back().page_type)) continue;
    auto page = pages.page(page_offset(i), page_size);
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

  auto layout = std::make_shared<const DatasetLayout>(
      build_dataset_layout(header, acc, std::move(assembled->columns), assembled->compression));

  auto plan = std::make_shared<PagePlan>();
  if (layout->row_len != 0) {
    // Every page was read above, so page_count pages really exist: the reservation is bounded
    // by the file size.
    plan->producers.reserve(static_cast<std::size_t>(page_count));
    std::uint64_t planned = 0;
    for (std::uint64_t i = 0; i < page_count; ++i) {
      const PageHeader& page_header = headers[i];
      if (!page_holds_metadata(page_header.page_type)) {
        const PageRowProducer producer =
            build_page_row_producer(*layout, page_size, i, page_header, planned);
        planned = saturating_add(planned, producer.row_count);
        plan->producers.push_back(producer);
        continue;
      }
      auto page = pages.page(page_offset(i), page_size);
      if (!page) return std::unexpected(io_error_to_corruption_error(page.error()));
      auto producer = build_page_row_producer(*layout, *page, i, page_header, planned, plan->spans);
      if (!producer) return std::unexpected(std::move(producer.error()));
      planned = saturating_add(planned, producer->row_count);
      plan->producers.push_back(*producer);
    }
    plan->planned_rows = planned;
  }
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

Result<Dataset> read_metadata_buffered(const std::string& path, File file,
                                       const OpenOptions& options) {
  if (auto r = file.seek_to(0); !r) return std::unexpected(io_error_to_header_error(r.error()));
  auto header = read_header(file);
  if (!header) return std::unexpected(std::move(header.error()));
  auto size = file.size();
  if (!size) return std::unexpected(io_error_to_metadata_error(size.error()));
  FilePages pages(file, *size);
  auto parts = read_pages(pages, *header);
  if (!parts) return std::unexpected(std::move(parts.error()));
  file.close();
  return make_dataset(DataSource{options, DataSource::File{path}}, std::move(*parts));
}

namespace {

Result<Dataset> read_mapped(const File* file, std::shared_ptr<const Mapping> mapping,
                            const OpenOptions& options) {
  auto header = parse_header(mapping->bytes());
  if (!header) return std::unexpected(std::move(header.error()));
  MappedPages pages(file, mapping->bytes());
  auto parts = read_pages(pages, *header);
  if (!parts) return std::unexpected(std::move(parts.error()));
  return make_dataset(DataSource{options, DataSource::Mapped{std::move(mapping)}},
                      std::move(*parts));
}

}  // namespace

Result<Dataset> read_metadata_mapped(std::shared_ptr<const Mapping> mapping,
                                     const OpenOptions& options) {
  return read_mapped(nullptr, std::move(mapping), options);
}

Result<Dataset> open_dataset(const std::string& path, const OpenOptions& options) {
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
    auto dataset = read_mapped(&*file, std::move(mapping), options);
    file->close();
    return dataset;
  }
  return read_metadata_buffered(path, std::move(*file), options);
}

}  // namespace sas7bdat

#include "dataset.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <vector>

#include "encoding.h"
#include "file_pages.h"

namespace sas7bdat {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

struct Parts {
  std::shared_ptr<const DatasetMetadata> metadata;
  std::shared_ptr<const DatasetLayout> layout;
  std::shared_ptr<const PagePlan> plan;
};

// The two passes over every page after the header, shared by both byte sources. Only the pages
// that can hold metadata are read whole; of the others (data pages above all) only the header.
Result<Parts> read_pages(FilePages& pages, const FileHeader& header) {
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
  // For the pages read whole, what their pointers say of their rows (see PageRowPointers).
  std::vector<PageRowPointers> row_pointers;
  for (std::uint64_t i = 0; i < page_count; ++i) {
    auto head = pages.head(page_offset(i), page_size, page_count - i);
    if (!head) return std::unexpected(io_error_to_metadata_error(head.error()));
    headers.push_back(read_page_header(*head, ctx.page_header_size, ctx.big_endian));
    if (!page_holds_metadata(headers.back().page_type)) continue;
    auto page = pages.page(page_offset(i), page_size, page_count - i);
    if (!page) return std::unexpected(io_error_to_metadata_error(page.error()));
    row_pointers.resize(headers.size());
    if (auto r = parse_metadata_subheaders(acc, ctx, *page, row_pointers.back()); !r) {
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
    plan->planned_with_rows = layout->row_count;
    // A compressed data set has a span per row: its pages' spans are taken here only to count
    // and check its rows, and derived again when a scan reaches the page.
    const bool spans_from_pages = layout->compression != CompressionKind::Uncompressed;
    std::vector<RowSpan> page_spans;
    std::uint64_t planned = 0;
    std::uint64_t run_end = 0;  // the first page after the run of pages at i planning reads
    for (std::uint64_t i = 0; i < page_count; ++i) {
      const PageHeader& page_header = headers[i];
      if (!planning_reads_page(*layout, page_header.page_type)) {
        const PageRowProducer producer =
            build_page_row_producer(*layout, page_size, i, page_header, planned);
        planned = saturating_add(planned, producer.row_count);
        plan->producers.push_back(producer);
        continue;
      }
      // Most pages of a compressed data set hold only compressed rows: those are planned from
      // what the first pass kept, without reading the page again.
      if (spans_from_pages) {
        if (auto producer =
                plan_page_from_pointers(*layout, i, page_header, row_pointers[i], planned)) {
          planned = saturating_add(planned, producer->row_count);
          deleted += producer->deleted_rows;
          plan->producers.push_back(*producer);
          continue;
        }
      }
      if (run_end <= i) {
        run_end = i;
        while (run_end < page_count && planning_reads_page(*layout, headers[run_end].page_type)) {
          ++run_end;
        }
      }
      auto page = pages.page(page_offset(i), page_size, run_end - i);
      if (!page) return std::unexpected(io_error_to_corruption_error(page.error()));
      page_spans.clear();
      auto producer = build_page_row_producer(*layout, *page, i, page_header, planned,
                                              spans_from_pages ? page_spans : plan->spans);
      if (!producer) return std::unexpected(std::move(producer.error()));
      if (spans_from_pages && (producer->kind == RowProducerKind::Spans ||
                               producer->kind == RowProducerKind::CompressedSpans)) {
        producer->span_start = 0;
        producer->span_count = 0;
        producer->spans_from_page = 1;
      }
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

std::shared_ptr<const Mapping> try_map_file(File& file) { return Mapping::take(file); }

namespace {

Result<Dataset> open_source(const std::string& path, const OpenOptions& options) {
  auto file = File::open(path);
  if (!file) return std::unexpected(ReaderError::io(file.error().message, path));

  if (options.io_backend == IoBackend::BufferedPreferred ||
      options.io_backend == IoBackend::BufferedOnly) {
    return read_metadata_buffered(path, std::move(*file), options);
  }
  if (auto mapping = try_map_file(*file)) {
    return read_metadata_mapped(std::move(mapping), options);
  }
  return read_metadata_buffered(path, std::move(*file), options);
}

}  // namespace

Result<Dataset> open_dataset(const std::string& path, const OpenOptions& options) {
  return with_allocation_failures_as_errors([&] { return open_source(path, options); });
}

}  // namespace sas7bdat

#include "pages.h"

#include <algorithm>
#include <limits>
#include <string>

namespace sas7bdat {
namespace {

bool is_metadata_signature(std::uint32_t s) {
  switch (s) {
    case signature::kRowSize:
    case signature::kColumnSize:
    case signature::kColumnText:
    case signature::kColumnNames:
    case signature::kColumnAttributes:
    case signature::kFormatAndLabel:
    case signature::kColumnList:
    case signature::kSubheaderCounts:
      return true;
    default:
      return false;
  }
}

std::uint64_t min_nonzero_limit(std::uint64_t value, std::uint64_t limit) {
  return limit != 0 ? std::min(value, limit) : value;
}

[[gnu::noinline, gnu::cold]] ReaderError span_error(const char* text) {
  return ReaderError::corruption(text);
}

[[gnu::noinline, gnu::cold]] ReaderError unsupported_mode(std::uint8_t compression) {
  return ReaderError::corruption("unsupported subheader compression mode " +
                                 std::to_string(compression));
}

// Appends spans for one page and keeps the counts a page and the plan can carry: the span
// table is indexed by u32, and a page whose subheaders do not overlap can never yield more rows
// than one per pointer plus one per row_len bytes. Beyond that the pointers overlap, and the
// plan would grow without bound. The rows of one uncompressed subheader (or of the run after the
// pointer table) take one span, so the plan grows with the pointers a file holds, never with
// its rows.
class PageSpans {
 public:
  // `pointers` bounds the spans the page appends (one per pointer, and one after the table):
  // room for them is made once (the table growing as push_back would grow it), and they are
  // written in place; the table ends after the last one written when this goes.
  PageSpans(std::vector<RowSpan>& spans, std::uint64_t max_page_rows, std::uint64_t pointers)
      : spans_(spans), start_(spans.size()), max_page_rows_(max_page_rows) {
    const std::size_t wanted = start_ + static_cast<std::size_t>(pointers) + 1;
    if (spans.capacity() < wanted) spans.reserve(std::max(wanted, 2 * spans.capacity()));
    spans.resize(wanted);
    next_ = spans.data() + start_;
    room_ = start_ < std::numeric_limits<std::uint32_t>::max()
                ? std::numeric_limits<std::uint32_t>::max() - start_
                : 0;
  }
  PageSpans(const PageSpans&) = delete;
  PageSpans& operator=(const PageSpans&) = delete;
  ~PageSpans() { spans_.resize(start_ + count()); }

  [[nodiscard]] std::uint64_t rows() const { return rows_; }
  [[nodiscard]] std::uint64_t count() const {
    return static_cast<std::uint64_t>(next_ - (spans_.data() + start_));
  }
  [[nodiscard]] std::size_t start() const { return start_; }
  [[nodiscard]] bool any_compressed() const { return any_compressed_; }

  // One compressed row of `length` stored bytes.
  Result<void> append_compressed(std::uint64_t offset, std::uint64_t length) {
    return append(offset, length, 1, true);
  }
  // `rows` uncompressed rows of `row_len` bytes, one after another from `offset`.
  Result<void> append_rows(std::uint64_t offset, std::uint64_t rows, std::uint64_t row_len) {
    return append(offset, rows * row_len, rows, false);
  }

 private:
  // Runs once per row pointer, when opening and again when a scan derives a page's spans: the
  // errors are built out of line.
  Result<void> append(std::uint64_t offset, std::uint64_t length, std::uint64_t rows,
                      bool compressed) {
    if (rows > max_page_rows_ - rows_) [[unlikely]] {
      return std::unexpected(span_error("row spans exceed what the page can hold"));
    }
    // The table may hold at most u32-max entries.
    if (count() >= room_) [[unlikely]] {
      return std::unexpected(span_error("row span table exceeds u32"));
    }
    // Both fit: the span lies within the page, of at most 2^24 bytes.
    *next_++ = {static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(length),
                static_cast<std::uint8_t>(compressed ? 1 : 0)};
    rows_ += rows;
    any_compressed_ = any_compressed_ || compressed;
    return {};
  }

  std::vector<RowSpan>& spans_;
  std::size_t start_;
  std::uint64_t max_page_rows_;
  RowSpan* next_ = nullptr;
  std::uint64_t room_ = 0;
  std::uint64_t rows_ = 0;
  bool any_compressed_ = false;
};

}  // namespace

ReaderError compressed_row_without_compression() {
  return ReaderError::corruption("compressed row in a data set without a known compression");
}

PageKind classify_page_type(std::uint16_t t) {
  if ((t & 0x9000) != 0) return PageKind::Flagged;
  if (t > 0x3FFF) return PageKind::Metc;
  switch ((t >> 8) & 0xF) {
    case 0:
      return PageKind::Meta;
    case 1:
      return PageKind::Data;
    case 2:
      return PageKind::Mix;
    case 4:
      return PageKind::Amd;
    default:
      return PageKind::Other;
  }
}

bool page_holds_metadata(std::uint16_t t) {
  if ((t & 0x8000) != 0) return false;
  if (t > 0x3FFF) return true;
  const unsigned bits = (t >> 8) & 0xF;
  return bits == 0 || bits == 2 || bits == 4;
}

std::uint16_t read_page_field_u16(std::span<const std::uint8_t> page, std::size_t offset,
                                  bool big_endian) {
  return load_u16(page.data() + offset, big_endian);
}

PageHeader read_page_header(std::span<const std::uint8_t> page, std::uint32_t page_header_size,
                            bool big_endian) {
  return {read_page_field_u16(page, page_header_size - 8, big_endian),
          read_page_field_u16(page, page_header_size - 6, big_endian),
          read_page_field_u16(page, page_header_size - 4, big_endian)};
}

std::uint64_t page_data_start(const DatasetLayout& layout, std::span<const std::uint8_t> page,
                              std::uint64_t pointer_count) {
  const std::uint64_t end = layout.page_header_size + pointer_count * layout.pointer_size;
  std::uint64_t start = (end + 7) / 8 * 8;
  if (start != end && (layout.release == "9.0000M0" || layout.release == "8.0000M0") &&
      end <= page.size() && page.size() - end >= 4) {
    const std::uint8_t* gap = page.data() + end;
    const auto all = [gap](std::uint8_t b) {
      return gap[0] == b && gap[1] == b && gap[2] == b && gap[3] == b;
    };
    if (!all(0x00) && !all(0x20)) start = end;
  }
  return std::min<std::uint64_t>(start, page.size());
}

namespace {

// Data pages, and mix and amd pages without subheaders in uncompressed data sets: the rows follow
// the page header, and the header and the page size alone say how many there are.
PageRowProducer contiguous_rows(const DatasetLayout& layout, std::uint64_t row_count,
                                std::uint64_t page_size, PageKind kind,
                                const PageHeader& page_header, std::uint64_t rows_planned,
                                PageRowProducer producer) {
  const std::uint64_t data_start = layout.page_header_size;
  const std::uint64_t row_len = layout.row_len;
  if (rows_planned >= row_count || row_len == 0) return producer;
  const std::uint64_t remaining = row_count - rows_planned;
  if (page_size <= data_start || page_size - data_start < row_len) return producer;
  const std::uint64_t rows_fit = (page_size - data_start) / row_len;
  std::uint64_t count = 0;
  if (kind == PageKind::Data) {
    count = min_nonzero_limit(rows_fit, page_header.block_count);
  } else if (kind == PageKind::Mix) {
    count = min_nonzero_limit(rows_fit, layout.mix_page_rows);
  }
  count = std::min(count, remaining);
  if (count == 0) return producer;
  producer.kind = RowProducerKind::Contiguous;
  producer.row_count = static_cast<std::uint32_t>(count);
  producer.data_start = static_cast<std::uint32_t>(data_start);
  return producer;
}

PageRowProducer no_rows(std::uint64_t page_index, std::uint64_t rows_planned) {
  PageRowProducer producer;
  producer.page_index = page_index;
  producer.first_row = rows_planned;
  producer.kind = RowProducerKind::NoRows;
  return producer;
}

}  // namespace

bool planning_reads_page(const DatasetLayout& layout, std::uint16_t page_type) {
  switch (classify_page_type(page_type)) {
    case PageKind::Mix:
    case PageKind::Amd:
      return true;
    case PageKind::Meta:
    case PageKind::Metc:
      return layout.compression != CompressionKind::Uncompressed;
    default:
      return false;
  }
}

PageRowProducer build_page_row_producer(const DatasetLayout& layout, std::uint32_t page_size,
                                        std::uint64_t page_index, const PageHeader& page_header,
                                        std::uint64_t rows_planned) {
  const PageKind kind = classify_page_type(page_header.page_type);
  const PageRowProducer producer = no_rows(page_index, rows_planned);
  if (kind != PageKind::Data) return producer;
  return contiguous_rows(layout, layout.row_count, page_size, kind, page_header, rows_planned,
                         producer);
}

namespace {

// build_page_row_producer with the data set's row count given apart from the layout.
Result<PageRowProducer> plan_page_rows(const DatasetLayout& layout, std::uint64_t row_count,
                                       std::span<const std::uint8_t> page, std::uint64_t page_index,
                                       const PageHeader& page_header, std::uint64_t rows_planned,
                                       std::vector<RowSpan>& spans) {
  PageRowProducer producer = no_rows(page_index, rows_planned);
  const PageKind kind = classify_page_type(page_header.page_type);
  const bool compressed = layout.compression != CompressionKind::Uncompressed;
  if (kind == PageKind::Flagged || kind == PageKind::Other) return producer;
  if ((kind == PageKind::Meta || kind == PageKind::Metc) && !compressed) return producer;

  const std::uint64_t page_size = page.size();
  const std::uint64_t header_size = layout.page_header_size;
  const std::uint64_t row_len = layout.row_len;
  const std::uint64_t block_count = page_header.block_count;
  const std::uint64_t subheader_count = page_header.subheader_count;

  if (kind != PageKind::Data && subheader_count == 0 && compressed) {
    producer.kind = RowProducerKind::CompressedSpans;
    producer.span_start = static_cast<std::uint32_t>(
        std::min<std::size_t>(spans.size(), std::numeric_limits<std::uint32_t>::max()));
    return producer;
  }
  if (rows_planned >= row_count || row_len == 0) return producer;
  const std::uint64_t remaining = row_count - rows_planned;

  if (kind != PageKind::Data && subheader_count > 0) {
    const std::uint64_t page_limit = min_nonzero_limit(remaining, block_count);
    const std::uint64_t pointers = page_pointer_count(
        page.size(), layout.page_header_size, layout.pointer_size, page_header.subheader_count);
    const std::uint64_t table_end = header_size + pointers * layout.pointer_size;
    PageSpans page_spans(spans, page_size / layout.pointer_size + page_size / row_len, pointers);

    auto plan_pointers = [&]<typename Format>(Format) -> Result<void> {
      const std::uint8_t* table = page.data() + header_size;
      for (std::uint64_t p = 0; p < pointers; ++p) {
        if (block_count != 0 && page_spans.rows() >= page_limit) break;
        const SubheaderPointer ptr = Format::read(table + p * Format::kSize);
        if (!points_into_page(ptr, table_end, page_size)) continue;
        switch (ptr.compression) {
          case 4:
            if (!compressed) return std::unexpected(compressed_row_without_compression());
            if (page_spans.rows() < page_limit) {
              if (auto r = page_spans.append_compressed(ptr.offset, ptr.length); !r) return r;
            }
            break;
          case 1:
            break;
          case 5:
            // A compressed row that was deleted: it is not delivered, and it is not counted in
            // the rows of the data set (the row-size subheader still counts it).
            if (!compressed || ptr.type != 1) return std::unexpected(unsupported_mode(5));
            ++producer.deleted_rows;
            break;
          case 0: {
            if (ptr.type == 0) break;
            const auto sh = page.subspan(static_cast<std::size_t>(ptr.offset),
                                         static_cast<std::size_t>(ptr.length));
            if (sh.size() >= 4 && is_metadata_signature(subheader_signature(sh, layout.is_64_bit,
                                                                            layout.big_endian))) {
              break;
            }
            const std::uint64_t rows = std::min(
                ptr.length / row_len, page_limit - std::min(page_limit, page_spans.rows()));
            if (rows == 0) break;
            if (auto r = page_spans.append_rows(ptr.offset, rows, row_len); !r) return r;
            break;
          }
          default:
            return std::unexpected(unsupported_mode(ptr.compression));
        }
      }
      return {};
    };
    if (auto r = with_pointer_format(layout.is_64_bit, layout.big_endian, plan_pointers); !r) {
      return std::unexpected(std::move(r.error()));
    }

    const std::uint64_t data_start = page_data_start(layout, page, pointers);
    const std::uint64_t rows_fit = page_size > data_start ? (page_size - data_start) / row_len : 0;
    const std::uint64_t wanted =
        min_nonzero_limit(std::min(remaining, rows_fit), layout.mix_page_rows);
    if (page_spans.count() > 0) {
      if (kind == PageKind::Mix && page_spans.rows() < wanted) {
        if (auto r = page_spans.append_rows(data_start, wanted - page_spans.rows(), row_len); !r) {
          return std::unexpected(std::move(r.error()));
        }
      }
      producer.kind =
          page_spans.any_compressed() ? RowProducerKind::CompressedSpans : RowProducerKind::Spans;
      producer.row_count = static_cast<std::uint32_t>(page_spans.rows());
      producer.span_count = static_cast<std::uint32_t>(page_spans.count());
      producer.span_start = static_cast<std::uint32_t>(page_spans.start());
      return producer;
    }
    if (kind == PageKind::Mix && wanted > 0) {
      producer.kind = RowProducerKind::Contiguous;
      producer.row_count = static_cast<std::uint32_t>(wanted);
      producer.data_start = static_cast<std::uint32_t>(data_start);
    }
    return producer;
  }

  return contiguous_rows(layout, row_count, page_size, kind, page_header, rows_planned, producer);
}

}  // namespace

Result<PageRowProducer> build_page_row_producer(
    const DatasetLayout& layout, std::span<const std::uint8_t> page, std::uint64_t page_index,
    const PageHeader& page_header, std::uint64_t rows_planned, std::vector<RowSpan>& spans) {
  return plan_page_rows(layout, layout.row_count, page, page_index, page_header, rows_planned,
                        spans);
}

namespace {

// plan_page_rows for a meta, metc or amd page of a compressed data set whose pointers are only
// compressed rows, deleted ones and pointers that planning passes over (empty, outside the
// page, compression 1, compression 0 without a row type), as a page opening plans from its
// pointers is: one pass that writes a span per compressed row into `spans`, in place of what it
// held, with no check that can fail (a page has fewer pointers than the span table or the page's
// rows can take). Declines at any other page or pointer, leaving `spans` to be cleared.
template <typename Format>
std::optional<PageRowProducer> plan_compressed_rows(
    const DatasetLayout& layout, std::uint64_t row_count, std::span<const std::uint8_t> page,
    std::uint64_t page_index, const PageHeader& page_header, std::uint64_t rows_planned,
    std::vector<RowSpan>& spans) {
  const PageKind kind = classify_page_type(page_header.page_type);
  if ((kind != PageKind::Meta && kind != PageKind::Metc && kind != PageKind::Amd) ||
      layout.compression == CompressionKind::Uncompressed || page_header.subheader_count == 0 ||
      rows_planned >= row_count || layout.row_len == 0) {
    return std::nullopt;
  }
  const std::uint64_t page_size = page.size();
  const std::uint64_t page_limit =
      min_nonzero_limit(row_count - rows_planned, page_header.block_count);
  const std::uint64_t pointers = page_pointer_count(
      page.size(), layout.page_header_size, layout.pointer_size, page_header.subheader_count);
  const std::uint64_t table_end = layout.page_header_size + pointers * layout.pointer_size;
  // The entries an earlier page left are overwritten, not cleared first: only those past them
  // are written with zeros when the table grows.
  spans.resize(static_cast<std::size_t>(pointers));
  RowSpan* const first = spans.data();
  RowSpan* next = first;
  // No more rows are taken once the page's limit is reached at `full`, and for a nonzero block
  // count planning stops at the first pointer then (with a null `stop`, which points at no entry
  // of the table, it never stops early).
  RowSpan* const full = first + std::min(pointers, page_limit);
  RowSpan* const stop = page_header.block_count != 0 ? full : nullptr;
  std::uint32_t deleted = 0;
  const std::uint8_t* entry = page.data() + layout.page_header_size;
  const std::uint8_t* const entries_end = entry + pointers * Format::kSize;
  for (; entry != entries_end && next != stop; entry += Format::kSize) {
    const SubheaderPointer ptr = Format::read(entry);
    if (!points_into_page(ptr, table_end, page_size)) continue;
    if (ptr.compression == 4) {
      if (next != full) {
        *next++ = {static_cast<std::uint32_t>(ptr.offset), static_cast<std::uint32_t>(ptr.length),
                   1};
      }
    } else if (ptr.compression == 5 && ptr.type == 1) {
      ++deleted;
    } else if (ptr.compression != 1 && (ptr.compression != 0 || ptr.type != 0)) {
      return std::nullopt;
    }
  }
  const auto rows = static_cast<std::size_t>(next - first);
  spans.resize(rows);
  PageRowProducer producer = no_rows(page_index, rows_planned);
  producer.deleted_rows = deleted;
  if (rows > 0) {
    producer.kind = RowProducerKind::CompressedSpans;
    producer.row_count = static_cast<std::uint32_t>(rows);
    producer.span_count = static_cast<std::uint32_t>(spans.size());
  }
  return producer;
}

}  // namespace

Result<PageRowProducer> derive_page_spans(const DatasetLayout& layout, const PagePlan& plan,
                                          const PageRowProducer& producer,
                                          std::span<const std::uint8_t> page,
                                          std::vector<RowSpan>& spans) {
  const PageHeader header = read_page_header(page, layout.page_header_size, layout.big_endian);
  const auto quick =
      with_pointer_format(layout.is_64_bit, layout.big_endian, [&]<typename Format>(Format) {
        return plan_compressed_rows<Format>(layout, plan.planned_with_rows, page,
                                            producer.page_index, header, producer.first_row, spans);
      });
  if (quick) return *quick;
  spans.clear();
  return plan_page_rows(layout, plan.planned_with_rows, page, producer.page_index, header,
                        producer.first_row, spans);
}

std::optional<PageRowProducer> plan_page_from_pointers(const DatasetLayout& layout,
                                                       std::uint64_t page_index,
                                                       const PageHeader& page_header,
                                                       const PageRowPointers& pointers,
                                                       std::uint64_t rows_planned) {
  const PageKind kind = classify_page_type(page_header.page_type);
  if (layout.compression == CompressionKind::Uncompressed || page_header.subheader_count == 0 ||
      (kind != PageKind::Meta && kind != PageKind::Metc && kind != PageKind::Amd)) {
    return std::nullopt;
  }
  PageRowProducer producer = no_rows(page_index, rows_planned);
  if (rows_planned >= layout.row_count || layout.row_len == 0) return producer;
  const std::uint64_t block_count = page_header.block_count;
  const std::uint64_t page_limit = min_nonzero_limit(layout.row_count - rows_planned, block_count);
  // Planning stops at the pointer after the one that reaches a nonzero block count's limit:
  // when that is the last compressed row, what follows it is never looked at.
  if (block_count != 0 && page_limit < pointers.compressed) return std::nullopt;
  const bool stops_at_last = block_count != 0 && page_limit == pointers.compressed;
  if (pointers.first_other != PageRowPointers::kNone &&
      (!stops_at_last || pointers.first_other < pointers.last_compressed)) {
    return std::nullopt;
  }
  producer.deleted_rows = stops_at_last ? pointers.deleted_before_last : pointers.deleted;
  const std::uint64_t rows = std::min<std::uint64_t>(pointers.compressed, page_limit);
  if (rows == 0) return producer;
  producer.kind = RowProducerKind::CompressedSpans;
  producer.row_count = static_cast<std::uint32_t>(rows);
  producer.spans_from_page = 1;
  return producer;
}

}  // namespace sas7bdat

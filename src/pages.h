// Page kinds and row producers: where each page's rows are, decided once while opening so the
// scans need no knowledge of the page format.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error.h"
#include "layout.h"

namespace sas7bdat {

// 8 bytes, of which a compressed data set holds one per row: a page has at most 2^24 bytes, so
// the length leaves a bit for the flag.
struct RowSpan {
  std::uint32_t offset = 0;  // from the page start
  std::uint32_t length : 31 = 0;
  // 1: one compressed row; 0: length / row_len rows of row_len bytes, one after another.
  std::uint32_t is_compressed : 1 = 0;
  friend bool operator==(const RowSpan&, const RowSpan&) = default;
};

enum class RowProducerKind : std::uint8_t {
  Contiguous = 0,
  Spans = 1,
  CompressedSpans = 2,
  NoRows = 3,
};

struct PageRowProducer {
  std::uint64_t page_index = 0;
  std::uint64_t first_row = 0;
  std::uint32_t row_count = 0;  // the rows of the page; its spans together hold this many
  std::uint32_t data_start = 0;
  std::uint32_t span_start = 0;
  std::uint32_t span_count = 0;
  RowProducerKind kind = RowProducerKind::NoRows;
  // Compressed rows of the page marked deleted (pointer compression byte 5), which it leaves out.
  std::uint32_t deleted_rows = 0;
  // 1: the page's spans are not in the plan's table (span_start and span_count are 0) but are
  // derived again from its bytes when it is scanned (derive_page_spans). A compressed data set
  // keeps none, as it has a span per row: its plan grows with its pages, not with its rows.
  std::uint8_t spans_from_page = 0;
  friend bool operator==(const PageRowProducer&, const PageRowProducer&) = default;
};

struct PagePlan {
  std::vector<PageRowProducer> producers;
  std::vector<RowSpan> spans;
  std::uint64_t planned_rows = 0;
  // The row count the producers were planned with (deleted rows included), which caps the rows
  // of each page; deriving a page's spans again takes it.
  std::uint64_t planned_with_rows = 0;
  friend bool operator==(const PagePlan&, const PagePlan&) = default;
};

// The kind of a page from its type word, tested in this order: bits 12 or 15 set (no rows),
// above 0x3FFF (metc), then bits 8 to 11 (0 meta, 1 data, 2 mix, 4 amd, else other).
enum class PageKind : std::uint8_t { Flagged, Metc, Meta, Data, Mix, Amd, Other };
[[nodiscard]] PageKind classify_page_type(std::uint16_t page_type);
// Pages whose metadata subheaders the metadata pass parses: bit 15 clear, and a type above
// 0x3FFF or with bits 8 to 11 equal to 0, 2 or 4.
[[nodiscard]] bool page_holds_metadata(std::uint16_t page_type);

// The u16 at `offset` of a page (the caller guarantees offset + 2 <= page size).
[[nodiscard]] std::uint16_t read_page_field_u16(std::span<const std::uint8_t> page,
                                                std::size_t offset, bool big_endian);

// The three page-header fields, at page header size - 8, - 6 and - 4.
struct PageHeader {
  std::uint16_t page_type = 0;
  std::uint16_t block_count = 0;
  std::uint16_t subheader_count = 0;
};
[[nodiscard]] PageHeader read_page_header(std::span<const std::uint8_t> page,
                                          std::uint32_t page_header_size, bool big_endian);

// Where the rows of a mix page begin, after its `pointer_count` subheader pointers: at the end
// of the pointer table when that is a multiple of 8. Otherwise (a 32-bit table 4 bytes short of
// a multiple of 8) SAS pads the table to the next multiple of 8 with zeros or spaces, except
// that releases "9.0000M0" and "8.0000M0" may start the rows right after the table: so the rows
// start there when the release is one of those and the 4 bytes there are neither all 00 nor all
// 20. Never past the end of `page`, which holds at least the page header.
[[nodiscard]] std::uint64_t page_data_start(const DatasetLayout& layout,
                                            std::span<const std::uint8_t> page,
                                            std::uint64_t pointer_count);

// "compressed row in a data set without a known compression".
[[nodiscard]] ReaderError compressed_row_without_compression();

// Decides where the rows of one page are (row_len must not be 0). `page` holds the whole page
// (page_size bytes); `rows_planned` counts the rows of all earlier pages; spans the page yields
// are appended to `spans`.
[[nodiscard]] Result<PageRowProducer> build_page_row_producer(
    const DatasetLayout& layout, std::span<const std::uint8_t> page, std::uint64_t page_index,
    const PageHeader& page_header, std::uint64_t rows_planned, std::vector<RowSpan>& spans);

// A producer planned with spans_from_page, planned again from `page` (its whole page) as
// opening planned it, with its spans in `spans` (cleared first). The caller checks that it
// still gives the producer's rows: a page that changed since opening may not.
[[nodiscard]] Result<PageRowProducer> derive_page_spans(const DatasetLayout& layout,
                                                        const PagePlan& plan,
                                                        const PageRowProducer& producer,
                                                        std::span<const std::uint8_t> page,
                                                        std::vector<RowSpan>& spans);

// Whether planning a page of this type reads its bytes: only mix and amd pages do, and meta and
// metc pages of a compressed data set. Every other page yields rows only as a data page.
[[nodiscard]] bool planning_reads_page(const DatasetLayout& layout, std::uint16_t page_type);

// The same for a page whose planning reads no bytes (planning_reads_page is false for its type):
// its rows follow from its header and size alone. Gives what the whole-page form gives for the
// same page.
[[nodiscard]] PageRowProducer build_page_row_producer(const DatasetLayout& layout,
                                                      std::uint32_t page_size,
                                                      std::uint64_t page_index,
                                                      const PageHeader& page_header,
                                                      std::uint64_t rows_planned);

// The producer that build_page_row_producer gives for the page of a compressed data set, as
// opening keeps it (spans_from_page), from its header and what the metadata pass kept of its
// pointers alone; none when the page's bytes are needed to plan it (or to fail as planning it
// fails).
[[nodiscard]] std::optional<PageRowProducer> plan_page_from_pointers(
    const DatasetLayout& layout, std::uint64_t page_index, const PageHeader& page_header,
    const PageRowPointers& pointers, std::uint64_t rows_planned);

}  // namespace sas7bdat

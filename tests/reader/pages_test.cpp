/*
 * Tests how a page is planned for row reading. build_page_row_producer looks at the page type,
 * block count, subheader pointers, the layout's compression and how many rows are already planned,
 * and decides whether rows lie contiguously after the pointer table, lie in spans appended to a
 * shared table, or are absent. Pages come from the test writer, and `build` cross-checks each plan
 * three ways: against planning from the header alone where no bytes are needed, against planning
 * from the pointers a metadata pass kept, and against deriving the spans again during a scan.
 * Further tests cover failures, a seeded random agreement run, page-type classes, header fields
 * and where data start.
 */
#include "pages.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "support/sas_writer.h"

namespace sas7bdat {
namespace {

namespace w = sastest;

// With the 40-byte start of an empty 64-bit page, 1024-byte pages hold (1024 - 40) / 16 = 61 rows
// of 16 bytes.
constexpr std::uint32_t kPageSize = 1024;
constexpr std::uint32_t kRowLen = 16;

// Word sizes come from word_layout; big_endian and release keep their defaults, and tests that
// need them set them afterwards.
DatasetLayout make_layout(bool is_64_bit, CompressionKind compression, std::uint64_t rows = 100,
                          std::uint64_t mix_page_rows = 0) {
  DatasetLayout layout;
  const WordLayout words = word_layout(is_64_bit);
  layout.is_64_bit = is_64_bit;
  layout.integer_size = words.integer_size;
  layout.page_header_size = words.page_header_size;
  layout.pointer_size = words.pointer_size;
  layout.page_size = kPageSize;
  layout.row_len = kRowLen;
  layout.row_count = rows;
  layout.mix_page_rows = mix_page_rows;
  layout.compression = compression;
  return layout;
}
const DatasetLayout kPlain = make_layout(true, CompressionKind::Uncompressed);
const DatasetLayout kRle = make_layout(true, CompressionKind::Rle);

// The spans are returned with the producer because planning appends to the table passed in rather
// than keeping spans in the producer.
struct Built {
  Result<PageRowProducer> producer;
  std::vector<RowSpan> spans;
};

// The producer as opening keeps it for a compressed data set: spans derived from the page.
PageRowProducer as_kept_by_opening(PageRowProducer producer) {
  // Span producers are kept with an empty span range and spans_from_page set, so the kept form
  // names no entries of any table; contiguous and no-row producers are kept as built.
  if (producer.kind == RowProducerKind::Spans ||
      producer.kind == RowProducerKind::CompressedSpans) {
    producer.span_start = 0;
    producer.span_count = 0;
    producer.spans_from_page = 1;
  }
  return producer;
}

// Opening plans the pages of a compressed data set from what the metadata pass kept of their
// pointers where it can: that must be what planning from the page's bytes gives, and never
// where that fails. Returns whether the pointers sufficed.
bool expect_pointers_agree(const DatasetLayout& layout, std::span<const std::uint8_t> page,
                           std::uint64_t planned) {
  const PageHeader header = read_page_header(page, layout.page_header_size, layout.big_endian);
  // The accumulator's contents are never examined; only the pointers gathered while parsing are
  // used.
  MetadataAccumulator acc(resolve_encoding("UTF-8"), kPageSize);
  PageRowPointers pointers;
  if (!parse_metadata_subheaders(
          acc, read_context(word_layout(layout.is_64_bit), layout.big_endian), page, pointers)) {
    return false;  // opening fails before it plans
  }
  // Page index 7 is the one every expected producer in this file carries.
  const auto from_pointers = plan_page_from_pointers(layout, 7, header, pointers, planned);
  // No plan from the pointers means they did not suffice; nothing is compared and false is
  // returned.
  if (!from_pointers) return false;
  std::vector<RowSpan> spans;
  const auto from_bytes = build_page_row_producer(layout, page, 7, header, planned, spans);
  // Wherever the pointers give a plan, planning from the page's bytes must succeed too.
  EXPECT_TRUE(from_bytes.has_value()) << from_bytes.error().display();
  if (from_bytes) {
    EXPECT_EQ(*from_pointers, as_kept_by_opening(*from_bytes));
  }
  return true;
}

// A scan plans a page that opening kept without its spans again from its bytes: that must give
// what planning it gives, spans, producer or error alike, whatever the page holds (the file may
// have changed since opening), into a scratch table that holds an earlier page's spans.
void expect_derived_agrees(const DatasetLayout& layout, std::span<const std::uint8_t> page,
                           std::uint64_t planned) {
  const PageHeader header = read_page_header(page, layout.page_header_size, layout.big_endian);
  std::vector<RowSpan> spans;
  const auto from_bytes = build_page_row_producer(layout, page, 7, header, planned, spans);
  PagePlan plan;
  plan.planned_with_rows = layout.row_count;
  // The kept producer carries only its page index and first row, the form opening keeps for a page
  // whose spans it did not keep.
  PageRowProducer kept;
  kept.page_index = 7;
  kept.first_row = planned;
  // Three stale entries must be gone afterwards: the scratch table has to equal exactly what
  // planning appended to an empty table.
  std::vector<RowSpan> scratch(3, RowSpan{8, 9, 1});
  const auto derived = derive_page_spans(layout, plan, kept, page, scratch);
  ASSERT_EQ(derived.has_value(), from_bytes.has_value());
  if (!derived) {
    // Errors are compared by their displayed text.
    EXPECT_EQ(derived.error().display(), from_bytes.error().display());
    return;
  }
  EXPECT_EQ(*derived, *from_bytes);
  EXPECT_EQ(scratch, spans);
}

Built build(const DatasetLayout& layout, const w::Page& page, std::uint64_t planned = 0,
            std::vector<RowSpan> spans = {}) {
  // The page is rendered in the layout's word size and byte order, the bytes opening would read.
  const auto rendered = w::render_page(page, {layout.is_64_bit, layout.big_endian}, kPageSize);
  const PageHeader header =
      read_page_header(rendered.bytes, layout.page_header_size, layout.big_endian);
  auto producer = build_page_row_producer(layout, rendered.bytes, 7, header, planned, spans);
  // Opening reads only the header of a page whose planning reads no bytes: that form must agree.
  if (!planning_reads_page(layout, header.page_type) && producer) {
    // This overload gets only the page size, not the bytes, and must give the same producer.
    EXPECT_EQ(build_page_row_producer(layout, kPageSize, 7, header, planned), *producer)
        << "page type " << header.page_type;
  }
  // Both cross-checks report through gtest expectations; their results do not change what is
  // returned.
  expect_pointers_agree(layout, rendered.bytes, planned);
  expect_derived_agrees(layout, rendered.bytes, planned);
  return {std::move(producer), std::move(spans)};
}

w::Page page_of(std::uint16_t type, std::vector<w::Subheader> subheaders = {},
                std::optional<std::uint16_t> block_count = 0) {
  w::Page page = w::make_page(type);
  page.subheaders = std::move(subheaders);
  page.block_count = block_count;
  return page;
}

// A 10-byte pointer at `offset`. The cases below expect compression byte 4 (the default) to give a
// compressed row span, 5 a deleted row, 1 a pointer passed over, and 2 or 255 an error.
w::Subheader compressed_at(std::uint64_t offset, std::uint8_t compression = 4) {
  w::Subheader s = w::compressed_row_subheader(w::Bytes(10, 0xAB));
  s.offset = offset;
  s.compression = compression;
  return s;
}

w::Subheader rows_at(std::uint64_t offset, std::size_t rows) {
  // Rows stored uncompressed: `rows` times 16 bytes, so the expected span of three rows is 48
  // bytes long.
  w::Subheader s = w::row_subheader(w::Bytes(rows * kRowLen, 0x11));
  s.offset = offset;
  return s;
}

PageRowProducer contiguous(std::uint32_t rows, std::uint32_t start) {
  // first_row stays 0 here; the table test sets it to each case's planned rows before comparing.
  return {7, 0, rows, start, 0, 0, RowProducerKind::Contiguous};
}
// A span producer of `rows` rows held in `spans` spans (one span per row unless given).
PageRowProducer spans_of(RowProducerKind kind, std::uint32_t rows,
                         std::optional<std::uint32_t> spans = std::nullopt) {
  return {7, 0, rows, 0, 0, spans.value_or(rows), kind};
}
// In every expected span below the third field is 1 for compressed rows and 0 for uncompressed
// ones.
const PageRowProducer kNoRows{7, 0, 0, 0, 0, 0, RowProducerKind::NoRows};

TEST(PageRowProducer, DecidesWhereThePageRowsAre) {
  struct Case {
    std::string name;
    DatasetLayout layout;
    w::Page page;
    std::uint64_t planned;
    PageRowProducer producer;
    std::vector<RowSpan> spans;
  };
  // Planning 95 of 100 rows leaves 5 for the last data page; planning all 100 leaves none.
  const std::uint32_t rows_fit = (kPageSize - 40) / kRowLen;  // 61
  // Pages of the flagged types give no rows even with a compressed pointer, and an amd page
  // without subheaders gives no rows, as no-rows when uncompressed and as an empty compressed span
  // set when compressed.
  const std::vector<Case> cases = {
      {"data page, block count 0", kPlain, page_of(w::kPageData), 0, contiguous(rows_fit, 40), {}},
      {"data page, block count 3", kPlain, page_of(w::kPageData, {}, 3), 0, contiguous(3, 40), {}},
      {"last data page yields only the missing rows",
       kPlain,
       page_of(w::kPageData),
       95,
       contiguous(5, 40),
       {}},
      {"no rows are missing", kPlain, page_of(w::kPageData), 100, kNoRows, {}},
      {"0x9000 page", kRle, page_of(w::kPageComp, {compressed_at(900)}), 0, kNoRows, {}},
      {"bit 12 set", kRle, page_of(0x1000, {compressed_at(900)}), 0, kNoRows, {}},
      {"bit 12 set on a metc page", kRle, page_of(0x5000, {compressed_at(900)}), 0, kNoRows, {}},
      {"other page kind", kPlain, page_of(0x0300), 0, kNoRows, {}},
      {"mix page without subheaders",
       kPlain,
       page_of(w::kPageMix),
       0,
       contiguous(rows_fit, 40),
       {}},
      {"mix page capped by rows per mix page",
       make_layout(true, CompressionKind::Uncompressed, 100, 5),
       page_of(w::kPageMix),
       0,
       contiguous(5, 40),
       {}},
      {"amd page without subheaders", kPlain, page_of(w::kPageAmd), 0, kNoRows, {}},
      {"amd page without subheaders, compressed",
       kRle,
       page_of(w::kPageAmd),
       0,
       spans_of(RowProducerKind::CompressedSpans, 0),
       {}},
      {"meta page without subheaders, compressed, all rows planned",
       kRle,
       page_of(w::kPageMeta),
       100,
       spans_of(RowProducerKind::CompressedSpans, 0),
       {}},
      {"meta page of an uncompressed data set",
       kPlain,
       page_of(w::kPageMeta, {rows_at(800, 3)}),
       0,
       kNoRows,
       {}},
      {"compressed rows on a meta page",
       kRle,
       page_of(w::kPageMeta, {compressed_at(900), compressed_at(950)}),
       0,
       spans_of(RowProducerKind::CompressedSpans, 2),
       {{900, 10, 1}, {950, 10, 1}}},
      {"compressed rows on a metc page",
       kRle,
       page_of(w::kPageMetc, {compressed_at(900)}),
       0,
       spans_of(RowProducerKind::CompressedSpans, 1),
       {{900, 10, 1}}},
      // Data start after 2 pointers: 40 + 48 = 88; three rows fill the page up to 5.
      {"mix page: compressed rows, then contiguous ones up to rows per mix page",
       make_layout(true, CompressionKind::Rle, 100, 5),
       page_of(w::kPageMix, {compressed_at(900), compressed_at(950)}),
       0,
       spans_of(RowProducerKind::CompressedSpans, 5, 3),
       {{900, 10, 1}, {950, 10, 1}, {88, 48, 0}}},
      {"one row missing, three compressed rows",
       kRle,
       page_of(w::kPageMeta, {compressed_at(900), compressed_at(920), compressed_at(940)}),
       99,
       spans_of(RowProducerKind::CompressedSpans, 1),
       {{900, 10, 1}}},
      {"a deleted compressed row is left out",
       kRle,
       page_of(w::kPageMeta, {compressed_at(900), compressed_at(920, 5), compressed_at(940)}),
       0,
       [] {
         // Of three pointers the middle one is deleted: two rows, one deleted row, and only the
         // first and third in the span table.
         auto p = spans_of(RowProducerKind::CompressedSpans, 2);
         p.deleted_rows = 1;
         return p;
       }(),
       {{900, 10, 1}, {940, 10, 1}}},
      {"block count limits the spans",
       kRle,
       page_of(w::kPageMeta, {compressed_at(900), compressed_at(920), compressed_at(940)}, 2),
       0,
       spans_of(RowProducerKind::CompressedSpans, 2),
       {{900, 10, 1}, {920, 10, 1}}},
      {"rows in an uncompressed subheader",
       kPlain,
       page_of(w::kPageAmd, {rows_at(800, 3)}),
       0,
       spans_of(RowProducerKind::Spans, 3, 1),
       {{800, 48, 0}}},
      {"rows in a subheader, block count 2",
       kPlain,
       page_of(w::kPageAmd, {rows_at(800, 3)}, 2),
       0,
       spans_of(RowProducerKind::Spans, 2, 1),
       {{800, 32, 0}}},
      {"metadata subheader with a row type byte",
       kPlain,
       page_of(w::kPageAmd, {[] {
                 // A metadata subheader given the type byte 1 that row pointers carry; the case
                 // expects it to give no rows.
                 auto s = w::column_size_subheader({true, false}, 3);
                 s.type = 1;
                 return s;
               }()}),
       0,
       kNoRows,
       {}},
      {"skipped pointers: inside the table, past the page, empty, truncated",
       kRle,
       page_of(w::kPageMeta, {[] {
                                auto s = compressed_at(900);
                                s.pointer_offset = 50;  // inside the 4-entry pointer table
                                return s;
                              }(),
                              [] {
                                auto s = compressed_at(900);
                                s.pointer_length = 200;  // 900 + 200 > 1024
                                return s;
                              }(),
                              [] {
                                auto s = compressed_at(900);
                                s.pointer_length = 0;
                                return s;
                              }(),
                              compressed_at(900, 1)}),
       0,
       kNoRows,
       {}},
      // Data start after 1 pointer: 40 + 24 = 64.
      {"mix page whose subheaders give no rows",
       kPlain,
       page_of(w::kPageMix, {compressed_at(900, 1)}),
       0,
       contiguous(rows_fit - 1, 64),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = build(c.layout, c.page, c.planned);
    ASSERT_TRUE(built.producer.has_value()) << built.producer.error().display();
    PageRowProducer expected = c.producer;
    // Every expected producer starts at the rows already planned.
    expected.first_row = c.planned;
    EXPECT_EQ(*built.producer, expected);
    EXPECT_EQ(built.spans, c.spans);
  }
}

TEST(PageRowProducer, SpansAppendToTheSharedTable) {
  std::vector<RowSpan> earlier(4);
  // Four entries already in the table put the new page's one span at index 4, making five in all.
  auto built = build(kRle, page_of(w::kPageMeta, {compressed_at(900)}), 30, earlier);
  ASSERT_TRUE(built.producer.has_value());
  EXPECT_EQ(built.producer->span_start, 4u);
  EXPECT_EQ(built.producer->first_row, 30u);
  EXPECT_EQ(built.spans.size(), 5u);
}

TEST(PageRowProducer, Failures) {
  struct Case {
    std::string name;
    w::Page page;
    std::string error;
    bool compressed = true;
  };
  // Two pointers to the same 55-row subheader: more spans than a page can hold without
  // overlapping subheaders.
  auto twice = [] {
    auto first = rows_at(100, 55);
    w::Subheader again;
    again.pointer_offset = 100;
    again.pointer_length = first.bytes.size();
    again.type = 1;
    return std::vector{first, again};
  };
  const std::vector<Case> cases = {
      {"compression byte 2", page_of(w::kPageMeta, {compressed_at(900, 2)}),
       "corruption error: unsupported subheader compression mode 2"},
      {"compression byte 255", page_of(w::kPageMix, {compressed_at(900, 255)}),
       "corruption error: unsupported subheader compression mode 255"},
      {"overlapping row subheaders", page_of(w::kPageAmd, twice()),
       "corruption error: row spans exceed what the page can hold"},
      {"compression byte 5 on a metadata pointer", page_of(w::kPageMeta, {[] {
                                                             auto s = compressed_at(900, 5);
                                                             // Type 0 marks a metadata pointer: mode 5 is refused
                                                             // there, though a row pointer in a compressed data
                                                             // set reads it as a deleted row.
                                                             s.type = 0;
                                                             return s;
                                                           }()}),
       "corruption error: unsupported subheader compression mode 5"},
      {"compression byte 5 in an uncompressed data set",
       page_of(w::kPageMix, {compressed_at(900, 5)}),
       "corruption error: unsupported subheader compression mode 5", false},
      {"a compressed row in an uncompressed data set", page_of(w::kPageMix, {compressed_at(900)}),
       "corruption error: compressed row in a data set without a known compression", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A row count of 2^40 keeps every case from being cut short by rows already planned.
    const DatasetLayout layout = make_layout(
        true, c.compressed ? CompressionKind::Rle : CompressionKind::Uncompressed, 1ULL << 40);
    auto built = build(layout, c.page);
    ASSERT_FALSE(built.producer.has_value());
    EXPECT_EQ(built.producer.error().display(), c.error);
  }
}

// Pages of every kind that can hold compressed rows, with pointer mixes of compressed and
// deleted rows, rows stored uncompressed, metadata, refused compression modes and pointers that
// planning passes over, under block counts and row counts that cut the page anywhere.
TEST(PageRowProducer, PlannedFromPointersAsFromBytes) {
  // The fixed seed makes the 4000 rounds repeat exactly.
  std::mt19937 random(21);
  const auto pick = [&](std::uint32_t n) {
    return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random);
  };
  const std::uint16_t types[] = {w::kPageMeta, w::kPageMetc, w::kPageAmd, w::kPageMix};
  int from_pointers = 0;
  for (int round = 0; round < 4000; ++round) {
    const bool is_64_bit = pick(2) == 1;
    // Row counts of 1 to 12 and planned counts up to two past them make pages often start at, or
    // past, the last row.
    DatasetLayout layout = make_layout(is_64_bit, CompressionKind::Rle, 1 + pick(12));
    layout.big_endian = pick(2) == 1;
    std::vector<w::Subheader> subheaders;
    bool only_rows = true;  // compressed or deleted rows, metadata, pointers passed over
    const std::uint32_t count = 1 + pick(7);
    for (std::uint32_t k = 0; k < count; ++k) {
      // Pointers start 64 bytes apart from 400, so at most seven of them end before the page's
      // 1024 bytes.
      const std::uint64_t at = 400 + k * 64;
      w::Subheader s = compressed_at(at);
      // Cases 7 to 11 leave a plain compressed row, so about five in twelve pointers are
      // compressed rows.
      switch (pick(12)) {
        case 0:
          s = compressed_at(at, 5);
          break;
        case 1:
          s = compressed_at(at, 1);
          break;
        case 2:
          s.pointer_length = 0;
          break;
        case 3:
          s.pointer_offset = 20;  // inside the pointer table
          break;
        case 4:
          s = rows_at(at, 1 + pick(3));
          only_rows = false;
          break;
        case 5:
          s = w::column_size_subheader({is_64_bit, layout.big_endian}, 3);
          s.offset = at;
          s.type = static_cast<std::uint8_t>(pick(2));
          // A metadata subheader keeps the page "only rows" only with type byte 0; with type 1 it
          // looks like a row pointer.
          only_rows = only_rows && s.type == 0;
          break;
        case 6:
          s = compressed_at(at, pick(2) == 0 ? 2 : 5);
          s.type = 0;
          only_rows = false;
          break;
        default:
          break;
      }
      subheaders.push_back(s);
    }
    const std::uint16_t type = types[pick(4)];
    // Half the pages have block count 0, the rest 0 to 8.
    const auto block_count = static_cast<std::uint16_t>(pick(2) == 0 ? 0 : pick(9));
    const auto rendered = w::render_page(page_of(type, subheaders, block_count),
                                         {is_64_bit, layout.big_endian}, kPageSize);
    const std::uint64_t planned = pick(static_cast<std::uint32_t>(layout.row_count) + 2);
    SCOPED_TRACE("round " + std::to_string(round));
    const bool planned_here = expect_pointers_agree(layout, rendered.bytes, planned);
    expect_derived_agrees(layout, rendered.bytes, planned);
    from_pointers += planned_here ? 1 : 0;
    // Pages such as a compressed data set is made of never need their bytes planned again.
    if (only_rows && type != w::kPageMix && block_count == 0) {
      EXPECT_TRUE(planned_here);
    }
  }
  // More than a quarter of the rounds must be planned from pointers, so the agreement check
  // actually runs.
  EXPECT_GT(from_pointers, 1000);
}

TEST(PageKinds, FromThePageType) {
  struct Case {
    std::uint16_t type;
    PageKind kind;
    bool metadata;
  };
  // Of the flagged types, 0x1000 and 0x5000 are expected to hold metadata and 0x8000 and 0x9000
  // not; 0x0080 stays a meta page and 0x0F00 is other.
  const Case cases[] = {
      {0x0000, PageKind::Meta, true},     {0x0100, PageKind::Data, false},
      {0x0200, PageKind::Mix, true},      {0x0400, PageKind::Amd, true},
      {0x0300, PageKind::Other, false},   {0x4000, PageKind::Metc, true},
      {0x9000, PageKind::Flagged, false}, {0x1000, PageKind::Flagged, true},
      {0x5000, PageKind::Flagged, true},  {0x8000, PageKind::Flagged, false},
      {0x0080, PageKind::Meta, true},     {0x0F00, PageKind::Other, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_page_type(c.type), c.kind) << std::hex << c.type;
    EXPECT_EQ(page_holds_metadata(c.type), c.metadata) << std::hex << c.type;
  }
}

TEST(PageFields, HeaderFieldsAndDataStart) {
  for (bool big_endian : {false, true}) {
    for (bool is_64_bit : {false, true}) {
      DatasetLayout layout = make_layout(is_64_bit, CompressionKind::Uncompressed);
      layout.big_endian = big_endian;
      w::Page page = page_of(0x0200, {compressed_at(900)}, 0x1234);
      auto rendered = w::render_page(page, {is_64_bit, big_endian}, kPageSize);
      const PageHeader h = read_page_header(rendered.bytes, layout.page_header_size, big_endian);
      EXPECT_EQ(h.page_type, 0x0200);
      EXPECT_EQ(h.block_count, 0x1234);
      EXPECT_EQ(h.subheader_count, 1);
      // The subheader count is also read as a 16-bit field 4 bytes before the header's end.
      EXPECT_EQ(read_page_field_u16(rendered.bytes, layout.page_header_size - 4, big_endian), 1);
    }
  }
  const DatasetLayout l32 = make_layout(false, CompressionKind::Uncompressed);
  const DatasetLayout l64 = make_layout(true, CompressionKind::Uncompressed);
  const w::Bytes zeros(kPageSize, 0);
  // 32-bit pages start data at 24 plus 12 bytes per pointer, rounded up to 8: 24 + 36 = 60 becomes
  // 64; 64-bit pages at 40 plus 24 per pointer.
  EXPECT_EQ(page_data_start(l32, zeros, 0), 24u);
  EXPECT_EQ(page_data_start(l32, zeros, 2), 48u);
  EXPECT_EQ(page_data_start(l32, zeros, 3), 64u);
  EXPECT_EQ(page_data_start(l64, zeros, 0), 40u);
  EXPECT_EQ(page_data_start(l64, zeros, 1), 64u);
  EXPECT_EQ(page_data_start(l64, zeros, 2), 88u);
}

// A 32-bit pointer table of 13 entries ends at 180, 4 bytes short of a multiple of 8. The rows
// start right there only for releases 9.0000M0 and 8.0000M0, and only when those 4 bytes are
// not padding (all zeros or all spaces); in every other file they start at 184.
TEST(PageFields, RowsOfA32BitMixPageStartAfterThePaddingUnlessTheFileHasNone) {
  struct Case {
    const char* release;
    std::uint8_t gap[4];
    std::uint64_t start;
  };
  const Case cases[] = {
      {"9.0000M0", {0x00, 0x00, 0x00, 0x60}, 180}, {"8.0000M0", {0x41, 0x20, 0x20, 0x20}, 180},
      {"9.0000M0", {0x00, 0x00, 0x00, 0x00}, 184}, {"9.0000M0", {0x20, 0x20, 0x20, 0x20}, 184},
      {"9.0401M6", {0x00, 0x00, 0x00, 0x60}, 184}, {"9.0000M1", {0x41, 0x42, 0x43, 0x44}, 184},
  };
  for (const auto& c : cases) {
    DatasetLayout layout = make_layout(false, CompressionKind::Uncompressed);
    layout.release = c.release;
    // 24 header bytes and 13 pointers of 12 bytes end at 24 + 156 = 180; the four bytes from there
    // are the gap each case fills.
    w::Bytes page(kPageSize, 0);
    std::copy(std::begin(c.gap), std::end(c.gap), page.begin() + 180);
    EXPECT_EQ(page_data_start(layout, page, 13), c.start) << c.release << " " << int(c.gap[3]);
    // Never past the page end.
    EXPECT_EQ(page_data_start(layout, std::span(page).first(182), 13), 182u);
  }
}

}  // namespace
}  // namespace sas7bdat

/*
 * Tests opening a data set from files that the sastest writer builds from recipes and writes to a
 * per-test scratch directory. Most tests go through open_everywhere, which opens one path with
 * every IO backend and with the mapped-only metadata reader. It requires the metadata, layout and
 * page plan, or else the error text, to be identical each time. Other tests patch single bytes of
 * a built file: pointer compression bytes, row lengths, subheader positions and truncated tails.
 * Each such test checks the resulting metadata, the rows from visit_raw_rows, or the exact error
 * text.
 */
#include "dataset.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "scan/raw.h"
#include "support/sas_compress.h"
#include "support/sas_writer.h"
#include "support/test_paths.h"

namespace sas7bdat {
namespace {

namespace w = sastest;

// Auto must stay first: open_everywhere keeps the Auto result as the reference and compares each
// later backend against it.
const OpenOptions kAllBackends[] = {{IoBackend::Auto},
                                    {IoBackend::MmapPreferred},
                                    {IoBackend::BufferedPreferred},
                                    {IoBackend::BufferedOnly}};

// Backends whose source open_everywhere expects to report is_mapped(); for both buffered backends
// it expects false.
bool maps(IoBackend b) { return b == IoBackend::Auto || b == IoBackend::MmapPreferred; }

// One scratch directory per test, named after the running test, so tests that reuse file names
// such as d.sas7bdat do not share files.
std::filesystem::path scratch() {
  return sastest::scratch_dir(std::string("dataset_") +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
}

// Three columns: numeric id, a 12-byte string name, and numeric when with a DATE9. format. Row i
// holds i, "car i" and 20000+i. With 8-byte numerics a row is 8 + 12 + 8 = 28 bytes, the row_len
// the tests expect.
w::DatasetRecipe cars_table(std::uint64_t rows) {
  w::DatasetRecipe table;
  table.header.table_name = "CARS";
  // The tests expect this header code to come out as the encoding name WINDOWS-1252.
  table.header.charset_code = 62;
  table.label = "Cars of 2004";
  table.columns = {w::numeric("id"), w::string("name", 12, "$CHAR12."),
                   w::numeric("when", "DATE9.")};
  for (std::uint64_t i = 0; i < rows; ++i) {
    table.rows.push_back({double(i), "car " + std::to_string(i), 20000.0 + double(i)});
  }
  return table;
}

// Opens the file with every backend: the same metadata, layout and plan each time, a mapping
// exactly for the backends that try one.
Result<Dataset> open_everywhere(const std::filesystem::path& path) {
  // Placeholder only: Auto comes first in kAllBackends, so this is overwritten on the first pass.
  Result<Dataset> first = std::unexpected(ReaderError::io("not opened"));
  for (const auto& options : kAllBackends) {
    SCOPED_TRACE(std::string(io_backend_name(options.io_backend)));
    auto d = open_dataset(path.string(), options);
    // The Auto result is only recorded; there is nothing yet to compare it with.
    if (options.io_backend == IoBackend::Auto) {
      first = d;
      continue;
    }
    // When just one side failed, this check already reports it, so the comparisons below are
    // skipped; when both failed, their texts must match.
    EXPECT_EQ(d.has_value(), first.has_value());
    if (!d || !first) {
      if (!d && !first) {
        EXPECT_EQ(d.error().display(), first.error().display());
      }
      continue;
    }
    // The source keeps the options it was opened with, so each backend's choice can be checked.
    EXPECT_EQ(d->source->options, options);
    // Backends that try a mapping must end with one, and the buffered ones must not.
    EXPECT_EQ(d->source->is_mapped(), maps(options.io_backend));
    EXPECT_EQ(*d->metadata, *first->metadata);
    EXPECT_EQ(*d->layout, *first->layout);
    EXPECT_EQ(*d->plan, *first->plan);
  }
  if (first) {
    // maps(Auto) is never checked inside the loop, so the reference is checked here.
    EXPECT_TRUE(first->source->is_mapped());
  }
  // The reader given only a mapping reads its pages through the mapping's own handle, and must
  // agree.
  if (auto file = File::open(path.string())) {
    // When the file cannot be opened or mapped here, this cross-check is skipped and only the
    // backend loop counts.
    if (auto mapping = try_map_file(*file)) {
      auto in_place = read_metadata_mapped(mapping, {IoBackend::Auto});
      EXPECT_EQ(in_place.has_value(), first.has_value());
      if (in_place && first) {
        EXPECT_EQ(*in_place->metadata, *first->metadata);
        EXPECT_EQ(*in_place->layout, *first->layout);
        EXPECT_EQ(*in_place->plan, *first->plan);
      } else if (!in_place && !first) {
        EXPECT_EQ(in_place.error().display(), first.error().display());
      }
    }
  }
  return first;
}

// Five storages, two word sizes and two byte orders give 20 files of 300 rows each, all written in
// turn to the same path.
TEST(OpenDataset, EveryLayoutAndStorageOpensTheSameThroughBothSources) {
  struct Storage {
    std::string name;
    w::RowStorage storage;
    CompressionKind compression;
  };
  const Storage storages[] = {
      {"data pages", w::RowStorage::DataPages, CompressionKind::Uncompressed},
      {"mix page", w::RowStorage::MixPage, CompressionKind::Uncompressed},
      {"row subheaders", w::RowStorage::Subheaders, CompressionKind::Uncompressed},
      {"RLE rows", w::RowStorage::Compressed, CompressionKind::Rle},
      {"RDC rows", w::RowStorage::Compressed, CompressionKind::Rdc},
  };
  const auto dir = scratch();
  for (bool is_64_bit : {true, false}) {
    for (bool big_endian : {false, true}) {
      for (const auto& s : storages) {
        SCOPED_TRACE(s.name + (is_64_bit ? " 64-bit" : " 32-bit") + (big_endian ? " BE" : " LE"));
        w::DatasetRecipe table = cars_table(300);
        table.header.is_64_bit = is_64_bit;
        table.header.big_endian = big_endian;
        table.storage = s.storage;
        // Only the two compressed storages set a compression text and a compressor; the
        // uncompressed ones keep the recipe defaults.
        if (s.compression == CompressionKind::Rle) {
          table.compression_text = "SASYZCRL";
          table.compressor = [](std::span<const std::uint8_t> r) { return w::rle_compress(r); };
        } else if (s.compression == CompressionKind::Rdc) {
          table.compression_text = "SASYZCR2";
          table.compressor = [](std::span<const std::uint8_t> r) { return w::rdc_compress(r); };
        }
        // build_file keeps the page list, so page counts below can be checked against what the
        // writer emitted.
        const auto file = w::build_file(table);
        const auto path = dir / "d.sas7bdat";
        file.write(path);

        auto d = open_everywhere(path);
        ASSERT_TRUE(d.has_value()) << d.error().display();
        const DatasetMetadata& m = *d->metadata;
        EXPECT_EQ(m.table_name, "CARS");
        EXPECT_EQ(m.label, "Cars of 2004");
        EXPECT_EQ(m.encoding, "WINDOWS-1252");
        EXPECT_EQ(m.page_count, file.pages.size());
        EXPECT_EQ(m.row_count, 300u);
        EXPECT_EQ(m.page_size, table.header.page_size);
        EXPECT_EQ(m.row_len, 28u);
        EXPECT_EQ(m.big_endian, big_endian);
        EXPECT_EQ(m.compression, s.compression);
        EXPECT_EQ(m.created, SystemTime(std::chrono::seconds(1577836800)));  // 2020-01-01
        const DatasetLayout& l = *d->layout;
        ASSERT_EQ(l.columns.size(), 3u);
        // The whole ColumnInfo of the string column is compared, so a change in any of its fields
        // shows here.
        EXPECT_EQ(l.columns[1],
                  (ColumnInfo{"name", std::nullopt, "$CHAR12.", 1, 12, 8, LogicalType::String}));
        // The DATE9. format alone turns the numeric column's logical type into Date.
        EXPECT_EQ(l.columns[2].logical_type, LogicalType::Date);
        EXPECT_EQ(l.is_64_bit, is_64_bit);
        EXPECT_EQ(l.header_size, table.header.header_size);
        const PagePlan& plan = *d->plan;
        EXPECT_EQ(plan.planned_rows, 300u);
        EXPECT_EQ(plan.producers.size(), file.pages.size());
        // The plan has one producer per page, in page order, for every storage checked here.
        for (std::size_t i = 0; i < plan.producers.size(); ++i) {
          EXPECT_EQ(plan.producers[i].page_index, i);
        }
      }
    }
  }
}

// A 32-bit mix page whose pointer table ends 4 bytes short of a multiple of 8, written the four
// ways real files have it: rows right after the table (release 9.0000M0, no padding), or after
// 4 bytes of padding, which are zeros, spaces or, in other releases, anything at all.
TEST(OpenDataset, RowsOfA32BitMixPageAreFoundWithAndWithoutPadding) {
  // A 32-bit mix page layout, one per release, with or without 4 padding bytes before the rows.
  struct Case {
    const char* release;
    bool padded;
    std::uint8_t gap;  // the 4 padding bytes, when padded
  };
  const Case cases[] = {
      {"9.0000M0", false, 0},
      {"9.0000M0", true, 0x00},
      {"8.0000M0", true, 0x20},
      {"9.0401M6", true, 0x7A},  // neither zeros nor spaces, in a release that always pads
  };
  const auto dir = scratch();
  for (const auto& c : cases) {
    for (bool big_endian : {false, true}) {
      SCOPED_TRACE(std::string(c.release) + (c.padded ? " padded" : " unpadded") +
                   (big_endian ? " BE" : " LE"));
      w::DatasetRecipe table = cars_table(5);
      // Unpadded rows are told from padding by their first 4 bytes, which a whole number
      // stored little-endian leaves zero: a real file's first row is what tells.
      table.rows[0][0] = 0.1;
      table.header.is_64_bit = false;
      table.header.big_endian = big_endian;
      table.header.release = c.release;
      table.storage = w::RowStorage::MixPage;
      w::SasFile file = w::build_file(table);
      w::Page& mix = file.pages.back();
      // With MixPage storage the writer puts the rows on the last page, which must be a mix page.
      ASSERT_EQ(mix.type, w::kPageMix);
      // An odd pointer count ends the table on 4 mod 8; SAS ends such tables with a truncated
      // pointer, as here.
      if (mix.subheaders.size() % 2 == 0) {
        w::Subheader truncated;
        truncated.compression = w::kPointerTruncated;
        mix.subheaders.push_back(truncated);
      }
      // A 32-bit pointer is 12 bytes after a 24-byte start. For example, 5 pointers give 24 + 60 =
      // 84, and 84 % 8 = 4. An even count such as 4 gives 72, which is 0 mod 8, hence the extra
      // truncated pointer above.
      const std::uint32_t table_end = 24 + 12 * static_cast<std::uint32_t>(mix.subheaders.size());
      ASSERT_EQ(table_end % 8, 4u);
      // Rows start at the table end, or 4 bytes later when padded.
      mix.data_start = c.padded ? table_end + 4 : table_end;
      const auto page_start = file.page_offset(file.pages.size() - 1);
      // Only the padded cases write the gap bytes; unpadded rows begin right at table_end.
      if (c.padded) file.patch(page_start + table_end, w::Bytes(4, c.gap));
      const auto path = dir / "mix.sas7bdat";
      file.write(path);

      // One mapped and one purely buffered backend, so both read paths must locate the rows.
      for (IoBackend backend : {IoBackend::Auto, IoBackend::BufferedOnly}) {
        auto d = open_dataset(path.string(), {backend});
        ASSERT_TRUE(d.has_value()) << d.error().display();
        std::vector<w::Bytes> rows;
        auto stats =
            visit_raw_rows(ScanRequest(*d), [&](std::uint64_t, std::span<const std::uint8_t> r) {
              rows.emplace_back(r.begin(), r.end());
            });
        ASSERT_TRUE(stats.has_value()) << stats.error().display();
        ASSERT_EQ(rows.size(), 5u);
        for (std::size_t i = 0; i < rows.size(); ++i) {
          // The expected bytes are rebuilt from the recipe at the 28-byte row length, in the
          // file's byte order.
          EXPECT_EQ(rows[i],
                    w::encode_row(w::with_offsets(table.columns), 28, table.rows[i], big_endian))
              << "row " << i;
        }
      }
    }
  }
}

// The file of `table` with the compression byte of the `nth` subheader pointer that `pick`
// chooses set to `byte`.
w::Bytes with_pointer_compression(const w::DatasetRecipe& table,
                                  const std::function<bool(const w::Subheader&)>& pick,
                                  std::size_t nth, std::uint8_t byte) {
  // The file is rebuilt from the recipe on each call, so the patches of earlier calls never carry
  // over.
  auto file = w::build_file(table);
  // The compression byte follows the offset and length fields of the pointer: 8 + 8 bytes in
  // 64-bit files, 4 + 4 in 32-bit ones.
  const std::size_t compression_at = file.layout().is_64_bit ? 16 : 8;
  for (std::size_t p = 0; p < file.pages.size(); ++p) {
    const auto& subheaders = file.pages[p].subheaders;
    for (std::size_t i = 0; i < subheaders.size(); ++i) {
      // nth counts down only for subheaders pick accepts, thanks to short-circuiting.
      // Post-decrement makes nth = 0 the first match and nth = 2 the third.
      if (pick(subheaders[i]) && nth-- == 0) {
        file.patch(file.pointer_offset(p, i) + compression_at, {byte});
        return file.bytes();
      }
    }
  }
  // With too few matches, the test is marked failed, but the unpatched bytes are still returned so
  // the caller can go on.
  ADD_FAILURE() << "no such subheader";
  return file.bytes();
}

bool is_compressed_row(const w::Subheader& s) { return s.compression == w::kPointerCompressed; }
// A pointer of type 0 that has a body of its own.
bool is_metadata(const w::Subheader& s) { return s.type == 0 && !s.bytes.empty(); }
// A format-and-label subheader of a little-endian file: losing it loses no table fact.
bool is_format_label(const w::Subheader& s) {
  return s.bytes.size() >= 4 && s.bytes[0] == 0xFE && s.bytes[1] == 0xFB && s.bytes[2] == 0xFF &&
         s.bytes[3] == 0xFF;
}

// cars_table with every row RLE-compressed and stored as a row subheader.
w::DatasetRecipe rle_table(std::uint64_t rows) {
  auto table = cars_table(rows);
  table.storage = w::RowStorage::Compressed;
  table.compression_text = "SASYZCRL";
  table.compressor = [](std::span<const std::uint8_t> r) { return w::rle_compress(r); };
  return table;
}

// A compressed row whose pointer carries compression byte 5 was deleted: it is left out of the
// rows delivered and of the row count, though the row-size subheader still counts it.
TEST(OpenDataset, DeletedCompressedRowsAreLeftOutAndNotCounted) {
  const auto path = scratch() / "deleted.sas7bdat";
  // nth = 2 marks the third compressed row, id 2, as deleted; that is why the ids expected below
  // skip 2.
  w::write_file(path, with_pointer_compression(rle_table(6), is_compressed_row, 2, 5));
  auto d = open_everywhere(path);
  ASSERT_TRUE(d.has_value()) << d.error().display();
  EXPECT_EQ(d->metadata->row_count, 5u);
  EXPECT_EQ(d->layout->row_count, 5u);
  EXPECT_EQ(d->plan->planned_rows, 5u);
  std::vector<double> ids;
  auto stats = visit_raw_rows(ScanRequest(*d), [&](std::uint64_t, std::span<const std::uint8_t> r) {
    double id = 0;
    // The id is the first 8 bytes of the row; the cars_table default layout is little-endian, as
    // the subheader test asserts.
    std::memcpy(&id, r.data(), 8);
    ids.push_back(id);
  });
  ASSERT_TRUE(stats.has_value()) << stats.error().display();
  EXPECT_EQ(ids, (std::vector<double>{0, 1, 3, 4, 5}));
  EXPECT_EQ(stats->rows_emitted, 5u);
}

// Each case builds a broken image and writes it to the same path. open_everywhere then also
// requires every backend and the mapped reader to fail with the same text.
TEST(OpenDataset, FailuresAreTheSameForEveryBackend) {
  const auto dir = scratch();
  struct Case {
    std::string name;
    std::function<w::Bytes()> image;
    std::string error;
  };
  // Wraps a recipe tweak into an image builder; the 300-row table is built only when the case
  // runs.
  auto table_with = [](std::function<void(w::DatasetRecipe&)> f) {
    return [f] {
      auto table = cars_table(300);
      f(table);
      return w::build_dataset(table);
    };
  };
  const std::vector<Case> cases = {
      {"empty file", [] { return w::Bytes(); }, "header error: failed to fill whole buffer"},
      {"more pages declared than present",
       table_with([](w::DatasetRecipe& s) { s.header.page_count = 50; }),
       "metadata error: failed to fill whole buffer"},
      {"the last page is cut short",
       [] {
         auto b = w::build_dataset(cars_table(300));
         // Dropping the final byte leaves the last declared page short by one byte.
         b.resize(b.size() - 1);
         return b;
       },
       "metadata error: failed to fill whole buffer"},
      {"no pages", table_with([](w::DatasetRecipe& s) { s.header.page_count = 0; }),
       "metadata error: row size subheader missing from SAS metadata"},
      {"no row-size subheader", table_with([](w::DatasetRecipe& s) { s.write_row_size = false; }),
       "metadata error: row size subheader missing from SAS metadata"},
      {"a column count no file can back",
       table_with([](w::DatasetRecipe& s) { s.column_count = 0xFFFFFFFF; }),
       "metadata error: column count 4294967295 exceeds what the file can hold"},
      {"a row pointer with compression byte 2 (page-plan pass)",
       [] {
         // The same search as with_pointer_compression with nth = 0, done inline. It writes byte 2
         // into the first compressed row pointer, and no compression text is set.
         auto table = cars_table(30);
         table.storage = w::RowStorage::Compressed;
         table.compressor = [](std::span<const std::uint8_t> r) { return w::rle_compress(r); };
         auto file = w::build_file(table);
         const std::size_t compression_at = file.layout().is_64_bit ? 16 : 8;
         for (std::size_t p = 0; p < file.pages.size(); ++p) {
           const auto& subheaders = file.pages[p].subheaders;
           for (std::size_t i = 0; i < subheaders.size(); ++i) {
             if (subheaders[i].compression == w::kPointerCompressed) {
               file.patch(file.pointer_offset(p, i) + compression_at, {2});
               return file.bytes();
             }
           }
         }
         ADD_FAILURE() << "no compressed row written";
         return file.bytes();
       },
       "corruption error: unsupported subheader compression mode 2"},
      {"a metadata pointer (type 0) with compression byte 5 in a compressed data set",
       [] {
         auto table = rle_table(30);
         // Sets the type byte of metadata pointers to 0, so the format-and-label pointer that is
         // patched is a type-0 pointer in a compressed data set.
         table.metadata_type_byte = 0;
         return with_pointer_compression(table, is_format_label, 0, 5);
       },
       "corruption error: unsupported subheader compression mode 5"},
      {"a mix-page pointer with compression byte 5 in an uncompressed data set",
       [] {
         auto table = cars_table(30);
         table.storage = w::RowStorage::MixPage;
         // The fourth metadata pointer on the mix page gets byte 5 (nth = 3).
         return with_pointer_compression(table, is_metadata, 3, 5);
       },
       "corruption error: unsupported subheader compression mode 5"},
      // Two numbers a row, five rows on the mix page: one flipped bit makes a metadata subheader
      // a compressed row.
      {"a pointer marked compressed in an uncompressed data set",
       [] {
         w::DatasetRecipe table;
         table.columns = {w::numeric("a"), w::numeric("b")};
         for (int i = 0; i < 5; ++i) table.rows.push_back({double(i), double(-i)});
         table.storage = w::RowStorage::MixPage;
         // Five rows of two numbers on a mix page; the fifth metadata pointer (nth = 4) gets byte
         // 4.
         return with_pointer_compression(table, is_metadata, 4, 4);
       },
       "corruption error: compressed row in a data set without a known compression"},
      {"compressed rows under an unknown compression text",
       [] {
         auto table = rle_table(30);
         // An unrecognized compression text leaves the data set without a known compression,
         // although its rows are compressed.
         table.compression_text = "SASYZCRX";
         return w::build_dataset(table);
       },
       "corruption error: compressed row in a data set without a known compression"},
      {"compressed rows whose compression text reference lies past its text",
       [] {
         auto file = w::build_file(rle_table(30));
         const auto& row_size = file.pages[0].subheaders[0];
         // The reference sits 116 bytes before the end of the row-size subheader; the two bytes
         // written there point it past the text.
         const auto text_offset = file.subheader_offset(0, 0) + row_size.bytes.size() - 116;
         file.patch(text_offset, {0xF0, 0xFF});
         return file.bytes();
       },
       "corruption error: compressed row in a data set without a known compression"},
      {"compressed rows of length 0",
       [] {
         auto file = w::build_file(rle_table(30));
         // Zeroing the row-length field is an error in a compressed data set; the uncompressed
         // case in RowLengthZeroGivesAnEmptyPlan opens fine.
         file.patch(file.subheader_offset(0, 0) + 40, w::Bytes(8, 0));
         return file.bytes();
       },
       "corruption error: compressed data set with rows of length 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "bad.sas7bdat";
    w::write_file(path, c.image());
    auto d = open_everywhere(path);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().display(), c.error);
  }
}

// Files of over a thousand pages: opening reads the first bytes of many pages together, where the
// kernel allows it. The data set, and every failure, must be what page-by-page reading gives.
TEST(OpenDataset, FilesOfManyPagesOpenTheSameThroughBothSources) {
  const auto dir = scratch();
  struct Case {
    std::string name;
    w::RowStorage storage;
    bool is_64_bit;
  };
  const Case cases[] = {{"data pages, 64-bit", w::RowStorage::DataPages, true},
                        {"data pages, 32-bit", w::RowStorage::DataPages, false},
                        {"RLE rows, 64-bit", w::RowStorage::Compressed, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A 1024-byte page with tens of thousands of rows pushes the page count past 1100, asserted
    // below; compressed rows use fewer rows.
    w::DatasetRecipe table = cars_table(c.storage == w::RowStorage::Compressed ? 30000 : 45000);
    table.header.is_64_bit = c.is_64_bit;
    // 64-bit cases are little-endian and the 32-bit case big-endian, so both byte orders are
    // covered.
    table.header.big_endian = !c.is_64_bit;
    table.header.page_size = 1024;
    table.storage = c.storage;
    if (c.storage == w::RowStorage::Compressed) {
      table.compressor = [](std::span<const std::uint8_t> r) { return w::rle_compress(r); };
    }
    const auto bytes = w::build_dataset(table);
    const auto page_size = table.header.page_size;
    // Pages counted from the file size: a header plus 1200 pages of 1024 bytes gives 1200.
    const std::size_t pages = (bytes.size() - table.header.header_size) / page_size;
    ASSERT_GT(pages, 1100u);
    const auto path = dir / "many.sas7bdat";
    w::write_file(path, bytes);
    auto d = open_everywhere(path);
    ASSERT_TRUE(d.has_value()) << d.error().display();
    EXPECT_EQ(d->metadata->page_count, pages);
    EXPECT_EQ(d->plan->planned_rows, table.rows.size());

    // Cut inside a page far from both ends, and just after a page boundary.
    const std::size_t middle = table.header.header_size + 700 * page_size;
    // Cuts 100 bytes into page 700, 1 byte into it, and 1 byte into the last page. Each must give
    // the same metadata error.
    for (std::size_t cut : {middle + 100, middle + 1, bytes.size() - page_size + 1}) {
      SCOPED_TRACE(cut);
      // Rewrites the path with only the first cut bytes of the image.
      w::write_file(path, std::span(bytes).first(cut));
      auto bad = open_everywhere(path);
      ASSERT_FALSE(bad.has_value());
      EXPECT_EQ(bad.error().display(), "metadata error: failed to fill whole buffer");
    }
  }
}

// Opening reads the subheaders of a page that lie close together in one call: wherever they lie,
// side by side or far apart, in pointer order or not, on a small page or a large one, the data
// set is the one they describe.
TEST(OpenDataset, SubheadersAnywhereOnTheirPageGiveTheSameDataSet) {
  // One way of rearranging the first page's subheaders and rewriting their pointers.
  struct Case {
    std::string name;
    bool reversed;            // the last pointer's subheader first on the page
    std::uint64_t gap;        // bytes between one subheader and the next
    std::uint64_t alone = 0;  // when nonzero: only subheader 0 moves, to the table's end
  };
  const Case cases[] = {
      {"side by side after the table", false, 0},
      {"side by side, reversed", true, 0},
      {"gaps of 8 KiB", false, 8192},
      {"gaps of 8 KiB and a byte", false, 8193},
      {"gaps of 8 KiB and a byte, reversed", true, 8193},
      {"one far from the others", false, 0, 1},
  };
  const auto dir = scratch();
  const auto path = dir / "d.sas7bdat";
  // Two page sizes, because the cases with 8 KiB gaps need room that a 16 KiB page may not have.
  for (const std::uint32_t page_size : {16384u, 131072u}) {
    SCOPED_TRACE(page_size);
    w::DatasetRecipe table = cars_table(20);
    table.header.page_size = page_size;
    table.truncated_pointer = false;
    const w::SasFile file = w::build_file(table);
    const w::WordLayout l = file.layout();
    ASSERT_TRUE(l.is_64_bit);
    ASSERT_FALSE(l.big_endian);
    const w::Bytes image = file.bytes();
    w::write_file(path, image);
    // The reference data set, from the unmoved image through the plain buffered reader.
    const auto packed = open_dataset(path.string(), {IoBackend::BufferedOnly});
    ASSERT_TRUE(packed.has_value()) << packed.error().display();

    const std::size_t count = file.pages.at(0).subheaders.size();
    // At least six subheaders, so the gap and reversed cases move several of them.
    ASSERT_GE(count, 6u);
    const std::uint64_t page = file.page_offset(0);
    const auto u64_at = [&](std::uint64_t at) {
      std::uint64_t v = 0;
      std::memcpy(&v, image.data() + at, 8);
      return v;
    };
    // The first free byte after the pointer table, 8-aligned.
    const std::uint64_t table_end = (file.pointer_offset(0, count) - page + 7) / 8 * 8;
    std::size_t placed = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      w::Bytes moved = image;
      std::uint64_t at = table_end;
      bool fits = true;
      // With alone set, only subheader 0 is copied to table_end, and the others stay at their
      // original offsets.
      for (std::size_t n = 0; n < (c.alone != 0 ? 1 : count) && fits; ++n) {
        const std::size_t k = c.reversed ? count - 1 - n : n;
        const std::uint64_t pointer = file.pointer_offset(0, k);
        // A 64-bit pointer holds the subheader's page offset at +0 and its length at +8.
        const std::uint64_t from = u64_at(pointer);
        const std::uint64_t length = u64_at(pointer + 8);
        // Stops as soon as the next subheader would run past the end of the page.
        fits = at + length <= page_size;
        if (!fits) break;
        // Bytes are copied from the untouched image, so a move onto the old place of another
        // subheader still copies the right bytes. The pointer gets the new offset, written
        // little-endian.
        w::put_bytes(moved, page + at, std::span(image).subspan(page + from, length));
        w::put_u64(moved, pointer, at, false);
        // The next subheader goes after this one plus the case's gap.
        at += length + c.gap;
      }
      if (!fits) continue;  // the gaps of this case need a larger page
      ++placed;
      w::write_file(path, moved);
      auto d = open_everywhere(path);
      ASSERT_TRUE(d.has_value()) << d.error().display();
      EXPECT_EQ(*d->metadata, *packed->metadata);
      EXPECT_EQ(*d->layout, *packed->layout);
      EXPECT_EQ(*d->plan, *packed->plan);
    }
    // On the 128 KiB page all six cases must fit. On the 16 KiB page at least three must, since
    // the 8 KiB gap cases may not.
    EXPECT_GE(placed, page_size > 16384 ? std::size(cases) : 3u);
  }
}

// The display text carries only the system message, and the path is kept separately in path(), for
// every backend.
TEST(OpenDataset, PathsThatCannotBeOpenedKeepThePathOutOfTheText) {
  const auto missing = (scratch() / "missing.sas7bdat").string();
  for (const auto& options : kAllBackends) {
    auto d = open_dataset(missing, options);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().display(), "io error: No such file or directory");
    EXPECT_EQ(d.error().path(), missing);
  }
}

TEST(OpenDataset, RowLengthZeroGivesAnEmptyPlan) {
  auto file = w::build_file(cars_table(3));
  // The row-size subheader is the first subheader of the first page; its row length is at 40.
  const auto row_size_at = file.subheader_offset(0, 0);
  ASSERT_EQ(file.bytes()[row_size_at], 0xF7);
  file.patch(row_size_at + 40, w::Bytes(8, 0));
  const auto path = scratch() / "zero.sas7bdat";
  file.write(path);
  auto d = open_everywhere(path);
  ASSERT_TRUE(d.has_value()) << d.error().display();
  EXPECT_EQ(d->metadata->row_len, 0u);
  // A zero row length gives a plan equal to a default-constructed PagePlan rather than an error.
  EXPECT_EQ(*d->plan, PagePlan{});
}

// Only pages whose type marks them as metadata pages are parsed; a later row-size subheader
// replaces an earlier one.
TEST(OpenDataset, TheMetadataPassReadsMetadataPagesOnly) {
  struct Case {
    std::uint16_t page_type;
    std::uint32_t row_len;
  };
  // A row_len of 28 means the extra page was skipped. 99 means it was parsed and its later
  // row-size subheader replaced the first one.
  const Case cases[] = {{0x8000, 28}, {0x9000, 28}, {0x0100, 28},
                        {0x1000, 99}, {0x4000, 99}, {0x0400, 99}};
  const auto dir = scratch();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page_type);
    auto file = w::build_file(cars_table(3));
    // The extra page is appended after all written pages, so its row-size subheader is seen last.
    w::Page extra = w::make_page(c.page_type);
    w::RowSizeFields fields;
    fields.row_length = 99;
    fields.total_rows = 3;
    extra.subheaders.push_back(w::row_size_subheader(file.layout(), fields));
    file.pages.push_back(extra);
    file.write(dir / "extra.sas7bdat");
    auto d = open_everywhere(dir / "extra.sas7bdat");
    ASSERT_TRUE(d.has_value()) << d.error().display();
    EXPECT_EQ(d->metadata->row_len, c.row_len);
  }
}

// Opened sources stay usable after the path is removed: the buffered source still holds its path,
// and the mapping still has every byte.
TEST(OpenDataset, SourcesOutliveTheOpeningHandle) {
  const auto path = scratch() / "d.sas7bdat";
  const auto image = w::build_dataset(cars_table(10));
  w::write_file(path, image);
  auto mapped = open_dataset(path.string(), {IoBackend::Auto});
  auto buffered = open_dataset(path.string(), {IoBackend::BufferedOnly});
  ASSERT_TRUE(mapped && buffered);
  EXPECT_EQ(std::get<DataSource::File>(buffered->source->source).path, path.string());
  std::filesystem::remove(path);
  const auto& mapping = std::get<DataSource::Mapped>(mapped->source->source).mapping;
  ASSERT_EQ(mapping->size(), image.size());
  EXPECT_TRUE(std::equal(image.begin(), image.end(), mapping->bytes().begin()));
}

// Names round-trip for each backend. Parsing takes only the exact lowercase words, so empty,
// capitalized and shortened forms are rejected.
TEST(IoBackendWords, RoundTrip) {
  for (const auto& options : kAllBackends) {
    EXPECT_EQ(parse_io_backend(io_backend_name(options.io_backend)), options.io_backend);
  }
  EXPECT_EQ(io_backend_name(IoBackend::Auto), "auto");
  EXPECT_EQ(io_backend_name(IoBackend::MmapPreferred), "mmap-preferred");
  EXPECT_EQ(io_backend_name(IoBackend::BufferedPreferred), "buffered-preferred");
  EXPECT_EQ(io_backend_name(IoBackend::BufferedOnly), "buffered-only");
  for (std::string_view bad : {"", "mmap", "Auto", "buffered"}) {
    EXPECT_EQ(parse_io_backend(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace sas7bdat

// Hostile and damaged data sets: files cut at every page boundary and inside the header, bits
// flipped at reproducible places, and writer files whose counts, lengths and compressed rows
// lie. Each goes through the fuzz target's own body (open mapped and buffered, visit every row
// raw, decoded and in batches), which requires a ReaderError or success and aborts on any
// broken invariant; the sanitizer build of the tests turns every bad read into a failure.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "../../fuzz/harness.h"
#include "support/sas_compress.h"
#include "support/sas_writer.h"
#include "support/test_paths.h"

namespace {

namespace fs = std::filesystem;
namespace w = sastest;
using w::Bytes;

// A small table with numbers, dates and texts of several widths.
w::DatasetRecipe sample_table(bool is_64_bit, bool big_endian) {
  w::DatasetRecipe table;
  table.header.is_64_bit = is_64_bit;
  table.header.big_endian = big_endian;
  table.header.page_size = 1024;
  table.label = "hostile";
  table.columns = {w::numeric("id"), w::string("name", 12), w::numeric("day", "DATE9."),
                   w::numeric("short", "", 4), w::string("pad", 40)};
  for (std::uint64_t i = 0; i < 40; ++i) {
    table.rows.push_back(w::Row{double(i), "row " + std::to_string(i), 22000.0 + double(i),
                                0.5 * double(i), std::string(i % 7, 'z')});
  }
  return table;
}

// Every row storage in both word sizes and byte orders.
std::vector<std::pair<std::string, Bytes>> writer_files() {
  std::vector<std::pair<std::string, Bytes>> files;
  for (bool is_64_bit : {true, false}) {
    for (bool big_endian : {false, true}) {
      const std::string shape = std::string(is_64_bit ? "64" : "32") + (big_endian ? "be" : "le");
      for (auto storage : {w::RowStorage::DataPages, w::RowStorage::MixPage,
                           w::RowStorage::Subheaders, w::RowStorage::Compressed}) {
        w::DatasetRecipe table = sample_table(is_64_bit, big_endian);
        table.storage = storage;
        std::string name = shape + "-storage" + std::to_string(int(storage));
        if (storage == w::RowStorage::Compressed) {
          const bool rdc = big_endian;
          table.compression_text = rdc ? "SASYZCR2" : "SASYZCRL";
          table.compressor = [rdc](std::span<const std::uint8_t> r) {
            return rdc ? w::rdc_compress(r) : w::rle_compress(r);
          };
          name += rdc ? "-rdc" : "-rle";
        }
        files.emplace_back(name, w::build_dataset(table));
      }
    }
  }
  return files;
}

std::vector<std::pair<std::string, Bytes>> fixture_files() {
  std::vector<std::pair<std::string, Bytes>> files;
  for (const auto& entry :
       fs::recursive_directory_iterator(w::source_dir() / "fixtures" / "raw_data")) {
    if (entry.path().extension() != ".sas7bdat") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files.emplace_back(entry.path().filename().string(),
                       Bytes(std::istreambuf_iterator<char>(in), {}));
  }
  return files;
}

// A data set the open refuses, or whose raw scan fails (scan_fails) or reads exactly `rows`.
void scan_expectation(std::span<const std::uint8_t> image, bool scan_fails, std::size_t rows) {
  sasfuzz::MemoryFile file(image);
  auto opened = sas7bdat::open_dataset(file.path());
  if (!opened) return;
  sas7bdat::ScanRequest request(*opened);
  std::uint64_t seen = 0;
  auto scanned = sas7bdat::visit_raw_rows(request, [&](auto, auto) { ++seen; });
  if (scan_fails) {
    EXPECT_FALSE(scanned.has_value()) << "scanned " << seen << " rows";
  } else {
    ASSERT_TRUE(scanned.has_value()) << scanned.error().display();
    EXPECT_EQ(seen, rows);
  }
}

TEST(HostileFiles, CutAndFlippedWriterFilesGiveErrorsOrRows) {
  std::size_t tried = 0;
  for (const auto& [name, image] : writer_files()) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(sas7bdat::open_dataset(sasfuzz::MemoryFile(image).path())) << "intact " << name;
    tried += sasfuzz::run_damaged(image, 150);
  }
  EXPECT_GT(tried, 2000u);
}

TEST(HostileFiles, CutAndFlippedExampleFilesGiveErrorsOrRows) {
  std::size_t tried = 0;
  for (const auto& [name, image] : fixture_files()) {
    SCOPED_TRACE(name);
    tried += sasfuzz::run_damaged(image, 150);
  }
  EXPECT_GT(tried, 500u);
}

// Declared counts, lengths and compressed rows beyond what the file holds. Each must be refused
// by the open or by the scan; none may crash, hang or allocate for its claims.
TEST(HostileFiles, LyingCountsAndLengthsAreRefused) {
  static constexpr auto kMax64 = std::numeric_limits<std::uint64_t>::max();
  const auto compress_as = [](std::function<Bytes(std::span<const std::uint8_t>)> f) {
    return [f](w::DatasetRecipe& t) {
      t.storage = w::RowStorage::Compressed;
      t.compressor = f;
    };
  };
  struct Case {
    const char* name;
    std::function<void(w::DatasetRecipe&)> change;
    bool scan_fails = true;  // else only the rows the pages hold are read
  };
  const Case cases[] = {
      {"page count far beyond the file",
       [](w::DatasetRecipe& t) { t.header.page_count = 1ULL << 40; }},
      {"page count at the limit", [](w::DatasetRecipe& t) { t.header.page_count = kMax64; }},
      {"row count at the limit", [](w::DatasetRecipe& t) { t.total_rows = kMax64; }, false},
      {"row count beyond the rows", [](w::DatasetRecipe& t) { t.total_rows = 1ULL << 33; }, false},
      {"2^32 - 1 columns", [](w::DatasetRecipe& t) { t.column_count = 0xFFFFFFFFULL; }},
      {"row length beyond the page",
       [](w::DatasetRecipe& t) {
         t.rows.clear();
         t.total_rows = 10;
         t.row_length = 5000;
       },
       false},

      {"mix page rows at the limit",
       [](w::DatasetRecipe& t) {
         t.storage = w::RowStorage::MixPage;
         t.mix_page_rows = kMax64;
       },
       false},
      {"compressed rows expanding past the row", compress_as([](std::span<const std::uint8_t> r) {
         return w::rle_compress(Bytes(r.size() * 3, ' '));
       })},
      {"compressed rows stopping short", compress_as([](std::span<const std::uint8_t> r) {
         return w::rle_compress(Bytes(r.size() / 2, ' '));
       })},
      {"RDC rows expanding past the row",
       [&](w::DatasetRecipe& t) {
         compress_as([](std::span<const std::uint8_t> r) {
           return w::rdc_compress(Bytes(r.size() * 3, ' '));
         })(t);
         t.compression_text = "SASYZCR2";
       }},
      {"RDC rows stopping short",
       [&](w::DatasetRecipe& t) {
         compress_as([](std::span<const std::uint8_t> r) {
           return w::rdc_compress(Bytes(r.size() / 2, ' '));
         })(t);
         t.compression_text = "SASYZCR2";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w::DatasetRecipe table = sample_table(true, false);
    c.change(table);
    Bytes image;
    try {
      image = w::build_dataset(table);
    } catch (const std::invalid_argument& e) {
      FAIL() << "writer refused the layout: " << e.what();
    }
    sasfuzz::run_dataset(image);
    scan_expectation(image, c.scan_fails, table.rows.size());
  }
}

// The row length field at its largest value, patched in (the writer would need a row buffer of
// that size): the open or the scan refuses it or finds no rows, without allocating for it.
TEST(HostileFiles, RowLengthAtTheLimitReadsNoRows) {
  constexpr std::uint32_t kMarker = 0xABCDE1;
  w::DatasetRecipe table = sample_table(true, false);
  table.rows.clear();
  table.total_rows = 10;
  table.row_length = kMarker;
  Bytes image = w::build_dataset(table);
  const Bytes marker = {0xE1, 0xCD, 0xAB, 0x00, 0x00, 0x00, 0x00, 0x00};
  auto at = std::search(image.begin(), image.end(), marker.begin(), marker.end());
  ASSERT_NE(at, image.end());
  ASSERT_EQ(std::search(at + 1, image.end(), marker.begin(), marker.end()), image.end());
  std::fill_n(at, 4, 0xFF);
  sasfuzz::run_dataset(image);
  scan_expectation(image, false, 0);
}

// A compressed row claiming a row length of 4 GiB from a few input bytes fails like any short
// row, and the reused buffer stays sized by the input, not by the claim.
TEST(HostileFiles, ClaimedRowLengthDoesNotSizeTheExpansionBuffer) {
  struct Case {
    sas7bdat::CompressionKind kind;
    Bytes input;
  };
  const Case cases[] = {
      {sas7bdat::CompressionKind::Rle, w::rle_compress(Bytes(4000, ' '))},
      {sas7bdat::CompressionKind::Rdc, w::rdc_compress(Bytes(4000, ' '))},
      {sas7bdat::CompressionKind::Rdc, {0x00, 0x00}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> buffer;
    auto row = sas7bdat::decompress_row(c.kind, c.input, 0xFFFFFFFFu, buffer);
    ASSERT_FALSE(row.has_value());
    EXPECT_EQ(row.error().kind(), sas7bdat::ReaderError::Kind::Compression);
    EXPECT_LT(buffer.size(), std::size_t{1} << 20);
    // The same input at its true length still expands.
    if (c.input.size() > 2) {
      auto whole = sas7bdat::decompress_row(c.kind, c.input, 4000, buffer);
      ASSERT_TRUE(whole.has_value()) << whole.error().display();
      EXPECT_EQ(whole->size(), 4000u);
    }
  }
}

// Rows of one byte stored in uncompressed row subheaders: the page plan takes one span per
// subheader, so what opening keeps grows with the file's bytes, not with its rows.
TEST(HostileFiles, ThePlanOfManyTinyRowsStaysSmallerThanTheFile) {
  w::DatasetRecipe table;
  table.columns = {w::string("c", 1)};
  table.generated_rows = 200000;
  table.generator = [](std::uint64_t i, std::span<std::uint8_t> row) {
    row[0] = static_cast<std::uint8_t>('a' + i % 26);
  };
  table.storage = w::RowStorage::Subheaders;
  table.rows_per_subheader = 2000;
  const auto path = sastest::scratch_dir("hostile_tiny_rows") / "tiny.sas7bdat";
  const Bytes image = w::build_dataset(table);
  w::write_file(path, image);
  auto d = sas7bdat::open_dataset(path.string());
  ASSERT_TRUE(d.has_value()) << d.error().display();
  EXPECT_EQ(d->plan->planned_rows, 200000u);
  EXPECT_LT(d->plan->spans.size() * sizeof(sas7bdat::RowSpan), image.size() / 100);
  std::uint64_t seen = 0;
  bool in_order = true;
  auto stats = sas7bdat::visit_raw_rows(
      sas7bdat::ScanRequest(*d), [&](std::uint64_t i, std::span<const std::uint8_t> row) {
        in_order = in_order && i == seen && row.size() == 1 && row[0] == 'a' + i % 26;
        ++seen;
      });
  ASSERT_TRUE(stats.has_value()) << stats.error().display();
  EXPECT_EQ(seen, 200000u);
  EXPECT_TRUE(in_order);
}

// A compressed data set stores a row pointer per row: the plan keeps none of their spans (a
// scan derives each page's again from its bytes), so it grows with the pages, not with the rows,
// and every row still arrives in order, mapped and buffered.
TEST(HostileFiles, ThePlanOfACompressedDataSetGrowsWithItsPagesNotItsRows) {
  struct Case {
    const char* compression_text;
    w::Compressor compressor;
  };
  const Case cases[] = {
      {"SASYZCRL", [](std::span<const std::uint8_t> r) { return w::rle_compress(r); }},
      {"SASYZCR2", [](std::span<const std::uint8_t> r) { return w::rdc_compress(r); }},
  };
  for (const Case& c : cases) {
    w::DatasetRecipe table;
    table.header.page_size = 16384;
    table.columns = {w::string("c", 64)};
    table.generated_rows = 50000;
    table.generator = [](std::uint64_t i, std::span<std::uint8_t> row) {
      row[0] = static_cast<std::uint8_t>('a' + i % 26);
    };
    table.storage = w::RowStorage::Compressed;
    table.compression_text = c.compression_text;
    table.compressor = c.compressor;
    const auto path = sastest::scratch_dir("hostile_compressed_plan") / "rows.sas7bdat";
    const Bytes image = w::build_dataset(table);
    w::write_file(path, image);
    for (auto backend : {sas7bdat::IoBackend::MmapPreferred, sas7bdat::IoBackend::BufferedOnly}) {
      auto d = sas7bdat::open_dataset(path.string(), {backend});
      ASSERT_TRUE(d.has_value()) << d.error().display();
      EXPECT_EQ(d->plan->planned_rows, 50000u) << c.compression_text;
      EXPECT_TRUE(d->plan->spans.empty()) << c.compression_text;
      EXPECT_LT(d->plan->producers.size() * sizeof(sas7bdat::PageRowProducer), image.size() / 100);
      std::uint64_t seen = 0;
      bool in_order = true;
      auto stats = sas7bdat::visit_raw_rows(
          sas7bdat::ScanRequest(*d), [&](std::uint64_t i, std::span<const std::uint8_t> row) {
            in_order = in_order && i == seen && row.size() == 64 && row[0] == 'a' + i % 26 &&
                       std::all_of(row.begin() + 1, row.end(), [](auto b) { return b == 0; });
            ++seen;
          });
      ASSERT_TRUE(stats.has_value()) << stats.error().display();
      EXPECT_EQ(seen, 50000u) << c.compression_text;
      EXPECT_TRUE(in_order) << c.compression_text;
    }
  }
}

// A page whose row pointers change between opening and a buffered scan no longer gives the rows
// the plan holds for it: the scan fails instead of delivering other rows.
TEST(HostileFiles, ACompressedPageChangedAfterOpeningFailsItsScan) {
  w::DatasetRecipe table;
  table.columns = {w::string("c", 64)};
  table.generated_rows = 400;
  table.generator = [](std::uint64_t i, std::span<std::uint8_t> row) {
    row[0] = static_cast<std::uint8_t>('a' + i % 26);
  };
  table.storage = w::RowStorage::Compressed;
  table.compressor = [](std::span<const std::uint8_t> r) { return w::rle_compress(r); };
  const auto path = sastest::scratch_dir("hostile_changed_page") / "rows.sas7bdat";
  Bytes image = w::build_dataset(table);
  w::write_file(path, image);
  auto d = sas7bdat::open_dataset(path.string(), {sas7bdat::IoBackend::BufferedOnly});
  ASSERT_TRUE(d.has_value()) << d.error().display();
  const sas7bdat::DatasetLayout& l = *d->layout;
  const auto& last = d->plan->producers.back();
  ASSERT_EQ(last.kind, sas7bdat::RowProducerKind::CompressedSpans);
  // The page's first row pointer now marks a pointer to skip (compression 1).
  const std::uint64_t pointer = l.header_size + last.page_index * l.page_size + l.page_header_size;
  ASSERT_EQ(image[pointer + 2 * l.integer_size], 4);
  image[pointer + 2 * l.integer_size] = 1;
  w::write_file(path, image);
  auto stats = sas7bdat::visit_raw_rows(sas7bdat::ScanRequest(*d),
                                        [](std::uint64_t, std::span<const std::uint8_t>) {});
  ASSERT_FALSE(stats.has_value());
  EXPECT_EQ(stats.error().display(), "unsupported: row span range exceeds descriptor table");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Opens the file with the address space limited to what is in use now and 1 MiB more; 0 when
// opening gives the out-of-memory error.
int open_with_little_memory(const fs::path& path) {
  // Large blocks come from new mappings, never from the free space the heap already holds.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  const rlim_t bytes = pages * 4096 + (1 << 20);
  const rlimit limit{bytes, bytes};
  if (::setrlimit(RLIMIT_AS, &limit) != 0) return 2;
  auto d = sas7bdat::open_dataset(path.string());
  return !d && d.error().display() == "io error: Cannot allocate memory" ? 0 : 1;
}

// Opening under an address-space limit too small for the page plan (its span table needs about
// 5 MiB): the allocation that fails is an error value of the file, never an abort. The limit is
// set in a child process of its own.
TEST(HostileFilesDeathTest, AnAllocationThatFailsWhileOpeningIsAnError) {
  w::DatasetRecipe table = sample_table(true, false);
  table.rows.clear();
  table.columns = {w::numeric("x")};
  table.generated_rows = 400000;
  table.generator = [](std::uint64_t i, std::span<std::uint8_t> row) {
    row[7] = static_cast<std::uint8_t>(i);
  };
  table.storage = w::RowStorage::Compressed;
  table.compression_text = "SASYZCRL";
  table.compressor = [](std::span<const std::uint8_t> r) { return w::rle_compress(r); };
  const auto path = sastest::scratch_dir("hostile_memory") / "many_rows.sas7bdat";
  // Written by a child process, so that this one's heap holds no free block the size of the
  // span table, which opening would reuse without asking for more address space.
  EXPECT_EXIT(
      {
        w::write_file(path, w::build_dataset(table));
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(std::_Exit(open_with_little_memory(path)), ::testing::ExitedWithCode(0), "");
  ASSERT_TRUE(sas7bdat::open_dataset(path.string()).has_value());
}
#endif

}  // namespace

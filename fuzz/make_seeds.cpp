// Writes the starting corpora of the fuzz targets under the folder given as the only argument:
// <dir>/dataset, <dir>/decompress, <dir>/text and <dir>/csv. The data sets come from the
// test-support writer in every word size, byte order and row storage, so the fuzzers begin from
// well-formed files; nothing generated is kept in the source tree.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/sas_compress.h"
#include "support/sas_writer.h"

namespace {

namespace fs = std::filesystem;
using sastest::Bytes;
using sastest::DatasetRecipe;
using sastest::numeric;
using sastest::Row;
using sastest::RowStorage;
using sastest::string;

// Every seed file goes through this helper, which joins the file name under the target's folder
// and leaves the writing to sastest::write_file.
void put(const fs::path& dir, const std::string& name, std::span<const std::uint8_t> bytes) {
  sastest::write_file(dir / name, bytes);
}

// Builds the shared table: 1024-byte pages, seven columns mixing plain, date, datetime, time and
// 3-byte numerics with two strings, and 30 rows whose cells cycle through edge cases.
DatasetRecipe table(bool is_64_bit, bool big_endian, std::uint8_t charset) {
  DatasetRecipe recipe;
  recipe.header.is_64_bit = is_64_bit;
  recipe.header.big_endian = big_endian;
  recipe.header.charset_code = charset;
  recipe.header.page_size = 1024;
  recipe.label = "seed";
  recipe.columns = {numeric("id"),
                    string("name", 10),
                    numeric("day", "DATE9."),
                    numeric("at", "DATETIME20."),
                    numeric("clock", "TIME8."),
                    numeric("short", "", 3),
                    string("note", 20)};
  // Names repeat every five rows and include an empty cell, a non-ASCII one and one padded with
  // spaces.
  const std::vector<std::string> names = {"alpha", "Zürich", "", "  pad  ", "x"};
  for (std::uint64_t i = 0; i < 30; ++i) {
    // Only the day cell uses this value, and only where i % 7 == 3. So rows 3, 10, 17 and 24 are
    // missing, alternating 'A' for odd i and '.' for even i.
    const double missing = sastest::sas_missing(i % 2 == 0 ? '.' : 'A');
    // The note cell holds i % 20 copies of the letter 'a' + i % 26; for example, row 21 holds a
    // single 'v', and rows 0 and 20 hold an empty string.
    recipe.rows.push_back(Row{static_cast<double>(i), names[i % names.size()],
                              i % 7 == 3 ? missing : 22000.0 + static_cast<double>(i),
                              sastest::kSas2020 + 3600.0 * static_cast<double>(i),
                              static_cast<double>(i * 61), 1.5 * static_cast<double>(i),
                              std::string(i % 20, 'a' + static_cast<char>(i % 26))});
  }
  return recipe;
}

// Writes one data set for each of 2 word sizes × 2 byte orders × 4 row storages, named writer-0 to
// writer-15 in loop order, then a zero-row file.
void dataset_seeds(const fs::path& dir) {
  int n = 0;
  for (bool is_64_bit : {true, false}) {
    for (bool big_endian : {false, true}) {
      for (RowStorage storage : {RowStorage::DataPages, RowStorage::MixPage, RowStorage::Subheaders,
                                 RowStorage::Compressed}) {
        constexpr std::uint8_t kCharsets[] = {20, 62, 134, 125};  // UTF-8, 1252, EUC-JP, GB
        DatasetRecipe recipe = table(is_64_bit, big_endian, kCharsets[n % 4]);
        recipe.storage = storage;
        // The compression text recorded for the file and the function that packs each row are
        // chosen from the same flag, so the two always agree.
        if (storage == RowStorage::Compressed) {
          const bool rdc = n % 2 == 0;
          recipe.compression_text = rdc ? "SASYZCR2" : "SASYZCRL";
          recipe.compressor = [rdc](std::span<const std::uint8_t> row) {
            return rdc ? sastest::rdc_compress(row) : sastest::rle_compress(row);
          };
        }
        put(dir, "writer-" + std::to_string(n++) + ".sas7bdat", sastest::build_dataset(recipe));
      }
    }
  }
  // A 64-bit little-endian table that keeps the seven columns but has no rows.
  DatasetRecipe empty = table(true, false, 20);
  empty.rows.clear();
  put(dir, "writer-empty.sas7bdat", sastest::build_dataset(empty));
}

// Writes 4 rows × 2 schemes × 3 seeds = 24 files, row-0 to row-23. For example, the 304-byte row
// (300 zero bytes plus "tail") gets the length bytes 0x30, 0x01. Seed 0 calls the compressors'
// one-argument form.
void decompress_seeds(const fs::path& dir) {
  // Byte 0 picks RLE (0) or RDC (1), bytes 1 and 2 the row length (little-endian).
  const std::vector<std::string> rows = {
      std::string(64, ' '), "abcabcabcabcabcabc   000000000000xyz", std::string(300, '\0') + "tail",
      "no repeats here at all 0123456789"};
  int n = 0;
  for (const std::string& text : rows) {
    const auto row = sastest::to_bytes(text);
    for (int rdc = 0; rdc < 2; ++rdc) {
      for (std::uint64_t seed : {0ULL, 1ULL, 7ULL}) {
        Bytes out = {static_cast<std::uint8_t>(rdc), static_cast<std::uint8_t>(row.size()),
                     static_cast<std::uint8_t>(row.size() >> 8)};
        const Bytes packed =
            seed == 0 ? (rdc ? sastest::rdc_compress(row) : sastest::rle_compress(row))
                      : (rdc ? sastest::rdc_compress(row, seed) : sastest::rle_compress(row, seed));
        out.insert(out.end(), packed.begin(), packed.end());
        put(dir, "row-" + std::to_string(n++), out);
      }
    }
  }
}

// Writes each string's bytes unchanged, in list order, as text-0 to text-8.
void text_seeds(const fs::path& dir) {
  const std::vector<std::string> texts = {
      "plain ascii",      "Zürich café",          "\x82\xa0\x93\xfa\x96\x7b",  // Shift_JIS
      "\xa4\xa4\xa4\xe5", "\x1b$B$\"\x1b(B",      "\xff\xfe\x41\x00",
      "\xe9\xe8\x80\x9f", "\x81\x30\x81\x30\xfe", "utf-8\xc3"};
  int n = 0;
  for (const std::string& text : texts)
    put(dir, "text-" + std::to_string(n++), sastest::to_bytes(text));
}

// Writes four tables as csv-0 to csv-3. They cover quoted fields with embedded commas and doubled
// quotes, CRLF endings with a blank line and a quoted newline, and rows shorter or longer than the
// header.
void csv_seeds(const fs::path& dir) {
  const std::vector<std::string> tables = {
      "path,status,error\n/data/a.sas7bdat,ok,\n/data/b.sas7bdat,error,\"bad, \"\"header\"\"\"\n",
      "\xEF\xBB\xBFstatus,path\r\nerror,x.sas7bdat\r\n\r\nerror,\"multi\nline\"\r\n",
      "path,status\n/tmp/x/y.sas7bdat,error\nshort\n", "a,b,c\n1,2\n,,,,\n\"\"\n"};
  int n = 0;
  for (const std::string& text : tables)
    put(dir, "csv-" + std::to_string(n++), sastest::to_bytes(text));
}

}  // namespace

int main(int argc, char** argv) {
  // Exit code 2 marks a usage error, 1 marks any std::exception thrown while creating folders or
  // writing seeds, and 0 marks success.
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds <folder>\n");
    return 2;
  }
  try {
    const fs::path root = argv[1];
    // All four folders are made before any seed is written; create_directories does not fail on
    // folders that already exist.
    for (const char* name : {"dataset", "decompress", "text", "csv"}) {
      fs::create_directories(root / name);
    }
    dataset_seeds(root / "dataset");
    decompress_seeds(root / "decompress");
    text_seeds(root / "text");
    csv_seeds(root / "csv");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_seeds: %s\n", e.what());
    return 1;
  }
  return 0;
}

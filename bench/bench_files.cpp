/*
 * Builds the cached benchmark files. shapes() gives each data set's columns, row filler,
 * compression and charset code, and ensure_file turns a shape into a DatasetRecipe whose generator
 * calls the filler for row i, choosing the row count so the stored file comes to about the
 * requested MiB. Each filler derives every cell from mix of the row index and column number, so a
 * row's bytes depend only on its index and rebuilding gives the same file. ensure_corpus copies
 * files of the shapes in turn into one folder, and touch is the byte pass the reference
 * measurements share.
 */
#include "bench_files.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/sas_compress.h"

namespace sasbench {

namespace {

using sas7bdat::CompressionKind;

// A stateless scramble: callers feed it the previous output or a combination of row and column to
// get the next value.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Words of the texts: mostly ASCII, a quarter with accented letters.
const char* const kUtf8Words[] = {"north", "south", "east",  "west",   "alpha", "beta",
                                  "gamma", "delta", "river", "hill",   "field", "stone",
                                  "Ärger", "café",  "naïve", "smörgås"};
const char* const kLatin1Words[] = {
    "north", "south", "east",  "west",  "alpha",    "beta",    "gamma",    "delta",
    "river", "hill",  "field", "stone", "\xC4rger", "caf\xE9", "na\xEFve", "sm\xF6rg\xE5s"};

// The target length lies between 0 and max_len, and words joined by single spaces are appended
// until the text reaches it, so the text can pass max_len by part of a word before the cut below.
// Each word re-mixes the seed and picks one of the 16 entries.
std::string words(const char* const* table, std::uint64_t seed, std::size_t max_len) {
  std::string text;
  const std::size_t target = seed % (max_len + 1);
  while (text.size() < target) {
    if (!text.empty()) text += ' ';
    text += table[(seed = mix(seed)) % 16];
  }
  // Cut at a word boundary when a multi-byte letter would be split.
  if (text.size() > max_len) {
    text.resize(max_len);
    // Drops trailing bytes whose top two bits are both set. In the windows-1252 table the accented
    // bytes match too, so a cut text ending in one of them loses it as well.
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0xC0) {
      text.pop_back();
    }
  }
  return text;
}

// "x" + std::to_string(i), written so that GCC 12 at -O3 raises no false -Wrestrict warning.
std::string numbered(const char* prefix, int i) {
  std::string name(prefix);
  name += std::to_string(i);
  return name;
}

void put_number(const sastest::Column& col, double v, std::span<std::uint8_t> row,
                std::uint32_t at) {
  // The encoded cell is copied at byte offset `at`; the row must have room for the column's full
  // width there.
  const auto cell = sastest::encode_number(v, col.width, false);
  std::memcpy(row.data() + at, cell.data(), cell.size());
}

void put_text(const sastest::Column& col, const std::string& text, std::span<std::uint8_t> row,
              std::uint32_t at) {
  const auto cell = sastest::encode_string(text, col.width);
  std::memcpy(row.data() + at, cell.data(), cell.size());
}

// Dense rows: numbers of every kind, texts that fill most of their width.
template <const char* const* Words>
void fill_plain(const std::vector<sastest::Column>& columns, std::uint64_t index,
                std::span<std::uint8_t> row) {
  std::uint32_t at = 0;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const auto& col = columns[c];
    // The seed depends only on the row index and column, so a cell does not depend on the order
    // rows are made in; ensure_file's size estimate regenerates the same rows.
    const std::uint64_t r = mix(index * 1315423911u + c);
    // One value in 50 is missing; of the rest, those with r % 3 == 0 are integers below 100000,
    // the others multiples of 1/64.
    if (col.type_code == sastest::kNumeric) {
      put_number(col,
                 r % 50 == 0  ? sastest::sas_missing()
                 : r % 3 == 0 ? double(r % 100000)
                              : double(r % 1000000) / 64.0,
                 row, at);
    } else {
      // One text in 20 is empty; the others are words up to the column's width.
      put_text(col, r % 20 == 0 ? std::string() : words(Words, r, col.width), row, at);
    }
    at += col.width;
  }
}

// Rows as survey and register files hold them, the kind SAS users compress: small integer
// codes, some amounts and missing values, and texts far shorter than their columns.
void fill_register(const std::vector<sastest::Column>& columns, std::uint64_t index,
                   std::span<std::uint8_t> row) {
  std::uint32_t at = 0;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const auto& col = columns[c];
    const std::uint64_t r = mix(index * 1315423911u + c);
    if (col.type_code == sastest::kNumeric) {
      // kind 0 to 2 (15%) is missing, 3 to 14 (60%) a code from 0 to 99, and 15 to 19 (25%) an
      // amount with two decimals up to 99999.99.
      const std::uint64_t kind = r % 20;
      put_number(col,
                 kind < 3    ? sastest::sas_missing()
                 : kind < 15 ? double((r >> 8) % 100)
                             : double((r >> 8) % 10000000) / 100.0,
                 row, at);
    } else {
      // A quarter of texts are empty and the rest hold at most a third of the width, e.g. 20 bytes
      // in a 60-byte column, so most of each cell stays padding. This filler uses the UTF-8 words
      // for every shape.
      put_text(col, r % 4 == 0 ? std::string() : words(kUtf8Words, r >> 8, col.width / 3), row, at);
    }
    at += col.width;
  }
}

// Ten text columns s0 to s9 whose widths add up to 256 bytes per row; the charset code goes into
// the file header.
Shape strings_shape(std::string name, std::uint8_t charset,
                    void (*fill)(const std::vector<sastest::Column>&, std::uint64_t,
                                 std::span<std::uint8_t>)) {
  Shape s{std::move(name), {}, fill};
  s.charset_code = charset;
  const std::uint32_t widths[] = {8, 16, 32, 64, 12, 24, 40, 10, 20, 30};
  for (int i = 0; i < 10; ++i) s.columns.push_back(sastest::string(numbered("s", i), widths[i]));
  return s;
}

// Every kind other than Rle is compressed as RDC.
sastest::Bytes compress(CompressionKind kind, std::span<const std::uint8_t> row) {
  return kind == CompressionKind::Rle ? sastest::rle_compress(row) : sastest::rdc_compress(row);
}

}  // namespace

// Reads 32-byte blocks, then 8-byte words, then single bytes, so every byte counts; e.g. 45 bytes
// are one block, one word and five bytes.
std::uint64_t touch(std::span<const std::uint8_t> bytes) {
  std::uint64_t sum = 0;
  std::size_t i = 0;
  for (; i + 32 <= bytes.size(); i += 32) {
    std::uint64_t w[4];
    std::memcpy(w, bytes.data() + i, 32);
    sum += w[0] ^ w[1] ^ w[2] ^ w[3];
  }
  // Short rows end in words too, so that a visitor touching one row at a time pays per byte
  // about what a pass over a large buffer pays.
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, bytes.data() + i, 8);
    sum += w;
  }
  for (; i < bytes.size(); ++i) sum += bytes[i];
  return sum;
}

// The order matters beyond naming: ensure_corpus gives file i the shape at index i % 6.
std::vector<Shape> shapes() {
  std::vector<Shape> out;
  {
    // Sixteen numbers: amounts and counts, two dates, a date-time, two 4-byte columns.
    Shape s{"numeric", {}, fill_plain<kUtf8Words>};
    for (int i = 0; i < 16; ++i) {
      // Columns 3 and 9 carry a date format, column 6 a date-time format, and columns 12 and 13
      // are 4 bytes wide.
      const char* format = i == 3 || i == 9 ? "DATE9." : i == 6 ? "DATETIME20." : "";
      s.columns.push_back(sastest::numeric(numbered("x", i), format, i == 12 || i == 13 ? 4u : 8u));
    }
    out.push_back(std::move(s));
  }
  out.push_back(strings_shape("strings_utf8", 20, fill_plain<kUtf8Words>));
  out.push_back(strings_shape("strings_1252", 62, fill_plain<kLatin1Words>));
  {
    Shape s{"wide", {}, fill_plain<kUtf8Words>};
    // Every fourth of the 400 columns is text (100 texts, 300 numbers), with widths cycling
    // through 8, 12, 16, 20 and 24.
    for (int i = 0; i < 400; ++i) {
      s.columns.push_back(i % 4 == 3 ? sastest::string(numbered("w", i), 8 + (i % 5) * 4)
                                     : sastest::numeric(numbered("w", i)));
    }
    out.push_back(std::move(s));
  }
  for (auto kind : {CompressionKind::Rle, CompressionKind::Rdc}) {
    Shape s{kind == CompressionKind::Rle ? "rle" : "rdc", {}, fill_register, kind};
    const std::uint32_t widths[] = {8, 16, 32, 40, 60, 100, 12, 24};
    // i % 5 below 3 gives 12 numeric and 8 text columns; text widths come from widths[i % 8].
    for (int i = 0; i < 20; ++i) {
      s.columns.push_back(i % 5 < 3 ? sastest::numeric(numbered("c", i))
                                    : sastest::string(numbered("c", i), widths[i % 8]));
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Rebuilds the whole list on each call and returns a copy of the match; an unknown name ends the
// process.
Shape shape(const std::string& name) {
  for (Shape& s : shapes()) {
    if (s.name == name) return s;
  }
  std::fprintf(stderr, "no benchmark data set named %s\n", name.c_str());
  std::abort();
}

// A missing, zero or unparsable value gives the fallback.
std::uint64_t megabytes_setting(const char* variable, std::uint64_t fallback) {
  const char* text = std::getenv(variable);
  const std::uint64_t n = text != nullptr ? std::strtoull(text, nullptr, 10) : 0;
  return n > 0 ? n : fallback;
}

fs::path cache_dir() {
  const char* dir = std::getenv("SASGAUGE_BENCH_CACHE");
  // An empty variable counts as unset.
  return dir != nullptr && *dir != '\0' ? fs::path(dir) : fs::path(SASGAUGE_BENCH_CACHE_DIR);
}

fs::path ensure_file(const Shape& shape, std::uint64_t megabytes) {
  const fs::path path =
      cache_dir() / (shape.name + "-" + std::to_string(megabytes) + "mb-v3.sas7bdat");
  std::error_code ec;
  // A zero-length file counts as absent and is rebuilt.
  if (fs::exists(path, ec) && fs::file_size(path, ec) > 0) return path;
  fs::create_directories(cache_dir());

  // Megabytes here are MiB: 256 gives 268435456 bytes.
  const std::uint64_t target = megabytes << 20;
  sastest::DatasetRecipe recipe;
  recipe.header.page_size = 65536;
  recipe.header.header_size = 65536;
  recipe.header.table_name = shape.name;
  recipe.header.charset_code = shape.charset_code;
  recipe.columns = shape.columns;
  const auto columns = sastest::with_offsets(shape.columns);
  const std::uint32_t row_len = sastest::row_length_of(columns);
  const auto fill = shape.fill;
  // The generator keeps its own copies of the columns and the filler, so the recipe does not
  // depend on `shape`.
  recipe.generator = [columns, fill](std::uint64_t i, std::span<std::uint8_t> row) {
    fill(columns, i, row);
  };
  std::uint64_t per_row = row_len;
  if (shape.compression != CompressionKind::Uncompressed) {
    const CompressionKind kind = shape.compression;
    recipe.storage = sastest::RowStorage::Compressed;
    recipe.compression_text = kind == CompressionKind::Rle ? "SASYZCRL" : "SASYZCR2";
    recipe.compressor = [kind](std::span<const std::uint8_t> row) { return compress(kind, row); };
    // Estimate the stored bytes per row (compressed bytes and a 24-byte pointer).
    std::vector<std::uint8_t> row(row_len);
    std::uint64_t total = 0;
    // Compresses the first 2000 rows, caps each at the row length and adds 24 bytes; e.g. an
    // average of 74 bytes per row gives about 3.6 million rows for 256 MiB.
    for (std::uint64_t i = 0; i < 2000; ++i) {
      std::fill(row.begin(), row.end(), 0);
      fill(columns, i, row);
      total += std::min<std::uint64_t>(compress(kind, row).size(), row_len) + 24;
    }
    per_row = total / 2000;
  }
  // Uncompressed rows count their full length, e.g. 256-byte rows give 1048576 rows for 256 MiB;
  // page overhead is not counted, so the size is approximate.
  recipe.generated_rows = target / per_row;
  std::fprintf(stderr, "making %s (%llu rows of %u bytes)...\n", path.c_str(),
               static_cast<unsigned long long>(recipe.generated_rows), row_len);
  // Writing to a temporary name and renaming keeps an interrupted build from leaving a partial
  // file under the cached name.
  const fs::path temp = path.string() + ".tmp";
  sastest::build_file(recipe).write(temp);
  fs::rename(temp, path);
  return path;
}

fs::path ensure_corpus(std::size_t count, std::uint64_t megabytes) {
  const fs::path dir =
      cache_dir() / ("corpus-" + std::to_string(count) + "x" + std::to_string(megabytes) + "mb");
  const auto all = shapes();
  fs::create_directories(dir);
  // Existing files are skipped, so a folder filled earlier is reused.
  for (std::size_t i = 0; i < count; ++i) {
    char name[48];
    // Names are file000, file001 and so on.
    std::snprintf(name, sizeof name, "file%03zu.sas7bdat", i);
    const fs::path path = dir / name;
    std::error_code ec;
    if (fs::exists(path, ec)) continue;
    // Copies rather than links, so that each file has its own pages in the page cache.
    fs::copy_file(ensure_file(all[i % all.size()], megabytes), path);
  }
  return dir;
}

}  // namespace sasbench

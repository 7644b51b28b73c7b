// Large generated data sets for the scan benchmarks, written once per process to the temporary
// folder: numbers, ASCII and UTF-8 texts, texts in a single-byte encoding, and RLE-compressed
// rows; plus the plain pass that touches every byte of a fresh mapping of a file, the ceiling a
// scan is measured against. SASGAUGE_BENCH_MB sets the size of each file (default 256).
#pragma once

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dataset.h"
#include "support/sas_compress.h"

namespace sasbench {

using namespace sas7bdat;
namespace fs = std::filesystem;

// A file is a 1 KiB zero header followed by 64 KiB pages; rows start 64 bytes into each page and
// the bytes before them stay zero.
inline constexpr std::uint32_t kHeader = 1024;
inline constexpr std::uint32_t kPage = 65536;
inline constexpr std::uint32_t kDataStart = 64;

// One generated column; columns lie back to back, so a row's length is the sum of their widths.
struct Column {
  std::uint32_t width;
  LogicalType type;
};

// Adds a fixed step to the state and scrambles the result; generate always starts from 42, so
// every process writes the same bytes.
inline std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

enum class Kind { Numeric, Utf8Strings, Latin1Strings, Rle };

// Row lengths follow from the widths: numeric 10×8 + 2×4 = 88 bytes, strings 124, RLE 136.
inline std::vector<Column> columns_of(Kind kind) {
  using L = LogicalType;
  switch (kind) {
    case Kind::Numeric:
      return {{8, L::Float},   {8, L::Float}, {8, L::Integer}, {8, L::Float},
              {8, L::Date},    {8, L::Float}, {8, L::Float},   {8, L::DateTime},
              {8, L::Integer}, {8, L::Float}, {4, L::Float},   {4, L::Integer}};
    case Kind::Utf8Strings:
    case Kind::Latin1Strings:
      return {{8, L::Float},   {16, L::String}, {32, L::String}, {8, L::Date},
              {12, L::String}, {40, L::String}, {8, L::Float}};
    case Kind::Rle:
      return {{8, L::Float}, {8, L::Float},   {64, L::String},
              {8, L::Date},  {40, L::String}, {8, L::Integer}};
  }
  // Only reached with a value outside the enum; it also gives every path a return.
  return {};
}

// One row of plausible content: integral and fractional numbers, a few missing values, texts
// of varying length padded with spaces.
inline void fill_row(Kind kind, const std::vector<Column>& columns, std::uint64_t& rng,
                     std::vector<std::uint8_t>& row) {
  // Adjacent literals join into one entry, so each table has six words, matching the w % 6 below.
  static const char* const kUtf8Words[] = {"alpha",
                                           "caf\xC3\xA9",
                                           "na\xC3\xAFve",
                                           "zeta",
                                           "\xE2\x82\xAC"
                                           "42",
                                           "plain"};
  static const char* const kLatin1Words[] = {"alpha",
                                             "caf\xE9",
                                             "na\xEFve",
                                             "zeta",
                                             "\xA3"
                                             "42",
                                             "plain"};
  std::size_t at = 0;
  for (const Column& c : columns) {
    // row must be at least as long as the sum of widths; generate sizes it to row_len.
    std::uint8_t* cell = row.data() + at;
    const std::uint64_t r = splitmix(rng);
    if (c.type == LogicalType::String) {
      std::memset(cell, ' ', c.width);
      std::size_t used = 0;
      // The target text length lies between 0 and the width. Each word takes its length plus one
      // space, and a word that would pass the width ends the loop; e.g. width 16, target 10:
      // "alpha" brings used to 6, "zeta" to 11, and the loop stops. The first word uses r, later
      // ones fresh draws.
      const std::size_t want = r % (c.width + 1);
      for (std::uint64_t w = r; used < want; w = splitmix(rng)) {
        const char* word = kind == Kind::Latin1Strings ? kLatin1Words[w % 6] : kUtf8Words[w % 6];
        // Only the UTF-8 strings data set has non-ASCII words; RLE rows stay ASCII.
        if (kind == Kind::Rle) word = "plain";
        const std::size_t len = std::strlen(word);
        if (used + len + 1 > c.width) break;
        std::memcpy(cell + used, word, len);
        used += len + 1;
      }
    } else {
      double v;
      // One value in 50 is the missing pattern; the rest depend on the type.
      if (r % 50 == 0) {
        v = std::bit_cast<double>(0xFFFFFE0000000000ULL);  // missing
      } else if (c.type == LogicalType::Integer || c.type == LogicalType::Date) {
        v = static_cast<double>(r % 100000);
      } else if (c.type == LogicalType::DateTime) {
        v = static_cast<double>(r % 2000000000);
      } else {
        v = static_cast<double>(r % 1000000) / 128.0;
      }
      const auto bits = std::bit_cast<std::uint64_t>(v);
      // Little-endian, keeping the `width` high-order bytes.
      for (std::uint32_t i = 0; i < c.width; ++i) {
        cell[i] = static_cast<std::uint8_t>(bits >> (8 * (8 - c.width + i)));
      }
    }
    at += c.width;
  }
}

// Everything needed to scan the file without parsing it: the layout, page plan and metadata that
// generate builds, the path and the byte size.
struct Generated {
  std::string path;
  std::shared_ptr<DatasetMetadata> metadata;
  std::shared_ptr<DatasetLayout> layout;
  std::shared_ptr<PagePlan> plan;
  std::uint64_t file_size = 0;
};

// One file per process, so that concurrent benchmark runs never rewrite each other's mappings.
inline fs::path generated_path(const std::string& name) {
  return fs::temp_directory_path() /
         ("sasgauge_bench_" + std::to_string(::getpid()) + "_" + name + ".sas7bdat");
}

inline Generated generate(Kind kind, const std::string& name) {
  // A value that is not a number parses as 0, and the clamp below still makes one page. 256 MiB
  // gives 4096 pages of 64 KiB.
  const std::uint64_t target_mb = std::getenv("SASGAUGE_BENCH_MB")
                                      ? std::strtoull(std::getenv("SASGAUGE_BENCH_MB"), nullptr, 10)
                                      : 256;
  const std::uint64_t pages = std::max<std::uint64_t>(1, target_mb * 1024 * 1024 / kPage);
  const auto columns = columns_of(kind);
  Generated g;
  g.layout = std::make_shared<DatasetLayout>();
  std::uint32_t offset = 0;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    ColumnInfo c;
    c.name = "c";
    c.name += std::to_string(i);
    c.index = i;
    c.offset = offset;
    c.width = columns[i].width;
    c.logical_type = columns[i].type;
    offset += c.width;
    g.layout->columns.push_back(c);
  }
  const std::uint32_t row_len = offset;
  g.layout->header_size = kHeader;
  g.layout->page_size = kPage;
  g.layout->row_len = row_len;
  g.layout->compression = kind == Kind::Rle ? CompressionKind::Rle : CompressionKind::Uncompressed;
  g.plan = std::make_shared<PagePlan>();

  g.path = generated_path(name).string();
  std::ofstream out(g.path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint8_t> header(kHeader, 0);
  out.write(reinterpret_cast<const char*>(header.data()), header.size());

  std::uint64_t rng = 42;
  std::uint64_t rows = 0;
  std::vector<std::uint8_t> page(kPage);
  std::vector<std::uint8_t> row(row_len);
  for (std::uint64_t p = 0; p < pages; ++p) {
    std::fill(page.begin(), page.end(), 0);
    PageRowProducer producer;
    producer.page_index = p;
    producer.first_row = rows;
    producer.data_start = kDataStart;
    // Each row is compressed on its own and becomes one span; rows are added until the next packed
    // row would pass the page end, so rows per page vary with the content.
    if (kind == Kind::Rle) {
      producer.kind = RowProducerKind::CompressedSpans;
      producer.span_start = static_cast<std::uint32_t>(g.plan->spans.size());
      std::uint32_t at = kDataStart;
      while (true) {
        fill_row(kind, columns, rng, row);
        const auto packed = sastest::rle_compress(row);
        if (at + packed.size() > kPage) break;
        std::memcpy(page.data() + at, packed.data(), packed.size());
        g.plan->spans.push_back({at, static_cast<std::uint32_t>(packed.size()), 1});
        at += static_cast<std::uint32_t>(packed.size());
        ++producer.row_count;
      }
      producer.span_count = producer.row_count;
    } else {
      producer.kind = RowProducerKind::Contiguous;
      // e.g. numeric rows: 65472 / 88 = 744 rows per page, filling the page exactly.
      producer.row_count = (kPage - kDataStart) / row_len;
      for (std::uint32_t i = 0; i < producer.row_count; ++i) {
        fill_row(kind, columns, rng, row);
        std::memcpy(page.data() + kDataStart + i * row_len, row.data(), row_len);
      }
    }
    rows += producer.row_count;
    g.plan->producers.push_back(producer);
    out.write(reinterpret_cast<const char*>(page.data()), page.size());
  }
  // The plan, layout and metadata carry the same counts.
  g.plan->planned_rows = rows;
  g.layout->row_count = rows;
  g.layout->page_count = pages;
  g.metadata = std::make_shared<DatasetMetadata>();
  // The encoding name is the only difference between the two text kinds besides the word table.
  g.metadata->encoding = kind == Kind::Latin1Strings ? "WINDOWS-1252" : "UTF-8";
  g.metadata->row_count = rows;
  g.metadata->page_count = pages;
  g.metadata->page_size = kPage;
  g.metadata->row_len = row_len;
  g.metadata->compression = g.layout->compression;
  // Equals the bytes written: the header plus every page.
  g.file_size = kHeader + pages * kPage;
  return g;
}

// Each kind is generated on its first request and kept for the process; the returned reference
// stays valid because map entries do not move when others are added.
inline const Generated& data_set(Kind kind) {
  static std::map<Kind, Generated> cache;
  static const char* const kNames[] = {"numeric", "utf8_strings", "latin1_strings", "rle"};
  auto it = cache.find(kind);
  // kNames is indexed by the enum value, so its order must follow Kind, and its names must match
  // kKinds for remove_generated to find the files.
  if (it == cache.end()) it = cache.emplace(kind, generate(kind, kNames[int(kind)])).first;
  return it->second;
}

// A data set over a fresh mapping, so every pass pays for first touches as a real scan does.
inline Dataset fresh_dataset(const Generated& g) {
  auto file = File::open(g.path);
  auto source = std::make_shared<DataSource>();
  source->source = DataSource::Mapped{Mapping::map(*file)};
  return Dataset{source, g.metadata, g.layout, g.plan};
}

// Sums the file as 8-byte words; the file size, 1024 plus whole pages, is a multiple of 8, so no
// byte is left out.
inline std::uint64_t plain_pass(const Generated& g) {
  auto file = File::open(g.path);
  const auto mapping = Mapping::map(*file);
  const auto bytes = mapping->bytes();
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, bytes.data() + i, 8);
    sum += w;
  }
  return sum;
}

// These names must equal those of data_set so that remove_generated removes the same paths.
inline constexpr std::pair<const char*, Kind> kKinds[] = {{"numeric", Kind::Numeric},
                                                          {"utf8_strings", Kind::Utf8Strings},
                                                          {"latin1_strings", Kind::Latin1Strings},
                                                          {"rle", Kind::Rle}};

// Removes the generated files.
inline void remove_generated() {
  // The error_code form keeps a file that was never generated from throwing.
  for (const auto& [name, kind] : kKinds) {
    std::error_code ec;
    fs::remove(generated_path(name), ec);
  }
}

}  // namespace sasbench

// The generated data sets every benchmark reads, made once with the test writer and kept in a
// cache folder: numbers (with dates and short widths), texts in UTF-8 and in windows-1252, a
// wide table, RLE- and RDC-compressed rows; a large file for opening and memory figures; and a
// corpus of many small files for the parallel runs. Plus the byte-touching pass that every
// reference measurement shares.
//
// Settings, from the environment: SASGAUGE_BENCH_MB (size of each data set, default 256),
// SASGAUGE_BENCH_BIG_MB (the large file, default 500), SASGAUGE_BENCH_CACHE (the cache folder,
// default the build's bench-cache).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "layout.h"
#include "support/sas_writer.h"

namespace sasbench {

namespace fs = std::filesystem;

// Reads every byte once (as 8-byte words) so that no pass can skip its input.
std::uint64_t touch(std::span<const std::uint8_t> bytes);

// One kind of generated data set.
struct Shape {
  std::string name;
  std::vector<sastest::Column> columns;
  void (*fill)(const std::vector<sastest::Column>&, std::uint64_t, std::span<std::uint8_t>);
  sas7bdat::CompressionKind compression = sas7bdat::CompressionKind::Uncompressed;
  std::uint8_t charset_code = 20;  // UTF-8
};

// numeric, strings_utf8, strings_1252, wide, rle, rdc.
[[nodiscard]] std::vector<Shape> shapes();
[[nodiscard]] Shape shape(const std::string& name);

[[nodiscard]] std::uint64_t megabytes_setting(const char* variable, std::uint64_t fallback);
[[nodiscard]] fs::path cache_dir();

// The cached file of `shape` holding about `megabytes` MiB, made when missing.
[[nodiscard]] fs::path ensure_file(const Shape& shape, std::uint64_t megabytes);

// A folder of `count` data sets of about `megabytes` MiB each, cycling through the shapes,
// made when missing.
[[nodiscard]] fs::path ensure_corpus(std::size_t count, std::uint64_t megabytes);

}  // namespace sasbench

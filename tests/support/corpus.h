// The conformance corpus as data: the rows of manifest.tsv, the expected CSV of a file (all
// cells as strings, under the corpus README's quoting rules) and its expected column table.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sastest {

// One row of manifest.tsv; numeric columns are empty (none) for files without an expectation.
struct ManifestRow {
  std::string path;  // relative to the corpus folder
  std::uint64_t size_bytes = 0;
  std::string sha256;
  int bits = 0;        // 32 or 64
  std::string endian;  // "big" or "little"
  int charset_code = 0;
  std::string compression;  // "none", "RLE" or "RDC"
  std::optional<std::uint64_t> expected_rows;
  std::optional<std::uint64_t> expected_columns;
  std::string expected;  // the expected CSV, relative to the corpus folder, or empty
  std::string expectation_basis;
  std::string disagreements;
  std::string should_open;  // "yes", "no" or "unknown"
  std::string notes;

  [[nodiscard]] std::filesystem::path file(const std::filesystem::path& corpus) const {
    return corpus / path;
  }
};

// Reads corpus/manifest.tsv; the error names the line that could not be read.
std::expected<std::vector<ManifestRow>, std::string> read_manifest(
    const std::filesystem::path& corpus);

struct ExpectedCsv {
  std::vector<std::string> header;             // the column names in file order
  std::vector<std::vector<std::string>> rows;  // one record per row, cells as written
};

// Parses CSV text: comma separator, fields quoted only when needed (inner quotes doubled, CR and
// LF allowed inside quotes), every record ended by LF; an empty line is a record of one empty
// field. The first record is the header.
std::expected<ExpectedCsv, std::string> parse_expected_csv(const std::string& text);
std::expected<ExpectedCsv, std::string> read_expected_csv(const std::filesystem::path& file);

// One row of an expected ".columns.tsv" table.
struct ExpectedColumn {
  std::string name;
  std::string type;  // "numeric" or "string"
  std::uint64_t width = 0;
  std::string format;
  std::string label;
};
std::expected<std::vector<ExpectedColumn>, std::string> read_expected_columns(
    const std::filesystem::path& file);

}  // namespace sastest

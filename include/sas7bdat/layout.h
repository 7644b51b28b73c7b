// The columns and the layout of an open data set: each column's name, label, display format,
// place in the row and logical type, and the file's page and row geometry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sas7bdat {

enum class LogicalType : std::uint8_t {
  Integer = 0,
  Float = 1,
  String = 2,
  Date = 3,
  DateTime = 4,
  Time = 5,
  Bytes = 6,
};

[[nodiscard]] constexpr bool is_numeric_like(LogicalType t) {
  return t == LogicalType::Integer || t == LogicalType::Float || t == LogicalType::Date ||
         t == LogicalType::DateTime || t == LogicalType::Time;
}
[[nodiscard]] constexpr bool is_string_like(LogicalType t) {
  return t == LogicalType::String || t == LogicalType::Bytes;
}

enum class CompressionKind : std::uint8_t { Uncompressed = 0, Rle = 1, Rdc = 2, Unknown = 3 };

// "uncompressed", "compressed", "compressed-binary", "compressed-unknown".
[[nodiscard]] std::string_view compression_name(CompressionKind kind);

struct ColumnInfo {
  std::string name;
  std::optional<std::string> label;
  std::optional<std::string> format;
  std::uint64_t index = 0;
  std::uint32_t width = 0;
  std::uint32_t offset = 0;
  LogicalType logical_type = LogicalType::Bytes;
  friend bool operator==(const ColumnInfo&, const ColumnInfo&) = default;
};

struct DatasetLayout {
  std::vector<ColumnInfo> columns;
  std::string release;
  std::uint64_t page_count = 0;
  std::uint64_t header_size = 0;
  std::uint32_t page_size = 0;
  std::uint32_t integer_size = 8;
  std::uint32_t page_header_size = 40;
  std::uint32_t pointer_size = 24;
  bool is_64_bit = true;
  bool big_endian = false;
  std::uint64_t row_count = 0;
  std::uint64_t mix_page_rows = 0;
  std::uint32_t row_len = 0;
  CompressionKind compression = CompressionKind::Uncompressed;
  friend bool operator==(const DatasetLayout&, const DatasetLayout&) = default;
};

}  // namespace sas7bdat

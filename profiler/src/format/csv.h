// CSV in the programs' dialect. Writing: comma separator, a field quoted only when it holds a
// comma, a double quote, CR or LF (quotes doubled inside), LF after every record, and the header
// row written together with the first record, so a table without records is empty; a table's
// columns are described once, and both the header row and the records come from it. Reading:
// comma separator, double-quote quoting with doubled quotes, records ending at LF, CR or CRLF,
// ragged records, fields kept exactly as read (a leading UTF-8 byte-order mark is dropped and
// blank lines are skipped); every record must be valid UTF-8.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "format/numbers.h"

namespace profiler {

// Appends one field, quoted only when it needs it (invalid UTF-8 is replaced by U+FFFD).
void append_csv_field(std::string& out, std::string_view text);

// Builds a table in memory. Every record must have exactly as many fields as the header.
class CsvWriter {
 public:
  explicit CsvWriter(std::vector<std::string> header);

  void field(std::string_view text);
  void field(const char* text) { field(std::string_view(text)); }
  void field(const std::string& text) { field(std::string_view(text)); }
  void field(bool b);
  // The CSV layout of numbers.h (1e16, 3e-6, NaN, inf).
  void field(double v);
  void field(u128 v);
  void field(i128 v);
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) void field(T v) {
    if constexpr (std::signed_integral<T>) {
      field(static_cast<i128>(v));
    } else {
      field(static_cast<u128>(v));
    }
  }
  // Ends the current record with a line feed.
  void end_record();

  [[nodiscard]] std::uint64_t records() const { return records_; }
  // The table so far: empty without records, else the header and each ended record.
  [[nodiscard]] const std::string& text() const { return out_; }
  [[nodiscard]] std::string finish() &&;

 private:
  void before_field();

  std::vector<std::string> header_;
  std::string out_;
  std::size_t fields_in_record_ = 0;
  std::uint64_t records_ = 0;
};

// The columns of a table are described once, as a function `columns(cells, row)` that calls
// `cells(name, value)` for each column in order. Taking the names gives the header row, taking
// the values gives a record, so header and records cannot disagree.
class CsvCells {
 public:
  // Takes each column's name.
  explicit CsvCells(std::vector<std::string>& names) : names_(&names) {}
  // Writes each column's value as the next field of the writer's current record.
  explicit CsvCells(CsvWriter& writer) : writer_(&writer) {}

  template <typename T>
  void operator()(std::string_view name, const T& value) {
    if (writer_ != nullptr) {
      writer_->field(value);
    } else {
      names_->emplace_back(name);
    }
  }

 private:
  std::vector<std::string>* names_ = nullptr;
  CsvWriter* writer_ = nullptr;
};

// The table of the rows under the columns: the header row, then one record per row; empty (no
// header either) without rows.
template <std::ranges::forward_range Rows, typename Columns>
[[nodiscard]] std::string render_csv_table(const Rows& rows, const Columns& columns) {
  if (std::ranges::empty(rows)) return {};
  std::vector<std::string> header;
  CsvCells names(header);
  columns(names, *std::ranges::begin(rows));
  CsvWriter csv(std::move(header));
  CsvCells cells(csv);
  for (const auto& row : rows) {
    columns(cells, row);
    csv.end_record();
  }
  return std::move(csv).finish();
}

// One record as read: its fields in order (any number of them).
class CsvRecord {
 public:
  [[nodiscard]] std::size_t size() const { return fields_.size(); }
  [[nodiscard]] std::string_view operator[](std::size_t i) const { return fields_[i]; }
  // The field at index i, or nothing when the record is shorter.
  [[nodiscard]] std::optional<std::string_view> field(std::size_t i) const;
  [[nodiscard]] std::span<const std::string> fields() const { return fields_; }
  // Index of the first field equal, byte for byte, to text.
  [[nodiscard]] std::optional<std::size_t> find(std::string_view text) const;

 private:
  friend class CsvReader;
  std::vector<std::string> fields_;
};

// Reads records one at a time from borrowed bytes (which must outlive the reader). The first
// record is the header row. Errors are descriptions such as
// "invalid UTF-8 in field 2 of the record on line 3".
class CsvReader {
 public:
  explicit CsvReader(std::string_view bytes);

  // Reads the header row; empty input gives no header fields. Call once, before next_record.
  [[nodiscard]] std::expected<void, std::string> read_header();
  [[nodiscard]] const CsvRecord& header() const { return header_; }
  // Index of the first header field equal, byte for byte, to name.
  [[nodiscard]] std::optional<std::size_t> column(std::string_view name) const;

  // Reads the next record into record; false at the end of the input.
  [[nodiscard]] std::expected<bool, std::string> next_record(CsvRecord& record);
  // The field of record under the named column, or nothing when there is no such column or the
  // record is too short.
  [[nodiscard]] std::optional<std::string_view> field(const CsvRecord& record,
                                                      std::string_view name) const;

 private:
  // Parses one record into fields; false at the end of the input.
  bool parse_record(std::vector<std::string>& fields);
  [[nodiscard]] std::expected<void, std::string> check_utf8(
      const std::vector<std::string>& fields) const;

  std::string_view bytes_;
  std::size_t pos_ = 0;
  std::uint64_t line_ = 1;         // line of the next byte
  std::uint64_t record_line_ = 1;  // line on which the last record began
  bool header_read_ = false;
  CsvRecord header_;
};

// A whole table read at once: the header row and every following record.
struct CsvTable {
  CsvRecord header;
  std::vector<CsvRecord> records;

  [[nodiscard]] std::optional<std::size_t> column(std::string_view name) const;
  // The field of record `row` under the named column, or nothing.
  [[nodiscard]] std::optional<std::string_view> field(std::size_t row, std::string_view name) const;
};
[[nodiscard]] std::expected<CsvTable, std::string> read_csv_table(std::string_view bytes);

}  // namespace profiler

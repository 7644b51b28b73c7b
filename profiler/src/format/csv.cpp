/*
 * Writes and reads the programs' CSV. CsvWriter builds one string: each field call goes through
 * before_field, which writes the header row just before the first field of the first record and
 * places the commas, and end_record checks the field count and adds LF. CsvReader walks borrowed
 * bytes with a position and a line counter. parse_record splits off one record, and check_utf8
 * then validates it, so an error can name the line on which that record began. read_header must
 * run exactly once, before any next_record. read_csv_table drives a reader to the end and keeps
 * every record.
 */
#include "format/csv.h"

#include <sas7bdat/utf8.h>

#include <cassert>
#include <utility>

namespace profiler {

namespace {

// These are the only bytes that force quoting; leading or trailing spaces are written as they are.
bool needs_quotes(std::string_view text) {
  return text.find_first_of(",\"\r\n") != std::string_view::npos;
}

// Example: a"b,c is written as "a""b,c", with the inner quote doubled.
void append_valid_field(std::string& out, std::string_view text) {
  if (!needs_quotes(text)) {
    out += text;
    return;
  }
  out += '"';
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace

void append_csv_field(std::string& out, std::string_view text) {
  const auto bytes = sas7bdat::as_bytes(text);
  if (sas7bdat::is_valid_utf8(bytes)) {
    append_valid_field(out, text);
  } else {
    // The U+FFFD replacement happens before the quoting test, so the quoting decision is made on
    // the replaced text.
    append_valid_field(out, sas7bdat::utf8_lossy(bytes));
  }
}

// ---------------------------------------------------------------------------------------------
// Writer

CsvWriter::CsvWriter(std::vector<std::string> header) : header_(std::move(header)) {
  assert(!header_.empty() && "csv: a table needs at least one column");
}

void CsvWriter::before_field() {
  // This holds only before the first field of all, so a table with no records stays empty.
  if (records_ == 0 && fields_in_record_ == 0) {
    // The header row goes out together with the first record.
    for (std::size_t i = 0; i < header_.size(); ++i) {
      if (i != 0) out_ += ',';
      append_csv_field(out_, header_[i]);
    }
    out_ += '\n';
  }
  assert(fields_in_record_ < header_.size() && "csv: more fields than columns");
  // The post-increment counts the field, and only fields after the first are preceded by a comma.
  if (fields_in_record_++ != 0) out_ += ',';
}

void CsvWriter::field(std::string_view text) {
  before_field();
  append_csv_field(out_, text);
}

void CsvWriter::field(bool b) {
  before_field();
  out_ += b ? "true" : "false";
}

void CsvWriter::field(double v) {
  before_field();
  append_csv_double(out_, v);
}

void CsvWriter::field(u128 v) {
  before_field();
  append_unsigned(out_, v);
}

void CsvWriter::field(i128 v) {
  before_field();
  append_signed(out_, v);
}

void CsvWriter::end_record() {
  // Short records are caught here in debug builds; extra fields are already caught in
  // before_field.
  assert(fields_in_record_ == header_.size() && "csv: a record needs one field per column");
  out_ += '\n';
  fields_in_record_ = 0;
  ++records_;
}

std::string CsvWriter::finish() && {
  assert(fields_in_record_ == 0 && "csv: the last record is not ended");
  // Available only on an rvalue, so the writer cannot be used after its text is moved out.
  return std::move(out_);
}

// ---------------------------------------------------------------------------------------------
// Reader

std::optional<std::string_view> CsvRecord::field(std::size_t i) const {
  if (i >= fields_.size()) return std::nullopt;
  return std::string_view(fields_[i]);
}

std::optional<std::size_t> CsvRecord::find(std::string_view text) const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i] == text) return i;
  }
  return std::nullopt;
}

CsvReader::CsvReader(std::string_view bytes) : bytes_(bytes) {
  // Only a leading UTF-8 byte-order mark is skipped; the line count is unaffected.
  if (bytes_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
}

// Consumes one line ending (LF, CR or CRLF) at pos_, if there is one.
namespace {
// CRLF is consumed as a single ending, so the caller's line count rises once for it.
bool consume_line_end(std::string_view bytes, std::size_t& pos) {
  if (pos >= bytes.size()) return false;
  if (bytes[pos] == '\n') {
    ++pos;
    return true;
  }
  if (bytes[pos] == '\r') {
    ++pos;
    if (pos < bytes.size() && bytes[pos] == '\n') ++pos;
    return true;
  }
  return false;
}
}  // namespace

bool CsvReader::parse_record(std::vector<std::string>& fields) {
  fields.clear();
  // Blank lines hold no record.
  while (pos_ < bytes_.size() && consume_line_end(bytes_, pos_)) ++line_;
  if (pos_ >= bytes_.size()) return false;
  // Taken after blank lines are skipped, so errors point to the line where the record's text
  // starts.
  record_line_ = line_;

  std::string field;
  while (true) {
    field.clear();
    if (pos_ < bytes_.size() && bytes_[pos_] == '"') {
      // Quoted part: up to the closing quote, with "" standing for one quote. Line ends inside
      // belong to the field. An unclosed quote runs to the end of the input.
      ++pos_;
      while (pos_ < bytes_.size()) {
        const char c = bytes_[pos_++];
        if (c == '"') {
          if (pos_ < bytes_.size() && bytes_[pos_] == '"') {
            field += '"';
            ++pos_;
            continue;
          }
          break;
        }
        // A CR followed by LF is not counted here; the LF is counted on the next pass, so CRLF
        // adds one line in total.
        if (c == '\n' || (c == '\r' && !(pos_ < bytes_.size() && bytes_[pos_] == '\n'))) ++line_;
        field += c;
      }
    }
    // Unquoted text, or text after a closing quote, is taken as it stands.
    while (pos_ < bytes_.size()) {
      const char c = bytes_[pos_];
      if (c == ',' || c == '\n' || c == '\r') break;
      field += c;
      ++pos_;
    }
    fields.push_back(field);
    if (pos_ < bytes_.size() && bytes_[pos_] == ',') {
      ++pos_;
      continue;
    }
    // The end of the input also ends the record. Example: a trailing comma, as in a, yields two
    // fields, a and an empty one.
    if (consume_line_end(bytes_, pos_)) ++line_;
    return true;
  }
}

std::expected<void, std::string> CsvReader::check_utf8(
    const std::vector<std::string>& fields) const {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!sas7bdat::is_valid_utf8(sas7bdat::as_bytes(fields[i]))) {
      // Fields are numbered from 1 in the message.
      return std::unexpected("invalid UTF-8 in field " + std::to_string(i + 1) +
                             " of the record on line " + std::to_string(record_line_));
    }
  }
  return {};
}

std::expected<void, std::string> CsvReader::read_header() {
  assert(!header_read_ && "csv: the header row is read once");
  header_read_ = true;
  // Empty input gives an empty header; the end-of-input result is deliberately ignored.
  parse_record(header_.fields_);
  return check_utf8(header_.fields_);
}

std::optional<std::size_t> CsvReader::column(std::string_view name) const {
  return header_.find(name);
}

std::expected<bool, std::string> CsvReader::next_record(CsvRecord& record) {
  assert(header_read_ && "csv: read the header row first");
  if (!parse_record(record.fields_)) return false;
  if (auto ok = check_utf8(record.fields_); !ok) return std::unexpected(std::move(ok.error()));
  return true;
}

std::optional<std::string_view> CsvReader::field(const CsvRecord& record,
                                                 std::string_view name) const {
  const auto index = column(name);
  if (!index) return std::nullopt;
  return record.field(*index);
}

std::optional<std::size_t> CsvTable::column(std::string_view name) const {
  return header.find(name);
}

std::optional<std::string_view> CsvTable::field(std::size_t row, std::string_view name) const {
  const auto index = column(name);
  // A missing column and an out-of-range row both give nothing.
  if (!index || row >= records.size()) return std::nullopt;
  return records[row].field(*index);
}

std::expected<CsvTable, std::string> read_csv_table(std::string_view bytes) {
  CsvReader reader(bytes);
  if (auto ok = reader.read_header(); !ok) return std::unexpected(std::move(ok.error()));
  CsvTable table;
  table.header = reader.header();
  CsvRecord record;
  while (true) {
    auto more = reader.next_record(record);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    table.records.push_back(std::move(record));
    // The moved-from record is reset to a known empty state before the next parse reuses it.
    record = CsvRecord{};
  }
  return table;
}

}  // namespace profiler

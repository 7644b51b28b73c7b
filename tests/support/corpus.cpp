/*
 * Reads the conformance corpus's text files into plain structs: the manifest table, an expected
 * CSV and an expected column table. Each reader loads the whole file with slurp and checks an
 * exact header before reading any row; the two tab-separated tables are cut with lines_of and
 * split. Numbers must parse in full, and the first problem ends the read with an error string
 * naming the file or line instead of a throw.
 */
#include "support/corpus.h"

#include <charconv>
#include <fstream>
#include <sstream>

namespace sastest {
namespace {

// Reads the file as raw bytes, with no newline translation, into one string; only a failed open is
// reported as an error.
std::expected<std::string, std::string> slurp(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + file.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Always returns at least one piece: an empty line gives one empty field, and a trailing separator
// gives an empty last field, so "a", tab, "b", tab splits into "a", "b" and "".
std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = line.find(sep, start);
    if (at == std::string::npos) {
      out.push_back(line.substr(start));
      return out;
    }
    out.push_back(line.substr(start, at - start));
    start = at + 1;
  }
}

// The lines of a text file, each without its LF (and a CR before it); no empty last line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines = split(text, '\n');
  // Only the single empty piece after a final LF is dropped: "a\nb\n" gives "a" and "b", "a\n\n"
  // keeps an empty second line, and empty text gives no lines.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (auto& l : lines) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
  }
  return lines;
}

// Accepts only a string that from_chars consumes entirely, so "", "12 " and "+5" fail, as do a
// value beyond T's range and a minus sign for an unsigned T.
template <typename T>
bool parse_number(const std::string& s, T& out) {
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// An empty cell means no value and succeeds; any other text must be a whole number, or out is left
// as it was.
template <typename T>
bool parse_optional(const std::string& s, std::optional<T>& out) {
  if (s.empty()) {
    out.reset();
    return true;
  }
  T v{};
  if (!parse_number(s, v)) return false;
  out = v;
  return true;
}

}  // namespace

std::expected<std::vector<ManifestRow>, std::string> read_manifest(
    const std::filesystem::path& corpus) {
  auto text = slurp(corpus / "manifest.tsv");
  if (!text) return std::unexpected(text.error());
  const auto lines = lines_of(*text);
  if (lines.empty()) return std::unexpected("manifest.tsv is empty");
  const std::vector<std::string> expected_header = {"path",
                                                    "size_bytes",
                                                    "sha256",
                                                    "bits",
                                                    "endian",
                                                    "charset_code",
                                                    "compression",
                                                    "expected_rows",
                                                    "expected_columns",
                                                    "expected",
                                                    "expectation_basis",
                                                    "disagreements",
                                                    "should_open",
                                                    "notes"};
  // The header must match these fourteen names exactly and in this order, because the field
  // indexes below rely on that order.
  if (split(lines[0], '\t') != expected_header) {
    return std::unexpected("manifest.tsv: unexpected header: " + lines[0]);
  }
  std::vector<ManifestRow> rows;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto f = split(lines[i], '\t');
    const std::string where = "manifest.tsv line " + std::to_string(i + 1);
    // A blank line splits into one field and fails here like any row without exactly fourteen
    // fields.
    if (f.size() != expected_header.size()) {
      return std::unexpected(where + ": " + std::to_string(f.size()) + " fields");
    }
    ManifestRow r;
    r.path = f[0];
    r.sha256 = f[2];
    r.endian = f[4];
    r.compression = f[6];
    r.expected = f[9];
    r.expectation_basis = f[10];
    r.disagreements = f[11];
    r.should_open = f[12];
    r.notes = f[13];
    // size_bytes, bits and charset_code must hold numbers; expected_rows and expected_columns may
    // be empty, meaning no value.
    if (!parse_number(f[1], r.size_bytes) || !parse_number(f[3], r.bits) ||
        !parse_number(f[5], r.charset_code) || !parse_optional(f[7], r.expected_rows) ||
        !parse_optional(f[8], r.expected_columns)) {
      return std::unexpected(where + ": a numeric field does not parse");
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

std::expected<ExpectedCsv, std::string> parse_expected_csv(const std::string& text) {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> record;
  std::string field;
  bool quoted = false;      // inside a quoted field
  bool was_quoted = false;  // the current field was quoted (no more text may follow the quote)
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (quoted) {
      if (c == '"') {
        // Inside quotes a doubled quote stands for one quote character; a single quote closes the
        // field, which was_quoted keeps marked.
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field += '"';
          i += 2;
          continue;
        }
        quoted = false;
        ++i;
        continue;
      }
      field += c;
      ++i;
      continue;
    }
    // An opening quote is allowed only as a field's first character, so a"b fails here.
    if (c == '"') {
      if (!field.empty() || was_quoted) {
        return std::unexpected("quote inside an unquoted field at byte " + std::to_string(i));
      }
      quoted = true;
      was_quoted = true;
      ++i;
      continue;
    }
    // Outside quotes only comma and LF end a field, so a CR here stays part of the cell text; LF
    // also closes the record.
    if (c == ',' || c == '\n') {
      record.push_back(std::move(field));
      field.clear();
      was_quoted = false;
      if (c == '\n') {
        records.push_back(std::move(record));
        record.clear();
      }
      ++i;
      continue;
    }
    if (was_quoted) {
      return std::unexpected("text after a closing quote at byte " + std::to_string(i));
    }
    field += c;
    ++i;
  }
  if (quoted) return std::unexpected("unterminated quoted field");
  // A pending field, an empty quoted field or a partial record at the end means the text did not
  // end with LF: "a,b" fails, while "a,b\n" gives one record of two cells.
  if (!field.empty() || was_quoted || !record.empty()) {
    return std::unexpected("last record does not end with a line feed");
  }
  if (records.empty()) return std::unexpected("no header record");
  ExpectedCsv csv;
  csv.header = std::move(records.front());
  // Each record after the first becomes a row; row lengths are not checked against the header.
  csv.rows.assign(std::make_move_iterator(records.begin() + 1),
                  std::make_move_iterator(records.end()));
  return csv;
}

std::expected<ExpectedCsv, std::string> read_expected_csv(const std::filesystem::path& file) {
  auto text = slurp(file);
  if (!text) return std::unexpected(text.error());
  auto csv = parse_expected_csv(*text);
  // slurp's error already names the file, so only parse errors get the path put in front here.
  if (!csv) return std::unexpected(file.string() + ": " + csv.error());
  return csv;
}

std::expected<std::vector<ExpectedColumn>, std::string> read_expected_columns(
    const std::filesystem::path& file) {
  auto text = slurp(file);
  if (!text) return std::unexpected(text.error());
  const auto lines = lines_of(*text);
  // The five column names must match exactly and in order; an empty file fails this same check.
  if (lines.empty() || split(lines[0], '\t') !=
                           std::vector<std::string>{"name", "type", "width", "format", "label"}) {
    return std::unexpected(file.string() + ": unexpected header");
  }
  std::vector<ExpectedColumn> columns;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto f = split(lines[i], '\t');
    if (f.size() != 5) {
      return std::unexpected(file.string() + " line " + std::to_string(i + 1) + ": " +
                             std::to_string(f.size()) + " fields");
    }
    ExpectedColumn c;
    c.name = std::move(f[0]);
    c.type = std::move(f[1]);
    // width must be a whole unsigned number; the other four cells are taken as written, even when
    // empty.
    if (!parse_number(f[2], c.width)) {
      return std::unexpected(file.string() + " line " + std::to_string(i + 1) + ": bad width");
    }
    c.format = std::move(f[3]);
    c.label = std::move(f[4]);
    columns.push_back(std::move(c));
  }
  return columns;
}

}  // namespace sastest

// Every openable file of the corpus decoded with visit_rows (typed rows) and compared cell by
// cell with its expected CSV: numbers exactly, dates and times as their raw day or second
// numbers, texts after trimming, missing values as empty fields. Differences that come from the
// sources themselves are listed per file with their reason; any other difference fails.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "dataset.h"
#include "scan/row_decode.h"
#include "support/corpus.h"
#include "support/test_paths.h"

namespace sas7bdat {
namespace {

namespace fs = std::filesystem;

// Where a known difference may show: only in texts (string cells and column names), or
// anywhere, a failure to open included.
enum class Scope { Texts, Any };

struct KnownDifference {
  Scope scope;
  const char* reason;
};

// Files whose expected values differ from this reader's for a reason outside cell decoding.
const std::map<std::string, KnownDifference>& known_differences() {
  static const char* const kLatin1 =
      "header says ISO-8859-1 (29), which the Encoding Standard reads as windows-1252, while the "
      "expectation reads bytes 0x80-0x9F as Latin-1 control characters; the bytes are UTF-8 "
      "mislabelled, so both readings are mojibake";
  static const char* const kUtf8In1252 =
      "header says windows-1252 (62) but the texts are UTF-8 without C2/C3 lead bytes (CJK), so "
      "the mojibake repair does not apply; the expectation holds the intended UTF-8 reading";
  static const std::map<std::string, KnownDifference> known = {
      {"kshedden-datareader/test_files/data/test16.sas7bdat", {Scope::Texts, kLatin1}},
      {"kshedden-datareader/test_files/data/test17.sas7bdat", {Scope::Texts, kLatin1}},
      {"kshedden-datareader/test_files/data/test18.sas7bdat", {Scope::Texts, kLatin1}},
      {"tk3369-SASLib.jl/test/data_pandas/test16.sas7bdat", {Scope::Texts, kLatin1}},
      {"kshedden-datareader/test_files/data/test19.sas7bdat", {Scope::Texts, kUtf8In1252}},
      {"kshedden-datareader/test_files/data/test20.sas7bdat", {Scope::Texts, kUtf8In1252}},
      {"kshedden-datareader/test_files/data/test21.sas7bdat", {Scope::Texts, kUtf8In1252}},
  };
  return known;
}

std::optional<double> parse_number(const std::string& text) {
  double v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

// Digits after the decimal point of a printed number (without an exponent), for files whose
// expectation is a repository's printout.
int printed_decimals(const std::string& text) {
  if (text.find_first_of("eE") != std::string::npos) return -1;
  const auto dot = text.find('.');
  return dot == std::string::npos ? 0 : static_cast<int>(text.size() - dot - 1);
}

// The number a value stands for in the CSV, or none for texts and missing values.
std::optional<double> number_of(const ValueRef& v) {
  switch (v.kind()) {
    case ValueRef::Kind::Int32:
      return v.as_int32();
    case ValueRef::Kind::Int64:
      return static_cast<double>(v.as_int64());
    case ValueRef::Kind::Float64:
      return v.as_float64();
    case ValueRef::Kind::Date:
      return v.as_date().days_since_sas_epoch;
    case ValueRef::Kind::DateTime:
      return static_cast<double>(v.as_date_time().seconds_since_sas_epoch);
    case ValueRef::Kind::Time:
      return static_cast<double>(v.as_time().seconds_since_midnight);
    default:
      return std::nullopt;
  }
}

bool cell_matches(const ValueRef& v, const std::string& expected, bool at_printed_precision) {
  if (v.kind() == ValueRef::Kind::Null) return expected.empty();
  if (v.kind() == ValueRef::Kind::Str) return v.as_str() == expected;
  if (v.kind() == ValueRef::Kind::Bytes) return false;
  const auto ours = number_of(v);
  const auto theirs = parse_number(expected);
  if (!ours || !theirs) return false;
  if (*ours == *theirs) return true;
  if (!at_printed_precision) return false;
  const int decimals = printed_decimals(expected);
  if (decimals < 0) return std::fabs(*ours - *theirs) <= 1e-12 * std::fabs(*theirs);
  return std::fabs(*ours - *theirs) <= 0.5 * std::pow(10.0, -decimals) * (1 + 1e-9);
}

std::string shown(const ValueRef& v) {
  return v.kind() == ValueRef::Kind::Str ? "\"" + std::string(v.as_str()) + "\"" : debug_string(v);
}

struct FileResult {
  std::size_t differences = 0;
  std::size_t non_text_differences = 0;  // in numbers, row counts or column counts
  std::vector<std::string> examples;     // the first few differences
  std::optional<std::string> error;      // open or decode failure

  void differ(std::string what, bool in_text = false) {
    ++differences;
    if (!in_text) ++non_text_differences;
    if (examples.size() < 3) examples.push_back(std::move(what));
  }
};

FileResult compare_file(const fs::path& file, const sastest::ExpectedCsv& expected,
                        bool at_printed_precision) {
  FileResult result;
  auto dataset = open_dataset(file.string());
  if (!dataset) {
    result.error = "open: " + dataset.error().display();
    return result;
  }
  const auto& columns = dataset->layout->columns;
  if (expected.header.size() != columns.size()) {
    result.differ("columns: expected " + std::to_string(expected.header.size()) + ", read " +
                  std::to_string(columns.size()));
    return result;
  }
  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (columns[c].name != expected.header[c]) {
      result.differ("column " + std::to_string(c + 1) + " name: expected '" + expected.header[c] +
                        "', read '" + columns[c].name + "'",
                    true);
    }
  }

  ScanRequest request(*dataset);
  std::size_t row = 0;
  auto stats = visit_rows(request, [&](std::span<const ValueRef> values) {
    if (row < expected.rows.size()) {
      const auto& record = expected.rows[row];
      for (std::size_t c = 0; c < values.size(); ++c) {
        const std::string& cell = c < record.size() ? record[c] : std::string();
        if (c >= record.size() || !cell_matches(values[c], cell, at_printed_precision)) {
          result.differ("row " + std::to_string(row + 1) + " " + columns[c].name + ": expected '" +
                            cell + "', read " + shown(values[c]),
                        values[c].kind() == ValueRef::Kind::Str);
        }
      }
    }
    ++row;
    return VisitFlow::Continue;
  });
  if (!stats) {
    result.error = "visit after " + std::to_string(row) + " rows: " + stats.error().display();
    return result;
  }
  if (row != expected.rows.size()) {
    result.differ("rows: expected " + std::to_string(expected.rows.size()) + ", read " +
                  std::to_string(row));
  }
  return result;
}

TEST(DecodeConformance, EveryOpenableFileMatchesItsExpectedCsv) {
  const fs::path corpus = sastest::corpus_dir();
  if (corpus.empty()) GTEST_SKIP() << "conformance corpus not found (../shared/corpus)";
  auto manifest = sastest::read_manifest(corpus);
  ASSERT_TRUE(manifest) << manifest.error();

  std::size_t matched = 0, known = 0, failed = 0, refused = 0, unchecked = 0;
  for (const sastest::ManifestRow& entry : *manifest) {
    const fs::path file = entry.file(corpus);
    if (entry.should_open != "yes" || entry.expected.empty()) {
      // No expectation: opening and decoding must end cleanly, with rows or with an error.
      auto dataset = open_dataset(file.string());
      if (dataset) {
        ScanRequest request(*dataset);
        auto stats =
            visit_rows(request, [](std::span<const ValueRef>) { return VisitFlow::Continue; });
        if (!stats)
          ++refused;
        else
          ++unchecked;
      } else {
        ++refused;
      }
      continue;
    }
    auto expected = sastest::read_expected_csv(corpus / entry.expected);
    ASSERT_TRUE(expected) << entry.path << ": " << expected.error();
    const FileResult result = compare_file(file, *expected, entry.expectation_basis == "peer-only");
    if (!result.error && result.differences == 0) {
      ++matched;
      continue;
    }
    const auto reason = known_differences().find(entry.path);
    std::string detail =
        result.error ? *result.error : std::to_string(result.differences) + " differences";
    for (const std::string& e : result.examples) detail += "; " + e;
    const bool explained =
        reason != known_differences().end() &&
        (reason->second.scope == Scope::Any || (!result.error && result.non_text_differences == 0));
    if (explained) {
      ++known;
      std::printf("known difference: %s: %s (%s)\n", entry.path.c_str(), reason->second.reason,
                  detail.c_str());
    } else {
      ++failed;
      ADD_FAILURE() << entry.path << ": " << detail;
    }
  }
  std::printf(
      "decode conformance: %zu files match exactly, %zu differ as known, %zu differ, "
      "%zu without expectation decoded, %zu refused\n",
      matched, known, failed, unchecked, refused);
}

}  // namespace
}  // namespace sas7bdat

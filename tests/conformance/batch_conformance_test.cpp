// Every openable file of the corpus scanned with visit_batches and with visit_rows in the same
// decode mode, and the two compared cell by cell. Batches narrow 8-byte numbers per batch and
// rows per value, so numbers are compared by value whatever their typed form. One difference is
// by design and counted instead of failing: in lossless mode a NaN is a missing value in a
// batch but a NaN Float64 in a row.
#include <gtest/gtest.h>
#include <sas7bdat/batch.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "dataset.h"
#include "scan/batch_plan.h"
#include "scan/row_decode.h"
#include "support/corpus.h"
#include "support/test_paths.h"
#include "utf8.h"

namespace sas7bdat {
namespace {

namespace fs = std::filesystem;

// A cell reduced to what both visits must agree on.
struct Cell {
  // Every numeric kind becomes Number, so different typed forms of one value still compare equal;
  // Bytes stay apart from Text.
  enum class Tag : std::uint8_t { Null, Number, Text, Bytes };
  Tag tag = Tag::Null;
  double number = 0;
  std::string text;  // texts and bytes

  // Null cells compare equal to each other, since their text is always empty.
  friend bool operator==(const Cell& a, const Cell& b) {
    if (a.tag != b.tag) return false;
    if (a.tag == Tag::Number) return a.number == b.number;  // -0 equals 0; NaN never matches
    return a.text == b.text;
  }
};

// Text for failure messages; numbers print through std::to_string with six decimals.
std::string shown(const Cell& c) {
  switch (c.tag) {
    case Cell::Tag::Null:
      return "missing";
    case Cell::Tag::Number:
      return std::to_string(c.number);
    case Cell::Tag::Text:
      return "text \"" + c.text + "\"";
    case Cell::Tag::Bytes:
      return "bytes \"" + c.text + "\"";
  }
  return "";
}

Cell number(double v) { return {Cell::Tag::Number, v, {}}; }

// Dates are compared as day counts, and date-times and times as second counts, the same numbers a
// batch keeps in its integer arrays.
Cell from_value(const ValueRef& v) {
  switch (v.kind()) {
    case ValueRef::Kind::Null:
      return {};
    case ValueRef::Kind::Int32:
      return number(v.as_int32());
    case ValueRef::Kind::Int64:
      return number(static_cast<double>(v.as_int64()));
    case ValueRef::Kind::Float64:
      return number(v.as_float64());
    case ValueRef::Kind::Date:
      return number(v.as_date().days_since_sas_epoch);
    case ValueRef::Kind::DateTime:
      return number(static_cast<double>(v.as_date_time().seconds_since_sas_epoch));
    case ValueRef::Kind::Time:
      return number(static_cast<double>(v.as_time().seconds_since_midnight));
    case ValueRef::Kind::Str:
      return {Cell::Tag::Text, 0, std::string(v.as_str())};
    case ValueRef::Kind::Bytes:
      return {Cell::Tag::Bytes, 0, std::string(as_text(v.as_bytes()))};
  }
  return {};
}

// The presence flag is checked first, so a missing slot is Null whatever its array holds. I32 and
// Date share the i32 array; I64, DateTime and Time share the i64 array.
Cell from_batch(const BatchColumn& c, std::size_t row) {
  if (!c.is_present(row)) return {};
  switch (c.type) {
    case BatchColumnType::I32:
    case BatchColumnType::Date:
      return number(c.i32[row]);
    case BatchColumnType::I64:
    case BatchColumnType::DateTime:
    case BatchColumnType::Time:
      return number(static_cast<double>(c.i64[row]));
    case BatchColumnType::F64:
      return number(c.f64[row]);
    case BatchColumnType::Utf8:
      return {Cell::Tag::Text, 0, std::string(c.text_at(row))};
    case BatchColumnType::RawBytes:
      return {Cell::Tag::Bytes, 0, std::string(c.text_at(row))};
  }
  return {};
}

// One visit's cells, row by row, with how it ended.
struct Scan {
  // Only the row visit fills cells; the batch visit checks its cells as they arrive and records
  // just cell_count.
  std::vector<Cell> cells;  // the row visit's
  std::size_t cell_count = 0;
  std::optional<ScanStats> stats;
  std::string error;
};

Scan scan_rows(const ScanRequest& request) {
  Scan out;
  // Cells are appended flat, so row r, column c sits at r times the width plus c, the same index
  // the batch visit counts.
  auto stats = visit_rows(request, [&](std::span<const ValueRef> values) {
    for (const ValueRef& v : values) out.cells.push_back(from_value(v));
    return VisitFlow::Continue;
  });
  if (stats) {
    out.stats = *stats;
  } else {
    out.error = stats.error().display();
  }
  return out;
}

// Runs the batch visit and hands every cell, in row order, to `check` as it arrives.
template <typename Check>
Scan scan_batches(const ScanRequest& request, std::size_t column_count, std::string& problem,
                  Check&& check) {
  Scan out;
  std::uint64_t rows = 0;
  // index runs across batches in row order, so it lines up with the flat row cells.
  std::size_t index = 0;
  auto stats = visit_batches(request, [&](const ColumnBatch& batch) {
    // Only the first problem found is kept; later checks leave it unchanged.
    if (batch.columns.size() != column_count && problem.empty()) problem = "column count";
    if (batch.num_rows == 0 && problem.empty()) problem = "empty batch";
    if (batch.first_row < rows && problem.empty()) problem = "first row goes back";
    rows += batch.num_rows;
    for (std::size_t r = 0; r < batch.num_rows; ++r) {
      for (const BatchColumn& c : batch.columns) check(index++, from_batch(c, r));
    }
    return VisitFlow::Continue;
  });
  if (stats) {
    out.stats = *stats;
    // A successful visit must have handed out exactly as many rows as it reports emitting.
    if (stats->rows_emitted != rows && problem.empty()) problem = "rows in batches";
  } else {
    out.error = stats.error().display();
  }
  out.cell_count = index;
  return out;
}

// Counts printed at the end; failing_alike counts files, not visits.
struct Tally {
  std::size_t files = 0;
  std::size_t not_openable = 0;
  std::size_t failing_alike = 0;  // both visits end with the same error
  std::size_t visits = 0;
  std::size_t cells = 0;
  std::size_t lossless_nan = 0;
};

TEST(BatchConformance, BatchesHoldTheSameValuesAsRowsOnEveryOpenableFile) {
  const fs::path corpus = sastest::corpus_dir();
  // Without the corpus the test is skipped rather than failed.
  if (corpus.empty()) GTEST_SKIP() << "conformance corpus not found (../shared/corpus)";
  auto manifest = sastest::read_manifest(corpus);
  ASSERT_TRUE(manifest) << manifest.error();

  Tally tally;
  for (const sastest::ManifestRow& entry : *manifest) {
    auto dataset = open_dataset(entry.file(corpus).string());
    // Files that do not open are only counted, since the comparison needs a dataset.
    if (!dataset) {
      ++tally.not_openable;
      continue;
    }
    ++tally.files;
    bool failed_alike = false;
    for (DecodeMode mode : {DecodeMode::Typed, DecodeMode::TypedLossless}) {
      ScanRequest request(*dataset);
      request.decode_mode = mode;
      const Scan rows = scan_rows(request);
      auto plan = compile_batch_plan(request);
      ASSERT_TRUE(plan) << entry.path << ": " << plan.error().display();
      // The width, taken from the batch plan, is the number of cells per row, used to split a flat
      // index into row and column.
      const std::size_t width = plan->row_plan.columns.size();

      // One row, seven rows and the default size split the rows across batches in different ways.
      for (BatchSize size : {BatchSize(BatchSize::Rows{1}), BatchSize(BatchSize::Rows{7}),
                             BatchSize(BatchSize::Default{})}) {
        request.batch_size = size;
        const std::uint64_t batch_rows = batch_row_count(size, *dataset->layout);
        const std::string what = entry.path + (mode == DecodeMode::Typed ? " typed" : " lossless") +
                                 " by " + std::to_string(batch_rows);
        SCOPED_TRACE(what);
        std::string problem;
        std::size_t shown_differences = 0;
        auto check = [&](std::size_t i, const Cell& b) {
          ++tally.cells;
          if (i >= rows.cells.size()) {
            if (problem.empty()) problem = "more cells than the row visit";
            return;
          }
          const Cell& r = rows.cells[i];
          if (r == b) return;
          // A zero width would make the modulo undefined, so the column falls back to 0.
          const std::size_t column = width == 0 ? 0 : i % width;
          if (mode == DecodeMode::TypedLossless && r.tag == Cell::Tag::Number &&
              std::isnan(r.number) && b.tag == Cell::Tag::Null) {
            ++tally.lossless_nan;
            return;
          }
          if (shown_differences++ < 3) {
            ADD_FAILURE() << "row " << i / width << " column " << column << ": row visit "
                          << shown(r) << ", batch " << shown(b);
          }
        };
        const Scan batches = scan_batches(request, width, problem, check);
        ++tally.visits;
        EXPECT_EQ(problem, "");
        EXPECT_EQ(batches.error, rows.error);
        if (rows.stats && batches.stats) {
          ScanStats expected = *rows.stats;
          // The batch visit must report the row visit's counters, with decode_batches equal to the
          // rows divided by the batch size, rounded up; 10 rows by 7 gives 2.
          expected.decode_batches = (expected.rows_emitted + batch_rows - 1) / batch_rows;
          EXPECT_EQ(*batches.stats, expected);
        }
        // failed_alike is set when any mode and size ends both visits with the same error.
        if (!rows.error.empty() && batches.error == rows.error) failed_alike = true;
        // After an error the partly filled batch is dropped: the batches hold a prefix.
        if (batches.error.empty()) {
          EXPECT_EQ(batches.cell_count, rows.cells.size());
        } else {
          EXPECT_LE(batches.cell_count, rows.cells.size());
        }
      }
    }
    if (failed_alike) ++tally.failing_alike;
  }
  std::printf(
      "batch conformance: %zu files, %zu visits, %zu cells agree with row visits; by design "
      "%zu lossless NaN as missing; %zu files end with the same error in "
      "both visits, %zu not openable\n",
      tally.files, tally.visits, tally.cells - tally.lossless_nan, tally.lossless_nan,
      tally.failing_alike, tally.not_openable);
}

}  // namespace
}  // namespace sas7bdat

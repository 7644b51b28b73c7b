// One data-set file's structural result: its path, name, corpus group and size, and either its
// structure profile (with statistics of a small sample of rows from the start, middle and end of
// the table) or the text of the error that kept it from being profiled. Building a record never
// fails: a file that cannot be opened, or whose sample cannot be read, is an error record.
#pragma once

#include <sas7bdat/dataset.h>
#include <sas7bdat/layout.h>
#include <sas7bdat/values.h>
#include <sas7bdat/visit.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "discovery.h"
#include "structure_profile.h"

namespace profiler {

// The outcome of one file: its profile, or the display text of the error that stopped it.
struct FixtureOutcome {
  struct Profiled {
    StructureProfile profile;
    friend bool operator==(const Profiled&, const Profiled&) = default;
  };
  struct Error {
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
  };

  std::variant<Profiled, Error> value;

  [[nodiscard]] bool is_profiled() const { return std::holds_alternative<Profiled>(value); }
  // The profile of a profiled outcome, else null.
  [[nodiscard]] const StructureProfile* profile() const {
    const auto* p = std::get_if<Profiled>(&value);
    return p != nullptr ? &p->profile : nullptr;
  }
  // The error text of a failed outcome, else null.
  [[nodiscard]] const std::string* error() const {
    const auto* e = std::get_if<Error>(&value);
    return e != nullptr ? &e->message : nullptr;
  }
  // "profiled" or "error".
  [[nodiscard]] std::string_view status() const { return is_profiled() ? "profiled" : "error"; }
  friend bool operator==(const FixtureOutcome&, const FixtureOutcome&) = default;
};

// A file's record: its facts (path text, file name, corpus group, size) and its outcome.
struct FixtureRecord : FileFacts {
  FixtureOutcome outcome;
  friend bool operator==(const FixtureRecord&, const FixtureRecord&) = default;
};

// Rows sampled per file unless the command line says otherwise.
inline constexpr std::uint64_t kDefaultSampleRows = 256;

// The record of one work item: the file opened (automatic back-end), up to sample_rows rows
// sampled and profiled. A failure to open the file or to read its sample becomes the record's
// error text (the reader's); an unreadable entry of a walk is not opened, its walk error is the
// record's error.
[[nodiscard]] FixtureRecord build_fixture_record(const WorkItem& item, std::uint64_t sample_rows);

// The error record of a work item that is not opened, or whose profiling ran out of memory: the
// file's facts with size 0, and the given error text.
[[nodiscard]] FixtureRecord unopened_entry_record(const WorkItem& item, std::string message);

// A half-open window [first, second) of row indices, as a scan request's row_range carries it.
using SampleWindow = std::pair<std::uint64_t, std::uint64_t>;

// One to three windows in ascending order, holding min(row_count, sample_rows) rows together:
// the whole table when it fits, the head alone for fewer than 4 sample rows, else a head, a
// middle and a tail window (the tail takes the remainder of n / 3). No window when either
// argument is 0.
[[nodiscard]] std::vector<SampleWindow> sample_windows(std::uint64_t row_count,
                                                       std::uint64_t sample_rows);

// The row visitor of sampling: counts each row and each string-like and numeric-like cell into
// the borrowed SampleStats by the column's logical type (plain additions). Always continues.
class SampleRowVisitor {
 public:
  SampleRowVisitor(SampleStats& stats, std::span<const sas7bdat::ColumnInfo> columns);

  sas7bdat::VisitFlow operator()(std::span<const sas7bdat::ValueRef> values);

 private:
  enum class CellClass : std::uint8_t { String, Bytes, NumericLike, Other };

  void count_string_like(std::span<const std::uint8_t> bytes);

  SampleStats* stats_;
  std::vector<CellClass> classes_;  // per column, fixed once per data set
};

[[nodiscard]] SampleRowVisitor sample_row_visitor(SampleStats& stats,
                                                  std::span<const sas7bdat::ColumnInfo> columns);

// The sample of an opened data set: one decoded visit (typed, trimmed, every column) per window
// of sample_windows, all counted into one record. All zero when sample_rows, the row count or
// the column count is 0. The first visit that fails ends the sampling with its error.
[[nodiscard]] sas7bdat::Result<SampleStats> sample_dataset(const sas7bdat::Dataset& dataset,
                                                           std::uint64_t sample_rows);

}  // namespace profiler

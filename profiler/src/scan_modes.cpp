/*
 * Converts scan modes and projection presets to and from their words through arrays indexed by the
 * enum value, so each array must keep the enum's order. A projection preset becomes file-order
 * column indices, then index selectors, then a projection built by the reader, and any empty or
 * failed step falls back to every column. scan_request_for_mode fills one request with fixed
 * string and date flags and the mode's decode mode, and run_scan_mode hands that request to the
 * raw, row or batch visit the mode names.
 */
#include "scan_modes.h"

#include <sas7bdat/batch.h>
#include <sas7bdat/visit.h>

#include <array>
#include <cassert>
#include <utility>

namespace profiler {

namespace {

// Entry i is the word of ScanMode value i; both scan_mode_name and parse_scan_mode rely on this
// order.
constexpr std::array<std::string_view, 5> kModeWords = {
    "raw_rows", "typed_rows", "typed_lossless_rows", "typed_batches", "typed_lossless_batches"};
constexpr std::array<std::string_view, 4> kProjectionWords = {"full", "numeric", "strings",
                                                              "mixed"};
// Parallel to kModeWords: the row and batch variants of one decode share a value, e.g. index 3
// (typed_batches) gives Typed and index 4 gives TypedLossless.
constexpr std::array<sas7bdat::DecodeMode, 5> kModeDecode = {
    sas7bdat::DecodeMode::Typed, sas7bdat::DecodeMode::Typed, sas7bdat::DecodeMode::TypedLossless,
    sas7bdat::DecodeMode::Typed, sas7bdat::DecodeMode::TypedLossless};

// How many columns of each class the "mixed" preset takes.
constexpr std::size_t kMixedPerClass = 4;

// Appends the index of each column whose logical type passes the predicate, in file order,
// stopping once `most` have been taken; passing columns.size() takes every match. With most 4 and
// six numeric-like columns, only the first four are appended.
template <typename Predicate>
void collect_indices(std::span<const sas7bdat::ColumnInfo> columns, Predicate chosen,
                     std::size_t most, std::vector<std::uint64_t>& out) {
  std::size_t taken = 0;
  for (const auto& column : columns) {
    // Checked before the predicate, so a limit of 0 appends nothing.
    if (taken == most) break;
    if (chosen(column.logical_type)) {
      out.push_back(column.index);
      ++taken;
    }
  }
}

// Keeps nothing: the reader has already built the batch.
struct DiscardBatch {
  sas7bdat::VisitFlow operator()(const sas7bdat::ColumnBatch&) const {
    return sas7bdat::VisitFlow::Continue;
  }
};

}  // namespace

std::string_view scan_mode_name(ScanMode mode) {
  assert(static_cast<std::size_t>(mode) < kModeWords.size() && "scan mode out of range");
  return kModeWords[static_cast<std::size_t>(mode)];
}

// The position of the matching word is the enum value; any other word, including a differently
// cased one, gives none.
std::optional<ScanMode> parse_scan_mode(std::string_view word) {
  for (std::size_t i = 0; i < kModeWords.size(); ++i) {
    if (kModeWords[i] == word) return static_cast<ScanMode>(i);
  }
  return std::nullopt;
}

std::string_view scan_projection_name(ScanProjection projection) {
  assert(static_cast<std::size_t>(projection) < kProjectionWords.size() &&
         "projection preset out of range");
  return kProjectionWords[static_cast<std::size_t>(projection)];
}

std::optional<ScanProjection> parse_scan_projection(std::string_view word) {
  for (std::size_t i = 0; i < kProjectionWords.size(); ++i) {
    if (kProjectionWords[i] == word) return static_cast<ScanProjection>(i);
  }
  return std::nullopt;
}

sas7bdat::DecodeMode decode_mode_for(ScanMode mode) {
  assert(static_cast<std::size_t>(mode) < kModeDecode.size() && "scan mode out of range");
  return kModeDecode[static_cast<std::size_t>(mode)];
}

bool is_batch_mode(ScanMode mode) {
  return mode == ScanMode::TypedBatches || mode == ScanMode::TypedLosslessBatches;
}

std::vector<std::uint64_t> projection_column_indices(std::span<const sas7bdat::ColumnInfo> columns,
                                                     ScanProjection projection) {
  std::vector<std::uint64_t> indices;
  const std::size_t all = columns.size();
  switch (projection) {
    // Full leaves the list empty, which select_projection_columns reads as every column.
    case ScanProjection::Full:
      break;
    case ScanProjection::Numeric:
      collect_indices(columns, sas7bdat::is_numeric_like, all, indices);
      break;
    case ScanProjection::Strings:
      collect_indices(columns, sas7bdat::is_string_like, all, indices);
      break;
    case ScanProjection::Mixed:
      // Numeric-like picks come before string-like ones, so for columns N1 S1 N2 the result is the
      // indices of N1, N2, S1, not file order.
      collect_indices(columns, sas7bdat::is_numeric_like, kMixedPerClass, indices);
      collect_indices(columns, sas7bdat::is_string_like, kMixedPerClass, indices);
      break;
  }
  return indices;
}

std::optional<sas7bdat::Projection> select_projection_columns(const sas7bdat::Dataset& dataset,
                                                              ScanProjection projection) {
  // Without a layout there is no column list, so the scan also covers every column.
  if (projection == ScanProjection::Full || !dataset.layout) return std::nullopt;
  const auto indices = projection_column_indices(dataset.layout->columns, projection);
  // E.g. the strings preset on a file with no string-like column chooses nothing, and the scan
  // then covers every column rather than none.
  if (indices.empty()) return std::nullopt;
  std::vector<sas7bdat::ColumnSelector> selectors;
  selectors.reserve(indices.size());
  for (const std::uint64_t index : indices) {
    selectors.emplace_back(sas7bdat::ColumnSelector::Index{index});
  }
  auto built = sas7bdat::build_projection(std::move(selectors), dataset);
  if (!built) return std::nullopt;  // the scan then covers every column
  return std::move(*built);
}

sas7bdat::ScanRequest scan_request_for_mode(const sas7bdat::Dataset& dataset, ScanMode mode,
                                            std::optional<std::uint64_t> limit,
                                            std::uint64_t batch_rows,
                                            const std::optional<sas7bdat::Projection>& projection,
                                            sas7bdat::ScanProgressCallback progress) {
  sas7bdat::ScanRequest request(dataset);
  request.limit = limit;
  // No row window: the scan starts at the first row and is bounded only by the limit.
  request.row_range = std::nullopt;
  // batch_rows reaches the request only in the batch modes; the row modes get the default batch
  // size whatever the setting.
  if (is_batch_mode(mode)) {
    request.batch_size = sas7bdat::BatchSize::Rows{batch_rows};
  } else {
    request.batch_size = sas7bdat::BatchSize::Default{};
  }
  request.projection = projection;
  request.progress = std::move(progress);
  // The same string and date flags for every mode, so two modes differ only in their visit and
  // decode mode.
  request.trim_strings = true;
  request.skip_mojibake_repair = false;
  request.strict_strings = false;
  request.typed_dates = true;
  request.typed_datetimes = true;
  request.typed_times = true;
  request.decode_mode = decode_mode_for(mode);
  return request;
}

sas7bdat::Result<sas7bdat::ScanStats> run_scan_mode(
    const sas7bdat::ScanRequest& request, ScanMode mode,
    std::optional<sas7bdat::RawRowVisitor> raw_observer) {
  switch (mode) {
    case ScanMode::RawRows:
      // With no observer the request-only overload is called.
      if (raw_observer) return sas7bdat::visit_raw_rows(request, *raw_observer);
      return sas7bdat::visit_raw_rows(request);
    case ScanMode::TypedRows:
    case ScanMode::TypedLosslessRows:
      return sas7bdat::decode_rows(request, raw_observer);
    case ScanMode::TypedBatches:
    case ScanMode::TypedLosslessBatches:
      // DiscardBatch always returns Continue, so the reader builds every batch to the end of the
      // scan and none is kept.
      return sas7bdat::visit_batches(request, DiscardBatch{}, raw_observer);
  }
  // Reached only for a value outside the enum; the decode_rows call gives this path a return value
  // when assertions are off.
  assert(false && "scan mode out of range");
  return sas7bdat::decode_rows(request, raw_observer);
}

}  // namespace profiler

// Scan modes and projection presets: the five ways a scan of one data set is run and the four
// column presets it can cover, their words, the projection a preset gives, the request a mode
// fills and the run of a mode, whose visitors keep nothing while the reader still decodes every
// row or builds every batch the mode asks for.
#pragma once

#include <sas7bdat/dataset.h>
#include <sas7bdat/error.h>
#include <sas7bdat/layout.h>
#include <sas7bdat/projection.h>
#include <sas7bdat/visit.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace profiler {

enum class ScanMode : std::uint8_t {
  RawRows = 0,               // "raw_rows": visit_raw_rows
  TypedRows = 1,             // "typed_rows": visit_rows, Typed
  TypedLosslessRows = 2,     // "typed_lossless_rows": visit_rows, TypedLossless
  TypedBatches = 3,          // "typed_batches": visit_batches, Typed
  TypedLosslessBatches = 4,  // "typed_lossless_batches": visit_batches, TypedLossless
};

enum class ScanProjection : std::uint8_t {
  Full = 0,     // "full": every column
  Numeric = 1,  // "numeric": the numeric-like columns
  Strings = 2,  // "strings": the string-like columns
  Mixed = 3,    // "mixed": the first four numeric-like, then the first four string-like
};

[[nodiscard]] std::string_view scan_mode_name(ScanMode mode);
// Exact, case-sensitive match of a mode word.
[[nodiscard]] std::optional<ScanMode> parse_scan_mode(std::string_view word);
[[nodiscard]] std::string_view scan_projection_name(ScanProjection projection);
[[nodiscard]] std::optional<ScanProjection> parse_scan_projection(std::string_view word);

// The decode mode a scan mode puts in its request; never Raw (raw_rows carries Typed, which
// its visit does not consult).
[[nodiscard]] sas7bdat::DecodeMode decode_mode_for(ScanMode mode);
[[nodiscard]] bool is_batch_mode(ScanMode mode);

// The settings of a scan run.
struct ScanOptions {
  std::optional<std::uint64_t> limit;  // absent: every row
  std::uint64_t batch_rows = 256;      // passed on unchanged, 0 included
  ScanProjection projection = ScanProjection::Full;
  sas7bdat::IoBackend io_backend = sas7bdat::IoBackend::Auto;
  ScanMode mode = ScanMode::TypedRows;
  friend bool operator==(const ScanOptions&, const ScanOptions&) = default;
};

// The file-order indices of the columns a preset chooses, in the preset's order; empty for
// "full".
[[nodiscard]] std::vector<std::uint64_t> projection_column_indices(
    std::span<const sas7bdat::ColumnInfo> columns, ScanProjection projection);

// The projection of a preset over the data set's columns. None means every column: "full", a
// preset that chooses no column, or a projection that cannot be built. Never fails.
[[nodiscard]] std::optional<sas7bdat::Projection> select_projection_columns(
    const sas7bdat::Dataset& dataset, ScanProjection projection);

// A new request for one scan in `mode`: the limit when present, no row window, the batch-rows
// setting as BatchSize::Rows for the batch modes (BatchSize::Default otherwise), the
// projection and progress callback when present, the default string and date flags, and the
// mode's decode mode.
[[nodiscard]] sas7bdat::ScanRequest scan_request_for_mode(
    const sas7bdat::Dataset& dataset, ScanMode mode, std::optional<std::uint64_t> limit,
    std::uint64_t batch_rows, const std::optional<sas7bdat::Projection>& projection,
    sas7bdat::ScanProgressCallback progress = nullptr);

// Runs the mode's visit with `request`; the observer, when given, sees every emitted row's raw
// bytes (before it is decoded or batched). Rows and batches are produced and dropped. Returns
// the visit's counters or its error unchanged.
[[nodiscard]] sas7bdat::Result<sas7bdat::ScanStats> run_scan_mode(
    const sas7bdat::ScanRequest& request, ScanMode mode,
    std::optional<sas7bdat::RawRowVisitor> raw_observer = std::nullopt);

}  // namespace profiler

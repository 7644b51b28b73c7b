// Row plans and decoded rows: compile_row_plan fixes once per visit where each planned column's
// bytes lie and how they decode; decode_row turns a row into CellValues (texts lent from the row,
// or kept in the reused per-row pool); visit_rows hands every emitted row to a visitor as
// ValueRefs. A row of ASCII or valid UTF-8 texts and numbers allocates nothing.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "encoding.h"
#include "error.h"
#include "scan/numeric.h"
#include "scan/raw.h"
#include "scan/string.h"
#include "values.h"

namespace sas7bdat {

inline constexpr const char* kColumnSliceExceedsRow = "column slice exceeds row bounds";
inline constexpr const char* kOwnedStringIndexOutOfRange = "owned string index out of range";

enum class DecodeKind : std::uint8_t {
  String = 0,
  Bytes = 1,
  Date = 2,
  DateAsNumber = 3,
  DateTime = 4,
  DateTimeAsNumber = 5,
  Time = 6,
  TimeAsNumber = 7,
  Integer = 8,
  Float = 9,
  LosslessFloat = 10,
};

// Kinds 2 to 10 read a stored double.
[[nodiscard]] constexpr bool is_numeric_kind(DecodeKind kind) {
  return static_cast<std::uint8_t>(kind) >= static_cast<std::uint8_t>(DecodeKind::Date);
}

// The batch builders' path for a width-8 numeric column; General for everything else.
enum class NumericFastPath : std::uint8_t {
  PlainF64 = 0,
  Integer = 1,
  Date = 2,
  DateTime = 3,
  Time = 4,
  General = 5,
};

// The kind of value a column yields; Integer and Float share Number.
enum class ValueClass : std::uint8_t {
  String = 0,
  Bytes = 1,
  Date = 2,
  DateAsNumber = 3,
  DateTime = 4,
  DateTimeAsNumber = 5,
  Time = 6,
  TimeAsNumber = 7,
  Number = 8,
  LosslessFloat = 9,
};

[[nodiscard]] constexpr ValueClass value_class_of(DecodeKind kind) {
  const auto k = static_cast<std::uint8_t>(kind);
  return static_cast<ValueClass>(k <= 8 ? k : k - 1);
}

struct PlannedColumn {
  std::uint64_t start = 0;  // byte offset of the cell in the row
  std::uint64_t end = 0;    // start + width
  std::uint32_t width = 0;
  DecodeKind decode_kind = DecodeKind::Bytes;
  NumericFastPath fast_path = NumericFastPath::General;
  friend bool operator==(const PlannedColumn&, const PlannedColumn&) = default;
};

struct RowPlan {
  std::vector<PlannedColumn> columns;  // projection order, or file order without a projection
  std::vector<ValueClass> value_classes;
  std::shared_ptr<const std::vector<std::string>> column_names;
  TextDecoder encoding;
  std::uint64_t max_end = 0;  // a row shorter than this cannot be decoded
  bool trim_strings = true;
  bool skip_mojibake_repair = false;
  bool strict_strings = false;
  bool big_endian = false;
  DecodeMode decode_mode = DecodeMode::Typed;
  StringStrategy string_strategy = StringStrategy::LossyUtf8;
};

// The decode kind of a column of logical type `type` in `request`'s mode and date flags.
[[nodiscard]] DecodeKind decode_kind_for(LogicalType type, const ScanRequest& request);
// PlainF64..Time for width-8 numeric kinds, else General.
[[nodiscard]] NumericFastPath fast_path_for(DecodeKind kind, std::uint32_t width);

// Never fails: every column, logical type and mode gives a plan.
[[nodiscard]] RowPlan compile_row_plan(const ScanRequest& request);

// Refuses a plan that no row could be decoded with: a numeric column wider than 8 bytes
// (kNumericCellTooWide). The visits call it before reading anything.
[[nodiscard]] Result<void> check_row_plan(const RowPlan& plan);

// One cell of `row` (which must hold the column's bytes, else kColumnSliceExceedsRow). Owned
// texts are pushed to `pool`.
[[nodiscard]] Result<CellValue> decode_cell(const RowPlan& plan, std::span<const std::uint8_t> row,
                                            const PlannedColumn& column, OwnedStringPool& pool);

// Empties the pool and decodes every planned column into `cells` (resized to the plan's column
// count; its storage is reused). The first failing cell ends the row with its error.
[[nodiscard]] Result<void> decode_row(const RowPlan& plan, std::span<const std::uint8_t> row,
                                      OwnedStringPool& pool, std::vector<CellValue>& cells);

// The visitors' view of decoded cells, into `values` (resized, storage reused). Pooled texts
// stay valid until the pool changes.
[[nodiscard]] Result<void> cells_to_values(std::span<const CellValue> cells,
                                           const OwnedStringPool& pool,
                                           std::vector<ValueRef>& values);

// decode_row followed by cells_to_values, in one pass over the row: the same values and the
// same errors, without the intermediate cells.
[[nodiscard]] Result<void> decode_row_values(const RowPlan& plan, std::span<const std::uint8_t> row,
                                             OwnedStringPool& pool, std::vector<ValueRef>& values);

// How one planned column decodes, resolved once from its kind, its width and the plan's mode, so
// that a row's loop is one dense switch per cell (or none, when every cell is Number8).
enum class CellOp : std::uint8_t {
  Number8 = 0,     // an 8-byte number, classified (Int64, Float64 or Null)
  Number = 1,      // a 1 to 7-byte number, classified (Int32 as well)
  Date = 2,        // a typed date, date-time or time of 1 to 8 bytes
  DateTime = 3,    //
  Time = 4,        //
  FloatBits8 = 5,  // an 8-byte number as Float64 with the stored bits
  FloatBits = 6,   // a 1 to 7-byte number as Float64 with the stored bits
  Text = 7,        // a string cell, trimmed and lent or decoded
  Bytes = 8,       // the cell's bytes
  Null = 9,        // a number of width 0
  Refuse = 10,     // a cell no row can decode (cell_failure tells why)
};

struct CellStep {
  std::uint64_t start = 0;
  std::uint32_t width = 0;
  CellOp op = CellOp::Bytes;
  bool word_load = false;  // a narrow number may be read as one word of the row, masked
  CellReach text_reach = CellReach::Bytes;  // how a text cell may be scanned
};

// A plan's columns as steps, made once per visit. Valid for the plan it was made from, unchanged.
struct RowProgram {
  std::vector<CellStep> steps;    // one per planned column, in plan order
  bool all_number8 = false;       // every step is Number8 (and there is at least one)
  bool single_byte_text = false;  // texts decode by a single-byte encoding's strategies
};

[[nodiscard]] RowProgram compile_row_program(const RowPlan& plan);

// decode_row_values with the plan's steps resolved beforehand: the same values and errors.
[[nodiscard]] Result<void> decode_row_values(const RowPlan& plan, const RowProgram& program,
                                             std::span<const std::uint8_t> row,
                                             OwnedStringPool& pool, std::vector<ValueRef>& values);

// A type-erased row visitor, for callers that keep one compiled visit.
using RowVisitor = FunctionRef<Result<VisitFlow>(std::span<const ValueRef>)>;

// A row visitor is given the row's values, one per planned column in plan order (optionally
// preceded by the row index), valid for the one call. It answers a VisitFlow or a
// Result<VisitFlow>; an error ends the visit with that error.
template <typename V>
concept RowVisitorFor = std::is_invocable_v<V&, std::span<const ValueRef>> ||
    std::is_invocable_v<V&, std::uint64_t, std::span<const ValueRef>>;

namespace detail {

template <typename V>
[[nodiscard]] Result<VisitFlow> call_row_visitor(V& visitor, std::uint64_t row_index,
                                                 std::span<const ValueRef> values) {
  if constexpr (std::is_invocable_v<V&, std::uint64_t, std::span<const ValueRef>>) {
    return visitor(row_index, values);
  } else {
    (void)row_index;
    return visitor(values);
  }
}

}  // namespace detail

// Decodes every emitted row of the request's scan and hands its values to `visitor`. A Raw
// decode mode is refused before anything is opened (kVisitRowsRawMode). The raw observer, when
// given, sees each emitted row's bytes before it is decoded. Returns the walk's counters; a row
// whose decode fails ends the visit with that error and does not count as emitted. The plan
// and the pool live for the visit; the pool's storage is reused from row to row.
template <typename Visitor>
requires RowVisitorFor<Visitor>
[[nodiscard]] Result<ScanStats> visit_rows(const ScanRequest& request, Visitor&& visitor,
                                           std::optional<RawRowVisitor> raw_observer = {}) {
  if (request.decode_mode == DecodeMode::Raw) {
    return std::unexpected(ReaderError::unsupported(kVisitRowsRawMode));
  }
  return with_allocation_failures_as_errors([&]() -> Result<ScanStats> {
    const RowPlan plan = compile_row_plan(request);
    if (auto checked = check_row_plan(plan); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    const RowProgram program = compile_row_program(plan);
    OwnedStringPool pool;
    std::vector<ValueRef> values;
    values.reserve(plan.columns.size());

    auto decoded_row_sink = [&](std::uint64_t row_index,
                                std::span<const std::uint8_t> row) -> Result<VisitFlow> {
      if (raw_observer) (*raw_observer)(row_index, row);
      if (auto decoded = decode_row_values(plan, program, row, pool, values); !decoded) {
        return std::unexpected(std::move(decoded.error()));
      }
      return detail::call_row_visitor(visitor, row_index, std::span<const ValueRef>(values));
    };
    return scan_pages(request, decoded_row_sink);
  });
}

}  // namespace sas7bdat

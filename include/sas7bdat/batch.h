// Columnar batches as a batch visitor sees them, and visit_batches, which scans a data set like
// visit_rows but hands the caller a ColumnBatch every `batch_size` emitted rows. A batch's
// arrays live until its visitor call returns; their storage is reused for the next. The batch
// machinery itself (builders, plans, the visit's state) is internal and compiled once.
#pragma once

#include <sas7bdat/error.h>
#include <sas7bdat/request.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

namespace sas7bdat {

// The element type of a finished column.
enum class BatchColumnType : std::uint8_t {
  I32 = 0,       // "i32": signed 32-bit integers
  I64 = 1,       // "i64": signed 64-bit integers
  F64 = 2,       // "f64": doubles
  Date = 3,      // "date": i32 days since 1960-01-01
  DateTime = 4,  // "datetime": i64 seconds since 1960-01-01T00:00
  Time = 5,      // "time": i64 seconds since midnight
  Utf8 = 6,      // "utf8": u32 offsets and UTF-8 data
  RawBytes = 7,  // "raw-bytes": u32 offsets and the cells' bytes
};

[[nodiscard]] std::string_view batch_column_type_name(BatchColumnType type);

// A borrowed view of one finished column, valid for one visitor call. The array of the column's
// type holds num_rows values (num_rows + 1 offsets for "utf8" and "raw-bytes"); the others are
// empty.
struct BatchColumn {
  BatchColumnType type = BatchColumnType::F64;
  std::uint64_t num_rows = 0;
  std::span<const std::int32_t> i32;                      // "i32", "date"
  std::span<const std::int64_t> i64;                      // "i64", "datetime", "time"
  std::span<const double> f64;                            // "f64"
  std::span<const std::uint32_t> offsets;                 // "utf8", "raw-bytes"
  std::span<const std::uint8_t> data;                     // "utf8", "raw-bytes"
  std::optional<std::span<const std::uint8_t>> validity;  // none: every value present

  [[nodiscard]] bool is_present(std::size_t row) const {
    return !validity || (*validity)[row] != 0;
  }
  // Row `row`'s bytes of a "utf8" or "raw-bytes" column.
  [[nodiscard]] std::span<const std::uint8_t> bytes_at(std::size_t row) const {
    return data.subspan(offsets[row], offsets[row + 1] - offsets[row]);
  }
  [[nodiscard]] std::string_view text_at(std::size_t row) const {
    const auto b = bytes_at(row);
    return {reinterpret_cast<const char*>(b.data()), b.size()};
  }
};

// What a batch visitor receives: the batch's first row index, its row count and one column per
// planned column in plan order. Valid for the one call.
struct ColumnBatch {
  std::uint64_t first_row = 0;
  std::uint64_t num_rows = 0;
  std::span<const BatchColumn> columns;
};

// A type-erased batch visitor, called once per batch.
using BatchVisitor = FunctionRef<Result<VisitFlow>(const ColumnBatch&)>;

// A batch visitor gets each ColumnBatch and answers a VisitFlow or a Result<VisitFlow>.
template <typename V>
concept BatchVisitorFor = std::is_invocable_v<V&, const ColumnBatch&>;

namespace detail {

[[nodiscard]] Result<ScanStats> visit_column_batches(const ScanRequest& request,
                                                     BatchVisitor visitor,
                                                     std::optional<RawRowVisitor> raw_observer);

}  // namespace detail

// Scans the request's data set like visit_rows, but hands the emitted rows to `visitor` as
// columnar batches of the request's batch size (the last one shorter). A Raw decode mode is
// refused before anything is opened ("visit_batches does not support DecodeMode::Raw"), and so
// is a numeric column wider than 8 bytes. The raw observer, when given, sees every emitted row
// before it is appended. The stats are the walk's, with decode_batches the batches handed
// over. After an error no further batch is handed over.
template <typename Visitor>
requires BatchVisitorFor<Visitor>
[[nodiscard]] Result<ScanStats> visit_batches(const ScanRequest& request, Visitor&& visitor,
                                              std::optional<RawRowVisitor> raw_observer = {}) {
  auto call = [&visitor](const ColumnBatch& batch) -> Result<VisitFlow> { return visitor(batch); };
  return detail::visit_column_batches(request, BatchVisitor(call), raw_observer);
}

}  // namespace sas7bdat

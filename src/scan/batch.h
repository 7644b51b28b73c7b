// Columnar batches: per-column builders that collect one batch of rows, the narrowing of staged
// 8-byte numeric columns when a batch is complete, the finished arrays with their borrowed views,
// and visit_batches, which hands the caller a ColumnBatch every `batch_size` emitted rows.
// A batch's arrays live until its visitor call returns; their storage is reused for the next.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.h"
#include "scan/raw.h"
#include "scan/row_decode.h"
#include "scan/string.h"
#include "values.h"

namespace sas7bdat {

inline constexpr const char* kVisitBatchesRawMode =
    "visit_batches does not support DecodeMode::Raw";
inline constexpr const char* kColumnarOffsetOverflow =
    "columnar variable buffer exceeds u32 offset range";
inline constexpr const char* kStrictUtf8OwnedFamily =
    "strict UTF-8 must not compile owned utf8 batch family";
inline constexpr const char* kBorrowedNeedsStrictUtf8 =
    "borrowed-only batch string decode requires strict UTF-8 kernel";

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

// A growable array of trivially copyable values, for column storage: appends are inline and
// growing for an overwrite leaves the new elements uninitialised, so filling a column costs one
// write per value. Copies are deep.
template <typename T>
requires std::is_trivially_copyable_v<T>
class ColumnBuffer {
 public:
  ColumnBuffer() = default;
  ColumnBuffer(std::initializer_list<T> values) { append(values.begin(), values.size()); }
  ColumnBuffer(const ColumnBuffer& other) { append(other.data(), other.size()); }
  ColumnBuffer(ColumnBuffer&& other) noexcept
      : data_(std::move(other.data_)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  ColumnBuffer& operator=(const ColumnBuffer& other) {
    if (this != &other) {
      clear();
      append(other.data(), other.size());
    }
    return *this;
  }
  ColumnBuffer& operator=(ColumnBuffer&& other) noexcept {
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    return *this;
  }

  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] T* data() { return data_.get(); }
  [[nodiscard]] const T* data() const { return data_.get(); }
  [[nodiscard]] T* begin() { return data(); }
  [[nodiscard]] T* end() { return data() + size_; }
  [[nodiscard]] const T* begin() const { return data(); }
  [[nodiscard]] const T* end() const { return data() + size_; }
  [[nodiscard]] T& operator[](std::size_t i) { return data_[i]; }
  [[nodiscard]] const T& operator[](std::size_t i) const { return data_[i]; }
  [[nodiscard]] T& back() { return data_[size_ - 1]; }
  [[nodiscard]] const T& back() const { return data_[size_ - 1]; }
  operator std::span<const T>() const { return {data(), size_}; }  // NOLINT: a view, like vector

  // Keeps the storage.
  void clear() { size_ = 0; }
  void reserve(std::size_t n) {
    if (n > capacity_) reallocate(n);
  }
  [[gnu::always_inline]] void push_back(T value) {
    if (size_ == capacity_) [[unlikely]]
      grow(size_ + 1);
    data_[size_++] = value;
  }
  void append(const T* values, std::size_t n) {
    if (n == 0) return;
    if (capacity_ - size_ < n) grow(size_ + n);
    std::memcpy(data() + size_, values, n * sizeof(T));
    size_ += n;
  }
  // Room for n more elements, growing as append does; returns where they go.
  T* room_for(std::size_t n) {
    if (capacity_ - size_ < n) grow(size_ + n);
    return data() + size_;
  }
  // Counts n more elements, written by the caller after room_for(n) or more.
  void commit(std::size_t n) { size_ += n; }
  // n elements; new ones are left for the caller to write.
  void resize_for_overwrite(std::size_t n) {
    reserve(n);
    size_ = n;
  }
  // n elements; new ones are value-initialised.
  void resize(std::size_t n, T value = T{}) {
    const std::size_t old = size_;
    resize_for_overwrite(n);
    if (n > old) std::fill(data() + old, data() + n, value);
  }
  void assign(std::size_t n, T value) {
    clear();
    resize(n, value);
  }

  friend bool operator==(const ColumnBuffer& a, const ColumnBuffer& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  [[gnu::noinline]] void grow(std::size_t at_least) {
    reallocate(std::max<std::size_t>(at_least, 2 * capacity_));
  }
  void reallocate(std::size_t n) {
    std::unique_ptr<T[]> fresh(new T[n]);
    if (size_ > 0) std::memcpy(fresh.get(), data(), size_ * sizeof(T));
    data_ = std::move(fresh);
    capacity_ = n;
  }

  std::unique_ptr<T[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The arrays behind a builder or a finished column. Which of them hold values depends on the
// kind; the others stay empty but keep their capacity, so a visit that recycles its columns from
// batch to batch stops allocating once every array has reached its largest size.
struct ColumnArrays {
  ColumnBuffer<std::int32_t> i32;       // "i32", "date"
  ColumnBuffer<std::int64_t> i64;       // "i64", "datetime", "time"
  ColumnBuffer<double> f64;             // "f64"
  ColumnBuffer<std::uint64_t> bits;     // staged f64 bit patterns
  ColumnBuffer<std::uint32_t> offsets;  // "utf8", "raw-bytes": one entry more than rows
  ColumnBuffer<std::uint8_t> data;      // "utf8", "raw-bytes"
  ColumnBuffer<std::uint8_t> validity;  // 1 present, 0 missing; meaningful when has_validity
  bool has_validity = false;

  // Empties every array and drops the validity, keeping the storage.
  void clear();
};

// Collects one batch of one column. Every kind except Staged records missing values as 0 with a
// validity byte 0; the validity array comes into being with the first missing value. Staged
// holds width-8 numbers as raw f64 patterns (a missing value as kStagedMissingBits) whose typed
// form and missing values are found when the batch is finished. Within a batch visit the
// staged arrays are sized for the batch and written by row index (the pending batch's
// rows_in_batch), so their size is their room, not their row count.
struct ColumnBuilder {
  enum class Kind : std::uint8_t { I32, I64, F64, Staged, Date, DateTime, Time, Utf8, RawBytes };

  Kind kind = Kind::F64;
  NumericFastPath fast_path = NumericFastPath::General;  // Staged only
  bool has_missing = false;  // Staged only: push_staged_f64 or push_missing staged a NaN
  ColumnArrays arrays;

  // Rows appended so far.
  [[nodiscard]] std::size_t size() const;
};

// The pattern a missing value is staged as: a NaN.
inline constexpr std::uint64_t kStagedMissingBits = 0x7FF0000000000001ULL;

// "i32", ..., "raw-bytes" by the type the kind finishes as; Staged is "staged-numeric".
[[nodiscard]] std::string_view builder_name(ColumnBuilder::Kind kind);

// An empty builder with room for `capacity` rows: Staged for every fast path but General (the
// type is then not used), else the type's kind; text and bytes kinds also get their first
// offset 0 and room for capacity * width data bytes. Reservations are capped (the data of a
// batch is bounded by what its rows really hold, not by a file's claims); builders grow as
// rows arrive.
[[nodiscard]] ColumnBuilder new_column_builder(BatchColumnType type, std::uint64_t capacity,
                                               std::uint32_t width, NumericFastPath fast_path);

// Appends a double: to F64 (missing as missing) or to a Staged builder of fast path PlainF64
// (missing as kStagedMissingBits). False, with the builder unchanged, for any other builder.
bool push_staged_f64(ColumnBuilder& builder, bool present, double value);

// I32, I64, Date, DateTime and Time become F64 holding their values as doubles (missing values'
// stored 0 as 0.0), validity unchanged. Other kinds stay as they are.
void widen_builder_to_f64(ColumnBuilder& builder);

// Appends a missing value (0, or an empty entry for texts and bytes, with validity 0). For
// Staged, kStagedMissingBits.
void push_missing(ColumnBuilder& builder);

// Appends a number to an integer-like builder: I32 and Date take an integral value within i32,
// I64, DateTime and Time an integral one; any other value widens the builder to F64 first. F64
// takes every value. False, with the builder unchanged, for text, bytes and staged builders.
bool push_integer_like(ColumnBuilder& builder, double value);

// Appends a text or bytes cell to Utf8 or RawBytes (the caller checked the kind). Fails with
// kColumnarOffsetOverflow when the column's data would pass 4294967295 bytes.
[[nodiscard]] Result<void> push_bytes(ColumnBuilder& builder, std::span<const std::uint8_t> bytes);

// None when no pattern is a NaN; otherwise one byte per value, 0 for a NaN, 1 otherwise.
[[nodiscard]] std::optional<ColumnBuffer<std::uint8_t>> build_nan_validity(
    std::span<const std::uint64_t> values);

// A builder turned into the arrays of its type.
struct FinishedColumn {
  BatchColumnType type = BatchColumnType::F64;
  ColumnArrays arrays;
};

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

// One view per finished column, in order, into `views` (storage reused). Nothing is copied.
void finish_batch(std::span<const FinishedColumn> columns, std::vector<BatchColumn>& views);
[[nodiscard]] std::vector<BatchColumn> finish_batch(std::span<const FinishedColumn> columns);

// How the owned-utf8 family decodes cells that are neither empty nor ASCII.
enum class OwnedKernel : std::uint8_t {
  LossyUtf8 = 0,
  StrictEncoding = 1,
  LossyEncoding = 2,
  None = 3,  // the family is empty
};

// A staged column's cell: where it lies in the row and which builder takes it.
struct StagedSlot {
  std::uint64_t start = 0;
  std::uint32_t index = 0;
};

// Where the staged row loop copies a cell: from `start` in the row to values[row in batch].
struct StagedOut {
  std::uint64_t start = 0;
  std::uint64_t* values = nullptr;
};

// A visit's columns sorted once into families, each appended by its own tight loop. Positions
// are indices into the row plan's columns, in plan order.
struct BatchPlan {
  RowPlan row_plan;
  std::vector<BatchColumnType> column_types;  // one per planned column
  std::vector<std::uint32_t> staged_numeric;
  std::vector<std::uint32_t> direct_numeric;
  std::vector<std::uint32_t> raw_bytes;
  std::vector<std::uint32_t> single_byte_utf8;
  std::vector<std::uint32_t> borrowed_utf8;
  std::vector<std::uint32_t> owned_utf8;
  std::vector<std::uint32_t> decoded_cell;  // fallback for columns no family fits
  std::vector<StagedSlot> staged_slots;     // staged_numeric with each cell's start
  bool all_staged = false;
  bool has_single_byte = false;
  bool needs_owned_pool = false;
  bool single_byte_encoding = false;  // the row plan's encoding is a single-byte one
  OwnedKernel owned_kernel = OwnedKernel::None;
  std::uint64_t batch_size = 1;  // rows per handed-over batch
  std::uint64_t capacity = 1;    // rows reserved per builder
};

// The column type a planned column's decode kind finishes as ("i64" for integers of 5 bytes or
// more, "i32" below).
[[nodiscard]] BatchColumnType batch_column_type_for(const PlannedColumn& column);

// Sorts the plan's columns into families and sets the flags and owned kernel. Fails with
// kStrictUtf8OwnedFamily when a strict UTF-8 plan has an owned-utf8 column.
[[nodiscard]] Result<void> assign_batch_families(BatchPlan& plan, CompressionKind compression);

// The batch plan of a request: batch size, capacity, row plan, families. A Raw request is
// refused (kVisitBatchesRawMode), and so is a numeric column wider than 8 bytes, with the row
// decoder's kNumericCellTooWide.
[[nodiscard]] Result<BatchPlan> compile_batch_plan(const ScanRequest& request);

// The batch being filled.
struct PendingBatch {
  std::vector<ColumnBuilder> builders;  // one per planned column, in plan order
  std::optional<std::uint64_t> first_row;
  std::uint64_t rows_in_batch = 0;
};

// A finished batch, owned until it is recycled into the next batch's builders.
struct FinishedBatch {
  std::uint64_t first_row = 0;  // 0 when no row was appended
  std::uint64_t num_rows = 0;
  std::vector<FinishedColumn> columns;  // plan order
};

// Everything a batch visit keeps between rows.
struct BatchVisitState {
  BatchPlan plan;
  PendingBatch pending;
  OwnedStringPool pool;  // decoded-cell family only
  std::string scratch;   // texts rebuilt by the owned and single-byte families
  std::uint64_t batches = 0;
  bool stopped = false;  // the batch visitor answered Stop
  // Rows every staged builder's array has room for, and where each staged cell goes: the row
  // loop writes staged cells by row index instead of appending them. Set up at the first row
  // of every batch and when the arrays grow.
  std::size_t staged_room = 0;
  std::vector<StagedOut> staged_out;
  // Reused from batch to batch.
  std::vector<FinishedColumn> spare_columns;
  std::vector<BatchColumn> views;
};

// A state with fresh builders for the plan.
[[nodiscard]] BatchVisitState new_batch_visit_state(BatchPlan plan);

// Appends one row to the pending batch (its first row becomes the batch's first_row). Fails with
// kColumnSliceExceedsRow, before any builder is touched, when the row is shorter than the plan's
// max_end; with "compiled {family} batch plan did not match column builder" when a builder is
// not of its family's kind; and with the cell decoding errors of the row decoder.
template <bool BigEndian>
[[nodiscard]] Result<void> append_batch_row(BatchVisitState& state, std::uint64_t row_index,
                                            std::span<const std::uint8_t> row);
[[nodiscard]] Result<void> append_batch_row(BatchVisitState& state, std::uint64_t row_index,
                                            std::span<const std::uint8_t> row);

// Takes the pending builders out of the state, finished (staged columns narrowed to "i64",
// "date", "datetime" or "time" when every present value allows it, else "f64"), and leaves the
// pending batch empty with no builders.
[[nodiscard]] FinishedBatch finish_staged_numeric_columns(BatchVisitState& state);

// Installs fresh builders for the next batch, reusing the storage of `done`, and empties the
// owned-string pool and the scratch text.
void install_fresh_builders(BatchVisitState& state, FinishedBatch&& done);
void install_fresh_builders(BatchVisitState& state);

// A batch visitor gets each ColumnBatch and answers a VisitFlow or a Result<VisitFlow>.
template <typename V>
concept BatchVisitorFor = std::is_invocable_v<V&, const ColumnBatch&>;

namespace detail {

template <typename V>
[[nodiscard]] Result<VisitFlow> call_batch_visitor(V& visitor, const ColumnBatch& batch) {
  return visitor(batch);
}

// Finishes the pending batch, shows it to the visitor, counts it and recycles its storage.
template <typename V>
[[nodiscard]] Result<VisitFlow> hand_over_batch(BatchVisitState& state, V& visitor) {
  FinishedBatch batch = finish_staged_numeric_columns(state);
  finish_batch(batch.columns, state.views);
  Result<VisitFlow> flow = call_batch_visitor(
      visitor,
      ColumnBatch{batch.first_row, batch.num_rows, std::span<const BatchColumn>(state.views)});
  state.views.clear();
  saturating_add(state.batches, 1);
  if (flow && *flow == VisitFlow::Stop) state.stopped = true;
  install_fresh_builders(state, std::move(batch));
  return flow;
}

}  // namespace detail

// The row sink of a batch visit: the raw observer sees the row, the row is appended, and a
// full batch goes to the visitor (whose Stop ends the walk).
template <bool BigEndian, typename Visitor>
[[nodiscard]] auto batch_row_sink(BatchVisitState& state, Visitor& visitor,
                                  const std::optional<RawRowVisitor>& raw_observer) {
  return [&state, &visitor, &raw_observer](std::uint64_t row_index,
                                           std::span<const std::uint8_t> row) -> Result<VisitFlow> {
    if (raw_observer) (*raw_observer)(row_index, row);
    if (auto appended = append_batch_row<BigEndian>(state, row_index, row); !appended) {
      return std::unexpected(std::move(appended.error()));
    }
    if (state.pending.rows_in_batch >= state.plan.batch_size) {
      return detail::hand_over_batch(state, visitor);
    }
    return VisitFlow::Continue;
  };
}

// After a successful walk that the visitor did not stop: the partly filled batch, if any row
// is in it, goes to the visitor.
template <typename Visitor>
[[nodiscard]] Result<void> finish_last_batch(BatchVisitState& state, Visitor& visitor) {
  if (state.stopped || state.pending.rows_in_batch == 0) return {};
  auto flow = detail::hand_over_batch(state, visitor);
  if (!flow) return std::unexpected(std::move(flow.error()));
  return {};
}

// Scans the request's data set like visit_rows, but hands the emitted rows to `visitor` as
// columnar batches of the request's batch size (the last one shorter). A Raw decode mode is
// refused before anything is opened. The raw observer, when given, sees every emitted row
// before it is appended. The stats are the walk's, with decode_batches the batches handed
// over. After an error no further batch is handed over.
template <typename Visitor>
requires BatchVisitorFor<Visitor>
[[nodiscard]] Result<ScanStats> visit_batches(const ScanRequest& request, Visitor&& visitor,
                                              std::optional<RawRowVisitor> raw_observer = {}) {
  if (request.decode_mode == DecodeMode::Raw) {
    return std::unexpected(ReaderError::unsupported(kVisitBatchesRawMode));
  }
  return with_allocation_failures_as_errors([&]() -> Result<ScanStats> {
    auto plan = compile_batch_plan(request);
    if (!plan) return std::unexpected(std::move(plan.error()));
    BatchVisitState state = new_batch_visit_state(std::move(*plan));

    Result<ScanStats> walked;
    if (state.plan.row_plan.big_endian) {
      auto sink = batch_row_sink<true>(state, visitor, raw_observer);
      walked = scan_pages(request, sink);
    } else {
      auto sink = batch_row_sink<false>(state, visitor, raw_observer);
      walked = scan_pages(request, sink);
    }
    if (!walked) return walked;
    if (auto last = finish_last_batch(state, visitor); !last) {
      return std::unexpected(std::move(last.error()));
    }
    walked->decode_batches = state.batches;
    return walked;
  });
}

}  // namespace sas7bdat

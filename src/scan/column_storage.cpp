/*
 * Builds the columns of one batch. reset_column_builder clears a builder's arrays, keeping their
 * storage, and reserves room for its type. push_missing and widen_builder_to_f64 change the
 * builder's values as rows arrive. column_view and finish_batch then turn the finished arrays into
 * BatchColumn views that borrow them, so the arrays must outlive the views and stay unchanged
 * while the views are used. A builder's type picks which array holds its values, and size() and
 * column_view read that same array.
 */
#include "scan/column_storage.h"

#include <cassert>

namespace sas7bdat {
namespace {

template <typename T>
void reserve_rows(ColumnBuffer<T>& array, std::uint64_t rows) {
  // Caps the first reservation at kMaxReservedBytes of elements, for example 2097152 doubles. A
  // huge claimed capacity therefore allocates nothing extra up front, and the array still grows by
  // push_back.
  const std::uint64_t cap = kMaxReservedBytes / sizeof(T);
  array.reserve(static_cast<std::size_t>(std::min(rows, cap)));
}

}  // namespace

void ColumnArrays::clear() {
  i32.clear();
  i64.clear();
  f64.clear();
  offsets.clear();
  data.clear();
  validity.clear();
  has_validity = false;
}

std::size_t ColumnBuilder::size() const {
  // All of a staged builder's values are in f64, whatever its type.
  if (staged) return arrays.f64.size();
  switch (type) {
    case BatchColumnType::I32:
    case BatchColumnType::Date:
      return arrays.i32.size();
    case BatchColumnType::I64:
    case BatchColumnType::DateTime:
    case BatchColumnType::Time:
      return arrays.i64.size();
    case BatchColumnType::F64:
      return arrays.f64.size();
    case BatchColumnType::Utf8:
    case BatchColumnType::RawBytes:
      // Texts keep one more offset than rows; an offsets array that never got its leading 0 counts
      // as zero rows.
      return arrays.offsets.empty() ? 0 : arrays.offsets.size() - 1;
  }
  return 0;
}

void reset_column_builder(ColumnBuilder& builder, BatchColumnType type, std::uint64_t capacity,
                          std::uint32_t width, bool staged) {
  ColumnArrays& a = builder.arrays;
  // clear keeps every array's storage, so a recycled builder allocates only when a batch needs
  // more room than any batch before it.
  a.clear();
  builder.type = type;
  builder.staged = staged;
  builder.marked = false;
  if (staged) {
    reserve_rows(a.f64, capacity);
    return;
  }
  switch (type) {
    case BatchColumnType::I32:
    case BatchColumnType::Date:
      reserve_rows(a.i32, capacity);
      break;
    case BatchColumnType::I64:
    case BatchColumnType::DateTime:
    case BatchColumnType::Time:
      reserve_rows(a.i64, capacity);
      break;
    case BatchColumnType::F64:
      reserve_rows(a.f64, capacity);
      break;
    case BatchColumnType::Utf8:
    case BatchColumnType::RawBytes: {
      reserve_rows(a.offsets,
                   capacity < std::numeric_limits<std::uint64_t>::max() ? capacity + 1 : capacity);
      std::uint64_t data_bytes = 0;
      // The data room is capacity * width bytes, for example 1000 rows of width 100 give 100000.
      // On overflow it saturates, and reserve_rows then caps it.
      if (__builtin_mul_overflow(capacity, std::uint64_t{width}, &data_bytes)) {
        data_bytes = std::numeric_limits<std::uint64_t>::max();
      }
      reserve_rows(a.data, data_bytes);
      // The leading 0 lets end_text and push_whole_cells append only each row's end offset.
      a.offsets.push_back(0);
      break;
    }
  }
}

ColumnBuilder new_column_builder(BatchColumnType type, std::uint64_t capacity, std::uint32_t width,
                                 bool staged) {
  ColumnBuilder builder;
  reset_column_builder(builder, type, capacity, width, staged);
  return builder;
}

void widen_builder_to_f64(ColumnBuilder& builder) {
  // A staged builder already holds doubles in f64, so there is nothing to move.
  if (builder.staged) return;
  ColumnArrays& a = builder.arrays;
  switch (builder.type) {
    case BatchColumnType::I32:
    case BatchColumnType::Date:
      a.f64.clear();
      // Takes over the old array's capacity, so the widened column keeps its room for the batch.
      a.f64.reserve(a.i32.capacity());
      for (const std::int32_t v : a.i32) a.f64.push_back(static_cast<double>(v));
      a.i32.clear();
      break;
    case BatchColumnType::I64:
    case BatchColumnType::DateTime:
    case BatchColumnType::Time:
      a.f64.clear();
      a.f64.reserve(a.i64.capacity());
      for (const std::int64_t v : a.i64) a.f64.push_back(static_cast<double>(v));
      a.i64.clear();
      break;
    case BatchColumnType::F64:
    case BatchColumnType::Utf8:
    case BatchColumnType::RawBytes:
      return;
  }
  // Reached only from the integer and temporal cases; the others return above.
  builder.type = BatchColumnType::F64;
}

void push_missing(ColumnBuilder& builder) {
  assert(!builder.staged && "staged builders are written by the staged loop");
  ColumnArrays& a = builder.arrays;
  switch (builder.type) {
    case BatchColumnType::I32:
    case BatchColumnType::Date:
      detail::push_absent(a, a.i32);
      break;
    case BatchColumnType::I64:
    case BatchColumnType::DateTime:
    case BatchColumnType::Time:
      detail::push_absent(a, a.i64);
      break;
    case BatchColumnType::F64:
      detail::push_absent(a, a.f64);
      break;
    case BatchColumnType::Utf8:
    case BatchColumnType::RawBytes:
      if (!a.has_validity) {
        // The first missing text gives each earlier row a validity 1. After 3 texts, for example,
        // validity becomes 1,1,1 before this row's 0.
        a.validity.assign(a.offsets.empty() ? 0 : a.offsets.size() - 1, 1);
        a.has_validity = true;
      }
      if (a.offsets.empty()) a.offsets.push_back(0);
      // Repeating the last offset makes this row's text empty.
      a.offsets.push_back(a.offsets.back());
      a.validity.push_back(0);
      break;
  }
}

BatchColumn column_view(BatchColumnType type, const ColumnArrays& a) {
  BatchColumn v;
  v.type = type;
  switch (type) {
    case BatchColumnType::I32:
    case BatchColumnType::Date:
      v.i32 = a.i32;
      v.num_rows = a.i32.size();
      break;
    case BatchColumnType::I64:
    case BatchColumnType::DateTime:
    case BatchColumnType::Time:
      v.i64 = a.i64;
      v.num_rows = a.i64.size();
      break;
    case BatchColumnType::F64:
      v.f64 = a.f64;
      v.num_rows = a.f64.size();
      break;
    case BatchColumnType::Utf8:
    case BatchColumnType::RawBytes:
      v.offsets = a.offsets;
      v.data = a.data;
      v.num_rows = a.offsets.empty() ? 0 : a.offsets.size() - 1;
      break;
  }
  // Without any missing value, the view's validity is left as default-constructed.
  if (a.has_validity) v.validity = std::span<const std::uint8_t>(a.validity);
  return v;
}

void finish_batch(std::span<const FinishedColumn> columns, std::vector<BatchColumn>& views) {
  views.clear();
  views.reserve(columns.size());
  // Each view borrows its FinishedColumn's arrays, so the columns must outlive the views.
  for (const FinishedColumn& f : columns) views.push_back(column_view(f.type, f.arrays));
}

}  // namespace sas7bdat

// Column storage of batches: the growable arrays behind a column, the per-column builder that
// collects one batch's values (with its validity, its widening to f64 and its text offsets), and
// the finished columns with the borrowed views a batch visitor gets. Nothing here reads a file;
// the cell-decoding path (cell_decode.h) appends through batch_rows.h.
#pragma once

#include <sas7bdat/batch.h>
#include <sas7bdat/values.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "scan/numeric.h"

namespace sas7bdat {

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
  ColumnBuffer<double> f64;             // "f64"; a staged builder's stored patterns
  ColumnBuffer<std::uint32_t> offsets;  // "utf8", "raw-bytes": one entry more than rows
  ColumnBuffer<std::uint8_t> data;      // "utf8", "raw-bytes"
  ColumnBuffer<std::uint8_t> validity;  // 1 present, 0 missing; meaningful when has_validity
  bool has_validity = false;

  // Empties every array and drops the validity, keeping the storage.
  void clear();
};

// Collects one batch of one column. Every builder but a staged one records missing values as 0
// with a validity byte 0; the validity array comes into being with the first missing value. A
// staged builder holds numbers as the doubles of their stored patterns in arrays.f64 (a
// missing value is a NaN); their typed form and missing values are found when the batch is finished
// (staged_numbers.h). Within a batch visit the staged arrays are sized for the batch and written
// by row index, so their size is their room, not their row count.
struct ColumnBuilder {
  // The type of the values held; for a staged builder, the type its numbers finish as when every
  // value of the batch allows it ("f64" otherwise). A builder widened to "f64" stays so until
  // the batch is finished.
  BatchColumnType type = BatchColumnType::F64;
  bool staged = false;
  // A staged "f64" builder whose missing values were cleared to 0.0 and their validity bytes
  // written as they were copied (has_validity tells whether one was missing).
  bool marked = false;
  ColumnArrays arrays;

  // Rows appended so far (not meaningful for a staged builder inside a visit).
  [[nodiscard]] std::size_t size() const;
};

// Makes `builder` an empty builder of the given shape with room for `capacity` rows, keeping
// whatever storage it has: staged, or of the type; text and bytes types also get their first
// offset 0 and room for capacity * width data bytes. Reservations are capped (the data of a
// batch is bounded by what its rows really hold, not by a file's claims); builders grow as rows
// arrive.
void reset_column_builder(ColumnBuilder& builder, BatchColumnType type, std::uint64_t capacity,
                          std::uint32_t width, bool staged);
[[nodiscard]] ColumnBuilder new_column_builder(BatchColumnType type, std::uint64_t capacity,
                                               std::uint32_t width, bool staged);

// The first reservation of any one array of a builder.
inline constexpr std::uint64_t kMaxReservedBytes = std::uint64_t{16} << 20;

namespace detail {

template <typename T>
[[gnu::always_inline]] inline void push_present(ColumnArrays& a, ColumnBuffer<T>& values, T value) {
  values.push_back(value);
  if (a.has_validity) a.validity.push_back(1);
}

// The validity array comes into being with the first missing value: one 1 per earlier value.
template <typename T>
[[gnu::noinline]] void push_absent(ColumnArrays& a, ColumnBuffer<T>& values) {
  if (!a.has_validity) {
    a.validity.assign(values.size(), 1);
    a.has_validity = true;
  }
  values.push_back(T{});
  a.validity.push_back(0);
}

[[nodiscard]] constexpr bool holds_i32(BatchColumnType type) {
  return type == BatchColumnType::I32 || type == BatchColumnType::Date;
}

}  // namespace detail

// I32, I64, Date, DateTime and Time become F64 holding their values as doubles (missing values'
// stored 0 as 0.0), validity unchanged. Other types stay as they are.
void widen_builder_to_f64(ColumnBuilder& builder);

// Appends a missing value to a builder that is not staged: 0 (an empty entry for texts and
// bytes) with validity 0.
void push_missing(ColumnBuilder& builder);

// Appends a number that classify_number or classify_temporal gave for the stored `bits`, to a
// numeric builder that is not staged: Null as missing; an integer, day or second count into
// I32 and Date when it fits i32, into I64, DateTime and Time as it is; anything else (a Float64,
// a count too large for i32) widens the builder to F64 and is appended as the stored double. F64
// takes every value as its stored double.
[[gnu::always_inline]] inline void push_number(ColumnBuilder& builder, ValueRef value,
                                               std::uint64_t bits) {
  ColumnArrays& a = builder.arrays;
  std::int64_t count = 0;
  switch (value.kind()) {
    case ValueRef::Kind::Null:
      push_missing(builder);
      return;
    case ValueRef::Kind::Int32:
      count = value.as_int32();
      break;
    case ValueRef::Kind::Int64:
      count = value.as_int64();
      break;
    case ValueRef::Kind::Date:
      count = value.as_date().days_since_sas_epoch;
      break;
    case ValueRef::Kind::DateTime:
      count = value.as_date_time().seconds_since_sas_epoch;
      break;
    case ValueRef::Kind::Time:
      count = value.as_time().seconds_since_midnight;
      break;
    default:  // Float64
      if (builder.type != BatchColumnType::F64) [[unlikely]] {
        widen_builder_to_f64(builder);
      }
      detail::push_present(a, a.f64, std::bit_cast<double>(bits));
      return;
  }
  if (detail::holds_i32(builder.type)) {
    if (fits_i32(count)) [[likely]] {
      detail::push_present(a, a.i32, static_cast<std::int32_t>(count));
      return;
    }
    widen_builder_to_f64(builder);
  } else if (builder.type != BatchColumnType::F64) {
    detail::push_present(a, a.i64, count);
    return;
  }
  detail::push_present(a, a.f64, std::bit_cast<double>(bits));
}

// Appends a number kept as its stored bits to an F64 builder: a NaN as missing.
[[gnu::always_inline]] inline void push_float_bits(ColumnBuilder& builder, std::uint64_t bits) {
  ColumnArrays& a = builder.arrays;
  if (is_missing_bits(bits)) {
    detail::push_absent(a, a.f64);
  } else {
    detail::push_present(a, a.f64, std::bit_cast<double>(bits));
  }
}

// Ends the text just written to a text or bytes column's data: its offset and validity. False,
// with the text's bytes left in the data, when the data passes 4294967295 bytes.
[[nodiscard]] [[gnu::always_inline]] inline bool end_text(ColumnArrays& a) {
  if (a.data.size() > std::numeric_limits<std::uint32_t>::max()) [[unlikely]] {
    return false;
  }
  if (a.offsets.empty()) a.offsets.push_back(0);
  a.offsets.push_back(static_cast<std::uint32_t>(a.data.size()));
  if (a.has_validity) a.validity.push_back(1);
  return true;
}

// Appends a text or bytes value to a Utf8 or RawBytes builder. False as end_text.
[[nodiscard]] [[gnu::always_inline]] inline bool push_text(ColumnBuilder& builder,
                                                           std::span<const std::uint8_t> bytes) {
  ColumnArrays& a = builder.arrays;
  a.data.append(bytes.data(), bytes.size());
  return end_text(a);
}

// Cells up to this wide are copied whole, a word at a time, and only their text counted.
inline constexpr std::uint32_t kWholeCellCopy = 64;

// Copies a whole cell of 8 to kWholeCellCopy bytes in 16-byte (below 16 bytes, 8-byte) pieces,
// as many for every row of the column, with no call.
[[gnu::always_inline]] inline void copy_narrow_cell(std::uint8_t* out, const std::uint8_t* cell,
                                                    std::uint32_t width) {
  if (width >= 16) {
    for (std::uint32_t k = 0; k + 16 <= width; k += 16) std::memcpy(out + k, cell + k, 16);
    std::memcpy(out + width - 16, cell + width - 16, 16);
  } else {
    std::memcpy(out, cell, 8);
    std::memcpy(out + width - 8, cell + width - 8, 8);
  }
}

// copy_narrow_cell with the count of whole 16-byte pieces fixed: `Pieces` is width / 16, so
// that the copy is unrolled.
template <int Pieces>
[[gnu::always_inline]] inline void copy_cell_pieces(std::uint8_t* out, const std::uint8_t* cell,
                                                    std::uint32_t width) {
  if constexpr (Pieces == 0) {
    std::memcpy(out, cell, 8);
    std::memcpy(out + width - 8, cell + width - 8, 8);
  } else {
    for (int k = 0; k < Pieces; ++k) std::memcpy(out + 16 * k, cell + 16 * k, 16);
    std::memcpy(out + width - 16, cell + width - 16, 16);
  }
}

// push_text of the first `text.size()` bytes of a cell of `width` bytes, all of which may be
// read (`text` starts the cell). A narrow cell is copied whole (copy_narrow_cell) and only its
// text is counted.
[[nodiscard]] [[gnu::always_inline]] inline bool push_cell_text(ColumnBuilder& builder,
                                                                std::span<const std::uint8_t> text,
                                                                std::uint32_t width) {
  if (width < 8 || width > kWholeCellCopy) return push_text(builder, text);
  ColumnArrays& a = builder.arrays;
  copy_narrow_cell(a.data.room_for(width), text.data(), width);
  a.data.commit(text.size());
  return end_text(a);
}

// push_text of `count` whole cells of `width` bytes, the first at `cell` and each `stride` bytes
// after the one before, to a text or bytes column without validity: the data grows by the cells
// and the offsets by one step of `width` each, with no test per cell. False, with nothing
// appended, when the column has validity or the data would pass 4294967295 bytes.
[[nodiscard]] inline bool push_whole_cells(ColumnArrays& a, const std::uint8_t* cell,
                                           std::size_t stride, std::uint32_t width,
                                           std::size_t count) {
  const std::size_t base = a.data.size();
  const std::size_t bytes = std::size_t{width} * count;
  if (a.has_validity || a.offsets.empty() ||
      bytes > std::numeric_limits<std::uint32_t>::max() -
                  std::min<std::size_t>(base, std::numeric_limits<std::uint32_t>::max())) {
    return false;
  }
  std::uint8_t* out = a.data.room_for(bytes);
  std::uint32_t* offsets = a.offsets.room_for(count);
  auto copy_cells = [&](auto copy) {
    auto end = static_cast<std::uint32_t>(base);
    for (std::size_t k = 0; k < count; ++k) {
      copy(out + k * width, cell + k * stride);
      end += width;
      offsets[k] = end;
    }
  };
  auto copy_pieces = [&]<int Pieces>() {
    copy_cells(
        [width](std::uint8_t* o, const std::uint8_t* c) { copy_cell_pieces<Pieces>(o, c, width); });
  };
  if (width >= 8 && width <= kWholeCellCopy) {
    switch (width / 16) {
      case 0:
        copy_pieces.template operator()<0>();
        break;
      case 1:
        copy_pieces.template operator()<1>();
        break;
      case 2:
        copy_pieces.template operator()<2>();
        break;
      case 3:
        copy_pieces.template operator()<3>();
        break;
      default:
        copy_pieces.template operator()<4>();
        break;
    }
  } else {
    // A column of width 0 may have no data array at all.
    copy_cells([width](std::uint8_t* o, const std::uint8_t* c) {
      if (width != 0) std::memcpy(o, c, width);
    });
  }
  a.data.commit(bytes);
  a.offsets.commit(count);
  return true;
}

// A builder turned into the arrays of its type.
struct FinishedColumn {
  BatchColumnType type = BatchColumnType::F64;
  ColumnArrays arrays;
};

// The view of a column's arrays finished as `type`. Nothing is copied.
[[nodiscard]] BatchColumn column_view(BatchColumnType type, const ColumnArrays& arrays);

// One view per finished column, in order, into `views` (storage reused). Nothing is copied.
void finish_batch(std::span<const FinishedColumn> columns, std::vector<BatchColumn>& views);

}  // namespace sas7bdat

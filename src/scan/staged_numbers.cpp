#include "scan/staged_numbers.h"

#include <bit>
#include <cstdint>
#include <span>

#include "scan/numeric.h"

namespace sas7bdat {
namespace {

// 1 for a present value, 0 for a NaN, without a branch: the masked pattern plus the mantissa
// mask reaches the sign bit exactly when it lies above the infinity pattern.
[[gnu::always_inline]] inline std::uint8_t present_bit(std::uint64_t bits) {
  return static_cast<std::uint8_t>(
      (((bits & 0x7FFFFFFFFFFFFFFFULL) + 0x000FFFFFFFFFFFFFULL) >> 63) ^ 1);
}

// The passes below each make one pass over a staged column: the values of the finished type and
// a validity byte per value; the validity is kept only when some value was missing.

// Doubles, 0.0 where a value is missing; true when one was.
bool staged_to_f64(std::span<const std::uint64_t> bits, ColumnBuffer<double>& out,
                   ColumnBuffer<std::uint8_t>& validity) {
  const std::size_t n = bits.size();
  out.resize_for_overwrite(n);
  validity.resize_for_overwrite(n);
  double* values = out.data();
  std::uint8_t* valid = validity.data();
  std::uint8_t all = 1;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t p = present_bit(bits[i]);
    valid[i] = p;
    all &= p;
    values[i] = std::bit_cast<double>(bits[i] & (std::uint64_t{0} - p));
  }
  return all == 0;
}

// Integral values (of i32 when T is), missing ones as 0, or false at the first present value
// that is not one. `missing` tells whether a value was missing.
template <typename T>
bool staged_to_integers(std::span<const std::uint64_t> bits, ColumnBuffer<T>& out,
                        ColumnBuffer<std::uint8_t>& validity, bool& missing) {
  const std::size_t n = bits.size();
  out.resize_for_overwrite(n);
  validity.resize_for_overwrite(n);
  T* values = out.data();
  std::uint8_t* valid = validity.data();
  std::uint8_t all = 1;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t p = present_bit(bits[i]);
    valid[i] = p;
    all &= p;
    if (p == 0) {
      values[i] = 0;
      continue;
    }
    const TruncatedValue t = truncate_value(std::bit_cast<double>(bits[i]));
    if (!t.integral) return false;
    if constexpr (sizeof(T) == 4) {
      if (!fits_i32(t.value)) return false;
    }
    values[i] = static_cast<T>(t.value);
  }
  missing = all == 0;
  return true;
}

}  // namespace

BatchColumnType finish_staged_column(ColumnBuilder& builder) {
  ColumnArrays& a = builder.arrays;
  const std::span<const std::uint64_t> bits = a.bits;
  bool missing = false;
  BatchColumnType type = BatchColumnType::F64;
  switch (builder.type) {
    case BatchColumnType::I64:
    case BatchColumnType::DateTime:
    case BatchColumnType::Time:
      if (staged_to_integers(bits, a.i64, a.validity, missing)) type = builder.type;
      break;
    case BatchColumnType::Date:
      if (staged_to_integers(bits, a.i32, a.validity, missing)) type = builder.type;
      break;
    case BatchColumnType::I32:
    case BatchColumnType::F64:
    case BatchColumnType::Utf8:
    case BatchColumnType::RawBytes:
      break;
  }
  // A failed narrowing leaves a partial array behind; only the finished type's array may hold
  // values.
  if (type != BatchColumnType::I64 && type != BatchColumnType::DateTime &&
      type != BatchColumnType::Time) {
    a.i64.clear();
  }
  if (type != BatchColumnType::Date) a.i32.clear();
  if (type == BatchColumnType::F64) missing = staged_to_f64(bits, a.f64, a.validity);
  a.has_validity = missing;
  if (!missing) a.validity.clear();
  a.bits.clear();
  return type;
}

}  // namespace sas7bdat

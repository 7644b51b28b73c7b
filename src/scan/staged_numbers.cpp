#include "scan/staged_numbers.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

#include "scan/numeric.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sas7bdat {
namespace {

// Where the first NaN is, to within eight values (a start from which every NaN lies ahead);
// the size when there is none. Read-only.
std::size_t missing_from(std::span<const double> values) {
  const std::size_t n = values.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  // A NaN is the one value unordered with itself; eight values a step.
  for (; i + 8 <= n; i += 8) {
    const __m128d a = _mm_loadu_pd(values.data() + i);
    const __m128d b = _mm_loadu_pd(values.data() + i + 2);
    const __m128d c = _mm_loadu_pd(values.data() + i + 4);
    const __m128d d = _mm_loadu_pd(values.data() + i + 6);
    const __m128d nan = _mm_or_pd(_mm_or_pd(_mm_cmpunord_pd(a, a), _mm_cmpunord_pd(b, b)),
                                  _mm_or_pd(_mm_cmpunord_pd(c, c), _mm_cmpunord_pd(d, d)));
    if (_mm_movemask_pd(nan) != 0) return i;
  }
#endif
  for (; i < n; ++i) {
    if (present_bit(std::bit_cast<std::uint64_t>(values[i])) == 0) return i;
  }
  return n;
}

// The doubles of a staged column in place, 0.0 where a value is missing, with a validity byte
// per value; false, with nothing written, when no value is missing.
bool clear_missing_f64(ColumnBuffer<double>& out, ColumnBuffer<std::uint8_t>& validity) {
  const std::size_t n = out.size();
  std::size_t i = missing_from(out);
  if (i == n) return false;
  validity.resize_for_overwrite(n);
  double* values = out.data();
  std::uint8_t* valid = validity.data();
  std::memset(valid, 1, i);
#if defined(__SSE2__)
  // Four values a step: a NaN's lanes are cleared to 0.0 and its validity bytes set to 0, the
  // four bytes stored as one word.
  for (; i + 4 <= n; i += 4) {
    store_marked_quad(_mm_loadu_pd(values + i), _mm_loadu_pd(values + i + 2), values + i,
                      valid + i);
  }
#endif
  for (; i < n; ++i) {
    store_marked(std::bit_cast<std::uint64_t>(values[i]), values + i, valid + i);
  }
  return true;
}

// Integral values (of i32 when T is), missing ones as 0, or false at the first present value
// that is not one. `missing` tells whether a value was missing.
template <typename T>
bool staged_to_integers(std::span<const double> staged, ColumnBuffer<T>& out,
                        ColumnBuffer<std::uint8_t>& validity, bool& missing) {
  const std::size_t n = staged.size();
  out.resize_for_overwrite(n);
  validity.resize_for_overwrite(n);
  T* values = out.data();
  std::uint8_t* valid = validity.data();
  std::uint8_t all = 1;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t p = present_bit(std::bit_cast<std::uint64_t>(staged[i]));
    valid[i] = p;
    all &= p;
    if (p == 0) {
      values[i] = 0;
      continue;
    }
    const TruncatedValue t = truncate_value(staged[i]);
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

BatchColumnType finish_marked_column(ColumnBuilder& builder) {
  ColumnArrays& a = builder.arrays;
  a.i64.clear();
  a.i32.clear();
  if (a.has_validity) {
    a.validity.resize_for_overwrite(a.f64.size());
  } else {
    a.validity.clear();
  }
  return BatchColumnType::F64;
}

BatchColumnType finish_staged_column(ColumnBuilder& builder) {
  ColumnArrays& a = builder.arrays;
  const std::span<const double> staged = a.f64;
  bool missing = false;
  BatchColumnType type = BatchColumnType::F64;
  switch (builder.type) {
    case BatchColumnType::I64:
    case BatchColumnType::DateTime:
    case BatchColumnType::Time:
      if (staged_to_integers(staged, a.i64, a.validity, missing)) type = builder.type;
      break;
    case BatchColumnType::Date:
      if (staged_to_integers(staged, a.i32, a.validity, missing)) type = builder.type;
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
  if (type == BatchColumnType::F64) {
    missing = clear_missing_f64(a.f64, a.validity);
  } else {
    a.f64.clear();
  }
  a.has_validity = missing;
  if (!missing) a.validity.clear();
  return type;
}

}  // namespace sas7bdat

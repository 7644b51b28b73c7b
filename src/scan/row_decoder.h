// The decoding state of one row visit behind a narrow interface: the visit's compiled row plan,
// its pool of owned texts and its row of values, made once per visit and used for every row.
// The row visit (scan/row_visit.h) inlines its walk and visitor around this; the decoding itself
// is compiled once in the library (row_decode.cpp).
#pragma once

#include <sas7bdat/request.h>
#include <sas7bdat/values.h>

#include <cstdint>
#include <memory>
#include <span>

#include "error.h"

namespace sas7bdat {

class RowDecoder {
 public:
  // The request's plan for row values (compile_row_plan), with an empty pool.
  [[nodiscard]] static Result<RowDecoder> compile(const ScanRequest& request);

  RowDecoder(RowDecoder&&) noexcept;
  RowDecoder& operator=(RowDecoder&&) noexcept;
  ~RowDecoder();

  // The data set's byte order, which the caller fixes once per visit as decode's parameter.
  [[nodiscard]] bool big_endian() const;

  // Whether the plan holds numbers alone and takes quads, which the caller asks once per visit
  // to pick one of the two below for every row.
  [[nodiscard]] bool quad_numbers_alone() const;

  // decode_row of one row with the data set's byte order: the row's values, valid until the
  // next call, or the row's error. decode_quad_numbers takes plans of quad_numbers_alone, whose
  // rows then keep a frame a fraction of the texts', compiled for AVX2 with the quads' loop in
  // place; decode_cells any plan.
  template <bool BigEndian>
  [[nodiscard]] Result<std::span<const ValueRef>> decode_cells(std::span<const std::uint8_t> row);
#if defined(__x86_64__)
  template <bool BigEndian>
  [[nodiscard, gnu::target("avx2")]] Result<std::span<const ValueRef>> decode_quad_numbers(
      std::span<const std::uint8_t> row);
#endif

 private:
  struct State;
  explicit RowDecoder(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

#if defined(__x86_64__)
extern template Result<std::span<const ValueRef>> RowDecoder::decode_quad_numbers<false>(
    std::span<const std::uint8_t>);
extern template Result<std::span<const ValueRef>> RowDecoder::decode_quad_numbers<true>(
    std::span<const std::uint8_t>);
#endif
extern template Result<std::span<const ValueRef>> RowDecoder::decode_cells<false>(
    std::span<const std::uint8_t>);
extern template Result<std::span<const ValueRef>> RowDecoder::decode_cells<true>(
    std::span<const std::uint8_t>);

}  // namespace sas7bdat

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

  // decode_row of one row with the data set's byte order: the row's values, valid until the
  // next call, or the row's error.
  template <bool BigEndian>
  [[nodiscard]] Result<std::span<const ValueRef>> decode(std::span<const std::uint8_t> row);

 private:
  struct State;
  explicit RowDecoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

extern template Result<std::span<const ValueRef>> RowDecoder::decode<false>(
    std::span<const std::uint8_t>);
extern template Result<std::span<const ValueRef>> RowDecoder::decode<true>(
    std::span<const std::uint8_t>);

}  // namespace sas7bdat

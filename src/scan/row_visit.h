// The decoded row visit: visit_rows hands every emitted row of a scan to a row visitor as one
// ValueRef per planned column. The walk (scan/page_walk.h) is inlined with the visitor, so that a
// row costs one call, the decoding, which is compiled once in the library (RowDecoder). The
// public visit_rows (sas7bdat/visit.h) is this one over a RowVisitor.
#pragma once

#include <sas7bdat/request.h>
#include <sas7bdat/values.h>
#include <sas7bdat/visit.h>

#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

#include "error.h"
#include "scan/page_walk.h"
#include "scan/row_decoder.h"

namespace sas7bdat {

// A row visitor is given the row's values, one per planned column in plan order (optionally
// preceded by the row index), valid for the one call. It answers a VisitFlow or a
// Result<VisitFlow>; an error ends the visit with that error.
template <typename V>
concept RowVisitorFor = std::is_invocable_v<V&, std::span<const ValueRef>> ||
    std::is_invocable_v<V&, std::uint64_t, std::span<const ValueRef>>;

inline constexpr const char* kVisitRowsRawMode =
    "visit_rows does not support DecodeMode::Raw; use visit_raw_rows instead";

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

// The walk of a row visit with the byte order fixed. Its row sink: the raw observer sees the
// row, the row is decoded, and its values go to the visitor, whose answer is the sink's. The
// decoding function is picked once for the visit, so a row calls it with no test of its own.
template <bool BigEndian, typename Visitor>
[[nodiscard]] Result<ScanStats> walk_decoded_rows(
    const ScanRequest& request, RowDecoder& decoder, Visitor& visitor,
    const std::optional<RawRowVisitor>& raw_observer) {
  auto walk = [&](auto decode) {
    auto decoded_row_sink = [&](std::uint64_t row_index,
                                std::span<const std::uint8_t> row) -> Result<VisitFlow> {
      if (raw_observer) (*raw_observer)(row_index, row);
      auto values = decode(row);
      if (!values) return std::unexpected(std::move(values.error()));
      return call_row_visitor(visitor, row_index, *values);
    };
    return scan_pages(request, decoded_row_sink);
  };
#if defined(__x86_64__)
  if (decoder.quad_numbers_alone()) {
    return walk([&](std::span<const std::uint8_t> row) {
      return decoder.decode_quad_numbers<BigEndian>(row);
    });
  }
#endif
  return walk(
      [&](std::span<const std::uint8_t> row) { return decoder.decode_cells<BigEndian>(row); });
}

}  // namespace detail

// Decodes every emitted row of the request's scan and hands its values to `visitor`. A Raw
// decode mode is refused before anything is opened ("visit_rows does not support
// DecodeMode::Raw; use visit_raw_rows instead"), and so is a numeric column wider than 8 bytes.
// The raw observer, when given, sees each emitted row's bytes before it is decoded. Returns the
// walk's counters; a row whose decode fails ends the visit with that error and does not count as
// emitted. The plan and the pool of owned texts live for the visit; the pool's storage is
// reused from row to row.
template <typename Visitor>
requires RowVisitorFor<Visitor>
[[nodiscard]] Result<ScanStats> visit_rows(const ScanRequest& request, Visitor&& visitor,
                                           std::optional<RawRowVisitor> raw_observer = {}) {
  if (request.decode_mode == DecodeMode::Raw) {
    return std::unexpected(ReaderError::unsupported(kVisitRowsRawMode));
  }
  return with_allocation_failures_as_errors([&]() -> Result<ScanStats> {
    auto decoder = RowDecoder::compile(request);
    if (!decoder) return std::unexpected(std::move(decoder.error()));
    return decoder->big_endian()
               ? detail::walk_decoded_rows<true>(request, *decoder, visitor, raw_observer)
               : detail::walk_decoded_rows<false>(request, *decoder, visitor, raw_observer);
  });
}

}  // namespace sas7bdat

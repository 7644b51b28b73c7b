// The decoded row visit: visit_rows hands every emitted row of a scan to a row visitor as one
// ValueRef per planned column. The decoding itself is compiled once in the library; the visitor
// is called through a function reference, once per row.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

#include "error.h"
#include "scan/request.h"
#include "values.h"

namespace sas7bdat {

// A type-erased row visitor, for callers that keep one compiled visit.
using RowVisitor = FunctionRef<Result<VisitFlow>(std::span<const ValueRef>)>;

// A row visitor is given the row's values, one per planned column in plan order (optionally
// preceded by the row index), valid for the one call. It answers a VisitFlow or a
// Result<VisitFlow>; an error ends the visit with that error.
template <typename V>
concept RowVisitorFor = std::is_invocable_v<V&, std::span<const ValueRef>> ||
    std::is_invocable_v<V&, std::uint64_t, std::span<const ValueRef>>;

namespace detail {

using IndexedRowVisitor = FunctionRef<Result<VisitFlow>(std::uint64_t, std::span<const ValueRef>)>;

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

[[nodiscard]] Result<ScanStats> visit_decoded_rows(const ScanRequest& request,
                                                   IndexedRowVisitor visitor,
                                                   std::optional<RawRowVisitor> raw_observer);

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
  auto call = [&visitor](std::uint64_t row_index,
                         std::span<const ValueRef> values) -> Result<VisitFlow> {
    return detail::call_row_visitor(visitor, row_index, values);
  };
  return detail::visit_decoded_rows(request, detail::IndexedRowVisitor(call), raw_observer);
}

}  // namespace sas7bdat

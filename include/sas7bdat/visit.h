// The row visits: visit_raw_rows hands every emitted row of a scan to a visitor as its bytes,
// visit_rows as one decoded value per planned column. Both are compiled in the library: a row
// costs one call of the visitor through its FunctionRef, and nothing of the walk or the decoding
// is compiled into the caller. The batch visit is in sas7bdat/batch.h.
#pragma once

#include <sas7bdat/error.h>
#include <sas7bdat/request.h>
#include <sas7bdat/values.h>

#include <cstdint>
#include <optional>
#include <span>

namespace sas7bdat {

// A row visitor: given the row's values, one per planned column in plan order, valid for the
// one call. It answers a VisitFlow or a Result<VisitFlow>; an error ends the visit with that
// error.
using RowVisitor = FunctionRef<Result<VisitFlow>(std::span<const ValueRef>)>;

// Hands every emitted row's (index, bytes) to `visitor`, which cannot stop the walk. No row
// plan is compiled and decode_mode is ignored.
[[nodiscard]] Result<ScanStats> visit_raw_rows(const ScanRequest& request, RawRowVisitor visitor);
// The same walk with the rows handed to no one, at no cost per row beyond the walk's own: the
// counters of the visit, for callers that want those or the cost of reading alone.
[[nodiscard]] Result<ScanStats> visit_raw_rows(const ScanRequest& request);

// Decodes every emitted row of the request's scan and hands its values to `visitor`. A Raw
// decode mode is refused before anything is opened ("visit_rows does not support
// DecodeMode::Raw; use visit_raw_rows instead"), and so is a numeric column wider than 8 bytes.
// The raw observer, when given, sees each emitted row's bytes before it is decoded. Returns the
// walk's counters; a row whose decode fails ends the visit with that error and does not count as
// emitted.
[[nodiscard]] Result<ScanStats> visit_rows(const ScanRequest& request, RowVisitor visitor,
                                           std::optional<RawRowVisitor> raw_observer = {});
// visit_rows with the values handed to no one: a check that every emitted row decodes, at the
// cost of the decoding alone, with visit_rows' counters and errors.
[[nodiscard]] Result<ScanStats> decode_rows(const ScanRequest& request,
                                            std::optional<RawRowVisitor> raw_observer = {});

}  // namespace sas7bdat

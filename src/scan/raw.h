// The raw-row visit: every emitted row's index and bytes, undecoded, to a visitor. The request
// types every visit shares are in sas7bdat/request.h; the walk under this visit is the page walk
// of scan/page_walk.h, inlined with the visitor so that a row costs no call of its own. The
// public visit_raw_rows (sas7bdat/visit.h) is this one over a RawRowVisitor.
#pragma once

#include <sas7bdat/request.h>

#include <cstdint>
#include <span>
#include <type_traits>

#include "scan/page_walk.h"

namespace sas7bdat {

// Hands every emitted row's (index, bytes) to `visitor`, which cannot stop the walk. No row
// plan is compiled and decode_mode is ignored.
template <typename Visitor>
requires std::is_invocable_v<Visitor&, std::uint64_t, std::span<const std::uint8_t>>
[[nodiscard]] Result<ScanStats> visit_raw_rows(const ScanRequest& request, Visitor&& visitor) {
  auto sink = [&visitor](std::uint64_t row_index,
                         std::span<const std::uint8_t> row) -> Result<VisitFlow> {
    visitor(row_index, row);
    return VisitFlow::Continue;
  };
  return with_allocation_failures_as_errors([&] { return scan_pages(request, sink); });
}

}  // namespace sas7bdat

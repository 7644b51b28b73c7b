#include <sas7bdat/visit.h>

#include <cstdint>
#include <span>
#include <utility>

#include "scan/raw.h"
#include "scan/row_visit.h"

namespace sas7bdat {

// The explicit template arguments pick the inlined visits of scan/raw.h and scan/row_visit.h,
// compiled here once for the type-erased visitors.
Result<ScanStats> visit_raw_rows(const ScanRequest& request, RawRowVisitor visitor) {
  return visit_raw_rows<RawRowVisitor&>(request, visitor);
}

// Below, a lambda is an exact match for the inlined visit, which the overload resolution
// prefers: the walk and the visitor are compiled together, with no call per row.
Result<ScanStats> visit_raw_rows(const ScanRequest& request) {
  return visit_raw_rows(request, [](std::uint64_t, std::span<const std::uint8_t>) {});
}

Result<ScanStats> visit_rows(const ScanRequest& request, RowVisitor visitor,
                             std::optional<RawRowVisitor> raw_observer) {
  return visit_rows<RowVisitor&>(request, visitor, std::move(raw_observer));
}

Result<ScanStats> decode_rows(const ScanRequest& request,
                              std::optional<RawRowVisitor> raw_observer) {
  return visit_rows(
      request, [](std::span<const ValueRef>) { return VisitFlow::Continue; },
      std::move(raw_observer));
}

}  // namespace sas7bdat

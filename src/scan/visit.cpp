#include <sas7bdat/visit.h>

#include <utility>

#include "scan/raw.h"
#include "scan/row_visit.h"

namespace sas7bdat {

// The explicit template arguments pick the inlined visits of scan/raw.h and scan/row_visit.h,
// compiled here once for the type-erased visitors.
Result<ScanStats> visit_raw_rows(const ScanRequest& request, RawRowVisitor visitor) {
  return visit_raw_rows<RawRowVisitor&>(request, visitor);
}

Result<ScanStats> visit_rows(const ScanRequest& request, RowVisitor visitor,
                             std::optional<RawRowVisitor> raw_observer) {
  return visit_rows<RowVisitor&>(request, visitor, std::move(raw_observer));
}

}  // namespace sas7bdat

#include "projection.h"

namespace sas7bdat {

std::optional<ProjectedColumn> next_projected_column(ProjectedColumnCursor& cursor) {
  (void)cursor;
  return std::nullopt;
}

Result<Projection> build_projection(std::vector<ColumnSelector> selectors, const Dataset& dataset) {
  (void)selectors;
  (void)dataset;
  return std::unexpected(ReaderError::projection("not built yet"));
}

}  // namespace sas7bdat

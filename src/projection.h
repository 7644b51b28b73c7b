// The projection builder's walk, which turns selected column indices into projected columns.
#pragma once

#include <sas7bdat/projection.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace sas7bdat {

// Walks selected column indices, turning each into a ProjectedColumn. The sequence ends at the
// last index or at the first column whose end does not fit in 32 bits; that error is kept.
struct ProjectedColumnCursor {
  ProjectedColumnCursor(std::span<const ColumnInfo> all_columns,
                        std::span<const std::uint64_t> selected_indices)
      : columns(all_columns), selected(selected_indices) {}

  std::span<const ColumnInfo> columns;
  std::span<const std::uint64_t> selected;  // every index is below columns.size()
  std::size_t position = 0;
  std::optional<ReaderError> error;
};

[[nodiscard]] std::optional<ProjectedColumn> next_projected_column(ProjectedColumnCursor& cursor);

}  // namespace sas7bdat

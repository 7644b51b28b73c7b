/*
 * Turns column selectors into a projection: names, indices and All pick positions in the parsed
 * columns, Exclude names are removed afterwards, and a cursor then walks the chosen positions to
 * work out each column's byte end. The result shares three vectors through shared pointers: the
 * projected columns with the largest end, name and position pairs, and names, all in selection
 * order.
 */
#include "projection.h"

#include <algorithm>
#include <string_view>

namespace sas7bdat {

// Returns nothing both when the selection is used up and when a column failed, so callers must
// check cursor.error to tell the two apart. On failure the position is not advanced.
std::optional<ProjectedColumn> next_projected_column(ProjectedColumnCursor& cursor) {
  if (cursor.error || cursor.position >= cursor.selected.size()) return std::nullopt;
  const std::uint64_t index = cursor.selected[cursor.position];
  const ColumnInfo& column = cursor.columns[index];
  std::uint32_t end = 0;
  // For example, offset 0xFFFFFFF0 with width 0x20 wraps past u32, so the column is rejected
  // rather than given a small end.
  if (__builtin_add_overflow(column.offset, column.width, &end)) {
    cursor.error = ReaderError::projection("column " + column.name + " end overflowed u32");
    return std::nullopt;
  }
  ++cursor.position;
  return ProjectedColumn{index, column.offset, column.width, end, column.logical_type};
}

Result<Projection> build_projection(std::vector<ColumnSelector> selectors, const Dataset& dataset) {
  const std::vector<ColumnInfo>& columns = dataset.layout->columns;
  if (columns.empty()) {
    return std::unexpected(
        ReaderError::projection("cannot build a projection without parsed columns"));
  }

  // Indices are positions in `columns`; a flag per column keeps each selected once.
  std::vector<std::uint64_t> selected;
  std::vector<bool> is_selected(columns.size(), false);
  std::vector<std::string> excluded;
  bool select_all = false;
  auto select = [&](std::uint64_t index) {
    if (!is_selected[index]) {
      is_selected[index] = true;
      selected.push_back(index);
    }
  };

  // Names and indices keep the order they first appear in, and repeats are ignored. One unknown
  // name or out-of-range index fails the whole build.
  for (ColumnSelector& selector : selectors) {
    if (std::holds_alternative<ColumnSelector::All>(selector.value)) {
      select_all = true;
    } else if (auto* name = std::get_if<ColumnSelector::Name>(&selector.value)) {
      auto found = std::find_if(columns.begin(), columns.end(),
                                [&](const ColumnInfo& c) { return c.name == name->name; });
      if (found == columns.end()) {
        return std::unexpected(ReaderError::projection("unknown column " + name->name));
      }
      select(static_cast<std::uint64_t>(found - columns.begin()));
    } else if (auto* index = std::get_if<ColumnSelector::Index>(&selector.value)) {
      if (index->index >= columns.size()) {
        return std::unexpected(ReaderError::projection(
            "column index " + std::to_string(index->index) + " is out of range"));
      }
      select(index->index);
    } else {
      excluded.push_back(std::move(std::get<ColumnSelector::Exclude>(selector.value).name));
    }
  }

  // All, or having no name or index at all, replaces any explicit order with every column in file
  // order.
  if (select_all || selected.empty()) {
    selected.resize(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) selected[i] = i;
  }
  if (!excluded.empty()) {
    // An excluded name that matches no column changes nothing. Excluding every column leaves an
    // empty projection.
    std::erase_if(selected, [&](std::uint64_t index) {
      return std::find(excluded.begin(), excluded.end(), columns[index].name) != excluded.end();
    });
  }

  auto projected = std::make_shared<ProjectedColumns>();
  auto name_index = std::make_shared<std::vector<std::pair<std::string, std::uint64_t>>>();
  auto names = std::make_shared<std::vector<std::string>>();
  projected->columns.reserve(selected.size());
  name_index->reserve(selected.size());
  names->reserve(selected.size());

  ProjectedColumnCursor cursor{columns, selected};
  for (std::uint64_t index : selected) {
    const ColumnInfo& column = columns[index];
    name_index->emplace_back(column.name, index);
    names->push_back(column.name);
    auto next = next_projected_column(cursor);
    if (!next) break;
    // Offsets (8, width 8) and (0, width 8) give a max_end of 16.
    projected->max_end = std::max(projected->max_end, next->end);
    projected->columns.push_back(*next);
  }
  // After a failure the partly filled vectors are dropped.
  if (cursor.error) return std::unexpected(std::move(*cursor.error));

  return Projection{std::move(projected), std::move(name_index), std::move(names)};
}

}  // namespace sas7bdat

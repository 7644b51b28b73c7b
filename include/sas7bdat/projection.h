// Column projections: the columns a scan decodes, in the caller's order, chosen by name or index
// with exclusions. A Projection is immutable and shares its lists, so plans copy it cheaply.
#pragma once

#include <sas7bdat/dataset.h>
#include <sas7bdat/error.h>
#include <sas7bdat/layout.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace sas7bdat {

struct ColumnSelector {
  struct All {
    friend bool operator==(const All&, const All&) = default;
  };
  // The first column, in file order, whose name equals the text byte for byte.
  struct Name {
    std::string name;
    friend bool operator==(const Name&, const Name&) = default;
  };
  // The column at this position in file order.
  struct Index {
    std::uint64_t index = 0;
    friend bool operator==(const Index&, const Index&) = default;
  };
  // Removes every selected column whose name equals the text.
  struct Exclude {
    std::string name;
    friend bool operator==(const Exclude&, const Exclude&) = default;
  };

  std::variant<All, Name, Index, Exclude> value;

  ColumnSelector(All v) : value(std::move(v)) {}
  ColumnSelector(Name v) : value(std::move(v)) {}
  ColumnSelector(Index v) : value(v) {}
  ColumnSelector(Exclude v) : value(std::move(v)) {}
  friend bool operator==(const ColumnSelector&, const ColumnSelector&) = default;
};

struct ProjectedColumn {
  std::uint64_t index = 0;  // position in file order
  std::uint32_t offset = 0;
  std::uint32_t width = 0;
  std::uint32_t end = 0;  // offset + width
  LogicalType logical_type = LogicalType::Bytes;
  friend bool operator==(const ProjectedColumn&, const ProjectedColumn&) = default;
};

struct ProjectedColumns {
  std::vector<ProjectedColumn> columns;  // in selection order
  std::uint32_t max_end = 0;             // largest end, 0 when there are no columns
  friend bool operator==(const ProjectedColumns&, const ProjectedColumns&) = default;
};

struct Projection {
  std::shared_ptr<const ProjectedColumns> columns;
  std::shared_ptr<const std::vector<std::pair<std::string, std::uint64_t>>> name_index;
  std::shared_ptr<const std::vector<std::string>> names;
};

// Builds the projection of `selectors` over the data set's columns; failures are Projection
// errors. An empty selector list, or one with All, selects every column in file order.
[[nodiscard]] Result<Projection> build_projection(std::vector<ColumnSelector> selectors,
                                                  const Dataset& dataset);

}  // namespace sas7bdat

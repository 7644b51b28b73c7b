// A data set of given columns with no file behind it, for the tests of what needs only a
// layout, an encoding and a byte order (row plans, cell and row decoding): nothing is read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dataset.h"

namespace sastest {

// Each column keeps its name, offset, width and logical type; its index is its place in
// `columns`. `row_len` is the layout's row length.
inline sas7bdat::Dataset dataset_without_file(std::vector<sas7bdat::ColumnInfo> columns,
                                              std::uint64_t row_len,
                                              std::optional<std::string> encoding,
                                              bool big_endian) {
  auto layout = std::make_shared<sas7bdat::DatasetLayout>();
  for (std::size_t i = 0; i < columns.size(); ++i) columns[i].index = i;
  layout->columns = std::move(columns);
  layout->row_len = row_len;
  layout->big_endian = big_endian;
  auto metadata = std::make_shared<sas7bdat::DatasetMetadata>();
  metadata->encoding = std::move(encoding);
  metadata->big_endian = big_endian;
  auto source = std::make_shared<sas7bdat::DataSource>();
  source->source = sas7bdat::DataSource::File{"unused.sas7bdat"};
  return sas7bdat::Dataset{source, metadata, layout, std::make_shared<sas7bdat::PagePlan>()};
}

}  // namespace sastest

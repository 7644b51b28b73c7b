/*
 * Turns a batch size into rows: the given count, bytes over row length (4096 bytes of 100-byte
 * rows give 40), or mix_page_rows, and never less than one.
 */
#include <sas7bdat/request.h>

#include <algorithm>

namespace sas7bdat {

std::uint64_t batch_row_count(const BatchSize& size, const DatasetLayout& layout) {
  std::uint64_t rows = 0;
  if (const auto* r = std::get_if<BatchSize::Rows>(&size.value)) {
    rows = r->n;
  } else if (const auto* b = std::get_if<BatchSize::Bytes>(&size.value)) {
    rows = b->n / std::max<std::uint64_t>(layout.row_len, 1);
  } else {
    rows = layout.mix_page_rows;
  }
  return std::max<std::uint64_t>(rows, 1);
}

}  // namespace sas7bdat

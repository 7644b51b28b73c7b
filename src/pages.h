// Page kinds and row producers: where each page's rows are, decided once while opening so the
// scans need no knowledge of the page format.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error.h"

namespace sas7bdat {

struct RowSpan {
  std::uint32_t offset = 0;  // from the page start
  std::uint32_t length = 0;
  std::uint8_t is_compressed = 0;  // 1: one compressed row; 0: one row of row_len bytes
  friend bool operator==(const RowSpan&, const RowSpan&) = default;
};

enum class RowProducerKind : std::uint8_t {
  Contiguous = 0,
  Spans = 1,
  CompressedSpans = 2,
  NoRows = 3,
};

struct PageRowProducer {
  std::uint64_t page_index = 0;
  std::uint64_t first_row = 0;
  std::uint32_t row_count = 0;
  std::uint32_t data_start = 0;
  std::uint32_t span_start = 0;
  std::uint32_t span_count = 0;
  RowProducerKind kind = RowProducerKind::NoRows;
  friend bool operator==(const PageRowProducer&, const PageRowProducer&) = default;
};

struct PagePlan {
  std::vector<PageRowProducer> producers;
  std::vector<RowSpan> spans;
  std::uint64_t planned_rows = 0;
  friend bool operator==(const PagePlan&, const PagePlan&) = default;
};

}  // namespace sas7bdat

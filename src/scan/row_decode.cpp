#include "scan/row_decode.h"

#include "scan/page_walk.h"

namespace sas7bdat {
namespace {

// decode_row with the byte order fixed.
template <bool BigEndian>
Result<void> decode_row_in(const RowPlan& plan, std::span<const std::uint8_t> row,
                           OwnedStringPool& pool, std::vector<ValueRef>& values) {
  if (row.size() < plan.max_end) {
    return std::unexpected(ReaderError::unsupported(kColumnSliceExceedsRow));
  }
  pool.clear();
  values.resize(plan.columns.size());
  if (plan.all_number8) {
    ValueRef* out = values.data();
    for (const PlannedColumn& c : plan.columns) {
      *out++ = classify_number(load_bits8<BigEndian>(row.data() + c.start), 8);
    }
    return {};
  }
  RowValueWriter sink(values.data(), pool);
  const CellFailure failure = decode_cells<BigEndian>(plan, plan.columns, row.data(), sink);
  if (failure != CellFailure::None) [[unlikely]] {
    return std::unexpected(cell_failure_error(failure, plan));
  }
  if (!pool.empty()) [[unlikely]] {
    cells_to_values(pool, values);
  }
  return {};
}

// The row sink of a decoded visit: the raw observer sees the row, the row is decoded, and its
// values go to the visitor, whose answer is the sink's.
template <bool BigEndian>
Result<ScanStats> walk_decoded_rows(const ScanRequest& request, const RowPlan& plan,
                                    detail::IndexedRowVisitor visitor,
                                    const std::optional<RawRowVisitor>& raw_observer) {
  OwnedStringPool pool;
  std::vector<ValueRef> values;
  values.reserve(plan.columns.size());
  auto decoded_row_sink = [&](std::uint64_t row_index,
                              std::span<const std::uint8_t> row) -> Result<VisitFlow> {
    if (raw_observer) (*raw_observer)(row_index, row);
    if (auto decoded = decode_row_in<BigEndian>(plan, row, pool, values); !decoded) {
      return std::unexpected(std::move(decoded.error()));
    }
    return visitor(row_index, std::span<const ValueRef>(values));
  };
  return scan_pages(request, decoded_row_sink);
}

}  // namespace

void cells_to_values(const OwnedStringPool& pool, std::span<ValueRef> values) {
  for (std::size_t k = 0; k < pool.size(); ++k) values[pool.cell(k)] = ValueRef::str(pool[k]);
}

Result<void> decode_row(const RowPlan& plan, std::span<const std::uint8_t> row,
                        OwnedStringPool& pool, std::vector<ValueRef>& values) {
  return plan.big_endian ? decode_row_in<true>(plan, row, pool, values)
                         : decode_row_in<false>(plan, row, pool, values);
}

namespace detail {

Result<ScanStats> visit_decoded_rows(const ScanRequest& request, IndexedRowVisitor visitor,
                                     std::optional<RawRowVisitor> raw_observer) {
  if (request.decode_mode == DecodeMode::Raw) {
    return std::unexpected(ReaderError::unsupported(kVisitRowsRawMode));
  }
  return with_allocation_failures_as_errors([&]() -> Result<ScanStats> {
    const auto plan = compile_row_plan(request, PlanSink::RowValues);
    if (!plan) return std::unexpected(plan.error());
    return plan->big_endian ? walk_decoded_rows<true>(request, *plan, visitor, raw_observer)
                            : walk_decoded_rows<false>(request, *plan, visitor, raw_observer);
  });
}

}  // namespace detail
}  // namespace sas7bdat

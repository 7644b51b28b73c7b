/*
 * Maps batch column types to their names and runs a batch visit through a non-template entry
 * point. The plan is compiled, a row sink for the row plan's byte order feeds scan_pages, and the
 * last partial batch goes to the visitor after the walk.
 */
#include <sas7bdat/batch.h>

#include "scan/batch_visit.h"
#include "scan/page_walk.h"

namespace sas7bdat {

std::string_view batch_column_type_name(BatchColumnType type) {
  switch (type) {
    case BatchColumnType::I32:
      return "i32";
    case BatchColumnType::I64:
      return "i64";
    case BatchColumnType::F64:
      return "f64";
    case BatchColumnType::Date:
      return "date";
    case BatchColumnType::DateTime:
      return "datetime";
    case BatchColumnType::Time:
      return "time";
    case BatchColumnType::Utf8:
      return "utf8";
    case BatchColumnType::RawBytes:
      return "raw-bytes";
  }
  // A value outside the enumerators gets the name of the default column type.
  return "f64";
}

namespace detail {

Result<ScanStats> visit_column_batches(const ScanRequest& request, BatchVisitor visitor,
                                       std::optional<RawRowVisitor> raw_observer) {
  if (request.decode_mode == DecodeMode::Raw) {
    return std::unexpected(ReaderError::unsupported(kVisitBatchesRawMode));
  }
  return with_allocation_failures_as_errors([&]() -> Result<ScanStats> {
    auto plan = compile_batch_plan(request);
    if (!plan) return std::unexpected(std::move(plan.error()));
    BatchVisitState state = new_batch_visit_state(std::move(*plan));

    Result<ScanStats> walked;
    // The byte order is fixed for the whole file, so one sink instantiation is chosen here instead
    // of testing the order on every row.
    if (state.plan.row_plan.big_endian) {
      BatchRowSink<true> sink(state, visitor, raw_observer);
      walked = scan_pages(request, sink);
    } else {
      BatchRowSink<false> sink(state, visitor, raw_observer);
      walked = scan_pages(request, sink);
    }
    if (!walked) return walked;
    // This is reached only after a walk without error; a stopped visit or an empty pending batch
    // hands nothing over.
    if (auto last = finish_last_batch(state, visitor); !last) {
      return std::unexpected(std::move(last.error()));
    }
    walked->decode_batches = state.batches;
    return walked;
  });
}

}  // namespace detail
}  // namespace sas7bdat

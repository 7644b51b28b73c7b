/*
 * Turns why a row's cells stopped into the reader error reported for that row.
 */
#include "scan/cell_decode.h"

namespace sas7bdat {

ReaderError cell_failure_error(CellFailure failure, const RowPlan& plan) {
  if (failure == CellFailure::OffsetOverflow) {
    return ReaderError::unsupported(kColumnarOffsetOverflow);
  }
  // Any failure but OffsetOverflow gets the string strategy's refusal error.
  return refused_text_error(plan.string_strategy);
}

}  // namespace sas7bdat

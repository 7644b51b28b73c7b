// Staged numbers: a batch copies the 8-byte numbers of a column (the Staged decode kind), and the
// narrow numbers of an "f64" column, as their stored patterns and decides their typed form and
// missing values once per batch, when the batch is finished, in one tight pass per column instead
// of per value.
#pragma once

#include <sas7bdat/batch.h>

#include "scan/column_storage.h"

namespace sas7bdat {

// Turns a staged builder's numbers (arrays.f64, one stored pattern per row) into the arrays of its
// finished type, which it returns: the builder's type ("i64", "date", "datetime" or "time") when
// every present value is integral (and for "date" within i32), else "f64". A NaN pattern is a
// missing value (0 or 0.0, validity 0); a column without one has no validity. The decision is per
// column and batch: one fractional or infinite value keeps that column "f64" for that batch.
[[nodiscard]] BatchColumnType finish_staged_column(ColumnBuilder& builder);

}  // namespace sas7bdat

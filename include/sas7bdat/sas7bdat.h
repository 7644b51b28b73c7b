// Everything a user of the reader includes: opening a data set (dataset.h) with its columns and
// layout (layout.h), projections (projection.h), the scan request (request.h), the row visits
// (visit.h) and the batch visit (batch.h), the values they hand over (values.h), numbers as raw
// rows hold them (numbers.h), the UTF-8 helpers (utf8.h) and the errors (error.h).
#pragma once

#include <sas7bdat/batch.h>
#include <sas7bdat/dataset.h>
#include <sas7bdat/error.h>
#include <sas7bdat/layout.h>
#include <sas7bdat/numbers.h>
#include <sas7bdat/projection.h>
#include <sas7bdat/request.h>
#include <sas7bdat/utf8.h>
#include <sas7bdat/values.h>
#include <sas7bdat/visit.h>

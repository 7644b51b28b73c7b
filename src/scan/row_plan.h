// Row plans: compile_row_plan decides once per visit, for each column to decode, where its bytes
// lie in a row and how its cells decode (its DecodeKind, one compiled step per column), and the
// settings that every text cell shares. The decision is made here and nowhere else: the row
// decoder and the batch builders both run the plan's steps (scan/cell_decode.h).
#pragma once

#include <sas7bdat/batch.h>
#include <sas7bdat/request.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "encoding.h"
#include "error.h"
#include "layout.h"
#include "scan/string.h"

namespace sas7bdat {

// How a planned column's cells decode: which kernel runs, with the width, the byte order and the
// decode mode already taken into account.
enum class DecodeKind : std::uint8_t {
  Number8,     // an 8-byte number, classified (Int64, Float64 or Null; scan/numeric.h)
  Number,      // a 1 to 7-byte number, classified (Int32 as well)
  Date,        // a number of 1 to 8 bytes as a typed date, date-time or time, else Float64
  DateTime,    //
  Time,        //
  FloatBits8,  // an 8-byte number as Float64 with its stored bits
  FloatBits,   // a 1 to 7-byte number as Float64 with its stored bits
  Staged,      // an 8-byte number whose typed form a batch decides once per batch
  Null,        // a number cell of width 0
  Text,        // a string cell: trimmed, then lent, decoded or refused by the string strategy
  Bytes,       // the cell's bytes as they stand
};

// Which sink a plan's steps write: the values of a row for a row visitor, or a batch's column
// builders. The two differ only in how numbers reach them: a batch stages 8-byte numbers and
// takes the numbers of its "f64" columns as doubles without classifying them.
enum class PlanSink : std::uint8_t { RowValues, ColumnBuilders };

struct PlannedColumn {
  std::uint64_t start = 0;  // byte offset of the cell in the row
  std::uint64_t end = 0;    // start + width
  std::uint32_t width = 0;
  std::uint32_t index = 0;  // position in the plan: the value or builder the cell goes to
  DecodeKind decode_kind = DecodeKind::Bytes;
  // The column's type in a batch; for a Staged column, the type its numbers finish as when
  // every value of a batch allows it ("f64" otherwise).
  BatchColumnType type = BatchColumnType::RawBytes;
  bool word_load = false;  // a narrow number may be read as one word of the row (numeric.h)
  CellReach text_reach = CellReach::Bytes;  // how a narrow text cell may be scanned
  friend bool operator==(const PlannedColumn&, const PlannedColumn&) = default;
};

struct RowPlan {
  std::vector<PlannedColumn> columns;  // projection order, or file order without a projection
  std::shared_ptr<const std::vector<std::string>> column_names;
  TextDecoder encoding;
  std::uint64_t max_end = 0;  // a row shorter than this cannot be decoded
  bool big_endian = false;
  bool trim_strings = true;
  bool skip_mojibake_repair = false;
  StringStrategy string_strategy = StringStrategy::LossyUtf8;
  // Texts of a single-byte encoding decode straight into their output (an encoding strategy).
  bool single_byte_text = false;
  bool all_number8 = false;  // every column is Number8, and there is at least one
};

// The plan of a request's columns for one sink. Fails with kNumericCellTooWide when a numeric
// column is wider than 8 bytes (unless the mode reads it as bytes). With a projection the names
// list is the projection's, shared.
[[nodiscard]] Result<RowPlan> compile_row_plan(const ScanRequest& request,
                                               PlanSink sink = PlanSink::RowValues);

}  // namespace sas7bdat

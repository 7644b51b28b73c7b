// Row plans: compile_row_plan decides once per visit, for each column to decode, where its bytes
// lie in a row and how its cells decode (its DecodeKind, one compiled step per column), and the
// settings that every text cell shares. The decision is made here and nowhere else: the row
// decoder and the batch builders both run the plan's steps (scan/cell_decode.h).
#pragma once

#include <sas7bdat/batch.h>
#include <sas7bdat/request.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "encoding.h"
#include "error.h"
#include "layout.h"
#include "scan/numeric.h"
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

// A number cell of a row visit, decoded without a switch on its column's kind: the cell's
// pattern from one word of the row (NumberLoad), then classified by the kinds its column gives
// an integral value (classify_by_kinds), or kept as its stored bits.
struct NumberStep {
  NumberLoad load;
  std::uint32_t index = 0;  // the value the cell goes to
  IntegralKinds kinds{};
  friend bool operator==(const NumberStep& a, const NumberStep& b) {
    return a.load.at == b.load.at && a.load.mask == b.load.mask && a.load.shift == b.load.shift &&
           a.index == b.index && a.kinds.fits == b.kinds.fits && a.kinds.wide == b.kinds.wide;
  }
};

// Two number cells of a row visit that are whole 8-byte words of the row: the words' offsets in
// the row, and where the two values lie in the row's values (their byte offsets, index *
// sizeof(ValueRef)).
struct WordPair {
  std::uint32_t at[2] = {};
  std::uint32_t out[2] = {};
};

// A WordPair of classified numbers, with the pair's kinds.
struct NumberPair {
  WordPair words;
  PairKinds kinds{};
};

// Four classified number cells of a row visit, decoded together (classify_quad): their kinds,
// their loads, and the values' byte offsets in the row's values.
struct NumberQuad {
  QuadKinds kinds{};
  QuadLoad load;
  std::uint32_t out[4] = {};
};

// How many classified numbers of a row visit are decoded together: two (NumberPair and pairs of
// steps), or four (NumberQuad), which a plan takes only where the processor runs the four-lane
// kernel (quad_lanes_supported), and two elsewhere.
enum class NumberLanes : std::uint8_t { Two, Four };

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
  // A cell of ASCII bytes is lent as it stands (TextDecoder::lends_ascii_cells); else even such
  // a cell is decoded.
  bool ascii_is_text = true;
  // For a row visit (PlanSink::RowValues) the columns are decoded in four families, each in
  // plan order: the classified numbers, the numbers kept as their bits, the texts, then every
  // other column by its step (bytes, empty cells, and numbers the rows are too short to read as
  // words). Only texts can fail, so the first failure is the same as in plan order.
  // The classified numbers are decoded two at a time (classify_pair). First number_pairs: cells
  // of 8 bytes read as they stand (no shift, no mask), of which the first same_kinds_pairs have
  // kinds for which fitting i32 changes nothing and an integral value is an integer's
  // (classify_pair's SameKinds). Then the other classified numbers: pair k is steps 2k and 2k+1
  // of classified_numbers, with the kinds of classified_pair_kinds[k]; an odd last one alone.
  // With four lanes, the classified numbers are first taken four at a time in that order:
  // number_quads, of which the first same_kinds_quads hold cells of the first kind (whole words,
  // SameKinds) and the first whole_word_quads whole words only; the pairs and steps keep the at
  // most three left.
  std::vector<NumberQuad> number_quads;
  std::size_t same_kinds_quads = 0;
  std::size_t whole_word_quads = 0;
  std::vector<NumberPair> number_pairs;
  std::size_t same_kinds_pairs = 0;
  std::vector<NumberStep> classified_numbers;
  std::vector<PairKinds> classified_pair_kinds;
  // Numbers kept as their bits: first bits_pairs, whole words read two at a time, then the
  // others one by one.
  std::vector<WordPair> bits_pairs;
  std::vector<NumberStep> number_bits;
  std::vector<PlannedColumn> text_columns;
  std::vector<PlannedColumn> other_columns;
  // Which of those families a row visit's plan holds besides its quads, so that a row tests one
  // flag for each it skips: classified pairs or steps, numbers kept as their bits, and texts or
  // other columns (without those a row's decode cannot fail once its length is checked).
  bool pair_numbers = false;
  bool bits_numbers = false;
  bool cells = false;
};

// The plan of a request's columns for one sink. Fails with kNumericCellTooWide when a numeric
// column is wider than 8 bytes (unless the mode reads it as bytes). With a projection the names
// list is the projection's, shared. `lanes` shapes a row visit's plan only; both give the same
// values.
[[nodiscard]] Result<RowPlan> compile_row_plan(const ScanRequest& request,
                                               PlanSink sink = PlanSink::RowValues,
                                               NumberLanes lanes = NumberLanes::Four);

}  // namespace sas7bdat

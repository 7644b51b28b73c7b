/*
 * Checks how compile_row_plan turns a ScanRequest into a RowPlan, either for visiting rows
 * (RowValues) or for filling columns (ColumnBuilders). The datasets have no file and are built
 * from a short list of column layouts. The tests cover the decode kind and batch column type
 * chosen from logical type, width, decode mode and the typed-temporal flags. They also check how
 * row-visit columns are sorted into families (classified numbers and their pairs, number bits,
 * texts, others) and when narrow cells are read as whole words of the row, by byte order. The
 * remaining tests cover 64-bit cell ends, following a projection's order while sharing its names,
 * and choosing the string strategy from encoding and strictness.
 */
#include "scan/row_plan.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dataset.h"
#include "support/dataset_without_file.h"

namespace sas7bdat {
namespace {

// Only the fields that make_dataset copies into each ColumnInfo; the column index is left for
// dataset_without_file to handle.
struct ColumnLayout {
  std::string name;
  std::uint32_t offset;
  std::uint32_t width;
  LogicalType type;
};

// Defaults to a UTF-8, little-endian dataset. Callers pass nullopt for the encoding to test a
// dataset that names none.
Dataset make_dataset(const std::vector<ColumnLayout>& columns,
                     std::optional<std::string> encoding = "UTF-8", bool big_endian = false) {
  std::vector<ColumnInfo> infos;
  for (const ColumnLayout& column : columns) {
    ColumnInfo c;
    c.name = column.name;
    c.offset = column.offset;
    c.width = column.width;
    c.logical_type = column.type;
    infos.push_back(c);
  }
  return sastest::dataset_without_file(std::move(infos), 0, std::move(encoding), big_endian);
}

// On failure it records the error text as a test failure and returns an empty plan, so the
// caller's size assertions stop the test instead of reading past an empty vector.
RowPlan compiled(const ScanRequest& request, PlanSink sink = PlanSink::RowValues) {
  auto plan = compile_row_plan(request, sink);
  EXPECT_TRUE(plan) << plan.error().display();
  return plan.value_or(RowPlan{});
}

TEST(CompileRowPlan, DecodeKindAndBatchTypeByTypeModeFlagsWidthAndSink) {
  using L = LogicalType;
  using K = DecodeKind;
  using T = BatchColumnType;
  struct Case {
    LogicalType type;
    std::uint32_t width;
    DecodeMode mode;
    bool typed_temporal;  // typed_dates, typed_datetimes and typed_times together
    DecodeKind row_kind;
    DecodeKind batch_kind;
    BatchColumnType batch_type;
  };
  // Some rows read as follows. With Typed, an 8-byte number reads as Number8 per row and is Staged
  // for batches, and an integer's batch type is I32 at width 4 or less and I64 at width 5 or 8.
  // Width 0 gives Null. With typed temporals off, dates and times decode as plain F64 numbers.
  // TypedLossless turns every number into float bits and every text into bytes. Raw turns every
  // column into raw bytes, even a 9-byte float.
  const Case cases[] = {
      {L::Integer, 8, DecodeMode::Typed, true, K::Number8, K::Staged, T::I64},
      {L::Integer, 5, DecodeMode::Typed, true, K::Number, K::Number, T::I64},
      {L::Integer, 4, DecodeMode::Typed, true, K::Number, K::Number, T::I32},
      {L::Integer, 0, DecodeMode::Typed, true, K::Null, K::Null, T::I32},
      {L::Float, 8, DecodeMode::Typed, true, K::Number8, K::Staged, T::F64},
      {L::Float, 3, DecodeMode::Typed, true, K::Number, K::FloatBits, T::F64},
      {L::String, 8, DecodeMode::Typed, true, K::Text, K::Text, T::Utf8},
      {L::Date, 4, DecodeMode::Typed, true, K::Date, K::Date, T::Date},
      {L::Date, 8, DecodeMode::Typed, true, K::Date, K::Staged, T::Date},
      {L::Date, 8, DecodeMode::Typed, false, K::Number8, K::Staged, T::F64},
      {L::Date, 6, DecodeMode::Typed, false, K::Number, K::FloatBits, T::F64},
      {L::DateTime, 8, DecodeMode::Typed, true, K::DateTime, K::Staged, T::DateTime},
      {L::DateTime, 8, DecodeMode::Typed, false, K::Number8, K::Staged, T::F64},
      {L::Time, 8, DecodeMode::Typed, true, K::Time, K::Staged, T::Time},
      {L::Time, 2, DecodeMode::Typed, true, K::Time, K::Time, T::Time},
      {L::Time, 8, DecodeMode::Typed, false, K::Number8, K::Staged, T::F64},
      {L::Bytes, 8, DecodeMode::Typed, true, K::Bytes, K::Bytes, T::RawBytes},
      {L::Integer, 8, DecodeMode::TypedLossless, true, K::FloatBits8, K::Staged, T::F64},
      {L::Date, 8, DecodeMode::TypedLossless, true, K::FloatBits8, K::Staged, T::F64},
      {L::Time, 3, DecodeMode::TypedLossless, false, K::FloatBits, K::FloatBits, T::F64},
      {L::Float, 0, DecodeMode::TypedLossless, true, K::Null, K::Null, T::F64},
      {L::String, 8, DecodeMode::TypedLossless, true, K::Bytes, K::Bytes, T::RawBytes},
      {L::Bytes, 8, DecodeMode::TypedLossless, true, K::Bytes, K::Bytes, T::RawBytes},
      {L::Float, 8, DecodeMode::Raw, true, K::Bytes, K::Bytes, T::RawBytes},
      {L::DateTime, 8, DecodeMode::Raw, true, K::Bytes, K::Bytes, T::RawBytes},
      {L::Float, 9, DecodeMode::Raw, true, K::Bytes, K::Bytes, T::RawBytes},
  };
  for (const Case& c : cases) {
    ScanRequest request(make_dataset({{"c", 0, c.width, c.type}}));
    request.decode_mode = c.mode;
    // All three temporal flags move together, so a case never mixes typed dates with untyped
    // times.
    request.typed_dates = request.typed_datetimes = request.typed_times = c.typed_temporal;
    const std::string what = "type " + std::to_string(static_cast<int>(c.type)) + " width " +
                             std::to_string(c.width) + " mode " +
                             std::to_string(static_cast<int>(c.mode));
    const RowPlan rows = compiled(request);
    ASSERT_EQ(rows.columns.size(), 1u);
    EXPECT_EQ(rows.columns[0].decode_kind, c.row_kind) << what;
    const RowPlan batches = compiled(request, PlanSink::ColumnBuilders);
    ASSERT_EQ(batches.columns.size(), 1u);
    EXPECT_EQ(batches.columns[0].decode_kind, c.batch_kind) << what;
    EXPECT_EQ(batches.columns[0].type, c.batch_type) << what;
    // A row visit decodes its numbers by families without a switch, classified or as bits,
    // where the row holds a word (this one-column row only when its cell has 8 bytes).
    const bool word = c.width == 8;
    const bool classified =
        word && (c.row_kind == K::Number8 || c.row_kind == K::Number || c.row_kind == K::Date ||
                 c.row_kind == K::DateTime || c.row_kind == K::Time);
    // Float-bits kinds form a family separate from the classified numbers, and it too needs a word
    // of the row.
    const bool bits = word && (c.row_kind == K::FloatBits8 || c.row_kind == K::FloatBits);
    EXPECT_EQ(rows.classified_numbers.size(), classified ? 1u : 0u) << what;
    // Pairs need two classified numbers in one row.
    EXPECT_TRUE(rows.classified_pair_kinds.empty()) << what;  // one number is no pair
    EXPECT_EQ(rows.number_bits.size(), bits ? 1u : 0u) << what;
    const bool text = c.row_kind == K::Text;
    EXPECT_EQ(rows.text_columns.size(), text ? 1u : 0u) << what;
    // Every column lands in exactly one family: classified, bits, text or other.
    EXPECT_EQ(rows.other_columns.size(), classified || bits || text ? 0u : 1u) << what;
  }
}

// Every typed mode refuses a 9-byte number, whichever sink asks. The 9-byte string placed before
// it does not trigger the error.
TEST(CompileRowPlan, RefusesNumericColumnsWiderThanADouble) {
  for (DecodeMode mode : {DecodeMode::Typed, DecodeMode::TypedLossless}) {
    for (PlanSink sink : {PlanSink::RowValues, PlanSink::ColumnBuilders}) {
      // The float starts at 9, right after the 9-byte string, so only its width is out of range.
      ScanRequest request(
          make_dataset({{"s", 0, 9, LogicalType::String}, {"w", 9, 9, LogicalType::Float}}));
      request.decode_mode = mode;
      auto plan = compile_row_plan(request, sink);
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error().display(),
                "unsupported: numeric column wider than 8 bytes cannot be decoded");
    }
  }
  // Read as bytes, a wide column is fine.
  EXPECT_TRUE(compile_row_plan(ScanRequest(make_dataset({{"b", 0, 9, LogicalType::Bytes}}))));
}

TEST(CompileRowPlan, NarrowCellsAreReadAsWordsOfTheRowWhereTheRowHoldsThem) {
  // Little-endian: the 8 bytes that end with a number cell; big-endian: the 8 that start with
  // it. Text cells narrower than 16 bytes likewise by 16 bytes.
  const std::vector<ColumnLayout> columns = {{"n", 0, 3, LogicalType::Integer},
                                             {"s", 3, 4, LogicalType::String},
                                             {"m", 7, 3, LogicalType::Date},
                                             {"t", 10, 10, LogicalType::String}};
  // Little-endian, the cells end at 20. The 8 bytes ending at n's end 3 would start at -5, before
  // the row, so n gets no word load. For m, ending at 10, the window starts at 2 and fits. Text s
  // at 3 can take the 16 bytes 3..19. Text t at 10 cannot (10 + 16 = 26), so it takes the 16 bytes
  // ending at 20.
  const RowPlan le = compiled(ScanRequest(make_dataset(columns)));
  EXPECT_FALSE(le.columns[0].word_load);
  EXPECT_TRUE(le.columns[2].word_load);
  EXPECT_EQ(le.columns[1].text_reach, CellReach::StartAligned);
  EXPECT_EQ(le.columns[3].text_reach, CellReach::EndAligned);
  const RowPlan be = compiled(ScanRequest(make_dataset(columns, "UTF-8", true)));
  // Big-endian, the word starts at the cell: 0..8 for n and 7..15 for m both fit inside the row.
  EXPECT_TRUE(be.columns[0].word_load);
  EXPECT_TRUE(be.columns[2].word_load);
  EXPECT_EQ(be.columns[0].text_reach, CellReach::Bytes);  // not a text
  // In a row visit both numbers are read as words of the row, the texts as a family.
  for (const RowPlan* plan : {&le, &be}) {
    // Whether a number is read through a word or not, both numbers are classified in both byte
    // orders.
    ASSERT_EQ(plan->classified_numbers.size(), 2u);
    EXPECT_EQ(plan->classified_numbers[0].index, 0u);
    EXPECT_EQ(plan->classified_numbers[1].index, 2u);
    // One pair: an integer's kinds in the first lane (Int64 beyond i32, Int32 within), a
    // date's in the second (Float64 beyond i32, a date within).
    ASSERT_EQ(plan->classified_pair_kinds.size(), 1u);
    // fits_change holds the bits that turn the wide kind into the kind used when the value fits,
    // so XOR with wide yields the fitting kind.
    const PairKinds& pair = plan->classified_pair_kinds[0];
    EXPECT_EQ(pair.wide[0], std::uint64_t{2});
    EXPECT_EQ(pair.wide[0] ^ pair.fits_change[0], std::uint64_t{1});
    EXPECT_EQ(pair.wide_integer[1], std::uint64_t{0});
    EXPECT_EQ(pair.wide[1] ^ pair.fits_change[1], std::uint64_t{6});
    ASSERT_EQ(plan->text_columns.size(), 2u);
    EXPECT_EQ(plan->text_columns[0].index, 1u);
    // Two numbers and two texts leave no column for the general path.
    EXPECT_TRUE(plan->other_columns.empty());
  }
}

// The offsets are not ascending and far ends past 32 bits. The plan keeps file order and holds the
// 64-bit end 4294967290 + 8 = 4294967298, where a projection would report an overflow.
TEST(CompileRowPlan, WithoutProjectionPlansEveryColumnInFileOrderWith64BitEnds) {
  ScanRequest request(make_dataset({{"a", 8, 8, LogicalType::Float},
                                    {"b", 0, 8, LogicalType::String},
                                    {"far", 4294967290u, 8, LogicalType::Float}},
                                   "UTF-8", true));
  const RowPlan plan = compiled(request);
  ASSERT_EQ(plan.columns.size(), 3u);
  EXPECT_EQ(plan.columns[0].start, 8u);
  EXPECT_EQ(plan.columns[0].end, 16u);
  EXPECT_EQ(plan.columns[1].start, 0u);
  EXPECT_EQ(plan.columns[2].end, 4294967298u);
  EXPECT_EQ(plan.max_end, 4294967298u);
  EXPECT_EQ(*plan.column_names, (std::vector<std::string>{"a", "b", "far"}));
  EXPECT_TRUE(plan.big_endian);

  // An empty dataset still yields a non-null, empty name list, so callers can dereference
  // column_names without a check.
  const RowPlan empty = compiled(ScanRequest(make_dataset({})));
  EXPECT_TRUE(empty.columns.empty());
  EXPECT_EQ(empty.max_end, 0u);
  ASSERT_TRUE(empty.column_names);
  EXPECT_TRUE(empty.column_names->empty());
}

TEST(CompileRowPlan, WithProjectionFollowsItsOrderAndSharesItsNames) {
  const Dataset dataset = make_dataset({{"a", 0, 8, LogicalType::Float},
                                        {"b", 8, 4, LogicalType::String},
                                        {"c", 12, 8, LogicalType::Date}});
  // A hand-built projection of c then a, whose max_end of 20 comes from c.
  Projection projection;
  projection.columns = std::make_shared<ProjectedColumns>(
      ProjectedColumns{{{2, 12, 8, 20, LogicalType::Date}, {0, 0, 8, 8, LogicalType::Float}}, 20});
  projection.names = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"c", "a"});
  ScanRequest request(dataset);
  request.projection = projection;
  const RowPlan plan = compiled(request);
  ASSERT_EQ(plan.columns.size(), 2u);
  // Geometry comes from the projected entry. The fourth value is the position in the plan (0, then
  // 1), not the file index (2, then 0).
  EXPECT_EQ(plan.columns[0], (PlannedColumn{12, 20, 8, 0, DecodeKind::Date, BatchColumnType::Date,
                                            true, CellReach::Bytes}));
  EXPECT_EQ(plan.columns[1], (PlannedColumn{0, 8, 8, 1, DecodeKind::Number8, BatchColumnType::F64,
                                            false, CellReach::Bytes}));
  EXPECT_EQ(plan.max_end, 20u);
  // The plan shares the projection's name vector by pointer rather than building its own.
  EXPECT_EQ(plan.column_names.get(), projection.names.get());
}

TEST(CompileRowPlan, StringStrategyFollowsEncodingAndStrictnessAndFlagsAreCopied) {
  struct Case {
    std::optional<std::string> encoding;
    bool strict;
    StringStrategy expected;
  };
  // A dataset that names no encoding is treated like UTF-8. Strictness picks strict over lossy for
  // both UTF-8 and other encodings.
  const Case cases[] = {
      {"UTF-8", false, StringStrategy::LossyUtf8},
      {"UTF-8", true, StringStrategy::StrictUtf8},
      {std::nullopt, false, StringStrategy::LossyUtf8},
      {"WINDOWS-1252", true, StringStrategy::StrictEncoding},
      {"WINDOWS-1252", false, StringStrategy::LossyEncoding},
  };
  for (const Case& c : cases) {
    ScanRequest request(make_dataset({{"s", 0, 4, LogicalType::String}}, c.encoding));
    request.strict_strings = c.strict;
    // Each flag is set to the opposite of its default, which shows it is copied into the plan and
    // not left at its default.
    request.trim_strings = false;
    request.skip_mojibake_repair = true;
    request.decode_mode = DecodeMode::TypedLossless;
    const RowPlan plan = compiled(request);
    EXPECT_EQ(plan.string_strategy, c.expected) << c.encoding.value_or("(none)");
    // Only the encoding strategies of a single-byte encoding decode texts straight out.
    EXPECT_EQ(plan.single_byte_text, c.encoding == "WINDOWS-1252");
    EXPECT_FALSE(plan.trim_strings);
    EXPECT_TRUE(plan.skip_mojibake_repair);
    // In the lossless mode texts are bytes.
    EXPECT_EQ(plan.columns[0].decode_kind, DecodeKind::Bytes);
  }
}

}  // namespace
}  // namespace sas7bdat

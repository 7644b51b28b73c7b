#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scan/row_decode.h"

namespace sas7bdat {
namespace {

struct ColumnSpec {
  std::string name;
  std::uint32_t offset;
  std::uint32_t width;
  LogicalType type;
};

Dataset make_dataset(const std::vector<ColumnSpec>& columns,
                     std::optional<std::string> encoding = "UTF-8", bool big_endian = false) {
  auto layout = std::make_shared<DatasetLayout>();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    ColumnInfo c;
    c.name = columns[i].name;
    c.index = i;
    c.offset = columns[i].offset;
    c.width = columns[i].width;
    c.logical_type = columns[i].type;
    layout->columns.push_back(c);
  }
  layout->big_endian = big_endian;
  auto metadata = std::make_shared<DatasetMetadata>();
  metadata->encoding = std::move(encoding);
  metadata->big_endian = big_endian;
  auto source = std::make_shared<DataSource>();
  source->source = DataSource::File{"unused.sas7bdat"};
  return Dataset{source, metadata, layout, std::make_shared<PagePlan>()};
}

TEST(CompileRowPlan, DecodeKindAndFastPathByTypeModeFlagsAndWidth) {
  using L = LogicalType;
  using K = DecodeKind;
  using P = NumericFastPath;
  struct Case {
    LogicalType type;
    std::uint32_t width;
    DecodeMode mode;
    bool typed_temporal;  // typed_dates, typed_datetimes and typed_times together
    DecodeKind kind;
    NumericFastPath path;
    ValueClass value_class;
  };
  const Case cases[] = {
      {L::Integer, 8, DecodeMode::Typed, true, K::Integer, P::Integer, ValueClass::Number},
      {L::Integer, 4, DecodeMode::Typed, true, K::Integer, P::General, ValueClass::Number},
      {L::Float, 8, DecodeMode::Typed, true, K::Float, P::PlainF64, ValueClass::Number},
      {L::String, 8, DecodeMode::Typed, true, K::String, P::General, ValueClass::String},
      {L::Date, 4, DecodeMode::Typed, true, K::Date, P::General, ValueClass::Date},
      {L::Date, 8, DecodeMode::Typed, true, K::Date, P::Date, ValueClass::Date},
      {L::Date, 8, DecodeMode::Typed, false, K::DateAsNumber, P::PlainF64,
       ValueClass::DateAsNumber},
      {L::DateTime, 8, DecodeMode::Typed, true, K::DateTime, P::DateTime, ValueClass::DateTime},
      {L::DateTime, 8, DecodeMode::Typed, false, K::DateTimeAsNumber, P::PlainF64,
       ValueClass::DateTimeAsNumber},
      {L::Time, 8, DecodeMode::Typed, true, K::Time, P::Time, ValueClass::Time},
      {L::Time, 8, DecodeMode::Typed, false, K::TimeAsNumber, P::PlainF64,
       ValueClass::TimeAsNumber},
      {L::Bytes, 8, DecodeMode::Typed, true, K::Bytes, P::General, ValueClass::Bytes},
      {L::Integer, 8, DecodeMode::TypedLossless, true, K::LosslessFloat, P::PlainF64,
       ValueClass::LosslessFloat},
      {L::Date, 8, DecodeMode::TypedLossless, true, K::LosslessFloat, P::PlainF64,
       ValueClass::LosslessFloat},
      {L::Time, 3, DecodeMode::TypedLossless, false, K::LosslessFloat, P::General,
       ValueClass::LosslessFloat},
      {L::String, 8, DecodeMode::TypedLossless, true, K::Bytes, P::General, ValueClass::Bytes},
      {L::Bytes, 8, DecodeMode::TypedLossless, true, K::Bytes, P::General, ValueClass::Bytes},
      {L::Float, 8, DecodeMode::Raw, true, K::Bytes, P::General, ValueClass::Bytes},
      {L::DateTime, 8, DecodeMode::Raw, true, K::Bytes, P::General, ValueClass::Bytes},
  };
  for (const Case& c : cases) {
    ScanRequest request(make_dataset({{"c", 0, c.width, c.type}}));
    request.decode_mode = c.mode;
    request.typed_dates = request.typed_datetimes = request.typed_times = c.typed_temporal;
    const RowPlan plan = compile_row_plan(request);
    ASSERT_EQ(plan.columns.size(), 1u);
    const std::string what = "type " + std::to_string(static_cast<int>(c.type)) + " width " +
                             std::to_string(c.width) + " mode " +
                             std::to_string(static_cast<int>(c.mode));
    EXPECT_EQ(plan.columns[0].decode_kind, c.kind) << what;
    EXPECT_EQ(plan.columns[0].fast_path, c.path) << what;
    EXPECT_EQ(plan.value_classes, std::vector<ValueClass>{c.value_class}) << what;
  }
}

TEST(CompileRowPlan, WithoutProjectionPlansEveryColumnInFileOrderWith64BitEnds) {
  ScanRequest request(make_dataset({{"a", 8, 8, LogicalType::Float},
                                    {"b", 0, 8, LogicalType::String},
                                    {"far", 4294967290u, 8, LogicalType::Float}},
                                   "UTF-8", true));
  const RowPlan plan = compile_row_plan(request);
  ASSERT_EQ(plan.columns.size(), 3u);
  EXPECT_EQ(plan.columns[0].start, 8u);
  EXPECT_EQ(plan.columns[0].end, 16u);
  EXPECT_EQ(plan.columns[1].start, 0u);
  EXPECT_EQ(plan.columns[2].end, 4294967298u);
  EXPECT_EQ(plan.max_end, 4294967298u);
  EXPECT_EQ(*plan.column_names, (std::vector<std::string>{"a", "b", "far"}));
  EXPECT_TRUE(plan.big_endian);

  const RowPlan empty = compile_row_plan(ScanRequest(make_dataset({})));
  EXPECT_TRUE(empty.columns.empty());
  EXPECT_EQ(empty.max_end, 0u);
  ASSERT_TRUE(empty.column_names);
  EXPECT_TRUE(empty.column_names->empty());
}

TEST(CompileRowPlan, WithProjectionFollowsItsOrderAndSharesItsNames) {
  const Dataset dataset = make_dataset({{"a", 0, 8, LogicalType::Float},
                                        {"b", 8, 4, LogicalType::String},
                                        {"c", 12, 8, LogicalType::Date}});
  Projection projection;
  projection.columns = std::make_shared<ProjectedColumns>(
      ProjectedColumns{{{2, 12, 8, 20, LogicalType::Date}, {0, 0, 8, 8, LogicalType::Float}}, 20});
  projection.names = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"c", "a"});
  ScanRequest request(dataset);
  request.projection = projection;
  const RowPlan plan = compile_row_plan(request);
  ASSERT_EQ(plan.columns.size(), 2u);
  EXPECT_EQ(plan.columns[0], (PlannedColumn{12, 20, 8, DecodeKind::Date, NumericFastPath::Date}));
  EXPECT_EQ(plan.columns[1],
            (PlannedColumn{0, 8, 8, DecodeKind::Float, NumericFastPath::PlainF64}));
  EXPECT_EQ(plan.max_end, 20u);
  EXPECT_EQ(plan.column_names.get(), projection.names.get());
}

TEST(CompileRowPlan, StringStrategyFollowsEncodingAndStrictnessAndFlagsAreCopied) {
  struct Case {
    std::optional<std::string> encoding;
    bool strict;
    StringStrategy expected;
  };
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
    request.trim_strings = false;
    request.skip_mojibake_repair = true;
    request.decode_mode = DecodeMode::TypedLossless;
    const RowPlan plan = compile_row_plan(request);
    EXPECT_EQ(plan.string_strategy, c.expected) << c.encoding.value_or("(none)");
    EXPECT_EQ(plan.strict_strings, c.strict);
    EXPECT_FALSE(plan.trim_strings);
    EXPECT_TRUE(plan.skip_mojibake_repair);
    EXPECT_EQ(plan.decode_mode, DecodeMode::TypedLossless);
  }
}

}  // namespace
}  // namespace sas7bdat

/*
 * Checks how build_projection turns column selectors into a projection of a dataset's columns, and
 * how next_projected_column walks a chosen list of indices. The datasets are built in memory from
 * a layout alone. Each case compares the projected file indices, names and (name, index) pairs
 * with the layout, then the copied cell geometry and the largest cell end. The failing cases
 * compare the displayed text of the first error, including a cell end that does not fit in 32
 * bits.
 */
#include "projection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using sas7bdat::ColumnInfo;
using sas7bdat::ColumnSelector;
using sas7bdat::Dataset;
using sas7bdat::DatasetLayout;
using sas7bdat::LogicalType;
using sas7bdat::ProjectedColumn;

using All = ColumnSelector::All;
using Name = ColumnSelector::Name;
using Index = ColumnSelector::Index;
using Exclude = ColumnSelector::Exclude;

// Sets each column's index to its position, so callers never supply one. Only the layout is filled
// and the other three Dataset members are null, so projection must work from the layout alone.
Dataset dataset_with(std::vector<ColumnInfo> columns) {
  auto layout = std::make_shared<DatasetLayout>();
  for (std::size_t i = 0; i < columns.size(); ++i) columns[i].index = i;
  layout->columns = std::move(columns);
  return Dataset{nullptr, nullptr, std::move(layout), nullptr};
}

// Only name, offset, width and logical type are set here; the index is assigned later by
// dataset_with.
ColumnInfo column(std::string name, std::uint32_t offset, std::uint32_t width, LogicalType type) {
  ColumnInfo c;
  c.name = std::move(name);
  c.offset = offset;
  c.width = width;
  c.logical_type = type;
  return c;
}

// Four columns; "dup" names two of them.
Dataset sample() {
  // Cells span id 0..8, dup 8..12, when 12..20 and dup 20..22, so the largest end of any column is
  // 22.
  return dataset_with(
      {column("id", 0, 8, LogicalType::Float), column("dup", 8, 4, LogicalType::String),
       column("when", 12, 8, LogicalType::Date), column("dup", 20, 2, LogicalType::Bytes)});
}

// Lists the file indices of the projected columns in projection order, which is the form every
// expectation below uses.
std::vector<std::uint64_t> indices(const sas7bdat::Projection& p) {
  std::vector<std::uint64_t> out;
  for (const auto& c : p.columns->columns) out.push_back(c.index);
  return out;
}

TEST(BuildProjection, SelectsOrdersAndExcludesColumns) {
  struct Case {
    const char* name;
    std::vector<ColumnSelector> selectors;
    std::vector<std::uint64_t> expected;
  };
  // For example, "a name and an index of one column" works like this: Name{"when"} picks 2,
  // Index{2} repeats it and is dropped, and Index{3} adds 3, giving {2, 3}. With no positive
  // selector at all, every column is kept. Excludes are applied to the final choice, so {Exclude
  // id, Index 0, Index 2} leaves {2}.
  const std::vector<Case> cases = {
      {"indices keep their order, repeats dropped", {Index{2}, Index{0}, Index{2}}, {2, 0}},
      {"a name picks its first column", {Name{"dup"}}, {1}},
      {"a name and an index of one column", {Name{"when"}, Index{2}, Index{3}}, {2, 3}},
      {"all overrides earlier choices", {Index{3}, All{}}, {0, 1, 2, 3}},
      {"all overrides later choices", {All{}, Index{3}}, {0, 1, 2, 3}},
      {"no selectors", {}, {0, 1, 2, 3}},
      {"excludes only", {Exclude{"id"}, Exclude{"nothing"}}, {1, 2, 3}},
      {"exclude removes every column of the name", {All{}, Exclude{"dup"}}, {0, 2}},
      {"exclude applies after selection", {Exclude{"id"}, Index{0}, Index{2}}, {2}},
      {"everything excluded", {Exclude{"id"}, Exclude{"dup"}, Exclude{"when"}}, {}},
  };
  const Dataset ds = sample();
  for (const auto& c : cases) {
    auto p = sas7bdat::build_projection(c.selectors, ds);
    ASSERT_TRUE(p.has_value()) << c.name << ": " << p.error().display();
    EXPECT_EQ(indices(*p), c.expected) << c.name;
    // names and name_index each hold one entry per projected column, in the same order as columns.
    ASSERT_EQ(p->names->size(), c.expected.size()) << c.name;
    ASSERT_EQ(p->name_index->size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      const auto& info = ds.layout->columns[c.expected[i]];
      EXPECT_EQ((*p->names)[i], info.name) << c.name;
      // The pair holds the column's file index, not its position in the projection: the first case
      // expects ("when", 2) at position 0.
      EXPECT_EQ((*p->name_index)[i], std::make_pair(info.name, c.expected[i])) << c.name;
    }
  }
}

TEST(BuildProjection, CopiesColumnGeometryAndMaxEnd) {
  auto p = sas7bdat::build_projection({Index{3}, Index{2}}, sample());
  ASSERT_TRUE(p.has_value());
  // Entries keep selector order, not file order, and each end is offset plus width, for example 20
  // + 2 = 22 for column 3.
  const std::vector<ProjectedColumn> expected = {{3, 20, 2, 22, LogicalType::Bytes},
                                                 {2, 12, 8, 20, LogicalType::Date}};
  EXPECT_EQ(p->columns->columns, expected);
  // max_end is the largest end among the selected columns (22 from column 3), not the end of the
  // last one listed.
  EXPECT_EQ(p->columns->max_end, 22u);

  auto empty =
      sas7bdat::build_projection({Exclude{"id"}, Exclude{"dup"}, Exclude{"when"}}, sample());
  ASSERT_TRUE(empty.has_value());
  // A projection with no columns still succeeds, and its max_end falls to 0.
  EXPECT_EQ(empty->columns->max_end, 0u);
}

TEST(BuildProjection, ReportsTheFirstFailure) {
  struct Case {
    const char* name;
    Dataset dataset;
    std::vector<ColumnSelector> selectors;
    std::string expected;
  };
  // far ends at 4294967290 + 8 = 4294967298, which is past the u32 maximum of 4294967295.
  const Dataset wide = dataset_with(
      {column("a", 0, 8, LogicalType::Float), column("far", 4294967290u, 8, LogicalType::Float)});
  // Names match exactly, so "ID" does not find "id". Index 4 equals the column count and is
  // already out of range. When Index{9} fails, Name{"zz"} is never checked.
  const std::vector<Case> cases = {
      {"no columns",
       dataset_with({}),
       {All{}},
       "projection error: cannot build a projection without parsed columns"},
      {"unknown name", sample(), {Name{"ID"}}, "projection error: unknown column ID"},
      {"index at the count",
       sample(),
       {Index{4}},
       "projection error: column index 4 is out of range"},
      {"first failure wins",
       sample(),
       {Index{9}, Name{"zz"}},
       "projection error: column index 9 is out of range"},
      {"end beyond 32 bits", wide, {All{}}, "projection error: column far end overflowed u32"},
  };
  for (const auto& c : cases) {
    auto p = sas7bdat::build_projection(c.selectors, c.dataset);
    ASSERT_FALSE(p.has_value()) << c.name;
    EXPECT_EQ(p.error().display(), c.expected) << c.name;
  }
  // The same wide column is fine when it is not selected.
  EXPECT_TRUE(sas7bdat::build_projection({Index{0}}, wide).has_value());
}

TEST(NextProjectedColumn, StopsAtTheOverflowAndKeepsTheError) {
  // Column b ends at 4294967295 + 1 = 4294967296, one past the u32 range, while c ends at 8 + 8 =
  // 16.
  const std::vector<ColumnInfo> columns = {column("a", 0, 8, LogicalType::Float),
                                           column("b", 4294967295u, 1, LogicalType::String),
                                           column("c", 8, 8, LogicalType::Float)};
  // The cursor follows this order, so column 2 comes out first and the overflow of column 1 is
  // reached before column 0.
  const std::vector<std::uint64_t> selected = {2, 1, 0};
  sas7bdat::ProjectedColumnCursor cursor{columns, selected};
  auto first = sas7bdat::next_projected_column(cursor);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->index, 2u);
  EXPECT_EQ(first->end, 16u);
  // The overflow ends the walk and the cursor keeps the error for the caller to read.
  EXPECT_FALSE(sas7bdat::next_projected_column(cursor).has_value());
  ASSERT_TRUE(cursor.error.has_value());
  EXPECT_EQ(cursor.error->display(), "projection error: column b end overflowed u32");
  // Once stopped, the cursor does not move on to column 0.
  EXPECT_FALSE(sas7bdat::next_projected_column(cursor).has_value());
}

}  // namespace

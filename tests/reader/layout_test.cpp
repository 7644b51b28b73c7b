/*
 * Tests the metadata stage of the reader. Subheaders built by the test writer are rendered into
 * one meta page, parsed into a MetadataAccumulator, assembled into columns and finally turned into
 * a DatasetLayout. The calls must come in that order, because assembly and layout read only what
 * parsing left in the accumulator. The cases cover all four word sizes and byte orders, and the
 * matching of names, attributes, formats and labels to columns by order. They also cover
 * compression text, cut and overflowing subheaders, pointers the parser skips, growth bounded by
 * the accumulator's backing size, and the classification of column formats.
 */
#include "layout.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "support/sas_writer.h"

namespace sas7bdat {
namespace {

namespace w = sastest;

// Every rendered page has this size, so a pointer offset of kPageSize - 100 with a 200-byte
// subheader runs past the page end; the growth test also passes it as the backing size.
constexpr std::uint32_t kPageSize = 4096;

// Pairs a trace name with the writer's word layout, whose first flag is is_64_bit and second
// big_endian, as the names in kAllLayouts show.
struct Words {
  std::string name;
  w::WordLayout layout;
};
const Words kAllLayouts[] = {
    {"64-bit little-endian", {true, false}},
    {"64-bit big-endian", {true, true}},
    {"32-bit little-endian", {false, false}},
    {"32-bit big-endian", {false, true}},
};
// The 64-bit little-endian layout that every test except the first and the 32-bit cases uses.
const w::WordLayout k64{true, false};

// backing_bytes is the size the accumulator measures its growth against; the default of 1 MiB is
// large enough for the ordinary tests, and the growth test passes smaller values to reach the
// limit.
MetadataAccumulator new_accumulator(std::uint64_t backing_bytes = 1 << 20) {
  return MetadataAccumulator(resolve_encoding("UTF-8"), backing_bytes);
}

// Parses one meta page holding the subheaders into the accumulator.
Result<void> parse_page(MetadataAccumulator& acc, const w::WordLayout& words,
                        std::vector<w::Subheader> subheaders) {
  w::Page page = w::make_page(w::kPageMeta);
  page.subheaders = std::move(subheaders);
  // The page is rendered with the same word layout that the read context below is built from, so
  // the parser reads integers and pointers at the widths the writer used.
  const auto rendered = w::render_page(page, words, kPageSize);
  return parse_metadata_subheaders(
      acc, read_context(word_layout(words.is_64_bit), words.big_endian), rendered.bytes);
}

// length, when given, overrides the subheader's length so that fields fall outside it; total_rows
// and mix_page_rows are fixed at 10 and 5 because only the cut matters to callers.
w::Subheader row_size(const w::WordLayout& words, std::uint64_t row_length = 24,
                      std::optional<std::uint64_t> length = std::nullopt) {
  w::RowSizeFields f;
  f.row_length = row_length;
  f.total_rows = 10;
  f.mix_page_rows = 5;
  f.length = length;
  return w::row_size_subheader(words, f);
}

std::vector<std::string> names_of(const std::vector<ColumnInfo>& columns) {
  std::vector<std::string> names;
  for (const auto& c : columns) names.push_back(c.name);
  return names;
}

TEST(MetadataSubheaders, DescribeTheTableInEveryLayout) {
  for (const auto& [layout_name, words] : kAllLayouts) {
    SCOPED_TRACE(layout_name);
    w::TextBlocks text;
    w::RowSizeFields fields;
    fields.row_length = 24;
    fields.total_rows = 1000000;
    fields.mix_page_rows = 7;
    // The compression and label texts are references into the same text block as the column names,
    // which is emitted once as the first column text subheader.
    fields.compression = text.add("SASYZCR2");
    fields.label = text.add("Cars of 2004");
    const std::vector<w::TextRef> names = {text.add("id"), text.add("name"), text.add("when")};
    const w::TextRef string_format = text.add("$");
    const w::TextRef date_format = text.add("DATE9.");
    const w::TextRef name_label = text.add("Name of car");
    // Each entry is offset, length and type code; code 1 is numeric and 2 is string, so id and
    // when become numbers and name a string.
    const std::vector<w::ColumnAttributes> attributes = {{0, 8, 1}, {8, 8, 2}, {16, 8, 1}};

    auto acc = new_accumulator();
    // The three format-label subheaders go to the three columns in order: the first is empty, so
    // id has no format or label and stays Float.
    auto r = parse_page(
        acc, words,
        {w::row_size_subheader(words, fields), w::column_size_subheader(words, 3),
         w::column_text_subheader(words, text.blocks()[0]), w::column_names_subheader(words, names),
         w::column_attributes_subheader(words, attributes),
         w::format_label_subheader(words, {}, {}),
         w::format_label_subheader(words, string_format, name_label),
         w::format_label_subheader(words, date_format, {})});
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_TRUE(acc.row_size_seen);
    EXPECT_EQ(acc.row_len, 24u);
    EXPECT_EQ(acc.total_rows, 1000000u);
    EXPECT_EQ(acc.mix_page_rows, 7u);

    auto assembled = assemble_columns(acc);
    ASSERT_TRUE(assembled.has_value()) << assembled.error().display();
    // SASYZCR2 selects RDC; the compression text test below covers the other spellings.
    EXPECT_EQ(assembled->compression, CompressionKind::Rdc);
    EXPECT_EQ(assembled->label, "Cars of 2004");
    // when has format DATE9. and so is classified Date, although its type code is numeric.
    const std::vector<ColumnInfo> expected = {
        {"id", std::nullopt, std::nullopt, 0, 8, 0, LogicalType::Float},
        {"name", "Name of car", "$", 1, 8, 8, LogicalType::String},
        {"when", std::nullopt, "DATE9.", 2, 8, 16, LogicalType::Date},
    };
    EXPECT_EQ(assembled->columns, expected);

    // The layout is built from the header and the accumulated fields, so the checks below test
    // that both were carried through.
    FileHeader header;
    header.words = word_layout(words.is_64_bit);
    header.big_endian = words.big_endian;
    header.page_size = kPageSize;
    header.page_count = 1;
    header.header_size = 1024;
    header.release = "9.04";
    const DatasetLayout layout =
        build_dataset_layout(header, acc, assembled->columns, assembled->compression);
    EXPECT_EQ(layout.columns, expected);
    // A pointer takes three integers, so it is 24 bytes in 64-bit files and 12 in 32-bit ones, and
    // the page header is 40 or 24 bytes.
    EXPECT_EQ(layout.integer_size, words.is_64_bit ? 8u : 4u);
    EXPECT_EQ(layout.page_header_size, words.is_64_bit ? 40u : 24u);
    EXPECT_EQ(layout.pointer_size, words.is_64_bit ? 24u : 12u);
    EXPECT_EQ(layout.big_endian, words.big_endian);
    EXPECT_EQ(layout.row_count, 1000000u);
    EXPECT_EQ(layout.mix_page_rows, 7u);
    EXPECT_EQ(layout.row_len, 24u);
    EXPECT_EQ(layout.release, "9.04");
  }
}

// Names, attributes and formats are matched to columns by their order of appearance.
TEST(MetadataSubheaders, ColumnsFollowTheOrderOfTheEntries) {
  using Build = std::function<std::vector<w::Subheader>(w::TextBlocks&)>;
  // Each case builds its subheaders against a TextBlocks shared with the test loop, so the name
  // references point into the column text subheader appended afterwards.
  struct Case {
    std::string name;
    Build subheaders;
    std::vector<std::string> names;
    std::vector<LogicalType> types;
  };
  auto names = [](w::TextBlocks& t, std::vector<std::string_view> texts) {
    std::vector<w::TextRef> refs;
    for (auto s : texts) refs.push_back(t.add(s));
    return w::column_names_subheader(k64, refs);
  };
  auto attributes = [](std::vector<std::uint8_t> types) {
    std::vector<w::ColumnAttributes> a;
    // Offsets step by 8 from zero (0, 8, 16, …) and every length is 8; only the type code varies.
    for (auto t : types) a.push_back({a.size() * 8, 8, t});
    return w::column_attributes_subheader(k64, a);
  };
  const std::vector<Case> cases = {
      {"names after attributes",
       [&](w::TextBlocks& t) {
         return std::vector{attributes({1, 2, 2}), names(t, {"a", "b", "c"})};
       },
       {"a", "b", "c"},
       {LogicalType::Float, LogicalType::String, LogicalType::String}},
      {"a second names subheader continues",
       [&](w::TextBlocks& t) {
         return std::vector{names(t, {"a", "b"}), names(t, {"c"}), attributes({1, 1, 1})};
       },
       {"a", "b", "c"},
       {LogicalType::Float, LogicalType::Float, LogicalType::Float}},
      {"the column count limits the columns",
       [&](w::TextBlocks& t) {
         // Five names but a column count of 3: only a, b and c become columns, and with no
         // attributes their type is Bytes.
         return std::vector{w::column_size_subheader(k64, 3), names(t, {"a", "b", "c", "d", "e"})};
       },
       {"a", "b", "c"},
       {LogicalType::Bytes, LogicalType::Bytes, LogicalType::Bytes}},
      {"without a column count every descriptor is a column; missing names are generated",
       [&](w::TextBlocks& t) {
         // Three descriptors and two names: the third column's name is generated as COL3, counting
         // from 1.
         return std::vector{names(t, {"a", "b"}), attributes({2, 2, 1})};
       },
       {"a", "b", "COL3"},
       {LogicalType::String, LogicalType::String, LogicalType::Float}},
      {"a column count alone gives unnamed columns without attributes",
       [&](w::TextBlocks&) { return std::vector{w::column_size_subheader(k64, 2)}; },
       {"COL1", "COL2"},
       {LogicalType::Bytes, LogicalType::Bytes}},
      {"blank names are generated",
       [&](w::TextBlocks& t) {
         return std::vector{names(t, {"a", "   "}), attributes({1, 1})};
       },
       {"a", "COL2"},
       {LogicalType::Float, LogicalType::Float}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w::TextBlocks text;
    auto subheaders = c.subheaders(text);
    // Every case needs the row size subheader first; without it assembly fails, as
    // SkippedPointersLeaveNoTrace shows.
    subheaders.insert(subheaders.begin(), row_size(k64));
    // The column text subheader is added only when a case put text in; the count-only case adds
    // none.
    if (!text.blocks().empty()) {
      subheaders.push_back(w::column_text_subheader(k64, text.blocks()[0]));
    }
    auto acc = new_accumulator();
    ASSERT_TRUE(parse_page(acc, k64, std::move(subheaders)).has_value());
    auto assembled = assemble_columns(acc);
    ASSERT_TRUE(assembled.has_value());
    EXPECT_EQ(names_of(assembled->columns), c.names);
    std::vector<LogicalType> types;
    for (const auto& col : assembled->columns) types.push_back(col.logical_type);
    EXPECT_EQ(types, c.types);
    // Indices must equal positions, whichever subheader created the column.
    for (std::size_t i = 0; i < assembled->columns.size(); ++i) {
      EXPECT_EQ(assembled->columns[i].index, i);
    }
  }
}

TEST(MetadataSubheaders, FormatsAndLabelsGoToColumnsInOrder) {
  w::TextBlocks text;
  const auto date = text.add("DATE9");
  const auto label = text.add("second");
  auto acc = new_accumulator();
  // The format and label subheaders come before the attributes subheader, yet they still attach to
  // the columns by order.
  ASSERT_TRUE(parse_page(acc, k64,
                         {row_size(k64), w::column_text_subheader(k64, text.blocks()[0]),
                          w::format_label_subheader(k64, {}, {}),
                          w::format_label_subheader(k64, date, label),
                          w::column_attributes_subheader(
                              k64, std::vector<w::ColumnAttributes>{{0, 8, 1}, {8, 8, 1}})})
                  .has_value());
  auto assembled = assemble_columns(acc);
  ASSERT_TRUE(assembled.has_value());
  ASSERT_EQ(assembled->columns.size(), 2u);
  EXPECT_EQ(assembled->columns[0].format, std::nullopt);
  EXPECT_EQ(assembled->columns[0].logical_type, LogicalType::Float);
  // DATE9 on a numeric column turns it into Date; column 0 had an empty format entry and stays
  // Float.
  EXPECT_EQ(assembled->columns[1].format, "DATE9");
  EXPECT_EQ(assembled->columns[1].label, "second");
  EXPECT_EQ(assembled->columns[1].logical_type, LogicalType::Date);
}

TEST(MetadataSubheaders, CompressionText) {
  struct Case {
    std::string text;
    CompressionKind kind;
  };
  // Leading and trailing spaces are trimmed, but the match is case-sensitive and exact: lower
  // case, an extra character or an empty text all give Uncompressed.
  const Case cases[] = {
      {"SASYZCRL", CompressionKind::Rle},           {"SASYZCRL ", CompressionKind::Rle},
      {"  SASYZCR2", CompressionKind::Rdc},         {"sasyzcrl", CompressionKind::Uncompressed},
      {"SASYZCRLX", CompressionKind::Uncompressed}, {"", CompressionKind::Uncompressed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    w::TextBlocks text;
    text.add("padding");
    w::RowSizeFields fields;
    fields.row_length = 8;
    fields.compression = text.add(c.text);
    auto acc = new_accumulator();
    ASSERT_TRUE(parse_page(acc, k64,
                           {w::row_size_subheader(k64, fields),
                            w::column_text_subheader(k64, text.blocks()[0])})
                    .has_value());
    // The parse succeeded above with a row size subheader, so assembly is expected to succeed
    // here.
    EXPECT_EQ(assemble_columns(acc)->compression, c.kind);
  }
}

TEST(MetadataSubheaders, MalformedSubheadersFail) {
  // Truncates the subheader's bytes so that the fields past length lie outside it.
  auto cut = [](w::Subheader s, std::size_t length) {
    s.bytes.resize(length);
    return s;
  };
  const w::WordLayout k32{false, false};
  w::Subheader overflowing = row_size(k64);
  // An offset 4 below the largest value makes offset plus length wrap, which the parser must
  // report instead of reading.
  overflowing.pointer_offset = std::numeric_limits<std::uint64_t>::max() - 4;
  // An offset of 2^32 fits the 64-bit field but not the reader's 32-bit column offset.
  w::Subheader wide_offset =
      w::column_attributes_subheader(k64, std::vector<w::ColumnAttributes>{{1ULL << 32, 8, 1}});
  struct Case {
    std::string name;
    w::WordLayout words;
    w::Subheader subheader;
    std::string error;
  };
  // Each row size length is just short of one more field: 40, 50, 100 and 129 bytes in 64-bit
  // files and 20, 27, 63 and 129 in 32-bit ones, so the error names the first field that no longer
  // fits.
  const std::vector<Case> cases = {
      {"pointer overflow", k64, overflowing, "metadata error: subheader pointer overflow"},
      {"64-bit row size of 40 bytes", k64, row_size(k64, 24, 40),
       "metadata error: row length exceeds bounds"},
      {"64-bit row size of 50 bytes", k64, row_size(k64, 24, 50),
       "metadata error: total rows exceeds bounds"},
      {"64-bit row size of 100 bytes", k64, row_size(k64, 24, 100),
       "metadata error: rows per page exceeds bounds"},
      {"64-bit row size of 129 bytes", k64, row_size(k64, 24, 129),
       "metadata error: row size subheader missing label ref"},
      {"32-bit row size of 20 bytes", k32, row_size(k32, 24, 20),
       "metadata error: row length exceeds bounds"},
      {"32-bit row size of 27 bytes", k32, row_size(k32, 24, 27),
       "metadata error: total rows exceeds bounds"},
      {"32-bit row size of 63 bytes", k32, row_size(k32, 24, 63),
       "metadata error: rows per page exceeds bounds"},
      {"32-bit row size of 129 bytes", k32, row_size(k32, 24, 129),
       "metadata error: row size subheader missing label ref"},
      {"64-bit row length of 2^32", k64, row_size(k64, 1ULL << 32),
       "metadata error: row length exceeds u32"},
      {"64-bit column size of 15 bytes", k64, cut(w::column_size_subheader(k64, 3), 15),
       "metadata error: column count exceeds bounds"},
      {"32-bit column size of 7 bytes", k32, cut(w::column_size_subheader(k32, 3), 7),
       "metadata error: column count exceeds bounds"},
      {"64-bit column count of 2^32", k64, w::column_size_subheader(k64, 1ULL << 32),
       "metadata error: column count exceeds u32"},
      {"64-bit column offset of 2^32", k64, wide_offset,
       "metadata error: column offset exceeds u32"},
      {"64-bit format ref cut", k64, cut(w::format_label_subheader(k64, {}, {}), 51),
       "metadata error: column format ref exceeds bounds"},
      {"64-bit label ref cut", k64, cut(w::format_label_subheader(k64, {}, {}), 57),
       "metadata error: column label ref exceeds bounds"},
      {"32-bit format ref cut", k32, cut(w::format_label_subheader(k32, {}, {}), 39),
       "metadata error: column format ref exceeds bounds"},
      {"32-bit label ref cut", k32, cut(w::format_label_subheader(k32, {}, {}), 45),
       "metadata error: column label ref exceeds bounds"},
  };
  // Each bad subheader stands alone on the page, so its own error, matched by exact text, is the
  // first failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto acc = new_accumulator();
    auto r = parse_page(acc, c.words, {c.subheader});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.error);
  }
}

// Pointers that are empty, compressed, outside the page or shorter than an integer are
// skipped, as are unknown signatures; without a row-size subheader there is no table.
TEST(MetadataSubheaders, SkippedPointersLeaveNoTrace) {
  // Five copies of a 200-byte row size subheader, each made unreadable in a different way; none
  // may leave a field in the accumulator.
  std::vector<w::Subheader> skipped;
  for (int i = 0; i < 5; ++i) skipped.push_back(row_size(k64, 24, 200));
  skipped[0].compression = 1;
  skipped[1].compression = 4;
  skipped[2].pointer_length = 0;
  skipped[3].pointer_offset = kPageSize - 100;  // runs past the page end
  skipped[4].pointer_length = 7;                // shorter than the integer size
  // Signatures the parser does not know are passed over without error.
  skipped.push_back(w::signature_subheader(k64, 0xFFFFFC00, 64));
  skipped.push_back(w::signature_subheader(k64, 0x12345678, 64));
  auto acc = new_accumulator();
  ASSERT_TRUE(parse_page(acc, k64, skipped).has_value());
  EXPECT_FALSE(acc.row_size_seen);
  EXPECT_TRUE(acc.descriptors.empty());
  EXPECT_EQ(assemble_columns(acc).error().display(),
            "metadata error: row size subheader missing from SAS metadata");

  // The subheader count is limited by what the page can hold.
  w::Page page = w::make_page(w::kPageMeta);
  page.subheaders = {row_size(k64)};
  // The declared count far exceeds what a 4096-byte page can hold; parsing must limit it and still
  // find the one real subheader.
  page.subheader_count = 0xFFFF;
  auto rendered = w::render_page(page, k64, kPageSize);
  auto acc2 = new_accumulator();
  ASSERT_TRUE(
      parse_metadata_subheaders(acc2, read_context(word_layout(true), false), rendered.bytes));
  EXPECT_TRUE(acc2.row_size_seen);
}

// A file can never describe more than its bytes hold: hostile counts and pointers that reuse the
// same bytes fail before memory grows.
TEST(MetadataSubheaders, GrowthIsBoundedByTheFileSize) {
  {
    auto acc = new_accumulator(1 << 20);
    // A column count of 2^32 - 1 is refused against the 1 MiB backing size before any descriptor
    // is created.
    auto r =
        parse_page(acc, {false, false}, {w::column_size_subheader({false, false}, 0xFFFFFFFF)});
    EXPECT_EQ(r.error().display(),
              "metadata error: column count 4294967295 exceeds what the file can hold");
    EXPECT_TRUE(acc.descriptors.empty());
  }
  {
    auto acc = new_accumulator(1 << 20);
    // 65536 columns fit in 1 MiB and 65537 do not, which puts the limit exactly at that boundary.
    ASSERT_TRUE(parse_page(acc, k64, {w::column_size_subheader(k64, 65536)}).has_value());
    EXPECT_EQ(acc.descriptors.size(), 65536u);
    EXPECT_EQ(acc.descriptors.back().index, 65535u);
    auto acc2 = new_accumulator(1 << 20);
    EXPECT_FALSE(parse_page(acc2, k64, {w::column_size_subheader(k64, 65537)}).has_value());
  }
  // Only the first copy carries bytes, placed at offset 1000; the others are bare pointers to the
  // same offset and length, so one set of bytes is parsed several times.
  auto repeated = [](w::Subheader s, int times) {
    s.offset = 1000;
    std::vector<w::Subheader> out = {s};
    for (int i = 1; i < times; ++i) {
      w::Subheader again;
      again.pointer_offset = 1000;
      again.pointer_length = s.bytes.size();
      out.push_back(again);
    }
    return out;
  };
  {
    // Two names subheaders of 300 entries each ask for 600 descriptors where 512 is the limit for
    // this backing size.
    auto acc = new_accumulator(kPageSize);  // room for 512 descriptors
    const std::vector<w::TextRef> names(300);
    auto r = parse_page(acc, k64, repeated(w::column_names_subheader(k64, names), 2));
    EXPECT_EQ(r.error().display(),
              "metadata error: column descriptors exceed what the file can hold");
    EXPECT_LE(acc.descriptors.size(), 512u);
  }
  {
    auto acc = new_accumulator(kPageSize);
    // Two column text subheaders of 2500 bytes claim 5000 bytes of text from a 4096-byte backing
    // size.
    auto r = parse_page(acc, k64, repeated(w::column_text_subheader(k64, w::Bytes(2500, 'x')), 2));
    EXPECT_EQ(r.error().display(), "metadata error: column text exceeds what the file can hold");
  }
}

TEST(ClassifyColumnFormat, FormatsDecideTheTypeOfNumericColumns) {
  struct Case {
    std::uint8_t type_code;
    std::optional<std::string_view> format;
    LogicalType type;
  };
  const Case cases[] = {
      {1, "DATE9", LogicalType::Date},
      {1, "DATE9.", LogicalType::Date},
      {1, "DATETIME20", LogicalType::DateTime},
      {1, "DTDATE", LogicalType::DateTime},  // starts with DT: wins over DATE
      {1, "TIME8", LogicalType::Time},
      {1, "HHMM", LogicalType::Time},
      {1, "MMDDYY10", LogicalType::Date},  // contains YY
      {1, "E8601DA", LogicalType::Date},
      {1, "B8601DT", LogicalType::DateTime},
      {1, "E8601TM", LogicalType::Time},
      {1, "NLDATM", LogicalType::Time},  // ends with TM
      {1, "BEST12", LogicalType::Float},
      {1, "..", LogicalType::Float},
      {1, "  date9 ", LogicalType::Date},  // trimmed and upper-cased
      {1, "..weekdate.", LogicalType::Date},
      {1, "MINGUO", LogicalType::Date},
      {1, "JULDA", LogicalType::Date},  // ends with DA
      {1, "TOD", LogicalType::Float},
      {1, "DT", LogicalType::DateTime},
      {1, "D", LogicalType::Float},
      {1, "\xC2\xA0TM", LogicalType::Time},  // Unicode white space is trimmed
      {1, std::nullopt, LogicalType::Float},
      {1, "", LogicalType::Float},
      {2, "DATE9", LogicalType::String},
      {2, std::nullopt, LogicalType::String},
      {0, "DATE9", LogicalType::Bytes},
      {3, "DATE9", LogicalType::Bytes},
      {3, std::nullopt, LogicalType::Bytes},
  };
  // Only type code 1 is decided by its format; code 2 is always String, and any other code is
  // Bytes whatever the format.
  for (const auto& c : cases) {
    EXPECT_EQ(classify_column_format(c.type_code, c.format), c.type)
        << int(c.type_code) << " " << c.format.value_or("(none)");
  }
}

// Maps each compression kind to the word the reader reports for it; Rle is the plain "compressed".
TEST(CompressionName, Words) {
  EXPECT_EQ(compression_name(CompressionKind::Uncompressed), "uncompressed");
  EXPECT_EQ(compression_name(CompressionKind::Rle), "compressed");
  EXPECT_EQ(compression_name(CompressionKind::Rdc), "compressed-binary");
  EXPECT_EQ(compression_name(CompressionKind::Unknown), "compressed-unknown");
}

}  // namespace
}  // namespace sas7bdat

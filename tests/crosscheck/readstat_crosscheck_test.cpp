// Reads data sets made by the test-support writer through Debian's ReadStat library, a SAS7BDAT
// reader written independently of this project, and compares every cell, exactly, with what the
// writer was asked to write: one case per writer layout (word size, byte order, alignment, page
// kinds, compression and its command forms, character sets, empty tables, many pages).
#include <gtest/gtest.h>
#include <readstat.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/sas_compress.h"
#include "support/sas_writer.h"
#include "support/test_paths.h"

namespace sastest {
namespace {

// A cell as ReadStat delivers it: a number, a text, or a missing value with its tag ('.' for
// the plain missing value, '_' and 'A' to 'Z' for the special ones).
struct Missing {
  char tag = '.';
  friend bool operator==(const Missing&, const Missing&) = default;
};
using Value = std::variant<Missing, double, std::string>;

std::string describe(const Value& v) {
  if (const auto* m = std::get_if<Missing>(&v)) return std::string("missing .") + m->tag;
  if (const auto* d = std::get_if<double>(&v)) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g (bits %016llx)", *d,
                  static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(*d)));
    return text;
  }
  return "\"" + std::get<std::string>(v) + "\"";
}

struct Variable {
  std::string name, label, format;
  bool numeric = false;
  std::size_t storage_width = 0;
};

struct ReadstatTable {
  readstat_error_t error = READSTAT_OK;
  std::string messages;
  long row_count = -1;
  int var_count = -1;
  std::string table_name, file_label;
  int is_64_bit = -1;
  readstat_endian_t endianness = READSTAT_ENDIAN_NONE;
  readstat_compress_t compression = READSTAT_COMPRESS_NONE;
  std::vector<Variable> variables;
  std::vector<std::vector<Value>> rows;
};

std::string text_or_empty(const char* text) { return text ? text : ""; }

ReadstatTable read_with_readstat(const std::filesystem::path& path) {
  ReadstatTable table;
  readstat_parser_t* parser = readstat_parser_init();
  readstat_set_error_handler(parser, [](const char* message, void* ctx) {
    static_cast<ReadstatTable*>(ctx)->messages += message;
  });
  readstat_set_metadata_handler(parser, [](readstat_metadata_t* metadata, void* ctx) {
    auto& t = *static_cast<ReadstatTable*>(ctx);
    t.row_count = readstat_get_row_count(metadata);
    t.var_count = readstat_get_var_count(metadata);
    t.table_name = text_or_empty(readstat_get_table_name(metadata));
    t.file_label = text_or_empty(readstat_get_file_label(metadata));
    t.is_64_bit = readstat_get_file_format_is_64bit(metadata);
    t.endianness = readstat_get_endianness(metadata);
    t.compression = readstat_get_compression(metadata);
    return static_cast<int>(READSTAT_HANDLER_OK);
  });
  readstat_set_variable_handler(
      parser, [](int index, readstat_variable_t* variable, const char*, void* ctx) {
        auto& t = *static_cast<ReadstatTable*>(ctx);
        if (t.variables.size() <= static_cast<std::size_t>(index)) t.variables.resize(index + 1);
        Variable& v = t.variables[index];
        v.name = text_or_empty(readstat_variable_get_name(variable));
        v.label = text_or_empty(readstat_variable_get_label(variable));
        v.format = text_or_empty(readstat_variable_get_format(variable));
        v.numeric = readstat_variable_get_type_class(variable) == READSTAT_TYPE_CLASS_NUMERIC;
        v.storage_width = readstat_variable_get_storage_width(variable);
        return static_cast<int>(READSTAT_HANDLER_OK);
      });
  readstat_set_value_handler(
      parser, [](int obs, readstat_variable_t* variable, readstat_value_t value, void* ctx) {
        auto& t = *static_cast<ReadstatTable*>(ctx);
        const auto row = static_cast<std::size_t>(obs);
        const auto column = static_cast<std::size_t>(readstat_variable_get_index(variable));
        if (t.rows.size() <= row) t.rows.resize(row + 1);
        if (t.rows[row].size() <= column) t.rows[row].resize(column + 1);
        Value& cell = t.rows[row][column];
        if (readstat_value_is_system_missing(value)) {
          cell = Missing{'.'};
        } else if (readstat_value_is_tagged_missing(value)) {
          cell = Missing{readstat_value_tag(value)};
        } else if (readstat_value_type(value) == READSTAT_TYPE_STRING ||
                   readstat_value_type(value) == READSTAT_TYPE_STRING_REF) {
          cell = text_or_empty(readstat_string_value(value));
        } else {
          cell = readstat_double_value(value);
        }
        return static_cast<int>(READSTAT_HANDLER_OK);
      });
  table.error = readstat_parse_sas7bdat(parser, path.c_str(), &table);
  readstat_parser_free(parser);
  return table;
}

// What ReadStat should deliver for a cell the writer encoded: numbers keep the stored high-order
// bytes, missing values their tag; texts are cut to the column's width, lose their trailing
// blanks and arrive in UTF-8 (the legacy character sets below are written with bytes 0xA0 to
// 0xFF only, which both of them map to the code point of the same value).
Value expected_cell(const Column& column, const Cell& cell, bool utf8) {
  if (const auto* d = std::get_if<double>(&cell)) {
    Bytes stored = encode_number(*d, column.width, false);
    Bytes full(8 - stored.size(), 0);
    full.insert(full.end(), stored.begin(), stored.end());
    std::uint64_t bits = 0;
    std::memcpy(&bits, full.data(), 8);
    const double value = std::bit_cast<double>(bits);
    if (!std::isnan(value)) return value;
    const auto tag = static_cast<std::uint8_t>(bits >> 40);
    if (tag == 0xFF) return Missing{'_'};
    if (tag >= 0xE4 && tag <= 0xFD) return Missing{static_cast<char>('A' + (0xFD - tag))};
    return Missing{'.'};
  }
  std::string text = std::get<std::string>(cell).substr(0, column.width);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  if (utf8) return text;
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<std::uint8_t>(c);
    if (byte < 0x80) {
      out += c;
    } else {
      out += static_cast<char>(0xC0 | (byte >> 6));
      out += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return out;
}

bool same_value(const Value& a, const Value& b) {
  if (a.index() != b.index()) return false;
  if (const auto* x = std::get_if<double>(&a)) {
    return std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(std::get<double>(b));
  }
  if (const auto* m = std::get_if<Missing>(&a)) {
    // ReadStat reports the letter of a special missing value in either case.
    return std::toupper(static_cast<unsigned char>(m->tag)) ==
           std::toupper(static_cast<unsigned char>(std::get<Missing>(b).tag));
  }
  return a == b;
}

// The columns of every case: each numeric width from 3 to 8, texts with labels, dates, times
// and datetimes with their formats as SAS stores them, and a name longer than 8 bytes.
std::vector<Column> cross_check_columns() {
  std::vector<Column> columns = {
      with_format(numeric("id"), "BEST", 12),
      string("name", 14),
      with_format(numeric("born"), "DATE", 9),
      with_format(numeric("seen_at"), "DATETIME", 20),
      with_format(numeric("check_in"), "TIME", 8),
      with_format(numeric("amount"), "DOLLAR", 12, 2),
      string("remark", 40),
      numeric("w3", "", 3),
      numeric("w4", "", 4),
      numeric("w5", "", 5),
      numeric("w6", "", 6),
      numeric("w7", "", 7),
      numeric("measurement_value"),
      string("flag", 1),
  };
  columns[1].label = "Given name";
  columns[6].label = "A remark of up to forty bytes";
  columns[12].label = "Measured";
  return columns;
}

// Row i of every case. `accents` are bytes of the case's character set for texts beyond ASCII.
Row cross_check_row(std::uint64_t i, const std::vector<std::string>& names) {
  const double x = static_cast<double>(i);
  const char specials[] = {'.', '_', 'A', 'M', 'Z'};
  auto maybe_missing = [&](double value, std::uint64_t every) {
    return i % every == every - 1 ? sas_missing(specials[(i / every) % 5]) : value;
  };
  std::string remark;
  if (i % 4 == 1) remark = "  leading blanks stay";
  if (i % 4 == 2) remark = names[i % names.size()] + " and " + std::to_string(i * 7919);
  if (i % 4 == 3) remark = std::string(40, 'x');
  return Row{maybe_missing(x + 1, 97),
             names[i % names.size()],
             maybe_missing(-2000.0 + 37.0 * x, 11),
             maybe_missing(1.9e9 + 3600.25 * x, 13),
             std::fmod(x * 61.0, 86400.0),
             maybe_missing(x * 0.01 - 5.5, 7),
             remark,
             x * 3.0 - 100.0,
             1.0 / (x + 1.0),
             -x * 1024.5,
             x * x * 1e6,
             3.141592653589793 * x,
             i % 17 == 0 ? 0.0 : (i % 19 == 0 ? -0.0 : 1e-300 * x + 1e300 / (x + 1)),
             std::string(i % 3 ? "Y" : "")};
}

struct Case {
  std::string name;
  bool is_64_bit = true;
  bool big_endian = false;
  std::optional<bool> aligned;
  RowStorage storage = RowStorage::DataPages;
  std::string compression;  // "", "SASYZCRL" or "SASYZCR2"
  std::uint64_t seed = 0;   // 0: the plain encoder; else the seeded one that mixes every form
  std::uint8_t charset = 20;
  std::uint64_t rows = 40;
  std::uint32_t page_size = 4096;
  std::uint32_t header_size = 1024;
  std::uint32_t rows_per_subheader = 1;
  std::function<void(DatasetRecipe&)> change;
  // Set for the layouts SAS does not write, which ReadStat is known to read otherwise: why.
  std::string not_sas;
};

// Rows in uncompressed subheaders (RowStorage::Subheaders) serve the reader's own tests of row
// spans; SAS stores such rows only in compressed data sets, and ReadStat, which takes a data set
// with row subheaders for a compressed one, reads the rows of the first such page and nothing
// but zeros and blanks after it.
const char kRowSubheaders[] =
    "uncompressed rows in subheaders: not a SAS layout; ReadStat reads only the first page's";

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> cases() {
  std::vector<Case> out;
  struct Word {
    const char* name;
    bool is_64_bit, big_endian;
  };
  const Word words[] = {
      {"64le", true, false}, {"64be", true, true}, {"32le", false, false}, {"32be", false, true}};
  for (const Word& w : words) {
    auto add = [&](std::string what, auto&& set) {
      Case c;
      c.name = std::string(w.name) + "_" + what;
      c.is_64_bit = w.is_64_bit;
      c.big_endian = w.big_endian;
      set(c);
      out.push_back(std::move(c));
    };
    add("data_pages", [](Case&) {});
    add("mix_page", [](Case& c) { c.storage = RowStorage::MixPage; });
    add("mix_page_many_pages", [](Case& c) {
      c.storage = RowStorage::MixPage;
      c.rows = 3000;
    });
    add("rle", [](Case& c) {
      c.storage = RowStorage::Compressed;
      c.compression = "SASYZCRL";
    });
    add("rdc", [](Case& c) {
      c.storage = RowStorage::Compressed;
      c.compression = "SASYZCR2";
    });
    add("row_subheaders", [](Case& c) {
      c.storage = RowStorage::Subheaders;
      c.not_sas = kRowSubheaders;
    });
    add("empty_mix", [](Case& c) {
      c.storage = RowStorage::MixPage;
      c.rows = 0;
    });
  }
  auto add = [&](std::string name, auto&& set) {
    Case c;
    c.name = std::move(name);
    set(c);
    out.push_back(std::move(c));
  };
  add("32le_aligned_mix_page", [](Case& c) {
    c.is_64_bit = false;
    c.aligned = true;
    c.storage = RowStorage::MixPage;
  });
  add("32be_aligned_rle", [](Case& c) {
    c.is_64_bit = false;
    c.big_endian = true;
    c.aligned = true;
    c.storage = RowStorage::Compressed;
    c.compression = "SASYZCRL";
  });
  add("64le_unaligned_data_pages", [](Case& c) { c.aligned = false; });
  add("64le_rle_every_form_many_pages", [](Case& c) {
    c.storage = RowStorage::Compressed;
    c.compression = "SASYZCRL";
    c.seed = 7;
    c.rows = 2500;
  });
  add("32be_rle_every_form", [](Case& c) {
    c.is_64_bit = false;
    c.big_endian = true;
    c.storage = RowStorage::Compressed;
    c.compression = "SASYZCRL";
    c.seed = 11;
    c.rows = 400;
  });
  add("64be_rdc_every_form_many_pages", [](Case& c) {
    c.big_endian = true;
    c.storage = RowStorage::Compressed;
    c.compression = "SASYZCR2";
    c.seed = 5;
    c.rows = 2500;
  });
  add("32le_rdc_every_form", [](Case& c) {
    c.is_64_bit = false;
    c.storage = RowStorage::Compressed;
    c.compression = "SASYZCR2";
    c.seed = 3;
    c.rows = 400;
  });
  add("64le_compressed_rows_stored_plain", [](Case& c) {
    c.storage = RowStorage::Compressed;
    c.compression = "SASYZCRL";
    c.change = [](DatasetRecipe& s) {
      s.compressor = [](std::span<const std::uint8_t> row) { return Bytes(row.size() + 1, 0); };
    };
  });
  add("64le_windows_1252", [](Case& c) {
    c.charset = 62;
    c.storage = RowStorage::MixPage;
  });
  add("32le_latin1_rle", [](Case& c) {
    c.is_64_bit = false;
    c.charset = 29;
    c.storage = RowStorage::Compressed;
    c.compression = "SASYZCRL";
  });
  add("32be_windows_1252_rdc", [](Case& c) {
    c.is_64_bit = false;
    c.big_endian = true;
    c.charset = 62;
    c.storage = RowStorage::Compressed;
    c.compression = "SASYZCR2";
  });
  add("64le_empty_data_pages", [](Case& c) { c.rows = 0; });
  add("32le_empty_rle", [](Case& c) {
    c.is_64_bit = false;
    c.rows = 0;
    c.storage = RowStorage::Compressed;
    c.compression = "SASYZCRL";
  });
  add("64le_large_pages_as_sas", [](Case& c) {
    c.page_size = 65536;
    c.header_size = 65536;
    c.storage = RowStorage::MixPage;
    c.rows = 5000;
  });
  add("32le_data_pages_capped", [](Case& c) {
    c.is_64_bit = false;
    c.rows = 500;
    c.change = [](DatasetRecipe& s) { s.rows_per_page = 7; };
  });
  add("64le_data_set_label_and_no_formats", [](Case& c) {
    c.change = [](DatasetRecipe& s) {
      s.write_format_label = false;
      s.label = "";
    };
  });
  add("64be_row_subheaders_three_rows_each", [](Case& c) {
    c.big_endian = true;
    c.storage = RowStorage::Subheaders;
    c.rows_per_subheader = 3;
    c.not_sas = kRowSubheaders;
  });
  return out;
}

DatasetRecipe recipe_for(const Case& c) {
  DatasetRecipe recipe;
  recipe.header.is_64_bit = c.is_64_bit;
  recipe.header.big_endian = c.big_endian;
  recipe.header.aligned = c.aligned;
  recipe.header.charset_code = c.charset;
  recipe.header.page_size = c.page_size;
  recipe.header.header_size = c.header_size;
  recipe.header.table_name = "CROSSCHK";
  recipe.label = "Cross-check of the test writer";
  recipe.columns = cross_check_columns();
  const std::vector<std::string> names =
      c.charset == 20 ? std::vector<std::string>{"Zoë", "Ana", "Jörg", "Łucja", "", "François"}
                      : std::vector<std::string>{"Zo\xEB", "Ana", "J\xF6rg", "", "Fran\xE7ois"};
  for (std::uint64_t i = 0; i < c.rows; ++i) recipe.rows.push_back(cross_check_row(i, names));
  recipe.storage = c.storage;
  recipe.compression_text = c.compression;
  recipe.rows_per_subheader = c.rows_per_subheader;
  const std::uint64_t seed = c.seed;
  if (c.compression == "SASYZCRL") {
    recipe.compressor = [seed](std::span<const std::uint8_t> row) {
      return seed ? rle_compress(row, seed) : rle_compress(row);
    };
  } else if (c.compression == "SASYZCR2") {
    recipe.compressor = [seed](std::span<const std::uint8_t> row) {
      return seed ? rdc_compress(row, seed) : rdc_compress(row);
    };
  }
  if (c.change) c.change(recipe);
  return recipe;
}

class ReadstatCrossCheck : public testing::TestWithParam<Case> {};

TEST_P(ReadstatCrossCheck, EveryCellAsWritten) {
  const Case& c = GetParam();
  const DatasetRecipe recipe = recipe_for(c);
  const auto path = scratch_dir("readstat_crosscheck") / (c.name + ".sas7bdat");
  build_file(recipe).write(path);

  const ReadstatTable t = read_with_readstat(path);
  if (!c.not_sas.empty()) {
    // Pinned, so that a change on either side shows: ReadStat must still misread the layout.
    std::size_t differ = t.rows.size() == recipe.rows.size() ? 0 : 1;
    for (std::size_t i = 0; differ == 0 && i < recipe.rows.size(); ++i) {
      for (std::size_t k = 0; k < recipe.columns.size() && k < t.rows[i].size(); ++k) {
        if (!same_value(t.rows[i][k], expected_cell(recipe.columns[k], recipe.rows[i][k], true))) {
          ++differ;
        }
      }
    }
    EXPECT_TRUE(t.error != READSTAT_OK || differ > 0) << c.not_sas;
    return;
  }
  ASSERT_EQ(t.error, READSTAT_OK) << readstat_error_message(t.error) << ": " << t.messages;
  EXPECT_EQ(t.row_count, static_cast<long>(recipe.rows.size()));
  EXPECT_EQ(t.table_name, "CROSSCHK");
  EXPECT_EQ(t.file_label, recipe.label);
  EXPECT_EQ(t.is_64_bit, c.is_64_bit ? 1 : 0);
  EXPECT_EQ(t.endianness, c.big_endian ? READSTAT_ENDIAN_BIG : READSTAT_ENDIAN_LITTLE);
  // ReadStat names the compression from the rows it meets: a table without rows reads as
  // uncompressed.
  EXPECT_EQ(t.compression, recipe.rows.empty()           ? READSTAT_COMPRESS_NONE
                           : c.compression == "SASYZCRL" ? READSTAT_COMPRESS_ROWS
                           : c.compression == "SASYZCR2" ? READSTAT_COMPRESS_BINARY
                                                         : READSTAT_COMPRESS_NONE);

  ASSERT_EQ(t.var_count, static_cast<int>(recipe.columns.size()));
  ASSERT_EQ(t.variables.size(), recipe.columns.size());
  for (std::size_t k = 0; k < recipe.columns.size(); ++k) {
    const Column& column = recipe.columns[k];
    const Variable& v = t.variables[k];
    SCOPED_TRACE(column.name);
    EXPECT_EQ(v.name, column.name);
    // Column labels live in the format-and-label subheaders.
    EXPECT_EQ(v.label, recipe.write_format_label ? column.label : "");
    EXPECT_EQ(v.numeric, column.type_code == kNumeric);
    EXPECT_EQ(v.storage_width, column.width);
    // ReadStat reports a format as its name and, in the 64-bit layout only, its width; it leaves
    // the decimals out. (Real 32-bit files keep the width where this writer puts it.)
    if (recipe.write_format_label && !column.format.empty()) {
      std::string format = column.format;
      if (column.format_width && c.is_64_bit) format += std::to_string(column.format_width);
      EXPECT_EQ(v.format, format);
    }
  }

  ASSERT_EQ(t.rows.size(), recipe.rows.size());
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < recipe.rows.size(); ++i) {
    ASSERT_EQ(t.rows[i].size(), recipe.columns.size()) << "row " << i;
    for (std::size_t k = 0; k < recipe.columns.size(); ++k) {
      const Value want = expected_cell(recipe.columns[k], recipe.rows[i][k], c.charset == 20);
      if (!same_value(t.rows[i][k], want) && ++mismatches <= 10) {
        ADD_FAILURE() << "row " << i << " column " << recipe.columns[k].name << ": ReadStat "
                      << describe(t.rows[i][k]) << ", written " << describe(want);
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

INSTANTIATE_TEST_SUITE_P(WriterLayouts, ReadstatCrossCheck, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace sastest

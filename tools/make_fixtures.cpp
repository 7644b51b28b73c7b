// Writes the bundled example data sets under the directory given as the only argument (normally
// fixtures/raw_data): a few small tables in three groups that together cover 32- and 64-bit
// files in both byte orders, uncompressed, RLE and RDC rows, UTF-8 and a legacy encoding, dates,
// times and datetimes, missing values, an empty table, and one file that is not a data set.
// The files are laid out as SAS writes them (formats stored as name, width and decimals), so
// other SAS7BDAT readers open them too. The output depends on nothing but this program, so the
// committed files can be checked against a fresh run.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "support/sas_compress.h"
#include "support/sas_writer.h"

namespace {

namespace fs = std::filesystem;
using sastest::Bytes;
using sastest::DatasetRecipe;
using sastest::numeric;
using sastest::Row;
using sastest::string;
using sastest::with_format;

constexpr double kDay = 86400.0;
// SAS day number of 2021-03-01 (days since 1960-01-01).
constexpr double kFirstDay = 22340.0;

std::string pick(const std::vector<std::string>& words, std::uint64_t i) {
  return words[i % words.size()];
}

// Households: 64-bit little-endian, UTF-8 texts with accents, uncompressed rows on data pages.
DatasetRecipe households() {
  DatasetRecipe table;
  table.header.table_name = "HOUSEHOLDS";
  table.header.charset_code = 20;  // UTF-8
  table.label = "Household survey, wave 1";
  table.columns = {numeric("hh_id"),
                   string("region", 12),
                   numeric("members"),
                   with_format(numeric("income"), "DOLLAR", 12, 2),
                   with_format(numeric("surveyed"), "DATE", 9),
                   string("city", 16),
                   string("notes", 24)};
  const std::vector<std::string> regions = {"north", "south", "east", "west", "centre"};
  const std::vector<std::string> cities = {"Zürich", "São Paulo", "Leeds", "Kraków",
                                           "Oslo",   "Montréal",  "Lima"};
  const std::vector<std::string> notes = {
      "", "", "renter", "owner", "", "moved in 2020", "café upstairs"};
  for (std::uint64_t i = 0; i < 48; ++i) {
    const double income = i % 9 == 4 ? sastest::sas_missing() : 18000.0 + 1250.5 * (i % 23);
    table.rows.push_back(Row{static_cast<double>(1000 + i), pick(regions, i),
                             static_cast<double>(1 + i % 6), income, kFirstDay + 3 * i,
                             pick(cities, i), pick(notes, i)});
  }
  return table;
}

// People: 32-bit big-endian, WINDOWS-1252 texts, rows after the metadata on a mix page; more
// short text columns than numbers, so the table counts as categorical.
DatasetRecipe persons() {
  DatasetRecipe table;
  table.header.is_64_bit = false;
  table.header.big_endian = true;
  table.header.charset_code = 62;  // WINDOWS-1252
  table.header.table_name = "PERSONS";
  table.storage = sastest::RowStorage::MixPage;
  table.columns = {
      numeric("person_id"),        string("name", 14),  with_format(numeric("born"), "MMDDYY", 10),
      numeric("height_cm", "", 4), string("smoker", 1), string("sex", 1)};
  // Latin-1 bytes: \xE9 is é, \xF6 is ö, \xF1 is ñ.
  const std::vector<std::string> names = {"Ren\xE9",
                                          "J\xF6rg",
                                          "Ana",
                                          "Nu\xF1"
                                          "ez",
                                          "Lee",
                                          "Chlo\xE9",
                                          "Sam"};
  for (std::uint64_t i = 0; i < 30; ++i) {
    const double born = i % 7 == 3 ? sastest::sas_missing() : -3000.0 + 311.0 * i;
    table.rows.push_back(
        Row{static_cast<double>(i + 1), pick(names, i), born, 150.0 + static_cast<double>(i % 40),
            std::string(i % 3 == 0 ? "Y" : "N"), std::string(i % 2 == 0 ? "F" : "M")});
  }
  return table;
}

// Clinic visits: 64-bit little-endian, RLE-compressed rows with a date, a time and a datetime.
DatasetRecipe visits_rle() {
  DatasetRecipe table;
  table.header.table_name = "VISITS";
  table.storage = sastest::RowStorage::Compressed;
  table.compression_text = "SASYZCRL";
  table.compressor = [](std::span<const std::uint8_t> row) { return sastest::rle_compress(row); };
  table.columns = {numeric("visit_id"),
                   string("clinic", 20),
                   with_format(numeric("visit_date"), "YYMMDD", 10),
                   with_format(numeric("check_in"), "TIME", 8),
                   with_format(numeric("logged_at"), "DATETIME", 20),
                   string("reason", 40)};
  const std::vector<std::string> clinics = {"Harbour Clinic", "Hillside", "Old Town Practice"};
  const std::vector<std::string> reasons = {"", "check-up", "", "vaccination", "", "follow-up"};
  for (std::uint64_t i = 0; i < 60; ++i) {
    const double day = kFirstDay + static_cast<double>(i / 4);
    const double check_in = 8 * 3600.0 + 900.0 * static_cast<double>(i % 32);
    const double logged = i % 11 == 5 ? sastest::sas_missing() : day * kDay + check_in + 120.0;
    table.rows.push_back(
        Row{static_cast<double>(i + 1), pick(clinics, i), day, check_in, logged, pick(reasons, i)});
  }
  return table;
}

// Sensor readings: 64-bit big-endian, RDC-compressed rows; more rows than the default sample,
// so sampling reads a head, a middle and a tail window.
DatasetRecipe readings_rdc() {
  DatasetRecipe table;
  table.header.big_endian = true;
  table.header.table_name = "READINGS";
  table.storage = sastest::RowStorage::Compressed;
  table.compression_text = "SASYZCR2";
  table.compressor = [](std::span<const std::uint8_t> row) { return sastest::rdc_compress(row); };
  table.columns = {string("sensor", 8), with_format(numeric("reading"), "BEST", 12),
                   with_format(numeric("taken_at"), "E8601DT", 19), string("unit", 32)};
  const std::vector<std::string> sensors = {"S-01", "S-02", "S-03", "S-04"};
  for (std::uint64_t i = 0; i < 300; ++i) {
    const double reading = i % 13 == 7 ? sastest::sas_missing('A') : 20.0 + 0.25 * (i % 17);
    table.rows.push_back(Row{pick(sensors, i), reading, kFirstDay * kDay + 600.0 * i,
                             std::string("degrees Celsius")});
  }
  return table;
}

// An empty table: 32-bit little-endian, columns but no rows.
DatasetRecipe empty_table() {
  DatasetRecipe table;
  table.header.is_64_bit = false;
  table.header.table_name = "EMPTY";
  table.columns = {numeric("id"), string("label", 10), with_format(numeric("due"), "DATE", 9)};
  return table;
}

void write(const fs::path& root, const fs::path& relative, const Bytes& bytes) {
  const fs::path path = root / relative;
  fs::create_directories(path.parent_path());
  sastest::write_file(path, bytes);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: make_fixtures OUTPUT_DIR\n", stderr);
    return 1;
  }
  try {
    const fs::path root = argv[1];
    write(root, "survey/households.sas7bdat", sastest::build_dataset(households()));
    write(root, "survey/persons.sas7bdat", sastest::build_dataset(persons()));
    write(root, "events/visits_rle.sas7bdat", sastest::build_dataset(visits_rle()));
    write(root, "events/readings_rdc.sas7bdat", sastest::build_dataset(readings_rdc()));
    write(root, "misc/empty_table.sas7bdat", sastest::build_dataset(empty_table()));
    write(root, "misc/notes.sas7bdat",
          sastest::to_bytes(
              "Field notes, spring 2021\n"
              "========================\n"
              "These notes were saved with the extension of a SAS data set by mistake. They are\n"
              "plain text: no magic number, no header, no pages. A reader must refuse the file\n"
              "with a clear error instead of guessing at its layout, and a catalog must still\n"
              "list it, with that error, beside the real data sets of its folder.\n"));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_fixtures: %s\n", e.what());
    return 1;
  }
  return 0;
}

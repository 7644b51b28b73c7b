// A user of the installed reader: opens the data set named on the command line, prints its
// shape, runs each visit over it and prints what each saw, then prints the error of a file
// that does not exist.
#include <sas7bdat/sas7bdat.h>

#include <cstdint>
#include <iostream>
#include <span>
#include <string>

namespace {

// Prints each step's result to stdout and returns 1 at the first failure. It returns 0 once every
// visit has succeeded, even though the final open of a nonexistent path is expected to fail.
int run(const std::string& path) {
  auto dataset = sas7bdat::open_dataset(path);
  if (!dataset) {
    std::cout << "open failed: " << dataset.error().display() << '\n';
    return 1;
  }
  const sas7bdat::DatasetLayout& layout = *dataset->layout;
  // `at(0)` throws when the data set has no columns.
  std::cout << "rows: " << dataset->metadata->row_count << ", columns: " << layout.columns.size()
            << ", first column: " << layout.columns.at(0).name << '\n';

  // One request serves every visit. The projection and batch size set later change it, so they
  // only affect the batch visit.
  sas7bdat::ScanRequest request(*dataset);
  std::uint64_t raw_rows = 0;
  std::uint64_t missing_numbers = 0;
  auto raw =
      sas7bdat::visit_raw_rows(request, [&](std::uint64_t, std::span<const std::uint8_t> row) {
        ++raw_rows;
        for (const sas7bdat::ColumnInfo& column : layout.columns) {
          // Only 8-byte numeric-like columns are tested for missing values; other columns are
          // skipped.
          if (!sas7bdat::is_numeric_like(column.logical_type) || column.width != 8) continue;
          // The byte order is known only at run time, so it picks which compile-time instantiation
          // of `numeric_bits` reads the cell.
          const std::uint64_t bits =
              layout.big_endian ? sas7bdat::numeric_bits<true>(row.data() + column.offset, 8)
                                : sas7bdat::numeric_bits<false>(row.data() + column.offset, 8);
          missing_numbers += sas7bdat::is_missing_bits(bits);
        }
      });
  // The comma operator prints the error and then returns 1 in one statement.
  if (!raw) return std::cout << "raw visit failed: " << raw.error().display() << '\n', 1;
  std::cout << "raw rows: " << raw_rows << ", missing numbers: " << missing_numbers << '\n';

  std::uint64_t rows = 0;
  std::uint64_t nulls = 0;
  auto typed = sas7bdat::visit_rows(request, [&](std::span<const sas7bdat::ValueRef> values) {
    ++rows;
    for (const sas7bdat::ValueRef& v : values) nulls += v.is_null();
    return sas7bdat::VisitFlow::Continue;
  });
  if (!typed) return std::cout << "row visit failed: " << typed.error().display() << '\n', 1;
  std::cout << "decoded rows: " << rows << ", nulls: " << nulls
            << ", rows emitted: " << typed->rows_emitted << '\n';

  // The visitor-less overloads walk and decode the rows, and only their counters are printed.
  auto walked = sas7bdat::visit_raw_rows(request);
  auto checked = sas7bdat::decode_rows(request);
  if (!walked || !checked) return std::cout << "visit without a visitor failed\n", 1;
  std::cout << "rows walked: " << walked->rows_emitted
            << ", rows decoded: " << checked->rows_emitted << '\n';

  // The projection keeps only the first column, and the batches hold at most 4 rows each.
  // `batch_rows` sums `num_rows` over the calls.
  auto projection = sas7bdat::build_projection({sas7bdat::ColumnSelector::Index{0}}, *dataset);
  if (!projection) return std::cout << projection.error().display() << '\n', 1;
  request.projection = *projection;
  request.batch_size = sas7bdat::BatchSize::Rows{4};
  std::uint64_t batches = 0;
  std::uint64_t batch_rows = 0;
  auto batched = sas7bdat::visit_batches(request, [&](const sas7bdat::ColumnBatch& batch) {
    ++batches;
    batch_rows += batch.num_rows;
    return sas7bdat::VisitFlow::Continue;
  });
  if (!batched) return std::cout << "batch visit failed: " << batched.error().display() << '\n', 1;
  std::cout << "batches: " << batches << ", batch rows: " << batch_rows << '\n';

  // A path that cannot exist shows how an open failure is reported; the run still returns 0 after
  // printing it.
  auto missing = sas7bdat::open_dataset(path + ".missing");
  std::cout << "missing file: " << (missing ? "opened" : missing.error().display()) << '\n';
  return 0;
}

}  // namespace

// Exits with 2 unless exactly one file argument is given.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: consumer FILE\n";
    return 2;
  }
  return run(argv[1]);
}

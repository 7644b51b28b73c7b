// Opens every file of the conformance corpus with both byte sources and checks the header facts,
// the table shape and the column names against the manifest and the expected CSV.
#include <gtest/gtest.h>

#include <cstdio>

#include "dataset.h"
#include "header.h"
#include "support/corpus.h"
#include "support/test_paths.h"

namespace sas7bdat {
namespace {

// Each manifest row is checked with `check` rather than EXPECT/ASSERT, so every mismatch of a row
// is reported and the loop goes on to the next file. Only the ASSERTs below stop the whole test,
// and only when the bytes themselves cannot be opened or mapped.
TEST(CorpusOpen, EveryManifestFileOpensOrFailsAsTheManifestSays) {
  const auto corpus = sastest::corpus_dir();
  if (corpus.empty()) GTEST_SKIP() << "conformance corpus folder is absent";
  auto manifest = sastest::read_manifest(corpus);
  ASSERT_TRUE(manifest.has_value()) << manifest.error();

  // `headers` counts files whose header parsed through the mapping, whatever their expectation.
  // The `unknown_` counters cover rows whose `should_open` is neither "yes" nor "no".
  int headers = 0, opened = 0, refused = 0, unknown_opened = 0, unknown_refused = 0;
  int failed = 0;
  for (const auto& row : *manifest) {
    SCOPED_TRACE(row.path);
    const std::string path = row.file(corpus).string();
    bool row_failed = false;
    // `row_failed` makes a row count once in `failed`, however many of its checks fail.
    auto check = [&](bool ok, const std::string& what) {
      if (!ok) {
        ADD_FAILURE() << what;
        row_failed = true;
      }
    };

    // (a) The header, through a mapping and through reads of the file.
    auto file = File::open(path);
    ASSERT_TRUE(file.has_value()) << file.error().message;
    auto mapping = Mapping::map(*file);
    ASSERT_TRUE(mapping != nullptr);
    // The same header is parsed twice, from the mapped bytes and through `read_header` on the
    // file. Both must succeed or fail together and give equal facts.
    auto mapped_header = parse_header(mapping->bytes());
    auto read = read_header(*file);
    check(mapped_header.has_value() == read.has_value(), "header results differ by source");
    if (mapped_header && read) check(*mapped_header == *read, "header facts differ by source");
    if (mapped_header) {
      ++headers;
      // The manifest states the word size as `bits` (64 or not) and the byte order as the text
      // "big". The header's own facts must agree with both.
      check(mapped_header->words.is_64_bit == (row.bits == 64), "word size");
      check(mapped_header->big_endian == (row.endian == "big"), "byte order");
      check(mapped_header->charset_code == row.charset_code, "character set code");
    } else {
      // A header that does not parse is allowed only for rows not marked "yes".
      check(row.should_open != "yes", "header: " + mapped_header.error().display());
    }

    // (b) Opening with both byte sources.
    auto automatic = open_dataset(path, {IoBackend::Auto});
    auto buffered = open_dataset(path, {IoBackend::BufferedOnly});
    if (row.should_open == "yes") {
      check(automatic.has_value(), automatic ? "" : "auto: " + automatic.error().display());
      check(buffered.has_value(), buffered ? "" : "buffered: " + buffered.error().display());
      if (automatic && buffered) {
        ++opened;
        check(automatic->source->is_mapped(), "auto open is not mapped");
        check(!buffered->source->is_mapped(), "buffered open is mapped");
        // Metadata, layout and page plan are compared by value, so both sources must build
        // identical structures.
        check(*automatic->metadata == *buffered->metadata, "metadata differs by source");
        check(*automatic->layout == *buffered->layout, "layout differs by source");
        check(*automatic->plan == *buffered->plan, "page plan differs by source");
        // The reader given only a mapping reads through the mapping's own handle.
        auto in_place = read_metadata_mapped(mapping, {IoBackend::Auto});
        check(in_place && *in_place->metadata == *automatic->metadata &&
                  *in_place->layout == *automatic->layout && *in_place->plan == *automatic->plan,
              "pages read through the mapping differ");
        const auto& layout = *automatic->layout;
        check(row.expected_rows == automatic->metadata->row_count,
              "row count " + std::to_string(automatic->metadata->row_count));
        check(row.expected_columns == layout.columns.size(),
              "column count " + std::to_string(layout.columns.size()));
        // Column names are compared only when the manifest names an expected CSV; row and column
        // counts are checked for every opened file.
        if (!row.expected.empty()) {
          auto csv = sastest::read_expected_csv(corpus / row.expected);
          check(csv.has_value(), csv ? "" : csv.error());
          if (csv) {
            std::vector<std::string> names;
            for (const auto& c : layout.columns) names.push_back(c.name);
            check(names == csv->header, "column names differ from the expected CSV header");
          }
        }
      }
    } else if (row.should_open == "no") {
      // For a file marked "no", both sources must refuse it and report equal errors. `refused`
      // counts only rows where both did.
      check(!automatic.has_value(), "auto open succeeded on a broken file");
      check(!buffered.has_value(), "buffered open succeeded on a broken file");
      if (!automatic && !buffered) {
        ++refused;
        check(automatic.error() == buffered.error(), "errors differ by source");
      }
    } else {
      // No expectation: opening must succeed or fail cleanly, the same way for both sources.
      check(automatic.has_value() == buffered.has_value(), "outcome differs by source");
      (automatic ? unknown_opened : unknown_refused) += 1;
      // Refusals of files without an expectation are printed, so their reasons show in the log
      // without failing the test.
      if (!automatic)
        std::printf("  %s: %s\n", row.path.c_str(), automatic.error().display().c_str());
    }
    if (row_failed) ++failed;
  }
  // `manifest->size()` is a size type, hence `%zu`. The other counters are `int`.
  std::printf(
      "corpus open: %zu files, %d headers parsed, %d opened, %d refused as expected, "
      "%d without expectation (%d opened, %d refused), %d failed\n",
      manifest->size(), headers, opened, refused, unknown_opened + unknown_refused, unknown_opened,
      unknown_refused, failed);
}

}  // namespace
}  // namespace sas7bdat

/*
 * Builds large benchmark files from small corpus files. It loads a corpus file into memory and
 * opens it with this project's reader to get its layout and page plan. It then picks a block of
 * row-carrying pages: the full data pages when uncompressed, or freshly packed pages of compressed
 * rows otherwise. That block is inserted enough times, after its last source page, to reach the
 * wanted size. The header's page count and every row-size subheader's total rows are patched in
 * the in-memory copy first. The result is written to a temporary file, read back by this project's
 * reader and by ReadStat, and only then renamed into the cache that later calls reuse.
 */
#include "real_files.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>

#include "bench_files.h"
#include "dataset.h"
#include "pages.h"
#include "peer_readstat.h"
#include "scan/page_walk.h"
#include "scan/raw.h"
#include "support/test_paths.h"

namespace sasbench {

namespace {

using namespace sas7bdat;
using Bytes = std::vector<std::uint8_t>;

// Reads a width-byte unsigned integer in the file's byte order; with width 4, the bytes 00 00 01
// 02 give 0x102 big-endian and 0x02010000 little-endian.
std::uint64_t load(const std::uint8_t* at, unsigned width, bool big_endian) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    const unsigned shift = 8 * (big_endian ? width - 1 - i : i);
    value |= std::uint64_t{at[i]} << shift;
  }
  return value;
}

// The inverse of load: writes the low width bytes of value in the file's byte order and drops any
// higher bits, so a count too large for a 4-byte word would be cut short (ensure_real_file rejects
// such counts first).
void store(std::uint8_t* at, unsigned width, bool big_endian, std::uint64_t value) {
  for (unsigned i = 0; i < width; ++i) {
    const unsigned shift = 8 * (big_endian ? width - 1 - i : i);
    at[i] = static_cast<std::uint8_t>(value >> shift);
  }
}

// The file and the facts of it that building needs, as this project's reader opened it.
struct Original {
  // The whole corpus file; page views index into it, and ensure_real_file patches the counts here
  // before writing.
  Bytes bytes;
  Dataset dataset;
  const DatasetLayout& layout() const { return *dataset.layout; }
  // Page index starts header_size bytes into the file and spans page_size bytes; callers must
  // first have checked that the bytes cover page_count pages.
  std::span<std::uint8_t> page(std::uint64_t index) {
    const auto& l = layout();
    return {bytes.data() + l.header_size + index * l.page_size, l.page_size};
  }
  // The page type is the 16-bit field 8 bytes before the end of the page header.
  std::uint16_t page_type(std::uint64_t index) {
    return read_page_field_u16(page(index), layout().page_header_size - 8, layout().big_endian);
  }
};

// The file offsets of the total-rows field of every row-size subheader (the reader takes the
// last one; all are set alike).
std::vector<std::uint64_t> total_rows_fields(Original& original) {
  const DatasetLayout& l = original.layout();
  const unsigned word = l.integer_size;
  std::vector<std::uint64_t> fields;
  for (std::uint64_t i = 0; i < l.page_count; ++i) {
    if (!page_holds_metadata(original.page_type(i))) continue;
    const auto page = original.page(i);
    // Subheader pointers to read: the count in the page header, capped at how many pointers fit
    // between the page header and the page end, so a damaged count cannot run off the page.
    const std::uint64_t count =
        std::min<std::uint64_t>(read_page_field_u16(page, l.page_header_size - 4, l.big_endian),
                                (l.page_size - l.page_header_size) / l.pointer_size);
    for (std::uint64_t k = 0; k < count; ++k) {
      const std::uint8_t* pointer = page.data() + l.page_header_size + k * l.pointer_size;
      const std::uint64_t offset = load(pointer, word, l.big_endian);
      const std::uint64_t length = load(pointer + word, word, l.big_endian);
      // The offset of the total-rows field within the subheader: 48 bytes on 64-bit files, 24 on
      // 32-bit ones.
      const std::uint64_t field = l.is_64_bit ? 48 : 24;
      // Skips three kinds of pointer: those whose flag byte after offset and length is nonzero
      // (compressed_row_block writes 4 there for compressed rows), those whose subheader is too
      // short to hold the field, and those that reach past the page. The last test is a
      // subtraction, so offset plus length cannot overflow.
      if (pointer[2 * word] != 0 || length < field + word || offset > l.page_size ||
          length > l.page_size - offset) {
        continue;
      }
      const std::uint8_t* sub = page.data() + offset;
      // A row-size subheader opens with the signature 0xF7F7F7F7; on 64-bit files it is also
      // accepted in the second four bytes.
      const bool row_size = load(sub, 4, l.big_endian) == 0xF7F7F7F7 ||
                            (l.is_64_bit && load(sub + 4, 4, l.big_endian) == 0xF7F7F7F7);
      // Kept as an offset into the original file, which stays valid because patching happens in
      // the original bytes before any copies are inserted.
      if (row_size) fields.push_back(l.header_size + i * l.page_size + offset + field);
    }
  }
  return fields;
}

// Pages to repeat, the rows they hold, and the page after which the copies go.
struct Block {
  Bytes pages;
  std::uint64_t page_count = 0;
  std::uint64_t rows = 0;
  std::uint64_t insert_after = 0;
};

// The full data pages of an uncompressed file, in file order.
Block data_page_block(Original& original) {
  const auto& producers = original.dataset.plan->producers;
  auto is_data = [&](const PageRowProducer& p) {
    return p.kind == RowProducerKind::Contiguous &&
           classify_page_type(original.page_type(p.page_index)) == PageKind::Data;
  };
  // full is the most rows any contiguous data page holds. Only pages holding exactly that many are
  // repeated, so a partly filled last page is left out. With no data pages, full stays 0 and the
  // block is empty.
  std::uint32_t full = 0;
  for (const auto& p : producers) {
    if (is_data(p)) full = std::max(full, p.row_count);
  }
  Block block;
  for (const auto& p : producers) {
    if (!is_data(p) || p.row_count != full || full == 0) continue;
    const auto page = original.page(p.page_index);
    block.pages.insert(block.pages.end(), page.begin(), page.end());
    ++block.page_count;
    block.rows += full;
    // Ends as the last full page in producer order; ensure_real_file inserts the copies after it.
    block.insert_after = p.page_index;
  }
  return block;
}

// Pages of the file's compressed rows (and of the rows stored plain beside them), each packed as
// a page of compressed rows is: the pointer table from the page header on, the row bytes from
// the end of the page backwards, every row once before any repeats.
Block compressed_row_block(Original& original, std::uint64_t pages) {
  const DatasetLayout& l = original.layout();
  const PagePlan& plan = *original.dataset.plan;
  // A view into original.bytes, so the gathered rows stay valid only while original does.
  struct Row {
    std::span<const std::uint8_t> bytes;
    bool compressed;
  };
  std::vector<Row> rows;
  std::uint64_t first_page = 0;
  Block block;
  std::vector<RowSpan> scratch;
  for (const auto& p : plan.producers) {
    // Gathers only producers that hold rows as spans reached through pointers, compressed or not.
    if (p.kind != RowProducerKind::Spans && p.kind != RowProducerKind::CompressedSpans) continue;
    if (rows.empty()) first_page = p.page_index;
    const auto page = original.page(p.page_index);
    auto spans = producer_spans(l, plan, p, page, scratch);
    // A page whose spans cannot be read gives an empty block, which ensure_real_file reports as
    // having no rows to repeat.
    if (!spans) return Block{};
    for (const RowSpan& span : *spans) {
      rows.push_back({page.subspan(span.offset, span.length), span.is_compressed != 0});
    }
    block.insert_after = p.page_index;
  }
  if (rows.empty()) return block;
  const unsigned word = l.integer_size;
  // Every built page starts from the first span page's header; its type and counts are overwritten
  // below.
  const auto header = original.page(first_page).first(l.page_header_size);
  std::size_t next = 0;
  // Builds exactly `pages` pages. next carries on across pages, so the rows cycle in order and
  // every row appears once before any repeats.
  for (std::uint64_t n = 0; n < pages; ++n) {
    Bytes page(l.page_size, 0);
    std::copy(header.begin(), header.end(), page.begin());
    std::uint64_t count = 0;
    std::uint64_t data_end = l.page_size;
    for (;;) {
      const Row& row = rows[next % rows.size()];
      // Each row is placed just below the previous one; the page is full once a row no longer fits
      // below data_end.
      if (row.bytes.size() > data_end) break;
      // Row starts are rounded down to a multiple of 8: with data_end 65536 and a 100-byte row,
      // 65436 becomes 65432.
      const std::uint64_t offset = (data_end - row.bytes.size()) & ~std::uint64_t{7};
      // The pointer table grows from the page header and must leave room for this row's pointer
      // below the row's bytes. If even the first row fails this test, the page holds no rows and
      // next does not advance.
      if (offset < l.page_header_size + (count + 1) * l.pointer_size) break;
      std::uint8_t* pointer = page.data() + l.page_header_size + count * l.pointer_size;
      // Each pointer holds the offset and the length in the file's word size, then a flag byte of
      // 4 for compressed rows or 0 for plain ones, then a byte set to 1.
      store(pointer, word, l.big_endian, offset);
      store(pointer + word, word, l.big_endian, row.bytes.size());
      pointer[2 * word] = row.compressed ? 4 : 0;
      pointer[2 * word + 1] = 1;
      std::copy(row.bytes.begin(), row.bytes.end(), page.begin() + offset);
      data_end = offset;
      ++count;
      ++next;
    }
    // A page of rows: type 0, block count and subheader count both the rows it holds.
    store(page.data() + l.page_header_size - 8, 2, l.big_endian, 0);
    store(page.data() + l.page_header_size - 6, 2, l.big_endian, count);
    store(page.data() + l.page_header_size - 4, 2, l.big_endian, count);
    block.pages.insert(block.pages.end(), page.begin(), page.end());
    ++block.page_count;
    block.rows += count;
  }
  return block;
}

// The rows this project's reader and ReadStat read from `path`, against `rows`; empty when
// both read them all.
std::string check_rows(const fs::path& path, std::uint64_t rows, std::uint64_t columns) {
  // Opened with buffered reads only, the same backend used while building.
  auto ds = open_dataset(path.string(), {IoBackend::BufferedOnly});
  if (!ds) return "sasgauge cannot open it: " + ds.error().display();
  std::uint64_t seen = 0;
  auto stats = visit_raw_rows(ScanRequest(*ds),
                              [&](std::uint64_t, std::span<const std::uint8_t>) { ++seen; });
  if (!stats) return "sasgauge cannot scan it: " + stats.error().display();
  // Both the row count the file declares and the rows actually visited must equal rows.
  if (ds->metadata->row_count != rows || seen != rows) {
    return "sasgauge reads " + std::to_string(seen) + " rows of " +
           std::to_string(ds->metadata->row_count) + ", not " + std::to_string(rows);
  }
  const PeerCount peer = readstat_count(path);
  if (!peer.ok) return "ReadStat cannot read it: " + peer.error;
  // ReadStat must agree three ways: its declared row count, the rows it delivered, and one value
  // for each column of every row.
  if (peer.row_count != static_cast<std::int64_t>(rows) || peer.rows != rows ||
      peer.values != rows * columns) {
    return "ReadStat reads " + std::to_string(peer.rows) + " rows (" + std::to_string(peer.values) +
           " values) of " + std::to_string(peer.row_count) + ", not " + std::to_string(rows);
  }
  return "";
}

// Always returns no path, so callers can report and give up in a single return statement.
std::optional<fs::path> skip(const RealSource& source, const std::string& why) {
  std::fprintf(stderr, "skipping the data set %s built from %s: %s\n", source.name.c_str(),
               source.corpus_path.c_str(), why.c_str());
  return std::nullopt;
}

}  // namespace

const std::vector<RealSource>& real_sources() {
  // Numbers: 42 time-formatted columns, 95 rows to a 32 KiB data page. Texts: four text columns
  // (windows-1252) holding most of each 120-byte row, four numbers, 545 rows to a 64 KiB page.
  // Wide: 73 date-time columns, the widest file of the corpus with data pages. RLE: 33 columns
  // of survey data, 98366 rows. RDC: 11 columns, 100 rows, 64-bit big-endian.
  static const std::vector<RealSource> sources = {
      {"real_numeric",
       "epam-parso/src/test/resources/dates/sas7bdat/date_format_time_loop.sas7bdat", "numeric"},
      {"real_strings", "saurfang-spark-sas7bdat/src/test/resources/ag121a_supp_sample.sas7bdat",
       "strings"},
      {"real_wide",
       "epam-parso/src/test/resources/dates/sas7bdat/date_format_datetime_loop.sas7bdat", "wide"},
      {"real_rle", "saurfang-spark-sas7bdat/src/test/resources/recapture_test_compressed.sas7bdat",
       "rle"},
      {"real_rdc", "tk3369-SASLib.jl/test/data_reikoch/binary.sas7bdat", "rdc"},
  };
  return sources;
}

fs::path real_corpus_dir() { return sastest::corpus_dir(); }

std::optional<fs::path> ensure_real_file(const RealSource& source, std::uint64_t megabytes) {
  const fs::path path =
      cache_dir() / (source.name + "-" + std::to_string(megabytes) + "mb-v1.sas7bdat");
  std::error_code ec;
  // A non-empty cached file is taken as already built. The name carries the size, so each size is
  // built once. Filesystem errors land in ec and count as absent.
  if (fs::exists(path, ec) && fs::file_size(path, ec) > 0) return path;
  const fs::path corpus = real_corpus_dir();
  if (corpus.empty()) return skip(source, "no corpus folder");
  const fs::path from = corpus / source.corpus_path;
  Original original;
  {
    std::ifstream in(from, std::ios::binary);
    if (!in) return skip(source, "the file is absent");
    // The whole file is read into memory; the stream closes at the end of this block.
    original.bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto ds = open_dataset(from.string(), {IoBackend::BufferedOnly});
  if (!ds) return skip(source, ds.error().display());
  original.dataset = *ds;
  const DatasetLayout& l = original.layout();
  // Guards every page view taken below against reading past the loaded bytes.
  if (original.bytes.size() < l.header_size + l.page_count * l.page_size) {
    return skip(source, "the file is shorter than its pages");
  }
  const bool compressed = l.compression != CompressionKind::Uncompressed;
  // Compressed files use eight freshly packed pages of their rows as the block.
  const Block block = compressed ? compressed_row_block(original, 8) : data_page_block(original);
  if (block.rows == 0) return skip(source, "no pages of rows to repeat");
  const auto fields = total_rows_fields(original);
  if (fields.empty()) return skip(source, "no row-size subheader found");

  // copies is the number of blocks needed to add the missing bytes, rounded up and at least 1. For
  // a 256 MiB target, a 1 MiB file and a 64 KiB block, (268435456 - 1048576 + 65535) / 65536 gives
  // 4080. A file already past the target still gets one copy.
  const std::uint64_t target = megabytes << 20;
  const std::uint64_t copies = std::max<std::uint64_t>(
      1, (target - std::min(target, original.bytes.size()) + block.pages.size() - 1) /
             block.pages.size());
  const std::uint64_t rows = original.dataset.metadata->row_count + copies * block.rows;
  const std::uint64_t pages = l.page_count + copies * block.page_count;
  const unsigned word = l.integer_size;
  // With a 4-byte word, counts needing more than 32 bits cannot be stored.
  if (word == 4 && (rows >> 32 != 0 || pages >> 32 != 0)) return skip(source, "too many rows");
  // The header's page-count field sits at offset 204, or 4 bytes later when byte 35 holds 0x33.
  const std::size_t page_count_at = 204 + (original.bytes[35] == 0x33 ? 4 : 0);
  store(original.bytes.data() + page_count_at, word, l.big_endian, pages);
  for (const std::uint64_t at : fields) store(original.bytes.data() + at, word, l.big_endian, rows);

  std::fprintf(stderr, "making %s from %s (%llu rows)...\n", path.c_str(),
               source.corpus_path.c_str(), static_cast<unsigned long long>(rows));
  fs::create_directories(cache_dir());
  // Built under a .tmp name, so a partial or unchecked file is never found at the cached path.
  const fs::path temp = path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    auto write = [&out](const std::uint8_t* at, std::size_t n) {
      out.write(reinterpret_cast<const char*>(at), static_cast<std::streamsize>(n));
    };
    // split is where the first copy goes: the end of page insert_after.
    const std::size_t split = l.header_size + (block.insert_after + 1) * l.page_size;
    write(original.bytes.data(), split);
    for (std::uint64_t c = 0; c < copies; ++c) write(block.pages.data(), block.pages.size());
    // The remaining original pages follow the copies unchanged.
    write(original.bytes.data() + split, original.bytes.size() - split);
    if (!out.flush()) return skip(source, "cannot write " + temp.string());
  }
  // Checked against the patched counts; a mismatch in either reader removes the temporary file and
  // skips the data set.
  const std::string problem = check_rows(temp, rows, l.columns.size());
  if (!problem.empty()) {
    fs::remove(temp, ec);
    return skip(source, problem);
  }
  // Renamed only after both readers agree on every row.
  fs::rename(temp, path);
  return path;
}

}  // namespace sasbench

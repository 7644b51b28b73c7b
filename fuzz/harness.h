// The bodies of the fuzz targets, shared with the regression test that replays every input a
// fuzzer once crashed on. Each body accepts any bytes; a broken invariant aborts with a message
// (so the fuzzer keeps the input), and the reader's own faults show as sanitizer reports.
#pragma once

#include <sas7bdat/batch.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compression.h"
#include "dataset.h"
#include "discovery.h"
#include "encoding.h"
#include "encoding_tables.h"
#include "format/csv.h"
#include "scan/raw.h"
#include "scan/row_decode.h"
#include "utf8.h"

namespace sasfuzz {

// Inputs beyond these sizes are skipped, so every run stays small and fast.
inline constexpr std::size_t kMaxDatasetInput = 1 << 20;
inline constexpr std::size_t kMaxDecompressInput = 1 << 16;
inline constexpr std::size_t kMaxTextInput = 1 << 12;
inline constexpr std::size_t kMaxCsvInput = 1 << 16;
// The most rows a data-set input may emit per visit: bounds the work and the output.
inline constexpr std::uint64_t kMaxRows = 1 << 16;

// What a caller running many variants of one input is trying now, shown with a failure.
inline thread_local std::string failure_context;

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz invariant broken: %s%s%s\n", what,
               failure_context.empty() ? "" : " at ", failure_context.c_str());
  std::abort();
}

inline void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

// An anonymous in-memory file holding the bytes, reachable by a path of its own.
class MemoryFile {
 public:
  explicit MemoryFile(std::span<const std::uint8_t> bytes) {
    fd_ = ::memfd_create("sasfuzz", MFD_CLOEXEC);
    if (fd_ < 0) fail("memfd_create");
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) fail("write to memfd");
      done += static_cast<std::size_t>(n);
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  ~MemoryFile() { ::close(fd_); }

  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// FNV-1a, to compare what two visits of the same file saw.
inline void mix(std::uint64_t& h, std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
}
inline void mix(std::uint64_t& h, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    h ^= (v >> (8 * i)) & 0xFF;
    h *= 0x100000001b3ULL;
  }
}

struct RawDigest {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  std::uint64_t rows = 0;
};

inline sas7bdat::Result<RawDigest> raw_digest(const sas7bdat::Dataset& dataset) {
  sas7bdat::ScanRequest request(dataset);
  request.limit = kMaxRows;
  RawDigest digest;
  auto stats = sas7bdat::visit_raw_rows(
      request, [&](std::uint64_t index, std::span<const std::uint8_t> row) {
        check(row.size() == dataset.metadata->row_len, "raw row of another length than row_len");
        mix(digest.hash, index);
        mix(digest.hash, row);
        ++digest.rows;
      });
  if (!stats) return std::unexpected(stats.error());
  check(stats->rows_emitted == digest.rows, "rows_emitted differs from the rows visited");
  return digest;
}

inline void check_value(const sas7bdat::ValueRef& value) {
  using Kind = sas7bdat::ValueRef::Kind;
  if (value.kind() == Kind::Str) {
    check(sas7bdat::is_valid_utf8(sas7bdat::as_bytes(value.as_str())), "text value not UTF-8");
  } else if (value.kind() == Kind::Bytes) {
    volatile std::size_t sink = 0;
    for (std::uint8_t b : value.as_bytes()) sink = sink + b;
  }
}

inline void check_batch(const sas7bdat::ColumnBatch& batch) {
  for (const sas7bdat::BatchColumn& column : batch.columns) {
    check(column.num_rows == batch.num_rows, "column row count differs from its batch");
    if (column.validity) check(column.validity->size() == batch.num_rows, "validity length");
    switch (column.type) {
      case sas7bdat::BatchColumnType::I32:
      case sas7bdat::BatchColumnType::Date:
        check(column.i32.size() == batch.num_rows, "i32 length");
        break;
      case sas7bdat::BatchColumnType::I64:
      case sas7bdat::BatchColumnType::DateTime:
      case sas7bdat::BatchColumnType::Time:
        check(column.i64.size() == batch.num_rows, "i64 length");
        break;
      case sas7bdat::BatchColumnType::F64:
        check(column.f64.size() == batch.num_rows, "f64 length");
        break;
      case sas7bdat::BatchColumnType::Utf8:
      case sas7bdat::BatchColumnType::RawBytes: {
        check(column.offsets.size() == batch.num_rows + 1, "offsets length");
        for (std::size_t i = 0; i < batch.num_rows; ++i) {
          check(column.offsets[i] <= column.offsets[i + 1], "offsets not increasing");
        }
        check(column.offsets.back() <= column.data.size(), "offsets past the data");
        if (column.type == sas7bdat::BatchColumnType::Utf8) {
          check(sas7bdat::is_valid_utf8(column.data.first(column.offsets.back())),
                "utf8 column not UTF-8");
        }
        break;
      }
    }
  }
}

// Decoded visits of every row, in rows and in batches, under options picked from the input.
inline void visit_decoded(const sas7bdat::Dataset& dataset, std::uint8_t knobs) {
  sas7bdat::ScanRequest request(dataset);
  request.limit = kMaxRows;
  request.decode_mode =
      (knobs & 1) != 0 ? sas7bdat::DecodeMode::TypedLossless : sas7bdat::DecodeMode::Typed;
  request.trim_strings = (knobs & 2) == 0;
  request.strict_strings = (knobs & 4) != 0;
  request.skip_mojibake_repair = (knobs & 8) != 0;
  request.typed_dates = request.typed_datetimes = request.typed_times = (knobs & 16) == 0;
  switch ((knobs >> 5) & 3) {
    case 0:
      break;
    case 1:
      request.batch_size = sas7bdat::BatchSize::Rows{1};
      break;
    case 2:
      request.batch_size = sas7bdat::BatchSize::Rows{7};
      break;
    default:
      request.batch_size = sas7bdat::BatchSize::Bytes{1000};
      break;
  }

  std::uint64_t rows = 0;
  auto by_row = sas7bdat::visit_rows(request, [&](std::span<const sas7bdat::ValueRef> values) {
    for (const auto& value : values) check_value(value);
    ++rows;
    return sas7bdat::VisitFlow::Continue;
  });
  if (by_row) check(by_row->rows_emitted == rows, "visit_rows emitted count");

  std::uint64_t batched = 0;
  auto by_batch = sas7bdat::visit_batches(request, [&](const sas7bdat::ColumnBatch& batch) {
    check_batch(batch);
    batched += batch.num_rows;
    return sas7bdat::VisitFlow::Continue;
  });
  if (by_batch) check(by_batch->rows_emitted == batched, "visit_batches emitted count");
  if (by_row && by_batch) check(rows == batched, "rows and batches saw different row counts");
}

// Opens the bytes as a data set through a mapping and through positioned reads; where both
// open and scan, they must see the same rows.
inline void run_dataset(std::span<const std::uint8_t> data) {
  if (data.size() > kMaxDatasetInput) return;
  MemoryFile file(data);
  const std::uint8_t knobs = data.empty() ? 0 : data[data.size() / 2];

  auto mapped = sas7bdat::open_dataset(file.path(), {sas7bdat::IoBackend::MmapPreferred});
  auto buffered = sas7bdat::open_dataset(file.path(), {sas7bdat::IoBackend::BufferedOnly});
  check(mapped.has_value() == buffered.has_value(), "mapped and buffered opens disagree");
  if (!mapped) return;
  check(*mapped->metadata == *buffered->metadata, "mapped and buffered metadata differ");

  auto mapped_rows = raw_digest(*mapped);
  auto buffered_rows = raw_digest(*buffered);
  if (mapped_rows && buffered_rows) {
    check(mapped_rows->rows == buffered_rows->rows && mapped_rows->hash == buffered_rows->hash,
          "mapped and buffered scans saw different rows");
  }
  visit_decoded(*mapped, knobs);
  visit_decoded(*buffered, static_cast<std::uint8_t>(knobs ^ 0x55));
}

// Cut points: inside the header, then at each page boundary and one byte to either side.
inline std::vector<std::size_t> cut_points(std::span<const std::uint8_t> image) {
  std::vector<std::size_t> cuts = {0, 1, 31, 32, 36, 64, 100, 200, 288, 512};
  auto opened = sas7bdat::open_dataset(MemoryFile(image).path());
  std::uint64_t page_size = 4096;
  std::uint64_t header_size = 1024;
  if (opened) {
    const auto& meta = *opened->metadata;
    page_size = meta.page_size;
    header_size =
        image.size() - std::min<std::uint64_t>(image.size(), meta.page_count * meta.page_size);
  }
  for (std::uint64_t at = header_size; at <= image.size() + 1; at += page_size) {
    for (std::uint64_t c : {at - 1, at, at + 1}) cuts.push_back(c);
    if (cuts.size() > 200) break;
  }
  std::erase_if(cuts, [&](std::size_t c) { return c >= image.size(); });
  return cuts;
}

// Runs every cut and `flips` single-bit flips (positions from a fixed generator) of the image;
// returns the number of variants tried.
inline std::size_t run_damaged(std::span<const std::uint8_t> image, std::size_t flips) {
  std::size_t tried = 0;
  for (std::size_t cut : cut_points(image)) {
    failure_context = "cut at " + std::to_string(cut);
    run_dataset(image.first(cut));
    ++tried;
  }
  std::vector<std::uint8_t> copy(image.begin(), image.end());
  std::uint64_t state = 0x9E3779B97F4A7C15ULL ^ image.size();
  for (std::size_t i = 0; i < flips && !copy.empty(); ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const std::size_t at = (state >> 11) % copy.size();
    const auto bit = static_cast<std::uint8_t>(1u << ((state >> 5) & 7));
    copy[at] ^= bit;
    failure_context = "bit flip at " + std::to_string(at);
    run_dataset(copy);
    copy[at] ^= bit;
    ++tried;
  }
  failure_context.clear();
  return tried;
}

// Byte 0 picks the scheme, bytes 1 and 2 the row length; the rest is the compressed row.
inline void run_decompress(std::span<const std::uint8_t> data) {
  if (data.size() < 3 || data.size() > kMaxDecompressInput) return;
  const auto kind =
      (data[0] & 1) != 0 ? sas7bdat::CompressionKind::Rdc : sas7bdat::CompressionKind::Rle;
  const std::uint32_t row_len = data[1] | (std::uint32_t{data[2]} << 8);
  const auto input = data.subspan(3);
  std::vector<std::uint8_t> buffer;
  if ((data[0] & 2) != 0) buffer.assign(row_len / 2 + 3, 0xAB);  // a dirty reused buffer
  auto row = sas7bdat::decompress_row(kind, input, row_len, buffer);
  if (row) {
    check(row->size() == row_len, "expanded row of another length than row_len");
    volatile std::uint8_t sink = 0;
    for (std::uint8_t b : *row) sink = sink ^ b;
  }
  // A second expansion into the same buffer gives the same result.
  auto again = sas7bdat::decompress_row(kind, input, row_len, buffer);
  check(row.has_value() == again.has_value(), "expansion not repeatable");
  // So does one that reads the input where it lies, with the rest of a page after it.
  std::vector<std::uint8_t> page(input.begin(), input.end());
  page.resize(input.size() + sas7bdat::kExpandReadsPast, 0xC4);
  std::vector<std::uint8_t> other;
  auto in_place =
      sas7bdat::decompress_row(kind, std::span<const std::uint8_t>(page).first(input.size()),
                               row_len, other, sas7bdat::kExpandReadsPast);
  check(row.has_value() == in_place.has_value() &&
            (!row || std::equal(row->begin(), row->end(), in_place->begin(), in_place->end())),
        "expansion in place differs");
  // Expanded together with another row (the input's second half), each row gives what it
  // gives alone.
  const auto tail = input.subspan(input.size() / 2);
  std::vector<std::uint8_t> tail_buffer;
  auto tail_alone = sas7bdat::decompress_row(kind, tail, row_len, tail_buffer);
  auto same = [](const sas7bdat::Result<std::span<const std::uint8_t>>& x,
                 const sas7bdat::Result<std::span<const std::uint8_t>>& y) {
    if (x.has_value() != y.has_value()) return false;
    if (!x) return x.error().display() == y.error().display();
    return std::equal(x->begin(), x->end(), y->begin(), y->end());
  };
  std::vector<std::uint8_t> first;
  std::vector<std::uint8_t> second;
  auto [a, b] = sas7bdat::decompress_row_pair(
      kind,
      {std::span<const std::uint8_t>(page).first(input.size()), sas7bdat::kExpandReadsPast, &first},
      {tail, 0, &second}, row_len);
  check(same(a, row) && same(b, tail_alone), "expansion in a pair differs");
  // Expanded at a place with room for a row and its slack, from where it lies, the row is the
  // same; so are both rows of an RLE pair that comes out whole, and it comes out whole exactly
  // when both rows do.
  std::vector<std::uint8_t> tail_page(tail.begin(), tail.end());
  tail_page.resize(tail.size() + sas7bdat::kExpandReadsPast, 0xC4);
  const auto tail_in_place = std::span<const std::uint8_t>(tail_page).first(tail.size());
  const std::size_t room = std::size_t{row_len} + sas7bdat::kExpandReadsPast;
  std::vector<std::uint8_t> at(room, 0x5A);
  auto row_at = sas7bdat::decompress_row_at(
      kind, std::span<const std::uint8_t>(page).first(input.size()), row_len, at.data());
  check(same(row_at, row), "expansion at a place differs");
  std::vector<std::uint8_t> whole_at(room, 0xA5);
  const bool row_whole = sas7bdat::expand_row_whole(
      kind, std::span<const std::uint8_t>(page).first(input.size()), row_len, whole_at.data());
  check(row_whole == (row.has_value() && kind != sas7bdat::CompressionKind::Uncompressed),
        "whole row not as the row");
  check(!row_whole || std::equal(row->begin(), row->end(), whole_at.begin()), "whole row differs");
  if (kind == sas7bdat::CompressionKind::Rle) {
    std::vector<std::uint8_t> out_a(room, 0x5A);
    std::vector<std::uint8_t> out_b(room, 0xA5);
    const bool whole =
        sas7bdat::expand_rle_pair_whole(std::span<const std::uint8_t>(page).first(input.size()),
                                        tail_in_place, out_a.data(), out_b.data(), row_len);
    check(whole == (row.has_value() && tail_alone.has_value()), "whole pair not as its rows");
    check(!whole || (std::equal(row->begin(), row->end(), out_a.begin()) &&
                     std::equal(tail_alone->begin(), tail_alone->end(), out_b.begin())),
          "whole pair differs");
  }
}

// Every encoding decodes the bytes to valid UTF-8, and passthrough bytes to themselves.
inline void run_text(std::span<const std::uint8_t> data) {
  if (data.size() > kMaxTextInput) return;
  std::string out;
  for (std::size_t i = 0; i < sas7bdat::detail::kEncodingCount; ++i) {
    const sas7bdat::TextDecoder decoder(&sas7bdat::detail::kEncodings[i]);
    out.clear();
    bool replaced = decoder.decode_append(data, out);
    check(sas7bdat::is_valid_utf8(sas7bdat::as_bytes(out)), "decoder output not UTF-8");
    if (decoder.is_passthrough(data)) {
      check(!replaced && sas7bdat::as_bytes(out).size() == data.size() &&
                std::equal(data.begin(), data.end(), out.begin(),
                           [](std::uint8_t a, char b) { return a == std::uint8_t(b); }),
            "passthrough bytes decoded to something else");
    }
    // Every canonical name but "replacement" is also one of its encoding's labels.
    if (auto found = sas7bdat::encoding_for_label(decoder.name())) {
      check(*found == decoder, "canonical name finds another encoding");
    } else {
      check(decoder.name() == "replacement", "canonical name is not a label");
    }
  }
  // The bytes as a label: a lookup never fails for want of anything but a match.
  (void)sas7bdat::encoding_for_label(sas7bdat::as_text(data));
  (void)sas7bdat::resolve_encoding(sas7bdat::as_text(data));
}

// Reads the bytes as a CSV report: the reader's records, the same fields written back and read
// again, and the failed-file selection of "--failed-from".
inline void run_csv(std::span<const std::uint8_t> data) {
  if (data.size() > kMaxCsvInput) return;
  const std::string_view text = sas7bdat::as_text(data);
  profiler::CsvReader reader(text);
  std::vector<std::vector<std::string>> records;
  if (reader.read_header()) {
    const auto header = reader.header().fields();
    records.emplace_back(header.begin(), header.end());
    profiler::CsvRecord record;
    for (;;) {
      auto more = reader.next_record(record);
      if (!more || !*more) break;
      records.emplace_back(record.fields().begin(), record.fields().end());
    }
  }
  for (const auto& fields : records) {
    for (const auto& field : fields) {
      check(sas7bdat::is_valid_utf8(sas7bdat::as_bytes(field)), "CSV field not UTF-8");
    }
  }

  // Written back in the writer's dialect, the records read back the same (a record of one
  // empty field is a blank line, which the reader skips, so those are left out).
  std::string written;
  std::vector<std::vector<std::string>> kept;
  for (const auto& fields : records) {
    if (fields.empty() || (fields.size() == 1 && fields[0].empty())) continue;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i != 0) written.push_back(',');
      profiler::append_csv_field(written, fields[i]);
    }
    written.push_back('\n');
    kept.push_back(fields);
  }
  // A byte-order mark opening the first field would be taken for the table's own.
  if (written.starts_with("\xEF\xBB\xBF")) kept.clear();
  auto table = profiler::read_csv_table(written);
  check(table.has_value(), "written CSV does not read back");
  if (!kept.empty()) {
    check(table->records.size() + 1 == kept.size(), "written CSV reads back another record count");
    check(std::equal(kept[0].begin(), kept[0].end(), table->header.fields().begin(),
                     table->header.fields().end()),
          "written CSV header reads back different");
    for (std::size_t r = 0; r < table->records.size(); ++r) {
      const auto fields = table->records[r].fields();
      check(std::equal(kept[r + 1].begin(), kept[r + 1].end(), fields.begin(), fields.end()),
            "written CSV record reads back different");
    }
  }

  MemoryFile file(data);
  (void)profiler::read_failed_from(file.path(), {});
  const std::vector<std::filesystem::path> inputs{"a", "/tmp/x/"};
  (void)profiler::read_failed_from(file.path(), inputs);
}

}  // namespace sasfuzz

#include "scan/batch_rows.h"

#include <algorithm>
#include <bit>

#include "scan/staged_numbers.h"

namespace sas7bdat {
namespace {

// Points the staged row loop at each staged builder's arrays and makes room for row `row`. Runs
// at the first row of a batch (`batch_start`) and whenever the arrays grow, so the row loop
// itself is nothing but copies. A batch that starts with a run of rows (`marking`) clears and
// marks the missing values of its "f64" columns as they are copied; one that starts row by row
// (compressed rows, or rows seen by a raw observer) leaves them to its finish.
void prepare_staged(const BatchPlan& plan, PendingBatch& pending, std::size_t row, bool batch_start,
                    bool marking) {
  if (row >= pending.staged_room) {
    pending.staged_room = std::max<std::size_t>(row + 1, 2 * pending.staged_room);
  }
  if (batch_start) pending.staged_marking = marking;
  pending.staged_out.resize(plan.staged.size());
  for (std::size_t k = 0; k < plan.staged.size(); ++k) {
    ColumnBuilder& builder = pending.builders[plan.staged[k].index];
    ColumnArrays& a = builder.arrays;
    if (a.f64.size() < pending.staged_room) a.f64.resize_for_overwrite(pending.staged_room);
    StagedOut& out = pending.staged_out[k];
    const bool eager = batch_start ? out.missing : out.eager;
    out = {plan.staged_loads[k], a.f64.data(), nullptr, !batch_start && out.missing, eager};
    if (pending.staged_marking && builder.type == BatchColumnType::F64) {
      if (a.validity.size() < pending.staged_room) {
        a.validity.resize_for_overwrite(pending.staged_room);
      }
      out.valid = a.validity.data();
    }
  }
}

// The first missing value of a marked column's batch that was not eager, at row r: the rows
// before it, all present, get their validity bytes, which are written from then on.
[[gnu::noinline]] void mark_present(StagedOut& out, std::size_t r) {
  std::fill_n(out.valid, r, std::uint8_t{1});
  out.missing = true;
}

// Staged numbers: one masked word load per cell into the row's slot of each staged column, a
// NaN of an "f64" column cleared and marked; the typed form of the others is found when the
// batch is finished.
template <bool BigEndian>
[[gnu::always_inline]] inline void append_staged(const BatchPlan& plan, PendingBatch& pending,
                                                 const std::uint8_t* row) {
  const auto r = static_cast<std::size_t>(pending.rows_in_batch);
  if (r == 0 || r >= pending.staged_room) [[unlikely]] {
    prepare_staged(plan, pending, r, r == 0, false);
  }
  const std::span<StagedOut> outs(pending.staged_out);
  if (!pending.staged_marking) [[likely]] {
    for (const StagedOut& out : outs.first(plan.staged_whole)) {
      out.values[r] = std::bit_cast<double>(load_bits8<BigEndian>(row + out.load.at));
    }
    for (const StagedOut& out : outs.subspan(plan.staged_whole)) {
      out.values[r] = std::bit_cast<double>(loaded_number_bits<BigEndian>(row, out.load));
    }
    return;
  }
  for (StagedOut& out : outs) {
    const std::uint64_t bits = loaded_number_bits<BigEndian>(row, out.load);
    if (out.valid != nullptr) {
      if (store_marked(bits, out.values + r, out.valid + r) == 0) [[unlikely]] {
        if (!out.missing && !out.eager) mark_present(out, r);
        out.missing = true;
      }
    } else {
      out.values[r] = std::bit_cast<double>(bits);
    }
  }
}

// One staged column's cells of `n` rows, the first at `row`, each `row_len` bytes after the one
// before, from row r of the batch on (a marked column's validity as StagedOut tells).
template <bool BigEndian, bool Whole>
[[gnu::always_inline]] inline void copy_staged_run(StagedOut& out, const std::uint8_t* row,
                                                   std::uint32_t row_len, std::size_t n,
                                                   std::size_t r) {
  if (out.valid == nullptr) {
    copy_patterns<BigEndian, Whole>(row, row_len, out.load, n, out.values + r);
    return;
  }
  if (!out.missing && !out.eager) {
    if (!copy_patterns_finding_missing<BigEndian, Whole>(row, row_len, out.load, n, out.values + r))
        [[likely]] {
      return;
    }
    mark_present(out, r);
  }
  out.missing = copy_marking_missing<BigEndian, Whole>(row, row_len, out.load, n, out.values + r,
                                                       out.valid + r) ||
                out.missing;
}

// The staged cells of `n` rows, the first row at `row`, each `row_len` bytes after the one
// before, from row r of the batch on: a column at a time, the whole 8-byte cells copied as they
// are.
template <bool BigEndian>
void copy_staged_runs(const BatchPlan& plan, PendingBatch& pending, const std::uint8_t* row,
                      std::uint32_t row_len, std::size_t n, std::size_t r) {
  const std::span<StagedOut> outs(pending.staged_out);
  for (StagedOut& out : outs.first(plan.staged_whole)) {
    copy_staged_run<BigEndian, true>(out, row, row_len, n, r);
  }
  for (StagedOut& out : outs.subspan(plan.staged_whole)) {
    copy_staged_run<BigEndian, false>(out, row, row_len, n, r);
  }
}

// One text column's cells of a run of rows, the first at `cell`, each `row_len` bytes after the
// one before.
struct TextRun {
  const BatchPlan& plan;
  const PlannedColumn& c;
  ColumnBuilder& builder;
  std::string& scratch;
  const std::uint8_t* cell;
  std::uint32_t row_len;
};

// The end of a text run: the cells from row k up to row `end` that a reserved sink could not
// take (a column near its 4 GiB limit) are appended one by one with the column grown as needed,
// then the run's first failing cell, if any, is reported (`failed_row`, `failure`).
template <int Pieces, int Utf8>
void finish_text_run(const TextRun& run, std::size_t k, std::size_t end, CellFailure failed,
                     std::size_t& failed_row, CellFailure& failure) {
  if (k < end) {
    TextRunAppender<Pieces> sink(run.builder, run.scratch);
    for (; k < end; ++k) {
      const CellFailure f = detail::decode_text<Utf8>(run.plan.row_plan, run.c, run.c.index,
                                                      run.cell + k * run.row_len, sink);
      sink.after_cell();
      if (f != CellFailure::None) [[unlikely]] {
        end = k;
        failed = f;
      }
    }
    sink.sync();
  }
  if (failed != CellFailure::None) {
    failed_row = end;
    failure = failed;
  }
}

// The cells of rows before failed_row through a TextRunAppender, with the strategy's lending of
// UTF-8 fixed, and with `Usual` when the plan is usual_text_plan (its text settings are then
// not read for each cell); a failing cell's row becomes failed_row and its failure `failure`.
// The room of the cells left is reserved, `cell_room` bytes a cell, and reserved again whenever
// a cell spends the reservation; when the column's data could pass 4294967295 bytes, every cell
// is checked.
template <int Pieces, int Utf8, bool Usual>
void append_text_run_as(const TextRun& run, std::size_t& failed_row, CellFailure& failure) {
  // A text of a single-byte encoding is decoded into room for its longest decoding.
  const std::size_t cell_room =
      Utf8 == 1 ? run.c.width
                : std::max<std::size_t>(run.c.width, TextDecoder::masked_output_bound(run.c.width));
  // Locals, which the text stores cannot alias.
  std::size_t end = failed_row;
  CellFailure failed = CellFailure::None;
  const std::uint8_t* const cells = run.cell;
  const std::size_t stride = run.row_len;
  std::size_t k = 0;
  // The loop below is written out in full: a step shared through a lambda that takes these
  // locals by reference keeps them in memory across the text stores (a quarter more
  // instructions on single-byte texts).
  while (k < end && TextRunAppender<Pieces, true>::reservable(run.builder, end - k, cell_room)) {
    TextRunAppender<Pieces, true> sink(run.builder, run.scratch, end - k, cell_room);
    while (k < end) {
      const CellFailure f = detail::decode_text<Utf8, Usual>(run.plan.row_plan, run.c, run.c.index,
                                                             cells + k * stride, sink);
      sink.after_cell();
      if (f != CellFailure::None) [[unlikely]] {
        end = k;
        failed = f;
      }
      ++k;
      if (sink.spent()) [[unlikely]] {
        break;
      }
    }
    if (!sink.copied()) sink.sync();
  }
  finish_text_run<Pieces, Utf8>(run, k, end, failed, failed_row, failure);
}

#if defined(SASGAUGE_LATIN1_KERNEL) && defined(__SSE2__)
// Whether the cells of text column `c` can be widened by widen_latin1_cell: a usual plan of an
// encoding that TextDecoder::widens_latin1, and a cell the kernel reads.
bool widens_cells(const RowPlan& plan, const PlannedColumn& c) {
  return detail::widens_latin1_texts(plan) && c.width <= kMaxScannedCell &&
         c.text_reach != CellReach::Bytes;
}

// The cells a run is judged by, and how many of them must hold bytes of 0x80 or above for the
// run to be widened.
inline constexpr std::size_t kJudgedCells = 8;
inline constexpr std::size_t kHighCellsToWiden = 2;

// Whether the first of the run's cells, up to row `end`, hold enough bytes of 0x80 or above for
// widening every cell (append_latin1_run) to be the cheaper: a run of ASCII texts, or of texts
// with such bytes only now and then, is cheaper when its ASCII cells are lent.
bool widens_run(const TextRun& run, std::size_t end) {
  std::size_t high = 0;
  for (std::size_t k = 0; k < std::min(end, kJudgedCells); ++k) {
    high += scan_text_cell(run.cell + k * run.row_len, run.c.width, run.c.text_reach).high != 0;
  }
  return high >= kHighCellsToWiden;
}

// The widening runs' TextRunAppender: a type of their own (it copies cells as -1 does), so that
// its instances leave the other runs' sinks inlined as they are.
inline constexpr int kWideningPieces = -2;

// append_text_run_as<Pieces, 0> of a column that widens_cells: every cell is widened straight
// into the column's data by `widen` (a cell's bytes, then where its widening goes) whether it
// holds bytes of 0x80 or above or not (the widening of an ASCII text is the text), so no branch
// follows whether a cell is ASCII. A cell the widening leaves (unusual) takes decode_text. Inlined
// into callers compiled for the kernel `widen` runs.
template <typename Widen>
[[gnu::always_inline]] inline void append_widened_run(const TextRun& run, std::size_t& failed_row,
                                                      CellFailure& failure, Widen widen) {
  const RowPlan& plan = run.plan.row_plan;
  const std::size_t cell_room =
      TextDecoder::masked_output_bound(run.c.width) + TextDecoder::kMaskedSlack;
  // Locals, which the text stores cannot alias.
  std::size_t end = failed_row;
  CellFailure failed = CellFailure::None;
  const std::uint8_t* const cells = run.cell;
  const std::size_t stride = run.row_len;
  std::size_t k = 0;
  while (k < end &&
         TextRunAppender<kWideningPieces, true>::reservable(run.builder, end - k, cell_room)) {
    TextRunAppender<kWideningPieces, true> sink(run.builder, run.scratch, end - k, cell_room);
    // The widened texts are appended through the sink's cursors held here, in registers: a
    // widened text is at most cell_room bytes (with what the widening writes past it), so the
    // reservation holds it with no test.
    auto cursors = sink.cursors();
    while (k < end) {
      const std::uint8_t* const cell = cells + k * stride;
      ++k;
      const Latin1Cell t = widen(cell, reinterpret_cast<char*>(cursors.data + cursors.size));
      if (!t.unusual) [[likely]] {
        cursors.size += t.produced;
        cursors.offsets[cursors.count++] = static_cast<std::uint32_t>(cursors.size);
        continue;
      }
      sink.put_cursors(cursors);
      const CellFailure f = detail::decode_text<0, true>(plan, run.c, run.c.index, cell, sink);
      if (f != CellFailure::None) [[unlikely]] {
        end = k - 1;
        failed = f;
      }
      if (sink.spent()) [[unlikely]] {
        break;
      }
      cursors = sink.cursors();
    }
    if (!sink.spent()) sink.put_cursors(cursors);
    if (!sink.copied()) sink.sync();
  }
  finish_text_run<kWideningPieces, 0>(run, k, end, failed, failed_row, failure);
}

// widen_latin1_cell for append_widened_run, `Whole` fixed for the run's width so that each
// cell's pieces are steps without a loop.
template <int Whole>
struct WidenSsse3 {
  std::uint32_t width;
  CellReach reach;
  bool leads;
  [[gnu::target("ssse3")]] Latin1Cell operator()(const std::uint8_t* cell, char* out) const {
    return widen_latin1_cell<Whole>(cell, width, reach, leads, out);
  }
};

// widen_latin1_cell_avx512 for append_widened_run (`Wide` for cells of more than 32 bytes).
template <bool Wide>
struct WidenAvx512 {
  std::uint32_t width;
  bool leads;
  [[gnu::target(SASGAUGE_AVX512_KERNEL_TARGET)]] Latin1Cell operator()(const std::uint8_t* cell,
                                                                       char* out) const {
    return widen_latin1_cell_avx512<Wide>(cell, width, leads, out);
  }
};

template <int Whole>
[[gnu::target("ssse3"), gnu::noinline]] void append_latin1_run_as(const TextRun& run,
                                                                  std::size_t& failed_row,
                                                                  CellFailure& failure) {
  append_widened_run(
      run, failed_row, failure,
      WidenSsse3<Whole>{run.c.width, run.c.text_reach, !run.plan.row_plan.skip_mojibake_repair});
}

template <bool Wide>
[[gnu::target(SASGAUGE_AVX512_KERNEL_TARGET), gnu::noinline]] void append_latin1_run_avx512(
    const TextRun& run, std::size_t& failed_row, CellFailure& failure) {
  append_widened_run(run, failed_row, failure,
                     WidenAvx512<Wide>{run.c.width, !run.plan.row_plan.skip_mojibake_repair});
}

void append_latin1_run(const TextRun& run, std::size_t& failed_row, CellFailure& failure) {
  const std::uint32_t width = run.c.width;
  if (detail::latin1_cell_kernel() == detail::Latin1CellKernel::Avx512) {
    return width > 32 ? append_latin1_run_avx512<true>(run, failed_row, failure)
                      : append_latin1_run_avx512<false>(run, failed_row, failure);
  }
  switch (width < 16 ? -1 : static_cast<int>((width - 1) / 16)) {
    case 0:
      return append_latin1_run_as<0>(run, failed_row, failure);
    case 1:
      return append_latin1_run_as<1>(run, failed_row, failure);
    case 2:
      return append_latin1_run_as<2>(run, failed_row, failure);
    case 3:
      return append_latin1_run_as<3>(run, failed_row, failure);
    default:
      return append_latin1_run_as<-1>(run, failed_row, failure);
  }
}
#endif

// append_text_run_as with the plan's lending of UTF-8 and usual_text_plan fixed.
template <int Pieces, int Utf8>
void append_text_run_fixed(const TextRun& run, std::size_t& failed_row, CellFailure& failure) {
  if (detail::usual_text_plan(run.plan.row_plan)) {
    append_text_run_as<Pieces, Utf8, true>(run, failed_row, failure);
  } else {
    append_text_run_as<Pieces, Utf8, false>(run, failed_row, failure);
  }
}

template <int Pieces>
void append_text_run(const TextRun& run, std::size_t& failed_row, CellFailure& failure) {
  if (detail::lends_utf8(run.plan.row_plan)) {
    append_text_run_fixed<Pieces, 1>(run, failed_row, failure);
#if defined(SASGAUGE_LATIN1_KERNEL) && defined(__SSE2__)
  } else if (widens_cells(run.plan.row_plan, run.c) && widens_run(run, failed_row)) {
    append_latin1_run(run, failed_row, failure);
#endif
  } else {
    append_text_run_fixed<Pieces, 0>(run, failed_row, failure);
  }
}

}  // namespace

template <bool BigEndian>
Result<void> append_batch_row(const BatchPlan& plan, PendingBatch& pending, std::uint64_t row_index,
                              std::span<const std::uint8_t> row) {
  if (!pending.first_row) pending.first_row = row_index;
  if (row.size() < plan.row_plan.max_end) {
    return std::unexpected(ReaderError::unsupported(kColumnSliceExceedsRow));
  }
  const std::uint8_t* bytes = row.data();
  // Families without columns are skipped without a loop. Numbers cannot fail.
  if (!plan.staged.empty()) append_staged<BigEndian>(plan, pending, bytes);
  ColumnAppender sink(pending.builders.data(), pending.scratch);
  for (const PlannedColumn& c : plan.numbers) {
    (void)decode_cell<BigEndian>(plan.row_plan, c, c.index, bytes, sink);
  }
  CellFailure failure = CellFailure::None;
  for (const PlannedColumn& c : plan.bytes) {
    if (!sink.bytes(c.index, {bytes + c.start, c.width})) [[unlikely]] {
      failure = CellFailure::OffsetOverflow;
      break;
    }
  }
  if (failure == CellFailure::None) {
    for (const PlannedColumn& c : plan.texts) {
      failure = detail::decode_text(plan.row_plan, c, c.index, bytes + c.start, sink);
      if (failure != CellFailure::None) [[unlikely]] {
        break;
      }
    }
  }
  if (failure != CellFailure::None) [[unlikely]] {
    return std::unexpected(cell_failure_error(failure, plan.row_plan));
  }
  saturating_add(pending.rows_in_batch, 1);
  return {};
}

template <bool BigEndian>
Result<void> append_batch_rows(const BatchPlan& plan, PendingBatch& pending,
                               std::uint64_t first_index, const std::uint8_t* first,
                               std::uint32_t row_len, std::uint64_t count) {
  if (count == 0) return {};
  if (!pending.first_row) pending.first_row = first_index;
  if (row_len < plan.row_plan.max_end) {
    return std::unexpected(ReaderError::unsupported(kColumnSliceExceedsRow));
  }
  const auto n = static_cast<std::size_t>(count);
  const auto r = static_cast<std::size_t>(pending.rows_in_batch);
  if (!plan.staged.empty()) {
    if (r == 0 || r + n > pending.staged_room) [[unlikely]] {
      prepare_staged(plan, pending, r + n - 1, r == 0, true);
    }
    copy_staged_runs<BigEndian>(plan, pending, first, row_len, n, r);
  }
  ColumnAppender sink(pending.builders.data(), pending.scratch);
  for (const PlannedColumn& c : plan.numbers) {
    for (std::size_t k = 0; k < n; ++k) {
      (void)decode_cell<BigEndian>(plan.row_plan, c, c.index, first + k * row_len, sink);
    }
  }
  // The rows one by one would stop at the first failing row, at its first failing cell in row
  // order (bytes, then texts, each in plan order): a column met later in that order only
  // replaces a failure of a later row.
  std::size_t failed_row = n;
  CellFailure failure = CellFailure::None;
  for (const PlannedColumn& c : plan.bytes) {
    if (failed_row == n &&
        push_whole_cells(pending.builders[c.index].arrays, first + c.start, row_len, c.width, n)) {
      continue;
    }
    for (std::size_t k = 0; k < failed_row; ++k) {
      if (!sink.bytes(c.index, {first + k * row_len + c.start, c.width})) [[unlikely]] {
        failed_row = k;
        failure = CellFailure::OffsetOverflow;
      }
    }
  }
  for (const PlannedColumn& c : plan.texts) {
    ColumnBuilder& builder = pending.builders[c.index];
    if (!builder.arrays.has_validity && !builder.arrays.offsets.empty()) {
      const TextRun run{plan, c, builder, pending.scratch, first + c.start, row_len};
      if (c.width < 8 || c.width > kWholeCellCopy) {
        append_text_run<-1>(run, failed_row, failure);
      } else {
        switch (c.width / 16) {
          case 0:
            append_text_run<0>(run, failed_row, failure);
            break;
          case 1:
            append_text_run<1>(run, failed_row, failure);
            break;
          case 2:
            append_text_run<2>(run, failed_row, failure);
            break;
          case 3:
            append_text_run<3>(run, failed_row, failure);
            break;
          default:
            append_text_run<4>(run, failed_row, failure);
            break;
        }
      }
      continue;
    }
    for (std::size_t k = 0; k < failed_row; ++k) {
      const CellFailure f =
          detail::decode_text(plan.row_plan, c, c.index, first + k * row_len + c.start, sink);
      if (f != CellFailure::None) [[unlikely]] {
        failed_row = k;
        failure = f;
      }
    }
  }
  if (failure != CellFailure::None) [[unlikely]] {
    return std::unexpected(cell_failure_error(failure, plan.row_plan));
  }
  saturating_add(pending.rows_in_batch, count);
  return {};
}

template Result<void> append_batch_rows<false>(const BatchPlan&, PendingBatch&, std::uint64_t,
                                               const std::uint8_t*, std::uint32_t, std::uint64_t);
template Result<void> append_batch_rows<true>(const BatchPlan&, PendingBatch&, std::uint64_t,
                                              const std::uint8_t*, std::uint32_t, std::uint64_t);

template Result<void> append_batch_row<false>(const BatchPlan&, PendingBatch&, std::uint64_t,
                                              std::span<const std::uint8_t>);
template Result<void> append_batch_row<true>(const BatchPlan&, PendingBatch&, std::uint64_t,
                                             std::span<const std::uint8_t>);

Result<void> append_batch_row(const BatchPlan& plan, PendingBatch& pending, std::uint64_t row_index,
                              std::span<const std::uint8_t> row) {
  return plan.row_plan.big_endian ? append_batch_row<true>(plan, pending, row_index, row)
                                  : append_batch_row<false>(plan, pending, row_index, row);
}

}  // namespace sas7bdat

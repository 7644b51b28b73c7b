// The page walk that every visit runs: page by page through the data set's page plan, the
// pages read ahead by positioned reads into one reused buffer (through the mapping's own handle
// for a mapped data set), the rows of each page produced, filtered by the row window and limit,
// and handed to a row sink; counters and progress reports as it goes. The walk is a template
// over the sink so that the visits plug in without a per-row indirect call.
#pragma once

#include <sas7bdat/request.h>

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "compression.h"
#include "dataset.h"
#include "error.h"
#include "io.h"
#include "pages.h"
#include "scan/read_ahead.h"

namespace sas7bdat {

// The per-row step a visit gives the walk: (row index, row bytes) to a VisitFlow or an error.
template <typename S>
concept RowSink = requires(S& sink, std::uint64_t row_index, std::span<const std::uint8_t> row) {
  { sink(row_index, row) } -> std::same_as<Result<VisitFlow>>;
};

// How far a sink got through a run of rows: all of them, unless it answered Stop after `rows`.
struct RowRunFlow {
  VisitFlow flow = VisitFlow::Continue;
  std::uint64_t rows = 0;
};

// A row sink that also takes a run of `count` consecutive rows of `row_len` bytes each, the
// first at `first` with index first_index, in one call (a batch decodes such runs column by
// column). Its answer and errors are those the rows one by one would have given.
template <typename S>
concept RowRunSink = RowSink<S> &&
    requires(S& sink, std::uint64_t first_index, const std::uint8_t* first, std::uint32_t row_len,
             std::uint64_t count) {
  { sink.rows(first_index, first, row_len, count) } -> std::same_as<Result<RowRunFlow>>;
};

// A row sink that may hold rows it was handed and take them in later (a batch gathers expanded
// rows into a run). `settle()` takes in every row held; the walk calls it before anything else
// can be seen: before a page's progress is reported, and before an error of the walk's own
// (which a held row's error, coming first, replaces). The sink settles by itself before it
// answers Stop.
template <typename S>
concept RowHoldingSink = RowSink<S> && requires(S& sink) {
  { sink.settle() } -> std::same_as<Result<void>>;
};

// A holding sink that offers where it would hold a row: `row_room(row_index, row_len)` is room
// for row_len + kExpandReadsPast bytes where that row, expanded there and then handed to the
// sink, is held without a copy; null when the row would not be held there. The room's bytes
// may be overwritten freely until the row is handed over; a row not handed over holds nothing.
template <typename S>
concept RowRoomSink = RowHoldingSink<S> &&
    requires(S& sink, std::uint64_t row_index, std::uint32_t row_len) {
  { sink.row_room(row_index, row_len) } -> std::same_as<std::uint8_t*>;
};

// The bytes of pages a walk reads at once for sink S: detail::PageReadAhead::kRunBytes, unless
// S names fewer as its static kReadRunBytes (a sink that fills large buffers of its own from the
// pages, which should stay in a core's cache beside them).
template <typename S>
[[nodiscard]] constexpr std::uint64_t read_run_bytes() {
  if constexpr (requires { S::kReadRunBytes; }) {
    return S::kReadRunBytes;
  } else {
    return detail::PageReadAhead::kRunBytes;
  }
}

// The open file of a buffered visit; it belongs to the visit and closes with it.
struct RawScanSource {
  File file;
};

// Opens the data set's file by its path for one visit. A mapped source never comes here.
[[nodiscard]] Result<RawScanSource> open_scan_source(const DataSource& source);

// The span_count entries of the span table from span_start on.
[[nodiscard]] Result<std::span<const RowSpan>> page_spans(const PagePlan& plan,
                                                          std::uint32_t span_start,
                                                          std::uint32_t span_count);

// The spans of a span producer: its entries of the plan's table, or for one planned with
// spans_from_page those derived again from `page` (its whole page) into `scratch`, which must
// give the producer's rows ("row span range exceeds descriptor table" otherwise).
[[nodiscard]] Result<std::span<const RowSpan>> producer_spans(const DatasetLayout& layout,
                                                              const PagePlan& plan,
                                                              const PageRowProducer& producer,
                                                              std::span<const std::uint8_t> page,
                                                              std::vector<RowSpan>& scratch);

namespace detail {

// The row window and limit, with absent bounds as the widest values.
struct RowFilter {
  std::uint64_t window_start = 0;
  std::uint64_t window_end = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
};

// The facts of one walk, read once from the request and the data set.
struct WalkSetup {
  const DatasetLayout* layout = nullptr;
  const PagePlan* plan = nullptr;
  const ScanProgressCallback* progress = nullptr;
  std::uint64_t header_size = 0;
  std::uint32_t page_size = 0;
  std::uint32_t row_len = 0;
  CompressionKind compression = CompressionKind::Uncompressed;
  RowFilter filter;
};

// Checks that come before any page: none when the walk has nothing to visit (row length 0 or
// no producers), which gives all-zero counters without a progress call.
[[nodiscard]] Result<std::optional<WalkSetup>> prepare_walk(const ScanRequest& request);

void report_progress(const WalkSetup& setup, const ScanStats& stats);

// Slots [first, last) of a page's `count` slots hold the rows that pass the window and the
// limit (the limit counted from `emitted` so far).
struct EmitRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

inline EmitRange emit_range(const RowFilter& filter, std::uint64_t first_row, std::uint64_t count,
                            std::uint64_t emitted) {
  auto slot_of = [&](std::uint64_t row) -> std::uint64_t {
    return row <= first_row ? 0 : std::min(row - first_row, count);
  };
  EmitRange r{slot_of(filter.window_start), slot_of(filter.window_end)};
  if (r.last < r.first) r.last = r.first;
  const std::uint64_t allowed = filter.limit > emitted ? filter.limit - emitted : 0;
  if (r.last - r.first > allowed) r.last = r.first + allowed;
  return r;
}

// Adds a page's visited slots and accepted rows.
inline void count_page_slots(ScanStats& stats, std::uint64_t seen, std::uint64_t emitted) {
  saturating_add(stats.rows_seen, seen);
  saturating_add(stats.rows_emitted, emitted);
}

[[nodiscard]] ReaderError row_slice_exceeds_page_bounds();
[[nodiscard]] ReaderError row_span_exceeds_page_bounds();
[[nodiscard]] ReaderError row_span_range_exceeds_table();

}  // namespace detail

// Rows of a Contiguous producer: slot i is row first_row + i at data_start + i * row_len.
// Only emitted rows are bounds-checked and handed to the sink.
template <RowSink Sink>
[[nodiscard]] Result<VisitFlow> visit_contiguous_rows(const PageRowProducer& producer,
                                                      std::span<const std::uint8_t> page,
                                                      std::uint32_t row_len,
                                                      const detail::RowFilter& filter,
                                                      ScanStats& stats, Sink& sink) {
  const std::uint64_t count = producer.row_count;
  const auto range = detail::emit_range(filter, producer.first_row, count, stats.rows_emitted);
  // Offsets stay below 2^32 + 2^32 * 2^32, so no row offset or end can overflow 64 bits; only
  // the page bounds can fail, and then only at the first slot that does not fit.
  std::uint64_t fits = 0;
  if (producer.data_start <= page.size()) {
    fits = row_len == 0 ? count : (page.size() - producer.data_start) / row_len;
  }
  const std::uint64_t good_last = std::clamp(fits, range.first, range.last);
  if constexpr (RowRunSink<Sink>) {
    if (good_last > range.first) {
      Result<RowRunFlow> run = sink.rows(producer.first_row + range.first,
                                         page.data() + producer.data_start + range.first * row_len,
                                         row_len, good_last - range.first);
      if (!run) return std::unexpected(std::move(run.error()));
      if (run->flow == VisitFlow::Stop) {
        detail::count_page_slots(stats, range.first + run->rows, run->rows);
        return VisitFlow::Stop;
      }
    }
  } else {
    for (std::uint64_t i = range.first; i < good_last; ++i) {
      const std::uint8_t* row = page.data() + producer.data_start + i * row_len;
      Result<VisitFlow> flow =
          sink(producer.first_row + i, std::span<const std::uint8_t>(row, row_len));
      if (!flow) return std::unexpected(std::move(flow.error()));
      if (*flow == VisitFlow::Stop) {
        detail::count_page_slots(stats, i + 1, i + 1 - range.first);
        return VisitFlow::Stop;
      }
    }
  }
  if (good_last < range.last) return std::unexpected(detail::row_slice_exceeds_page_bounds());
  detail::count_page_slots(stats, count, range.last - range.first);
  return VisitFlow::Continue;
}

// The buffers compressed rows are expanded into: two, so that two rows can be expanded together.
struct RowBuffers {
  std::vector<std::uint8_t> first;
  std::vector<std::uint8_t> second;
};

// Rows of a span producer: its spans hold its row_count slots in order (a compressed span one
// row, an uncompressed span length / row_len rows); slot k is row first_row + k. Compressed
// spans are expanded into `buffers` and their expanded length counts in row_bytes_materialized;
// two emitted RLE rows in a row are expanded together, each handed to the sink (or its error
// returned) in turn as if alone (when both come out whole in place, with no results built).
// Only the spans that hold emitted rows are checked against the
// page.
template <RowSink Sink>
[[nodiscard]] Result<VisitFlow> visit_row_spans(
    const PageRowProducer& producer, std::span<const RowSpan> spans,
    std::span<const std::uint8_t> page, std::uint32_t row_len, CompressionKind compression,
    RowBuffers& buffers, const detail::RowFilter& filter, ScanStats& stats, Sink& sink) {
  const std::uint64_t count = producer.row_count;
  const auto range = detail::emit_range(filter, producer.first_row, count, stats.rows_emitted);
  auto within_page = [&](const RowSpan& span) {
    return std::uint64_t{span.offset} + span.length <= page.size();
  };
  auto stored = [&](const RowSpan& span) { return page.subspan(span.offset, span.length); };
  // The rest of the page may be read past a compressed row: most rows are expanded where they
  // lie.
  auto readable_after = [&](const RowSpan& span) {
    return page.size() - span.offset - span.length;
  };
  // Hands slot k's row to the sink: an error, Stop (with the page's slots counted), or
  // Continue.
  auto hand = [&](std::uint64_t k, std::span<const std::uint8_t> row) -> Result<VisitFlow> {
    Result<VisitFlow> flow = sink(producer.first_row + k, row);
    if (!flow) return std::unexpected(std::move(flow.error()));
    if (*flow == VisitFlow::Stop) detail::count_page_slots(stats, k + 1, k + 1 - range.first);
    return flow;
  };
  // Where slot k's row may be expanded in the sink itself (null: in `buffers`).
  auto room = [&](std::uint64_t k, const RowSpan& span) -> std::uint8_t* {
    if constexpr (RowRoomSink<Sink>) {
      if (readable_after(span) >= kExpandReadsPast)
        return sink.row_room(producer.first_row + k, row_len);
    }
    return nullptr;
  };
  auto hand_expanded = [&](std::uint64_t k,
                           Result<std::span<const std::uint8_t>>& expanded) -> Result<VisitFlow> {
    if (!expanded) return std::unexpected(std::move(expanded.error()));
    saturating_add(stats.row_bytes_materialized, expanded->size());
    return hand(k, *expanded);
  };
  std::uint64_t slot = 0;  // the first slot of the current span
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const RowSpan& span = spans[i];
    if (slot >= range.last) break;
    const std::uint64_t rows = span.is_compressed != 0 ? 1 : span.length / row_len;
    if (slot + rows <= range.first) {
      slot += rows;
      continue;
    }
    if (!within_page(span)) return std::unexpected(detail::row_span_exceeds_page_bounds());
    if (span.is_compressed != 0) {
      // Here slot is emitted; the next span's row is too when it lies before range.last.
      if (compression == CompressionKind::Rle && i + 1 < spans.size() &&
          spans[i + 1].is_compressed != 0 && slot + 1 < range.last && within_page(spans[i + 1])) {
        const RowSpan& next = spans[i + 1];
        // An expansion may write past its row's end, where the sink would hold the second
        // row: only the first row is expanded in the sink.
        std::uint8_t* first_out = room(slot, span);
        const bool first_fits =
            first_out != nullptr || expands_in_place(buffers.first, readable_after(span), row_len);
        if (first_out == nullptr) first_out = buffers.first.data();
        if (first_fits && expands_in_place(buffers.second, readable_after(next), row_len) &&
            expand_rle_pair_whole(stored(span), stored(next), first_out, buffers.second.data(),
                                  row_len)) {
          saturating_add(stats.row_bytes_materialized, row_len);
          if (Result<VisitFlow> flow = hand(slot, {first_out, row_len});
              !flow || *flow == VisitFlow::Stop) {
            return flow;
          }
          saturating_add(stats.row_bytes_materialized, row_len);
          if (Result<VisitFlow> flow = hand(slot + 1, {buffers.second.data(), row_len});
              !flow || *flow == VisitFlow::Stop) {
            return flow;
          }
          slot += 2;
          ++i;
          continue;
        }
        auto [a, b] =
            decompress_row_pair(compression, {stored(span), readable_after(span), &buffers.first},
                                {stored(next), readable_after(next), &buffers.second}, row_len);
        if (Result<VisitFlow> flow = hand_expanded(slot, a); !flow || *flow == VisitFlow::Stop) {
          return flow;
        }
        if (Result<VisitFlow> flow = hand_expanded(slot + 1, b);
            !flow || *flow == VisitFlow::Stop) {
          return flow;
        }
        slot += 2;
        ++i;
        continue;
      }
      std::uint8_t* const at = room(slot, span);
      std::uint8_t* const out =
          at != nullptr || !expands_in_place(buffers.first, readable_after(span), row_len)
              ? at
              : buffers.first.data();
      std::span<const std::uint8_t> row(out, row_len);
      if (out == nullptr || !expand_row_whole(compression, stored(span), row_len, out)) {
        auto expanded = at != nullptr ? decompress_row_at(compression, stored(span), row_len, at)
                                      : decompress_row(compression, stored(span), row_len,
                                                       buffers.first, readable_after(span));
        if (!expanded) return std::unexpected(std::move(expanded.error()));
        row = *expanded;
      }
      saturating_add(stats.row_bytes_materialized, row.size());
      Result<VisitFlow> flow = hand(slot, row);
      if (!flow || *flow == VisitFlow::Stop) return flow;
      slot += 1;
      continue;
    }
    const std::uint64_t first = std::max(slot, range.first);
    const std::uint64_t last = std::min(slot + rows, range.last);
    for (std::uint64_t k = first; k < last; ++k) {
      Result<VisitFlow> flow = hand(k, page.subspan(span.offset + (k - slot) * row_len, row_len));
      if (!flow || *flow == VisitFlow::Stop) return flow;
    }
    slot += rows;
  }
  // Spans that hold fewer rows than the producer's slots.
  if (slot < range.last) return std::unexpected(detail::row_span_range_exceeds_table());
  detail::count_page_slots(stats, count, range.last - range.first);
  return VisitFlow::Continue;
}

namespace detail {

// What a page gives once its bytes are at hand: its kind counted, its rows handed to the sink,
// the progress reported. Answers Stop when the sink stopped the walk.
template <RowSink Sink>
[[nodiscard]] Result<VisitFlow> walk_page(const WalkSetup& setup, const PageRowProducer& producer,
                                          std::span<const std::uint8_t> page, RowBuffers& buffers,
                                          std::vector<RowSpan>& spans_scratch, ScanStats& stats,
                                          Sink& sink) {
  Result<VisitFlow> flow = VisitFlow::Continue;
  switch (producer.kind) {
    case RowProducerKind::Contiguous:
      flow = visit_contiguous_rows(producer, page, setup.row_len, setup.filter, stats, sink);
      break;
    case RowProducerKind::Spans:
    case RowProducerKind::CompressedSpans: {
      auto spans = producer_spans(*setup.layout, *setup.plan, producer, page, spans_scratch);
      if (!spans) return std::unexpected(std::move(spans.error()));
      flow = visit_row_spans(producer, *spans, page, setup.row_len, setup.compression, buffers,
                             setup.filter, stats, sink);
      break;
    }
    case RowProducerKind::NoRows:
      break;
  }
  if constexpr (RowHoldingSink<Sink>) {
    if (!flow || *flow == VisitFlow::Continue) {
      if (auto settled = sink.settle(); !settled)
        return std::unexpected(std::move(settled.error()));
    }
  }
  if (flow && *flow == VisitFlow::Continue) report_progress(setup, stats);
  return flow;
}

// A page with rows none of which is emitted, which is not read: its slots are counted, a span
// producer's spans are looked up as for any page, and the progress is reported.
[[nodiscard]] Result<void> pass_page(const WalkSetup& setup, const PageRowProducer& producer,
                                     ScanStats& stats);

inline void count_page_kind(ScanStats& stats, RowProducerKind kind) {
  switch (kind) {
    case RowProducerKind::Contiguous:
      saturating_add(stats.fused_pages, 1);
      break;
    case RowProducerKind::Spans:
      saturating_add(stats.indexed_pages, 1);
      break;
    case RowProducerKind::CompressedSpans:
      saturating_add(stats.compressed_pages, 1);
      break;
    case RowProducerKind::NoRows:
      break;
  }
}

// Where a walk reads its pages: an open file, read by positioned reads. A mapped data set gives
// the mapping's own handle and the length mapped: its pages must lie within that length, every
// page counts in raw_bytes_read whether it is read or not, and a page the file no longer holds
// (it shrank after opening) is "page slice exceeds source bounds". A data set read buffered
// gives the visit's own handle: only the pages read are counted.
struct PageSource {
  const File* file = nullptr;
  std::optional<std::uint64_t> mapped_size;
};

[[nodiscard]] ReaderError page_slice_exceeds_source_bounds();

// The rows the producer will hand to the sink, `emitted` rows having been emitted before it,
// unless the sink stops the walk first. Only a page with such rows is read.
inline std::uint64_t rows_to_emit(const RowFilter& filter, const PageRowProducer& producer,
                                  std::uint64_t emitted) {
  if (producer.kind == RowProducerKind::NoRows) return 0;
  const EmitRange range = emit_range(filter, producer.first_row, producer.row_count, emitted);
  return range.last - range.first;
}

// The pages of `producers` that a walk over them will read, counted up to `most`.
[[nodiscard]] std::uint64_t pages_to_read(const RowFilter& filter,
                                          std::span<const PageRowProducer> producers,
                                          std::uint64_t most);

// The walk itself, over pages read ahead into one reused buffer. A page is read only when some
// of its rows are emitted: pages without rows, and pages whose rows all lie outside the row
// window or past the limit, are visited and counted without their bytes.
template <RowSink Sink>
[[nodiscard]] Result<ScanStats> walk_pages(const ScanRequest& request, const PageSource& source,
                                           Sink& sink) {
  auto prepared = prepare_walk(request);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  ScanStats stats;
  if (!*prepared) return stats;
  const WalkSetup& setup = **prepared;
  const bool mapped = source.mapped_size.has_value();
  const std::span<const PageRowProducer> producers(setup.plan->producers);
  constexpr std::uint64_t run_bytes = read_run_bytes<Sink>();
  PageReadAhead pages(setup.page_size,
                      pages_to_read(setup.filter, producers, run_bytes / setup.page_size),
                      run_bytes);
  RowBuffers buffers;
  std::vector<RowSpan> spans_scratch;  // the spans of the page at hand, when the plan keeps none
  std::span<const std::uint8_t> page;
  for (std::size_t at = 0; at < producers.size(); ++at) {
    const PageRowProducer& producer = producers[at];
    if (stats.rows_emitted >= setup.filter.limit) break;
    auto start = page_start(setup.header_size, setup.page_size, producer.page_index);
    if (mapped) {
      if (!start) return std::unexpected(std::move(start.error()));
      if (*start > *source.mapped_size || *source.mapped_size - *start < setup.page_size) {
        return std::unexpected(page_slice_exceeds_source_bounds());
      }
      saturating_add(stats.raw_bytes_read, setup.page_size);
    }
    saturating_add(stats.pages_seen, 1);
    if (producer.kind != RowProducerKind::NoRows) {
      count_page_kind(stats, producer.kind);
      if (!start) return std::unexpected(std::move(start.error()));
      const std::uint64_t emitting = rows_to_emit(setup.filter, producer, stats.rows_emitted);
      if (emitting == 0) {
        if (auto passed = pass_page(setup, producer, stats); !passed) {
          return std::unexpected(std::move(passed.error()));
        }
        continue;
      }
      // The pages after this one join its read while their rows are emitted too.
      std::uint64_t emitted = stats.rows_emitted + emitting;
      auto wanted = [&](const PageRowProducer& next) {
        const std::uint64_t rows = rows_to_emit(setup.filter, next, emitted);
        emitted += rows;
        return rows > 0;
      };
      auto read = pages.page(*source.file, setup.header_size, producers, at, wanted);
      if (!read) {
        if (mapped && read.error().message == kFailedToFillWholeBuffer) {
          return std::unexpected(page_slice_exceeds_source_bounds());
        }
        return std::unexpected(io_error_to_reader_error(read.error()));
      }
      if (!mapped) saturating_add(stats.raw_bytes_read, setup.page_size);
      page = *read;
    }
    auto flow = walk_page(setup, producer, page, buffers, spans_scratch, stats, sink);
    if (!flow) return std::unexpected(std::move(flow.error()));
    if (*flow == VisitFlow::Stop) break;
  }
  return stats;
}

}  // namespace detail

// The walk of a mapped data set, through the mapping's own handle and within its length.
template <RowSink Sink>
[[nodiscard]] Result<ScanStats> scan_mapped_pages(const ScanRequest& request,
                                                  const Mapping& mapping, Sink& sink) {
  return detail::walk_pages(request, detail::PageSource{&mapping.file(), mapping.size()}, sink);
}

// The walk through positioned reads of the visit's own file, which is closed when it ends.
template <RowSink Sink>
[[nodiscard]] Result<ScanStats> scan_buffered_pages(const ScanRequest& request,
                                                    RawScanSource source, Sink& sink) {
  return detail::walk_pages(request, detail::PageSource{&source.file, std::nullopt}, sink);
}

// The walk of the request's data set: through the mapping's handle when it is mapped, else
// through a handle of its own. The decoded and batch visits run their sinks through this.
template <RowSink Sink>
[[nodiscard]] Result<ScanStats> scan_pages(const ScanRequest& request, Sink& sink) {
  const DataSource& source = *request.dataset.source;
  if (const auto* mapped = std::get_if<DataSource::Mapped>(&source.source)) {
    return scan_mapped_pages(request, *mapped->mapping, sink);
  }
  auto opened = open_scan_source(source);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return scan_buffered_pages(request, std::move(*opened), sink);
}

}  // namespace sas7bdat

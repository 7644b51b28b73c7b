// Page scans: the request and counters every visit shares, the page walk (in place over a
// mapping, or through one reused page buffer filled by positioned reads) with its row window and
// limit, and the raw-row visit. The walk is a template over a row sink so that the decoded and
// batch visits plug in without a per-row indirect call.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "compression.h"
#include "dataset.h"
#include "error.h"
#include "io.h"
#include "layout.h"
#include "pages.h"
#include "projection.h"

namespace sas7bdat {

enum class DecodeMode : std::uint8_t { Raw = 0, Typed = 1, TypedLossless = 2 };

// Rows per batch of visit_batches.
struct BatchSize {
  struct Default {
    friend bool operator==(const Default&, const Default&) = default;
  };
  struct Rows {
    std::uint64_t n = 0;
    friend bool operator==(const Rows&, const Rows&) = default;
  };
  struct Bytes {
    std::uint64_t n = 0;
    friend bool operator==(const Bytes&, const Bytes&) = default;
  };

  std::variant<Default, Rows, Bytes> value;

  BatchSize() = default;
  BatchSize(Default) {}
  BatchSize(Rows v) : value(v) {}
  BatchSize(Bytes v) : value(v) {}
  friend bool operator==(const BatchSize&, const BatchSize&) = default;
};

// The batch-size rule: Default is the layout's mix_page_rows, Rows(n) is n, Bytes(n) is n over
// the row length (a length of 0 counts as 1); the result is at least 1.
[[nodiscard]] std::uint64_t batch_row_count(const BatchSize& size, const DatasetLayout& layout);

// Counters of one visit; every update saturates at the largest u64.
struct ScanStats {
  std::uint64_t rows_seen = 0;
  std::uint64_t rows_emitted = 0;
  std::uint64_t pages_seen = 0;
  std::uint64_t fused_pages = 0;
  std::uint64_t indexed_pages = 0;
  std::uint64_t compressed_pages = 0;
  std::uint64_t raw_bytes_read = 0;
  std::uint64_t row_bytes_materialized = 0;
  std::uint64_t decode_batches = 0;
  friend bool operator==(const ScanStats&, const ScanStats&) = default;
};

// counter += amount, stopping at the largest u64.
inline void saturating_add(std::uint64_t& counter, std::uint64_t amount) {
  if (__builtin_add_overflow(counter, amount, &counter)) {
    counter = std::numeric_limits<std::uint64_t>::max();
  }
}

// Handed to the progress callback after every visited page.
struct ScanProgress {
  std::uint64_t pages_seen = 0;
  std::uint64_t pages_total = 0;
  std::uint64_t raw_bytes_read = 0;
  std::uint64_t raw_bytes_total = 0;
  std::uint64_t compressed_pages = 0;
  std::uint64_t rows_seen = 0;
  std::uint64_t rows_emitted = 0;
  friend bool operator==(const ScanProgress&, const ScanProgress&) = default;
};

// Shared between threads; called synchronously on the scanning thread.
using ScanProgressCallback = std::shared_ptr<const std::function<void(const ScanProgress&)>>;

template <typename F>
[[nodiscard]] ScanProgressCallback make_progress_callback(F&& f) {
  return std::make_shared<const std::function<void(const ScanProgress&)>>(std::forward<F>(f));
}

// A non-owning reference to a callable, for parameters: the callable must outlive every call
// through it, so a FunctionRef variable must not be made from a temporary lambda.
template <typename Signature>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
  template <typename F>
  static constexpr bool kAccepts = !std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
                                   std::is_object_v<std::remove_reference_t<F>> &&
                                   std::is_invocable_r_v<R, std::remove_reference_t<F>&, Args...>;

 public:
  // Implicit, like a function pointer, so that a lambda can be passed where one is expected.
  template <typename F, typename = std::enable_if_t<kAccepts<F>>>
  FunctionRef(F&& f) noexcept
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_(&invoke<std::remove_reference_t<F>>) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  template <typename F>
  static R invoke(void* object, Args... args) {
    return std::invoke(*static_cast<F*>(object), std::forward<Args>(args)...);
  }

  void* object_;
  R (*call_)(void*, Args...);
};

// Given (row index, row bytes) of every emitted row; the bytes are lent for the one call.
using RawRowVisitor = FunctionRef<void(std::uint64_t, std::span<const std::uint8_t>)>;

enum class VisitFlow : std::uint8_t { Continue, Stop };

// The per-row step a visit gives the walk: (row index, row bytes) to a VisitFlow or an error.
template <typename S>
concept RowSink = requires(S& sink, std::uint64_t row_index, std::span<const std::uint8_t> row) {
  { sink(row_index, row) } -> std::same_as<Result<VisitFlow>>;
};

// A type-erased row sink, for callers that prefer one compiled walk to an instantiation.
using RowSinkRef = FunctionRef<Result<VisitFlow>(std::uint64_t, std::span<const std::uint8_t>)>;

struct ScanRequest {
  explicit ScanRequest(Dataset data_set) : dataset(std::move(data_set)) {}

  std::optional<std::uint64_t> limit;  // most rows to emit
  // Half-open window [first, second) of the row indices that may be emitted.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> row_range;
  BatchSize batch_size;
  Dataset dataset;
  std::optional<Projection> projection;  // absent: every column
  ScanProgressCallback progress;         // may be null
  bool trim_strings = true;
  bool skip_mojibake_repair = false;
  bool strict_strings = false;
  bool typed_dates = true;
  bool typed_datetimes = true;
  bool typed_times = true;
  DecodeMode decode_mode = DecodeMode::Typed;
};

// The open file of a buffered visit; it belongs to the visit and closes with it.
struct RawScanSource {
  File file;
};

// Opens the data set's file by its path for one visit. A mapped source never comes here.
[[nodiscard]] Result<RawScanSource> open_scan_source(const DataSource& source);

// Fills `buffer` (page_size bytes) with page `page_index` and adds page_size to raw_bytes_read.
[[nodiscard]] Result<void> read_page_at(RawScanSource& source, std::uint32_t page_size,
                                        std::uint64_t header_size, std::uint64_t page_index,
                                        std::span<std::uint8_t> buffer, ScanStats& counters);

// The span_count entries of the span table from span_start on.
[[nodiscard]] Result<std::span<const RowSpan>> page_spans(const PagePlan& plan,
                                                          std::uint32_t span_start,
                                                          std::uint32_t span_count);

namespace detail {

// The row window and limit, with absent bounds as the widest values.
struct RowFilter {
  std::uint64_t window_start = 0;
  std::uint64_t window_end = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
};

// The facts of one walk, read once from the request and the data set.
struct WalkSetup {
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
  if (good_last < range.last) return std::unexpected(detail::row_slice_exceeds_page_bounds());
  detail::count_page_slots(stats, count, range.last - range.first);
  return VisitFlow::Continue;
}

// Rows of a span producer: its spans hold its row_count slots in order (a compressed span one
// row, an uncompressed span length / row_len rows); slot k is row first_row + k. Compressed
// spans are expanded into `buffer` and their expanded length counts in row_bytes_materialized.
// Only the spans that hold emitted rows are checked against the page.
template <RowSink Sink>
[[nodiscard]] Result<VisitFlow> visit_row_spans(const PageRowProducer& producer,
                                                std::span<const RowSpan> spans,
                                                std::span<const std::uint8_t> page,
                                                std::uint32_t row_len, CompressionKind compression,
                                                std::vector<std::uint8_t>& buffer,
                                                const detail::RowFilter& filter, ScanStats& stats,
                                                Sink& sink) {
  const std::uint64_t count = producer.row_count;
  const auto range = detail::emit_range(filter, producer.first_row, count, stats.rows_emitted);
  std::uint64_t slot = 0;  // the first slot of the current span
  for (const RowSpan& span : spans) {
    if (slot >= range.last) break;
    const std::uint64_t rows = span.is_compressed != 0 ? 1 : span.length / row_len;
    if (slot + rows <= range.first) {
      slot += rows;
      continue;
    }
    if (std::uint64_t{span.offset} + span.length > page.size()) {
      return std::unexpected(detail::row_span_exceeds_page_bounds());
    }
    const std::uint64_t first = std::max(slot, range.first);
    const std::uint64_t last = std::min(slot + rows, range.last);
    for (std::uint64_t k = first; k < last; ++k) {
      std::span<const std::uint8_t> row;
      if (span.is_compressed != 0) {
        auto expanded =
            decompress_row(compression, page.subspan(span.offset, span.length), row_len, buffer);
        if (!expanded) return std::unexpected(std::move(expanded.error()));
        row = *expanded;
        saturating_add(stats.row_bytes_materialized, row.size());
      } else {
        row = page.subspan(span.offset + (k - slot) * row_len, row_len);
      }
      Result<VisitFlow> flow = sink(producer.first_row + k, row);
      if (!flow) return std::unexpected(std::move(flow.error()));
      if (*flow == VisitFlow::Stop) {
        detail::count_page_slots(stats, k + 1, k + 1 - range.first);
        return VisitFlow::Stop;
      }
    }
    slot += rows;
  }
  // Spans that hold fewer rows than the producer's slots.
  if (slot < range.last) return std::unexpected(detail::row_span_range_exceeds_table());
  detail::count_page_slots(stats, count, range.last - range.first);
  return VisitFlow::Continue;
}

namespace detail {

// Steps 3 to 5 of a page once its bytes are at hand: the kind counter, the rows, the progress
// report. Answers Stop when the sink stopped the walk.
template <RowSink Sink>
[[nodiscard]] Result<VisitFlow> walk_page(const WalkSetup& setup, const PageRowProducer& producer,
                                          std::span<const std::uint8_t> page,
                                          std::vector<std::uint8_t>& buffer, ScanStats& stats,
                                          Sink& sink) {
  Result<VisitFlow> flow = VisitFlow::Continue;
  switch (producer.kind) {
    case RowProducerKind::Contiguous:
      flow = visit_contiguous_rows(producer, page, setup.row_len, setup.filter, stats, sink);
      break;
    case RowProducerKind::Spans:
    case RowProducerKind::CompressedSpans: {
      auto spans = page_spans(*setup.plan, producer.span_start, producer.span_count);
      if (!spans) return std::unexpected(std::move(spans.error()));
      flow = visit_row_spans(producer, *spans, page, setup.row_len, setup.compression, buffer,
                             setup.filter, stats, sink);
      break;
    }
    case RowProducerKind::NoRows:
      break;
  }
  if (flow && *flow == VisitFlow::Continue) report_progress(setup, stats);
  return flow;
}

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

// Where page `page_index` lies in the file: header_size + page_index * page_size, or an error
// when its start or end does not fit in 64 bits.
[[nodiscard]] Result<std::uint64_t> page_start(std::uint64_t header_size, std::uint32_t page_size,
                                               std::uint64_t page_index);

}  // namespace detail

namespace detail {

// Where a walk reads its pages: an open file, read by positioned reads. A mapped data set gives
// the mapping's own handle and the length mapped: its pages must lie within that length, every
// page counts in raw_bytes_read whether it is read or not, and a page the file no longer holds
// (it shrank after opening) is "page slice exceeds source bounds". A data set read buffered
// gives the visit's own handle: only pages with rows are read and counted.
struct PageSource {
  const File* file = nullptr;
  std::optional<std::uint64_t> mapped_size;
};

[[nodiscard]] ReaderError page_slice_exceeds_source_bounds();

// Pages read ahead by positioned reads: a run of consecutive pages that hold rows comes in one
// read of up to about 1 MiB, so a scan makes one system call per run rather than one per page.
// When a run cannot be read whole, the page alone is read, so that a failure is the one the
// page gives by itself.
class PageReadAhead {
 public:
  // Room for at most `pages` pages, the walk's producer count: a small file gets a small buffer.
  PageReadAhead(std::uint32_t page_size, std::size_t pages)
      : page_size_(page_size),
        capacity_(std::clamp<std::uint64_t>((std::uint64_t{1} << 20) / page_size, 1,
                                            std::max<std::uint64_t>(pages, 1))),
        bytes_(static_cast<std::size_t>(capacity_) * page_size),
        buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(bytes_)) {
    // Every byte handed out was read first; the buffer needs no zeroing, only backing.
    prefault_for_writing(buffer_.get(), bytes_);
  }

  // The bytes of the page of producers[at], reading it (and the run that follows it) when the
  // buffer does not hold it yet.
  IoResult<std::span<const std::uint8_t>> page(const File& file, std::uint64_t header_size,
                                               std::span<const PageRowProducer> producers,
                                               std::size_t at) {
    const std::uint64_t index = producers[at].page_index;
    if (index < first_ || index - first_ >= count_) {
      if (auto r = fill(file, header_size, producers, at); !r) return std::unexpected(r.error());
    }
    return std::span<const std::uint8_t>(buffer_.get(), bytes_)
        .subspan(static_cast<std::size_t>((index - first_) * page_size_), page_size_);
  }

 private:
  IoResult<void> fill(const File& file, std::uint64_t header_size,
                      std::span<const PageRowProducer> producers, std::size_t at) {
    const std::uint64_t index = producers[at].page_index;
    std::uint64_t run = 1;
    while (run < capacity_ && at + run < producers.size() &&
           producers[at + run].kind != RowProducerKind::NoRows &&
           producers[at + run].page_index == index + run &&
           page_start(header_size, page_size_, index + run).has_value()) {
      ++run;
    }
    count_ = 0;
    // The walk checked the page's start and end before asking for it.
    const std::uint64_t start = header_size + index * page_size_;
    const std::span<std::uint8_t> buffer(buffer_.get(), bytes_);
    if (run > 1 &&
        file.read_exact_at(start, buffer.first(static_cast<std::size_t>(run * page_size_)))
            .has_value()) {
      first_ = index;
      count_ = run;
      return {};
    }
    if (auto r = file.read_exact_at(start, buffer.first(page_size_)); !r) return r;
    first_ = index;
    count_ = 1;
    return {};
  }

  std::uint32_t page_size_;
  std::uint64_t capacity_;  // pages
  std::size_t bytes_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::uint64_t first_ = 0;
  std::uint64_t count_ = 0;
};

// The walk itself, over pages read ahead into one reused buffer; pages without rows are never
// read.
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
  PageReadAhead pages(setup.page_size, producers.size());
  std::vector<std::uint8_t> buffer;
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
      auto read = pages.page(*source.file, setup.header_size, producers, at);
      if (!read) {
        if (mapped && read.error().message == kFailedToFillWholeBuffer) {
          return std::unexpected(page_slice_exceeds_source_bounds());
        }
        return std::unexpected(io_error_to_reader_error(read.error()));
      }
      if (!mapped) saturating_add(stats.raw_bytes_read, setup.page_size);
      page = *read;
    }
    auto flow = walk_page(setup, producer, page, buffer, stats, sink);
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

// Hands every emitted row's (index, bytes) to `visitor`, which cannot stop the walk. No row
// plan is compiled and decode_mode is ignored.
template <typename Visitor>
requires std::is_invocable_v<Visitor&, std::uint64_t, std::span<const std::uint8_t>>
[[nodiscard]] Result<ScanStats> visit_raw_rows(const ScanRequest& request, Visitor&& visitor) {
  auto sink = [&visitor](std::uint64_t row_index,
                         std::span<const std::uint8_t> row) -> Result<VisitFlow> {
    visitor(row_index, row);
    return VisitFlow::Continue;
  };
  return with_allocation_failures_as_errors([&] { return scan_pages(request, sink); });
}

}  // namespace sas7bdat

/*
 * Holds the out-of-line parts of the page walk: opening the file for a buffered visit, finding or
 * re-deriving a span producer's spans, building the walk's setup from a request, progress reports,
 * skipping pages with no emitted rows, and counting the pages one read run covers. prepare_walk
 * runs once before any page. walk_pages then calls pass_page, pages_to_read and producer_spans as
 * it goes, and each visited page ends in report_progress.
 */
#include "scan/page_walk.h"

#include <cassert>

namespace sas7bdat {

Result<RawScanSource> open_scan_source(const DataSource& source) {
  const auto* file = std::get_if<DataSource::File>(&source.source);
  // Only File sources should reach here, because scan_pages sends mapped ones through their
  // mapping. Debug builds assert; other builds return an unsupported error.
  if (file == nullptr) {
    assert(false &&
           "internal error: entered unreachable code: mapped files use the in-memory "
           "scan path");
    return std::unexpected(ReaderError::unsupported(
        "internal error: entered unreachable code: mapped files use the in-memory scan path"));
  }
  auto opened = File::open(file->path);
  if (!opened) return std::unexpected(ReaderError::io(opened.error().message, file->path));
  return RawScanSource{std::move(*opened)};
}

Result<std::span<const RowSpan>> page_spans(const PagePlan& plan, std::uint32_t span_start,
                                            std::uint32_t span_count) {
  // The sum is widened to 64 bits so it cannot wrap. With 32-bit math, start 0xFFFFFFFF plus count
  // 2 would wrap to 1 and pass the check.
  if (std::uint64_t{span_start} + span_count > plan.spans.size()) {
    return std::unexpected(detail::row_span_range_exceeds_table());
  }
  return std::span<const RowSpan>(plan.spans).subspan(span_start, span_count);
}

Result<std::span<const RowSpan>> producer_spans(const DatasetLayout& layout, const PagePlan& plan,
                                                const PageRowProducer& producer,
                                                std::span<const std::uint8_t> page,
                                                std::vector<RowSpan>& scratch) {
  // Zero means the plan's own table holds this producer's spans.
  if (producer.spans_from_page == 0) {
    return page_spans(plan, producer.span_start, producer.span_count);
  }
  auto derived = derive_page_spans(layout, plan, producer, page, scratch);
  if (!derived) return std::unexpected(std::move(derived.error()));
  // Re-derived spans must match the planned kind and row count, or the walk would index slots the
  // plan never counted.
  if (derived->kind != producer.kind || derived->row_count != producer.row_count) {
    return std::unexpected(detail::row_span_range_exceeds_table());
  }
  // The span points into scratch, so it is valid only until scratch is refilled for the next page.
  return std::span<const RowSpan>(scratch);
}

namespace detail {

Result<std::optional<WalkSetup>> prepare_walk(const ScanRequest& request) {
  const DatasetLayout& layout = *request.dataset.layout;
  const PagePlan& plan = *request.dataset.plan;
  WalkSetup setup;
  setup.layout = &layout;
  setup.plan = &plan;
  setup.progress = &request.progress;
  setup.header_size = layout.header_size;
  setup.page_size = layout.page_size;
  setup.row_len = layout.row_len;
  setup.compression = layout.compression;
  // The pair becomes a half-open window: emit_range maps first to the first emitted slot and
  // second to the slot just past the last one.
  if (request.row_range) {
    setup.filter.window_start = request.row_range->first;
    setup.filter.window_end = request.row_range->second;
  }
  if (request.limit) setup.filter.limit = *request.limit;

  // A zero row length yields no walk, so the counters stay zero and there is no progress call.
  if (setup.row_len == 0) return std::nullopt;
  // A compressed data set that has rows but planned none is an error, not an empty result.
  if (setup.compression != CompressionKind::Uncompressed &&
      request.dataset.metadata->row_count > 0 && plan.planned_rows == 0) {
    return std::unexpected(ReaderError::unsupported(
        "compressed dataset layout compiled no row producers; this compressed page layout is "
        "not implemented yet"));
  }
  if (plan.producers.empty()) return std::nullopt;
  return setup;
}

void report_progress(const WalkSetup& setup, const ScanStats& stats) {
  if (!*setup.progress) return;
  ScanProgress progress;
  progress.pages_seen = stats.pages_seen;
  progress.pages_total = setup.plan->producers.size();
  progress.raw_bytes_read = stats.raw_bytes_read;
  // The total is page_size × producer count, saturating on overflow. For example, 65536 × 3 gives
  // 196608.
  if (__builtin_mul_overflow(std::uint64_t{setup.page_size}, progress.pages_total,
                             &progress.raw_bytes_total)) {
    progress.raw_bytes_total = std::numeric_limits<std::uint64_t>::max();
  }
  progress.compressed_pages = stats.compressed_pages;
  progress.rows_seen = stats.rows_seen;
  progress.rows_emitted = stats.rows_emitted;
  (**setup.progress)(progress);
}

ReaderError row_slice_exceeds_page_bounds() {
  return ReaderError::unsupported("row slice exceeds page bounds");
}

Result<void> pass_page(const WalkSetup& setup, const PageRowProducer& producer, ScanStats& stats) {
  // A skipped span page still has its table range checked, so a bad table fails the same way as on
  // a page that is read.
  if (producer.kind == RowProducerKind::Spans ||
      producer.kind == RowProducerKind::CompressedSpans) {
    auto spans = page_spans(*setup.plan, producer.span_start, producer.span_count);
    if (!spans) return std::unexpected(std::move(spans.error()));
  }
  // Every slot counts as seen, but none as emitted.
  count_page_slots(stats, producer.row_count, 0);
  report_progress(setup, stats);
  return {};
}

std::uint64_t pages_to_read(const RowFilter& filter, std::span<const PageRowProducer> producers,
                            std::uint64_t most) {
  std::uint64_t pages = 0;
  std::uint64_t emitted = 0;
  for (const PageRowProducer& producer : producers) {
    // Stops at `most` pages (one read run) or at the limit. With limit 10 and three full 4-row
    // pages, 4+4+2 rows give 3 pages.
    if (pages >= most || emitted >= filter.limit) break;
    const std::uint64_t rows = rows_to_emit(filter, producer, emitted);
    emitted += rows;
    // A page with nothing to emit is never read, so it is not counted.
    if (rows > 0) ++pages;
  }
  return pages;
}

ReaderError page_slice_exceeds_source_bounds() {
  return ReaderError::unsupported("page slice exceeds source bounds");
}

ReaderError row_span_range_exceeds_table() {
  return ReaderError::unsupported("row span range exceeds descriptor table");
}

ReaderError row_span_exceeds_page_bounds() {
  return ReaderError::unsupported("row span exceeds page bounds");
}

}  // namespace detail
}  // namespace sas7bdat

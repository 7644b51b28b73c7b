#include "scan/row_decode.h"

namespace sas7bdat {
namespace {

// Where the value at byte offset `out` of a row's values lies.
[[gnu::always_inline]] inline ValueRef* value_at(ValueRef* values, std::uint32_t out) {
  return reinterpret_cast<ValueRef*>(reinterpret_cast<char*>(values) + out);
}

#if defined(__x86_64__)
// The classified numbers of a row's quads (a plan's on a processor that runs the four-lane
// kernel), four at a time.
template <bool BigEndian>
[[gnu::target("avx2"), gnu::always_inline]] inline void classify_quads_in(const RowPlan& plan,
                                                                          const std::uint8_t* row,
                                                                          ValueRef* out) {
  const NumberQuad* quad = plan.number_quads.data();
  const NumberQuad* const same_end = quad + plan.same_kinds_quads;
  const NumberQuad* const whole_end = quad + plan.whole_word_quads;
  const NumberQuad* const quads_end = quad + plan.number_quads.size();
  __m256d large = _mm256_setzero_pd();
  for (; quad != same_end; ++quad) {
    classify_quad<BigEndian, true, false>(row, quad->load, quad->kinds, out, quad->out, large);
  }
  for (; quad != whole_end; ++quad) {
    classify_quad<BigEndian, false, false>(row, quad->load, quad->kinds, out, quad->out, large);
  }
  for (; quad != quads_end; ++quad) {
    classify_quad<BigEndian, false, true>(row, quad->load, quad->kinds, out, quad->out, large);
  }
  // Rare: values of 2^51 or more (counts and amounts are far smaller) or infinities.
  if (_mm256_movemask_pd(large) != 0) [[unlikely]] {
    for (const NumberQuad& q : plan.number_quads) {
      classify_quad_apart<BigEndian>(row, q.load, q.kinds, out, q.out);
    }
  }
}

// classify_quads_in for callers not compiled for AVX2.
template <bool BigEndian>
[[gnu::target("avx2"), gnu::noinline]] void classify_row_quads(const RowPlan& plan,
                                                               const std::uint8_t* row,
                                                               ValueRef* out) {
  classify_quads_in<BigEndian>(plan, row, out);
}
#endif

// The classified numbers of a row's pairs and steps, two at a time.
template <bool BigEndian>
[[gnu::always_inline]] inline void classify_row_numbers(const RowPlan& plan,
                                                        const std::uint8_t* row, ValueRef* out) {
  const NumberPair* pair = plan.number_pairs.data();
  const NumberPair* const same_end = pair + plan.same_kinds_pairs;
  const NumberPair* const pairs_end = pair + plan.number_pairs.size();
  for (; pair != same_end; ++pair) {
    const WordPair& w = pair->words;
    classify_word_pair<BigEndian, true>(row, w.at[0], w.at[1], pair->kinds, value_at(out, w.out[0]),
                                        value_at(out, w.out[1]));
  }
  for (; pair != pairs_end; ++pair) {
    const WordPair& w = pair->words;
    classify_word_pair<BigEndian>(row, w.at[0], w.at[1], pair->kinds, value_at(out, w.out[0]),
                                  value_at(out, w.out[1]));
  }
  const NumberStep* steps = plan.classified_numbers.data();
  const std::size_t count = plan.classified_numbers.size();
  const PairKinds* kinds = plan.classified_pair_kinds.data();
  std::size_t k = 0;
  for (; k + 1 < count; k += 2, ++kinds) {
    const NumberStep& a = steps[k];
    const NumberStep& b = steps[k + 1];
    classify_pair(loaded_number_bits<BigEndian>(row, a.load),
                  loaded_number_bits<BigEndian>(row, b.load), *kinds, out + a.index, out + b.index);
  }
  if (k < count) {
    const NumberStep& n = steps[k];
    out[n.index] =
        classify_by_kinds(loaded_number_bits<BigEndian>(row, n.load), n.kinds.fits, n.kinds.wide);
  }
}

// The numbers of a row kept as their bits, two at a time where both are whole words.
template <bool BigEndian>
[[gnu::always_inline]] inline void row_number_bits(const RowPlan& plan, const std::uint8_t* row,
                                                   ValueRef* out) {
  for (const WordPair& w : plan.bits_pairs) {
    float_bits_word_pair<BigEndian>(row, w.at[0], w.at[1], value_at(out, w.out[0]),
                                    value_at(out, w.out[1]));
  }
  for (const NumberStep& n : plan.number_bits) {
    out[n.index] = ValueRef::float64_bits(loaded_number_bits<BigEndian>(row, n.load));
  }
}

// The text cells of a row in plan order, with the strategy's lending of UTF-8 fixed; the first
// failure ends the row.
template <int Utf8, bool Usual>
[[gnu::always_inline]] inline CellFailure decode_row_texts(const RowPlan& plan,
                                                           const std::uint8_t* row,
                                                           RowValueWriter& sink) {
  for (const PlannedColumn& c : plan.text_columns) {
    const CellFailure failure =
        detail::decode_text<Utf8, Usual>(plan, c, c.index, row + c.start, sink);
    if (failure != CellFailure::None) [[unlikely]] {
      return failure;
    }
  }
  return CellFailure::None;
}

#if defined(SASGAUGE_LATIN1_KERNEL) && defined(__SSE2__)
// decode_row_texts<0, true> for a plan whose encoding TextDecoder::widens_latin1, for rows whose
// texts are expected to hold bytes of 0x80 or above: every text cell `widen` takes is widened
// into the room whether it holds such bytes or not, and its text is the room's (an ASCII text's
// widening is the text), so no branch follows whether a cell is ASCII. Cells the widening leaves
// (unusual, or not taken) take decode_text. Sets `high` to whether a text held a byte of 0x80 or
// above. Inlined into callers compiled for the kernel `widen` runs.
template <typename Widen>
[[gnu::always_inline]] inline CellFailure widen_row_texts(const RowPlan& plan,
                                                          const std::uint8_t* row,
                                                          RowValueWriter& sink, bool& high_texts,
                                                          Widen widen) {
  const bool leads = !plan.skip_mojibake_repair;
  bool high = false;
  for (const PlannedColumn& c : plan.text_columns) {
    const std::uint8_t* cell = row + c.start;
    if (widen.takes(c)) [[likely]] {
      char* const out = sink.room_at();
      const Latin1Cell t = widen(c, cell, leads, out);
      high |= t.high;
      if (!t.unusual) [[likely]] {
        sink.place_text(c.index, out, t.produced, t.produced);
        continue;
      }
    }
    const CellFailure failure = detail::decode_text_apart(plan, c, c.index, cell, sink);
    if (failure != CellFailure::None) [[unlikely]] {
      return failure;
    }
  }
  high_texts = high;
  return CellFailure::None;
}

// widen_latin1_cell for widen_row_texts: cells of at most kMaxScannedCell bytes that the 16-byte
// pieces may read around, each width's pieces as steps without a loop.
struct RowWidenSsse3 {
  [[nodiscard]] static bool takes(const PlannedColumn& c) {
    return c.width <= kMaxScannedCell && c.text_reach != CellReach::Bytes;
  }
  [[gnu::target("ssse3")]] Latin1Cell operator()(const PlannedColumn& c, const std::uint8_t* cell,
                                                 bool leads, char* out) const {
    const std::uint32_t width = c.width;
    const CellReach reach = c.text_reach;
    switch (width < 16 ? -1 : static_cast<int>((width - 1) / 16)) {
      case 0:
        return widen_latin1_cell<0>(cell, width, reach, leads, out);
      case 1:
        return widen_latin1_cell<1>(cell, width, reach, leads, out);
      case 2:
        return widen_latin1_cell<2>(cell, width, reach, leads, out);
      case 3:
        return widen_latin1_cell<3>(cell, width, reach, leads, out);
      default:
        return widen_latin1_cell<-1>(cell, width, reach, leads, out);
    }
  }
};

// widen_latin1_cell_avx512 for widen_row_texts: it reads no byte past a cell, so every cell of
// at most kMaxScannedCell bytes, whatever its reach.
struct RowWidenAvx512 {
  [[nodiscard]] static bool takes(const PlannedColumn& c) { return c.width <= kMaxScannedCell; }
  [[gnu::target(SASGAUGE_AVX512_KERNEL_TARGET)]] Latin1Cell operator()(const PlannedColumn& c,
                                                                       const std::uint8_t* cell,
                                                                       bool leads,
                                                                       char* out) const {
    return widen_any_latin1_cell_avx512(cell, c.width, leads, out);
  }
};

[[gnu::target("ssse3"), gnu::noinline]] CellFailure decode_row_texts_latin1(const RowPlan& plan,
                                                                            const std::uint8_t* row,
                                                                            RowValueWriter& sink,
                                                                            bool& high_texts) {
  return widen_row_texts(plan, row, sink, high_texts, RowWidenSsse3{});
}

[[gnu::target(SASGAUGE_AVX512_KERNEL_TARGET), gnu::noinline]] CellFailure
decode_row_texts_latin1_avx512(const RowPlan& plan, const std::uint8_t* row, RowValueWriter& sink,
                               bool& high_texts) {
  return widen_row_texts(plan, row, sink, high_texts, RowWidenAvx512{});
}
#endif

// The numbers of a row whose bytes hold every planned column: the quads, the pairs and steps,
// then the numbers kept as their bits.
template <bool BigEndian>
[[gnu::always_inline]] inline void decode_row_numbers(const RowPlan& plan,
                                                      const std::uint8_t* bytes, ValueRef* out) {
#if defined(__x86_64__)
  if (!plan.number_quads.empty()) classify_row_quads<BigEndian>(plan, bytes, out);
#endif
  if (plan.pair_numbers) classify_row_numbers<BigEndian>(plan, bytes, out);
  if (plan.bits_numbers) row_number_bits<BigEndian>(plan, bytes, out);
}

// decode_row with the byte order fixed, into `values`, which holds one value per planned column.
template <bool BigEndian>
[[gnu::always_inline]] inline Result<void> decode_row_in(const RowPlan& plan,
                                                         std::span<const std::uint8_t> row,
                                                         OwnedStringPool& pool,
                                                         std::span<ValueRef> values) {
  if (row.size() < plan.max_end) {
    return std::unexpected(ReaderError::unsupported(kColumnSliceExceedsRow));
  }
  // Texts are in the pool's buffer only when they are committed.
  if (!pool.empty()) pool.clear();
  // Numbers cannot fail, so the families run one after the other with the texts last.
  ValueRef* out = values.data();
  const std::uint8_t* bytes = row.data();
  decode_row_numbers<BigEndian>(plan, bytes, out);
  if (!plan.cells) return {};
  RowValueWriter sink(out, pool);
  if (!plan.text_columns.empty()) {
    const bool usual = detail::usual_text_plan(plan);
    CellFailure failure;
#if defined(SASGAUGE_LATIN1_KERNEL) && defined(__SSE2__)
    // Rows soon after one whose texts held bytes of 0x80 or above are widened without a branch
    // on each cell's bytes; the others keep lending ASCII cells, which is cheaper when few decode.
    if (pool.widened_texts() && detail::widens_latin1_texts(plan)) [[unlikely]] {
      bool high = false;
      failure = detail::latin1_cell_kernel() == detail::Latin1CellKernel::Avx512
                    ? decode_row_texts_latin1_avx512(plan, bytes, sink, high)
                    : decode_row_texts_latin1(plan, bytes, sink, high);
      pool.note_widened_row(high);
    } else
#endif
    {
      failure = detail::lends_utf8(plan) ? (usual ? decode_row_texts<1, true>(plan, bytes, sink)
                                                  : decode_row_texts<1, false>(plan, bytes, sink))
                                         : (usual ? decode_row_texts<0, true>(plan, bytes, sink)
                                                  : decode_row_texts<0, false>(plan, bytes, sink));
    }
    if (failure != CellFailure::None) [[unlikely]] {
      return std::unexpected(cell_failure_error(failure, plan));
    }
  }
  if (!plan.other_columns.empty()) {
    const CellFailure failure = decode_cells<BigEndian>(plan, plan.other_columns, bytes, sink);
    if (failure != CellFailure::None) [[unlikely]] {
      return std::unexpected(cell_failure_error(failure, plan));
    }
  }
  if (!pool.empty()) [[unlikely]] {
    cells_to_values(pool, values);
  }
  return {};
}

}  // namespace

std::size_t direct_text_room(const RowPlan& plan) {
  std::size_t bytes = 0;
  for (const PlannedColumn& c : plan.columns) {
    if (c.decode_kind == DecodeKind::Text && c.width <= kMaxScannedCell) {
      bytes += TextDecoder::masked_output_bound(c.width);
    }
  }
  return bytes == 0 ? 0 : bytes + TextDecoder::kMaskedSlack;
}

void cells_to_values(const OwnedStringPool& pool, std::span<ValueRef> values) {
  for (std::size_t k = 0; k < pool.size(); ++k) values[pool.cell(k)] = ValueRef::str(pool[k]);
}

Result<void> decode_row(const RowPlan& plan, std::span<const std::uint8_t> row,
                        OwnedStringPool& pool, std::vector<ValueRef>& values) {
  values.resize(plan.columns.size());
  pool.reserve_room(direct_text_room(plan));
  return plan.big_endian ? decode_row_in<true>(plan, row, pool, values)
                         : decode_row_in<false>(plan, row, pool, values);
}

struct RowDecoder::State {
  RowPlan plan;
  OwnedStringPool pool;
  std::vector<ValueRef> values;
};

RowDecoder::RowDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
RowDecoder::RowDecoder(RowDecoder&&) noexcept = default;
RowDecoder& RowDecoder::operator=(RowDecoder&&) noexcept = default;
RowDecoder::~RowDecoder() = default;

Result<RowDecoder> RowDecoder::compile(const ScanRequest& request) {
  auto plan = compile_row_plan(request, PlanSink::RowValues);
  if (!plan) return std::unexpected(std::move(plan.error()));
  auto state = std::make_unique<State>();
  state->plan = std::move(*plan);
  state->pool.reserve_room(direct_text_room(state->plan));
  state->values.resize(state->plan.columns.size());
  return RowDecoder(std::move(state));
}

bool RowDecoder::big_endian() const { return state_->plan.big_endian; }

bool RowDecoder::quad_numbers_alone() const {
  return !state_->plan.cells && !state_->plan.number_quads.empty();
}

#if defined(__x86_64__)
namespace {

[[gnu::cold, gnu::noinline]] Result<std::span<const ValueRef>> short_row_error() {
  return std::unexpected(ReaderError::unsupported(kColumnSliceExceedsRow));
}

}  // namespace

// decode_row_in of a plan of numbers alone with quads: only the row's length can fail, and the
// pool stays empty.
template <bool BigEndian>
[[gnu::target("avx2")]] Result<std::span<const ValueRef>> RowDecoder::decode_quad_numbers(
    std::span<const std::uint8_t> row) {
  State& s = *state_;
  if (row.size() < s.plan.max_end) [[unlikely]]
    return short_row_error();
  ValueRef* out = s.values.data();
  classify_quads_in<BigEndian>(s.plan, row.data(), out);
  if (s.plan.pair_numbers) classify_row_numbers<BigEndian>(s.plan, row.data(), out);
  if (s.plan.bits_numbers) row_number_bits<BigEndian>(s.plan, row.data(), out);
  return std::span<const ValueRef>(s.values);
}

template Result<std::span<const ValueRef>> RowDecoder::decode_quad_numbers<false>(
    std::span<const std::uint8_t>);
template Result<std::span<const ValueRef>> RowDecoder::decode_quad_numbers<true>(
    std::span<const std::uint8_t>);
#endif

template <bool BigEndian>
Result<std::span<const ValueRef>> RowDecoder::decode_cells(std::span<const std::uint8_t> row) {
  State& s = *state_;
  if (auto decoded = decode_row_in<BigEndian>(s.plan, row, s.pool, s.values); !decoded) {
    return std::unexpected(std::move(decoded.error()));
  }
  return std::span<const ValueRef>(s.values);
}

template Result<std::span<const ValueRef>> RowDecoder::decode_cells<false>(
    std::span<const std::uint8_t>);
template Result<std::span<const ValueRef>> RowDecoder::decode_cells<true>(
    std::span<const std::uint8_t>);

}  // namespace sas7bdat

#include "scan/row_plan.h"

#include <algorithm>
#include <optional>

#include "scan/numeric.h"

namespace sas7bdat {
namespace {

struct ColumnDecode {
  DecodeKind kind;
  BatchColumnType type;
};

// How a column of `type` and `width` decodes in the request's mode for `sink`; none for a
// numeric column that no double fits in.
std::optional<ColumnDecode> column_decode(LogicalType type, std::uint32_t width,
                                          const ScanRequest& request, PlanSink sink) {
  using K = DecodeKind;
  using T = BatchColumnType;
  const DecodeMode mode = request.decode_mode;
  if (mode == DecodeMode::Raw || type == LogicalType::Bytes)
    return ColumnDecode{K::Bytes, T::RawBytes};
  if (type == LogicalType::String) {
    return mode == DecodeMode::TypedLossless ? ColumnDecode{K::Bytes, T::RawBytes}
                                             : ColumnDecode{K::Text, T::Utf8};
  }
  if (width > kMaxNumericWidth) return std::nullopt;

  // The kernel of a cell of 1 to 8 bytes in a row, and the column's type in a batch.
  K kind = K::Number;
  T batch_type = T::F64;
  if (mode == DecodeMode::TypedLossless) {
    kind = K::FloatBits;
  } else {
    switch (type) {
      case LogicalType::Integer:
        batch_type = width >= 5 ? T::I64 : T::I32;
        break;
      case LogicalType::Date:
        if (request.typed_dates) kind = K::Date, batch_type = T::Date;
        break;
      case LogicalType::DateTime:
        if (request.typed_datetimes) kind = K::DateTime, batch_type = T::DateTime;
        break;
      case LogicalType::Time:
        if (request.typed_times) kind = K::Time, batch_type = T::Time;
        break;
      case LogicalType::Float:
      case LogicalType::String:
      case LogicalType::Bytes:
        break;
    }
  }
  if (width == 0) return ColumnDecode{K::Null, batch_type};
  if (sink == PlanSink::ColumnBuilders) {
    if (width == 8) return ColumnDecode{K::Staged, batch_type};
    // An "f64" column takes its numbers as they are stored.
    if (batch_type == T::F64) return ColumnDecode{K::FloatBits, batch_type};
    return ColumnDecode{kind, batch_type};
  }
  if (width == 8 && kind == K::Number) return ColumnDecode{K::Number8, batch_type};
  if (width == 8 && kind == K::FloatBits) return ColumnDecode{K::FloatBits8, batch_type};
  return ColumnDecode{kind, batch_type};
}

bool is_narrow_number(DecodeKind kind) {
  switch (kind) {
    case DecodeKind::Number:
    case DecodeKind::Date:
    case DecodeKind::DateTime:
    case DecodeKind::Time:
    case DecodeKind::FloatBits:
      return true;
    default:
      return false;
  }
}

// The kinds of a classified number column, or none for a number kept as its bits.
std::optional<IntegralKinds> integral_kinds(const PlannedColumn& c) {
  switch (c.decode_kind) {
    case DecodeKind::Number8:
    case DecodeKind::Number:
      return number_kinds(c.width);
    case DecodeKind::Date:
      return temporal_kinds<ValueRef::Kind::Date>();
    case DecodeKind::DateTime:
      return temporal_kinds<ValueRef::Kind::DateTime>();
    case DecodeKind::Time:
      return temporal_kinds<ValueRef::Kind::Time>();
    default:
      return std::nullopt;
  }
}

bool is_float_bits(DecodeKind kind) {
  return kind == DecodeKind::FloatBits8 || kind == DecodeKind::FloatBits;
}

// Orders the steps by their rank (0 to ranks - 1), keeping the order of steps of one rank, and
// gives where each rank's steps end.
template <typename Rank>
std::vector<std::size_t> order_by_rank(std::vector<NumberStep>& steps, int ranks, Rank rank) {
  std::vector<NumberStep> ordered;
  ordered.reserve(steps.size());
  std::vector<std::size_t> ends;
  for (int r = 0; r < ranks; ++r) {
    for (const NumberStep& n : steps) {
      if (rank(n) == r) ordered.push_back(n);
    }
    ends.push_back(ordered.size());
  }
  steps = std::move(ordered);
  return ends;
}

// The first `whole` steps (cells read as whole words) paired as WordPairs, as far as their
// offsets fit one; the paired steps are taken out of `steps`, the others stay in order.
template <typename Pair>
void pair_whole_words(std::vector<NumberStep>& steps, std::size_t whole, std::vector<Pair>& pairs,
                      Pair (*make)(WordPair, const NumberStep&, const NumberStep&)) {
  auto compact = [](std::uint64_t offset) { return offset <= UINT32_MAX; };
  std::size_t k = 0;
  for (; k + 1 < whole; k += 2) {
    const NumberStep& a = steps[k];
    const NumberStep& b = steps[k + 1];
    const std::uint64_t out_a = std::uint64_t{a.index} * sizeof(ValueRef);
    const std::uint64_t out_b = std::uint64_t{b.index} * sizeof(ValueRef);
    if (!compact(a.load.at) || !compact(b.load.at) || !compact(out_a) || !compact(out_b)) break;
    WordPair words;
    words.at[0] = static_cast<std::uint32_t>(a.load.at);
    words.at[1] = static_cast<std::uint32_t>(b.load.at);
    words.out[0] = static_cast<std::uint32_t>(out_a);
    words.out[1] = static_cast<std::uint32_t>(out_b);
    pairs.push_back(make(words, a, b));
  }
  steps.erase(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(k));
}

// The classified steps (ordered by rank, `ends` where each rank ends) taken four at a time into
// quads: first within the SameKinds whole words, then among whole words, then among the rest.
// The steps taken are taken out of the plan's; quads stop at a cell whose offsets do not fit one.
void take_number_quads(RowPlan& plan, const std::vector<std::size_t>& ends) {
  std::vector<NumberStep>& steps = plan.classified_numbers;
  std::size_t k = 0;
  bool compact = true;
  auto take = [&](std::size_t end) {
    for (; compact && k + 4 <= end; k += 4) {
      NumberQuad q;
      const NumberStep* lanes = steps.data() + k;
      for (int j = 0; j < 4; ++j) {
        const NumberStep& n = lanes[j];
        const std::uint64_t out = std::uint64_t{n.index} * sizeof(ValueRef);
        if (n.load.at > UINT32_MAX || out > UINT32_MAX) {
          compact = false;
          return;
        }
        q.load.at[j] = static_cast<std::uint32_t>(n.load.at);
        q.load.shift[j] = n.load.shift;
        q.load.mask[j] = n.load.mask;
        q.out[j] = static_cast<std::uint32_t>(out);
      }
      q.kinds = quad_kinds(lanes[0].kinds, lanes[1].kinds, lanes[2].kinds, lanes[3].kinds);
      plan.number_quads.push_back(q);
    }
  };
  take(ends[0]);
  plan.same_kinds_quads = plan.number_quads.size();
  take(ends[1]);
  plan.whole_word_quads = plan.number_quads.size();
  take(steps.size());
  steps.erase(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(k));
}

void split_row_families(RowPlan& plan, NumberLanes lanes) {
  for (const PlannedColumn& c : plan.columns) {
    const auto kinds = integral_kinds(c);
    const auto load = number_load(plan.big_endian, c.start, c.width, plan.max_end);
    if (load && kinds) {
      plan.classified_numbers.push_back({*load, c.index, *kinds});
    } else if (load && is_float_bits(c.decode_kind)) {
      plan.number_bits.push_back({*load, c.index, {}});
    } else if (c.decode_kind == DecodeKind::Text) {
      plan.text_columns.push_back(c);
    } else {
      plan.other_columns.push_back(c);
    }
  }
  // Cells read as whole words first, so that their pairs need no shift or mask, and of those
  // first the ones whose kinds do not depend on fitting i32.
  auto plain = [](const NumberStep& n) {
    return n.load.shift == 0 && n.load.mask == ~std::uint64_t{0};
  };
  const auto bits_ends =
      order_by_rank(plan.number_bits, 2, [&](const NumberStep& n) { return plain(n) ? 0 : 1; });
  pair_whole_words<WordPair>(
      plan.number_bits, bits_ends[0], plan.bits_pairs,
      [](WordPair words, const NumberStep&, const NumberStep&) { return words; });
  auto& steps = plan.classified_numbers;
  constexpr auto kFloat = static_cast<std::uint8_t>(ValueRef::Kind::Float64);
  auto rank = [&](const NumberStep& n) {
    return !plain(n) ? 2 : n.kinds.fits == n.kinds.wide && n.kinds.wide != kFloat ? 0 : 1;
  };
  auto ends = order_by_rank(steps, 3, rank);
  if (lanes == NumberLanes::Four && quad_lanes_supported()) {
    take_number_quads(plan, ends);
    ends = order_by_rank(steps, 3, rank);
  }
  // Pairs whose offsets do not fit a WordPair (beyond 4 GiB), and every pair after them, are
  // decoded by their steps.
  pair_whole_words<NumberPair>(steps, ends[1], plan.number_pairs,
                               [](WordPair words, const NumberStep& a, const NumberStep& b) {
                                 return NumberPair{words, pair_kinds(a.kinds, b.kinds)};
                               });
  plan.same_kinds_pairs = std::min(ends[0] / 2, plan.number_pairs.size());
  for (std::size_t k = 0; k + 1 < steps.size(); k += 2) {
    plan.classified_pair_kinds.push_back(pair_kinds(steps[k].kinds, steps[k + 1].kinds));
  }
  plan.pair_numbers = !plan.number_pairs.empty() || !steps.empty();
  plan.bits_numbers = !plan.bits_pairs.empty() || !plan.number_bits.empty();
  plan.cells = !plan.text_columns.empty() || !plan.other_columns.empty();
}

}  // namespace

Result<RowPlan> compile_row_plan(const ScanRequest& request, PlanSink sink, NumberLanes lanes) {
  RowPlan plan;
  const DatasetLayout& layout = *request.dataset.layout;
  bool too_wide = false;
  auto add = [&](std::uint64_t start, std::uint32_t width, LogicalType type) {
    PlannedColumn c;
    c.start = start;
    c.end = start + width;
    c.width = width;
    c.index = static_cast<std::uint32_t>(plan.columns.size());
    if (const auto decode = column_decode(type, width, request, sink)) {
      c.decode_kind = decode->kind;
      c.type = decode->type;
    } else {
      too_wide = true;
    }
    plan.max_end = std::max(plan.max_end, c.end);
    plan.columns.push_back(c);
  };
  if (request.projection && request.projection->columns) {
    const Projection& projection = *request.projection;
    plan.columns.reserve(projection.columns->columns.size());
    // max_end is the projection's; taking every end into account too keeps decode_row's one
    // length check sufficient for every cell even if the two ever disagreed.
    plan.max_end = projection.columns->max_end;
    for (const ProjectedColumn& p : projection.columns->columns) {
      add(p.offset, p.width, p.logical_type);
    }
    plan.column_names = projection.names;
  } else {
    plan.columns.reserve(layout.columns.size());
    auto names = std::make_shared<std::vector<std::string>>();
    names->reserve(layout.columns.size());
    for (const ColumnInfo& c : layout.columns) {
      add(c.offset, c.width, c.logical_type);
      names->push_back(c.name);
    }
    plan.column_names = std::move(names);
  }
  if (too_wide) return std::unexpected(ReaderError::unsupported(kNumericCellTooWide));
  if (!plan.column_names) plan.column_names = std::make_shared<const std::vector<std::string>>();

  const auto& encoding_name = request.dataset.metadata->encoding;
  plan.encoding = resolve_encoding(encoding_name ? std::optional<std::string_view>(*encoding_name)
                                                 : std::nullopt);
  plan.big_endian = layout.big_endian;
  plan.trim_strings = request.trim_strings;
  plan.skip_mojibake_repair = request.skip_mojibake_repair;
  plan.string_strategy = static_cast<StringStrategy>((request.strict_strings ? 0 : 1) +
                                                     (plan.encoding.is_utf8() ? 0 : 2));
  plan.single_byte_text = plan.string_strategy != StringStrategy::StrictUtf8 &&
                          plan.string_strategy != StringStrategy::LossyUtf8 &&
                          plan.encoding.is_single_byte();
  plan.ascii_is_text = plan.encoding.lends_ascii_cells();

  // Where the cells may be read beyond their own bytes depends on max_end, known only now.
  for (PlannedColumn& c : plan.columns) {
    if (is_narrow_number(c.decode_kind)) {
      c.word_load = numeric_word_load(plan.big_endian, c.start, c.width, plan.max_end);
    }
    if (c.decode_kind == DecodeKind::Text)
      c.text_reach = cell_reach(c.start, c.width, plan.max_end);
  }
  if (sink == PlanSink::RowValues) split_row_families(plan, lanes);
  return plan;
}

}  // namespace sas7bdat

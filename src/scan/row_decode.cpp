#include "scan/row_decode.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "utf8.h"

namespace sas7bdat {
namespace {

// Texts that are not all ASCII, off the common path.
enum class NonAsciiText : std::uint8_t { Refused, Borrowed, Pooled };

[[gnu::noinline]] NonAsciiText decode_non_ascii_text(const RowPlan& plan,
                                                     std::span<const std::uint8_t> text,
                                                     OwnedStringPool& pool) {
  auto outcome = decode_text_cell(plan.string_strategy, plan.encoding, plan.skip_mojibake_repair,
                                  text, pool.buffer());
  if (!outcome) return NonAsciiText::Refused;
  if (*outcome == TextOutcome::Borrowed) return NonAsciiText::Borrowed;
  pool.commit();
  return NonAsciiText::Pooled;
}

// A trimmed text of a single-byte encoding with bytes of 0x80 or above (at scan.high), decoded
// into the pool as decode_text_cell would; `readable` bytes from `cell` lie within the row.
[[gnu::noinline]] NonAsciiText decode_masked_text(const RowPlan& plan, const std::uint8_t* cell,
                                                  CellScan scan, std::uint64_t readable,
                                                  OwnedStringPool& pool) {
  const std::size_t n = scan.length;
  MaskedTextCopy copy;
  cell = masked_text_source(cell, n, readable, copy);
  std::string& out = pool.buffer();
  const std::size_t from = out.size();
  bool replaced = false;
  bool latin1_lead = false;
  out.resize_and_overwrite(from + TextDecoder::masked_output_bound(n), [&](char* buf, std::size_t) {
    return static_cast<std::size_t>(plan.encoding.decode_single_byte_masked(
                                        cell, n, scan.high, buf + from, replaced, latin1_lead) -
                                    buf);
  });
  if (replaced && plan.string_strategy == StringStrategy::StrictEncoding) {
    out.resize(from);
    return NonAsciiText::Refused;
  }
  if (out.size() - from == n && std::memcmp(out.data() + from, cell, n) == 0) {
    out.resize(from);
    return NonAsciiText::Borrowed;
  }
  if (!plan.skip_mojibake_repair && latin1_lead) repair_mojibake_tail(out, from);
  pool.commit();
  return NonAsciiText::Pooled;
}

// The decoders write CellValues, or ValueRefs directly for the visits. A pooled text is
// StrOwned with its index as a cell; as a value it is a placeholder that the row's caller
// replaces with the pooled text once the row is complete.
template <typename V>
V borrowed_text(std::string_view text) {
  if constexpr (std::is_same_v<V, CellValue>) {
    return CellValue::str_borrowed(text);
  } else {
    return ValueRef::str(text);
  }
}
template <typename V>
V pooled_text(std::size_t index) {
  if constexpr (std::is_same_v<V, CellValue>) {
    return CellValue::str_owned(index);
  } else {
    return ValueRef::null();
  }
}

// The plan's settings that every cell reads, copied once per row so that the loop keeps them
// in registers (stores of values could otherwise alias the plan in the compiler's eyes).
struct CellSettings {
  DecodeMode mode;
  bool trim_strings;
  bool utf8_strategy;  // StrictUtf8 or LossyUtf8: valid UTF-8 is lent as it is
  explicit CellSettings(const RowPlan& plan)
      : mode(plan.decode_mode),
        trim_strings(plan.trim_strings),
        utf8_strategy(plan.string_strategy == StringStrategy::StrictUtf8 ||
                      plan.string_strategy == StringStrategy::LossyUtf8) {}
};

// The cell's text as it is lent when it can be: trimmed when the plan says so, then for the
// UTF-8 strategies any valid UTF-8 (ASCII included, tested in one pass), for the encoding
// strategies ASCII only. False when the text must be decoded.
[[gnu::always_inline]] inline bool lendable_text(CellSettings settings,
                                                 std::span<const std::uint8_t>& bytes) {
  // The padding is ASCII, so the whole cell is valid UTF-8 (or ASCII) exactly when its trimmed
  // text is; testing the whole cell takes as many steps in every row of a column.
  if (settings.utf8_strategy) {
    if (settings.trim_strings) bytes = trim_trailing_pad(bytes);
    return is_valid_utf8_cell(bytes);
  }
  if (!settings.trim_strings) return is_ascii(bytes);
  // The words read to trim the cell tell whether it is ASCII too.
  const TrimmedString trimmed = trim_fixed_string(bytes);
  bytes = trimmed.bytes;
  return trimmed.is_ascii;
}

// A typed date (integral within i32), date-time or time (integral) of a Date, DateTime or Time
// column, else Float64 with the stored bits, or Null when missing; selected without branches,
// as classify_typed_bits is.
template <typename V>
[[gnu::always_inline]] inline V classify_temporal_bits(DecodeKind kind, std::uint64_t bits) {
  using Kind = typename V::Kind;
  const TruncatedValue t = truncate_value(std::bit_cast<double>(bits));
  const bool is_date = kind == DecodeKind::Date;
  const bool exact = t.integral && (!is_date || fits_i32(t.value));
  const Kind temporal = is_date                        ? Kind::Date
                        : kind == DecodeKind::DateTime ? Kind::DateTime
                                                       : Kind::Time;
  std::uint8_t tag = static_cast<std::uint8_t>(exact ? temporal : Kind::Float64);
  std::uint64_t word = exact ? static_cast<std::uint64_t>(t.value) : bits;
  const bool missing = is_missing_bits(bits);
  tag = missing ? static_cast<std::uint8_t>(Kind::Null) : tag;
  word = missing ? 0 : word;
  return detail::number_value<V>(tag, word);
}

// The bit pattern of a numeric cell, or false for a width no double can have (0 is handled by
// the callers, as Null).
template <bool BigEndian>
[[gnu::always_inline]] inline bool read_bits(const std::uint8_t* cell, std::uint32_t width,
                                             std::uint64_t& bits) {
  if (width == 8) [[likely]] {
    bits = numeric_bits<BigEndian>(cell, 8);
    return true;
  }
  if (width > kMaxNumericWidth) return false;
  bits = numeric_bits<BigEndian>(cell, width);
  return true;
}

// One cell whose bytes lie within the row (the caller checked) into `out`. False when it cannot
// be decoded; cell_failure then tells why. Keeping error objects out of this path keeps a row's
// loop tight. One switch on the kind; the byte order is a template parameter, so nothing fixed
// for the file is tested per cell beyond the plan's flags.
// The kinds whose numbers are classified (Int32, Int64, Float64 or Null): the common case.
constexpr std::uint32_t kClassifiedKinds = (1u << static_cast<int>(DecodeKind::DateAsNumber)) |
                                           (1u << static_cast<int>(DecodeKind::DateTimeAsNumber)) |
                                           (1u << static_cast<int>(DecodeKind::TimeAsNumber)) |
                                           (1u << static_cast<int>(DecodeKind::Integer)) |
                                           (1u << static_cast<int>(DecodeKind::Float));

template <bool BigEndian, typename V>
[[gnu::always_inline]] inline bool decode_cell_in_row(const RowPlan& plan, CellSettings settings,
                                                      const std::uint8_t* row,
                                                      const PlannedColumn& column,
                                                      OwnedStringPool& pool, V& out) {
  const std::uint8_t* cell = row + column.start;
  const std::uint32_t width = column.width;
  std::uint64_t bits = 0;
  const auto kind = static_cast<std::uint32_t>(column.decode_kind);
  if (((kClassifiedKinds >> (kind & 31)) & 1) != 0 && width == 8 &&
      settings.mode == DecodeMode::Typed) [[likely]] {
    out = classify_typed_bits<V>(numeric_bits<BigEndian>(cell, 8), 8);
    return true;
  }
  switch (column.decode_kind) {
    case DecodeKind::String: {
      const std::span<const std::uint8_t> bytes(cell, width);
      if (settings.mode == DecodeMode::TypedLossless) {
        out = V::bytes(bytes);
        return true;
      }
      std::span<const std::uint8_t> text = bytes;
      if (lendable_text(settings, text)) [[likely]] {
        out = borrowed_text<V>(as_text(text));
        return true;
      }
      switch (decode_non_ascii_text(plan, text, pool)) {
        case NonAsciiText::Refused:
          return false;
        case NonAsciiText::Borrowed:
          out = borrowed_text<V>(as_text(text));
          return true;
        case NonAsciiText::Pooled:
          out = pooled_text<V>(pool.size() - 1);
          return true;
      }
      return false;
    }
    case DecodeKind::Bytes:
      out = V::bytes({cell, width});
      return true;
    case DecodeKind::Date:
    case DecodeKind::DateTime:
    case DecodeKind::Time:
      if (width == 0) break;
      if (!read_bits<BigEndian>(cell, width, bits)) return false;
      out = classify_temporal_bits<V>(column.decode_kind, bits);
      return true;
    case DecodeKind::LosslessFloat:
      if (width == 0) break;
      if (!read_bits<BigEndian>(cell, width, bits)) return false;
      out = V::float64_bits(bits);
      return true;
    default:  // DateAsNumber, DateTimeAsNumber, TimeAsNumber, Integer, Float
      if (width == 0) break;
      if (!read_bits<BigEndian>(cell, width, bits)) return false;
      if (settings.mode == DecodeMode::Typed) [[likely]] {
        out = classify_typed_bits<V>(bits, width);
        return true;
      }
      if (settings.mode != DecodeMode::TypedLossless) return false;
      out = V::float64_bits(bits);
      return true;
  }
  out = V::null();
  return true;
}

// Why decode_cell_in_row refused a cell. A refused text left the pool as it was, so decoding
// it again gives the same error.
[[gnu::noinline]] ReaderError cell_failure(const RowPlan& plan, const std::uint8_t* row,
                                           const PlannedColumn& column, OwnedStringPool& pool) {
  if (column.decode_kind == DecodeKind::String) {
    std::span<const std::uint8_t> text(row + column.start, column.width);
    if (plan.trim_strings) text = trim_trailing_pad(text);
    auto outcome = decode_text_cell(plan.string_strategy, plan.encoding, plan.skip_mojibake_repair,
                                    text, pool.buffer());
    if (!outcome) return std::move(outcome.error());
    pool.rollback();
  }
  if (column.width > kMaxNumericWidth) return ReaderError::unsupported(kNumericCellTooWide);
  return ReaderError::unsupported(kVisitRowsRawMode);
}

template <bool BigEndian>
Result<void> decode_columns(const RowPlan& plan, const std::uint8_t* row, OwnedStringPool& pool,
                            CellValue* out) {
  const CellSettings settings(plan);
  for (const PlannedColumn& column : plan.columns) {
    if (!decode_cell_in_row<BigEndian>(plan, settings, row, column, pool, *out++)) [[unlikely]] {
      return std::unexpected(cell_failure(plan, row, column, pool));
    }
  }
  return {};
}

// decode_columns and cells_to_values in one pass: values are written as their cells decode, and
// the pooled texts are filled in once the row is complete (the pool may move while it grows).
// A pooled text leaves a Null placeholder, which no string cell gives otherwise, and the k-th
// pooled text belongs to the k-th placeholder.
template <bool BigEndian>
Result<void> decode_columns_to_values(const RowPlan& plan, const std::uint8_t* row,
                                      OwnedStringPool& pool, ValueRef* out) {
  const CellSettings settings(plan);
  const PlannedColumn* columns = plan.columns.data();
  const std::size_t n = plan.columns.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (!decode_cell_in_row<BigEndian>(plan, settings, row, columns[i], pool, out[i]))
        [[unlikely]] {
      return std::unexpected(cell_failure(plan, row, columns[i], pool));
    }
  }
  if (!pool.empty()) [[unlikely]] {
    std::size_t k = 0;
    for (std::size_t i = 0; i < n && k < pool.size(); ++i) {
      if (columns[i].decode_kind == DecodeKind::String && out[i].is_null()) {
        out[i] = ValueRef::str(pool[k++]);
      }
    }
  }
  return {};
}

// The pattern of a numeric cell of 1 to 8 bytes (a narrower cell holds the high-order bytes).
// With `word_load`, the 8 bytes that end with the cell (little-endian) or start with it
// (big-endian) lie within the row, so they are read as one word and the other cells' bytes
// masked off.
template <bool BigEndian>
[[gnu::always_inline]] inline std::uint64_t step_bits(const std::uint8_t* cell, std::uint32_t width,
                                                      bool word_load) {
  if (!word_load) return numeric_bits<BigEndian>(cell, width);
  const std::uint64_t high = ~std::uint64_t{0} << (8 * (8 - width));
  return numeric_bits<BigEndian>(BigEndian ? cell : cell + width - 8, 8) & high;
}

template <bool BigEndian>
Result<void> run_steps(const RowPlan& plan, const RowProgram& program, const std::uint8_t* row,
                       OwnedStringPool& pool, ValueRef* out) {
  const CellStep* steps = program.steps.data();
  const std::size_t n = program.steps.size();
  if (program.all_number8) {
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = classify_typed_bits<ValueRef>(numeric_bits<BigEndian>(row + steps[i].start, 8), 8);
    }
    return {};
  }
  const CellSettings settings(plan);
  const bool single_byte = program.single_byte_text;
  bool pooled = false;
  for (std::size_t i = 0; i < n; ++i) {
    const CellStep& step = steps[i];
    const std::uint8_t* cell = row + step.start;
    const std::uint32_t width = step.width;
    switch (step.op) {
      case CellOp::Number8:
        out[i] = classify_typed_bits<ValueRef>(numeric_bits<BigEndian>(cell, 8), 8);
        break;
      case CellOp::Number:
        out[i] =
            classify_typed_bits<ValueRef>(step_bits<BigEndian>(cell, width, step.word_load), width);
        break;
      case CellOp::Date:
        out[i] = classify_temporal_bits<ValueRef>(
            DecodeKind::Date, step_bits<BigEndian>(cell, width, step.word_load));
        break;
      case CellOp::DateTime:
        out[i] = classify_temporal_bits<ValueRef>(
            DecodeKind::DateTime, step_bits<BigEndian>(cell, width, step.word_load));
        break;
      case CellOp::Time:
        out[i] = classify_temporal_bits<ValueRef>(
            DecodeKind::Time, step_bits<BigEndian>(cell, width, step.word_load));
        break;
      case CellOp::FloatBits8:
        out[i] = ValueRef::float64_bits(numeric_bits<BigEndian>(cell, 8));
        break;
      case CellOp::FloatBits:
        out[i] = ValueRef::float64_bits(step_bits<BigEndian>(cell, width, step.word_load));
        break;
      case CellOp::Text: {
        std::span<const std::uint8_t> text(cell, width);
        NonAsciiText decoded;
        if (settings.trim_strings && width <= kMaxScannedCell) {
          // One scan trims the cell and finds its bytes of 0x80 and above.
          const CellScan scan = scan_text_cell(cell, width, step.text_reach);
          text = text.first(scan.length);
          if (scan.high == 0 || (settings.utf8_strategy && is_valid_utf8_cell(text))) {
            out[i] = ValueRef::str(as_text(text));
            break;
          }
          decoded = single_byte
                        ? decode_masked_text(plan, cell, scan, plan.max_end - step.start, pool)
                        : decode_non_ascii_text(plan, text, pool);
        } else if (lendable_text(settings, text)) [[likely]] {
          out[i] = ValueRef::str(as_text(text));
          break;
        } else {
          decoded = decode_non_ascii_text(plan, text, pool);
        }
        switch (decoded) {
          case NonAsciiText::Refused:
            return std::unexpected(cell_failure(plan, row, plan.columns[i], pool));
          case NonAsciiText::Borrowed:
            out[i] = ValueRef::str(as_text(text));
            break;
          case NonAsciiText::Pooled:
            out[i] = ValueRef::null();
            pooled = true;
            break;
        }
        break;
      }
      case CellOp::Bytes:
        out[i] = ValueRef::bytes({cell, width});
        break;
      case CellOp::Null:
        out[i] = ValueRef::null();
        break;
      case CellOp::Refuse:
        return std::unexpected(cell_failure(plan, row, plan.columns[i], pool));
    }
  }
  // Pooled texts left Null placeholders, which no text cell gives otherwise; the k-th pooled
  // text belongs to the k-th placeholder.
  if (pooled) [[unlikely]] {
    std::size_t k = 0;
    for (std::size_t i = 0; i < n && k < pool.size(); ++i) {
      if (steps[i].op == CellOp::Text && out[i].is_null()) out[i] = ValueRef::str(pool[k++]);
    }
  }
  return {};
}

CellOp cell_op_for(const PlannedColumn& column, DecodeMode mode) {
  switch (column.decode_kind) {
    case DecodeKind::String:
      return mode == DecodeMode::TypedLossless ? CellOp::Bytes : CellOp::Text;
    case DecodeKind::Bytes:
      return CellOp::Bytes;
    default:
      break;
  }
  const std::uint32_t width = column.width;
  if (width == 0) return CellOp::Null;
  if (width > kMaxNumericWidth) return CellOp::Refuse;
  switch (column.decode_kind) {
    case DecodeKind::Date:
      return CellOp::Date;
    case DecodeKind::DateTime:
      return CellOp::DateTime;
    case DecodeKind::Time:
      return CellOp::Time;
    case DecodeKind::LosslessFloat:
      return width == 8 ? CellOp::FloatBits8 : CellOp::FloatBits;
    default:  // DateAsNumber, DateTimeAsNumber, TimeAsNumber, Integer, Float
      break;
  }
  switch (mode) {
    case DecodeMode::Typed:
      return width == 8 ? CellOp::Number8 : CellOp::Number;
    case DecodeMode::TypedLossless:
      return width == 8 ? CellOp::FloatBits8 : CellOp::FloatBits;
    case DecodeMode::Raw:
      break;
  }
  return CellOp::Refuse;
}

template <bool BigEndian>
Result<CellValue> decode_one(const RowPlan& plan, const std::uint8_t* row,
                             const PlannedColumn& column, OwnedStringPool& pool) {
  CellValue out;
  if (!decode_cell_in_row<BigEndian>(plan, CellSettings(plan), row, column, pool, out)) {
    return std::unexpected(cell_failure(plan, row, column, pool));
  }
  return out;
}

}  // namespace

DecodeKind decode_kind_for(LogicalType type, const ScanRequest& request) {
  switch (request.decode_mode) {
    case DecodeMode::Raw:
      return DecodeKind::Bytes;
    case DecodeMode::TypedLossless:
      return is_numeric_like(type) ? DecodeKind::LosslessFloat : DecodeKind::Bytes;
    case DecodeMode::Typed:
      break;
  }
  switch (type) {
    case LogicalType::Integer:
      return DecodeKind::Integer;
    case LogicalType::Float:
      return DecodeKind::Float;
    case LogicalType::String:
      return DecodeKind::String;
    case LogicalType::Date:
      return request.typed_dates ? DecodeKind::Date : DecodeKind::DateAsNumber;
    case LogicalType::DateTime:
      return request.typed_datetimes ? DecodeKind::DateTime : DecodeKind::DateTimeAsNumber;
    case LogicalType::Time:
      return request.typed_times ? DecodeKind::Time : DecodeKind::TimeAsNumber;
    case LogicalType::Bytes:
      break;
  }
  return DecodeKind::Bytes;
}

NumericFastPath fast_path_for(DecodeKind kind, std::uint32_t width) {
  if (width != 8) return NumericFastPath::General;
  switch (kind) {
    case DecodeKind::Date:
      return NumericFastPath::Date;
    case DecodeKind::DateTime:
      return NumericFastPath::DateTime;
    case DecodeKind::Time:
      return NumericFastPath::Time;
    case DecodeKind::Integer:
      return NumericFastPath::Integer;
    case DecodeKind::DateAsNumber:
    case DecodeKind::DateTimeAsNumber:
    case DecodeKind::TimeAsNumber:
    case DecodeKind::Float:
    case DecodeKind::LosslessFloat:
      return NumericFastPath::PlainF64;
    case DecodeKind::String:
    case DecodeKind::Bytes:
      break;
  }
  return NumericFastPath::General;
}

RowPlan compile_row_plan(const ScanRequest& request) {
  RowPlan plan;
  const DatasetLayout& layout = *request.dataset.layout;
  auto add = [&](std::uint64_t start, std::uint32_t width, LogicalType type) {
    PlannedColumn c;
    c.start = start;
    c.end = start + width;
    c.width = width;
    c.decode_kind = decode_kind_for(type, request);
    c.fast_path = fast_path_for(c.decode_kind, width);
    plan.columns.push_back(c);
    plan.value_classes.push_back(value_class_of(c.decode_kind));
  };
  if (request.projection && request.projection->columns) {
    const Projection& projection = *request.projection;
    plan.columns.reserve(projection.columns->columns.size());
    // max_end is the projection's; taking every end into account too keeps decode_row's one
    // length check sufficient for every cell even if the two ever disagreed.
    plan.max_end = projection.columns->max_end;
    for (const ProjectedColumn& p : projection.columns->columns) {
      add(p.offset, p.width, p.logical_type);
      plan.max_end = std::max(plan.max_end, plan.columns.back().end);
    }
    plan.column_names = projection.names;
  } else {
    plan.columns.reserve(layout.columns.size());
    auto names = std::make_shared<std::vector<std::string>>();
    names->reserve(layout.columns.size());
    for (const ColumnInfo& c : layout.columns) {
      add(c.offset, c.width, c.logical_type);
      plan.max_end = std::max(plan.max_end, plan.columns.back().end);
      names->push_back(c.name);
    }
    plan.column_names = std::move(names);
  }
  if (!plan.column_names) plan.column_names = std::make_shared<const std::vector<std::string>>();

  const auto& encoding_name = request.dataset.metadata->encoding;
  plan.encoding = resolve_encoding(encoding_name ? std::optional<std::string_view>(*encoding_name)
                                                 : std::nullopt);
  plan.trim_strings = request.trim_strings;
  plan.skip_mojibake_repair = request.skip_mojibake_repair;
  plan.strict_strings = request.strict_strings;
  plan.big_endian = layout.big_endian;
  plan.decode_mode = request.decode_mode;
  plan.string_strategy = static_cast<StringStrategy>((request.strict_strings ? 0 : 1) +
                                                     (plan.encoding.is_utf8() ? 0 : 2));
  return plan;
}

Result<void> check_row_plan(const RowPlan& plan) {
  for (const PlannedColumn& c : plan.columns) {
    if (is_numeric_kind(c.decode_kind) && c.width > kMaxNumericWidth) {
      return std::unexpected(ReaderError::unsupported(kNumericCellTooWide));
    }
  }
  return {};
}

Result<CellValue> decode_cell(const RowPlan& plan, std::span<const std::uint8_t> row,
                              const PlannedColumn& column, OwnedStringPool& pool) {
  if (column.start > row.size() || row.size() - column.start < column.width) {
    return std::unexpected(ReaderError::unsupported(kColumnSliceExceedsRow));
  }
  return plan.big_endian ? decode_one<true>(plan, row.data(), column, pool)
                         : decode_one<false>(plan, row.data(), column, pool);
}

Result<void> decode_row(const RowPlan& plan, std::span<const std::uint8_t> row,
                        OwnedStringPool& pool, std::vector<CellValue>& cells) {
  if (row.size() < plan.max_end) {
    return std::unexpected(ReaderError::unsupported(kColumnSliceExceedsRow));
  }
  pool.clear();
  cells.resize(plan.columns.size());
  return plan.big_endian ? decode_columns<true>(plan, row.data(), pool, cells.data())
                         : decode_columns<false>(plan, row.data(), pool, cells.data());
}

Result<void> decode_row_values(const RowPlan& plan, std::span<const std::uint8_t> row,
                               OwnedStringPool& pool, std::vector<ValueRef>& values) {
  if (row.size() < plan.max_end) {
    return std::unexpected(ReaderError::unsupported(kColumnSliceExceedsRow));
  }
  pool.clear();
  values.resize(plan.columns.size());
  return plan.big_endian ? decode_columns_to_values<true>(plan, row.data(), pool, values.data())
                         : decode_columns_to_values<false>(plan, row.data(), pool, values.data());
}

RowProgram compile_row_program(const RowPlan& plan) {
  RowProgram program;
  program.steps.reserve(plan.columns.size());
  bool all_number8 = !plan.columns.empty();
  for (const PlannedColumn& c : plan.columns) {
    CellStep step;
    step.start = c.start;
    step.width = c.width;
    step.op = cell_op_for(c, plan.decode_mode);
    // Little-endian cells end at or past byte 8 of the row; big-endian ones have 8 bytes of
    // the row from their start (rows are at least max_end bytes long).
    step.word_load = plan.big_endian ? c.start <= plan.max_end && plan.max_end - c.start >= 8
                                     : c.start + c.width >= 8;
    step.text_reach = cell_reach(c.start, c.width, plan.max_end);
    all_number8 = all_number8 && step.op == CellOp::Number8;
    program.steps.push_back(step);
  }
  program.all_number8 = all_number8;
  program.single_byte_text = plan.string_strategy != StringStrategy::StrictUtf8 &&
                             plan.string_strategy != StringStrategy::LossyUtf8 &&
                             plan.encoding.is_single_byte();
  return program;
}

Result<void> decode_row_values(const RowPlan& plan, const RowProgram& program,
                               std::span<const std::uint8_t> row, OwnedStringPool& pool,
                               std::vector<ValueRef>& values) {
  if (row.size() < plan.max_end) {
    return std::unexpected(ReaderError::unsupported(kColumnSliceExceedsRow));
  }
  pool.clear();
  values.resize(program.steps.size());
  return plan.big_endian ? run_steps<true>(plan, program, row.data(), pool, values.data())
                         : run_steps<false>(plan, program, row.data(), pool, values.data());
}

Result<void> cells_to_values(std::span<const CellValue> cells, const OwnedStringPool& pool,
                             std::vector<ValueRef>& values) {
  values.resize(cells.size());
  ValueRef* out = values.data();
  for (const CellValue& c : cells) {
    if (c.kind() == CellValue::Kind::StrOwned) [[unlikely]] {
      const std::uint64_t index = c.as_str_owned();
      if (index >= pool.size()) {
        return std::unexpected(ReaderError::unsupported(kOwnedStringIndexOutOfRange));
      }
      *out++ = ValueRef::str(pool[static_cast<std::size_t>(index)]);
    } else {
      *out++ = value_ref_of(c);
    }
  }
  return {};
}

}  // namespace sas7bdat

#include "scan/row_decode.h"

#include <algorithm>

#include "utf8.h"

namespace sas7bdat {
namespace {

constexpr double kI32Min = -2147483648.0;
constexpr double kI32Max = 2147483647.0;

// Kinds 2 to 10 on a cell of 1 to 8 bytes; the plan's byte order is a template parameter so
// that a row decodes without a per-cell branch on it.
template <bool BigEndian>
Result<CellValue> decode_number(const RowPlan& plan, const std::uint8_t* cell, std::uint32_t width,
                                DecodeKind kind) {
  const std::uint64_t bits = numeric_bits<BigEndian>(cell, width);
  switch (kind) {
    case DecodeKind::Date: {
      if (is_missing_bits(bits)) return CellValue::null();
      const double v = std::bit_cast<double>(bits);
      // Integral within i32 is the same as integral within [-2^31, 2^31 - 1].
      if (v >= kI32Min && v <= kI32Max) {
        const auto i = static_cast<std::int32_t>(v);
        if (static_cast<double>(i) == v) return CellValue::date(SasDate{i});
      }
      return CellValue::float64_bits(bits);
    }
    case DecodeKind::DateTime:
    case DecodeKind::Time: {
      if (is_missing_bits(bits)) return CellValue::null();
      if (auto i = integral_value(std::bit_cast<double>(bits))) {
        return kind == DecodeKind::DateTime ? CellValue::date_time(SasDateTime{*i})
                                            : CellValue::time(SasTime{*i});
      }
      return CellValue::float64_bits(bits);
    }
    case DecodeKind::LosslessFloat:
      return CellValue::float64_bits(bits);
    default:  // DateAsNumber, DateTimeAsNumber, TimeAsNumber, Integer, Float
      if (plan.decode_mode == DecodeMode::Typed) return classify_typed_bits(bits, width);
      if (plan.decode_mode == DecodeMode::TypedLossless) return CellValue::float64_bits(bits);
      return std::unexpected(ReaderError::unsupported(kVisitRowsRawMode));
  }
}

Result<CellValue> decode_string(const RowPlan& plan, std::span<const std::uint8_t> cell,
                                OwnedStringPool& pool) {
  if (plan.decode_mode == DecodeMode::TypedLossless) return CellValue::bytes(cell);
  const TrimmedString t =
      plan.trim_strings ? trim_fixed_string(cell) : TrimmedString{cell, is_ascii(cell)};
  if (t.is_ascii) return CellValue::str_borrowed(as_text(t.bytes));
  auto outcome = decode_text_cell(plan.string_strategy, plan.encoding, plan.skip_mojibake_repair,
                                  t.bytes, pool.buffer());
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (*outcome == TextOutcome::Borrowed) return CellValue::str_borrowed(as_text(t.bytes));
  return CellValue::str_owned(pool.commit());
}

// A cell whose bytes lie within the row (the caller checked).
template <bool BigEndian>
Result<CellValue> decode_cell_in_row(const RowPlan& plan, const std::uint8_t* row,
                                     const PlannedColumn& column, OwnedStringPool& pool) {
  const std::uint8_t* cell = row + column.start;
  switch (column.decode_kind) {
    case DecodeKind::String:
      return decode_string(plan, {cell, column.width}, pool);
    case DecodeKind::Bytes:
      return CellValue::bytes({cell, column.width});
    default:
      if (column.width == 0) return CellValue::null();
      if (column.width > kMaxNumericWidth) {
        return std::unexpected(ReaderError::unsupported(kNumericCellTooWide));
      }
      return decode_number<BigEndian>(plan, cell, column.width, column.decode_kind);
  }
}

template <bool BigEndian>
Result<void> decode_columns(const RowPlan& plan, const std::uint8_t* row, OwnedStringPool& pool,
                            CellValue* out) {
  for (const PlannedColumn& column : plan.columns) {
    auto cell = decode_cell_in_row<BigEndian>(plan, row, column, pool);
    if (!cell) return std::unexpected(std::move(cell.error()));
    *out++ = *cell;
  }
  return {};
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
  return plan.big_endian ? decode_cell_in_row<true>(plan, row.data(), column, pool)
                         : decode_cell_in_row<false>(plan, row.data(), column, pool);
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

Result<void> cells_to_values(std::span<const CellValue> cells, const OwnedStringPool& pool,
                             std::vector<ValueRef>& values) {
  values.resize(cells.size());
  ValueRef* out = values.data();
  for (const CellValue& c : cells) {
    switch (c.kind()) {
      case CellValue::Kind::Null:
        *out = ValueRef::null();
        break;
      case CellValue::Kind::Int32:
        *out = ValueRef::int32(c.as_int32());
        break;
      case CellValue::Kind::Int64:
        *out = ValueRef::int64(c.as_int64());
        break;
      case CellValue::Kind::Float64:
        *out = ValueRef::float64_bits(c.float64_bits());
        break;
      case CellValue::Kind::StrBorrowed:
        *out = ValueRef::str(c.as_str_borrowed());
        break;
      case CellValue::Kind::StrOwned: {
        const std::uint64_t index = c.as_str_owned();
        if (index >= pool.size()) {
          return std::unexpected(ReaderError::unsupported(kOwnedStringIndexOutOfRange));
        }
        *out = ValueRef::str(pool[static_cast<std::size_t>(index)]);
        break;
      }
      case CellValue::Kind::Bytes:
        *out = ValueRef::bytes(c.as_bytes());
        break;
      case CellValue::Kind::Date:
        *out = ValueRef::date(c.as_date());
        break;
      case CellValue::Kind::DateTime:
        *out = ValueRef::date_time(c.as_date_time());
        break;
      case CellValue::Kind::Time:
        *out = ValueRef::time(c.as_time());
        break;
    }
    ++out;
  }
  return {};
}

}  // namespace sas7bdat

// Decoded cell values: the SAS date and time numbers, the CellValue a row decoder produces and
// the ValueRef a row visitor sees, with their debug forms. All of them are small trivially
// copyable values; texts and bytes are views whose lifetime the producer states.
#pragma once

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

namespace sas7bdat {

// Days since 1960-01-01, as stored.
struct SasDate {
  std::int32_t days_since_sas_epoch = 0;
  friend bool operator==(const SasDate&, const SasDate&) = default;
};

// Seconds since 1960-01-01T00:00, as stored.
struct SasDateTime {
  std::int64_t seconds_since_sas_epoch = 0;
  friend bool operator==(const SasDateTime&, const SasDateTime&) = default;
};

// Seconds since midnight, as stored.
struct SasTime {
  std::int64_t seconds_since_midnight = 0;
  friend bool operator==(const SasTime&, const SasTime&) = default;
};

class CellValue;
class ValueRef;
ValueRef value_ref_of(const CellValue& cell);

namespace detail {

// A value whose payload is one word (any kind but texts and bytes) from its tag (V::Kind) and
// word, for decoders that select both without a branch per cell.
template <typename V>
constexpr V number_value(std::uint8_t tag, std::uint64_t word);

// Shared storage of CellValue and ValueRef: a tag and one word, plus a pointer for texts and
// bytes (whose length is then the word).
class TaggedValue {
  friend ValueRef sas7bdat::value_ref_of(const CellValue& cell);

 protected:
  constexpr TaggedValue() = default;
  constexpr TaggedValue(std::uint8_t tag, std::uint64_t word) : tag_(tag), word_(word) {}
  constexpr TaggedValue(std::uint8_t tag, const void* ptr, std::size_t size)
      : tag_(tag), word_(size), ptr_(ptr) {}
  constexpr TaggedValue(std::uint8_t tag, std::uint64_t word, const void* ptr)
      : tag_(tag), word_(word), ptr_(ptr) {}

  [[nodiscard]] constexpr std::uint8_t tag() const { return tag_; }
  [[nodiscard]] constexpr std::uint64_t word() const { return word_; }
  [[nodiscard]] constexpr const void* ptr() const { return ptr_; }
  [[nodiscard]] std::string_view text_view() const {
    return {static_cast<const char*>(ptr_), static_cast<std::size_t>(word_)};
  }
  [[nodiscard]] std::span<const std::uint8_t> byte_view() const {
    return {static_cast<const std::uint8_t*>(ptr_), static_cast<std::size_t>(word_)};
  }

 private:
  std::uint8_t tag_ = 0;
  std::uint64_t word_ = 0;
  const void* ptr_ = nullptr;
};

}  // namespace detail

// One decoded cell. Borrowed texts and bytes point into the row; StrOwned is an index into the
// row's owned-string pool.
class CellValue : public detail::TaggedValue {
 public:
  enum class Kind : std::uint8_t {
    Null = 0,
    Int32 = 1,
    Int64 = 2,
    Float64 = 3,
    StrBorrowed = 4,
    StrOwned = 5,
    Bytes = 6,
    Date = 7,
    DateTime = 8,
    Time = 9,
  };

  constexpr CellValue() = default;
  static constexpr CellValue null() { return {}; }
  static constexpr CellValue int32(std::int32_t v) {
    return CellValue(Kind::Int32, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
  }
  static constexpr CellValue int64(std::int64_t v) {
    return CellValue(Kind::Int64, static_cast<std::uint64_t>(v));
  }
  static constexpr CellValue float64(double v) {
    return CellValue(Kind::Float64, std::bit_cast<std::uint64_t>(v));
  }
  static constexpr CellValue float64_bits(std::uint64_t bits) {
    return CellValue(Kind::Float64, bits);
  }
  static CellValue str_borrowed(std::string_view text) {
    return CellValue(Kind::StrBorrowed, text.data(), text.size());
  }
  static constexpr CellValue str_owned(std::uint64_t index) {
    return CellValue(Kind::StrOwned, index);
  }
  static CellValue bytes(std::span<const std::uint8_t> b) {
    return CellValue(Kind::Bytes, b.data(), b.size());
  }
  static constexpr CellValue date(SasDate d) {
    return CellValue(Kind::Date,
                     static_cast<std::uint64_t>(static_cast<std::int64_t>(d.days_since_sas_epoch)));
  }
  static constexpr CellValue date_time(SasDateTime d) {
    return CellValue(Kind::DateTime, static_cast<std::uint64_t>(d.seconds_since_sas_epoch));
  }
  static constexpr CellValue time(SasTime t) {
    return CellValue(Kind::Time, static_cast<std::uint64_t>(t.seconds_since_midnight));
  }

  [[nodiscard]] constexpr Kind kind() const { return static_cast<Kind>(tag()); }
  [[nodiscard]] constexpr bool is_null() const { return kind() == Kind::Null; }

  [[nodiscard]] std::int32_t as_int32() const {
    assert(kind() == Kind::Int32 && "cell is not Int32");
    return static_cast<std::int32_t>(static_cast<std::int64_t>(word()));
  }
  [[nodiscard]] std::int64_t as_int64() const {
    assert(kind() == Kind::Int64 && "cell is not Int64");
    return static_cast<std::int64_t>(word());
  }
  [[nodiscard]] double as_float64() const {
    assert(kind() == Kind::Float64 && "cell is not Float64");
    return std::bit_cast<double>(word());
  }
  // The stored bit pattern of a Float64 cell (NaN payloads included).
  [[nodiscard]] std::uint64_t float64_bits() const {
    assert(kind() == Kind::Float64 && "cell is not Float64");
    return word();
  }
  [[nodiscard]] std::string_view as_str_borrowed() const {
    assert(kind() == Kind::StrBorrowed && "cell is not StrBorrowed");
    return text_view();
  }
  [[nodiscard]] std::uint64_t as_str_owned() const {
    assert(kind() == Kind::StrOwned && "cell is not StrOwned");
    return word();
  }
  [[nodiscard]] std::span<const std::uint8_t> as_bytes() const {
    assert(kind() == Kind::Bytes && "cell is not Bytes");
    return byte_view();
  }
  [[nodiscard]] SasDate as_date() const {
    assert(kind() == Kind::Date && "cell is not Date");
    return {static_cast<std::int32_t>(static_cast<std::int64_t>(word()))};
  }
  [[nodiscard]] SasDateTime as_date_time() const {
    assert(kind() == Kind::DateTime && "cell is not DateTime");
    return {static_cast<std::int64_t>(word())};
  }
  [[nodiscard]] SasTime as_time() const {
    assert(kind() == Kind::Time && "cell is not Time");
    return {static_cast<std::int64_t>(word())};
  }

  // Same variant and payload: numbers by bit pattern, texts and bytes by content.
  friend bool operator==(const CellValue& a, const CellValue& b);
  template <typename V>
  friend constexpr V detail::number_value(std::uint8_t tag, std::uint64_t word);

 private:
  using Base = detail::TaggedValue;
  constexpr CellValue(Kind kind, std::uint64_t word)
      : Base(static_cast<std::uint8_t>(kind), word) {}
  CellValue(Kind kind, const void* ptr, std::size_t size)
      : Base(static_cast<std::uint8_t>(kind), ptr, size) {}
};

// The view of one decoded cell that row visitors get: borrowed and pooled texts are both Str.
// Texts and bytes are valid for the one visitor call.
class ValueRef : public detail::TaggedValue {
 public:
  enum class Kind : std::uint8_t {
    Null = 0,
    Int32 = 1,
    Int64 = 2,
    Float64 = 3,
    Str = 4,
    Bytes = 5,
    Date = 6,
    DateTime = 7,
    Time = 8,
  };

  constexpr ValueRef() = default;
  static constexpr ValueRef null() { return {}; }
  static constexpr ValueRef int32(std::int32_t v) {
    return ValueRef(Kind::Int32, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
  }
  static constexpr ValueRef int64(std::int64_t v) {
    return ValueRef(Kind::Int64, static_cast<std::uint64_t>(v));
  }
  static constexpr ValueRef float64(double v) {
    return ValueRef(Kind::Float64, std::bit_cast<std::uint64_t>(v));
  }
  static constexpr ValueRef float64_bits(std::uint64_t bits) {
    return ValueRef(Kind::Float64, bits);
  }
  static ValueRef str(std::string_view text) {
    return ValueRef(Kind::Str, text.data(), text.size());
  }
  static ValueRef bytes(std::span<const std::uint8_t> b) {
    return ValueRef(Kind::Bytes, b.data(), b.size());
  }
  static constexpr ValueRef date(SasDate d) {
    return ValueRef(Kind::Date,
                    static_cast<std::uint64_t>(static_cast<std::int64_t>(d.days_since_sas_epoch)));
  }
  static constexpr ValueRef date_time(SasDateTime d) {
    return ValueRef(Kind::DateTime, static_cast<std::uint64_t>(d.seconds_since_sas_epoch));
  }
  static constexpr ValueRef time(SasTime t) {
    return ValueRef(Kind::Time, static_cast<std::uint64_t>(t.seconds_since_midnight));
  }

  [[nodiscard]] constexpr Kind kind() const { return static_cast<Kind>(tag()); }
  [[nodiscard]] constexpr bool is_null() const { return kind() == Kind::Null; }

  [[nodiscard]] std::int32_t as_int32() const {
    assert(kind() == Kind::Int32 && "value is not Int32");
    return static_cast<std::int32_t>(static_cast<std::int64_t>(word()));
  }
  [[nodiscard]] std::int64_t as_int64() const {
    assert(kind() == Kind::Int64 && "value is not Int64");
    return static_cast<std::int64_t>(word());
  }
  [[nodiscard]] double as_float64() const {
    assert(kind() == Kind::Float64 && "value is not Float64");
    return std::bit_cast<double>(word());
  }
  [[nodiscard]] std::uint64_t float64_bits() const {
    assert(kind() == Kind::Float64 && "value is not Float64");
    return word();
  }
  [[nodiscard]] std::string_view as_str() const {
    assert(kind() == Kind::Str && "value is not Str");
    return text_view();
  }
  [[nodiscard]] std::span<const std::uint8_t> as_bytes() const {
    assert(kind() == Kind::Bytes && "value is not Bytes");
    return byte_view();
  }
  [[nodiscard]] SasDate as_date() const {
    assert(kind() == Kind::Date && "value is not Date");
    return {static_cast<std::int32_t>(static_cast<std::int64_t>(word()))};
  }
  [[nodiscard]] SasDateTime as_date_time() const {
    assert(kind() == Kind::DateTime && "value is not DateTime");
    return {static_cast<std::int64_t>(word())};
  }
  [[nodiscard]] SasTime as_time() const {
    assert(kind() == Kind::Time && "value is not Time");
    return {static_cast<std::int64_t>(word())};
  }

  // Same variant and payload: numbers by bit pattern, texts and bytes by content.
  friend bool operator==(const ValueRef& a, const ValueRef& b);
  template <typename V>
  friend constexpr V detail::number_value(std::uint8_t tag, std::uint64_t word);

 private:
  using Base = detail::TaggedValue;
  constexpr ValueRef(Kind kind, std::uint64_t word) : Base(static_cast<std::uint8_t>(kind), word) {}
  ValueRef(Kind kind, const void* ptr, std::size_t size)
      : Base(static_cast<std::uint8_t>(kind), ptr, size) {}
};

template <typename V>
constexpr V detail::number_value(std::uint8_t tag, std::uint64_t word) {
  return V(static_cast<typename V::Kind>(tag), word);
}

// The visitors' view of a cell other than StrOwned (whose text lives in the row's pool): the
// same payload under the ValueRef tag. A StrOwned cell gives Null.
[[nodiscard]] inline ValueRef value_ref_of(const CellValue& cell) {
  // CellValue tag -> ValueRef tag; StrOwned (5) has no view of its own.
  static constexpr std::uint8_t kTag[10] = {0, 1, 2, 3, 4, 0, 5, 6, 7, 8};
  ValueRef v;
  const auto& raw = static_cast<const detail::TaggedValue&>(cell);
  static_cast<detail::TaggedValue&>(v) =
      detail::TaggedValue(kTag[raw.tag() < 10 ? raw.tag() : 0], raw.word(), raw.ptr());
  return v;
}

// Variant names as the debug forms print them: "Null", "Int32", ..., "StrBorrowed", "Str".
[[nodiscard]] std::string_view kind_name(CellValue::Kind kind);
[[nodiscard]] std::string_view kind_name(ValueRef::Kind kind);

// Debug forms: "SasDate { days_since_sas_epoch: 5 }", "Int32(7)", "Float64(0.5)",
// "StrBorrowed(\"a\\\"b\")", "Bytes([1, 2])", "StrOwned(0)", "Date(SasDate { ... })".
// The alternate form puts every field and payload on its own line, indented by four spaces.
[[nodiscard]] std::string debug_string(const SasDate& v, bool alternate = false);
[[nodiscard]] std::string debug_string(const SasDateTime& v, bool alternate = false);
[[nodiscard]] std::string debug_string(const SasTime& v, bool alternate = false);
[[nodiscard]] std::string debug_string(const CellValue& v, bool alternate = false);
[[nodiscard]] std::string debug_string(const ValueRef& v, bool alternate = false);

std::ostream& operator<<(std::ostream& os, const SasDate& v);
std::ostream& operator<<(std::ostream& os, const SasDateTime& v);
std::ostream& operator<<(std::ostream& os, const SasTime& v);
std::ostream& operator<<(std::ostream& os, const CellValue& v);
std::ostream& operator<<(std::ostream& os, const ValueRef& v);

}  // namespace sas7bdat

// Decoded cell values: the SAS date and time numbers and the ValueRef a row visitor sees, with
// their debug forms. All of them are small trivially copyable values; texts and bytes are views
// whose lifetime the producer states.
#pragma once

#include <bit>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

namespace sas7bdat {

// A point in time of the data set's own (its creation and modification times).
using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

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

class ValueRef;

namespace detail {

// A value whose payload is one word (any kind but texts and bytes) from its tag (a
// ValueRef::Kind) and word, for decoders that select both without a branch per cell.
constexpr ValueRef number_value(std::uint8_t tag, std::uint64_t word);
// Whether a ValueRef is its tag (with zeros above it up to byte 8) then its word, so that a
// number's value may be written as the 16 bytes {tag as a 64-bit word, payload}.
constexpr bool value_is_tag_then_word();

}  // namespace detail

// The view of one decoded cell that row visitors get: borrowed and pooled texts are both Str.
// Texts and bytes are valid for the one visitor call.
class ValueRef {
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
  // Texts and bytes of up to kMaxViewSize bytes (a cell's bytes, or a text decoded from one).
  static ValueRef str(std::string_view text) {
    return ValueRef(Kind::Str, text.data(), text.size());
  }
  static ValueRef bytes(std::span<const std::uint8_t> b) {
    return ValueRef(Kind::Bytes, b.data(), b.size());
  }
  static constexpr std::size_t kMaxViewSize = 0xFFFFFFFF;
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
  friend constexpr ValueRef detail::number_value(std::uint8_t tag, std::uint64_t word);
  friend constexpr bool detail::value_is_tag_then_word();

 private:
  constexpr ValueRef(Kind kind, std::uint64_t word)
      : tag_(static_cast<std::uint8_t>(kind)), word_(word) {}
  ValueRef(Kind kind, const void* ptr, std::size_t size)
      : tag_(static_cast<std::uint8_t>(kind)),
        size_(static_cast<std::uint32_t>(size)),
        word_(reinterpret_cast<std::uintptr_t>(ptr)) {
    assert(size <= kMaxViewSize && "text or bytes too long for a value");
  }

  [[nodiscard]] constexpr std::uint8_t tag() const { return tag_; }
  [[nodiscard]] constexpr std::uint64_t word() const { return word_; }
  [[nodiscard]] std::string_view text_view() const {
    return {reinterpret_cast<const char*>(static_cast<std::uintptr_t>(word_)), size_};
  }
  [[nodiscard]] std::span<const std::uint8_t> byte_view() const {
    return {reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(word_)), size_};
  }

  // Sixteen bytes: the tag, the length of a text or bytes, and one word, which is a number's
  // payload or the address of a text or bytes. A number's bytes are the tag's word (the tag, zero
  // above it) then its payload, which decoders may store as one 16-byte pair.
  std::uint8_t tag_ = 0;
  std::uint32_t size_ = 0;
  std::uint64_t word_ = 0;
};

static_assert(sizeof(ValueRef) == 16);

constexpr bool detail::value_is_tag_then_word() {
  return offsetof(ValueRef, tag_) == 0 && offsetof(ValueRef, size_) == 4 &&
         offsetof(ValueRef, word_) == 8;
}

constexpr ValueRef detail::number_value(std::uint8_t tag, std::uint64_t word) {
  return ValueRef(static_cast<ValueRef::Kind>(tag), word);
}

// Variant names as the debug forms print them: "Null", "Int32", ..., "Str".
[[nodiscard]] std::string_view kind_name(ValueRef::Kind kind);

// Debug forms: "SasDate { days_since_sas_epoch: 5 }", "Int32(7)", "Float64(0.5)",
// "Str(\"a\\\"b\")", "Bytes([1, 2])", "Date(SasDate { ... })".
// The alternate form puts every field and payload on its own line, indented by four spaces.
[[nodiscard]] std::string debug_string(const SasDate& v, bool alternate = false);
[[nodiscard]] std::string debug_string(const SasDateTime& v, bool alternate = false);
[[nodiscard]] std::string debug_string(const SasTime& v, bool alternate = false);
[[nodiscard]] std::string debug_string(const ValueRef& v, bool alternate = false);

std::ostream& operator<<(std::ostream& os, const SasDate& v);
std::ostream& operator<<(std::ostream& os, const SasDateTime& v);
std::ostream& operator<<(std::ostream& os, const SasTime& v);
std::ostream& operator<<(std::ostream& os, const ValueRef& v);

}  // namespace sas7bdat

// Lays out one row for the decoding tests: numbers as their `width` high-order bytes in the data
// set's byte order, texts padded with spaces.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sastest {

class RowBuilder {
 public:
  explicit RowBuilder(bool big_endian) : big_endian_(big_endian) {}
  RowBuilder& num(double v, std::uint32_t width = 8) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    std::vector<std::uint8_t> be;
    for (std::uint32_t i = 0; i < width; ++i) {
      be.push_back(static_cast<std::uint8_t>(bits >> (56 - 8 * i)));
    }
    if (big_endian_) {
      bytes_.insert(bytes_.end(), be.begin(), be.end());
    } else {
      bytes_.insert(bytes_.end(), be.rbegin(), be.rend());
    }
    return *this;
  }
  RowBuilder& str(std::string_view s, std::uint32_t width) {
    std::string cell(s);
    cell.resize(width, ' ');
    bytes_.insert(bytes_.end(), cell.begin(), cell.end());
    return *this;
  }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  bool big_endian_;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace sastest

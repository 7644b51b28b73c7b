// RLE ("SASYZCRL") and RDC ("SASYZCR2") row encoders for building compressed test data sets.
// The plain encoders compress well and deterministically; the seeded ones pick at random among
// the equivalent ways of writing each piece, so that round trips reach every command form.
// Both also offer command-by-command writers for byte-exact streams.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sastest {

// Commands of each RLE form (the control byte's high nibble) or RDC form written so far.
struct RleFormCounts {
  std::array<std::size_t, 16> commands{};
};

enum class RdcForm : std::uint8_t {
  Literal,
  ShortFill,
  LongFill,
  LongBackReference,
  ShortBackReference
};
struct RdcFormCounts {
  std::array<std::size_t, 5> forms{};
};

std::vector<std::uint8_t> rle_compress(std::span<const std::uint8_t> row);
std::vector<std::uint8_t> rle_compress(std::span<const std::uint8_t> row, std::uint64_t seed,
                                       RleFormCounts* counts = nullptr);

std::vector<std::uint8_t> rdc_compress(std::span<const std::uint8_t> row);
std::vector<std::uint8_t> rdc_compress(std::span<const std::uint8_t> row, std::uint64_t seed,
                                       RdcFormCounts* counts = nullptr);

// Appends single RLE commands. `command` is the high nibble; counts and bytes must be ones the
// form can express (checked, aborting the test program otherwise).
class RleWriter {
 public:
  // Commands 0, 1, 2, 8, 9, 10, 11: the bytes follow the command.
  RleWriter& copy(std::uint8_t command, std::span<const std::uint8_t> bytes);
  // Commands 4 and 12 (any byte), 5 and 13 (0x40), 6 and 14 (0x20), 7 and 15 (0x00).
  RleWriter& fill(std::uint8_t command, std::uint8_t byte, std::size_t count);
  // Command 3 with any low nibble: writes nothing.
  RleWriter& skip(std::uint8_t nibble = 0);
  RleWriter& raw(std::span<const std::uint8_t> bytes);

  [[nodiscard]] const std::vector<std::uint8_t>& bytes() const { return out_; }
  [[nodiscard]] const RleFormCounts& counts() const { return counts_; }

 private:
  std::vector<std::uint8_t> out_;
  RleFormCounts counts_;
};

// Appends RDC operations, sixteen to a control word, which is written ahead of them.
class RdcWriter {
 public:
  RdcWriter& literal(std::uint8_t byte);
  // Counts 3 to 18 (short form) or 19 to 4114 (long form).
  RdcWriter& fill(std::uint8_t byte, std::size_t count);
  // Offsets 3 to 4098; counts 3 to 15 (short form) or 16 to 271 (long form).
  RdcWriter& back_reference(std::size_t offset, std::size_t count);
  // The stream so far; the unused bits of the last control word are 0.
  [[nodiscard]] const std::vector<std::uint8_t>& bytes() const { return out_; }
  [[nodiscard]] const RdcFormCounts& counts() const { return counts_; }

 private:
  void begin_operation(bool command);

  std::vector<std::uint8_t> out_;
  std::size_t control_at_ = 0;
  int used_bits_ = 16;
  RdcFormCounts counts_;
};

}  // namespace sastest

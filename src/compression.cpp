#include "compression.h"

#include <array>
#include <cstring>

namespace sas7bdat {
namespace {

ReaderError compression_error(const char* text) { return ReaderError::compression(text); }

// RLE writes the row in place: every command either copies input bytes or fills a run, and the
// row is complete only when the output position lands exactly on the row length. Since the
// output is written strictly front to back and a successful row has had every byte written,
// the buffer needs no clearing first.
Result<std::span<const std::uint8_t>> expand_rle(std::span<const std::uint8_t> input,
                                                 std::uint32_t row_len,
                                                 std::vector<std::uint8_t>& buffer) {
  if (buffer.size() < row_len) buffer.resize(row_len);
  std::uint8_t* const out = buffer.data();
  if (row_len == 0) return std::span<const std::uint8_t>(out, 0);

  const std::uint8_t* const in = input.data();
  const std::size_t in_len = input.size();
  std::size_t ip = 0;
  std::size_t op = 0;

  while (ip < in_len && op < row_len) {
    const std::uint8_t control = in[ip++];
    const std::size_t n = control & 0x0F;
    std::size_t count = 0;
    bool fill = false;
    std::uint8_t fill_byte = 0;
    // Every command names its count from the nibble and up to two following bytes.
    auto take = [&](std::size_t need) -> bool { return in_len - ip >= need; };
    switch (control >> 4) {
      case 0:
        if (!take(1)) return std::unexpected(compression_error("RLE command exceeds input length"));
        count = n * 256 + in[ip++] + 64;
        break;
      case 1:
        if (!take(1)) return std::unexpected(compression_error("RLE command exceeds input length"));
        count = n * 256 + in[ip++] + 4160;
        break;
      case 2:
        count = n + 96;
        break;
      case 3:
        continue;
      case 4:
        if (!take(2)) return std::unexpected(compression_error("RLE command exceeds input length"));
        count = n * 256 + in[ip] + 18;
        fill_byte = in[ip + 1];
        ip += 2;
        fill = true;
        break;
      case 5:
      case 6:
      case 7:
        if (!take(1)) return std::unexpected(compression_error("RLE command exceeds input length"));
        count = n * 256 + in[ip++] + 17;
        fill_byte = (control >> 4) == 5 ? 0x40 : (control >> 4) == 6 ? 0x20 : 0x00;
        fill = true;
        break;
      case 8:
      case 9:
      case 10:
      case 11:
        count = n + 1 + 16 * static_cast<std::size_t>((control >> 4) - 8);
        break;
      case 12:
        if (!take(1)) return std::unexpected(compression_error("RLE command exceeds input length"));
        count = n + 3;
        fill_byte = in[ip++];
        fill = true;
        break;
      default:  // 13, 14, 15
        count = n + 2;
        fill_byte = (control >> 4) == 13 ? 0x40 : (control >> 4) == 14 ? 0x20 : 0x00;
        fill = true;
        break;
    }
    if (fill) {
      if (count > row_len - op) {
        return std::unexpected(compression_error("RLE insert exceeds output length"));
      }
      std::memset(out + op, fill_byte, count);
    } else {
      if (count > in_len - ip) {
        return std::unexpected(compression_error("RLE copy exceeds input length"));
      }
      if (count > row_len - op) {
        return std::unexpected(compression_error("RLE copy exceeds output length"));
      }
      std::memcpy(out + op, in + ip, count);
      ip += count;
    }
    op += count;
  }
  if (op != row_len) return std::unexpected(compression_error("RLE output length mismatch"));
  return std::span<const std::uint8_t>(out, row_len);
}

// RDC reads one 16-bit control word per 16 operations and runs the operations as a block once
// the word is used up (or the input ends), so errors of reading an operation take precedence
// over errors of running the earlier ones of its block.
//
// Every fill count (at most 15 + 255 * 16 + 19) and back-reference count (at most 255 + 16)
// fits one 65535-byte slot, so an operation always takes exactly one slot and a block never
// overflows. The output length is tracked beyond the row length without storing those bytes:
// such a row fails anyway, and tracking keeps the same error while memory stays bounded by
// the row length.
struct RdcOperation {
  enum class Kind : std::uint8_t { Literal, Fill, BackReference };
  Kind kind = Kind::Literal;
  std::uint8_t byte = 0;
  std::size_t first = 0;  // literal: input position; back-reference: offset
  std::size_t count = 0;
};

class RdcBlock {
 public:
  void literal(std::size_t position) {
    // Literals read from consecutive input positions run as one copy.
    if (size_ > 0 && ops_[size_ - 1].kind == RdcOperation::Kind::Literal &&
        ops_[size_ - 1].first + ops_[size_ - 1].count == position) {
      ++ops_[size_ - 1].count;
    } else {
      ops_[size_++] = {RdcOperation::Kind::Literal, 0, position, 1};
    }
  }
  void fill(std::uint8_t byte, std::size_t count) {
    ops_[size_++] = {RdcOperation::Kind::Fill, byte, 0, count};
  }
  void back_reference(std::size_t offset, std::size_t count) {
    ops_[size_++] = {RdcOperation::Kind::BackReference, 0, offset, count};
  }

  // Appends the block's operations to out[0, row_len) after `length` bytes, then empties it.
  Result<void> run(const std::uint8_t* in, std::uint8_t* out, std::size_t row_len,
                   std::size_t& length) {
    const std::size_t size = std::exchange(size_, 0);
    for (std::size_t i = 0; i < size; ++i) {
      const RdcOperation& op = ops_[i];
      const bool fits = length <= row_len && op.count <= row_len - length;
      switch (op.kind) {
        case RdcOperation::Kind::Literal:
          if (fits) std::memcpy(out + length, in + op.first, op.count);
          break;
        case RdcOperation::Kind::Fill:
          if (fits) std::memset(out + length, op.byte, op.count);
          break;
        case RdcOperation::Kind::BackReference:
          if (op.first == 0 || op.count > op.first || op.first > length) {
            return std::unexpected(compression_error("copy-backref invalid"));
          }
          if (fits) std::memcpy(out + length, out + length - op.first, op.count);
          break;
      }
      length += op.count;
    }
    return {};
  }

 private:
  std::array<RdcOperation, 16> ops_{};
  std::size_t size_ = 0;
};

Result<std::span<const std::uint8_t>> expand_rdc(std::span<const std::uint8_t> input,
                                                 std::uint32_t row_len,
                                                 std::vector<std::uint8_t>& buffer) {
  if (buffer.size() < row_len) buffer.resize(row_len);
  std::uint8_t* const out = buffer.data();
  const std::uint8_t* const in = input.data();
  const std::size_t in_len = input.size();
  std::size_t ip = 0;
  std::size_t length = 0;  // output so far, counted also past the row length
  RdcBlock block;
  std::uint32_t control = 0;
  int bits_left = 0;

  for (;;) {
    if (bits_left == 0) {
      if (in_len - ip < 2) break;
      control = (std::uint32_t{in[ip]} << 8) | in[ip + 1];
      ip += 2;
      bits_left = 16;
    }
    const bool command = (control & 0x8000) != 0;
    control <<= 1;
    --bits_left;
    if (!command) {
      if (ip >= in_len) break;
      block.literal(ip);
      ++ip;
    } else {
      if (in_len - ip < 2) return std::unexpected(compression_error("RDC marker exceeds input"));
      const std::uint8_t u = in[ip];
      const std::uint8_t v = in[ip + 1];
      const std::size_t high = u >> 4;
      const std::size_t low = u & 0x0F;
      if (u < 16) {
        block.fill(v, low + 3);
        ip += 2;
      } else if (high == 1) {
        if (in_len - ip < 3) {
          return std::unexpected(compression_error("RDC insert length exceeds input"));
        }
        block.fill(in[ip + 2], low + std::size_t{v} * 16 + 19);
        ip += 3;
      } else if (high == 2) {
        if (in_len - ip < 3) {
          return std::unexpected(compression_error("RDC copy length exceeds input"));
        }
        block.back_reference(low + std::size_t{v} * 16 + 3, std::size_t{in[ip + 2]} + 16);
        ip += 3;
      } else {
        block.back_reference(low + std::size_t{v} * 16 + 3, high);
        ip += 2;
      }
    }
    if (bits_left == 0) {
      auto ran = block.run(in, out, row_len, length);
      if (!ran) return std::unexpected(std::move(ran.error()));
    }
  }
  auto ran = block.run(in, out, row_len, length);
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (length != row_len) return std::unexpected(compression_error("RDC output length mismatch"));
  return std::span<const std::uint8_t>(out, row_len);
}

}  // namespace

Result<std::span<const std::uint8_t>> decompress_row(CompressionKind kind,
                                                     std::span<const std::uint8_t> input,
                                                     std::uint32_t row_len,
                                                     std::vector<std::uint8_t>& buffer) {
  switch (kind) {
    case CompressionKind::Uncompressed:
      return input;
    case CompressionKind::Rle:
      return expand_rle(input, row_len, buffer);
    case CompressionKind::Rdc:
      return expand_rdc(input, row_len, buffer);
    case CompressionKind::Unknown:
      break;
  }
  return std::unexpected(
      ReaderError::unsupported("compressed row execution for unknown compression kind"));
}

}  // namespace sas7bdat

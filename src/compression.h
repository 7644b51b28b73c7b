// Row decompression: expands one compressed row span (RLE for "SASYZCRL", RDC for "SASYZCR2")
// into exactly one row of row-length bytes, held in a buffer that the scan reuses for every row.
// Any input, however hostile, gives either a row of exactly row-length bytes or a ReaderError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "error.h"
#include "layout.h"

namespace sas7bdat {

// The bytes after a compressed row that an expansion reads it in place with (fewer, and it
// copies the row into its buffer first); none of them changes the result.
inline constexpr std::size_t kExpandReadsPast = 64;

// Expands `input` with the data set's scheme. For RLE and RDC the result views `buffer` and is
// valid until the next call with it; for Uncompressed it is `input` itself when that is one row
// long (and the buffer is untouched). Unknown is an Unsupported error. `readable_after` bytes
// after `input` may be read (the rest of its page): with kExpandReadsPast of them the input is
// read where it lies.
[[nodiscard]] Result<std::span<const std::uint8_t>> decompress_row(
    CompressionKind kind, std::span<const std::uint8_t> input, std::uint32_t row_len,
    std::vector<std::uint8_t>& buffer, std::size_t readable_after = 0);

// decompress_row for an input followed by at least kExpandReadsPast readable bytes, expanded at
// `out`, which has room for row_len + kExpandReadsPast bytes: the same result, viewing `out` for
// RLE and RDC (whose bytes there past the row, and those of a row that fails, may be anything).
[[nodiscard]] Result<std::span<const std::uint8_t>> decompress_row_at(
    CompressionKind kind, std::span<const std::uint8_t> input, std::uint32_t row_len,
    std::uint8_t* out);

// decompress_row_at with no result to build, for the common case of a row that comes out whole:
// true when the row expands without error (it is then the first row_len bytes at `out`), false
// when it does not or the scheme is neither RLE nor RDC (decompress_row_at then gives the
// result, errors included). The same conditions on `input` and `out` as decompress_row_at.
[[nodiscard]] bool expand_row_whole(CompressionKind kind, std::span<const std::uint8_t> input,
                                    std::uint32_t row_len, std::uint8_t* out);

// One row for decompress_row_pair: its stored bytes, the bytes after them that may be read, and
// the buffer its result views.
struct RowToExpand {
  std::span<const std::uint8_t> input;
  std::size_t readable_after = 0;
  std::vector<std::uint8_t>* buffer = nullptr;
};

// Two rows of the data set's scheme, each with the result decompress_row gives it (their
// buffers must differ). RLE rows are expanded together, which is faster than one after the
// other.
[[nodiscard]] std::pair<Result<std::span<const std::uint8_t>>,
                        Result<std::span<const std::uint8_t>>>
decompress_row_pair(CompressionKind kind, const RowToExpand& a, const RowToExpand& b,
                    std::uint32_t row_len);

// Whether a row can be expanded by expand_rle_pair_whole: its input followed by at least
// kExpandReadsPast readable bytes, and a buffer that has room for a row (as after any earlier
// row of this length).
[[nodiscard]] inline bool expands_in_place(const std::vector<std::uint8_t>& buffer,
                                           std::size_t readable_after, std::uint32_t row_len) {
  return readable_after >= kExpandReadsPast &&
         buffer.size() >= std::size_t{row_len} + kExpandReadsPast;
}

// The common case of an RLE pair, with no results to build: two rows for which
// expands_in_place holds, expanded into the buffers at out_a and out_b. True when both came out
// whole: each row is then the first row_len bytes at its out, as decompress_row_pair gives it.
// False when either did not, the buffers then holding anything: decompress_row_pair gives both
// results, errors included.
[[nodiscard]] bool expand_rle_pair_whole(std::span<const std::uint8_t> a,
                                         std::span<const std::uint8_t> b, std::uint8_t* out_a,
                                         std::uint8_t* out_b, std::uint32_t row_len);

}  // namespace sas7bdat

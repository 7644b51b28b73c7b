#include "compression.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

namespace sas7bdat {
namespace {

ReaderError compression_error(const char* text) { return ReaderError::compression(text); }

// Copies and fills move whole 16-byte chunks: vector loads and stores in place of a library
// call per command. The output sits in `buffer` with kSlack spare bytes after it, and the
// input is followed by kSlack readable bytes (the rest of its page, or a copy in `buffer`), so a
// chunk may run past a command's end; the output is written strictly front to back, so the
// next command overwrites those bytes, and a finished row has had every byte written by its own
// command.
constexpr std::size_t kChunk = 16;
constexpr std::size_t kSlack = kExpandReadsPast;
// Longer runs go to memcpy and memset, which beat a chunk loop there.
constexpr std::size_t kChunkedUpTo = 256;

struct Workspace {
  std::uint8_t* out;
  const std::uint8_t* in;
};

// No command of either scheme yields more than this many bytes per input byte (RLE's two-byte
// fills of up to 4112 bytes; RDC's three-byte fills of up to 4114), and no command writes past
// the output it yields.
constexpr std::size_t kMaxGrowth = 2056;

// Lays out [output room + kSlack bytes] and, when fewer than kSlack bytes after the input may be
// read, [a copy of the input, then kSlack bytes] after it. The output room is the row length,
// cut to what the input can ever yield: a row longer than that always fails, with the same
// error, and a file's claimed row length cannot make the buffer outgrow its input.
[[gnu::noinline]] Workspace prepare_buffer(std::vector<std::uint8_t>& buffer,
                                           std::span<const std::uint8_t> input, std::size_t row_len,
                                           std::size_t readable_after) {
  const std::size_t yield = input.size() > row_len ? row_len : input.size() * kMaxGrowth;
  const std::size_t out_room = std::min(row_len, yield) + kSlack;
  const bool in_place = readable_after >= kSlack;
  const std::size_t need = out_room + (in_place ? 0 : input.size() + kSlack);
  if (buffer.size() < need) buffer.resize(need);
  std::uint8_t* out = buffer.data();
  if (in_place) return {out, input.data()};
  std::uint8_t* in = out + out_room;
  if (!input.empty()) std::memcpy(in, input.data(), input.size());
  return {out, in};
}

// The common case inline: the input read in place, and a buffer that has held a whole row.
inline Workspace prepare(std::vector<std::uint8_t>& buffer, std::span<const std::uint8_t> input,
                         std::size_t row_len, std::size_t readable_after) {
  if (readable_after >= kSlack && buffer.size() >= row_len + kSlack) [[likely]] {
    return {buffer.data(), input.data()};
  }
  return prepare_buffer(buffer, input, row_len, readable_after);
}

// dst[0, count) = src[0, count) for regions that do not overlap; may write up to dst[count + 15].
inline void copy_chunks(std::uint8_t* dst, const std::uint8_t* src, std::size_t count) {
  if (count > kChunkedUpTo) {
    std::memcpy(dst, src, count);
    return;
  }
  std::size_t k = 0;
  do {
    std::memcpy(dst + k, src + k, kChunk);
    k += kChunk;
  } while (k < count);
}

// dst[0, count) = byte; may write up to dst[count + 15].

// A back-reference: count <= offset, so its source ends where its target begins. A short one
// loads its chunk before storing it, so a chunk that reaches into the target is harmless: the
// bytes it carries past `count` are overwritten anyway.
inline void copy_back(std::uint8_t* dst, std::size_t offset, std::size_t count) {
  if (count <= kChunk) {
    std::uint8_t chunk[kChunk];
    std::memcpy(chunk, dst - offset, kChunk);
    std::memcpy(dst, chunk, kChunk);
    return;
  }
  copy_chunks(dst, dst - offset, count);  // offset >= count > kChunk: chunks never overlap
}

// A 16-byte vector in general-purpose code: the compiler keeps it in one register.
using Chunk = std::uint8_t __attribute__((vector_size(kChunk)));

inline Chunk load_chunk(const std::uint8_t* p) {
  Chunk c;
  std::memcpy(&c, p, kChunk);
  return c;
}

inline void store_chunk(std::uint8_t* p, Chunk c) { std::memcpy(p, &c, kChunk); }

inline void fill_chunks(std::uint8_t* dst, std::uint8_t byte, std::size_t count) {
  if (count > kChunkedUpTo) {
    std::memset(dst, byte, count);
    return;
  }
  const Chunk chunk = Chunk{} + byte;  // the byte in every lane, held in a register
  std::size_t k = 0;
  do {
    store_chunk(dst + k, chunk);
    k += kChunk;
  } while (k < count);
}

// dst[0, N) = src[0, N) in whole chunks, every load before any store: right for a
// back-reference whose count is at most its offset even when the bytes overlap, since those it
// needs precede dst.
template <std::size_t N>
inline void move_short(std::uint8_t* dst, const std::uint8_t* src) {
  static_assert(N % kChunk == 0 && N <= kSlack);
  Chunk c[N / kChunk];
  for (std::size_t i = 0; i < N / kChunk; ++i) c[i] = load_chunk(src + i * kChunk);
  for (std::size_t i = 0; i < N / kChunk; ++i) store_chunk(dst + i * kChunk, c[i]);
}

// RLE commands of up to kShort bytes move kShort bytes, whatever their kind and count: in rows
// of short numbers and padded texts, commands of 33 to 64 bytes are common, and a branch on the
// count costs more in mispredictions than the stores it saves. RDC commands move kRdcShort
// bytes (their back-references are short, and more stores cost more than they save there).
constexpr std::size_t kShort = 4 * kChunk;
constexpr std::size_t kRdcShort = 2 * kChunk;

// dst[0, count) = the byte of `row` (a row of kFillRows), for kShort < count; may write up to
// dst[count + kShort - 1]. Up to 2 * kShort bytes take no branch on the count: fills that long
// (the padding of a wide text column) are common, and their counts vary from row to row.
inline void fill_long(std::uint8_t* dst, const std::uint8_t* row, std::size_t count) {
  const Chunk v = load_chunk(row);
#pragma GCC unroll 8
  for (std::size_t k = 0; k < 2 * kShort; k += kChunk) store_chunk(dst + k, v);
  if (count > 2 * kShort) [[unlikely]]
    fill_chunks(dst + 2 * kShort, row[0], count - 2 * kShort);
}

// The fill bytes of the RLE commands that fill with a fixed byte, by control byte.
constexpr std::uint8_t rle_fixed_fill(std::size_t control) {
  switch (control >> 4) {
    case 5:
    case 13:
      return 0x40;
    case 6:
    case 14:
      return 0x20;
    default:
      return 0x00;
  }
}

// The sources of short fills, read as a copy is: row k holds kShort bytes of value k. Only the
// rows of the bytes a file fills with are ever read, so few of them reach the cache.
constexpr std::size_t kFillRowCount = 256;
constexpr std::array<std::array<std::uint8_t, kShort>, kFillRowCount> make_fill_rows() {
  std::array<std::array<std::uint8_t, kShort>, kFillRowCount> rows{};
  for (std::size_t k = 0; k < kFillRowCount; ++k) rows[k].fill(static_cast<std::uint8_t>(k));
  return rows;
}

alignas(64) constexpr std::array<std::array<std::uint8_t, kShort>, kFillRowCount> kFillRows =
    make_fill_rows();

// The fast loop's count of a rare command (see RleCode::rare) is raised by this much, so that
// one test of the count sends both long and rare commands out of the common path.
constexpr std::uint16_t kRareBias = 0x8000;

// One RLE control byte, decoded ahead of time: count = base + (the byte after it & b_mask).
// The fast loop reads each field where it lies, one load apiece.
struct alignas(32) RleCode {
  // Where the fast loop reads a command's bytes: (the control byte's address + 1) & copy_mask,
  // plus fill_row. A copy there has all bits of the mask and no row; a fill of a fixed byte no
  // bits and that byte's row of kFillRows.
  std::uintptr_t copy_mask = 0;
  const std::uint8_t* fill_row = nullptr;
  std::uint16_t base = 0;
  // base, raised by kRareBias for a rare command.
  std::uint16_t fast_base = 0;
  std::uint8_t b_mask = 0;
  std::uint8_t extra = 0;        // bytes after the control byte
  std::uint8_t is_copy = 0;      // 1: copy `count` input bytes; 0: fill
  std::uint8_t fill_offset = 0;  // fill byte at control + fill_offset; 0: fill_value
  std::uint8_t fill_value = 0;
  // From 0x30 on, the input bytes the command takes in all; below, those before the copied ones.
  std::uint8_t advance = 0;
  // Copies: where the copied bytes start, from the control byte. Fills: where the fill byte is
  // (0 for a fixed byte).
  std::uint8_t at = 0;
  // 1 for the commands the fast loop takes out of line: copies below 0x30, whose length is not
  // the control byte's alone, and fills with a byte from the input. Both are rare in real rows.
  std::uint8_t rare = 0;
};

constexpr std::array<RleCode, 256> make_rle_codes() {
  std::array<RleCode, 256> codes{};
  auto set = [](RleCode& k, int base, int b_mask, int extra, int is_copy, int fill_offset,
                int fill_value) {
    k.base = static_cast<std::uint16_t>(base);
    k.b_mask = static_cast<std::uint8_t>(b_mask);
    k.extra = static_cast<std::uint8_t>(extra);
    k.is_copy = static_cast<std::uint8_t>(is_copy);
    k.fill_offset = static_cast<std::uint8_t>(fill_offset);
    k.fill_value = static_cast<std::uint8_t>(fill_value);
  };
  for (int c = 0; c < 256; ++c) {
    const int n = c & 0x0F;
    RleCode& k = codes[static_cast<std::size_t>(c)];
    const int fixed = rle_fixed_fill(static_cast<std::size_t>(c));
    switch (c >> 4) {
      case 0:
      case 1:
        set(k, n * 256 + ((c >> 4) == 0 ? 64 : 4160), 0xFF, 1, 1, 0, 0);
        break;
      case 2:
        set(k, n + 96, 0, 0, 1, 0, 0);
        break;
      case 3:  // nothing: a copy of no bytes
        set(k, 0, 0, 0, 1, 0, 0);
        break;
      case 4:
        set(k, n * 256 + 18, 0xFF, 2, 0, 2, 0);
        break;
      case 5:
      case 6:
      case 7:
        set(k, n * 256 + 17, 0xFF, 1, 0, 0, fixed);
        break;
      case 8:
      case 9:
      case 10:
      case 11:
        set(k, n + 1 + 16 * ((c >> 4) - 8), 0, 0, 1, 0, 0);
        break;
      case 12:
        set(k, n + 3, 0, 1, 0, 1, 0);
        break;
      default:
        set(k, n + 2, 0, 0, 0, 0, fixed);
        break;
    }
    const bool copy = k.is_copy != 0;
    k.advance = static_cast<std::uint8_t>(1 + k.extra + (copy && c >= 0x30 ? k.base : 0));
    k.at = static_cast<std::uint8_t>(copy ? 1 + k.extra : k.fill_offset);
    k.rare = static_cast<std::uint8_t>(copy ? c < 0x30 : k.fill_offset != 0);
    k.fast_base = static_cast<std::uint16_t>(k.base + (k.rare != 0 ? kRareBias : 0));
    k.copy_mask = copy ? ~std::uintptr_t{0} : 0;
    k.fill_row = copy ? nullptr : kFillRows[k.fill_value].data();
  }
  return codes;
}

constexpr std::array<RleCode, 256> kRleCodes = make_rle_codes();
static_assert(sizeof(RleCode) == 32);

// RleCode::advance in a table of its own: the step from one command to the next is the chain
// that bounds the loop, and a byte table indexed by the control byte keeps it at two loads and
// an add.
constexpr std::array<std::uint8_t, 256> make_rle_advance() {
  std::array<std::uint8_t, 256> advance{};
  for (std::size_t c = 0; c < 256; ++c) advance[c] = kRleCodes[c].advance;
  return advance;
}

constexpr std::array<std::uint8_t, 256> kRleAdvance = make_rle_advance();

// Where an RLE expansion stands: the next command at p, the next output byte at dst, the row
// ending at out_end.
struct RleCursor {
  const std::uint8_t* p;
  const std::uint8_t* in_end;
  std::uint8_t* dst;
  std::uintptr_t out_end;
};

// One command of the fast loop: copies and fills of up to kShort bytes written alike, from the
// input or from a row of kFillRows, with one check per command. The next command's position
// depends on the control byte alone (two loads and an add) except for the long copies below
// 0x30, rare in real rows, which take a block of their own, as do the fills with a byte from
// the input (also rare), so that the source of the others is one masked select. Answers false, the
// cursor unchanged, at a command that would fail or run past the input (so also at its end): the
// exact loop of rle_finish repeats it with every check in order and gives its error. Commands of no
// bytes after a full row change nothing that loop would not. Reads stay within kSlack bytes
// after the input: the command bytes lie within 3 bytes of p <= in_end, and a copy's kShort
// bytes start at most at in_end.
[[gnu::always_inline]] inline bool rle_fast_step(RleCursor& c) {
  const std::uint8_t* p = c.p;
  const std::uint8_t control = p[0];
  const RleCode& code = kRleCodes[control];
  std::size_t count = std::size_t{code.fast_base} + std::uint8_t(p[1] & code.b_mask);
  std::uint8_t* dst = c.dst;
  if (count > kShort) [[unlikely]] {
    if (code.rare != 0) {
      count -= kRareBias;
      const std::uintptr_t dst_next = reinterpret_cast<std::uintptr_t>(dst) + count;
      if (control < 0x30) {
        const std::uint8_t* src = p + code.at;
        if (src > c.in_end || count > static_cast<std::size_t>(c.in_end - src) ||
            dst_next > c.out_end) {
          return false;
        }
        copy_chunks(dst, src, count);
        c.p = src + count;
        c.dst = dst + count;
        return true;
      }
      const std::uint8_t* next = p + kRleAdvance[control];
      if ((next > c.in_end) | (dst_next > c.out_end)) return false;
      const std::uint8_t* row = kFillRows[p[code.at]].data();
      if (count <= kShort) {
        move_short<kShort>(dst, row);
      } else {
        fill_long(dst, row, count);
      }
      c.p = next;
      c.dst = dst + count;
      return true;
    }
    const std::uint8_t* next = p + kRleAdvance[control];
    if ((next > c.in_end) | (reinterpret_cast<std::uintptr_t>(dst) + count > c.out_end)) {
      return false;
    }
    if (code.is_copy != 0) {
      copy_chunks(dst, p + 1, count);
    } else {
      fill_long(dst, code.fill_row, count);
    }
    c.p = next;
    c.dst = dst + count;
    return true;
  }
  const std::uint8_t* next = p + kRleAdvance[control];
  const std::uintptr_t dst_next = reinterpret_cast<std::uintptr_t>(dst) + count;
  if ((next > c.in_end) | (dst_next > c.out_end)) return false;
  // A copy reads the input, a fill a row of kFillRows: a mask picks the source, as a branch
  // here would be mispredicted often.
  const auto* src = reinterpret_cast<const std::uint8_t*>(
      ((reinterpret_cast<std::uintptr_t>(p) + 1) & code.copy_mask) +
      reinterpret_cast<std::uintptr_t>(code.fill_row));
  move_short<kShort>(dst, src);
  c.p = next;
  c.dst = dst + count;
  return true;
}

RleCursor rle_start(const Workspace& w, std::size_t in_len, std::size_t row_len) {
  return {w.in, w.in + in_len, w.out, reinterpret_cast<std::uintptr_t>(w.out) + row_len};
}

// The rest of an RLE expansion after the fast steps: every check in order, and the row complete
// only when the output position lands exactly on the row length (so the buffer needs no
// clearing first).
[[gnu::noinline]] Result<std::span<const std::uint8_t>> rle_exact(RleCursor c, const Workspace& w,
                                                                  std::size_t in_len,
                                                                  std::uint32_t row_len) {
  std::uint8_t* const out = w.out;
  const std::uint8_t* const in = w.in;
  std::size_t ip = static_cast<std::size_t>(c.p - in);
  std::size_t op = static_cast<std::size_t>(c.dst - out);
  while (ip < in_len && op < row_len) {
    const RleCode code = kRleCodes[in[ip]];
    if (in_len - ip - 1 < code.extra) {
      return std::unexpected(compression_error("RLE command exceeds input length"));
    }
    // The kSlack bytes after the input make these reads safe even when the command needs fewer
    // bytes.
    const std::size_t count = code.base + (in[ip + 1] & code.b_mask);
    const std::uint8_t fill_byte =
        code.fill_offset != 0 ? in[ip + code.fill_offset] : code.fill_value;
    ip += 1 + std::size_t{code.extra};
    if (code.is_copy != 0) {
      if (count > in_len - ip) {
        return std::unexpected(compression_error("RLE copy exceeds input length"));
      }
      if (count > row_len - op) {
        return std::unexpected(compression_error("RLE copy exceeds output length"));
      }
      copy_chunks(out + op, in + ip, count);
      ip += count;
    } else {
      if (count > row_len - op) {
        return std::unexpected(compression_error("RLE insert exceeds output length"));
      }
      fill_chunks(out + op, fill_byte, count);
    }
    op += count;
  }
  if (op != row_len) return std::unexpected(compression_error("RLE output length mismatch"));
  return std::span<const std::uint8_t>(out, row_len);
}

// A row the fast steps filled is complete whatever input is left (the exact loop would stop at
// once and find the row length reached): only the others take the exact loop.
inline Result<std::span<const std::uint8_t>> rle_finish(RleCursor c, const Workspace& w,
                                                        std::size_t in_len, std::uint32_t row_len) {
  if (reinterpret_cast<std::uintptr_t>(c.dst) == c.out_end) [[likely]] {
    return std::span<const std::uint8_t>(w.out, row_len);
  }
  return rle_exact(c, w, in_len, row_len);
}

// An RLE row of in_len input bytes at w.in into w.out.
[[gnu::always_inline]] inline Result<std::span<const std::uint8_t>> expand_rle(
    const Workspace& w, std::size_t in_len, std::uint32_t row_len) {
  if (row_len == 0) return std::span<const std::uint8_t>(w.out, 0);
  RleCursor c = rle_start(w, in_len, row_len);
  while (rle_fast_step(c)) {
  }
  return rle_finish(c, w, in_len, row_len);
}

// The fast steps of two rows in turn, until neither takes another.
[[gnu::always_inline]] inline void rle_fast_steps(RleCursor& x, RleCursor& y) {
  for (;;) {
    if (!rle_fast_step(x)) {
      while (rle_fast_step(y)) {
      }
      break;
    }
    if (!rle_fast_step(y)) {
      while (rle_fast_step(x)) {
      }
      break;
    }
  }
}

// A function of its own, so that both cursors stay in registers.
[[gnu::noinline]] void rle_fast_pair(RleCursor& a, RleCursor& b) {
  RleCursor x = a;
  RleCursor y = b;
  rle_fast_steps(x, y);
  a = x;
  b = y;
}

// Two rows at once, each as expand_rle gives it. One row's commands form a chain (each
// command's position is known only when the one before it has been read), which bounds a
// single expansion; the two rows' chains are independent, so stepping them in turn lets the
// processor overlap them.
std::pair<Result<std::span<const std::uint8_t>>, Result<std::span<const std::uint8_t>>>
expand_rle_pair(const RowToExpand& a, const RowToExpand& b, std::uint32_t row_len) {
  const Workspace wa = prepare(*a.buffer, a.input, row_len, a.readable_after);
  const Workspace wb = prepare(*b.buffer, b.input, row_len, b.readable_after);
  if (row_len == 0) {
    return {std::span<const std::uint8_t>(wa.out, 0), std::span<const std::uint8_t>(wb.out, 0)};
  }
  RleCursor ca = rle_start(wa, a.input.size(), row_len);
  RleCursor cb = rle_start(wb, b.input.size(), row_len);
  rle_fast_pair(ca, cb);
  return {rle_finish(ca, wa, a.input.size(), row_len), rle_finish(cb, wb, b.input.size(), row_len)};
}

// One RDC command, by its first byte u (then bytes v and b): count = base + (v * 16 & v_mask)
// + (b & b_mask); the fill byte is the command's byte at fill_at. Eight bytes, so that finding
// an entry costs no multiply.
struct alignas(8) RdcCode {
  std::uint16_t base = 0;
  std::uint16_t v_mask = 0;
  std::uint8_t b_mask = 0;
  std::uint8_t fill_at = 0;
  std::int8_t back = 0;  // -1 (all bits): back-reference; 0: fill
};
static_assert(sizeof(RdcCode) == 8);

constexpr std::array<RdcCode, 256> make_rdc_codes() {
  std::array<RdcCode, 256> codes{};
  for (std::size_t u = 0; u < 256; ++u) {
    const auto low = static_cast<std::uint16_t>(u & 0x0F);
    const auto high = static_cast<std::uint16_t>(u >> 4);
    RdcCode& k = codes[u];
    if (high == 0) {
      k = {static_cast<std::uint16_t>(low + 3), 0, 0, 1, 0};
    } else if (high == 1) {
      k = {static_cast<std::uint16_t>(low + 19), 0xFFFF, 0, 2, 0};
    } else if (high == 2) {
      k = {16, 0, 0xFF, 0, -1};
    } else {
      k = {high, 0, 0, 0, -1};
    }
  }
  return codes;
}

constexpr std::array<RdcCode, 256> kRdcCodes = make_rdc_codes();

// dst[0, count) = byte, for kRdcShort < count; may write up to dst[count + kSlack - 1]. Up to
// kRdcLong bytes take no branch on the count: the fills of a text column's padding are that
// long, and their counts vary from row to row.
constexpr std::size_t kRdcLong = kRdcShort + kSlack;
inline void fill_rdc_long(std::uint8_t* dst, std::uint8_t byte, std::size_t count) {
  const Chunk chunk = Chunk{} + byte;
#pragma GCC unroll 8
  for (std::size_t k = 0; k < kRdcLong; k += kChunk) store_chunk(dst + k, chunk);
  if (count > kRdcLong) [[unlikely]]
    fill_chunks(dst + kRdcLong, byte, count - kRdcLong);
}

// RDC reads one 16-bit control word per 16 operations. The operations of one word form a
// block that runs as a whole, so an error in reading an operation takes precedence over an
// invalid back-reference earlier in the same block. Operations run as they are read; a bad
// back-reference is remembered and reported when its block ends, unless a reading error comes
// first.
//
// Every fill count (at most 15 + 255 * 16 + 19) and back-reference count (at most 255 + 16)
// fits one 65535-byte operation slot, so a block never overflows. The output length is tracked
// beyond the row length without storing those bytes: such a row fails anyway, and tracking keeps
// the same error while memory stays bounded by the row length.

// The control bits of the fast steps sit left-aligned in 32 bits above a marker bit, so the
// leading zeros count the literals up to the word's end directly; the marker alone means no
// bits are left.
constexpr std::uint32_t kRdcNoBits = 0x80000000u;

// An RDC row's bounds: its input ends at in_end, and its output runs from out to out_end.
struct RdcRow {
  const std::uint8_t* in_end;
  std::uint8_t* out;
  std::uintptr_t out_end;  // an address: the output room may be cut short of a row it cannot yield
};

// Where an RDC expansion stands in its row: the next input byte at p, the next output byte at
// dst (at most out_end), and the control bits of the word being run.
struct RdcCursor {
  const std::uint8_t* p;
  std::uint8_t* dst;
  std::uint32_t bits;
};

RdcRow rdc_row(const Workspace& w, std::size_t in_len, std::size_t row_len) {
  return {w.in + in_len, w.out, reinterpret_cast<std::uintptr_t>(w.out) + row_len};
}

RdcCursor rdc_start(const Workspace& w) { return {w.in, w.out, kRdcNoBits}; }

// One turn of the fast loop: the run of literals up to the next command bit (possibly none),
// then that command, decoded and written without a branch on its kind: up to kRdcShort bytes
// come from a row of kFillRows or from the output so far, chosen with a mask. Answers false at
// the first operation that is not plainly valid and within the row (and when a new control word
// would start near the input's end), the cursor then standing before it: the exact loop resumes
// from there, so every output and error stays as that loop alone would give it. Reads stay
// within kSlack bytes after the input and in the output room: command bytes within 3 bytes of
// p <= in_end, and kRdcShort bytes from a source at most at in_end or below the output.
[[gnu::always_inline]] inline bool rdc_fast_step(RdcCursor& c, const RdcRow& r) {
  if (c.bits == kRdcNoBits) {
    if (r.in_end - c.p < 2) return false;
    c.bits = (std::uint32_t{c.p[0]} << 24) | (std::uint32_t{c.p[1]} << 16) | 0x8000u;
    c.p += 2;
  }
  const auto zeros = static_cast<std::size_t>(__builtin_clz(c.bits));
  if ((zeros > static_cast<std::size_t>(r.in_end - c.p)) |
      (zeros > r.out_end - reinterpret_cast<std::uintptr_t>(c.dst))) {
    return false;
  }
  store_chunk(c.dst, load_chunk(c.p));  // zeros <= 16 literals
  c.p += zeros;
  c.dst += zeros;
  c.bits <<= zeros;

  // When the literals ended the word there is no command: it becomes one of no bytes, as a
  // branch here would be mispredicted often.
  const std::uint8_t* const p = c.p;
  const std::size_t has = std::size_t{0} - std::size_t{c.bits != kRdcNoBits};
  const RdcCode& code = kRdcCodes[p[0]];
  const std::size_t v = p[1];
  const std::size_t count =
      (std::size_t{code.base} + ((v << 4) & code.v_mask) + std::uint8_t(p[2] & code.b_mask)) & has;
  // Commands 1x and 2x take 3 bytes, the others 2: worked out from the byte, not loaded with
  // the rest, to keep the step from one command to the next short.
  const std::size_t advance = (2 + std::size_t{static_cast<std::size_t>(p[0]) - 0x10 < 0x20}) & has;
  // A fill, or no command, counts as a back-reference of offset 0 and no bytes here, which is
  // always valid.
  const std::size_t back = static_cast<std::size_t>(std::ptrdiff_t{code.back}) & has;
  const std::size_t offset = ((p[0] & 0x0F) + (v << 4) + 3) & back;
  std::uint8_t* const dst = c.dst;
  const std::uint8_t* const next = p + advance;
  const auto fill = reinterpret_cast<std::uintptr_t>(kFillRows[p[code.fill_at]].data());
  if ((next > r.in_end) | (count > r.out_end - reinterpret_cast<std::uintptr_t>(dst)) |
      (offset > static_cast<std::size_t>(dst - r.out)) | ((count & back) > offset)) {
    return false;
  }
  // Back-references read the output so far, fills a row of kFillRows: a mask picks one.
  const auto src = reinterpret_cast<const std::uint8_t*>(
      fill + ((reinterpret_cast<std::uintptr_t>(dst - offset) - fill) & back));
  if (count <= kRdcShort) [[likely]] {
    move_short<kRdcShort>(dst, src);
  } else if (back != 0) {
    copy_chunks(dst, src, count);  // offset >= count > kRdcShort: chunks never overlap
  } else {
    fill_rdc_long(dst, src[0], count);  // a row of kFillRows holds the fill byte
  }
  c.p = next;
  c.dst = dst + count;
  c.bits <<= has & 1;
  return true;
}

// The common ends of a row after the fast steps, as the exact loop would take them: no control
// bits left and fewer than two input bytes (it ends), or a run of literals that the input cuts
// short (it takes the bytes there are and ends). Either gives the row when its length is reached
// then. True when the row is whole (its last literals written then: a run of literals is at most
// 16 bytes, so one chunk holds the bytes there are).
inline bool rdc_ends_whole(const RdcCursor& c, const RdcRow& r) {
  const auto input_left = static_cast<std::size_t>(r.in_end - c.p);
  if (c.bits == kRdcNoBits) return reinterpret_cast<std::uintptr_t>(c.dst) == r.out_end;
  if (static_cast<std::size_t>(__builtin_clz(c.bits)) > input_left &&
      input_left == r.out_end - reinterpret_cast<std::uintptr_t>(c.dst)) {
    store_chunk(c.dst, load_chunk(c.p));
    return true;
  }
  return false;
}

// The rest of an RDC expansion after the fast steps: every check in order, from where they
// stopped.
[[gnu::noinline]] Result<std::span<const std::uint8_t>> rdc_exact(RdcCursor c, RdcRow r) {
  std::uint8_t* const out = r.out;
  const std::uint8_t* const in = c.p;
  const auto in_len = static_cast<std::size_t>(r.in_end - c.p);
  const std::size_t row_len = r.out_end - reinterpret_cast<std::uintptr_t>(r.out);
  std::size_t ip = 0;
  // output so far, counted also past the row length
  auto length = static_cast<std::size_t>(c.dst - r.out);
  bool bad_back_reference = false;
  std::uint32_t control = 0;  // the unread control bits, left-aligned in 16 bits
  int bits_left = 0;
  if (c.bits != kRdcNoBits) {
    const int marker = __builtin_ctz(c.bits);
    bits_left = 31 - marker;
    control = (c.bits & ~(1u << marker)) >> 16;
  }
  auto fits = [&](std::size_t count) { return length <= row_len && count <= row_len - length; };

  for (;;) {
    if (bits_left == 0) {
      if (bad_back_reference) break;
      if (in_len - ip < 2) break;
      control = (std::uint32_t{in[ip]} << 8) | in[ip + 1];
      ip += 2;
      bits_left = 16;
    }
    // A run of 0 bits is a run of literals, consecutive input bytes; a 0 bit with no input left
    // ends decoding.
    const int zeros = std::min(std::countl_zero(static_cast<std::uint16_t>(control)), bits_left);
    if (zeros > 0) {
      const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(zeros), in_len - ip);
      if (take > 0 && fits(take)) copy_chunks(out + length, in + ip, take);
      length += take;
      ip += take;
      if (take < static_cast<std::size_t>(zeros)) break;
      control = (control << zeros) & 0xFFFF;
      bits_left -= zeros;
      continue;
    }
    control = (control << 1) & 0xFFFF;
    --bits_left;
    if (in_len - ip < 2) return std::unexpected(compression_error("RDC marker exceeds input"));
    const std::size_t u = in[ip];
    const std::size_t v = in[ip + 1];
    const std::size_t high = u >> 4;
    const std::size_t low = u & 0x0F;
    if (high <= 1) {  // fills
      std::size_t count = low + 3;
      std::uint8_t byte = static_cast<std::uint8_t>(v);
      if (high == 1) {
        if (in_len - ip < 3) {
          return std::unexpected(compression_error("RDC insert length exceeds input"));
        }
        count = low + v * 16 + 19;
        byte = in[ip + 2];
        ++ip;
      }
      ip += 2;
      if (fits(count)) fill_chunks(out + length, byte, count);
      length += count;
      continue;
    }
    const std::size_t offset = low + v * 16 + 3;
    std::size_t count = high;
    if (high == 2) {
      if (in_len - ip < 3) {
        return std::unexpected(compression_error("RDC copy length exceeds input"));
      }
      count = std::size_t{in[ip + 2]} + 16;
      ++ip;
    }
    ip += 2;
    if (count > offset || offset > length) {
      bad_back_reference = true;
    } else if (fits(count)) {
      copy_back(out + length, offset, count);
    }
    length += count;
  }
  if (bad_back_reference) return std::unexpected(compression_error("copy-backref invalid"));
  if (length != row_len) return std::unexpected(compression_error("RDC output length mismatch"));
  return std::span<const std::uint8_t>(out, row_len);
}

inline Result<std::span<const std::uint8_t>> rdc_finish(const RdcCursor& c, const RdcRow& r) {
  if (rdc_ends_whole(c, r)) [[likely]] {
    return std::span<const std::uint8_t>(r.out,
                                         r.out_end - reinterpret_cast<std::uintptr_t>(r.out));
  }
  return rdc_exact(c, r);
}

// An RDC row of in_len input bytes at w.in into w.out.
[[gnu::always_inline]] inline Result<std::span<const std::uint8_t>> expand_rdc(
    const Workspace& w, std::size_t in_len, std::uint32_t row_len) {
  const RdcRow r = rdc_row(w, in_len, row_len);
  RdcCursor c = rdc_start(w);
  while (rdc_fast_step(c, r)) {
  }
  return rdc_finish(c, r);
}

// A stored row of the Uncompressed scheme is itself when it is one row long.
Result<std::span<const std::uint8_t>> uncompressed(std::span<const std::uint8_t> input,
                                                   std::uint32_t row_len) {
  if (input.size() != row_len) {
    return std::unexpected(compression_error("uncompressed row length mismatch"));
  }
  return input;
}

ReaderError unknown_kind() {
  return ReaderError::unsupported("compressed row execution for unknown compression kind");
}

}  // namespace

Result<std::span<const std::uint8_t>> decompress_row(CompressionKind kind,
                                                     std::span<const std::uint8_t> input,
                                                     std::uint32_t row_len,
                                                     std::vector<std::uint8_t>& buffer,
                                                     std::size_t readable_after) {
  switch (kind) {
    case CompressionKind::Uncompressed:
      return uncompressed(input, row_len);
    case CompressionKind::Rle:
      return expand_rle(prepare(buffer, input, row_len, readable_after), input.size(), row_len);
    case CompressionKind::Rdc:
      return expand_rdc(prepare(buffer, input, row_len, readable_after), input.size(), row_len);
    case CompressionKind::Unknown:
      break;
  }
  return std::unexpected(unknown_kind());
}

Result<std::span<const std::uint8_t>> decompress_row_at(CompressionKind kind,
                                                        std::span<const std::uint8_t> input,
                                                        std::uint32_t row_len, std::uint8_t* out) {
  switch (kind) {
    case CompressionKind::Uncompressed:
      return uncompressed(input, row_len);
    case CompressionKind::Rle:
      return expand_rle({out, input.data()}, input.size(), row_len);
    case CompressionKind::Rdc:
      return expand_rdc({out, input.data()}, input.size(), row_len);
    case CompressionKind::Unknown:
      break;
  }
  return std::unexpected(unknown_kind());
}

bool expand_row_whole(CompressionKind kind, std::span<const std::uint8_t> input,
                      std::uint32_t row_len, std::uint8_t* out) {
  switch (kind) {
    case CompressionKind::Rle:
      return expand_rle({out, input.data()}, input.size(), row_len).has_value();
    case CompressionKind::Rdc:
      return expand_rdc({out, input.data()}, input.size(), row_len).has_value();
    case CompressionKind::Uncompressed:
    case CompressionKind::Unknown:
      break;
  }
  return false;
}

bool expand_rle_pair_whole(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                           std::uint8_t* out_a, std::uint8_t* out_b, std::uint32_t row_len) {
  RleCursor x{a.data(), a.data() + a.size(), out_a,
              reinterpret_cast<std::uintptr_t>(out_a) + row_len};
  RleCursor y{b.data(), b.data() + b.size(), out_b,
              reinterpret_cast<std::uintptr_t>(out_b) + row_len};
  rle_fast_steps(x, y);
  // A row the fast steps filled is whole, as rle_finish gives it.
  return (reinterpret_cast<std::uintptr_t>(x.dst) == x.out_end) &
         (reinterpret_cast<std::uintptr_t>(y.dst) == y.out_end);
}

std::pair<Result<std::span<const std::uint8_t>>, Result<std::span<const std::uint8_t>>>
decompress_row_pair(CompressionKind kind, const RowToExpand& a, const RowToExpand& b,
                    std::uint32_t row_len) {
  if (kind == CompressionKind::Rle) return expand_rle_pair(a, b, row_len);
  auto first = decompress_row(kind, a.input, row_len, *a.buffer, a.readable_after);
  return {std::move(first), decompress_row(kind, b.input, row_len, *b.buffer, b.readable_after)};
}

}  // namespace sas7bdat

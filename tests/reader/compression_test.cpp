#include "compression.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/sas_compress.h"

namespace {

using sas7bdat::CompressionKind;
using sas7bdat::decompress_row;
using sas7bdat::ReaderError;
using Bytes = std::vector<std::uint8_t>;

Bytes repeat(std::uint8_t byte, std::size_t count) { return Bytes(count, byte); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The row, or the error's display text.
std::string shown(const sas7bdat::Result<std::span<const std::uint8_t>>& row) {
  if (!row) return row.error().display();
  return std::string(row->begin(), row->end());
}

// Expands `input` where it lies, as a scan does with a row that has the rest of its page after
// it: the bytes after the input (here ones that read as commands of either scheme) may be read
// but never change the result.
sas7bdat::Result<std::span<const std::uint8_t>> expand_in_place(CompressionKind kind,
                                                                const Bytes& input,
                                                                std::uint32_t row_len,
                                                                std::vector<std::uint8_t>& buffer,
                                                                Bytes& page) {
  page = input;
  page.insert(page.end(), sas7bdat::kExpandReadsPast, 0xC4);
  return decompress_row(kind, std::span<const std::uint8_t>(page).first(input.size()), row_len,
                        buffer, sas7bdat::kExpandReadsPast);
}

// The shortcut for a pair of RLE rows read in place, into buffers of stale bytes with room for a
// row, in either order: whole exactly when both rows expand without error, and then each is the
// row it gives alone.
void expect_whole_pair_matches(const Bytes& page, std::size_t input_len, const Bytes& partner,
                               std::uint32_t row_len) {
  Bytes partner_page = partner;
  partner_page.insert(partner_page.end(), sas7bdat::kExpandReadsPast, 0xC4);
  const std::span<const std::uint8_t> rows[] = {
      std::span<const std::uint8_t>(page).first(input_len),
      std::span<const std::uint8_t>(partner_page).first(partner.size())};
  const std::size_t room = std::size_t{row_len} + sas7bdat::kExpandReadsPast;
  const std::size_t after = page.size() - input_len;
  EXPECT_TRUE(sas7bdat::expands_in_place(Bytes(room), after, row_len));
  EXPECT_FALSE(sas7bdat::expands_in_place(Bytes(room - 1), after, row_len));
  EXPECT_FALSE(sas7bdat::expands_in_place(Bytes(room), after - 1, row_len));
  for (const int first : {0, 1}) {
    const auto a = rows[first];
    const auto b = rows[1 - first];
    std::vector<std::uint8_t> alone_buffer;
    const auto a_alone = decompress_row(CompressionKind::Rle, a, row_len, alone_buffer);
    const std::string a_shown = shown(a_alone);
    const auto b_alone = decompress_row(CompressionKind::Rle, b, row_len, alone_buffer);
    Bytes out_a(room, 0x5A);
    Bytes out_b(room, 0xA5);
    const bool whole = sas7bdat::expand_rle_pair_whole(a, b, out_a.data(), out_b.data(), row_len);
    EXPECT_EQ(whole, a_alone.has_value() && b_alone.has_value()) << "first " << first;
    if (whole) {
      EXPECT_EQ(text(Bytes(out_a.begin(), out_a.begin() + row_len)), a_shown);
      EXPECT_EQ(text(Bytes(out_b.begin(), out_b.begin() + row_len)), shown(b_alone));
    }
  }
}

// The shortcut for one row read in place, at a place of stale bytes with room for a row and its
// slack: whole exactly when the row expands without error (never for a scheme other than RLE
// and RDC), and then the row it gives alone.
void expect_whole_row_matches(CompressionKind kind, const Bytes& page, std::size_t input_len,
                              std::uint32_t row_len,
                              const sas7bdat::Result<std::span<const std::uint8_t>>& alone) {
  Bytes out(std::size_t{row_len} + sas7bdat::kExpandReadsPast, 0x5A);
  const bool whole = sas7bdat::expand_row_whole(
      kind, std::span<const std::uint8_t>(page).first(input_len), row_len, out.data());
  EXPECT_EQ(whole, alone.has_value() && kind != CompressionKind::Uncompressed);
  if (whole) {
    EXPECT_EQ(text(Bytes(out.begin(), out.begin() + row_len)), shown(alone));
  }
}

// Expanded two at a time, each row gives what it gives alone, whichever of the two ends first
// or fails, in either place of the pair, read in place or copied.
void expect_pairs_match(CompressionKind kind, const Bytes& input, std::uint32_t row_len,
                        const std::string& alone) {
  const Bytes partners[] = {
      {},
      kind == CompressionKind::Rle ? sastest::rle_compress(Bytes(row_len, 0x20))
                                   : sastest::rdc_compress(Bytes(row_len, 0x20)),
      input,
  };
  Bytes page = input;
  page.insert(page.end(), sas7bdat::kExpandReadsPast, 0xC4);
  const sas7bdat::RowToExpand in_place{std::span<const std::uint8_t>(page).first(input.size()),
                                       sas7bdat::kExpandReadsPast, nullptr};
  for (const Bytes& partner : partners) {
    std::vector<std::uint8_t> first;
    std::vector<std::uint8_t> second;
    const std::string partner_alone = shown(decompress_row(kind, partner, row_len, first));
    sas7bdat::RowToExpand row = in_place;
    row.buffer = &first;
    const sas7bdat::RowToExpand other{partner, 0, &second};
    auto [a, b] = sas7bdat::decompress_row_pair(kind, row, other, row_len);
    EXPECT_EQ(shown(a), alone);
    EXPECT_EQ(shown(b), partner_alone);
    auto [c, d] = sas7bdat::decompress_row_pair(kind, other, row, row_len);
    EXPECT_EQ(shown(c), partner_alone);
    EXPECT_EQ(shown(d), alone);
    if (kind == CompressionKind::Rle) {
      expect_whole_pair_matches(page, input.size(), partner, row_len);
    }
  }
}

// The row, or the error's display text; the same whether the input is copied or read in place,
// alone or in a pair.
std::string expand(CompressionKind kind, const Bytes& input, std::uint32_t row_len) {
  std::vector<std::uint8_t> buffer;
  const std::string copied = shown(decompress_row(kind, input, row_len, buffer));
  Bytes page;
  const auto in_place = expand_in_place(kind, input, row_len, buffer, page);
  EXPECT_EQ(shown(in_place), copied);
  expect_whole_row_matches(kind, page, input.size(), row_len, in_place);
  expect_pairs_match(kind, input, row_len, copied);
  return copied;
}

struct Case {
  const char* name;
  CompressionKind kind;
  Bytes input;
  std::uint32_t row_len;
  std::string expected;  // the row bytes, or the display text of the error
};

TEST(DecompressRow, ExpandsAndRejectsStreamsByteForByte) {
  const auto rle = CompressionKind::Rle;
  const auto rdc = CompressionKind::Rdc;
  const Bytes abc = {0x41, 0x42, 0x43};
  const Bytes hundred = Bytes(100, 0x7A);
  const std::vector<Case> cases = {
      {"rle copy", rle, {0x81, 0x41, 0x42}, 2, "AB"},
      {"rle zero fill", rle, {0xF3}, 5, std::string(5, '\0')},
      {"rle byte fill", rle, {0xC2, 0x2A}, 5, std::string(5, '*')},
      {"rle skip then copy", rle, {0x30, 0x81, 0x41, 0x42}, 2, "AB"},
      {"rle input left over", rle, {0x81, 0x41, 0x42, 0xF0, 0x99}, 2, "AB"},
      {"rle short row",
       rle,
       {0x81, 0x41, 0x42},
       3,
       "compression error: RLE output length mismatch"},
      {"rle copy past row",
       rle,
       {0x81, 0x41, 0x42},
       1,
       "compression error: RLE copy exceeds output length"},
      {"rle copy past input",
       rle,
       {0x83, 0x41, 0x42},
       4,
       "compression error: RLE copy exceeds input length"},
      {"rle fill past row", rle, {0xF3}, 4, "compression error: RLE insert exceeds output length"},
      {"rle command 4 short",
       rle,
       {0x40, 0x05},
       100,
       "compression error: RLE command exceeds input length"},
      {"rle command 0 short",
       rle,
       {0x00},
       100,
       "compression error: RLE command exceeds input length"},
      {"rle command 12 short",
       rle,
       {0xC0},
       3,
       "compression error: RLE command exceeds input length"},
      {"rle empty input", rle, {}, 4, "compression error: RLE output length mismatch"},
      {"rle zero length row", rle, {0x83, 0x41}, 0, ""},
      {"rle zero length empty", rle, {}, 0, ""},
      {"rdc literals", rdc, concat({{0x00, 0x00}, abc}), 3, "ABC"},
      {"rdc short fill", rdc, {0x80, 0x00, 0x02, 0x41}, 5, "AAAAA"},
      {"rdc long fill", rdc, {0x80, 0x00, 0x11, 0x05, 0x7A}, 100, text(hundred)},
      {"rdc short back-reference", rdc, concat({{0x10, 0x00}, abc, {0x30, 0x00}}), 6, "ABCABC"},
      {"rdc long back-reference", rdc,
       concat({{0x00, 0x00}, Bytes(16, 0x61), {0x80, 0x00, 0x2D, 0x00, 0x00}}), 32,
       std::string(32, 'a')},
      {"rdc count above offset",
       rdc,
       {0x40, 0x00, 0x41, 0x40, 0x00},
       5,
       "compression error: copy-backref invalid"},
      {"rdc offset beyond output",
       rdc,
       {0x40, 0x00, 0x41, 0x31, 0x00},
       4,
       "compression error: copy-backref invalid"},
      {"rdc marker at end", rdc, {0xFF, 0xFF}, 1, "compression error: RDC marker exceeds input"},
      {"rdc marker one byte",
       rdc,
       {0x40, 0x00, 0x41, 0x05},
       1,
       "compression error: RDC marker exceeds input"},
      {"rdc insert short",
       rdc,
       {0x80, 0x00, 0x10, 0x00},
       19,
       "compression error: RDC insert length exceeds input"},
      {"rdc copy short", rdc, concat({{0x10, 0x00}, abc, {0x20, 0x00}}), 19,
       "compression error: RDC copy length exceeds input"},
      {"rdc odd byte after a full word", rdc, concat({{0x00, 0x00}, Bytes(16, 0x62), {0x77}}), 16,
       std::string(16, 'b')},
      {"rdc short row", rdc, concat({{0x00, 0x00}, abc}), 4,
       "compression error: RDC output length mismatch"},
      {"rdc long row", rdc, concat({{0x00, 0x00}, abc}), 2,
       "compression error: RDC output length mismatch"},
      {"rdc empty", rdc, {}, 0, ""},
      // The input ends inside a run of literals: the bytes there are end the row, or it fails.
      {"rdc literals cut short after a fill",
       rdc,
       {0x40, 0x00, 0x5A, 0x02, 0x41, 0x51},
       7,
       "ZAAAAAQ"},
      {"rdc literals cut short a byte before the row ends",
       rdc,
       {0x40, 0x00, 0x5A, 0x02, 0x41, 0x51},
       8,
       "compression error: RDC output length mismatch"},
      {"rdc literals cut short past the row",
       rdc,
       {0x40, 0x00, 0x5A, 0x02, 0x41, 0x51},
       6,
       "compression error: RDC output length mismatch"},
      {"rdc command bit after the last literals",
       rdc,
       {0x20, 0x00, 0x41, 0x42},
       2,
       "compression error: RDC marker exceeds input"},
      // A reading error later in the same block wins over a bad back-reference before it.
      {"rdc read error before run",
       rdc,
       {0x60, 0x00, 0x41, 0x40, 0x00, 0x10},
       9,
       "compression error: RDC marker exceeds input"},
      {"unknown kind", CompressionKind::Unknown, abc, 3,
       "unsupported: compressed row execution for unknown compression kind"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expand(c.kind, c.input, c.row_len), c.expected) << c.name;
  }
}

TEST(DecompressRow, RleCommandFormsCoverTheirCountRanges) {
  struct FormCase {
    std::uint8_t command;
    std::size_t count;
    std::uint8_t byte;
  };
  const std::vector<FormCase> fills = {
      {4, 18, 0x11}, {4, 4113, 0x11}, {5, 17, 0x40}, {5, 4112, 0x40}, {6, 300, 0x20}, {7, 17, 0x00},
      {12, 3, 0x99}, {12, 18, 0x99},  {13, 2, 0x40}, {14, 17, 0x20},  {15, 9, 0x00},
  };
  for (const auto& f : fills) {
    sastest::RleWriter w;
    w.fill(f.command, f.byte, f.count);
    EXPECT_EQ(expand(CompressionKind::Rle, w.bytes(), f.count), text(repeat(f.byte, f.count)))
        << "fill command " << int(f.command) << " count " << f.count;
  }
  const std::vector<std::pair<std::uint8_t, std::size_t>> copies = {
      {0, 64}, {0, 4159}, {1, 4160}, {1, 8255}, {2, 96},  {2, 111}, {8, 1},
      {8, 16}, {9, 17},   {9, 32},   {10, 33},  {10, 48}, {11, 49}, {11, 64},
  };
  std::mt19937_64 rng(7);
  for (const auto& [command, count] : copies) {
    Bytes payload(count);
    for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
    sastest::RleWriter w;
    w.copy(command, payload);
    EXPECT_EQ(expand(CompressionKind::Rle, w.bytes(), count), text(payload))
        << "copy command " << int(command) << " count " << count;
  }
}

// Streams built piece by piece, with the row they stand for, at the edges of the expansion's
// short moves: counts around 32 bytes (RDC) and 64 (RLE), fills around 128 (RLE) and 96 (RDC),
// back-references that overlap their own 32-byte window, literals that end a control word, and
// rows and inputs that end right after a command. Each stream is expanded, copied and in place,
// into a buffer that earlier, longer rows have filled with other bytes.
TEST(DecompressRow, ExpandsPiecesAtTheEdgesOfShortMoves) {
  struct Piece {
    enum Kind { Copy, Fill, Back, Skip } kind;
    std::uint8_t command = 0;  // RLE form; unused for RDC
    std::size_t count = 0;
    std::uint8_t byte = 0;   // fill byte, or first byte of a copy's rising bytes
    std::size_t offset = 0;  // RDC back-references
  };
  struct EdgeCase {
    const char* name;
    CompressionKind kind;
    std::vector<Piece> pieces;
    std::size_t trailing = 0;  // bytes of input after the row is full (RLE: ignored)
  };
  using P = Piece;
  const auto rle = CompressionKind::Rle;
  const auto rdc = CompressionKind::Rdc;
  const std::vector<EdgeCase> cases = {
      {"rle copies of 32 and 33 end the input", rle, {{P::Copy, 9, 32, 1}, {P::Copy, 10, 33, 100}}},
      {"rle fills of 32 and 33 then a long copy",
       rle,
       {{P::Fill, 6, 32, 0x20}, {P::Fill, 4, 33, 0x7E}, {P::Copy, 2, 111, 7}}},
      {"rle longest short copy then one byte",
       rle,
       {{P::Copy, 11, 64, 3}, {P::Copy, 8, 1, 9}, {P::Fill, 15, 17, 0}}},
      {"rle skips around a long copy at the end",
       rle,
       {{P::Skip}, {P::Fill, 13, 2, 0x40}, {P::Skip}, {P::Copy, 0, 300, 11}}},
      {"rle row full before the input ends", rle, {{P::Fill, 12, 5, 0x99}}, 4},
      {"rle copies of 64 and 65 between fills of 64 and 65",
       rle,
       {{P::Fill, 6, 64, 0x20}, {P::Copy, 11, 64, 1}, {P::Fill, 4, 65, 0x7E}, {P::Copy, 0, 65, 2}}},
      {"rle fills of 128 and 129 end the input",
       rle,
       {{P::Copy, 8, 1, 5}, {P::Fill, 7, 128, 0}, {P::Fill, 5, 129, 0x40}, {P::Fill, 4, 128, 9}}},
      {"rdc literals end words then commands",
       rdc,
       {{P::Copy, 0, 16, 1}, {P::Copy, 0, 15, 40}, {P::Fill, 0, 32, 0x20}, {P::Copy, 0, 1, 90}}},
      {"rdc overlapping short back-references",
       rdc,
       {{P::Copy, 0, 3, 1},
        {P::Back, 0, 3, 0, 3},
        {P::Back, 0, 5, 0, 6},
        {P::Back, 0, 11, 0, 11},
        {P::Back, 0, 15, 0, 16}}},
      {"rdc back-references of 32 and 33 at their offsets",
       rdc,
       {{P::Copy, 0, 33, 5},
        {P::Back, 0, 32, 0, 32},
        {P::Back, 0, 33, 0, 33},
        {P::Back, 0, 98, 0, 98}}},
      {"rdc fills of 32 and 33 end the input",
       rdc,
       {{P::Fill, 0, 18, 0x41}, {P::Fill, 0, 32, 0x00}, {P::Fill, 0, 33, 0x40}}},
      {"rdc fills of 96 and 97 end the input",
       rdc,
       {{P::Copy, 0, 2, 7},
        {P::Fill, 0, 96, 0x20},
        {P::Fill, 0, 97, 0x00},
        {P::Fill, 0, 96, 0x41}}},
      {"rdc fills of 95 and 200 between literals",
       rdc,
       {{P::Fill, 0, 95, 0x20}, {P::Copy, 0, 3, 1}, {P::Fill, 0, 200, 0x40}, {P::Copy, 0, 1, 9}}},
  };
  std::vector<std::uint8_t> buffer;
  for (std::uint32_t len : {9000u, 700u}) {  // leave stale bytes in the buffer
    Bytes stale(len, 0xEE);
    ASSERT_TRUE(decompress_row(CompressionKind::Rle, sastest::rle_compress(stale), len, buffer));
  }
  for (const auto& c : cases) {
    Bytes row;
    sastest::RleWriter rle_stream;
    sastest::RdcWriter rdc_stream;
    for (const Piece& piece : c.pieces) {
      const std::size_t at = row.size();
      switch (piece.kind) {
        case Piece::Copy:
          for (std::size_t i = 0; i < piece.count; ++i) {
            row.push_back(static_cast<std::uint8_t>(piece.byte + i));
          }
          if (c.kind == rle) {
            rle_stream.copy(piece.command, std::span(row).subspan(at));
          } else {
            for (std::size_t i = at; i < row.size(); ++i) rdc_stream.literal(row[i]);
          }
          break;
        case Piece::Fill:
          row.insert(row.end(), piece.count, piece.byte);
          if (c.kind == rle) {
            rle_stream.fill(piece.command, piece.byte, piece.count);
          } else {
            rdc_stream.fill(piece.byte, piece.count);
          }
          break;
        case Piece::Back:
          for (std::size_t i = 0; i < piece.count; ++i) row.push_back(row[at - piece.offset + i]);
          rdc_stream.back_reference(piece.offset, piece.count);
          break;
        case Piece::Skip:
          rle_stream.skip();
          break;
      }
    }
    Bytes input = c.kind == rle ? rle_stream.bytes() : rdc_stream.bytes();
    input.insert(input.end(), c.trailing, 0x8F);
    const auto row_len = static_cast<std::uint32_t>(row.size());
    auto out = decompress_row(c.kind, input, row_len, buffer);
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().display();
    EXPECT_EQ(text(Bytes(out->begin(), out->end())), text(row)) << c.name;
    Bytes page;
    EXPECT_EQ(shown(expand_in_place(c.kind, input, row_len, buffer, page)), text(row)) << c.name;
  }
}

// Rows shaped like real ones: runs of blanks, zeros, '@' and other bytes, random bytes, and
// repeats of earlier stretches, at lengths that reach the longest command forms.
Bytes random_row(std::mt19937_64& rng, std::size_t length) {
  Bytes row;
  row.reserve(length);
  std::uniform_int_distribution<int> piece(0, 5);
  while (row.size() < length) {
    const std::size_t left = length - row.size();
    const std::size_t n = std::min<std::size_t>(left, 1 + rng() % (rng() % 8 == 0 ? 9000 : 40));
    switch (piece(rng)) {
      case 0:
        row.insert(row.end(), n, 0x20);
        break;
      case 1:
        row.insert(row.end(), n, 0x00);
        break;
      case 2:
        row.insert(row.end(), n, 0x40);
        break;
      case 3:
        row.insert(row.end(), n, static_cast<std::uint8_t>(rng()));
        break;
      case 4:
        for (std::size_t i = 0; i < n; ++i) row.push_back(static_cast<std::uint8_t>(rng() % 7));
        break;
      default:
        if (row.size() > 8) {
          const std::size_t from = rng() % row.size();
          for (std::size_t i = 0; i < n; ++i) row.push_back(row[from + i % (row.size() - from)]);
        } else {
          row.insert(row.end(), n, 0x31);
        }
    }
  }
  return row;
}

TEST(DecompressRow, RoundTripsRandomRowsThroughEveryCommandForm) {
  std::mt19937_64 rng(20240601);
  sastest::RleFormCounts rle_forms;
  sastest::RdcFormCounts rdc_forms;
  std::vector<std::uint8_t> buffer;  // one buffer for all rows, as in a scan
  Bytes page;
  for (int i = 0; i < 600; ++i) {
    const std::size_t length = i % 50 == 0 ? 9000 + rng() % 8000 : rng() % 700;
    const Bytes row = random_row(rng, length);
    const auto row_len = static_cast<std::uint32_t>(row.size());
    const Bytes encoded[] = {
        sastest::rle_compress(row),
        sastest::rle_compress(row, rng(), &rle_forms),
        sastest::rdc_compress(row),
        sastest::rdc_compress(row, rng(), &rdc_forms),
    };
    for (int e = 0; e < 4; ++e) {
      const auto kind = e < 2 ? CompressionKind::Rle : CompressionKind::Rdc;
      auto out = decompress_row(kind, encoded[e], row_len, buffer);
      ASSERT_TRUE(out.has_value())
          << "row " << i << " encoding " << e << ": " << out.error().display();
      ASSERT_TRUE(std::equal(out->begin(), out->end(), row.begin(), row.end()))
          << "row " << i << " encoding " << e << " length " << row.size();
      if (i % 2 == 0) {
        out = expand_in_place(kind, encoded[e], row_len, buffer, page);
        ASSERT_TRUE(out.has_value() && std::equal(out->begin(), out->end(), row.begin(), row.end()))
            << "in place: row " << i << " encoding " << e;
      }
    }
    // The two encodings of each scheme take different commands to the same row: expanded
    // together, each still gives it.
    for (int e = 0; e < 4; e += 2) {
      const auto kind = e < 2 ? CompressionKind::Rle : CompressionKind::Rdc;
      std::vector<std::uint8_t> second;
      auto [a, b] = sas7bdat::decompress_row_pair(kind, {encoded[e], 0, &buffer},
                                                  {encoded[e + 1], 0, &second}, row_len);
      ASSERT_TRUE(a.has_value() && b.has_value()) << "pair: row " << i << " encoding " << e;
      EXPECT_TRUE(std::equal(a->begin(), a->end(), row.begin(), row.end()) &&
                  std::equal(b->begin(), b->end(), row.begin(), row.end()))
          << "pair: row " << i << " encoding " << e;
    }
  }
  for (std::size_t command = 0; command < 16; ++command) {
    EXPECT_GT(rle_forms.commands[command], 0u) << "RLE command " << command << " never written";
  }
  for (std::size_t form = 0; form < rdc_forms.forms.size(); ++form) {
    EXPECT_GT(rdc_forms.forms[form], 0u) << "RDC form " << form << " never written";
  }
}

TEST(DecompressRow, UncompressedPassesOneRowThroughAndRefusesAnyOtherLength) {
  const Bytes input = {1, 2, 3, 4, 5};
  std::vector<std::uint8_t> buffer = {9};
  auto out = decompress_row(CompressionKind::Uncompressed, input, 5, buffer);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->data(), input.data());
  EXPECT_EQ(out->size(), input.size());
  EXPECT_EQ(buffer, Bytes{9});
  for (std::uint32_t row_len : {3u, 6u}) {
    auto wrong = decompress_row(CompressionKind::Uncompressed, input, row_len, buffer);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().display(), "compression error: uncompressed row length mismatch");
  }
  // The shortcut for a whole row takes only RLE and RDC rows: any other is left to the full
  // path, even a row of the right length.
  Bytes page = input;
  page.insert(page.end(), sas7bdat::kExpandReadsPast, 0);
  Bytes room(5 + sas7bdat::kExpandReadsPast, 0x5A);
  for (const auto kind : {CompressionKind::Uncompressed, CompressionKind::Unknown}) {
    EXPECT_FALSE(sas7bdat::expand_row_whole(
        kind, std::span<const std::uint8_t>(page).first(input.size()), 5, room.data()));
  }
}

TEST(DecompressRow, HostileStreamsFailWithoutGrowingTheBuffer) {
  // 4000 long fills of 4114 bytes each would expand to 16 MB for a 10-byte row.
  sastest::RdcWriter w;
  for (int i = 0; i < 4000; ++i) w.fill(0x55, 4114);
  std::vector<std::uint8_t> buffer;
  auto out = decompress_row(CompressionKind::Rdc, w.bytes(), 10, buffer);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().display(), "compression error: RDC output length mismatch");
  // The buffer holds the row and a copy of the input, never the 16 MB.
  EXPECT_LE(buffer.size(), 10 + w.bytes().size() + 256);

  // Past the row, back-references are still checked against the output length so far.
  sastest::RdcWriter overflow;
  overflow.fill(0x55, 20).back_reference(4000, 3);
  out = decompress_row(CompressionKind::Rdc, overflow.bytes(), 10, buffer);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().display(), "compression error: copy-backref invalid");

  // Arbitrary bytes give a whole row or an error, never a crash or a short row.
  std::mt19937_64 rng(99);
  for (int i = 0; i < 20000; ++i) {
    Bytes input(rng() % 64);
    for (auto& b : input) b = static_cast<std::uint8_t>(rng());
    const auto row_len = static_cast<std::uint32_t>(rng() % 300);
    for (auto kind : {CompressionKind::Rle, CompressionKind::Rdc}) {
      auto row = decompress_row(kind, input, row_len, buffer);
      if (row) {
        EXPECT_EQ(row->size(), row_len);
      } else {
        EXPECT_EQ(row.error().kind(), ReaderError::Kind::Compression);
      }
    }
  }
}

}  // namespace

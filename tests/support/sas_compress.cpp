/*
 * Turns one row of bytes into an RLE or RDC command stream, either deterministically or by a
 * seeded random walk over the equivalent encodings. RleEncoder and RdcEncoder scan the row and
 * decide what each piece becomes. They hand every piece to RleWriter or RdcWriter, which check
 * that the count fits the chosen form, emit its bytes and tally the form. A null generator pointer
 * selects the fixed choices; a non-null one is drawn from at each decision, so a seed reproduces
 * its stream. The public functions run one encoder over a fresh writer and return its bytes.
 */
#include "support/sas_compress.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace sastest {
namespace {

// Reports the broken rule on standard error and aborts, so a form given a count it cannot carry
// ends the test program instead of yielding a wrong stream.
void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "sas_compress: %s\n", what);
    std::abort();
  }
}

// Uniform in [lo, hi].
std::size_t pick(std::mt19937_64& rng, std::size_t lo, std::size_t hi) {
  return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
}

// True with a probability of `percent` in 100: a draw from 0 to 99 falls below 30 about 30 times
// in 100.
bool chance(std::mt19937_64& rng, int percent) { return pick(rng, 0, 99) < std::size_t(percent); }

// Counts equal bytes from `at`, that byte included, so the result is at least 1; `at` must lie
// inside the row. For "AAAB" at 0 it is 3.
std::size_t run_length(std::span<const std::uint8_t> row, std::size_t at) {
  std::size_t r = 1;
  while (at + r < row.size() && row[at + r] == row[at]) ++r;
  return r;
}

bool is_special_fill(std::uint8_t byte) { return byte == 0x00 || byte == 0x20 || byte == 0x40; }

// Maps 0x40, 0x20 and 0x00 to 5, 6 and 7 in the long form and 13, 14 and 15 in the short one; any
// other byte gets the 0x00 commands, so callers check is_special_fill first.
std::uint8_t special_fill_command(std::uint8_t byte, bool long_form) {
  const std::uint8_t base = byte == 0x40 ? 5 : byte == 0x20 ? 6 : 7;
  return long_form ? base : static_cast<std::uint8_t>(base + 8);
}

// The RLE copy forms that can carry `count` bytes.
std::vector<std::uint8_t> rle_copy_forms(std::size_t count) {
  // Candidates go in push order, so back() is the last that fits: 20 bytes give only 9; 100 bytes
  // give 0 then the one-byte 2; 64 bytes give 11 then 0. Counts above 8255 give none, which
  // flush_literal prevents by splitting.
  std::vector<std::uint8_t> forms;
  if (count >= 1 && count <= 64) forms.push_back(static_cast<std::uint8_t>(8 + (count - 1) / 16));
  if (count >= 64 && count <= 4159) forms.push_back(0);
  if (count >= 96 && count <= 111) forms.push_back(2);
  if (count >= 4160 && count <= 8255) forms.push_back(1);
  return forms;
}

class RleEncoder {
 public:
  RleEncoder(std::span<const std::uint8_t> row, std::mt19937_64* rng) : row_(row), rng_(rng) {}

  // Walks the row run by run. Runs long enough become fills (declined 15 times in 100 when
  // seeded); other bytes gather in literal_ until a fill or the row end flushes them, so copies
  // stay as long as possible.
  void run(RleWriter& out) {
    std::size_t i = 0;
    while (i < row_.size()) {
      maybe_skip(out);
      const std::uint8_t byte = row_[i];
      const std::size_t run = run_length(row_, i);
      const std::size_t min_fill = is_special_fill(byte) ? 2 : 3;
      const bool as_fill = run >= min_fill && (rng_ == nullptr || !chance(*rng_, 15));
      if (!as_fill) {
        literal_.insert(literal_.end(), row_.begin() + i, row_.begin() + i + run);
        i += run;
        continue;
      }
      // Pending bytes go out before the fill so the decoded order matches the row.
      flush_literal(out);
      std::size_t left = run;
      // Splits runs longer than one form: 5000 'A' bytes become a 4113-byte fill and an 887-byte
      // fill when deterministic.
      while (left >= min_fill) {
        const std::size_t chunk = fill_chunk(out, byte, left);
        left -= chunk;
        maybe_skip(out);
      }
      // A remainder too short for a fill travels with the next copy.
      literal_.insert(literal_.end(), left, byte);
      i += run;
    }
    flush_literal(out);
  }

 private:
  // When seeded, about 3 times in 100 writes a skip with a random low nibble; deterministic
  // encoding never does.
  void maybe_skip(RleWriter& out) {
    if (rng_ != nullptr && chance(*rng_, 3))
      out.skip(static_cast<std::uint8_t>(pick(*rng_, 0, 15)));
  }

  // Writes one fill of at most `left` bytes and returns its count.
  std::size_t fill_chunk(RleWriter& out, std::uint8_t byte, std::size_t left) {
    struct Form {
      std::uint8_t command;
      std::size_t lo, hi;
    };
    // Special bytes may use their dedicated commands, which carry no data byte, besides the
    // general 12 and 4. Forms whose minimum exceeds `left` are dropped; the caller's min_fill
    // keeps at least one.
    std::vector<Form> forms;
    if (is_special_fill(byte)) {
      forms.push_back({special_fill_command(byte, false), 2, 17});
      forms.push_back({special_fill_command(byte, true), 17, 4112});
    }
    forms.push_back({12, 3, 18});
    forms.push_back({4, 18, 4113});
    std::erase_if(forms, [&](const Form& f) { return f.lo > left; });
    require(!forms.empty(), "no fill form for the run");
    if (rng_ == nullptr) {
      // The shortest command that takes the most bytes; a remainder of 1 or 2 bytes goes to a
      // copy.
      const Form& f = is_special_fill(byte) ? forms[left <= 17 ? 0 : 1] : forms.back();
      // For special bytes index 0 is the short special form up to 17 and index 1 the long one
      // above, as both precede the general forms; for other bytes back() is 4 from 18 on and 12
      // below. 4113 zero bytes take a 4112-byte command 7 and leave 1 for a copy.
      const std::size_t count = std::min(left, f.hi);
      out.fill(f.command, byte, count);
      return count;
    }
    // Seeded: any surviving form, with any count from its minimum up to the smaller of `left` and
    // its maximum.
    const Form& f = forms[pick(*rng_, 0, forms.size() - 1)];
    const std::size_t count = pick(*rng_, f.lo, std::min(left, f.hi));
    out.fill(f.command, byte, count);
    return count;
  }

  void flush_literal(RleWriter& out) {
    std::span<const std::uint8_t> rest(literal_);
    while (!rest.empty()) {
      // Copies hold at most 8255 bytes, the largest form; when seeded, half the pieces are cut at
      // random and any form fitting the count is chosen.
      std::size_t count = std::min<std::size_t>(rest.size(), 8255);
      if (rng_ != nullptr && chance(*rng_, 50)) count = pick(*rng_, 1, count);
      const auto forms = rle_copy_forms(count);
      const std::uint8_t form =
          rng_ == nullptr ? forms.back() : forms[pick(*rng_, 0, forms.size() - 1)];
      out.copy(form, rest.first(count));
      rest = rest.subspan(count);
      maybe_skip(out);
    }
    literal_.clear();
  }

  // A view of the caller's row, which must outlive the encoder.
  std::span<const std::uint8_t> row_;
  std::mt19937_64* rng_;
  std::vector<std::uint8_t> literal_;
};

// Greedy per position: a run of three or more equal bytes becomes a fill, else an earlier copy
// found through a table of last positions by three-byte hash becomes a back reference, else the
// byte is a literal.
class RdcEncoder {
 public:
  RdcEncoder(std::span<const std::uint8_t> row, std::mt19937_64* rng)
      : row_(row), rng_(rng), head_(1 << 12, kNone) {}

  void run(RdcWriter& out) {
    std::size_t i = 0;
    while (i < row_.size()) {
      const std::size_t run = run_length(row_, i);
      // Seeded encoding declines 10 fills in 100, so the same bytes also reach back references and
      // literals.
      if (run >= 3 && (rng_ == nullptr || !chance(*rng_, 10))) {
        // 4114 is the longest fill. Deterministic: a remainder of 1 or 2 could not be a fill, so
        // the chunk shrinks by 3; a run of 4115 becomes fills of 4111 and 4.
        std::size_t count = std::min<std::size_t>(run, 4114);
        if (rng_ != nullptr) {
          count = pick(*rng_, 3, count);
        } else if (run - count > 0 && run - count < 3) {
          count -= 3;  // leaves a remainder long enough for another fill
        }
        out.fill(row_[i], count);
        advance(i, count);
        continue;
      }
      // A hash collision can give fewer than 3 matching bytes, which falls through to a literal.
      const std::size_t match = match_at(i);
      if (match >= 3) {
        std::size_t count = match;
        if (rng_ != nullptr) count = pick(*rng_, 3, count);
        out.back_reference(i - candidate_, count);
        advance(i, count);
        continue;
      }
      out.literal(row_[i]);
      advance(i, 1);
    }
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // Mixes the three bytes from `at` into 12 bits, one slot of head_; callers ensure three bytes
  // remain.
  [[nodiscard]] std::size_t hash_at(std::size_t at) const {
    return ((std::size_t{row_[at]} << 8) ^ (std::size_t{row_[at + 1]} << 4) ^ row_[at + 2]) &
           ((1 << 12) - 1);
  }

  // Length of the earlier copy of the bytes at `at` (0 when there is none usable), with its
  // start in candidate_; the count never exceeds the offset.
  std::size_t match_at(std::size_t at) {
    // Checks only the latest position under the same hash. Distances outside 3 to 4098 are
    // rejected as back_reference would; the count stops at 271, at the distance, so source and
    // copy never overlap, and at the row end.
    if (at + 3 > row_.size()) return 0;
    const std::size_t j = head_[hash_at(at)];
    if (j == kNone || at - j < 3 || at - j > 4098) return 0;
    const std::size_t limit = std::min({std::size_t{271}, at - j, row_.size() - at});
    std::size_t m = 0;
    while (m < limit && row_[j + m] == row_[at + m]) ++m;
    candidate_ = j;
    return m;
  }

  // Records every passed position with three bytes after it, so each slot holds the latest
  // position with that hash.
  void advance(std::size_t& i, std::size_t count) {
    for (std::size_t end = i + count; i < end; ++i) {
      if (i + 3 <= row_.size()) head_[hash_at(i)] = i;
    }
  }

  std::span<const std::uint8_t> row_;
  std::mt19937_64* rng_;
  std::vector<std::size_t> head_;
  std::size_t candidate_ = 0;
};

}  // namespace

// put checks the count against the form and returns the stored value, count minus the form's
// minimum; the header goes first, then the bytes themselves.
RleWriter& RleWriter::copy(std::uint8_t command, std::span<const std::uint8_t> bytes) {
  const std::size_t count = bytes.size();
  auto put = [&](std::size_t lo, std::size_t hi) {
    require(count >= lo && count <= hi, "RLE copy count outside its form");
    return count - lo;
  };
  switch (command) {
    case 0:
    case 1: {
      // Two-byte header: command in the high nibble, the top 4 of the 12-bit value in the low
      // nibble, then its low byte. Command 0 with 100 bytes stores 36 as 0x00 0x24.
      const std::size_t v = command == 0 ? put(64, 4159) : put(4160, 8255);
      out_.push_back(static_cast<std::uint8_t>((command << 4) | (v >> 8)));
      out_.push_back(static_cast<std::uint8_t>(v & 0xFF));
      break;
    }
    case 2:
      out_.push_back(static_cast<std::uint8_t>(0x20 | put(96, 111)));
      break;
    case 8:
    case 9:
    case 10:
    case 11: {
      // Forms 8 to 11 each cover 16 counts from base: 20 bytes under command 9 give base 17 and
      // header 0x93.
      const std::size_t base = 1 + 16 * std::size_t(command - 8);
      out_.push_back(static_cast<std::uint8_t>((command << 4) | put(base, base + 15)));
      break;
    }
    default:
      require(false, "not an RLE copy command");
  }
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  // Tallies are indexed by the command nibble.
  ++counts_.commands[command];
  return *this;
}

RleWriter& RleWriter::fill(std::uint8_t command, std::uint8_t byte, std::size_t count) {
  auto value = [&](std::size_t lo, std::size_t hi) {
    require(count >= lo && count <= hi, "RLE fill count outside its form");
    return count - lo;
  };
  auto fixed_byte = [&](std::uint8_t expected) {
    require(byte == expected, "RLE fill form writes another byte");
  };
  switch (command) {
    case 4: {
      // Command 4 stores count minus 18 in 12 bits across two bytes, then the byte to repeat.
      const std::size_t v = value(18, 4113);
      out_.push_back(static_cast<std::uint8_t>(0x40 | (v >> 8)));
      out_.push_back(static_cast<std::uint8_t>(v & 0xFF));
      out_.push_back(byte);
      break;
    }
    case 5:
    case 6:
    case 7: {
      // These commands carry no data byte, so the requested byte must be the one they imply.
      fixed_byte(command == 5 ? 0x40 : command == 6 ? 0x20 : 0x00);
      const std::size_t v = value(17, 4112);
      out_.push_back(static_cast<std::uint8_t>((command << 4) | (v >> 8)));
      out_.push_back(static_cast<std::uint8_t>(v & 0xFF));
      break;
    }
    case 12:
      out_.push_back(static_cast<std::uint8_t>(0xC0 | value(3, 18)));
      out_.push_back(byte);
      break;
    case 13:
    case 14:
    case 15:
      fixed_byte(command == 13 ? 0x40 : command == 14 ? 0x20 : 0x00);
      // One byte: 10 zero bytes under command 15 give 0xF8.
      out_.push_back(static_cast<std::uint8_t>((command << 4) | value(2, 17)));
      break;
    default:
      require(false, "not an RLE fill command");
  }
  ++counts_.commands[command];
  return *this;
}

RleWriter& RleWriter::skip(std::uint8_t nibble) {
  require(nibble < 16, "RLE nibble above 15");
  out_.push_back(static_cast<std::uint8_t>(0x30 | nibble));
  ++counts_.commands[3];
  return *this;
}

// Appends bytes unchecked and uncounted, for streams no form produces.
RleWriter& RleWriter::raw(std::span<const std::uint8_t> bytes) {
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  return *this;
}

// Each operation takes one bit of the current 16-bit control word, most significant first; after
// 16 a zeroed word is reserved at the current end, ahead of the operations it describes.
// used_bits_ starts at 16 so the first call reserves one. The word is big-endian: a command as
// third operation sets bit 13, 0x20 in its first byte.
void RdcWriter::begin_operation(bool command) {
  if (used_bits_ == 16) {
    control_at_ = out_.size();
    out_.push_back(0);
    out_.push_back(0);
    used_bits_ = 0;
  }
  if (command) {
    const int bit = 15 - used_bits_;
    out_[control_at_ + (bit >= 8 ? 0 : 1)] |= static_cast<std::uint8_t>(1u << (bit % 8));
  }
  ++used_bits_;
}

RdcWriter& RdcWriter::literal(std::uint8_t byte) {
  begin_operation(false);
  out_.push_back(byte);
  ++counts_.forms[static_cast<std::size_t>(RdcForm::Literal)];
  return *this;
}

RdcWriter& RdcWriter::fill(std::uint8_t byte, std::size_t count) {
  require(count >= 3 && count <= 4114, "RDC fill count outside both forms");
  begin_operation(true);
  if (count <= 18) {
    out_.push_back(static_cast<std::uint8_t>(count - 3));
    out_.push_back(byte);
    ++counts_.forms[static_cast<std::size_t>(RdcForm::ShortFill)];
  } else {
    // Long form: count minus 19 in 12 bits, low nibble beside a high nibble of 1, then the upper 8
    // bits: 100 bytes store 81 as 0x11 0x05.
    const std::size_t v = count - 19;
    out_.push_back(static_cast<std::uint8_t>(0x10 | (v & 0x0F)));
    out_.push_back(static_cast<std::uint8_t>(v >> 4));
    out_.push_back(byte);
    ++counts_.forms[static_cast<std::size_t>(RdcForm::LongFill)];
  }
  return *this;
}

RdcWriter& RdcWriter::back_reference(std::size_t offset, std::size_t count) {
  require(offset >= 3 && offset <= 4098, "RDC offset outside 3..4098");
  require(count >= 3 && count <= 271, "RDC back-reference count outside both forms");
  const std::size_t o = offset - 3;
  begin_operation(true);
  // The short form keeps the count, 3 to 15, in the high nibble, apart from fills (0 and 1) and
  // the long form (2), which stores count minus 16 in a third byte.
  if (count <= 15) {
    out_.push_back(static_cast<std::uint8_t>((count << 4) | (o & 0x0F)));
    out_.push_back(static_cast<std::uint8_t>(o >> 4));
    ++counts_.forms[static_cast<std::size_t>(RdcForm::ShortBackReference)];
  } else {
    out_.push_back(static_cast<std::uint8_t>(0x20 | (o & 0x0F)));
    out_.push_back(static_cast<std::uint8_t>(o >> 4));
    out_.push_back(static_cast<std::uint8_t>(count - 16));
    ++counts_.forms[static_cast<std::size_t>(RdcForm::LongBackReference)];
  }
  return *this;
}

std::vector<std::uint8_t> rle_compress(std::span<const std::uint8_t> row) {
  RleWriter out;
  RleEncoder(row, nullptr).run(out);
  return out.bytes();
}

std::vector<std::uint8_t> rle_compress(std::span<const std::uint8_t> row, std::uint64_t seed,
                                       RleFormCounts* counts) {
  // Tallies are added, so one struct can gather the forms used across many rows.
  std::mt19937_64 rng(seed);
  RleWriter out;
  RleEncoder(row, &rng).run(out);
  if (counts != nullptr) {
    for (std::size_t i = 0; i < 16; ++i) counts->commands[i] += out.counts().commands[i];
  }
  return out.bytes();
}

std::vector<std::uint8_t> rdc_compress(std::span<const std::uint8_t> row) {
  RdcWriter out;
  RdcEncoder(row, nullptr).run(out);
  return out.bytes();
}

std::vector<std::uint8_t> rdc_compress(std::span<const std::uint8_t> row, std::uint64_t seed,
                                       RdcFormCounts* counts) {
  std::mt19937_64 rng(seed);
  RdcWriter out;
  RdcEncoder(row, &rng).run(out);
  if (counts != nullptr) {
    for (std::size_t i = 0; i < counts->forms.size(); ++i)
      counts->forms[i] += out.counts().forms[i];
  }
  return out.bytes();
}

}  // namespace sastest

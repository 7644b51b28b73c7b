#include "encoding.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstring>

#include "encoding_tables.h"
#include "utf8.h"

namespace sas7bdat {
namespace {

using detail::DecoderKind;

const EncodingEntry* utf8_entry() { return &detail::kEncodings[detail::kUtf8Encoding]; }

// ---------------------------------------------------------------------------------------------
// Output. Every decoder writes into a buffer sized for the worst case: no input byte yields more
// than three bytes of UTF-8 (a four-byte character needs at least two input bytes, a U+FFFD
// stands for at least one), so 3 * n bytes always suffice.

constexpr std::size_t kMaxOutputPerByte = 3;
// Bytes past that bound that a decoder may write but never keeps (a whole-word store).
constexpr std::size_t kOutputSlack = 1;

inline char* put(char* o, std::uint32_t cp) {
  if (cp < 0x80) {
    *o++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *o++ = static_cast<char>(0xC0 | (cp >> 6));
    *o++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *o++ = static_cast<char>(0xE0 | (cp >> 12));
    *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *o++ = static_cast<char>(0xF0 | (cp >> 18));
    *o++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return o;
}

inline char* put_replacement(char* o, bool& replaced) {
  replaced = true;
  o[0] = static_cast<char>(0xEF);
  o[1] = static_cast<char>(0xBF);
  o[2] = static_cast<char>(0xBD);
  return o + 3;
}

// Copies the run of ASCII bytes that starts at i to o, a word at a time while whole words are
// ASCII; returns the input position after the run.
inline std::size_t copy_ascii(const std::uint8_t* p, std::size_t i, std::size_t n, char*& o) {
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if ((w & 0x8080808080808080ULL) != 0) break;
    std::memcpy(o, &w, 8);
    o += 8;
    i += 8;
  }
  while (i < n && p[i] < 0x80) *o++ = static_cast<char>(p[i++]);
  return i;
}

inline bool in(std::uint8_t b, std::uint8_t lo, std::uint8_t hi) { return b >= lo && b <= hi; }

// Index lookup; 0 when the pointer is past the index or the index has no entry there.
inline std::uint32_t index_at(const std::uint32_t* index, std::size_t size, std::size_t pointer) {
  return pointer < size ? index[pointer] : 0;
}

// ---------------------------------------------------------------------------------------------
// Decoders: each follows the WHATWG decoder of its encoding over the whole input followed by
// end-of-stream. "Prepending" a byte to the input is done by not advancing past it.

char* decode_single_byte(const std::uint8_t* p, std::size_t n, const std::uint32_t* utf8, char* o,
                         bool& replaced, bool& latin1_lead) {
  // Every byte goes through the table, whose entry holds its UTF-8 form, length and unmapped
  // mark: the entry is stored whole (four bytes, the output has one byte of slack past the three
  // a byte may need) and the output advances by the length, with no branch per byte. Each
  // word is also tested for a byte 0xC2 or 0xC3.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::uint32_t marks = 0;
  bool lead = false;
  auto one = [&](std::uint8_t b) {
    const std::uint32_t v = utf8[b];
    marks |= v;
    std::memcpy(o, &v, 4);
    o += (v >> 24) & 7;
  };
  // Words of ASCII are copied whole in long texts only: in short ones, where words of ASCII
  // and words of other bytes alternate unpredictably, the test costs more than it saves.
  constexpr std::size_t kWordCopyFrom = 64;
  const bool copy_ascii_words = n >= kWordCopyFrom;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (copy_ascii_words && (w & kHigh) == 0) {
      std::memcpy(o, &w, 8);
      o += 8;
      continue;
    }
    // A byte of x is zero exactly where w holds 0xC2 or 0xC3; the test for a zero byte is exact.
    const std::uint64_t x = (w ^ (0xC2 * kOnes)) & (0xFE * kOnes);
    lead |= ((x - kOnes) & ~x & kHigh) != 0;
    for (std::size_t k = 0; k < 8; ++k) one(p[i + k]);
  }
  for (; i < n; ++i) {
    lead |= (p[i] & 0xFE) == 0xC2;
    one(p[i]);
  }
  replaced |= (marks >> 31) != 0;
  latin1_lead = lead;
  return o;
}

// The gb18030 ranges code point of a four-byte pointer, or 0 when there is none.
std::uint32_t gb18030_ranges_code_point(std::uint32_t pointer) {
  if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return 0;
  if (pointer == 7457) return 0xE7C7;
  const auto* first = detail::kGb18030Ranges;
  const auto* last = first + detail::kGb18030RangesSize;
  const auto* it = std::upper_bound(
      first, last, pointer, [](std::uint32_t v, const std::uint32_t(&r)[2]) { return v < r[0]; });
  // The first range starts at pointer 0, so `it` is never the first entry.
  --it;
  return (*it)[1] + (pointer - (*it)[0]);
}

char* decode_gb18030(const std::uint8_t* p, std::size_t n, char* o, bool& replaced) {
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = p[i];
    if (b < 0x80) {
      i = copy_ascii(p, i, n, o);
      continue;
    }
    if (b == 0x80) {
      o = put(o, 0x20AC);
      ++i;
      continue;
    }
    if (b == 0xFF || i + 1 >= n) {  // not a lead byte, or a lead byte at the end
      o = put_replacement(o, replaced);
      ++i;
      continue;
    }
    const std::uint8_t b2 = p[i + 1];
    if (in(b2, 0x30, 0x39)) {  // four-byte form
      if (i + 2 >= n) {
        o = put_replacement(o, replaced);
        i = n;
        continue;
      }
      const std::uint8_t b3 = p[i + 2];
      if (!in(b3, 0x81, 0xFE)) {  // the second and third bytes are read again
        o = put_replacement(o, replaced);
        ++i;
        continue;
      }
      if (i + 3 >= n) {
        o = put_replacement(o, replaced);
        i = n;
        continue;
      }
      const std::uint8_t b4 = p[i + 3];
      if (!in(b4, 0x30, 0x39)) {  // the second to fourth bytes are read again
        o = put_replacement(o, replaced);
        ++i;
        continue;
      }
      const std::uint32_t pointer =
          (b - 0x81u) * 12600u + (b2 - 0x30u) * 1260u + (b3 - 0x81u) * 10u + (b4 - 0x30u);
      const std::uint32_t cp = gb18030_ranges_code_point(pointer);
      o = cp != 0 ? put(o, cp) : put_replacement(o, replaced);
      i += 4;
      continue;
    }
    std::uint32_t cp = 0;
    if (in(b2, 0x40, 0x7E) || in(b2, 0x80, 0xFE)) {
      const std::size_t offset = b2 < 0x7F ? 0x40 : 0x41;
      cp = index_at(detail::kIndexGb18030, detail::kIndexGb18030Size,
                    (b - 0x81u) * 190u + (b2 - offset));
    }
    if (cp != 0) {
      o = put(o, cp);
      i += 2;
    } else {
      o = put_replacement(o, replaced);
      i += b2 < 0x80 ? 1 : 2;  // an ASCII trail byte is read again
    }
  }
  return o;
}

char* decode_big5(const std::uint8_t* p, std::size_t n, char* o, bool& replaced) {
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = p[i];
    if (b < 0x80) {
      i = copy_ascii(p, i, n, o);
      continue;
    }
    if (!in(b, 0x81, 0xFE) || i + 1 >= n) {
      o = put_replacement(o, replaced);
      ++i;
      continue;
    }
    const std::uint8_t b2 = p[i + 1];
    std::uint32_t cp = 0;
    if (in(b2, 0x40, 0x7E) || in(b2, 0xA1, 0xFE)) {
      const std::size_t offset = b2 < 0x7F ? 0x40 : 0x62;
      const std::size_t pointer = (b - 0x81u) * 157u + (b2 - offset);
      // Four pointers stand for a letter followed by a combining mark.
      std::uint32_t pair = 0;
      switch (pointer) {
        case 1133:
          pair = 0x0304;
          cp = 0x00CA;
          break;
        case 1135:
          pair = 0x030C;
          cp = 0x00CA;
          break;
        case 1164:
          pair = 0x0304;
          cp = 0x00EA;
          break;
        case 1166:
          pair = 0x030C;
          cp = 0x00EA;
          break;
        default:
          cp = index_at(detail::kIndexBig5, detail::kIndexBig5Size, pointer);
      }
      if (pair != 0) {
        o = put(put(o, cp), pair);
        i += 2;
        continue;
      }
    }
    if (cp != 0) {
      o = put(o, cp);
      i += 2;
    } else {
      o = put_replacement(o, replaced);
      i += b2 < 0x80 ? 1 : 2;
    }
  }
  return o;
}

char* decode_euc_jp(const std::uint8_t* p, std::size_t n, char* o, bool& replaced) {
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = p[i];
    if (b < 0x80) {
      i = copy_ascii(p, i, n, o);
      continue;
    }
    if (!(b == 0x8E || b == 0x8F || in(b, 0xA1, 0xFE)) || i + 1 >= n) {
      o = put_replacement(o, replaced);
      ++i;
      continue;
    }
    const std::uint8_t b2 = p[i + 1];
    if (b == 0x8E && in(b2, 0xA1, 0xDF)) {  // half-width katakana
      o = put(o, 0xFF61 - 0xA1 + b2);
      i += 2;
      continue;
    }
    if (b == 0x8F && in(b2, 0xA1, 0xFE)) {  // JIS X 0212, three bytes
      if (i + 2 >= n) {
        o = put_replacement(o, replaced);
        i = n;
        continue;
      }
      const std::uint8_t b3 = p[i + 2];
      std::uint32_t cp = 0;
      if (in(b3, 0xA1, 0xFE)) {
        cp = index_at(detail::kIndexJis0212, detail::kIndexJis0212Size,
                      (b2 - 0xA1u) * 94u + (b3 - 0xA1u));
      }
      if (cp != 0) {
        o = put(o, cp);
        i += 3;
      } else {
        o = put_replacement(o, replaced);
        i += b3 < 0x80 ? 2 : 3;
      }
      continue;
    }
    std::uint32_t cp = 0;
    if (in(b, 0xA1, 0xFE) && in(b2, 0xA1, 0xFE)) {
      cp = index_at(detail::kIndexJis0208, detail::kIndexJis0208Size,
                    (b - 0xA1u) * 94u + (b2 - 0xA1u));
    }
    if (cp != 0) {
      o = put(o, cp);
      i += 2;
    } else {
      o = put_replacement(o, replaced);
      i += b2 < 0x80 ? 1 : 2;
    }
  }
  return o;
}

char* decode_shift_jis(const std::uint8_t* p, std::size_t n, char* o, bool& replaced) {
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = p[i];
    if (b < 0x80) {
      i = copy_ascii(p, i, n, o);
      continue;
    }
    if (b == 0x80) {
      o = put(o, 0x80);
      ++i;
      continue;
    }
    if (in(b, 0xA1, 0xDF)) {  // half-width katakana
      o = put(o, 0xFF61 - 0xA1 + b);
      ++i;
      continue;
    }
    if (!(in(b, 0x81, 0x9F) || in(b, 0xE0, 0xFC)) || i + 1 >= n) {
      o = put_replacement(o, replaced);
      ++i;
      continue;
    }
    const std::uint8_t b2 = p[i + 1];
    std::uint32_t cp = 0;
    if (in(b2, 0x40, 0x7E) || in(b2, 0x80, 0xFC)) {
      const std::size_t offset = b2 < 0x7F ? 0x40 : 0x41;
      const std::size_t lead_offset = b < 0xA0 ? 0x81 : 0xC1;
      const std::size_t pointer = (b - lead_offset) * 188u + b2 - offset;
      if (pointer >= 8836 && pointer <= 10715) {  // the user-defined area maps to private use
        cp = static_cast<std::uint32_t>(0xE000 - 8836 + pointer);
      } else {
        cp = index_at(detail::kIndexJis0208, detail::kIndexJis0208Size, pointer);
      }
    }
    if (cp != 0) {
      o = put(o, cp);
      i += 2;
    } else {
      o = put_replacement(o, replaced);
      i += b2 < 0x80 ? 1 : 2;
    }
  }
  return o;
}

char* decode_euc_kr(const std::uint8_t* p, std::size_t n, char* o, bool& replaced) {
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = p[i];
    if (b < 0x80) {
      i = copy_ascii(p, i, n, o);
      continue;
    }
    if (!in(b, 0x81, 0xFE) || i + 1 >= n) {
      o = put_replacement(o, replaced);
      ++i;
      continue;
    }
    const std::uint8_t b2 = p[i + 1];
    std::uint32_t cp = 0;
    if (in(b2, 0x41, 0xFE)) {
      cp =
          index_at(detail::kIndexEucKr, detail::kIndexEucKrSize, (b - 0x81u) * 190u + (b2 - 0x41u));
    }
    if (cp != 0) {
      o = put(o, cp);
      i += 2;
    } else {
      o = put_replacement(o, replaced);
      i += b2 < 0x80 ? 1 : 2;
    }
  }
  return o;
}

char* decode_iso_2022_jp(const std::uint8_t* p, std::size_t n, char* o, bool& replaced) {
  enum class State : std::uint8_t { Ascii, Roman, Katakana, LeadByte, TrailByte, EscStart, Esc };
  State state = State::Ascii;
  State output_state = State::Ascii;
  std::uint8_t lead = 0;
  bool output_flag = false;  // set right after an escape sequence
  std::size_t i = 0;
  for (;;) {
    const bool end = i >= n;
    const std::uint8_t b = end ? 0 : p[i];
    switch (state) {
      case State::Ascii:
      case State::Roman:
        if (end) return o;
        if (b == 0x1B) {
          state = State::EscStart;
        } else {
          output_flag = false;
          if (b >= 0x80 || b == 0x0E || b == 0x0F) {
            o = put_replacement(o, replaced);
          } else if (state == State::Roman && b == 0x5C) {
            o = put(o, 0x00A5);
          } else if (state == State::Roman && b == 0x7E) {
            o = put(o, 0x203E);
          } else {
            *o++ = static_cast<char>(b);
          }
        }
        ++i;
        break;
      case State::Katakana:
        if (end) return o;
        if (b == 0x1B) {
          state = State::EscStart;
        } else {
          output_flag = false;
          o = in(b, 0x21, 0x5F) ? put(o, 0xFF61 - 0x21 + b) : put_replacement(o, replaced);
        }
        ++i;
        break;
      case State::LeadByte:
        if (end) return o;
        if (b == 0x1B) {
          state = State::EscStart;
        } else if (in(b, 0x21, 0x7E)) {
          output_flag = false;
          lead = b;
          state = State::TrailByte;
        } else {
          output_flag = false;
          o = put_replacement(o, replaced);
        }
        ++i;
        break;
      case State::TrailByte:
        state = State::LeadByte;
        o = [&] {
          if (end || b == 0x1B || !in(b, 0x21, 0x7E)) return put_replacement(o, replaced);
          const std::uint32_t cp = index_at(detail::kIndexJis0208, detail::kIndexJis0208Size,
                                            (lead - 0x21u) * 94u + (b - 0x21u));
          return cp != 0 ? put(o, cp) : put_replacement(o, replaced);
        }();
        if (!end) {
          if (b == 0x1B) state = State::EscStart;
          ++i;
        }
        break;
      case State::EscStart:
        if (!end && (b == 0x24 || b == 0x28)) {
          lead = b;
          state = State::Esc;
          ++i;
          break;
        }
        // The byte is read again in the state before the escape.
        output_flag = false;
        state = output_state;
        o = put_replacement(o, replaced);
        break;
      case State::Esc: {
        const std::uint8_t escape_lead = lead;
        lead = 0;
        bool matched = true;
        if (!end && escape_lead == 0x28 && b == 0x42) {
          state = State::Ascii;
        } else if (!end && escape_lead == 0x28 && b == 0x4A) {
          state = State::Roman;
        } else if (!end && escape_lead == 0x28 && b == 0x49) {
          state = State::Katakana;
        } else if (!end && escape_lead == 0x24 && (b == 0x40 || b == 0x42)) {
          state = State::LeadByte;
        } else {
          matched = false;
        }
        if (matched) {
          output_state = state;
          // Two escape sequences in a row hide nothing between them: that is an error.
          if (output_flag) o = put_replacement(o, replaced);
          output_flag = true;
          ++i;
          break;
        }
        // The escape's second byte (and this byte) are read again in the earlier state.
        --i;
        output_flag = false;
        state = output_state;
        o = put_replacement(o, replaced);
        break;
      }
    }
  }
}

char* decode_utf16(const std::uint8_t* p, std::size_t n, bool big_endian, char* o, bool& replaced) {
  std::size_t i = 0;
  std::uint32_t lead_surrogate = 0;
  while (i + 1 < n) {
    const std::uint32_t unit =
        big_endian ? (std::uint32_t{p[i]} << 8) | p[i + 1] : (std::uint32_t{p[i + 1]} << 8) | p[i];
    if (lead_surrogate != 0) {
      const std::uint32_t lead = lead_surrogate;
      lead_surrogate = 0;
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        o = put(o, 0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
        i += 2;
      } else {
        o = put_replacement(o, replaced);  // the unit is read again on its own
      }
      continue;
    }
    i += 2;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead_surrogate = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      o = put_replacement(o, replaced);
    } else {
      o = put(o, unit);
    }
  }
  // An odd final byte and an unpaired lead surrogate at the end make one error together.
  if (lead_surrogate != 0 || i < n) o = put_replacement(o, replaced);
  return o;
}

char* decode_into(const EncodingEntry& e, const std::uint8_t* p, std::size_t n, char* o,
                  bool& replaced, bool& latin1_lead) {
  switch (e.kind) {
    case DecoderKind::Utf8:
      break;  // handled by the caller
    case DecoderKind::SingleByte:
      return decode_single_byte(p, n, e.utf8, o, replaced, latin1_lead);
    case DecoderKind::Gb18030:
      return decode_gb18030(p, n, o, replaced);
    case DecoderKind::Big5:
      return decode_big5(p, n, o, replaced);
    case DecoderKind::EucJp:
      return decode_euc_jp(p, n, o, replaced);
    case DecoderKind::Iso2022Jp:
      return decode_iso_2022_jp(p, n, o, replaced);
    case DecoderKind::ShiftJis:
      return decode_shift_jis(p, n, o, replaced);
    case DecoderKind::EucKr:
      return decode_euc_kr(p, n, o, replaced);
    case DecoderKind::Replacement:
      return put_replacement(o, replaced);  // non-empty input is one error, then nothing
    case DecoderKind::Utf16Be:
      return decode_utf16(p, n, true, o, replaced);
    case DecoderKind::Utf16Le:
      return decode_utf16(p, n, false, o, replaced);
  }
  assert(false && "unknown decoder kind");
  return o;
}

// ---------------------------------------------------------------------------------------------
// Label lookup.

inline bool is_ascii_white_space(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Character set names of data-set headers that are no labels, and the labels they stand for.
struct MacAlias {
  std::string_view name;
  std::string_view label;
};
constexpr MacAlias kMacAliases[] = {
    {"macroman", "macintosh"},
    {"macgreek", "x-mac-greek"},
    {"macthai", "x-mac-thai"},
    {"macarabic", "x-mac-arabic"},
    {"machebrew", "x-mac-hebrew"},
    {"macturkish", "x-mac-turkish"},
    {"macukraine", "x-mac-ukrainian"},
    {"maciceland", "x-mac-icelandic"},
    {"macromania", "x-mac-romanian"},
    {"maccroatian", "x-mac-croatian"},
    {"maccyrillic", "x-mac-cyrillic"},
    // Far East code pages that data-set headers name by their vendor names, which are no labels
    // of the Standard although its encodings decode exactly these code pages. Without them the
    // texts of such files would be read as UTF-8 and come out as replacement characters.
    {"cp932", "shift_jis"},
    {"cp949", "euc-kr"},
    {"cp950", "big5"},
    {"big-5", "big5"},
    {"windows-936", "gbk"},
    // The Thai code page: windows-874 is its superset, and decodes every byte it defines alike.
    {"cp874", "windows-874"},
};

}  // namespace

TextDecoder::TextDecoder() : entry_(utf8_entry()) {}

std::string_view TextDecoder::name() const { return entry_->name; }

bool TextDecoder::is_utf8() const { return entry_->kind == DecoderKind::Utf8; }

bool TextDecoder::is_single_byte() const { return entry_->kind == DecoderKind::SingleByte; }

bool TextDecoder::is_ascii_compatible() const { return entry_->ascii_compatible; }

bool TextDecoder::lends_ascii_cells() const {
  return entry_->ascii_compatible || entry_->kind == DecoderKind::Replacement;
}

const std::uint32_t* TextDecoder::single_byte_table() const { return entry_->code_points; }

bool TextDecoder::is_passthrough(std::span<const std::uint8_t> bytes) const {
  if (entry_->kind == DecoderKind::Utf8) return is_valid_utf8(bytes);
  return entry_->ascii_compatible && is_ascii(bytes);
}

bool TextDecoder::decode_append(std::span<const std::uint8_t> bytes, std::string& out) const {
  bool latin1_lead = false;
  return decode_append(bytes, out, latin1_lead);
}

bool TextDecoder::decode_append(std::span<const std::uint8_t> bytes, std::string& out,
                                bool& latin1_lead) const {
  latin1_lead = false;
  const std::size_t n = bytes.size();
  if (n == 0) return false;
  if (entry_->kind == DecoderKind::Utf8) return append_utf8_lossy(bytes, out);
  bool replaced = false;
  const std::size_t old = out.size();
  assert(n < (out.max_size() - old) / kMaxOutputPerByte && "text too long to decode");
  // One byte past the bound: decoders may store a whole word where fewer bytes are kept.
  out.resize_and_overwrite(old + kMaxOutputPerByte * n + kOutputSlack,
                           [&](char* buf, [[maybe_unused]] std::size_t size) {
                             const char* end = decode_into(*entry_, bytes.data(), n, buf + old,
                                                           replaced, latin1_lead);
                             assert(static_cast<std::size_t>(end - buf) + kOutputSlack <= size &&
                                    "decoder overran its output bound");
                             return static_cast<std::size_t>(end - buf);
                           });
  return replaced;
}

namespace {

// 1 at 0xC2 and 0xC3, the bytes whose characters a repair of mojibake looks for.
constexpr auto kLatin1Lead = [] {
  std::array<std::uint8_t, 256> t{};
  t[0xC2] = t[0xC3] = 1;
  return t;
}();

// The masked decoding of p[from - p .. n), whose bytes >= 0x80 are the set bits of `high`, at
// out: runs of ASCII between them are copied 16 bytes at a time (past the run's end as well: the
// input may be read and the output written that far), each byte >= 0x80 is stored whole from
// the table as decode_single_byte stores it. Adds the table marks and lead bytes it meets.
inline char* masked_steps(const std::uint32_t* utf8, const std::uint8_t* p,
                          const std::uint8_t* from, std::size_t n, std::uint64_t high, char* out,
                          std::uint32_t& marks, std::uint32_t& lead) {
  auto copy_run = [&](const std::uint8_t* run, const std::uint8_t* to) {
    const auto length = static_cast<std::size_t>(to - run);
    std::memcpy(out, run, 16);
    for (std::size_t j = 16; j < length; j += 16) std::memcpy(out + j, run + j, 16);
    out += length;
  };
  while (high != 0) {
    const std::uint8_t* at = p + static_cast<std::uint32_t>(std::countr_zero(high));
    high &= high - 1;
    copy_run(from, at);
    const std::uint8_t b = *at;
    lead |= kLatin1Lead[b];
    const std::uint32_t v = utf8[b];
    marks |= v;
    std::memcpy(out, &v, 4);
    out += (v >> 24) & 7;
    from = at + 1;
  }
  copy_run(from, p + n);
  return out;
}

#if defined(SASGAUGE_LATIN1_KERNEL)
using detail::kWiden;
using detail::latin1_halves;
using detail::Latin1Halves;
using detail::widen_latin1_half;

// The masked decoding of p[i..n) after the Latin-1 kernel widened p[0..i) to out (meeting the
// lead bytes `lead`), for a piece the kernel leaves to the portable steps; kept out of the
// kernel's steps, which need fewer registers without it.
[[gnu::noinline, gnu::cold]] TextDecoder::MaskedDecode latin1_rest(const std::uint32_t* utf8,
                                                                   const std::uint8_t* p,
                                                                   std::size_t i, std::size_t n,
                                                                   std::uint64_t high, char* out,
                                                                   std::uint32_t lead) {
  std::uint32_t marks = 0;
  out = masked_steps(utf8, p, p + i, n, (high >> i) << i, out, marks, lead);
  return {out, (marks >> 31) != 0, lead != 0};
}

// The state of one text's widening: input, its bytes >= 0x80, output end, lead bytes met.
struct Latin1Widening {
  const std::uint8_t* p;
  std::uint64_t high;
  char* out;
  std::uint32_t lead;
};

// Widens the piece p[i..i + 16), of which the last `cut` bytes (all 16 for an empty text) lie
// past the text; false (nothing written) when the piece holds a byte 0x80..0x9F.
[[gnu::target("ssse3"), gnu::always_inline]] inline bool widen_piece(Latin1Widening& w,
                                                                     std::size_t i,
                                                                     std::size_t cut) {
  // Signed compares: 0x80..0x9F lie below 0xA0 (as -96).
  const __m128i below_a0 = _mm_set1_epi8(static_cast<char>(0xA0));
  const __m128i lead_c2 = _mm_set1_epi8(static_cast<char>(0xC2));
  const __m128i even = _mm_set1_epi8(static_cast<char>(0xFE));
  auto mask = [](__m128i m) { return static_cast<std::uint32_t>(_mm_movemask_epi8(m)); };
  // The bytes >= 0x80 of this piece; bytes past the text have none (it reads at most 15 past).
  const auto h = static_cast<std::uint32_t>(w.high >> i) & 0xFFFF;
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w.p + i));
  if ((mask(_mm_cmplt_epi8(v, below_a0)) & h) != 0) return false;
  w.lead |= mask(_mm_cmpeq_epi8(_mm_and_si128(v, even), lead_c2)) & h;
  const Latin1Halves halves = latin1_halves(v);
  const unsigned m0 = h & 0xFF;
  const unsigned m1 = h >> 8;
  char* const at = widen_latin1_half(w.out, halves.low, m0);
  // Past the text the bytes count as ASCII and are cut from the end. A second half of them only
  // goes to `spare` instead (chosen without a branch): the output bound leaves no room for it
  // in short texts.
  alignas(16) char spare[16];
  const std::uintptr_t to_spare = std::uintptr_t{0} - static_cast<std::uintptr_t>(cut >= 8);
  char* const second_at = reinterpret_cast<char*>(
      (reinterpret_cast<std::uintptr_t>(at) & ~to_spare) |
      (reinterpret_cast<std::uintptr_t>(static_cast<char*>(spare)) & to_spare));
  widen_latin1_half(second_at, halves.high, m1);
  w.out = at + kWiden.length[m1] - cut;
  return true;
}

[[gnu::target("ssse3")]] TextDecoder::MaskedDecode latin1_ssse3(const std::uint32_t* utf8,
                                                                const std::uint8_t* p,
                                                                std::size_t n, std::uint64_t high,
                                                                char* out) {
  Latin1Widening w{p, high, out, 0};
  // Whole pieces, then the last one, which may reach past the text.
  std::size_t i = 0;
  for (; i + 16 < n; i += 16) {
    if (!widen_piece(w, i, 0)) return latin1_rest(utf8, p, i, n, high, w.out, w.lead);
  }
  if (!widen_piece(w, i, i + 16 - n)) return latin1_rest(utf8, p, i, n, high, w.out, w.lead);
  return {w.out, false, w.lead != 0};
}

// windows-1252's table when this processor runs the Latin-1 kernel, else null: set once when
// the library is loaded (before that, and so for any use during the loading, it is null).
const std::uint32_t* find_latin1_table() {
  if (!detail::latin1_kernel_available()) return nullptr;
  for (std::size_t e = 0; e < detail::kEncodingCount; ++e) {
    const EncodingEntry& entry = detail::kEncodings[e];
    if (entry.kind != DecoderKind::SingleByte) continue;
    bool latin1 = true;
    for (std::uint32_t b = 0xA0; b <= 0xFF && latin1; ++b) {
      latin1 = entry.utf8[b] == ((2u << 24) | (0xC0 | (b >> 6)) | ((0x80 | (b & 0x3F)) << 8));
    }
    if (latin1) return entry.utf8;
  }
  return nullptr;
}
const std::uint32_t* const kLatin1KernelTable = find_latin1_table();
#endif

}  // namespace

namespace detail {

TextDecoder::MaskedDecode decode_masked_portable(const std::uint32_t* utf8, const std::uint8_t* p,
                                                 std::size_t n, std::uint64_t high, char* out) {
  std::uint32_t marks = 0;
  std::uint32_t lead = 0;
  out = masked_steps(utf8, p, p, n, high, out, marks, lead);
  return {out, (marks >> 31) != 0, lead != 0};
}

TextDecoder::MaskedDecode decode_masked_latin1(const std::uint32_t* utf8, const std::uint8_t* p,
                                               std::size_t n, std::uint64_t high, char* out) {
#if defined(SASGAUGE_LATIN1_KERNEL)
  return latin1_ssse3(utf8, p, n, high, out);
#else
  return decode_masked_portable(utf8, p, n, high, out);
#endif
}

bool latin1_kernel_available() {
#if defined(SASGAUGE_LATIN1_KERNEL)
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3");
#else
  return false;
#endif
}

bool latin1_avx512_available() {
#if defined(SASGAUGE_LATIN1_KERNEL)
  // The checks see the registers' saving by the system as well as the processor's features.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
         __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi") &&
         __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("lzcnt") &&
         __builtin_cpu_supports("popcnt");
#else
  return false;
#endif
}

std::atomic<Latin1CellKernel> latin1_cell_kernel_in_use{
    latin1_avx512_available() ? Latin1CellKernel::Avx512 : Latin1CellKernel::Ssse3};

Latin1CellKernel use_latin1_cell_kernel(Latin1CellKernel kernel) {
  return latin1_cell_kernel_in_use.exchange(kernel, std::memory_order_relaxed);
}

}  // namespace detail

bool TextDecoder::widens_latin1() const {
#if defined(SASGAUGE_LATIN1_KERNEL)
  return entry_->utf8 == kLatin1KernelTable;
#else
  return false;
#endif
}

TextDecoder::MaskedDecode TextDecoder::decode_single_byte_masked(const std::uint8_t* p,
                                                                 std::size_t n, std::uint64_t high,
                                                                 char* out) const {
  assert(entry_->kind == DecoderKind::SingleByte && n <= 64);
#if defined(SASGAUGE_LATIN1_KERNEL)
  if (entry_->utf8 == kLatin1KernelTable) return latin1_ssse3(entry_->utf8, p, n, high, out);
#endif
  return detail::decode_masked_portable(entry_->utf8, p, n, high, out);
}

std::string TextDecoder::decode(std::span<const std::uint8_t> bytes, bool* replaced) const {
  std::string out;
  const bool r = decode_append(bytes, out);
  if (replaced != nullptr) *replaced = r;
  return out;
}

std::optional<TextDecoder> encoding_for_label(std::string_view label) {
  while (!label.empty() && is_ascii_white_space(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ascii_white_space(label.back())) label.remove_suffix(1);
  const std::string key = ascii_lower(label);
  const auto* first = detail::kLabels;
  const auto* last = first + detail::kLabelCount;
  const auto* it =
      std::lower_bound(first, last, key, [](const detail::LabelEntry& e, const std::string& k) {
        return std::string_view(e.label) < k;
      });
  if (it == last || std::string_view(it->label) != key) return std::nullopt;
  return TextDecoder(&detail::kEncodings[it->encoding]);
}

TextDecoder resolve_encoding(std::optional<std::string_view> name) {
  if (!name) return TextDecoder();
  const std::string_view trimmed = trim_unicode_white_space(*name);
  if (trimmed.empty()) return TextDecoder();
  if (auto found = encoding_for_label(trimmed)) return *found;
  const std::string lower = ascii_lower(trimmed);
  if (auto found = encoding_for_label(lower)) return *found;
  std::string dashed = lower;
  std::replace(dashed.begin(), dashed.end(), '_', '-');
  if (auto found = encoding_for_label(dashed)) return *found;
  for (const MacAlias& alias : kMacAliases) {
    if (alias.name == lower) {
      if (auto found = encoding_for_label(alias.label)) return *found;
      break;
    }
  }
  return TextDecoder();
}

std::optional<std::string> resolve_text_ref(const TextBlocks& blocks, const TextDecoder& decoder,
                                            TextRef ref) {
  if (ref.length == 0 || ref.block >= blocks.ends.size()) return std::nullopt;
  const std::size_t start = ref.block == 0 ? 0 : blocks.ends[ref.block - 1];
  const std::size_t stop = blocks.ends[ref.block];
  if (stop < start || stop > blocks.bytes.size()) return std::nullopt;
  const std::size_t end = std::min<std::size_t>(std::size_t{ref.offset} + ref.length, 65535);
  if (stop - start < end) return std::nullopt;
  const std::span<const std::uint8_t> bytes(blocks.bytes.data() + start + ref.offset,
                                            end - ref.offset);
  bool replaced = false;
  std::string text = decoder.decode(bytes, &replaced);
  if (replaced) text = utf8_lossy(bytes);
  const std::string_view trimmed = trim_unicode_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  if (trimmed.size() == text.size()) return text;
  return std::string(trimmed);
}

}  // namespace sas7bdat

#include "utf8.h"

#include <bit>
#include <cstring>

namespace sas7bdat {
namespace {

// Length of the valid UTF-8 sequence at p (1 to 4), or 0 with *bad set to the length of the
// maximal malformed subpart (at least 1) that must be replaced by one U+FFFD.
inline std::size_t utf8_sequence(const std::uint8_t* p, std::size_t avail, std::size_t* bad) {
  const std::uint8_t b0 = p[0];
  if (b0 < 0x80) return 1;
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (i >= avail) {
      *bad = i;
      return 0;
    }
    const std::uint8_t b = p[i];
    const std::uint8_t l = (i == 1) ? lo : 0x80;
    const std::uint8_t h = (i == 1) ? hi : 0xBF;
    if (b < l || b > h) {
      *bad = i;
      return 0;
    }
  }
  return need + 1;
}

inline std::uint32_t decode_at(const std::uint8_t* p, std::size_t len) {
  switch (len) {
    case 1:
      return p[0];
    case 2:
      return ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    case 3:
      return ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    default:
      return ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) |
             (p[3] & 0x3Fu);
  }
}

}  // namespace

bool is_ascii(std::span<const std::uint8_t> bytes) {
  // Whole words only: the last word overlaps the one before it rather than a byte loop for the
  // tail, so short cells take no data-dependent branches.
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const std::uint8_t* p = bytes.data();
  const std::size_t n = bytes.size();
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & kHigh) != 0) return false;
    }
    std::uint64_t last;
    std::memcpy(&last, p + n - 8, 8);
    return (last & kHigh) == 0;
  }
  if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    return ((a | b) & 0x80808080u) == 0;
  }
  std::uint32_t acc = 0;
  for (std::size_t i = 0; i < n; ++i) acc |= p[i];
  return (acc & 0x80u) == 0;
}

namespace {

using detail::kHighBits;

// How many of the 8 bytes of `w` (in memory order) are valid UTF-8 made only of ASCII and
// two-byte sequences that start within them, when that is 7 or 8 (a lead byte in the last place
// is left to the next word); 0 when the word holds anything else. The word must start at a
// character boundary.
[[gnu::always_inline]] inline std::size_t two_byte_word(std::uint64_t w) {
  std::uint64_t carry = 0;
  const std::uint64_t faults = detail::two_byte_faults(w, carry);
  return faults != 0 ? 0 : 8 - static_cast<std::size_t>(carry >> 7);
}

}  // namespace

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  const std::size_t n = bytes.size();
  // Short texts are tested for ASCII without a loop first, as is_ascii does.
  if (n >= 4 && n < 8) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    if (((a | b) & 0x80808080u) == 0) return true;
  }
  std::size_t i = 0;
  while (i < n) {
    // ASCII sixteen, then eight bytes at a time; the first non-ASCII byte of a word is found
    // from its high bits, so the ASCII bytes before it are not tested one by one.
    if (i + 16 <= n) {
      std::uint64_t a, b;
      std::memcpy(&a, p + i, 8);
      std::memcpy(&b, p + i + 8, 8);
      if (((a | b) & kHighBits) == 0) {
        i += 16;
        continue;
      }
    }
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      const std::uint64_t high = w & kHighBits;
      if (high == 0) {
        i += 8;
        continue;
      }
      if constexpr (std::endian::native == std::endian::little) {
        // Words of ASCII and two-byte sequences (most accented Latin text) in one test.
        if (const std::size_t valid = two_byte_word(w); valid != 0) {
          i += valid;
          continue;
        }
        i += static_cast<std::size_t>(std::countr_zero(high)) / 8;
      }
    } else if (n >= 8) {
      if constexpr (std::endian::native == std::endian::little) {
        // The last 1 to 7 bytes: the row's last word with the bytes already passed shifted out
        // (zeros, which are ASCII, come in at the top, so no sequence can end outside it).
        std::uint64_t w;
        std::memcpy(&w, p + n - 8, 8);
        w >>= 8 * (i + 8 - n);
        if ((w & kHighBits) == 0 || two_byte_word(w) != 0) return true;
      }
    }
    const std::uint8_t b0 = p[i];
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    // Two-byte sequences (U+0080..U+07FF) are the common non-ASCII case.
    if (b0 >= 0xC2 && b0 <= 0xDF && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
      i += 2;
      continue;
    }
    std::size_t bad = 0;
    std::size_t len = utf8_sequence(p + i, n - i, &bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

bool is_valid_utf8_cell(std::span<const std::uint8_t> bytes) {
  if constexpr (std::endian::native == std::endian::little) {
    // Every word tested for ASCII and two-byte sequences, the faults gathered and looked at once
    // at the end; anything else is validated in full.
    const std::uint8_t* p = bytes.data();
    const std::size_t n = bytes.size();
    std::uint64_t faults = 0;
    std::uint64_t carry = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      faults |= detail::two_byte_faults(w, carry);
    }
    if (i < n) faults |= detail::two_byte_faults(detail::tail_word(p, n, i), carry);
    if ((faults | carry) == 0) return true;
  }
  return is_valid_utf8(bytes);
}

bool append_utf8_lossy(std::span<const std::uint8_t> bytes, std::string& out) {
  const std::uint8_t* p = bytes.data();
  const std::size_t n = bytes.size();
  if (n == 0) return false;
  bool replaced = false;
  const std::size_t old = out.size();
  // Valid input is copied unchanged and each malformed subpart (one byte at least) becomes the
  // three bytes of U+FFFD, so three bytes per input byte always suffice.
  out.resize_and_overwrite(old + 3 * n, [&](char* buf, std::size_t) {
    char* o = buf + old;
    std::size_t i = 0;
    while (i < n) {
      if (i + 8 <= n) {  // copy ASCII a word at a time
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        if ((w & 0x8080808080808080ULL) == 0) {
          std::memcpy(o, &w, 8);
          o += 8;
          i += 8;
          continue;
        }
      }
      if (p[i] < 0x80) {
        *o++ = static_cast<char>(p[i++]);
        continue;
      }
      std::size_t bad = 0;
      const std::size_t len = utf8_sequence(p + i, n - i, &bad);
      if (len != 0) {
        for (std::size_t k = 0; k < len; ++k) o[k] = static_cast<char>(p[i + k]);
        o += len;
        i += len;
      } else {
        o[0] = static_cast<char>(0xEF);
        o[1] = static_cast<char>(0xBF);
        o[2] = static_cast<char>(0xBD);
        o += 3;
        replaced = true;
        i += bad;
      }
    }
    return static_cast<std::size_t>(o - buf);
  });
  return replaced;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_utf8_lossy(bytes, out);
  return out;
}

void append_code_point(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_unicode_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    std::size_t bad = 0;
    std::size_t len = utf8_sequence(p + begin, end - begin, &bad);
    if (len == 0 || !is_unicode_white_space(decode_at(p + begin, len))) break;
    begin += len;
  }
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (p[start] & 0xC0) == 0x80 && end - start < 4) --start;
    std::size_t bad = 0;
    std::size_t len = utf8_sequence(p + start, end - start, &bad);
    if (len != end - start || !is_unicode_white_space(decode_at(p + start, len))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace sas7bdat

#include "scan/string.h"

#include <cstring>

#include "utf8.h"

namespace sas7bdat {
namespace {

// U+00C2 and U+00C3 in UTF-8: C3 82 and C3 83.
bool has_c2_or_c3_char(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (p[i] == 0xC3 && (p[i + 1] == 0x82 || p[i + 1] == 0x83)) return true;
  }
  return false;
}

}  // namespace

std::size_t repair_mojibake(std::uint8_t* p, std::size_t len) {
  if (is_ascii({p, len}) || !has_c2_or_c3_char(p, len)) return len;

  // Every character must be at most U+00FF: ASCII, or a two-byte sequence led by C2 or C3.
  for (std::size_t i = 0; i < len;) {
    const std::uint8_t b = p[i];
    if (b < 0x80) {
      ++i;
    } else if ((b == 0xC2 || b == 0xC3) && i + 1 < len && (p[i + 1] & 0xC0) == 0x80) {
      i += 2;
    } else {
      return len;
    }
  }

  // Compact in place: each character becomes the byte of its code point.
  std::size_t m = 0;
  for (std::size_t i = 0; i < len;) {
    const std::uint8_t b = p[i];
    if (b < 0x80) {
      p[m++] = b;
      ++i;
    } else {
      p[m++] = static_cast<std::uint8_t>(((b & 0x03) << 6) | (p[i + 1] & 0x3F));
      i += 2;
    }
  }
  // The text held U+00C2 or U+00C3, two bytes that became one, so the bytes differ from it.
  if (is_valid_utf8({p, m})) return m;

  // Not UTF-8 after all: expand the bytes back into the original text, from the end.
  std::size_t j = len;
  for (std::size_t i = m; i-- > 0;) {
    const std::uint8_t b = p[i];
    if (b < 0x80) {
      p[--j] = b;
    } else {
      p[--j] = static_cast<std::uint8_t>(0x80 | (b & 0x3F));
      p[--j] = static_cast<std::uint8_t>(0xC0 | (b >> 6));
    }
  }
  return len;
}

namespace {

// repair_mojibake of out[from..].
void repair_tail(std::string& out, std::size_t from) {
  if (from >= out.size()) return;
  const std::size_t len = out.size() - from;
  out.resize(from + repair_mojibake(reinterpret_cast<std::uint8_t*>(out.data()) + from, len));
}

}  // namespace

TextOutcome decode_text_cell(StringStrategy strategy, const TextDecoder& encoding,
                             bool skip_mojibake_repair, std::span<const std::uint8_t> cell,
                             std::string& out) {
  const std::size_t from = out.size();
  switch (strategy) {
    case StringStrategy::StrictUtf8:
      return is_valid_utf8(cell) ? TextOutcome::Borrowed : TextOutcome::Refused;
    case StringStrategy::LossyUtf8:
      if (is_valid_utf8(cell)) return TextOutcome::Borrowed;
      append_utf8_lossy(cell, out);
      if (!skip_mojibake_repair) repair_tail(out, from);
      return TextOutcome::Appended;
    case StringStrategy::StrictEncoding:
    case StringStrategy::LossyEncoding:
      break;
  }
  // Bytes that decode to themselves (valid UTF-8 in a UTF-8 data set, say) are lent below.
  bool latin1_lead = false;
  const bool replaced = encoding.decode_append(cell, out, latin1_lead);
  if (replaced && strategy == StringStrategy::StrictEncoding) {
    out.resize(from);
    return TextOutcome::Refused;
  }
  const std::size_t produced = out.size() - from;
  // An empty cell may have no address at all; it is lent as it stands.
  if (produced == cell.size() &&
      (produced == 0 || std::memcmp(out.data() + from, cell.data(), produced) == 0)) {
    out.resize(from);
    return TextOutcome::Borrowed;
  }
  if (!skip_mojibake_repair && latin1_lead) repair_tail(out, from);
  return TextOutcome::Appended;
}

ReaderError refused_text_error(StringStrategy strategy) {
  return ReaderError::decode(strategy == StringStrategy::StrictUtf8 ? kInvalidUtf8InStringCell
                                                                    : kStrictStringDecodeFailed);
}

}  // namespace sas7bdat

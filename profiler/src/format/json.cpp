#include "format/json.h"

#include <sas7bdat/utf8.h>
#include <sys/mman.h>

#include <cassert>
#include <cstdint>
#include <cstring>

namespace profiler {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Asks the kernel to back a large buffer that is about to be filled in one call: filling fresh
// memory takes a fault per 4 KiB page, which costs several times more. Only a hint; the ends
// that do not fill a whole page are left to faults.
void back_for_writing([[maybe_unused]] char* data, [[maybe_unused]] std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  constexpr std::uintptr_t kPage = 4096;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kPage - 1) / kPage * kPage;
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) / kPage * kPage;
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#endif
}

// From this size on, a document's buffer is backed before it is written.
constexpr std::size_t kBackedReserve = 128 * 1024;

void append_escaped(std::string& out, std::string_view text) {
  std::size_t run = 0;  // start of the pending run of bytes copied unchanged
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
        break;
    }
  }
  out.append(text.data() + run, text.size() - run);
}

// True when every byte is printable ASCII other than '"' and '\\': such a text is valid UTF-8 and
// needs no escape. Eight bytes at a time; a false answer only sends the text the long way.
bool is_plain_ascii(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  // High bit of a byte set when the byte is below n (exact for bytes below 0x80).
  const auto below = [](std::uint64_t w, std::uint64_t n) { return (w - kOnes * n) & ~w & kHigh; };
  const auto zero = [&](std::uint64_t w) { return below(w, 1); };
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    if ((w & kHigh) | below(w, 0x20) | zero(w ^ (kOnes * '"')) | zero(w ^ (kOnes * '\\'))) {
      return false;
    }
  }
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  const auto bytes = sas7bdat::as_bytes(text);
  if (is_plain_ascii(text)) {
    out.append(text);
  } else if (sas7bdat::is_valid_utf8(bytes)) {
    append_escaped(out, text);
  } else {
    append_escaped(out, sas7bdat::utf8_lossy(bytes));
  }
  out += '"';
}

JsonWriter::JsonWriter(std::size_t reserve) {
  out_.reserve(reserve);
  if (reserve >= kBackedReserve) back_for_writing(out_.data(), out_.capacity());
  stack_.reserve(8);
}

JsonWriter::JsonWriter(std::size_t reserve, std::size_t depth) : JsonWriter(reserve) {
  base_depth_ = depth;
}

void JsonWriter::new_line() {
  out_ += '\n';
  out_.append(2 * (base_depth_ + stack_.size()), ' ');
}

// Places the separator and indentation of the value about to be written.
void JsonWriter::before_value() {
  assert(!done_ && "json: the document is already complete");
  if (stack_.empty()) return;
  Frame& frame = stack_.back();
  if (frame.is_object) {
    assert(key_pending_ && "json: an object member needs a key");
    key_pending_ = false;
    return;  // key() already placed the separator
  }
  if (frame.members++ != 0) out_ += ',';
  new_line();
}

void JsonWriter::key(std::string_view name) {
  assert(!stack_.empty() && stack_.back().is_object && "json: a key outside an object");
  assert(!key_pending_ && "json: two keys without a value");
  if (stack_.back().members++ != 0) out_ += ',';
  new_line();
  append_json_string(out_, name);
  out_ += ": ";
  key_pending_ = true;
}

void JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  stack_.push_back({true, 0});
}

void JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  stack_.push_back({false, 0});
}

void JsonWriter::end_object() {
  assert(!stack_.empty() && stack_.back().is_object && "json: end_object without an object");
  assert(!key_pending_ && "json: a key without a value");
  const bool empty = stack_.back().members == 0;
  stack_.pop_back();
  if (!empty) new_line();
  out_ += '}';
  done_ = stack_.empty();
}

void JsonWriter::end_array() {
  assert(!stack_.empty() && !stack_.back().is_object && "json: end_array without an array");
  const bool empty = stack_.back().members == 0;
  stack_.pop_back();
  if (!empty) new_line();
  out_ += ']';
  done_ = stack_.empty();
}

void JsonWriter::value(std::string_view text) {
  before_value();
  append_json_string(out_, text);
  done_ = stack_.empty();
}

void JsonWriter::raw_value(std::string_view rendered) {
  before_value();
  out_ += rendered;
  done_ = stack_.empty();
}

void JsonWriter::value(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  done_ = stack_.empty();
}

void JsonWriter::value(std::nullptr_t) {
  before_value();
  out_ += "null";
  done_ = stack_.empty();
}

void JsonWriter::value(double v) {
  before_value();
  append_json_double(out_, v);
  done_ = stack_.empty();
}

void JsonWriter::value(u128 v) {
  before_value();
  append_unsigned(out_, v);
  done_ = stack_.empty();
}

void JsonWriter::value(i128 v) {
  before_value();
  append_signed(out_, v);
  done_ = stack_.empty();
}

std::string JsonWriter::finish() && {
  assert(done_ && "json: the document is not complete");
  return std::move(out_);
}

}  // namespace profiler

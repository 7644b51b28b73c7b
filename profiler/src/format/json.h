// A streaming writer of one pretty-printed JSON document: two-space indentation, members in the
// order they are written, "{}" and "[]" for empty containers, texts escaped (invalid UTF-8 is
// replaced by U+FFFD so the document is always valid), integers up to 128 bits, doubles in the
// JSON layout of numbers.h (non-finite as null). Misuse (a value without its key inside an object,
// a key inside an array, unbalanced ends, two documents) is caught by assertions.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/numbers.h"

namespace profiler {

// Appends text as a quoted JSON string.
void append_json_string(std::string& out, std::string_view text);

class JsonWriter {
 public:
  // The document is built in memory, starting with a buffer of `reserve` bytes.
  explicit JsonWriter(std::size_t reserve = 128);
  // A writer of one value that will stand `depth` levels deep in another document (see
  // raw_value): its lines are indented as they will be there.
  JsonWriter(std::size_t reserve, std::size_t depth);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next member of the current object.
  void key(std::string_view name);

  void value(std::string_view text);
  void value(const char* text) { value(std::string_view(text)); }
  void value(const std::string& text) { value(std::string_view(text)); }
  void value(bool b);
  void value(std::nullptr_t);
  void value(double v);
  void value(u128 v);
  void value(i128 v);
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) void value(T v) {
    if constexpr (std::signed_integral<T>) {
      value(static_cast<i128>(v));
    } else {
      value(static_cast<u128>(v));
    }
  }
  // An absent value is null.
  template <typename T>
  void value(const std::optional<T>& v) {
    if (v) {
      value(*v);
    } else {
      value(nullptr);
    }
  }

  // An array of the values, in order.
  template <typename T>
  void value(const std::vector<T>& values) {
    begin_array();
    for (const auto& v : values) value(v);
    end_array();
  }

  // key(name) followed by value(v).
  template <typename T>
  void member(std::string_view name, const T& v) {
    key(name);
    value(v);
  }
  void member(std::string_view name, const char* text) {
    key(name);
    value(std::string_view(text));
  }

  // A value rendered by a writer made for this depth, as the next value.
  void raw_value(std::string_view rendered);
  // The depth of the value written next: the number of open objects and arrays.
  [[nodiscard]] std::size_t depth() const { return stack_.size(); }

  // True once one complete value has been written at the top level.
  [[nodiscard]] bool complete() const { return done_; }
  // The finished document (without trailing line feed). The document must be complete.
  [[nodiscard]] std::string finish() &&;

 private:
  struct Frame {
    bool is_object;
    std::uint64_t members;
  };
  void before_value();
  void new_line();

  std::string out_;
  std::vector<Frame> stack_;
  std::size_t base_depth_ = 0;  // levels around the document's value
  bool key_pending_ = false;
  bool done_ = false;
};

}  // namespace profiler

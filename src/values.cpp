/*
 * Builds readable debug text for values and compares ValueRefs. DebugWriter collects everything
 * into one string: record and tuple write a name and brackets, then call back to write what goes
 * inside, so nested calls share the writer and its indent depth. debug_string on a ValueRef picks
 * a form from its kind, and the three date-like kinds nest a record inside a tuple. The stream
 * operators print the one-argument debug_string form.
 */
#include <sas7bdat/values.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ostream>

namespace sas7bdat {
namespace {

// Builds debug forms: the compact form on one line, the alternate form with one field or
// payload per line, indented by four spaces per level, each followed by a comma.
class DebugWriter {
 public:
  // alternate picks the multi-line form; the compact form never writes a newline.
  explicit DebugWriter(bool alternate) : alternate_(alternate) {}

  void raw(std::string_view s) { out_.append(s); }

  // Name { field: value }
  template <typename F>
  void record(std::string_view name, std::string_view field, F&& value) {
    out_.append(name);
    if (alternate_) {
      out_.append(" {\n");
      // Depth goes up before the inner value is written, so a record or tuple nested inside
      // indents one level deeper, and the closing brace returns to the outer level.
      ++depth_;
      indent();
      out_.append(field);
      out_.append(": ");
      value();
      out_.append(",\n");
      --depth_;
      indent();
      out_.append("}");
    } else {
      out_.append(" { ");
      out_.append(field);
      out_.append(": ");
      value();
      out_.append(" }");
    }
  }

  // Name(payload)
  template <typename F>
  void tuple(std::string_view name, F&& payload) {
    // Traced in the alternate form for a Date of 3 days: "Date(\n    SasDate {\n
    // days_since_sas_epoch: 3,\n    },\n)".
    out_.append(name);
    if (alternate_) {
      out_.append("(\n");
      ++depth_;
      indent();
      payload();
      out_.append(",\n");
      --depth_;
      indent();
      out_.append(")");
    } else {
      out_.append("(");
      payload();
      out_.append(")");
    }
  }

  void list(std::span<const std::uint8_t> bytes) {
    // An empty list prints "[]" in both forms, with no newline or indent.
    if (bytes.empty()) {
      out_.append("[]");
      return;
    }
    out_.append("[");
    if (alternate_) {
      out_.append("\n");
      ++depth_;
      for (std::uint8_t b : bytes) {
        indent();
        integer(b);
        out_.append(",\n");
      }
      --depth_;
      indent();
    } else {
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) out_.append(", ");
        integer(bytes[i]);
      }
    }
    out_.append("]");
  }

  template <typename T>
  void integer(T v) {
    // 24 chars hold any 64-bit integer (at most 20 digits and a sign), so the error code is not
    // checked.
    std::array<char, 24> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    (void)ec;
    out_.append(buf.data(), end);
  }

  // Shortest text that reads back to the same double; integral values keep ".0"; exponent
  // form outside [1e-4, 1e16).
  void floating(double v) {
    if (std::isnan(v)) {
      out_.append("NaN");
      return;
    }
    if (std::isinf(v)) {
      out_.append(v < 0 ? "-inf" : "inf");
      return;
    }
    std::array<char, 64> buf{};
    const double mag = std::fabs(v);
    // Zero is treated as plain so it prints "0.0", not an exponent. With no precision given,
    // to_chars writes the shortest text that reads back to the same double. Examples: 2.0 gives
    // "2", then "2.0"; 1e16 gives "1e+16", then "1e16".
    const bool plain = mag == 0.0 || (mag >= 1e-4 && mag < 1e16);
    auto [end, ec] =
        std::to_chars(buf.data(), buf.data() + buf.size(), v,
                      plain ? std::chars_format::fixed : std::chars_format::scientific);
    (void)ec;
    std::string_view text(buf.data(), static_cast<std::size_t>(end - buf.data()));
    if (plain) {
      out_.append(text);
      if (text.find('.') == std::string_view::npos) out_.append(".0");
      return;
    }
    // "1.5e+20" -> "1.5e20", "3e-06" -> "3e-6"
    const std::size_t e = text.find('e');
    // Scientific output always contains 'e' here, so e + 1 keeps the mantissa and the 'e'.
    out_.append(text.substr(0, e + 1));
    std::string_view exp = text.substr(e + 1);
    if (!exp.empty() && exp.front() == '+') exp.remove_prefix(1);
    if (!exp.empty() && exp.front() == '-') {
      out_.push_back('-');
      exp.remove_prefix(1);
    }
    while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
    out_.append(exp);
  }

  // Double-quoted with escapes for quotes, backslashes and control characters.
  void quoted(std::string_view s) {
    out_.push_back('"');
    for (char c : s) {
      const auto u = static_cast<unsigned char>(c);
      // The switch is on c, but control bytes are tested on u because char may be signed. Bytes of
      // 0x80 and above are copied unchanged, so UTF-8 text passes through as it is.
      switch (c) {
        case '"':
          out_.append("\\\"");
          break;
        case '\\':
          out_.append("\\\\");
          break;
        case '\n':
          out_.append("\\n");
          break;
        case '\r':
          out_.append("\\r");
          break;
        case '\t':
          out_.append("\\t");
          break;
        case '\0':
          out_.append("\\0");
          break;
        default:
          if (u < 0x20 || u == 0x7F) {
            static constexpr char kHex[] = "0123456789abcdef";
            out_.append("\\u{");
            if (u >= 0x10) out_.push_back(kHex[u >> 4]);
            out_.push_back(kHex[u & 0xF]);
            out_.push_back('}');
          } else {
            out_.push_back(c);
          }
      }
    }
    out_.push_back('"');
  }

  // This moves the buffer out, so every caller takes it once, after all writing is done.
  std::string take() { return std::move(out_); }

 private:
  // Four spaces per level, so depth 2 gives 8 spaces.
  void indent() { out_.append(static_cast<std::size_t>(depth_) * 4, ' '); }

  bool alternate_;
  int depth_ = 0;
  std::string out_;
};

void write_date(DebugWriter& w, const SasDate& v) {
  w.record("SasDate", "days_since_sas_epoch", [&] { w.integer(v.days_since_sas_epoch); });
}
void write_date_time(DebugWriter& w, const SasDateTime& v) {
  w.record("SasDateTime", "seconds_since_sas_epoch", [&] { w.integer(v.seconds_since_sas_epoch); });
}
void write_time(DebugWriter& w, const SasTime& v) {
  w.record("SasTime", "seconds_since_midnight", [&] { w.integer(v.seconds_since_midnight); });
}

// This shares the create, write and take steps for the three date-like types; each write_*
// function supplies the body.
template <typename V>
std::string to_debug(const V& v, bool alternate, void (*write)(DebugWriter&, const V&)) {
  DebugWriter w(alternate);
  write(w, v);
  return w.take();
}

}  // namespace

bool operator==(const ValueRef& a, const ValueRef& b) {
  // Values of different kinds are never equal, even when their stored words match.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ValueRef::Kind::Null:
      return true;
    case ValueRef::Kind::Str:
      return a.as_str() == b.as_str();
    case ValueRef::Kind::Bytes: {
      auto x = a.as_bytes();
      auto y = b.as_bytes();
      // The empty check keeps memcmp away from data pointers that may be null for empty spans.
      return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size()) == 0);
    }
    default:
      // The remaining numeric and date-like kinds are compared through word() alone.
      return a.word() == b.word();
  }
}

std::string_view kind_name(ValueRef::Kind kind) {
  // The table is indexed by the enum's numeric value, so its order must follow ValueRef::Kind; any
  // value outside it gets "?".
  static constexpr std::array<std::string_view, 9> kNames = {
      "Null", "Int32", "Int64", "Float64", "Str", "Bytes", "Date", "DateTime", "Time"};
  const auto i = static_cast<std::size_t>(kind);
  return i < kNames.size() ? kNames[i] : std::string_view("?");
}

std::string debug_string(const SasDate& v, bool alternate) {
  return to_debug(v, alternate, &write_date);
}
std::string debug_string(const SasDateTime& v, bool alternate) {
  return to_debug(v, alternate, &write_date_time);
}
std::string debug_string(const SasTime& v, bool alternate) {
  return to_debug(v, alternate, &write_time);
}

std::string debug_string(const ValueRef& v, bool alternate) {
  using K = ValueRef::Kind;
  DebugWriter w(alternate);
  const std::string_view name = kind_name(v.kind());
  // Null prints its bare name. The other kinds wrap their payload, for example "Float64(1.5)" or
  // "Date(SasDate { days_since_sas_epoch: 3 })".
  switch (v.kind()) {
    case K::Null:
      w.raw(name);
      break;
    case K::Int32:
      w.tuple(name, [&] { w.integer(v.as_int32()); });
      break;
    case K::Int64:
      w.tuple(name, [&] { w.integer(v.as_int64()); });
      break;
    case K::Float64:
      w.tuple(name, [&] { w.floating(v.as_float64()); });
      break;
    case K::Str:
      w.tuple(name, [&] { w.quoted(v.as_str()); });
      break;
    case K::Bytes:
      w.tuple(name, [&] { w.list(v.as_bytes()); });
      break;
    case K::Date:
      w.tuple(name, [&] { write_date(w, v.as_date()); });
      break;
    case K::DateTime:
      w.tuple(name, [&] { write_date_time(w, v.as_date_time()); });
      break;
    case K::Time:
      w.tuple(name, [&] { write_time(w, v.as_time()); });
      break;
  }
  return w.take();
}

std::ostream& operator<<(std::ostream& os, const SasDate& v) { return os << debug_string(v); }
std::ostream& operator<<(std::ostream& os, const SasDateTime& v) { return os << debug_string(v); }
std::ostream& operator<<(std::ostream& os, const SasTime& v) { return os << debug_string(v); }
std::ostream& operator<<(std::ostream& os, const ValueRef& v) { return os << debug_string(v); }

}  // namespace sas7bdat

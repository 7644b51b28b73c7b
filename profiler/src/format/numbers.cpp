#include "format/numbers.h"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

namespace profiler {

namespace {

// The shortest digits that read back to v (v finite and not zero), as d1 d2 ... dn with v equal
// to 0.d1d2...dn x 10^(exponent + 1), i.e. exponent is the decimal exponent of d1.
struct Digits {
  std::array<char, 24> digits;
  std::size_t count = 0;
  int exponent = 0;
};

Digits shortest_digits(double magnitude) {
  // Scientific form of the shortest round-trip representation: "d[.ddd]e[+-]xx".
  std::array<char, 32> buf;
  const auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), magnitude, std::chars_format::scientific);
  (void)ec;  // 32 bytes always hold a double in scientific form
  Digits d;
  const char* p = buf.data();
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  ++p;  // 'e'
  const bool negative = *p == '-';
  ++p;  // sign
  int e = 0;
  for (; p != end; ++p) e = e * 10 + (*p - '0');
  d.exponent = negative ? -e : e;
  return d;
}

void append_plain_digits(std::string& out, const Digits& d, bool keep_point_zero) {
  const std::string_view digits(d.digits.data(), d.count);
  if (d.exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += digits;
    return;
  }
  const auto int_len = static_cast<std::size_t>(d.exponent) + 1;
  if (d.count <= int_len) {
    out += digits;
    out.append(int_len - d.count, '0');
    if (keep_point_zero) out += ".0";
  } else {
    out += digits.substr(0, int_len);
    out += '.';
    out += digits.substr(int_len);
  }
}

void append_exponent_form(std::string& out, const Digits& d, bool plus_sign) {
  out += d.digits[0];
  if (d.count > 1) {
    out += '.';
    out.append(d.digits.data() + 1, d.count - 1);
  }
  out += 'e';
  if (d.exponent < 0) {
    out += '-';
  } else if (plus_sign) {
    out += '+';
  }
  append_unsigned(out, static_cast<u128>(d.exponent < 0 ? -d.exponent : d.exponent));
}

// The layout shared by JSON and CSV: plain from 0.00001 up to 10^16, exponent form otherwise.
void append_document_double(std::string& out, double v, bool plus_sign) {
  if (std::signbit(v)) out += '-';
  if (v == 0.0) {
    out += "0.0";
    return;
  }
  const Digits d = shortest_digits(std::fabs(v));
  if (d.exponent >= -5 && d.exponent <= 15) {
    append_plain_digits(out, d, true);
  } else {
    append_exponent_form(out, d, plus_sign);
  }
}

void append_non_finite_text(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else {
    out += v < 0 ? "-inf" : "inf";
  }
}

}  // namespace

double round6(double x) { return std::round(x * 1000000.0) / 1000000.0; }

double megabytes(std::uint64_t bytes) { return round6(static_cast<double>(bytes) / 1000000.0); }

void append_json_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  append_document_double(out, v, true);
}

void append_csv_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    append_non_finite_text(out, v);
    return;
  }
  append_document_double(out, v, false);
}

void append_plain_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    append_non_finite_text(out, v);
    return;
  }
  if (std::signbit(v)) out += '-';
  if (v == 0.0) {
    out += '0';
    return;
  }
  append_plain_digits(out, shortest_digits(std::fabs(v)), false);
}

std::string json_double(double v) {
  std::string s;
  append_json_double(s, v);
  return s;
}

std::string csv_double(double v) {
  std::string s;
  append_csv_double(s, v);
  return s;
}

std::string plain_double(double v) {
  std::string s;
  append_plain_double(s, v);
  return s;
}

void append_unsigned(std::string& out, u128 v) {
  // 2^128 - 1 has 39 decimal digits.
  std::array<char, 40> buf;
  if (v <= UINT64_MAX) {
    const auto [end, ec] =
        std::to_chars(buf.data(), buf.data() + buf.size(), static_cast<std::uint64_t>(v));
    (void)ec;  // 20 digits at most
    out.append(buf.data(), end);
    return;
  }
  char* p = buf.data() + buf.size();
  do {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  out.append(p, buf.data() + buf.size());
}

void append_signed(std::string& out, i128 v) {
  if (v < 0) {
    out += '-';
    // Negate in unsigned arithmetic so the smallest value does not overflow.
    append_unsigned(out, u128{0} - static_cast<u128>(v));
  } else {
    append_unsigned(out, static_cast<u128>(v));
  }
}

}  // namespace profiler

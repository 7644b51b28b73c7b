// Number layouts of the documents: the shortest round-trip digits of a double laid out for JSON,
// for CSV and for the plain summary texts, 128-bit decimal integers, round6 and megabytes.
// Every layout writes the sign of a negative value, -0.0 included ("-0.0", "-0.0", "-0"), so
// that each written double reads back to the same bits.
#pragma once

#include <cstdint>
#include <string>

namespace profiler {

__extension__ typedef unsigned __int128 u128;
__extension__ typedef __int128 i128;

// x * 1000000.0 rounded to the nearest integer, halves away from zero, then / 1000000.0, all in
// double arithmetic (2.0 / 3.0 gives 0.666667). Non-finite values pass through.
[[nodiscard]] double round6(double x);
// round6(bytes / 1000000.0): the megabyte figure of a byte count.
[[nodiscard]] double megabytes(std::uint64_t bytes);

// Magnitudes from 0.00001 up to (not including) 10^16 are plain with at least one digit after the
// point (0.0, 1.0, 12.5, 0.00001); all others use the exponent form 1e+16, 1.5e-6, 1.2345e+20.
// NaN and the infinities are written "null".
void append_json_double(std::string& out, double v);
// As the JSON layout, but a positive exponent has no sign (1e16, 3e-6); NaN, infinity and
// negative infinity are written "NaN", "inf" and "-inf".
void append_csv_double(std::string& out, double v);
// Plain decimal notation at any magnitude, never an exponent; an integral value has no point
// (3, 1.048576, 0.000003, 0, 100000000000000000000). Non-finite values as in the CSV layout.
void append_plain_double(std::string& out, double v);

[[nodiscard]] std::string json_double(double v);
[[nodiscard]] std::string csv_double(double v);
[[nodiscard]] std::string plain_double(double v);

// Plain decimal integers of any width up to 128 bits.
void append_unsigned(std::string& out, u128 v);
void append_signed(std::string& out, i128 v);

}  // namespace profiler

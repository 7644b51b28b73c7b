// Build-time generator of the reader's character tables. Reads the WHATWG index data and the
// encodings list (labels and names) shipped as JavaScript by libjs-text-encoding and writes one
// C++ source that defines the tables declared in src/encoding_tables.h.
//
// Usage: encgen <encoding-indexes.js> <encoding.js> <output.cpp>
// Any surprise in the data (a missing index, a duplicate label, a value out of range) is a
// build failure with a message, never a silently wrong table.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot open " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The JSON value (object or array) that starts at the first '{' or '[' at or after `from`,
// found by bracket matching outside string literals.
json balanced_json_after(const std::string& text, std::size_t from, const std::string& what) {
  std::size_t start = text.find_first_of("{[", from);
  if (start == std::string::npos) fail("no JSON value for " + what);
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) {
        return json::parse(text.begin() + static_cast<std::ptrdiff_t>(start),
                           text.begin() + static_cast<std::ptrdiff_t>(i + 1), nullptr, true, true);
      }
    }
  }
  fail("unbalanced brackets in " + what);
}

std::size_t find_marker(const std::string& text, const std::string& marker,
                        const std::string& file) {
  std::size_t at = text.find(marker);
  if (at == std::string::npos) fail("marker '" + marker + "' not found in " + file);
  return at + marker.size();
}

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::uint32_t code_point_value(const json& v, const std::string& what) {
  if (!v.is_number_unsigned()) fail("non-numeric entry in " + what);
  const auto cp = v.get<std::uint64_t>();
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    fail("code point out of range in " + what);
  }
  return static_cast<std::uint32_t>(cp);
}

// Index entries by pointer; null entries become 0 (no code point).
std::vector<std::uint32_t> pointer_index(const json& indexes, const std::string& name) {
  if (!indexes.contains(name) || !indexes[name].is_array()) fail("index " + name + " missing");
  std::vector<std::uint32_t> out;
  for (const json& v : indexes[name]) out.push_back(v.is_null() ? 0 : code_point_value(v, name));
  if (out.empty()) fail("index " + name + " is empty");
  return out;
}

std::uint32_t utf8_packed(std::uint32_t cp) {
  std::uint32_t len;
  std::uint32_t bytes;
  if (cp < 0x80) {
    len = 1;
    bytes = cp;
  } else if (cp < 0x800) {
    len = 2;
    bytes = (0xC0 | (cp >> 6)) | ((0x80 | (cp & 0x3F)) << 8);
  } else if (cp < 0x10000) {
    len = 3;
    bytes = (0xE0 | (cp >> 12)) | ((0x80 | ((cp >> 6) & 0x3F)) << 8) | ((0x80 | (cp & 0x3F)) << 16);
  } else {
    fail("single-byte code point beyond the BMP");
  }
  return (len << 24) | bytes;
}

struct Encoding {
  std::string name;
  std::vector<std::string> labels;
  std::string kind;
  bool ascii_compatible = true;
  std::vector<std::uint32_t> table;  // 256 code points for single-byte encodings
};

// The decoder algorithm of each encoding that is not a plain single-byte one.
const std::map<std::string, std::string>& special_kinds() {
  static const std::map<std::string, std::string> kinds = {
      {"UTF-8", "Utf8"},         {"GBK", "Gb18030"},      {"gb18030", "Gb18030"},
      {"Big5", "Big5"},          {"EUC-JP", "EucJp"},     {"ISO-2022-JP", "Iso2022Jp"},
      {"Shift_JIS", "ShiftJis"}, {"EUC-KR", "EucKr"},     {"replacement", "Replacement"},
      {"UTF-16BE", "Utf16Be"},   {"UTF-16LE", "Utf16Le"}, {"x-user-defined", "SingleByte"},
  };
  return kinds;
}

std::vector<std::uint32_t> single_byte_table(const Encoding& enc, const json& indexes) {
  std::vector<std::uint32_t> table(256);
  for (std::uint32_t b = 0; b < 0x80; ++b) table[b] = b;
  if (enc.name == "x-user-defined") {
    for (std::uint32_t b = 0x80; b < 0x100; ++b) table[b] = 0xF780 + b - 0x80;
    return table;
  }
  // ISO-8859-8-I differs from ISO-8859-8 only in how text direction is read, not in bytes.
  std::string index_name = ascii_lower(enc.name);
  if (index_name == "iso-8859-8-i") index_name = "iso-8859-8";
  std::vector<std::uint32_t> index = pointer_index(indexes, index_name);
  if (index.size() != 128) fail("single-byte index " + index_name + " has not 128 entries");
  for (std::size_t i = 0; i < 128; ++i) {
    // U+FFFD marks an unmapped byte in the table, so no byte may map to it.
    if (index[i] == 0xFFFD) fail("single-byte index " + index_name + " maps a byte to U+FFFD");
    table[0x80 + i] = index[i] == 0 ? 0xFFFD : index[i];
  }
  return table;
}

std::vector<Encoding> read_encodings(const json& groups, const json& indexes) {
  std::vector<Encoding> out;
  if (!groups.is_array()) fail("encodings list is not an array");
  for (const json& group : groups) {
    for (const json& e : group.at("encodings")) {
      Encoding enc;
      enc.name = e.at("name").get<std::string>();
      for (const json& l : e.at("labels")) enc.labels.push_back(l.get<std::string>());
      auto special = special_kinds().find(enc.name);
      enc.kind = special == special_kinds().end() ? "SingleByte" : special->second;
      enc.ascii_compatible = enc.kind != "Iso2022Jp" && enc.kind != "Replacement" &&
                             enc.kind != "Utf16Be" && enc.kind != "Utf16Le";
      if (enc.kind == "SingleByte") enc.table = single_byte_table(enc, indexes);
      out.push_back(std::move(enc));
    }
  }
  return out;
}

void write_array(std::ostream& out, const std::string& decl, const std::vector<std::uint32_t>& v) {
  out << decl << " = {";
  for (std::size_t i = 0; i < v.size(); ++i) {
    out << (i % 12 == 0 ? "\n    " : " ") << "0x" << std::hex << v[i] << std::dec << ",";
  }
  out << "\n};\n";
}

std::string identifier(const std::string& name) {
  std::string id;
  for (char c : name) id.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return id;
}

void generate(const std::string& indexes_path, const std::string& encodings_path,
              const std::string& out_path) {
  const std::string indexes_text = read_file(indexes_path);
  const json indexes = balanced_json_after(
      indexes_text, find_marker(indexes_text, "global[\"encoding-indexes\"]", indexes_path),
      "encoding indexes");
  const std::string encodings_text = read_file(encodings_path);
  const json groups = balanced_json_after(
      encodings_text, find_marker(encodings_text, "var encodings =", encodings_path),
      "encodings list");

  const std::vector<Encoding> encodings = read_encodings(groups, indexes);
  std::size_t utf8 = encodings.size();
  std::set<std::string> kinds_seen;
  std::vector<std::pair<std::string, std::size_t>> labels;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < encodings.size(); ++i) {
    if (encodings[i].name == "UTF-8") utf8 = i;
    kinds_seen.insert(encodings[i].kind);
    for (const std::string& l : encodings[i].labels) {
      if (l.empty() || l != ascii_lower(l)) fail("label not in lower case: " + l);
      if (l.find_first_of("\"\\") != std::string::npos) fail("unexpected label: " + l);
      if (!seen.insert(l).second) fail("duplicate label: " + l);
      labels.emplace_back(l, i);
    }
  }
  if (utf8 == encodings.size()) fail("no UTF-8 encoding in the list");
  for (const auto& [name, kind] : special_kinds()) {
    if (!kinds_seen.contains(kind)) fail("no encoding uses the " + kind + " decoder");
  }
  std::sort(labels.begin(), labels.end());

  const std::vector<std::uint32_t> big5 = pointer_index(indexes, "big5");
  const std::vector<std::uint32_t> euc_kr = pointer_index(indexes, "euc-kr");
  const std::vector<std::uint32_t> gb18030 = pointer_index(indexes, "gb18030");
  const std::vector<std::uint32_t> jis0208 = pointer_index(indexes, "jis0208");
  const std::vector<std::uint32_t> jis0212 = pointer_index(indexes, "jis0212");
  std::vector<std::uint32_t> ranges;
  if (!indexes.contains("gb18030-ranges")) fail("index gb18030-ranges missing");
  for (const json& pair : indexes["gb18030-ranges"]) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_unsigned()) {
      fail("malformed gb18030-ranges entry");
    }
    const auto pointer = pair[0].get<std::uint64_t>();
    if (pointer > 0xFFFFFFFF) fail("gb18030-ranges pointer out of range");
    if (!ranges.empty() && pointer <= ranges[ranges.size() - 2]) fail("gb18030-ranges unsorted");
    ranges.push_back(static_cast<std::uint32_t>(pointer));
    ranges.push_back(code_point_value(pair[1], "gb18030-ranges"));
  }
  if (ranges.empty() || ranges[0] != 0) fail("gb18030-ranges must start at pointer 0");

  std::ostringstream out;
  out << "// Generated by encgen from " << indexes_path << " and " << encodings_path
      << ". Do not edit.\n"
      << "#include \"encoding_tables.h\"\n\nnamespace sas7bdat {\nnamespace detail {\n"
      << "namespace {\n\n";
  for (const Encoding& enc : encodings) {
    if (enc.table.empty()) continue;
    write_array(out, "constexpr std::uint32_t kCodePoints_" + identifier(enc.name) + "[256]",
                enc.table);
    std::vector<std::uint32_t> packed;
    for (std::size_t b = 0; b < 256; ++b) {
      // The unmapped bytes (U+FFFD in the table) carry the top bit as a mark.
      packed.push_back(utf8_packed(enc.table[b]) | (enc.table[b] == 0xFFFD ? 0x80000000u : 0));
    }
    write_array(out, "constexpr std::uint32_t kUtf8_" + identifier(enc.name) + "[256]", packed);
    out << "\n";
  }
  out << "}  // namespace\n\n";
  write_array(out, "const std::uint32_t kIndexBig5[]", big5);
  out << "const std::size_t kIndexBig5Size = " << big5.size() << ";\n\n";
  write_array(out, "const std::uint32_t kIndexEucKr[]", euc_kr);
  out << "const std::size_t kIndexEucKrSize = " << euc_kr.size() << ";\n\n";
  write_array(out, "const std::uint32_t kIndexGb18030[]", gb18030);
  out << "const std::size_t kIndexGb18030Size = " << gb18030.size() << ";\n\n";
  write_array(out, "const std::uint32_t kIndexJis0208[]", jis0208);
  out << "const std::size_t kIndexJis0208Size = " << jis0208.size() << ";\n\n";
  write_array(out, "const std::uint32_t kIndexJis0212[]", jis0212);
  out << "const std::size_t kIndexJis0212Size = " << jis0212.size() << ";\n\n";
  out << "const std::uint32_t kGb18030Ranges[][2] = {";
  for (std::size_t i = 0; i < ranges.size(); i += 2) {
    out << (i % 8 == 0 ? "\n    " : " ") << "{" << ranges[i] << ", 0x" << std::hex << ranges[i + 1]
        << std::dec << "},";
  }
  out << "\n};\nconst std::size_t kGb18030RangesSize = " << ranges.size() / 2 << ";\n\n";

  out << "}  // namespace detail\n\nconst EncodingEntry detail::kEncodings[] = {\n";
  for (const Encoding& enc : encodings) {
    out << "    {\"" << enc.name << "\", detail::DecoderKind::" << enc.kind << ", "
        << (enc.ascii_compatible ? "true" : "false") << ", ";
    if (enc.table.empty()) {
      out << "nullptr, nullptr},\n";
    } else {
      out << "detail::kCodePoints_" << identifier(enc.name) << ", detail::kUtf8_"
          << identifier(enc.name) << "},\n";
    }
  }
  out << "};\nconst std::size_t detail::kEncodingCount = " << encodings.size() << ";\n"
      << "const std::size_t detail::kUtf8Encoding = " << utf8 << ";\n\n"
      << "const detail::LabelEntry detail::kLabels[] = {\n";
  for (const auto& [label, index] : labels) out << "    {\"" << label << "\", " << index << "},\n";
  out << "};\nconst std::size_t detail::kLabelCount = " << labels.size() << ";\n\n"
      << "}  // namespace sas7bdat\n";

  // Write beside the target and rename, so an interrupted build never leaves half a file.
  const std::string tmp = out_path + ".tmp";
  {
    std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
    if (!file) fail("cannot write " + tmp);
    file << out.str();
    if (!file.flush()) fail("cannot write " + tmp);
  }
  std::filesystem::rename(tmp, out_path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: encgen <encoding-indexes.js> <encoding.js> <output.cpp>\n";
    return 1;
  }
  try {
    generate(argv[1], argv[2], argv[3]);
  } catch (const std::exception& e) {
    std::cerr << "encgen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

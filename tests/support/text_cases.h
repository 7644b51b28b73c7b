#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sastest {

// Windows-1252 texts for a text cell of `w` bytes (w >= 1), for comparing the ways a cell is
// decoded: empty, short and full texts, a full cell of one high byte, a high byte last, UTF-8
// bytes that the mojibake repair may take, a C1 byte, bytes of 0x80-0x9F alone and among others,
// and for each position p a full cell and a text of p + 1 bytes with a high byte at p.
inline std::vector<std::string> windows1252_cell_texts(std::uint32_t w) {
  std::vector<std::string> texts = {"",
                                    "a",
                                    std::string(w, 'x'),
                                    std::string(w, '\xE9'),
                                    std::string(w - 1, 'b') + "\xFF",
                                    "\xC3\xA9 ok",
                                    "caf\x80 \xE9",
                                    "\x9F",
                                    "\xC4 \xE5 \xA0"};
  for (std::uint32_t p = 0; p < w; ++p) {
    std::string text(w, 'a');
    text[p] = static_cast<char>(p % 2 == 0 ? '\xE0' : '\xBF');
    texts.push_back(text);
    texts.push_back(text.substr(0, p + 1));
  }
  return texts;
}

}  // namespace sastest

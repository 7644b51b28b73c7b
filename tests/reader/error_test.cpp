/*
 * Checks the text that ReaderError gives through display(). Each kind puts its own prefix before
 * the message, and the io_error_to_* conversions choose the kind an IoError becomes. An io error
 * keeps its path apart from the text.
 */
#include "error.h"

#include <gtest/gtest.h>

namespace sas7bdat {
namespace {

TEST(ReaderError, DisplayTextsCarryTheKindPrefix) {
  struct Case {
    ReaderError error;
    std::string text;
  };
  // Magic bytes print as two-digit uppercase hex in brackets. An unexpected_eof IoError reads
  // "failed to fill whole buffer" under whichever kind it is converted to.
  const Case cases[] = {
      {ReaderError::io("No such file or directory", "/x/y"), "io error: No such file or directory"},
      {ReaderError::header(HeaderError::invalid_magic({0, 0, 0, 0})),
       "header error: invalid magic: [00, 00, 00, 00]"},
      {ReaderError::header(HeaderError::invalid_magic({0xC2, 0xEA, 0x81, 0x60})),
       "header error: invalid magic: [C2, EA, 81, 60]"},
      {ReaderError::header(HeaderError::unexpected_endianness()),
       "header error: unexpected endianness"},
      {io_error_to_header_error(IoError::unexpected_eof()),
       "header error: failed to fill whole buffer"},
      {io_error_to_metadata_error(IoError::unexpected_eof()),
       "metadata error: failed to fill whole buffer"},
      {io_error_to_corruption_error(IoError{"x"}), "corruption error: x"},
      {io_error_to_reader_error(IoError{"x"}), "io error: x"},
      {ReaderError::projection("p"), "projection error: p"},
      {ReaderError::decode("d"), "decode error: d"},
      {ReaderError::compression("c"), "compression error: c"},
      {ReaderError::unsupported("character set code 74"), "unsupported: character set code 74"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(ReaderError, IoKeepsThePathOutOfTheText) {
  // from_errno(2) supplies the system text, and the path goes only into the error's own path
  // field.
  auto e = ReaderError::io(IoError::from_errno(2).message, "/missing");
  EXPECT_EQ(e.path(), "/missing");
  EXPECT_EQ(e.display(), "io error: No such file or directory");
}

}  // namespace
}  // namespace sas7bdat
